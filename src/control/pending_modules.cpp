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



// edge

// reference sample planes and the fast full search


// picture road and rate control pieces the macroblock layer reads


// inter partitions and the error-robust decision

} // namespace quelvo
