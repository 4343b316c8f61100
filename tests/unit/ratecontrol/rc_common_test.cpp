/*
 * Tests the rate-control routines around the model: the conversion between QP and quantizer step,
 * creating, saving and restoring the states, counting bits and residuals, and choosing the QP of a
 * macroblock. The tests share the globals input, img, rc_common and rc_model, which the fixture
 * fills for a picture of 99 macroblocks. Most call create() first, because the states have to
 * exist before fields are set or routines run. They then set a few fields, call a routine and read
 * the results back from the same globals.
 */
#include "ratecontrol/rc_common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "macroblock/macroblock.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "rc_fixture.h"

namespace quelvo {
namespace {

using testing_support::RcTest;

// The table must survive a round trip for all 52 QPs, so no two QPs may share a step and each step
// must map back to its own QP.
TEST(RcQstep, QpOfQstepInvertsQstepOfQp) {
  for (int q = 0; q <= 51; ++q)
    EXPECT_EQ(qp_of_qstep(qstep_of_qp(q)), q) << q;
}

TEST(RcQstep, StepsDoubleEverySixQps) {
  for (int q = 0; q + 6 <= 51; ++q)
    EXPECT_DOUBLE_EQ(qstep_of_qp(q + 6), 2 * qstep_of_qp(q)) << q;
}

// A step halfway between two table entries goes to the lower QP: QP 0 and 1 have steps 0.625 and
// 0.6875, so 0.65625 gives 0 and 0.65626 gives 1. Values outside the table clamp to 0 or 51, and
// NaN must end at 51.
TEST(RcQstep, OutOfRangeStepsClampAndBoundariesRoundDown) {
  struct Case {
    double q;
    int qp;
  } cases[] = {{0.6, 0},    {0.0, 0},     {-3.0, 0},         {300.0, 51}, {224.0, 51},
               {224.5, 51}, {0.65625, 0}, {0.65626, 1},      {1.0625, 4}, {1.0626, 5},
               {2.125, 10}, {2.1251, 11}, {std::nan(""), 51}};
  for (const Case &c : cases)
    EXPECT_EQ(qp_of_qstep(c.q), c.qp) << c.q;
}

// In this mode the states stay null, so each routine called here has to return before it touches
// them, and the QP rules hand back img->current_qp unchanged.
TEST_F(RcTest, UpdateMode4CreatesNothingAndEveryRoutineReturns) {
  input->RCUpdateMode = 4;
  rc_common = nullptr;
  rc_model = nullptr;
  create_rc_states();
  EXPECT_EQ(rc_common, nullptr);
  EXPECT_EQ(rc_model, nullptr);
  img->current_qp = 33;
  setup_rc_sequence();
  plan_rc_gop();
  prepare_rc_picture();
  prepare_rc_top_field();
  prepare_rc_bottom_field(100);
  prepare_rc_frame_rdpic(1.15f, 0);
  plan_rc_model_picture(1, 0, 1, 1.0f);
  rc_model_after_picture(nullptr, 1000);
  rc_model_after_bits(1000);
  refresh_rd_model(nullptr);
  count_slice_header_bits_rc(40);
  stash_rc_states();
  unstash_rc_states();
  EXPECT_EQ(rc_qp_rule_mode0(nullptr, 0), 33);
  EXPECT_EQ(rc_qp_rule_mode3(nullptr, 0), 33);
  EXPECT_EQ(img->current_qp, 33);
  // Releasing must also cope with states that were never created.
  release_rc_states();
}

TEST_F(RcTest, SpareSetsOnlyWithPictureDecisionOrAdaptiveMbFieldCoding) {
  struct Case {
    int rdpic, mbaff;
    bool spare;
  } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, false}, {0, 2, true}};
  // Cases with and without spare sets alternate, so a pointer left over from the previous round
  // would fail the next check for null.
  for (const Case &c : cases) {
    input->RDPictureDecision = c.rdpic;
    input->MbInterlace = c.mbaff;
    create_rc_states();
    EXPECT_NE(rc_common, nullptr);
    EXPECT_EQ(rc_common->rc_frame_chosen, 1);
    EXPECT_EQ(rc_common_field != nullptr, c.spare);
    EXPECT_EQ(rc_model_rdpic != nullptr, c.spare);
    EXPECT_EQ(rc_model_stash != nullptr, c.spare);
    EXPECT_EQ(rc_common_pair_frame != nullptr, c.spare);
    release_rc_states();
    EXPECT_EQ(rc_common, nullptr);
    EXPECT_EQ(rc_model_field, nullptr);
    EXPECT_EQ(rc_model_stash, nullptr);
  }
}

