#include "motion/block_search.h"

#include <gtest/gtest.h>

#include "motion_fixture.h"
#include "picture/weighted_prediction.h"

namespace quelvo::test {
namespace {

using BlockSearch = MotionTest;

const int kZeroLambda[3] = {0, 0, 0};

// Every engine finds a known displacement at every quarter-sample phase, for several block types and
// block positions, with distortion 0.
TEST_F(BlockSearch, KnownDisplacementFoundAtEveryPhase) {
  const struct {
    int bt, x, y;
  } blocks[] = {{1, 0, 0}, {2, 0, 8}, {3, 8, 0}, {4, 8, 8}, {5, 0, 4}, {6, 12, 0}, {7, 12, 4}};
  for (int mode : {0, -1}) {
    reinit(mode);
    for (int phase = 0; phase < 16; ++phase) {
      const int dx = 4 * 2 + phase % 4, dy = -4 * 1 + phase / 4;
      source_from(0, dx, dy);
      set_mb(5);
      for (const auto &b : blocks) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " phase " << phase << " bt " << b.bt);
        const int cost = estimate_block_motion(mb(), 0, 0, b.x, b.y, b.bt, input->SearchRange, kZeroLambda);
        EXPECT_EQ(cost, 0);
        const short *v = img->searched_mvs[b.y / 4][b.x / 4][0][0][b.bt];
        EXPECT_EQ(v[0], dx);
        EXPECT_EQ(v[1], dy);
        // Every 4x4 position of the block holds the vector.
        const int w4 = input->block_size_4x4[b.bt][0], h4 = input->block_size_4x4[b.bt][1];
        const short *last = img->searched_mvs[b.y / 4 + h4 - 1][b.x / 4 + w4 - 1][0][0][b.bt];
        EXPECT_EQ(last[0], dx);
        EXPECT_EQ(last[1], dy);
      }
    }
  }
}

// A displacement beyond the picture edge: the window leaves the reference and is read clipped.
TEST_F(BlockSearch, WindowsAtThePictureCornerAreReadClipped) {
  for (int mode : {0, -1}) {
    reinit(mode);
    source_from(1, -4 * 3 + 1, -4 * 2 + 3);
    set_mb(0);
    const int cost = estimate_block_motion(mb(), 1, 0, 0, 0, 1, input->SearchRange, kZeroLambda);
    const short *v = img->searched_mvs[0][0][0][1][1];
    EXPECT_EQ(cost, 0) << mode;
    EXPECT_EQ(v[0], -11) << mode;
    EXPECT_EQ(v[1], -5) << mode;
  }
}

TEST_F(BlockSearch, DisabledRefinementKeepsFullSampleVectors) {
  input->DisableSubpelME = 1;
  for (int mode : {0, -1}) {
    reinit(mode);
    source_from(0, 4 * 3 + 1, 4 * 1 + 2);
    set_mb(5);
    estimate_block_motion(mb(), 0, 0, 0, 0, 1, input->SearchRange, kZeroLambda);
    const short *v = img->searched_mvs[0][0][0][0][1];
    EXPECT_EQ(v[0] % 4, 0) << mode;
    EXPECT_EQ(v[1] % 4, 0) << mode;
    EXPECT_LE(std::abs(v[0] - 13), 2);
    EXPECT_LE(std::abs(v[1] - 6), 2);
  }
}

// The search range of each reference and block type by RestrictSearchRange, seen through the
// vectors a partition search can reach: a displacement of (r, 0) full samples is found exactly when
// r is within the range. (One block per partition: the predictor of a later reference sees the
// vectors the earlier one left in the picture arrays.)
TEST_F(BlockSearch, PartitionSearchRangesByRestriction) {
  input->DisableSubpelME = 1;
  reinit(-1, 4);
  const struct {
    int restrict_mode, bt, ref, range;
  } cases[] = {{0, 1, 0, 4}, {0, 1, 1, 2}, {0, 2, 0, 2}, {0, 4, 1, 1},
               {1, 4, 0, 4}, {1, 2, 1, 2}, {2, 4, 1, 4}, {2, 3, 1, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.restrict_mode << " bt " << c.bt << " ref " << c.ref);
    input->RestrictSearchRange = c.restrict_mode;
    for (int r : {c.range, c.range + 1}) {
      source_from(c.ref, 4 * r, 0);
      set_mb(5);
      clear_motion();
      estimate_partition_motion(mb(), c.bt, 0, kZeroLambda);
      const short *v = img->searched_mvs[0][0][0][c.ref][c.bt];
      if (r == c.range)
        EXPECT_EQ(v[0], 4 * r);
      else
        EXPECT_NE(v[0], 4 * r);
      EXPECT_EQ(partition_motion_cost[c.bt][0][c.ref][0] == 0, r == c.range);
    }
  }
}

