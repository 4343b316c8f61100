/*
 * Checks how CABAC contexts get their starting states and how a slice gets its starting model. The
 * first tests pin the (m, n, QP) formula with literal numbers, then reuse it through expected() to
 * check which ctxIdx a sampled slot is loaded from. The fixture tests drive the globals img and
 * input: they set a slice position, load contexts as if coding had adapted them, let
 * record_slice_cabac_model() store the best fitting model, and read it back through
 * pick_cabac_model_for_slice() in img->cabac_init_idc. A record must exist before a pick can see
 * it.
 */
#include "cabac/cabac_contexts.h"

#include <gtest/gtest.h>

#include "cabac/cabac_tables.h"
#include "configfile.h"
#include "global.h"
#include "picture/slice.h"

namespace quelvo {
namespace {

struct MnCase {
  int m, n, qp;
  int state, mps;
};

// The shift rounds towards minus infinity: (-28, 127) at QP 51 gives -1428 >> 4 = -90, so pre is
// 37 and the state 26 with MPS 0. (100, 100) at QP 51 gives 418, which clips to 126, hence state
// 62 with MPS 1.
TEST(CabacContexts, StateFromMn) {
  // pre = clip(1, 126, ((max(qp, 0) * m) >> 4) + n); pre <= 63: state 63 - pre, MPS 0; else pre - 64, MPS 1.
  const MnCase cases[] = {{0, 64, 26, 0, 1},     {0, 63, 26, 0, 0},     {0, 127, 30, 62, 1},
                          {0, 0, 30, 62, 0},     {-28, 127, 51, 26, 0}, {20, -15, 0, 62, 0},
                          {20, -15, 51, 15, 0},  {20, -15, -12, 62, 0}, {-30, 127, -6, 62, 1},
                          {100, 100, 51, 62, 1}, {-100, 0, 51, 62, 0},  {2, 54, 26, 6, 0},
                          {-6, 93, 12, 24, 1},   {0, 65, 51, 1, 1}};
  for (const MnCase &c : cases) {
    // The usage count starts at 7 so that the reset to 0 checked below is visible.
    ContextVariable v{7, 0, 0};
    context_from_mn_at_qp(&v, {c.m, c.n}, c.qp);
    EXPECT_EQ(v.pStateIdx, c.state) << c.m << " " << c.n << " " << c.qp;
    EXPECT_EQ(v.valMPS, c.mps) << c.m << " " << c.n << " " << c.qp;
    EXPECT_EQ(v.usage_count, 0);
  }
}

// Goes through the same formula as the code under test, so a mismatch in a slot test points to a
// wrong table row, model or QP rather than to the arithmetic.
ContextVariable expected(int ctx_idx, int model, int qp) {
  ContextVariable v{};
  context_from_mn_at_qp(&v, {cabac_init_mn[ctx_idx][model][0], cabac_init_mn[ctx_idx][model][1]}, qp);
  return v;
}

void expect_ctx(const ContextVariable &got, int ctx_idx, int model, int qp, const char *what) {
  const ContextVariable want = expected(ctx_idx, model, qp);
  EXPECT_EQ(got.pStateIdx, want.pStateIdx) << what << " ctxIdx " << ctx_idx << " model " << model;
  EXPECT_EQ(got.valMPS, want.valMPS) << what << " ctxIdx " << ctx_idx << " model " << model;
}

TEST(CabacContexts, SlotsTakeTheirStandardContexts) {
  MotionInfoContextSet m{};
  TextureInfoContextSet t{};
  for (int idc = 0; idc < 3; ++idc) {
    for (int qp : {0, 22, 51}) {
      init_motion_contexts(&m, P_SLICE, idc, qp);
      init_texture_contexts(&t, B_SLICE, idc, qp);
      // Model 0 is the one intra slices load, so cabac_init_idc 0 to 2 stands for models 1 to 3.
      const int model = idc + 1;
      expect_ctx(m.mb_type_contexts[1][0], 11, model, qp, "P skip");
      expect_ctx(m.mb_type_contexts[1][10], 20, model, qp, "P mb_type");
      expect_ctx(m.mb_type_contexts[2][0], 27, model, qp, "B mb_type");
      expect_ctx(m.mb_type_contexts[2][6], 32, model, qp, "B mb_type");
      // The skip context 26 sits in slot 9 while slot 0 holds 27, so slot order in this row is not
      // ctxIdx order.
      expect_ctx(m.mb_type_contexts[2][9], 26, model, qp, "B skip");
      expect_ctx(m.sub_mb_type_contexts[0][4], 23, model, qp, "P sub");
      expect_ctx(m.sub_mb_type_contexts[1][3], 39, model, qp, "B sub");
      // Slots cannot be computed as a base plus an offset here: row 0 holds 42 and 47, while row 1
      // holds 46 and 53.
      expect_ctx(m.mvd_contexts[0][3], 42, model, qp, "mvd");
      expect_ctx(m.mvd_contexts[0][5], 47, model, qp, "mvd");
      expect_ctx(m.mvd_contexts[1][3], 46, model, qp, "mvd");
      expect_ctx(m.mvd_contexts[1][8], 53, model, qp, "mvd");
      expect_ctx(m.ref_idx_contexts[0][5], 59, model, qp, "ref");
      expect_ctx(m.delta_qp_contexts[3], 63, model, qp, "dquant");
      expect_ctx(m.field_flag_contexts[2], 72, model, qp, "field");
      expect_ctx(m.transform_size_contexts[2], 401, model, qp, "8x8");
      expect_ctx(t.intra_pred_contexts[1], 69, model, qp, "rem");
      expect_ctx(t.chroma_pred_contexts[3], 67, model, qp, "chroma");
      expect_ctx(t.cbp_contexts[2][3], 84, model, qp, "cbp");
      expect_ctx(t.coded_block_flag_contexts[4][3], 96, model, qp, "cbf");
      expect_ctx(t.coded_block_flag_contexts[2][1], 1013, model, qp, "cbf 8x8");
      expect_ctx(t.coded_block_flag_contexts[20][0], 93, model, qp, "cbf Cr 4x4 from row 4");
      expect_ctx(t.significance_contexts[0][7][13], 165, model, qp, "sig chroma AC");
      expect_ctx(t.significance_contexts[1][1][13], 305, model, qp, "sig field AC");
      expect_ctx(t.significance_contexts[0][2][14], 416, model, qp, "sig 8x8");
      expect_ctx(t.significance_contexts[1][12][14], 450, model, qp, "sig field Cb 8x8");
      expect_ctx(t.last_contexts[0][6][2], 212, model, qp, "last chroma DC");
      expect_ctx(t.last_contexts[1][2][8], 459, model, qp, "last field 8x8");
      expect_ctx(t.level_first_contexts[2][4], 430, model, qp, "level 8x8");
      expect_ctx(t.level_later_contexts[2][4], 435, model, qp, "level 8x8");
      expect_ctx(t.level_later_contexts[5][3], 265, model, qp, "level chroma DC");
      expect_ctx(t.level_first_contexts[6][0], 266, model, qp, "level chroma AC");
      expect_ctx(t.level_later_contexts[6][4], 275, model, qp, "level chroma AC");
      // Slots without a context of the standard start from (0, 64).
      EXPECT_EQ(m.mb_type_contexts[0][3].pStateIdx, 0);
      // With m = 0 the QP drops out: pre is 64, which gives state 0 and MPS 1. The MPS is the
      // telling check, since a slot left zeroed would also show state 0.
      EXPECT_EQ(m.mb_type_contexts[0][3].valMPS, 1);
      EXPECT_EQ(t.level_later_contexts[5][4].valMPS, 1);
    }
  }
  init_motion_contexts(&m, I_SLICE, 2, 30);
  init_texture_contexts(&t, SI_SLICE, 2, 30);
  expect_ctx(m.mb_type_contexts[0][0], 3, 0, 30, "I mb_type");
  expect_ctx(m.mb_type_contexts[0][8], 10, 0, 30, "I mb_type");
  expect_ctx(t.significance_contexts[0][0][0], 105, 0, 30, "I sig");
  expect_ctx(t.last_contexts[1][17][0], 353, 0, 30, "I last field Cr AC");
}

// Gives the tests one slice with its own context sets, wired into the global picture state, and a
// context memory sized for three slices per picture.
class CabacModelChoice : public ::testing::Test {
protected:
  SliceRecord slice{};
  MotionInfoContextSet motion{};
  TextureInfoContextSet texture{};
  void SetUp() override {
    *img = PictureCodingState{};
    // The picture size and slice settings must be in place before create_context_memory(), which
    // derives its dimensions from them: 99 macroblocks in slices of 33 make 3 slice positions.
    img->FrameSizeInMbs = 99;
    img->currentSlice = &slice;
    slice.motion_contexts = &motion;
    slice.texture_contexts = &texture;
    input->SliceMode = 1;
    input->SliceArgument = 33;
    input->ContextInitMethod = 1;
    input->FixedModelNumber = 2;
    create_context_memory();
  }
  // Clearing img afterwards drops its pointer to the slice, which is a member of this fixture and
  // ends with it.
  void TearDown() override {
    release_context_memory();
    *img = PictureCodingState{};
  }
  // Codes the slice's contexts into the state of model `idc` at QP 40 while the slice was loaded
  // from the model the slice picked, with every context used 40 times.
  void adapt_towards(int idc) {
    MotionInfoContextSet m{};
    TextureInfoContextSet t{};
    init_motion_contexts(&m, img->slice_type, idc, 40);
    init_texture_contexts(&t, img->slice_type, idc, 40);
    motion = m;
    texture = t;
    // Only the mb_type and mvd contexts get a count. The others keep the 0 set by initialization
    // and add nothing to a model's cost. A count of 40 lies above the saturation point of 32, so
    // the counted contexts have full weight.
    for (auto &row : motion.mb_type_contexts)
      for (auto &c : row)
        c.usage_count = 40;
    for (auto &row : motion.mvd_contexts)
      for (auto &c : row)
        c.usage_count = 40;
  }
};

TEST_F(CabacModelChoice, MemoryDimensions) { EXPECT_EQ(context_memory_slices(), 3); }

TEST_F(CabacModelChoice, FixedAndIntra) {
  img->slice_type = I_SLICE;
  slice.first_mb_addr = 40;
  EXPECT_EQ(pick_cabac_model_for_slice(), 1);
  EXPECT_EQ(img->cabac_init_idc, 0);
  img->slice_type = P_SLICE;
  input->ContextInitMethod = 0;
  pick_cabac_model_for_slice();
  EXPECT_EQ(img->cabac_init_idc, 2);
}

TEST_F(CabacModelChoice, LearnsModelPerSlicePosition) {
  img->slice_type = P_SLICE;
  // Must equal the QP used in adapt_towards(), so that the initial states of the chosen model
  // match the adapted ones exactly and its cost is the lowest.
  img->current_qp = 40;
  slice.first_mb_addr = 0;
  EXPECT_EQ(pick_cabac_model_for_slice(), 0);
  EXPECT_EQ(img->cabac_init_idc, 0); // nothing recorded yet
  adapt_towards(2);
  record_slice_cabac_model();
  EXPECT_EQ(context_memory_initialized(0, P_SLICE, 0), 1);
  EXPECT_EQ(context_memory_model(0, P_SLICE, 0), 2);
  pick_cabac_model_for_slice();
  EXPECT_EQ(img->cabac_init_idc, 2);
  // Index 1 has no record: it takes index 0's model; index 2 has neither.
  slice.first_mb_addr = 33;
  EXPECT_EQ(pick_cabac_model_for_slice(), 1);
  EXPECT_EQ(img->cabac_init_idc, 2);
  slice.first_mb_addr = 66;
  // The pick at index 1 borrowed a model without recording it. Had it left a record, index 2 would
  // now inherit model 2 instead of falling back to 0.
  pick_cabac_model_for_slice();
  EXPECT_EQ(img->cabac_init_idc, 0);
  // Field coding and B slices have their own memory.
  slice.first_mb_addr = 0;
  img->field_pass = 1;
  pick_cabac_model_for_slice();
  EXPECT_EQ(img->cabac_init_idc, 0);
  img->field_pass = 0;
  img->slice_type = B_SLICE;
  pick_cabac_model_for_slice();
  EXPECT_EQ(img->cabac_init_idc, 0);
}

TEST_F(CabacModelChoice, UnusedContextsCostNothingAndTiesKeepLowerModel) {
  img->slice_type = P_SLICE;
  img->current_qp = 30;
  init_motion_contexts(&motion, P_SLICE, 1, 30);
  init_texture_contexts(&texture, P_SLICE, 1, 30);
  // Starting from -1 shows that the search writes its result even when no context was used.
  int model = -1;
  find_best_cabac_model(&model, &motion, &texture);
  EXPECT_EQ(model, 0); // every usage_count is 0: all totals 0
  ContextVariable c{0, 20, 1};
  // At QP 30, (5, 40) gives pre 49, that is state 14 with MPS 0. This differs from the context's
  // state 20 with MPS 1, yet zero uses make the cost 0.
  EXPECT_EQ(context_model_cost(&c, {5, 40}), 0.0);
  // Weight saturates at 32 uses.
  c.usage_count = 16;
  const double half = context_model_cost(&c, {5, 40});
  c.usage_count = 32;
  const double full = context_model_cost(&c, {5, 40});
  c.usage_count = 500;
  EXPECT_DOUBLE_EQ(context_model_cost(&c, {5, 40}), full);
  EXPECT_DOUBLE_EQ(full, 2 * half);
  // The cost is lowest for the initial state equal to the adapted one.
  ContextVariable s{32, 0, 0};
  context_from_mn_at_qp(&s, {0, 90}, 30);
  // context_from_mn_at_qp() has just reset the count to 0, so it must be set again; otherwise the
  // costs below would be 0 and neither comparison could hold.
  s.usage_count = 32;
  EXPECT_LT(context_model_cost(&s, {0, 90}), context_model_cost(&s, {0, 60}));
  EXPECT_LT(context_model_cost(&s, {0, 90}), context_model_cost(&s, {0, 120}));
  // A negative QP counts as 0.
  img->current_qp = -6;
  // m must be nonzero for the QP to matter. With QP taken as 0, (30, 70) gives pre 70; an
  // unclamped -6 would give -12 + 70 = 58 and flip the MPS.
  const double neg = context_model_cost(&s, {30, 70});
  img->current_qp = 0;
  EXPECT_DOUBLE_EQ(neg, context_model_cost(&s, {30, 70}));
}

TEST_F(CabacModelChoice, FrameFieldSync) {
  img->slice_type = P_SLICE;
  img->current_qp = 40;
  img->field_pass = 1;
  slice.first_mb_addr = 0;
  adapt_towards(1);
  record_slice_cabac_model();
  sync_frame_field_model_tables(1);
  for (int j = 0; j < 2; ++j) { // frame indices 0 and 1 take field index 0
    EXPECT_EQ(context_memory_initialized(0, P_SLICE, j), 1);
    EXPECT_EQ(context_memory_model(0, P_SLICE, j), 1);
  }
  // Frame index 2 corresponds to field index 1, which has no record to copy.
  EXPECT_EQ(context_memory_initialized(0, P_SLICE, 2), 0);
  img->field_pass = 0;
  slice.first_mb_addr = 66;
  adapt_towards(2);
  record_slice_cabac_model();
  // In this direction field index j takes frame index 2 * j, so the new record at frame index 2
  // lands at field index 1.
  sync_frame_field_model_tables(0);
  EXPECT_EQ(context_memory_model(1, P_SLICE, 0), 1); // from frame index 0
  EXPECT_EQ(context_memory_model(1, P_SLICE, 1), 2); // from frame index 2
}

TEST_F(CabacModelChoice, EdgeIntraSetIsCreatedOnceAndReloaded) {
  img->slice_type = I_SLICE;
  slice.slice_qp = 28;
  load_edge_intra_contexts();
  TextureInfoContextSet *first = edge_intra_contexts;
  ASSERT_NE(first, nullptr);
  // Dirties one context so that the second load must restore state, MPS and count, while the
  // pointer check shows that the set is reused rather than allocated again.
  first->intra_pred_contexts[0] = {9, 50, 1};
  slice.slice_qp = 35;
  load_edge_intra_contexts();
  EXPECT_EQ(edge_intra_contexts, first);
  expect_ctx(edge_intra_contexts->intra_pred_contexts[0], 68, 0, 35, "edge");
  EXPECT_EQ(edge_intra_contexts->intra_pred_contexts[0].usage_count, 0);
}

TEST_F(CabacModelChoice, LoadsSliceSetsAtSliceQp) {
  img->slice_type = B_SLICE;
  img->cabac_init_idc = 1;
  slice.slice_qp = 33;
  // Differs from the slice QP so that using the wrong one shows: (20, 10) gives pre 51 at QP 33
  // but 22 at QP 10.
  img->current_qp = 10;
  load_slice_context_models();
  expect_ctx(motion.mb_type_contexts[2][0], 27, 2, 33, "B mb_type");
  expect_ctx(texture.level_first_contexts[0][0], 227, 2, 33, "level");
  ContextVariable v{};
  cabac_context_from_mn(&v, {20, 10}); // at the slice QP 33: pre 51
  EXPECT_EQ(v.pStateIdx, 12);
  EXPECT_EQ(v.valMPS, 0);
}

} // namespace
} // namespace quelvo
