// Full integer search, spiral sub-sample refinement and the bi-predictive search of one vector.
#include "motion/full_search.h"

#include <climits>
#include <cstdint>

#include "configfile.h"
#include "macroblock/macroblock.h"
#include "motion/me_module.h"
#include "picture/weighted_prediction.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

inline int list_offset_of_current_mb() {
  return img->mb_data != nullptr ? img->mb_data[img->mb_addr].list_offset : 0;
}

// Sent offsets are at 8-bit precision; the prediction scales them to the sample depth.
inline int offset_scale(int component) {
  // Any non-zero component means chroma, whose depth may differ from luma. At 10 bits the factor
  // is 1 << 2 = 4, so a sent offset of -3 becomes -12; at 8 bits it is 1.
  return 1 << ((component == 0 ? img->BitDepthY : img->BitDepthC) - 8);
}

inline int weighted_search() {
  const int p_like = img->slice_type == P_SLICE || img->slice_type == SP_SLICE;
  const int w =
      (img->weighted_pred_flag && p_like) || (img->weighted_bipred_idc && img->slice_type == B_SLICE);
  return w && input->UseWeightedReferenceME ? 1 : 0;
}

// (lambda * 16) >> 16: the zero-vector bonus of a stage.
inline int64_t zero_bonus(int lambda) { return (int64_t(lambda) * 16) >> 16; }

inline int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : int(v)); }

} // namespace

// The spiral tables hold whole square rings from the centre outwards, so the first (2 * range +
// 1)^2 entries are exactly the window: 9 for range 1, 1089 for range 16. A negative range counts
// as 0 and gives the centre alone. The cap keeps a larger range inside the tables.
int spiral_positions(int range) {
  const int64_t side = 2 * int64_t(imax(range, 0)) + 1;
  const int64_t n = side * side;
  return n > spiral_search_count ? spiral_search_count : int(n);
}

// The distortion routines take no reference argument and read it from me_ctx, so both
// single-reference searches call this first. setup_bi_reference overwrites the same size and
// clipping fields, so values left by an earlier search cannot be relied on.
int setup_uni_reference(int list, int ref) {
  const int lo = list_offset_of_current_mb();
  StorablePictureRecord *p = listX[list + lo][ref];
  me_ctx.me_ref_luma = p->cur_plane_sub_pel;
  me_ctx.quarter_phases_averaged = 1;
  me_ctx.me_ref_width = short(p->luma_width);
  me_ctx.me_ref_height = short(p->luma_height);
  me_ctx.ref_max_x = p->luma_clip_x;
  me_ctx.ref_max_y = p->luma_clip_y;
  const int weighted = weighted_search();
  if (weighted) {
    me_ctx.me_wp_weight = pred_weight[list + lo][ref][0];
    me_ctx.me_wp_offset = pred_offset[list + lo][ref][0] * offset_scale(0);
  }
  if (me_ctx.chroma_me_on) {
    me_ctx.me_ref_chroma[0] = p->imgUV_sub[0];
    me_ctx.me_ref_chroma[1] = p->imgUV_sub[1];
    me_ctx.ref_max_x_cr = p->chroma_clip_x;
    me_ctx.ref_max_y_cr = p->chroma_clip_y;
    if (weighted) {
      for (int c = 0; c < 2; ++c) {
        me_ctx.me_wp_weight_chroma[c] = pred_weight[list + lo][ref][c + 1];
        me_ctx.me_wp_offset_chroma[c] = pred_offset[list + lo][ref][c + 1] * offset_scale(1);
      }
    }
  }
  return weighted;
}

