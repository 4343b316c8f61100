// Intra 8x8 decision: reference filtering, the nine predictions, the predicted mode, the mode trials by RD
// cost or by residual cost, and the 8x8 transform path with its transform-bypass twin.
#include "decision/intra8x8.h"

#include <cmath>
#include <cstring>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "decision/rd_cost.h"
#include "kernels/kernels.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/cavlc.h"
#include "macroblock/macroblock.h"
#include "macroblock/quant_tables.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "macroblock/transform.h"
#include "motion/distortion.h"
#include "picture/image.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

// Picks an intra prediction mode for the four 8x8 luma blocks of a macroblock, in order, and
// leaves their levels and reconstruction in the shared encoder state. For one block, the neighbour
// samples are gathered and smoothed, the possible predictions are formed once, and the modes are
// then compared by full RD cost or by a cheaper residual cost. Blocks must run from 0 to 3,
// because later ones read the samples and modes of earlier ones. With jointly coded 4:4:4 the two
// chroma planes follow the luma mode. Helpers that touch reconstructed samples work on the current
// plane, so callers switch planes first and return to plane 0 afterwards.
bool joint_444() { return active_sps->chroma_format_idc == 3 && input->SeparateColourPlane == 0; }

// True when the QP with its bit-depth offset is zero and the bypass flag is set. With 8-bit
// samples the offset is 0 and mb_qp must be 0; with 10-bit samples it is 12 and mb_qp must be -12.
bool lossless_mb(const MacroblockRecord *mb) {
  return img->QpBdOffsetY + mb->mb_qp == 0 && img->lossless_qpprime_y_zero_flag == 1;
}

// Blocks are numbered in raster order: b8 = 2 gives offset (0, 8), b8 = 3 gives (8, 8).
int block_x(int b8) { return (b8 & 1) * 8; }
int block_y(int b8) { return (b8 >> 1) * 8; }

// Residual of the 8x8 block of the current plane against prediction mode, with the prediction copied into
// mb_pred.
void form_residual(int plane, int b8, int mode) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  const imgpel(*pred)[16] = img->pred8x8_by_mode[plane][mode];
  imgpel(*mb_pred)[16] = img->mb_pred[plane];
  int(*residual)[16] = img->mb_residual[plane];
  // The row pointers already include y0, whereas pred, mb_pred and residual are macroblock-sized
  // arrays that need y0 + j and x0.
  imgpel *const *source = plane_source(plane) + img->org_pel_y + y0;
  const int src_x = img->org_pel_x + x0;
  for (int j = 0; j < 8; ++j) {
    const imgpel *src = source[j] + src_x;
    const imgpel *p = &pred[y0 + j][x0];
    int *r = &residual[y0 + j][x0];
    std::memcpy(&mb_pred[y0 + j][x0], p, 8 * sizeof(imgpel));
    for (int i = 0; i < 8; ++i)
      r[i] = int(src[i]) - int(p[i]);
  }
}

// Runs between form_residual and the transform. The mode is recorded for every lossless block, but
// only modes 0 (vertical) and 1 (horizontal) have their residual turned into sample differences
// along the prediction direction.
void forward_dpcm_if_lossless(MacroblockRecord *mb, int plane, int b8, int mode) {
  if (lossless_mb(mb)) {
    lossless_dpcm_mode = mode;
    if (mode < 2)
      residual_dpcm_fwd(img->mb_residual[plane], mode, block_y(b8), block_x(b8), 8, 8);
  }
}

// Reads the reconstruction through cur_plane_samples, so the plane passed here must be the current
// one and its block must already be reconstructed.
int64_t block_sse(int plane, int b8) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  imgpel **rec = enc_cur_picture->cur_plane_samples;
  imgpel **source = plane_source(plane);
  return active_kernels->sse_rows(source + img->org_pel_y + y0, img->org_pel_x + x0, rec + img->mb_pel_y + y0,
                                  img->mb_pel_x + x0, 8, 8);
}

DataPartitionRecord *partition_of(int kind) {
  return &img->currentSlice->partArr[partition_map_by_mode[input->PartitionMode ? 1 : 0][kind]];
}

