// Transform bypass: levels are residual samples, the picture receives the source exactly, and a decoder's
// transform-bypass reconstruction (residual DPCM included) of the levels gives the same samples.
#include "macroblock/bypass_sp.h"

#include <gtest/gtest.h>

#include <random>

#include "macroblock/quant.h"
#include "macroblock/quant_tables.h"
#include "mb_fixture.h"

namespace quelvo {
namespace {

using test::MbFixture;

// Fills one plane with random prediction and source samples and keeps residual = source -
// prediction, so a lossless path has to land on the source again. Samples reach up to
// max_pel_value_cur, so the bit depth must be set before the call.
void fill(MbFixture &f, int plane, unsigned seed, int w, int h) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, img->max_pel_value_cur);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const int p = d(rng), s = d(rng);
      img->mb_pred[plane][j][i] = imgpel(p);
      // All four 16x16 modes get the same predictor, so the residual is valid whichever mode a
      // test picks.
      for (int m = 0; m < 4; ++m)
        img->pred16x16_by_mode[plane][m][j][i] = imgpel(p);
      f.src(plane)[j][i] = imgpel(s);
      img->mb_residual[plane][j][i] = s - p;
    }
}

// Places the (level, run) list from scan position first into block (row, col) of r.
void place(const int *levels, const int *runs, int first, int (*r)[16], int row, int col) {
  int pos = first - 1;
  for (int k = 0; levels[k] != 0; ++k) {
    pos += runs[k] + 1;
    r[row + zigzag_scan_4x4[pos][1]][col + zigzag_scan_4x4[pos][0]] = levels[k];
  }
}

// The decoder's residual DPCM (running sums) over a w x h block: 0 vertical, 1 horizontal.
void decoder_dpcm(int (*r)[16], int mode, int w, int h) {
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      if (mode == 0 && j > 0)
        r[j][i] += r[j - 1][i];
      if (mode == 1 && i > 0)
        r[j][i] += r[j][i - 1];
    }
}

TEST(Bypass, Luma4x4ReturnsTheSource) {
  // 9 stands for no DPCM here: neither the differencing below nor a direction applies to it.
  for (int dpcm : {9, 0, 1}) {
    MbFixture f;
    f.set_bit_depth(12);
    fill(f, 0, unsigned(dpcm + 1), 16, 16);
    // The caller differences intra residuals along the prediction direction before the call.
    int original[16][16];
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        original[j][i] = img->mb_residual[0][j][i];
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4)
        if (dpcm < 2)
          residual_dpcm_fwd(img->mb_residual[0], dpcm, y, x, 4, 4);
    lossless_dpcm_mode = dpcm;
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) {
        int cost = 0;
        tq_luma4x4_lossless(&f.mb, 0, x, y, &cost, 1);
        // 8x8 quadrant, then 4x4 block inside it: x = 4, y = 8 gives b8 = 2, b4 = 1.
        const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
        int n = 0;
        while (img->cofAC[b8][b4][0][n] != 0)
          ++n;
        // The cost grows by a fixed amount per nonzero level, whatever its magnitude.
        EXPECT_EQ(cost, n * kLargeLevelCost);
      }
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(f.pic(0)[j][i], f.src(0)[j][i]) << "dpcm " << dpcm;
        // The call must also undo the differencing, leaving the plain residual in mb_residual.
        EXPECT_EQ(img->mb_residual[0][j][i], original[j][i]);
      }
    // The mode is global state, so it is put back before the next fixture or test runs.
    lossless_dpcm_mode = 9;
  }
}

TEST(Bypass, Intra16x16DpcmRunsOverTheWholeMacroblock) {
  struct Case {
    int mode, symbol_mode, depth;
  };
  const Case cases[] = {{0, 0, 8}, {1, 0, 8}, {2, 0, 8}, {3, 1, 8}, {0, 0, 12}, {1, 1, 12}, {2, 0, 12}};
  for (const Case &k : cases) {
    MbFixture f;
    f.set_bit_depth(k.depth);
    input->SymbolMode = k.symbol_mode;
    // The lowest QP for this bit depth: adding the offset gives 0, the value at which H.264 allows
    // transform bypass.
    img->current_qp = -img->QpBdOffsetY;
    fill(f, 0, unsigned(k.mode + 10 * k.depth), 16, 16);
    tq_luma16x16_lossless(&f.mb, 0, k.mode);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(f.pic(0)[j][i], f.src(0)[j][i]);
    // Decoder: DC values to the blocks' top-left samples, AC to the rest, then the DPCM over 16x16.
    int r[16][16] = {};
    int dc[16][16] = {};
    // The DC list is scanned as a 4x4 array with one entry per luma block, so dc[by][bx] belongs
    // to the block at sample (4 * bx, 4 * by).
    place(img->cofDC[0][0], img->cofDC[0][1], 0, dc, 0, 0);
    int max_level = 0;
    for (int by = 0; by < 4; ++by)
      for (int bx = 0; bx < 4; ++bx) {
        const int b8 = 2 * (by / 2) + bx / 2, b4 = 2 * (by % 2) + bx % 2;
        place(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 1, r, 4 * by, 4 * bx);
        r[4 * by][4 * bx] = dc[by][bx];
      }
    // Measured before the running sums, because afterwards r holds residuals and no longer the
    // coded levels.
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        max_level = std::max(max_level, std::abs(r[j][i]));
    if (k.mode < 2)
      decoder_dpcm(r, k.mode, 16, 16);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(img->pred16x16_by_mode[0][k.mode][j][i] + r[j][i], f.src(0)[j][i]) << "mode " << k.mode;
    // Lossless levels are never limited (12-bit residuals exceed 2063 even under CAVLC at low QP).
    if (k.depth == 12) {
      EXPECT_GT(max_level, kCavlcMaxLevel);
    }
  }
}

