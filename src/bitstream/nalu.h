// NAL units and emulation prevention.
#pragma once

namespace quelvo {

void create_escape_buffer();
void release_escape_buffer();

} // namespace quelvo
