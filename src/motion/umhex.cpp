// UMHEX search: thresholds, engine state, the predictor with its dynamic range, the staged integer
// search, the sub-sample refinement and the bi-predictive integer search.
#include "motion/umhex.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configfile.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "macroblock/macroblock.h"
#include "motion/block_search.h"
#include "motion/distortion.h"
#include "motion/full_search.h"
#include "motion/me_module.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Searches block motion in stages around predicted vectors and stops once the cost compares well
// with a predicted cost. UMHEX_get_mem and the threshold setup come first, then
// umhex_set_mv_predictors per block, the integer search and the sub-sample refinement. Each
// integer search writes its cost to maps that later blocks, smaller block types and higher
// references read as their prediction, so parents and lower references must be searched first.
// Predictors, maps and the visited map are shared globals, so only one search can run at a time.
float umhex_size_threshold[8];
int umhex_median_threshold[8];
int umhex_big_hexagon_threshold[8];
int umhex_ref0_threshold[8];
int umhex_dsr_threshold[8];
float umhex_stage1_offset[8];
float umhex_stage2_offset[8];
uint8_t *umhex_flag_intra = nullptr;
// When set, the predicted cost is taken as 0, which keeps the early convergence tests from firing.
int umhex_intra_neighbour = 0;
// Indexed by reference, block type and 4x4 position inside the macroblock, unlike the list maps
// below, which are indexed by block type and 4x4 position in the picture.
int ****umhex_ref_cost = nullptr;
int ***umhex_l0_cost = nullptr;
int ***umhex_l1_cost = nullptr;
int ***umhex_bipred_l0_cost = nullptr;
int ***umhex_bipred_l1_cost = nullptr;
// Indexed by block type minus 1 and 4x4 column. Holds the lowest cost over the references tried so
// far, and reference 0 starts it anew.
int **umhex_best_cost = nullptr;
int umhex_pred_sad = 0;
int umhex_uplayer_mv[2] = {0, 0};
int umhex_ref_mv[2] = {0, 0};
int umhex_ref_mv_valid = 0;
// Left, above and above-right, with above-left standing in for the last. A missing neighbour
// counts as 0.
int umhex_neighbour_sad[3] = {0, 0, 0};
int umhex_block_type = 1;
int umhex_bipred_marker = 0;
// Maps a block type to the larger type searched before it, for example 7 to 5, 5 to 4, 4 to 2 and
// 2 to 1.
const int umhex_parent_type[8] = {0, 1, 1, 1, 2, 4, 4, 5};

namespace {

constexpr int kCross[4][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}};
constexpr int kHexagon[6][2] = {{2, 0}, {1, -2}, {-1, -2}, {-2, 0}, {-1, 2}, {1, 2}};
constexpr int kBigHexagon[16][2] = {{0, 4},  {-2, 3}, {-4, 2}, {-4, 1}, {-4, 0}, {-4, -1}, {-4, -2}, {-2, -3},
                                    {0, -4}, {2, -3}, {4, -2}, {4, -1}, {4, 0},  {4, 1},   {4, 2},   {2, 3}};
constexpr int kQuantM[6] = {13107, 11916, 10082, 9362, 8192, 7282};

// One byte per full-sample position in a square of visited_side by visited_side. It is reused by
// each integer search and must be cleared in between.
std::vector<uint8_t> visited;
int visited_side = 0;
// Covers offsets of -3 to 3 quarter samples around the start vector of a refinement.
uint8_t subpel_visited[7][7];
int cost_rows = 0, cost_cols = 0, ref_cost_refs = 0;

