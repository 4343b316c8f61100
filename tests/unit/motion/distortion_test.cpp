#include "control/global_records.h"
#include "motion/distortion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "configfile.h"
#include "kernels/kernels.h"
#include "motion/me_module.h"
#include "picture/weighted_prediction.h"

namespace quelvo {
namespace {

// A set of sub-sample planes [ny][nx][rows][cols] with every phase holding the same samples unless a
// test writes one phase on its own.
class PlaneSet {
public:
  void build(int ny, int nx, int rows, int cols) {
    ny_ = ny, nx_ = nx, rows_ = rows, cols_ = cols;
    data_.assign(size_t(ny) * nx * rows * cols, 0);
    row_ptrs_.resize(size_t(ny) * nx * rows);
    phase_ptrs_.resize(size_t(ny) * nx);
    top_.resize(ny);
    for (int p = 0; p < ny * nx; ++p) {
      for (int r = 0; r < rows; ++r)
        row_ptrs_[size_t(p) * rows + r] = &data_[(size_t(p) * rows + r) * cols];
      phase_ptrs_[p] = &row_ptrs_[size_t(p) * rows];
    }
    for (int y = 0; y < ny; ++y)
      top_[y] = &phase_ptrs_[size_t(y) * nx];
  }
  imgpel ****planes() { return top_.data(); }
  void fill(imgpel v) { std::fill(data_.begin(), data_.end(), v); }
  // Samples of every phase at (row, col).
  void set(int row, int col, imgpel v) {
    for (int p = 0; p < ny_ * nx_; ++p)
      row_ptrs_[size_t(p) * rows_ + row][col] = v;
  }
  imgpel &at(int py, int px, int row, int col) { return top_[py][px][row][col]; }

private:
  int ny_ = 0, nx_ = 0, rows_ = 0, cols_ = 0;
  std::vector<imgpel> data_;
  std::vector<imgpel *> row_ptrs_;
  std::vector<imgpel **> phase_ptrs_;
  std::vector<imgpel ***> top_;
};

enum Metric { kSad, kSse, kSatd };
enum Kind { kUni, kWeighted, kBi, kBiWeighted };

constexpr int kPicture = 32;                // luma picture width and height
constexpr int kPadded = kPicture + 40;      // padded luma size
constexpr int kPaddedC = kPicture / 2 + 20; // padded 4:2:0 chroma size
constexpr int kBlockX = 8, kBlockY = 8;     // picture position of the searched block

class Distortion : public ::testing::Test {
protected:
  void SetUp() override {
    saved_input_ = *input;
    saved_img_ = img;
    state_ = PictureCodingState{};
    state_.max_ref_pictures = 1;
    set_depth(8, 8);
    state_.MbWidthC = state_.MbHeightC = 8;
    pad_luma_width = kPadded;
    pad_chroma_width = kPaddedC;
    chroma_mv_mask_x = chroma_mv_mask_y = 7;
    chroma_mv_shift_x = chroma_mv_shift_y = 3;
    img = &state_;
    input->SearchRange = 2;
    input->SearchMode = 1;
    input->ChromaMEWeight = 1;
    input->MDDistortion = 2;
    Init_Motion_Search_Module();
    luma_log_weight_denom = chroma_log_weight_denom = 5;
    luma_weight_round = chroma_weight_round = 16;

    for (PlaneSet *p : {&fixed_, &searched_})
      p->build(4, 4, kPadded, kPadded);
    for (PlaneSet *p : {&fixed_cb_, &fixed_cr_, &searched_cb_, &searched_cr_})
      p->build(8, 8, kPaddedC, kPaddedC);
    me_ctx = MeSearchContext{};
    me_ctx.me_ref_luma = me_ctx.bi_fixed_luma = fixed_.planes();
    me_ctx.bi_searched_luma = searched_.planes();
    me_ctx.me_ref_chroma[0] = me_ctx.bi_fixed_chroma[0] = fixed_cb_.planes();
    me_ctx.me_ref_chroma[1] = me_ctx.bi_fixed_chroma[1] = fixed_cr_.planes();
    me_ctx.bi_searched_chroma[0] = searched_cb_.planes();
    me_ctx.bi_searched_chroma[1] = searched_cr_.planes();
    me_ctx.me_ref_width = me_ctx.me_ref_height = kPicture;
    // Identity weights: the weighted predictions equal the unweighted ones.
    me_ctx.me_wp_weight = me_ctx.me_wp_weight_chroma[0] = me_ctx.me_wp_weight_chroma[1] = 32;
    me_ctx.bi_fixed_weight = me_ctx.bi_searched_weight = 32;
    me_ctx.bi_fixed_weight_chroma[0] = me_ctx.bi_fixed_weight_chroma[1] = 32;
    me_ctx.bi_searched_weight_chroma[0] = me_ctx.bi_searched_weight_chroma[1] = 32;
  }
  void TearDown() override {
    release_motion_search_tables();
    *input = saved_input_;
    img = saved_img_;
  }
  void set_depth(int luma, int chroma) {
    state_.max_pel_value[0] = state_.max_pel_value_cur = (1 << luma) - 1;
    state_.max_pel_value[1] = state_.max_pel_value[2] = (1 << chroma) - 1;
  }