TEST_F(BlockSearch, PartitionSearchWritesThePictureMotion) {
  input->SearchMode = 0;
  source_from(0, 5, -3);
  set_mb(5);
  estimate_partition_motion(mb(), 3, 1, kZeroLambda); // right 8x16
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int bx = img->blk4_x + i, by = img->blk4_y + j;
      if (i >= 2) {
        // The last reference searched stays in the picture arrays.
        EXPECT_EQ(cur_->block_ref_idx[0][by][bx], kRefs - 1);
        EXPECT_EQ(cur_->block_mv[0][by][bx][0], img->searched_mvs[j][i][0][kRefs - 1][3][0]);
      } else {
        EXPECT_EQ(cur_->block_ref_idx[0][by][bx], -1);
      }
    }
  EXPECT_EQ(img->searched_mvs[0][2][0][0][3][0], 5);
  EXPECT_EQ(img->searched_mvs[3][3][0][0][3][1], -3);
  EXPECT_EQ(partition_motion_cost[3][0][0][1], 0);
}

// The motion-vector cost pulls the result towards the predictor: with a large lambda and a flat
// source the predictor's vector wins.
TEST_F(BlockSearch, LambdaPullsTowardsThePredictor) {
  make_flat_reference(0, 100);
  const int lambda[3] = {1 << 20, 1 << 20, 1 << 20};
  for (int mode : {0, -1}) {
    reinit(mode);
    set_mb(5);
    clear_motion();
    put(0, img->blk4_x - 1, img->blk4_y, 0, 9, -6); // A
    put(0, img->blk4_x, img->blk4_y - 1, 0, 9, -6); // B
    put(0, img->blk4_x + 4, img->blk4_y - 1, 0, 9, -6);
    estimate_block_motion(mb(), 0, 0, 0, 0, 1, input->SearchRange, lambda);
    const short *v = img->searched_mvs[0][0][0][0][1];
    EXPECT_EQ(v[0], 9) << mode;
    EXPECT_EQ(v[1], -6) << mode;
    const short *p = img->mv_predictors[0][0][0][0][1];
    EXPECT_EQ(p[0], 9);
    EXPECT_EQ(p[1], -6);
  }
}

// The median predictor, its single-reference rule, the 16x8 / 8x16 directional rules and
// unavailable neighbours. The current macroblock is at column 1, row 1 unless stated.
struct Nb {
  int set;
  int ref, mx, my;
};
constexpr Nb kNone{0, 0, 0, 0};
struct PredCase {
  const char *name;
  int mb_addr;
  int bx, by, w, h; // block inside the macroblock (4x4 units), size in samples
  Nb a, b, c, d;    // neighbours at (x-1, y), (x, y-1), (x+w, y-1), (x-1, y-1)
  int ref;
  int want_x, want_y;
};

