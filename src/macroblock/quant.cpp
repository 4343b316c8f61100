// Quantisation and reconstruction of the normal (not SP, SI or transform-bypass) coding path.
#include "macroblock/quant.h"

#include <bit>
#include <cstring>

#include "configfile.h"
#include "kernels/kernels.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/macroblock.h"
#include "macroblock/quant_tables.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "macroblock/transform.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Turns prediction residuals into the levels and runs that get coded, and rebuilds the picture
// samples a decoder would obtain from them. The tq_ routines share one path: forward transform,
// quantisation that leaves dequantised values in place, lists written to img->cofAC and
// img->cofDC, inverse transform, then prediction plus residual stored in enc_cur_picture. 4x4
// blocks go through quant_block_4x4; 16x16 luma and chroma handle their DC values separately
// around it, and the lossless 8x8 routine skips transform and quantiser. State lives in the
// globals img and input, so predictions must be ready before a call, as must img->mb_residual
// except for 16x16 luma, which computes its own.
bool cavlc_levels_limited() {
  return input->SymbolMode == 0 && !(input->ProfileIDC >= 100 || input->ProfileIDC == 44);
}

// Row 1 charges 9 for a level of magnitude 1 whatever its run, which exceeds the limit of 3 in
// tq_chroma, so with DisableThresholding set no nonzero chroma AC is dropped.
const int coeff_cost_4x4[2][16] = {{3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

// 4:2:0 uses the first four entries and 4:2:2 all eight. Each group of four covers one 8x8 area,
// which is why tq_chroma can address the lists with k / 4 and k % 4.
const uint8_t chroma_block_order[8][2] = {{0, 0}, {4, 0}, {0, 4}, {4, 4}, {0, 8}, {4, 8}, {0, 12}, {4, 12}};
const uint8_t chroma422_dc_scan[8][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}};

namespace {

// Scan position of every raster position (row * n + column) of the four scans, and the raster position
// of every scan position.
template <int N> struct InverseScan {
  // For N = 8 the positions reach 63, so a byte is enough.
  uint8_t of[N * N];
  uint8_t raster[N * N];
  // Leaves both tables unset, so that quant_block_4x4 can declare a spare object without paying
  // for the loop when it is not needed.
  InverseScan() = default;
  // Scan entries are (column, row): with N = 4 the entry (1, 2) becomes raster 2 x 4 + 1 = 9. The
  // scan must visit each position once, or some entries of the table of stay unset.
  explicit InverseScan(const uint8_t (*scan)[2]) {
    for (int k = 0; k < N * N; ++k) {
      raster[k] = uint8_t(scan[k][1] * N + scan[k][0]);
      of[raster[k]] = uint8_t(k);
    }
  }
};
// Built once at static initialisation from the scan tables, which must already hold their values
// by then.
const InverseScan<4> inverse_zigzag_4x4(zigzag_scan_4x4), inverse_field_4x4(field_scan_4x4);
const InverseScan<8> inverse_zigzag_8x8(zigzag_scan_8x8), inverse_field_8x8(field_scan_8x8);

// The nonzero raster positions as scan positions.
template <int N> uint64_t scan_order_bits(uint64_t raster, const InverseScan<N> &inverse) {
  // The loop runs once per set bit, since raster & (raster - 1) clears the lowest one; an empty
  // mask gives 0. The result has its bits in scan order, so write_level_list can take them from
  // the lowest upwards.
  uint64_t bits = 0;
  for (; raster; raster &= raster - 1)
    bits |= uint64_t(1) << inverse.of[std::countr_zero(raster)];
  return bits;
}

// Writes the (level, run) list of the scan positions in_scan (the levels read at their raster positions
// from lv) ending with level 0, counting runs from scan position first; adds the coefficient cost with
// cost_row (or kLargeLevelCost) to *cost; returns the number of levels.
template <int N, typename Cost>
int write_level_list(uint64_t in_scan, const InverseScan<N> &order, const int *lv, int first,
                     const Cost *cost_row, int *levels, int *runs, int *cost) {
  // last starts one before first so that a level at position first gets run 0. With first = 1 and
  // levels at positions 1 and 4, the runs are 0 and 4 - 1 - 1 = 2.
  int n = 0, last = first - 1, added = 0;
  for (; in_scan; in_scan &= in_scan - 1) {
    const int k = std::countr_zero(in_scan);
    const int level = lv[order.raster[k]], run = k - last - 1;
    // cost_row is indexed by the run only for levels of 1 or -1. One larger level adds 999999,
    // which puts the total beyond a small threshold such as the one in tq_chroma.
    added += (level > 1 || level < -1) ? kLargeLevelCost : cost_row[run];
    levels[n] = level;
    runs[n] = run;
    ++n;
    last = k;
  }
  // The terminator needs an extra entry: a full 4x4 block writes levels[16]. runs gets no
  // terminator, so readers must stop on the zero level.
  levels[n] = 0;
  *cost += added;
  return n;
}

} // namespace

int quant_block_4x4(int (*coef)[16], int row, int col, int first_pos, const QuantTables4x4 &t,
                    const uint8_t (*scan)[2], int *levels, int *runs, int *cost, const int *cost_row) {
  // first_pos is used as 0 (whole block) or 1 (AC only); the masking below removes just position
  // 0.
  int *c = &coef[row][col];
  int orig[16];
  // The kernel overwrites the coefficients with dequantised values, so the originals are kept
  // first when the rounding statistics need them.
  if (t.adjust)
    for (int j = 0; j < 4; ++j)
      std::memcpy(orig + 4 * j, c + 16 * j, 4 * sizeof(int));
  // Saved because the kernel processes all 16 coefficients, including a DC that the caller
  // quantises by other rules.
  const int dc = c[0];
  int lv[16];
  const QuantBlockParams q{&t.scale[0][0], &t.offset[0][0], &t.inv[0][0], t.qbits, t.qp_per};
  // The returned mask has one bit per raster position with a nonzero level; lv holds the levels in
  // the same raster order.
  uint64_t nonzero = active_kernels->quant_nxn(c, 16, 4, q, lv);
  if (first_pos) {
    // The DC (raster and scan position 0) belongs to the caller.
    c[0] = dc;
    // Without this the DC would appear in the AC list and be counted in the return value.
    nonzero &= ~uint64_t(1);
  }
  // Starting at first_pos leaves the statistic at the DC position untouched in AC-only calls. Zero
  // levels store 0, so values of an earlier block do not linger.
  if (t.adjust)
    for (int p = first_pos; p < 16; ++p)
      t.adjust[row + p / 4][col + p % 4] =
          lv[p] != 0 ? rounding_adjustment(orig[p], t.scale[p / 4][p % 4], lv[p], t.weight, t.qbits) : 0;

  // The scan is recognised by its address. A copy of a standard table would give the same result,
  // but its inverse would be rebuilt on every call.
  const InverseScan<4> *known = scan == zigzag_scan_4x4  ? &inverse_zigzag_4x4
                                : scan == field_scan_4x4 ? &inverse_field_4x4
                                                         : nullptr;
  InverseScan<4> other;
  if (known == nullptr) {
    other = InverseScan<4>(scan);
    known = &other;
  }
  const InverseScan<4> &order = *known;
  return write_level_list(scan_order_bits(nonzero, order), order, lv, first_pos, cost_row, levels, runs,
                          cost);
}

// (y, x) is the block's offset inside the macroblock and is added to src_row and src_col here, so
// callers pass the macroblock's origin: y = 4 with src_row = 32 reads source row 36 and prediction
// row 4.
void compute_block_residual(imgpel **source, imgpel (*pred)[16], int (*residual)[16], int y, int x,
                            int src_row, int src_col, int width, int height) {
  for (int j = 0; j < height; ++j)
    active_kernels->diff_row(&source[src_row + y + j][src_col + x], &pred[y + j][x], width,
                             &residual[y + j][x]);
}

// Unlike in compute_block_residual, pic_row and pic_col are the block's own picture position; y
// and x select only the prediction and residual, so callers add the offset themselves.
void reconstruct_block_clipped(imgpel **picture, imgpel (*pred)[16], int (*residual)[16], int y, int x,
                               int pic_row, int pic_col, int width, int height, int max, int shift) {
  // The kernel takes no shift argument and serves the usual shift of 6; other shifts use the loop
  // below.
  if (shift == 6) {
    active_kernels->recon_block(&residual[y][x], &pred[y][x], width, height, max, picture + pic_row, pic_col);
    return;
  }
  // shift must be at least 1, or the rounding term would shift by a negative count.
  const int round = 1 << (shift - 1);
  for (int j = 0; j < height; ++j) {
    imgpel *d = &picture[pic_row + j][pic_col];
    const imgpel *p = &pred[y + j][x];
    const int *r = &residual[y + j][x];
    for (int i = 0; i < width; ++i) {
      // The sum is rounded before the shift: with shift 6 a residual of 33 gives 65 >> 6 = 1, and
      // -33 gives -1 >> 6 = -1. Clipping follows the addition, because the sum can leave the
      // sample range even when the prediction is inside it.
      const int v = int(p[i]) + ((r[i] + round) >> shift);
      d[i] = imgpel(v < 0 ? 0 : (v > max ? max : v));
    }
  }
}

// Used when a block has no levels: a zero residual would give the prediction back, so the inverse
// transform and clipping can be skipped.
void copy_prediction_block(imgpel **picture, imgpel (*pred)[16], int y, int x, int pic_row, int pic_col,
                           int width, int height) {
  for (int j = 0; j < height; ++j)
    std::memcpy(&picture[pic_row + j][pic_col], &pred[y + j][x], sizeof(imgpel) * size_t(width));
}

namespace {

inline const uint8_t (*scan_of(const MacroblockRecord *mb))[2] {
  return mb->field_scan ? field_scan_4x4 : zigzag_scan_4x4;
}

inline int cost_row_index() { return input->DisableThresholding ? 1 : 0; }

// Symmetric limit: with 2063, a level of -3000 becomes -2063.
inline int clamp_level(int level, int limit) {
  return level > limit ? limit : (level < -limit ? -limit : level);
}

} // namespace

// Codes one 4x4 block at (x, y) of the macroblock and returns 1 if it has any level. The picture
// rows come from cur_plane_samples, which is not indexed by plane, so it must point to the plane
// being coded before the call.
int tq_luma4x4(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra) {
  const int qp = mb->scaled_qp[plane];
  // The tables cover six QP remainders and each further six QP steps add one bit to the shift: QP
  // 28 gives qp_per 4, qp_rem 4 and qbits 19.
  const int qp_per = qp / 6, qp_rem = qp % 6;
  QuantTables4x4 t;
  t.scale = quant_scale_4x4[plane][intra][qp_rem];
  t.inv = dequant_scale_4x4[plane][intra][qp_rem];
  t.offset = cur_round_offset_4x4[intra][qp];
  t.qp_per = qp_per;
  t.qbits = 15 + qp_per;
  t.adjust = nullptr;
  t.weight = 0;
  if (img->adaptive_rounding_on) {
    t.adjust = plane == 0 ? img->round_adj4x4[intra] : img->round_adj4x4_cr[intra][plane - 1];
    t.weight = plane == 0 ? adapt_rnd_weight : adapt_rnd_weight_cr;
  }
  int(*res)[16] = img->mb_residual[plane];
  int coef[16][16];
  fwd_int4x4(res, coef, y, x);
  // Lists are addressed by 8x8 block, then by 4x4 block within it: x = 8, y = 4 gives b8 = 1 and
  // b4 = 2. Each plane takes four entries of cofAC.
  const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
  int *levels = img->cofAC[4 * plane + b8][b4][0];
  int *runs = img->cofAC[4 * plane + b8][b4][1];
  const int n =
      quant_block_4x4(coef, y, x, 0, t, scan_of(mb), levels, runs, cost, coeff_cost_4x4[cost_row_index()]);
  imgpel **pic = enc_cur_picture->cur_plane_samples;
  // By now coef holds dequantised values, so the inverse transform works on what a decoder would
  // have. With n = 0 the list is already terminated and the prediction is copied.
  if (n) {
    inv_int4x4(coef, res, y, x);
    reconstruct_block_clipped(pic, img->mb_pred[plane], res, y, x, img->mb_pel_y + y, img->mb_pel_x + x, 4, 4,
                              img->max_pel_value_cur, 6);
  } else {
    copy_prediction_block(pic, img->mb_pred[plane], y, x, img->mb_pel_y + y, img->mb_pel_x + x, 4, 4);
  }
  return n ? 1 : 0;
}

// Codes a whole intra 16x16 macroblock for one mode. It takes the prediction from
// pred16x16_by_mode rather than mb_pred, and the intra tables (index 1) throughout.
int tq_luma16x16(MacroblockRecord *mb, int plane, int mode) {
  const int qp = mb->scaled_qp[plane];
  const int qp_per = qp / 6, qp_rem = qp % 6, qbits = 15 + qp_per;
  imgpel(*pred)[16] = img->pred16x16_by_mode[plane][mode];
  int(*res)[16] = img->mb_residual[plane];
  compute_block_residual(plane_source(plane), pred, res, 0, 0, img->org_pel_y, img->org_pel_x, 16, 16);
  int coef[16][16];
  fwd_int4x4_blocks(res, coef, 16, 16);

  const int(*scale)[4] = quant_scale_4x4[plane][1][qp_rem];
  const int(*inv)[4] = dequant_scale_4x4[plane][1][qp_rem];
  const int(*offset)[4] = cur_round_offset_4x4[1][qp];
  const uint8_t(*scan)[2] = scan_of(mb);

  // DC: Hadamard, quantisation in scan order, inverse Hadamard, scaling.
  int dc[4][4], lv[4][4];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      dc[j][i] = coef[4 * j][4 * i];
  fwd_hadamard4x4_half(dc, dc);
  const bool cap = cavlc_levels_limited() && img->current_qp < 10;
  int *dc_levels = img->cofDC[plane][0], *dc_runs = img->cofDC[plane][1];
  int run = -1, n = 0;
  for (int k = 0; k < 16; ++k) {
    const int i = scan[k][0], j = scan[k][1];
    ++run;
    // DC values are quantised with one more bit of shift, and the offset is doubled with it so
    // that the rounding fraction stays the same. All of them use the scale of position (0, 0),
    // where they sat in their blocks.
    int level = quant_level(dc[j][i], scale[0][0], 2 * offset[0][0], qbits + 1);
    if (cap)
      level = clamp_level(level, kCavlcMaxLevel);
    // The limited level is stored for the inverse transform too, so the reconstruction uses
    // exactly the value written to the list.
    lv[j][i] = level;
    if (level != 0) {
      dc_levels[n] = level;
      dc_runs[n] = run;
      ++n;
      run = -1;
    }
  }
  dc_levels[n] = 0;
  inv_hadamard4x4(lv, lv);

  // AC of every block.
  QuantTables4x4 t{scale, inv, offset, qp_per, qbits, nullptr, 0};
  if (img->adaptive_rounding_on) {
    // For luma, slot 2 keeps these statistics apart from those tq_luma4x4 stores by its intra
    // flag; the other planes share slot 1 with intra 4x4 blocks.
    t.adjust = plane == 0 ? img->round_adj4x4[2] : img->round_adj4x4_cr[1][plane - 1];
    t.weight = plane == 0 ? adapt_rnd_weight : adapt_rnd_weight_cr;
  }
  int ac_cost = 0, any_ac = 0;
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      const int b8 = 2 * (by / 2) + bx / 2, b4 = 2 * (by % 2) + bx % 2;
      any_ac |= quant_block_4x4(coef, 4 * by, 4 * bx, 1, t, scan, img->cofAC[4 * plane + b8][b4][0],
                                img->cofAC[4 * plane + b8][b4][1], &ac_cost, coeff_cost_4x4[0]);
      // Puts the block's reconstructed DC in the place quant_block_4x4 left alone, so the inverse
      // transform sees DC and AC together.
      coef[4 * by][4 * bx] = dequant_dc_luma(lv[by][bx], inv[0][0], qp_per);
    }

  inv_int4x4_blocks(coef, res, 16, 16);
  reconstruct_block_clipped(enc_cur_picture->cur_plane_samples, pred, res, 0, 0, img->mb_pel_y, img->mb_pel_x,
                            16, 16, img->max_pel_value_cur, 6);
  if (img->slice_type == SP_SLICE)
    mark_sp_level_map_intra16(img->mb_pel_y, img->mb_pel_x);
  // AC is signalled for all four 8x8 blocks or none, hence 15 or 0. Nonzero DC levels alone still
  // return 0; they are found only in the cofDC list.
  return any_ac ? 15 : 0;
}