// Steps 11 to 14: convergence tests, the unsymmetrical cross, the 5x5 square, the multi-hexagon grid and
// the hexagon and diamond refinement.
void umhex_stages(HexSearch &s, int bt, int pred_sad, bool staged) {
  double beta1 = 0.0, beta2 = 0.0;
  // A predicted cost of 0 leaves both factors at 0, so neither test can hold for a non-negative
  // cost and the patterns run in full. It also avoids the division by zero.
  if (pred_sad != 0) {
    const double s2 = double(pred_sad) * double(pred_sad);
    // Worked case for type 1: a predicted cost of 1000 and a size threshold of 50000 give beta1 =
    // 0.05 - 0.01 = 0.04 and beta2 = 0.05 - 0.06 = -0.01. The search is then good below 1040 and
    // converged below 990.
    beta1 = double(umhex_size_threshold[bt]) / s2 - double(umhex_stage1_offset[bt]);
    beta2 = double(umhex_size_threshold[bt]) / s2 - double(umhex_stage2_offset[bt]);
  }
  const double S = pred_sad;
  auto converged = [&] { return double(s.best) - S < S * beta2; };
  auto good = [&] { return double(s.best) - S < S * beta1; };
  const int R = s.R;
  if (!converged()) {
    // Without staged, the cross, square and grid are left out and the search goes straight to the
    // repeated hexagon.
    if (!good() && staged) {
      const int x0 = s.bx, y0 = s.by;
      if (R > 1) {
        // The cross is wider than it is high: R = 16 tries horizontal offsets 1 to 15 but vertical
        // offsets 1 to 7, odd values only.
        for (int i = 1; i < R; i += 2) {
          s.cand(x0 + i, y0);
          s.cand(x0 - i, y0);
        }
        if (R / 2 > 1)
          for (int i = 1; i < R / 2; i += 2) {
            s.cand(x0, y0 + i);
            s.cand(x0, y0 - i);
          }
      }
      // The tests are lambdas over s.best, so each one sees the improvement of the stage before
      // it. A converged search skips the hexagon and only does the final cross.
      if (converged())
        goto diamond;
      if (!good()) {
        const int sx = s.bx, sy = s.by;
        // Entry 0 is the centre itself, which has already been measured.
        for (int k = 1; k < 25; ++k)
          s.cand(sx + spiral_search_x[k], sy + spiral_search_y[k]);
      }
      if (converged())
        goto diamond;
      if (!good()) {
        // The grid centre is copied because cand can move the best point while the rings are still
        // being measured.
        const int gx = s.bx, gy = s.by;
        for (int i = 1; i <= R / 4; ++i) {
          for (const auto &p : kBigHexagon)
            s.cand(gx + i * p[0], gy + i * p[1]);
          // A cost this low after a ring ends the search at once, without the hexagon or the final
          // cross.
          if (s.best < umhex_big_hexagon_threshold[bt])
            return;
        }
      }
    }
    s.extended(kHexagon);
  }
diamond:
  s.extended(kCross);
}

// Truncating (v * num) / den in floating point.
inline int scaled_vector(int v, double num, double den) { return int(double(v) * num / den); }

// Leaves its results in globals: the parent vector, a vector predicted from another reference with
// its valid flag, and the predicted cost used by umhex_stages.
void umhex_setup_uplayer_predictor(int ref, int list, int bx, int by, int bt) {
  short ****smv = img->searched_mvs[by][bx];
  if (bt > 1) {
    umhex_uplayer_mv[0] = smv[list][ref][umhex_parent_type[bt]][0];
    umhex_uplayer_mv[1] = smv[list][ref][umhex_parent_type[bt]][1];
  }
  umhex_ref_mv_valid = 0;
  const int nb = input->NumberBFrames;
  // k runs from 0 to nb, so the divisor nb - k + 1 is at least 1. With nb = 2 and k = 1, a list 1
  // component of 8 gives -(1 * 8) / 2 = -4.
  const int k = pictures_by_type[B_SLICE] % (nb + 1);
  const bool b_slice = img->slice_type == B_SLICE;
  auto from_list1 = [&]() {
    for (int c = 0; c < 2; ++c)
      umhex_ref_mv[c] = int(-(double(k) * smv[1][0][bt][c]) / double(nb - k + 1));
    umhex_ref_mv_valid = 1;
  };
  if (list == 0) {
    if (!img->field_pass) {
      if (ref > 0) {
        // Extends the vector found for the previous reference by one picture distance: for ref 2,
        // a component of 8 at ref 1 becomes 8 * 3 / 2 = 12.
        for (int c = 0; c < 2; ++c)
          umhex_ref_mv[c] = scaled_vector(smv[0][ref - 1][bt][c], ref + 1, ref);
        umhex_ref_mv_valid = 1;
      } else if (b_slice) {
        from_list1();
      }
    } else {
      // Field references are taken two apart, so the source has the same parity. For ref 4 the
      // vector of ref 2 is scaled by 3 / 2. Below ref 2 no such source exists.
      if (ref > 1) {
        for (int c = 0; c < 2; ++c)
          umhex_ref_mv[c] = scaled_vector(smv[0][ref - 2][bt][c], ref / 2 + 1, ref / 2);
        umhex_ref_mv_valid = 1;
      } else if (b_slice) {
        from_list1();
      }
    }
  }
  const int row = iclip3(0, cost_rows - 1, img->mb_pel_y / 4 + by);
  const int col = iclip3(0, cost_cols - 1, img->mb_pel_x / 4 + bx);
  if (list == 0 && ref > 0) {
    // The predicted cost comes from the same reference that supplies the vector, one index back
    // for frames and two for fields.
    const int r = img->field_pass ? imax(ref - 2, 0) : ref - 1;
    umhex_pred_sad = umhex_intra_neighbour || r >= ref_cost_refs ? 0 : umhex_ref_cost[r][bt][by][bx];
  } else if (bt > 1 && !umhex_intra_neighbour) {
    int ***map = list == 0 ? umhex_l0_cost : umhex_l1_cost;
    // The parent covers twice the area, so half its cost is the estimate for this block.
    umhex_pred_sad = map[umhex_parent_type[bt]][row][col] / 2;
  } else {
    umhex_pred_sad = 0;
  }
}

