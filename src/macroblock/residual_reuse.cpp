// Inter residual outcomes kept across the trials of one macroblock (see residual_reuse.h).
#include "macroblock/residual_reuse.h"

#include <cstring>

#include "bitstream/header.h"
#include "configfile.h"
#include "macroblock/macroblock.h"
#include "macroblock/quant.h"
#include "macroblock/transform.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

constexpr int kSlots = 4; // outcomes kept per luma 8x8 block and for the chroma

// A level list as the coding writes it: the levels up to and including the terminating zero, and a run
// for each level before it.
struct KeptList {
  int levels[65];
  int runs[64];
};

// Copies a list up to its terminating zero (lists are short: one pass copies levels and runs).
inline void copy_list(const int *from_levels, const int *from_runs, int *to_levels, int *to_runs) {
  for (int n = 0; n < 64; ++n) {
    const int level = from_levels[n];
    to_levels[n] = level;
    if (level == 0)
      return;
    to_runs[n] = from_runs[n];
  }
  to_levels[64] = from_levels[64];
}
inline void keep_list(int *const from[2], KeptList *to) { copy_list(from[0], from[1], to->levels, to->runs); }
inline void put_back_list(const KeptList &from, int *const to[2]) {
  copy_list(from.levels, from.runs, to[0], to[1]);
}

// Blocks are 8 samples wide (a luma 8x8 block, a 4:2:0 or 4:2:2 chroma component): H rows of 8 between
// an array of row length 16 (or a picture) and a kept array of row length 8.
template <int H, typename T> void keep_rows(const T (*from)[16], int y, int x, T (*to)[8]) {
#pragma GCC unroll 16
  for (int j = 0; j < H; ++j)
    std::memcpy(to[j], &from[y + j][x], sizeof to[j]);
}
template <int H, typename T> void put_back_rows(const T (*from)[8], T (*to)[16], int y, int x) {
#pragma GCC unroll 16
  for (int j = 0; j < H; ++j)
    std::memcpy(&to[y + j][x], from[j], sizeof from[j]);
}
template <int H> void keep_samples(imgpel **picture, int y, int x, imgpel (*to)[8]) {
#pragma GCC unroll 16
  for (int j = 0; j < H; ++j)
    std::memcpy(to[j], &picture[y + j][x], sizeof to[j]);
}
template <int H> void put_back_samples(const imgpel (*from)[8], imgpel **picture, int y, int x) {
#pragma GCC unroll 16
  for (int j = 0; j < H; ++j)
    std::memcpy(&picture[y + j][x], from[j], sizeof from[j]);
}

// Whether h rows of 8 prediction samples at (y, x) equal kept ones.
template <int H> bool same_rows(const imgpel (*pred)[16], int y, int x, const imgpel (*kept)[8]) {
#pragma GCC unroll 16
  for (int j = 0; j < H; ++j) {
    uint64_t a[2], b[2];
    std::memcpy(a, &pred[y + j][x], sizeof a);
    std::memcpy(b, kept[j], sizeof b);
    if (((a[0] ^ b[0]) | (a[1] ^ b[1])) != 0)
      return false;
  }
  return true;
}

struct KeptLuma8x8 {
  unsigned generation = 0;
  ResidualKey key;
  Luma8x8Effect effect;
  imgpel pred[8][8];
  imgpel rec[8][8];
  int residual[8][8];
  KeptList lists[4];
};

struct KeptChroma {
  unsigned generation = 0;
  ResidualKey key;
  int pattern;
  uint64_t nonzero_set, nonzero_cleared;
  imgpel pred[2][16][8];
  imgpel rec[2][16][8];
  int residual[2][16][8];
  KeptList dc[2];
  KeptList ac[2][8];
};

struct InterResidualKeeps {
  bool open = false;
  unsigned generation = 0;
  KeptLuma8x8 luma[4][kSlots];
  int next_luma[4] = {};
  KeptChroma chroma[kSlots];
  int next_chroma = 0;
};
InterResidualKeeps keeps;

inline uint64_t bits_of_8x8(int b8) { return uint64_t(0x33) << (2 * (2 * b8 - b8 % 2)); }

bool normal_coding() {
  return keeps.open && !img->adaptive_rounding_on && img->slice_type != SP_SLICE &&
         img->slice_type != SI_SLICE && !si_frame_indicator && !sp_switching_indicator;
}

} // namespace