// Value to code for the mode: -1 says the predicted mode is used, otherwise the predicted mode is
// skipped in the numbering so that eight values are enough. With predicted = 4, mode 3 gives 3,
// mode 5 gives 4 and mode 8 gives 7.
int mode_element(int mode, int predicted) {
  return mode == predicted ? -1 : mode - (mode > predicted ? 1 : 0);
}

// Kept results of the best trial of one block, per plane.
struct BlockKeep {
  int lists[3][4][2][65];
  imgpel rec[3][8][8];
  int adjust[3][8][8];
  int nonzero;
  int nonzero_planes[3];
};
// One buffer shared by all blocks: a better trial overwrites it, and it must be put back before
// the next block starts its trials.
BlockKeep keep;

// The chroma matrices have their own array without a luma entry, hence plane - 1.
int **adjust_matrix(int plane) {
  return plane == 0 ? img->round_adj8x8[1] : img->round_adj8x8_cr[plane - 1][1];
}

// Saves what a later trial would overwrite: levels, reconstructed samples and, with adaptive
// rounding, the adjustments. Coefficient blocks are numbered through the planes, so plane 2, b8 =
// 3 is cofAC[11].
void keep_block(int plane, int b8) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  for (int k = 0; k < 4; ++k)
    copy_kept_list(true, img->cofAC[4 * plane + b8][k], keep.lists[plane][k]);
  imgpel **rec = enc_cur_picture->cur_plane_samples;
  for (int j = 0; j < 8; ++j)
    std::memcpy(keep.rec[plane][j], &rec[img->mb_pel_y + y0 + j][img->mb_pel_x + x0], 8 * sizeof(imgpel));
  if (img->adaptive_rounding_on) {
    int **adj = adjust_matrix(plane);
    for (int j = 0; j < 8; ++j)
      std::memcpy(keep.adjust[plane][j], &adj[y0 + j][x0], 8 * sizeof(int));
  }
}

// Mirror of keep_block, with the same need for the plane to be current. It must touch the same set
// of state, otherwise a block would mix the best mode with leftovers of the last trial.
void put_back_block(int plane, int b8) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  for (int k = 0; k < 4; ++k)
    copy_kept_list(false, img->cofAC[4 * plane + b8][k], keep.lists[plane][k]);
  imgpel **rec = enc_cur_picture->cur_plane_samples;
  for (int j = 0; j < 8; ++j)
    std::memcpy(&rec[img->mb_pel_y + y0 + j][img->mb_pel_x + x0], keep.rec[plane][j], 8 * sizeof(imgpel));
  if (img->adaptive_rounding_on) {
    int **adj = adjust_matrix(plane);
    for (int j = 0; j < 8; ++j)
      std::memcpy(&adj[y0 + j][x0], keep.adjust[plane][j], 8 * sizeof(int));
  }
}

} // namespace

void smooth_intra8x8_neighbours(int p[25], int up_left, int up, int left) {
  // Filtering in place would feed smoothed samples into the next ones, so all taps read this
  // unfiltered copy.
  int q[25];
  std::memcpy(q, p, sizeof q);
  // q[0] = p[-1,-1]; q[1 + x] = p[x,-1]; q[17 + y] = p[-1,y].
  if (up) {
    // Without a corner sample, the first upper sample takes over its weight. For q[1] = 10 and
    // q[2] = 20, a corner of 30 gives 72 >> 2 = 18, a missing one gives 52 >> 2 = 13.
    p[1] = up_left ? (q[0] + 2 * q[1] + q[2] + 2) >> 2 : (3 * q[1] + q[2] + 2) >> 2;
    for (int x = 1; x <= 14; ++x)
      p[1 + x] = (q[x] + 2 * q[1 + x] + q[2 + x] + 2) >> 2;
    // The last upper right sample has no right neighbour and counts three times.
    p[16] = (q[15] + 3 * q[16] + 2) >> 2;
  }
  // The corner joins both edges; a missing edge is replaced by the corner itself, and with neither
  // edge it stays unfiltered.
  if (up_left) {
    if (up && left)
      p[0] = (q[1] + 2 * q[0] + q[17] + 2) >> 2;
    else if (up)
      p[0] = (3 * q[0] + q[1] + 2) >> 2;
    else if (left)
      p[0] = (3 * q[0] + q[17] + 2) >> 2;
  }
  if (left) {
    // The sample above the first left one is the corner q[0], not q[16], which is the far end of
    // the upper right row.
    p[17] = up_left ? (q[0] + 2 * q[17] + q[18] + 2) >> 2 : (3 * q[17] + q[18] + 2) >> 2;
    for (int y = 1; y <= 6; ++y)
      p[17 + y] = (q[16 + y] + 2 * q[17 + y] + q[18 + y] + 2) >> 2;
    p[24] = (q[23] + 3 * q[24] + 2) >> 2;
  }
}

