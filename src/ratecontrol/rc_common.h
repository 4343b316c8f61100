// Rate-control common state.
#pragma once

namespace quelvo {

void create_rc_states();
void release_rc_states();

} // namespace quelvo