int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

// Steps 2 to 4: the centre, always measured (budget limit), the cross, and the zero vector with its cross.
void centre_and_cross(HexSearch &s, int64_t limit, int px, int py) {
  const int64_t mvc = s.motion_cost(s.cx, s.cy);
  const int64_t cost = mvc + s.distortion(s.cx, s.cy, distortion_budget(limit, mvc));
  s.mark(s.cx, s.cy) = 1;
  // If the centre does not beat the start cost, the best cost keeps that start value while the
  // best point stays at the centre set by init.
  if (cost < s.best)
    s.best = cost;
  s.around_best(kCross);
  // Zero motion and its cross are tried separately only when the search did not start there.
  if (s.cx != px || s.cy != py) {
    s.cand(px, py);
    s.around_best(kCross);
  }
}

// A new integer search on the cleared visited map, the best starting at the start cost.
void begin_visits(HexSearch &s, int start) {
  // The map still holds the marks of the previous search, and a stale mark would hide a candidate
  // from this one.
  std::memset(visited.data(), 0, visited.size());
  s.visited = visited.data();
  s.side = visited_side;
  s.best = start;
}

} // namespace

void HexSearch::init(const imgpel *block, int bt, int x, int y, int mv_x, int mv_y, int range, int lambda_fp,
                     const short pred[2], MeDistortionFn uni) {
  orig = block;
  w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  px = x, py = y;
  cx = x + mv_x, cy = y + mv_y;
  R = range;
  lambda = lambda_fp;
  // The predictor is stored as an absolute quarter-sample position, so it can be compared with
  // candidate positions directly.
  pqx = pred[0] + 4 * x, pqy = pred[1] + 4 * y;
  bi = false;
  dist = uni;
  fixed_qx = fixed_qy = 0;
  fixed_cost = 0;
  best = INT_MAX;
  bx = cx, by = cy;
  visited = nullptr;
  side = 0;
  // A null one-list distortion means a bi-predictive search, which keeps its window flag in a
  // separate field. The test covers the whole range, so the flag holds for all candidates in the
  // window.
  if (uni != nullptr)
    me_ctx.ref_outside_flag = window_outside(cx, cy, w, h, R);
  else
    me_ctx.bi_searched_outside_flag = window_outside(cx, cy, w, h, R);
}

// Adds the vector held still in a bi-predictive search. It relies on the position, size, range and
// lambda set by init, and init would reset what is stored here, so it has to be called afterwards.
void HexSearch::hold(int fixed_x, int fixed_y, const short pred[2]) {
  bi = true;
  const int fx = px + fixed_x, fy = py + fixed_y;
  fixed_qx = 4 * fx + 80, fixed_qy = 4 * fy + 80;
  // The block position cancels out, leaving the vector difference: fixed_x = 3 with a predictor of
  // 10 gives 12 - 10 = 2 quarter samples.
  fixed_cost = mv_cost(lambda, 4 * fx - (pred[0] + 4 * px), 4 * fy - (pred[1] + 4 * py));
  me_ctx.bi_fixed_outside_flag = window_outside(fx, fy, w, h, R);
}