TEST_F(BlockSearch, PredictorRules) {
  const PredCase cases[] = {
      {"median of three", 5, 0, 0, 16, 16, {1, 0, 1, 2}, {1, 0, 5, -3}, {1, 0, 3, 7}, {1, 0, 0, 0}, 0, 3, 2},
      {"median with other references",
       5,
       0,
       0,
       16,
       16,
       {1, 1, 1, 2},
       {1, 2, 5, -3},
       {1, 2, 3, 7},
       kNone,
       0,
       3,
       2},
      {"only B has the reference",
       5,
       0,
       0,
       16,
       16,
       {1, 1, 1, 2},
       {1, 0, 5, -3},
       {1, 2, 3, 7},
       kNone,
       0,
       5,
       -3},
      {"only C has the reference",
       5,
       0,
       0,
       16,
       16,
       {1, 1, 1, 2},
       {1, 2, 5, -3},
       {1, 0, 3, 7},
       kNone,
       0,
       3,
       7},
      {"two share the reference: median",
       5,
       0,
       0,
       16,
       16,
       {1, 0, 1, 2},
       {1, 0, 5, -3},
       {1, 2, 3, 7},
       kNone,
       0,
       3,
       2},
      {"16x8 upper takes B", 5, 0, 0, 16, 8, {1, 0, 1, 2}, {1, 0, 5, -3}, {1, 0, 3, 7}, kNone, 0, 5, -3},
      {"16x8 upper without B's reference: median",
       5,
       0,
       0,
       16,
       8,
       {1, 0, 1, 2},
       {1, 1, 5, -3},
       {1, 0, 3, 7},
       kNone,
       0,
       3,
       2},
      {"16x8 lower takes A even when B and C share it",
       5,
       0,
       2,
       16,
       8,
       {1, 0, 1, 2},
       {1, 0, 5, -3},
       kNone,
       {1, 0, 3, 7},
       0,
       1,
       2},
      {"8x16 left takes A", 5, 0, 0, 8, 16, {1, 0, 1, 2}, {1, 0, 5, -3}, {1, 0, 3, 7}, kNone, 0, 1, 2},
      {"8x16 right takes C", 5, 2, 0, 8, 16, {1, 0, 1, 2}, {1, 0, 5, -3}, {1, 0, 3, 7}, kNone, 0, 3, 7},
      {"C unavailable: D replaces it",
       7,
       0,
       0,
       16,
       16,
       {1, 0, 1, 2},
       {1, 0, 5, -3},
       kNone,
       {1, 0, -4, 9},
       0,
       1,
       2},
      {"C unavailable: D with the only reference",
       7,
       0,
       0,
       16,
       16,
       {1, 1, 1, 2},
       {1, 1, 5, -3},
       kNone,
       {1, 0, -4, 9},
       0,
       -4,
       9},
      {"top row: only A, whatever its reference",
       1,
       0,
       0,
       16,
       16,
       {1, 3, 6, -2},
       kNone,
       kNone,
       kNone,
       0,
       6,
       -2},
      {"left column: A unavailable counts as zero",
       4,
       0,
       0,
       16,
       16,
       kNone,
       {1, 0, 8, 8},
       {1, 0, 4, 2},
       kNone,
       0,
       4,
       2},
      {"first macroblock: zero", 0, 0, 0, 16, 16, kNone, kNone, kNone, kNone, 0, 0, 0},
      // A neighbour without a reference in the list (intra, or the other list only) counts as (0, 0)
      // even when its picture entries still hold a vector.
      {"intra neighbour's stale vector counts as zero",
       5,
       0,
       0,
       16,
       16,
       {1, -1, 40, 40},
       {1, 0, 5, -3},
       {1, 0, 3, 7},
       kNone,
       0,
       3,
       0},
      {"top row: A without a reference gives zero", 1, 0, 0, 16, 16, {1, -1, 6, -2}, kNone, kNone, kNone, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_mb(c.mb_addr);
    clear_motion();
    const int x = img->blk4_x + c.bx, y = img->blk4_y + c.by, w4 = c.w / 4;
    if (c.a.set)
      put(0, x - 1, y, c.a.ref, c.a.mx, c.a.my);
    if (c.b.set)
      put(0, x, y - 1, c.b.ref, c.b.mx, c.b.my);
    if (c.c.set)
      put(0, x + w4, y - 1, c.c.ref, c.c.mx, c.c.my);
    if (c.d.set)
      put(0, x - 1, y - 1, c.d.ref, c.d.mx, c.d.my);
    short pred[2] = {-99, -99};
    predict_block_mv(mb(), pred, cur_->block_ref_idx[0], cur_->block_mv[0], c.ref, c.bx, c.by, c.w, c.h);
    EXPECT_EQ(pred[0], c.want_x);
    EXPECT_EQ(pred[1], c.want_y);
  }
}

// Inside the macroblock the above-right block is not coded yet for the lower-right 8x8 block, so D
// (inside the macroblock) replaces C.
TEST_F(BlockSearch, AboveRightInsideTheMacroblockIsReplacedByD) {
  set_mb(5);
  clear_motion();
  const int x = img->blk4_x + 2, y = img->blk4_y + 2;
  put(0, x - 1, y, 0, 1, 1);       // A: lower-left 8x8
  put(0, x, y - 1, 0, 2, 2);       // B: upper-right 8x8
  put(0, x - 1, y - 1, 0, 7, 7);   // D: upper-left 8x8
  put(0, x + 2, y - 1, 0, 50, 50); // to the right of the macroblock: never used
  short pred[2];
  predict_block_mv(mb(), pred, cur_->block_ref_idx[0], cur_->block_mv[0], 0, 2, 2, 8, 8);
  EXPECT_EQ(pred[0], 2);
  EXPECT_EQ(pred[1], 2);
}

// The full search centre: the predictor divided by 4 with truncation, clipped to the range in the
// low-complexity mode. On a flat picture every position costs the same and the centre, first in the
// spiral, wins.
TEST_F(BlockSearch, FullSearchCentreFromThePredictor) {
  input->DisableSubpelME = 1;
  reinit(-1, 16);
  make_flat_reference(0, 100);
  const struct {
    int px, py, rdo;
    int want_x, want_y; // full samples
  } cases[] = {{-7, 5, 1, -1, 1},   {-7, -9, 1, -1, -2},     {800, 0, 0, 16, 0},
               {800, 0, 1, 200, 0}, {-9000, 0, 1, -2031, 0}, {0, 4000, 1, 0, 495}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.px << "," << c.py << " rdo " << c.rdo);
    input->RDOptimization = c.rdo;
    img->slice_type = B_SLICE; // no P-skip replacement in the low-complexity mode
    set_mb(5);
    clear_motion();
    put(0, img->blk4_x - 1, img->blk4_y, 0, c.px, c.py);
    put(0, img->blk4_x, img->blk4_y - 1, 0, c.px, c.py);
    put(0, img->blk4_x + 4, img->blk4_y - 1, 0, c.px, c.py);
    estimate_block_motion(mb(), 0, 0, 0, 0, 1, input->SearchRange, kZeroLambda);
    const short *v = img->searched_mvs[0][0][0][0][1];
    EXPECT_EQ(v[0], 4 * c.want_x);
    EXPECT_EQ(v[1], 4 * c.want_y);
  }
}

} // namespace
} // namespace quelvo::test

