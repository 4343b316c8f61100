// Motion search module: the tables, routine slots and current-reference state shared by every motion
// search, the block distortion routines and the mode decision's rate estimates.
#pragma once

#include <climits>
#include <cstdint>

#include "global.h"

namespace quelvo {

// Distortion of one block against its prediction from one reference at quarter-sample position (x, y)
// of the padded planes. A routine stops once its running sum can no longer beat the budget; budgets
// are clamped to [0, INT_MAX] and sums saturate at INT_MAX.
using MeDistortionFn = int (*)(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
// The same for a prediction from two references: (xf, yf) addresses the fixed one, (xs, ys) the
// searched one.
using MeBiDistortionFn = int (*)(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf,
                                 int xs, int ys);
// Reference line getter: address of the sample at (y, x) of a set of sub-sample planes.
using LineGetterFn = imgpel *(*)(imgpel ****planes, int y, int x);

// Spiral visiting orders, max(9, (2 * SearchRange + 1)^2) entries: full-sample offsets and the same
// offsets doubled (half-sample steps in quarter-sample units).
extern short *spiral_search_x;
extern short *spiral_search_y;
extern short *spiral_hpel_search_x;
extern short *spiral_hpel_search_y;
extern int spiral_search_count;

// Signed Exp-Golomb lengths of motion-vector differences, valid for -mv_code_limit .. mv_code_limit
// (the pointer addresses the middle entry). Use mv_diff_bits for differences that may lie outside.
extern int *mvbits;
extern int mv_code_limit;
// Unsigned Exp-Golomb lengths of reference indices, refbits_count entries.
extern int *refbits;
extern int refbits_count;
// |i| for -(byte_abs_range / 2 - 1) .. byte_abs_range / 2 - 1 (the pointer addresses the middle).
extern int *byte_abs;
extern int byte_abs_range;

// Motion cost per [block type 0-7][list][reference][partition]; nullptr while max_ref_pictures is 0.
extern int ****partition_motion_cost;

// Vertical motion-vector limits per level row: full-sample minimum and maximum, quarter-sample
// minimum and maximum.
constexpr int kLevelRows = 17;
extern const int level_mv_limits[kLevelRows][4];

// Distortion routines per refinement stage (0 full, 1 half, 2 quarter sample).
extern MeDistortionFn me_dist_uni[3];
extern MeDistortionFn me_dist_uni_wp[3];
extern MeBiDistortionFn me_dist_bi[3];
extern MeBiDistortionFn me_dist_bi_wp[3];

// 1 when the refinement stage may start from the previous stage's cost.
extern int subpel_cost_reuse_hp;
extern int subpel_cost_reuse_qp;

// Reference line getters: without clipping (block inside the padded plane) and clipped.
extern LineGetterFn get_luma_line_fn;
extern LineGetterFn get_luma_line_clip_fn;
extern LineGetterFn get_chroma_line_fn;
extern LineGetterFn get_chroma_line_clip_fn;

// The reference (or pair of references) being searched; written by the search engine before it calls
// any distortion routine.
struct MeSearchContext {
  imgpel ****me_ref_luma;
  imgpel ****me_ref_chroma[2];
  short me_ref_width;
  short me_ref_height;
  int ref_max_x;
  int ref_max_y;
  int ref_max_x_cr;
  int ref_max_y_cr;
  int ref_outside_flag;
  int me_wp_weight;
  int me_wp_offset;
  int me_wp_weight_chroma[2];
  int me_wp_offset_chroma[2];
  imgpel ****bi_fixed_luma;
  imgpel ****bi_fixed_chroma[2];
  imgpel ****bi_searched_luma;
  imgpel ****bi_searched_chroma[2];
  int bi_fixed_outside_flag;
  int bi_searched_outside_flag;
  short bi_fixed_weight;
  short bi_searched_weight;
  short bi_offset;
  short bi_fixed_weight_chroma[2];
  short bi_searched_weight_chroma[2];
  short bi_offset_chroma[2];
  MeBiDistortionFn me_dist_bi_current;
  int chroma_me_on;
  int use_hadamard_8x8;
  // 1 when me_ref_luma's quarter-sample phases are the rounded means of its full- and half-sample
  // phases (planes interpolated by the sub-sample module): the SAD then reads those phases instead.
  int quarter_phases_averaged;
};
extern MeSearchContext me_ctx;

void Init_Motion_Search_Module();
void release_motion_search_tables();
// The tables of the predictive search of SearchMode `mode` (1 UMHEX, 2 simplified UMHEX, 3 EPZS; any
// other mode has none): allocation, returning the bytes, and release.
int allocate_predictive_search(int mode);
void release_predictive_search(int mode);

// Code length of a motion-vector difference: the table inside its range, the same signed Exp-Golomb
// rule beyond it.
inline int mv_diff_bits(int v) {
  if (v >= -mv_code_limit && v <= mv_code_limit)
    return mvbits[v];
  const unsigned a = v < 0 ? 0u - unsigned(v) : unsigned(v);
  return 2 * (31 - __builtin_clz(a)) + 3;
}

// (lambda * (bits(dx) + bits(dy))) >> 16 for a 16.16 fixed-point lambda, formed in 64 bits and
// saturated at INT_MAX.
inline int mv_cost(int lambda_fp, int dx, int dy) {
  const int64_t c = (int64_t(lambda_fp) * (mv_diff_bits(dx) + mv_diff_bits(dy))) >> 16;
  return c > INT_MAX ? INT_MAX : int(c);
}

// Budget for a distortion routine: best minus the candidate's other costs, in 64 bits and clamped to
// [0, INT_MAX].
inline int64_t distortion_budget(int64_t best, int64_t cost) {
  const int64_t b = best - cost;
  return b < 0 ? 0 : (b > INT_MAX ? INT_MAX : b);
}

// The window test of the searches: 1 when a window of half-width range centred at full-sample (cx, cy)
// for a block of w x h samples may reach outside the searched reference.
int window_outside(int cx, int cy, int w, int h, int range);

} // namespace quelvo
