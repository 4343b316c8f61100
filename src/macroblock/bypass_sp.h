// Transform-bypass (lossless) coding paths and the SP level maps.
#pragma once

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// Direction of the residual DPCM of the residual given to the bypass routines: 0 vertical, 1 horizontal,
// 9 none.
extern int lossless_dpcm_mode;

// Marks the 256 entries of an intra 16x16 macroblock of an SP slice at (row, col).
void mark_sp_level_map_intra16(int row, int col);

// Residual DPCM on blocks of a 16x16 residual array: forward differencing along mode (0 vertical,
// 1 horizontal) and its inverse (running sums); the first row or column is never changed.
void residual_dpcm_fwd(int (*res)[16], int mode, int y, int x, int width, int height);
void residual_dpcm_inv(int (*res)[16], int mode, int y, int x, int width, int height);
void residual_dpcm_inv_4x4(int plane, int y, int x);
void residual_dpcm_fwd_8x8(int mode, int plane, int y, int x);
void residual_dpcm_inv_8x8(int plane, int y, int x);

int tq_luma4x4_lossless(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
int tq_luma16x16_lossless(MacroblockRecord *mb, int plane, int mode);
int tq_chroma_lossless(MacroblockRecord *mb, int component, int cbp_acc);

// SP slices and switching (SP or SI) pictures; 4:2:0 chroma.
int tq_luma4x4_sp(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
int tq_luma4x4_si(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
int tq_chroma_sp(MacroblockRecord *mb, int component, int cbp_acc);
int tq_chroma_si(MacroblockRecord *mb, int component, int cbp_acc);
void tq_sp_prediction_4x4(MacroblockRecord *mb, int plane, int x, int y);

// Code lengths of (level, run) used by the SP level choice.
int levrun_length_intra4x4(int level, int run);
int levrun_length_chroma_dc2x2(int level, int run);

} // namespace quelvo
