// Weighted prediction parameter estimation.
#pragma once

namespace quelvo {

extern int ***pred_weight;    // [6][32][3]
extern int ***pred_offset;    // [6][32][3]
extern int ****bipred_weight; // [6][32][32][3]
extern int luma_log_weight_denom;
extern int chroma_log_weight_denom;

} // namespace quelvo