// Modes whose references are missing are not written, so their part of dst keeps old contents;
// callers must check availability before using a mode. Mode 2 is written in every case.
void form_intra8x8_predictions(const int p[25], int up, int left, int up_left, int dc_value, int x0, int y0,
                               imgpel (*dst)[16][16], int avail[9]) {
  const bool all = up && left && up_left;
  avail[0] = up;
  avail[1] = left;
  avail[2] = 1;
  // Modes 3 and 7 also read upper right samples, but need only the upper row because the caller
  // fills missing upper right samples.
  avail[3] = up;
  // These three modes run across the corner and so need both edges and the corner itself.
  avail[4] = avail[5] = avail[6] = all;
  avail[7] = up;
  avail[8] = left;

  // The reference samples on one line: z[7 - y] = p[-1,y], z[8] = p[-1,-1], z[9 + x] = p[x,-1]. Every
  // directional mode reads a two-tap (a2) or three-tap (f3) filtering of this line.
  int z[25], a2[24], f3[25];
  for (int y = 0; y < 8; ++y)
    z[7 - y] = p[17 + y];
  for (int i = 0; i < 17; ++i)
    z[8 + i] = p[i];
  for (int c = 0; c < 24; ++c)
    a2[c] = (z[c] + z[c + 1] + 1) >> 1;
  // Placeholder only: the lowest index the modes below read is f3[1].
  f3[0] = 0;
  for (int c = 1; c < 24; ++c)
    f3[c] = (z[c - 1] + 2 * z[c] + z[c + 1] + 2) >> 2;
  f3[24] = (z[23] + 3 * z[24] + 2) >> 2; // the last upper sample stands in for its missing right neighbour
  auto row = [&](int mode, int y) { return &dst[mode][y0 + y][x0]; };

  int dc;
  // The mean covers 16 samples with both edges and 8 with one, each with half the divisor added
  // for rounding; dc_value serves when there is neither.
  if (up && left) {
    int sum = 0;
    for (int i = 0; i < 8; ++i)
      sum += p[1 + i] + p[17 + i];
    dc = (sum + 8) >> 4;
  } else if (up || left) {
    int sum = 0;
    for (int i = 0; i < 8; ++i)
      sum += up ? p[1 + i] : p[17 + i];
    dc = (sum + 4) >> 3;
  } else {
    dc = dc_value;
  }
  for (int y = 0; y < 8; ++y) {
    imgpel *d = row(2, y);
    for (int x = 0; x < 8; ++x)
      d[x] = imgpel(dc);
  }
  if (up)
    for (int y = 0; y < 8; ++y) {
      imgpel *v = row(0, y), *ddl = row(3, y), *vl = row(7, y);
      const int yh = y >> 1;
      for (int x = 0; x < 8; ++x) {
        v[x] = imgpel(z[9 + x]);
        // The index peaks at x = y = 7 with f3[24], the entry built with the repeated last sample.
        ddl[x] = imgpel(f3[10 + x + y]);
        // Even rows use two-tap values and odd rows three-tap values; the start moves one sample
        // right every two rows.
        vl[x] = imgpel((y & 1) == 0 ? a2[9 + x + yh] : f3[10 + x + yh]);
      }
    }
  if (left)
    for (int y = 0; y < 8; ++y) {
      imgpel *h = row(1, y), *hu = row(8, y);
      for (int x = 0; x < 8; ++x) {
        h[x] = imgpel(z[7 - y]);
        // zhu measures how far down the left edge the sample points. For x = 3, y = 2 it is 7 and
        // k is 3, so f3[3] is read, centred on left sample 4.
        const int zhu = x + 2 * y, k = y + (x >> 1);
        int v;
        // Past the lower end of the left edge there is nothing more to filter, so the bottom
        // sample z[0] is repeated.
        if (zhu > 13)
          v = z[0];
        else if (zhu == 13)
          v = (z[1] + 3 * z[0] + 2) >> 2;
        else if ((zhu & 1) == 0)
          v = a2[6 - k];
        else
          v = f3[6 - k];
        hu[x] = imgpel(v);
      }
    }
  if (all)
    for (int y = 0; y < 8; ++y) {
      imgpel *ddr = row(4, y), *vr = row(5, y), *hd = row(6, y);
      const int yh = y >> 1;
      for (int x = 0; x < 8; ++x) {
        // The diagonal x = y reads f3[8], centred on the corner; samples right of it move along
        // the upper row, samples below it along the left edge.
        ddr[x] = imgpel(f3[8 + x - y]);
        const int zvr = 2 * x - y;
        // Non-negative zvr points to the upper row, -1 to the corner, and lower values to the left
        // edge: x = 0, y = 2 gives -2 and reads f3[7], centred on the top left sample.
        vr[x] = imgpel(zvr >= 0 ? ((zvr & 1) == 0 ? a2[8 + x - yh] : f3[8 + x - yh])
                                : (zvr == -1 ? f3[8] : f3[9 + 2 * x - y]));
        const int zhd = 2 * y - x, xh = x >> 1;
        // The same scheme with x and y exchanged: x = y = 0 reads a2[7], the mean of the corner
        // and the top left sample.
        hd[x] = imgpel(zhd >= 0 ? ((zhd & 1) == 0 ? a2[7 - y + xh] : f3[8 - y + xh])
                                : (zhd == -1 ? f3[8] : f3[7 + x - 2 * y]));
      }
    }
}

