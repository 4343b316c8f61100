// Rate-control macroblock hooks (borrowed declarations of the rate-control subsystem).
#pragma once

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

void store_mb_residual_for_mad(imgpel (*pred)[16]);
void reset_qp_after_mode_choice(MacroblockRecord *mb, int best_cbp, int best_mode);
void save_mb_mad();
void restore_qp_for_uncoded_mb(MacroblockRecord *mb, int best_mode);

} // namespace quelvo
