// Costs of direct and bi-predicted predictions, against distortions computed here from the
// reference planes at full-sample vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "motion/distortion.h"
#include "motion/skip_direct.h"
#include "motion_fixture.h"

namespace quelvo::test {
namespace {

class DirectCost : public MotionTest {
protected:
  void SetUp() override {
    MotionTest::SetUp();
    saved_org_ = imgY_org;
    imgY_org = source_;
    img->slice_type = B_SLICE;
    input->MDDistortion = 0;
    set_mb(5);
    for (int y = 0; y < kPic; ++y)
      for (int x = 0; x < kPic; ++x)
        source_[y][x] = texture(x, y, 9);
  }
  void TearDown() override {
    imgY_org = saved_org_;
    MotionTest::TearDown();
  }
  // Sample of reference r at full-sample displacement (dx, dy) of picture position (x, y).
  int ref_sample(int r, int x, int y, int dx, int dy) const {
    const int cx = std::clamp(x + dx, 0, kPic - 1), cy = std::clamp(y + dy, 0, kPic - 1);
    return refs_[r]->luma_plane[cy][cx];
  }
  // Differences source - prediction of the w x h block at (x, y) of the macroblock; the prediction is
  // list 0 (r0 at v0), list 1 (r1 at v1) or their rounded average.
  void differences(int x, int y, int w, int h, int pdir, int r0, const int v0[2], int r1, const int v1[2],
                   int *d) const {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const int px = img->org_pel_x + x + i, py = img->org_pel_y + y + j;
        const int a = pdir != 1 ? ref_sample(lists_[0][r0] == refs_[0] ? 0 : 1, px, py, v0[0], v0[1]) : 0;
        const int b = pdir != 0 ? ref_sample(lists_[1][r1] == refs_[0] ? 0 : 1, px, py, v1[0], v1[1]) : 0;
        const int p = pdir == 2 ? (a + b + 1) >> 1 : (pdir == 0 ? a : b);
        *d++ = int(source_[py][px]) - p;
      }
  }
  // Direct motion of every 4x4 block: direction, references and full-sample vectors (in block type 0).
  void direct_all(int pdir, int r0, const int v0[2], int r1, const int v1[2]) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int row = img->mb_pel_y / 4 + j, col = img->mb_pel_x / 4 + i;
        direct_block_dir[row][col] = int8_t(pdir);
        direct_block_refs[0][row][col] = int8_t(pdir != 1 ? r0 : -1);
        direct_block_refs[1][row][col] = int8_t(pdir != 0 ? r1 : -1);
        short *m0 = img->searched_mvs[j][i][0][pdir != 1 ? r0 : 0][0];
        short *m1 = img->searched_mvs[j][i][1][pdir != 0 ? r1 : 0][0];
        m0[0] = short(4 * v0[0]), m0[1] = short(4 * v0[1]);
        m1[0] = short(4 * v1[0]), m1[1] = short(4 * v1[1]);
      }
  }
  // Sum of residual4x4_cost over the macroblock and of residual8x8_cost, for the given motion.
  void expected_costs(int pdir, int r0, const int v0[2], int r1, const int v1[2], int *sum4, int *sum8) {
    int d[64];
    *sum4 = *sum8 = 0;
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) {
        differences(x, y, 4, 4, pdir, r0, v0, r1, v1, d);
        *sum4 += residual4x4_cost(d);
      }
    for (int y = 0; y < 16; y += 8)
      for (int x = 0; x < 16; x += 8) {
        differences(x, y, 8, 8, pdir, r0, v0, r1, v1, d);
        *sum8 += residual8x8_cost(d);
      }
  }
  imgpel **saved_org_ = nullptr;
};

TEST_F(DirectCost, DirectCostsFollowTheDirections) {
  const int a[2] = {1, -2}, b[2] = {-3, 0}, z[2] = {0, 0};
  const struct {
    int pdir, r0, r1;
    const int *v0, *v1;
    int metric;
  } cases[] = {
      {2, 0, 0, a, b, 0},
      {0, 1, 0, a, z, 0},
      {1, 0, 1, z, b, 1},
      {2, 1, 1, b, a, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "pdir " << c.pdir << " refs " << c.r0 << "," << c.r1 << " metric "
                                    << c.metric);
    input->MDDistortion = c.metric;
    direct_all(c.pdir, c.r0, c.v0, c.r1, c.v1);
    int sum4, sum8;
    expected_costs(c.pdir, c.r0, c.v0, c.r1, c.v1, &sum4, &sum8);
    input->Transform8x8Mode = 0;
    input->RDOptimization = 1;
    EXPECT_EQ(direct_mb_cost(mb(), 1), sum4);
    // The low-complexity decision adds the 8x8-transform cost alongside.
    input->RDOptimization = 0;
    input->Transform8x8Mode = 2;
    int cost8x8 = 0, total = 0;
    for (int blk = 0; blk < 4; ++blk)
      total += direct8x8_cost(mb(), blk, &cost8x8);
    EXPECT_EQ(total, sum4);
    EXPECT_EQ(cost8x8, sum8);
    EXPECT_EQ(direct_mb_cost(mb(), 1), sum8);
  }
}

