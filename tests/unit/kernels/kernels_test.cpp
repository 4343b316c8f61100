#include "kernels/kernels.h"

#include "macroblock/quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quelvo {
namespace {

// Every vectorised table this CPU runs, with its name.
std::vector<const KernelTable *> vector_tables() {
  std::vector<const KernelTable *> t;
  if (const KernelTable *k = sse41_kernels())
    t.push_back(k);
  if (const KernelTable *k = avx2_kernels())
    t.push_back(k);
  return t;
}

enum class Fill { kRandom, kZero, kMax, kAlternate, kOpposite };

// Two rows of n samples at the given bit depth: random, all 0, all maximum, alternating 0 / maximum,
// or a at the maximum where b is 0 and the reverse.
void fill_rows(Fill fill, int depth, int n, std::mt19937 &rng, std::vector<imgpel> &a,
               std::vector<imgpel> &b) {
  const int max = (1 << depth) - 1;
  std::uniform_int_distribution<int> sample(0, max);
  a.assign(n, 0);
  b.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    switch (fill) {
    case Fill::kRandom:
      a[i] = imgpel(sample(rng));
      b[i] = imgpel(sample(rng));
      break;
    case Fill::kZero:
      break;
    case Fill::kMax:
      a[i] = b[i] = imgpel(max);
      break;
    case Fill::kAlternate:
      a[i] = imgpel(i % 2 ? max : 0);
      b[i] = imgpel(i % 3 ? 0 : max);
      break;
    case Fill::kOpposite:
      a[i] = imgpel(i % 2 ? max : 0);
      b[i] = imgpel(i % 2 ? 0 : max);
      break;
    }
  }
}

constexpr Fill kFills[] = {Fill::kRandom, Fill::kZero, Fill::kMax, Fill::kAlternate, Fill::kOpposite};
// Row lengths of the distortion routines (2 to 16) and odd and long ones that exercise every tail.
constexpr int kLengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 100, 2048, 2049, 4107};

TEST(RowKernels, VectorisedEqualReferenceOnRows) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(12345);
  std::vector<imgpel> a, b, out_ref, out_vec;
  std::vector<int> d_ref, d_vec;
  for (const KernelTable *k : tables) {
    for (int depth = 8; depth <= 12; ++depth) {
      const int max = (1 << depth) - 1;
      const int scale = 1 << (depth - 8);
      std::uniform_int_distribution<int> weight(-128, 127), offset(-128 * scale, 127 * scale);
      for (Fill fill : kFills) {
        for (int n : kLengths) {
          SCOPED_TRACE(testing::Message()
                       << k->name << " depth " << depth << " fill " << int(fill) << " n " << n);
          fill_rows(fill, depth, n, rng, a, b);
          ASSERT_EQ(k->sad_row(a.data(), b.data(), n), ref.sad_row(a.data(), b.data(), n));
          ASSERT_EQ(k->sse_row(a.data(), b.data(), n), ref.sse_row(a.data(), b.data(), n));

          d_ref.assign(n, 0);
          d_vec.assign(n, 1);
          ref.diff_row(a.data(), b.data(), n, d_ref.data());
          k->diff_row(a.data(), b.data(), n, d_vec.data());
          ASSERT_EQ(d_vec, d_ref);

          out_ref.assign(n, 0);
          out_vec.assign(n, 1);
          ref.avg_row(a.data(), b.data(), n, out_ref.data());
          k->avg_row(a.data(), b.data(), n, out_vec.data());
          ASSERT_EQ(out_vec, out_ref);

          // Random weights of the standard's range, the extremes, and a weight that saturates.
          const WeightParams params[] = {
              {weight(rng), weight(rng), 16, 5, offset(rng), max},
              {weight(rng), weight(rng), 32, 6, offset(rng), max},
              {-128, -128, 16, 5, 127 * scale, max},
              {127, 127, 32, 6, 127 * scale, max},
              {127, -128, 0, 0, -128 * scale, max},
              {32, 32, 32, 6, 0, max},
          };
          for (const WeightParams &wp : params) {
            out_ref.assign(n, 0);
            out_vec.assign(n, 1);
            ref.weight_row(a.data(), n, wp, out_ref.data());
            k->weight_row(a.data(), n, wp, out_vec.data());
            ASSERT_EQ(out_vec, out_ref) << wp.w0 << " " << wp.offset;
            out_vec.assign(n, 1);
            ref.weight_bi_row(a.data(), b.data(), n, wp, out_ref.data());
            k->weight_bi_row(a.data(), b.data(), n, wp, out_vec.data());
            ASSERT_EQ(out_vec, out_ref) << wp.w0 << " " << wp.w1 << " " << wp.offset;
          }
        }
      }
    }
  }
}

