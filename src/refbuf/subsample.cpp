#include "refbuf/subsample.h"

namespace quelvo {

int ref_max_x = 0, ref_max_y = 0, ref_max_x_cr = 0, ref_max_y_cr = 0;

imgpel *get_subpel_line_clipped(imgpel ****planes, int y, int x) {
  const int row = (y >> 2) < 0 ? 0 : ((y >> 2) > ref_max_y ? ref_max_y : (y >> 2));
  const int col = (x >> 2) < 0 ? 0 : ((x >> 2) > ref_max_x ? ref_max_x : (x >> 2));
  return &planes[y & 3][x & 3][row][col];
}

// Chroma phases: eighth samples in a half-resolution direction, quarter samples otherwise.
imgpel *get_chroma_line_clipped(imgpel ****planes, int y, int x) {
  const int sx = img->MbWidthC == 16 ? 2 : 3, sy = img->MbHeightC == 16 ? 2 : 3;
  const int row = (y >> sy) < 0 ? 0 : ((y >> sy) > ref_max_y_cr ? ref_max_y_cr : (y >> sy));
  const int col = (x >> sx) < 0 ? 0 : ((x >> sx) > ref_max_x_cr ? ref_max_x_cr : (x >> sx));
  return &planes[y & ((1 << sy) - 1)][x & ((1 << sx) - 1)][row][col];
}

} // namespace quelvo
