// Block distortion routines of the motion search (SAD, SSE, SATD over four kinds of prediction), the
// Hadamard SATD and the residual block costs. They read the search context me_ctx.
#pragma once

#include <cstdint>

#include "global.h"
#include "motion/me_module.h"

namespace quelvo {

// One reference: orig the block (luma at 0 with stride width, Cb at 256 and Cr at 512 with the chroma
// block width as stride), (x, y) the candidate in quarter samples of the padded reference.
int me_sad_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_sse_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_satd_uni(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_sad_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_sse_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y);
int me_satd_weighted(const imgpel *orig, int height, int width, int64_t budget, int x, int y);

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
