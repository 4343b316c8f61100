// Random intra refresh and SP coefficient files.
#pragma once

namespace quelvo {

extern int si_frame_indicator;
extern int sp_switching_indicator;

} // namespace quelvo