// The stash has a set of its own: the MBAFF pair trials of a variant save into theirs, not into it.
TEST_F(RcTest, StashAndUnstashRestoreBothStatesAndKeepOwnArrays) {
  // MbInterlace 2 is what makes the stash and pair-trial sets exist here.
  input->MbInterlace = 2;
  input->BasicUnit = 11;
  create();
  rc_common->rc_buffer_fullness = 12345;
  rc_common->MADofMB[7] = 77;
  rc_model->x1 = 3.5;
  rc_model->BUCFMAD[2] = 9.25;
  rc_model->p_qp_prev1 = 31;
  // Remembering the stash's own array addresses proves that stashing copies the contents. If it
  // copied the pointers, both states would share one array and later changes would reach the saved
  // values.
  int *own_mad = rc_common_stash->MADofMB;
  double *own_bu = rc_model_stash->BUCFMAD;
  stash_rc_states();
  EXPECT_EQ(rc_common_stash->MADofMB, own_mad);
  EXPECT_EQ(rc_model_stash->BUCFMAD, own_bu);
  EXPECT_EQ(own_mad[7], 77);
  EXPECT_EQ(own_bu[2], 9.25);

  rc_common->rc_buffer_fullness = -5;
  rc_common->MADofMB[7] = 1;
  rc_model->x1 = -1.0;
  rc_model->BUCFMAD[2] = 0.5;
  rc_model->p_qp_prev1 = 20;
  int *primary_mad = rc_common->MADofMB;
  // These saves happen while the stash is in use and hold the altered values. If they shared its
  // storage, the unstash below would bring back -5 instead of 12345.
  save_rc_pair_trial_state(0, true);
  save_rc_pair_trial_state(1, true);
  unstash_rc_states();
  EXPECT_EQ(rc_common->MADofMB, primary_mad);
  EXPECT_EQ(rc_common->rc_buffer_fullness, 12345);
  EXPECT_EQ(rc_common->MADofMB[7], 77);
  EXPECT_EQ(rc_model->x1, 3.5);
  EXPECT_EQ(rc_model->BUCFMAD[2], 9.25);
  EXPECT_EQ(rc_model->p_qp_prev1, 31);
}

// Both trials of an MBAFF pair start from the state before the frame trial; the frame trial's state comes
// back when the frame pair wins. The model travels only when the pair starts a basic unit.
TEST_F(RcTest, PairTrialsStartFromOneStateAndTheFrameWinnerComesBack) {
  input->MbInterlace = 2;
  input->BasicUnit = 11;
  create();
  for (bool with_model : {false, true}) {
    rc_common->rc_unit_sad = 100;
    rc_model->x1 = 1.0;
    // Slot 0 keeps the state before the frame trial and slot 1 the state after it.
    save_rc_pair_trial_state(0, with_model);
    rc_common->rc_unit_sad = 250; // the frame trial's macroblocks
    rc_model->x1 = 2.0;
    save_rc_pair_trial_state(1, with_model);
    restore_rc_pair_trial_state(0, with_model);
    EXPECT_EQ(rc_common->rc_unit_sad, 100);
    EXPECT_EQ(rc_model->x1, with_model ? 1.0 : 2.0);
    rc_common->rc_unit_sad = 180; // the field trial's macroblocks
    restore_rc_pair_trial_state(1, with_model);
    EXPECT_EQ(rc_common->rc_unit_sad, 250);
    // The result is 2.0 on both rounds: with the model it comes back from slot 1, without it x1
    // was never replaced.
    EXPECT_EQ(rc_model->x1, 2.0);
  }
}

