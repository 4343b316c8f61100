// Decision routine installation, the RD cost of intra candidates (I16MB, I_PCM), tie and lossless rules,
// best-mode save and restore, the macroblock distortion and the mode enables.
#include "decision/error_robust.h"
#include "decision/fast_decision.h"
#include "decision/intra16.h"
#include "decision/mode_decision.h"
#include "decision_fixture.h"
#include "refbuf/subsample.h"

#include <string>

namespace quelvo {
namespace {

// tq_luma16x16 stand-in: reconstruction = source + shim.i16_recon_delta.
int recon_with_delta(MacroblockRecord *, int, int) {
  // Each sample is off by the same delta, so a trial's luma distortion is exactly 256 x delta x
  // delta, for example 1024 for delta 2. The tests rely on this to state exact costs.
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x + i] =
          imgpel(imgY_org[img->org_pel_y + j][img->org_pel_x + i] + shim.i16_recon_delta);
  return shim.i16_cbp;
}

// Replaces the luma transform with a stub of known distortion, while the trial functions, the
// distortion and the best-mode bookkeeping are the real ones. Rates come from the shim's bit
// counts per macroblock type, so each expected cost can be worked out as distortion + lambda x
// bits.
class RdDecisionTest : public DecisionFixture {
protected:
  void SetUp() override {
    DecisionFixture::SetUp();
    tq_luma16x16_fn = recon_with_delta;
    mb_distortion_fn = mb_weighted_sse;
    // The source samples lie between 60 and 123, so adding the deltas used with this pattern, at
    // most 10, never wraps an 8-bit sample. The varying pattern also exposes samples put back at
    // the wrong position.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        imgY_org[y][x] = imgpel(60 + ((x * 7 + y * 3) & 63));
  }
  ModeDecisionParams params(double lambda) {
    ModeDecisionParams p{};
    p.md_lambda = lambda;
    p.mode_enabled[I16MB] = p.mode_enabled[IPCM] = 1;
    return p;
  }
};

TEST_F(RdDecisionTest, DecisionRoutineFollowsRdOptimization) {
  // The fixture already holds a trial coding state, and alloc_rd_work_buffers sets up
  // cs_mode_trial itself, so the old one is freed first. After free_rd_work_buffers a new one is
  // created to leave the fixture with a state again. The other tests that allocate the work
  // buffers follow the same order.
  free_coding_state(cs_mode_trial);
  // Values outside 0 to 3, here 4 and -1, select the same routine as 1.
  const struct {
    int rdo;
    MbModeDecisionFn fn;
  } cases[] = {{0, choose_mb_mode_low},      {1, choose_mb_mode_rdo_high}, {2, choose_mb_mode_rdo_fast},
               {3, choose_mb_mode_rdo_loss}, {4, choose_mb_mode_rdo_high}, {-1, choose_mb_mode_rdo_high}};
  for (const auto &c : cases) {
    input->RDOptimization = c.rdo;
    input->CtxAdptLagrangeMult = 1;
    // Both globals start at values other than the expected 512 and 1, so the checks below show
    // that the allocation call itself sets them.
    predicted_mb_cost = 0;
    lambda_scale = 7;
    alloc_rd_work_buffers();
    EXPECT_EQ(c.fn, mb_mode_decision_fn) << "RDOptimization " << c.rdo;
    EXPECT_EQ(mb_weighted_sse, mb_distortion_fn);
    EXPECT_EQ(512, predicted_mb_cost);
    EXPECT_EQ(1, lambda_scale);
    EXPECT_NE(nullptr, cs_mode_trial);
    EXPECT_NE(nullptr, cs_mb_start);
    EXPECT_NE(nullptr, cs_block8x8);
    free_rd_work_buffers();
  }
  cs_mode_trial = init_coding_state();
}

TEST_F(RdDecisionTest, CheaperCandidateWinsAndIsPutBack) {
  free_coding_state(cs_mode_trial);
  alloc_rd_work_buffers();
  shim.mb_layer_bits_by_type[I16MB] = 100;
  shim.mb_layer_bits_by_type[IPCM] = 3000;
  // With lambda 1, I16MB costs 1024 + 100 = 1124 at delta 2 and beats the 3000 bits of I_PCM. At
  // delta 10 it costs 25600 + 100 = 25700 and loses.
  const struct {
    int delta;
    int expect;
  } cases[] = {{2, I16MB}, {10, IPCM}};
  for (const auto &c : cases) {
    MacroblockRecord *mb = start_mb(0);
    fill_recon(0);
    shim.i16_recon_delta = c.delta;
    double cost = 1e30, rate = 0;
    short early = 0;
    save_coding_state(mb, cs_mode_trial);
    for (int mode : {I16MB, IPCM})
      rd_decide_with_transform_size(mode, mb, params(1.0), &cost, &rate, 0, 0, &early);
    EXPECT_EQ(c.expect, best_mode);
    const double d16 = 256.0 * c.delta * c.delta;
    EXPECT_EQ(std::min(d16 + 100, 3000.0), cost);
    // I_PCM is tried last, so at delta 2 the I16MB type and reconstruction have to come back from
    // the saved best mode, not from whatever the last trial left in the picture.
    restore_best_mb_parameters(mb);
    EXPECT_EQ(c.expect, mb->mb_type);
    const int expect_delta = c.expect == IPCM ? 0 : c.delta;
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(imgY_org[j][i] + expect_delta, enc_cur_picture->luma_plane[j][i]);
    // Intra 4x4 modes read DC after any winner other than I4MB and I8MB.
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(2, mb->intra4x4_modes[k]);
    EXPECT_EQ(2, img->intra4x4_mode_map[0][0]);
  }
  free_rd_work_buffers();
  cs_mode_trial = init_coding_state();
}

TEST_F(RdDecisionTest, EqualCostKeepsTheEarlierModeAndZeroRateCountsHalfABit) {
  free_coding_state(cs_mode_trial);
  alloc_rd_work_buffers();
  MacroblockRecord *mb = start_mb(0);
  shim.i16_recon_delta = 0;
  shim.mb_layer_bits_by_type[I16MB] = 0;
  shim.mb_layer_bits_by_type[IPCM] = 0;
  double cost = 1e30, rate = 0;
  short early = 0;
  for (int mode : {I16MB, IPCM})
    rd_decide_with_transform_size(mode, mb, params(4.0), &cost, &rate, 0, 0, &early);
  EXPECT_EQ(I16MB, best_mode);
  // No distortion and no bits gives 4.0 x 0.5 = 2.0 for I16MB. I_PCM, tried second, cannot get
  // below that, and a candidate must be strictly cheaper to replace the best.
  EXPECT_EQ(2.0, cost);
  free_rd_work_buffers();
  cs_mode_trial = init_coding_state();
}

TEST_F(RdDecisionTest, LosslessMacroblockRefusesAnyDistortion) {
  free_coding_state(cs_mode_trial);
  alloc_rd_work_buffers();
  MacroblockRecord *mb = start_mb(0);
  // The macroblock counts as lossless through this flag together with the zero scaled QP set on
  // the next line.
  img->lossless_qpprime_y_zero_flag = 1;
  mb->scaled_qp[0] = 0;
  shim.i16_recon_delta = 1;
  shim.mb_layer_bits_by_type[I16MB] = 10;
  shim.mb_layer_bits_by_type[IPCM] = 3000;
  double cost = 1e30, rate = 0;
  // By cost alone this trial would win, with 256 + 10 = 266 against 1e30. It is refused because
  // its distortion is not zero, and the caller's cost must stay untouched. I_PCM reproduces the
  // source exactly and is accepted at its 3000 bits.
  EXPECT_EQ(0, rd_cost_macroblock_mode(mb, 1.0, I16MB, &cost, &rate, 0));
  EXPECT_EQ(1e30, cost);
  EXPECT_EQ(1, rd_cost_macroblock_mode(mb, 1.0, IPCM, &cost, &rate, 0));
  EXPECT_EQ(3000.0, cost);
  free_rd_work_buffers();
  cs_mode_trial = init_coding_state();
}

TEST_F(RdDecisionTest, TrialWriteIsUndoneAndI16TypeOffsetIsSet) {
  free_coding_state(cs_mode_trial);
  alloc_rd_work_buffers();
  MacroblockRecord *mb = start_mb(0);
  shim.mb_layer_bits_by_type[I16MB] = 37;
  shim.i16_mode = 1;
  shim.i16_cbp = 15;
  // A copy by value, so it keeps the write position from before the trial while stream_ itself is
  // written and rolled back.
  const BitstreamRecord before = stream_;
  double cost = 1e30, rate = 0;
  ASSERT_EQ(1, rd_cost_macroblock_mode(mb, 1.0, I16MB, &cost, &rate, 0));
  EXPECT_EQ(1, shim.mb_layer_calls);
  EXPECT_EQ(before.byte_pos, stream_.byte_pos);
  EXPECT_EQ(before.bits_to_go, stream_.bits_to_go);
  EXPECT_EQ(1, best_i16_mode);
  // The offset is 1 + mode + 12 for coded luma AC, with no chroma part: 1 + 1 + 12 = 14.
  EXPECT_EQ(1 + 13, img->intra16_type_offset);
  free_rd_work_buffers();
  cs_mode_trial = init_coding_state();
}

TEST_F(RdDecisionTest, TrialWhoseCostCannotBeatTheBestIsWrittenOnlyWithCavlc) {
  // I16MB: reconstruction = source + 1, distortion 256; lambda 2: the least rate (half a bit) costs 1.
  // I_PCM (4:0:0, 8 bits): no distortion, the least rate is its 2048 sample bits, costing 4096.
  const struct {
    int mode, symbol_mode, layer_bits;
    double best;
    bool written, wins;
    double cost_after;
  } cases[] = {
      {I16MB, 1, 0, 257.0, false, false, 257.0}, // 256 + 1 reaches the best cost: loses unwritten
      {I16MB, 1, 0, 256.5, false, false, 256.5},
      {I16MB, 1, 0, 257.5, true, true, 257.0}, // could win: written, and at rate 0 it does
      {I16MB, 0, 0, 257.0, true, false, 257.0}, // CAVLC trials are always written
      {IPCM, 1, 2100, 4096.0, false, false, 4096.0},
      {IPCM, 1, 2100, 4300.0, true, true, 4200.0},
      {IPCM, 1, 2200, 4300.0, true, false, 4300.0},
  };
  for (const auto &c : cases) {
    // The symbol mode is fixed when the fixture is built, so each case rebuilds it, then installs
    // the hooks and replaces the trial state again.
    release();
    build(2, 2, c.symbol_mode, 8);
    tq_luma16x16_fn = recon_with_delta;
    mb_distortion_fn = mb_weighted_sse;
    free_coding_state(cs_mode_trial);
    alloc_rd_work_buffers();
    MacroblockRecord *mb = start_mb(0);
    shim.i16_recon_delta = 1;
    shim.mb_layer_bits_by_type[c.mode] = c.layer_bits;
    shim.mb_layer_calls = 0;
    double cost = c.best, rate = 0;
    // The two written I_PCM cases differ only in their real rate: 2100 bits cost 4200 and beat
    // 4300, while 2200 bits cost 4400 and lose. The lower bound of 4096 lets both be written.
    const int won = rd_cost_macroblock_mode(mb, 2.0, c.mode, &cost, &rate, 0);
    const std::string what = "mode " + std::to_string(c.mode) + ", symbol mode " +
                             std::to_string(c.symbol_mode) + ", best " + std::to_string(c.best);
    EXPECT_EQ(c.written ? 1 : 0, shim.mb_layer_calls) << what;
    EXPECT_EQ(c.wins ? 1 : 0, won) << what;
    EXPECT_EQ(c.cost_after, cost) << what;
    free_rd_work_buffers();
    cs_mode_trial = init_coding_state();
  }
}

TEST_F(RdDecisionTest, IpcmTrialCopiesTheSourceAndFillsTheCoefficientCounts) {
  release();
  build(2, 2, 1, 8, 1);
  // Macroblock 3 is the lower right one of the 2x2 picture, at luma (16, 16) and chroma (8, 8).
  // The zeros expected elsewhere show that the copy stays inside the macroblock.
  MacroblockRecord *mb = start_mb(3);
  for (int uv = 0; uv < 2; ++uv)
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        imgUV_org[uv][j][i] = imgpel(10 * uv + i + j);
  fill_source(77);
  code_ipcm_trial(mb);
  for (int j = 0; j < 32; ++j)
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ((i >= 16 && j >= 16) ? 77 : 0, enc_cur_picture->luma_plane[j][i]) << i << "," << j;
  for (int uv = 0; uv < 2; ++uv)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(imgUV_org[uv][8 + j][8 + i], enc_cur_picture->chroma_planes[uv][8 + j][8 + i]);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) {
      // I_PCM blocks count as having 16 coefficients when CAVLC derives the context of
      // neighbouring blocks. The entries of macroblock 2 must stay at zero.
      EXPECT_EQ(16, img->total_coeff_table[3][r][c]);
      EXPECT_EQ(0, img->total_coeff_table[2][r][c]);
    }
}

