#include "refbuf/subsample.h"

namespace quelvo {

int ref_max_x = 0, ref_max_y = 0, ref_max_x_cr = 0, ref_max_y_cr = 0;

imgpel *get_subpel_line_clipped(imgpel ****planes, int y, int x) {
  const int row = (y >> 2) < 0 ? 0 : ((y >> 2) > ref_max_y ? ref_max_y : (y >> 2));
  const int col = (x >> 2) < 0 ? 0 : ((x >> 2) > ref_max_x ? ref_max_x : (x >> 2));
  return &planes[y & 3][x & 3][row][col];
}

} // namespace quelvo
