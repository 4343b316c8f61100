// Intra 8x8: reference substitution and filtering, predicted mode, mode choice by RD cost and by residual
// cost (with the tie rule), the 8x8 transform path and its transform-bypass twin.
#include <algorithm>
#include <cstring>
#include <random>

#include "decision/intra8x8.h"
#include "decision_fixture.h"
#include "kernels/kernels.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/quant.h"
#include "macroblock/quant_tables.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"

namespace quelvo {
namespace {

// Stands in for the entropy coder with fixed rates: one bit when the mode equals the predicted one
// (first_value -1), four bits otherwise. The expected costs in the mode choice test rest on these
// two numbers.
void mode_bits_writer(SyntaxElementRecord *se, DataPartitionRecord *) {
  se->bit_length = se->first_value == -1 ? 1 : 4;
}

// The nine predictions sample by sample, as the standard writes each formula.
void per_sample_predictions(const int p[25], int up, int left, int up_left, int dc_value, int x0, int y0,
                            imgpel (*dst)[16][16], int avail[9]) {
  // T(x) = p[x,-1] for x = -1..15, L(y) = p[-1,y] for y = -1..7.
  auto T = [&](int x) { return p[1 + x]; };
  // p holds the corner at 0, the upper row at 1 to 16 and the left column at 17 to 24. Index -1
  // must give the corner from both sides: T(-1) reaches p[0] by its offset, but L(-1) would read
  // p[16], the last upper sample, and so needs its own case.
  auto L = [&](int y) { return y < 0 ? p[0] : p[17 + y]; };
  const bool all = up && left && up_left;
  // Modes 3 and 7 need only the upper row, since p always carries 16 samples for it. DC has a
  // fallback for every case, and modes 4, 5 and 6 cross the corner and so need both edges and the
  // corner itself.
  avail[0] = up;
  avail[1] = left;
  avail[2] = 1;
  avail[3] = up;
  avail[4] = avail[5] = avail[6] = all;
  avail[7] = up;
  avail[8] = left;
  // Writes at the block's offset inside the 16x16 array. Modes that are not available are never
  // put, so their samples keep the fill pattern that the caller compares.
  auto put = [&](int mode, int x, int y, int v) { dst[mode][y0 + y][x0 + x] = imgpel(v); };

  int dc;
  // With both edges 16 samples are averaged (add 8, shift by 4), with one edge 8 samples (add 4,
  // shift by 3), and with none the caller's value is used.
  if (up && left) {
    int s = 0;
    for (int i = 0; i < 8; ++i)
      s += T(i) + L(i);
    dc = (s + 8) >> 4;
  } else if (up || left) {
    int s = 0;
    for (int i = 0; i < 8; ++i)
      s += up ? T(i) : L(i);
    dc = (s + 4) >> 3;
  } else {
    dc = dc_value;
  }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      put(2, x, y, dc);
      if (up) {
        put(0, x, y, T(x));
        // At (7, 7) the general formula would read T(16), which is p[17], the first left sample.
        // The last upper sample is therefore counted three times instead.
        put(3, x, y,
            (x == 7 && y == 7) ? (T(14) + 3 * T(15) + 2) >> 2
                               : (T(x + y) + 2 * T(x + y + 1) + T(x + y + 2) + 2) >> 2);
        // Every second row moves one sample to the right. Even rows average two samples and odd
        // rows filter three; the furthest read is T(12), at (7, 7), so no end case is needed here.
        const int yh = y >> 1;
        put(7, x, y,
            (y & 1) == 0 ? (T(x + yh) + T(x + yh + 1) + 1) >> 1
                         : (T(x + yh) + 2 * T(x + yh + 1) + T(x + yh + 2) + 2) >> 2);
      }
      if (left) {
        put(1, x, y, L(y));
        // z tells how far the prediction has run down the left column. At (1, 6) z is 13 and the
        // three-tap filter would need L(8), so L(7) is weighted by three; beyond 13 only L(7) is
        // left. At (0, 6) z is 12 and the plain average of L(6) and L(7) still fits.
        const int z = x + 2 * y, xh = x >> 1;
        int v;
        if (z > 13)
          v = L(7);
        else if (z == 13)
          v = (L(6) + 3 * L(7) + 2) >> 2;
        else if ((z & 1) == 0)
          v = (L(y + xh) + L(y + xh + 1) + 1) >> 1;
        else
          v = (L(y + xh) + 2 * L(y + xh + 1) + L(y + xh + 2) + 2) >> 2;
        put(8, x, y, v);
      }
      if (all) {
        int v;
        // One step off the diagonal, the first index is -1 and gives the corner: (1, 0) uses
        // T(-1), T(0) and T(1). On the diagonal itself the corner is the middle tap between both
        // edges.
        if (x > y)
          v = (T(x - y - 2) + 2 * T(x - y - 1) + T(x - y) + 2) >> 2;
        else if (x < y)
          v = (L(y - x - 2) + 2 * L(y - x - 1) + L(y - x) + 2) >> 2;
        else
          v = (T(0) + 2 * p[0] + L(0) + 2) >> 2;
        put(4, x, y, v);

        // The sign of zvr picks the edge: zero or more projects onto the upper row, -1 straddles
        // the corner, and less runs down the left column. At (0, 1) it is -1 and mixes L(0), the
        // corner and T(0); at (0, 2) it is -2 and reads L(1), L(0) and L(-1), the corner.
        const int zvr = 2 * x - y, yh = y >> 1;
        if (zvr >= 0 && (zvr & 1) == 0)
          v = (T(x - yh - 1) + T(x - yh) + 1) >> 1;
        else if (zvr >= 0)
          v = (T(x - yh - 2) + 2 * T(x - yh - 1) + T(x - yh) + 2) >> 2;
        else if (zvr == -1)
          v = (L(0) + 2 * p[0] + T(0) + 2) >> 2;
        else
          v = (L(y - 2 * x - 1) + 2 * L(y - 2 * x - 2) + L(y - 2 * x - 3) + 2) >> 2;
        put(5, x, y, v);

        // The same construction as mode 5 with x and y exchanged, so the left column takes the
        // part of the upper row.
        const int zhd = 2 * y - x, xh = x >> 1;
        if (zhd >= 0 && (zhd & 1) == 0)
          v = (L(y - xh - 1) + L(y - xh) + 1) >> 1;
        else if (zhd >= 0)
          v = (L(y - xh - 2) + 2 * L(y - xh - 1) + L(y - xh) + 2) >> 2;
        else if (zhd == -1)
          v = (L(0) + 2 * p[0] + T(0) + 2) >> 2;
        else
          v = (T(x - 2 * y - 1) + 2 * T(x - 2 * y - 2) + T(x - 2 * y - 3) + 2) >> 2;
        put(6, x, y, v);
      }
    }
}

class Intra8x8Test : public DecisionFixture {
protected:
  void SetUp() override {
    DecisionFixture::SetUp();
    syntax_writer_table.intra_mode = mode_bits_writer;
    input->MDDistortion = 0; // absolute sums for the residual-cost path
  }
  // MB 3 of the 2 x 2 picture with the row above at `above`, the column to the left at `left` and the
  // upper-left sample at `corner`.
  MacroblockRecord *bottom_right_mb(int above, int left, int corner) {
    // Zero everywhere else makes a read outside the three prepared edges show up as a wrong
    // prediction.
    fill_recon(0);
    // The row stops at the picture's right border, x = 31, so block 1 of this macroblock has no
    // upper-right samples.
    for (int x = 16; x < 32; ++x)
      enc_cur_picture->luma_plane[15][x] = imgpel(above);
    for (int y = 16; y < 32; ++y)
      enc_cur_picture->luma_plane[y][15] = imgpel(left);
    enc_cur_picture->luma_plane[15][15] = imgpel(corner);
    MacroblockRecord *mb = start_mb(3);
    mb->mb_qp = 28;
    mb->scaled_qp[0] = 28;
    return mb;
  }
  // The map is in 4x4 units, where macroblock 3 starts at row 4, column 4. Column 3 therefore
  // belongs to its left neighbour and row 3 to the upper one. Call it after bottom_right_mb, as
  // the tests do.
  void set_neighbour_modes(int left_mode, int up_mode) {
    for (int y = 4; y < 8; ++y)
      img->intra4x4_mode_map[y][3] = int8_t(left_mode);
    for (int x = 4; x < 8; ++x)
      img->intra4x4_mode_map[3][x] = int8_t(up_mode);
  }
};

TEST_F(Intra8x8Test, TopLeftBlockOfThePictureHasOnlyDcAtMidGrey) {
  for (int depth : {8, 10}) {
    release();
    build(2, 2, 1, depth);
    MacroblockRecord *mb = start_mb(0);
    // Starting at 1 makes sure that the zeros expected below were written by the call.
    int left = 1, up = 1, all = 1;
    predict_intra8x8_all_modes(mb, 0, 0, 0, &left, &up, &all);
    EXPECT_EQ(0, left);
    EXPECT_EQ(0, up);
    EXPECT_EQ(0, all);
    // Mid-grey follows the bit depth: 128 at 8 bits and 512 at 10.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(1 << (depth - 1), img->pred8x8_by_mode[0][2][y][x]);
  }
}

TEST_F(Intra8x8Test, MissingUpperRightRepeatsTheLastUpperSample) {
  MacroblockRecord *mb = bottom_right_mb(100, 50, 100);
  enc_cur_picture->luma_plane[15][31] = 180; // p[7,-1] of block 1
  int left, up, all;
  // Block 1 starts at picture position (24, 16) and its upper-right samples would begin at x = 32,
  // outside the picture. Column 15 of the prediction array is therefore its column 7, and the
  // vertical value expected there is (100 + 360 + 180 + 2) >> 2 = 160.
  predict_intra8x8_all_modes(mb, 0, 16 + 8, 16, &left, &up, &all);
  EXPECT_EQ(1, up);
  // Diagonal down left at (7, 7) reads only the substituted upper-right samples.
  EXPECT_EQ(180, img->pred8x8_by_mode[0][3][7][15]);
  // Vertical at column 7: (p[6,-1] + 2 p[7,-1] + p[8,-1] + 2) >> 2 with p[8,-1] = p[7,-1].
  EXPECT_EQ((100 + 2 * 180 + 180 + 2) >> 2, img->pred8x8_by_mode[0][0][0][15]);
}

TEST_F(Intra8x8Test, PredictedModeFollowsNeighboursAndConstrainedIntra) {
  // The smaller neighbour mode is predicted: 5 from (5, 7) and 3 from (8, 3). A mode of -1 on one
  // side gives DC, and so does a left macroblock that is not intra under constrained prediction;
  // the last row shows that constrained prediction alone changes nothing.
  const struct {
    int left_mode, up_mode, constrained, left_intra, expect;
  } cases[] = {{5, 7, 0, 1, 5}, {8, 3, 0, 1, 3}, {-1, 3, 0, 1, 2}, {5, 7, 1, 0, 2}, {5, 7, 1, 1, 5}};
  for (const auto &c : cases) {
    MacroblockRecord *mb = bottom_right_mb(100, 100, 100);
    set_neighbour_modes(c.left_mode, c.up_mode);
    input->UseConstrainedIntraPred = c.constrained;
    // Macroblock 2 is the left neighbour of macroblock 3 in a picture two macroblocks wide.
    img->intra_block[2] = c.left_intra;
    EXPECT_EQ(c.expect, predicted_intra8x8_mode(mb, 0)) << c.left_mode << " " << c.up_mode;
  }
  // The top-left macroblock has no neighbours: DC.
  EXPECT_EQ(2, predicted_intra8x8_mode(start_mb(0), 0));
}

TEST_F(Intra8x8Test, CheapestModeWinsAndEqualCostsKeepTheLowerMode) {
  // Flat upper row and corner at 100, left column at 30: vertical, diagonal down left and vertical left
  // all predict 100 everywhere; the source is 100, so those three have no distortion and no residual.
  const struct {
    int rdo;
    int left_mode, up_mode; // neighbour modes: predicted mode is their minimum
    int expect;
  } cases[] = {{1, -1, -1, 0}, {1, 7, 8, 7}, {0, -1, -1, 0}, {0, 7, 8, 7}, {1, 3, 7, 3}};
  // Modes 0, 3 and 7 tie on distortion, so the rate decides. With neighbours at -1 the predicted
  // mode is DC, all three cost four bits and the lowest, 0, wins. With neighbours 7 and 8, mode 7
  // is the predicted one and wins with its single bit although 0 and 3 come first.
  for (const auto &c : cases) {
    input->RDOptimization = c.rdo;
    MacroblockRecord *mb = bottom_right_mb(100, 30, 100);
    for (int y = 16; y < 32; ++y)
      for (int x = 16; x < 32; ++x)
        imgY_org[y][x] = 100;
    set_neighbour_modes(c.left_mode, c.up_mode);
    save_coding_state(mb, cs_mode_trial);
    double cost = 0;
    int planes[3] = {0, 0, 0};
    const int nonzero = choose_intra8x8_block_mode(mb, 0, 2.0, &cost, planes);
    SCOPED_TRACE(::testing::Message()
                 << "RDOptimization " << c.rdo << " predicted from " << c.left_mode << ", " << c.up_mode);
    // An 8x8 block covers four cells of the map; the two opposite corners are checked.
    EXPECT_EQ(c.expect, img->intra8x8_mode_map[4][4]);
    EXPECT_EQ(c.expect, img->intra8x8_mode_map[5][5]);
    EXPECT_EQ(0, nonzero);
    // The test on left_mode excludes the rows with -1, where the minimum is no mode and DC is
    // predicted.
    const bool predicted = c.left_mode >= 0 && std::min(c.left_mode, c.up_mode) == c.expect;
    // The predicted mode is stored as -1. Otherwise the predicted mode is left out of the
    // numbering, so modes above it move down by one; here that is DC, and mode 0 stays 0.
    EXPECT_EQ(predicted ? -1 : c.expect - (c.expect > 2 ? 1 : 0), mb->intra8x8_modes[0]);
    // The RD cost is lambda times the bits, 2 or 8 at lambda 2. The residual cost charges nothing
    // for the predicted mode and four times lambda, 8, for any other.
    if (c.rdo == 1)
      EXPECT_EQ(2.0 * (predicted ? 1 : 4), cost);
    else
      EXPECT_EQ(predicted ? 0.0 : 8.0, cost);
    for (int y = 16; y < 24; ++y)
      for (int x = 16; x < 24; ++x)
        ASSERT_EQ(100, enc_cur_picture->luma_plane[y][x]);
  }
}

TEST_F(Intra8x8Test, ZeroBlockListsHoldOnlyTheTerminatorAndReconstructThePrediction) {
  MacroblockRecord *mb = start_mb(0);
  mb->scaled_qp[0] = 30;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      img->mb_residual[0][y][x] = 0;
      // A gradient from 40 to 54, so a prediction copied to the wrong place does not pass.
      img->mb_pred[0][y][x] = imgpel(40 + x + y);
    }
  // A stale level: the call has to overwrite it with the terminator even when nothing is coded.
  img->cofAC[0][0][0][0] = 5;
  int cost = 0;
  EXPECT_EQ(0, tq_luma8x8(mb, 0, 0, &cost, 1));
  EXPECT_EQ(0, img->cofAC[0][0][0][0]);
  EXPECT_EQ(0, cost);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(40 + x + y, enc_cur_picture->luma_plane[y][x]);
}

