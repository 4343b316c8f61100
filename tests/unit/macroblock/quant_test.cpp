// Quantisation and reconstruction: the arithmetic against wide references, and the transform routines'
// reconstruction against a decoder's reconstruction of the levels they produce.
#include "macroblock/quant.h"

#include <gtest/gtest.h>

#include <random>

#include "macroblock/quant_tables.h"
#include "macroblock/transform.h"
#include "mb_fixture.h"

namespace quelvo {
namespace {

using test::MbFixture;

// The standard's 4x4 scaling (8.5.12.1) with LevelScale4x4 = weight x v.
int std_scale_4x4(int c, int level_scale, int qp) {
  // From QP 24 on the shift qp / 6 - 4 is not negative and the scaling is exact. Below that it
  // shifts right with rounding: level 1 with scale 160 gives (160 + 8) >> 4 = 10 at QP 0 and 160
  // at QP 24.
  if (qp >= 24)
    return int((int64_t(c) * level_scale) << (qp / 6 - 4));
  return int((int64_t(c) * level_scale + (int64_t(1) << (3 - qp / 6))) >> (4 - qp / 6));
}
// Intra 16x16 DC (8.5.10) and 4:2:2 chroma DC (8.5.11.2).
int std_scale_dc36(int f, int level_scale, int qp) {
  // The same split with a shift of 6 instead of 4, so the change comes at QP 36. At QP 0, f = 1
  // with scale 160 gives (160 + 32) >> 6 = 3.
  if (qp >= 36)
    return int((int64_t(f) * level_scale) << (qp / 6 - 6));
  return int((int64_t(f) * level_scale + (int64_t(1) << (5 - qp / 6))) >> (6 - qp / 6));
}
// 4:2:0 chroma DC (8.5.11.2).
int std_scale_dc420(int f, int level_scale, int qp) {
  // This one has no rounding term: f = 1 with scale 160 at QP 0 gives 160 >> 5 = 5.
  return int(((int64_t(f) * level_scale) << (qp / 6)) >> 5);
}

TEST(Quant, LevelAndAdjustmentUseWideProducts) {
  struct Case {
    int c, scale, offset, qbits, weight;
  };
  // 12-bit residuals give coefficients near 2^16 (4x4) and 2^18 (8x8 DC); a scaling weight of 1 multiplies
  // the forward factor by 16.
  const Case cases[] = {{65520, 13107 * 16, 682 << 16, 27, 8},
                        {-65520, 13107 * 16, 342 << 16, 27, 8},
                        {262080, 13107 * 16, 682 << 17, 28, 4},
                        {12345, 7282, 682 << 8, 19, 4},
                        {-1, 13107, 0, 15, 1},
                        {0, 13107, 1 << 14, 15, 4}};
  // The 128-bit reference works on the magnitude and restores the sign afterwards, so rounding is
  // symmetric about zero. In the first case the product is 13740330240, far past 32 bits; for c =
  // 12345 the magnitude is (89896290 + 174592) >> 19 = 171.
  for (const Case &k : cases) {
    const __int128 a = (__int128)(k.c < 0 ? -(int64_t)k.c : k.c) * k.scale + k.offset;
    const int64_t mag = int64_t(a >> k.qbits);
    const int level = quant_level(k.c, k.scale, k.offset, k.qbits);
    EXPECT_EQ(level, k.c < 0 ? -mag : mag) << k.c;
    if (level != 0) {
      // The adjustment is the remainder left after the level is taken out, weighted and rounded.
      // For c = 12345 the remainder is 89896290 - 171 x 2^19 = 243042, and (243042 x 4 + 2^19) >>
      // 20 = 1.
      const __int128 adj = (((__int128)(k.c < 0 ? -(int64_t)k.c : k.c) * k.scale -
                             ((__int128)(level < 0 ? -level : level) << k.qbits)) *
                                k.weight +
                            ((__int128)1 << k.qbits)) >>
                           (k.qbits + 1);
      EXPECT_EQ(rounding_adjustment(k.c, k.scale, level, k.weight, k.qbits), int64_t(adj)) << k.c;
    }
  }
}

TEST(Quant, DequantisationEqualsTheStandardAtEveryQp) {
  const int levels[] = {1, -1, 7, -13, 100, -2063, 3000};
  // 75 is the highest QP' for 12-bit samples, where the offset is 6 x 4 = 24. Weight 16 is the
  // flat matrix, and 1 and 255 are the extremes of a scaling matrix.
  for (int qp = 0; qp <= 51 + 24; ++qp)
    for (int w : {16, 1, 255})
      for (int level : levels) {
        const int ls = test::kV4[qp % 6][0] * w;
        if (int64_t(level) * ls * (int64_t(1) << (qp / 6)) > (int64_t(1) << 30))
          continue;
        EXPECT_EQ(dequant_coef_4x4(level, ls, qp / 6), std_scale_4x4(level, ls, qp)) << qp << " " << level;
        EXPECT_EQ(dequant_dc_luma(level, ls, qp / 6), std_scale_dc36(level, ls, qp)) << qp;
        EXPECT_EQ(dequant_dc_chroma420(level, ls, qp / 6), std_scale_dc420(level, ls, qp)) << qp;
        EXPECT_EQ(dequant_dc_chroma422(level, ls, qp), std_scale_dc36(level, ls, qp)) << qp;
        // The 8x8 scaling has the same shift by 6 and the same rounding as the DC scaling, so one
        // reference serves both.
        EXPECT_EQ(dequant_coef_8x8(level, ls, qp / 6), std_scale_dc36(level, ls, qp)) << qp;
      }
}

// Rebuilds a 4x4 block as a decoder does: levels from the (level, run) list in scan order, the standard's
// scaling, inverse transform, (x + 32) >> 6, prediction and clipping.
void decode_block(const int *levels, const int *runs, int first_pos, const uint8_t (*scan)[2], int (*c)[16],
                  int row, int col, const int (*ls)[4], int qp) {
  // With first_pos 1 the two loops clear everything except the DC at c[row][col], which belongs to
  // the caller and is coded separately.
  for (int j = 0; j < 4; ++j)
    for (int i = first_pos; i < 4; ++i)
      c[row + j][col + i] = 0;
  for (int j = 1; j < 4; ++j)
    c[row + j][col] = 0;
  if (first_pos == 0)
    c[row][col] = 0;
  // Starts one before the first coded position, because a run counts the zeros ahead of its level.
  // With first_pos 1, runs 0 and 2 put the levels at scan positions 1 and 4.
  int pos = first_pos - 1;
  // A level of 0 ends the list, so the arrays need a zero after their last level.
  for (int k = 0; levels[k] != 0; ++k) {
    pos += runs[k] + 1;
    const int x = scan[pos][0], y = scan[pos][1];
    c[row + y][col + x] = std_scale_4x4(levels[k], ls[y][x], qp);
  }
}

// The shift floors after adding half, so r = 31 leaves the prediction unchanged and r = -33 lowers
// it by 1.
int recon_sample(int pred, int r, int max) {
  const int v = pred + ((r + 32) >> 6);
  return v < 0 ? 0 : (v > max ? max : v);
}

// Needs the bit depth set beforehand, since the sample range comes from img. The source is clipped
// before the residual is taken, so source, prediction and residual always agree, even where p + d
// falls outside the range.
void fill_random(MbFixture &f, unsigned seed, int plane, int amplitude) {
  std::mt19937 rng(seed);
  const int max = img->max_pel_value_cur;
  std::uniform_int_distribution<int> s(0, max), d(-amplitude, amplitude);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      const int p = s(rng);
      int v = p + d(rng);
      v = v < 0 ? 0 : (v > max ? max : v);
      img->mb_pred[plane][j][i] = imgpel(p);
      for (int m = 0; m < 5; ++m)
        img->pred16x16_by_mode[plane][m][j][i] = imgpel(p);
      f.src(plane)[j][i] = imgpel(v);
      img->mb_residual[plane][j][i] = v - p;
    }
}

struct DepthCase {
  int depth;
  int max_qp; // QP' range 0 .. 51 + QpBdOffset
};
// The offset is 6 per bit above 8, so the top value is 51 + 12 = 63 for 10 bits and 51 + 24 = 75
// for 12.
const DepthCase kDepths[] = {{8, 51}, {10, 63}, {12, 75}};

TEST(Quant, Luma4x4ReconstructsAsADecoderAtEveryQp) {
  for (const DepthCase &dc : kDepths) {
    MbFixture f;
    f.set_bit_depth(dc.depth);
    img->adaptive_rounding_on = 1;
    for (int qp = 0; qp <= dc.max_qp; ++qp) {
      // The amplitude follows the depth, a quarter of the sample range: 64 at 8 bits and 1024 at
      // 12.
      fill_random(f, unsigned(qp * 7 + dc.depth), 0, (1 << dc.depth) / 4);
      f.mb.scaled_qp[0] = qp;
      double sse = 0;
      for (int y = 0; y < 16; y += 4)
        for (int x = 0; x < 16; x += 4) {
          int cost = 0;
          const int nz = tq_luma4x4(&f.mb, 0, x, y, &cost, 1);
          // Coefficients are stored by 8x8 block and then by 4x4 block within it: x = 12, y = 4 is
          // b8 = 1, b4 = 3.
          const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
          int c[16][16] = {};
          int(*ls)[4] = dequant_scale_4x4[0][1][qp % 6];
          decode_block(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 0, zigzag_scan_4x4, c, y, x, ls, qp);
          // As the list ends at the first zero level, looking at its first entry is enough to tell
          // whether the block has any.
          EXPECT_EQ(nz, img->cofAC[b8][b4][0][0] != 0 ? 1 : 0);
          inv_int4x4(c, c, y, x);
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
              const int expect =
                  recon_sample(img->mb_pred[0][y + j][x + i], c[y + j][x + i], img->max_pel_value_cur);
              ASSERT_EQ(f.pic(0)[y + j][x + i], expect) << "depth " << dc.depth << " qp " << qp;
              const double e = double(f.pic(0)[y + j][x + i]) - f.src(0)[y + j][x + i];
              sse += e * e;
            }
        }
      // The error stays within the quantiser's step (0.625 x 2^(QP'/6), at the sample's precision).
      const double step = 0.625 * double(1 << (qp / 6)) * (1.0 + (qp % 6) * 0.13);
      // The mean squared error is compared with the square of the step, for example about 15.2 at
      // QP' 28. The extra 1.0 leaves room for sample rounding at low QP', where the squared step
      // is below 1.
      EXPECT_LE(sse / 256.0, step * step + 1.0) << "depth " << dc.depth << " qp " << qp;
    }
  }
}

