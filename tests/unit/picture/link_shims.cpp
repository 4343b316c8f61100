// Stand-ins for globals and routines that other subsystems define; the library's own definitions win.
#include <cstdio>
#include <cstdlib>

#include "control/encoder.h"
#include "control/global_records.h"
#include "control/report.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

__attribute__((weak)) QualityStats quality_test_storage;

// The real routine finishes the stream and the reports; the tests only need the early end itself.

} // namespace quelvo

#include "picture/weighted_prediction.h"
#include "refbuf/lists.h"

namespace quelvo {



} // namespace quelvo

namespace quelvo {

__attribute__((weak)) DecodedPictureBufferRecord dpb_test_storage;

} // namespace quelvo

// Routines of other subsystems that the slice loop calls; the slice tests reach only the set-up.
#include "cabac/cabac_writers.h"
#include "decision/mode_decision.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "motion/epzs.h"
#include "picture/slice.h"
#include "ratecontrol/rc_common.h"
#include "refbuf/colocated.h"

namespace quelvo {

__attribute__((weak)) void estimate_wp_params_p(int) {}
__attribute__((weak)) void estimate_wp_params_b() {}
__attribute__((weak)) EpzsColocated *epzs_colocated = nullptr;
__attribute__((weak)) void prepare_epzs_colocated_mvs(EpzsColocated *, StorablePictureRecord **[kNumLists]) {}
// Lists: the tests' buffers are empty, so both lists are empty.

} // namespace quelvo

// Routines of other subsystems that the picture road calls; the tests reach only its own steps.
#include "decision/error_robust.h"
#include "decision/sim_decoders.h"
#include "edge/edge_intra.h"
#include "motion/search_module.h"

namespace quelvo {

__attribute__((weak)) SimDecoderBuffers *sim_decoders = nullptr;
__attribute__((weak)) void simdec_update_after_picture() {}
__attribute__((weak)) void update_pixel_age_map() {}
__attribute__((weak)) int wp_needed_p(int) { return 0; }
__attribute__((weak)) int wp_needed_b(int) { return 0; }

} // namespace quelvo
