#include "motion/epzs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "fast_search_fixture.h"
#include "motion/distortion.h"

namespace quelvo::test {
namespace {

using Epzs = FastSearchTest;

const int kZeroLambda[3] = {0, 0, 0};
int routed_calls = 0;

std::string settings_text(int layout) {
  FILE *f = std::tmpfile();
  print_epzs_settings(f, layout);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;)
    out.push_back(char(c));
  std::fclose(f);
  return out;
}

// Thresholds from the base tables, the chroma share, the bit depth and the scales; scales so large that
// the products would overflow are bounded.
TEST_F(Epzs, ThresholdsFollowScalesChromaAndBitDepth) {
  const struct {
    int chroma_me, luma_bits, med_scale, max_scale;
    int med, min, max, subpel;
  } cases[] = {
      {0, 8, 1, 2, 256, 0, 1536, 512},                      // defaults
      {1, 8, 1, 2, 320, 0, 1920, 640},                      // 4:2:0 chroma adds a quarter
      {0, 10, 1, 2, 1024, 0, 6144, 2048},                   // two more luma bits
      {0, 8, INT_MAX / 100, 2, INT_MAX / 16, 0, 1536, 512}, // bounded product
      {0, 8, -3, 2, 0, 0, 1536, 512},                       // negative scales give no negative threshold
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.chroma_me << " " << c.luma_bits << " " << c.med_scale);
    input->ChromaMEEnable = c.chroma_me;
    img->chroma_width = img->chroma_height = 32;
    input->BitDepthLuma = c.luma_bits;
    input->EPZSMedThresScale = c.med_scale;
    input->EPZSMaxThresScale = c.max_scale;
    use_engine(3);
    EXPECT_EQ(epzs_med_thres[1], c.med);
    EXPECT_EQ(epzs_min_thres[1], c.min);
    EXPECT_EQ(epzs_max_thres[1], c.max);
    EXPECT_EQ(epzs_subpel_thres[1], c.subpel);
  }
}

TEST_F(Epzs, SettingsLinesOfBannerAndStatisticsFile) {
  input->EPZSPattern = 2;
  input->EPZSDualRefinement = 3;
  input->EPZSFixedPredictors = 1;
  input->EPZSTemporal = 1;
  input->EPZSSpatialMem = 0;
  input->EPZSSubPelMEBiPred = 0;
  use_engine(3);
  EXPECT_EQ(settings_text(1), " EPZS Pattern                 : Extended Diamond\n"
                              " EPZS Dual Pattern            : Extended Diamond\n"
                              " EPZS Fixed Predictors        : All P\n"
                              " EPZS Temporal Predictors     : Enabled\n"
                              " EPZS Spatial Predictors      : Disabled\n"
                              " EPZS Thresholds (16x16)      : (256 0 1536)\n"
                              " EPZS Subpel ME               : Enabled\n"
                              " EPZS Subpel ME BiPred        : Disabled\n");
  input->EPZSPattern = 5;
  input->EPZSDualRefinement = 0;
  input->EPZSFixedPredictors = 2;
  EXPECT_EQ(settings_text(0), " EPZS Pattern                      : PMVFAST\n"
                              " EPZS Dual Pattern                 : Disabled\n"
                              " EPZS Fixed Predictors             : All P + B\n"
                              " EPZS Temporal Predictors          : Enabled\n"
                              " EPZS Spatial Predictors           : Disabled\n"
                              " EPZS Thresholds (16x16)           : (256 0 1536)\n"
                              " EPZS Subpel ME                    : Enabled\n"
                              " EPZS Subpel ME BiPred             : Disabled\n");
}