void begin_inter_residual_reuse() {
  keeps.open = true;
  if (++keeps.generation == 0) {
    // After a wrap no earlier outcome may look current.
    for (auto &block : keeps.luma)
      for (KeptLuma8x8 &k : block)
        k.generation = 0;
    for (KeptChroma &k : keeps.chroma)
      k.generation = 0;
    keeps.generation = 1;
  }
}

void end_inter_residual_reuse() { keeps.open = false; }

bool luma8x8_reuse_applies(const MacroblockRecord *mb) {
  return normal_coding() && img->chroma_format_idc != 3 && tq_luma8x8_fn == tq_luma8x8 &&
         tq_luma4x4_fn == tq_luma4x4 && !(mb->scaled_qp[0] == 0 && img->lossless_qpprime_y_zero_flag);
}

ResidualKey luma8x8_key(const MacroblockRecord *mb, int b8) {
  return ResidualKey{img->mb_addr,
                     mb->mb_field_decoding_flag,
                     mb->field_scan,
                     img->slice_type,
                     {mb->scaled_qp[0], mb->luma_transform_size_8x8_flag},
                     b8,
                     {imgY_org, nullptr},
                     {enc_cur_picture->cur_plane_samples, nullptr},
                     img->org_pel_y,
                     img->org_pel_x,
                     img->mb_pel_y,
                     img->mb_pel_x};
}

int put_back_luma8x8(const ResidualKey &key, MacroblockRecord *mb, int *cbp, uint64_t *cbp_blk, int b8) {
  const int x0 = 8 * (b8 % 2), y0 = 8 * (b8 / 2);
  for (const KeptLuma8x8 &k : keeps.luma[b8]) {
    if (k.generation != keeps.generation || !same_rows<8>(img->mb_pred[0], y0, x0, k.pred) || !(k.key == key))
      continue;
    put_back_rows<8>(k.residual, img->mb_residual[0], y0, x0);
    put_back_samples<8>(k.rec, enc_cur_picture->cur_plane_samples, img->mb_pel_y + y0, img->mb_pel_x + x0);
    const Luma8x8Effect &e = k.effect;
    for (int li = 0; li < e.lists; ++li)
      put_back_list(k.lists[li], img->cofAC[b8][li]);
    mb->nonzero_block_bits |= e.nonzero_set;
    *cbp_blk |= e.blk_set;
    *cbp |= e.cbp_set;
    if (e.dropped) {
      *cbp &= ~(1 << b8);
      *cbp_blk &= ~bits_of_8x8(b8);
      for (int li = 0; li < 4; ++li)
        img->cofAC[b8][li][0][0] = 0;
    }
    return e.cost;
  }
  return -1;
}

void keep_luma8x8(const ResidualKey &key, int b8, const Luma8x8Effect &effect) {
  KeptLuma8x8 &k = keeps.luma[b8][keeps.next_luma[b8]];
  keeps.next_luma[b8] = (keeps.next_luma[b8] + 1) % kSlots;
  const int x0 = 8 * (b8 % 2), y0 = 8 * (b8 / 2);
  k.generation = keeps.generation;
  k.key = key;
  k.effect = effect;
  keep_rows<8>(img->mb_pred[0], y0, x0, k.pred);
  keep_samples<8>(enc_cur_picture->cur_plane_samples, img->mb_pel_y + y0, img->mb_pel_x + x0, k.rec);
  keep_rows<8>(img->mb_residual[0], y0, x0, k.residual);
  for (int li = 0; li < effect.lists; ++li)
    keep_list(img->cofAC[b8][li], &k.lists[li]);
}

// Intra macroblocks are left out: their chroma has a keep of its own across the intra luma trials, and
// the inter trials never meet the same intra prediction.
bool chroma_reuse_applies(const MacroblockRecord *mb) {
  const bool intra =
      mb->mb_type == I4MB || mb->mb_type == I16MB || mb->mb_type == I8MB || mb->mb_type == IPCM;
  return !intra && normal_coding() && (img->chroma_format_idc == 1 || img->chroma_format_idc == 2) &&
         tq_cb_fn == tq_chroma && tq_cr_fn == tq_chroma;
}

