// Error-robust decision (borrowed declaration of the decision subsystem's error-robust driver).
#pragma once

namespace quelvo {

struct MacroblockRecord;

void choose_mb_mode_rdo_loss(MacroblockRecord *mb);
int check_ref_block_reliable(int block, int list, int ref, int mode);
void update_intra_refresh_map(int intra, int intra_mode, MacroblockRecord *mb);

} // namespace quelvo