TEST_F(RcTest, MacroblockBitsGoToPictureAndUnitCounts) {
  struct Case {
    int basic_unit_mbs;
    bool unit_counts;
  } cases[] = {{99, false}, {11, true}};
  create();
  for (const Case &c : cases) {
    img->rc_basic_unit_mbs = c.basic_unit_mbs;
    rc_common->rc_header_bits = rc_common->rc_texture_bits = 0;
    rc_common->rc_unit_header_bits = rc_common->rc_unit_texture_bits = 0;
    MacroblockRecord mb{};
    // Entries 1, 2, 3 and 8 add up to 16 header bits and entries 4 to 7 to 60 texture bits.
    int counts[9] = {0, 3, 10, 2, 40, 9, 5, 6, 1};
    count_slice_header_bits_rc(30);
    tally_mb_bits_rc(&mb, counts);
    EXPECT_EQ(img->rc_mb_header_bits, 3 + 10 + 2 + 1);
    EXPECT_EQ(img->rc_mb_texture_bits, 40 + 9 + 5 + 6);
    EXPECT_EQ(rc_common->rc_header_bits, 30 + 16);
    EXPECT_EQ(rc_common->rc_texture_bits, 60);
    // The unit counts move only when a basic unit is smaller than the picture. With 11 macroblocks
    // per unit they get 30 slice header bits plus 16, which is 46.
    EXPECT_EQ(rc_common->rc_unit_header_bits, c.unit_counts ? 46 : 0);
    EXPECT_EQ(rc_common->rc_unit_texture_bits, c.unit_counts ? 60 : 0);
  }
}

TEST_F(RcTest, MacroblockSadAndFrameMad) {
  input->BasicUnit = 11;
  create();
  std::vector<imgpel> samples(32 * 32);
  std::vector<imgpel *> rows(32);
  for (int y = 0; y < 32; ++y) {
    rows[y] = &samples[32 * y];
    for (int x = 0; x < 32; ++x)
      rows[y][x] = static_cast<imgpel>(100 + ((x * 7 + y * 3) % 11));
  }
  imgpel **saved = source_luma;
  source_luma = rows.data();
  imgpel pred[16][16];
  int expect = 0;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      pred[j][i] = static_cast<imgpel>(103 + (i % 3));
      expect += std::abs(static_cast<int>(rows[16 + j][16 + i]) - pred[j][i]);
    }
  // The residual is computed and stored during this call, so source_luma can be put back before
  // the sum is taken.
  store_mb_residual_for_mad(16, 16, pred);
  source_luma = saved;
  EXPECT_EQ(sum_abs_residual_mb(), expect);
  img->mb_addr = 12;
  rc_common->rc_unit_sad = 5;
  MacroblockRecord mb{};
  save_mb_mad(&mb);
  EXPECT_EQ(rc_common->MADofMB[12], expect);
  EXPECT_EQ(rc_common->rc_unit_sad, 5 + expect);
  rc_common->MADofMB[3] = 1000;
  // Macroblocks that were not saved count as zero, so the mean over 99 * 256 samples contains just
  // the two entries set here.
  EXPECT_DOUBLE_EQ(average_frame_mad(), (expect + 1000) / (99.0 * 256.0));
}

TEST_F(RcTest, KeepQpFlagAfterModeChoiceForCodedOrIntra16x16) {
  struct Case {
    int coded, mode, keep;
  } cases[] = {{1, P16x16, 1}, {0, I16MB, 1}, {1, I4MB, 1}};
  create();
  for (const Case &c : cases) {
    MacroblockRecord mb{};
    mb.mb_qp = 30;
    mb.prev_mb_qp = 27;
    // The macroblock must keep its own QP 30 and not fall back to the previous 27. Intra 16x16
    // counts as coded even when the coded flag is 0.
    reset_qp_after_mode_choice(&mb, c.coded, c.mode);
    EXPECT_EQ(mb.rc_keep_qp, c.keep);
    EXPECT_EQ(mb.mb_qp, 30);
  }
  // With rate control on, an uncoded inter macroblock is left for the later restore.
  MacroblockRecord plain{};
  plain.mb_qp = 30;
  plain.prev_mb_qp = 27;
  plain.rc_keep_qp = 1;
  reset_qp_after_mode_choice(&plain, 0, P16x16);
  EXPECT_EQ(plain.mb_qp, 30);
  EXPECT_EQ(plain.rc_keep_qp, 1);
}

TEST_F(RcTest, CodedMacroblockKeepsItsQpAndRecordsThePairValues) {
  input->MbInterlace = 1;
  create();
  struct Case {
    int field, state, cbp, mode;
  } cases[] = {{0, 0, 1, P16x16}, {1, 1, 0, I16MB}, {1, 0, 0x21, P8x8}};
  for (const Case &c : cases) {
    MacroblockRecord mb{};
    // The QPs differ per row (33, 36, 34), so a value stored under the wrong index would be
    // noticed.
    mb.mb_qp = 33 + c.field + 2 * c.state;
    mb.mb_qp_delta = -2;
    mb.prev_mb_qp = 20;
    mb.cbp = c.cbp;
    mb.mb_field_decoding_flag = c.field;
    img->rc_mb_state = c.state;
    restore_qp_for_uncoded_mb(&mb, c.mode);
    EXPECT_EQ(mb.rc_keep_qp, 1);
    EXPECT_EQ(mb.mb_qp, 33 + c.field + 2 * c.state);
    // The pair tables are indexed by 2 * field + state: field 1 with state 0 lands in entry 2.
    EXPECT_EQ(rc_pair_qp[2 * c.field + c.state], mb.mb_qp);
    EXPECT_EQ(rc_pair_delta_qp[2 * c.field + c.state], -2);
  }
}

