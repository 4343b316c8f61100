// Stand-in for the motion search's distortion module (absolute sums only) until it lands.
#include "motion/distortion.h"

#include <cstdlib>

namespace quelvo {

int residual4x4_cost(const int *d) {
  int s = 0;
  for (int k = 0; k < 16; ++k)
    s += std::abs(d[k]);
  return s;
}

int residual8x8_cost(const int *d) {
  int s = 0;
  for (int k = 0; k < 64; ++k)
    s += std::abs(d[k]);
  return s;
}

} // namespace quelvo