TEST(RowKernels, VectorisedEqualReferenceOnBlocks) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(4242);
  constexpr int kStride = 40; // reference rows further apart than the block is wide
  std::vector<imgpel> o, r, rows_o, rows_r;
  for (const KernelTable *k : tables) {
    for (int depth = 8; depth <= 12; ++depth) {
      for (Fill fill : kFills) {
        fill_rows(fill, depth, 16 * 16, rng, o, rows_o);
        fill_rows(fill, depth, 16 * kStride, rng, rows_r, r);
        for (int w : {2, 4, 5, 8, 12, 16}) {
          for (int h : {1, 2, 3, 4, 6, 8, 16}) {
            const int64_t full = ref.sad_block(o.data(), r.data(), kStride, w, h, INT64_MAX);
            const int64_t full_sse = ref.sse_block(o.data(), r.data(), kStride, w, h, INT64_MAX);
            // Budgets: none, negative, zero, and ones met exactly or missed by one part way, among them
            // the sum up to every row (the exit row must be the first one that reaches the budget).
            std::vector<int64_t> budgets = {INT64_MAX, INT64_MIN, -1,           0,       1, full / 2,
                                            full,      full + 1,  full_sse / 3, full_sse};
            for (int rows = 1; rows < h; ++rows) {
              const int64_t part = ref.sad_block(o.data(), r.data(), kStride, w, rows, INT64_MAX);
              const int64_t part_avg =
                  ref.sad_avg_block(o.data(), r.data(), rows_r.data(), kStride, w, rows, INT64_MAX);
              budgets.insert(budgets.end(), {part - 1, part, part + 1, part_avg - 1, part_avg, part_avg + 1});
            }
            for (int64_t budget : budgets) {
              SCOPED_TRACE(testing::Message() << k->name << " depth " << depth << " fill " << int(fill) << " "
                                              << w << "x" << h << " budget " << budget);
              ASSERT_EQ(k->sad_block(o.data(), r.data(), kStride, w, h, budget),
                        ref.sad_block(o.data(), r.data(), kStride, w, h, budget));
              ASSERT_EQ(k->sse_block(o.data(), r.data(), kStride, w, h, budget),
                        ref.sse_block(o.data(), r.data(), kStride, w, h, budget));
              ASSERT_EQ(k->sad_avg_block(o.data(), r.data(), rows_r.data(), kStride, w, h, budget),
                        ref.sad_avg_block(o.data(), r.data(), rows_r.data(), kStride, w, h, budget));
            }
          }
        }
        for (int n : {4, 8}) {
          int d_ref[64], d_vec[64];
          ref.diff_block(o.data(), 16, r.data(), kStride, n, d_ref);
          k->diff_block(o.data(), 16, r.data(), kStride, n, d_vec);
          ASSERT_TRUE(std::equal(d_ref, d_ref + n * n, d_vec)) << k->name << " n " << n;
        }
      }
    }
  }
}

// The 4x4 block sums of 16x16 candidates side by side, every depth and fill, one to many candidates, against
// the reference and against sums formed here.
TEST(RowKernels, FourByFourBlockSumsOfCandidateRows) {
  std::vector<const KernelTable *> tables = vector_tables();
  tables.push_back(&reference_kernels());
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(77);
  constexpr int kStride = 56; // room for 40 candidates of 16 samples
  std::vector<imgpel> o, r, rows_o, rows_r;
  for (const KernelTable *k : tables)
    for (int depth = 8; depth <= 12; ++depth)
      for (Fill fill : kFills) {
        fill_rows(fill, depth, 16 * 16, rng, o, rows_o);
        fill_rows(fill, depth, 16 * kStride, rng, rows_r, r);
        for (int count : {1, 2, 7, 40}) {
          SCOPED_TRACE(testing::Message() << k->name << " depth " << depth << " fill " << int(fill) << " count "
                                          << count);
          std::vector<int32_t> sad(16 * size_t(count)), sse(16 * size_t(count)), want(16 * size_t(count));
          k->sad_4x4_blocks_row(o.data(), r.data(), kStride, count, sad.data());
          k->sse_4x4_blocks_row(o.data(), r.data(), kStride, count, sse.data());
          ref.sad_4x4_blocks_row(o.data(), r.data(), kStride, count, want.data());
          ASSERT_EQ(want, sad);
          for (int c = 0; c < count; ++c)
            for (int b = 0; b < 16; ++b) {
              int64_t d_abs = 0, d_sq = 0;
              for (int j = 4 * (b / 4); j < 4 * (b / 4) + 4; ++j)
                for (int i = 4 * (b % 4); i < 4 * (b % 4) + 4; ++i) {
                  const int64_t d = int64_t(o[16 * j + i]) - int64_t(r[size_t(j) * kStride + c + i]);
                  d_abs += d < 0 ? -d : d;
                  d_sq += d * d;
                }
              ASSERT_EQ(d_abs, sad[16 * size_t(c) + b]) << "candidate " << c << " block " << b;
              ASSERT_EQ(d_sq, sse[16 * size_t(c) + b]) << "candidate " << c << " block " << b;
            }
        }
      }
}

TEST(RowKernels, VectorisedEqualReferenceOnHadamard) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(777);
  int d[64];
  for (const KernelTable *k : tables) {
    for (int depth = 8; depth <= 12; ++depth) {
      const int max = (1 << depth) - 1;
      std::uniform_int_distribution<int> diff(-max, max);
      for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(testing::Message() << k->name << " depth " << depth << " trial " << trial);
        for (int i = 0; i < 64; ++i) {
          switch (trial % 5) {
          case 0:
            d[i] = max;
            break;
          case 1:
            d[i] = -max;
            break;
          case 2:
            d[i] = (i % 2) ? max : -max;
            break;
          case 3:
            d[i] = (i * 7 % 3) ? 0 : max;
            break;
          default:
            d[i] = diff(rng);
            break;
          }
        }
        ASSERT_EQ(k->hadamard4x4(d), ref.hadamard4x4(d));
        ASSERT_EQ(k->hadamard8x8(d), ref.hadamard8x8(d));
      }
    }
  }
}

// Sum of |H d H^T| with the Sylvester Hadamard matrix of size n: the transform the reference's
// butterflies must amount to (their coefficient order does not change the sum).
int64_t hadamard_by_matrix(const int *d, int n) {
  int64_t sum = 0;
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) {
      int64_t c = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          const int sign = (__builtin_popcount(u & i) + __builtin_popcount(v & j)) % 2 ? -1 : 1;
          c += sign * d[i * n + j];
        }
      sum += c < 0 ? -c : c;
    }
  return sum;
}

TEST(RowKernels, ReferenceHadamardIsTheWalshHadamardTransform) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> diff(-4095, 4095);
  int d[64];
  for (int trial = 0; trial < 200; ++trial) {
    for (int &v : d)
      v = diff(rng);
    EXPECT_EQ(reference_kernels().hadamard4x4(d), (hadamard_by_matrix(d, 4) + 1) >> 1);
    EXPECT_EQ(reference_kernels().hadamard8x8(d), (hadamard_by_matrix(d, 8) + 2) >> 2);
  }
}