TEST(Bypass, ChromaDpcmForHorizontalAndVerticalIntraModes) {
  struct Case {
    int format, mb_type, chroma_mode, dpcm; // dpcm: expected decoder DPCM direction, -1 none
  };
  // Chroma modes 1 and 2 mean horizontal and vertical, the reverse of the luma numbering. The last
  // two cases repeat them on inter macroblocks, where the stored chroma mode must have no effect.
  const Case cases[] = {{1, I16MB, 0, -1}, {1, I4MB, 1, 1}, {1, I8MB, 2, 0},    {1, I16MB, 3, -1},
                        {2, I16MB, 1, 1},  {2, I4MB, 2, 0}, {2, P16x16, 1, -1}, {1, P8x8, 2, -1}};
  for (const Case &k : cases) {
    MbFixture f;
    img->MbWidthC = 8;
    img->MbHeightC = k.format == 1 ? 8 : 16;
    img->num_chroma_blk8x8 = k.format == 1 ? 2 : 4;
    f.mb.mb_type = k.mb_type;
    f.mb.chroma_intra_mode = k.chroma_mode;
    fill(f, 1, unsigned(k.format * 10 + k.chroma_mode), 8, img->MbHeightC);
    const int acc = tq_chroma_lossless(&f.mb, 0, 0);
    const int nblk = 2 * (img->MbHeightC / 4);
    int r[16][16] = {};
    int pos = -1;
    for (int n = 0; img->cofDC[1][0][n] != 0; ++n) {
      pos += img->cofDC[1][1][n] + 1;
      // With four blocks the DC order is plain raster, so pos 3 is column 1, row 1; with eight it
      // follows the 4:2:2 scan table, which stores column before row.
      const int bx = nblk == 4 ? pos % 2 : chroma422_dc_scan[pos][0];
      const int by = nblk == 4 ? pos / 2 : chroma422_dc_scan[pos][1];
      r[4 * by][4 * bx] = img->cofDC[1][0][n];
    }
    // Blocks 0 to 3 are in cofAC[4] and 4 to 7 in cofAC[5]; chroma_block_order gives sample
    // offsets, column first.
    for (int b = 0; b < nblk; ++b)
      place(img->cofAC[4 + b / 4][b % 4][0], img->cofAC[4 + b / 4][b % 4][1], 1, r, chroma_block_order[b][1],
            chroma_block_order[b][0]);
    // The sums run over the full chroma height, across the 4x4 block edges.
    if (k.dpcm >= 0)
      decoder_dpcm(r, k.dpcm, 8, img->MbHeightC);
    for (int j = 0; j < img->MbHeightC; ++j)
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(f.pic(1)[j][i], f.src(1)[j][i]);
        ASSERT_EQ(img->mb_pred[1][j][i] + r[j][i], f.src(1)[j][i]) << "case " << k.chroma_mode;
      }
    EXPECT_EQ(acc, 2);
  }
}

TEST(Bypass, ChromaWithOnlyAcSamplesReturnsTwo) {
  MbFixture f;
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) {
      img->mb_pred[1][j][i] = 50;
      // Zero only at each 4x4 block's top-left sample, the one carried in the DC list. That list
      // is therefore empty while every block has 15 AC levels, and the result must still be 2.
      img->mb_residual[1][j][i] = (i % 4 == 0 && j % 4 == 0) ? 0 : 1;
      f.src(1)[j][i] = imgpel(50 + img->mb_residual[1][j][i]);
    }
  f.mb.mb_type = P16x16;
  EXPECT_EQ(tq_chroma_lossless(&f.mb, 0, 0), 2);
  EXPECT_EQ(img->cofDC[1][0][0], 0);
  // Bits 16 to 19 flag the four blocks of this chroma plane.
  EXPECT_EQ((f.mb.nonzero_block_bits >> 16) & 0xF, 0xFu);
}

TEST(Bypass, DpcmPairsInvertEachOther) {
  for (int mode : {0, 1}) {
    int r[16][16], orig[16][16];
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        orig[j][i] = r[j][i] = (i * 7 + j * 13) % 23 - 11;
    // Only the 8x8 block at row 8, column 0 is differenced.
    residual_dpcm_fwd(r, mode, 8, 0, 8, 8);
    // The first row (vertical) or column (horizontal) has no predecessor and keeps its value.
    // Vertically, rows 8 and 9 of column 0 hold 1 and -9, so row 9 becomes -10.
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(r[8 + j][0],
                mode == 1 ? orig[8 + j][0] : (j == 0 ? orig[8][0] : orig[8 + j][0] - orig[7 + j][0]));
    residual_dpcm_inv(r, mode, 8, 0, 8, 8);
    // Comparing the full array also catches writes outside the 8x8 block.
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        EXPECT_EQ(r[j][i], orig[j][i]);
  }
}

} // namespace
} // namespace quelvo
