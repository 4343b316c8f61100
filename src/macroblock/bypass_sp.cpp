// Transform bypass: the residual samples are the levels, the reconstruction is prediction + residual.
#include "macroblock/bypass_sp.h"

#include "configfile.h"
#include "macroblock/macroblock.h"
#include "macroblock/quant.h"
#include "macroblock/quant_tables.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

int lossless_dpcm_mode = 9;
int **sp_level_map = nullptr;
int **sp_level_map_uv[2] = {nullptr, nullptr};

void mark_sp_level_map_intra16(int row, int col) {
  if (!sp_level_map)
    return;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      sp_level_map[row + j][col + i] = -16;
}

void residual_dpcm_fwd(int (*res)[16], int mode, int y, int x, int width, int height) {
  if (mode == 0) {
    for (int j = y + height - 1; j > y; --j)
      for (int i = x; i < x + width; ++i)
        res[j][i] -= res[j - 1][i];
  } else {
    for (int j = y; j < y + height; ++j)
      for (int i = x + width - 1; i > x; --i)
        res[j][i] -= res[j][i - 1];
  }
}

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
  residual_dpcm_inv(img->mb_residual[plane], lossless_dpcm_mode == 0 ? 0 : 1, y, x, 4, 4);
}
void residual_dpcm_fwd_8x8(int mode, int plane, int y, int x) {
  residual_dpcm_fwd(img->mb_residual[plane], mode, y, x, 8, 8);
}
void residual_dpcm_inv_8x8(int plane, int y, int x) {
  residual_dpcm_inv(img->mb_residual[plane], lossless_dpcm_mode == 0 ? 0 : 1, y, x, 8, 8);
}

namespace {

inline const uint8_t (*scan_of(const MacroblockRecord *mb))[2] {
  return mb->field_scan ? field_scan_4x4 : zigzag_scan_4x4;
}

// Lists the samples of the 4x4 block at (y, x) of d from scan position first_pos; returns the count.
int list_block(int (*d)[16], int y, int x, int first_pos, const uint8_t (*scan)[2], int *levels, int *runs) {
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
  levels[n] = 0;
  return n;
}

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
  for (int j = 0; j < height; ++j) {
    imgpel *d = &pic[row + j][col];
    const imgpel *p = &pred[y + j][x];
    const int *r = &res[y + j][x];
    for (int i = 0; i < width; ++i)
      d[i] = imgpel(int(p[i]) + r[i]);
  }
}

} // namespace

int tq_luma4x4_lossless(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra) {
  if (img->adaptive_rounding_on)
    clear_adjust(plane == 0 ? img->round_adj4x4[intra] : img->round_adj4x4_cr[intra][plane - 1], y, x, 4, 4);
  int(*res)[16] = img->mb_residual[plane];
  const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
  const int n = list_block(res, y, x, 0, scan_of(mb), img->cofAC[4 * plane + b8][b4][0],
                           img->cofAC[4 * plane + b8][b4][1]);
  *cost += n * kLargeLevelCost;
  if (lossless_dpcm_mode < 2)
    residual_dpcm_inv_4x4(plane, y, x);
  add_unclipped(enc_cur_picture->cur_plane_samples, img->mb_pred[plane], res, y, x, img->mb_pel_y + y,
                img->mb_pel_x + x, 4, 4);
  return n ? 1 : 0;
}

int tq_luma16x16_lossless(MacroblockRecord *mb, int plane, int mode) {
  imgpel(*pred)[16] = img->pred16x16_by_mode[plane][mode];
  int(*res)[16] = img->mb_residual[plane];
  compute_block_residual(imgY_org, pred, res, 0, 0, img->org_pel_y, img->org_pel_x, 16, 16);
  // Vertical and horizontal prediction: the decoder undoes a DPCM over the whole macroblock, so the levels
  // (DC and AC alike) are taken from the residual differenced over the whole 16x16 block.
  int diff[16][16];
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
      any_ac |= list_block(diff, 4 * by, 4 * bx, 1, scan, img->cofAC[4 * plane + b8][b4][0],
                           img->cofAC[4 * plane + b8][b4][1]);
    }
  add_unclipped(enc_cur_picture->cur_plane_samples, pred, res, 0, 0, img->mb_pel_y, img->mb_pel_x, 16, 16);
  if (img->slice_type == SP_SLICE)
    mark_sp_level_map_intra16(img->mb_pel_y, img->mb_pel_x);
  return any_ac ? 15 : 0;
}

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
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i)
      diff[j][i] = res[j][i];
  const bool intra_pred = mb->mb_type == I4MB || mb->mb_type == I16MB || mb->mb_type == I8MB;
  if (intra_pred && mb->chroma_intra_mode == 1)
    residual_dpcm_fwd(diff, 1, 0, 0, width, height);
  if (intra_pred && mb->chroma_intra_mode == 2)
    residual_dpcm_fwd(diff, 0, 0, 0, width, height);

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

} // namespace quelvo