// The 4x4 and 8x8 transforms on blocks inside a plane of 16-wide rows, out of place and in place: random
// values of the forward transform's range (residuals of 14-bit samples) and of the inverse's (dequantised
// levels), their extremes, alternating signs and lone coefficients.
TEST(TransformKernels, VectorisedEqualReferenceOnBlocks) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(4242);
  using Entry8 = void (*KernelTable::*)(const int *, int, int *, int);
  using Entry4 = void (*KernelTable::*)(const int *, int, int *, int, int, int);
  struct Direction {
    const char *name;
    int n;
    int limit;
    Entry8 entry8; // the 8x8 entries, or
    Entry4 entry4; // the 4x4 entries on one block
    void apply(const KernelTable &k, const int *src, int *dst) const {
      if (entry8)
        (k.*entry8)(src, 16, dst, 16);
      else
        (k.*entry4)(src, 16, dst, 16, 4, 4);
    }
  } directions[] = {{"forward 8x8", 8, (1 << 14) - 1, &KernelTable::fwd8x8, nullptr},
                    {"inverse 8x8", 8, 1 << 20, &KernelTable::inv8x8, nullptr},
                    {"forward 4x4", 4, (1 << 14) - 1, nullptr, &KernelTable::fwd4x4},
                    {"inverse 4x4", 4, 1 << 22, nullptr, &KernelTable::inv4x4}};
  for (const KernelTable *k : tables)
    for (const Direction &dir : directions) {
      std::uniform_int_distribution<int> value(-dir.limit, dir.limit);
      for (int trial = 0; trial < 600; ++trial) {
        SCOPED_TRACE(testing::Message() << k->name << " " << dir.name << " trial " << trial);
        int plane[16][16], expect[16][16], got[16][16];
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i) {
            switch (trial % 6) {
            case 0:
              plane[j][i] = dir.limit;
              break;
            case 1:
              plane[j][i] = -dir.limit;
              break;
            case 2:
              plane[j][i] = (i + j) % 2 ? dir.limit : -dir.limit;
              break;
            case 3:
              plane[j][i] = (j * 16 + i) == trial % 256 ? value(rng) : 0;
              break;
            default:
              plane[j][i] = value(rng);
              break;
            }
            expect[j][i] = got[j][i] = -1;
          }
        const int blocks = 16 / dir.n;
        const int row = dir.n * (trial % blocks), col = dir.n * ((trial / blocks) % blocks);
        dir.apply(ref, &plane[row][col], &expect[row][col]);
        dir.apply(*k, &plane[row][col], &got[row][col]);
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i)
            ASSERT_EQ(got[j][i], expect[j][i]) << "at " << j << "," << i;
        dir.apply(*k, &plane[row][col], &plane[row][col]); // in place
        for (int j = 0; j < dir.n; ++j)
          for (int i = 0; i < dir.n; ++i)
            ASSERT_EQ(plane[row + j][col + i], expect[row + j][col + i]) << "in place at " << j << "," << i;
      }
    }
}

// The 4x4 transforms of every block of a region (the sizes of luma and chroma residuals, and odd block
// counts that leave a lone block at the end of a row), out of place and in place, against the reference
// applied block by block.
TEST(TransformKernels, FourByFourRegionsEqualTheBlockByBlockReference) {
  std::vector<const KernelTable *> tables = vector_tables();
  tables.push_back(&reference_kernels());
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(1616);
  std::uniform_int_distribution<int> value(-(1 << 20), 1 << 20);
  using Entry4 = void (*KernelTable::*)(const int *, int, int *, int, int, int);
  for (const KernelTable *k : tables)
    for (Entry4 entry : {&KernelTable::fwd4x4, &KernelTable::inv4x4})
      for (auto [w, h] :
           {std::pair{4, 4}, {8, 4}, {4, 8}, {8, 8}, {8, 16}, {12, 4}, {12, 12}, {16, 8}, {16, 16}}) {
        SCOPED_TRACE(testing::Message()
                     << k->name << " " << (entry == &KernelTable::fwd4x4 ? "forward" : "inverse") << " " << w
                     << "x" << h);
        int plane[16][16], expect[16][16], got[16][16];
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i) {
            plane[j][i] = value(rng);
            expect[j][i] = got[j][i] = -1;
          }
        for (int y = 0; y < h; y += 4)
          for (int x = 0; x < w; x += 4)
            (ref.*entry)(&plane[y][x], 16, &expect[y][x], 16, 4, 4);
        (k->*entry)(&plane[0][0], 16, &got[0][0], 16, w, h);
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i)
            ASSERT_EQ(got[j][i], expect[j][i]) << "at " << j << "," << i;
        (k->*entry)(&plane[0][0], 16, &plane[0][0], 16, w, h); // in place
        for (int j = 0; j < h; ++j)
          for (int i = 0; i < w; ++i)
            ASSERT_EQ(plane[j][i], expect[j][i]) << "in place at " << j << "," << i;
      }
}

