// Rate-control common state and macroblock hooks.
#pragma once

namespace quelvo {

struct MacroblockRecord;

void tally_mb_bits_rc(MacroblockRecord *mb, int *bit_counts);

} // namespace quelvo
