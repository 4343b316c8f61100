// Integer transforms. Rows then columns; every pass works on whole rows of a small local block so the
// compiler can keep the butterflies in vector registers.
#include "macroblock/transform.h"

namespace quelvo {

void fwd_int4x4(int (*src)[16], int (*dst)[16], int row, int col) {
  int t[4][4];
  for (int j = 0; j < 4; ++j) {
    const int *p = &src[row + j][col];
    const int s03 = p[0] + p[3], d03 = p[0] - p[3];
    const int s12 = p[1] + p[2], d12 = p[1] - p[2];
    t[j][0] = s03 + s12;
    t[j][1] = 2 * d03 + d12;
    t[j][2] = s03 - s12;
    t[j][3] = d03 - 2 * d12;
  }
  for (int i = 0; i < 4; ++i) {
    const int s03 = t[0][i] + t[3][i], d03 = t[0][i] - t[3][i];
    const int s12 = t[1][i] + t[2][i], d12 = t[1][i] - t[2][i];
    dst[row + 0][col + i] = s03 + s12;
    dst[row + 1][col + i] = 2 * d03 + d12;
    dst[row + 2][col + i] = s03 - s12;
    dst[row + 3][col + i] = d03 - 2 * d12;
  }
}

void inv_int4x4(int (*src)[16], int (*dst)[16], int row, int col) {
  int t[4][4];
  for (int j = 0; j < 4; ++j) {
    const int *p = &src[row + j][col];
    const int e = p[0] + p[2], f = p[0] - p[2];
    const int g = (p[1] >> 1) - p[3], h = p[1] + (p[3] >> 1);
    t[j][0] = e + h;
    t[j][1] = f + g;
    t[j][2] = f - g;
    t[j][3] = e - h;
  }
  for (int i = 0; i < 4; ++i) {
    const int e = t[0][i] + t[2][i], f = t[0][i] - t[2][i];
    const int g = (t[1][i] >> 1) - t[3][i], h = t[1][i] + (t[3][i] >> 1);
    dst[row + 0][col + i] = e + h;
    dst[row + 1][col + i] = f + g;
    dst[row + 2][col + i] = f - g;
    dst[row + 3][col + i] = e - h;
  }
}

namespace {

inline void fwd8(const int *p, int *o, int stride) {
  const int s07 = p[0] + p[7], s16 = p[1] + p[6], s25 = p[2] + p[5], s34 = p[3] + p[4];
  const int d07 = p[0] - p[7], d16 = p[1] - p[6], d25 = p[2] - p[5], d34 = p[3] - p[4];
  const int e0 = s07 + s34, e1 = s16 + s25, e2 = s07 - s34, e3 = s16 - s25;
  const int e4 = d16 + d25 + d07 + (d07 >> 1);
  const int e5 = d07 - d34 - d25 - (d25 >> 1);
  const int e6 = d07 + d34 - d16 - (d16 >> 1);
  const int e7 = d16 - d25 + d34 + (d34 >> 1);
  o[0 * stride] = e0 + e1;
  o[1 * stride] = e4 + (e7 >> 2);
  o[2 * stride] = e2 + (e3 >> 1);
  o[3 * stride] = e5 + (e6 >> 2);
  o[4 * stride] = e0 - e1;
  o[5 * stride] = e6 - (e5 >> 2);
  o[6 * stride] = (e2 >> 1) - e3;
  o[7 * stride] = (e4 >> 2) - e7;
}

// Inverse 8x8 butterfly of the standard (one row or column).
inline void inv8(const int *d, int *o, int stride) {
  const int a0 = d[0] + d[4], a4 = d[0] - d[4];
  const int a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const int b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  o[0 * stride] = b0 + b7;
  o[1 * stride] = b2 + b5;
  o[2 * stride] = b4 + b3;
  o[3 * stride] = b6 + b1;
  o[4 * stride] = b6 - b1;
  o[5 * stride] = b4 - b3;
  o[6 * stride] = b2 - b5;
  o[7 * stride] = b0 - b7;
}

} // namespace

void fwd_int8x8(int (*src)[16], int (*dst)[16], int row, int col) {
  int t[8][8], c[8], o[8];
  for (int j = 0; j < 8; ++j)
    fwd8(&src[row + j][col], t[j], 1);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j)
      c[j] = t[j][i];
    fwd8(c, o, 1);
    for (int j = 0; j < 8; ++j)
      dst[row + j][col + i] = o[j];
  }
}