void predict_intra8x8_all_modes(MacroblockRecord *mb, int plane, int x, int y, int *left_avail, int *up_avail,
                                int *all_avail) {
  // Macroblocks start at multiples of 16, so the low four bits of a picture position are the
  // offset inside the macroblock.
  const int x0 = x & 15, y0 = y & 15;
  NeighbourPosition left[8], up, up_right, up_left;
  // Each left row is looked up separately, since with frame and field macroblock pairs the rows
  // may come from different macroblocks or be non-consecutive.
  for (int i = 0; i < 8; ++i)
    neighbour_position_routine(mb, x0 - 1, y0 + i, 0, &left[i]);
  neighbour_position_routine(mb, x0, y0 - 1, 0, &up);
  neighbour_position_routine(mb, x0 + 8, y0 - 1, 0, &up_right);
  neighbour_position_routine(mb, x0 - 1, y0 - 1, 0, &up_left);

  // For block 3 these samples belong to the macroblock on the right, which is coded later.
  int has_up_right = up_right.available && !(x0 == 8 && y0 == 8);
  int has_up, has_left, has_up_left;
  if (input->UseConstrainedIntraPred) {
    // Under constrained intra prediction one left row from a non-intra macroblock rules out the
    // whole left edge.
    has_left = 1;
    for (int i = 0; i < 8; ++i)
      has_left &= left[i].available ? img->intra_block[left[i].mb_address] : 0;
    has_up = up.available ? img->intra_block[up.mb_address] : 0;
    has_up_right = has_up_right ? img->intra_block[up_right.mb_address] : 0;
    has_up_left = up_left.available ? img->intra_block[up_left.mb_address] : 0;
  } else {
    has_left = left[0].available;
    has_up = up.available;
    has_up_left = up_left.available;
  }

  imgpel **rec = enc_cur_picture->cur_plane_samples;
  // Stands in for missing samples, so that p is fully defined before the filter and the
  // predictions read it.
  const int dc = img->dc_pred_value_cur;
  int p[25];
  if (has_up)
    for (int i = 0; i < 8; ++i)
      p[1 + i] = rec[up.abs_y][up.abs_x + i];
  else
    for (int i = 0; i < 8; ++i)
      p[1 + i] = dc;
  if (has_up_right)
    for (int i = 0; i < 8; ++i)
      p[9 + i] = rec[up_right.abs_y][up_right.abs_x + i];
  else
    for (int i = 0; i < 8; ++i)
      p[9 + i] = p[8];
  // p[8] is the last upper sample, or the DC value if the upper row is missing too.
  for (int i = 0; i < 8; ++i)
    p[17 + i] = has_left ? rec[left[i].abs_y][left[i].abs_x] : dc;
  p[0] = has_up_left ? rec[up_left.abs_y][up_left.abs_x] : dc;

  smooth_intra8x8_neighbours(p, has_up_left, has_up, has_left);
  int avail[9];
  form_intra8x8_predictions(p, has_up, has_left, has_up_left, dc, x0, y0, img->pred8x8_by_mode[plane], avail);
  *left_avail = has_left;
  *up_avail = has_up;
  *all_avail = has_up && has_left && has_up_left;
}