ResidualKey chroma_key(const MacroblockRecord *mb) {
  const int cap = cavlc_levels_limited() && img->current_qp < 4 ? 1 : 0;
  return ResidualKey{img->mb_addr,
                     mb->mb_field_decoding_flag,
                     mb->field_scan,
                     img->slice_type,
                     {mb->chroma_qp[0], mb->chroma_qp[1]},
                     cap,
                     {imgUV_org[0], imgUV_org[1]},
                     {enc_cur_picture->chroma_planes[0], enc_cur_picture->chroma_planes[1]},
                     img->org_pel_c_y,
                     img->org_pel_c_x,
                     img->mb_pel_c_y,
                     img->mb_pel_c_x};
}

namespace {

// The chroma of H rows (8: 4:2:0, 16: 4:2:2) per component; components are 8 samples wide.
template <int H> bool put_back_chroma_rows(const ResidualKey &key, MacroblockRecord *mb) {
  constexpr int nblk = 2 * (H / 4);
  for (const KeptChroma &k : keeps.chroma) {
    if (k.generation != keeps.generation || !same_rows<H>(img->mb_pred[1], 0, 0, k.pred[0]) ||
        !same_rows<H>(img->mb_pred[2], 0, 0, k.pred[1]) || !(k.key == key))
      continue;
    for (int c = 0; c < 2; ++c) {
      put_back_rows<H>(k.residual[c], img->mb_residual[1 + c], 0, 0);
      put_back_samples<H>(k.rec[c], enc_cur_picture->chroma_planes[c], img->mb_pel_c_y, img->mb_pel_c_x);
      put_back_list(k.dc[c], img->cofDC[1 + c]);
      const int list_base = 4 + c * (nblk / 4);
      for (int b = 0; b < nblk; ++b)
        put_back_list(k.ac[c][b], img->cofAC[list_base + b / 4][b % 4]);
    }
    mb->nonzero_block_bits = (mb->nonzero_block_bits & ~k.nonzero_cleared) | k.nonzero_set;
    mb->cbp += k.pattern;
    return true;
  }
  return false;
}

template <int H> void keep_chroma_rows(const ResidualKey &key, int pattern) {
  constexpr int nblk = 2 * (H / 4);
  KeptChroma &k = keeps.chroma[keeps.next_chroma];
  keeps.next_chroma = (keeps.next_chroma + 1) % kSlots;
  k.generation = keeps.generation;
  k.key = key;
  k.pattern = pattern;
  k.nonzero_set = k.nonzero_cleared = 0;
  for (int c = 0; c < 2; ++c) {
    keep_rows<H>(img->mb_pred[1 + c], 0, 0, k.pred[c]);
    keep_samples<H>(enc_cur_picture->chroma_planes[c], img->mb_pel_c_y, img->mb_pel_c_x, k.rec[c]);
    keep_rows<H>(img->mb_residual[1 + c], 0, 0, k.residual[c]);
    keep_list(img->cofDC[1 + c], &k.dc[c]);
    const int list_base = 4 + c * (nblk / 4);
    for (int b = 0; b < nblk; ++b)
      keep_list(img->cofAC[list_base + b / 4][b % 4], &k.ac[c][b]);
    // The coding marks every block of a component with DC levels, clears a component without any level
    // (its AC dropped), and otherwise marks each block with AC levels.
    const uint64_t comp_bits = ((uint64_t(1) << nblk) - 1) << (16 + c * nblk);
    if (k.dc[c].levels[0] != 0) {
      k.nonzero_set |= comp_bits;
      continue;
    }
    uint64_t ac = 0;
    for (int b = 0; b < nblk; ++b)
      if (k.ac[c][b].levels[0] != 0)
        ac |= uint64_t(1) << (16 + c * nblk + b);
    if (ac == 0)
      k.nonzero_cleared |= comp_bits;
    k.nonzero_set |= ac;
  }
}

} // namespace

bool put_back_chroma(const ResidualKey &key, MacroblockRecord *mb) {
  return img->MbHeightC == 16 ? put_back_chroma_rows<16>(key, mb) : put_back_chroma_rows<8>(key, mb);
}

void keep_chroma(const ResidualKey &key, int pattern) {
  if (img->MbHeightC == 16)
    keep_chroma_rows<16>(key, pattern);
  else
    keep_chroma_rows<8>(key, pattern);
}

} // namespace quelvo
