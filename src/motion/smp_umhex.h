// Simplified UMHEX search.
#pragma once

namespace quelvo {

void init_smp_umhex_thresholds();
int smpUMHEX_get_mem();
void release_smp_umhex_memory();

} // namespace quelvo
