// Co-located motion for direct prediction.
#pragma once

namespace quelvo {

struct ColocatedMotionRecord;

void release_colocated(ColocatedMotionRecord *record);

extern ColocatedMotionRecord *cur_colocated;
extern ColocatedMotionRecord *plane_colocated[3];

} // namespace quelvo
