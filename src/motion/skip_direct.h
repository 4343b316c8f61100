// Skip and direct motion.
#pragma once

#include <cstdint>

namespace quelvo {

extern int8_t ***direct_block_refs; // [2][luma_height/4][luma_width/4]
extern int8_t **direct_block_dir;   // [luma_height/4][luma_width/4]

} // namespace quelvo
