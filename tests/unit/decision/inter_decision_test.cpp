// The inter building blocks of the decision: the field flag inferred for a skipped MBAFF pair, the
// coefficient threshold and the record choice of the P8x8 result, and the low-complexity transform
// choice between the two P8x8 records.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "control/global_records.h"
#include "decision_fixture.h"
#include "decision/inter_partition.h"
#include "decision/mode_decision.h"
#include "decision/rd_work.h"
#include "motion/me_module.h"
#include "motion/skip_direct.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

class InterDecisionTest : public DecisionFixture {
protected:
  void SetUp() override {
    build(4, 4, 1, 8);
    for (int s = 0; s < 3; ++s) {
      get_mem_ACcoeff(&stores8_[s]);
      get_mem_ACcoeff(&stores4_[s]);
      saved8_[s] = p8x8_cof_tr8x8[s];
      saved4_[s] = p8x8_cof_tr4x4[s];
      p8x8_cof_tr8x8[s] = stores8_[s];
      p8x8_cof_tr4x4[s] = stores4_[s];
    }
  }
  void TearDown() override {
    for (int s = 0; s < 3; ++s) {
      p8x8_cof_tr8x8[s] = saved8_[s];
      p8x8_cof_tr4x4[s] = saved4_[s];
      release_mem_ACcoeff(stores8_[s]);
      release_mem_ACcoeff(stores4_[s]);
    }
    release();
  }
  int ****stores8_[3] = {}, ****stores4_[3] = {};
  int ****saved8_[3] = {}, ****saved4_[3] = {};
};

// A skipped pair's field flag comes from the left pair, else the pair above, else frame. The pair's own
// top macroblock never counts, even where the CABAC neighbour links point the bottom macroblock's upper
// neighbour at it.
TEST_F(InterDecisionTest, SkippedPairFieldFlagComesFromTheNeighbourPairs) {
  img->MbaffFrameFlag = 1;
  const struct {
    const char *name;
    int left_available, left_field;
    int above_available, above_field;
    int own_top_field; // the current pair's top macroblock (and the bottom one itself)
    int want;
  } cases[] = {
      {"left pair decides", 1, 1, 1, 0, 0, 1},
      {"left frame pair wins over a field pair above", 1, 0, 1, 1, 1, 0},
      {"first column: the pair above decides", 0, 0, 1, 0, 1, 0},
      {"first column: field pair above", 0, 0, 1, 1, 0, 1},
      {"no neighbour pair: frame", 0, 0, 0, 0, 1, 0},
  };
  // Pairs of a 4-macroblock-wide picture: the current pair at pair column 0 or 1 of pair row 1.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int cur_top = 2 * (4 + 1); // pair (1, 1)
    MacroblockRecord &top = mbs_[cur_top], &bottom = mbs_[cur_top + 1];
    MacroblockRecord &left = mbs_[cur_top - 2], &above = mbs_[cur_top - 2 * 4];
    left.mb_field_decoding_flag = c.left_field;
    above.mb_field_decoding_flag = c.above_field;
    top.mb_field_decoding_flag = bottom.mb_field_decoding_flag = c.own_top_field;
    bottom.neighbour_addr[0] = cur_top - 2;
    bottom.neighbour_addr[1] = cur_top - 2 * 4;
    bottom.neighbour_avail[0] = c.left_available;
    bottom.neighbour_avail[1] = c.above_available;
    // What the neighbour links of the CABAC writer leave for a bottom frame macroblock.
    bottom.mb_left = c.left_available ? &left : nullptr;
    bottom.mb_up = &top;
    EXPECT_EQ(c.want, neighbour_pair_field_flag(&bottom));
  }
}