// The searched side is entry 0 of the opposite list, whatever ref is. Picture size and clipping
// limits come from the fixed reference and serve for both. Call it before reading
// me_dist_bi_current, and again whenever the stage changes.
void setup_bi_reference(int list, int ref, int stage) {
  const int lo = list_offset_of_current_mb();
  const int other = list ^ 1;
  StorablePictureRecord *f = listX[list + lo][ref];
  StorablePictureRecord *s = listX[other + lo][0];
  me_ctx.bi_fixed_luma = f->cur_plane_sub_pel;
  me_ctx.bi_searched_luma = s->cur_plane_sub_pel;
  me_ctx.me_ref_width = short(f->luma_width);
  me_ctx.me_ref_height = short(f->luma_height);
  me_ctx.ref_max_x = f->luma_clip_x;
  me_ctx.ref_max_y = f->luma_clip_y;
  if (me_ctx.chroma_me_on) {
    for (int c = 0; c < 2; ++c) {
      me_ctx.bi_fixed_chroma[c] = f->imgUV_sub[c];
      me_ctx.bi_searched_chroma[c] = s->imgUV_sub[c];
    }
    me_ctx.ref_max_x_cr = f->chroma_clip_x;
    me_ctx.ref_max_y_cr = f->chroma_clip_y;
  }
  if (img->weighted_bipred_idc == 0) { // the slice's copy of the picture parameter set's value
    // Two equal weights of 1.0 in the denominator's fixed point (a denominator of 5 gives 32) and
    // zero offsets describe the plain average.
    me_ctx.bi_fixed_weight = me_ctx.bi_searched_weight = short(1 << luma_log_weight_denom);
    me_ctx.bi_offset = 0;
    for (int c = 0; c < 2; ++c) {
      me_ctx.bi_fixed_weight_chroma[c] = me_ctx.bi_searched_weight_chroma[c] =
          short(1 << chroma_log_weight_denom);
      me_ctx.bi_offset_chroma[c] = 0;
    }
    me_ctx.me_dist_bi_current = me_dist_bi[stage];
    return;
  }
  // Weights of the pair (list-0 reference, list-1 reference).
  const int r0 = list == 0 ? ref : 0, r1 = list == 0 ? 0 : ref;
  // Rounded mean of both references' offsets after scaling to the sample depth: 3 and 4 at 10 bits
  // give (12 + 16 + 1) >> 1 = 14. c is 0 for luma, 1 or 2 for chroma.
  auto offset = [&](int c) {
    const int k = offset_scale(c);
    return short((k * pred_offset[list + lo][ref][c] + k * pred_offset[other + lo][0][c] + 1) >> 1);
  };
  // The list-0 entry is always the second index and the list-1 entry the third, whichever list is
  // held fixed; only the leading index tells whose weight is read.
  me_ctx.bi_fixed_weight = short(bipred_weight[list + lo][r0][r1][0]);
  me_ctx.bi_searched_weight = short(bipred_weight[other + lo][r0][r1][0]);
  me_ctx.bi_offset = offset(0);
  for (int c = 0; c < 2; ++c) {
    me_ctx.bi_fixed_weight_chroma[c] = short(bipred_weight[list + lo][r0][r1][c + 1]);
    me_ctx.bi_searched_weight_chroma[c] = short(bipred_weight[other + lo][r0][r1][c + 1]);
    me_ctx.bi_offset_chroma[c] = offset(c + 1);
  }
  me_ctx.me_dist_bi_current = me_dist_bi_wp[stage];
}

int full_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred_x, int pred_y,
                        int *mv_x, int *mv_y, int range, int min_cost, int lambda) {
  // The setup call inside this expression must run before window_outside, which reads the picture
  // size it stores. Entry 0 is the full-sample routine.
  const MeDistortionFn dist = (setup_uni_reference(list, ref) ? me_dist_uni_wp : me_dist_uni)[0];
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int cx = px + *mv_x, cy = py + *mv_y;
  me_ctx.ref_outside_flag = window_outside(cx, cy, w, h, range);
  const bool bonus = bt == 1 && input->RDOptimization == 0 && img->slice_type != B_SLICE && ref == 0;
  // Equals the rate cost of 16 bits: a lambda of 163840 (2.5 in 16.16) gives 40. It is granted at
  // the zero vector, which need not be the window centre.
  const int64_t bonus_cost = zero_bonus(lambda);

  // If nothing beats min_cost, best_i stays 0, whose spiral offset is (0, 0): the vector is left
  // as it came and min_cost is returned.
  int64_t best = min_cost;
  int best_i = 0;
  const int n = spiral_positions(range);
  for (int i = 0; i < n; ++i) {
    const int x = cx + spiral_search_x[i], y = cy + spiral_search_y[i];
    // Vectors are full-sample here and predictors quarter-sample, hence the factor 4: with px 16,
    // x 19 and pred_x 10 the coded difference is 4 * 3 - 10 = 2.
    int64_t cost = mv_cost(lambda, 4 * (x - px) - pred_x, 4 * (y - py) - pred_y);
    if (bonus && x == px && y == py)
      cost -= bonus_cost;
    // The motion cost alone can rule a candidate out before its distortion is computed. The strict
    // comparison keeps the earlier position on a tie, so a farther ring never replaces a nearer
    // one at equal cost.
    if (cost < best) {
      cost += dist(orig, h, w, distortion_budget(best, cost), 4 * x + 80, 4 * y + 80);
      if (cost < best) {
        best = cost;
        best_i = i;
      }
    }
  }
  *mv_x += spiral_search_x[best_i];
  *mv_y += spiral_search_y[best_i];
  return clamp_int(best);
}