TEST_F(Intra8x8Test, LargeLevelsCostAlwaysAndTwelveBitResidualsReconstruct) {
  // The large-level cost must come out the same with either thresholding setting.
  for (int thresholding : {0, 1}) {
    release();
    build(1, 1, 1, 12);
    input->DisableThresholding = thresholding;
    MacroblockRecord *mb = start_mb(0);
    mb->scaled_qp[0] = 0; // QP' 0 at 12 bits, not lossless
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        img->mb_pred[0][y][x] = 40;
        img->mb_residual[0][y][x] = 4000; // DC coefficient 256000: |c| x scale exceeds 32 bits
      }
    int cost = 0;
    // The flat residual leaves only the DC coefficient, which is first in the scan: its level
    // opens the list with run 0.
    EXPECT_EQ(1, tq_luma8x8(mb, 0, 0, &cost, 1));
    EXPECT_GE(cost, 999999);
    EXPECT_NE(0, img->cofAC[0][0][0][0]);
    EXPECT_EQ(0, img->cofAC[0][0][1][0]);
    // 40 + 4000 = 4040 stays below the 12-bit maximum of 4095, so clipping cannot hide an error;
    // the tolerance allows for quantisation.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_NEAR(4040, enc_cur_picture->luma_plane[y][x], 4) << x << "," << y;
  }
}

