// Random intra refresh and SP coefficient files.
#pragma once

namespace quelvo {

void RandomIntraInit(int width_in_mbs, int height_in_mbs, int refresh_count);
void release_intra_refresh();

extern int si_frame_indicator;
extern int sp_output_count;
extern int **sp_level_map;     // [luma_height][luma_width]
extern int ***sp_level_map_uv; // [2][luma_height][luma_width]

} // namespace quelvo
