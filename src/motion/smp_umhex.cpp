// Simplified UMHEX search: thresholds, the integer searches and the two sub-sample refinements.
#include "motion/smp_umhex.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "configfile.h"
#include "control/errors.h"
#include "motion/distortion.h"
#include "motion/full_search.h"
#include "motion/me_module.h"
#include "motion/umhex.h"

namespace quelvo {

// Finds block motion by measuring a few fixed patterns and widening them only while the cost stays
// above thresholds. Both integer searches prepare a HexSearch and run smp_stages on it, and two
// further functions refine a vector to sub-sample precision. The thresholds are zero until
// init_smp_umhex_thresholds runs. smp_umhex_block_setup must load the parent block's vector before
// a block of type 2 to 7 is searched, as it is passed through shared state.
uint16_t smp_cross_threshold_16x16 = 0;
uint16_t smp_cross_threshold = 0;
uint16_t smp_converge_threshold = 0;
uint16_t smp_subpel_skip_threshold = 0;
uint16_t smp_subpel_stop_threshold = 0;
// Right shift per block type. A converge threshold of 1000 stays 1000 for type 1 and becomes 250
// for type 4 and 125 for type 5.
const int smp_threshold_shift[8] = {0, 0, 1, 1, 2, 3, 3, 1};
short smp_umhex_uplayer_mv[2] = {0, 0};
uint8_t *smp_umhex_flag_intra = nullptr;

namespace {

constexpr int kDiamond[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
constexpr int kHexagon[6][2] = {{-2, 0}, {2, 0}, {-1, -2}, {1, 2}, {-1, 2}, {1, -2}};
// Multiplied by the ring number in smp_stages, so ring 2 reaches 8 samples sideways.
constexpr int kBigHexagon[16][2] = {{-4, 0},  {4, 0}, {0, -4}, {0, 4},  {-4, -1}, {4, 1}, {-4, 1}, {4, -1},
                                    {-4, -2}, {4, 2}, {-4, 2}, {4, -2}, {-2, -3}, {2, 3}, {-2, 3}, {2, -3}};

inline int scaled(int threshold, int bt) { return threshold >> smp_threshold_shift[bt]; }
inline int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

// Steps 4 to 7 of the integer search. k scales the cost in the threshold tests (1 for the one-list
// search; the bi-predictive search compares 8 or 4 times its cost).
void smp_stages(HexSearch &s, int px, int py, int bt, bool bi) {
  const int CT = scaled(smp_converge_threshold, bt);
  const int R = s.R;
  // A bi-predictive cost of 130 counts as 1040 and misses a threshold of 1000, which a one-list
  // cost of 130 meets.
  const int64_t conv_cost = bi ? 8 * s.best : s.best;
  if (conv_cost < CT) {
    s.around_best(kDiamond);
  } else {
    s.around_best(kDiamond);
    const int64_t c4 = bi ? 4 * s.best : s.best;
    // Tested on the cost after the diamond. With the initial values, 800 decides for type 1, while
    // type 4 needs more than 7000 >> 2 = 1750.
    if ((bt == 1 && c4 > smp_cross_threshold_16x16) || c4 > scaled(smp_cross_threshold, bt)) {
      // The cross origin is fixed here because cand may move the best point during the loop.
      const int x0 = s.bx, y0 = s.by;
      // Odd distances only: R = 16 gives 1, 3 and so on up to 15 on both axes, and R = 1 gives
      // none.
      for (int d = 1; d <= 2 * (R / 2) - 1; d += 2) {
        s.cand(x0 + d, y0);
        s.cand(x0 - d, y0);
        s.cand(x0, y0 + d);
        s.cand(x0, y0 - d);
      }
      s.around_best(kHexagon);
      const int gx = s.bx, gy = s.by;
      // R = 16 gives four rings, and a range below 4 gives none.
      for (int i = 1; i <= R / 4; ++i)
        for (const auto &p : kBigHexagon)
          s.cand(gx + i * p[0], gy + i * p[1]);
    }
  }
  // The parent vector is in quarter samples and is truncated to full samples. Type 1 has no
  // parent.
  if (!bi && bt > 1)
    s.cand(px + smp_umhex_uplayer_mv[0] / 4, py + smp_umhex_uplayer_mv[1] / 4);
  // Tries zero motion unless the search already started there.
  if (s.cx != px || s.cy != py) {
    s.cand(px, py);
    s.around_best(kDiamond);
  }
  // A cost still at or above the threshold earns the repeated patterns. The bi-predictive cost is
  // scaled by 4 here, not by 8 as in the first test.
  const bool extend = bi ? !(4 * s.best < CT) : s.best >= CT;
  if (extend) {
    s.extended(kHexagon);
    s.extended(kDiamond);
  } else {
    s.around_best(kDiamond);
  }
}

} // namespace

void init_smp_umhex_thresholds() {
  smp_cross_threshold_16x16 = 800;
  smp_cross_threshold = 7000;
  smp_converge_threshold = 1000;
  smp_subpel_skip_threshold = 1000;
  smp_subpel_stop_threshold = 400;
}

int smpUMHEX_get_mem() {
  // One flag per macroblock column plus one, so a width of 176 gives 12. The count is also the
  // number of bytes returned.
  const int n = img->luma_width / 16 + 1;
  smp_umhex_flag_intra = static_cast<uint8_t *>(std::calloc(size_t(n), 1));
  if (smp_umhex_flag_intra == nullptr)
    report_alloc_failure("smpUMHEX_get_mem: smpUMHEX_flag_intra");
  return n;
}

void release_smp_umhex_memory() {
  std::free(smp_umhex_flag_intra);
  smp_umhex_flag_intra = nullptr;
}

void smp_umhex_block_setup(int ref, int list, int by, int bx, int bt, short ******searched_mvs) {
  // Other types leave the previous vector in place.
  if (bt < 2 || bt > 7)
    return;
  const short *v = searched_mvs[by][bx][list][ref][umhex_parent_type[bt]];
  smp_umhex_uplayer_mv[0] = v[0];
  smp_umhex_uplayer_mv[1] = v[1];
}

int smp_umhex_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                             const short pred[2], int *mv_x, int *mv_y, int range, int min_cost, int lambda) {
  const int weighted = setup_uni_reference(list, ref);
  HexSearch s{};
  s.init(orig, bt, px, py, *mv_x, *mv_y, range, lambda, pred, (weighted ? me_dist_uni_wp : me_dist_uni)[0]);
  // The centre becomes the best point even if it costs more than min_cost, so the result is a
  // measured position.
  s.best = s.motion_cost(s.cx, s.cy) +
           s.distortion(s.cx, s.cy, distortion_budget(min_cost, s.motion_cost(s.cx, s.cy)));
  if (pred[0] != 0 || pred[1] != 0)
    s.cand(px, py);
  smp_stages(s, px, py, bt, false);
  *mv_x = s.bx - px, *mv_y = s.by - py;
  return clamp_int(s.best);
}

int smp_umhex_bipred_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                                    const short pred[2], const short pred2[2], int *mv_x, int *mv_y,
                                    int fixed_x, int fixed_y, int range, int /*min_cost*/, int lambda) {
  setup_bi_reference(list, ref, 0);
  me_ctx.me_dist_bi_current = img->weighted_bipred_idc ? me_sad_bi_weighted : me_sad_bi;
  HexSearch s{};
  s.init(orig, bt, px, py, *mv_x, *mv_y, range, lambda, pred2, nullptr);
  // hold must follow init, which clears the fixed-vector state. Here pred2 belongs to the moving
  // vector and pred to the fixed one.
  s.hold(fixed_x, fixed_y, pred);
  s.best = s.motion_cost(s.cx, s.cy) + s.distortion(s.cx, s.cy, INT_MAX);
  if (pred[0] != 0 || pred[1] != 0 || pred2[0] != 0 || pred2[1] != 0)
    s.cand(px, py);
  smp_stages(s, px, py, bt, true);
  *mv_x = s.bx - px, *mv_y = s.by - py;
  return clamp_int(s.best);
}

