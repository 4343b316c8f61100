// Source input and padding.
#pragma once

#include "global.h"

namespace quelvo {

// Input frame index of the current anchor.
int compute_input_frame_index();

// Source planes at the coded size, and their field views.
extern imgpel **source_luma;
extern imgpel ***source_chroma;      // [2][chroma_height][chroma_width]
extern imgpel **source_planes_QZ[3]; // separate colour planes
extern imgpel **source_luma_top;
extern imgpel **source_luma_bot;
extern imgpel **imgUV_org_top[2];
extern imgpel **imgUV_org_bot[2];
extern int input_frame_no; // source frame number of the picture being coded

// Borrowed by the macroblock subsystem: the planes the macroblock coding reads (the frame planes, a
// field view or one colour plane).
extern imgpel **imgY_org;
extern imgpel **imgUV_org[2];

// Current source planes of the macroblock being coded: the frame planes, the field views of an MBAFF
// field macroblock, or the colour plane made current.
extern imgpel **imgY_org;
extern imgpel **imgUV_org[2];

// Selects colour plane k (0 Y, 1 Cb, 2 Cr) as the plane being coded.
void make_plane_current(int k);

} // namespace quelvo