// Takes the smaller of the left and upper modes, and 2 (DC) if either neighbour is unavailable or
// has a negative map entry. Modes 1 and 5 predict 1.
int predicted_intra8x8_mode(MacroblockRecord *mb, int b8) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  NeighbourPosition a, b;
  neighbour_block_luma(mb, x0 - 1, y0, &a);
  neighbour_block_luma(mb, x0, y0 - 1, &b);
  if (input->UseConstrainedIntraPred) {
    a.available = a.available ? img->intra_block[a.mb_address] : 0;
    b.available = b.available ? img->intra_block[b.mb_address] : 0;
  }
  if (!a.available || !b.available)
    return 2;
  // A neighbour outside this macroblock is read from the 4x4 map, one inside from the 8x8 map that
  // choose_intra8x8_block_mode fills. Block 1 thus takes its left mode from the 8x8 map and its
  // upper mode from the 4x4 map.
  const int mode_a =
      (b8 & 1) == 0 ? img->intra4x4_mode_map[a.abs_y][a.abs_x] : img->intra8x8_mode_map[a.abs_y][a.abs_x];
  const int mode_b =
      b8 < 2 ? img->intra4x4_mode_map[b.abs_y][b.abs_x] : img->intra8x8_mode_map[b.abs_y][b.abs_x];
  if (mode_a < 0 || mode_b < 0)
    return 2;
  return mode_a < mode_b ? mode_a : mode_b;
}

// Needs the residual and mb_pred of this mode in place. Transforms and reconstructs the block,
// then measures the rate with the real writers, so the caller must restore the coding state
// afterwards. nonzero_planes is written for joint 4:4:4 only.
double intra8x8_mode_rd_cost(MacroblockRecord *mb, int *nonzero, int b8, int mode, double lambda,
                             int predicted, int nonzero_planes[3], double bound) {
  int coef_cost = 0;
  *nonzero = tq_luma8x8_fn(mb, 0, b8, &coef_cost, 1);
  int64_t distortion = block_sse(0, b8);
  const bool joint = joint_444();
  if (joint) {
    for (int p = 1; p <= 2; ++p) {
      make_plane_current(p);
      int c = 0;
      nonzero_planes[p] = tq_luma8x8_fn(mb, p, b8, &c, 1);
      distortion += block_sse(p, b8);
    }
    make_plane_current(0);
  }
  // The CAVLC writers keep coefficient counts that later blocks read: their rate is always written.
  if (input->SymbolMode == 1 && double(distortion) >= bound)
    return double(distortion);

  SyntaxElementRecord se{};
  se.element_kind = SE_INTRAPREDMODE;
  se.first_value = mode_element(mode, predicted);
  // Index of the first 4x4 block of this 8x8 block: b8 = 2 gives 8.
  se.context_index = b8 << 2;
  DataPartitionRecord *dp = partition_of(img->slice_type == B_SLICE ? SE_BFRAME : SE_INTRAPREDMODE);
  syntax_writer_table.intra_mode(&se, dp);
  int rate = se.bit_length;
  if (input->SymbolMode == 1) {
    rate += put_block8x8_coeffs_cabac(mb, 0, b8, 1);
    if (joint) {
      rate += put_block8x8_coeffs_cabac(mb, 1, b8, 1);
      rate += put_block8x8_coeffs_cabac(mb, 2, b8, 1);
    }
  } else {
    // CAVLC has no 8x8 block syntax, so the 64 coefficients are written as four lists of 16.
    for (int b4 = 0; b4 < 4; ++b4)
      rate += writeCoeff4x4_CAVLC(mb, LUMA, b8, b4, 0);
    if (joint)
      for (int b4 = 0; b4 < 4; ++b4) {
        rate += writeCoeff4x4_CAVLC(mb, CB, b8, b4, 0);
        rate += writeCoeff4x4_CAVLC(mb, CR, b8, b4, 0);
      }
  }
  // With distortion 200, lambda 10 and 12 bits the cost is 320.
  return double(distortion) + lambda * double(rate);
}