// Codes one chroma component and returns cbp_acc raised as needed: at least 1 when DC levels
// exist, 2 when AC levels are kept. It never lowers the value, so the result for one component can
// be passed in for the other.
int tq_chroma(MacroblockRecord *mb, int component, int cbp_acc) {
  const int plane = 1 + component;
  const int intra =
      (mb->mb_type == I4MB || mb->mb_type == I16MB || mb->mb_type == I8MB || mb->mb_type == IPCM);
  const int qp = mb->chroma_qp[component] + img->QpBdOffsetC;
  const int qp_per = qp / 6, qp_rem = qp % 6, qbits = 15 + qp_per;
  const int width = img->MbWidthC, height = img->MbHeightC;
  // 4 blocks for an 8x8 component, 8 for an 8x16 one.
  const int nblk = (width / 4) * (height / 4);
  const bool yuv422 = height == 16;
  int(*res)[16] = img->mb_residual[plane];
  int coef[16][16];
  fwd_int4x4_blocks(res, coef, width, height);

  // Chroma bits follow the 16 luma bits. For component 1 the mask covers bits 20 to 23 in 4:2:0
  // and bits 24 to 31 in 4:2:2.
  const uint64_t comp_bits = ((uint64_t(1) << nblk) - 1) << (16 + component * nblk);
  int *dc_levels = img->cofDC[plane][0], *dc_runs = img->cofDC[plane][1];
  int run = -1, n = 0;
  bool dc_nonzero = false;
  if (!yuv422) {
    const int scale = quant_scale_4x4[plane][intra][qp_rem][0][0];
    const int inv = dequant_scale_4x4[plane][intra][qp_rem][0][0];
    const int offset = round_offset_4x4[plane][intra][qp][0][0];
    const bool cap = cavlc_levels_limited() && img->current_qp < 4;
    // Raster order of the four DC values, which is also the order they are listed in; no scan
    // table is needed.
    int m[4] = {coef[0][0], coef[0][4], coef[4][0], coef[4][4]};
    hadamard2x2(m);
    for (int k = 0; k < 4; ++k) {
      ++run;
      int level = quant_level(m[k], scale, 2 * offset, qbits + 1);
      if (cap)
        level = clamp_level(level, kCavlcMaxLevel);
      m[k] = level;
      if (level != 0) {
        dc_levels[n] = level;
        dc_runs[n] = run;
        ++n;
        run = -1;
      }
    }
    // m now holds the levels, so this is the inverse step.
    hadamard2x2(m);
    coef[0][0] = dequant_dc_chroma420(m[0], inv, qp_per);
    coef[0][4] = dequant_dc_chroma420(m[1], inv, qp_per);
    coef[4][0] = dequant_dc_chroma420(m[2], inv, qp_per);
    coef[4][4] = dequant_dc_chroma420(m[3], inv, qp_per);
  } else {
    // 4:2:2 DC uses a QP 3 higher than the AC: qp 28 gives qp_dc 31, remainder 1 and a shift of 5
    // + 16 = 21. The offset table must therefore reach 3 beyond the largest chroma QP.
    const int qp_dc = qp + 3, rem_dc = qp_dc % 6;
    const int scale = quant_scale_4x4[plane][intra][rem_dc][0][0];
    const int inv = dequant_scale_4x4[plane][intra][rem_dc][0][0];
    const int offset = round_offset_4x4[plane][intra][qp_dc][0][0];
    int m[4][2];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 2; ++i)
        m[j][i] = coef[4 * j][4 * i];
    hadamard2x4(m, m);
    for (int k = 0; k < 8; ++k) {
      const int i = chroma422_dc_scan[k][0], j = chroma422_dc_scan[k][1];
      ++run;
      // No level limit is applied here: 4:2:2 needs a High profile, for which cavlc_levels_limited
      // is false.
      const int level = quant_level(m[j][i], scale, 2 * offset, qp_dc / 6 + 16);
      m[j][i] = level;
      if (level != 0) {
        dc_levels[n] = level;
        dc_runs[n] = run;
        ++n;
        run = -1;
      }
    }
    hadamard2x4(m, m);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 2; ++i)
        coef[4 * j][4 * i] = dequant_dc_chroma422(m[j][i], inv, qp_dc);
  }
  dc_levels[n] = 0;
  if (n) {
    dc_nonzero = true;
    // A DC level affects every block of the component after the 2x2 or 2x4 transform, so all of
    // its blocks count as nonzero.
    mb->nonzero_block_bits |= comp_bits;
    if (cbp_acc < 1)
      cbp_acc = 1;
  }

  // AC.
  QuantTables4x4 t{quant_scale_4x4[plane][intra][qp_rem],
                   dequant_scale_4x4[plane][intra][qp_rem],
                   round_offset_4x4[plane][intra][qp],
                   qp_per,
                   qbits,
                   nullptr,
                   0};
  if (img->adaptive_rounding_on) {
    t.adjust = img->round_adj4x4_cr[intra][component];
    t.weight = adapt_rnd_weight_cr;
  }
  const uint8_t(*scan)[2] = scan_of(mb);
  // The chroma lists follow the four luma entries. With num_chroma_blk8x8 equal to 4, component 1
  // starts at entry 6 and its blocks 4 to 7 go to entry 7.
  const int list_base = 4 + component * (img->num_chroma_blk8x8 / 2);
  int ac_cost = 0, any_ac = 0;
  for (int k = 0; k < nblk; ++k) {
    const int bx = chroma_block_order[k][0], by = chroma_block_order[k][1];
    int **lists = img->cofAC[list_base + k / 4][k % 4];
    if (quant_block_4x4(coef, by, bx, 1, t, scan, lists[0], lists[1], &ac_cost,
                        coeff_cost_4x4[cost_row_index()])) {
      any_ac = 1;
      mb->nonzero_block_bits |= uint64_t(1) << (16 + component * nblk + k);
    }
  }
  // A single level of 1 with run 0 costs 3 and is dropped; two such levels, or one of magnitude 2,
  // are kept. A component without AC also comes here, which changes nothing in its coefficients.
  if (ac_cost <= 3) {
    // Too few small levels to be worth their bits: drop the AC of the component.
    for (int k = 0; k < nblk; ++k) {
      const int bx = chroma_block_order[k][0], by = chroma_block_order[k][1];
      // A zero as first level makes the list empty. The dequantised AC must be cleared with it, or
      // the encoder's picture would contain detail the decoder never receives; the DC at (0, 0) of
      // each block stays.
      img->cofAC[list_base + k / 4][k % 4][0][0] = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          if (i || j)
            coef[by + j][bx + i] = 0;
    }
    // With DC levels present the bits set for them must remain, so they are cleared only when the
    // component has nothing left.
    if (!dc_nonzero)
      mb->nonzero_block_bits &= ~comp_bits;
  } else if (any_ac) {
    cbp_acc = 2;
  }

  inv_int4x4_blocks(coef, res, width, height);
  reconstruct_block_clipped(enc_cur_picture->chroma_planes[component], img->mb_pred[plane], res, 0, 0,
                            img->mb_pel_c_y, img->mb_pel_c_x, width, height, img->max_pel_value[1], 6);
  return cbp_acc;
}