  // Every reference sample (both references, all planes) and the block take these values.
  void fill(imgpel fixed, imgpel searched, imgpel orig) {
    fixed_.fill(fixed);
    searched_.fill(searched);
    for (int i = 0; i < 256; ++i)
      orig_[i] = orig;
  }
  void fill_chroma(imgpel fixed, imgpel searched, imgpel orig) {
    for (PlaneSet *p : {&fixed_cb_, &fixed_cr_})
      p->fill(fixed);
    for (PlaneSet *p : {&searched_cb_, &searched_cr_})
      p->fill(searched);
    for (int i = 256; i < 768; ++i)
      orig_[i] = orig;
  }

  static int pos(int picture) { return 4 * picture + 80; }

  int run(Metric m, Kind k, int w, int h, int64_t budget) {
    const int x = pos(kBlockX), y = pos(kBlockY);
    const MeDistortionFn uni[3] = {me_sad_uni, me_sse_uni, me_satd_uni};
    const MeDistortionFn wp[3] = {me_sad_weighted, me_sse_weighted, me_satd_weighted};
    const MeBiDistortionFn bi[3] = {me_sad_bi, me_sse_bi, me_satd_bi};
    const MeBiDistortionFn bwp[3] = {me_sad_bi_weighted, me_sse_bi_weighted, me_satd_bi_weighted};
    switch (k) {
    case kUni:
      return uni[m](orig_, h, w, budget, x, y);
    case kWeighted:
      return wp[m](orig_, h, w, budget, x, y);
    case kBi:
      return bi[m](orig_, h, w, budget, x, y, x, y);
    default:
      return bwp[m](orig_, h, w, budget, x, y, x, y);
    }
  }

