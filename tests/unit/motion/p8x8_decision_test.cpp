// The P8x8 sub-macroblock decision by motion cost (low-complexity mode) on the motion fixture's pictures:
// which sub-modes are tried for each transform size, and that a block whose quarters move apart takes
// the 4x4 sub-partitions with the true vectors while a block that moves as one keeps 8x8.
#include <gtest/gtest.h>

#include <climits>

#include "control/global_records.h"
#include "decision/inter_partition.h"
#include "decision/mode_decision.h"
#include "macroblock/macroblock.h"
#include "motion_fixture.h"

namespace quelvo::test {
namespace {

// Transform slot of the test: no coefficients, so the decision's residual coding keeps the prediction.
int no_coefficients(MacroblockRecord *, int, int, int, int *, int) { return 0; }
int no_coefficients_8x8(MacroblockRecord *, int, int, int *, int) { return 0; }

class P8x8Decision : public MotionTest {
protected:
  void SetUp() override {
    MotionTest::SetUp();
    input->RDOptimization = 0;
    input->SearchRange = 4;
    input->CtxAdptLagrangeMult = 0;
    reinit(-1);
    for (int m = 0; m < 15; ++m)
      params_.mode_enabled[m] = 0;
    for (int m = 4; m <= 8; ++m)
      params_.mode_enabled[m] = 1;
    params_.md_lambda = 0;
    for (int i = 0; i < 3; ++i) {
      params_.me_lambda[i] = 0;
      params_.me_lambda_fp[i] = 0;
    }
    params_.list_offset[0] = 0;
    params_.list_offset[1] = 1;
    saved_tq_ = tq_luma4x4_fn;
    tq_luma4x4_fn = no_coefficients;
    saved_tq8_ = tq_luma8x8_fn;
    tq_luma8x8_fn = no_coefficients_8x8;
    saved_org_ = imgY_org;
    imgY_org = source_;
    get_mem_ACcoeff(&cof_);
    img->cofAC = cof_;
    for (int s = 0; s < 3; ++s)
      get_mem_ACcoeff(&stores_[s]);
    list_size[0] = 1; // one reference: no reference cost
    cur_->cur_plane_samples = cur_->luma_plane;
  }
  void TearDown() override {
    for (int s = 0; s < 3; ++s)
      release_mem_ACcoeff(stores_[s]);
    img->cofAC = nullptr;
    release_mem_ACcoeff(cof_);
    imgY_org = saved_org_;
    tq_luma4x4_fn = saved_tq_;
    tq_luma8x8_fn = saved_tq8_;
    MotionTest::TearDown();
  }
  // Runs the decision for the four blocks of the current macroblock with the given transform.
  void decide(int transform8x8) {
    MacroblockRecord *m = mb();
    m->scaled_qp[0] = 28;
    result_ = P8x8Result{};
    p8x8_cbp = 0;
    p8x8_cbp_blk = 0;
    p8x8_coef_cost = 0;
    int count = 0, direct = 0, direct8 = 0, block_cost = 0;
    for (int b = 0; b < 4; ++b)
      decide_sub_macroblock_modes(params_, &result_, m, stores_, &count, 0, b, &direct, &block_cost, &direct8,
                                  transform8x8);
  }
  ModeDecisionParams params_{};
  P8x8Result result_{};
  int ****cof_ = nullptr;
  int ****stores_[3] = {};
  TqLuma4x4Fn saved_tq_ = nullptr;
  TqLuma8x8Fn saved_tq8_ = nullptr;
  imgpel **saved_org_ = nullptr;
};

TEST_F(P8x8Decision, QuartersMovingApartTakeTheFourByFourSubPartitions) {
  // The source is reference 0 displaced by (dx, dy); in 8x8 block 0 of macroblock 5 each 4x4 quarter
  // moves by its own vector.
  source_from(0, 4, -4);
  const int quarter[4][2] = {{4, -4}, {-4, 8}, {8, 4}, {-8, -4}};
  imgpel ****p = refs_[0]->imgY_sub;
  set_mb(5);
  for (int q = 0; q < 4; ++q)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int x = img->org_pel_x + 4 * (q % 2) + i, y = img->org_pel_y + 4 * (q / 2) + j;
        const int qy = 4 * y + 80 + quarter[q][1], qx = 4 * x + 80 + quarter[q][0];
        source_[y][x] = p[qy & 3][qx & 3][qy >> 2][qx >> 2];
      }
  decide(0);
  EXPECT_EQ(7, result_.sub_mode[0]);
  for (int q = 0; q < 4; ++q) {
    const short *v = img->searched_mvs[q / 2][q % 2][0][0][7];
    EXPECT_EQ(quarter[q][0], v[0]) << "quarter " << q;
    EXPECT_EQ(quarter[q][1], v[1]) << "quarter " << q;
    // The winner's motion is in the picture for the next block's predictor.
    EXPECT_EQ(quarter[q][0], cur_->block_mv[0][img->blk4_y + q / 2][img->blk4_x + q % 2][0]);
  }
  // The other blocks move as one: the first sub-mode tried at the lowest cost, 8x8, keeps them.
  for (int b = 1; b < 4; ++b)
    EXPECT_EQ(4, result_.sub_mode[b]) << "block " << b;
  EXPECT_EQ(7, mb()->b8mode[0]);
  EXPECT_EQ(0, result_.sub_pdir[0]);
  EXPECT_EQ(0, result_.sub_ref_l0[0]);
}

// With the 8x8 transform only the 8x8 sub-mode is tried in a P slice (no direct, no sub-partitions),
// whatever the source; disabled sub-modes are never tried.
TEST_F(P8x8Decision, EightByEightTransformTriesOnlyTheEightByEightSubMode) {
  source_from(0, 4, -4);
  set_mb(5);
  imgpel ****p = refs_[0]->imgY_sub;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int x = img->org_pel_x + i, y = img->org_pel_y + j;
      source_[y][x] = p[(4 * y + 80) & 3][(4 * x + 88) & 3][(4 * y + 80) >> 2][(4 * x + 88) >> 2];
    }
  decide(1);
  for (int b = 0; b < 4; ++b)
    EXPECT_EQ(4, result_.sub_mode[b]) << "block " << b;
  EXPECT_EQ(1, mb()->luma_transform_size_8x8_flag);
  params_.mode_enabled[4] = 0;
  params_.mode_enabled[6] = 0;
  decide(0);
  for (int b = 0; b < 4; ++b) {
    EXPECT_NE(4, result_.sub_mode[b]) << "block " << b;
    EXPECT_NE(6, result_.sub_mode[b]) << "block " << b;
  }
}

} // namespace
} // namespace quelvo::test
