#include "motion/umhex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "fast_search_fixture.h"

namespace quelvo::test {
namespace {

using Umhex = FastSearchTest;

// Thresholds at QP 28 for a QCIF and a CIF width (UMHexScale 3: s = 1.0 and 1.3).
TEST_F(Umhex, ThresholdsByQpAndPictureWidth) {
  const struct {
    int width, median1, big1, ref0_7, dsr4;
    float size7;
  } cases[] = {{176, 379, 1517, 7, 252, 1216.88f}, {352, 493, 1972, 9, 328, 1581.94f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    img->luma_width = c.width;
    set_umhex_block_thresholds();
    EXPECT_EQ(umhex_median_threshold[1], c.median1);
    EXPECT_EQ(umhex_big_hexagon_threshold[1], c.big1);
    EXPECT_EQ(umhex_ref0_threshold[7], c.ref0_7);
    EXPECT_EQ(umhex_dsr_threshold[4], c.dsr4);
    EXPECT_NEAR(umhex_size_threshold[7], c.size7, 0.05);
    EXPECT_NEAR(umhex_size_threshold[1], 256 * c.size7, 15.0);
    EXPECT_FLOAT_EQ(umhex_stage2_offset[6], 0.11f);
  }
}

// Intra neighbours from the column flags, and the bookkeeping at the end of an intra macroblock.
TEST_F(Umhex, IntraNeighboursAndCostsOfIntraMacroblocks) {
  use_engine(1);
  const struct {
    int mb;
    uint8_t flags[5];
    int expected;
  } cases[] = {
      {0, {1, 1, 1, 1, 1}, 0},                          // top-left
      {4, {1, 0, 0, 0, 0}, 1},                          // first column: the macroblock above
      {4, {0, 1, 0, 0, 0}, 0}, {2, {0, 1, 0, 0, 0}, 1}, // first row: the left one
      {2, {0, 0, 1, 1, 0}, 0}, {6, {0, 0, 0, 1, 0}, 1}, // above-right
      {6, {1, 0, 0, 0, 1}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mb);
    set_mb(c.mb);
    std::copy(std::begin(c.flags), std::end(c.flags), umhex_flag_intra);
    umhex_check_intra_neighbours();
    EXPECT_EQ(umhex_intra_neighbour, c.expected);
  }

  set_mb(5);
  img->anchor_count = 1;
  umhex_l0_cost[3][img->mb_pel_y / 4 + 1][img->mb_pel_x / 4 + 2] = 77;
  umhex_ref_cost[1][2][3][0] = 55;
  umhex_mark_intra_mb(P16x16, 2);
  EXPECT_EQ(umhex_flag_intra[1], 0);
  EXPECT_EQ(umhex_l0_cost[3][img->mb_pel_y / 4 + 1][img->mb_pel_x / 4 + 2], 77);
  umhex_mark_intra_mb(I16MB, 2);
  EXPECT_EQ(umhex_flag_intra[1], 1);
  EXPECT_EQ(umhex_l0_cost[3][img->mb_pel_y / 4 + 1][img->mb_pel_x / 4 + 2], 0);
  EXPECT_EQ(umhex_ref_cost[1][2][3][0], 0);
  // Before the first anchor the flags are kept.
  img->anchor_count = 0;
  umhex_mark_intra_mb(P16x16, 2);
  EXPECT_EQ(umhex_flag_intra[1], 1);
}

// The dynamic search range from the neighbours' vectors and costs.
TEST_F(Umhex, DynamicSearchRange) {
  input->SearchRange = 16;
  const struct {
    int mb, ax, by, cost, restrict, ref, w, h, range;
  } cases[] = {
      {5, 0, 0, 0, 2, 0, 16, 16, 2},     // all zero: (16 + 4) >> 3
      {5, 1, 0, 0, 2, 0, 16, 16, 3},     // sum below 4: (3 * 16 + 8) >> 4
      {5, 6, 0, 0, 2, 0, 16, 16, 12},    // twice the largest component
      {5, 40, 0, 0, 2, 0, 16, 16, 16},   // capped at the search range
      {5, 0, 0, 5000, 2, 0, 16, 16, 16}, // a costly neighbour restores the full range
      {1, 0, 0, 0, 2, 0, 16, 16, 16},    // first row: only the left neighbour
      {5, 0, 6, 0, 0, 1, 16, 8, 3},      // 12 / (2 * 2) for reference 1 of 16x8
      {5, 0, 6, 0, 1, 1, 16, 8, 6},      // 12 / 2
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "mb " << c.mb << " ax " << c.ax << " cost " << c.cost);
    input->RestrictSearchRange = c.restrict;
    use_engine(1, 16);
    clear_motion();
    set_mb(c.mb);
    const int bx = img->blk4_x, by = img->blk4_y;
    if (bx > 0)
      put(0, bx - 1, by, 0, c.ax, 0);
    if (by > 0) {
      put(0, bx, by - 1, 0, 0, c.by);
      put(0, bx + 4, by - 1, 0, 0, 0);
      umhex_l0_cost[1][by - 1][bx] = c.cost;
    }
    umhex_block_type = 1;
    umhex_bipred_marker = 0;
    short pred[2];
    int range = -1;
    umhex_set_mv_predictors(mb(), pred, cur_->block_ref_idx[0], cur_->block_mv[0], c.ref, 0, 0, 0, c.w, c.h,
                            &range);
    EXPECT_EQ(range, c.range);
  }
}

// The UMHEX block search reaches a quarter-sample minimum for every block type (spiral refinement below
// 8x8, the engine's cross refinement from 8x8 down). The dynamic range is off: with zero neighbour
// vectors it would narrow the window below the displacement.
TEST_F(Umhex, BlockSearchReachesTheMinimum) {
  input->UMHexDSR = 0;
  expect_every_block_type_reaches_the_minimum(1);
}

// A centre below the median threshold measures only itself, its cross and the zero vector; with range
// 1 nothing beyond one sample of the centre is measured.
TEST_F(Umhex, EarlyExitAndTheSmallestRange) {
  use_engine(1);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  const short pred[2] = {0, 0};
  ASSERT_GT(umhex_median_threshold[1], 101);
  use_bowl(px, py, 2, 0, 1, 100);
  int mx = 2, my = 0;
  EXPECT_EQ(umhex_integer_search(me_orig_block, 0, 0, px, py, 1, pred, &mx, &my, 6, INT_MAX, 0), 100);
  const std::vector<std::pair<int, int>> early = {{8, 0}, {4, 0}, {8, 4}, {12, 0}, {8, -4}, {0, 0}};
  EXPECT_EQ(asked(px, py), early);

  use_bowl(px, py, 5, 5, 10, 100000);
  mx = my = 0;
  umhex_integer_search(me_orig_block, 0, 0, px, py, 1, pred, &mx, &my, 1, INT_MAX, 0);
  EXPECT_EQ(mx, 1);
  EXPECT_EQ(my, 1);
  for (auto [x, y] : asked(px, py)) {
    EXPECT_LE(std::abs(x), 4);
    EXPECT_LE(std::abs(y), 4);
  }
}

// Without a predicted cost the staged search runs in full, except for 4x4 blocks: the unsymmetrical
// cross (here its point three samples right of the best) is measured for 4x8 blocks only.
TEST_F(Umhex, StagedSearchSkippedFor4x4Blocks) {
  use_engine(1);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  const short pred[2] = {0, 0};
  for (int bt : {6, 7}) {
    SCOPED_TRACE(bt);
    use_bowl(px, py, 0, 0, 10, 100000);
    int mx = 0, my = 0;
    EXPECT_EQ(umhex_integer_search(me_orig_block, 0, 0, px, py, bt, pred, &mx, &my, 6, INT_MAX, 0), 100000);
    EXPECT_EQ(umhex_pred_sad, 0);
    const auto pos = asked(px, py);
    EXPECT_EQ(std::find(pos.begin(), pos.end(), std::make_pair(12, 0)) != pos.end(), bt == 6);
  }
}

// The 5x5 square reads spiral entries 1 to 24 even when the search range is 0 or 1.
TEST_F(Umhex, SpiralHoldsTheFiveByFiveSquareAtAnyRange) {
  for (int range : {0, 1, 2}) {
    SCOPED_TRACE(range);
    use_engine(1, range);
    ASSERT_GE(spiral_search_count, 25);
    for (int k = 9; k < 25; ++k)
      EXPECT_EQ(std::max(std::abs(spiral_search_x[k]), std::abs(spiral_search_y[k])), 2) << k;
  }
}

// The bi-predictive search may be wider than the one-list window: its visited map covers it.
TEST_F(Umhex, BipredWindowWiderThanTheSearchRange) {
  img->slice_type = B_SLICE;
  input->BiPredMotionEstimation = 1;
  input->BiPredMESearchRange = 8;
  use_engine(1, 2);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  // The source is the average of list 0 at (0, 0) and list 1 at (7, -6).
  imgpel **a = listX[0][0]->imgY_sub[0][0], **b = listX[1][0]->imgY_sub[0][0];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      me_orig_block[16 * y + x] =
          imgpel((a[py + y + 20][px + x + 20] + b[py + y + 14][px + x + 27] + 1) >> 1);
  const short pred[2] = {0, 0};
  int mx = 0, my = 0;
  const int cost =
      umhex_bipred_integer_search(me_orig_block, 0, 0, px, py, 1, pred, pred, &mx, &my, 0, 0, 8, INT_MAX, 0);
  EXPECT_EQ(cost, 0);
  EXPECT_EQ(mx, 7);
  EXPECT_EQ(my, -6);
}

} // namespace
} // namespace quelvo::test