// The skipped-pair veto: a bottom macroblock that would complete a skipped pair whose inferred field flag
// differs from its own gets an RD cost of 1e30 for its pair layout.
TEST_F(InterDecisionTest, SkippedPairWithAnotherInferredFlagNeverWins) {
  img->MbaffFrameFlag = 1;
  img->slice_type = P_SLICE;
  const int cur_top = 2 * (4 + 0); // first pair column: only the pair above
  MacroblockRecord &top = mbs_[cur_top], &bottom = mbs_[cur_top + 1], &above = mbs_[0];
  bottom.neighbour_addr[1] = 0;
  bottom.neighbour_avail[0] = 0;
  bottom.neighbour_avail[1] = 1;
  const struct {
    int above_field, field, top_type, bottom_type;
    double want;
  } cases[] = {
      {0, 1, 0, 0, 1e30}, // skipped field pair under a frame pair
      {1, 1, 0, 0, 7.5},  // same flag: kept
      {0, 1, 1, 0, 7.5},  // the top macroblock is coded: no skipped pair
      {0, 1, 0, 1, 7.5},  // the bottom macroblock is coded
  };
  for (const auto &c : cases) {
    above.mb_field_decoding_flag = c.above_field;
    top.mb_field_decoding_flag = bottom.mb_field_decoding_flag = c.field;
    top.mb_type = c.top_type;
    bottom.mb_type = c.bottom_type;
    img->mb_addr = cur_top + 1;
    EXPECT_EQ(c.want, skipped_pair_rd_cost(&bottom, 7.5));
    img->mb_addr = cur_top; // a top macroblock is never vetoed
    EXPECT_EQ(7.5, skipped_pair_rd_cost(&top, 7.5));
  }
}

// The P8x8 result drops its luma coefficients when their cost totals at most 5 (not 6): the pattern goes
// to 0 and the reconstruction is the prediction; otherwise the pattern and the reconstruction stay. The
// transform flag picks the record and its totals.
TEST_F(InterDecisionTest, P8x8ResultKeepsCoefficientsAboveACostOfFive) {
  img->slice_type = P_SLICE;
  MacroblockRecord *mb = start_mb(5);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      p8x8_tr8x8.pred_y[j][i] = 10;
      p8x8_tr8x8.rec_y[j][i] = 20;
      p8x8_tr4x4.pred_y[j][i] = 30;
      p8x8_tr4x4.rec_y[j][i] = 40;
    }
  for (int b = 0; b < 4; ++b) {
    p8x8_tr8x8.sub_mode[b] = p8x8_tr4x4.sub_mode[b] = 4;
    p8x8_tr8x8.sub_pdir[b] = p8x8_tr4x4.sub_pdir[b] = 0;
    p8x8_tr8x8.sub_ref_l0[b] = p8x8_tr4x4.sub_ref_l0[b] = 0;
    p8x8_tr8x8.sub_ref_l1[b] = p8x8_tr4x4.sub_ref_l1[b] = -1;
  }
  stores8_[0][2][0][0][0] = 7; // a level of 8x8 block 2 in the 8x8-transform store
  const struct {
    int transform8x8, coef_cost;
    int want_cbp;
    imgpel want_rec;
  } cases[] = {
      {1, 5, 0, 10},
      {1, 6, 0x5, 20},
      {0, 5, 0, 30},
      {0, 6, 0x9, 40},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "transform8x8 " << c.transform8x8 << " cost " << c.coef_cost);
    p8x8_cbp_tr8x8 = 0x5;
    p8x8_cbp_blk_tr8x8 = 0x3333;
    p8x8_coef_cost_tr8x8 = c.coef_cost;
    p8x8_cbp = 0x9;
    p8x8_cbp_blk = 0xCC33;
    p8x8_coef_cost = c.coef_cost;
    mb->luma_transform_size_8x8_flag = c.transform8x8;
    apply_p8x8_partition_result(mb);
    EXPECT_EQ(c.want_cbp, mb->cbp);
    EXPECT_EQ(c.want_cbp ? (c.transform8x8 ? 0x3333u : 0xCC33u) : 0u, mb->nonzero_block_bits);
    EXPECT_EQ(c.want_rec, enc_cur_picture->luma_plane[img->mb_pel_y + 3][img->mb_pel_x + 12]);
    if (c.transform8x8) {
      EXPECT_EQ(7, img->cofAC[2][0][0][0]);
    }
  }
}

