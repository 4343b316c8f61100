// Weighted prediction: the per-slice estimation of explicit weights from picture DC values and of
// implicit bi-prediction weights from picture order counts (the weight tables are declared with the
// slice header that writes them; pred_offset holds offsets at 8-bit precision, which a decoder scales
// by 1 << (BitDepth - 8)).
#pragma once

#include "bitstream/header.h"

namespace quelvo {

struct StorablePictureRecord;

extern int luma_weight_round;
extern int chroma_weight_round;

// Per-slice estimation of the tables: offset mode (select_offset 1) or weight mode for P and SP slices.
void estimate_wp_params_p(int select_offset);
void estimate_wp_params_b();
// Whether weighted prediction would change the P or B picture (the RD picture variants pass 0).
int wp_needed_p(int select_offset);
int wp_needed_b(int select_method);

// Luma weight (denominator 5) that maps a reference of DC dc_ref onto the DC dc_cur, in -128 .. 127.
int wp_luma_weight(double dc_cur, double dc_ref);
// Luma offset at 8-bit precision that moves a reference of DC dc_ref onto dc_cur over sample_count
// samples of bit_depth bits, in -128 .. 127.
int wp_luma_offset(double dc_cur, double dc_ref, int sample_count, int bit_depth);
// Implicit bi-prediction weights (w0, w1) of the pair (pic0, pic1) for a picture of POC cur_poc.
void implicit_bipred_weights(int cur_poc, const StorablePictureRecord *pic0,
                             const StorablePictureRecord *pic1, int *w0, int *w1);

} // namespace quelvo
