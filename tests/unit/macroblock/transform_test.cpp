// Transforms against matrix products (exact where the butterflies' shifts lose nothing) and against a
// transcription of the standard's inverse transform equations.
#include "macroblock/transform.h"

#include <gtest/gtest.h>

#include <random>

namespace quelvo {
namespace {

// Here and in the matrices below, the first index is the frequency and the second the sample
// position. A forward reference therefore reads [u][j] and an inverse one [u][y] from the same
// kind of table.
constexpr int kCf4[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
// Inverse 4x4 basis scaled by 2 (the standard's matrix has halves).
constexpr int kCi4x2[4][4] = {{2, 2, 2, 2}, {2, 1, -1, -2}, {2, -2, -2, 2}, {1, -2, 2, -1}};
// 8x8 forward matrix scaled by 8; the inverse basis is its transpose / 8.
constexpr int kC8x8[8][8] = {{8, 8, 8, 8, 8, 8, 8, 8},     {12, 10, 6, 3, -3, -6, -10, -12},
                             {8, 4, -4, -8, -8, -4, 4, 8}, {10, -3, -12, -6, 6, 12, 3, -10},
                             {8, -8, -8, 8, 8, -8, -8, 8}, {6, -12, 3, 10, -10, -3, 12, -6},
                             {4, -8, 8, -4, -4, 8, -8, 4}, {3, -6, 10, -12, 12, -10, 6, -3}};
// Symmetric, so the same table serves the forward and the inverse Hadamard references.
constexpr int kH4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

// Inverse 4x4 of the standard (8.5.12.2), one-dimensional.
void std_inv4(const int d[4], int out[4]) {
  // The right shifts round towards minus infinity: -3 >> 1 is -2, where -3 / 2 would be -1.
  // Replacing them by divisions would change the reference for odd negative coefficients.
  const int e = d[0] + d[2], f = d[0] - d[2], g = (d[1] >> 1) - d[3], h = d[1] + (d[3] >> 1);
  out[0] = e + h;
  out[1] = f + g;
  out[2] = f - g;
  out[3] = e - h;
}

// Inverse 8x8 of the standard (8.5.13.2), one-dimensional.
void std_inv8(const int d[8], int out[8]) {
  // Even part: coefficients 0, 2, 4 and 6 go through a 4-point butterfly into b0, b2, b4 and b6.
  const int a0 = d[0] + d[4], a4 = d[0] - d[4], a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  // Odd part: x + (x >> 1) stands for 1.5 x, with the half rounded down, so 5 gives 7 and -5 gives
  // -8.
  const int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1), a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1), a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  // Outputs k and 7 - k share an even term and differ only in the sign of the odd one, for example
  // b0 + b7 and b0 - b7.
  const int o[8] = {b0 + b7, b2 + b5, b4 + b3, b6 + b1, b6 - b1, b4 - b3, b2 - b5, b0 - b7};
  for (int i = 0; i < 8; ++i)
    out[i] = o[i];
}

// Reads the N x N block at (row, col) of a 16-wide array and writes it from (0, 0) of out. The row
// pass must come first: each pass rounds in its shifts, so swapping them can change the result. No
// final rounding shift is applied, so the references keep the transform's full scale.
template <int N> void std_inverse_2d(int (*in)[16], int row, int col, int (*out)[N]) {
  int t[N][N], v[N], o[N];
  for (int j = 0; j < N; ++j) {
    for (int i = 0; i < N; ++i)
      v[i] = in[row + j][col + i];
    if constexpr (N == 4)
      std_inv4(v, t[j]);
    else
      std_inv8(v, t[j]);
  }
  // Column i of the row results is gathered into v, transformed, and scattered back into column i
  // of out.
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j)
      v[j] = t[j][i];
    if constexpr (N == 4)
      std_inv4(v, o);
    else
      std_inv8(v, o);
    for (int j = 0; j < N; ++j)
      out[j][i] = o[j];
  }
}

// Wrapping the array lets a block be returned by value and cleared with {}.
struct Block16 {
  int a[16][16];
};

