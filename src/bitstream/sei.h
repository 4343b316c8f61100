// SEI messages.
#pragma once

namespace quelvo {

void InitSEIMessages();
void release_sei_messages();

} // namespace quelvo
