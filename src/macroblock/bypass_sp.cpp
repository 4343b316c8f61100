// Transform bypass: the residual samples are the levels, the reconstruction is prediction + residual.
#include "macroblock/bypass_sp.h"

#include <cmath>

#include "configfile.h"
#include "macroblock/macroblock.h"
#include "macroblock/quant.h"
#include "macroblock/quant_tables.h"
#include "macroblock/transform.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Codes residual blocks in two special ways: losslessly, with the samples themselves as levels,
// and for SP and SI pictures, where the prediction is requantised in the transform domain. Coded
// blocks leave zero-terminated level and run lists in img->cofAC and img->cofDC, and their
// reconstruction goes into enc_cur_picture. The lossless 4x4 luma path takes a residual already
// differenced in place when lossless_dpcm_mode is 0 (vertical) or 1 (horizontal); values from 2 up
// mean no DPCM. The SP routines store their requantised levels in sp_level_map and
// sp_level_map_uv, and the SI routines read them back, so those maps must be filled first.
int lossless_dpcm_mode = 9;

// Stamps the fixed value -16 over the macroblock's 256 entries of the luma level map; row and col
// are picture positions. It does nothing when no map is allocated.
void mark_sp_level_map_intra16(int row, int col) {
  if (!sp_level_map)
    return;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      sp_level_map[row + j][col + i] = -16;
}

// Replaces each sample by its difference from the neighbour above (mode 0) or to the left (other
// modes), in place. The first row or column keeps its values, since the inverse starts its sums
// there.
void residual_dpcm_fwd(int (*res)[16], int mode, int y, int x, int width, int height) {
  if (mode == 0) {
    // Walks from the last row upwards so that res[j - 1] still holds the original sample: a column
    // 5, 7, 8 becomes 5, 2, 1. A downward walk would subtract values already differenced.
    for (int j = y + height - 1; j > y; --j)
      for (int i = x; i < x + width; ++i)
        res[j][i] -= res[j - 1][i];
  } else {
    for (int j = y; j < y + height; ++j)
      for (int i = x + width - 1; i > x; --i)
        res[j][i] -= res[j][i - 1];
  }
}

// Undoes residual_dpcm_fwd by running sums, so here the walk goes forwards: each step needs the
// neighbour already restored, as in 5, 2, 1 giving back 5, 7, 8.
void residual_dpcm_inv(int (*res)[16], int mode, int y, int x, int width, int height) {
  if (mode == 0) {
    for (int j = y + 1; j < y + height; ++j)
      for (int i = x; i < x + width; ++i)
        res[j][i] += res[j - 1][i];
  } else {
    for (int j = y; j < y + height; ++j)
      for (int i = x + 1; i < x + width; ++i)
        res[j][i] += res[j][i - 1];
  }
}

void residual_dpcm_inv_4x4(int plane, int y, int x) {
  // Everything but 0 is taken as horizontal, even the values that mean no DPCM, so a caller has to
  // test for a mode below 2 first.
  residual_dpcm_inv(img->mb_residual[plane], lossless_dpcm_mode == 0 ? 0 : 1, y, x, 4, 4);
}
// The direction is a parameter here, while the inverse reads lossless_dpcm_mode; both must name
// the same direction for the round trip to cancel.
void residual_dpcm_fwd_8x8(int mode, int plane, int y, int x) {
  residual_dpcm_fwd(img->mb_residual[plane], mode, y, x, 8, 8);
}
void residual_dpcm_inv_8x8(int plane, int y, int x) {
  residual_dpcm_inv(img->mb_residual[plane], lossless_dpcm_mode == 0 ? 0 : 1, y, x, 8, 8);
}

namespace {

// Each scan entry is {x, y}, column first, which is why the users index samples with scan[k][1]
// before scan[k][0].
inline const uint8_t (*scan_of(const MacroblockRecord *mb))[2] {
  return mb->field_scan ? field_scan_4x4 : zigzag_scan_4x4;
}

// Lists the samples of the 4x4 block at (y, x) of d from scan position first_pos; returns the count.
int list_block(int (*d)[16], int y, int x, int first_pos, const uint8_t (*scan)[2], int *levels, int *runs) {
  // The run counts the zeros since the last level. Starting at -1 and incrementing before the test
  // makes it 0 for a level at first_pos: samples 3, 0, 0, 2 give levels 3, 2 and runs 0, 2.
  int run = -1, n = 0;
  for (int k = first_pos; k < 16; ++k) {
    ++run;
    const int v = d[y + scan[k][1]][x + scan[k][0]];
    if (v != 0) {
      levels[n] = v;
      runs[n] = run;
      ++n;
      run = -1;
    }
  }
  // The zero level ends the list, so levels needs room for one entry more than the block can hold;
  // runs gets no terminator.
  levels[n] = 0;
  return n;
}

// Zeroes the rounding adjustments of the block, as lossless coding has no rounding error to adapt
// to. A null adj is accepted because the 16x16 routine passes one when adaptive rounding is off.
void clear_adjust(int **adj, int y, int x, int width, int height) {
  if (!adj)
    return;
  for (int j = y; j < y + height; ++j)
    for (int i = x; i < x + width; ++i)
      adj[j][i] = 0;
}

// Reconstruction without clipping: prediction + residual is the source.
void add_unclipped(imgpel **pic, imgpel (*pred)[16], int (*res)[16], int y, int x, int row, int col,
                   int width, int height) {
  // y and x are offsets inside the macroblock buffers, row and col the position in the picture.
  for (int j = 0; j < height; ++j) {
    imgpel *d = &pic[row + j][col];
    const imgpel *p = &pred[y + j][x];
    const int *r = &res[y + j][x];
    for (int i = 0; i < width; ++i)
      d[i] = imgpel(int(p[i]) + r[i]);
  }
}

} // namespace

