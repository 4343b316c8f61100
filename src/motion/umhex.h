// UMHEX search: its own predictor with a dynamic search range, a staged integer search (cross,
// unsymmetrical cross, 5x5 square, multi-hexagon grid, hexagon and diamond refinement) with early
// terminations against predicted costs, a sub-sample refinement and a bi-predictive integer search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global.h"
#include "motion/me_module.h"

namespace quelvo {

struct MacroblockRecord;

// One integer search of the hexagon engines (UMHEX and its simplified form), full samples: the candidate
// test and the best position. visited is the UMHEX map (side entries a row) or null for no map.
struct HexSearch {
  const imgpel *orig;
  int w, h, px, py;
  int cx, cy, R;
  int lambda;
  int pqx, pqy; // predictor + 4 (px, py), quarter samples
  bool bi;
  MeDistortionFn dist;
  int fixed_qx, fixed_qy;
  int64_t fixed_cost;
  int64_t best;
  int bx, by;
  uint8_t *visited;
  int side;

  // Block, centre (relative vector mv), window and predictor; the one-list routine when dist is set.
  void init(const imgpel *block, int bt, int x, int y, int mv_x, int mv_y, int range, int lambda_fp,
            const short pred[2], MeDistortionFn uni);
  // The vector held fixed in a bi-predictive search (relative, full samples) and its predictor; sets both
  // outside flags.
  void hold(int fixed_x, int fixed_y, const short pred[2]);
  uint8_t &mark(int x, int y) const {
    return visited[std::size_t(y - cy + R) * std::size_t(side) + std::size_t(x - cx + R)];
  }
  int64_t motion_cost(int x, int y) const {
    return int64_t(mv_cost(lambda, 4 * x - pqx, 4 * y - pqy)) + fixed_cost;
  }
  int64_t distortion(int x, int y, int64_t budget) const {
    return bi ? me_ctx.me_dist_bi_current(orig, h, w, budget, fixed_qx, fixed_qy, 4 * x + 80, 4 * y + 80)
              : dist(orig, h, w, budget, 4 * x + 80, 4 * y + 80);
  }
  // A candidate inside the window, not yet marked, whose vector cost is below the best, is measured (and
  // marked) and becomes the best when cheaper.
  void cand(int x, int y) {
    if (iabs(x - cx) > R || iabs(y - cy) > R || (visited != nullptr && mark(x, y)))
      return;
    const int64_t mvc = motion_cost(x, y);
    if (mvc >= best)
      return;
    const int64_t cost = mvc + distortion(x, y, distortion_budget(best, mvc));
    if (visited != nullptr)
      mark(x, y) = 1;
    if (cost < best)
      best = cost, bx = x, by = y;
  }
  template <std::size_t N> void around_best(const int (&pts)[N][2]) {
    const int x0 = bx, y0 = by;
    for (const auto &p : pts)
      cand(x0 + p[0], y0 + p[1]);
  }
  // Repeats a pattern around the best at most R times, until the best stays.
  template <std::size_t N> void extended(const int (&pts)[N][2]) {
    for (int i = 0; i < R; ++i) {
      const int x0 = bx, y0 = by;
      around_best(pts);
      if (bx == x0 && by == y0)
        break;
    }
  }
};

extern float umhex_size_threshold[8];
extern int umhex_median_threshold[8];
extern int umhex_big_hexagon_threshold[8];
extern int umhex_ref0_threshold[8];
extern int umhex_dsr_threshold[8];
extern float umhex_stage1_offset[8];
extern float umhex_stage2_offset[8];

extern uint8_t *umhex_flag_intra;
extern int umhex_intra_neighbour;
extern int ****umhex_ref_cost; // [max_ref_pictures][9][4][4]
extern int ***umhex_l0_cost;   // [9][luma_height/4][luma_width/4]
extern int ***umhex_l1_cost;
extern int ***umhex_bipred_l0_cost;
extern int ***umhex_bipred_l1_cost;
extern int **umhex_best_cost; // [7][luma_width/4]
extern int umhex_pred_sad;
extern int umhex_uplayer_mv[2];
extern int umhex_ref_mv[2];
extern int umhex_ref_mv_valid;
extern int umhex_neighbour_sad[3];
extern int umhex_block_type;
extern int umhex_bipred_marker;

// Parent block type (16x8 and 8x16 -> 16x16, 8x8 -> 16x8, 8x4 and 4x8 -> 8x8, 4x4 -> 8x4).
extern const int umhex_parent_type[8];

int UMHEX_get_mem();
void release_umhex_memory();
void set_umhex_block_thresholds();
void set_umhex_qp_thresholds(int qp);

void umhex_check_intra_neighbours();
void umhex_mark_intra_mb(int mode, int list0_refs);

void umhex_set_mv_predictors(MacroblockRecord *mb, short pred[2], int8_t **ref_idx, short ***mv, int ref,
                             int list, int bx, int by, int width, int height, int *search_range);
// Centre and result in full samples relative to (px, py).
int umhex_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                         int *mv_x, int *mv_y, int range, int min_cost, int lambda);
// The quarter-sample cross refinement of both hexagon engines: the predictor's remainder, then up to three
// rounds of the four points around the best within 3 quarter samples of the start. With uplayer set, a
// zero start whose predictor and up-layer remainders are zero returns at once when its cost is below
// skip_threshold; a best below stop_threshold ends the refinement.
struct HexCrossRefinement {
  const int (*points)[2];
  const short *uplayer;
  int skip_threshold;
  int stop_threshold;
};
int hex_cross_refinement(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                         int *mv_x, int *mv_y, int min_cost, int lambda, const HexCrossRefinement &how);
// Vector in/out in quarter samples.
int umhex_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                        int *mv_x, int *mv_y, int min_cost, int lambda);
// The searched vector of the other list against pred2 (full samples), the vector of list fixed.
int umhex_bipred_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                                const short pred[2], const short pred2[2], int *mv_x, int *mv_y, int fixed_x,
                                int fixed_y, int range, int min_cost, int lambda);

} // namespace quelvo