// The reference 4x4 transforms are the standard's matrices: forward C X C^T with the core matrix C, and
// the inverse's row and column passes with their halved odd inputs, worked here in the opposite order of
// loops (element by element).
TEST(TransformKernels, ReferenceFourByFourIsTheCoreTransform) {
  static const int kC[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  auto inv1d = [](const int *p, int step, int k) {
    const int e = p[0] + p[2 * step], f = p[0] - p[2 * step];
    const int g = (p[step] >> 1) - p[3 * step], h = p[step] + (p[3 * step] >> 1);
    const int out[4] = {e + h, f + g, f - g, e - h};
    return out[k];
  };
  std::mt19937 rng(404);
  std::uniform_int_distribution<int> residual(-16383, 16383), level(-(1 << 20), 1 << 20);
  for (int trial = 0; trial < 300; ++trial) {
    int x[16], got[16];
    for (int &v : x)
      v = residual(rng);
    reference_kernels().fwd4x4(x, 4, got, 4, 4, 4);
    for (int u = 0; u < 4; ++u)
      for (int v = 0; v < 4; ++v) {
        int64_t c = 0;
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            c += int64_t(kC[u][j]) * x[4 * j + i] * kC[v][i];
        ASSERT_EQ(got[4 * u + v], c) << trial << " " << u << "," << v;
      }
    for (int &v : x)
      v = level(rng);
    reference_kernels().inv4x4(x, 4, got, 4, 4, 4);
    int rows[16];
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        rows[4 * j + k] = inv1d(x + 4 * j, 1, k);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        ASSERT_EQ(got[4 * j + i], inv1d(rows + i, 4, j)) << trial << " " << j << "," << i;
  }
}

// A flat block has only the DC coefficient, 64 times the value; a lone DC coefficient inverts to a flat
// block of its value (the reference's own arithmetic, against numbers worked by hand).
TEST(TransformKernels, ReferenceTransformsOfFlatBlocks) {
  int block[64], out[64];
  for (int &v : block)
    v = 5;
  reference_kernels().fwd8x8(block, 8, out, 8);
  EXPECT_EQ(out[0], 320);
  for (int i = 1; i < 64; ++i)
    EXPECT_EQ(out[i], 0) << i;
  for (int &v : block)
    v = 0;
  block[0] = -7;
  reference_kernels().inv8x8(block, 8, out, 8);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(out[i], -7) << i;
}

// The saturating sum of two distortion tables: random values, sums just below, at and above INT32_MAX
// (where a wrapping add would turn negative), and the largest entries; every row length up to 37 so that
// each vector width and tail is met.
TEST(RowKernels, SaturatingSumOfDistortionRows) {
  std::mt19937 rng(19);
  std::uniform_int_distribution<int32_t> any(0, INT32_MAX);
  const struct {
    int32_t lo, hi; // a[i] in [lo, hi], b[i] = spread - a[i] + offset
    int64_t spread;
  } cases[] = {
      {0, 1 << 20, 0},                                // small: a + b never saturates
      {0, INT32_MAX, INT32_MAX},                      // a + b = INT32_MAX exactly
      {1, INT32_MAX, int64_t(INT32_MAX) + 1},         // one above: saturates
      {INT32_MAX, INT32_MAX, 2 * int64_t(INT32_MAX)}, // both at the largest entry
  };
  const KernelTable &ref = reference_kernels();
  for (const auto &c : cases) {
    std::uniform_int_distribution<int32_t> pick(c.lo, c.hi);
    for (int n = 0; n <= 37; ++n) {
      std::vector<int32_t> a(n), b(n), want(n, -1);
      for (int i = 0; i < n; ++i) {
        a[i] = pick(rng);
        b[i] = c.spread == 0 ? pick(rng) : int32_t(std::min<int64_t>(c.spread - a[i], INT32_MAX));
        if (i % 5 == 4)
          b[i] = any(rng); // mixed rows
      }
      ref.add_sat_row(a.data(), b.data(), n, want.data());
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(want[i], int32_t(std::min<int64_t>(int64_t(a[i]) + b[i], INT32_MAX))) << n << " " << i;
      for (const KernelTable *k : vector_tables()) {
        std::vector<int32_t> got(n, -1);
        k->add_sat_row(a.data(), b.data(), n, got.data());
        ASSERT_EQ(got, want) << k->name << " " << n;
        got = a; // in place, as the tables are summed
        k->add_sat_row(got.data(), b.data(), n, got.data());
        ASSERT_EQ(got, want) << k->name << " " << n << " in place";
      }
    }
  }
}

// Every table's quantiser against the project's per-coefficient formulas, for 4x4 and 8x8 blocks inside
// a plane of 16-wide rows: every QP' of 8- to 12-bit coding, random and extreme scales and offsets (up to
// twice the step), coefficients of the transforms' range and their extremes, lone coefficients, and
// coefficients that quantise to the largest CAVLC level and one above it. The samples around the block
// must stay untouched.
TEST(QuantKernels, EveryTableFollowsTheQuantiserFormulas) {
  std::vector<const KernelTable *> tables = vector_tables();
  tables.push_back(&reference_kernels());
  std::mt19937 rng(2063);
  for (const KernelTable *k : tables)
    for (int n : {4, 8})
      for (int depth = 8; depth <= 12; ++depth)
        for (int qp = 0; qp <= 51 + 6 * (depth - 8); ++qp) {
          const int qp_per = qp / 6, qbits = (n == 8 ? 16 : 15) + qp_per;
          std::uniform_int_distribution<int> scale_of(0, 1 << 18), inv_of(0, 1 << 16);
          std::uniform_int_distribution<int> offset_of(0, (2 << qbits) - 1), coef_of(-(1 << 22), 1 << 22);
          for (int fill = 0; fill < 8; ++fill) {
            SCOPED_TRACE(testing::Message() << k->name << " " << n << "x" << n << " depth " << depth << " qp "
                                            << qp << " fill " << fill);
            int scale[64], offset[64], inv[64], levels[64], plane[16][16], orig[16][16];
            for (int i = 0; i < n * n; ++i) {
              scale[i] = fill == 1 ? 1 << 18 : (i % 7 == 0 ? 0 : scale_of(rng));
              offset[i] = fill == 1 ? (2 << qbits) - 1 : (i % 5 == 0 ? 0 : offset_of(rng));
              inv[i] = fill == 1 ? (1 << 16) - 1 : inv_of(rng);
            }
            for (int j = 0; j < 16; ++j)
              for (int i = 0; i < 16; ++i) {
                int v = coef_of(rng);
                switch (fill) {
                case 1:
                  v = (i + j) % 2 ? (1 << 22) : -(1 << 22);
                  break;
                case 2:
                  v = 0;
                  break;
                case 3:
                  v = (16 * j + i) % 37 == qp % 37 ? v : 0;
                  break;
                case 4: // small coefficients around the dead zone
                  v = v % 64;
                  break;
                default:
                  break;
                }
                plane[j][i] = orig[j][i] = v;
              }
            const int row = n * (qp % (16 / n)), col = n * (fill % (16 / n));
            if (fill == 5 || fill == 6) {
              // Coefficients whose level is exactly 2063 (fill 5) or 2064 (fill 6) with zero offsets.
              for (int i = 0; i < n * n; ++i) {
                scale[i] = 1 << 12;
                offset[i] = 0;
              }
              const int64_t want = fill == 5 ? 2063 : 2064;
              const int c = int((want << qbits) >> 12);
              for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                  plane[row + j][col + i] = orig[row + j][col + i] = (i + j) % 2 ? c : -c;
            }
            if (fill == 7) {
              // Levels and scales around the edge where the dequantisation leaves 32 bits, by pairs of rows:
              // |level| 2^(15 - qp_per) - 1 with scales 2^17 - 1, |level| 2^(14 - qp_per) - 1 with scales
              // 2^18 - 1 (both beyond 2^31), and the largest that stay below it.
              for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                  const int p = j * n + i, kind = (j / 2) % 3;
                  const int bits = (kind == 0 ? 15 : 14) - qp_per;
                  scale[p] = 1 << 12;
                  offset[p] = 0;
                  inv[p] = (1 << (kind == 1 ? 18 : 17)) - 1;
                  const int c = int((int64_t(bits > 0 ? (1 << bits) - 1 : 1) << qbits) >> 12);
                  plane[row + j][col + i] = orig[row + j][col + i] = i % 2 ? c : -c;
                }
            }
            const QuantBlockParams q{scale, offset, inv, qbits, qp_per};
            const uint64_t nonzero = k->quant_nxn(&plane[row][col], 16, n, q, levels);
            for (int j = 0; j < 16; ++j)
              for (int i = 0; i < 16; ++i) {
                const int y = j - row, x = i - col;
                if (y < 0 || y >= n || x < 0 || x >= n) {
                  ASSERT_EQ(plane[j][i], orig[j][i]) << "outside the block at " << j << "," << i;
                  continue;
                }
                const int p = y * n + x;
                const int level = quant_level(orig[j][i], scale[p], offset[p], qbits);
                ASSERT_EQ(levels[p], level) << "at " << y << "," << x;
                ASSERT_EQ((nonzero >> p) & 1, uint64_t(level != 0)) << "at " << y << "," << x;
                ASSERT_EQ(plane[j][i], n == 8 ? dequant_coef_8x8(level, inv[p], qp_per)
                                              : dequant_coef_4x4(level, inv[p], qp_per))
                    << "at " << y << "," << x;
                if (fill == 5 || fill == 6) {
                  ASSERT_EQ(level < 0 ? -level : level, fill == 5 ? 2063 : 2064);
                }
              }
            if (n == 4) {
              ASSERT_EQ(nonzero >> 16, 0u);
            }
          }
        }
}

