/*
 * Checks the lookup tables, limits and function pointers that the motion-search module sets up for
 * the current configuration. A test edits the input settings or the coding state, then calls
 * init(), since the tables are derived from both; expected values come from rules worked out in
 * the tests or from literals. Tests that loop over configurations release the tables after each
 * pass. The fixture puts the global settings back afterwards, so that one test does not shape the
 * next.
 */
#include "motion/me_module.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

#include "configfile.h"
#include "motion/distortion.h"
#include "refbuf/subsample.h"

namespace quelvo {
namespace {

// Length of the Exp-Golomb code of code number k (64-bit so that any int difference maps).
int ue_length(uint64_t k) {
  // The length is 2n - 1 for a k + 1 of n bits: one bit to start and two for each halving. k = 0
  // gives 1, k = 1 gives 3, k = 3 (4 is binary 100) gives 5.
  int len = 1;
  for (uint64_t v = k + 1; v > 1; v >>= 1)
    len += 2;
  return len;
}
// Signed values interleave into code numbers as 0, 1, -1, 2, -2 -> 0, 1, 2, 3, 4, so 1 and -1 both
// cost 3 bits. The int64_t parameter matters for INT_MIN, whose code number 2^32 does not fit 32
// bits.
int se_length(int64_t v) { return ue_length(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }

class MotionModule : public ::testing::Test {
protected:
  void SetUp() override {
    saved_input_ = *input;
    saved_img_ = img;
    state_ = PictureCodingState{};
    state_.max_ref_pictures = 4;
    state_.max_pel_value[0] = state_.max_pel_value[1] = state_.max_pel_value[2] = 255;
    img = &state_;
    input->SearchRange = 16;
    input->SearchMode = 0;
    input->ChromaMEEnable = 0;
    input->MEDistortionFPel = input->MEDistortionHPel = input->MEDistortionQPel = 0;
  }
  // The flag stays set when a test has released its tables itself, so the release function must
  // tolerate a second call in a row.
  void TearDown() override {
    if (initialised_)
      release_motion_search_tables();
    *input = saved_input_;
    img = saved_img_;
  }
  void init() {
    Init_Motion_Search_Module();
    initialised_ = true;
  }

  PictureCodingState state_{};

private:
  ConfigParams saved_input_{};
  PictureCodingState *saved_img_ = nullptr;
  bool initialised_ = false;
};

// Pins the order and not just the set of positions: after the centre come the points above and
// below it, then the left and right columns in pairs, row by row.
TEST_F(MotionModule, SpiralStartsWithTheUnitRing) {
  init();
  const int expected[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {1, 1}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(spiral_search_x[i], expected[i][0]) << i;
    EXPECT_EQ(spiral_search_y[i], expected[i][1]) << i;
  }
}

// A range of 0 still yields one ring, hence nine entries. The exact count, the ring bound and the
// absence of repeats together prove that every position of the square occurs.
TEST_F(MotionModule, SpiralRingsCoverTheWindowOnce) {
  for (int range : {0, 1, 3, 16}) {
    SCOPED_TRACE(range);
    input->SearchRange = range;
    init();
    const int rings = range < 1 ? 1 : range;
    const int side = 2 * rings + 1;
    ASSERT_EQ(spiral_search_count, side * side);
    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < spiral_search_count; ++i) {
      const int x = spiral_search_x[i], y = spiral_search_y[i];
      // Entries (2j-1)^2 .. (2j+1)^2 - 1 form ring j (8j entries).
      int ring = 0;
      // Entry 8 stops at ring 1, because 9 <= 8 fails; entry 9 moves on to ring 2.
      while ((2 * ring + 1) * (2 * ring + 1) <= i)
        ++ring;
      EXPECT_EQ(std::max(std::abs(x), std::abs(y)), ring) << i;
      EXPECT_TRUE(seen.insert({x, y}).second) << "repeated " << x << "," << y;
      EXPECT_EQ(spiral_hpel_search_x[i], 2 * x);
      EXPECT_EQ(spiral_hpel_search_y[i], 2 * y);
    }
    EXPECT_EQ(int(seen.size()), side * side);
    release_motion_search_tables();
  }
}

// The table is subscripted by the signed difference itself, so negative subscripts down to
// -mv_code_limit have to be valid. The expected limits all have the form 2^n - 1.
TEST_F(MotionModule, MvbitsAreSignedExpGolombLengths) {
  const struct {
    int range;
    int limit;
  } cases[] = {{0, 31}, {16, 511}, {1023, 32767}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.range);
    input->SearchRange = c.range;
    init();
    EXPECT_EQ(mv_code_limit, c.limit);
    for (int v = -mv_code_limit; v <= mv_code_limit; ++v)
      ASSERT_EQ(mvbits[v], se_length(v)) << v;
    release_motion_search_tables();
  }
}

// Search range 0 gives the smallest table, with limit 31, so 32 and -32 are the first differences
// that must be computed instead of looked up.
TEST_F(MotionModule, DifferencesBeyondTheTableUseTheSameRule) {
  input->SearchRange = 0;
  init();
  for (int v : {32, -32, 33, 1000, -1000, 65535, -65536, INT_MAX, INT_MIN + 1, INT_MIN})
    EXPECT_EQ(mv_diff_bits(v), se_length(v)) << v;
  for (int v = -mv_code_limit; v <= mv_code_limit; ++v)
    ASSERT_EQ(mv_diff_bits(v), mvbits[v]);
  // Cost formed in 64 bits: a large lambda and long codes do not wrap.
  EXPECT_EQ(mv_cost(1 << 16, 1, -2), 3 + 5);
  // INT_MIN has code number 2^32 and thus 65 bits; two of them make 130. The product with INT_MAX
  // needs more than 32 bits, while the shifted result, 4259839, fits an int again.
  EXPECT_EQ(mv_cost(INT_MAX, INT_MIN, INT_MIN), int((int64_t(INT_MAX) * 130) >> 16));
}

// The expected counts equal twice the reference maximum, rounded up to a power of two and taken as
// at least 16, minus one: 31 rounds to 32 and gives 63.
TEST_F(MotionModule, RefbitsAreUnsignedExpGolombLengths) {
  const struct {
    int max_ref;
    int entries;
  } cases[] = {{0, 31}, {15, 31}, {16, 31}, {31, 63}, {32, 63}, {64, 127}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max_ref);
    state_.max_ref_pictures = c.max_ref;
    init();
    ASSERT_EQ(refbits_count, c.entries);
    for (int n = 0; n < refbits_count; ++n)
      EXPECT_EQ(refbits[n], ue_length(n)) << n;
    release_motion_search_tables();
  }
}

