// Intra 16x16 decision, the I16MB mb_type code, and the intra 4x4 decisions up to the hand-over to the
// block and edge rate measurement.
#include "decision/intra16.h"
#include "macroblock/intra16_choice.h"
#include "macroblock/prediction.h"
#include "macroblock/residual.h"

#include <cmath>
#include <cstring>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "decision/rd_cost.h"
#include "edge/edge_intra.h"
#include "edge/rate_measure.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

bool four_four_four_joint() { return active_sps->chroma_format_idc == 3 && input->SeparateColourPlane == 0; }

// The intra 16x16 luma decision of one macroblock, kept across its chroma intra modes. With 4:2:0 and
// 4:2:2 it reads only the luma source, the neighbouring macroblocks and the edge map, never the chroma
// mode, and the predictions it forms stay in place between the trials; each further chroma mode takes
// the kept mode, levels, reconstruction, residual and rounding adjustments.
struct Intra16Outcome {
  bool enabled = false;
  bool valid = false;
  int mb_addr, field, qp;
  int mode, cbp;
  int edge_count;
  bool edge_rate_measured; // the edge-guided prediction measured its map rate (which marks the mb intra)
  imgpel rec[16][16];
  int residual[16][16];
  int adjust[16][16];
  int dc_lists[2][65];
  int ac_lists[4][4][2][65];
};
Intra16Outcome intra16_kept;

bool intra16_kept_fits(const MacroblockRecord *mb) {
  const Intra16Outcome &k = intra16_kept;
  return k.enabled && k.valid && k.mb_addr == img->mb_addr && k.field == mb->mb_field_decoding_flag &&
         k.qp == mb->mb_qp;
}

// Copies the outcome between the macroblock's state and the kept record (to_kept: state into record).
void transfer_intra16_outcome(bool to_kept) {
  Intra16Outcome &k = intra16_kept;
  auto move = [to_kept](void *state, void *kept, size_t n) { copy_kept_outcome(to_kept, state, kept, n); };
  copy_kept_list(to_kept, img->cofDC[0], k.dc_lists);
  for (int b8 = 0; b8 < 4; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      copy_kept_list(to_kept, img->cofAC[b8][b4], k.ac_lists[b8][b4]);
  imgpel **rec = enc_cur_picture->cur_plane_samples;
  for (int j = 0; j < 16; ++j) {
    move(&rec[img->mb_pel_y + j][img->mb_pel_x], k.rec[j], sizeof k.rec[j]);
    if (img->adaptive_rounding_on)
      move(img->round_adj4x4[2][j], k.adjust[j], sizeof k.adjust[j]);
  }
  move(img->mb_residual[0], k.residual, sizeof k.residual);
}

} // namespace

void begin_intra16x16_reuse() {
  intra16_kept.valid = false;
  intra16_kept.enabled = (active_sps->chroma_format_idc == 1 || active_sps->chroma_format_idc == 2) &&
                         input->SeparateColourPlane == 0 && img->slice_type != SP_SLICE;
}

void end_intra16x16_reuse() { intra16_kept.enabled = intra16_kept.valid = false; }

void decide_intra16x16_mode(MacroblockRecord *mb, int *i16mode) {
  Intra16Outcome &k = intra16_kept;
  if (intra16_kept_fits(mb)) {
    transfer_intra16_outcome(false);
    mb_edge_pixel_count = k.edge_count;
    if (k.edge_rate_measured)
      mb->intra_coded = 1;
    *i16mode = k.mode;
    mb->cbp = k.cbp;
    return;
  }
  const int intra_coded = mb->intra_coded;
  mb->intra_coded = 0;
  edge_intra_predict_16x16(mb, 0);
  const bool edge_rate_measured = mb->intra_coded != 0;
  if (!edge_rate_measured)
    mb->intra_coded = intra_coded;
  const bool joint = four_four_four_joint();
  if (joint) {
    make_plane_current(1);
    edge_intra_predict_16x16(mb, 1);
    make_plane_current(2);
    edge_intra_predict_16x16(mb, 2);
    make_plane_current(0);
  }
  intra16x16_mode_chooser(mb, i16mode);
  mb->cbp = tq_luma16x16_fn(mb, 0, *i16mode);
  if (joint) {
    make_plane_current(1);
    plane_cbp[1] = tq_luma16x16_fn(mb, 1, *i16mode);
    make_plane_current(2);
    plane_cbp[2] = tq_luma16x16_fn(mb, 2, *i16mode);
    make_plane_current(0);
    mb->cbp |= plane_cbp[1] | plane_cbp[2];
    plane_cbp[1] = plane_cbp[2] = mb->cbp;
  }
  if (k.enabled) {
    transfer_intra16_outcome(true);
    k.valid = true;
    k.mb_addr = img->mb_addr;
    k.field = mb->mb_field_decoding_flag;
    k.qp = mb->mb_qp;
    k.mode = *i16mode;
    k.cbp = mb->cbp;
    k.edge_count = mb_edge_pixel_count;
    k.edge_rate_measured = edge_rate_measured;
  }
}

int intra16x16_mb_type_code(int cbp, int i16mode) {
  return 1 + i16mode + 4 * ((cbp >> 4) & 3) + ((cbp & 15) != 0 ? 12 : 0);
}

int predicted_intra4x4_mode(MacroblockRecord *mb, int x, int y) {
  NeighbourPosition left, up;
  neighbour_block_luma(mb, x - 1, y, &left);
  neighbour_block_luma(mb, x, y - 1, &up);
  if (input->UseConstrainedIntraPred) {
    left.available = left.available ? img->intra_block[left.mb_address] : 0;
    up.available = up.available ? img->intra_block[up.mb_address] : 0;
  }
  const int mode_left = left.available ? img->intra4x4_mode_map[left.abs_y][left.abs_x] : -1;
  const int mode_up = up.available ? img->intra4x4_mode_map[up.abs_y][up.abs_x] : -1;
  return (mode_left < 0 || mode_up < 0) ? 2 : (mode_left < mode_up ? mode_left : mode_up);
}

int decide_intra4x4_block_mode(MacroblockRecord *mb, int block8x8, int block4x4, double, double *) {
  const int x = 8 * (block8x8 & 1) + 4 * (block4x4 & 1);
  const int y = 8 * (block8x8 >> 1) + 4 * (block4x4 >> 1);
  // The predicted mode is derived before the hand-over, as every block decision does.
  const int predicted = predicted_intra4x4_mode(mb, x, y);
  (void)predicted;
  edge_intra_rate_dump(mb, 0, img->mb_pel_x + x, img->mb_pel_y + y);
}

int decide_intra4x4_modes_in_8x8(MacroblockRecord *mb, int block8x8, double lambda, double *cost, int *cbp,
                                 int64_t *cbp_blk, int *plane_cbp_bits) {
  *cbp = 0;
  *cbp_blk = 0;
  *plane_cbp_bits = 0;
  *cost = std::floor(6.0 * lambda + 0.4999);
  double block_cost = 0;
  return decide_intra4x4_block_mode(mb, block8x8, 0, lambda, &block_cost);
}

int decide_intra4x4_mb_modes(MacroblockRecord *mb, double lambda, double *cost) {
  plane_cbp[1] = plane_cbp[2] = 0;
  *cost = 0;
  int cbp = 0, plane_bits = 0;
  int64_t cbp_blk = 0;
  double cost8 = 0;
  return decide_intra4x4_modes_in_8x8(mb, 0, lambda, &cost8, &cbp, &cbp_blk, &plane_bits);
}

} // namespace quelvo
