// Picture coding state and the global buffers: set-up and release.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct Picture;

// Fills img from the configuration and the active parameter sets and allocates its buffers.
void init_img();
void release_img_buffers();

// Allocates the global buffers; returns the bytes of the array functions it called.
int64_t init_global_buffers();
void release_global_buffers();

int64_t alloc_original_planes();
void release_original_planes();

// Row of the level tables for the active sequence parameter set.
void set_level_index();
// Level-table row of a level_idc; prints a warning and takes level 5.1 for an unknown level.
int level_index_of(int level_idc, int profile_idc, int constrained_set3_flag);

void set_chroma_mv_precision();

// [4][4][2][max_ref_pictures][9][2] motion vectors, every level zeroed on its own.
int64_t get_mem_mv(short *******mv);
void release_mem_mv(short ******mv);
// [4 + num_chroma_blk8x8][4][2][65]
int64_t get_mem_ACcoeff(int *****cofAC);
void release_mem_ACcoeff(int ****cofAC);
// [3][2][65]
int64_t get_mem_DCcoeff(int ****cofDC);
void release_mem_DCcoeff(int ***cofDC);

// Zeroed int table [rows][cols]: one pointer array and one zeroed row per row.
int **calloc_int_rows(int rows, int cols);
void free_int_rows(int **table, int rows);

// A zeroed picture candidate ("malloc_picture: Picture structure" on failure).
Picture *malloc_picture();
// Frees a picture candidate with its slices.
void free_picture(Picture *pic);

void clear_nonzero_coeff_counts();
// Copies the two coded fields into field_combine_luma / field_combine_chroma.
void interleave_fields_into_frame();
// The same for given field planes (rows of the top field to even frame rows, bottom to odd).
void interleave_field_planes(imgpel **top_luma, imgpel **bot_luma, imgpel ***top_chroma,
                             imgpel ***bot_chroma);
// 1 when D1 + lambda * R1 >= D2 + lambda * R2.
int rd_cost_not_lower(float d1, float d2, int r2, int r1, double lambda);

// Globals made by init_global_buffers.
extern int *frame_last_P_no;           // [2 * max_ref_pictures]
extern int *field_last_P_no;           // [4 * max_ref_pictures], interlaced sequences only
extern int **mb_pos_table;             // [FrameSizeInMbs + 1][2]: (column, row) of each address
extern int **interp_work_plane;        // [luma_height + 40][luma_width + 40]
extern imgpel **field_combine_luma;    // [luma_height][luma_width]
extern imgpel ***field_combine_chroma; // [2][chroma_height][chroma_width]
extern int pad_luma_width;
extern int pad_luma_width_m4;
extern int pad_luma_width_m8;
extern int pad_chroma_width;

// Chroma motion-vector precision (all 0 until set_chroma_mv_precision).
extern int chroma_pad_x;
extern int chroma_pad_y;
extern uint8_t chroma_mv_mask_x;
extern uint8_t chroma_mv_mask_y;
extern int chroma_mv_shift_x;
extern int chroma_mv_shift_y;
extern int chroma_mv_shift_x_m2;
extern int chroma_mv_shift_y_m2;

} // namespace quelvo
