// Mode-decision frame (borrowed declarations for the slice loop).
#pragma once

namespace quelvo {

struct MacroblockRecord;
struct RdMbRecord;

// Decides the mode of one macroblock, leaving it in the record and its cost in current_rd_record.
using MbModeDecisionFn = void (*)(MacroblockRecord *mb);
extern MbModeDecisionFn mb_mode_decision_fn;
extern RdMbRecord *current_rd_record;

} // namespace quelvo