// Fills all 256 entries, not just the block under test, with multiples of `multiple` between lo *
// multiple and hi * multiple, both ends included.
Block16 random_block(unsigned seed, int lo, int hi, int multiple) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  Block16 b{};
  for (auto &r : b.a)
    for (int &v : r)
      v = d(rng) * multiple;
  return b;
}

// row and col are the block's top-left sample; adding the transform size must not exceed 16.
struct Placement {
  unsigned seed;
  int row, col;
  int lo, hi;
};
const Placement kPlacements[] = {{1, 0, 0, -255, 255},
                                 {2, 4, 12, -4095, 4095},
                                 {3, 12, 8, -1, 1},
                                 {4, 8, 0, -30000, 30000},
                                 {5, 0, 4, 0, 255}};

TEST(Transform, Forward4x4IsTheCoreMatrixProduct) {
  for (const Placement &pl : kPlacements) {
    Block16 b = random_block(pl.seed, pl.lo, pl.hi, 1), out{};
    fwd_int4x4(b.a, out.a, pl.row, pl.col);
    for (int u = 0; u < 4; ++u)
      for (int v = 0; v < 4; ++v) {
        // The 1LL factor below makes each product 64-bit before it is summed.
        long long s = 0;
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            s += 1LL * kCf4[u][j] * b.a[pl.row + j][pl.col + i] * kCf4[v][i];
        EXPECT_EQ(out.a[pl.row + u][pl.col + v], s) << "seed " << pl.seed << " (" << u << "," << v << ")";
      }
  }
}

TEST(Transform, Inverse4x4FollowsTheStandardEquations) {
  for (const Placement &pl : kPlacements) {
    Block16 b = random_block(pl.seed, pl.lo, pl.hi, 1), out{};
    int ref[4][4];
    // The reference has to be taken before the in-place call below overwrites b.
    std_inverse_2d<4>(b.a, pl.row, pl.col, ref);
    inv_int4x4(b.a, out.a, pl.row, pl.col);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out.a[pl.row + j][pl.col + i], ref[j][i]) << "seed " << pl.seed;
    // In place gives the same.
    inv_int4x4(b.a, b.a, pl.row, pl.col);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(b.a[pl.row + j][pl.col + i], ref[j][i]);
  }
}

TEST(Transform, Inverse4x4IsTheBasisSumForEvenInputs) {
  // With inputs divisible by 4 the halvings are exact: x = Ci^T d Ci with Ci the standard's matrix.
  for (const Placement &pl : kPlacements) {
    // Each pass halves once, so a factor of 4 survives both: 4 becomes 2, then 1. The bounds are
    // divided first to keep the range, -255 / 4 = -63 giving values down to -252.
    Block16 b = random_block(pl.seed, pl.lo / 4, pl.hi / 4, 4), out{};
    inv_int4x4(b.a, out.a, pl.row, pl.col);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        long long s = 0;
        for (int u = 0; u < 4; ++u)
          for (int v = 0; v < 4; ++v)
            s += 1LL * kCi4x2[u][y] * b.a[pl.row + u][pl.col + v] * kCi4x2[v][x];
        // Both basis factors are doubled, hence the 4. A lone DC of 4 gives 4 in every sample,
        // while s is 2 * 4 * 2 = 16.
        EXPECT_EQ(out.a[pl.row + y][pl.col + x] * 4, s);
      }
  }
}

TEST(Transform, Forward8x8IsTheMatrixProductForExactInputs) {
  const Placement pls[] = {{11, 0, 0, -255, 255}, {12, 8, 8, -4095, 4095}, {13, 0, 8, -3, 3}};
  for (const Placement &pl : pls) {
    // Each pass works in eighths, so multiples of 64 stay whole through both: 64 * 3 / 8 = 24,
    // then 24 * 3 / 8 = 9.
    Block16 b = random_block(pl.seed, pl.lo, pl.hi, 64), out{};
    fwd_int8x8(b.a, out.a, pl.row, pl.col);
    for (int u = 0; u < 8; ++u)
      for (int v = 0; v < 8; ++v) {
        long long s = 0;
        for (int j = 0; j < 8; ++j)
          for (int i = 0; i < 8; ++i)
            s += 1LL * kC8x8[u][j] * b.a[pl.row + j][pl.col + i] * kC8x8[v][i];
        // Scaling the output up, instead of dividing s, keeps a remainder from being hidden.
        EXPECT_EQ(out.a[pl.row + u][pl.col + v] * 64LL, s) << "seed " << pl.seed;
      }
  }
}

