// Error-robust decision and reference-age tracking.
// Error-robust decision and reference-age tracking (borrowed declarations for the picture road).
#pragma once

#include <cstdint>

namespace quelvo {

extern uint8_t **restrict_ref_sample_map; // [luma_height][luma_width]
extern uint8_t **restrict_ref_block_map;  // [luma_height/8][luma_width/8]
void update_pixel_age_map();

} // namespace quelvo