// Unlike full_integer_search, this takes and returns the vector in quarter samples. It moves first
// in steps of two, then in steps of one around the first stage's winner, each stage with its own
// lambda and distortion routine.
int spiral_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred_x,
                         int pred_y, int *mv_x, int *mv_y, int n_half, int n_quarter, int min_cost,
                         const int *me_lambda_fp) {
  const int weighted = setup_uni_reference(list, ref);
  const MeDistortionFn *table = weighted ? me_dist_uni_wp : me_dist_uni;
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int w4 = 4 * (me_ctx.me_ref_width - w), h4 = 4 * (me_ctx.me_ref_height - h);
  const bool bonus = input->RDOptimization == 0 && img->slice_type != B_SLICE && ref == 0 && bt == 1 &&
                     *mv_x == 0 && *mv_y == 0;
  n_half = imin(n_half, spiral_search_count);
  n_quarter = imin(n_quarter, spiral_search_count);

  // Half-sample stage.
  int cx = *mv_x + 80 + 4 * px, cy = *mv_y + 80 + 4 * py;
  // The margin of 2 is the step of the first ring: centres from 2 to w4 + 158 keep its candidates
  // within 0 to w4 + 160, which is 20 samples past the picture on either side.
  me_ctx.ref_outside_flag = (2 <= cx && cx < w4 + 159 && 2 <= cy && cy < h4 + 159) ? 0 : 1;
  int64_t best = min_cost;
  int best_i = 0;
  // With reuse on, index 0 is skipped because min_cost stands for the centre's cost; with it off,
  // the centre is measured by this stage's routine.
  for (int i = subpel_cost_reuse_hp; i < n_half; ++i) {
    const int dx = spiral_hpel_search_x[i], dy = spiral_hpel_search_y[i];
    int64_t cost = mv_cost(me_lambda_fp[1], *mv_x + dx - pred_x, *mv_y + dy - pred_y);
    if (cost < best) {
      cost += table[1](orig, h, w, distortion_budget(best, cost), cx + dx, cy + dy);
      if (i == 0 && bonus)
        cost -= zero_bonus(me_lambda_fp[1]);
      if (cost < best) {
        best = cost;
        best_i = i;
      }
    }
  }
  *mv_x += spiral_hpel_search_x[best_i];
  *mv_y += spiral_hpel_search_y[best_i];

  // Quarter-sample stage around the new vector.
  if (subpel_cost_reuse_qp == 0)
    best = INT_MAX;
  cx = *mv_x + 80 + 4 * px, cy = *mv_y + 80 + 4 * py;
  // Steps are single quarter samples now, so a margin of 1 covers the first ring. The flag is
  // formed anew because the centre may have moved.
  me_ctx.ref_outside_flag = (1 <= cx && cx < w4 + 160 && 1 <= cy && cy < h4 + 160) ? 0 : 1;
  best_i = 0;
  for (int i = subpel_cost_reuse_qp; i < n_quarter; ++i) {
    const int dx = spiral_search_x[i], dy = spiral_search_y[i];
    int64_t cost = mv_cost(me_lambda_fp[2], *mv_x + dx - pred_x, *mv_y + dy - pred_y);
    if (cost < best) {
      cost += table[2](orig, h, w, distortion_budget(best, cost), cx + dx, cy + dy);
      if (cost < best) {
        best = cost;
        best_i = i;
      }
    }
  }
  *mv_x += spiral_search_x[best_i];
  *mv_y += spiral_search_y[best_i];
  return clamp_int(best);
}

