// Weighted prediction parameters of the current slice.
#pragma once

namespace quelvo {

extern int luma_log_weight_denom;
extern int chroma_log_weight_denom;
extern int luma_weight_round;
extern int chroma_weight_round;
// Explicit bi-predictive weights [list_offset + list][ref0][ref1][Y, Cb, Cr] (borrowed declaration).
extern int ****bipred_weight;

} // namespace quelvo
