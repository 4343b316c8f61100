// Random intra macroblock refresh, the shared pseudo-random generator, and the SP coefficient files.
#pragma once

#include <cstdint>

namespace quelvo {

// The one pseudo-random sequence of a run: the refresh pattern and the simulated decoders' loss
// draws take their values from it in the order in which they draw.
void random_seed(uint32_t seed);
int random_draw(); // 0 .. 32767

extern int **sp_level_map;     // [luma_height][luma_width] SP coefficient levels of the picture
extern int ***sp_level_map_uv; // [2][chroma_height][chroma_width]
extern int sp_output_count;    // SP level records written or read so far

void RandomIntraInit(int width_mbs, int height_mbs, int refresh_count);
void advance_intra_refresh();
int is_refresh_intra_mb(int mb_addr);
void release_intra_refresh();

void dump_sp_levels();
void load_sp_levels();

} // namespace quelvo
