// Intra 16x16 decision, the I16MB mb_type code, and the intra 4x4 decisions up to the hand-over to the
// block and edge rate measurement.
#include "decision/intra16.h"
#include "macroblock/intra16_choice.h"
#include "macroblock/prediction.h"
#include "macroblock/residual.h"

#include <cmath>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "edge/edge_intra.h"
#include "edge/rate_measure.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/source_input.h"

namespace quelvo {

namespace {

bool four_four_four_joint() { return active_sps->chroma_format_idc == 3 && input->SeparateColourPlane == 0; }

} // namespace

void decide_intra16x16_mode(MacroblockRecord *mb, int *i16mode) {
  edge_intra_predict_16x16(mb, 0);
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