TEST_F(Intra8x8Test, CavlcInterleavesTheLevelsIntoFourLists) {
  release();
  // The third argument selects the entropy coder, with 0 for CAVLC, where the 64 scan positions
  // are dealt out to four lists of 16.
  build(1, 1, 0, 8);
  MacroblockRecord *mb = start_mb(0);
  mb->luma_transform_size_8x8_flag = 1;
  mb->scaled_qp[0] = 0;
  std::mt19937 rng(5);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      img->mb_pred[0][y][x] = 128;
      img->mb_residual[0][y][x] = int(rng() % 101) - 50;
    }
  int cost = 0;
  ASSERT_EQ(1, tq_luma8x8(mb, 0, 0, &cost, 1));
  // Every list ends with level 0; the run sums plus the levels of list k cover its 16 scan positions.
  for (int k = 0; k < 4; ++k) {
    int n = 0, positions = 0;
    // Each level takes its run of zeros plus its own position. Zeros after the last level are not
    // listed, so the sum may stay below 16 but never pass it.
    while (img->cofAC[0][k][0][n] != 0) {
      positions += img->cofAC[0][k][1][n] + 1;
      ++n;
    }
    EXPECT_LE(positions, 16) << "list " << k;
    EXPECT_LE(n, 16);
  }
}

