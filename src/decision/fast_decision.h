// Fast RD driver and low-complexity driver.
#pragma once

namespace quelvo {

struct MacroblockRecord;

void choose_mb_mode_rdo_fast(MacroblockRecord *mb);
void choose_mb_mode_low(MacroblockRecord *mb);
void decide_intra_skip_by_borders(MacroblockRecord *mb, short *intra_skip, double rate_term);
void store_rd_record_low(MacroblockRecord *mb);

} // namespace quelvo