// Window levels by search range (none below 4, so the predictor store of range 0 or 1 keeps its fixed
// part), the ring and extended offsets in both grids, and the pattern offsets in both grids.
TEST_F(Epzs, WindowsPatternsAndPredictorCapacity) {
  const struct { int range, levels; } levels[] = {{0, 0}, {1, 0}, {2, 0}, {4, 1}, {8, 2}, {16, 3}, {32, 4}};
  for (const auto &c : levels)
    EXPECT_EQ(epzs_levels_for_range(c.range), c.levels) << c.range;

  input->EPZSSpatialMem = 1;
  input->EPZSTemporal = 0;
  use_engine(3, 1);
  EXPECT_EQ(epzs_predictor_capacity, 3 * 1 + 10);
  EXPECT_EQ(epzs_window->point_count, 0);

  for (int grid : {0, 1}) {
    SCOPED_TRACE(grid);
    input->EPZSSubPelGrid = grid;
    input->epzs_grid_shift = 2 * grid;
    use_engine(3, 16);
    const int unit = grid ? 4 : 1;
    ASSERT_EQ(epzs_window->point_count, 24);
    ASSERT_EQ(epzs_window_ext->point_count, 60);
    // The nearest level first: d = 4 samples, its extended offsets 6 samples out.
    EXPECT_EQ(epzs_window->points[0].x, 4 * unit);
    EXPECT_EQ(epzs_window->points[7].x, 4 * unit);
    EXPECT_EQ(epzs_window->points[7].y, -4 * unit);
    EXPECT_EQ(epzs_window->points[16].x, 16 * unit);
    EXPECT_EQ(epzs_window_ext->points[8].x, 6 * unit);
    EXPECT_EQ(epzs_window_ext->points[8].y, -4 * unit);
    EXPECT_EQ(epzs_window_ext->points[20].x, 8 * unit);
    EXPECT_EQ(epzs_diamond->points[0].y, unit);
    EXPECT_EQ(epzs_sbp_large_diamond->points[8].y, grid ? 2 : 0);
    EXPECT_EQ(epzs_sbp_large_diamond->next_pattern, epzs_diamond);
    EXPECT_EQ(epzs_search_pattern, epzs_ext_diamond);
    EXPECT_EQ(epzs_dual_pattern, epzs_ext_diamond);
  }
}

TEST_F(Epzs, DistanceFactors) {
  const struct {
    int tb, td, factor;
  } cases[] = {{2, 4, 128},     {5, 0, 256}, {-2, 4, -128}, {1, 300, 2},
               {300, 127, 256}, {4, 2, 512}, {4, -2, -512}};
  for (const auto &c : cases)
    EXPECT_EQ(epzs_distance_factor(c.tb, c.td), c.factor) << c.tb << " " << c.td;
}

