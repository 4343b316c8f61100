/*
 * Smooths the block edges of a reconstructed picture in place. deblock_picture_mbs selects frame
 * or MBAFF routines, adjusts the I_PCM QPs and walks the macroblocks in address order, so each one
 * works on samples that earlier ones may have changed. deblock_one_mb takes the vertical edges
 * before the horizontal ones, has 16 strengths computed per edge, and passes them to the luma and
 * chroma filters. Motion is read from enc_cur_picture, which therefore has to be the picture being
 * filtered. In MBAFF pictures, in_deblocking and mixed_mode_edge_flag coordinate a second pass
 * over some top edges.
 */
#include "picture/loopFilter.h"

#include <climits>
#include <cstdio>

#include "configfile.h"
#include "control/errors.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Indexed by direction, luma edge number and chroma_format_idc; the value is the chroma sample
// offset of the edge, negative where chroma has none. In 4:2:0, luma edges 0 and 2 give chroma
// edges 0 and 4, while 1 and 3 give none.
const int8_t chroma_edge_table[2][4][4] = {{{-4, 0, 0, 0}, {-4, -4, -4, 4}, {-4, 4, 4, 8}, {-4, -4, -4, 12}},
                                           {{-4, 0, 0, 0}, {-4, -4, 4, 4}, {-4, 4, 8, 8}, {-4, -4, 12, 12}}};
const int chroma_edge_length_table[2][4] = {{0, 8, 16, 16}, {0, 8, 8, 16}};

// These three pointers are switched as a set, since the strengths and the filtered samples must
// come from the same neighbour rule.
EdgeStrengthFn edge_strength_fn = edge_strength_frame;
LumaEdgeFn luma_edge_filter_fn = filter_luma_edge_frame;
ChromaEdgeFn chroma_edge_filter_fn = filter_chroma_edge_frame;
// Set by the strength functions as a second result and read by deblock_one_mb right after the top
// edge, before another strength call overwrites it.
int mixed_mode_edge_flag = 0;

