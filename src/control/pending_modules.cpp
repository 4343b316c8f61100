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
#include "decision/error_robust.h"
#include "decision/inter_partition.h"
#include "decision/mode_decision.h"
#include "decision/rd_work.h"
#include "decision/sim_decoders.h"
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
SimDecoderBuffers *sim_decoders = nullptr;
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
void print_epzs_settings(FILE *, int) { not_available("EPZS motion search"); }


// edge

// reference sample planes and the fast full search

// weighted prediction
int luma_weight_round = 16;
int chroma_weight_round = 16;

// picture road and rate control pieces the macroblock layer reads

// weighted-prediction estimation, EPZS co-located vectors, simulated decoders, reference ages and the
// decision routine
int wp_needed_p(int) { not_available("Weighted prediction estimation"); }
int wp_needed_b(int) { not_available("Weighted prediction estimation"); }
void estimate_wp_params_p(int) { not_available("Weighted prediction estimation"); }
void estimate_wp_params_b() { not_available("Weighted prediction estimation"); }
EpzsColocated *epzs_colocated = nullptr;
void prepare_epzs_colocated_mvs(EpzsColocated *, StorablePictureRecord **[kNumLists]) { not_available("EPZS motion search"); }
void simdec_update_after_picture() { not_available("The simulated decoders"); }
void update_pixel_age_map() { not_available("Reference-age tracking"); }

// inter partitions and the error-robust decision
void choose_mb_mode_rdo_loss(MacroblockRecord *) { not_available("The error-robust mode decision (RDOptimization 3)"); }
int check_ref_block_reliable(int, int, int, int) { not_available("Reference-age tracking"); }
void update_intra_refresh_map(int, int, MacroblockRecord *) { not_available("Reference-age tracking"); }

} // namespace quelvo
