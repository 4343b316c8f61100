// Mode-decision frame.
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

} // namespace quelvo
