// Quadratic rate-control model.
#pragma once

namespace quelvo {

void setup_rc_sequence();
void plan_rc_gop();

// Borrowed by the macroblock subsystem.
struct MacroblockRecord;
struct SliceRecord;
void assign_mb_qp_rc(int prev_mb, MacroblockRecord *mb, SliceRecord *slice);
extern int rc_pair_delta_qp[4]; // MBAFF pair trial values, index 2 * field + bottom
extern int rc_pair_qp[4];

} // namespace quelvo
