// Weighted prediction parameters of the current slice.
#pragma once

namespace quelvo {

extern int luma_log_weight_denom;
extern int chroma_log_weight_denom;
extern int luma_weight_round;
extern int chroma_weight_round;
extern int ***pred_weight;    // [6][32][3]: list, reference, Y/Cb/Cr
extern int ***pred_offset;    // [6][32][3]
extern int ****bipred_weight; // [6][32][32][3]
extern int ***pred_weight;    // [6][32][3] by list, reference and component Y, Cb, Cr
extern int ***pred_offset;    // [6][32][3]
extern int ****bipred_weight; // [6][32][32][3]

// Per-slice estimation of the weights.
void estimate_wp_params_p(int select_offset);
void estimate_wp_params_b();
// Whether weighted prediction would change the P or B picture.
int wp_needed_p(int select_offset);
int wp_needed_b(int select_method);

} // namespace quelvo