TEST_F(Intra8x8Test, LosslessMacroblockReconstructsTheSourceForEveryMode) {
  release();
  build(2, 2, 1, 8);
  syntax_writer_table.intra_mode = mode_bits_writer;
  // Lossless coding needs this flag together with QP' 0, which is why scaled_qp is set to 0 below;
  // the transform pointer is switched to the bypass version to match.
  img->lossless_qpprime_y_zero_flag = 1;
  tq_luma8x8_fn = tq_luma8x8_lossless;
  std::mt19937 rng(11);
  // Unrelated noise in source and reconstruction leaves large residuals for every mode, so an
  // exact match can only come from carrying the residual without loss.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      imgY_org[y][x] = imgpel(rng() & 255);
      enc_cur_picture->luma_plane[y][x] = imgpel(rng() & 255);
    }
  for (int rdo : {1, 0}) {
    input->RDOptimization = rdo;
    MacroblockRecord *mb = start_mb(3);
    mb->mb_qp = 0;
    mb->scaled_qp[0] = 0;
    save_coding_state(mb, cs_mode_trial);
    // The blocks go in coding order because a later block predicts from the reconstruction of the
    // earlier ones. Block 3 maps to cell (6, 6) of the mode map.
    for (int b8 = 0; b8 < 4; ++b8) {
      double cost = 0;
      int planes[3] = {0, 0, 0};
      choose_intra8x8_block_mode(mb, b8, 1.0, &cost, planes);
      EXPECT_EQ(img->intra8x8_mode_map[4 + 2 * (b8 >> 1)][4 + 2 * (b8 & 1)], lossless_dpcm_mode);
    }
    for (int y = 16; y < 32; ++y)
      for (int x = 16; x < 32; ++x)
        ASSERT_EQ(imgY_org[y][x], enc_cur_picture->luma_plane[y][x]) << "RDOptimization " << rdo;
  }
}