  PictureCodingState state_{};
  PlaneSet fixed_, searched_, fixed_cb_, fixed_cr_, searched_cb_, searched_cr_;
  imgpel orig_[768] = {};

private:
  ConfigParams saved_input_{};
  PictureCodingState *saved_img_ = nullptr;
};

constexpr int kSizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

// Expected distortion of a w x h block whose prediction is off by c everywhere; rows limits the
// rows (SAD, SSE) or sub-blocks (SATD) counted before an early exit.
int64_t constant_difference(Metric m, int w, int c, bool had8, int units) {
  const int64_t a = c < 0 ? -c : c;
  switch (m) {
  case kSad:
    return int64_t(w) * units * a;
  case kSse:
    return int64_t(w) * units * a * a;
  default:
    return units * (had8 ? 16 * a : 8 * a); // only the DC coefficient is non-zero
  }
}

TEST_F(Distortion, MetricKindAndSizeTable) {
  const int c = 3;
  for (int m = kSad; m <= kSatd; ++m) {
    for (int k = kUni; k <= kBiWeighted; ++k) {
      for (const auto &sz : kSizes) {
        const int w = sz[0], h = sz[1];
        for (int had8 = 0; had8 <= (m == kSatd && w >= 8 && h >= 8 ? 1 : 0); ++had8) {
          SCOPED_TRACE(testing::Message()
                       << "metric " << m << " kind " << k << " " << w << "x" << h << " had8 " << had8);
          me_ctx.use_hadamard_8x8 = had8;
          const int sub = had8 ? 64 : 16;
          const int all_units = m == kSatd ? w * h / sub : h;

          fill(100, 100, 100); // identical blocks
          EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX), 0);

          fill(100, 100, 100 + c); // constant difference
          EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX),
                    constant_difference(Metric(m), w, c, had8, all_units));
          fill(100, 100, 100 - c);
          EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX),
                    constant_difference(Metric(m), w, -c, had8, all_units));

          // Budget 0: SAD and SSE stop after the first row (0 >= 0), SATD after the first non-zero
          // sub-block; with identical blocks SATD runs to the end and returns 0.
          fill(100, 100, 100 + c);
          EXPECT_EQ(run(Metric(m), Kind(k), w, h, 0), constant_difference(Metric(m), w, c, had8, 1));
          fill(100, 100, 100);
          EXPECT_EQ(run(Metric(m), Kind(k), w, h, 0), 0);

          // A budget met exactly after two rows (or sub-blocks) stops SAD and SSE there; SATD goes on
          // until the sum exceeds it.
          if (all_units > 2) {
            fill(100, 100, 100 + c);
            const int64_t two = constant_difference(Metric(m), w, c, had8, 2);
            EXPECT_EQ(run(Metric(m), Kind(k), w, h, two),
                      constant_difference(Metric(m), w, c, had8, m == kSatd ? 3 : 2));
          }

          // Weighted predictions are clipped to [0, 255] before the difference: doubling 200 gives
          // 255, an offset of -300 gives 0.
          if (k == kWeighted || k == kBiWeighted) {
            me_ctx.me_wp_weight = me_ctx.bi_fixed_weight = me_ctx.bi_searched_weight = 64;
            fill(200, 200, 255);
            EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX), 0);
            fill(200, 200, 254);
            EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX),
                      constant_difference(Metric(m), w, 1, had8, all_units));
            me_ctx.me_wp_weight = me_ctx.bi_fixed_weight = me_ctx.bi_searched_weight = 32;
            me_ctx.me_wp_offset = me_ctx.bi_offset = -300;
            fill(200, 200, 0);
            EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX), 0);
            me_ctx.me_wp_offset = me_ctx.bi_offset = 0;
          }

          // Bi-prediction rounds odd sums up: (100 + 101 + 1) >> 1 = 101.
          if (k == kBi || k == kBiWeighted) {
            fill(100, 101, 101);
            EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX), 0);
            fill(100, 101, 100);
            EXPECT_EQ(run(Metric(m), Kind(k), w, h, INT_MAX),
                      constant_difference(Metric(m), w, -1, had8, all_units));
          }
        }
      }
    }
  }
}

