// Temporary stand-ins for routines and globals of modules that this build does not hold yet.
// Each routine a run needs ends it with code 500 naming what is missing; set-up and release
// routines whose absence does no harm return. Remove each entry when its module lands.

#include <cstdint>
#include <cstdio>

#include "bitstream/annexb.h"
#include "bitstream/leaky_bucket.h"
#include "bitstream/nalu.h"
#include "bitstream/parset.h"
#include "bitstream/sei.h"
#include "cabac/contexts.h"
#include "control/config_checks.h"
#include "control/configure.h"
#include "control/errors.h"
#include "decision/error_robust.h"
#include "decision/mode_decision.h"
#include "decision/rd_work.h"
#include "decision/sim_decoders.h"
#include "edge/edge_intra.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "motion/epzs.h"
#include "motion/search_module.h"
#include "motion/skip_direct.h"
#include "motion/smp_umhex.h"
#include "motion/umhex.h"
#include "picture/fmo.h"
#include "picture/gop.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/numbering.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "picture/weighted_prediction.h"
#include "ratecontrol/rc_common.h"
#include "ratecontrol/rc_quadratic.h"
#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"
#include "refbuf/output.h"
#include "macroblock/transform.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/prediction.h"
#include "decision/transform8x8.h"
#include "motion/full_search.h"
#include "refbuf/subpel_planes.h"
#include "motion/fast_full_search.h"

namespace quelvo {

namespace {
[[noreturn]] void missing(const char *what) {
  std::snprintf(message_buf, sizeof message_buf, "%s is not available in this build", what);
  exit_with_error(message_buf, 500);
}
} // namespace

// control: configuration

// bitstream

// picture
Picture **frame_pic = nullptr;
Picture **field_pic = nullptr;
Picture *sp_si_frame_pic = nullptr;
StorablePictureRecord **enc_frame_picture = nullptr;
StorablePictureRecord **enc_field_picture = nullptr;
imgpel **key_picture_planes[3] = {nullptr, nullptr, nullptr};
int code_one_frame() { missing("picture coding"); }
void release_slice_record(SliceRecord *) {}
void code_b_frames_of_gop() { missing("B-picture coding"); }
int compute_input_frame_index() { missing("source input"); }
imgpel **source_luma = nullptr;
imgpel ***source_chroma = nullptr;
imgpel **source_planes_QZ[3] = {nullptr, nullptr, nullptr};
imgpel **source_luma_top = nullptr;
imgpel **source_luma_bot = nullptr;
imgpel **imgUV_org_top[2] = {nullptr, nullptr};
imgpel **imgUV_org_bot[2] = {nullptr, nullptr};
int input_frame_no = 0;
void assign_picture_type(int) { missing("picture numbering"); }
int si_frame_indicator = 0;
void release_fmo_maps() {}

// refbuf

// macroblock

// decision
void alloc_rd_work_buffers() {}
void free_rd_work_buffers() {}
int p8x8_search_active = 0;
int new_intra4x4_count = 0;
int new_intra16x16_count = 0;
int new_intra4x4_mb = 0;
int new_intra16x16_mb = 0;
int new_intra_rate_total = 0;
SimDecoderBuffers *sim_decoders = nullptr;
[[gnu::weak]] RdMbRecord *current_rd_record = nullptr;
uint8_t **restrict_ref_sample_map = nullptr;
uint8_t **restrict_ref_block_map = nullptr;

// cabac

// motion
int UMHEX_get_mem() { return 0; }
void release_umhex_memory() {}
void set_umhex_block_thresholds() {}
void init_smp_umhex_thresholds() {}
int smpUMHEX_get_mem() { return 0; }
void release_smp_umhex_memory() {}
int init_epzs_search() { return 0; }
void release_epzs_search() {}
void print_epzs_settings(FILE *, int) { missing("EPZS motion search"); }


// edge

// reference sample planes and the fast full search

// weighted prediction
int luma_weight_round = 16;
int chroma_weight_round = 16;

// transforms and prediction (weak: the unit tests link seams of their own)
[[gnu::weak]] int tq_luma8x8(MacroblockRecord *, int, int, int *, int) { missing("Residual coding"); }
[[gnu::weak]] int tq_luma8x8_lossless(MacroblockRecord *, int, int, int *, int) { missing("Residual coding"); }
[[gnu::weak]] int **search_setup_done = nullptr;

// picture road and rate control pieces the macroblock layer reads
[[gnu::weak]] StorablePictureRecord *enc_picture_QZ[3] = {nullptr, nullptr, nullptr};
[[gnu::weak]] int sp_switching_indicator = 0;
[[gnu::weak]] int next_mb_in_group(int) { missing("Slice groups"); }
[[gnu::weak]] int previous_mb_in_group(int) { missing("Slice groups"); }
[[gnu::weak]] int neighbour_pair_field_flag(MacroblockRecord *) { missing("The mode decision"); }

} // namespace quelvo
