// Weighted prediction: the rounding of the weights and the per-slice estimation (the weight tables are
// declared with the slice header that writes them).
#pragma once

#include "bitstream/header.h"

namespace quelvo {

extern int luma_weight_round;
extern int chroma_weight_round;

// Per-slice estimation of the weights.
void estimate_wp_params_p(int select_offset);
void estimate_wp_params_b();
// Whether weighted prediction would change the P or B picture.
int wp_needed_p(int select_offset);
int wp_needed_b(int select_method);

} // namespace quelvo
