/*
 * Checks compute_lambda_tables, which fills the mode, motion, fixed-point motion and
 * context-factor tables of img from the settings in input. The fixture points img at a scratch
 * state, keeps a copy of the settings, and allocates the tables so that they can be indexed by
 * negative QPs. A test changes a few settings, calls the function and compares single entries with
 * values worked out from the formula. Tests for higher bit depths must allocate again before
 * computing, since the table range depends on the QP offset.
 */
#include "picture/lambda.h"

#include <gtest/gtest.h>

#include <cmath>

#include "configfile.h"
#include "control/memalloc.h"
#include "global.h"
#include "picture/gop.h"

namespace quelvo {
namespace {

// First dimension of every table: one row for each of the six weights set in SetUp.
constexpr int kKinds = 6;

// Lambda tables of a scratch img for one bit depth, released at the end of the test.
class LambdaTest : public testing::Test {
protected:
  void SetUp() override {
    saved_img_ = img;
    // The settings are overwritten in place, so they are kept as a copy, whereas for img the
    // pointer is enough.
    saved_input_ = *input;
    img = &state_;
    *input = ConfigParams{};
    input->LambdaWeightPslice = 0.68;
    input->LambdaWeightBslice = 2;
    input->LambdaWeightIslice = 0.65;
    input->LambdaWeightSPslice = 1.5;
    input->LambdaWeightSIslice = 0.65;
    input->LambdaWeightRefBslice = 1.5;
    // One value for all fixed lambdas, unlike any weight above, so a result of 0.1 shows that the
    // fixed settings were used.
    input->FixedLambdaPslice = input->FixedLambdaBslice = input->FixedLambdaIslice = 0.1;
    input->FixedLambdaSPslice = input->FixedLambdaSIslice = input->FixedLambdaRefBslice = 0.1;
    input->MEDistortionHPel = input->MEDistortionQPel = 2;
    allocate(0);
  }
  void TearDown() override {
    release();
    img = saved_img_;
    *input = saved_input_;
    // A test may have pointed this at its own table, so later tests must not find it set.
    gop_structure = nullptr;
  }
  // The old tables are released before the offset changes, because release() derives their
  // dimensions from it. An offset of 12 gives 64 QPs, from -12 to 51.
  void allocate(int bd_offset) {
    if (allocated_)
      release();
    state_.QpBdOffsetY = bd_offset;
    int qps = 52 + bd_offset;
    get_mem2Ddb_offset(&state_.lambda_mode, kKinds, qps, bd_offset);
    get_mem2Ddb_offset(&state_.lambda_ctx_factor, kKinds, qps, bd_offset);
    get_mem3Ddb_offset(&state_.lambda_motion, kKinds, qps, 3, bd_offset);
    get_mem3Dint_offset(&state_.lambda_motion_fp, kKinds, qps, 3, bd_offset);
    allocated_ = true;
  }
  // Must see the same QpBdOffsetY as the matching allocate(), so a test must not change that field
  // by hand.
  void release() {
    int qps = 52 + state_.QpBdOffsetY;
    free_mem2Ddb_offset(state_.lambda_mode, state_.QpBdOffsetY);
    free_mem2Ddb_offset(state_.lambda_ctx_factor, state_.QpBdOffsetY);
    free_mem3Ddb_offset(state_.lambda_motion, kKinds, qps, state_.QpBdOffsetY);
    free_mem3Dint_offset(state_.lambda_motion_fp, kKinds, qps, state_.QpBdOffsetY);
    allocated_ = false;
  }

