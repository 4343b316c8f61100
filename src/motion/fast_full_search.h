// Fast full search: its start-up tables.
#pragma once

namespace quelvo {

void InitializeFastFullIntegerSearch();
void release_fast_full_search();

} // namespace quelvo
