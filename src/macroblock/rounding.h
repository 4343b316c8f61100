// Rounding offsets of the quantiser: offset lists (from QOffsetMatrixFile or defaults), the per-QP offset
// tables and the adaptive-rounding weights.
#pragma once

#include <cstdint>

namespace quelvo {

constexpr int kOffsetListCount = 15;
constexpr int kOffsetMaxValue = 4095; // largest offset a list may hold (units of 1/2048 of the step at 4x4)

extern const char *const offset_list_names_4x4[kOffsetListCount];
extern const char *const offset_list_names_8x8[kOffsetListCount];

// Lists read from the offset file, raster order, and whether each was given.
extern int16_t offset_input_4x4[kOffsetListCount][16];
extern int16_t offset_input_8x8[kOffsetListCount][64];
extern int offset_input_read_4x4[kOffsetListCount];
extern int offset_input_read_8x8[kOffsetListCount];

// Number of QP' values covered by the tables: 6 x max(BitDepthLuma, BitDepthChroma) + 4.
extern int rounding_qp_count;
// Working lists of set s (one per QP', or one shared set with AdaptRoundingFixed); adaptive rounding
// changes them in place.
int16_t *offset_lists_4x4(int set, int list); // 16 values
int16_t *offset_lists_8x8(int set, int list); // 64 values
int rounding_set_of_qp(int qp);

// Offsets at the quantiser's precision: [plane Y, Cb, Cr][0 inter, 1 intra] -> [QP'][row][column].
extern int (*round_offset_4x4[3][2])[4][4];
extern int (*round_offset_8x8[3][2])[8][8];
// Tables of the plane being coded: [0 inter, 1 intra] -> [QP'][row][column].
extern int (*cur_round_offset_4x4[2])[4][4];
extern int (*cur_round_offset_8x8[2])[8][8];

extern int adapt_rnd_weight;    // luma adaptive-rounding weight of the slice
extern int adapt_rnd_weight_cr; // chroma adaptive-rounding weight of the slice

void setup_rounding_offsets();
void create_rounding_offset_tables();
void release_rounding_offset_tables();
// Parses the text of an offset file into the input lists; ends the run with code 300 on a bad item.
void read_offset_items(const char *text);
void load_rounding_offset_lists();
// The quantiser's level offsets of the current slice.
void build_level_offset_4x4();
void build_level_offset_8x8();

} // namespace quelvo
