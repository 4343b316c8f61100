/*
 * Tests the quadratic rate-control model from sequence set-up down to the QP of a basic unit. The
 * expected order of calls is create(), then plan_rc_gop() for the bit budget, then
 * plan_rc_model_picture() for a target, then a QP rule, with the after-picture routines updating
 * budget, buffer and history. Tests enter that chain at the step they need by writing the fields
 * of rc_model and rc_common that earlier steps would have left. Many expectations are computed
 * again in the test from the same formula, so a change of rounding or clipping order in the model
 * has to be repeated here.
 */
#include "ratecontrol/rc_quadratic.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "picture/gop.h"
#include "rc_fixture.h"

namespace quelvo {
namespace {

using testing_support::RcTest;

// ---------------------------------------------------------------------------------------------------
// Sequence and GOP

TEST_F(RcTest, InitialQpFromBitsPerPixel) {
  // The QP depends on bits per pixel and also on the picture size: 0.526 at 176 x 144 gives 20,
  // while 0.78 at 640 x 480 gives 25.
  struct Case {
    int width, height, bitrate, b_frames;
    double fps;
    int qp;
  } cases[] = {
      {176, 144, 64000, 0, 30, 35},   // bpp 0.084
      {176, 144, 200000, 0, 30, 25},  // 0.263
      {176, 144, 400000, 0, 30, 20},  // 0.526
      {176, 144, 800000, 0, 30, 10},  // 1.05
      {352, 288, 1000000, 0, 30, 25}, // 0.329
      {352, 288, 1000000, 1, 30, 35}, // frame rate 60: 0.164
      {640, 480, 6000000, 0, 25, 25}, // 0.78
  };
  for (const Case &c : cases) {
    // Zero asks for a derived QP. Set-up writes its result into the same field, so it must be
    // cleared on each round or the second row would keep the first row's QP.
    input->InitialQP = 0;
    input->Bitrate = c.bitrate;
    input->FrameRate = c.fps;
    input->NumberBFrames = c.b_frames;
    img->luma_width = c.width;
    img->luma_height = c.height;
    create();
    EXPECT_EQ(input->InitialQP, c.qp) << c.width << " " << c.bitrate;
    // The model's frame rate counts B pictures too: 30 anchors per second with one B each make 60.
    EXPECT_FLOAT_EQ(rc_model->frame_rate, static_cast<float>((c.b_frames + 1) * c.fps));
    EXPECT_DOUBLE_EQ(rc_model->gamma, c.b_frames ? 0.25 : 0.5);
    EXPECT_DOUBLE_EQ(rc_model->beta, c.b_frames ? 0.9 : 0.5);
    release_rc_states();
    // Clearing the flag after a release inside the loop keeps TearDown from releasing the states
    // again.
    created_ = false;
  }
}

TEST_F(RcTest, SequenceSetUpCutsTheBasicUnitToThePicture) {
  struct Case {
    int basic_unit, units, ddquant;
  } cases[] = {{99, 1, 2}, {200, 1, 2}, {11, 9, 1}, {33, 3, 2}, {1, 99, 1}};
  for (const Case &c : cases) {
    input->BasicUnit = c.basic_unit;
    create();
    // Set-up writes the reduced size back into the configuration: 200 becomes 99, the whole
    // picture, and the picture then has a single unit.
    EXPECT_EQ(input->BasicUnit, c.basic_unit > 99 ? 99 : c.basic_unit);
    EXPECT_EQ(rc_model->units_per_picture, c.units);
    // The permitted QP step between units is 1 for units of up to one macroblock row and 2 for the
    // larger ones tested here.
    EXPECT_EQ(rc_model->ddquant, c.ddquant);
    EXPECT_EQ(rc_model->mbs_per_row, 11);
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, GopSizesPerUpdateMode) {
  // A GOP of modes 0 and 2 runs from its I picture to the next one, whichever period brings it.
  struct Case {
    int mode, frames, idr, intra, b_frames, anchor_count, last_idr, np, nb;
  } cases[] = {
      {0, 100, 0, 0, 0, 0, 0, 99, 0},
      {0, 10, 4, 0, 1, 0, 0, 3, 3},
      {0, 10, 4, 0, 1, 4, 0, 3, 4},
      {0, 10, 4, 0, 1, 8, 0, 1, 2},
      {2, 30, 0, 0, 2, 0, 0, 29, 58},
      {3, 100, 0, 0, 1, 0, 0, 99, 99},
      // IntraPeriod without IDR period: each I picture budgets its own period, not the rest of the run.
      {0, 30, 0, 10, 0, 0, 0, 9, 0},
      {0, 30, 0, 10, 0, 10, 0, 9, 0},
      {2, 30, 0, 10, 1, 20, 0, 9, 10},
      // IntraPeriod 10 inside IDR period 30: the GOP is 10 anchors, not 30.
      {0, 60, 30, 10, 0, 10, 0, 9, 0},
      {0, 60, 30, 10, 0, 30, 0, 9, 0},
      // IDR period shorter than the intra period: the next IDR ends the GOP.
      {0, 60, 4, 10, 0, 8, 4, 3, 0},
      {0, 13, 0, 10, 0, 10, 0, 2, 0},
  };
  for (const Case &c : cases) {
    input->RCUpdateMode = c.mode;
    input->FramesToBeEncoded = c.frames;
    input->IDRPeriod = c.idr;
    input->IntraPeriod = c.intra;
    input->NumberBFrames = c.b_frames;
    create();
    img->anchor_count = c.anchor_count;
    img->last_idr_number = c.last_idr;
    img->last_intra_number = c.anchor_count - (c.intra > 0 ? c.intra : 0);
    // Bits left from the previous GOP. They must be carried into the new budget and not
    // overwritten.
    rc_common->rc_remaining_bits = 1000;
    plan_rc_gop();
    // With IDR period 4, one B per anchor and 10 frames, the GOP at anchor 4 has P pictures 5, 6,
    // 7 and four B pictures, because the B before anchor 4 belongs to it. The first GOP has no
    // such B and counts three.
    EXPECT_EQ(rc_model->p_left, c.np);
    EXPECT_EQ(rc_model->b_left, c.nb);
    EXPECT_EQ(rc_model->p_in_gop, c.np);
    const double per_picture = rc_model->bit_rate / rc_model->frame_rate;
    EXPECT_EQ(rc_common->rc_remaining_bits,
              1000 + static_cast<int64_t>(std::floor((c.np + c.nb + 1) * per_picture + 0.5)));
    // The bounds start from the 1000 carried bits and not from the enlarged budget. Without B
    // pictures the lower bound is 1000 + 2133 = 3133 and the upper one 1000 + 131072 = 132072.
    EXPECT_EQ(rc_model->lower_bound, static_cast<int>(1000 + per_picture));
    EXPECT_EQ(rc_model->upper_bound1, static_cast<int>(1000 + 2.048 * rc_model->bit_rate));
    EXPECT_EQ(rc_common->rc_gop_count, 1);
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, WholeSequenceModesOpenOneGopOnly) {
  input->RCUpdateMode = 1;
  create();
  plan_rc_gop();
  const int64_t remaining = rc_common->rc_remaining_bits;
  img->anchor_count = 5;
  // In mode 1 the first call has already budgeted the whole run. A second budget at anchor 5 would
  // count the same pictures twice.
  plan_rc_gop();
  EXPECT_EQ(rc_common->rc_gop_count, 1);
  EXPECT_EQ(rc_common->rc_remaining_bits, remaining);
}

TEST_F(RcTest, FirstGopStartsFromTheInitialQp) {
  input->InitialQP = 31;
  create();
  plan_rc_gop();
  EXPECT_EQ(rc_model->gop_qp, 31);
  // The QP history starts one below the GOP's QP.
  EXPECT_EQ(rc_model->p_qp_prev1, 30);
  EXPECT_EQ(rc_model->model_qp, 31);
  EXPECT_EQ(rc_model->frame_mean_qp, 31);
  EXPECT_EQ(rc_model->last_gop_qp, 31);
}

TEST_F(RcTest, LaterGopQpFromTheMeanPQp) {
  struct Case {
    int p_qp_sum, p_count, last_p_frame_qp, last_gop_qp, np, nb, qp_min, qp_max, qp;
  } cases[] = {
      {150, 5, 30, 28, 9, 0, 0, 51, 28},  // 30 - 1 = 29 > 28: 28
      {150, 5, 40, 28, 9, 0, 0, 51, 29},  // 29 kept
      {200, 5, 40, 30, 9, 0, 0, 51, 32},  // 39 - 1 = 38, at most 30 + 2
      {100, 5, 40, 30, 29, 0, 0, 51, 28}, // 20 - 2 = 18, at least 30 - 2
      {150, 4, 50, 28, 9, 0, 0, 51, 30},  // 37.5 rounds to 38, - 1 = 37: at most 30
      {150, 5, 40, 28, 9, 0, 0, 27, 27},  // type bounds last
      {0, 0, 40, 26, 9, 0, 0, 51, 26},    // no P picture in the last GOP: the last GOP's QP
  };
  for (const Case &c : cases) {
    create();
    // Opens the first GOP, so that the call below is treated as a later one and uses the P
    // statistics set in between.
    plan_rc_gop();
    // The sum divided by the count is the mean P QP of the finished GOP, 150 / 5 = 30. The result
    // may move at most 2 away from the last GOP's QP, and the picture type's bounds are applied
    // after that.
    rc_model->p_qp_sum = c.p_qp_sum;
    rc_model->p_count_gop = c.p_count;
    rc_model->last_p_frame_qp = c.last_p_frame_qp;
    rc_model->last_gop_qp = c.last_gop_qp;
    rc_model->p_qp_prev1 = 33;
    img->rc_qp_min = c.qp_min;
    img->rc_qp_max = c.qp_max;
    open_rc_model_gop(c.np, c.nb);
    EXPECT_EQ(rc_model->gop_qp, c.qp) << c.p_qp_sum << "/" << c.p_count;
    EXPECT_EQ(rc_model->last_qp, c.qp);
    EXPECT_EQ(rc_model->p_qp_prev1, c.qp - 1);
    // The history shifts by one: the former newest value 33 becomes the older one.
    EXPECT_EQ(rc_model->p_qp_prev2, 33);
    EXPECT_EQ(rc_model->last_gop_qp, c.qp);
    // Sum and count start again at zero, so the next GOP's mean covers its own P pictures alone.
    EXPECT_EQ(rc_model->p_qp_sum, 0);
    EXPECT_EQ(rc_model->p_count_gop, 0);
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, HierarchicalTargetsShareTheGopBits) {
  struct Case {
    int b_frames, hierarchical, intra_period;
    // Number of B pictures on each hierarchy level between two anchors. Without a hierarchy they
    // all share one level, and a dyadic one doubles from level to level, as in 1, 2, 4 for seven B
    // pictures.
    std::vector<int> per_level;
  } cases[] = {{1, 0, 0, {1}}, {3, 0, 8, {3}}, {4, 1, 4, {2, 2}}, {3, 2, 4, {1, 2}}, {7, 2, 2, {1, 2, 4}}};
  for (const Case &c : cases) {
    input->RCUpdateMode = 3;
    input->NumberBFrames = c.b_frames;
    input->HierarchicalCoding = c.hierarchical;
    input->IntraPeriod = c.intra_period;
    input->FramesToBeEncoded = 25;
    input->RCISliceBitRatio = 1.0;
    input->RCBSliceBitRatio0 = 0.5;
    input->RCBSliceBitRatio1 = input->RCBSliceBitRatio2 = 0.25;
    create();
    plan_rc_gop();
    const double ratios[3] = {0.5, 0.25, 0.25};
    const int levels = static_cast<int>(c.per_level.size());
    const int intra = c.intra_period ? c.intra_period : 1;
    const double gop_bits = 64000 / 30.0 * (intra * (c.b_frames + 1));
    // Weight of one anchor with its B pictures, measured in P pictures. For three B pictures as 1
    // + 2 with ratios 0.5 and 0.25 it is 1 + 0.5 + 0.5 = 2.
    float w = 1.0f;
    for (int i = 0; i < levels; ++i)
      w += static_cast<float>(c.per_level[i] * ratios[i]);
    if (c.intra_period >= 1)
      w = static_cast<float>(c.intra_period * w + 1.0 - 1);
    const int p_target = static_cast<int>(std::floor(gop_bits / w + 0.5));
    EXPECT_EQ(rc_common->rc_levels, levels);
    EXPECT_EQ(rc_common->rc_p_target, p_target);
    EXPECT_EQ(rc_common->rc_i_target, c.intra_period ? p_target : 0);
    for (int i = 0; i < levels; ++i) {
      EXPECT_EQ(rc_common->rc_b_target[i], static_cast<int>(std::floor(p_target * ratios[i] + 0.5)));
      // The first anchor has no B pictures in front of it, which leaves 24 of the 25 anchors to
      // count.
      EXPECT_EQ(rc_common->rc_b_count[i], 24 * c.per_level[i]);
    }
    const int i_left = c.intra_period ? 24 / c.intra_period : 0;
    EXPECT_EQ(rc_common->rc_i_left, i_left);
    EXPECT_EQ(rc_common->rc_p_left, 25 - i_left - 1);
    release_rc_states();
    created_ = false;
  }
}

// IDR pictures without an intra period get their share; targets stay positive, so no QP comes from a
// division by zero or from a target below the header bits.
TEST_F(RcTest, HierarchicalModeTargetsStayPositive) {
  input->RCUpdateMode = 3;
  input->NumberBFrames = 1;
  input->IntraPeriod = 0;
  input->IDRPeriod = 8;
  input->FramesToBeEncoded = 24;
  input->RCISliceBitRatio = 1.0;
  input->RCBSliceBitRatio0 = 0.5;
  create();
  img->anchor_count = 0;
  plan_rc_gop();
  const RcCommonState &g = *rc_common;
  EXPECT_GT(g.rc_i_target, 0);
  // Of the 23 anchors after the first, those at 8 and 16 are IDR pictures, hence 2.
  EXPECT_EQ(g.rc_i_left, 23 / 8);
  RcModelState *p = rc_model;
  p->coded_p_count = 4;
  // Bounds this wide never clip, so a zero or negative target cannot hide behind a limit.
  p->lower_bound = -100000000;
  p->upper_bound2 = 100000000;
  p->last_p_x1 = 30000;
  p->last_p_c1 = 1.0;
  p->mad_history[0] = 2.0;
  p->last_qp = 30;
  p->p_qp_prev1 = p->p_qp_prev2 = 30;
  rc_common->rc_remaining_bits = 300000;
  img->anchor_count = 8;
  struct Case {
    int type, header_bits;
  } cases[] = {{I_SLICE, 0}, {B_SLICE, 0}, {B_SLICE, 1000000}};
  for (const Case &c : cases) {
    img->slice_type = c.type;
    p->prev_header_bits = c.header_bits;
    plan_rc_model_picture(1, 0, 1, 1.0f);
    EXPECT_GT(p->target_bits, 0) << c.type;
    const int qp = rc_qp_rule_mode3(p, 0);
    // Staying strictly inside 0 to 51 shows that the QP was not just pushed to an end of the range
    // by a broken target.
    EXPECT_GT(qp, 0) << c.type << " " << c.header_bits;
    EXPECT_LT(qp, 51) << c.type << " " << c.header_bits;
  }
  // A B target below its header bits asks for a coarser QP than a B target above them.
  p->prev_header_bits = 0;
  // The slice type is still B from the last row, so both calls compare the same kind of picture
  // with different header bits.
  const int qp_room = rc_qp_rule_mode3(p, 0);
  p->prev_header_bits = 1000000;
  EXPECT_GE(rc_qp_rule_mode3(p, 0), qp_room);
  // Counters of pictures left never go below zero.
  rc_common->rc_i_left = 0;
  img->slice_type = I_SLICE;
  rc_model_after_picture(p, 1000);
  EXPECT_EQ(rc_common->rc_i_left, 0);
}

TEST_F(RcTest, HierarchicalUpdateModeRefusesExplicitHierarchies) {
  input->RCUpdateMode = 3;
  input->HierarchicalCoding = 3;
  input->NumberBFrames = 2;
  // Set-up accepts the combination. The refusal comes when the GOP is planned, so only that call
  // sits inside the death test.
  create();
  EXPECT_EXIT(plan_rc_gop(), ::testing::ExitedWithCode(1),
              "RCUpdateMode=3 and HierarchicalCoding == 3 are currently not supported");
}

TEST_F(RcTest, DyadicHierarchyNeedsAPowerOfTwoGop) {
  input->RCUpdateMode = 3;
  input->HierarchicalCoding = 2;
  input->NumberBFrames = 2;
  create();
  // Two B pictures make a GOP of three, which is not a power of two. The pattern names the file
  // and the failed condition, so renaming either in the model breaks this test.
  EXPECT_DEATH(plan_rc_gop(), "rc_quadratic.*sum == 1");
}

// ---------------------------------------------------------------------------------------------------
// Pictures and the buffer

TEST_F(RcTest, PTargetBlendsRemainingBitsAndBufferLevel) {
  struct Case {
    int64_t remaining, fullness;
    double level, p_cplx, b_cplx;
    int p_left, b_left, lower, upper;
  } cases[] = {
      {200000, 3000, 1000, 50000, 0, 90, 0, -1000000, 1000000},
      {200000, -4000, 1000, 50000, 0, 90, 0, -1000000, 1000000},
      {500000, 80000, 0, 60000, 30000, 20, 20, -1000000, 1000000}, // buffer far above the level: Tb 0
      {200000, 3000, 1000, 50000, 0, 90, 0, 5000, 1000000},        // lower bound
      {200000, 3000, 1000, 50000, 0, 90, 0, -1000000, 1500},       // upper bound
  };
  for (const Case &c : cases) {
    create();
    plan_rc_gop();
    RcModelState *p = rc_model;
    rc_common->rc_remaining_bits = c.remaining;
    rc_common->rc_buffer_fullness = c.fullness;
    p->coded_p_count = 3;
    p->p_count_gop = 3;
    // With a step of zero the planning leaves the target buffer level at the row's value.
    p->level_step = 0.0;
    p->target_buffer_level = c.level;
    p->p_complexity = c.p_cplx;
    p->b_complexity = c.b_cplx;
    p->p_left = c.p_left;
    p->b_left = c.b_left;
    p->lower_bound = c.lower;
    p->upper_bound2 = c.upper;
    plan_rc_model_picture(1, 0, 1, 1.0f);
    // Share of the remaining bits by complexity. The first row gives 200000 * 50000 / (90 *
    // 50000), rounded to 2222.
    const double tr = std::floor(c.remaining * c.p_cplx / (c.p_left * c.p_cplx + c.b_left * c.b_cplx) + 0.5);
    // Bits the buffer allows: the channel's share per picture, less gamma times the excess over
    // the target level. The first row gives 2133.3 - 2000 * 0.5, rounded to 1133. A very full
    // buffer stops at 0.
    const double tb =
        std::max(0.0, std::floor(p->bit_rate / p->frame_rate - (c.fullness - c.level) * p->gamma + 0.5));
    // Beta 0.5 takes the middle of the two: 2222 and 1133 give 1678. The last two rows have the
    // same inputs and differ in the limits alone, which turn 1678 into 5000 and 1500.
    int t = static_cast<int>(std::floor(p->beta * (tr - tb) + tb + 0.5));
    t = std::min(std::max(t, c.lower), c.upper);
    EXPECT_EQ(p->target_bits, t) << c.remaining << " " << c.fullness;
    // Planning also clears the picture's bit counters, otherwise the previous picture's header
    // bits would be counted again.
    EXPECT_EQ(rc_common->rc_header_bits, 0);
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, HierarchicalModeTargetsFromTheRemainingShares) {
  struct Case {
    int type;
    double b_over_p, i_over_p;
  } cases[] = {{P_SLICE, 0.45, 3.8}, {B_SLICE, 0.45, 3.8}, {I_SLICE, 0.45, 3.8}, {B_SLICE, 0.0, 0.0}};
  for (const Case &c : cases) {
    input->RCUpdateMode = 3;
    input->NumberBFrames = 1;
    input->IntraPeriod = 10;
    input->FramesToBeEncoded = 30;
    input->RCISliceBitRatio = 1.0;
    input->RCBSliceBitRatio0 = 0.5;
    input->RCBoverPRatio = c.b_over_p;
    input->RCIoverPRatio = c.i_over_p;
    create();
    img->anchor_count = 0;
    // The GOP has to be planned at anchor 0, because the targets and picture counts read below
    // come from it.
    plan_rc_gop();
    img->anchor_count = 3;
    img->slice_type = c.type;
    rc_model->coded_p_count = 1;
    rc_model->lower_bound = -100000000;
    rc_model->upper_bound2 = 100000000;
    rc_common->rc_remaining_bits = 400000;
    const RcCommonState &g = *rc_common;
    const int k = c.type == B_SLICE ? g.rc_b_target[0] : c.type == I_SLICE ? g.rc_i_target : g.rc_p_target;
    // Bits the remaining pictures would take at their nominal targets. Here that is 2 * 2844 + 27
    // * 2844 + 29 * 1422 = 123714.
    const double d = static_cast<double>(g.rc_i_left) * g.rc_i_target +
                     static_cast<double>(g.rc_p_left) * g.rc_p_target +
                     static_cast<double>(g.rc_b_count[0]) * g.rc_b_target[0];
    // The picture gets the same fraction of the real budget: 400000 * 2844 / 123714 is 9195 for a
    // P picture and half of that, 4598, for a B picture.
    int t = static_cast<int>(std::floor(400000.0 * k / d + 0.5));
    // The ratios rescale the share by picture type and round a second time: 4598 / 0.45 gives
    // 10218 for B, and 9195 / (4 * 3.8) gives 605 for I. A B ratio of 0 skips the division.
    if (c.type == B_SLICE && c.b_over_p > 0)
      t = static_cast<int>(std::floor(t / c.b_over_p + 0.5));
    if (c.type == I_SLICE)
      t = static_cast<int>(std::floor(t / (4 * c.i_over_p) + 0.5));
    plan_rc_model_picture(1, 0, 1, 1.0f);
    EXPECT_EQ(rc_model->target_bits, t) << c.type;
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, PictureVariantsRestartFromTheSavedStateWithAScale) {
  input->RDPictureDecision = 1;
  create();
  plan_rc_gop();
  RcModelState *p = rc_model;
  img->anchor_count = 3;
  p->coded_p_count = 2;
  p->p_count_gop = 2;
  p->p_complexity = 40000;
  p->p_left = 50;
  p->lower_bound = -100000000;
  p->upper_bound2 = 100000000;
  p->last_qp = 30;
  p->last_p_x1 = 30000;
  p->last_p_c1 = 1.0;
  p->mad_history[0] = 2.0;
  rc_common->rc_remaining_bits = 150000;
  // With picture decision on, this call also saves the state from before the QP rule in
  // rc_model_rdpic, from which the variants start.
  prepare_rc_picture();
  const int target = p->target_bits;
  const int qp = img->current_qp;
  const int prev1 = p->p_qp_prev1;
  EXPECT_EQ(prev1, qp);
  // The first variant is coded: bits and history move on.
  rc_common->rc_header_bits = 900;
  // Values that the first variant's coding would leave behind. None of them may reach the second
  // variant.
  p->p_qp_prev1 = 45;
  p->p_qp_sum += 99;
  prepare_rc_frame_rdpic(1.15f, 0);
  // The scale is a float, so the expectation widens 1.15f instead of writing 1.15, and the product
  // is truncated. A double literal could differ by one bit.
  EXPECT_EQ(p->target_bits, static_cast<int>(target * static_cast<double>(1.15f)));
  EXPECT_EQ(rc_common->rc_header_bits, 0);
  // The rule ran again on the restored history, so the older entry is the newest one from before
  // the first variant and not 45.
  EXPECT_EQ(p->p_qp_prev2, rc_model_rdpic->p_qp_prev1);
  EXPECT_EQ(p->p_qp_sum, rc_model_rdpic->p_qp_sum + p->p_qp_prev1);
}

// A variant is coded at the first candidate's QP moved by its step; the QP history records that QP.
TEST_F(RcTest, PictureVariantsKeepTheirQpStep) {
  input->RDPictureDecision = 1;
  // With no room for a QP change the P rule's limit holds against the step.
  struct Case {
    int step, max_change;
  } cases[] = {{-1, 4}, {0, 4}, {1, 4}, {-1, 0}, {1, 0}};
  for (const Case &c : cases) {
    input->RCMaxQPChange = c.max_change;
    create();
    plan_rc_gop();
    RcModelState *p = rc_model;
    img->anchor_count = 3;
    p->coded_p_count = 2;
    p->p_count_gop = 2;
    p->p_complexity = 40000;
    p->p_left = 50;
    p->last_qp = 30;
    p->last_p_x1 = 30000;
    p->last_p_c1 = 1.0;
    p->mad_history[0] = 2.0;
    rc_common->rc_remaining_bits = 150000;
    prepare_rc_picture();
    const int qp0 = img->current_qp;
    // Each variant is measured from the first candidate's QP. A limit of 0 on the QP change leaves
    // no room, so the step is dropped.
    const int qp = c.max_change ? qp0 + c.step : qp0;
    // Sum from the saved state. The picture must add one QP to it however many variants are tried.
    const int sum_before = rc_model_rdpic->p_qp_sum;
    prepare_rc_frame_rdpic(c.step < 0 ? 1.15f : c.step > 0 ? 0.85f : 1.0f, c.step);
    EXPECT_EQ(img->current_qp, qp) << c.step;
    EXPECT_EQ(p->model_qp, qp) << c.step;
    EXPECT_EQ(p->p_qp_prev1, qp) << c.step;
    EXPECT_EQ(p->last_qp, qp) << c.step;
    EXPECT_EQ(p->p_qp_sum, sum_before + qp) << c.step;
    // The next rule call chooses freely again.
    prepare_rc_frame_rdpic(1.0f, 0);
    // A step of 0 must return to qp0, which shows that the previous variant's step does not stay
    // in force.
    EXPECT_EQ(img->current_qp, qp0) << c.step;
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, BufferLevelStepsDownOverTheGop) {
  create();
  plan_rc_gop();
  RcModelState *p = rc_model;
  p->p_in_gop = 5;
  p->initial_buffer_level = 0.0;
  p->p_count_gop = 1;
  p->coded_p_count = 1;
  rc_common->rc_buffer_fullness = 8000;
  plan_rc_model_picture(1, 0, 1, 1.0f);
  // After the first P picture the fullness is spread over the rest of the GOP: (8000 - 0) / (5 -
  // 1) = 2000. Each planning call then lowers the level by one step, 6000 first and 4000 next.
  EXPECT_DOUBLE_EQ(p->level_step, 2000.0);
  EXPECT_DOUBLE_EQ(p->target_buffer_level, 6000.0);
  p->p_count_gop = 2;
  plan_rc_model_picture(1, 0, 1, 1.0f);
  EXPECT_DOUBLE_EQ(p->target_buffer_level, 4000.0);
}

TEST_F(RcTest, BitsAfterAPictureMoveTheBufferAndBounds) {
  create();
  plan_rc_gop();
  img->slice_type = I_SLICE;
  RcModelState *p = rc_model;
  const int64_t remaining = rc_common->rc_remaining_bits;
  const int lower = p->lower_bound, upper1 = p->upper_bound1;
  const int per_picture = static_cast<int>(std::floor(p->bit_rate / p->frame_rate + 0.5));
  // One picture above the channel's share, one below it and one exactly on it, where buffer and
  // bounds must stand still.
  const int bits[] = {9000, 1000, per_picture};
  int64_t fullness = 0, spent = 0;
  int64_t d_total = 0;
  for (int b : bits) {
    rc_model_after_bits(b);
    // Distance from the rounded share of 2133 bits: 9000 adds 6867 to the buffer and 1000 takes
    // 1133 away. The bounds move by the same amount the other way, while the remaining bits lose
    // the full size.
    const int d = b - per_picture;
    fullness += d;
    spent += b;
    d_total += d;
    EXPECT_EQ(rc_common->rc_buffer_fullness, fullness);
    EXPECT_EQ(rc_common->rc_remaining_bits, remaining - spent);
    EXPECT_EQ(p->upper_bound1, upper1 - d_total);
    EXPECT_EQ(p->lower_bound, lower - d_total);
    // The factor is 0.9 as a float, widened to double. Using 0.9 itself could truncate to a
    // different integer.
    EXPECT_EQ(p->upper_bound2, static_cast<int>(p->upper_bound1 * 0.8999999761581421));
  }
}

TEST_F(RcTest, BitRateRaisedAtThe58thPOnAVariableChannel) {
  input->ChannelType = 1;
  create();
  plan_rc_gop();
  rc_model->coded_p_count = 58;
  rc_model->p_left = 10;
  rc_model->b_left = 0;
  // Taken before planning, since that call both raises the rate by half and adds the gain for the
  // pictures left: 10 * 32000 / 30, rounded to 10667.
  const int64_t remaining = rc_common->rc_remaining_bits;
  plan_rc_model_picture(1, 0, 1, 1.0f);
  EXPECT_FLOAT_EQ(rc_model->bit_rate, 96000.0f);
  EXPECT_EQ(rc_common->rc_remaining_bits,
            remaining +
                static_cast<int64_t>(std::floor(10 * (96000.0 - 64000.0) / rc_model->frame_rate + 0.5)));
  // Further planning calls while the count stands at 58 (B pictures, fields, variants) raise nothing more.
  const int64_t raised = rc_common->rc_remaining_bits;
  img->slice_type = B_SLICE;
  plan_rc_model_picture(1, 0, 1, 1.0f);
  img->slice_type = P_SLICE;
  plan_rc_model_picture(1, 0, 1, 1.0f);
  EXPECT_FLOAT_EQ(rc_model->bit_rate, 96000.0f);
  EXPECT_EQ(rc_common->rc_remaining_bits, raised);
  // Once the count moves on, prev_bit_rate catches up with the raised rate and the budget stays as
  // it is.
  rc_model->coded_p_count = 59;
  plan_rc_model_picture(1, 0, 1, 1.0f);
  EXPECT_FLOAT_EQ(rc_model->prev_bit_rate, 96000.0f);
  EXPECT_FLOAT_EQ(rc_model->bit_rate, 96000.0f);
  EXPECT_EQ(rc_common->rc_remaining_bits, raised);
}

// Long runs at high rates leave more than 2^31 bits to plan: the bounds keep them and the target stays
// the share of the remaining bits instead of a saturated bound.
TEST_F(RcTest, BoundsAboveTwoToTheThirtyOneBits) {
  input->Bitrate = 200000000;
  create();
  rc_common->rc_remaining_bits = int64_t{3} << 31;
  plan_rc_gop();
  RcModelState *p = rc_model;
  // This is 6442450944, about three times INT_MAX, and a double holds it exactly.
  const double r = static_cast<double>(int64_t{3} << 31);
  EXPECT_EQ(p->lower_bound, static_cast<int64_t>(r + p->bit_rate / p->frame_rate));
  EXPECT_EQ(p->upper_bound1, static_cast<int64_t>(r + 2.048 * p->bit_rate));
  EXPECT_GT(p->lower_bound, int64_t{INT_MAX});
  rc_model_after_bits(5000000);
  // Negative here: 5000000 bits are 1666667 below the channel's share of 6666667, so the bound
  // rises.
  const int64_t d = 5000000 - static_cast<int64_t>(std::floor(p->bit_rate / p->frame_rate + 0.5));
  EXPECT_EQ(p->upper_bound1, static_cast<int64_t>(r + 2.048 * p->bit_rate) - d);
  EXPECT_EQ(p->upper_bound2, static_cast<int64_t>(static_cast<double>(p->upper_bound1) * 0.8999999761581421));
  // A P target between the bounds is the blend, not a clipped INT_MAX.
  p->coded_p_count = 3;
  p->p_count_gop = 3;
  p->p_complexity = 50000;
  // The planned lower bound is above INT_MAX and would lift the target to it. Lowering it lets the
  // blended value show.
  p->lower_bound = 1000;
  plan_rc_model_picture(1, 0, 1, 1.0f);
  EXPECT_GT(p->target_bits, 1000);
  EXPECT_LT(p->target_bits, INT_MAX);
}

TEST_F(RcTest, AfterPictureComplexities) {
  create();
  plan_rc_gop();
  // Complexity is bits times this QP, so the P picture gives 5000 * 30 = 150000. B pictures are
  // divided by 1.3636 as well, about 44001 for 2000 bits.
  rc_model->model_qp = 30;
  rc_model->p_left = 4;
  rc_model->b_left = 4;
  img->slice_type = P_SLICE;
  rc_model_after_picture(rc_model, 5000);
  EXPECT_EQ(rc_model->p_complexity, 150000);
  EXPECT_EQ(rc_model->p_left, 3);
  EXPECT_EQ(rc_model->coded_p_count, 1);
  EXPECT_EQ(rc_model->p_count_gop, 1);
  img->slice_type = B_SLICE;
  rc_model_after_picture(rc_model, 2000);
  EXPECT_DOUBLE_EQ(rc_model->b_complexity, 60000 / 1.3636);
  EXPECT_EQ(rc_model->b_left, 3);
  EXPECT_EQ(rc_common->rc_coded_b, 1);
  img->slice_type = I_SLICE;
  rc_model_after_picture(rc_model, 20000);
  EXPECT_EQ(rc_model->coded_p_count, 1);
}

// ---------------------------------------------------------------------------------------------------
// Model fitting

// Least squares of y Q = X1 + X2 / Q by the 2x2 normal equations of the design [1, 1/Q].
void reference_rd_fit(const std::vector<double> &q, const std::vector<double> &y, double *x1, double *x2) {
  double a[2][2] = {{0, 0}, {0, 0}}, b[2] = {0, 0};
  for (size_t i = 0; i < q.size(); ++i) {
    const double row[2] = {1.0, 1.0 / q[i]};
    // Multiplying the rate by Q makes the model linear in 1 / Q, so an ordinary straight-line fit
    // applies.
    const double z = y[i] * q[i];
    for (int r = 0; r < 2; ++r) {
      b[r] += row[r] * z;
      for (int s = 0; s < 2; ++s)
        a[r][s] += row[r] * row[s];
    }
  }
  // Cramer's rule. The determinant is zero when all Q are equal, so callers need at least two
  // different ones.
  const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
  *x1 = (b[0] * a[1][1] - a[0][1] * b[1]) / det;
  *x2 = (a[0][0] * b[1] - a[1][0] * b[0]) / det;
}

TEST_F(RcTest, RdFitMatchesLeastSquares) {
  create();
  struct Case {
    std::vector<double> q, y;
    std::vector<int> left_out;
  } cases[] = {
      {{10, 12, 14, 16}, {300, 240, 210, 170}, {0, 0, 0, 0}},
      {{8, 9, 10, 11, 13}, {500, 430, 400, 350, 280}, {0, 1, 0, 0, 1}},
      {{20, 18.5}, {90, 100}, {0, 0}},
  };
  for (const Case &c : cases) {
    const int n = static_cast<int>(c.q.size());
    std::vector<double> kq, ky;
    for (int i = 0; i < n; ++i) {
      rc_model->qstep_window[i] = c.q[i];
      rc_model->rate_window[i] = c.y[i];
      // The reference gets only the kept samples, while the model gets the whole window with its
      // flags. Equal results show that flagged samples have no influence.
      if (!c.left_out[i]) {
        kq.push_back(c.q[i]);
        ky.push_back(c.y[i]);
      }
    }
    double x1, x2;
    // The two-sample row can be checked by hand: y Q is 1800 at Q 20 and 1850 at Q 18.5, which
    // gives X2 = 12333.3 and X1 = 1183.3.
    reference_rd_fit(kq, ky, &x1, &x2);
    estimate_rd_model(rc_model, n, c.left_out.data());
    EXPECT_NEAR(rc_model->x1, x1, 1e-6 * std::fabs(x1));
    EXPECT_NEAR(rc_model->x2, x2, 1e-6 * std::fabs(x2));
    // A fit after a P picture is also kept as the last P model, which the P rule reads for the
    // next picture.
    EXPECT_EQ(rc_model->last_p_x1, rc_model->x1);
  }
}

TEST_F(RcTest, RdFitWithOneKeptQstepIsTheMeanRate) {
  create();
  const double q = 12.0, y[3] = {300, 240, 999};
  const int left_out[3] = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    rc_model->qstep_window[i] = i < 2 ? q : 5.0;
    rc_model->rate_window[i] = y[i];
  }
  estimate_rd_model(rc_model, 3, left_out);
  // With a single Qstep kept, the slope cannot be determined, so X2 is 0 and X1 the mean of Q
  // times rate: (3600 + 2880) / 2 = 3240. The third sample has another Qstep but is left out.
  EXPECT_DOUBLE_EQ(rc_model->x1, (q * 300 + q * 240) / 2);
  EXPECT_EQ(rc_model->x2, 0.0);
}

TEST_F(RcTest, MadFitMatchesLeastSquares) {
  create();
  const double ref[4] = {4.0, 5.0, 3.0, 6.0}, mad[4] = {4.5, 5.2, 3.9, 6.8};
  const int left_out[4] = {0, 0, 0, 0};
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < 4; ++i) {
    rc_model->ref_mad_window[i] = ref[i];
    rc_model->mad_window[i] = mad[i];
    sx += ref[i];
    sy += mad[i];
  }
  // The means are 4.5 and 5.1, and the sums below come to 5 and 4.7, so the line has c1 = 0.94 and
  // c2 = 5.1 - 0.94 * 4.5 = 0.87.
  const double mx = sx / 4, my = sy / 4;
  for (int i = 0; i < 4; ++i) {
    sxx += (ref[i] - mx) * (ref[i] - mx);
    sxy += (ref[i] - mx) * (mad[i] - my);
  }
  estimate_mad_model(rc_model, 4, left_out);
  EXPECT_NEAR(rc_model->c1, sxy / sxx, 1e-12);
  EXPECT_NEAR(rc_model->c2, my - sxy / sxx * mx, 1e-12);
}

TEST_F(RcTest, MadFitWithEqualMadsOrNoReferenceStaysFinite) {
  create();
  const int left_out[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    rc_model->mad_window[i] = 2.0;
    rc_model->ref_mad_window[i] = 1.0 + i;
  }
  estimate_mad_model(rc_model, 3, left_out);
  // Equal MADs fall back to the mean ratio of MAD to reference, (2 + 1 + 0.667) / 3 = 1.222, with
  // no offset.
  EXPECT_DOUBLE_EQ(rc_model->c1, (2.0 / 1 + 2.0 / 2 + 2.0 / 3) / 3);
  EXPECT_EQ(rc_model->c2, 0.0);
  for (int i = 0; i < 3; ++i) {
    rc_model->mad_window[i] = 1.0 + i;
    rc_model->ref_mad_window[i] = 0.0;
  }
  // With all references at zero that ratio would divide by zero. The test asks for finite values
  // and fixes no particular result.
  estimate_mad_model(rc_model, 3, left_out);
  EXPECT_TRUE(std::isfinite(rc_model->c1));
  EXPECT_TRUE(std::isfinite(rc_model->c2));
}

TEST_F(RcTest, TwoSampleWindowLeavesOutTheOlderSample) {
  create();
  plan_rc_gop();
  RcModelState *p = rc_model;
  // An earlier P picture at the same QP with a different rate.
  p->model_qp = 30;
  p->qstep_history[0] = qstep_of_qp(30);
  p->rate_history[0] = 500.0;
  p->coded_p_count = 2;
  p->rd_window_size = 1;
  p->prev_frame_mad = 2.0;
  // A sum of 512 over 256 samples is a MAD of 2.0 for each macroblock and so for the picture.
  for (int i = 0; i < 99; ++i)
    rc_common->MADofMB[i] = 512; // picture MAD 2.0
  rc_common->rc_texture_bits = 800;
  refresh_rd_model(p);
  EXPECT_EQ(p->rd_window_size, 2);
  EXPECT_DOUBLE_EQ(p->mad_pred, 2.0);
  // The rate is stored per unit of MAD: 800 texture bits / 2.0 = 400.
  EXPECT_DOUBLE_EQ(p->rate_window[0], 400.0);
  // Both samples share one Qstep, so the fit is a mean and reveals which samples were kept. The
  // new one alone gives 20 * 400 = 8000, whereas keeping the older one too would give 9000.
  EXPECT_DOUBLE_EQ(p->x1, qstep_of_qp(30) * 400.0);
  EXPECT_EQ(p->x2, 0.0);
}

TEST_F(RcTest, ZeroMadPictureKeepsTheModelFinite) {
  create();
  plan_rc_gop();
  rc_model->coded_p_count = 3;
  rc_model->model_qp = 30;
  rc_common->rc_texture_bits = 1000;
  // The macroblock MADs are still zero after create(), so dividing 1000 texture bits by the
  // picture's MAD has to be guarded.
  refresh_rd_model(rc_model);
  EXPECT_TRUE(std::isfinite(rc_model->x1));
  EXPECT_TRUE(std::isfinite(rc_model->x2));
  EXPECT_TRUE(std::isfinite(rc_model->c1));
}

// ---------------------------------------------------------------------------------------------------
// QP rules

TEST_F(RcTest, ModelQpSolvesTheQuadratic) {
  create();
  struct Case {
    double x1, x2, mad;
    int target;
  } cases[] = {
      {20000, 0, 2.0, 3000}, {10000, 30000, 1.5, 4000}, {5000, -100000, 1.0, 2000}, {8000, 50000, 3.0, 500}};
  for (const Case &c : cases) {
    rc_model->x1 = c.x1;
    rc_model->x2 = c.x2;
    rc_model->mad_pred = c.mad;
    model_qp_for_picture(rc_model, c.target);
    double q;
    // Discriminant of target = mad * (x1 / q + x2 / q^2), solved for q.
    const double d = c.x1 * c.mad * c.x1 * c.mad + 4 * c.x2 * c.mad * c.target;
    // Without a usable positive root the second-order term is dropped. The third row has a
    // negative discriminant and gives q = 5000 / 2000 = 2.5.
    if (c.x2 == 0 || d < 0 || std::sqrt(d) - c.x1 * c.mad <= 0)
      q = c.x1 * c.mad / c.target;
    else
      q = 2 * c.x2 * c.mad / (std::sqrt(d) - c.x1 * c.mad);
    EXPECT_EQ(rc_model->model_qp, qp_of_qstep(static_cast<float>(q)));
  }
  model_qp_for_picture(rc_model, 0);
  // A target of zero bits must give the coarsest QP and not a division by zero.
  EXPECT_EQ(rc_model->model_qp, 51);
}

// With one B picture the tested results never fall below the coarser neighbour: 34 and 28 give 34.
// With several, the QP starts at the older anchor's, adds a step chosen from the difference and
// then the clipped slope f: 30 - 2 - 2 = 26 for anchors 30 and 22.
TEST_F(RcTest, BPictureQpBetweenAnchors) {
  struct Case {
    int b_frames, prev2, prev1, coded_b, qp;
  } cases[] = {
      {1, 28, 30, 0, 31}, {1, 30, 30, 0, 32}, {1, 34, 28, 0, 34},
      {3, 30, 30, 0, 32}, {3, 30, 30, 1, 32}, {3, 30, 24, 0, 30}, // diff -6 = -2L: step 0
      {3, 30, 22, 1, 26}, // c = 2, diff -8 = -2L - 2: step -2, f = clip(-4, -2, 2)
      {2, 20, 26, 1, 24}, // c = 2: step 2, f = clip(6, -2, 2)
  };
  for (const Case &c : cases) {
    input->NumberBFrames = c.b_frames;
    create();
    plan_rc_gop();
    img->slice_type = B_SLICE;
    rc_model->p_qp_prev2 = c.prev2;
    rc_model->p_qp_prev1 = c.prev1;
    rc_model->coded_b_count = c.coded_b;
    EXPECT_EQ(rc_qp_rule_mode0(rc_model, 0), c.qp) << c.prev2 << " " << c.prev1 << " " << c.coded_b;
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, PictureQpRulesPerMode) {
  struct Case {
    int mode, type, anchor_count, p_count_gop, nal_ref, qp;
  } cases[] = {
      {0, I_SLICE, 0, 0, 1, 27}, // gop QP
      {0, P_SLICE, 1, 0, 1, 27}, // first P of the GOP: gop QP
      {1, P_SLICE, 0, 0, 1, 27}, // first picture
      {2, I_SLICE, 5, 2, 1, 33}, // I takes the newest P QP
      {2, B_SLICE, 5, 2, 1, 34}, // max(31, 33) + 2 - 1
      {2, B_SLICE, 5, 2, 0, 35}, // max(31, 33) + 2
      {3, I_SLICE, 0, 0, 1, 27}, // first picture
  };
  for (const Case &c : cases) {
    input->RCUpdateMode = c.mode;
    input->InitialQP = 27;
    input->IntraPeriod = c.mode == 1 ? 1 : 0;
    create();
    img->anchor_count = 0;
    // Planned at anchor 0 so that the GOP takes the initial QP 27. The row's anchor and P count
    // are set afterwards, because planning would reset the count.
    plan_rc_gop();
    img->slice_type = c.type;
    img->anchor_count = c.anchor_count;
    img->nal_reference_idc = c.nal_ref;
    rc_model->p_count_gop = c.p_count_gop;
    rc_model->p_qp_prev2 = 31;
    rc_model->p_qp_prev1 = 33;
    // Called through the function pointer, so the choice of rule for the update mode is tested
    // along with the rule.
    EXPECT_EQ(rc_qp_fn(rc_model, 0), c.qp) << "mode " << c.mode << " type " << c.type;
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, PQpFollowsTheModelWithinTheChangeLimit) {
  struct Case {
    int target, last_qp, qp_min, qp_max;
  } cases[] = {{-10, 30, 0, 51},     {-10, 49, 0, 51},      {100, 30, 0, 51},
               {1000000, 30, 0, 51}, {1000000, 30, 28, 40}, {3000, 30, 0, 51}};
  for (const Case &c : cases) {
    create();
    plan_rc_gop();
    RcModelState *p = rc_model;
    img->anchor_count = 3;
    p->p_count_gop = 2;
    p->target_bits = c.target;
    p->last_qp = c.last_qp;
    p->last_p_x1 = 30000;
    p->last_p_x2 = 0;
    p->last_p_c1 = 1;
    p->last_p_c2 = 0;
    p->mad_history[0] = 2.0;
    p->prev_header_bits = 200;
    img->rc_qp_min = c.qp_min;
    img->rc_qp_max = c.qp_max;
    const int qp = rc_qp_rule_mode0(p, 0);
    int expect;
    // With the budget already overspent the model is not consulted and the QP rises by the full
    // permitted change: 30 gives 34, and 49 gives 53, cut to 51.
    if (c.target < 0) {
      expect = std::min(std::max(c.last_qp + 4, c.qp_min), c.qp_max);
    } else {
      // Header bits come off the target, but texture keeps at least a quarter of a picture's
      // channel share, 533 bits. A target of 100 therefore still gives a positive divisor.
      const int t = std::max(static_cast<int>(64000 / (4 * 30.0)), c.target - 200);
      expect = qp_of_qstep(static_cast<float>(30000 * 2.0 / t));
      expect = std::min(std::max(expect, c.qp_min), c.qp_max);
      // The change limit follows the type bounds. Target 3000 leaves 2800 bits, a step of 21.4 and
      // QP 31, inside 26 to 34. A target of 1000000 asks for QP 0 and stops at 26.
      expect = std::min(std::max(expect, c.last_qp - 4), c.last_qp + 4);
    }
    // Applied once more, since the change limit may have moved the QP outside the type bounds
    // again.
    expect = std::min(std::max(expect, c.qp_min), c.qp_max);
    EXPECT_EQ(qp, expect) << c.target << " " << c.last_qp;
    EXPECT_EQ(p->p_qp_prev1, qp);
    EXPECT_EQ(p->last_qp, qp);
    release_rc_states();
    created_ = false;
  }
}

TEST_F(RcTest, HierarchicalModeBounds) {
  struct Case {
    int hierarchical, level, model_qp, qp;
  } cases[] = {{0, 0, 10, 26}, {0, 0, 45, 36}, {0, 0, 33, 33}, {2, 1, 20, 31}, {2, 1, 34, 33}};
  for (const Case &c : cases) {
    input->RCUpdateMode = 3;
    input->NumberBFrames = 3;
    input->HierarchicalCoding = c.hierarchical;
    create();
    plan_rc_gop();
    GopEntry entries[3] = {};
    entries[0].level = c.level;
    // The rule reads the hierarchy level through this global. It points to a local array, so it is
    // cleared before the array goes out of scope.
    gop_structure = entries;
    img->slice_type = B_SLICE;
    img->anchor_count = 2;
    img->b_picture_index = 1;
    RcModelState *p = rc_model;
    p->p_qp_prev1 = 30;
    p->p_qp_prev2 = 30;
    p->target_bits = -1; // the rule's QP is last_qp + max change
    p->last_qp = c.model_qp - 4;
    const int qp = rc_qp_rule_mode3(p, 0);
    gop_structure = nullptr;
    int expect = c.model_qp - (c.hierarchical ? c.level : 0);
    // Both anchors have QP 30. In a hierarchy the level is subtracted first and the result may not
    // go below 31, while without one the floor is 26. The ceiling is 36 in both cases, so 20 at
    // level 1 ends at 31.
    expect = std::max(expect, c.hierarchical ? 31 : 26);
    expect = std::min(expect, 36);
    EXPECT_EQ(qp, expect);
    EXPECT_EQ(qp, c.qp);
    release_rc_states();
    created_ = false;
  }
}

// ---------------------------------------------------------------------------------------------------
// Basic units

class RcUnits : public RcTest {
protected:
  // The base set-up writes a basic unit of 99, so 11 must follow it and precede create(), which
  // derives the units per picture from it. The fixed mean of 30 and step of 1 are the basis of the
  // limits in the tests below.
  void SetUp() override {
    RcTest::SetUp();
    input->BasicUnit = 11;
    create();
    plan_rc_gop();
    img->rc_basic_unit_mbs = 11;
    p = rc_model;
    p->units_per_picture = 9;
    p->frame_mean_qp = 30;
    p->ddquant = 1;
  }
  RcModelState *p = nullptr;
};

TEST_F(RcUnits, OverspentTargetRaisesTheQp) {
  struct Case {
    int overdue, prev, qp_max, qp;
  } cases[] = {{0, 30, 51, 31}, {1, 30, 51, 32}, {0, 36, 51, 36}, {1, 35, 51, 36}, {1, 30, 31, 31}};
  for (const Case &c : cases) {
    p->overdue = c.overdue;
    p->units_left = 5;
    p->unit_qp_sum = 0;
    img->rc_qp_max = c.qp_max;
    // The QP rises by the unit step, or by one more when the GOP is overdue, up to the picture
    // mean plus 6 and then qp_max. An overdue row with 35 would reach 37 and stops at 36.
    EXPECT_EQ(qp_for_overspent_target(p, 0, c.prev), c.qp) << c.overdue << " " << c.prev;
    // This path has to count the unit and its QP as well, or the picture would never reach its
    // last unit and the mean would be wrong.
    EXPECT_EQ(p->units_left, 4);
    EXPECT_EQ(p->unit_qp_sum, c.qp);
    EXPECT_EQ(p->last_qp, c.overdue ? 30 : c.qp);
  }
}

// Previous-picture unit MADs of zero leave the share's divisor positive and the unit QP finite.
TEST_F(RcUnits, ZeroUnitMadsNeverDivideByZero) {
  for (int i = 0; i < 9; ++i)
    p->BUPFMAD[i] = 0.0;
  p->c1 = 1.0;
  p->c2 = 0.0;
  p->x1 = 40000;
  p->x2 = 0;
  p->units_left = 4;
  p->target_bits = 6000;
  predict_unit_mad(p);
  // Predicted MADs of zero would make the sum of squares zero, and the unit's share of the target
  // is divided by that sum.
  EXPECT_GT(p->unit_mad_sq_sum, 0.0);
  const int qp = model_qp_for_unit(p, 30);
  EXPECT_GE(qp, 29);
  EXPECT_LE(qp, 31);
}

TEST_F(RcUnits, UnitQpFromTheModelWithinItsLimits) {
  struct Case {
    int target, prev, header_est;
    double x1;
  } cases[] = {{6000, 30, 20, 40000},
               {60000, 30, 20, 40000},
               {100, 30, 20, 40000},
               {6000, 25, 50, 80000},
               {2000, 33, 0, 10000}};
  for (int i = 0; i < 9; ++i)
    p->BUPFMAD[i] = 1.0 + 0.25 * i;
  for (const Case &c : cases) {
    p->target_bits = c.target;
    p->unit_header_est = c.header_est;
    p->units_left = 4;
    p->x1 = c.x1;
    p->x2 = 0;
    p->c1 = 1.0;
    p->c2 = 0.0;
    predict_unit_mad(p);
    // With 4 of 9 units left the next one is unit 5, whose predicted MAD is 1 + 0.25 * 5 = 2.25.
    const double m = p->BUPFMAD[5];
    double sq = 0;
    for (int i = 5; i < 9; ++i)
      sq += p->BUPFMAD[i] * p->BUPFMAD[i];
    EXPECT_DOUBLE_EQ(p->mad_pred, m);
    EXPECT_DOUBLE_EQ(p->unit_mad_sq_sum, sq);
    // The unit's share goes by squared MAD over the units still to code: 6000 * 5.0625 / 27.875 is
    // 1089, less 20 header bits is 1069. The second value, 59 bits here, is the least a unit gets.
    const int tunit = std::max(static_cast<int>(c.target * m * m / sq) - c.header_est,
                               static_cast<int>(64000 / (30.0 * 9 * 4)));
    int expect = qp_of_qstep(static_cast<float>(c.x1 * m / tunit));
    // The limits follow in the order the model applies them: one step around the previous unit,
    // then 6 around the picture mean. In the first row the model asks for 43 and the neighbour
    // limit leaves 31.
    expect = std::min(expect, c.prev + 1);
    expect = std::min(expect, 30 + 6);
    expect = std::max(expect, c.prev - 1);
    expect = std::max(expect, 30 - 6);
    EXPECT_EQ(model_qp_for_unit(p, c.prev), expect) << c.target;
    EXPECT_LE(std::abs(p->model_qp - c.prev), 1);
  }
}

TEST_F(RcUnits, NarrowUnitsStayCloserToThePictureMean) {
  input->BasicUnit = 5; // narrower than a macroblock row: mean +- 3
  // A model this large asks for the coarsest QP, so the limits alone decide the results below.
  p->x1 = 1e9;
  p->x2 = 0;
  p->mad_pred = 5.0;
  p->unit_mad_sq_sum = 25.0;
  p->target_bits = 1000;
  EXPECT_EQ(model_qp_for_unit(p, 33), 33);
  EXPECT_EQ(model_qp_for_unit(p, 34), 33);
  input->BasicUnit = 11;
  EXPECT_EQ(model_qp_for_unit(p, 35), 36);
}

TEST_F(RcUnits, PictureWalksItsUnits) {
  // Second GOP so the units follow the model, not the GOP QP.
  rc_common->rc_gop_count = 2;
  img->anchor_count = 4;
  p->p_count_gop = 1;
  p->target_bits = 9000;
  p->units_left = 9;
  p->unit_qp_sum = 0;
  p->last_p_x1 = 30000;
  p->last_p_c1 = 1.0;
  for (int i = 0; i < 9; ++i)
    p->BUPFMAD[i] = 2.0;
  EXPECT_EQ(rc_qp_rule_mode0(p, 0), 30); // first unit: the picture mean
  EXPECT_EQ(p->units_left, 8);
  int sum = 30;
  for (int u = 1; u < 9; ++u) {
    // Bits that coding the previous unit would have reported. The rule reads them to bring the
    // remaining target up to date before it plans the next unit.
    rc_common->rc_unit_texture_bits = 800;
    rc_common->rc_unit_header_bits = 100;
    const int qp = rc_qp_rule_mode0(p, 0);
    EXPECT_GE(qp, 24);
    EXPECT_LE(qp, 36);
    sum += qp;
  }
  EXPECT_EQ(p->units_left, 0);
  EXPECT_EQ(p->unit_qp_sum, sum);
  // After the last unit the rounded mean of the nine QPs becomes the picture's QP, and that mean
  // enters the history instead of the last unit's QP.
  EXPECT_EQ(p->frame_mean_qp, static_cast<int>(sum / 9.0 + 0.5));
  EXPECT_EQ(p->p_qp_prev1, p->frame_mean_qp);
}

} // namespace
} // namespace quelvo