// Transform8x8Mode 1 takes the 8x8-transform cost when it is lower, or whenever a sub-8x8 search of the
// slice kind is off.
TEST_F(DirectCost, TransformChoiceOfTheDirectCost) {
  const int a[2] = {2, 1}, b[2] = {-1, -1};
  input->MDDistortion = 2;
  input->RDOptimization = 0;
  input->Transform8x8Mode = 1;
  direct_all(2, 0, a, 1, b);
  int sum4, sum8;
  expected_costs(2, 0, a, 1, b, &sum4, &sum8);
  ASSERT_NE(sum4, sum8);
  const int lower = std::min(sum4, sum8);
  input->BSliceSearch8x4 = input->BSliceSearch4x8 = input->BSliceSearch4x4 = 1;
  input->PSliceSearch8x4 = input->PSliceSearch4x8 = input->PSliceSearch4x4 = 1;
  EXPECT_EQ(direct_mb_cost(mb(), 1), lower);
  input->BSliceSearch4x4 = 0;
  EXPECT_EQ(direct_mb_cost(mb(), 1), sum8);
  EXPECT_EQ(direct_mb_cost(mb(), 0), lower); // P-slice keys still all on
  input->PSliceSearch4x8 = 0;
  EXPECT_EQ(direct_mb_cost(mb(), 0), sum8);
}

// One 4x4 block that may not use direct mode makes its 8x8 block and the macroblock unusable.
TEST_F(DirectCost, BlockWithoutDirectModeCostsIntMax) {
  const int a[2] = {0, 0};
  direct_all(2, 0, a, 0, a);
  direct_block_dir[img->mb_pel_y / 4 + 3][img->mb_pel_x / 4 + 2] = -1; // in 8x8 block 3
  int cost8x8 = 0;
  EXPECT_NE(direct8x8_cost(mb(), 0, &cost8x8), INT_MAX);
  EXPECT_EQ(cost8x8, 0);
  EXPECT_EQ(direct8x8_cost(mb(), 3, &cost8x8), INT_MAX);
  EXPECT_EQ(cost8x8, INT_MAX);
  for (int mode : {0, 1, 2}) {
    input->Transform8x8Mode = mode;
    EXPECT_EQ(direct_mb_cost(mb(), 1), INT_MAX) << mode;
  }
}

