// Error-robust decision: the driver of RDOptimization 3 and reference-age tracking.
#pragma once

#include <cstdint>

namespace quelvo {

struct MacroblockRecord;

void choose_mb_mode_rdo_loss(MacroblockRecord *mb);
int check_ref_block_reliable(int block, int list, int ref, int mode);
void update_intra_refresh_map(int intra, int intra_mode, MacroblockRecord *mb);
// Reference-age tracking (RestrictRefFrames).
extern uint8_t **restrict_ref_sample_map;
extern uint8_t **restrict_ref_block_map;
void update_pixel_age_map();

} // namespace quelvo
