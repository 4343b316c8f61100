// Intra 16x16 decision and the intra 4x4 decisions up to the hand-over to the rate measurement.
#pragma once

#include <cstdint>

namespace quelvo {

struct MacroblockRecord;

void decide_intra16x16_mode(MacroblockRecord *mb, int *i16mode);
// Keep the intra 16x16 decision of the current macroblock across its chroma intra modes (4:2:0, 4:2:2).
void begin_intra16x16_reuse();
void end_intra16x16_reuse();
// mb_type of an I16MB macroblock in an I slice.
int intra16x16_mb_type_code(int cbp, int i16mode);

int decide_intra4x4_mb_modes(MacroblockRecord *mb, double lambda, double *cost);
int decide_intra4x4_modes_in_8x8(MacroblockRecord *mb, int block8x8, double lambda, double *cost, int *cbp,
                                 int64_t *cbp_blk, int *plane_cbp_bits);
int decide_intra4x4_block_mode(MacroblockRecord *mb, int block8x8, int block4x4, double lambda, double *cost);
// Predicted intra 4x4 mode of the 4x4 block at luma offset (x, y) inside the macroblock.
int predicted_intra4x4_mode(MacroblockRecord *mb, int x, int y);

} // namespace quelvo
