// Fast full search: per macroblock, list and reference, the distortion of every 4x4 block at every
// window position, summed up to the larger block types; the block searches then add only the
// motion-vector costs.
#pragma once

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// [list][reference][16 * block type (1-7) + 4x4 block bx + 4 by] -> one value per window position,
// saturated at INT_MAX, in raster order of the window: offset (dx, dy) from the centre at
// fast_full_table_index(list, ref, dx, dy). 8-bit video fills 16-bit tables instead: read either
// through fast_full_table_value.
extern int ****BlockSAD;
extern int **search_setup_done; // [2][max_ref_pictures]: the tables are filled for this macroblock
extern int **search_center_x;   // [2][max_ref_pictures]: absolute full-sample window centre
extern int **search_center_y;
extern int **pos_00;           // table index of the zero vector, -1 when outside the window
extern int **max_search_range; // window half-width per list and reference

void InitializeFastFullIntegerSearch();
// Table index of window offset (dx, dy), |dx|, |dy| <= max_search_range[list][ref]: rows of the window
// are fast_full_table_pitch(range) entries apart (padded for the vector kernels).
int fast_full_table_pitch(int range);
int fast_full_table_index(int list, int ref, int dx, int dy);
void release_fast_full_search();
// Clears the set-up flags: the next search of each list and reference fills its tables anew (once
// per macroblock).
void reset_fast_full_search_setup();

void fill_fast_full_sad_tables(MacroblockRecord *mb, int ref, int list);
// The distortion of block `block` (bx + 4 by) of block type bt at table index `index` of (list, ref),
// from the tables in use: BlockSAD, or for 8-bit video their 16-bit counterparts.
int fast_full_table_value(int list, int ref, int bt, int block, int index);
void sum_block_sads_to_larger_partitions(int list, int ref, int positions);
int fast_full_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt, int pred_x,
                             int pred_y, int *mv_x, int *mv_y, int range, int min_cost, int lambda);

} // namespace quelvo