// The low-complexity transform choice: the 8x8 record wins only when its 8x8 residual cost is strictly
// below the 4x4 record's 4x4 cost; Transform8x8Mode 2 always takes it.
TEST_F(InterDecisionTest, P8x8TransformChoiceNeedsAStrictlyCheaperEightByEight) {
  MacroblockRecord *mb = start_mb(5);
  (void)mb;
  fill_source(100);
  input->Transform8x8Mode = 1;
  auto fill = [](P8x8Result &r, int v) {
    for (auto &row : r.pred_y)
      for (auto &p : row)
        p = imgpel(v);
  };
  fill(p8x8_tr4x4, 100);
  fill(p8x8_tr8x8, 100);
  EXPECT_EQ(0, choose_p8x8_transform_size()); // equal costs keep the 4x4 transform
  fill(p8x8_tr8x8, 90);
  EXPECT_EQ(0, choose_p8x8_transform_size());
  fill(p8x8_tr4x4, 80);
  EXPECT_EQ(1, choose_p8x8_transform_size());
  input->Transform8x8Mode = 2;
  fill(p8x8_tr8x8, 0);
  fill(p8x8_tr4x4, 100);
  EXPECT_EQ(1, choose_p8x8_transform_size());
}

// The reference choice of a partition: motion cost plus the reference cost (the reference index bits with
// the RD decisions, 2 lambda for every reference above 0 in the low-complexity mode); the first of equal
// costs wins, and a saturated motion cost never wins by wrapping round.
TEST_F(InterDecisionTest, ReferenceCostChoosesTheCheapestAndSaturates) {
  img->slice_type = P_SLICE;
  MacroblockRecord *mb = start_mb(5);
  int bits[3] = {1, 3, 3};
  int *saved_refbits = refbits;
  refbits = bits;
  // partition_motion_cost[1][list][ref][0] of the 16x16 partition.
  int costs[3] = {};
  int *refs[3] = {costs, costs + 1, costs + 2};
  int **lists[2] = {refs, refs};
  int ***by_type[8] = {};
  by_type[1] = lists;
  int ****saved_table = partition_motion_cost;
  partition_motion_cost = by_type;
  list_size[0] = 3;
  ModeDecisionParams params{};
  params.list_offset[0] = 0;
  params.list_offset[1] = 1;
  params.me_lambda_fp[2] = 2 << 16;
  params.me_lambda[2] = 5.0;
  const struct {
    int rdo;
    int motion[3];
    int want_ref, want_cost;
  } cases[] = {
      {1, {100, 97, 90}, 2, 96},                       // 102, 103, 96
      {1, {104, 100, 101}, 0, 106},                    // 106, 106, 107: the first of equal costs
      {1, {INT_MAX, INT_MAX - 1, INT_MAX - 2}, -9, INT_MAX}, // all saturate: nothing wins
      {0, {100, 91, 95}, 0, 100},                      // 100, 101, 105
      {0, {100, 89, 95}, 1, 99},                       // 100, 99, 105
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "RDOptimization " << c.rdo << " motion " << c.motion[0] << " "
                                    << c.motion[1] << " " << c.motion[2]);
    input->RDOptimization = c.rdo;
    for (int r = 0; r < 3; ++r)
      costs[r] = c.motion[r];
    int cost[5] = {INT_MAX, INT_MAX, 0, 0, 0};
    signed char best_ref[2] = {-9, -1};
    evaluate_list_reference_cost(mb, 0, 0, 1, params, cost, best_ref);
    EXPECT_EQ(c.want_ref, best_ref[0]);
    EXPECT_EQ(c.want_cost, cost[0]);
  }
  partition_motion_cost = saved_table;
  refbits = saved_refbits;
  list_size[0] = 0;
}

