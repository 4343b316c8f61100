// RD work buffers, the best-mode store and the installation of the decision routine.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// One candidate layout of an MBAFF pair: the chosen macroblock as the pair decision restores it.
struct RdMbRecord {
  double min_rdcost;
  imgpel recon_y[16][16];
  imgpel recon_cb[16][16];
  imgpel recon_cr[16][16];
  int ****cof_ac; // [4 + num_chroma_blk8x8][4][2][65]
  int ***cof_dc;  // [3][2][65]
  int mb_type;
  int b8mode[4];
  int b8pdir[4];
  int cbp;
  int mode;
  int i16_type_offset;
  int chroma_mode;
  int luma_transform_size_8x8_flag;
  int mb_qp;
  int scaled_qp[3];
  int prev_mb_qp;
  int prev_mb_qp_delta;
  int mb_qp_delta;
  int rc_keep_qp;
  int64_t coded_bits;
  short ******mv_predictors_copy; // shaped like img->mv_predictors, allocated with the record
  short ******search_mvs_copy;    // shaped like img->searched_mvs
  int8_t i4_modes[16];
  int8_t i8_modes[16];
  int8_t intra_map_rows[4][4];
  signed char refs[2][4][4];
  // The macroblock's own bi-predictive variant and, for a refined one, its vectors by list and 4x4 block:
  // the shared refined sets hold the last searched macroblock's by the time the pair is written.
  int16_t bipred_me_mode;
  short bipred_mvs[2][4][4][2];
};

extern RdMbRecord *current_rd_record; // chosen by the slice loop; none outside MBAFF pictures

// Coefficient stores.
extern int ****best_cof_ac;
extern int ***best_cof_dc;
extern int ****p8x8_cof_tr4x4[3];
extern int ****p8x8_cof_tr8x8[3];

// Adaptive-rounding stores of the winning trial.
extern int **arnd_inter4x4;
extern int **arnd_intra4x4;
extern int **arnd_inter8x8;
extern int **arnd_intra8x8;
extern int ***arnd_cr_inter;
extern int ***arnd_cr_intra;
extern int ***arnd_cr_inter8x8;
extern int ***arnd_cr_intra8x8;

// Best-mode store.
extern int best_chroma_mode;
extern int best_i16_type_offset;
extern int best_b8mode[4];
extern int best_b8pdir[4];
extern int8_t best_i4_modes[16];
extern int8_t best_i8_modes[16];
extern int8_t best_i4_map[4][4];
extern int8_t best_i8_map[4][4];
extern imgpel best_rec_y[16][16];
extern imgpel best_rec_u[16][16];
extern imgpel best_rec_v[16][16];
extern int best_sp_level[16][16];
extern int best_sp_level_u[16][16];
extern int best_sp_level_v[16][16];
extern int best_cbp;
extern int best_cbp_plane[2];
extern int64_t best_cbp_blk;
extern int best_transform_8x8;
extern signed char best_ref_l0[4][4];
extern signed char best_ref_l1[4][4];

void alloc_rd_work_buffers();
void free_rd_work_buffers();
void save_best_mb_parameters(MacroblockRecord *mb, int mode);
void restore_best_mb_parameters(MacroblockRecord *mb);
void copy_chosen_motion_to_picture(MacroblockRecord *mb, int bslice);
// Keeps the macroblock's bi-predictive variant and refined vectors in record r, and brings them back (into
// the macroblock, the refined set the writer reads and the picture's vectors of the macroblock).
void keep_bipred_motion(RdMbRecord *r, const MacroblockRecord *mb);
void restore_bipred_motion(const RdMbRecord *r, MacroblockRecord *mb);
void update_rounding_offsets_for_mode(MacroblockRecord *mb, int mode, int transform_8x8);

} // namespace quelvo