int smp_umhex_subpel_search_large(const imgpel *orig, int ref, int list, int px, int py, int bt,
                                  const short pred[2], int *mv_x, int *mv_y, int n_half, int n_quarter,
                                  int min_cost, int lambda) {
  const int weighted = setup_uni_reference(list, ref);
  const MeDistortionFn dist = (weighted ? me_dist_uni_wp : me_dist_uni)[2];
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int w4 = 4 * (me_ctx.me_ref_width - w), h4 = 4 * (me_ctx.me_ref_height - h);
  const int stop = scaled(smp_subpel_stop_threshold, bt);
  // Zero motion of a 16x16 block on reference 0 gets a discount of 16 bits times lambda in the
  // half-sample stage.
  const bool bonus = input->RDOptimization == 0 && img->slice_type != B_SLICE && ref == 0 && bt == 1 &&
                     *mv_x == 0 && *mv_y == 0;
  n_half = imin(n_half, spiral_search_count);
  n_quarter = imin(n_quarter, spiral_search_count);
  int64_t best = min_cost;

  // One spiral stage around the vector; returns the best index.
  auto stage = [&](const short *sx, const short *sy, int first, int count, int lo, int hi_x, int hi_y,
                   bool with_bonus) {
    // Positions are in quarter samples, shifted by 80, which is 20 full samples.
    const int cx = *mv_x + 4 * px + 80, cy = *mv_y + 4 * py + 80;
    me_ctx.ref_outside_flag = (cx < lo || cy < lo || cx >= hi_x || cy >= hi_y) ? 1 : 0;
    // Stays 0 when nothing improves, so entry 0 of the spiral is added below.
    int best_k = 0;
    for (int k = first; k < count; ++k) {
      const int dx = sx[k], dy = sy[k];
      const int64_t mvc = mv_cost(lambda, *mv_x + dx - pred[0], *mv_y + dy - pred[1]);
      // The vector cost alone already reaches the best, so the distortion need not be measured.
      if (mvc >= best)
        continue;
      int64_t cost = mvc + dist(orig, h, w, distortion_budget(best, mvc), cx + dx, cy + dy);
      if (k == 0 && with_bonus)
        cost -= (int64_t(lambda) * 16) >> 16;
      if (cost < best) {
        best = cost;
        best_k = k;
      }
      if (best < stop)
        break;
    }
    *mv_x += sx[best_k];
    *mv_y += sy[best_k];
  };
  // A reuse flag of 1 starts at index 1, since min_cost already stands for index 0.
  stage(spiral_hpel_search_x, spiral_hpel_search_y, subpel_cost_reuse_hp, imax(n_half, 1), 2, w4 + 159,
        h4 + 159, bonus);
  const bool skip_quarter = *mv_x == 0 && *mv_y == 0 && pred[0] == 0 && pred[1] == 0 &&
                            best < scaled(smp_subpel_skip_threshold, bt);
  if (!skip_quarter) {
    // Without cost reuse the centre is measured again, so the earlier cost must not compete with
    // it.
    if (subpel_cost_reuse_qp != 1)
      best = INT_MAX;
    stage(spiral_search_x, spiral_search_y, subpel_cost_reuse_qp, n_quarter, 1, w4 + 160, h4 + 160, false);
  }
  return clamp_int(best);
}

int smp_umhex_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                            const short pred[2], int *mv_x, int *mv_y, int min_cost, int lambda) {
  // For type 4 the initial thresholds become 250 for skipping and 100 for stopping.
  return hex_cross_refinement(orig, ref, list, px, py, bt, pred, mv_x, mv_y, min_cost, lambda,
                              {kDiamond, smp_umhex_uplayer_mv, scaled(smp_subpel_skip_threshold, bt),
                               scaled(smp_subpel_stop_threshold, bt)});
}

} // namespace quelvo
