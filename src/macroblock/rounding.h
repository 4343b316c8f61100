// Rounding offsets of the quantiser (borrowed declarations of the macroblock subsystem).
#pragma once

#include <cstdint>

namespace quelvo {

// Working offset lists of set s (one per QP', or one shared set with AdaptRoundingFixed).
int16_t *offset_lists_4x4(int set, int list); // 16 values
int16_t *offset_lists_8x8(int set, int list); // 64 values

// Offsets at the quantiser's precision: [plane Y, Cb, Cr][0 inter, 1 intra] -> [QP'][row][column].
extern int (*round_offset_8x8[3][2])[8][8];
extern int adapt_rnd_weight;    // luma adaptive-rounding weight of the slice
extern int adapt_rnd_weight_cr; // chroma adaptive-rounding weight of the slice

} // namespace quelvo