TEST_F(RdDecisionTest, WeightedDistortionWeighsThePlanes) {
  release();
  build(1, 1, 1, 8, 1);
  start_mb(0);
  fill_source(10);
  fill_recon(7); // luma SSE 256 x 9
  for (int uv = 0; uv < 2; ++uv)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        imgUV_org[uv][j][i] = imgpel(5);
        enc_cur_picture->chroma_planes[uv][j][i] = imgpel(uv == 0 ? 3 : 4); // 64 x 4 and 64 x 1
      }
  // The plane errors are 2304, 256 and 64. The last case gives 1.1 x 2304 = 2534.4, which must
  // come out as the integer 2534.
  const struct {
    double wy, wcb, wcr;
    int64_t expect;
  } cases[] = {{1, 1, 1, 2304 + 256 + 64}, {1, 0, 0, 2304}, {0.5, 2, 3, 1152 + 512 + 192}, {1.1, 0, 0, 2534}};
  for (const auto &c : cases) {
    input->WeightY = c.wy;
    input->WeightCb = c.wcb;
    input->WeightCr = c.wcr;
    EXPECT_EQ(c.expect, mb_weighted_sse(&img->mb_data[0]));
  }
}

TEST_F(RdDecisionTest, IntraSliceEnablesOnlyIntraModes) {
  double lambda_row[80] = {}, *lambda_kinds[6];
  double motion_row[80][3] = {}, *motion_rows[80], **motion_kinds[6];
  int motion_fp_row[80][3] = {}, *motion_fp_rows[80], **motion_fp_kinds[6];
  for (int q = 0; q < 80; ++q) {
    // Each lambda equals its QP and all six kinds share the row, so the md_lambda of 28.0 checked
    // below shows that the entry for current_qp was read, whichever kind was used.
    lambda_row[q] = q;
    motion_rows[q] = motion_row[q];
    motion_fp_rows[q] = motion_fp_row[q];
  }
  for (int k = 0; k < 6; ++k) {
    lambda_kinds[k] = lambda_row;
    motion_kinds[k] = motion_rows;
    motion_fp_kinds[k] = motion_fp_rows;
  }
  img->lambda_mode = lambda_kinds;
  img->lambda_motion = motion_kinds;
  img->lambda_motion_fp = motion_fp_kinds;
  img->current_qp = 28;
  // Mode 14 follows EnableIPCM. Mode 13 needs a non-zero Transform8x8Mode, and mode 9 drops out
  // when it is 2.
  const struct {
    int t8, ipcm;
    std::vector<int> enabled;
  } cases[] = {{0, 0, {9, 10}}, {1, 1, {9, 10, 13, 14}}, {2, 0, {10, 13}}, {2, 1, {10, 13, 14}}};
  for (const auto &c : cases) {
    input->Transform8x8Mode = c.t8;
    input->EnableIPCM = c.ipcm;
    // The inter searches are switched on to show that an intra slice still leaves the inter modes
    // disabled.
    input->PSliceSkip = input->PSliceSearch16x16 = input->PSliceSearch8x8 = 1;
    MacroblockRecord *mb = start_mb(0);
    ModeDecisionParams p{};
    set_mb_mode_enables(mb, &p, mb_is_intra(mb), 0);
    std::vector<int> got;
    for (int m = 0; m < 15; ++m)
      if (p.mode_enabled[m])
        got.push_back(m);
    EXPECT_EQ(c.enabled, got) << "Transform8x8Mode " << c.t8;
    EXPECT_EQ(28.0, p.md_lambda);
  }
}

