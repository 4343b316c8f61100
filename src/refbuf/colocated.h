// Co-located motion for direct prediction.
#pragma once

namespace quelvo {

struct ColocatedMotionRecord;

extern ColocatedMotionRecord *cur_colocated;
extern ColocatedMotionRecord *plane_colocated[3];

} // namespace quelvo
