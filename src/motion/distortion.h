// Block distortion routines of the motion search (SAD, SSE, SATD over four kinds of prediction), the
// Hadamard SATD and the residual block costs. They read the search context me_ctx.
#pragma once

#include <climits>
#include <cstdint>

#include "control/global_records.h"
#include "global.h"
#include "kernels/kernels.h"
#include "motion/me_module.h"
#include "refbuf/subsample.h"

namespace quelvo {

// One reference: orig the block (luma at 0 with stride width, Cb at 256 and Cr at 512 with the chroma
// block width as stride), (x, y) the candidate in quarter samples of the padded reference.
int me_sad_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_sse_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_satd_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_sad_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_sse_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_satd_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y);

// The block kernels for a block given as samples or as 8-bit samples (then with reference samples of at
// most 255).
inline int64_t block_sad(const KernelTable &k, const imgpel *o, const imgpel *r, int stride, int w, int h,
                         int64_t budget) {
  return k.sad_block(o, r, stride, w, h, budget);
}
inline int64_t block_sad(const KernelTable &k, const uint8_t *o, const imgpel *r, int stride, int w, int h,
                         int64_t budget) {
  return k.sad_block_u8(o, r, stride, w, h, budget);
}
inline int64_t block_sad_avg(const KernelTable &k, const imgpel *o, const imgpel *a, const imgpel *b,
                             int stride, int w, int h, int64_t budget) {
  return k.sad_avg_block(o, a, b, stride, w, h, budget);
}
inline int64_t block_sad_avg(const KernelTable &k, const uint8_t *o, const imgpel *a, const imgpel *b,
                             int stride, int w, int h, int64_t budget) {
  return k.sad_avg_block_u8(o, a, b, stride, w, h, budget);
}

// The luma sum of me_sad_uni with the kernels of k (budget in [0, INT_MAX]): the block against me_ctx's
// reference at quarter-sample position (x, y). A quarter-sample phase of averaged planes is read as the
// mean of its two source phases. The block may be given as 8-bit samples when the reference's are.
template <typename Sample>
[[gnu::always_inline]] inline int64_t uni_luma_sad(const KernelTable &k, const Sample *orig, int height,
                                                   int width, int64_t budget, int x, int y) {
  const int stride = pad_luma_width;
  const imgpel *qa, *qb;
  if (me_ctx.ref_outside_flag)
    return block_sad(k, orig, get_luma_line_clip_fn(me_ctx.me_ref_luma, y, x), stride, width, height, budget);
  if (me_ctx.quarter_phases_averaged &&
      quarter_phase_sources(me_ctx.me_ref_luma, x, y, width, height, stride,
                            me_ctx.me_ref_height + 2 * IMG_PAD_SIZE, &qa, &qb))
    return block_sad_avg(k, orig, qa, qb, stride, width, height, budget);
  return block_sad(k, orig, subpel_line_strided(me_ctx.me_ref_luma, y, x, stride), stride, width, height,
                   budget);
}

// True when me_sad_uni measures luma only (no chroma in the search): a search that measures many
// candidates may then take me_sad_luma instead of calling the routine.
inline bool me_sad_is_luma_only() { return !(me_ctx.chroma_me_on && img->MbWidthC != 0); }
// me_sad_uni without chroma, for a budget already in [0, INT_MAX].
template <typename Sample>
[[gnu::always_inline]] inline int me_sad_luma(const KernelTable &k, const Sample *orig, int height, int width,
                                              int64_t budget, int x, int y) {
  const int64_t sum = uni_luma_sad(k, orig, height, width, budget, x, y);
  return sum > INT_MAX ? INT_MAX : int(sum);
}

// Two references: (xf, yf) in the fixed one, (xs, ys) in the searched one.
int me_sad_bi(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs, int ys);
int me_sse_bi(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs, int ys);
int me_satd_bi(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs, int ys);
int me_sad_bi_weighted(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs,
                       int ys);
int me_sse_bi_weighted(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs,
                       int ys);
int me_satd_bi_weighted(const imgpel *orig, int height, int width, int64_t budget, int xf, int yf, int xs,
                        int ys);

// SATD of 16 (4x4) or 64 (8x8) differences given row by row.
int hadamard4x4_satd(const int *d);
int hadamard8x8_satd(const int *d);

// Distortion of a residual block by MDDistortion: 0 absolute sum, 1 squared sum, otherwise SATD.
int residual4x4_cost(const int *d);
int residual8x8_cost(const int *d);

} // namespace quelvo