// P slice at POC 4 with list 0 = POC 2, POC 0: co-located vectors come from the POC-2 picture, scaled
// towards reference 0; an intra block there takes the POC-0 picture's block with the second factors.
TEST_F(Epzs, ColocatedVectorsScaledTowardsReferenceZero) {
  input->EPZSTemporal = 1;
  img->num_ref_idx_l0_active = 2;
  cur_->pic_order_cnt = 4;
  refs_[0]->pic_order_cnt = 2;
  refs_[1]->pic_order_cnt = 0;
  cur_->list_pic_ids[0][0][0] = 102;
  cur_->list_pic_ids[0][0][1] = 100;
  for (int y = 0; y < kPic / 4; ++y)
    for (int x = 0; x < kPic / 4; ++x)
      for (auto *r : refs_) {
        r->block_ref_frame_ids[0][y][x] = -1;
        r->block_mv[0][y][x][0] = r->block_mv[0][y][x][1] = 0;
      }
  // Block (1, 2): the POC-2 picture refers to POC 0 with (6, -3).
  refs_[0]->block_ref_frame_ids[0][2][1] = 100;
  refs_[0]->block_mv[0][2][1][0] = 6, refs_[0]->block_mv[0][2][1][1] = -3;
  // Block (3, 0): intra in POC 2; the POC-0 picture refers to POC 2 with (4, -2).
  refs_[1]->block_ref_frame_ids[0][0][3] = 102;
  refs_[1]->block_mv[0][0][3][0] = 4, refs_[1]->block_mv[0][0][3][1] = -2;
  use_engine(3);
  EXPECT_EQ(epzs_scale[0][0][1], 128);
  EXPECT_EQ(epzs_scale[0][1][0], 512);
  short ****set = epzs_colocated->frame_set;
  const struct {
    int row, col, l0x, l0y, l1x, l1y;
  } cases[] = {
      {2, 1, 6, -3, 6, -3}, // A = B = 256: unchanged in both lists
      {0, 3, -8, 4, -8, 4}, // second picture, A = B = -512
      {1, 1, 0, 0, 0, 0},   // intra in both pictures
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.col);
    EXPECT_EQ(set[0][c.row][c.col][0], c.l0x);
    EXPECT_EQ(set[0][c.row][c.col][1], c.l0y);
    EXPECT_EQ(set[1][c.row][c.col][0], c.l1x);
    EXPECT_EQ(set[1][c.row][c.col][1], c.l1y);
  }
  // With one list-0 entry the intra block stays (0, 0).
  list_size[0] = 1;
  prepare_epzs_colocated_mvs(epzs_colocated, listX);
  EXPECT_EQ(set[0][0][3][0], 0);
  EXPECT_EQ(set[0][0][3][1], 0);
}

// The whole block search under EPZS reaches a quarter-sample minimum for every block type, in the
// full-sample grid and in the quarter-sample grid.
TEST_F(Epzs, BlockSearchReachesTheMinimumInBothGrids) {
  const struct {
    int bt, x, y;
  } blocks[] = {{1, 0, 0}, {2, 0, 8}, {3, 8, 0}, {4, 8, 8}, {5, 0, 4}, {6, 12, 0}, {7, 12, 4}};
  for (int grid : {0, 1}) {
    input->EPZSSubPelGrid = grid;
    input->epzs_grid_shift = 2 * grid;
    use_engine(3);
    for (const auto &b : blocks) {
      SCOPED_TRACE(testing::Message() << "grid " << grid << " bt " << b.bt);
      set_mb(5);
      const int px = img->org_pel_x + b.x, py = img->org_pel_y + b.y;
      use_bowl(px, py, 3, -2, 10, 100000);
      bowl.tx += 1, bowl.ty += 1; // (13, -7) quarter samples
      const int cost = estimate_block_motion(mb(), 0, 0, b.x, b.y, b.bt, input->SearchRange, kZeroLambda);
      EXPECT_EQ(cost, 100000);
      const short *v = img->searched_mvs[b.y / 4][b.x / 4][0][0][b.bt];
      EXPECT_EQ(v[0], 13);
      EXPECT_EQ(v[1], -7);
    }
  }
}

// A centre at most the median threshold is kept without refinement; its cost is stored for the
// following blocks.
TEST_F(Epzs, CentreAtTheMedianThresholdIsNotRefined) {
  use_engine(3);
  input->DisableSubpelME = 1;
  for (int dx : {0, 2}) {
    SCOPED_TRACE(dx);
    set_mb(5);
    use_bowl(img->org_pel_x, img->org_pel_y, dx, 0, 10, 176);
    const int cost = estimate_block_motion(mb(), 0, 0, 0, 0, 1, input->SearchRange, kZeroLambda);
    EXPECT_EQ(cost, 176 + 80 * dx / 2 * 1);
    EXPECT_EQ(bowl.calls.size(), 1u);
    EXPECT_EQ(img->searched_mvs[0][0][0][0][1][0], 0);
    EXPECT_EQ(epzs_distortion[0][0][img->org_pel_x / 4], cost);
  }
}

