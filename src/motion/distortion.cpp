// Block distortion routines of the motion search. Every sum is kept in 64 bits and returned saturated
// at INT_MAX; budgets are clamped to [0, INT_MAX] before the early-exit tests.
#include "motion/distortion.h"
#include "control/global_records.h"

#include <climits>
#include <cstdlib>

#include "configfile.h"
#include "kernels/kernels.h"
#include "picture/weighted_prediction.h"
#include "refbuf/subsample.h"

namespace quelvo {
namespace {

// Measures how far a source block lies from its prediction for one candidate vector, as SAD, SSE
// or SATD. The exported me_ functions do no work themselves: they pick the template arguments, and
// block_metric or block_satd then fetches reference rows, forms the prediction and sums the
// kernels' results. Planes, outside flags and weights come from the shared me_ctx, so the search
// has to set these up before a call. Sums stop early against the caller's budget, so a result at
// or above the budget may be partial and serves only to reject the candidate.
enum class Pred { kUni, kWeighted, kBi, kBiWeighted };
enum class Metric { kSad, kSse };

constexpr int kCbOffset = 256; // Cb of the searched block inside orig
constexpr int kCrOffset = 512;

// A negative budget becomes 0, which makes the first test in block_metric succeed, since a sum of
// 0 already reaches it. The upper bound matches the largest value saturate can return.
inline int64_t clamp_budget(int64_t budget) { return budget < 0 ? 0 : (budget > INT_MAX ? INT_MAX : budget); }
inline int saturate(int64_t sum) { return sum > INT_MAX ? INT_MAX : int(sum); }

// sum + weight * plane without leaving 64 bits (weight >= 1 by the key table, plane >= 0).
inline int64_t add_weighted(int64_t sum, int64_t weight, int64_t plane) {
  // Dividing the remaining room by plane avoids forming a product that could overflow; the plane
  // != 0 test guards that division. With sum 10, weight 2 and plane 5 the room is huge, so the
  // result is 20.
  if (plane != 0 && weight > (INT64_MAX - sum) / plane)
    return INT64_MAX;
  return sum + weight * plane;
}

// Rows inside the reference are read straight from the phase planes (rows pad_luma_width apart, as the
// block routines read them); others through the clipped getter.
inline const imgpel *luma_line(int outside, imgpel ****planes, int y, int x) {
  return outside ? get_luma_line_clip_fn(planes, y, x) : subpel_line_strided(planes, y, x, pad_luma_width);
}
inline LineGetterFn chroma_getter(int outside) {
  return outside ? get_chroma_line_clip_fn : get_chroma_line_fn;
}

// Reference rows of one plane: a the fixed or only reference, b the searched one (bi-prediction).
struct PlaneRefs {
  const imgpel *a;
  const imgpel *b;
};

// plane 0 luma, 1 Cb, 2 Cr; (xa, ya) and (xb, yb) quarter-sample positions of the two references.
template <Pred P> PlaneRefs fetch(int plane, int xa, int ya, int xb, int yb) {
  // With one reference, b stays null, and advance relies on this to leave it alone.
  PlaneRefs r{nullptr, nullptr};
  if constexpr (P == Pred::kUni || P == Pred::kWeighted) {
    // The chroma arrays hold Cb at 0 and Cr at 1, hence plane - 1.
    if (plane == 0)
      r.a = luma_line(me_ctx.ref_outside_flag, me_ctx.me_ref_luma, ya, xa);
    else
      r.a = chroma_getter(me_ctx.ref_outside_flag)(me_ctx.me_ref_chroma[plane - 1], ya, xa);
  } else {
    // The two references carry separate outside flags, because one block can lie inside the
    // picture while the other needs clipped reads.
    if (plane == 0) {
      r.a = luma_line(me_ctx.bi_fixed_outside_flag, me_ctx.bi_fixed_luma, ya, xa);
      r.b = luma_line(me_ctx.bi_searched_outside_flag, me_ctx.bi_searched_luma, yb, xb);
    } else {
      r.a = chroma_getter(me_ctx.bi_fixed_outside_flag)(me_ctx.bi_fixed_chroma[plane - 1], ya, xa);
      r.b = chroma_getter(me_ctx.bi_searched_outside_flag)(me_ctx.bi_searched_chroma[plane - 1], yb, xb);
    }
  }
  return r;
}

template <Pred P> WeightParams weights(int plane) {
  WeightParams wp{0, 0, 0, 0, 0, 0};
  // For luma this is -1; the conditionals below then take their luma side, so it is not used as an
  // index.
  const int c = plane - 1;
  wp.max = plane == 0 ? img->max_pel_value_cur : img->max_pel_value[1];
  if constexpr (P == Pred::kWeighted) {
    wp.w0 = plane == 0 ? me_ctx.me_wp_weight : me_ctx.me_wp_weight_chroma[c];
    wp.offset = plane == 0 ? me_ctx.me_wp_offset : me_ctx.me_wp_offset_chroma[c];
    wp.round = plane == 0 ? luma_weight_round : chroma_weight_round;
    wp.shift = plane == 0 ? luma_log_weight_denom : chroma_log_weight_denom;
  } else if constexpr (P == Pred::kBiWeighted) {
    wp.w0 = plane == 0 ? me_ctx.bi_fixed_weight : me_ctx.bi_fixed_weight_chroma[c];
    wp.w1 = plane == 0 ? me_ctx.bi_searched_weight : me_ctx.bi_searched_weight_chroma[c];
    wp.offset = plane == 0 ? me_ctx.bi_offset : me_ctx.bi_offset_chroma[c];
    // Two weighted samples are added before the shift, so the scale doubles. With a denominator
    // shift of 5 and weights of 32, the weights sum to 64, which a shift of 6 brings back to 1; a
    // rounding term of 16 becomes 32 to match.
    wp.round = 2 * (plane == 0 ? luma_weight_round : chroma_weight_round);
    wp.shift = (plane == 0 ? luma_log_weight_denom : chroma_log_weight_denom) + 1;
  }
  return wp;
}

// The prediction row of n samples: the reference row itself, or its weighted / averaged form in tmp.
template <Pred P>
inline const imgpel *predict_row(const KernelTable &k, const PlaneRefs &r, int n, const WeightParams &wp,
                                 imgpel *tmp) {
  if constexpr (P == Pred::kUni) {
    // No copy is made here: the caller gets a pointer into the reference and tmp stays untouched.
    // The other kinds of prediction return tmp, whose content lasts until the next row.
    return r.a;
  } else if constexpr (P == Pred::kWeighted) {
    k.weight_row(r.a, n, wp, tmp);
    return tmp;
  } else if constexpr (P == Pred::kBi) {
    k.avg_row(r.a, r.b, n, tmp);
    return tmp;
  } else {
    k.weight_bi_row(r.a, r.b, n, wp, tmp);
    return tmp;
  }
}

inline void advance(PlaneRefs &r, int stride) {
  r.a += stride;
  if (r.b != nullptr)
    r.b += stride;
}

// SAD and SSE: luma rows with an exit once the sum reaches the budget, then the weighted chroma planes.
template <Pred P, Metric M>
int block_metric(const imgpel *orig, int height, int width, int64_t budget, int xa, int ya, int xb, int yb) {
  // The clamp must precede the kernel calls and the tests below, which compare against this value
  // directly.
  budget = clamp_budget(budget);
  const KernelTable &k = *active_kernels;
  const auto metric = M == Metric::kSad ? k.sad_row : k.sse_row;
  // Holds one predicted row, so blocks may be at most 16 samples wide.
  imgpel tmp[16];

  const WeightParams wp = weights<P>(0);
  const int stride = pad_luma_width;
  const imgpel *o = orig;
  int64_t sum = 0;
  if constexpr (P == Pred::kUni) {
    if constexpr (M == Metric::kSad)
      sum = uni_luma_sad(k, o, height, width, budget, xa, ya);
    else
      sum = k.sse_block(o, fetch<P>(0, xa, ya, xb, yb).a, stride, width, height, budget);
    // The chroma planes are skipped once luma alone reaches the budget: they can only add to the
    // sum, so the candidate is already rejected.
    if (sum >= budget)
      return saturate(sum);
  } else if constexpr (P == Pred::kBi && M == Metric::kSad) {
    const PlaneRefs r = fetch<P>(0, xa, ya, xb, yb);
    sum = k.sad_avg_block(o, r.a, r.b, stride, width, height, budget);
    if (sum >= budget)
      return saturate(sum);
  } else {
    PlaneRefs r = fetch<P>(0, xa, ya, xb, yb);
    // Testing after each row saves the remaining ones: at 300 per row and a budget of 1000, the
    // sums run 300, 600, 900, 1200 and the loop ends after the fourth row.
    for (int row = 0; row < height; ++row) {
      sum += metric(o, predict_row<P>(k, r, width, wp, tmp), width);
      if (sum >= budget)
        return saturate(sum);
      o += width;
      advance(r, stride);
    }
  }

  if (me_ctx.chroma_me_on && img->MbWidthC != 0) {
    // The chroma block shrinks only in the directions where the macroblock's chroma is smaller
    // than 16. With 8x8 chroma a 16x8 block becomes 8x4; with 8x16 chroma it becomes 8x8.
    const int cw = img->MbWidthC < 16 ? width >> 1 : width;
    const int ch = img->MbHeightC < 16 ? height >> 1 : height;
    const int cstride = pad_chroma_width;
    for (int plane = 1; plane <= 2; ++plane) {
      PlaneRefs rc = fetch<P>(plane, xa, ya, xb, yb);
      const WeightParams wpc = weights<P>(plane);
      const imgpel *oc = orig + (plane == 1 ? kCbOffset : kCrOffset);
      int64_t plane_sum = 0;
      // The chroma kernels get an unlimited budget, because plane_sum is still unweighted and
      // cannot be compared with the budget until add_weighted has scaled it.
      if constexpr (P == Pred::kUni) {
        plane_sum = M == Metric::kSad ? k.sad_block(oc, rc.a, cstride, cw, ch, INT64_MAX)
                                      : k.sse_block(oc, rc.a, cstride, cw, ch, INT64_MAX);
      } else {
        for (int row = 0; row < ch; ++row) {
          plane_sum += metric(oc, predict_row<P>(k, rc, cw, wpc, tmp), cw);
          oc += cw;
          advance(rc, cstride);
        }
      }
      // The test after this addition lets an expensive Cb plane spare the work for Cr.
      sum = add_weighted(sum, input->ChromaMEWeight, plane_sum);
      if (sum >= budget)
        break;
    }
  }
  return saturate(sum);
}

// SATD over 4x4 (or 8x8) sub-blocks in raster order, each fetched on its own, with an exit once the
// sum exceeds the budget. Luma only.
template <Pred P>
int block_satd(const imgpel *orig, int height, int width, int64_t budget, int xa, int ya, int xb, int yb) {
  budget = clamp_budget(budget);
  const KernelTable &k = *active_kernels;
  // The 8x8 transform needs whole 8x8 sub-blocks; smaller blocks keep the 4x4 one.
  const bool use8 = me_ctx.use_hadamard_8x8 && width % 8 == 0 && height % 8 == 0;
  const int bs = use8 ? 8 : 4;
  const auto transform = use8 ? k.hadamard8x8 : k.hadamard4x4;
  const WeightParams wp = weights<P>(0);
  const int stride = pad_luma_width;
  // Both buffers fit an 8x8 sub-block; with 4x4 ones the first 16 entries are used, packed with
  // stride bs.
  imgpel tmp[64];
  int d[64];
  int64_t sum = 0;
  for (int by = 0; by < height; by += bs) {
    for (int bx = 0; bx < width; bx += bs) {
      // Offsets are in samples but positions in quarter samples, hence the factor 4: the sub-block
      // at bx 8 starts at xa + 32. The outside flags are those of the whole block.
      PlaneRefs r = fetch<P>(0, xa + 4 * bx, ya + 4 * by, xb + 4 * bx, yb + 4 * by);
      const imgpel *o = orig + by * width + bx;
      if constexpr (P == Pred::kUni) {
        k.diff_block(o, width, r.a, stride, bs, d);
      } else {
        for (int row = 0; row < bs; ++row) {
          // The returned pointer can be ignored, since the kinds of prediction that reach this
          // branch write their row to tmp.
          predict_row<P>(k, r, bs, wp, tmp + row * bs);
          advance(r, stride);
        }
        k.diff_block(o, width, tmp, bs, bs, d);
      }
      sum += transform(d);
      // Unlike block_metric, a sum equal to the budget goes on to the next sub-block.
      if (sum > budget)
        return saturate(sum);
    }
  }
  return saturate(sum);
}

} // namespace

// The two zeros fill the second reference's position, which fetch does not read for a single
// reference.
int me_sad_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  return block_metric<Pred::kUni, Metric::kSad>(orig, height, width, budget, x, y, 0, 0);
}
int me_sse_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  return block_metric<Pred::kUni, Metric::kSse>(orig, height, width, budget, x, y, 0, 0);
}
int me_satd_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  return block_satd<Pred::kUni>(orig, height, width, budget, x, y, 0, 0);
}
int me_sad_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  return block_metric<Pred::kWeighted, Metric::kSad>(orig, height, width, budget, x, y, 0, 0);
}
int me_sse_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  return block_metric<Pred::kWeighted, Metric::kSse>(orig, height, width, budget, x, y, 0, 0);
}
int me_satd_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  return block_satd<Pred::kWeighted>(orig, height, width, budget, x, y, 0, 0);
}

