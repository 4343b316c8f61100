// EPZS search.
#pragma once

#include <cstdio>

#include "refbuf/mbuffer.h"

namespace quelvo {

int init_epzs_search();
void release_epzs_search();
// The EPZS settings lines: layout 0 for the start banner, 1 for "stats.dat".
void print_epzs_settings(FILE *file, int layout);
// Co-located vectors of the EPZS predictors, prepared by the slice set-up.
struct EpzsColocated;
extern EpzsColocated *epzs_colocated;
void prepare_epzs_colocated_mvs(EpzsColocated *colocated, StorablePictureRecord **lists[kNumLists]);

} // namespace quelvo