// Codes one 4x4 luma block at (x, y) of the macroblock without loss, adds to *cost and returns 1
// if the block has a level.
int tq_luma4x4_lossless(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra) {
  if (img->adaptive_rounding_on)
    clear_adjust(plane == 0 ? img->round_adj4x4[intra] : img->round_adj4x4_cr[intra][plane - 1], y, x, 4, 4);
  int(*res)[16] = img->mb_residual[plane];
  // b8 is the 8x8 quadrant and b4 the 4x4 block inside it, both in raster order: x = 12, y = 4
  // gives b8 = 1 and b4 = 3. The lists of each plane start four b8 entries after those of the
  // previous one.
  const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
  const int n = list_block(res, y, x, 0, scan_of(mb), img->cofAC[4 * plane + b8][b4][0],
                           img->cofAC[4 * plane + b8][b4][1]);
  *cost += n * kLargeLevelCost;
  // The levels had to be listed from the differenced residual, but the reconstruction needs the
  // plain one, so the DPCM is undone between the two steps.
  if (lossless_dpcm_mode < 2)
    residual_dpcm_inv_4x4(plane, y, x);
  add_unclipped(enc_cur_picture->cur_plane_samples, img->mb_pred[plane], res, y, x, img->mb_pel_y + y,
                img->mb_pel_x + x, 4, 4);
  return n ? 1 : 0;
}

// Codes a whole Intra 16x16 macroblock without loss for the given prediction mode. The DC list is
// written even if empty, and the return value, 15 or 0, tells only whether an AC level exists.
int tq_luma16x16_lossless(MacroblockRecord *mb, int plane, int mode) {
  imgpel(*pred)[16] = img->pred16x16_by_mode[plane][mode];
  int(*res)[16] = img->mb_residual[plane];
  compute_block_residual(imgY_org, pred, res, 0, 0, img->org_pel_y, img->org_pel_x, 16, 16);
  // Vertical and horizontal prediction: the decoder undoes a DPCM over the whole macroblock, so the levels
  // (DC and AC alike) are taken from the residual differenced over the whole 16x16 block.
  int diff[16][16];
  // The differencing works on a copy because res must stay undifferenced for the reconstruction at
  // the end.
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      diff[j][i] = res[j][i];
  if (mode == 0 || mode == 1)
    residual_dpcm_fwd(diff, mode, 0, 0, 16, 16);

  const uint8_t(*scan)[2] = scan_of(mb);
  int *dc_levels = img->cofDC[plane][0], *dc_runs = img->cofDC[plane][1];
  int run = -1, n = 0;
  for (int k = 0; k < 16; ++k) {
    ++run;
    // With no transform, the "DC" of a 4x4 block is its top left sample. The 4x4 scan is applied
    // to the grid of blocks, so scan entry {1, 0} reads diff[0][4].
    const int v = diff[4 * scan[k][1]][4 * scan[k][0]];
    if (v != 0) {
      dc_levels[n] = v;
      dc_runs[n] = run;
      ++n;
      run = -1;
    }
  }
  dc_levels[n] = 0;
  int **adj = img->adaptive_rounding_on
                  ? (plane == 0 ? img->round_adj4x4[2] : img->round_adj4x4_cr[1][plane - 1])
                  : nullptr;
  clear_adjust(adj, 0, 0, 16, 16);
  int any_ac = 0;
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      const int b8 = 2 * (by / 2) + bx / 2, b4 = 2 * (by % 2) + bx % 2;
      // Listing starts at scan position 1, since position 0 of each block already went into the DC
      // list. The |= keeps looping over the remaining blocks, whose lists must be written too.
      any_ac |= list_block(diff, 4 * by, 4 * bx, 1, scan, img->cofAC[4 * plane + b8][b4][0],
                           img->cofAC[4 * plane + b8][b4][1]);
    }
  add_unclipped(enc_cur_picture->cur_plane_samples, pred, res, 0, 0, img->mb_pel_y, img->mb_pel_x, 16, 16);
  if (img->slice_type == SP_SLICE)
    mark_sp_level_map_intra16(img->mb_pel_y, img->mb_pel_x);
  return any_ac ? 15 : 0;
}