TEST_F(Intra8x8Test, MacroblockCostAddsTheHeaderTermAndThePatternMarksCodedBlocks) {
  input->RDOptimization = 0;
  MacroblockRecord *mb = bottom_right_mb(100, 30, 100);
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 32; ++x)
      imgY_org[y][x] = imgpel(y >= 24 && x >= 24 ? 160 : 100); // only block 3 carries residual
  // A low QP' keeps the step of 60 between block 3 and its surroundings from being quantised away.
  mb->scaled_qp[0] = 20;
  double cost = 0;
  const int cbp = choose_intra8x8_mb_modes(mb, 2.0, &cost);
  // Block 3 sets bit 3, value 8. Blocks 0 to 2 can be predicted exactly from the flat row above,
  // so their bits stay clear.
  EXPECT_EQ(8, cbp & 15);
  // The header term is floor(12.4999) = 12 at lambda 2; the block costs come on top of it.
  EXPECT_GE(cost, std::floor(6.0 * 2.0 + 0.4999));
}

// The 8x8 path against the coefficient formulas worked here in scan order: for both entropy coders (CAVLC
// interleaves four lists), frame and field scans, with and without adaptive rounding, at 8 and 12 bits,
// low to high QP' and random rounding offsets, the (level, run) lists, the coefficient cost, the
// rounding statistics and the reconstruction of block 3.
TEST_F(Intra8x8Test, LevelListsRoundingAndReconstructionFollowTheCoefficientFormulas) {
  std::mt19937 rng(88);
  for (int depth : {8, 12})
    for (int symbol_mode : {0, 1}) {
      release();
      build(1, 1, symbol_mode, depth);
      const int max = (1 << depth) - 1;
      // The last QP' of the list is the top of the range for the depth: 51 at 8 bits and 75 at 12.
      for (int field : {0, 1})
        for (int adaptive : {0, 1})
          for (int qp : {0, 9, 28, 40, 51 + 6 * (depth - 8)}) {
            SCOPED_TRACE(testing::Message()
                         << "depth " << depth << " symbol mode " << symbol_mode << " field " << field
                         << " adaptive " << adaptive << " qp " << qp);
            MacroblockRecord *mb = start_mb(0);
            mb->luma_transform_size_8x8_flag = 1;
            mb->field_scan = field;
            mb->scaled_qp[0] = qp;
            img->adaptive_rounding_on = adaptive;
            adapt_rnd_weight = 8;
            // For example, QP' 28 gives qp_per 4 and qbits 20.
            const int qp_per = qp / 6, qbits = 16 + qp_per;
            std::uniform_int_distribution<int> offset_of(0, 4095), sample(0, max);
            std::uniform_int_distribution<int> spread(-(max >> (qp % 3)), max >> (qp % 3));
            // Points into the shared table, so the offsets written below are those the tested call
            // uses as well as those of the expected levels.
            int(*offset)[8] = round_offset_8x8[0][1][qp];
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x)
                offset[y][x] = offset_of(rng) << (qp_per + 5);
            int residual[64];
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x) {
                const int p = sample(rng);
                img->mb_pred[0][8 + y][8 + x] = imgpel(p);
                // The residual is also kept in a local array, so the expected coefficients do not
                // depend on what the call leaves in img->mb_residual.
                residual[8 * y + x] = img->mb_residual[0][8 + y][8 + x] =
                    x + y < 6 ? spread(rng) : spread(rng) / 16;
                // A marker: with adaptive rounding off the statistics must still read -1 after the
                // call.
                img->round_adj8x8[1][8 + y][8 + x] = -1;
              }
            // A start value other than zero shows that the call adds to the cost instead of
            // replacing it; want_cost starts at 5 too.
            int cost = 5;
            const int coded = tq_luma8x8(mb, 0, 3, &cost, 1);

            int coef[64], level[64], deq[64], rec[64];
            reference_kernels().fwd8x8(residual, 8, coef, 8);
            const int(*scale)[8] = quant_scale_8x8[0][1][qp % 6];
            const int(*inv)[8] = dequant_scale_8x8[0][1][qp % 6];
            bool any = false;
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x) {
                const int k = 8 * y + x;
                level[k] = quant_level(coef[k], scale[y][x], offset[y][x], qbits);
                deq[k] = dequant_coef_8x8(level[k], inv[y][x], qp_per);
                any |= level[k] != 0;
                // A coefficient quantised to zero adds no adjustment, so its statistic is 0 and
                // not the marker.
                const int adjust =
                    level[k] ? rounding_adjustment(coef[k], scale[y][x], level[k], adapt_rnd_weight, qbits)
                             : 0;
                ASSERT_EQ(img->round_adj8x8[1][8 + y][8 + x], adaptive ? adjust : -1)
                    << "statistic at " << y << "," << x;
              }
            ASSERT_EQ(coded, any ? 1 : 0);
            const uint8_t(*scan)[2] = field ? field_scan_8x8 : zigzag_scan_8x8;
            const bool interleave = symbol_mode == 0;
            int want_cost = 5, count[4] = {}, run[4] = {};
            // Scan position k goes to list k % 4 under CAVLC, and runs are counted per list:
            // position 6 is the second place of list 2, and only zeros at position 2 lengthen its
            // run. The scan tables hold x first, then y.
            for (int k = 0; k < 64; ++k) {
              const int li = interleave ? k % 4 : 0;
              const int v = level[8 * scan[k][1] + scan[k][0]];
              if (v == 0) {
                ++run[li];
                continue;
              }
              // A level of 1 or -1 is priced by the run before it in its own list and a larger one
              // by the fixed cost. The run must be used here before it is reset.
              want_cost += (v > 1 || v < -1) ? kLargeLevelCost : coeff_cost_8x8[0][run[li]];
              ASSERT_EQ(img->cofAC[3][li][0][count[li]], v) << "list " << li << " entry " << count[li];
              ASSERT_EQ(img->cofAC[3][li][1][count[li]], run[li]) << "list " << li << " entry " << count[li];
              ++count[li];
              run[li] = 0;
            }
            for (int li = 0; li < (interleave ? 4 : 1); ++li)
              ASSERT_EQ(img->cofAC[3][li][0][count[li]], 0) << "list " << li << " ends";
            ASSERT_EQ(cost, want_cost);
            reference_kernels().inv8x8(deq, 8, rec, 8);
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x) {
                const int p = img->mb_pred[0][8 + y][8 + x];
                // The inverse transform carries 6 fractional bits, hence the rounding by 32 and
                // the shift. Without a coded level the prediction has to come through unchanged.
                const int want = any ? std::clamp(p + ((rec[8 * y + x] + 32) >> 6), 0, max) : p;
                ASSERT_EQ(enc_cur_picture->luma_plane[8 + y][8 + x], want) << "sample " << y << "," << x;
              }
          }
    }
}