  PictureCodingState state_{};
  PictureCodingState *saved_img_ = nullptr;
  ConfigParams saved_input_{};
  bool allocated_ = false;
};

TEST_F(LambdaTest, LowComplexityUsesTheQpTable) {
  input->RDOptimization = 0;
  input->MEDistortionFPel = 1; // squared error at full samples squares the motion multiplier
  compute_lambda_tables();
  for (int k = 0; k < kKinds; ++k) {
    EXPECT_EQ(img->lambda_mode[k][0], 1.0);
    EXPECT_EQ(img->lambda_mode[k][12], 1.0);
    EXPECT_EQ(img->lambda_mode[k][13], 1.0);
    EXPECT_EQ(img->lambda_mode[k][51], 91.0);
    // Only index 0, the full-sample multiplier, is squared, to 8281. The half-sample one stays at
    // 91 because SetUp leaves its distortion setting at 2.
    EXPECT_EQ(img->lambda_motion[k][51][0], 91.0 * 91.0);
    EXPECT_EQ(img->lambda_motion[k][51][1], 91.0);
    // The integer table holds the multiplier with 16 fractional bits.
    EXPECT_EQ(img->lambda_motion_fp[k][51][2], 91 * 65536);
  }
}

TEST_F(LambdaTest, RdFormulaBranch) {
  // One set of inputs with the expected mode lambda and full-sample motion multiplier, the latter
  // being the square root of the former.
  struct Row {
    int hpel, qpel, frame_skip, kind, qp;
    double mode, motion_full;
  };
  // At QP 12 the power of two is 1, which leaves 0.85 alone; QP 24 brings a factor of 16 and QP 36
  // one of 256.
  const double s85 = std::sqrt(0.85);
  const Row rows[] = {
      {2, 2, 0, P_SLICE, 12, 0.85, s85},
      {0, 2, 0, P_SLICE, 12, 0.85 * 0.95, std::sqrt(0.85 * 0.95)},
      {2, 2, 10, P_SLICE, 12, 0.85 * 0.5, std::sqrt(0.85 * 0.5)},    // a = 0.5 halves non-B kinds
      {2, 2, 20, I_SLICE, 24, 0.85 * 16 * 0.5, std::sqrt(0.85 * 8)}, // a stays at 0.5
      {2, 2, 10, B_SLICE, 12, 0.85 * 4, std::sqrt(0.85 * 4)},        // B is not scaled by 1 - a
      {2, 2, 0, kLambdaKindRefB, 12, 0.85 * 4 * 0.8, std::sqrt(0.85 * 4 * 0.8)},
      {2, 2, 0, SP_SLICE, 36, 0.85 * 256 * 2, std::sqrt(0.85 * 256 * 2)}, // f = clip(1.4, 3, 24 / 12)
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " qp " << r.qp << " hpel " << r.hpel);
    input->RDOptimization = 1;
    input->MEDistortionHPel = r.hpel;
    input->MEDistortionQPel = r.qpel;
    input->FrameSkip = r.frame_skip;
    compute_lambda_tables();
    EXPECT_DOUBLE_EQ(img->lambda_mode[r.kind][r.qp], r.mode);
    EXPECT_DOUBLE_EQ(img->lambda_motion[r.kind][r.qp][0], r.motion_full);
    // Adding 0.5 before the cast rounds to nearest: the root of 0.85 times 65536 is about 60421.2
    // and gives 60421.
    EXPECT_EQ(img->lambda_motion_fp[r.kind][r.qp][0], static_cast<int>(r.motion_full * 65536 + 0.5));
  }
}

TEST_F(LambdaTest, HierarchicalReferenceBNeverBelowSixTenths) {
  static GopEntry gop[4] = {{1, 1, 1, 30, 3}, {1, 0, 0, 30, 0}, {1, 2, 1, 30, 1}, {1, 3, 0, 30, 0}};
  gop_structure = gop;
  input->RDOptimization = 1;
  input->HierarchicalCoding = 2;
  input->NumberBFrames = 4;
  // b_picture_index counts from 1 while the table starts at 0, hence idx - 1 below.
  for (int idx = 1; idx <= 3; ++idx) {
    img->b_picture_index = idx;
    compute_lambda_tables();
    // The reduction is capped at 0.4: level 1 gives a factor of 0.8, level 3 would give 0.4 but
    // stays at 0.6.
    double g = 1.0 - std::fmin(0.4, 0.2 * gop[idx - 1].level);
    EXPECT_DOUBLE_EQ(img->lambda_mode[kLambdaKindRefB][30], img->lambda_mode[B_SLICE][30] * g);
    // The small margin absorbs rounding when the factor is exactly 0.6.
    EXPECT_GE(img->lambda_mode[kLambdaKindRefB][30], 0.6 * img->lambda_mode[B_SLICE][30] - 1e-12);
  }
}

TEST_F(LambdaTest, HighBitDepthAndExplicitParameters) {
  allocate(12);
  input->RDOptimization = 1;
  input->UseExplicitLambdaParams = 2;
  input->CtxAdptLagrangeMult = 1;
  compute_lambda_tables();
  // Explicit mode 2 takes the fixed lambda whatever the QP, so both ends of the range hold 0.1.
  EXPECT_DOUBLE_EQ(img->lambda_mode[P_SLICE][-12], 0.1);
  EXPECT_DOUBLE_EQ(img->lambda_mode[kLambdaKindRefB][51], 0.1);
  // The context factor is filled even in the explicit branch, from the quarter-sample multiplier.
  EXPECT_DOUBLE_EQ(img->lambda_ctx_factor[P_SLICE][40], std::log2(1 + img->lambda_motion[P_SLICE][36][2]));
  EXPECT_DOUBLE_EQ(img->lambda_ctx_factor[P_SLICE][-12], std::log2(1 + img->lambda_motion[P_SLICE][0][2]));
  input->RDOptimization = 0;
  input->UseExplicitLambdaParams = 1;
  compute_lambda_tables();
  // Explicit mode 1 uses the weights instead. At QP 0 the power is 1, leaving the root of the
  // I-slice weight 0.65, about 0.806.
  EXPECT_DOUBLE_EQ(img->lambda_mode[I_SLICE][0], std::sqrt(std::pow(2.0, 0 / 3.0) * 0.65));
}

TEST_F(LambdaTest, ContextFactorOfNegativeQpReadsFilledMultipliers) {
  // Low-complexity branch at 10 bits: QP -12 takes the multiplier of QP 0, which is written after it.
  allocate(12);
  input->RDOptimization = 0;
  input->CtxAdptLagrangeMult = 1;
  compute_lambda_tables();
  for (int k = 0; k < kKinds; ++k) {
    // Without this check an unfilled multiplier of 0 would go unnoticed, since log2(1 + 0) = 0
    // equals a factor computed from that same 0.
    EXPECT_GT(img->lambda_motion[k][0][2], 0.0);
    EXPECT_DOUBLE_EQ(img->lambda_ctx_factor[k][-12], std::log2(1 + img->lambda_motion[k][0][2]));
  }
}

} // namespace
} // namespace quelvo
