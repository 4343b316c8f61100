// Mode-decision frame.
// Mode-decision frame (borrowed declarations for the slice loop).
#pragma once

namespace quelvo {

extern int p8x8_search_active;
extern int new_intra4x4_count;
extern int new_intra16x16_count;
extern int new_intra4x4_mb;
extern int new_intra16x16_mb;
extern int new_intra_rate_total;

// Borrowed by the macroblock subsystem.
struct MacroblockRecord;
int neighbour_pair_field_flag(MacroblockRecord *mb);
// Per-macroblock decision parameters (only the members the macroblock coding reads so far).
struct ModeDecisionParams {
  double me_lambda[3]; // motion Lagrange multipliers for full-, half- and quarter-sample distortion
};
struct MacroblockRecord;
struct RdMbRecord;

// Decides the mode of one macroblock, leaving it in the record and its cost in current_rd_record.
using MbModeDecisionFn = void (*)(MacroblockRecord *mb);
extern MbModeDecisionFn mb_mode_decision_fn;
extern RdMbRecord *current_rd_record;

} // namespace quelvo