// Codes one chroma component without loss and returns the updated cbp_acc: 1 when there are only
// DC levels, 2 once an AC level is found. A value raised by the other component is not lowered.
int tq_chroma_lossless(MacroblockRecord *mb, int component, int cbp_acc) {
  const int plane = 1 + component;
  const int intra =
      (mb->mb_type == I4MB || mb->mb_type == I16MB || mb->mb_type == I8MB || mb->mb_type == IPCM);
  const int width = img->MbWidthC, height = img->MbHeightC;
  const int nblk = (width / 4) * (height / 4);
  int(*res)[16] = img->mb_residual[plane];
  if (img->adaptive_rounding_on)
    clear_adjust(img->round_adj4x4_cr[intra][component], 0, 0, width, height);

  // Intra chroma horizontal (1) and vertical (2) prediction: DPCM over the whole chroma block.
  int diff[16][16];
  // As for 16x16 luma, the levels come from a copy and res keeps the plain residual for
  // add_unclipped.
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i)
      diff[j][i] = res[j][i];
  // IPCM counts as intra for the rounding tables but is left out here, so chroma_intra_mode is
  // consulted only for the predicted intra types.
  const bool intra_pred = mb->mb_type == I4MB || mb->mb_type == I16MB || mb->mb_type == I8MB;
  if (intra_pred && mb->chroma_intra_mode == 1)
    residual_dpcm_fwd(diff, 1, 0, 0, width, height);
  if (intra_pred && mb->chroma_intra_mode == 2)
    residual_dpcm_fwd(diff, 0, 0, 0, width, height);

  // One bit per 4x4 block of this component, from bit 16 up: with 4 blocks, component 0 owns bits
  // 16 to 19 and component 1 bits 20 to 23. Any DC level sets them all, because the DC list
  // belongs to all the blocks.
  const uint64_t comp_bits = ((uint64_t(1) << nblk) - 1) << (16 + component * nblk);
  int *dc_levels = img->cofDC[plane][0], *dc_runs = img->cofDC[plane][1];
  int run = -1, n = 0;
  for (int k = 0; k < nblk; ++k) {
    // 4:2:0 blocks in raster order; 4:2:2 in the chroma DC scan order.
    const int bx = nblk == 4 ? 4 * (k % 2) : 4 * chroma422_dc_scan[k][0];
    const int by = nblk == 4 ? 4 * (k / 2) : 4 * chroma422_dc_scan[k][1];
    ++run;
    const int v = diff[by][bx];
    if (v != 0) {
      dc_levels[n] = v;
      dc_runs[n] = run;
      ++n;
      run = -1;
    }
  }
  dc_levels[n] = 0;
  if (n) {
    mb->nonzero_block_bits |= comp_bits;
    if (cbp_acc < 1)
      cbp_acc = 1;
  }
  const uint8_t(*scan)[2] = scan_of(mb);
  // The chroma lists follow the four luma 8x8 entries. With num_chroma_blk8x8 equal to 4,
  // component 1 starts at entry 6, and its block k = 5 uses cofAC[7][1].
  const int list_base = 4 + component * (img->num_chroma_blk8x8 / 2);
  for (int k = 0; k < nblk; ++k) {
    int **lists = img->cofAC[list_base + k / 4][k % 4];
    if (list_block(diff, chroma_block_order[k][1], chroma_block_order[k][0], 1, scan, lists[0], lists[1])) {
      mb->nonzero_block_bits |= uint64_t(1) << (16 + component * nblk + k);
      cbp_acc = 2;
    }
  }
  add_unclipped(enc_cur_picture->chroma_planes[component], img->mb_pred[plane], res, 0, 0, img->mb_pel_c_y,
                img->mb_pel_c_x, width, height);
  return cbp_acc;
}

// SP and switching pictures.