TEST(Quant, Luma4x4CoefficientCostByRunAndThreshold) {
  // Residual rows a x [2 1 -1 -2] give only coefficient (1, 0) (scan position 1, run 1); rows a x [1 -2 2 -1]
  // only (3, 0) (scan position 6, run 6). At QP 28 a = 2 quantises to 1 and a = 10 to 4.
  struct Case {
    int pattern[4];
    int a, disable_thresholding, expect_cost;
  };
  const Case cases[] = {{{2, 1, -1, -2}, 2, 0, 2},
                        {{1, -2, 2, -1}, 2, 0, 0},
                        {{1, -2, 2, -1}, 2, 1, 9},
                        {{2, 1, -1, -2}, 10, 0, kLargeLevelCost}};
  for (const Case &k : cases) {
    MbFixture f;
    input->DisableThresholding = k.disable_thresholding;
    f.mb.scaled_qp[0] = 28;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        img->mb_pred[0][j][i] = 100;
        // All four rows are equal, so no vertical frequency appears. The first pattern with a = 2
        // gives 4 x 2 x (2x2 + 1 + 1 + 2x2) = 80 at (1, 0), and its other horizontal sums cancel.
        img->mb_residual[0][j][i] = k.a * k.pattern[i];
      }
    int cost = 0;
    EXPECT_EQ(tq_luma4x4(&f.mb, 0, 0, 0, &cost, 1), 1);
    EXPECT_EQ(cost, k.expect_cost);
    EXPECT_EQ(img->cofAC[0][0][0][1], 0); // one level
  }
}