int choose_intra8x8_block_mode(MacroblockRecord *mb, int b8, double lambda, double *cost,
                               int nonzero_planes[3]) {
  const int x0 = block_x(b8), y0 = block_y(b8);
  // Lies outside modes 0 to 8, so the mode of the previous block does not carry over.
  lossless_dpcm_mode = 9;
  const bool joint = joint_444();
  const bool lossless = lossless_mb(mb);
  int left = 0, up = 0, all = 0;
  predict_intra8x8_all_modes(mb, 0, img->mb_pel_x + x0, img->mb_pel_y + y0, &left, &up, &all);
  if (joint) {
    // Availability is the same for the three planes, so these results are dropped and the luma
    // ones used.
    int l2, u2, a2;
    for (int p = 1; p <= 2; ++p) {
      make_plane_current(p);
      predict_intra8x8_all_modes(mb, p, img->mb_pel_x + x0, img->mb_pel_y + y0, &l2, &u2, &a2);
    }
    make_plane_current(0);
  }
  const int predicted = predicted_intra8x8_mode(mb, b8);
  // Must agree with avail in form_intra8x8_predictions, since other predictions may hold stale
  // samples. Mode 2 always passes, so at least one trial takes place.
  auto usable = [&](int m) {
    switch (m) {
    case 0:
    case 3:
    case 7:
      return up != 0;
    case 1:
    case 8:
      return left != 0;
    case 2:
      return true;
    default:
      return all != 0;
    }
  };

  int best = 2;
  int nonzero = 0;
  nonzero_planes[1] = nonzero_planes[2] = 0;
  if (input->RDOptimization != 0) {
    double best_cost = 1e30;
    for (int m = 0; m < 9; ++m) {
      if (!usable(m))
        continue;
      form_residual(0, b8, m);
      forward_dpcm_if_lossless(mb, 0, b8, m);
      if (joint) {
        for (int p = 1; p <= 2; ++p) {
          make_plane_current(p);
          form_residual(p, b8, m);
          forward_dpcm_if_lossless(mb, p, b8, m);
        }
        make_plane_current(0);
      }
      int nz = 0;
      int planes_nz[3] = {0, 0, 0};
      // Passing the best cost so far lets a CABAC trial stop before its rate is written. What it
      // then returns is at least best_cost, so the strict comparison below rejects it.
      const double c = intra8x8_mode_rd_cost(mb, &nz, b8, m, lambda, predicted, planes_nz, best_cost);
      if (c < best_cost) {
        best_cost = c;
        best = m;
        keep_block(0, b8);
        if (joint) {
          for (int p = 1; p <= 2; ++p) {
            make_plane_current(p);
            keep_block(p, b8);
          }
          make_plane_current(0);
        }
        keep.nonzero = nz;
        keep.nonzero_planes[1] = planes_nz[1];
        keep.nonzero_planes[2] = planes_nz[2];
      }
      // Undoes what the trial's writers changed, so that the next mode is measured from the same
      // state.
      restore_cm_coding_state();
    }
    // The last trial is often not the best one, and following blocks predict from these samples.
    put_back_block(0, b8);
    if (joint) {
      for (int p = 1; p <= 2; ++p) {
        make_plane_current(p);
        put_back_block(p, b8);
      }
      make_plane_current(0);
    }
    nonzero = keep.nonzero;
    *cost = best_cost;
  } else {
    double best_cost = 2147483647.0;
    int diff[64];
    for (int m = 0; m < 9; ++m) {
      if (!usable(m))
        continue;
      form_residual(0, b8, m);
      // Flattens the block to the 64 consecutive values the cost function takes.
      auto residual_cost = [&](int p) {
        for (int j = 0; j < 8; ++j)
          for (int i = 0; i < 8; ++i)
            diff[8 * j + i] = img->mb_residual[p][y0 + j][x0 + i];
        return double(residual8x8_cost(diff));
      };
      double c = residual_cost(0);
      if (joint) {
        for (int p = 1; p <= 2; ++p) {
          make_plane_current(p);
          form_residual(p, b8, m);
          c += residual_cost(p);
        }
        make_plane_current(0);
      }
      // Stands in for the mode's rate: the predicted mode is free, another costs 21 at lambda 5.3.
      c += m == predicted ? 0.0 : std::floor(4.0 * lambda);
      if (c < best_cost) {
        best_cost = c;
        best = m;
      }
    }
    // The loop leaves the residual of the last mode tried and transforms nothing, so the winner is
    // formed again and only now coded.
    form_residual(0, b8, best);
    forward_dpcm_if_lossless(mb, 0, b8, best);
    int coef_cost = 0;
    nonzero = tq_luma8x8_fn(mb, 0, b8, &coef_cost, 1);
    *cost = best_cost;
  }
  (void)lossless;

  // Covers the block's four 4x4 positions, where later blocks of this macroblock look up their
  // neighbours' modes.
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i)
      img->intra8x8_mode_map[img->blk4_y + (y0 >> 2) + j][img->blk4_x + (x0 >> 2) + i] = int8_t(best);
  lossless_dpcm_mode = best;
  mb->intra8x8_modes[4 * b8] = int8_t(mode_element(best, predicted));

  // Both decision paths end here for the chroma planes: residual, levels and reconstruction are
  // made again with the chosen mode, and the flags returned in nonzero_planes come from this pass.
  if (joint) {
    for (int p = 1; p <= 2; ++p) {
      make_plane_current(p);
      form_residual(p, b8, best);
      forward_dpcm_if_lossless(mb, p, b8, best);
      int c = 0;
      nonzero_planes[p] = tq_luma8x8_fn(mb, p, b8, &c, 1);
    }
    make_plane_current(0);
  }
  return nonzero;
}