// The two mixed cases make sure that neither luma nor chroma alone decides the size. With a
// maximum of 255, half is 32 * 256 = 8192 and the valid subscripts run from -8191 to 8191.
TEST_F(MotionModule, ByteAbsCoversTheLargerSampleRange) {
  const struct { int luma_max, chroma_max; } cases[] = {{255, 255}, {1023, 255}, {255, 4095}, {4095, 4095}};
  for (const auto &c : cases) {
    state_.max_pel_value[0] = c.luma_max;
    state_.max_pel_value[1] = state_.max_pel_value[2] = c.chroma_max;
    init();
    const int half = 32 * (std::max(c.luma_max, c.chroma_max) + 1);
    ASSERT_EQ(byte_abs_range, 2 * half);
    for (int i = -(half - 1); i <= half - 1; ++i)
      ASSERT_EQ(byte_abs[i], std::abs(i));
    EXPECT_EQ(byte_abs[-half], 0); // the lowest entry is never written
    release_motion_search_tables();
  }
}

// With no references the pointer must be null, and releasing in that state must work. In the
// second part each element is checked just before it is written, so an overlap with an element
// already set to a nonzero value would show.
TEST_F(MotionModule, PartitionCostExistsOnlyWithReferences) {
  state_.max_ref_pictures = 0;
  init();
  EXPECT_EQ(partition_motion_cost, nullptr);
  release_motion_search_tables();

  state_.max_ref_pictures = 3;
  init();
  ASSERT_NE(partition_motion_cost, nullptr);
  for (int bt = 0; bt < 8; ++bt)
    for (int l = 0; l < 2; ++l)
      for (int r = 0; r < 3; ++r)
        for (int p = 0; p < 4; ++p) {
          EXPECT_EQ(partition_motion_cost[bt][l][r][p], 0);
          partition_motion_cost[bt][l][r][p] = bt + l + r + p;
        }
}

// A row holds the full-sample minimum and maximum, then the quarter-sample minimum and maximum. A
// full-sample maximum of 63 pairs with -63 and with quarter samples -256 to 255.
TEST_F(MotionModule, LevelLimitsPairFullAndQuarterSamples) {
  for (int row = 0; row < kLevelRows; ++row) {
    const int *l = level_mv_limits[row];
    EXPECT_EQ(l[0], -l[1]) << row;           // full-sample minimum is not one below
    EXPECT_EQ(l[2], -4 * (l[1] + 1)) << row; // quarter samples: the level's true range
    EXPECT_EQ(l[3], 4 * (l[1] + 1) - 1) << row;
    if (row > 0) {
      EXPECT_GE(l[1], level_mv_limits[row - 1][1]);
    }
  }
  EXPECT_EQ(level_mv_limits[0][1], 63);
  EXPECT_EQ(level_mv_limits[16][1], 511);
}

