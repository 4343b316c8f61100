// Rounding offsets and adaptive rounding.
#pragma once

namespace quelvo {

void setup_rounding_offsets();
void release_rounding_offset_tables();

} // namespace quelvo