// Luma clips to the plane's maximum at 10 bits, chroma to the chroma maximum.
TEST_F(Distortion, WeightedClippingUsesThePlaneMaximum) {
  set_depth(10, 8);
  for (int m = kSad; m <= kSatd; ++m) {
    SCOPED_TRACE(m);
    // Doubling the maximum clips to the luma maximum.
    me_ctx.me_wp_weight = 64;
    me_ctx.me_wp_offset = 0;
    fill(1023, 1023, 1023);
    EXPECT_EQ(run(Metric(m), kWeighted, 16, 16, INT_MAX), 0);
    // A large negative offset clips to 0.
    me_ctx.me_wp_weight = 32;
    me_ctx.me_wp_offset = -2000;
    fill(700, 700, 0);
    EXPECT_EQ(run(Metric(m), kWeighted, 8, 8, INT_MAX), 0);
    // The same for weighted bi-prediction.
    me_ctx.bi_fixed_weight = me_ctx.bi_searched_weight = 64;
    me_ctx.bi_offset = 0;
    fill(1023, 1023, 1023);
    EXPECT_EQ(run(Metric(m), kBiWeighted, 16, 16, INT_MAX), 0);
    me_ctx.bi_fixed_weight = me_ctx.bi_searched_weight = 32;
    me_ctx.bi_offset = -2000;
    fill(700, 700, 0);
    EXPECT_EQ(run(Metric(m), kBiWeighted, 8, 8, INT_MAX), 0);
    me_ctx.bi_offset = 0;
  }
  // Chroma clips to the chroma maximum (255 here), not the luma one.
  me_ctx.chroma_me_on = 1;
  me_ctx.me_wp_offset = 0;
  me_ctx.me_wp_weight_chroma[0] = me_ctx.me_wp_weight_chroma[1] = 64;
  me_ctx.bi_fixed_weight_chroma[0] = me_ctx.bi_fixed_weight_chroma[1] = 64;
  me_ctx.bi_searched_weight_chroma[0] = me_ctx.bi_searched_weight_chroma[1] = 64;
  fill(500, 500, 500);
  fill_chroma(255, 255, 255);
  EXPECT_EQ(run(kSad, kWeighted, 16, 16, INT_MAX), 0);
  EXPECT_EQ(run(kSse, kBiWeighted, 16, 16, INT_MAX), 0);
}

TEST_F(Distortion, ChromaTermIsWeightedAndSkippedBySatd) {
  me_ctx.chroma_me_on = 1;
  input->ChromaMEWeight = 2;
  fill(100, 100, 102);     // luma off by 2
  fill_chroma(50, 50, 53); // chroma off by 3, 8x8 per plane for a 16x16 block
  const int64_t luma_sad = 256 * 2, plane_sad = 64 * 3;
  for (int k = kUni; k <= kBiWeighted; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(run(kSad, Kind(k), 16, 16, INT_MAX), luma_sad + 2 * (2 * plane_sad));
    EXPECT_EQ(run(kSse, Kind(k), 16, 16, INT_MAX), 256 * 4 + 2 * (2 * 64 * 9));
    EXPECT_EQ(run(kSatd, Kind(k), 16, 16, INT_MAX), 16 * 8 * 2);
    // The total is tested after each plane: a budget reached by Cb skips Cr.
    EXPECT_EQ(run(kSad, Kind(k), 16, 16, luma_sad + 1), luma_sad + 2 * plane_sad);
    EXPECT_EQ(run(kSad, Kind(k), 16, 16, luma_sad + 2 * plane_sad), luma_sad + 2 * plane_sad);
    // A budget reached by luma skips chroma.
    EXPECT_EQ(run(kSad, Kind(k), 16, 16, luma_sad), luma_sad);
  }
  // 4x4 blocks take 2x2 chroma.
  EXPECT_EQ(run(kSad, kUni, 4, 4, INT_MAX), 16 * 2 + 2 * (2 * 4 * 3));
}