// Reconstruction of blocks from the macroblock arrays into rows given by pointers: residuals that clip
// below 0 and above the largest sample, random ones, every block size the callers use (4, 8 and 16 wide,
// 4 to 16 high) and odd widths, at 8 to 14 bits.
TEST(ReconKernels, VectorisedEqualReferenceOnBlocks) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(64);
  constexpr int kStride = 40, kDx = 5;
  for (const KernelTable *k : tables)
    for (int depth = 8; depth <= 14; ++depth) {
      const int max = (1 << depth) - 1;
      std::uniform_int_distribution<int> sample(0, max), res_of(-(max << 7), max << 7);
      for (int fill = 0; fill < 4; ++fill)
        for (int w : {1, 3, 4, 5, 8, 12, 15, 16})
          for (int h : {1, 4, 8, 16}) {
            SCOPED_TRACE(testing::Message()
                         << k->name << " depth " << depth << " fill " << fill << " " << w << "x" << h);
            int res[16][16];
            imgpel pred[16][16];
            for (int j = 0; j < 16; ++j)
              for (int i = 0; i < 16; ++i) {
                pred[j][i] = imgpel(fill == 1 ? max : (fill == 2 ? 0 : sample(rng)));
                res[j][i] = fill == 1 ? (i % 2 ? 1 << 20 : -32)
                                      : (fill == 2 ? (i % 2 ? -(1 << 20) : 95) : res_of(rng));
                if (fill == 3)
                  res[j][i] = ((i + j) % 3 - 1) * (max + 1) * 64; // just beyond either end, or zero
              }
            std::vector<imgpel> want(16 * kStride, 1), got(16 * kStride, 1);
            imgpel *want_rows[16], *got_rows[16];
            for (int j = 0; j < 16; ++j) {
              want_rows[j] = want.data() + kStride * (15 - j); // rows in reverse order
              got_rows[j] = got.data() + kStride * (15 - j);
            }
            ref.recon_block(&res[0][0], &pred[0][0], w, h, max, want_rows, kDx);
            k->recon_block(&res[0][0], &pred[0][0], w, h, max, got_rows, kDx);
            ASSERT_EQ(got, want);
            for (int j = 0; j < 16; ++j)
              for (int i = 0; i < kStride; ++i) {
                const bool inside = j < h && i >= kDx && i < kDx + w;
                const int expect =
                    inside ? std::clamp(int(pred[j][i - kDx]) + ((res[j][i - kDx] + 32) >> 6), 0, max) : 1;
                ASSERT_EQ(want_rows[j][i], imgpel(expect)) << j << "," << i;
              }
          }
    }
}

// The SSE of blocks given by row pointers (rows of other strides, offsets into them), every width of the
// macroblock planes and odd ones, every fill and depth.
TEST(RowKernels, SseOfRowPointerBlocks) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(16);
  std::vector<imgpel> a, b;
  for (const KernelTable *k : tables)
    for (int depth = 8; depth <= 12; ++depth)
      for (Fill fill : kFills) {
        fill_rows(fill, depth, 48 * 40, rng, a, b);
        const imgpel *ra[16], *rb[16];
        for (int j = 0; j < 16; ++j) {
          ra[j] = a.data() + 48 * j;
          rb[j] = b.data() + 40 * (15 - j); // rows in reverse order, another stride
        }
        for (int w : {2, 4, 5, 8, 12, 16})
          for (int h : {1, 4, 8, 16}) {
            SCOPED_TRACE(testing::Message()
                         << k->name << " depth " << depth << " fill " << int(fill) << " " << w << "x" << h);
            int64_t want = 0;
            for (int j = 0; j < h; ++j)
              for (int i = 0; i < w; ++i) {
                const int64_t d = int64_t(ra[j][3 + i]) - rb[j][7 + i];
                want += d * d;
              }
            ASSERT_EQ(ref.sse_rows(ra, 3, rb, 7, w, h), want);
            ASSERT_EQ(k->sse_rows(ra, 3, rb, 7, w, h), want);
          }
      }
}