// Interleaved lists see runs of at most 15 and so stay within the first 16 entries, where row 0 is
// never zero; a single list can reach run 63.
const uint8_t coeff_cost_8x8[2][64] = {
    {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

namespace {
int block_x(int b8) { return (b8 & 1) * 8; }
int block_y(int b8) { return (b8 >> 1) * 8; }

// Records the coded 4x4 blocks of an 8x8 block in the macroblock's non-zero set.
void mark_nonzero(MacroblockRecord *mb, int plane, int b8) {
  // 0x33 marks a 2x2 group in a map four blocks wide. For b8 = 3 the shift is 2 + 8 = 10, giving
  // bits 10, 11, 14 and 15; each plane adds 16.
  const int shift = (b8 & 1) * 2 + (b8 >> 1) * 8 + 16 * plane;
  mb->nonzero_block_bits |= uint64_t(0x33) << shift;
}
} // namespace

// The 8x8 counterpart of tq_luma4x4, with its own list writing because CAVLC splits the block into
// four lists. The transform, quantiser and inverse all work in place, so mb_residual no longer
// holds the residual afterwards.
int tq_luma8x8(MacroblockRecord *mb, int plane, int b8, int *cost, int intra) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  int(*res)[16] = img->mb_residual[plane];
  const int qp = mb->scaled_qp[plane];
  const int qp_per = qp_per_matrix[qp], qp_rem = qp_mod_matrix[qp];
  // One bit more than the 15 + qp_per of 4x4 blocks.
  const int q_bits = 16 + qp_per;
  const int(*scale)[8] = quant_scale_8x8[plane][intra][qp_rem];
  const int(*inv)[8] = dequant_scale_8x8[plane][intra][qp_rem];
  const int(*offset)[8] = round_offset_8x8[plane][intra][qp];
  const uint8_t *cost_row = coeff_cost_8x8[input->DisableThresholding ? 1 : 0];
  const bool adaptive = img->adaptive_rounding_on != 0;
  // The chroma statistics are indexed by plane first and intra second here, the reverse of
  // round_adj4x4_cr.
  int **adj =
      adaptive ? (plane == 0 ? img->round_adj8x8[intra] : img->round_adj8x8_cr[plane - 1][intra]) : nullptr;
  // Kept in 64 bits so that the product with the rounding error below is too.
  const int64_t weight = plane == 0 ? adapt_rnd_weight : adapt_rnd_weight_cr;
  // CAVLC has no 64-coefficient block, so the levels are dealt out to four lists of 16; CABAC
  // codes a single list.
  const bool interleave = mb->luma_transform_size_8x8_flag && input->SymbolMode == 0;
  int ***lists = img->cofAC[4 * plane + b8];

  fwd_int8x8(res, res, y0, x0);

  // Quantisation and dequantisation in place; the levels in raster order.
  int *blk = &res[y0][x0];
  int orig[64], lv[64];
  if (adaptive)
    for (int j = 0; j < 8; ++j)
      std::memcpy(orig + 8 * j, blk + 16 * j, 8 * sizeof(int));
  const QuantBlockParams q{&scale[0][0], &offset[0][0], &inv[0][0], q_bits, qp_per};
  const uint64_t nonzero_raster = active_kernels->quant_nxn(blk, 16, 8, q, lv);
  if (adaptive)
    for (int p = 0; p < 64; ++p) {
      const int y = p / 8, x = p % 8, level = lv[p] < 0 ? -lv[p] : lv[p];
      // Same statistic as rounding_adjustment, using magnitudes so that the sign of the
      // coefficient does not matter.
      const int64_t prod = (orig[p] < 0 ? -int64_t(orig[p]) : int64_t(orig[p])) * scale[y][x];
      adj[y0 + y][x0 + x] =
          level != 0
              ? int(((int64_t(1) << q_bits) + (prod - (int64_t(level) << q_bits)) * weight) >> (q_bits + 1))
              : 0;
    }

  // The (level, run) lists in scan order: one list, or four interleaved ones (every fourth position).
  const InverseScan<8> &order = mb->field_scan ? inverse_field_8x8 : inverse_zigzag_8x8;
  uint64_t in_scan = scan_order_bits(nonzero_raster, order);
  if (!interleave) {
    write_level_list(in_scan, order, lv, 0, cost_row, lists[0][0], lists[0][1], cost);
  } else {
    int added = 0;
    int *level_out[4], *run_out[4];
    for (int li = 0; li < 4; ++li) {
      level_out[li] = lists[li][0];
      run_out[li] = lists[li][1];
    }
    int count[4] = {}, last[4] = {-1, -1, -1, -1};
    for (; in_scan; in_scan &= in_scan - 1) {
      const int k = std::countr_zero(in_scan);
      // Scan position 13 goes to list 1 at index 3. If position 1 was that list's previous level
      // (index 0), the run is 3 - 0 - 1 = 2: runs count within the list, not along the 8x8 scan.
      const int li = k & 3, index = k >> 2;
      const int level = lv[order.raster[k]], run = index - last[li] - 1;
      added += (level > 1 || level < -1) ? kLargeLevelCost : cost_row[run];
      level_out[li][count[li]] = level;
      run_out[li][count[li]] = run;
      ++count[li];
      last[li] = index;
    }
    // Lists that received no level are terminated too, so nothing from an earlier block is read.
    for (int li = 0; li < 4; ++li)
      level_out[li][count[li]] = 0;
    *cost += added;
  }

  imgpel **pic = enc_cur_picture->cur_plane_samples;
  imgpel(*pred)[16] = img->mb_pred[plane];
  const bool nonzero = nonzero_raster != 0;
  if (nonzero) {
    inv_int8x8(res, res, y0, x0);
    active_kernels->recon_block(&res[y0][x0], &pred[y0][x0], 8, 8, img->max_pel_value_cur,
                                pic + img->mb_pel_y + y0, img->mb_pel_x + x0);
    // All four 4x4 blocks are marked even if only one list has levels, because the 8x8 transform
    // spreads every coefficient over the whole block.
    mark_nonzero(mb, plane, b8);
  } else {
    for (int j = 0; j < 8; ++j)
      std::memcpy(&pic[img->mb_pel_y + y0 + j][img->mb_pel_x + x0], &pred[y0 + j][x0], 8 * sizeof(imgpel));
  }
  return nonzero ? 1 : 0;
}

// The residual values themselves serve as levels, read straight from mb_residual in scan order.
// Each nonzero one costs kLargeLevelCost, so thresholding on cost will not discard a block whose
// loss would break exact reconstruction.
int tq_luma8x8_lossless(MacroblockRecord *mb, int plane, int b8, int *cost, int intra) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  int(*res)[16] = img->mb_residual[plane];
  const uint8_t(*scan)[2] = mb->field_scan ? field_scan_8x8 : zigzag_scan_8x8;
  const bool interleave = mb->luma_transform_size_8x8_flag && input->SymbolMode == 0;
  int ***lists = img->cofAC[4 * plane + b8];
  int count[4] = {}, run[4] = {};
  bool nonzero = false;
  for (int k = 0; k < 64; ++k) {
    const int x = scan[k][0], y = scan[k][1];
    // Each list keeps its own run counter, so zeros are counted only among the positions belonging
    // to that list.
    const int li = interleave ? (k & 3) : 0;
    const int level = res[y0 + y][x0 + x];
    if (level != 0) {
      nonzero = true;
      *cost += kLargeLevelCost;
      lists[li][0][count[li]] = level;
      lists[li][1][count[li]] = run[li];
      ++count[li];
      run[li] = 0;
    } else {
      ++run[li];
    }
  }
  for (int li = 0; li < (interleave ? 4 : 1); ++li)
    lists[li][0][count[li]] = 0;
  // Nothing is rounded on this path, so the statistics of the block are set to zero instead of
  // keeping those of an earlier quantised attempt.
  if (img->adaptive_rounding_on) {
    int **adj = plane == 0 ? img->round_adj8x8[intra] : img->round_adj8x8_cr[plane - 1][intra];
    for (int j = 0; j < 8; ++j)
      std::memset(&adj[y0 + j][x0], 0, 8 * sizeof(int));
  }
  // Modes 0 and 1 have their residual DPCM undone before the prediction is added. This must come
  // after the scan loop, since it changes in place the values the levels were read from.
  if (lossless_dpcm_mode < 2)
    residual_dpcm_inv(res, lossless_dpcm_mode, y0, x0, 8, 8);
  imgpel **pic = enc_cur_picture->cur_plane_samples;
  imgpel(*pred)[16] = img->mb_pred[plane];
  // Plain addition without shift or clipping: the residual was neither scaled nor rounded, so it
  // is added to the prediction as it stands.
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i)
      pic[img->mb_pel_y + y0 + j][img->mb_pel_x + x0 + i] =
          imgpel(int(pred[y0 + j][x0 + i]) + res[y0 + j][x0 + i]);
  if (nonzero)
    mark_nonzero(mb, plane, b8);
  return nonzero ? 1 : 0;
}

} // namespace quelvo
