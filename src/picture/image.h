// Picture coding road.
#pragma once

#include "global.h"

namespace quelvo {

struct StorablePictureRecord;

extern StorablePictureRecord *enc_cur_picture; // the picture being coded

// Current source planes of the macroblock being coded (frame planes, field views of an MBAFF field
// macroblock, or the colour plane made current).
extern imgpel **imgY_org;
extern imgpel ***imgUV_org;

} // namespace quelvo
