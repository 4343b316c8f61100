// Block and partition motion search and the motion-vector predictor.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// Top-left 4x4 block (x, y) of partition p of block type min(bt, 4).
extern const int partition_block_origin[5][4][2];
// The block being searched: luma at 0 (stride = block width), Cb at 256 and Cr at 512 (stride = chroma
// block width).
extern imgpel me_orig_block[768];

extern int64_t me_time_ms;         // motion-search milliseconds of the whole run
extern int64_t picture_me_time_ms; // of the current picture

// One block search: what it searches (block, reference, predictor, range, Lagrange factors) and what it
// finds (vector, cost), passed through the stages of estimate_block_motion.
struct BlockSearchRecord {
  const imgpel *orig; // the block's source (me_orig_block)
  int ref, list;
  int bt;             // block type 1-7
  int w, h;           // block size in samples
  int px, py;         // absolute luma position of the block
  int range;          // integer search range
  const int *lambda;  // 16.16 factors: full, half and quarter sample
  short *pred;        // the predictor slot (quarter samples)
  int mv_x, mv_y;     // the vector found: full samples after the integer stage, then quarter samples
  int cost;           // its cost (distortion plus vector cost)
};

void estimate_partition_motion(MacroblockRecord *mb, int blocktype, int partition, const int *me_lambda_fp);
int estimate_block_motion(MacroblockRecord *mb, int ref, int list, int x, int y, int blocktype,
                          int search_range, const int *me_lambda_fp);
// Median predictor of the block at (bx, by) (4x4 units inside the macroblock), width x height samples,
// for reference ref of the list whose picture arrays ref_idx and mv are given.
void predict_block_mv(MacroblockRecord *mb, short pred[2], int8_t **ref_idx, short ***mv, int ref, int bx,
                      int by, int width, int height);

} // namespace quelvo
