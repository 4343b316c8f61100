// CABAC context sets.
#pragma once

namespace quelvo {

void create_context_memory();
void release_context_memory();

} // namespace quelvo
