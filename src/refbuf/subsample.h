// Sub-sample reference planes and the reference line getters.
#pragma once

#include <cstddef>
#include <cstdint>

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
// The byte copy of p's plane whose phases are sub_pel (rows padded_luma_width apart), nullptr when it has
// none.
inline const uint8_t *plane_bytes_for(const StorablePictureRecord *p, imgpel ****sub_pel) {
  for (int k = 0; k < 3; ++k)
    if (p->plane_sub_pel[k] == sub_pel)
      return p->plane_bytes[k];
  return nullptr;
}

// Line getters over a set of phase planes; positions in quarter samples (luma) or chroma phase
// units of the padded plane. The returned row continues with the following samples.
imgpel *get_subpel_line_fast(imgpel ****planes, int y, int x);
// A quarter-sample phase of interpolated luma planes is the rounded mean of two full- or half-sample
// phases, the second one taken a row lower or a column to the right for some phases: phase (ya, xa) at
// row offset ra and column offset ca, and phase (yb, xb) at rb, cb. The planes' last row and column
// differ.
struct PhasePair {
  int8_t ya, xa, ra, ca, yb, xb, rb, cb;
};
inline constexpr PhasePair kNoPhasePair = {0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr PhasePair kQuarterPhasePairs[4][4] = {
    {kNoPhasePair, {0, 0, 0, 0, 0, 2, 0, 0}, kNoPhasePair, {0, 2, 0, 0, 0, 0, 0, 1}},
    {{0, 0, 0, 0, 2, 0, 0, 0}, {0, 2, 0, 0, 2, 0, 0, 0}, {0, 2, 0, 0, 2, 2, 0, 0}, {0, 2, 0, 0, 2, 0, 0, 1}},
    {kNoPhasePair, {2, 0, 0, 0, 2, 2, 0, 0}, kNoPhasePair, {2, 2, 0, 0, 2, 0, 0, 1}},
    {{2, 0, 0, 0, 0, 0, 1, 0}, {2, 0, 0, 0, 0, 2, 1, 0}, {2, 2, 0, 0, 0, 2, 1, 0}, {2, 0, 0, 1, 0, 2, 1, 0}},
};

// For the w x h block at quarter-sample position (x, y) of interpolated planes of plane_w x plane_h
// samples, at a quarter-sample phase and clear of the last row and column: the first rows of the two
// phases it is the mean of. Reading those instead of a quarter-sample phase plane of its own keeps a
// search or a prediction in the full- and half-sample phases that earlier reads brought into the cache.
inline bool quarter_phase_sources(imgpel ****planes, int x, int y, int w, int h, int plane_w, int plane_h,
                                  const imgpel **a, const imgpel **b) {
  const int fy = y & 3, fx = x & 3, row = y >> 2, col = x >> 2;
  if (((fx | fy) & 1) == 0 || row < 0 || col < 0 || row + h > plane_h - 1 || col + w > plane_w - 1)
    return false;
  const PhasePair &q = kQuarterPhasePairs[fy][fx];
  *a = planes[q.ya][q.xa][0] + ptrdiff_t(row + q.ra) * plane_w + col + q.ca;
  *b = planes[q.yb][q.xb][0] + ptrdiff_t(row + q.rb) * plane_w + col + q.cb;
  return true;
}

// The unclipped getters inline, for the searches' inner loops.
inline imgpel *subpel_line(imgpel ****planes, int y, int x) { return &planes[y & 3][x & 3][y >> 2][x >> 2]; }
// The same for phase planes whose rows lie stride samples apart in one block (as the sub-sample planes
// are allocated): the row is found from the plane's first row, without reading a row pointer of its
// own, which a search over many positions would mostly miss in the cache.
inline imgpel *subpel_line_strided(imgpel ****planes, int y, int x, int stride) {
  return planes[y & 3][x & 3][0] + ptrdiff_t(y >> 2) * stride + (x >> 2);
}
imgpel *get_subpel_line_clipped(imgpel ****planes, int y, int x);
imgpel *get_chroma_line_fast(imgpel ****planes, int y, int x);
imgpel *get_chroma_line_clipped(imgpel ****planes, int y, int x);

} // namespace quelvo