TEST_F(Intra8x8Test, PredictionsMatchThePerSampleFormulas) {
  std::mt19937 rng(19);
  for (int depth : {8, 10, 12}) {
    const int max = (1 << depth) - 1;
    for (int trial = 0; trial < 200; ++trial) {
      int p[25];
      // The kind changes every 8 trials while the availability bits run through all 8
      // combinations, so 32 trials pair each kind with each availability.
      const int kind = (trial >> 3) % 4; // random, all zero, all maximum, alternating extremes
      for (int i = 0; i < 25; ++i)
        p[i] = kind == 0 ? int(rng() % (max + 1)) : kind == 1 ? 0 : kind == 2 ? max : (i & 1) * max;
      // Bits 5 and 6 of the trial number choose the block position, so the first 128 trials cover
      // all four blocks with every kind and availability.
      const int avail_bits = trial % 8, x0 = 8 * ((trial >> 5) & 1), y0 = 8 * ((trial >> 6) & 1);
      const int up = avail_bits & 1, left = (avail_bits >> 1) & 1, up_left = avail_bits >> 2;
      static imgpel want[9][16][16], got[9][16][16];
      // Both arrays start with the same pattern and are compared whole. A write outside the 8x8
      // block, or to a mode that is not available, then shows as a difference.
      std::memset(want, 0x5A, sizeof want);
      std::memset(got, 0x5A, sizeof got);
      int want_avail[9], got_avail[9];
      per_sample_predictions(p, up, left, up_left, 1 << (depth - 1), x0, y0, want, want_avail);
      form_intra8x8_predictions(p, up, left, up_left, 1 << (depth - 1), x0, y0, got, got_avail);
      SCOPED_TRACE(::testing::Message() << "depth " << depth << " trial " << trial);
      ASSERT_EQ(0, std::memcmp(want_avail, got_avail, sizeof want_avail));
      for (int m = 0; m < 9; ++m)
        ASSERT_EQ(0, std::memcmp(want[m], got[m], sizeof want[m])) << "mode " << m;
    }
  }
}

} // namespace
} // namespace quelvo
