// Edge-intra extension: edge maps (borrowed declarations for the picture road).
#pragma once

namespace quelvo {

extern int **edge_map_4x4;       // [width][height]
extern int **edge_map_16x16;     // [width][height]
extern int **edge_bitrate_4x4;   // [width/4][height/4]
extern int **edge_bitrate_16x16; // [width/16][height/16]
extern int edge_map_width;
extern int edge_map_height;
extern int edge_threshold;
int compute_edge_threshold();

} // namespace quelvo
