// Weak stand-ins for globals and routines that other modules define, so that the macroblock tests link
// on their own. A module's real (strong) definition replaces each of them when it is linked in.
#include "control/global_records.h"
#include "decision/transform8x8.h"
#include "global.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/transform.h"
#include "picture/fmo.h"
#include "picture/intra_refresh.h"
#include "picture/slice.h"

namespace quelvo {

namespace {
PictureCodingState seam_img_state;
} // namespace

__attribute__((weak)) PictureCodingState *img = &seam_img_state;
__attribute__((weak)) int **mb_pos_table = nullptr;
__attribute__((weak)) const int *partition_map_by_mode[2] = {nullptr, nullptr};
__attribute__((weak)) int si_frame_indicator = 0;
__attribute__((weak)) int sp_switching_indicator = 0;

__attribute__((weak)) int tq_luma4x4(MacroblockRecord *, int, int, int, int *, int) { return 0; }
__attribute__((weak)) int tq_luma16x16(MacroblockRecord *, int, int) { return 0; }
__attribute__((weak)) int tq_chroma(MacroblockRecord *, int, int) { return 0; }
__attribute__((weak)) int tq_luma4x4_lossless(MacroblockRecord *, int, int, int, int *, int) { return 0; }
__attribute__((weak)) int tq_luma16x16_lossless(MacroblockRecord *, int, int) { return 0; }
__attribute__((weak)) int tq_chroma_lossless(MacroblockRecord *, int, int) { return 0; }
__attribute__((weak)) int tq_luma4x4_sp(MacroblockRecord *, int, int, int, int *, int) { return 0; }
__attribute__((weak)) int tq_luma4x4_si(MacroblockRecord *, int, int, int, int *, int) { return 0; }
__attribute__((weak)) int tq_chroma_sp(MacroblockRecord *, int, int) { return 0; }
__attribute__((weak)) int tq_chroma_si(MacroblockRecord *, int, int) { return 0; }
__attribute__((weak)) int tq_luma8x8(MacroblockRecord *, int, int, int *, int) { return 0; }
__attribute__((weak)) int tq_luma8x8_lossless(MacroblockRecord *, int, int, int *, int) { return 0; }

} // namespace quelvo
