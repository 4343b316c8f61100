// Mode-decision frame: the per-macroblock parameters, the intra rule and mode enables, the RD driver,
// reference cost and direction choice, the adaptive Lagrange multiplier and the macroblock distortion.
#pragma once

#include <cstdint>

#include "macroblock/intra16_choice.h"

namespace quelvo {

struct MacroblockRecord;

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

void evaluate_list_reference_cost(MacroblockRecord *mb, int list, int block, int mode,
                                  ModeDecisionParams params, int cost[5], signed char best_ref[2]);
void choose_best_prediction_direction(int mode, int cost[5], signed char best_ref[2], signed char *best_pdir,
                                      int *total_cost, short *bipred_me);

void init_adaptive_lambda_scale(MacroblockRecord *mb);
void store_mb_distortion_scale(int cost);
void scale_lambda_factors(ModeDecisionParams *params, int lambda_out[3]);

int64_t mb_weighted_sse(MacroblockRecord *mb);

// min_rdcost of the macroblock's pair record: a bottom macroblock that would make its pair a skipped
// pair whose inferred field flag differs from its own gets 1e30, so that layout never wins.
double skipped_pair_rd_cost(MacroblockRecord *mb, double cost);

// The inter candidate of one macroblock decision: what the motion search of the partitions found, which
// the drivers extend mode by mode (the chosen mode itself lives in best_mode and the best-mode store).
struct InterSearchRecord {
  int cost[5];             // partition cost per list: 0, 1, bi-predictive, the two refined sets
  signed char best_ref[2]; // best list-0 and list-1 references of the last partition
  int mode_cost[4];        // motion cost of modes 1 to 3 (by mode number)
  int best_motion_cost;    // lowest motion cost of modes 1 to 3
  int direct_count;        // direct blocks the P8x8 passes evaluated (low-complexity driver)
  int direct_cost;         // their 4x4-transform cost sum
  int direct_cost_8x8;     // their 8x8-transform cost sum
};
// Start values of the record (step E.1) and of the inter search (best_mode, direct motion, the adaptive
// Lagrange multiplier, the fast full search tables).
void init_inter_search_record(InterSearchRecord *rec);
void begin_inter_search(MacroblockRecord *mb, InterSearchRecord *rec, short bslice);
// Motion search, reference and direction choice of the partitions of mode 1, 2 or 3; records the mode's
// motion cost and returns it.
int search_inter_mode(MacroblockRecord *mb, ModeDecisionParams &params, int mode, short bslice,
                      InterSearchRecord *rec);
// best_mode follows the lowest motion cost among modes 1 to 3.
void take_lower_motion_cost(int mode, InterSearchRecord *rec);
// The P8x8 decision of the drivers, when mode 8 is enabled.
void search_p8x8(MacroblockRecord *mb, const ModeDecisionParams &params, short bslice, InterSearchRecord *rec);

// One RD decision of a macroblock: the parameters and running best values that its passes share.
struct RdDecision {
  ModeDecisionParams params;
  InterSearchRecord rec; // what the motion search of the partitions found
  double rd_cost;        // best RD cost so far
  double min_rate;       // best rate term
  short intra;           // the intra rule's result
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

// The chroma intra modes to try: [*first, *last]; also forms the chroma predictions.
void chroma_intra_range(MacroblockRecord *mb, const ModeDecisionParams &params, int *first, int *last,
                        int *up, int *left, int *up_left);
// Whether chroma mode c may be used.
int chroma_mode_usable(MacroblockRecord *mb, int c, short intra, int up, int left, int up_left);

} // namespace quelvo
