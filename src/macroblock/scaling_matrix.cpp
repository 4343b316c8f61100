/*
 * Defines the storage of the quantiser's scale tables, zero until filled.
 */
#include "macroblock/scaling_matrix.h"

namespace quelvo {

int quant_scale_4x4[3][2][6][4][4];
int dequant_scale_4x4[3][2][6][4][4];
int quant_scale_8x8[3][2][6][8][8];
int dequant_scale_8x8[3][2][6][8][8];

} // namespace quelvo
