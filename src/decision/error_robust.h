// Error-robust decision: the RD procedure judged by the simulated decoders (one pass, or two with
// RestrictRefFrames), and the reference-age tracking of RestrictRefFrames.
#pragma once

#include <cstdint>

namespace quelvo {

struct MacroblockRecord;

void choose_mb_mode_rdo_loss(MacroblockRecord *mb);
// 1 when every sample that the interpolation of the partition's searched vector reads is young enough
// for reference ref.
int check_ref_block_reliable(int partition, int list, int ref, int mode);
// intra: the intra rule's result; flag: whether the chosen mode is intra (the first pass's winner in
// the error-robust routine).
void update_intra_refresh_map(int intra, int flag, MacroblockRecord *mb);
// Reference-age tracking (RestrictRefFrames).
extern uint8_t **restrict_ref_sample_map;
extern uint8_t **restrict_ref_block_map;
void update_pixel_age_map();

} // namespace quelvo