int UMHEX_get_mem() {
  int64_t bytes = 0;
  // The extra column lets the last macroblock read the flag to its right.
  const int cols16 = img->luma_width / 16 + 1;
  umhex_flag_intra = static_cast<uint8_t *>(std::calloc(size_t(cols16), 1));
  if (umhex_flag_intra == nullptr)
    report_alloc_failure("UMHEX_get_mem: flag_intra");
  bytes += cols16;
  cost_rows = imax(img->luma_height / 4, 1);
  cost_cols = imax(img->luma_width / 4, 1);
  ref_cost_refs = imax(img->max_ref_pictures, 1);
  bytes += get_mem4Dint(&umhex_ref_cost, ref_cost_refs, 9, 4, 4);
  bytes += get_mem3Dint(&umhex_l0_cost, 9, cost_rows, cost_cols);
  bytes += get_mem3Dint(&umhex_l1_cost, 9, cost_rows, cost_cols);
  // For other values these maps stay null, and their users test for that.
  if (input->BiPredMotionEstimation == 1) {
    bytes += get_mem3Dint(&umhex_bipred_l0_cost, 9, cost_rows, cost_cols);
    bytes += get_mem3Dint(&umhex_bipred_l1_cost, 9, cost_rows, cost_cols);
  }
  bytes += get_mem2Dint(&umhex_best_cost, 7, cost_cols);
  // The window of a bi-predictive search may be wider than the one-list window.
  int range = imax(input->SearchRange, 0);
  if (input->BiPredMotionEstimation)
    range = imax(range, input->BiPredMESearchRange);
  // A range of 16 gives a side of 33 and 1089 entries. The integer searches limit their range to
  // this size.
  visited_side = 2 * range + 1;
  visited.assign(size_t(visited_side) * size_t(visited_side), 0);
  bytes += int64_t(visited.size()) + int64_t(sizeof subpel_visited);
  return clamp_int(bytes);
}

void release_umhex_memory() {
  std::free(umhex_flag_intra);
  umhex_flag_intra = nullptr;
  // The freeing calls need the dimensions used for allocation, so ref_cost_refs must not change in
  // between.
  if (umhex_ref_cost != nullptr)
    free_mem4Dint(umhex_ref_cost, ref_cost_refs, 9);
  if (umhex_l0_cost != nullptr)
    free_mem3Dint(umhex_l0_cost, 9);
  if (umhex_l1_cost != nullptr)
    free_mem3Dint(umhex_l1_cost, 9);
  if (umhex_bipred_l0_cost != nullptr)
    free_mem3Dint(umhex_bipred_l0_cost, 9);
  if (umhex_bipred_l1_cost != nullptr)
    free_mem3Dint(umhex_bipred_l1_cost, 9);
  if (umhex_best_cost != nullptr)
    free_mem2Dint(umhex_best_cost);
  umhex_ref_cost = nullptr;
  umhex_l0_cost = umhex_l1_cost = umhex_bipred_l0_cost = umhex_bipred_l1_cost = nullptr;
  umhex_best_cost = nullptr;
  visited.clear();
  visited.shrink_to_fit();
}

void set_umhex_block_thresholds() {
  static const float s1[8] = {0.0f, 0.01f, 0.01f, 0.01f, 0.02f, 0.03f, 0.03f, 0.04f};
  static const float s2[8] = {0.0f, 0.06f, 0.07f, 0.07f, 0.08f, 0.12f, 0.11f, 0.15f};
  for (int bt = 0; bt < 8; ++bt) {
    umhex_stage1_offset[bt] = s1[bt];
    umhex_stage2_offset[bt] = s2[bt];
  }
  // The offsets are constant, but the other thresholds depend on the quantiser and can be
  // recomputed on their own.
  set_umhex_qp_thresholds(input->QPPSlice);
}