namespace {

constexpr int64_t kNoReference = INT64_MIN; // identifier of a list a block does not use

// Neighbouring sample of the macroblock being filtered: its macroblock and position inside it.
struct PelNeighbour {
  int mb_addr;
  int x;
  int y;
};

bool is_intra(const MacroblockRecord &mb) {
  return mb.mb_type == I4MB || mb.mb_type == I16MB || mb.mb_type == I8MB || mb.mb_type == IPCM ||
         mb.mb_type == SI4MB;
}

// Sample position of a macroblock in the picture being filtered. MBAFF pictures are filtered before
// the field pairs are interleaved, so every macroblock holds its own 16 x 16 block.
void mb_origin(const PictureCodingState *p, int addr, int *x, int *y) {
  const int w = p->PicWidthInMbs;
  if (p->MbaffFrameFlag) {
    // Addresses run through pairs, top then bottom. With 11 macroblocks per row, address 25 is the
    // bottom of pair 12, at x 16 and y 48.
    const int pair = addr / 2;
    *x = (pair % w) * 16;
    *y = (pair / w) * 32 + (addr & 1) * 16;
  } else {
    *x = (addr % w) * 16;
    *y = (addr / w) * 16;
  }
}

// Neighbour of (xN, yN) relative to macroblock q in a frame or field picture without MBAFF.
PelNeighbour neighbour_frame(const PictureCodingState *p, int q, int xN, int yN, int max_w, int max_h) {
  // At most one coordinate may be negative. There is no picture border check here; deblock_one_mb
  // skips the border edges beforehand.
  if (xN < 0)
    return {q - 1, xN + max_w, yN};
  if (yN < 0)
    return {q - p->PicWidthInMbs, xN, yN + max_h};
  return {q, xN, yN};
}

// The same in an MBAFF frame (neighbour table of the standard for the left and upper neighbours).
// in_deblocking 1: a frame top macroblock under a field pair reaches the top field macroblock;
// 2: the second stage of that edge, where row 0 reaches the bottom field macroblock.
PelNeighbour neighbour_mbaff(const PictureCodingState *p, int q, int xN, int yN, int max_w, int max_h) {
  const MacroblockRecord *mbs = p->mb_data;
  const bool cur_frame = !mbs[q].mb_field_decoding_flag;
  const bool top = (q & 1) == 0;
  const int pair_top = q & ~1;
  if (xN < 0) {
    // The left pair starts two addresses before the current pair, whichever macroblock of the pair
    // is current.
    const int a = pair_top - 2;
    const bool a_frame = !mbs[a].mb_field_decoding_flag;
    int n, y;
    if (cur_frame) {
      if (a_frame) {
        n = top ? a : a + 1;
        y = yN;
      } else {
        // Rows of a field pair alternate between its two macroblocks. Row 5 of a bottom frame
        // macroblock is row 21 of the pair, which is row 10 of the bottom field macroblock.
        n = (yN % 2 == 0) ? a : a + 1;
        y = top ? yN >> 1 : (yN + max_h) >> 1;
      }
    } else if (a_frame) {
      const int extra = top ? 0 : 1;
      // A field row covers every second row of the frame pair beside it, so the upper half falls
      // in the top macroblock and the rest in the bottom one. Row 9 of a bottom field macroblock
      // meets pair row 19, which is row 3 of the bottom frame macroblock.
      if (yN < max_h / 2) {
        n = a;
        y = (yN << 1) + extra;
      } else {
        n = a + 1;
        y = (yN << 1) + extra - max_h;
      }
    } else {
      n = top ? a : a + 1;
      y = yN;
    }
    return {n, xN + max_w, y};
  }
  if (yN < 0) {
    const int b = pair_top - 2 * p->PicWidthInMbs;
    int n, y = yN;
    if (cur_frame) {
      // The macroblock directly above is the bottom one of the upper pair. Under a field pair the
      // first stage takes the top field macroblock instead and leaves the bottom one to the second
      // stage. A bottom frame macroblock borders the top one of its own pair.
      if (top)
        n = (p->in_deblocking == 1 && mbs[b].mb_field_decoding_flag) ? b : b + 1;
      else
        n = q - 1;
    } else if (top) {
      if (!mbs[b].mb_field_decoding_flag) {
        n = b + 1;
        // Row -1 becomes -2, which is row 14 of the bottom frame macroblock: the last row with the
        // parity of the top field.
        y = 2 * yN;
      } else {
        n = b;
      }
    } else {
      n = b + 1;
    }
    return {n, xN, y + max_h};
  }
  // In the second stage the caller asks for row 0, which stands for the last row of the bottom
  // field macroblock above and not for a row of q.
  if (yN == 0 && p->in_deblocking == 2)
    return {pair_top - 2 * p->PicWidthInMbs + 1, xN, max_h - 1};
  return {q, xN, yN};
}

using NeighbourFn = PelNeighbour (*)(const PictureCodingState *, int, int, int, int, int);

// Luma QP of a macroblock for the filter: 0 for I_PCM (already set) and lossless macroblocks.
int filter_qp_y(const PictureCodingState *p, const MacroblockRecord &mb) {
  if (p->lossless_qpprime_y_zero_flag && mb.mb_qp + p->QpBdOffsetY == 0)
    return 0;
  return mb.mb_qp;
}

int filter_qp_c(const PictureCodingState *p, const MacroblockRecord &mb, int uv) {
  // Derived from luma QP 0 to agree with filter_qp_y, because the stored chroma QP belongs to the
  // coded luma QP.
  if (p->lossless_qpprime_y_zero_flag && mb.mb_qp + p->QpBdOffsetY == 0)
    return chroma_qp_of_luma_qp(0, p->chroma_qp_offset[uv], p->QpBdOffsetC);
  return mb.chroma_qp[uv];
}

int plane_qp(const PictureCodingState *p, const MacroblockRecord &mb, int plane) {
  return plane == 0 ? filter_qp_y(p, mb) : filter_qp_c(p, mb, plane - 1);
}

// Whether two 4x4 blocks differ in references or motion enough for strength 1.
bool motion_differs(const StorablePictureRecord *pic, int qx, int qy, int px, int py, int mvlimit) {
  // References are compared by picture identifier and not by index, since two indices or lists can
  // name the same picture. Two unused lists compare equal through kNoReference.
  int64_t q_ref[2], p_ref[2];
  for (int l = 0; l < 2; ++l) {
    q_ref[l] = pic->block_ref_idx[l][qy][qx] < 0 ? kNoReference : pic->block_ref_pic_ids[l][qy][qx];
    p_ref[l] = pic->block_ref_idx[l][py][px] < 0 ? kNoReference : pic->block_ref_pic_ids[l][py][px];
  }
  // The order of the lists does not matter: a block predicted from pictures A and B matches one
  // predicted from B and A.
  if (!((q_ref[0] == p_ref[0] && q_ref[1] == p_ref[1]) || (q_ref[0] == p_ref[1] && q_ref[1] == p_ref[0])))
    return true;
  const short *qm[2] = {pic->block_mv[0][qy][qx], pic->block_mv[1][qy][qx]};
  const short *pm[2] = {pic->block_mv[0][py][px], pic->block_mv[1][py][px]};
  // Vectors are in quarter samples, so 4 is one whole sample. The vertical limit is passed in
  // because field rows lie twice as far apart.
  auto far = [mvlimit](const short *a, const short *b) {
    return iabs(a[0] - b[0]) >= 4 || iabs(a[1] - b[1]) >= mvlimit;
  };
  if (q_ref[0] != q_ref[1]) {
    // Pair the vectors by the picture they refer to; an unused list has no vector.
    if (q_ref[0] == p_ref[0])
      return (q_ref[0] != kNoReference && far(qm[0], pm[0])) ||
             (q_ref[1] != kNoReference && far(qm[1], pm[1]));
    return (q_ref[0] != kNoReference && far(qm[0], pm[1])) || (q_ref[1] != kNoReference && far(qm[1], pm[0]));
  }
  // Both lists refer to the same picture: either pairing of the vectors may be close.
  return (far(qm[0], pm[0]) || far(qm[1], pm[1])) && (far(qm[0], pm[1]) || far(qm[1], pm[0]));
}

// blk counts the 4x4 blocks in raster order, 0 to 15; inter_strength splits it into column blk & 3
// and row blk >> 2.
bool block_has_coefficients(const MacroblockRecord &mb, int blk) {
  return (mb.nonzero_block_bits >> blk) & 1;
}

// Strength of an inter edge between block blk_q of q and block blk_p of p (no intra side).
int inter_strength(const PictureCodingState *p, int q_addr, int blk_q, int p_addr, int blk_p, bool mixed,
                   int mvlimit) {
  const MacroblockRecord &mq = p->mb_data[q_addr], &mp = p->mb_data[p_addr];
  // The tests go from strong to weak: coefficients on either side decide before motion is looked
  // at.
  if (block_has_coefficients(mq, blk_q) || block_has_coefficients(mp, blk_p))
    return 2;
  // Vectors and references of a frame and a field macroblock are not comparable, so a mixed edge
  // gets strength 1 without a motion test.
  if (mixed)
    return 1;
  int qx, qy, px, py;
  mb_origin(p, q_addr, &qx, &qy);
  mb_origin(p, p_addr, &px, &py);
  // Positions are in 4x4 blocks of the whole picture: block 6 of a macroblock at x 32, y 16 is
  // column 10, row 5.
  return motion_differs(enc_cur_picture, qx / 4 + (blk_q & 3), qy / 4 + (blk_q >> 2), px / 4 + (blk_p & 3),
                        py / 4 + (blk_p >> 2), mvlimit)
             ? 1
             : 0;
}

bool sp_or_si(const PictureCodingState *p) { return p->slice_type == SP_SLICE || p->slice_type == SI_SLICE; }

// One line across an edge: p[i] and q[i] point at the samples at distance i from the edge.
inline void filter_line(imgpel *const pp[4], imgpel *const qq[4], int bs, int alpha, int beta, int tc0,
                        int max_value, bool chroma_style) {
  // The samples are copied before anything is written, so the q side formulas still see the
  // unfiltered p side.
  const int p0 = *pp[0], q0 = *qq[0], p1 = *pp[1], q1 = *qq[1];
  // A step of alpha or more is taken as picture content and kept; beta demands that each side is
  // smooth next to the edge.
  if (iabs(p0 - q0) >= alpha || iabs(p1 - p0) >= beta || iabs(q1 - q0) >= beta)
    return;
  // Chroma changes only the sample next to the edge on each side and needs two samples of depth,
  // so entries 2 and 3 are not read.
  if (chroma_style) {
    if (bs == 4) {
      *pp[0] = static_cast<imgpel>((2 * p1 + p0 + q1 + 2) >> 2);
      *qq[0] = static_cast<imgpel>((2 * q1 + q0 + p1 + 2) >> 2);
    } else {
      // With 60 60 on the p side, 68 68 on the q side and tc0 1, d is 3 before clipping and 2
      // after, giving 62 and 66.
      const int tc = tc0 + 1;
      const int d = iclip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
      *pp[0] = static_cast<imgpel>(iclip3(0, max_value, p0 + d));
      *qq[0] = static_cast<imgpel>(iclip3(0, max_value, q0 - d));
    }
    return;
  }
  const int p2 = *pp[2], q2 = *qq[2];
  const int ap = iabs(p2 - p0), aq = iabs(q2 - q0);
  if (bs == 4) {
    // The long filter needs a small step as well as a flat side. With alpha 40 the step must be
    // below 12; otherwise only the nearest sample changes.
    const bool small_gap = iabs(p0 - q0) < ((alpha >> 2) + 2);
    // Each side chooses for itself, so one may change three samples while the other changes one.
    if (ap < beta && small_gap) {
      const int p3 = *pp[3];
      *pp[0] = static_cast<imgpel>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      *pp[1] = static_cast<imgpel>((p2 + p1 + p0 + q0 + 2) >> 2);
      *pp[2] = static_cast<imgpel>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      *pp[0] = static_cast<imgpel>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq < beta && small_gap) {
      const int q3 = *qq[3];
      *qq[0] = static_cast<imgpel>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      *qq[1] = static_cast<imgpel>((p0 + q0 + q1 + q2 + 2) >> 2);
      *qq[2] = static_cast<imgpel>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      *qq[0] = static_cast<imgpel>((2 * q1 + q0 + p1 + 2) >> 2);
    }
    return;
  }
  // Each flat side widens the limit by one. With 60 on the p side, 68 on the q side, tc0 1 and
  // beta above 8, tc is 3 and d is 3: p1 p0 q0 q1 turn from 60 60 68 68 into 61 63 65 67.
  const int tc = tc0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
  const int d = iclip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
  *pp[0] = static_cast<imgpel>(iclip3(0, max_value, p0 + d));
  *qq[0] = static_cast<imgpel>(iclip3(0, max_value, q0 - d));
  // p1 moves towards the mean of p2 and the average of p0 and q0. It cannot pass that mean, so it
  // stays in the sample range without a clip to max_value.
  if (ap < beta)
    *pp[1] = static_cast<imgpel>(p1 + iclip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
  if (aq < beta)
    *qq[1] = static_cast<imgpel>(q1 + iclip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
}

// Filters the lines of one edge of macroblock q in one plane. Sizes are the plane's macroblock size;
// chroma_index maps a line to its strength (chroma edges of 8 lines), plane selects the QP.
template <NeighbourFn neighbour>
void filter_edge(imgpel **rows, const uint8_t strength[16], PictureCodingState *p, int q_addr,
                 int alpha_offset, int beta_offset, int dir, int edge, int plane, bool chroma_edge, int uv) {
  // In 4:4:4 the chroma planes have luma dimensions and keep 16 lines per edge.
  const bool chroma_size = plane != 0 && p->chroma_format_idc != 3;
  const int mb_w = chroma_size ? p->MbWidthC : 16, mb_h = chroma_size ? p->MbHeightC : 16;
  const int lines = dir ? mb_w : mb_h;
  const int bit_depth = plane == 0 ? p->BitDepthY : p->BitDepthC;
  // The threshold tables are on the 8-bit scale; at 10 bits their values are multiplied by 4.
  const int scale = 1 << (bit_depth - 8);
  const int max_value = p->max_pel_value[plane == 0 ? 0 : 1];
  const bool chroma_style = chroma_edge;
  const MacroblockRecord &mq = p->mb_data[q_addr];
  int qx0, qy0;
  mb_origin(p, q_addr, &qx0, &qy0);
  // Converts the luma position to this plane: with 8-sample-wide chroma macroblocks, x 48 becomes
  // 24.
  qx0 = qx0 * mb_w / 16;
  qy0 = qy0 * mb_h / 16;
  for (int pel = 0; pel < lines; ++pel) {
    const int xq = dir ? pel : edge;
    // Edge 16 is no position but the mark of the second top edge stage. It starts q at row 1, and
    // the neighbour lookup then asks for row 0, which leads to the bottom field macroblock above.
    const int yq = dir ? (edge < 16 ? edge : 1) : pel;
    const PelNeighbour nb = neighbour(p, q_addr, xq - (1 - dir), yq - dir, mb_w, mb_h);
    const MacroblockRecord &mp = p->mb_data[nb.mb_addr];
    int s_index = pel;
    if (chroma_edge && lines == 8)
      s_index = (mq.mb_field_decoding_flag && !mp.mb_field_decoding_flag) ? pel << 1
                                                                          : ((pel >> 1) << 2) + (pel & 1);
    const int bs = strength[s_index];
    if (bs == 0)
      continue;
    const int qp_p = chroma_edge ? filter_qp_c(p, mp, uv) : plane_qp(p, mp, plane);
    const int qp_q = chroma_edge ? filter_qp_c(p, mq, uv) : plane_qp(p, mq, plane);
    // The rounded mean of both sides sets the thresholds: QPs 28 and 31 give 30. The slice offsets
    // are added afterwards and the sums clipped to the table range.
    const int qp_av = (qp_p + qp_q + 1) >> 1;
    const int index_a = iclip3(0, 51, qp_av + alpha_offset);
    const int index_b = iclip3(0, 51, qp_av + beta_offset);
    const int alpha = ALPHA_TABLE[index_a] * scale, beta = BETA_TABLE[index_b] * scale;
    // At strength 4 filter_line does not use this value.
    const int tc0 = CLIP_TAB[index_a][bs] * scale;
    int px0, py0;
    mb_origin(p, nb.mb_addr, &px0, &py0);
    px0 = px0 * mb_w / 16 + nb.x;
    py0 = py0 * mb_h / 16 + nb.y;
    const int qx = qx0 + xq, qy = qy0 + yq;
    imgpel *pp[4], *qq[4];
    if (dir == 0) {
      // The two sides have separate row numbers because in a mixed MBAFF pair the neighbouring
      // line may be stored in another row than the current one.
      for (int i = 0; i < 4; ++i) {
        pp[i] = &rows[py0][px0 - i];
        qq[i] = &rows[qy][qx + i];
      }
    } else {
      // Field filtering of a frame macroblock steps over the rows of the other parity.
      const bool field_mode = mq.mb_field_decoding_flag || mp.mb_field_decoding_flag;
      const bool mbaff = p->MbaffFrameFlag != 0;
      // A frame macroblock under a field pair is filtered on rows 0, 2, 4 in the first stage and
      // on rows 1, 3, 5 in the second.
      const int step_q = (mbaff && field_mode && !mq.mb_field_decoding_flag) ? 2 : 1;
      // Above a top field macroblock, a frame pair supplies rows 14, 12, 10 and 8 of its bottom
      // macroblock, which all have the parity of that field.
      const int step_p = (mbaff && field_mode && !mp.mb_field_decoding_flag) ? 2 : 1;
      for (int i = 0; i < 4; ++i) {
        pp[i] = &rows[py0 - i * step_p][px0];
        qq[i] = &rows[qy + i * step_q][qx];
      }
    }
    filter_line(pp, qq, bs, alpha, beta, tc0, max_value, chroma_style);
  }
}

} // namespace

int chroma_qp_of_luma_qp(int qp_y, int chroma_offset, int qp_bd_offset_c) {
  static const int table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  // QPs below 30 pass through unchanged, including the negative ones of higher bit depths. Above
  // that chroma lags behind: 40 maps to 36 and 51 to 39.
  const int qpi = iclip3(-qp_bd_offset_c, 51, qp_y + chroma_offset);
  return qpi < 30 ? qpi : table[qpi - 30];
}

void edge_strength_frame(uint8_t strength[16], PictureCodingState *p, int mb_addr, int dir, int edge,
                         int mvlimit) {
  // Without MBAFF no edge lies between a frame and a field macroblock; clearing the flag drops
  // what an earlier MBAFF picture left in it.
  mixed_mode_edge_flag = 0;
  const int p_addr = edge != 0 ? mb_addr : (dir == 0 ? mb_addr - 1 : mb_addr - p->PicWidthInMbs);
  const MacroblockRecord &mq = p->mb_data[mb_addr], &mp = p->mb_data[p_addr];
  if (sp_or_si(p) || is_intra(mq) || is_intra(mp)) {
    // Strength 4 is kept for macroblock edges. Horizontal ones in a field picture get 3, as do
    // inner edges. SP and SI slices count as intra here.
    const int v = (edge != 0 || (dir == 1 && p->structure != FRAME)) ? 3 : 4;
    for (int i = 0; i < 16; ++i)
      strength[i] = static_cast<uint8_t>(v);
    return;
  }
  // One decision covers a 4x4 block side and is copied to its four lines.
  for (int seg = 0; seg < 4; ++seg) {
    int blk_q, blk_p;
    if (dir == 0) {
      // Vertical edge 8, segment 2 compares blocks 10 and 9. At edge 0 the same segment compares
      // block 8 with block 11 of the left macroblock.
      blk_q = 4 * seg + edge / 4;
      blk_p = edge != 0 ? blk_q - 1 : 4 * seg + 3;
    } else {
      blk_q = 4 * (edge / 4) + seg;
      blk_p = edge != 0 ? blk_q - 4 : 12 + seg;
    }
    const int v = inter_strength(p, mb_addr, blk_q, p_addr, blk_p, false, mvlimit);
    for (int i = 0; i < 4; ++i)
      strength[4 * seg + i] = static_cast<uint8_t>(v);
  }
}

void edge_strength_mbaff(uint8_t strength[16], PictureCodingState *p, int mb_addr, int dir, int edge,
                         int mvlimit) {
  const MacroblockRecord &mq = p->mb_data[mb_addr];
  if (dir == 0) {
    // Left neighbours are looked up line by line, because beside a pair of the other kind the
    // macroblock and row can change with each line.
    for (int idx = 0; idx < 16; ++idx) {
      const PelNeighbour nb = neighbour_mbaff(p, mb_addr, edge - 1, idx, 16, 16);
      const MacroblockRecord &mp = p->mb_data[nb.mb_addr];
      const bool mixed = mq.mb_field_decoding_flag != mp.mb_field_decoding_flag;
      mixed_mode_edge_flag = mixed ? 1 : 0;
      int v;
      if (sp_or_si(p) || is_intra(mq) || is_intra(mp))
        v = edge == 0 ? 4 : 3;
      else
        v = inter_strength(p, mb_addr, (idx & ~3) + (edge >> 2), nb.mb_addr, (nb.y & ~3) + (nb.x >> 2), mixed,
                           mvlimit);
      strength[idx] = static_cast<uint8_t>(v);
    }
    return;
  }
  // The row just above the edge: -1 for the top edge, 3 for edge 4. Edge 16 gives 0, which the
  // lookup redirects while in_deblocking is 2.
  const int yq = edge < 16 ? edge - 1 : 0;
  // The upper neighbour macroblock depends on the row alone, so column 0 decides for the whole
  // edge whether it is intra or mixed.
  const PelNeighbour first = neighbour_mbaff(p, mb_addr, 0, yq, 16, 16);
  const MacroblockRecord &mp = p->mb_data[first.mb_addr];
  const bool mixed = mq.mb_field_decoding_flag != mp.mb_field_decoding_flag;
  mixed_mode_edge_flag = mixed ? 1 : 0;
  if (sp_or_si(p) || is_intra(mq) || is_intra(mp)) {
    // Strength 4 across a horizontal edge requires frame macroblocks on both sides; a field
    // macroblock on either side lowers it to 3.
    const int v = (edge == 0 && !mp.mb_field_decoding_flag && !mq.mb_field_decoding_flag) ? 4 : 3;
    for (int i = 0; i < 16; ++i)
      strength[i] = static_cast<uint8_t>(v);
    return;
  }
  for (int idx = 0; idx < 16; idx += 4) {
    const PelNeighbour nb = neighbour_mbaff(p, mb_addr, idx, yq, 16, 16);
    // yq + 1 rounds back to the block row below the edge: 4 for edge 4, and 0 for both the top
    // edge and its second stage.
    const int v = inter_strength(p, mb_addr, ((yq + 1) & ~3) + (idx >> 2), nb.mb_addr,
                                 (nb.y & ~3) + (nb.x >> 2), mixed, mvlimit);
    for (int i = 0; i < 4; ++i)
      strength[idx + i] = static_cast<uint8_t>(v);
  }
}

void filter_luma_edge_frame(int plane, imgpel **rows, const uint8_t strength[16], PictureCodingState *p,
                            int mb_addr, int alpha_offset, int beta_offset, int dir, int edge, int) {
  // Planes 1 and 2 also come through here in 4:4:4. Passing false keeps the luma filter for them,
  // while the plane number selects their QP and bit depth.
  filter_edge<neighbour_frame>(rows, strength, p, mb_addr, alpha_offset, beta_offset, dir, edge, plane, false,
                               0);
}

void filter_luma_edge_mbaff(int plane, imgpel **rows, const uint8_t strength[16], PictureCodingState *p,
                            int mb_addr, int alpha_offset, int beta_offset, int dir, int edge, int) {
  filter_edge<neighbour_mbaff>(rows, strength, p, mb_addr, alpha_offset, beta_offset, dir, edge, plane, false,
                               0);
}

void filter_chroma_edge_frame(imgpel **rows, const uint8_t strength[16], PictureCodingState *p, int mb_addr,
                              int alpha_offset, int beta_offset, int dir, int edge, int, int uv) {
  // uv + 1 is the plane number, and true selects the short chroma filter and the mapping of
  // strengths to chroma lines.
  filter_edge<neighbour_frame>(rows, strength, p, mb_addr, alpha_offset, beta_offset, dir, edge, uv + 1, true,
                               uv);
}

void filter_chroma_edge_mbaff(imgpel **rows, const uint8_t strength[16], PictureCodingState *p, int mb_addr,
                              int alpha_offset, int beta_offset, int dir, int edge, int, int uv) {
  filter_edge<neighbour_mbaff>(rows, strength, p, mb_addr, alpha_offset, beta_offset, dir, edge, uv + 1, true,
                               uv);
}

void deblock_one_mb(PictureCodingState *p, imgpel **luma, imgpel ***chroma, int mb_addr) {
  MacroblockRecord &mq = p->mb_data[mb_addr];
  // Selects the first stage in neighbour_mbaff. Both ways out of this function set it back to 0.
  p->in_deblocking = 1;
  int x, y;
  mb_origin(p, mb_addr, &x, &y);
  bool filter_left = x != 0, filter_top = y != 0;
  // The upper neighbour of a bottom field macroblock lies in the pair above, and at y 16 there is
  // no such pair.
  if (p->MbaffFrameFlag && y == 16 && mq.mb_field_decoding_flag)
    filter_top = false;
  if (mq.mb_type == I8MB && !mq.luma_transform_size_8x8_flag)
    exit_with_error("Assertion failed: MbQ->luma_transform_size_8x8_flag (loopFilter)", -1);
  // With the 8x8 transform, luma has no block edges at 4 and 12.
  const bool edge_on[4] = {true, !mq.luma_transform_size_8x8_flag, true, !mq.luma_transform_size_8x8_flag};
  // Two quarter samples in a field span the same height as four in a frame.
  const int mvlimit = (p->structure != FRAME || (p->MbaffFrameFlag && mq.mb_field_decoding_flag)) ? 2 : 4;
  if (mq.filter_disable_idc == 1) {
    p->in_deblocking = 0;
    return;
  }
  if (mq.filter_disable_idc == 2) {
    // Slice edges stay unfiltered; the picture edges never are (the recorded availability agrees).
    filter_left = filter_left && mq.neighbour_avail[0] != 0;
    // The bottom frame macroblock of a pair borders the top one of the same pair, so the
    // availability of the pair above must not switch off its top edge.
    if (!(p->MbaffFrameFlag && (mb_addr & 1) && !mq.mb_field_decoding_flag))
      filter_top = filter_top && mq.neighbour_avail[1] != 0;
  }
  const int cf = p->chroma_format_idc;
  // 4:4:4 chroma runs through the luma filter, the subsampled formats through the chroma filter. A
  // null chroma pointer leaves just luma to be filtered.
  const bool planes_444 = cf == 3 && chroma != nullptr;
  const bool chroma_edges = (cf == 1 || cf == 2) && chroma != nullptr;
  const int off_a = mq.filter_alpha_c0_offset, off_b = mq.filter_beta_offset;
  uint8_t strength[16];
  for (int dir = 0; dir < 2; ++dir) {
    for (int edge = 0; edge < 4; ++edge) {
      if (edge == 0 && !(dir ? filter_top : filter_left))
        continue;
      // Computed for luma edges that the 8x8 transform skips as well, because in 4:2:2 the
      // horizontal chroma edges at 4 and 12 take their strengths from edges 1 and 3.
      edge_strength_fn(strength, p, mb_addr, dir, 4 * edge, mvlimit);
      bool any = false;
      for (uint8_t s : strength)
        any = any || s != 0;
      if (any) {
        if (edge_on[edge]) {
          luma_edge_filter_fn(0, luma, strength, p, mb_addr, off_a, off_b, dir, 4 * edge, p->luma_width);
          if (planes_444) {
            luma_edge_filter_fn(1, chroma[0], strength, p, mb_addr, off_a, off_b, dir, 4 * edge,
                                p->chroma_width);
            luma_edge_filter_fn(2, chroma[1], strength, p, mb_addr, off_a, off_b, dir, 4 * edge,
                                p->chroma_width);
          }
        }
        const int ce = chroma_edge_table[dir][edge][cf];
        if (chroma_edges && ce >= 0)
          for (int uv = 0; uv < 2; ++uv)
            chroma_edge_filter_fn(chroma[uv], strength, p, mb_addr, off_a, off_b, dir, ce, p->chroma_width,
                                  uv);
      }
      // Not reached when the top edge is disabled, since the continue above leaves first. The
      // mixed flag is still the one of edge 0 at this point.
      if (dir == 1 && edge == 0 && p->MbaffFrameFlag && !mq.mb_field_decoding_flag && mixed_mode_edge_flag) {
        // A frame macroblock under a field pair: its top edge is filtered once more against the
        // bottom field macroblock.
        p->in_deblocking = 2;
        // The strengths are computed afresh because the blocks of the bottom field macroblock have
        // their own coefficients and type.
        edge_strength_fn(strength, p, mb_addr, dir, 16, mvlimit);
        luma_edge_filter_fn(0, luma, strength, p, mb_addr, off_a, off_b, dir, 16, p->luma_width);
        if (planes_444) {
          luma_edge_filter_fn(1, chroma[0], strength, p, mb_addr, off_a, off_b, dir, 16, p->chroma_width);
          luma_edge_filter_fn(2, chroma[1], strength, p, mb_addr, off_a, off_b, dir, 16, p->chroma_width);
        }
        if (chroma_edges)
          for (int uv = 0; uv < 2; ++uv)
            chroma_edge_filter_fn(chroma[uv], strength, p, mb_addr, off_a, off_b, dir, 16, p->chroma_width,
                                  uv);
        p->in_deblocking = 1;
      }
    }
  }
  p->in_deblocking = 0;
}

void deblock_picture_mbs(PictureCodingState *p, imgpel **luma, imgpel ***chroma) {
  if (p->MbaffFrameFlag) {
    edge_strength_fn = edge_strength_mbaff;
    luma_edge_filter_fn = filter_luma_edge_mbaff;
    chroma_edge_filter_fn = filter_chroma_edge_mbaff;
  } else {
    edge_strength_fn = edge_strength_frame;
    luma_edge_filter_fn = filter_luma_edge_frame;
    chroma_edge_filter_fn = filter_chroma_edge_frame;
  }
  // I_PCM macroblocks are filtered with QPY 0, and the chroma QP a decoder derives from QPY 0.
  for (int i = 0; i < p->PicSizeInMbs; ++i) {
    MacroblockRecord &mb = p->mb_data[i];
    if (mb.mb_type == IPCM) {
      // Done for the whole picture before filtering begins, so an edge sees the adjusted QP on
      // either side. The stored values are overwritten and not restored afterwards.
      mb.mb_qp = 0;
      for (int uv = 0; uv < 2; ++uv)
        mb.chroma_qp[uv] = chroma_qp_of_luma_qp(0, p->chroma_qp_offset[uv], p->QpBdOffsetC);
    }
  }
  for (int i = 0; i < p->PicSizeInMbs; ++i)
    deblock_one_mb(p, luma, chroma, i);
}

} // namespace quelvo
