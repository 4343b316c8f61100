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
#include "control/availability.h"
#include "control/config_checks.h"
#include "control/configure.h"
#include "decision/inter_partition.h"
#include "decision/mode_decision.h"
#include "decision/rd_work.h"
#include "edge/edge_intra.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "motion/epzs.h"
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
#include "motion/full_search.h"
#include "motion/fast_full_search.h"

namespace quelvo {

// control: configuration

// bitstream

// picture

// refbuf

// macroblock

// decision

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
void print_epzs_settings(FILE *, int) { not_available("EPZS motion search"); }


// edge

// reference sample planes and the fast full search


// picture road and rate control pieces the macroblock layer reads

// EPZS co-located vectors, simulated decoders, reference ages and the
// decision routine
EpzsColocated *epzs_colocated = nullptr;
void prepare_epzs_colocated_mvs(EpzsColocated *, StorablePictureRecord **[kNumLists]) { not_available("EPZS motion search"); }

// inter partitions and the error-robust decision

} // namespace quelvo
