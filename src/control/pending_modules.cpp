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
#include "decision/inter_partition.h"
#include "decision/mode_decision.h"
#include "decision/rd_work.h"
#include "decision/sim_decoders.h"
#include "edge/edge_intra.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "motion/search_module.h"
#include "motion/skip_direct.h"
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

// refbuf

// macroblock

// decision
SimDecoderBuffers *sim_decoders = nullptr;
uint8_t **restrict_ref_sample_map = nullptr;
uint8_t **restrict_ref_block_map = nullptr;

// cabac



// edge

// reference sample planes and the fast full search


// transforms and prediction (weak: the unit tests link seams of their own)

// picture road and rate control pieces the macroblock layer reads

// simulated decoders, reference ages and the decision routine
void simdec_update_after_picture() { missing("The simulated decoders"); }
void update_pixel_age_map() { missing("Reference-age tracking"); }

// inter partitions and the error-robust decision
void choose_mb_mode_rdo_loss(MacroblockRecord *) { missing("The error-robust mode decision (RDOptimization 3)"); }
int check_ref_block_reliable(int, int, int, int) { missing("Reference-age tracking"); }
void update_intra_refresh_map(int, int, MacroblockRecord *) { missing("Reference-age tracking"); }

} // namespace quelvo