TEST(Quant, BlockWithoutLevelsReproducesThePrediction) {
  MbFixture f;
  f.mb.scaled_qp[0] = 51;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      img->mb_pred[0][4 + j][8 + i] = imgpel(10 * j + i);
      // Residuals of -1, 0 and 1 are far below the quantiser step at QP 51, so no level survives.
      img->mb_residual[0][4 + j][8 + i] = (i + j) % 3 - 1;
    }
  int cost = 0;
  // The routine takes x before y, whereas the arrays are indexed row first: (8, 4) is the block at
  // row 4, column 8.
  EXPECT_EQ(tq_luma4x4(&f.mb, 0, 8, 4, &cost, 0), 0);
  EXPECT_EQ(cost, 0);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(f.pic(0)[4 + j][8 + i], 10 * j + i);
}

// Decoder reconstruction of an intra 16x16 macroblock from cofDC and cofAC.
void decode_intra16(int qp, const uint8_t (*scan)[2], int (*out)[16]) {
  int(*ls)[4] = dequant_scale_4x4[0][1][qp % 6];
  int c[4][4] = {};
  // The 16 DC levels form one 4x4 matrix with an entry per block, scanned like an ordinary block,
  // and the Hadamard transform is applied before scaling.
  int pos = -1;
  for (int k = 0; img->cofDC[0][0][k] != 0; ++k) {
    pos += img->cofDC[0][1][k] + 1;
    c[scan[pos][1]][scan[pos][0]] = img->cofDC[0][0][k];
  }
  int f[4][4];
  inv_hadamard4x4(c, f);
  int coef[16][16] = {};
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      const int b8 = 2 * (by / 2) + bx / 2, b4 = 2 * (by % 2) + bx % 2;
      decode_block(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], 1, scan, coef, 4 * by, 4 * bx, ls, qp);
      // The DC has to be in place before the inverse transform, which spreads it over the whole
      // block; decode_block fills only the other 15 positions.
      coef[4 * by][4 * bx] = std_scale_dc36(f[by][bx], ls[0][0], qp);
      inv_int4x4(coef, coef, 4 * by, 4 * bx);
    }
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      out[j][i] = recon_sample(img->pred16x16_by_mode[0][2][j][i], coef[j][i], img->max_pel_value_cur);
}