void set_umhex_qp_thresholds(int qp) {
  static const int median[7] = {750, 350, 350, 170, 80, 80, 40};
  static const int big[7] = {3000, 1500, 1500, 800, 400, 400, 200};
  static const int ref0[7] = {300, 120, 120, 60, 30, 30, 15};
  static const int dsr[7] = {2200, 1000, 1000, 500, 250, 250, 120};
  const int qp_c = iclip3(0, 51, qp);
  const float scale = float(input->UMHexScale);
  // Grows with picture width in whole multiples of 176. With a scale of 5, width 176 gives 1.0 and
  // width 352 gives 0.5 * 2 + 0.5 = 1.5.
  const float s = scale * 0.1f * float(img->luma_width / 176) + (1.0f - 0.1f * scale);
  // Falls linearly from 1 at QP 0 to 0.1 at QP 51, so the cost limits below become stricter as QP
  // rises.
  const float q = 1.0f - float(qp_c) / 51.0f * 0.9f;
  // The power and its sixth are integers; the division by the quantisation factor is not.
  const int64_t pw = int64_t(1) << (15 + qp_c / 6);
  // For QP 28, pw is 2^19 = 524288, less a sixth 436907. Divided by kQuantM[4] = 8192 and by 22.44
  // this gives about 2.38.
  const float t = (float(pw - pw / 6) / float(kQuantM[qp_c % 6])) / 22.44f;
  const float base = s * 2.0f * t * 256.0f;
  umhex_size_threshold[0] = 0.0f;
  // The factors follow the square of the block area, 1 for 4x4, 16 for 8x8 and 256 for 16x16,
  // because umhex_stages divides by the square of the predicted cost.
  umhex_size_threshold[7] = base;
  umhex_size_threshold[6] = umhex_size_threshold[5] = 4.0f * base;
  umhex_size_threshold[4] = 16.0f * base;
  umhex_size_threshold[3] = umhex_size_threshold[2] = 64.0f * base;
  umhex_size_threshold[1] = 256.0f * base;
  umhex_median_threshold[0] = umhex_big_hexagon_threshold[0] = umhex_ref0_threshold[0] =
      umhex_dsr_threshold[0] = 0;
  for (int bt = 1; bt < 8; ++bt) {
    // For type 1 with s = 1 this is 750 at QP 0 and about 75 at QP 51.
    umhex_median_threshold[bt] = int(q * s * float(median[bt - 1]));
    umhex_big_hexagon_threshold[bt] = int(q * s * float(big[bt - 1]));
    umhex_ref0_threshold[bt] = int(q * s * float(ref0[bt - 1]));
    umhex_dsr_threshold[bt] = int(q * s * float(dsr[bt - 1]));
  }
}

// Each column has one flag, overwritten as macroblocks are coded. In raster order the entries at c
// and c + 1 still describe the row above, while c - 1 already describes the left neighbour. At the
// left edge only the macroblock above is consulted, and in the top row only the left one.
void umhex_check_intra_neighbours() {
  if (img->slice_type == I_SLICE)
    return;
  const int c = img->mb_pel_x / 16;
  if (img->mb_pel_x == 0 && img->mb_pel_y == 0)
    umhex_intra_neighbour = 0;
  else if (img->mb_pel_x == 0)
    umhex_intra_neighbour = umhex_flag_intra[0];
  else if (img->mb_pel_y == 0)
    umhex_intra_neighbour = umhex_flag_intra[c - 1];
  else
    umhex_intra_neighbour = umhex_flag_intra[c] || umhex_flag_intra[c - 1] || umhex_flag_intra[c + 1] ? 1 : 0;
}

void umhex_mark_intra_mb(int mode, int list0_refs) {
  const int c = img->mb_pel_x / 16;
  const bool intra = mode == I4MB || mode == I16MB;
  // Flags are recorded only once anchor_count is above zero, while the clearing below does not
  // depend on it.
  if (img->anchor_count > 0)
    umhex_flag_intra[c] = intra ? 1 : 0;
  if (img->slice_type == I_SLICE || !intra)
    return;
  // An intra macroblock has no meaningful motion cost, so its entries are zeroed, and later
  // searches that read them get a prediction of 0 rather than a stale cost.
  for (int bt = 0; bt < 9; ++bt)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int row = img->mb_pel_y / 4 + j, col = img->mb_pel_x / 4 + i;
        if (row < cost_rows && col < cost_cols)
          umhex_l0_cost[bt][row][col] = umhex_l1_cost[bt][row][col] = 0;
        for (int r = 0; r < imin(list0_refs, ref_cost_refs); ++r)
          umhex_ref_cost[r][bt][j][i] = 0;
      }
}

