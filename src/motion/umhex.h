// UMHEX search.
#pragma once

namespace quelvo {

int UMHEX_get_mem();
void release_umhex_memory();
void set_umhex_block_thresholds();

} // namespace quelvo
