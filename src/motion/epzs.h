// EPZS search.
#pragma once

#include <cstdio>

namespace quelvo {

int init_epzs_search();
void release_epzs_search();
// The EPZS settings lines: layout 0 for the start banner, 1 for "stats.dat".
void print_epzs_settings(FILE *file, int layout);

} // namespace quelvo