// Visit stamps are 32-bit: 65536 searches later a stamp does not collide with an old mark, and the wrap
// of the stamp clears the map.
TEST_F(Epzs, VisitStampsNeverGiveFalseMarks) {
  input->EPZSSpatialMem = 0;
  use_engine(3);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  const short pred[2] = {0, 0};
  auto search = [&]() {
    // The same search each time: the stored costs it reads are reset.
    for (int c = 0; c < kPic / 4; ++c)
      epzs_distortion[0][0][c] = 0;
    use_bowl(px, py, 4, 3, 10, 100000);
    int mx = 0, my = 0;
    const int cost = epzs_integer_search(mb(), me_orig_block, 0, 0, 0, cur_->block_ref_idx[0],
                                         cur_->block_mv[0], px, py, 1, pred, &mx, &my, 6, INT_MAX, 0);
    return std::tuple<int, int, int, size_t>(cost, mx, my, bowl.calls.size());
  };
  const auto first = search();
  EXPECT_EQ(std::get<1>(first), 4);
  EXPECT_EQ(std::get<2>(first), 3);
  epzs_visit_stamp += 65535;
  EXPECT_EQ(search(), first);
  epzs_visit_stamp = UINT32_MAX;
  EXPECT_EQ(search(), first);
  EXPECT_EQ(epzs_visit_stamp, 1u);
}

// The bi-predictive search measures (0, 0) even when it lies outside its window, without marking it
// in the map (which does not reach that far).
TEST_F(Epzs, BipredZeroVectorOutsideTheWindow) {
  img->slice_type = B_SLICE;
  use_engine(3);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  use_bowl(px, py, 0, 0, 10, 100000);
  const short pred[2] = {0, 0};
  int mx = 12, my = 0;
  const int cost =
      epzs_bipred_integer_search(mb(), me_orig_block, 0, 0, 0, cur_->block_ref_idx[0], cur_->block_mv[0], px,
                                 py, 1, pred, pred, &mx, &my, 0, 0, 2, INT_MAX, 0);
  EXPECT_EQ(cost, 100000);
  EXPECT_EQ(mx, 0);
  EXPECT_EQ(my, 0);
  const auto pos = asked(px, py);
  EXPECT_EQ(std::count(pos.begin(), pos.end(), std::make_pair(0, 0)), 1);
}

// EPZSFixedPredictors 1 adds the window predictors in P slices only, 2 in every slice.
TEST_F(Epzs, FixedPredictorsBySliceType) {
  const struct {
    int slice, key;
    bool more;
  } cases[] = {{P_SLICE, 1, true}, {P_SLICE, 2, true}, {B_SLICE, 1, false}, {B_SLICE, 2, true}};
  const short pred[2] = {0, 0};
  auto calls = [&](int slice, int key) {
    img->slice_type = slice;
    input->EPZSFixedPredictors = key;
    input->EPZSSpatialMem = 0;
    use_engine(3);
    set_mb(0); // no up-layer predictors in the first macroblock
    const int px = img->org_pel_x, py = img->org_pel_y;
    use_bowl(px, py, 1, 1, 10, 100000);
    int mx = 0, my = 0;
    epzs_integer_search(mb(), me_orig_block, 0, 0, 0, cur_->block_ref_idx[0], cur_->block_mv[0], px, py, 1,
                        pred, &mx, &my, 6, INT_MAX, 0);
    return bowl.calls.size();
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "slice " << c.slice << " key " << c.key);
    const size_t without = calls(c.slice, 0), with = calls(c.slice, c.key);
    if (c.more)
      EXPECT_GT(with, without);
    else
      EXPECT_EQ(with, without);
  }
}

// The SAD routine under another address: the searches cannot take their inline reads then.
int routed_sad(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  ++routed_calls;
  return me_sad_uni(orig, height, width, budget, x, y);
}