TEST_F(Distortion, SumsSaturateAndBudgetsAreClamped) {
  set_depth(12, 12);
  // 16x16 SSE of a 12-bit block against 0: 256 * 4095^2 does not fit in 32 bits.
  fill(0, 0, 4095);
  for (int k = kUni; k <= kBiWeighted; ++k) {
    EXPECT_EQ(run(kSse, Kind(k), 16, 16, INT_MAX), INT_MAX) << k;
    EXPECT_EQ(run(kSse, Kind(k), 16, 16, INT64_MAX), INT_MAX) << k;
    // The caller's best minus a negative cost is clamped to INT_MAX, not wrapped.
    EXPECT_EQ(run(kSse, Kind(k), 16, 16, distortion_budget(INT_MAX, -5)), INT_MAX) << k;
    // A negative budget acts as 0: one row.
    EXPECT_EQ(run(kSse, Kind(k), 16, 16, -5), 16 * 4095 * 4095) << k;
  }
  // An unbounded chroma weight.
  me_ctx.chroma_me_on = 1;
  input->ChromaMEWeight = INT_MAX;
  fill(7, 7, 7);
  fill_chroma(0, 0, 1);
  EXPECT_EQ(run(kSad, kUni, 16, 16, INT_MAX), INT_MAX);
  EXPECT_EQ(run(kSse, kBi, 16, 16, INT64_MAX), INT_MAX);
  fill_chroma(0, 0, 4095);
  EXPECT_EQ(run(kSse, kUni, 16, 16, INT64_MAX), INT_MAX);
}

// Sub-sample positions select the phase plane and sample; SATD fetches every sub-block on its own.
TEST_F(Distortion, CandidatePositionsAddressTheReference) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(0, 255);
  for (int py = 0; py < 4; ++py)
    for (int px = 0; px < 4; ++px)
      for (int r = 0; r < kPadded; ++r)
        for (int c = 0; c < kPadded; ++c)
          fixed_.at(py, px, r, c) = imgpel(sample(rng));
  for (int i = 0; i < 256; ++i)
    orig_[i] = imgpel(sample(rng));
  const int x = pos(5) + 2, y = pos(3) + 1; // picture (5, 3) plus a quarter-sample phase (1, 2)
  int64_t sad = 0;
  int satd = 0;
  for (int by = 0; by < 16; by += 4)
    for (int bx = 0; bx < 16; bx += 4) {
      int d[16];
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          d[4 * r + c] = orig_[(by + r) * 16 + bx + c] - fixed_.at(1, 2, 23 + by + r, 25 + bx + c);
          sad += std::abs(d[4 * r + c]);
        }
      satd += hadamard4x4_satd(d);
    }
  EXPECT_EQ(me_sad_uni(orig_, 16, 16, INT_MAX, x, y), sad);
  EXPECT_EQ(me_satd_uni(orig_, 16, 16, INT_MAX, x, y), satd);
  // Through the clipped getter, each SATD sub-block is clamped on its own: with the clip limit at the
  // block's own column, all four sub-block columns read the same reference column.
  me_ctx.ref_outside_flag = 1;
  me_ctx.ref_max_x = 25;
  me_ctx.ref_max_y = kPadded - 1;
  int clipped = 0;
  for (int by = 0; by < 16; by += 4)
    for (int bx = 0; bx < 16; bx += 4) {
      int d[16];
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          d[4 * r + c] = orig_[(by + r) * 16 + bx + c] - fixed_.at(1, 2, 23 + by + r, 25 + c);
      clipped += hadamard4x4_satd(d);
    }
  EXPECT_EQ(me_satd_uni(orig_, 16, 16, INT_MAX, x, y), clipped);
}

