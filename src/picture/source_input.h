// Source input and padding (borrowed declarations of the picture subsystem).
#pragma once

#include "global.h"

namespace quelvo {

// Current source planes of the macroblock being coded: the frame planes, the field views of an MBAFF
// field macroblock, or the colour plane made current.
extern imgpel **imgY_org;
extern imgpel **imgUV_org[2];

// Selects plane k (0 Y, 1 Cb, 2 Cr) as the one being coded.
void make_plane_current(int plane);

} // namespace quelvo