void inv_int8x8(int (*src)[16], int (*dst)[16], int row, int col) {
  int t[8][8], c[8], o[8];
  for (int j = 0; j < 8; ++j)
    inv8(&src[row + j][col], t[j], 1);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j)
      c[j] = t[j][i];
    inv8(c, o, 1);
    for (int j = 0; j < 8; ++j)
      dst[row + j][col + i] = o[j];
  }
}

void fwd_hadamard4x4_half(int (*src)[4], int (*dst)[4]) {
  int t[4][4];
  for (int j = 0; j < 4; ++j) {
    const int s01 = src[j][0] + src[j][1], d01 = src[j][0] - src[j][1];
    const int s23 = src[j][2] + src[j][3], d23 = src[j][2] - src[j][3];
    t[j][0] = s01 + s23;
    t[j][1] = s01 - s23;
    t[j][2] = d01 - d23;
    t[j][3] = d01 + d23;
  }
  for (int i = 0; i < 4; ++i) {
    const int s01 = t[0][i] + t[1][i], d01 = t[0][i] - t[1][i];
    const int s23 = t[2][i] + t[3][i], d23 = t[2][i] - t[3][i];
    dst[0][i] = (s01 + s23) >> 1;
    dst[1][i] = (s01 - s23) >> 1;
    dst[2][i] = (d01 - d23) >> 1;
    dst[3][i] = (d01 + d23) >> 1;
  }
}

void inv_hadamard4x4(int (*src)[4], int (*dst)[4]) {
  int t[4][4];
  for (int j = 0; j < 4; ++j) {
    const int s01 = src[j][0] + src[j][1], d01 = src[j][0] - src[j][1];
    const int s23 = src[j][2] + src[j][3], d23 = src[j][2] - src[j][3];
    t[j][0] = s01 + s23;
    t[j][1] = s01 - s23;
    t[j][2] = d01 - d23;
    t[j][3] = d01 + d23;
  }
  for (int i = 0; i < 4; ++i) {
    const int s01 = t[0][i] + t[1][i], d01 = t[0][i] - t[1][i];
    const int s23 = t[2][i] + t[3][i], d23 = t[2][i] - t[3][i];
    dst[0][i] = s01 + s23;
    dst[1][i] = s01 - s23;
    dst[2][i] = d01 - d23;
    dst[3][i] = d01 + d23;
  }
}

void hadamard2x2(int c[4]) {
  const int f00 = c[0], f01 = c[1], f10 = c[2], f11 = c[3];
  c[0] = f00 + f01 + f10 + f11;
  c[1] = f00 - f01 + f10 - f11;
  c[2] = f00 + f01 - f10 - f11;
  c[3] = f00 - f01 - f10 + f11;
}

void hadamard2x4(int (*src)[2], int (*dst)[2]) {
  int t[4][2];
  for (int j = 0; j < 4; ++j) {
    t[j][0] = src[j][0] + src[j][1];
    t[j][1] = src[j][0] - src[j][1];
  }
  for (int i = 0; i < 2; ++i) {
    const int s01 = t[0][i] + t[1][i], d01 = t[0][i] - t[1][i];
    const int s23 = t[2][i] + t[3][i], d23 = t[2][i] - t[3][i];
    dst[0][i] = s01 + s23;
    dst[1][i] = s01 - s23;
    dst[2][i] = d01 - d23;
    dst[3][i] = d01 + d23;
  }
}

} // namespace quelvo