void umhex_set_mv_predictors(MacroblockRecord *mb, short pred[2], int8_t **ref_idx, short ***mv, int ref,
                             int list, int bx, int by, int width, int height, int *search_range) {
  predict_block_mv(mb, pred, ref_idx, mv, ref, bx, by, width, height);
  // The vector predictor is needed in each case, but the neighbour costs only serve the dynamic
  // range and the bi-predictive search.
  if (!input->UMHexDSR && !input->BiPredMotionEstimation)
    return;
  const int x = 4 * bx, y = 4 * by;
  NeighbourPosition n[3];
  neighbour_block_luma(mb, x - 1, y, &n[0]);
  neighbour_block_luma(mb, x, y - 1, &n[1]);
  neighbour_block_luma(mb, x + width, y - 1, &n[2]);
  bool c_uncoded = false;
  // Finds blocks whose above-right neighbour comes later in coding order: the lower 16x8 half,
  // blocks ending at x = 8 in rows 4 and 12, and blocks below the top row ending at the right
  // macroblock edge.
  if (y > 0)
    c_uncoded = x < 8 ? (y == 8 && width == 16) || (y != 8 && x + width == 8) : x + width == 16;
  // Uses the above-left position instead, so the costs come from the same kind of neighbour as the
  // vector prediction.
  if (!n[2].available || c_uncoded)
    neighbour_block_luma(mb, x - 1, y - 1, &n[2]);
  int ***map = list == 0 ? umhex_l0_cost : umhex_l1_cost;
  // The bi-predictive maps may not have been allocated, which is why map is tested for null below.
  if (umhex_bipred_marker)
    map = list == 0 ? umhex_bipred_l0_cost : umhex_bipred_l1_cost;
  const int bt = iclip3(0, 8, umhex_block_type);
  for (int k = 0; k < 3; ++k)
    umhex_neighbour_sad[k] =
        n[k].available && map != nullptr && n[k].abs_y < cost_rows && n[k].abs_x < cost_cols
            ? map[bt][n[k].abs_y][n[k].abs_x]
            : 0;
  if (!input->UMHexDSR)
    return;
  const int full = input->SearchRange;
  const int available = n[0].available + n[1].available + n[2].available;
  int ranges[2];
  for (int c = 0; c < 2; ++c) {
    // With fewer than two neighbours there is too little evidence to narrow the search.
    if (available < 2) {
      ranges[c] = full;
      continue;
    }
    int m = 0, t = 0;
    for (const auto &p : n) {
      const int v = p.available ? iabs(int(mv[p.abs_y][p.abs_x][c])) : 0;
      m = imax(m, v);
      t += v;
    }
    // Small neighbouring vectors give a small start range. For a full range of 16, a sum of 0
    // gives 2, a sum below 4 gives 3, and a larger sum gives 4.
    int r = t == 0 ? (full + 4) >> 3 : (t < 4 ? (3 * full + 8) >> 4 : (full + 2) >> 2);
    // Widened to twice the largest neighbouring component but never past the full range: with a
    // full range of 16, m = 5 raises 4 to 10.
    r = imin(imax(r, 2 * m), full);
    const int worst = imax(umhex_neighbour_sad[0], imax(umhex_neighbour_sad[1], umhex_neighbour_sad[2]));
    // A neighbour that matched badly suggests that its vector is a poor guide, so the range goes
    // back to full.
    if (worst > umhex_dsr_threshold[iclip3(0, 7, umhex_block_type)])
      r = full;
    ranges[c] = r;
  }
  int range = imax(ranges[0], ranges[1]);
  if (input->RestrictSearchRange == 1) {
    // Halves the range for references after the first.
    range /= imin(ref, 1) + 1;
  } else if (input->RestrictSearchRange == 0) {
    const int sbt = input->block_type_by_size[width / 4 - 1][height / 4 - 1];
    // Also halves it for block types above 1: a range of 16 at reference 1 and type 4 becomes 16 /
    // (2 * 2) = 4.
    range /= (imin(ref, 1) + 1) * imin(sbt, 2);
  }
  *search_range = range;
}

