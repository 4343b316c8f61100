// Rate-control common state: bit counts, GOP counters, buffer fullness, per-macroblock MAD, the targets
// of the hierarchical update rule, and the hooks the mode decision and the macroblock writer call.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

constexpr int RC_MAX_TEMPORAL_LEVELS = 5;

struct RcCommonState {
  int rc_top_field;        // 1 while the top field of a pair is prepared
  int rc_field_pair;       // 1 while a picture is coded as a field pair
  int rc_frame_chosen;     // 1 when the frame won the frame/field decision
  int rc_no_field_units;   // see open_rc_model_gop
  int rc_header_bits;      // header bits of the current picture
  int rc_texture_bits;     // texture bits of the current picture
  int rc_unit_header_bits; // header bits of the current basic unit
  int rc_unit_texture_bits;
  int rc_gop_count; // GOPs started so far
  int rc_coded_b;   // B pictures coded so far
  int64_t rc_unit_sad;
  int *MADofMB; // SAD of each macroblock of the picture (FrameSizeInMbs entries)
  int64_t rc_buffer_fullness;
  int64_t rc_remaining_bits;
  int rc_p_target; // RCUpdateMode 3 targets and counters
  int rc_i_target;
  int rc_b_target[RC_MAX_TEMPORAL_LEVELS];
  int rc_levels;
  int rc_b_count[RC_MAX_TEMPORAL_LEVELS];
  int rc_p_left;
  int rc_i_left;
};

// Primary state and the spare copies: the state before the RD picture variants (rdpic), the kept
// variant's state (stash), and the two copies around the frame/field trials of an MBAFF pair (field: before
// the frame trial; pair_frame: after it).
extern RcCommonState *rc_common;
extern RcCommonState *rc_common_rdpic;
extern RcCommonState *rc_common_stash;
extern RcCommonState *rc_common_field;
extern RcCommonState *rc_common_pair_frame;

// Source minus prediction of the current macroblock's luma.
extern int rc_mb_residual[16][16];

// Set-up, release and copying of the state sets (the quadratic model's with them).
void create_rc_states();
void release_rc_states();
// The state of the RD picture variant kept so far, taken and put back (a set of its own, so that the
// frame/field trials of the variants' MBAFF pairs cannot overwrite it).
void stash_rc_states();
void unstash_rc_states();
// Around the frame and field trials of an MBAFF pair: slot 0 holds the state before the frame trial, slot
// 1 the state after it; the model is copied only when the pair starts a basic unit.
void save_rc_pair_trial_state(int slot, bool with_model);
void restore_rc_pair_trial_state(int slot, bool with_model);
void rc_alloc_generic(RcCommonState **prc);
void rc_release_generic(RcCommonState **prc);
void rc_clone_generic(RcCommonState *dst, const RcCommonState *src);

double qstep_of_qp(int qp);
int qp_of_qstep(double qstep);

// Bit counting hooks.
void count_slice_header_bits_rc(int bits);
void tally_mb_bits_rc(MacroblockRecord *mb, int *bit_counts);

// Mode-decision hooks.
void store_mb_residual_for_mad(int x, int y, const imgpel (*prediction)[16]);
int sum_abs_residual_mb();
void save_mb_mad(MacroblockRecord *mb);
double average_frame_mad();
void reset_qp_after_mode_choice(MacroblockRecord *mb, int coded, int mode);
void restore_qp_for_uncoded_mb(MacroblockRecord *mb, int mode);

} // namespace quelvo
