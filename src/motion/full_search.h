// Full integer search, sub-sample refinement and the bi-predictive search of one vector.
#pragma once

#include "global.h"
#include "motion/fast_full_search.h"

namespace quelvo {

// Sets the search context to entry ref of list (plus the current macroblock's list offset); returns
// 1 when the search is weighted (its distortion routines are then me_dist_uni_wp).
int setup_uni_reference(int list, int ref);
// Sets the fixed (list, ref) and searched (list ^ 1, 0) references of a bi-predictive search and the
// weights; stage selects me_dist_bi_current.
void setup_bi_reference(int list, int ref, int stage);

int full_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred_x, int pred_y,
                        int *mv_x, int *mv_y, int range, int min_cost, int lambda);
int spiral_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred_x,
                         int pred_y, int *mv_x, int *mv_y, int n_half, int n_quarter, int min_cost,
                         const int *me_lambda_fp);
int full_bipred_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred_x,
                               int pred_y, int pred2_x, int pred2_y, int *mv_x, int *mv_y, int fixed_x,
                               int fixed_y, int range, int min_cost, int lambda);
int spiral_bipred_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred2_x,
                                int pred2_y, int *mv_x, int *mv_y, int fixed_x, int fixed_y, int n_half,
                                int n_quarter, int min_cost, const int *me_lambda_fp);

// Spiral positions of a window of half-width range, limited to the spiral tables.
int spiral_positions(int range);

} // namespace quelvo