namespace {

// Fixed SP tables by QP modulo 6 and position class (0 both even, 1 both odd, 2 mixed).
constexpr int kSpQuant[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
constexpr int kSpDequant[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                  {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Scales a dequantiser entry to the range of the forward transform, whose gain differs by position
// class. For QP 0, class 0, 10 * 16 / 64 = 2.5, which matches the quantiser step 32768 / 13107.
constexpr int kSpNorm[3] = {16, 25, 20};
inline int sp_class(int x, int y) {
  return (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 == 1 && y % 2 == 1) ? 1 : 2;
}

// Zero counts as positive, which is harmless because the sign is multiplied by a magnitude that is
// then zero.
inline int sgn(int64_t v) { return v < 0 ? -1 : 1; }
inline int64_t mag(int64_t v) { return v < 0 ? -v : v; }

// Quantiser parameters of one QP: the coding QP rounds by a sixth, the switching QS by a half.
struct SpQ {
  // per is the number of doublings of the step size, rem the table row, qbits the shift after
  // multiplying by the quantiser, and f the rounding offset at that shift.
  int per, rem, qbits;
  int64_t f;
};
// qp must not be negative, as it gives both a table row and a shift. QP 28 yields per 4, rem 4,
// qbits 19 and f = 87381 with a sixth or 262144 with a half.
SpQ sp_params(int qp, bool sixth_offset) {
  SpQ q;
  q.per = qp / 6;
  q.rem = qp % 6;
  q.qbits = 15 + q.per;
  q.f = sixth_offset ? (int64_t(1) << q.qbits) / 6 : (int64_t(1) << q.qbits) / 2;
  return q;
}

// Level magnitude of d; dc selects the chroma DC variant (doubled offset, one more bit).
int sp_level(int64_t d, int quant, const SpQ &q, bool dc) {
  // The product is formed in 64 bits. Doubling the offset along with the extra shift bit keeps the
  // rounding fraction the same for DC.
  return int((mag(d) * quant + (dc ? 2 * q.f : q.f)) >> (q.qbits + (dc ? 1 : 0)));
}
// Signed level S of v under QS.
int sp_store_level(int64_t v, int quant, const SpQ &s, bool dc) { return sgn(v) * sp_level(v, quant, s, dc); }
// Requantised prediction pq.
int sp_pq(int c, int quant, const SpQ &s, bool dc) {
  // Quantises under QS and scales back to the coefficient range. For QS 28, class 0 (quant 8192,
  // step 64), c = -100 gives level 2 and 2 * 2^19 / 8192 = 128, so the result is -128.
  const int qb = s.qbits + (dc ? 1 : 0);
  return sgn(c) * int((int64_t(sp_level(c, quant, s, dc)) << qb) / quant);
}

// The weight of one bit against squared coefficient error; it is 3.4 at QP 12 and doubles every 3
// QP.
inline double sp_lambda(int qp) { return 4.0 * 0.85 * std::pow(2.0, (qp - 12) / 3.0); }

// True while a switching picture is coded. The SP routines then leave the level maps alone.
inline bool switching() { return si_frame_indicator || sp_switching_indicator; }

// Chroma QP of the standard's table for qPi.
int chroma_qp_of(int qpi) {
  static const int kTable[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  // The table covers qPi 30 to 51, so the caller clips the upper end first; below 30 the value
  // passes through unchanged.
  return qpi < 30 ? qpi : kTable[qpi - 30];
}
int sp_chroma_qp(int value, int component) {
  int qpi = value + img->chroma_qp_offset[component];
  qpi = qpi < -img->QpBdOffsetC ? -img->QpBdOffsetC : (qpi > 51 ? 51 : qpi);
  const int qpc = chroma_qp_of(qpi);
  return qpc < 0 ? 0 : qpc; // SP and SI pictures are coded with 8-bit samples only
}

// Chooses between the level of cs - pq(cp) and that of cs - cp by distortion and rate.
int choose_sp_level(int64_t cs, int64_t cp, int pqcp, int quant, int deq_norm, int shift, const SpQ &q,
                    double lambda, int run, bool dc) {
  // Both candidates are quantised under the coding QP; they differ in whether the prediction was
  // first rounded to the QS grid.
  const int64_t d1 = cs - pqcp, d2 = cs - cp;
  const int l1 = sp_level(d1, quant, q, dc), l2 = sp_level(d2, quant, q, dc);
  if (l1 == l2)
    return sgn(d1) * l1;
  // If either candidate quantises to zero, zero wins without a cost comparison.
  if (l1 == 0 || l2 == 0)
    return 0;
  const int s1 = sgn(d1) * l1, s2 = sgn(d2) * l2;
  // Dequantises exactly as dq_of does and adds the unrounded prediction cp, so the error measured
  // is that of the sum the caller then requantises under QS.
  const int64_t e1 = cs - ((int64_t(deq_norm) * s1 * (int64_t(1) << q.per)) >> shift) - cp;
  const int64_t e2 = cs - ((int64_t(deq_norm) * s2 * (int64_t(1) << q.per)) >> shift) - cp;
  const int len1 = dc ? levrun_length_chroma_dc2x2(s1, run) : levrun_length_intra4x4(s1, run);
  const int len2 = dc ? levrun_length_chroma_dc2x2(s2, run) : levrun_length_intra4x4(s2, run);
  const double j1 = double(e1) * double(e1) + lambda * len1, j2 = double(e2) * double(e2) + lambda * len2;
  if (j1 < j2)
    return s1;
  if (j2 < j1)
    return s2;
  // On equal cost the smaller magnitude is taken.
  return l1 < l2 ? s1 : s2;
}

// Length in bits of the Exp-Golomb code for n, counted from 1: a prefix and suffix of m bits
// around a one. n = 18 halves through 9, 4, 2, 1, so m = 4 and the length is 9.
int ue_length(int n) {
  int m = 0;
  for (int v = n >> 1; v && m < 16; v >>= 1)
    ++m;
  return 2 * m + 1;
}

// Copies the prediction into int storage and transforms it there, so pred itself is left
// unchanged.
void transform_pred(imgpel (*pred)[16], int (*coef)[16], int y, int x) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      coef[y + j][x + i] = pred[y + j][x + i];
  fwd_int4x4(coef, coef, y, x);
}

// Inverse transform of the block and (v + 32) >> 6 clipped into the picture (the prediction is inside the
// coefficients).
void write_block(imgpel **pic, int (*coef)[16], int y, int x, int row, int col, int max) {
  // Overwrites coef with the residual-free samples, so the coefficients are gone after this call.
  inv_int4x4(coef, coef, y, x);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int v = (coef[y + j][x + i] + 32) >> 6;
      pic[row + j][col + i] = imgpel(v < 0 ? 0 : (v > max ? max : v));
    }
}

void append(int *levels, int *runs, int *n, int level, int run) {
  levels[*n] = level;
  runs[*n] = run;
  ++*n;
}

// Scales a level back to the forward transform range. The shift rounds down, so for QP 0, class 0,
// level 1 gives 160 >> 6 = 2 but level -1 gives -3.
inline int dq_of(int deq, int level, int per, int shift) {
  return int((int64_t(deq) * level * (int64_t(1) << per)) >> shift);
}

// Inverse 2x2 DC transform of the scaled values, halved with an arithmetic shift as a decoder does.
void inverse_dc_halved(const int64_t m[4], int (*coef)[16]) {
  // An odd negative sum rounds downwards, -3 to -2, where a division would give -1. The four
  // results land in the DC positions of the 4x4 blocks.
  coef[0][0] = int((m[0] + m[1] + m[2] + m[3]) >> 1);
  coef[0][4] = int((m[0] - m[1] + m[2] - m[3]) >> 1);
  coef[4][0] = int((m[0] + m[1] - m[2] - m[3]) >> 1);
  coef[4][4] = int((m[0] - m[1] - m[2] + m[3]) >> 1);
}

// Gathers the DC coefficients of the four 4x4 blocks in raster order and transforms them in place;
// all four blocks must have been transformed before.
void dc_terms(int (*c)[16], int m[4]) {
  m[0] = c[0][0];
  m[1] = c[0][4];
  m[2] = c[4][0];
  m[3] = c[4][4];
  hadamard2x2(m);
}

// Covers an 8x8 chroma block, so coef must hold four complete 4x4 blocks, DC included.
void write_chroma(int component, int (*coef)[16]) {
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4)
      write_block(enc_cur_picture->chroma_planes[component], coef, by, bx, img->mb_pel_c_y + by,
                  img->mb_pel_c_x + bx, img->max_pel_value[1]);
}

} // namespace

// Estimates the bits of a level and run pair for choose_sp_level; the sign does not change the
// length. run must lie in 0 to 15.
int levrun_length_intra4x4(int level, int run) {
  if (level == 0)
    return 1;
  // kMax holds the largest magnitude with a table entry for each run. It is 0 from run 10 on,
  // which keeps the index inside the ten columns of kT; larger levels use the formula.
  static const int kMax[16] = {4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  static const int kT[4][10] = {{1, 3, 5, 9, 11, 13, 21, 23, 25, 27},
                                {7, 17, 19, 0, 0, 0, 0, 0, 0, 0},
                                {15, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                {29, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  // Level -2 with run 1 is in the table: 17 + 1 = 18, hence 9 bits. Level 3 with run 1 is not: (3
  // - 2) * 32 + 2 = 34, hence 11 bits.
  const int a = level < 0 ? -level : level;
  const int n = a <= kMax[run] ? kT[a - 1][run] + 1 : (a - kMax[run]) * 32 + run * 2;
  return ue_length(n);
}

// The same scheme for the four chroma DC terms, with run in 0 to 3. Level 2 takes 5 bits at run 0
// (n = 4) and 7 at run 1 (n = 8 + 2 = 10).
int levrun_length_chroma_dc2x2(int level, int run) {
  if (level == 0)
    return 1;
  static const int kMax[4] = {2, 1, 0, 0};
  static const int kT[2][2] = {{1, 5}, {3, 0}};
  const int a = level < 0 ? -level : level;
  const int n = a <= kMax[run] ? kT[a - 1][run] + 1 : (a - kMax[run]) * 8 + run * 2;
  return ue_length(n);
}

// Source and prediction are transformed separately, because the decoder adds the levels to the
// transformed prediction and requantises the sum under QS. Each coefficient is chosen,
// dequantised, added and requantised in one scan pass.
int tq_luma4x4_sp(MacroblockRecord *mb, int plane, int x, int y, int *cost, int /*intra*/) {
  const SpQ q = sp_params(mb->mb_qp, true), s = sp_params(mb->sp_qs, false);
  const double lambda = sp_lambda(mb->mb_qp);
  int(*res)[16] = img->mb_residual[plane];
  imgpel(*pred)[16] = img->mb_pred[plane];
  int cs[16][16], cp[16][16];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      cs[y + j][x + i] = res[y + j][x + i] + pred[y + j][x + i];
  fwd_int4x4(cs, cs, y, x);
  transform_pred(pred, cp, y, x);
  const uint8_t(*scan)[2] = scan_of(mb);
  const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
  int *levels = img->cofAC[b8][b4][0], *runs = img->cofAC[b8][b4][1];
  const int *cost_row = coeff_cost_4x4[input->DisableThresholding ? 1 : 0];
  int run = -1, n = 0;
  for (int k = 0; k < 16; ++k) {
    const int i = scan[k][0], j = scan[k][1], cls = sp_class(i, j);
    ++run;
    // A reference, since the source coefficient is replaced at the end of the step by the
    // reconstructed one that write_block needs.
    int &c = cs[y + j][x + i];
    const int p = cp[y + j][x + i];
    const int deq = kSpDequant[q.rem][cls] * kSpNorm[cls];
    const int level = choose_sp_level(c, p, sp_pq(p, kSpQuant[s.rem][cls], s, false), kSpQuant[q.rem][cls],
                                      deq, 6, q, lambda, run, false);
    int dq = 0;
    if (level != 0) {
      *cost += (level > 1 || level < -1) ? kLargeLevelCost : cost_row[run];
      append(levels, runs, &n, level, run);
      run = -1;
      dq = dq_of(deq, level, q.per, 6);
    }
    // The sum uses the exact prediction p, not the rounded value from sp_pq, which serves only to
    // choose the level. With level 0 it reduces to the requantised prediction.
    const int stored = sp_store_level(int64_t(dq) + p, kSpQuant[s.rem][cls], s, false);
    // A switching picture must not overwrite the map, which holds the levels it has to reproduce.
    if (!switching() && sp_level_map)
      sp_level_map[img->mb_pel_y + y + j][img->mb_pel_x + x + i] = stored;
    c = kSpDequant[s.rem][cls] * stored * (1 << s.per);
  }
  levels[n] = 0;
  write_block(enc_cur_picture->cur_plane_samples, cs, y, x, img->mb_pel_y + y, img->mb_pel_x + x,
              img->max_pel_value_cur);
  return n ? 1 : 0;
}

// Reconstructs a block without coded levels. The prediction still goes through the QS quantiser,
// giving the same result as tq_luma4x4_sp when every level is 0.
void tq_sp_prediction_4x4(MacroblockRecord *mb, int plane, int x, int y) {
  const SpQ s = sp_params(mb->sp_qs, false);
  int cp[16][16];
  transform_pred(img->mb_pred[plane], cp, y, x);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int cls = sp_class(i, j);
      const int stored = sp_store_level(cp[y + j][x + i], kSpQuant[s.rem][cls], s, false);
      if (!switching() && sp_level_map)
        sp_level_map[img->mb_pel_y + y + j][img->mb_pel_x + x + i] = stored;
      cp[y + j][x + i] = kSpDequant[s.rem][cls] * stored * (1 << s.per);
    }
  write_block(enc_cur_picture->cur_plane_samples, cp, y, x, img->mb_pel_y + y, img->mb_pel_x + x,
              img->max_pel_value_cur);
}

// Codes the block so that it reconstructs exactly to the levels in sp_level_map, which must be
// allocated and filled for this position. The residual is not used, and QS comes from img->qs_sp.
int tq_luma4x4_si(MacroblockRecord *mb, int plane, int x, int y, int *cost, int /*intra*/) {
  const SpQ s = sp_params(img->qs_sp, false);
  int cp[16][16];
  transform_pred(img->mb_pred[plane], cp, y, x);
  const uint8_t(*scan)[2] = scan_of(mb);
  const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
  int *levels = img->cofAC[b8][b4][0], *runs = img->cofAC[b8][b4][1];
  const int *cost_row = coeff_cost_4x4[input->DisableThresholding ? 1 : 0];
  int run = -1, n = 0;
  for (int k = 0; k < 16; ++k) {
    const int i = scan[k][0], j = scan[k][1], cls = sp_class(i, j);
    ++run;
    int &c = cp[y + j][x + i];
    const int tp = sp_store_level(c, kSpQuant[s.rem][cls], s, false);
    const int stored = sp_level_map[img->mb_pel_y + y + j][img->mb_pel_x + x + i];
    // The difference of two QS levels is sent as it is, with no further loss: a stored level of 5
    // and a prediction level of 3 send 2.
    const int level = stored - tp;
    if (level != 0) {
      *cost += (level > 1 || level < -1) ? kLargeLevelCost : cost_row[run];
      append(levels, runs, &n, level, run);
      run = -1;
    }
    // Rebuilding from the stored level, and not from the prediction, gives the coefficient the SP
    // routine had, provided QS is equal.
    c = kSpDequant[s.rem][cls] * stored * (1 << s.per);
  }
  levels[n] = 0;
  write_block(enc_cur_picture->cur_plane_samples, cp, y, x, img->mb_pel_y + y, img->mb_pel_x + x,
              img->max_pel_value_cur);
  return n ? 1 : 0;
}

// The chroma form of tq_luma4x4_sp for an 8x8 component: the DC terms go through a further 2x2
// transform and a list of their own. cbp_acc is raised to 1 for DC and 2 for AC levels.
int tq_chroma_sp(MacroblockRecord *mb, int component, int cbp_acc) {
  const int plane = 1 + component;
  // Both QPs are mapped to chroma, while lambda stays on the luma QP.
  const SpQ q = sp_params(sp_chroma_qp(mb->mb_qp, component), true);
  const SpQ s = sp_params(sp_chroma_qp(mb->sp_qs, component), false);
  const double lambda = sp_lambda(mb->mb_qp);
  int(*res)[16] = img->mb_residual[plane];
  imgpel(*pred)[16] = img->mb_pred[plane];
  int cs[16][16], cp[16][16];
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i)
      cs[j][i] = res[j][i] + pred[j][i];
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4) {
      fwd_int4x4(cs, cs, by, bx);
      transform_pred(pred, cp, by, bx);
    }
  const uint64_t comp_bits = uint64_t(0xF) << (16 + 4 * component);
  const bool cap = cavlc_levels_limited() && img->current_qp < 4;
  int m[4], mp[4];
  dc_terms(cs, m);
  dc_terms(cp, mp);
  int64_t scaled[4];
  int *dc_levels = img->cofDC[plane][0], *dc_runs = img->cofDC[plane][1];
  int run = -1, n = 0;
  for (int k = 0; k < 4; ++k) {
    ++run;
    int level = choose_sp_level(m[k], mp[k], sp_pq(mp[k], kSpQuant[s.rem][0], s, true), kSpQuant[q.rem][0],
                                kSpDequant[q.rem][0] * 16, 5, q, lambda, run, true);
    // The clamp comes before dequantising so that the reconstruction is built from the level
    // actually listed.
    if (cap && (level > kCavlcMaxLevel || level < -kCavlcMaxLevel))
      level = level > 0 ? kCavlcMaxLevel : -kCavlcMaxLevel;
    int dq = 0;
    if (level != 0) {
      mb->nonzero_block_bits |= comp_bits;
      if (cbp_acc < 1)
        cbp_acc = 1;
      append(dc_levels, dc_runs, &n, level, run);
      run = -1;
      // DC has one more quantiser bit, hence the shift of 5: for QP 0, 10 * 16 / 32 = 5, twice the
      // AC step of 2.5.
      dq = dq_of(kSpDequant[q.rem][0] * 16, level, q.per, 5);
    }
    const int stored = sp_store_level(int64_t(dq) + mp[k], kSpQuant[s.rem][0], s, true);
    // The map has block row and column exchanged: k = 1, the right-hand block, is stored 4 rows
    // down. The AC levels and tq_chroma_si use the same layout, so a change must reach all of
    // them.
    if (!switching() && sp_level_map_uv)
      sp_level_map_uv[component][img->mb_pel_c_y + 4 * (k % 2)][img->mb_pel_c_x + 4 * (k / 2)] = stored;
    scaled[k] = int64_t(kSpDequant[s.rem][0]) * stored * (int64_t(1) << s.per);
  }
  dc_levels[n] = 0;

  const uint8_t(*scan)[2] = scan_of(mb);
  const int list_base = 4 + component * (img->num_chroma_blk8x8 / 2);
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4) {
      const int k4 = (by / 4) * 2 + bx / 4;
      int *levels = img->cofAC[list_base][k4][0], *runs = img->cofAC[list_base][k4][1];
      int r = -1, na = 0;
      // Starts after the DC, whose place in cs is filled later by inverse_dc_halved.
      for (int k = 1; k < 16; ++k) {
        const int i = scan[k][0], j = scan[k][1], cls = sp_class(i, j);
        ++r;
        int &c = cs[by + j][bx + i];
        const int p = cp[by + j][bx + i];
        const int deq = kSpDequant[q.rem][cls] * kSpNorm[cls];
        const int level = choose_sp_level(c, p, sp_pq(p, kSpQuant[s.rem][cls], s, false),
                                          kSpQuant[q.rem][cls], deq, 6, q, lambda, r, false);
        int dq = 0;
        if (level != 0) {
          mb->nonzero_block_bits |= uint64_t(1) << (16 + 4 * component + 2 * (by / 4) + bx / 4);
          append(levels, runs, &na, level, r);
          r = -1;
          dq = dq_of(deq, level, q.per, 6);
          cbp_acc = 2;
        }
        const int stored = sp_store_level(int64_t(dq) + p, kSpQuant[s.rem][cls], s, false);
        if (!switching() && sp_level_map_uv)
          sp_level_map_uv[component][img->mb_pel_c_y + bx + j][img->mb_pel_c_x + by + i] = stored;
        c = kSpDequant[s.rem][cls] * stored * (1 << s.per);
      }
      levels[na] = 0;
    }
  // Has to follow the AC loop and precede write_chroma, so that each block has both its DC and its
  // AC coefficients when it is inverse transformed.
  inverse_dc_halved(scaled, cs);
  write_chroma(component, cs);
  return cbp_acc;
}

// The chroma counterpart of tq_luma4x4_si: each level is the stored value minus the QS level of
// the prediction. sp_level_map_uv must already hold the component's levels.
int tq_chroma_si(MacroblockRecord *mb, int component, int cbp_acc) {
  const int plane = 1 + component;
  const SpQ s = sp_params(sp_chroma_qp(img->qs_sp, component), false);
  int cp[16][16];
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4)
      transform_pred(img->mb_pred[plane], cp, by, bx);
  const uint64_t comp_bits = uint64_t(0xF) << (16 + 4 * component);
  int mp[4];
  dc_terms(cp, mp);
  int64_t scaled[4];
  int *dc_levels = img->cofDC[plane][0], *dc_runs = img->cofDC[plane][1];
  int run = -1, n = 0;
  for (int k = 0; k < 4; ++k) {
    ++run;
    const int tp = sp_store_level(mp[k], kSpQuant[s.rem][0], s, true);
    const int stored =
        sp_level_map_uv[component][img->mb_pel_c_y + 4 * (k % 2)][img->mb_pel_c_x + 4 * (k / 2)];
    // DC levels are compared after the 2x2 transform, as the map holds them in that form.
    const int level = stored - tp;
    if (level != 0) {
      mb->nonzero_block_bits |= comp_bits;
      if (cbp_acc < 1)
        cbp_acc = 1;
      append(dc_levels, dc_runs, &n, level, run);
      run = -1;
    }
    scaled[k] = int64_t(kSpDequant[s.rem][0]) * stored * (int64_t(1) << s.per);
  }
  dc_levels[n] = 0;
  const uint8_t(*scan)[2] = scan_of(mb);
  const int list_base = 4 + component * (img->num_chroma_blk8x8 / 2);
  for (int by = 0; by < 8; by += 4)
    for (int bx = 0; bx < 8; bx += 4) {
      const int k4 = (by / 4) * 2 + bx / 4;
      int *levels = img->cofAC[list_base][k4][0], *runs = img->cofAC[list_base][k4][1];
      int r = -1, na = 0;
      for (int k = 1; k < 16; ++k) {
        const int i = scan[k][0], j = scan[k][1], cls = sp_class(i, j);
        ++r;
        int &c = cp[by + j][bx + i];
        const int tp = sp_store_level(c, kSpQuant[s.rem][cls], s, false);
        // Reads with bx on the row and by on the column, the same exchange with which tq_chroma_sp
        // writes.
        const int stored = sp_level_map_uv[component][img->mb_pel_c_y + bx + j][img->mb_pel_c_x + by + i];
        const int level = stored - tp;
        if (level != 0) {
          mb->nonzero_block_bits |= uint64_t(1) << (16 + 4 * component + 2 * (by / 4) + bx / 4);
          append(levels, runs, &na, level, r);
          r = -1;
          cbp_acc = 2;
        }
        c = kSpDequant[s.rem][cls] * stored * (1 << s.per);
      }
      levels[na] = 0;
    }
  // The same halving as the SP routine, so that the switching picture reproduces the primary one.
  inverse_dc_halved(scaled, cp);
  write_chroma(component, cp);
  return cbp_acc;
}

} // namespace quelvo