TEST(Intra16x16TypeCode, FollowsTheIntraMbTypeTable) {
  // The code is 1 + mode + 4 x chroma pattern, plus 12 when luma is coded. Pattern 15 with chroma
  // 2 and mode 3 gives 1 + 3 + 8 + 12 = 24.
  const struct {
    int cbp, mode, expect;
  } cases[] = {{0, 2, 3},   {15 | (2 << 4), 0, 21}, {0, 0, 1}, {1 << 4, 3, 8},
               {15, 3, 16}, {15 | (2 << 4), 3, 24}};
  for (const auto &c : cases)
    EXPECT_EQ(c.expect, intra16x16_mb_type_code(c.cbp, c.mode)) << c.cbp << " " << c.mode;
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// Runs real rate-distortion trials in a CAVLC P slice, where the pending skip run affects the
// rate. The reference picture and the source are both flat at 90, so skip prediction has no
// distortion and the cost at lambda 1 is the rate alone.
class CavlcRunRateTest : public DecisionFixture {
protected:
  void SetUp() override {
    build(2, 2, 0, 8);
    img->slice_type = P_SLICE;
    mb_distortion_fn = mb_weighted_sse;
    // One reference picture, flat at the source level, for the skip prediction.
    ref_ = alloc_storable_picture(FRAME, 32, 32, 0, 0);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        ref_->luma_plane[y][x] = 90;
    UnifiedOneForthPixPicture(ref_);
    // The prediction reads the reference through these current-plane pointers, so they are set
    // once the sub-pel planes have been built.
    ref_->cur_plane_samples = ref_->luma_plane;
    ref_->cur_plane_sub_pel = ref_->imgY_sub;
    saved_list_ = listX[0];
    saved_size_ = list_size[0];
    list_[0] = ref_;
    listX[0] = list_;
    list_size[0] = 1;
  }
  void TearDown() override {
    // The global list must stop pointing at list_, a member of this fixture, and at ref_ before
    // the picture is released. The base class tears down last.
    listX[0] = saved_list_;
    list_size[0] = saved_size_;
    release_storable_picture(ref_);
    DecisionFixture::TearDown();
  }
  StorablePictureRecord *ref_ = nullptr, *list_[1] = {}, **saved_list_ = nullptr;
  int saved_size_ = 0;
};

TEST_F(CavlcRunRateTest, CodedRateExcludesTheRunPrefixAndSkipRateIsTheRunGrowth) {
  const struct {
    int mode, run, layer_bits;
    double expect_cost; // lambda 1, no distortion
  } cases[] = {
      {IPCM, 3, 400, 400 - 5},                         // ue(3) is 5 bits long
      {IPCM, 0, 400, 400 - 1}, {SKIP_MB, 2, 0, 5 - 3}, // ue(3) - ue(2)
      {SKIP_MB, 0, 0, 3 - 1},                          // ue(1) - ue(0)
      {SKIP_MB, 3, 0, 0.5},                            // ue(4) - ue(3) = 0: half a bit
  };
  for (const auto &c : cases) {
    MacroblockRecord *mb = start_mb(1);
    fill_source(90);
    fill_recon(90);
    shim.mb_layer_bits_by_type[c.mode] = c.layer_bits;
    img->pending_skip_run = c.run;
    double cost = 1e30, rate = 0;
    ASSERT_EQ(1, rd_cost_macroblock_mode(mb, 1.0, c.mode, &cost, &rate, 0)) << c.mode << " " << c.run;
    EXPECT_EQ(c.expect_cost, cost) << c.mode << " run " << c.run;
    // The trial may change the run while measuring its rate, but must leave it as found, since
    // later candidates are measured from the same run.
    EXPECT_EQ(c.run, img->pending_skip_run);
  }
}

// The length is 2 x floor(log2(v + 1)) + 1. The last two values straddle a step: 65534 + 1 is
// still below 2^16 and gives 31, while 65535 + 1 reaches it and gives 33.
TEST(UeCodeLength, MatchesTheExpGolombLengths) {
  const int expect[] = {1, 3, 3, 5, 5, 5, 5, 7, 7};
  for (int v = 0; v < 9; ++v)
    EXPECT_EQ(expect[v], ue_code_length(v)) << v;
  EXPECT_EQ(31, ue_code_length(65534));
  EXPECT_EQ(33, ue_code_length(65535));
}

} // namespace
} // namespace quelvo