// The fixed reference's position comes first and the searched one second; swapping them would pair
// positions with the wrong planes, flags and weights.
int me_sad_bi(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs, int ys) {
  return block_metric<Pred::kBi, Metric::kSad>(orig, height, width, budget, xf, yf, xs, ys);
}
int me_sse_bi(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs, int ys) {
  return block_metric<Pred::kBi, Metric::kSse>(orig, height, width, budget, xf, yf, xs, ys);
}
int me_satd_bi(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs, int ys) {
  return block_satd<Pred::kBi>(orig, height, width, budget, xf, yf, xs, ys);
}
int me_sad_bi_weighted(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs,
                       int ys) {
  return block_metric<Pred::kBiWeighted, Metric::kSad>(orig, height, width, budget, xf, yf, xs, ys);
}
int me_sse_bi_weighted(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs,
                       int ys) {
  return block_metric<Pred::kBiWeighted, Metric::kSse>(orig, height, width, budget, xf, yf, xs, ys);
}
int me_satd_bi_weighted(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs,
                        int ys) {
  return block_satd<Pred::kBiWeighted>(orig, height, width, budget, xf, yf, xs, ys);
}

int hadamard4x4_satd(const int *d) { return active_kernels->hadamard4x4(d); }
int hadamard8x8_satd(const int *d) { return active_kernels->hadamard8x8(d); }

namespace {

// count must be 16 or 64, as the default case picks the transform by it. The first two cases widen
// to 64 bits before abs or the product, so large differences do not overflow, and saturate cuts
// the total.
int residual_cost(const int *d, int count) {
  int64_t sum = 0;
  switch (input->MDDistortion) {
  case 0:
    for (int i = 0; i < count; ++i)
      sum += std::abs(int64_t(d[i]));
    break;
  case 1:
    for (int i = 0; i < count; ++i)
      sum += int64_t(d[i]) * d[i];
    break;
  default:
    return count == 16 ? hadamard4x4_satd(d) : hadamard8x8_satd(d);
  }
  return saturate(sum);
}

} // namespace

int residual4x4_cost(const int *d) { return residual_cost(d, 16); }
int residual8x8_cost(const int *d) { return residual_cost(d, 64); }

} // namespace quelvo
