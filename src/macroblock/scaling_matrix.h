// Level-scale tables of the quantiser (built from the scaling lists per picture and colour plane).
#pragma once

namespace quelvo {

// [plane Y, Cb, Cr][0 inter, 1 intra][QP modulo 6][row][column]
extern int quant_scale_4x4[3][2][6][4][4];
extern int dequant_scale_4x4[3][2][6][4][4];
extern int quant_scale_8x8[3][2][6][8][8];
extern int dequant_scale_8x8[3][2][6][8][8];

} // namespace quelvo