// The cap of 2063 holds only for CAVLC under profiles 66, 77 and 88 (level_prefix at most 15); the High
// profiles code the true DC levels.
TEST(Quant, Intra16x16ReconstructsAsADecoderAndCapsCavlcLevels) {
  struct Case {
    int depth, qp, symbol_mode, field_scan, profile;
  };
  const Case cases[] = {{8, 0, 0, 0, 100},  {8, 0, 0, 0, 77},    {8, 0, 0, 1, 66},  {8, 0, 0, 0, 44},
                        {8, 0, 1, 0, 77},   {8, 9, 0, 1, 100},   {8, 9, 0, 1, 88},  {8, 28, 0, 0, 100},
                        {8, 51, 1, 1, 100}, {10, 0, 0, 0, 110},  {10, 0, 0, 0, 77}, {10, 40, 1, 0, 100},
                        {12, 0, 1, 0, 244}, {12, 75, 0, 1, 244}, {12, 0, 0, 0, 244}};
  for (const Case &k : cases) {
    MbFixture f;
    f.set_bit_depth(k.depth);
    input->SymbolMode = k.symbol_mode;
    input->ProfileIDC = k.profile;
    // current_qp excludes the bit-depth offset while scaled_qp includes it, so QP' 0 at 10 bits is
    // a current_qp of -12.
    img->current_qp = k.qp - img->QpBdOffsetY;
    f.mb.scaled_qp[0] = k.qp;
    f.mb.field_scan = k.field_scan;
    // A flat residual of the largest size drives the DC levels far past 2063 at low QP.
    fill_random(f, unsigned(k.qp + 100 * k.depth), 0, 8);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) {
        // Replaces the prediction and source that fill_random made: with a prediction of 0 and a
        // source of 251..255 at 8 bits, nearly all the energy falls into the DC.
        img->pred16x16_by_mode[0][2][j][i] = 0;
        f.src(0)[j][i] = imgpel(img->max_pel_value_cur - (i + j) % 5);
      }
    tq_luma16x16(&f.mb, 0, 2);
    int max_dc = 0;
    for (int n = 0; img->cofDC[0][0][n] != 0; ++n)
      max_dc = std::max(max_dc, std::abs(img->cofDC[0][0][n]));
    // The limit also depends on QP: it is expected only while current_qp is below 10, which the
    // case at QP 9 under profile 88 reaches.
    const bool capped =
        k.symbol_mode == 0 && (k.profile == 66 || k.profile == 77 || k.profile == 88) && img->current_qp < 10;
    if (capped) {
      EXPECT_LE(max_dc, kCavlcMaxLevel);
    }
    // The opposite check at QP' 0: without it, a limit applied to every profile or to the other
    // entropy coder would still reconstruct consistently and pass.
    if (!capped && k.qp == 0) {
      EXPECT_GT(max_dc, kCavlcMaxLevel);
    }
    int out[16][16];
    // The scan must be the one the macroblock was coded with, or the levels land on the wrong
    // coefficients.
    decode_intra16(k.qp, k.field_scan ? field_scan_4x4 : zigzag_scan_4x4, out);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(f.pic(0)[j][i], out[j][i]) << "qp " << k.qp << " at " << j << "," << i;
  }
}