class RcMbQp : public RcTest {
protected:
  void SetUp() override {
    RcTest::SetUp();
    input->BasicUnit = 11;
    create();
    img->rc_basic_unit_mbs = 11;
    img->anchor_count = 1;
    mbs_.assign(4, MacroblockRecord{});
    img->mb_data = mbs_.data();
    slice_.slice_qp = 30;
  }
  std::vector<MacroblockRecord> mbs_;
  SliceRecord slice_{};
};

TEST_F(RcMbQp, DeltaLimitedToTheEightBitRange) {
  struct Case {
    // With the limits of -26 and +25, going from 40 to a unit QP of 10 needs -30 and stops at 14,
    // and going from 10 to 51 needs +41 and stops at 35.
    int current_qp, unit_qp, delta, qp;
  } cases[] = {{40, 10, -26, 14}, {10, 51, 25, 35}, {30, 33, 3, 33}, {30, 30, 0, 30}};
  for (const Case &c : cases) {
    mbs_[0] = MacroblockRecord{};
    mbs_[0].mb_qp = c.current_qp;
    mbs_[0].rc_keep_qp = 1;
    MacroblockRecord &mb = mbs_[1];
    mb = MacroblockRecord{};
    img->current_qp = c.current_qp;
    img->mb_addr = 1;
    img->coded_mb_count = 1;
    img->rc_unit_qp = c.unit_qp;
    // The first argument is the index of the preceding macroblock in img->mb_data. A value of -1
    // means there is none, and the slice QP then serves as predictor.
    assign_mb_qp_rc(0, &mb, &slice_);
    EXPECT_EQ(mb.mb_qp_delta, c.delta) << c.unit_qp;
    EXPECT_EQ(mb.mb_qp, c.qp);
    EXPECT_EQ(img->current_qp, c.qp);
    EXPECT_EQ(mb.prev_mb_qp, c.current_qp);
    EXPECT_EQ(mb.rc_applied_dqp, c.delta);
  }
}

TEST_F(RcMbQp, WholePictureUnitsAndIntraPicturesKeepThePictureQp) {
  struct Case {
    int basic_unit, type, anchor_count;
  } cases[] = {{99, P_SLICE, 1}, {11, I_SLICE, 1}, {11, B_SLICE, 1}, {11, P_SLICE, 0}};
  for (const Case &c : cases) {
    input->BasicUnit = c.basic_unit;
    img->slice_type = c.type;
    img->anchor_count = c.anchor_count;
    img->current_qp = 29;
    img->rc_unit_qp = 40;
    mbs_[1] = MacroblockRecord{};
    assign_mb_qp_rc(-1, &mbs_[1], &slice_);
    EXPECT_EQ(mbs_[1].mb_qp, 29);
    EXPECT_EQ(mbs_[1].mb_qp_delta, 0);
    EXPECT_EQ(mbs_[1].prev_mb_qp, 30); // the slice QP
  }
}

TEST_F(RcMbQp, PredictorDeltaOnlyWithinTheSlice) {
  img->slice_type = I_SLICE; // keeps the picture QP: only the predictor is looked at
  mbs_[0].mb_qp = 31;
  mbs_[0].mb_qp_delta = 2;
  mbs_[0].slice_number = 1;
  img->current_qp = 31;
  for (int slice : {1, 2}) {
    img->slice_index = slice;
    assign_mb_qp_rc(0, &mbs_[1], &slice_);
    EXPECT_EQ(mbs_[1].prev_mb_qp, 31);
    // The predecessor belongs to slice 1. Its QP is used as predictor for both slices, but its
    // delta of 2 counts only inside the same slice.
    EXPECT_EQ(mbs_[1].prev_mb_qp_delta, slice == 1 ? 2 : 0);
  }
}

} // namespace
} // namespace quelvo
