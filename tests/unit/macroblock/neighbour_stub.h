// A picture of 3 x 3 macroblocks for the routines that look up their neighbours: a sample is available when
// it lies inside the picture and above or left of the current macroblock.
#pragma once

#include "macroblock/macroblock.h"

namespace quelvo::test {

inline int g_mb_x = 0, g_mb_y = 0;

inline void grid_neighbours(MacroblockRecord *, int xN, int yN, int kind, NeighbourPosition *out) {
  const int w = kind ? 8 : 16, h = kind ? 8 : 16;
  const int ax = g_mb_x * w + xN, ay = g_mb_y * h + yN;
  out->available = ax >= 0 && ay >= 0 && ax < 3 * w && ay < 3 * h && (yN < 0 || xN < 0);
  out->mb_address = out->available ? (ay / h) * 3 + ax / w : -1;
  out->abs_x = ax;
  out->abs_y = ay;
}

} // namespace quelvo::test
