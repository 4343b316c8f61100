// EPZS search (borrowed declarations for the slice set-up).
#pragma once

#include "refbuf/mbuffer.h"

namespace quelvo {

struct EpzsColocated;
extern EpzsColocated *epzs_colocated;
void prepare_epzs_colocated_mvs(EpzsColocated *colocated, StorablePictureRecord **lists[kNumLists]);

} // namespace quelvo