TEST(Transform, Inverse8x8FollowsTheStandardEquations) {
  const Placement pls[] = {{21, 0, 0, -2000, 2000}, {22, 8, 0, -7, 7}, {23, 8, 8, -30000, 30000}};
  for (const Placement &pl : pls) {
    Block16 b = random_block(pl.seed, pl.lo, pl.hi, 1), out{};
    int ref[8][8];
    std_inverse_2d<8>(b.a, pl.row, pl.col, ref);
    inv_int8x8(b.a, out.a, pl.row, pl.col);
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out.a[pl.row + j][pl.col + i], ref[j][i]);
    // Exact inputs: the inverse is the transposed matrix product.
    Block16 e = random_block(pl.seed, -50, 50, 64), eo{};
    inv_int8x8(e.a, eo.a, pl.row, pl.col);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        long long s = 0;
        for (int u = 0; u < 8; ++u)
          for (int v = 0; v < 8; ++v)
            s += 1LL * kC8x8[u][y] * e.a[pl.row + u][pl.col + v] * kC8x8[v][x];
        // A lone DC of 64 gives 64 in every sample, and s is 8 * 64 * 8 = 4096 = 64 * 64.
        EXPECT_EQ(eo.a[pl.row + y][pl.col + x] * 64LL, s);
      }
  }
}

TEST(Transform, HadamardsAreMatrixProducts) {
  for (unsigned seed = 31; seed < 36; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-70000, 70000);
    int m[4][4], f[4][4], inv[4][4];
    for (auto &r : m)
      for (int &v : r)
        v = d(rng);
    // Both results go to separate arrays because m is read again for the references below.
    fwd_hadamard4x4_half(m, f);
    inv_hadamard4x4(m, inv);
    for (int u = 0; u < 4; ++u)
      for (int v = 0; v < 4; ++v) {
        long long s = 0;
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            s += 1LL * kH4[u][j] * m[j][i] * kH4[v][i];
        // The forward result is the full sum halved once, rounding down: 7 gives 3 and -7 gives
        // -4. The inverse is not scaled.
        EXPECT_EQ(f[u][v], s >> 1);
        EXPECT_EQ(inv[u][v], s);
      }
    // 2x2 and 2x4 chroma DC.
    int c[4] = {m[0][0], m[0][1], m[1][0], m[1][1]};
    // Works in place on the row-major block, so the expected values are built from m. c[1] is the
    // horizontal difference and c[2] the vertical one.
    hadamard2x2(c);
    EXPECT_EQ(c[0], m[0][0] + m[0][1] + m[1][0] + m[1][1]);
    EXPECT_EQ(c[1], m[0][0] - m[0][1] + m[1][0] - m[1][1]);
    EXPECT_EQ(c[2], m[0][0] + m[0][1] - m[1][0] - m[1][1]);
    EXPECT_EQ(c[3], m[0][0] - m[0][1] - m[1][0] + m[1][1]);
    int src[4][2], dst[4][2];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 2; ++i)
        src[j][i] = m[j][i];
    hadamard2x4(src, dst);
    for (int u = 0; u < 4; ++u)
      for (int v = 0; v < 2; ++v) {
        long long s = 0;
        // Vertically this is the 4-point Hadamard; horizontally v = 0 adds the two columns and v =
        // 1 subtracts the second from the first. No scaling follows.
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 2; ++i)
            s += 1LL * kH4[u][j] * src[j][i] * (v == 0 ? 1 : (i == 0 ? 1 : -1));
        EXPECT_EQ(dst[u][v], s);
      }
  }
}

} // namespace
} // namespace quelvo