// Returns the coded block pattern, one bit per 8x8 block, and sums the block costs on top of a
// fixed start of about six lambda, 60 for lambda 10.
int choose_intra8x8_mb_modes(MacroblockRecord *mb, double lambda, double *cost) {
  *cost = std::floor(6.0 * lambda + 0.4999);
  // Cleared first because the loop only adds bits to them.
  plane_cbp[1] = plane_cbp[2] = 0;
  mb->nonzero_block_bits = 0;
  int cbp = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    double block_cost = 0;
    int planes_nz[3] = {0, 0, 0};
    if (choose_intra8x8_block_mode(mb, b8, lambda, &block_cost, planes_nz))
      cbp |= 1 << b8;
    *cost += block_cost;
    if (active_sps->chroma_format_idc == 3 && input->SeparateColourPlane == 0) {
      // Chroma coefficients also mark the block in the common pattern. If block 0 set cbp to 1 and
      // block 1 has levels in plane 1 only, plane_cbp[1] and cbp both become 3.
      if (planes_nz[1]) {
        plane_cbp[1] = plane_cbp[1] | (1 << b8) | cbp;
        cbp = plane_cbp[1];
      }
      if (planes_nz[2]) {
        plane_cbp[2] = plane_cbp[2] | (1 << b8) | cbp;
        cbp = plane_cbp[2];
      }
    }
  }
  return cbp;
}

} // namespace quelvo
