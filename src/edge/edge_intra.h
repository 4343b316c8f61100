// Edge-intra extension: edge maps and the edge-guided intra 16x16 predictions (borrowed declarations).
#pragma once

namespace quelvo {

struct MacroblockRecord;

extern int **edge_map_4x4;       // [width][height]
extern int **edge_map_16x16;     // [width][height]
extern int **edge_bitrate_4x4;   // [width/4][height/4]
extern int **edge_bitrate_16x16; // [width/16][height/16]
extern int edge_map_width;
extern int edge_map_height;

void edge_intra_predict_16x16(MacroblockRecord *mb, int plane);

} // namespace quelvo
