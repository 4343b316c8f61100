// Luma and chroma residual coding of a macroblock whose prediction the mode decision has fixed.
#pragma once

#include <cstdint>

namespace quelvo {

struct MacroblockRecord;

// Per-4x4 coded bits and coefficient costs of colour planes 1 and 2 in 4:4:4 coding (entry 0: a saved copy
// of the luma bits for the mode decision).
extern uint64_t plane_cbp_blk[3];
extern int plane_coeff_cost[3];

void get_block8x8_prediction_info(MacroblockRecord *mb, int b8, int16_t *pdir, int refs[2], int modes[2]);
int code_luma_residual_8x8(MacroblockRecord *mb, int *cbp, uint64_t *cbp_blk, int b8, int pdir, int l0_mode,
                           int l1_mode, int l0_ref, int l1_ref);
void code_luma_residual_mb(MacroblockRecord *mb);
void code_chroma_residual(MacroblockRecord *mb);
int transform8x8_block_cost(MacroblockRecord *mb, int b8, int *cost);

} // namespace quelvo
