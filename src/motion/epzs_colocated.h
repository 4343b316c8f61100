// Distance scales of the EPZS search and the co-located vectors it borrows from reference pictures,
// prepared once per slice.
#pragma once

#include "refbuf/mbuffer.h"

namespace quelvo {

// Co-located motion per 4x4 block, already scaled towards reference 0 of each list (quarter samples):
// [list][row][column][x, y].
struct EpzsColocated {
  int mbaff;
  int width;
  int height;
  short ****frame_set;  // height/4 rows
  short ****top_set;    // height/8 rows, MBAFF only
  short ****bottom_set; // height/8 rows, MBAFF only
};

// epzs_scale[L][i][j]: factor (256 = 1.0) that turns a vector to entry j of list L into one to entry i.
constexpr int kEpzsScaleEntries = 32;
extern int epzs_scale[6][kEpzsScaleEntries][kEpzsScaleEntries];
extern EpzsColocated *epzs_colocated;

EpzsColocated *alloc_EPZScolocated(int height, int width, int mbaff);
void destroy_EPZScolocated(EpzsColocated *p);
// Refreshes epzs_scale and, when colocated is not null, the co-located vectors for the current slice.
void prepare_epzs_colocated_mvs(EpzsColocated *colocated, StorablePictureRecord **lists[kNumLists]);

// Distance factor (256 = 1.0) of the distances tb and td (clipped to [-128, 127]).
int epzs_distance_factor(int tb, int td);

} // namespace quelvo