// Every routine gives the same result through every kernel table, on random and extreme samples at
// every bit depth, with budgets that stop it part way.
TEST_F(Distortion, RoutinesAgreeAcrossKernelTables) {
  std::vector<const KernelTable *> tables;
  if (const KernelTable *k = sse41_kernels())
    tables.push_back(k);
  if (const KernelTable *k = avx2_kernels())
    tables.push_back(k);
  if (tables.empty())
    GTEST_SKIP() << "no vectorised kernels on this CPU";
  const KernelTable *saved = active_kernels;
  std::mt19937 rng(31);
  me_ctx.chroma_me_on = 1;
  input->ChromaMEWeight = 3;
  for (int depth = 8; depth <= 12; ++depth) {
    set_depth(depth, depth);
    const int max = (1 << depth) - 1;
    std::uniform_int_distribution<int> sample(0, max), weight(-128, 127), offset(-128, 127);
    for (int pattern = 0; pattern < 3; ++pattern) {
      // Random samples, or the block at the maximum against references at 0 (and the reverse).
      auto value = [&](bool block) {
        return imgpel(pattern == 0 ? sample(rng) : (pattern == 1) == block ? max : 0);
      };
      for (PlaneSet *p : {&fixed_, &searched_})
        for (int r = 0; r < kPadded; ++r)
          for (int c = 0; c < kPadded; ++c)
            p->set(r, c, value(false));
      for (PlaneSet *p : {&fixed_cb_, &fixed_cr_, &searched_cb_, &searched_cr_})
        for (int r = 0; r < kPaddedC; ++r)
          for (int c = 0; c < kPaddedC; ++c)
            p->set(r, c, value(false));
      for (imgpel &v : orig_)
        v = value(true);
      me_ctx.me_wp_weight = weight(rng);
      me_ctx.me_wp_offset = offset(rng);
      me_ctx.me_wp_weight_chroma[0] = weight(rng);
      me_ctx.me_wp_offset_chroma[1] = offset(rng);
      me_ctx.bi_fixed_weight = short(weight(rng));
      me_ctx.bi_searched_weight = short(weight(rng));
      me_ctx.bi_offset = short(offset(rng));
      me_ctx.bi_searched_weight_chroma[1] = short(weight(rng));
      for (int had8 = 0; had8 <= 1; ++had8) {
        me_ctx.use_hadamard_8x8 = had8;
        for (const auto &sz : kSizes) {
          for (int m = kSad; m <= kSatd; ++m) {
            for (int k = kUni; k <= kBiWeighted; ++k) {
              active_kernels = &reference_kernels();
              const int full = run(Metric(m), Kind(k), sz[0], sz[1], INT_MAX);
              for (int64_t budget : {int64_t(INT_MAX), int64_t(0), int64_t(full / 3), int64_t(full)}) {
                active_kernels = &reference_kernels();
                const int expected = run(Metric(m), Kind(k), sz[0], sz[1], budget);
                for (const KernelTable *t : tables) {
                  active_kernels = t;
                  ASSERT_EQ(run(Metric(m), Kind(k), sz[0], sz[1], budget), expected)
                      << t->name << " depth " << depth << " pattern " << pattern << " " << sz[0] << "x"
                      << sz[1] << " metric " << m << " kind " << k << " budget " << budget;
                }
              }
            }
          }
        }
      }
    }
  }
  active_kernels = saved;
}

TEST_F(Distortion, ResidualCostsByModeDecisionMetric) {
  const struct {
    int metric;
    int c;
  } cases[] = {{0, 5}, {0, -5}, {1, 5}, {1, -7}, {2, 5}, {2, -6}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.metric << " " << cs.c);
    input->MDDistortion = cs.metric;
    int d[64];
    for (int &v : d)
      v = cs.c;
    const int a = cs.c < 0 ? -cs.c : cs.c;
    const int e4 = cs.metric == 0 ? 16 * a : cs.metric == 1 ? 16 * a * a : 8 * a;
    const int e8 = cs.metric == 0 ? 64 * a : cs.metric == 1 ? 64 * a * a : 16 * a;
    EXPECT_EQ(residual4x4_cost(d), e4);
    EXPECT_EQ(residual8x8_cost(d), e8);
  }
  // MDDistortion 3 (any other value) is SATD.
  input->MDDistortion = 3;
  int d[64];
  for (int i = 0; i < 64; ++i)
    d[i] = (i % 3) - 1;
  EXPECT_EQ(residual4x4_cost(d), hadamard4x4_satd(d));
  EXPECT_EQ(residual8x8_cost(d), hadamard8x8_satd(d));
}

} // namespace
} // namespace quelvo
