// Skip and direct motion, and the costs of skip, direct and bi-predicted partitions.
#pragma once

#include <cstdint>

namespace quelvo {

struct MacroblockRecord;

extern int8_t ***direct_block_refs; // [2][luma_height/4][luma_width/4]
extern int8_t **direct_block_dir;   // [luma_height/4][luma_width/4]

// Explicit weighted bi-prediction: whether the weight pair of (ref0, ref1) in the macroblock's lists
// sums outside [-128, 127] for a component; such a pair is never used (direct or searched).
bool bipred_pair_out_of_range(const MacroblockRecord *mb, int ref0, int ref1);

// P-skip vector into searched_mvs[..][..][0][0][0].
void derive_pskip_mv(MacroblockRecord *mb);
// Direct vectors (block type 0 slots), direct_block_refs and direct_block_dir of the macroblock.
void derive_direct_mvs(MacroblockRecord *mb);

// Residual costs of the inferred and bi-predicted predictions (luma, by MDDistortion), plus the
// Lagrangian vector cost for bi-predicted partitions (lambda in 16.16 fixed point). A direct 8x8 block
// holding a 4x4 block that may not use direct mode costs INT_MAX. bipred_partition_cost set 0 costs
// the first iterative variant (bipred_mvs_a), set 1 the second (bipred_mvs_b).
int pskip_prediction_cost(MacroblockRecord *mb);
int direct8x8_cost(MacroblockRecord *mb, int block8x8, int *cost8x8);
int direct_mb_cost(MacroblockRecord *mb, int bslice);
int bipred_searched_partition_cost(MacroblockRecord *mb, int blocktype, int partition, int ref0, int ref1,
                                   int lambda);
int bipred_partition_cost(MacroblockRecord *mb, int blocktype, int partition, int ref0, int ref1, int lambda,
                          int set);

} // namespace quelvo
