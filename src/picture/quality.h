// Picture distortion, PSNR with its running means, and the RD comparison of two picture candidates.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct Picture;

// Sum of squared differences of two planes over width x height samples.
int64_t plane_sse(imgpel **a, imgpel **b, int width, int height);

void measure_picture_sse();
void measure_picture_sse_planes();
void measure_picture_psnr();
void measure_picture_psnr_planes();

// 1 when the second candidate is better.
int decide_between_pictures(Picture *first, Picture *second, int qp);
int rd_cost_prefers_second(long double d1, long double d2, int r1, int r2, double lambda);

} // namespace quelvo
