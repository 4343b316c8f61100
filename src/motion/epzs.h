// EPZS search: predictive zonal integer search with early stops, small refinement patterns and a
// cross-and-diagonal sub-sample refinement.
#pragma once

#include <cstdint>
#include <cstdio>

#include "global.h"
#include "motion/epzs_colocated.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

struct MacroblockRecord;

struct EpzsPoint {
  int x, y;
  int next_start, next_count;
};

// A search pattern, a window offset list or the predictor list (only point_count and x, y used then).
struct EpzsPattern {
  int point_count;
  EpzsPoint *points;
  int stop_search;
  int next_last;
  EpzsPattern *next_pattern;
};

extern int epzs_min_thres[8];
extern int epzs_med_thres[8];
extern int epzs_max_thres[8];
extern int epzs_subpel_thres[8];
extern int epzs_pattern_shift; // 2 without EPZSSubPelGrid, else 0
extern int epzs_window_levels; // L of the window lists
extern int epzs_predictor_capacity;
extern EpzsPattern *epzs_diamond, *epzs_square, *epzs_ext_diamond, *epzs_large_diamond,
    *epzs_sbp_large_diamond, *epzs_pmvfast;
extern EpzsPattern *epzs_search_pattern, *epzs_dual_pattern;
extern EpzsPattern *epzs_window, *epzs_window_ext, *epzs_predictors;
// Best cost per [list + list offset][block type - 1][4x4 column].
extern int ***epzs_distortion;
extern int epzs_map_size;
extern uint32_t epzs_visit_stamp;

int init_epzs_search();
void release_epzs_search();
// The EPZS settings lines: layout 0 for the start banner, 1 for "stats.dat".
void print_epzs_settings(FILE *file, int layout);

// Number of window levels for a search range.
int epzs_levels_for_range(int range);

// pred in quarter samples; mv in/out in grid units (centre in, best out); range in grid units.
int epzs_integer_search(MacroblockRecord *mb, const imgpel *orig, int ref, int list, int list_offset,
                        int8_t **ref_idx, short ***mvs, int px, int py, int bt, const short pred[2],
                        int *mv_x, int *mv_y, int range, int min_cost, int lambda);
// The searched vector mv of list ^ 1 (reference 0) against pred2 with the vector fixed of (list, ref)
// held against pred; ref_idx and mvs are the held list's arrays.
int epzs_bipred_integer_search(MacroblockRecord *mb, const imgpel *orig, int ref, int list, int list_offset,
                               int8_t **ref_idx, short ***mvs, int px, int py, int bt, const short pred[2],
                               const short pred2[2], int *mv_x, int *mv_y, int fixed_x, int fixed_y,
                               int range, int min_cost, int lambda);
// mv in/out in quarter samples.
int epzs_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                       int *mv_x, int *mv_y, int n_half, int n_quarter, int min_cost,
                       const int *me_lambda_fp);
int epzs_bipred_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                              const short pred2[2], int *mv_x, int *mv_y, int fixed_x, int fixed_y,
                              int n_half, int n_quarter, int min_cost, const int *me_lambda_fp);

} // namespace quelvo
