// Picture coding state and the global buffers: set-up and release.
#pragma once

#include "global.h"

namespace quelvo {

// Borrowed by the macroblock subsystem.
extern int **mb_pos_table; // [FrameSizeInMbs + 1][2]: column and row of every macroblock address

} // namespace quelvo
