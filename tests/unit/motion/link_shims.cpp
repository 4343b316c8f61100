// Link shims for symbols that other subsystems define. They are weak: when the library carries the
// real definitions, those are used instead. The line getters follow the reference-buffer rules (phase
// plane by the low bits, row and column by the high bits, clamped to the clip limits when clipped).
#include "global.h"
#include "motion/fast_full_search.h"
#include "motion/me_module.h"
#include "picture/weighted_prediction.h"
#include "refbuf/subpel_planes.h"

namespace quelvo {

__attribute__((weak)) PictureCodingState *img = nullptr;
__attribute__((weak)) int luma_log_weight_denom = 5;
__attribute__((weak)) int chroma_log_weight_denom = 5;
__attribute__((weak)) int luma_weight_round = 16;
__attribute__((weak)) int chroma_weight_round = 16;

__attribute__((weak)) imgpel *get_subpel_line_fast(imgpel ****planes, int y, int x) {
  return &planes[y & 3][x & 3][y >> 2][x >> 2];
}

__attribute__((weak)) imgpel *get_subpel_line_clipped(imgpel ****planes, int y, int x) {
  const int row = iclip3(0, me_ctx.ref_max_y, y >> 2);
  const int col = iclip3(0, me_ctx.ref_max_x, x >> 2);
  return &planes[y & 3][x & 3][row][col];
}

__attribute__((weak)) imgpel *get_chroma_line_fast(imgpel ****planes, int y, int x) {
  return &planes[y & img->chroma_mv_mask_y][x & img->chroma_mv_mask_x][y >> img->chroma_mv_shift_y]
                [x >> img->chroma_mv_shift_x];
}

__attribute__((weak)) imgpel *get_chroma_line_clipped(imgpel ****planes, int y, int x) {
  const int row = iclip3(0, me_ctx.ref_max_y_cr, y >> img->chroma_mv_shift_y);
  const int col = iclip3(0, me_ctx.ref_max_x_cr, x >> img->chroma_mv_shift_x);
  return &planes[y & img->chroma_mv_mask_y][x & img->chroma_mv_mask_x][row][col];
}

// The fast full search keeps no tables in these tests.
__attribute__((weak)) void InitializeFastFullIntegerSearch() {}
__attribute__((weak)) void release_fast_full_search() {}

} // namespace quelvo