// The intra 16x16 SATD: every table against the sum written out with the Hadamard matrix, for every fill
// and depth up to 14 bits, the source given by row pointers at an offset.
TEST(RowKernels, Intra16x16SatdIsTheHalvedTwoLevelHadamardSum) {
  std::vector<const KernelTable *> tables = vector_tables();
  tables.push_back(&reference_kernels());
  static const int kH[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  // (H x H^T) >> 1 of a 4x4 block of values v(j, i).
  auto halved = [&](auto v, int r, int c) {
    int t = 0;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        t += kH[r][j] * kH[c][i] * v(j, i);
    return t >> 1;
  };
  std::mt19937 rng(21);
  std::vector<imgpel> a, b;
  for (int depth : {8, 10, 12, 14})
    for (Fill fill : kFills) {
      fill_rows(fill, depth, 40 * 16, rng, a, b);
      const imgpel *rows[16];
      for (int j = 0; j < 16; ++j)
        rows[j] = a.data() + 40 * (15 - j); // rows in reverse order
      const imgpel *pred = b.data();
      auto d = [&](int y, int x) { return int(rows[y][5 + x]) - int(pred[16 * y + x]); };
      int64_t want = 0;
      int dc[4][4];
      for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
          auto v = [&](int j, int i) { return d(4 * by + j, 4 * bx + i); };
          for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
              if (r != 0 || c != 0)
                want += std::abs(halved(v, r, c));
          dc[by][bx] = halved(v, 0, 0) >> 1;
        }
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          want += std::abs(halved([&](int j, int i) { return dc[j][i]; }, r, c));
      for (const KernelTable *k : tables)
        ASSERT_EQ(k->satd16x16_half(rows, 5, pred), want) << k->name << " depth " << depth << " fill " << int(fill);
    }
}

// The byte kernels of the fast full search. The 4x4 block SADs of 8-bit candidates into 16-bit tables:
// every fill (the largest SADs included), the candidate counts of the window rows (one to a whole row of
// SearchRange 16, and past it), against the reference and sums formed here; each block's results land at
// their stride and nothing is written past the count rounded up to 8.
TEST(ByteKernels, FourByFourBlockSadsOfCandidateRows) {
  std::vector<const KernelTable *> tables = vector_tables();
  tables.push_back(&reference_kernels());
  std::mt19937 rng(5);
  constexpr int kStride = 40 + 24 + 3; // the widest count rounded up, the 23 samples read beyond, odd
  constexpr size_t kOut = 53;          // the distance between two blocks' results
  constexpr uint16_t kUntouched = 0xfff9;
  std::vector<imgpel> o16, r16, spare;
  for (const KernelTable *k : tables)
    for (Fill fill : kFills) {
      fill_rows(fill, 8, 16 * 16, rng, o16, spare);
      fill_rows(fill, 8, 16 * kStride, rng, spare, r16);
      const std::vector<uint8_t> o(o16.begin(), o16.end()), r(r16.begin(), r16.end());
      for (int count : {1, 2, 7, 8, 9, 16, 17, 24, 32, 33, 40}) {
        SCOPED_TRACE(testing::Message() << k->name << " fill " << int(fill) << " count " << count);
        std::vector<uint16_t> out(16 * kOut, kUntouched);
        k->sad_4x4_blocks_u8(o.data(), r.data(), kStride, count, out.data(), kOut);
        const int written = (count + 7) & ~7;
        for (int b = 0; b < 16; ++b) {
          for (int c = 0; c < count; ++c) {
            int32_t want = 0;
            for (int j = 4 * (b / 4); j < 4 * (b / 4) + 4; ++j)
              for (int i = 4 * (b % 4); i < 4 * (b % 4) + 4; ++i)
                want += std::abs(int(o[16 * j + i]) - int(r[size_t(j) * kStride + c + i]));
            ASSERT_EQ(out[b * kOut + c], want) << "block " << b << " candidate " << c;
          }
          for (size_t c = written; c < kOut; ++c)
            ASSERT_EQ(out[b * kOut + c], kUntouched) << "block " << b << " entry " << c;
        }
      }
    }
}

// The SADs of a block given as bytes (against one reference, against the mean of two, and against
// reference bytes) equal the sample SADs of the reference table, with the same exit row, for every block
// size the searches use, odd sizes and every budget that stops them part way.
TEST(ByteKernels, BlockSadOfBytesEqualsTheSampleSad) {
  std::vector<const KernelTable *> tables = vector_tables();
  tables.push_back(&reference_kernels());
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(77);
  constexpr int kStride = 40 + 3;
  std::vector<imgpel> o, r, r2, spare;
  for (const KernelTable *k : tables)
    for (Fill fill : kFills) {
      fill_rows(fill, 8, 16 * 16, rng, o, spare);
      fill_rows(fill, 8, 16 * kStride, rng, r2, r);
      const std::vector<uint8_t> r8(r.begin(), r.end());
      for (int w : {2, 4, 5, 8, 12, 16}) {
        for (int h : {1, 2, 3, 4, 6, 8, 12, 16}) {
          // The block packed with stride w, as the searches hold it.
          std::vector<uint8_t> o8(size_t(w) * h);
          for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
              o8[size_t(j) * w + i] = uint8_t(o[size_t(j) * w + i]);
          const int64_t full = ref.sad_block(o.data(), r.data(), kStride, w, h, INT64_MAX);
          std::vector<int64_t> budgets = {INT64_MAX, INT64_MIN, -1, 0, 1, full / 2, full, full + 1};
          for (int rows = 1; rows < h; ++rows) {
            const int64_t part = ref.sad_block(o.data(), r.data(), kStride, w, rows, INT64_MAX);
            budgets.insert(budgets.end(), {part - 1, part, part + 1});
          }
          for (int rows = 1; rows < h; ++rows) {
            const int64_t part = ref.sad_avg_block(o.data(), r.data(), r2.data(), kStride, w, rows, INT64_MAX);
            budgets.insert(budgets.end(), {part - 1, part, part + 1});
          }
          for (int64_t budget : budgets) {
            SCOPED_TRACE(testing::Message() << k->name << " fill " << int(fill) << " " << w << "x" << h
                                            << " budget " << budget);
            ASSERT_EQ(k->sad_block_u8(o8.data(), r.data(), kStride, w, h, budget),
                      ref.sad_block(o.data(), r.data(), kStride, w, h, budget));
            ASSERT_EQ(k->sad_avg_block_u8(o8.data(), r.data(), r2.data(), kStride, w, h, budget),
                      ref.sad_avg_block(o.data(), r.data(), r2.data(), kStride, w, h, budget));
            ASSERT_EQ(k->sad_block_bytes(o8.data(), r8.data(), kStride, w, h, budget),
                      ref.sad_block(o.data(), r.data(), kStride, w, h, budget));
          }
        }
      }
    }
}