// Each stage gets a different metric, so a mix-up between full, half and quarter stages changes a
// pointer. The line getters are expected to be set even though chroma search is off here.
TEST_F(MotionModule, DistortionTablesFollowTheStageMetrics) {
  input->MEDistortionFPel = 0;
  input->MEDistortionHPel = 1;
  input->MEDistortionQPel = 3;
  init();
  const MeDistortionFn uni[3] = {me_sad_uni, me_sse_uni, me_satd_uni};
  const MeDistortionFn uni_wp[3] = {me_sad_weighted, me_sse_weighted, me_satd_weighted};
  const MeBiDistortionFn bi[3] = {me_sad_bi, me_sse_bi, me_satd_bi};
  const MeBiDistortionFn bi_wp[3] = {me_sad_bi_weighted, me_sse_bi_weighted, me_satd_bi_weighted};
  const int metric_of_stage[3] = {0, 1, 2}; // 3 selects SATD like 2
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(me_dist_uni[s], uni[metric_of_stage[s]]);
    EXPECT_EQ(me_dist_uni_wp[s], uni_wp[metric_of_stage[s]]);
    EXPECT_EQ(me_dist_bi[s], bi[metric_of_stage[s]]);
    EXPECT_EQ(me_dist_bi_wp[s], bi_wp[metric_of_stage[s]]);
  }
  EXPECT_EQ(get_luma_line_fn, get_subpel_line_fast);
  EXPECT_EQ(get_luma_line_clip_fn, get_subpel_line_clipped);
  EXPECT_EQ(get_chroma_line_fn, get_chroma_line_fast);
  EXPECT_EQ(get_chroma_line_clip_fn, get_chroma_line_clipped);
}

// The expected flags allow reuse when two successive stages have equal settings and ChromaMEEnable
// is not 1. Settings 2 and 3 count as different although both select SATD, as the third case
// shows.
TEST_F(MotionModule, CostReuseFlags) {
  const struct {
    int chroma, fpel, hpel, qpel, hp, qp;
  } cases[] = {
      {0, 0, 0, 0, 1, 1}, {0, 0, 1, 1, 0, 1}, {0, 2, 2, 3, 1, 0}, {1, 0, 0, 0, 0, 0},
      {1, 2, 2, 2, 0, 0}, {2, 1, 1, 1, 1, 1}, {2, 0, 2, 0, 0, 0},
  };
  for (const auto &c : cases) {
    input->ChromaMEEnable = c.chroma;
    input->MEDistortionFPel = c.fpel;
    input->MEDistortionHPel = c.hpel;
    input->MEDistortionQPel = c.qpel;
    init();
    EXPECT_EQ(subpel_cost_reuse_hp, c.hp) << c.chroma << c.fpel << c.hpel << c.qpel;
    EXPECT_EQ(subpel_cost_reuse_qp, c.qp) << c.chroma << c.fpel << c.hpel << c.qpel;
    release_motion_search_tables();
  }
}

// For a 176x144 picture the last inside position is (142, 110), so 143 and 111 are the first
// outside ones; at the low end 16 is outside and 17 inside.
TEST_F(MotionModule, WindowTest) {
  me_ctx.me_ref_width = 176;
  me_ctx.me_ref_height = 144;
  // Inside when range < c < size - block - range - 1 on both axes.
  EXPECT_EQ(window_outside(17, 17, 16, 16, 16), 0);
  EXPECT_EQ(window_outside(16, 17, 16, 16, 16), 1);
  EXPECT_EQ(window_outside(176 - 16 - 16 - 2, 144 - 16 - 16 - 2, 16, 16, 16), 0);
  EXPECT_EQ(window_outside(176 - 16 - 16 - 1, 17, 16, 16, 16), 1);
  EXPECT_EQ(window_outside(17, 144 - 16 - 16 - 1, 16, 16, 16), 1);
}

#if !defined(__SANITIZE_ADDRESS__)
// The death test runs the call in a child process. It bypasses init(), so the parent's flag stays
// false and TearDown releases nothing.
TEST_F(MotionModule, AllocationFailureEndsTheRun) {
  input->SearchRange = 1 << 24; // far beyond the key table's limit: a spiral no memory holds
  EXPECT_EXIT(Init_Motion_Search_Module(), ::testing::ExitedWithCode(100),
              "Could not allocate memory: Init_Motion_Search_Module: spiral_search_x");
}
#endif

} // namespace
} // namespace quelvo
