// Integer transforms: the 4x4 and 8x8 cores through the kernel table, the DC Hadamards here.
#include "macroblock/transform.h"

#include "kernels/kernels.h"
#include "kernels/transform4.h"

namespace quelvo {

// The 4x4 and 8x8 transforms run through the kernel table (reference and vectorised versions).
void fwd_int4x4(int (*src)[16], int (*dst)[16], int row, int col) {
  // The stride of 16 is the row length of the macroblock array; the last 4, 4 limits the kernel to
  // one block.
  active_kernels->fwd4x4(&src[row][col], 16, &dst[row][col], 16, 4, 4);
}

void inv_int4x4(int (*src)[16], int (*dst)[16], int row, int col) {
  active_kernels->inv4x4(&src[row][col], 16, &dst[row][col], 16, 4, 4);
}

void fwd_int4x4_blocks(int (*src)[16], int (*dst)[16], int w, int h) {
  active_kernels->fwd4x4(&src[0][0], 16, &dst[0][0], 16, w, h);
}

void inv_int4x4_blocks(int (*src)[16], int (*dst)[16], int w, int h) {
  active_kernels->inv4x4(&src[0][0], 16, &dst[0][0], 16, w, h);
}

void fwd_int8x8(int (*src)[16], int (*dst)[16], int row, int col) {
  active_kernels->fwd8x8(&src[row][col], 16, &dst[row][col], 16);
}

void inv_int8x8(int (*src)[16], int (*dst)[16], int row, int col) {
  active_kernels->inv8x8(&src[row][col], 16, &dst[row][col], 16);
}

void fwd_hadamard4x4_half(int (*src)[4], int (*dst)[4]) { wht4x4_half(src, dst); }

void inv_hadamard4x4(int (*src)[4], int (*dst)[4]) { wht4x4<0>(src, dst); }

void hadamard2x2(int c[4]) {
  // All four inputs are saved first because c is overwritten. For 5, 3, 2, 1 the result is 11, 3,
  // 5, 1, and a second pass gives 20, 12, 8, 4, four times the input.
  const int f00 = c[0], f01 = c[1], f10 = c[2], f11 = c[3];
  c[0] = f00 + f01 + f10 + f11;
  c[1] = f00 - f01 + f10 - f11;
  c[2] = f00 + f01 - f10 - f11;
  c[3] = f00 - f01 - f10 + f11;
}

void hadamard2x4(int (*src)[2], int (*dst)[2]) {
  // The across results are completed here before dst is written, so src and dst may be the same
  // array.
  int t[4][2];
  for (int j = 0; j < 4; ++j) {
    t[j][0] = src[j][0] + src[j][1];
    t[j][1] = src[j][0] - src[j][1];
  }
  for (int i = 0; i < 2; ++i) {
    const int s01 = t[0][i] + t[1][i], d01 = t[0][i] - t[1][i];
    const int s23 = t[2][i] + t[3][i], d23 = t[2][i] - t[3][i];
    // Down each column the output rows use the signs ++++, ++--, +--+ and +-+-. This matrix is
    // symmetric, so running the function twice gives 8 times the input.
    dst[0][i] = s01 + s23;
    dst[1][i] = s01 - s23;
    dst[2][i] = d01 - d23;
    dst[3][i] = d01 + d23;
  }
}

} // namespace quelvo
