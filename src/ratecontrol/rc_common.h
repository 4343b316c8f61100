// Rate-control common state.
#pragma once

namespace quelvo {

void create_rc_states();
void release_rc_states();

// Borrowed by the macroblock subsystem.
struct MacroblockRecord;
void tally_mb_bits_rc(MacroblockRecord *mb, int *bit_counts);

} // namespace quelvo