// The copy to bytes: exact (and reported so) for samples up to 255, saturated and reported inexact
// above, wherever in the row the large sample lies; every row length and depth.
TEST(ByteKernels, NarrowRowReportsSamplesAboveEightBits) {
  std::mt19937 rng(8);
  std::vector<imgpel> a, b;
  for (const KernelTable *k : vector_tables())
    for (int depth = 8; depth <= 12; ++depth)
      for (Fill fill : kFills)
        for (int n : kLengths) {
          SCOPED_TRACE(testing::Message() << k->name << " depth " << depth << " fill " << int(fill)
                                          << " n " << n);
          fill_rows(fill, depth, n, rng, a, b);
          for (int large : {-1, 0, n / 2, n - 1}) { // one sample of 256 here (-1: none)
            std::vector<imgpel> s = a;
            if (large >= 0)
              s[large] = 256;
            std::vector<uint8_t> want(n + 1, 0xa5), got(n + 1, 0xa5);
            const int exact = reference_kernels().narrow_row(s.data(), n, want.data());
            ASSERT_EQ(k->narrow_row(s.data(), n, got.data()), exact);
            ASSERT_EQ(got, want);
            bool all_small = true;
            for (int i = 0; i < n; ++i) {
              all_small &= s[i] <= 255;
              ASSERT_EQ(want[i], std::min<int>(s[i], 255)) << i;
            }
            ASSERT_EQ(exact, all_small ? 1 : 0);
            ASSERT_EQ(want[n], 0xa5); // nothing past the row
          }
        }
}

// The scan for the next candidate over the 32-bit or the 16-bit tables (entries T, kernel `scan` of
// each table): the first entry at most the threshold in raster order of a rectangle (every width and
// height up to a window of SearchRange 16, and the inner squares of smaller block ranges), at every
// place, from every start, with thresholds at the extremes of both entry types; the entries between the
// rows (at most the threshold too) are never taken.
template <typename T>
void check_first_at_most(int (*KernelTable::*scan)(const T *, size_t, int, int, int, int32_t),
                         std::mt19937 &rng) {
  constexpr int64_t kLo = std::numeric_limits<T>::min(), kHi = std::numeric_limits<T>::max();
  const auto pick = [&](int64_t lo, int64_t hi) {
    return T(std::uniform_int_distribution<int64_t>(std::max(lo, kLo), std::min(hi, kHi))(rng));
  };
  std::vector<const KernelTable *> tables = vector_tables();
  tables.push_back(&reference_kernels());
  const struct {
    int w, h;
  } sizes[] = {{1, 1}, {1, 3}, {3, 1}, {4, 2}, {5, 5}, {8, 3}, {9, 9}, {12, 2}, {17, 17}, {33, 33}, {40, 2}};
  for (const KernelTable *k : tables)
    for (const auto &sz : sizes)
      for (int32_t t : {INT32_MIN, -1, 0, 1000, 65534, 65535, 65536, INT32_MAX - 1, INT32_MAX}) {
        const size_t pitch = size_t(sz.w) + 7 + sz.w % 3; // room for the reads past each row
        const int cells = sz.w * sz.h;
        const int step = cells < 100 ? 1 : 37;
        // No entry lies above a threshold at the type's largest value, and none at most one below its
        // smallest.
        const bool none_above = t >= kHi, none_at_most = t < kLo;
        for (int first = none_at_most ? cells : 0; first <= cells; first += step) {
          if (none_above && first > 0)
            break;
          for (int from : {0, first / 2, first}) {
            SCOPED_TRACE(testing::Message() << k->name << " " << sz.w << "x" << sz.h << " t " << t << " first "
                                            << first << " from " << from);
            // Between the rows and past the last: entries that would match.
            std::vector<T> v(pitch * sz.h + 16, none_at_most ? T(kLo) : T(std::min<int64_t>(t, kHi)));
            for (int c = 0; c < cells; ++c) {
              T &e = v[size_t(c / sz.w) * pitch + c % sz.w];
              e = none_at_most ? pick(kLo, kHi)
                  : c < first  ? pick(int64_t(t) + 1, kHi)
                  : c == first ? pick(kLo, t)
                               : pick(kLo, kHi);
            }
            ASSERT_EQ((k->*scan)(v.data(), pitch, sz.w, sz.h, from, t), none_at_most ? cells : first);
          }
        }
      }
}

TEST(ByteKernels, FirstEntryAtMostTheThresholdInARectangle) {
  std::mt19937 rng(3);
  check_first_at_most<int32_t>(&KernelTable::first_at_most, rng);
  check_first_at_most<uint16_t>(&KernelTable::first_at_most_u16, rng);
}

