// Source input: the planes of the source picture being coded.
#pragma once

#include "global.h"

namespace quelvo {

extern imgpel **source_luma;
extern imgpel **source_chroma[2];
extern imgpel **source_planes_QZ[3];
extern imgpel **source_luma_top;
extern imgpel **source_luma_bot;
extern imgpel **imgUV_org_top[2];
extern imgpel **imgUV_org_bot[2];
// The planes the macroblock coding reads: the frame planes, a field view, or one colour plane.
extern imgpel **cur_source_luma;
extern imgpel **cur_source_chroma[2];

} // namespace quelvo
