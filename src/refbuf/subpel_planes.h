// Sub-sample reference planes and the reference line getters.
#pragma once

#include "global.h"

namespace quelvo {

// Address of the sample at a quarter-sample luma position (y, x) of a set of sub-sample planes
// [4][4][rows][cols]; the following samples of the row follow it.
imgpel *get_subpel_line_fast(imgpel ****planes, int y, int x);
// The same with the row and column clamped to the current reference's clip limits.
imgpel *get_subpel_line_clipped(imgpel ****planes, int y, int x);
// The chroma forms, positions in chroma phase units.
imgpel *get_chroma_line_fast(imgpel ****planes, int y, int x);
imgpel *get_chroma_line_clipped(imgpel ****planes, int y, int x);

} // namespace quelvo