// Bi-predicted partitions: vector bits against the predictors of both lists plus the residual cost; the
// iterative sets are costed from their own vectors, set 0 from bipred_mvs_a (the first variant).
TEST_F(DirectCost, BipredPartitionCosts) {
  const int lambda = 3 << 16;
  const struct {
    int bt, partition, r0, r1, transform;
  } cases[] = {{1, 0, 0, 1, 0}, {1, 0, 0, 0, 0}, {2, 1, 1, 0, 0}, {3, 1, 0, 0, 2},
               {4, 2, 1, 1, 2}, {5, 3, 0, 1, 0}, {7, 1, 0, 0, 1}};
  const int v0[2] = {1, 2}, v1[2] = {-2, 1}, pred0[2] = {3, -1}, pred1[2] = {0, 5};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "block type " << c.bt << " partition " << c.partition);
    input->Transform8x8Mode = c.transform;
    const int pt = std::min(c.bt, 4);
    const int ox = partition_block_origin[pt][c.partition][0],
              oy = partition_block_origin[pt][c.partition][1];
    const int aw = input->block_size_4x4[pt][0], ah = input->block_size_4x4[pt][1];
    const int sw = input->block_size_4x4[c.bt][0], sh = input->block_size_4x4[c.bt][1];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        for (short ******set : {img->searched_mvs, img->bipred_mvs_a, img->bipred_mvs_b})
          for (int l = 0; l < 2; ++l) {
            const int *v = l == 0 ? v0 : v1;
            const int r = set == img->searched_mvs ? (l == 0 ? c.r0 : c.r1) : 0;
            // Each set holds other vectors, so taking the wrong set shows.
            const int bump = set == img->bipred_mvs_a ? 2 : (set == img->bipred_mvs_b ? 1 : 0);
            short *m = set[j][i][l][r][c.bt];
            m[0] = short(4 * (v[0] + bump)), m[1] = short(4 * v[1]);
            short *p = img->mv_predictors[j][i][l][r][c.bt];
            p[0] = short(l == 0 ? pred0[0] : pred1[0]), p[1] = short(l == 0 ? pred0[1] : pred1[1]);
          }
    // Lagrangian cost of the vectors (v0, v1) moved right by bump samples, against the predictors.
    auto vector_cost = [&](int bump) {
      int n = 0;
      for (int by = oy; by < oy + ah; by += sh)
        for (int bx = ox; bx < ox + aw; bx += sw)
          for (int l = 0; l < 2; ++l) {
            const int *v = l == 0 ? v0 : v1, *p = l == 0 ? pred0 : pred1;
            n += mv_diff_bits(4 * (v[0] + bump) - p[0]) + mv_diff_bits(4 * v[1] - p[1]);
          }
      return int((int64_t(lambda) * n) >> 16);
    };
    auto distortion = [&](int r0, int r1, const int *a, const int *b) {
      int d[64], sum = 0;
      const bool by8 = c.transform != 0 && c.bt <= 4;
      const int step = by8 ? 2 : 1;
      for (int y = oy; y < oy + ah; y += step)
        for (int x = ox; x < ox + aw; x += step) {
          differences(4 * x, 4 * y, 4 * step, 4 * step, 2, r0, a, r1, b, d);
          sum += by8 ? residual8x8_cost(d) : residual4x4_cost(d);
        }
      return sum;
    };
    const int mv_part = vector_cost(0);
    mb()->bipred_me_mode = 1; // left by an earlier trial: the searched cost must not read the sets
    EXPECT_EQ(bipred_searched_partition_cost(mb(), c.bt, c.partition, c.r0, c.r1, lambda),
              mv_part + distortion(c.r0, c.r1, v0, v1));
    EXPECT_EQ(mb()->bipred_me_mode, 1);
    auto set_cost = [&](int bump) {
      const int w0[2] = {v0[0] + bump, v0[1]}, w1[2] = {v1[0] + bump, v1[1]};
      return vector_cost(bump) + distortion(0, 0, w0, w1);
    };
    EXPECT_EQ(bipred_partition_cost(mb(), c.bt, c.partition, 0, 0, lambda, 0), set_cost(2));
    EXPECT_EQ(bipred_partition_cost(mb(), c.bt, c.partition, 0, 0, lambda, 1), set_cost(1));
  }
}

} // namespace
} // namespace quelvo::test

namespace quelvo::test {
namespace {

// The iterative bi-predictive search keeps its window inside the level's vector range even when the
// other list's predictor points beyond it, as the single-list search does.
TEST_F(MotionTest, BipredWindowStaysInsideTheLevelRange) {
  const int zero_lambda[3] = {0, 0, 0};
  img->slice_type = B_SLICE;
  img->level_index = 0; // vertical vectors within [-256, 255] quarter samples
  input->BiPredMotionEstimation = 1;
  input->BiPredMESearchRange = 8;
  input->DisableSubpelME = 1;
  reinit(0, 6);
  for (int refinements : {0, 1, 3}) {
    for (int vy : {-300, 300}) {
      SCOPED_TRACE(testing::Message() << "refinements " << refinements << " list-1 predictor " << vy);
      input->BiPredMERefinements = refinements;
      set_mb(5);
      clear_motion();
      // Every neighbour of the macroblock carries list-1 motion far beyond the level's range.
      for (int i = 0; i < 8; ++i) {
        put(1, img->blk4_x - 1, img->blk4_y + i % 4, 0, 0, vy);
        put(1, img->blk4_x + i, img->blk4_y - 1, 0, 0, vy);
      }
      estimate_block_motion(mb(), 0, 0, 0, 0, 1, 6, zero_lambda);
      const int *lv = level_mv_limits[img->level_index];
      for (int l = 0; l < 2; ++l) {
        const short *v = img->bipred_mvs_b[0][0][l][0][1];
        EXPECT_GE(v[1], lv[2]) << "list " << l;
        EXPECT_LE(v[1], lv[3]) << "list " << l;
      }
    }
  }
}

} // namespace
} // namespace quelvo::test
