// Error-robust decision and reference-age tracking.
#pragma once

#include <cstdint>

namespace quelvo {

extern uint8_t **restrict_ref_sample_map; // [luma_height][luma_width]
extern uint8_t **restrict_ref_block_map;  // [luma_height/8][luma_width/8]

} // namespace quelvo