int umhex_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                         int *mv_x, int *mv_y, int range, int min_cost, int lambda) {
  const int weighted = setup_uni_reference(list, ref);
  HexSearch s{};
  // The range is cut to what the visited map can hold, since candidates are marked relative to the
  // centre.
  s.init(orig, bt, px, py, *mv_x, *mv_y, imin(range, (visited_side - 1) / 2), lambda, pred,
         (weighted ? me_dist_uni_wp : me_dist_uni)[0]);
  begin_visits(s, min_cost);

  centre_and_cross(s, min_cost, px, py);
  const int col = iclip3(0, cost_cols - 1, px / 4);
  // Stops after the centre and cross if the cost is already low, or if a later frame reference is
  // no good while an earlier one already has a very low cost.
  const bool early = s.best < umhex_median_threshold[bt] ||
                     (ref > 0 && img->structure == FRAME && s.best > umhex_median_threshold[bt] &&
                      umhex_best_cost[bt - 1][col] < umhex_ref0_threshold[bt]);
  const int bx = (px - img->org_pel_x) / 4, by = (py - img->org_pel_y) / 4;
  if (!early) {
    umhex_setup_uplayer_predictor(ref, list, bx, by, bt);
    // The predictors are in quarter samples, and the division truncates them to full samples.
    if (bt > 1)
      s.cand(px + umhex_uplayer_mv[0] / 4, py + umhex_uplayer_mv[1] / 4);
    if (umhex_ref_mv_valid)
      s.cand(px + umhex_ref_mv[0] / 4, py + umhex_ref_mv[1] / 4);
    s.around_best(kCross);
    umhex_stages(s, bt, umhex_pred_sad, bt < 7);
  }

  // Cost bookkeeping.
  const int cost = clamp_int(s.best);
  const int w4 = s.w / 4, h4 = s.h / 4;
  // The cost of the whole block is written to each 4x4 cell it covers, so a neighbour or smaller
  // block can look it up from any of them.
  for (int j = 0; j < h4; ++j)
    for (int k = 0; k < w4; ++k) {
      const int row = iclip3(0, cost_rows - 1, img->mb_pel_y / 4 + by + j);
      const int cc = iclip3(0, cost_cols - 1, img->mb_pel_x / 4 + bx + k);
      if (list == 0) {
        // The mask keeps the indices within the 4x4 cells of one macroblock.
        if (ref < ref_cost_refs)
          umhex_ref_cost[ref][bt][(by + j) & 3][(bx + k) & 3] = cost;
        if (ref == 0)
          umhex_l0_cost[bt][row][cc] = cost;
      } else {
        umhex_l1_cost[bt][row][cc] = cost;
      }
    }
  // Reference 0 overwrites whatever an earlier block left in this column, so references have to be
  // searched in rising order.
  if (ref == 0 || cost < umhex_best_cost[bt - 1][col])
    umhex_best_cost[bt - 1][col] = cost;
  *mv_x = s.bx - px, *mv_y = s.by - py;
  return cost;
}

int hex_cross_refinement(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                         int *mv_x, int *mv_y, int min_cost, int lambda, const HexCrossRefinement &how) {
  const int weighted = setup_uni_reference(list, ref);
  const MeDistortionFn dist = (weighted ? me_dist_uni_wp : me_dist_uni)[2];
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int vx = *mv_x, vy = *mv_y;
  // Converts to quarter samples with the same shift of 80 that cost_at applies to its candidates.
  const int ax = vx + 4 * px + 80, ay = vy + 4 * py + 80;
  me_ctx.ref_outside_flag = (1 < ax && ax < 4 * (me_ctx.me_ref_width - w + 40) - 1 && 1 < ay &&
                             ay < 4 * (me_ctx.me_ref_height - h + 40) - 1)
                                ? 0
                                : 1;
  std::memset(subpel_visited, 0, sizeof subpel_visited);
  // The fractional offset from the start to the predictor, with the sign of the difference: a
  // predictor of 13 and a start of 8 give 1, and 3 and 8 give -1.
  const int dx = (pred[0] - vx) % 4, dy = (pred[1] - vy) % 4;
  auto cost_at = [&](int x, int y, int64_t limit) {
    const int64_t mvc = mv_cost(lambda, x - pred[0], y - pred[1]);
    return mvc + dist(orig, h, w, distortion_budget(limit, mvc), x + 4 * px + 80, y + 4 * py + 80);
  };
  auto mark = [&](int x, int y) -> uint8_t & { return subpel_visited[y - vy + 3][x - vx + 3]; };
  // When half-sample cost reuse is on, min_cost must be the cost of the start vector itself, since
  // it is not measured again.
  int64_t best = subpel_cost_reuse_hp ? int64_t(min_cost) : cost_at(vx, vy, min_cost);
  int bx = vx, by = vy;
  mark(vx, vy) = 1;
  auto done = [&]() {
    *mv_x = bx, *mv_y = by;
    return clamp_int(best);
  };
  // Ends without any refinement when the start is zero, predictor and parent have no fractional
  // part, and the cost is already below the skip threshold.
  if (how.uplayer != nullptr && vx == 0 && vy == 0 && dx == 0 && dy == 0 && (how.uplayer[0] - vx) % 4 == 0 &&
      (how.uplayer[1] - vy) % 4 == 0 && best < how.skip_threshold)
    return done();
  // Measures an unmarked point within 3 quarter samples of v; true when the refinement ends at once.
  auto try_at = [&](int x, int y) {
    // The distance test has to come first, since mark would index outside the 7x7 map for a
    // farther point.
    if (iabs(x - vx) > 3 || iabs(y - vy) > 3 || mark(x, y))
      return false;
    mark(x, y) = 1;
    const int64_t c = cost_at(x, y, best);
    if (c < best)
      best = c, bx = x, by = y;
    return best < how.stop_threshold;
  };
  // The predictor's fractional position is tried before the pattern, as it is often close to the
  // final vector.
  if ((dx != 0 || dy != 0) && try_at(vx + dx, vy + dy))
    return done();
  // Each round measures the four neighbours of the best point so far, and the search ends after a
  // round without improvement.
  for (int round = 0; round < 3; ++round) {
    const int x0 = bx, y0 = by;
    for (int k = 0; k < 4; ++k)
      if (try_at(x0 + how.points[k][0], y0 + how.points[k][1]))
        return done();
    if (bx == x0 && by == y0)
      break;
  }
  return done();
}