// The references and reference identifiers of the 16 4x4 blocks: one per 8x8 block from the mode's
// references, per 4x4 block from the direct references for direct blocks of B slices, -1 for intra and
// for unused lists.
TEST_F(InterDecisionTest, ModeReferencesFillEveryFourByFourBlock) {
  int8_t dir_data[16][16] = {}, ref_data[2][16][16] = {};
  int8_t *dir_rows[16], *ref_rows[2][16], **ref_lists[2] = {ref_rows[0], ref_rows[1]};
  for (int j = 0; j < 16; ++j) {
    dir_rows[j] = dir_data[j];
    for (int l = 0; l < 2; ++l)
      ref_rows[l][j] = ref_data[l][j];
  }
  int8_t **saved_dir = direct_block_dir, ***saved_refs = direct_block_refs;
  direct_block_dir = dir_rows;
  direct_block_refs = ref_lists;
  for (int l = 0; l < 2; ++l)
    for (int r = 0; r < 4; ++r)
      enc_cur_picture->list_pic_ids[0][l][r] = 100 * (l + 1) + r;
  // Direct references differ in every 4x4 block of the macroblock at 4x4 position (4, 4).
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      ref_data[0][4 + j][4 + i] = int8_t((i + j) % 3);
      ref_data[1][4 + j][4 + i] = int8_t(i == j ? -1 : (i + 2 * j) % 4);
      dir_data[4 + j][4 + i] = 2;
    }
  struct Case {
    const char *name;
    int slice_type, mode;
    signed char pdir[4], ref0[4], ref1[4];
    short sub_modes[4];
  };
  const Case cases[] = {
      {"P 16x16", P_SLICE, 1, {0, 0, 0, 0}, {2, 2, 2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"P 8x16", P_SLICE, 3, {0, 0, 0, 0}, {1, 3, 1, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"P 8x8 with a skipped block", P_SLICE, P8x8, {0, 0, 0, 0}, {3, 1, 2, 3}, {0, 0, 0, 0}, {0, 4, 5, 7}},
      {"B 16x8", B_SLICE, 2, {1, 1, 2, 2}, {0, 0, 1, 1}, {2, 2, 3, 3}, {0, 0, 0, 0}},
      {"B direct", B_SLICE, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"B 8x8 with direct blocks", B_SLICE, P8x8, {2, 0, 1, 2}, {1, 2, 0, 3}, {3, 0, 1, 2}, {0, 4, 0, 6}},
      {"intra 16x16", P_SLICE, I16MB, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    img->slice_type = k.slice_type;
    MacroblockRecord *mb = start_mb(5); // 4x4 position (4, 4) of the 4 x 4 macroblock picture
    ASSERT_EQ(img->blk4_x, 4);
    ASSERT_EQ(img->blk4_y, 4);
    const int row = k.mode == P8x8 ? P8x8 : k.mode;
    for (int b = 0; b < 4; ++b) {
      mode_pdir[row][b] = k.pdir[b];
      mode_ref_l0[row][b] = k.ref0[b];
      mode_ref_l1[row][b] = k.ref1[b];
      p8x8_sub_modes[b] = k.sub_modes[b];
    }
    SetModesAndRefframeForBlocks(mb, k.mode);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int b = 2 * (j / 2) + i / 2;
        const bool direct = k.mode == 0 || (k.mode == P8x8 && k.sub_modes[b] == 0);
        for (int l = 0; l < 2; ++l) {
          int want;
          if (k.mode == I16MB)
            want = -1;
          else if (direct && k.slice_type == B_SLICE)
            want = ref_data[l][4 + j][4 + i];
          else if (direct)
            want = l == 0 ? 0 : -1;
          else {
            const int pdir = k.pdir[b];
            want = (l == 0 ? pdir != 1 : pdir != 0) ? (l == 0 ? k.ref0[b] : k.ref1[b]) : -1;
          }
          EXPECT_EQ(enc_cur_picture->block_ref_idx[l][4 + j][4 + i], want)
              << "list " << l << " at " << j << "," << i;
          EXPECT_EQ(enc_cur_picture->block_ref_pic_ids[l][4 + j][4 + i], want < 0 ? -1 : 100 * (l + 1) + want)
              << "list " << l << " at " << j << "," << i;
        }
      }
  }
  direct_block_dir = saved_dir;
  direct_block_refs = saved_refs;
}

} // namespace
} // namespace quelvo