// Decoder reconstruction of a chroma component (4:2:0 or 4:2:2) from cofDC and cofAC.
void decode_chroma(int c, int qp, int (*out)[16]) {
  const int plane = 1 + c, w = img->MbWidthC, h = img->MbHeightC, nblk = (w / 4) * (h / 4);
  int coef[16][16] = {};
  int(*ls)[4] = dequant_scale_4x4[plane][1][qp % 6];
  const int *lv = img->cofDC[plane][0], *rn = img->cofDC[plane][1];
  int pos = -1;
  // Four blocks mean 4:2:0 with a 2x2 DC transform; otherwise there are eight blocks and a 4x2
  // transform with its own scan.
  if (nblk == 4) {
    int m[4] = {};
    // pos advances inside the subscript, so a first level with run 1 goes to m[1].
    for (int k = 0; lv[k] != 0; ++k)
      m[pos += rn[k] + 1] = lv[k];
    hadamard2x2(m);
    for (int k = 0; k < 4; ++k)
      coef[4 * (k / 2)][4 * (k % 2)] = std_scale_dc420(m[k], ls[0][0], qp);
  } else {
    // The 4:2:2 DC is scaled at a QP three higher, and this value selects both the table row and
    // the shift: qp = 4 gives 7, hence row 1 and qp / 6 = 1. The AC levels keep qp.
    const int qp_dc = qp + 3;
    int m[4][2] = {};
    for (int k = 0; lv[k] != 0; ++k) {
      pos += rn[k] + 1;
      m[chroma422_dc_scan[pos][1]][chroma422_dc_scan[pos][0]] = lv[k];
    }
    hadamard2x4(m, m);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 2; ++i)
        coef[4 * j][4 * i] = std_scale_dc36(m[j][i], dequant_scale_4x4[plane][1][qp_dc % 6][0][0], qp_dc);
  }
  // Chroma blocks follow the four luma 8x8 blocks. In 4:2:0, Cb is at 4 and Cr at 5; in 4:2:2, Cb
  // takes 4 and 5 and Cr takes 6 and 7.
  const int base = 4 + c * (img->num_chroma_blk8x8 / 2);
  for (int k = 0; k < nblk; ++k) {
    const int bx = chroma_block_order[k][0], by = chroma_block_order[k][1];
    const int dcv = coef[by][bx];
    decode_block(img->cofAC[base + k / 4][k % 4][0], img->cofAC[base + k / 4][k % 4][1], 1, zigzag_scan_4x4,
                 coef, by, bx, ls, qp);
    coef[by][bx] = dcv;
    inv_int4x4(coef, coef, by, bx);
  }
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      out[j][i] = recon_sample(img->mb_pred[plane][j][i], coef[j][i], img->max_pel_value[1]);
}

TEST(Quant, ChromaReconstructsAsADecoder) {
  struct Case {
    int format; // 1 4:2:0, 2 4:2:2
    int depth;
  };
  const Case cases[] = {{1, 8}, {2, 8}, {1, 10}, {2, 12}};
  for (const Case &k : cases) {
    // Chroma QP ends at 39 before the offset, so the range runs to 39, 51 and 63 for 8, 10 and 12
    // bits.
    for (int qp = 0; qp <= 39 + 6 * (k.depth - 8); ++qp) {
      MbFixture f;
      f.set_bit_depth(k.depth);
      img->MbWidthC = 8;
      img->MbHeightC = k.format == 1 ? 8 : 16;
      img->num_chroma_blk8x8 = k.format == 1 ? 2 : 4;
      f.mb.mb_type = I16MB;
      // chroma_qp is stored without the bit-depth offset, while the decoder side below is given qp
      // with it.
      f.mb.chroma_qp[1] = qp - img->QpBdOffsetC;
      fill_random(f, unsigned(qp * 3 + k.format), 2, 40);
      const int acc = tq_chroma(&f.mb, 1, 0);
      int out[16][16];
      decode_chroma(1, qp, out);
      for (int j = 0; j < img->MbHeightC; ++j)
        for (int i = 0; i < 8; ++i)
          ASSERT_EQ(f.pic(2)[j][i], out[j][i])
              << "format " << k.format << " qp " << qp << " at " << j << "," << i;
      EXPECT_GE(acc, 0);
      EXPECT_LE(acc, 2);
    }
  }
}