namespace quelvo::test {
namespace {

// MBAFF: a frame macroblock halves a field neighbour's reference and doubles its vertical component;
// a field macroblock doubles a frame neighbour's reference and halves its vertical component
// (truncating). Horizontal components are never scaled.
TEST_F(BlockSearch, MbaffNeighbourScaling) {
  img->MbaffFrameFlag = 1;
  const struct {
    const char *name;
    int cur_field, nb_field;
    int nb_ref, nb_mx, nb_my;
    int ref;
    int want_x, want_y;
  } cases[] = {
      {"frame macroblock, field neighbours", 0, 1, 3, 5, -3, 1, 5, -6},
      {"field macroblock, frame neighbours", 1, 0, 1, 5, -3, 2, 5, -1},
      {"field macroblock, frame neighbours, odd vertical", 1, 0, 2, -7, 7, 4, -7, 3},
      {"same kind: no scaling", 1, 1, 1, 5, -3, 1, 5, -3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_mb(5);
    clear_motion();
    for (auto &m : mbs_)
      m.mb_field_decoding_flag = c.nb_field;
    mbs_[5].mb_field_decoding_flag = c.cur_field;
    // Only B and C carry the searched reference after scaling; A keeps another one.
    put(0, img->blk4_x - 1, img->blk4_y, 7, 40, 40);
    put(0, img->blk4_x, img->blk4_y - 1, c.nb_ref, c.nb_mx, c.nb_my);
    put(0, img->blk4_x + 4, img->blk4_y - 1, 9, 60, 60);
    short pred[2];
    predict_block_mv(mb(), pred, cur_->block_ref_idx[0], cur_->block_mv[0], c.ref, 0, 0, 16, 16);
    EXPECT_EQ(pred[0], c.want_x);
    EXPECT_EQ(pred[1], c.want_y);
  }
}

// A weighted search measures against the weighted reference: a source that is the weighted
// displaced reference is matched exactly by both engines.
TEST_F(BlockSearch, WeightedSearchUsesTheReferenceWeights) {
  int ***weights = nullptr, ***offsets = nullptr;
  get_mem3Dint(&weights, 6, 32, 3);
  get_mem3Dint(&offsets, 6, 32, 3);
  int ***saved_w = pred_weight, ***saved_o = pred_offset;
  pred_weight = weights;
  pred_offset = offsets;
  luma_log_weight_denom = 5;
  luma_weight_round = 16;
  weights[0][0][0] = 40;
  offsets[0][0][0] = -12;
  img->weighted_pred_flag = 1;
  input->UseWeightedReferenceME = 1;
  const int dx = 4 * 2 + 1, dy = -4 + 2;
  source_from(0, dx, dy);
  for (int y = 0; y < kPic; ++y)
    for (int x = 0; x < kPic; ++x)
      source_[y][x] = imgpel(iclip3(0, 255, ((40 * source_[y][x] + 16) >> 5) - 12));
  for (int mode : {0, -1}) {
    reinit(mode);
    set_mb(5);
    clear_motion();
    EXPECT_EQ(estimate_block_motion(mb(), 0, 0, 0, 0, 1, input->SearchRange, kZeroLambda), 0) << mode;
    const short *v = img->searched_mvs[0][0][0][0][1];
    EXPECT_EQ(v[0], dx) << mode;
    EXPECT_EQ(v[1], dy) << mode;
  }
  pred_weight = saved_w;
  pred_offset = saved_o;
  free_mem3Dint(weights, 6);
  free_mem3Dint(offsets, 6);
}

} // namespace
} // namespace quelvo::test