// Moves the vector into entry 0 of the opposite list while (fixed_x, fixed_y), into entry ref of
// list, is held. pred_x and pred_y belong to the held vector, pred2_x and pred2_y to the moving
// one; both vectors are in full samples.
int full_bipred_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred_x,
                               int pred_y, int pred2_x, int pred2_y, int *mv_x, int *mv_y, int fixed_x,
                               int fixed_y, int range, int min_cost, int lambda) {
  setup_bi_reference(list, ref, 0);
  const MeBiDistortionFn dist = me_ctx.me_dist_bi_current;
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int d = px + *mv_x, e = py + *mv_y;
  const int g = px + fixed_x, hh = py + fixed_y;
  me_ctx.bi_searched_outside_flag = window_outside(d, e, w, h, range);
  me_ctx.bi_fixed_outside_flag = window_outside(g, hh, w, h, range);
  // The held vector's cost is the same at every position.
  const int64_t fixed_cost = mv_cost(lambda, 4 * fixed_x - pred_x, 4 * fixed_y - pred_y);

  int64_t best = min_cost;
  int best_i = 0;
  const int n = spiral_positions(range);
  for (int i = 0; i < n; ++i) {
    const int x = d + spiral_search_x[i], y = e + spiral_search_y[i];
    int64_t cost = mv_cost(lambda, 4 * (x - px) - pred2_x, 4 * (y - py) - pred2_y) + fixed_cost;
    if (cost < best) {
      cost +=
          dist(orig, h, w, distortion_budget(best, cost), 4 * g + 80, 4 * hh + 80, 4 * x + 80, 4 * y + 80);
      if (cost < best) {
        best = cost;
        best_i = i;
      }
    }
  }
  *mv_x += spiral_search_x[best_i];
  *mv_y += spiral_search_y[best_i];
  return clamp_int(best);
}

// Here fixed_x and fixed_y are in quarter samples, like the moving vector, whereas
// full_bipred_integer_search takes both in full samples.
int spiral_bipred_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred2_x,
                                int pred2_y, int *mv_x, int *mv_y, int fixed_x, int fixed_y, int n_half,
                                int n_quarter, int min_cost, const int *me_lambda_fp) {
  setup_bi_reference(list, ref, 1);
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int w4 = 4 * (me_ctx.me_ref_width - w), h4 = 4 * (me_ctx.me_ref_height - h);
  const int fx = fixed_x + 80 + 4 * px, fy = fixed_y + 80 + 4 * py;
  n_half = imin(n_half, spiral_search_count);
  n_quarter = imin(n_quarter, spiral_search_count);
  auto outside = [](int x, int y, int lo, int hi_x, int hi_y) {
    return (lo <= x && x < hi_x && lo <= y && y < hi_y) ? 0 : 1;
  };

  int cx = *mv_x + 80 + 4 * px, cy = *mv_y + 80 + 4 * py;
  me_ctx.bi_searched_outside_flag = outside(cx, cy, 2, w4 + 159, h4 + 159);
  me_ctx.bi_fixed_outside_flag = outside(fx, fy, 2, w4 + 159, h4 + 159);
  MeBiDistortionFn dist = me_ctx.me_dist_bi_current;
  int64_t best = min_cost;
  int best_i = 0;
  for (int i = subpel_cost_reuse_hp; i < n_half; ++i) {
    const int dx = spiral_hpel_search_x[i], dy = spiral_hpel_search_y[i];
    int64_t cost = mv_cost(me_lambda_fp[1], *mv_x + dx - pred2_x, *mv_y + dy - pred2_y);
    if (cost < best) {
      cost += dist(orig, h, w, distortion_budget(best, cost), fx, fy, cx + dx, cy + dy);
      if (cost < best) {
        best = cost;
        best_i = i;
      }
    }
  }
  *mv_x += spiral_hpel_search_x[best_i];
  *mv_y += spiral_hpel_search_y[best_i];

  if (subpel_cost_reuse_qp == 0)
    best = INT_MAX;
  // Stage 2 puts the quarter-sample routine into me_dist_bi_current. The local copy must be
  // reloaded afterwards, or the half-sample routine would stay in use.
  setup_bi_reference(list, ref, 2);
  dist = me_ctx.me_dist_bi_current;
  cx = *mv_x + 80 + 4 * px, cy = *mv_y + 80 + 4 * py;
  me_ctx.bi_searched_outside_flag = outside(cx, cy, 1, w4 + 160, h4 + 160);
  // The held position has not changed, but the margin has: fx = 1 counts as outside in the
  // half-sample stage and as inside here.
  me_ctx.bi_fixed_outside_flag = outside(fx, fy, 1, w4 + 160, h4 + 160);
  best_i = 0;
  for (int i = subpel_cost_reuse_qp; i < n_quarter; ++i) {
    const int dx = spiral_search_x[i], dy = spiral_search_y[i];
    int64_t cost = mv_cost(me_lambda_fp[2], *mv_x + dx - pred2_x, *mv_y + dy - pred2_y);
    if (cost < best) {
      cost += dist(orig, h, w, distortion_budget(best, cost), fx, fy, cx + dx, cy + dy);
      if (cost < best) {
        best = cost;
        best_i = i;
      }
    }
  }
  *mv_x += spiral_search_x[best_i];
  *mv_y += spiral_search_y[best_i];
  return clamp_int(best);
}

} // namespace quelvo