// 4:2:0 chroma DC at low QP under CAVLC: a flat high-bit-depth residual drives the levels past 2063;
// only profiles 66, 77 and 88 limit them, and the reconstruction follows the coded levels either way.
TEST(Quant, ChromaDcCapOnlyOutsideTheHighProfiles) {
  const struct Case {
    int profile, symbol_mode;
    bool capped;
  } cases[] = {{77, 0, true}, {110, 0, false}, {244, 0, false}, {44, 0, false}, {77, 1, false}};
  for (const Case &k : cases) {
    MbFixture f;
    f.set_bit_depth(10);
    input->ProfileIDC = k.profile;
    input->SymbolMode = k.symbol_mode;
    img->current_qp = -img->QpBdOffsetY;
    img->MbWidthC = img->MbHeightC = 8;
    img->num_chroma_blk8x8 = 2;
    f.mb.mb_type = I16MB;
    f.mb.chroma_qp[0] = -img->QpBdOffsetC;
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        // A flat residual of 448 on 512 leaves one DC level per component. With a scale of 160, a
        // level held at 2063 rebuilds as 2063 x 160 >> 5 = 10315, then (10315 + 32) >> 6 = 161, so
        // the sample would be 673 instead of 960.
        img->mb_pred[1][j][i] = 512;
        img->mb_residual[1][j][i] = 448;
      }
    tq_chroma(&f.mb, 0, 0);
    int max_dc = 0;
    for (int n = 0; img->cofDC[1][0][n] != 0; ++n)
      max_dc = std::max(max_dc, std::abs(img->cofDC[1][0][n]));
    if (k.capped) {
      EXPECT_EQ(max_dc, kCavlcMaxLevel) << k.profile;
    } else {
      EXPECT_GT(max_dc, kCavlcMaxLevel) << k.profile;
    }
    int out[16][16];
    decode_chroma(0, 0, out);
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        ASSERT_EQ(f.pic(1)[j][i], out[j][i]) << k.profile << " at " << j << "," << i;
    if (!k.capped) {
      EXPECT_EQ(f.pic(1)[0][0], 960) << k.profile;
    }
  }
}

TEST(Quant, ChromaAcDropRule) {
  // Each listed 4x4 block of Cb gets rows 2 x [2 1 -1 -2]: one AC level 1 at run 0 (cost 3) at chroma QP 28.
  struct Case {
    int blocks; // number of such blocks
    int expect_acc;
    bool expect_kept;
  };
  // One block costs 3 and its level is dropped, whereas two cost 6 and are kept, so the decision
  // rests on the sum over the component and not on single blocks.
  const Case cases[] = {{1, 0, false}, {2, 2, true}, {4, 2, true}};
  for (const Case &k : cases) {
    MbFixture f;
    f.mb.mb_type = I16MB;
    f.mb.chroma_qp[0] = 28;
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        img->mb_pred[1][j][i] = 128;
        const int blk = (j / 4) * 2 + i / 4;
        // The pattern adds up to 0, so the DC is 0 and the returned value depends on the AC levels
        // alone.
        const int pattern[4] = {2, 1, -1, -2};
        img->mb_residual[1][j][i] = blk < k.blocks ? 2 * pattern[i % 4] : 0;
      }
    EXPECT_EQ(tq_chroma(&f.mb, 0, 0), k.expect_acc);
    EXPECT_EQ(img->cofAC[4][0][0][0] != 0, k.expect_kept);
    // Bits 16 to 19 flag the four Cb blocks, so two kept blocks give (1 << 2) - 1 = 3. Dropped
    // levels must clear their flags as well.
    EXPECT_EQ((f.mb.nonzero_block_bits >> 16) & 0xF, k.expect_kept ? (1u << k.blocks) - 1 : 0u);
    if (!k.expect_kept) {
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
          EXPECT_EQ(f.pic(1)[j][i], 128);
    }
  }
}

} // namespace
} // namespace quelvo
