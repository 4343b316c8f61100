// Random intra refresh and SP coefficient files.
#pragma once

namespace quelvo {

extern int si_frame_indicator;
extern int **sp_level_map;     // [luma_height][luma_width]
extern int ***sp_level_map_uv; // [2][luma_height][luma_width]

} // namespace quelvo
