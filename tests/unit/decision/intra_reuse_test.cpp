// Intra work kept across the trials of a macroblock: the 16x16 luma decision across the chroma intra
// modes, and the chroma residual of a chroma mode across the intra luma trials. A repeated call puts
// back exactly what a fresh one would write, and anything that could change the outcome codes afresh.
#include <random>

#include "decision/intra16.h"
#include "decision/rd_cost.h"
#include "decision_fixture.h"
#include "edge/edge_intra.h"
#include "macroblock/scaling_matrix.h"
#include "macroblock/transform.h"

namespace quelvo {
namespace {

int tq_calls = 0;

// Writes a recognisable outcome (levels, residual, reconstruction, adjustments) numbered by the call.
int numbered_tq(MacroblockRecord *, int plane, int mode) {
  ++tq_calls;
  const int tag = 10 * tq_calls + mode;
  // Lists of 0 to 15 levels, each ended by a zero level.
  auto fill_list = [tag](int **list, int n) {
    for (int k = 0; k < n; ++k) {
      list[0][k] = tag + k;
      list[1][k] = k & 3;
    }
    list[0][n] = 0;
  };
  fill_list(img->cofDC[plane], tag % 16);
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      fill_list(img->cofAC[b8][b4], (tag + 4 * b8 + b4) % 16);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x + i] = imgpel((tag + i + j) & 255);
      img->mb_residual[plane][j][i] = tag - i * j;
      if (img->adaptive_rounding_on)
        img->round_adj4x4[2][j][i] = tag + 2 * i;
    }
  return tq_calls & 1 ? 15 : 0;
}

struct Outcome {
  int mode, cbp, edge_count;
  std::vector<int> levels, residual, adjust;
  std::vector<imgpel> rec;
  bool operator==(const Outcome &) const = default;
};

// Appends a level list and its runs up to the terminating zero level: what the writers read.
void append_list(std::vector<int> *out, int *const list[2]) {
  for (int k = 0; k < 65; ++k) {
    out->push_back(list[0][k]);
    if (list[0][k] == 0)
      break;
    out->push_back(list[1][k]);
  }
}

Outcome capture(const MacroblockRecord *mb, int mode) {
  Outcome o{mode, mb->cbp, mb_edge_pixel_count, {}, {}, {}, {}};
  append_list(&o.levels, img->cofDC[0]);
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      append_list(&o.levels, img->cofAC[b8][b4]);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      o.rec.push_back(enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x + i]);
      o.residual.push_back(img->mb_residual[0][j][i]);
      if (img->adaptive_rounding_on)
        o.adjust.push_back(img->round_adj4x4[2][j][i]);
    }
  return o;
}

// What another trial of the macroblock (intra 8x8, inter) leaves in the shared state.
void scribble(MacroblockRecord *mb) {
  for (int l = 0; l < 2; ++l)
    for (int k = 0; k < 65; ++k)
      img->cofDC[0][l][k] = -7;
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      for (int l = 0; l < 2; ++l)
        for (int k = 0; k < 65; ++k)
          img->cofAC[b8][b4][l][k] = -9;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x + i] = 3;
      img->mb_residual[0][j][i] = -1;
      img->round_adj4x4[2][j][i] = -2;
    }
  mb->cbp = 0x2F;
  mb_edge_pixel_count = 0;
}

class Intra16ReuseTest : public DecisionFixture {
protected:
  void SetUp() override {
    DecisionFixture::SetUp();
    release();
    build(2, 2, 1, 8, 1);
    tq_calls = 0;
    tq_luma16x16_fn = numbered_tq;
  }
  void TearDown() override {
    end_intra16x16_reuse();
    DecisionFixture::TearDown();
  }
};

TEST_F(Intra16ReuseTest, RepeatedDecisionPutsBackTheFirstOutcome) {
  for (int rounding : {0, 1}) {
    for (int mode : {0, 3}) {
      MacroblockRecord *mb = start_mb(3);
      mb->mb_qp = 28;
      img->adaptive_rounding_on = rounding;
      shim.i16_mode = mode;
      begin_intra16x16_reuse();
      int first = -1;
      decide_intra16x16_mode(mb, &first);
      const int calls = tq_calls;
      const Outcome kept = capture(mb, first);
      for (int chroma_mode = 1; chroma_mode < 4; ++chroma_mode) {
        scribble(mb);
        shim.i16_mode = 1; // a fresh decision would pick another mode: the kept one must come back
        int again = -1;
        decide_intra16x16_mode(mb, &again);
        SCOPED_TRACE(::testing::Message() << "rounding " << rounding << " mode " << mode);
        EXPECT_EQ(calls, tq_calls);
        EXPECT_TRUE(kept == capture(mb, again));
      }
      end_intra16x16_reuse();
    }
  }
}

