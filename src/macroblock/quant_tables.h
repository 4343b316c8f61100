// Coefficient scans (borrowed declarations of the macroblock subsystem).
#pragma once

#include <cstdint>

namespace quelvo {

// (x, y) of each coefficient in coding order.
extern const uint8_t zigzag_scan_4x4[16][2];
extern const uint8_t field_scan_4x4[16][2];
extern const uint8_t zigzag_scan_8x8[64][2];
extern const uint8_t field_scan_8x8[64][2];

} // namespace quelvo