// The search reads full-sample candidates straight from the reference plane (or from its byte copy)
// and measures the luma SAD inline, of an 8-bit block through the byte kernels; over a whole picture
// (border macroblocks clip the reference), every block type, both references and both grids it finds
// the same vectors and costs with and without the byte copies as through the distortion routine.
TEST_F(Epzs, InlineMeasuresMatchTheDistortionRoutine) {
  const int lambda[3] = {4 << 16, 4 << 16, 4 << 16};
  source_from(0, 9, -6);
  for (int y = 0; y < kPic; ++y)
    for (int x = 0; x < kPic; ++x)
      source_[y][x] = imgpel(std::min(255, source_[y][x] + noise(x, y, 5) / 16));
  for (int grid : {0, 1}) {
    SCOPED_TRACE(grid);
    input->EPZSSubPelGrid = grid;
    input->epzs_grid_shift = 2 * grid;
    std::vector<int> found[3];
    uint8_t *bytes[kRefs];
    for (int r = 0; r < kRefs; ++r) {
      bytes[r] = refs_[r]->plane_bytes[0];
      ASSERT_NE(bytes[r], nullptr);
    }
    // 0 inline over the byte copies, 1 through the routine, 2 inline over the samples.
    for (int routed = 0; routed <= 2; ++routed) {
      use_engine(3);
      clear_motion();
      routed_calls = 0;
      if (routed == 1)
        for (int s = 0; s < 3; ++s)
          me_dist_uni[s] = routed_sad;
      for (int r = 0; r < kRefs; ++r)
        refs_[r]->plane_bytes[0] = routed == 2 ? nullptr : bytes[r];
      ASSERT_EQ(me_dist_uni[0] == me_sad_uni, routed != 1);
      for (int addr = 0; addr < kMbs * kMbs; ++addr) {
        set_mb(addr);
        for (int bt = 1; bt < 8; ++bt) {
          const int parts = bt == 1 ? 1 : (bt < 4 ? 2 : 4);
          for (int p = 0; p < parts; ++p) {
            estimate_partition_motion(mb(), bt, p, lambda);
            for (int ref = 0; ref < kRefs; ++ref)
              found[routed].push_back(partition_motion_cost[bt][0][ref][p]);
          }
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
              for (int ref = 0; ref < kRefs; ++ref)
                for (int k = 0; k < 2; ++k)
                  found[routed].push_back(img->searched_mvs[j][i][0][ref][bt][k]);
        }
      }
      EXPECT_EQ(routed_calls > 0, routed == 1);
    }
    for (int r = 0; r < kRefs; ++r)
      refs_[r]->plane_bytes[0] = bytes[r];
    EXPECT_EQ(found[0], found[1]);
    EXPECT_EQ(found[2], found[1]);
  }
}

// The half-sample stage ends the refinement when the centre stays best at the predictor with a cost
// below the threshold: only the four cross points are measured. Off the predictor the refinement goes
// on to the diagonals and the quarter-sample stage.
TEST_F(Epzs, SubpelStopsAtThePredictorBelowTheThreshold) {
  use_engine(3);
  set_mb(5);
  const int px = img->org_pel_x, py = img->org_pel_y;
  ASSERT_EQ(subpel_cost_reuse_hp, 1);
  for (int pred_x : {0, 8}) {
    SCOPED_TRACE(pred_x);
    use_bowl(px, py, 0, 0, 10, 100);
    const short pred[2] = {short(pred_x), 0};
    int mx = 0, my = 0;
    const int cost =
        epzs_subpel_search(me_orig_block, 0, 0, px, py, 1, pred, &mx, &my, 9, 9, 100, kZeroLambda);
    EXPECT_EQ(cost, 100);
    EXPECT_EQ(mx, 0);
    if (pred_x == 0) {
      const std::vector<std::pair<int, int>> cross = {{-2, 0}, {0, 2}, {2, 0}, {0, -2}};
      EXPECT_EQ(asked(px, py), cross);
    } else {
      EXPECT_GT(bowl.calls.size(), 4u);
    }
  }
}

} // namespace
} // namespace quelvo::test
