// Rate-control macroblock hooks (borrowed declarations of the rate-control subsystem).
#pragma once

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// Mode-decision hooks.
void store_mb_residual_for_mad(int x, int y, const imgpel (*prediction)[16]);
void save_mb_mad(MacroblockRecord *mb);
void reset_qp_after_mode_choice(MacroblockRecord *mb, int coded, int mode);
void restore_qp_for_uncoded_mb(MacroblockRecord *mb, int mode);

} // namespace quelvo