TEST_F(Intra16ReuseTest, ChangedMacroblockOrFormatDecidesAfresh) {
  const struct {
    const char *what;
    int yuv, slice_type, other_mb, qp_step, field;
    bool end_first;
  } cases[] = {{"4:2:2 repeat", 2, I_SLICE, 0, 0, 0, false}, {"other macroblock", 1, I_SLICE, 1, 0, 0, false},
               {"other qp", 1, I_SLICE, 0, 1, 0, false},     {"field trial", 1, I_SLICE, 0, 0, 1, false},
               {"after the end", 1, I_SLICE, 0, 0, 0, true}, {"4:4:4", 3, I_SLICE, 0, 0, 0, false},
               {"4:0:0", 0, I_SLICE, 0, 0, 0, false},        {"SP slice", 1, SP_SLICE, 0, 0, 0, false}};
  for (const auto &c : cases) {
    release();
    build(2, 2, 1, 8, c.yuv);
    tq_calls = 0;
    tq_luma16x16_fn = numbered_tq;
    img->slice_type = c.slice_type;
    MacroblockRecord *mb = start_mb(3);
    mb->mb_qp = 28;
    begin_intra16x16_reuse();
    int mode = -1;
    decide_intra16x16_mode(mb, &mode);
    const int per_decision = tq_calls; // three planes in 4:4:4
    if (c.end_first)
      end_intra16x16_reuse();
    if (c.other_mb)
      mb = start_mb(2);
    mb->mb_qp = 28 + c.qp_step;
    mb->mb_field_decoding_flag = c.field;
    decide_intra16x16_mode(mb, &mode);
    const bool kept = c.yuv == 1 || c.yuv == 2;
    const bool fresh = !kept || c.other_mb || c.qp_step || c.field || c.end_first || c.slice_type == SP_SLICE;
    EXPECT_EQ(fresh ? 2 * per_decision : per_decision, tq_calls) << c.what;
    end_intra16x16_reuse();
  }
}

// Chroma state a kept chroma residual must reproduce; AC and DC lists up to their terminators.
struct ChromaOutcome {
  int cbp;
  uint64_t nonzero;
  std::vector<int> values;
  bool operator==(const ChromaOutcome &) const = default;
};

