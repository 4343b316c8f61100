// Quadratic rate model: macroblock QP under rate control.
#pragma once

namespace quelvo {

struct MacroblockRecord;
struct SliceRecord;

void assign_mb_qp_rc(int prev_mb, MacroblockRecord *mb, SliceRecord *slice);
extern int rc_pair_delta_qp[4];
extern int rc_pair_qp[4];

} // namespace quelvo
