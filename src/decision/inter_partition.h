// Inter partitions and the P8x8 sub-macroblock decision.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct MacroblockRecord;
struct ModeDecisionParams;

// Result of one P8x8 pass (one per transform size).
struct P8x8Result {
  int cost; // sum of the motion costs of the chosen sub-modes
  int sp_level[16][16];
  short sub_mode[4]; // 0 direct, 4 8x8, 5 8x4, 6 4x8, 7 4x4
  signed char sub_pdir[4];
  signed char sub_ref_l0[4];
  signed char sub_ref_l1[4];
  imgpel rec_y[16][16];
  imgpel pred_y[16][16];
  imgpel rec_cb[16][16];
  imgpel rec_cr[16][16];
  imgpel pred_cb[16][16];
  imgpel pred_cr[16][16];
};

extern P8x8Result p8x8_tr8x8;
extern P8x8Result p8x8_tr4x4;

// Running P8x8 totals of the pass in progress, and the copy of the 8x8-transform pass.
extern int p8x8_cbp;
extern int64_t p8x8_cbp_blk;
extern int p8x8_coef_cost;
extern int p8x8_cbp_tr8x8;
extern int64_t p8x8_cbp_blk_tr8x8;
extern int p8x8_coef_cost_tr8x8;

// Direct-mode sums of the low-complexity P8x8 passes.
struct P8x8DirectSums {
  int count;
  int cost;     // 4x4-transform direct cost
  int cost_8x8; // 8x8-transform direct cost
};

void decide_sub_macroblock_modes(ModeDecisionParams params, P8x8Result *result, MacroblockRecord *mb,
                                 int ****stores[3], int *direct_count, short bslice, int block,
                                 int *direct_cost, int *block_cost, int *direct_cost_8x8, int transform8x8);
// RD cost of one sub-mode of 8x8 block `block`. With CABAC a sub-mode whose distortion alone reaches
// bound cannot win: its rate is not written and the distortion is returned.
double rd_cost_p8x8_partition(MacroblockRecord *mb, int *coef_cost, int64_t *coded_bits, double lambda,
                              int block, int sub_mode, short pdir, short ref_l0, short ref_l1,
                              double bound = 1e30);
// Runs both P8x8 passes the configuration asks for (the drivers' step for mode 8).
void run_p8x8_decision(MacroblockRecord *mb, const ModeDecisionParams &params, short bslice,
                       P8x8DirectSums *direct);
int choose_p8x8_transform_size();

// Sets mb_type, the sub-modes, directions and references of the macroblock for mode.
void SetModesAndRefframeForBlocks(MacroblockRecord *mb, int mode);
void apply_p8x8_partition_result(MacroblockRecord *mb);
// Puts the motion of the 4x4-transform P8x8 result back into the search arrays.
void restore_p8x8_motion_tr4x4(MacroblockRecord *mb);
void set_block_refs_and_mvs(MacroblockRecord *mb, int block, int mode, int pdir, int ref_l0, int ref_l1);
void copy_partition_motion_to_picture(int mode, int pdir, int partition, short bipred_variant, int ref_l0,
                                      int ref_l1, short bslice);

} // namespace quelvo
