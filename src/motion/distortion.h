// Block distortion functions.
#pragma once

namespace quelvo {

// Distortion of a residual block by MDDistortion: 0 absolute sum, 1 squared sum, otherwise SATD.
int residual4x4_cost(const int *d);
int residual8x8_cost(const int *d);

} // namespace quelvo