// The saturating sum of two 16-bit tables: random values, sums at and above 65535, the largest entries,
// every row length up to 37 (each vector width and tail), also in place.
TEST(ByteKernels, SaturatingSumOfSixteenBitRows) {
  std::mt19937 rng(23);
  const struct {
    int lo, hi, spread; // a[i] in [lo, hi]; b[i] random in [lo, hi] (spread 0) or spread - a[i]
  } cases[] = {{0, 32767, 0}, {0, 65535, 65535}, {1, 65535, 65536}, {65535, 65535, 131070}, {0, 65535, 0}};
  const KernelTable &ref = reference_kernels();
  for (const auto &c : cases) {
    std::uniform_int_distribution<int> pick(c.lo, c.hi);
    for (int n = 0; n <= 37; ++n) {
      std::vector<uint16_t> a(n), b(n), want(n, 0xa5a5);
      for (int i = 0; i < n; ++i) {
        a[i] = uint16_t(pick(rng));
        b[i] = uint16_t(c.spread == 0 ? pick(rng) : std::min(c.spread - a[i], 65535));
      }
      ref.add_sat_row_u16(a.data(), b.data(), n, want.data());
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(want[i], std::min(int(a[i]) + int(b[i]), 65535)) << n << " " << i;
      for (const KernelTable *k : vector_tables()) {
        std::vector<uint16_t> got(n, 0xa5a5);
        k->add_sat_row_u16(a.data(), b.data(), n, got.data());
        ASSERT_EQ(got, want) << k->name << " " << n;
        got = a;
        k->add_sat_row_u16(got.data(), b.data(), n, got.data());
        ASSERT_EQ(got, want) << k->name << " " << n << " in place";
      }
    }
  }
}

// Row lengths of the sub-sample plane builders (the padded widths of QCIF, CIF and 1920 pictures and
// their six-tap middles and chroma rows) and odd ones that exercise every tail.
constexpr int kPlaneLengths[] = {1,   3,   7,   8,   15,  16,  17,  31,  33,   36,  41,
                                 107, 108, 195, 211, 216, 387, 392, 979, 1955, 1960};

// Samples of the given depth: random, or 0 and the maximum at random (the extremes of the filter sums).
void fill_samples(bool extremes, int depth, std::mt19937 &rng, std::vector<imgpel> &v) {
  const int max = (1 << depth) - 1;
  for (imgpel &x : v)
    x = imgpel(extremes ? (rng() % 2 ? max : 0) : int(rng() % unsigned(max + 1)));
}

TEST(PlaneKernels, VectorisedSixTapRowsEqualReference) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(77);
  for (const KernelTable *k : tables)
    for (int depth = 8; depth <= 14; ++depth)
      for (bool extremes : {false, true})
        for (int n : kPlaneLengths) {
          SCOPED_TRACE(testing::Message()
                       << k->name << " depth " << depth << " extremes " << extremes << " n " << n);
          const int max = (1 << depth) - 1;
          // Horizontal: the row with the two samples before and the three after it that the taps read.
          std::vector<imgpel> row(size_t(n) + 5), half_ref(n), half_vec(n, 1);
          fill_samples(extremes, depth, rng, row);
          std::vector<int> t_ref(n), t_vec(n, 1);
          ref.sixtap_h_row(row.data() + 2, n, max, t_ref.data(), half_ref.data());
          k->sixtap_h_row(row.data() + 2, n, max, t_vec.data(), half_vec.data());
          ASSERT_EQ(t_vec, t_ref);
          ASSERT_EQ(half_vec, half_ref);

          // Vertical over six sample rows, and over six rows of horizontal sums of such rows (sums at
          // both ends of their range among them when the samples are extremes).
          std::vector<std::vector<imgpel>> rows(6, std::vector<imgpel>(n));
          std::vector<std::vector<int>> sums(6, std::vector<int>(n));
          const imgpel *rp[6];
          const int *tp[6];
          for (int j = 0; j < 6; ++j) {
            fill_samples(extremes, depth, rng, rows[j]);
            fill_samples(extremes, depth, rng, row);
            ref.sixtap_h_row(row.data() + 2, n, max, sums[j].data(), half_ref.data());
            if (extremes)
              for (int &v : sums[j])
                v = rng() % 3 == 0 ? v : (rng() % 2 ? 42 * max : -10 * max);
            rp[j] = rows[j].data();
            tp[j] = sums[j].data();
          }
          std::vector<imgpel> out_ref(n), out_vec(n, 1);
          ref.sixtap_v_row(rp, n, max, out_ref.data());
          k->sixtap_v_row(rp, n, max, out_vec.data());
          ASSERT_EQ(out_vec, out_ref);
          out_vec.assign(n, 1);
          ref.sixtap_v_sum_row(tp, n, max, out_ref.data());
          k->sixtap_v_sum_row(tp, n, max, out_vec.data());
          ASSERT_EQ(out_vec, out_ref);
        }
}

TEST(PlaneKernels, VectorisedBilinearRowsEqualReference) {
  const auto tables = vector_tables();
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable &ref = reference_kernels();
  std::mt19937 rng(78);
  for (const KernelTable *k : tables)
    for (int depth = 8; depth <= 14; depth += 2)
      for (bool extremes : {false, true})
        for (int n : kPlaneLengths) {
          std::vector<imgpel> a(size_t(n) + 1), b(size_t(n) + 1), out_ref(n), out_vec(n);
          fill_samples(extremes, depth, rng, a);
          fill_samples(extremes, depth, rng, b);
          // Every eighth-sample phase of 4:2:0 (4:2:2 uses the even vertical ones).
          for (int yf = 0; yf < 8; ++yf)
            for (int xf = 0; xf < 8; ++xf) {
              const int w[4] = {(8 - xf) * (8 - yf), xf * (8 - yf), (8 - xf) * yf, xf * yf};
              ref.bilinear_row(a.data(), b.data(), n, w, out_ref.data());
              out_vec.assign(n, 1);
              k->bilinear_row(a.data(), b.data(), n, w, out_vec.data());
              ASSERT_EQ(out_vec, out_ref)
                  << k->name << " depth " << depth << " n " << n << " phase " << yf << "," << xf;
            }
        }
}

TEST(RowKernels, StartUpPicksASupportedTable) {
  ASSERT_NE(active_kernels, nullptr);
  const KernelTable *best = avx2_kernels() ? avx2_kernels() : sse41_kernels();
  EXPECT_EQ(active_kernels, best ? best : &reference_kernels());
}

} // namespace
} // namespace quelvo
