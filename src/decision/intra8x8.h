// Intra 8x8 decision and the 8x8 luma transform, quantisation and reconstruction.
#pragma once

#include <cstdint>

#include "global.h"
#include "macroblock/transform.h"

namespace quelvo {

struct MacroblockRecord;

int choose_intra8x8_mb_modes(MacroblockRecord *mb, double lambda, double *cost);
int choose_intra8x8_block_mode(MacroblockRecord *mb, int b8, double lambda, double *cost,
                               int nonzero_planes[3]);
void predict_intra8x8_all_modes(MacroblockRecord *mb, int plane, int x, int y, int *left_avail, int *up_avail,
                                int *all_avail);
// Filters the 25 reference samples in place: [0] upper left, [1..16] upper and upper right, [17..24] left.
void smooth_intra8x8_neighbours(int p[25], int up_left, int up, int left);
// Forms the nine predictions of one 8x8 block at (x0, y0) of dst from filtered reference samples;
// avail[m] tells which modes can be formed.
void form_intra8x8_predictions(const int p[25], int up, int left, int up_left, int dc_value, int x0, int y0,
                               imgpel (*dst)[16][16], int avail[9]);
// RD cost of one intra 8x8 mode of block b8. With CABAC a mode whose distortion alone reaches bound
// (the best cost so far) cannot win: its rate is not written and the distortion is returned.
double intra8x8_mode_rd_cost(MacroblockRecord *mb, int *nonzero, int b8, int mode, double lambda,
                             int predicted, int nonzero_planes[3], double bound = 1e30);
// Predicted intra 8x8 mode of block b8.
int predicted_intra8x8_mode(MacroblockRecord *mb, int b8);

} // namespace quelvo
