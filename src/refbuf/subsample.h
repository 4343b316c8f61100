// Sub-sample reference planes and the reference line getters.
#pragma once

#include "global.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Clip limits of the reference being read through the clipped getters (set by the callers from the
// reference's luma_clip_x/y and chroma_clip_x/y).
// The clipped getters clamp to the searched reference's limits in me_ctx (motion/me_module.h).

// Makes the sub-sample planes of a reference picture that has none.
void UnifiedOneForthPixPicture(StorablePictureRecord *p);
// The same for colour plane k with separate colour planes.
void UnifiedOneForthPix_QZ(int k, StorablePictureRecord *p);
// Makes the sub-sample planes of a reference picture when it first enters a reference list (a picture
// no list holds never needs them); does nothing when the picture has them.
void build_reference_planes(StorablePictureRecord *p);
// Interpolates cur_plane_samples into the 16 quarter-sample phases of cur_plane_sub_pel.
void build_luma_subpel_planes(StorablePictureRecord *p);
// Bilinear eighth-sample (4:2:0, 4:2:2) chroma phases into imgUV_sub.
void build_chroma_subpel_planes(StorablePictureRecord *p);
// Frees imgY_sub and imgUV_sub and clears the pointers into them.
void release_subpel_planes(StorablePictureRecord *p);

// Line getters over a set of phase planes; positions in quarter samples (luma) or chroma phase
// units of the padded plane. The returned row continues with the following samples.
imgpel *get_subpel_line_fast(imgpel ****planes, int y, int x);
// The unclipped getters inline, for the searches' inner loops.
inline imgpel *subpel_line(imgpel ****planes, int y, int x) { return &planes[y & 3][x & 3][y >> 2][x >> 2]; }
imgpel *get_subpel_line_clipped(imgpel ****planes, int y, int x);
imgpel *get_chroma_line_fast(imgpel ****planes, int y, int x);
imgpel *get_chroma_line_clipped(imgpel ****planes, int y, int x);

} // namespace quelvo
