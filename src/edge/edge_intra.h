// Edge-intra extension: edge maps, the per-picture edge threshold and the intra 16x16 predictor.
#pragma once

namespace quelvo {

struct MacroblockRecord;

extern int **edge_map_4x4;       // [width][height]
extern int **edge_map_16x16;     // [width][height]
extern int **edge_bitrate_4x4;   // [width/4][height/4]
extern int **edge_bitrate_16x16; // [width/16][height/16]
extern int edge_map_width;
extern int edge_map_height;
extern int edge_threshold;       // threshold of the current picture
extern int mb_edge_pixel_count;  // marked samples of edge_map_16x16 inside the current macroblock
extern int blk_edge_pixel_count; // the 4x4-block counterpart

// Clears the four edge maps and returns the threshold of the current source plane: floor(m + 3 sigma) of
// the nonzero sample differences, 0 when fewer than two differences are nonzero.
int compute_edge_threshold();

// The four intra 16x16 predictions of one colour plane into pred16x16_by_mode (vertical and horizontal
// only when their neighbours are available, plane only with all three, or the edge-guided plane
// prediction when every sample of the macroblock is marked).
void edge_intra_predict_16x16(MacroblockRecord *mb, int plane);

// Sample grid G [17][17] and edge map E [34][34] of the macroblock at (mb_x, mb_y) (macroblock units).
void edge_intra_build_sample_grid(int (*grid)[17], int mb_x, int mb_y, int up, int left, int up_left);
void edge_intra_build_edge_map(int (*grid)[17], int (*map)[34], int up, int left, int up_left);

// The standard intra 16x16 predictions from the neighbour samples u (above), l (left) and p (above left);
// writes modes 0 and 1 only when up and left hold, DC always, plane when plane is set.
void intra16x16_standard_predictions(const int *u, const int *l, int p, int up, int left, int plane,
                                     int dc_value, int max, unsigned short (*out)[16][16]);

} // namespace quelvo
