// Mode-decision frame: the per-macroblock parameters, the intra rule and mode enables, the RD driver,
// reference cost and direction choice, the adaptive Lagrange multiplier and the macroblock distortion.
#pragma once

#include <cstdint>

namespace quelvo {

struct MacroblockRecord;

// Per-macroblock decision parameters, passed by value.
struct ModeDecisionParams {
  double md_lambda;       // mode-decision Lagrange multiplier
  double me_lambda[3];    // motion multipliers: full, half and quarter sample
  int me_lambda_fp[3];    // the same in 16.16 fixed point
  short mode_enabled[15]; // per mode number
  short list_offset[2];   // reference lists used as list 0 and list 1
  short field_mb;         // MBAFF field macroblock
};

// Decision routine slot, installed at start-up by RDOptimization.
using MbModeDecisionFn = void (*)(MacroblockRecord *mb);
extern MbModeDecisionFn mb_mode_decision_fn;
using MbDistortionFn = int64_t (*)(MacroblockRecord *mb);
extern MbDistortionFn mb_distortion_fn;

// Per-macroblock decision state.
extern short best_mode;
extern signed char mode_ref_l0[15][4];
extern signed char mode_ref_l1[15][4];
extern signed char mode_pdir[15][4];
extern short p8x8_sub_modes[4];
extern short best_bipred_variant;
extern double predicted_mb_cost;
extern double lambda_scale;
extern int p8x8_search_active;

// Edge-intra totals of the run.
extern int new_intra4x4_count;
extern int new_intra16x16_count;
extern int new_intra_rate_total;

// The mode table walked for each chroma intra mode.
extern const int kModeOrder[9];

// 1 when no inter mode may be tried for the macroblock (I slice, refreshed row, random refresh).
short mb_is_intra(MacroblockRecord *mb);
void set_mb_mode_enables(MacroblockRecord *mb, ModeDecisionParams *params, short intra, short bslice);

void choose_mb_mode_rdo_high(MacroblockRecord *mb);

// One RD decision of a macroblock: the parameters and running best values that its passes share.
struct RdDecision {
  ModeDecisionParams params;
  double rd_cost;       // best RD cost so far
  double min_rate;      // best rate term
  short intra;          // the intra rule's result
  short bslice;
  short early_skip;
  bool plain_skip_rule; // SkipIntraInInterSlices skips every intra mode, also in 4:4:4
};
// The steps of the RD routine, shared with the error-robust routine: start values, intra rule and
// enables; the motion loop and the mode-table trials; the new-intra totals; the end of the macroblock,
// with the refresh flag handed to update_intra_refresh_map.
void begin_rd_decision(MacroblockRecord *mb, RdDecision *d);
void rd_mode_trials(MacroblockRecord *mb, RdDecision *d);
void add_new_intra_totals();
void finish_rd_decision(MacroblockRecord *mb, const RdDecision &d, int refresh_flag);
void evaluate_list_reference_cost(MacroblockRecord *mb, int list, int block, int mode,
                                  ModeDecisionParams params, int cost[5], signed char best_ref[2]);
void choose_best_prediction_direction(int mode, int cost[5], signed char best_ref[2], signed char *best_pdir,
                                      int *total_cost, short *bipred_me);

void init_adaptive_lambda_scale(MacroblockRecord *mb);
void store_mb_distortion_scale(int cost);
void scale_lambda_factors(ModeDecisionParams *params, int lambda_out[3]);

int64_t mb_weighted_sse(MacroblockRecord *mb);

// The chroma intra modes to try: [*first, *last]; also forms the chroma predictions.
void chroma_intra_range(MacroblockRecord *mb, const ModeDecisionParams &params, int *first, int *last,
                        int *up, int *left, int *up_left);
// Whether chroma mode c may be used.
int chroma_mode_usable(MacroblockRecord *mb, int c, short intra, int up, int left, int up_left);

} // namespace quelvo
