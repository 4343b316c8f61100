// Intra 16x16 decision kept across the chroma intra modes of a macroblock: a repeated decision puts
// back exactly what the first one wrote, and anything that could change its outcome decides afresh.
#include "decision/intra16.h"
#include "decision_fixture.h"
#include "edge/edge_intra.h"

namespace quelvo {
namespace {

// Shared by the stub and the tests: a count that stays the same shows that no new decision ran,
// and its value makes the output of each call distinct.
int tq_calls = 0;

// Writes a recognisable outcome (levels, residual, reconstruction, adjustments) numbered by the call.
int numbered_tq(MacroblockRecord *, int plane, int mode) {
  ++tq_calls;
  // Call 2 with mode 3 gives 23 and call 3 with mode 0 gives 30, so data left over from another
  // call or mode shows up in the comparison.
  const int tag = 10 * tq_calls + mode;
  for (int l = 0; l < 2; ++l)
    for (int k = 0; k < 65; ++k)
      img->cofDC[plane][l][k] = tag + l + k;
  // Only list 0 of each block is written here, and block 0 gets plain k in every call because the
  // tag is multiplied by b4. The tag shows in blocks 1 to 3.
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      for (int k = 0; k < 65; ++k)
        img->cofAC[b8][b4][0][k] = tag * b4 + k;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x + i] = imgpel((tag + i + j) & 255);
      img->mb_residual[plane][j][i] = tag - i * j;
      if (img->adaptive_rounding_on)
        img->round_adj4x4[2][j][i] = tag + 2 * i;
    }
  // Odd calls return 15 and even calls 0, so the tests cover both a macroblock with coded luma and
  // one without.
  return tq_calls & 1 ? 15 : 0;
}

// Snapshot of what a decision leaves behind. The defaulted comparison covers all members, so one
// differing sample or level makes two outcomes unequal.
struct Outcome {
  int mode, cbp, edge_count;
  std::vector<int> levels, residual, adjust;
  std::vector<imgpel> rec;
  bool operator==(const Outcome &) const = default;
};

Outcome capture(const MacroblockRecord *mb, int mode) {
  Outcome o{mode, mb->cbp, mb_edge_pixel_count, {}, {}, {}, {}};
  for (int l = 0; l < 2; ++l)
    o.levels.insert(o.levels.end(), img->cofDC[0][l], img->cofDC[0][l] + 65);
  // Both lists are captured although the stub fills only list 0: scribble overwrites both, so a
  // restore has to bring back list 1 as well.
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      for (int l = 0; l < 2; ++l)
        o.levels.insert(o.levels.end(), img->cofAC[b8][b4][l], img->cofAC[b8][b4][l] + 65);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      o.rec.push_back(enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x + i]);
      o.residual.push_back(img->mb_residual[0][j][i]);
      // Without adaptive rounding the vector stays empty. The stub then writes no adjustments
      // while scribble always does, so comparing them would report a false difference.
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
  // Neither of the two values the stub returns, so a pattern that is not put back is noticed.
  mb->cbp = 0x2F;
  mb_edge_pixel_count = 0;
}

class Intra16ReuseTest : public DecisionFixture {
protected:
  // The stub is installed after build, and a test that builds again installs it again and restarts
  // the count.
  void SetUp() override {
    DecisionFixture::SetUp();
    release();
    build(2, 2, 1, 8, 1);
    tq_calls = 0;
    tq_luma16x16_fn = numbered_tq;
  }
  void TearDown() override {
    // Ends the reuse before the fixture is torn down, so no kept decision reaches the next test.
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
      // Taken after the first decision; the three repeats below must leave the count here.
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
  // Each row departs from a plain 4:2:0 repeat in one respect. Only the 4:2:2 row expects the kept
  // decision; the others expect a second one.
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
    // Set again because mb may now be macroblock 2; with the same value 28, that row differs from
    // a repeat only in the macroblock.
    mb->mb_qp = 28 + c.qp_step;
    mb->mb_field_decoding_flag = c.field;
    decide_intra16x16_mode(mb, &mode);
    const bool kept = c.yuv == 1 || c.yuv == 2;
    const bool fresh = !kept || c.other_mb || c.qp_step || c.field || c.end_first || c.slice_type == SP_SLICE;
    // A fresh second decision doubles the count: 4:4:4 goes from 3 calls to 6, while the 4:2:2
    // repeat stays at its first count.
    EXPECT_EQ(fresh ? 2 * per_decision : per_decision, tq_calls) << c.what;
    end_intra16x16_reuse();
  }
}

} // namespace
} // namespace quelvo
