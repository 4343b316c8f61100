// Picture coding state and the global buffers: set-up and release.
#pragma once

#include "global.h"

namespace quelvo {

extern int **mb_pos_table; // [FrameSizeInMbs + 1][2]: (column, row) of each address

} // namespace quelvo
