#include "motion/smp_umhex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "fast_search_fixture.h"

namespace quelvo::test {
namespace {

using SmpUmhex = FastSearchTest;

bool contains(const std::vector<std::pair<int, int>> &v, std::pair<int, int> p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// The convergence threshold scaled per block type (4x4 shifts by 1, like 16x8), and the symmetric cross:
// a 16x16 block at cost 1200 runs it (above 800), a 16x8 block does not (below 7000 >> 1).
TEST_F(SmpUmhex, ThresholdScalingAndTheSymmetricCross) {
  use_engine(2);
  const int converge[8] = {1000, 1000, 500, 500, 250, 125, 125, 500};
  for (int bt = 1; bt < 8; ++bt)
    EXPECT_EQ(smp_converge_threshold >> smp_threshold_shift[bt], converge[bt]) << bt;

  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  const short pred[2] = {0, 0};
  for (int bt : {1, 2}) {
    SCOPED_TRACE(bt);
    use_bowl(px, py, 0, 0, 0, 1200);
    int mx = 0, my = 0;
    EXPECT_EQ(smp_umhex_integer_search(me_orig_block, 0, 0, px, py, bt, pred, &mx, &my, 6, INT_MAX, 0), 1200);
    const auto pos = asked(px, py);
    EXPECT_EQ(contains(pos, {12, 0}), bt == 1);  // cross d = 3
    EXPECT_EQ(contains(pos, {-16, 0}), bt == 1); // grid ring 1
  }
}

// The 16x16 spiral refinement: the zero-vector bonus is taken only when position 0 is measured, and the
// quarter-sample stage is skipped for a cheap zero vector with a zero predictor.
TEST_F(SmpUmhex, ZeroBonusAndQuarterStageSkip) {
  input->RDOptimization = 0;
  use_engine(2);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  const short pred[2] = {0, 0};
  const int lambda = 1 << 16; // a bonus of 16, the zero vector costs 2
  const struct { int reuse_hp, start, cost; } cases[] = {{0, INT_MAX, 100 + 2 - 16}, {1, 100, 100}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reuse_hp);
    subpel_cost_reuse_hp = c.reuse_hp;
    use_bowl(px, py, 0, 0, 0, 100);
    int mx = 0, my = 0;
    EXPECT_EQ(
        smp_umhex_subpel_search_large(me_orig_block, 0, 0, px, py, 1, pred, &mx, &my, 9, 9, c.start, lambda),
        c.cost);
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(my, 0);
    for (auto [x, y] : asked(px, py)) {
      EXPECT_EQ(x % 2, 0);
      EXPECT_EQ(y % 2, 0);
    }
  }
}

// The cross refinement returns at once for a cheap zero vector whose predictor and up-layer vector are
// whole samples; a fractional predictor is measured first.
TEST_F(SmpUmhex, CrossRefinementSkipAndPredictorRemainder) {
  use_engine(2);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  subpel_cost_reuse_hp = 1;
  smp_umhex_uplayer_mv[0] = smp_umhex_uplayer_mv[1] = 0;
  use_bowl(px, py, 0, 0, 0, 10);
  const short zero[2] = {0, 0};
  int mx = 0, my = 0;
  EXPECT_EQ(smp_umhex_subpel_search(me_orig_block, 0, 0, px, py, 4, zero, &mx, &my, 10, 0), 10);
  EXPECT_TRUE(bowl.calls.empty());

  bowl.tx += 3, bowl.floor = 1000;
  const short frac[2] = {3, 0};
  EXPECT_EQ(smp_umhex_subpel_search(me_orig_block, 0, 0, px, py, 4, frac, &mx, &my, 1030, 0), 1000);
  ASSERT_FALSE(bowl.calls.empty());
  EXPECT_EQ(asked(px, py).front(), std::make_pair(3, 0));
  EXPECT_EQ(mx, 3);
}

// With range 1 the cross and the grid measure nothing: every candidate lies within one sample.
TEST_F(SmpUmhex, SmallestRange) {
  use_engine(2);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  const short pred[2] = {0, 0};
  use_bowl(px, py, 4, -4, 10, 100000);
  int mx = 0, my = 0;
  smp_umhex_integer_search(me_orig_block, 0, 0, px, py, 1, pred, &mx, &my, 1, INT_MAX, 0);
  EXPECT_EQ(mx, 1);
  EXPECT_EQ(my, -1);
  for (auto [x, y] : asked(px, py)) {
    EXPECT_LE(std::abs(x), 4);
    EXPECT_LE(std::abs(y), 4);
  }
}

TEST_F(SmpUmhex, BlockSearchReachesTheMinimum) { expect_every_block_type_reaches_the_minimum(2); }

} // namespace
} // namespace quelvo::test
