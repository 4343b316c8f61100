// Coefficient scans and the 8x8 dequantisation base values (generated into quant_tables.cpp).
#pragma once

#include <cstdint>

namespace quelvo {

// (x, y) of each coefficient in coding order.
extern const uint8_t zigzag_scan_4x4[16][2];
extern const uint8_t field_scan_4x4[16][2];
extern const uint8_t zigzag_scan_8x8[64][2];
extern const uint8_t field_scan_8x8[64][2];

// 8x8 dequantisation base value per QP modulo 6 and position class (class of (x, y) by
// dequant_class_8x8).
extern const int dequant_coef_8x8_class[6][6];

// Position class of an 8x8 coefficient: 0 both coordinates divisible by 4, 1 both odd, 2 both 2 modulo 4,
// 3 one divisible by 4 and the other odd, 4 one divisible by 4 and the other 2 modulo 4, 5 the rest.
constexpr int dequant_class_8x8(int x, int y) {
  if (x % 4 == 0 && y % 4 == 0)
    return 0;
  if (x % 2 == 1 && y % 2 == 1)
    return 1;
  if (x % 4 == 2 && y % 4 == 2)
    return 2;
  if ((x % 4 == 0 && y % 2 == 1) || (x % 2 == 1 && y % 4 == 0))
    return 3;
  if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0))
    return 4;
  return 5;
}

} // namespace quelvo