int umhex_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                        int *mv_x, int *mv_y, int min_cost, int lambda) {
  // The null parent turns the skip test off, and no cost is below INT_MIN, so the refinement runs
  // until its rounds are done.
  return hex_cross_refinement(orig, ref, list, px, py, bt, pred, mv_x, mv_y, min_cost, lambda,
                              {kCross, nullptr, 0, INT_MIN});
}

int umhex_bipred_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                                const short pred[2], const short pred2[2], int *mv_x, int *mv_y, int fixed_x,
                                int fixed_y, int range, int min_cost, int lambda) {
  setup_bi_reference(list, ref, 0);
  me_ctx.me_dist_bi_current = img->weighted_bipred_idc ? me_sad_bi_weighted : me_sad_bi;
  HexSearch s{};
  s.init(orig, bt, px, py, *mv_x, *mv_y, imin(range, (visited_side - 1) / 2), lambda, pred2, nullptr);
  s.hold(fixed_x, fixed_y, pred);
  begin_visits(s, min_cost);
  // The centre gets an unlimited budget here, although its cost must still beat min_cost to be
  // taken.
  centre_and_cross(s, INT_MAX, px, py);
  const int bx = (px - img->org_pel_x) / 4, by = (py - img->org_pel_y) / 4;
  if (s.best >= umhex_median_threshold[bt]) {
    // The lowest neighbour cost is the prediction. One missing neighbour makes it 0, which
    // disables the convergence tests.
    const int S = imin(umhex_neighbour_sad[0], imin(umhex_neighbour_sad[1], umhex_neighbour_sad[2]));
    if (list == 0) {
      const int nb = input->NumberBFrames;
      const int k = pictures_by_type[B_SLICE] % (nb + 1);
      // For list 0, the vector stored for list 1 at reference 0 is reversed and scaled by the B
      // picture's position, giving one more candidate.
      const short *v = img->bipred_mvs_b[by][bx][1][0][bt];
      for (int c = 0; c < 2; ++c)
        umhex_ref_mv[c] = int(-(double(k) * v[c]) / double(nb - k + 1));
      s.cand(px + umhex_ref_mv[0] / 4, py + umhex_ref_mv[1] / 4);
    }
    s.around_best(kCross);
    umhex_stages(s, bt, S, true);
  }
  const int cost = clamp_int(s.best);
  int ***map = list == 0 ? umhex_bipred_l0_cost : umhex_bipred_l1_cost;
  // Stored apart from the one-list costs, because the two kinds of cost are not comparable.
  if (map != nullptr)
    for (int j = 0; j < s.h / 4; ++j)
      for (int k = 0; k < s.w / 4; ++k)
        map[bt][iclip3(0, cost_rows - 1, img->mb_pel_y / 4 + by + j)]
           [iclip3(0, cost_cols - 1, img->mb_pel_x / 4 + bx + k)] = cost;
  *mv_x = s.bx - px, *mv_y = s.by - py;
  return cost;
}

} // namespace quelvo