ChromaOutcome capture_chroma(const MacroblockRecord *mb) {
  ChromaOutcome o{mb->cbp, mb->nonzero_block_bits, {}};
  for (int c = 0; c < 2; ++c) {
    append_list(&o.values, img->cofDC[1 + c]);
    for (int j = 0; j < img->MbHeightC; ++j)
      for (int i = 0; i < img->MbWidthC; ++i) {
        o.values.push_back(enc_cur_picture->chroma_planes[c][img->mb_pel_c_y + j][img->mb_pel_c_x + i]);
        o.values.push_back(img->mb_pred[1 + c][j][i]);
        o.values.push_back(img->mb_residual[1 + c][j][i]);
        if (img->adaptive_rounding_on)
          o.values.push_back(img->round_adj4x4_cr[1][c][j][i]);
      }
  }
  for (int b8 = 0; b8 < img->num_chroma_blk8x8; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      append_list(&o.values, img->cofAC[4 + b8][b4]);
  return o;
}

// What the luma trials in between leave: other chroma levels, samples and adjustments, another
// luma pattern and other non-zero bits.
void scribble_chroma(MacroblockRecord *mb, int mb_type, uint64_t nonzero) {
  for (int c = 0; c < 2; ++c) {
    for (int k = 0; k < 65; ++k)
      img->cofDC[1 + c][0][k] = img->cofDC[1 + c][1][k] = 5;
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < img->MbWidthC; ++i) {
        enc_cur_picture->chroma_planes[c][img->mb_pel_c_y + j % img->MbHeightC][img->mb_pel_c_x + i] = 1;
        img->mb_pred[1 + c][j][i] = 2;
        img->mb_residual[1 + c][j][i] = 3;
        img->round_adj4x4_cr[1][c][j % img->MbHeightC][i] = 4;
      }
  }
  for (int b8 = 0; b8 < img->num_chroma_blk8x8; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      for (int k = 0; k < 65; ++k)
        img->cofAC[4 + b8][b4][0][k] = img->cofAC[4 + b8][b4][1][k] = 6;
  mb->mb_type = mb_type;
  mb->cbp = mb_type == I8MB ? 0xB : 0xF;
  mb->nonzero_block_bits = nonzero;
}

class IntraChromaReuseTest : public DecisionFixture {
protected:
  void TearDown() override {
    end_intra_chroma_reuse();
    tq_cb_fn = tq_cr_fn = nullptr;
    DecisionFixture::TearDown();
  }
};

TEST_F(IntraChromaReuseTest, KeptResidualEqualsAFreshOneAfterOtherTrials) {
  std::mt19937 rng(7);
  for (int yuv : {1, 2})
    for (int rounding : {0, 1})
      for (int amplitude : {0, 2, 40}) { // nothing coded, a few small levels (dropped AC), many levels
        release();
        build(2, 2, 1, 8, yuv);
        build_level_scale_4x4(); // the standard's flat 4x4 level scales
        tq_cb_fn = tq_cr_fn = tq_chroma;
        img->adaptive_rounding_on = rounding;
        MacroblockRecord *mb = start_mb(3);
        mb->mb_qp = 28;
        mb->chroma_qp[0] = 28;
        mb->chroma_qp[1] = 30;
        mb->chroma_intra_mode = 2;
        for (int c = 0; c < 2; ++c)
          for (int j = 0; j < img->MbHeightC; ++j)
            for (int i = 0; i < img->MbWidthC; ++i) {
              const int pred = 60 + int(rng() % 100);
              img->pred16x16_by_mode[1 + c][2][j][i] = imgpel(pred);
              const int noise = amplitude ? int(rng() % (2 * amplitude + 1)) - amplitude : 0;
              imgUV_org[c][img->org_pel_c_y + j][img->org_pel_c_x + i] = imgpel(pred + noise);
            }
        begin_intra_chroma_reuse();
        scribble_chroma(mb, I16MB, 0);
        code_intra_chroma_residual(mb); // the first intra trial of the mode codes and keeps it
        for (uint64_t prior : {uint64_t(0), ~uint64_t(0), uint64_t(rng()) << 16 | rng()}) {
          scribble_chroma(mb, I8MB, prior);
          code_intra_chroma_residual(mb);
          const ChromaOutcome kept = capture_chroma(mb);
          end_intra_chroma_reuse();
          scribble_chroma(mb, I8MB, prior);
          code_intra_chroma_residual(mb);
          SCOPED_TRACE(::testing::Message() << "yuv " << yuv << " rounding " << rounding << " amplitude "
                                            << amplitude << " prior " << prior);
          EXPECT_TRUE(kept == capture_chroma(mb));
          if (amplitude != 2) {
            EXPECT_EQ(amplitude == 0 ? 0 : 2, mb->cbp >> 4);
          }
          begin_intra_chroma_reuse();
          scribble_chroma(mb, I16MB, 0);
          code_intra_chroma_residual(mb);
        }
        // Another chroma mode or chroma QP codes afresh: with the source changed, the outcome follows it.
        for (int step : {0, 1}) {
          imgUV_org[0][img->org_pel_c_y][img->org_pel_c_x] ^= 0x20;
          if (step == 0)
            mb->chroma_intra_mode = 0;
          else
            mb->chroma_qp[1] = 31;
          for (int j = 0; j < img->MbHeightC; ++j)
            for (int i = 0; i < img->MbWidthC; ++i)
              img->pred16x16_by_mode[1][0][j][i] = img->pred16x16_by_mode[1][2][j][i];
          scribble_chroma(mb, I8MB, 0);
          code_intra_chroma_residual(mb);
          const ChromaOutcome again = capture_chroma(mb);
          end_intra_chroma_reuse();
          scribble_chroma(mb, I8MB, 0);
          code_intra_chroma_residual(mb);
          EXPECT_TRUE(again == capture_chroma(mb)) << "step " << step;
          begin_intra_chroma_reuse();
        }
        end_intra_chroma_reuse();
      }
}

} // namespace
} // namespace quelvo
