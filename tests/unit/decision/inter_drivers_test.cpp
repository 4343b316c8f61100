// The decision drivers on P macroblocks of a small picture with one reference: the full and the fast RD
// driver search the 16x16 motion, keep the cheaper of skip and 16x16, and the fast driver's early skip
// ends the decision when the 16x16 result is the skip motion without residual.
#include <climits>
#include <cmath>

#include "control/global_records.h"
#include "decision/fast_decision.h"
#include "decision/inter_partition.h"
#include "decision/mode_decision.h"
#include "decision_fixture.h"
#include "motion/me_module.h"
#include "refbuf/subsample.h"

namespace quelvo {
namespace {

// No coefficients: every inter trial reconstructs its prediction.
int no_coefficients(MacroblockRecord *, int, int, int, int *, int) { return 0; }
int no_coefficients_8x8(MacroblockRecord *, int, int, int *, int) { return 0; }

// Smooth, textured reference samples: a whole-sample displacement is the only exact match.
imgpel texture(int x, int y) {
  return imgpel(std::lround(128 + 45 * std::sin(0.55 * x + 0.25 * y) + 35 * std::sin(0.45 * y - 0.3 * x)));
}

class InterDriverTest : public DecisionFixture {
protected:
  void SetUp() override {
    build(2, 2, 0, 8);
    free_coding_state(cs_mode_trial);
    input->RDOptimization = 1;
    input->EnableIPCM = 0;
    input->DisableIntraInInter = 1;
    input->PSliceSkip = 1;
    input->PSliceSearch16x16 = 1;
    input->PSliceSearch16x8 = input->PSliceSearch8x16 = input->PSliceSearch8x8 = 0;
    input->SearchMode = -1;
    input->SearchRange = 4;
    input->RestrictSearchRange = 2;
    input->DisableSubpelME = 0;
    input->ChromaMEEnable = 0;
    input->MEDistortionFPel = input->MEDistortionHPel = input->MEDistortionQPel = 0;
    input->CtxAdptLagrangeMult = 0;
    input->FastCrIntraDecision = 0;
    input->EarlySkipEnable = 1;
    set_block_sizes();
    img->slice_type = P_SLICE;
    img->level_index = 9;
    img->current_qp = 28;
    alloc_rd_work_buffers();
    tq_luma4x4_fn = no_coefficients;
    tq_luma8x8_fn = no_coefficients_8x8;
    install_lambdas(4.0);

    saved_pad_ = pad_luma_width;
    pad_luma_width = 32 + 40;
    img->luma_width_blk4 = img->luma_height_blk4 = 32 / 4;
    // One reference picture with its sub-sample planes, in list 0.
    ref_ = alloc_storable_picture(FRAME, 32, 32, 0, 0);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        ref_->luma_plane[y][x] = texture(x, y);
    UnifiedOneForthPixPicture(ref_);
    saved_list_ = listX[0];
    list_[0] = ref_;
    listX[0] = list_;
    list_size[0] = 1;
    list_size[1] = 0;
    saved_source_ = source_luma;
    source_luma = imgY_org;
    Init_Motion_Search_Module();
  }
  void TearDown() override {
    release_motion_search_tables();
    pad_luma_width = saved_pad_;
    source_luma = saved_source_;
    listX[0] = saved_list_;
    list_size[0] = 0;
    release_storable_picture(ref_);
    free_rd_work_buffers();
    cs_mode_trial = init_coding_state();
    DecisionFixture::TearDown();
  }
  // The source of macroblock 0 is the reference displaced by (dx, dy) full samples.
  void source_moved_by(int dx, int dy) {
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        imgY_org[y][x] = texture(x + dx, y + dy);
  }
  // Runs a driver on macroblock 0 and returns its mode.
  int decide(void (*driver)(MacroblockRecord *)) {
    MacroblockRecord *mb = start_mb(0);
    mb->mb_qp = 28;
    mb->scaled_qp[0] = 28;
    shim.mb_layer_bits_by_type[0] = 1;
    shim.mb_layer_bits_by_type[1] = 12;
    driver(mb);
    return mb->mb_type;
  }
  StorablePictureRecord *ref_ = nullptr;
  StorablePictureRecord *list_[1] = {};
  StorablePictureRecord **saved_list_ = nullptr;
  imgpel **saved_source_ = nullptr;
  int saved_pad_ = 0;
};

// A moving source: the skip vector of the first macroblock is (0, 0), so 16x16 with the true vector wins
// in both RD drivers and its motion is what the picture holds afterwards.
TEST_F(InterDriverTest, MovingSourceTakesSixteenBySixteenWithTheTrueVector) {
  source_moved_by(2, 1);
  for (auto driver : {choose_mb_mode_rdo_high, choose_mb_mode_rdo_fast}) {
    SCOPED_TRACE(driver == choose_mb_mode_rdo_high ? "full RD" : "fast RD");
    EXPECT_EQ(1, decide(driver));
    EXPECT_EQ(1, best_mode);
    EXPECT_EQ(0, enc_cur_picture->block_ref_idx[0][3][3]);
    EXPECT_EQ(8, enc_cur_picture->block_mv[0][3][3][0]);
    EXPECT_EQ(4, enc_cur_picture->block_mv[0][3][3][1]);
    // The reconstruction is the motion-compensated prediction, here the source itself.
    EXPECT_EQ(imgY_org[7][9], enc_cur_picture->luma_plane[7][9]);
  }
}

// A still source: 16x16 finds (0, 0), the skip motion, with no residual. The fast driver stops there
// with a skip (its early skip); the full driver reaches the same skip by RD cost (one bit against
// twelve).
TEST_F(InterDriverTest, StillSourceEndsAsSkip) {
  source_moved_by(0, 0);
  for (auto driver : {choose_mb_mode_rdo_high, choose_mb_mode_rdo_fast}) {
    SCOPED_TRACE(driver == choose_mb_mode_rdo_high ? "full RD" : "fast RD");
    shim.mb_layer_calls = 0;
    EXPECT_EQ(0, decide(driver));
    EXPECT_EQ(0, img->mb_data[0].cbp);
    EXPECT_EQ(0, enc_cur_picture->block_mv[0][0][0][0]);
  }
}

} // namespace
} // namespace quelvo
