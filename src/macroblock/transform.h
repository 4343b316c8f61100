// Integer transforms of the macroblock residual (borrowed declarations of the macroblock subsystem).
#pragma once

namespace quelvo {

// Each reads the block at (row, col) of a 16x16 int array and writes the same block of dst; src and dst
// may be the same array.
void fwd_int8x8(int (*src)[16], int (*dst)[16], int row, int col);
void inv_int8x8(int (*src)[16], int (*dst)[16], int row, int col); // without the final (x + 32) >> 6

} // namespace quelvo
