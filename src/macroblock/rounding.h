// Rounding offsets of the quantiser (borrowed declarations for the slice loop).
#pragma once

namespace quelvo {

void build_level_offset_4x4();
void build_level_offset_8x8();

} // namespace quelvo
