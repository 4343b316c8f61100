#include "picture/intra_refresh.h"

namespace quelvo {

int si_frame_indicator = 0;
int **sp_level_map = nullptr;
int ***sp_level_map_uv = nullptr;

} // namespace quelvo
