// Mode decision.
#pragma once

namespace quelvo {

struct MacroblockRecord;

int neighbour_pair_field_flag(MacroblockRecord *mb);

} // namespace quelvo
