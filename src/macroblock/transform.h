// Integer transforms of the macroblock residual: 4x4 and 8x8 cores, the luma DC and chroma DC Hadamards.
#pragma once

namespace quelvo {

struct MacroblockRecord;

// Each reads the block at (row, col) of a 16x16 int array and writes the same block of dst; src and dst
// may be the same array.
void fwd_int4x4(int (*src)[16], int (*dst)[16], int row, int col);
void inv_int4x4(int (*src)[16], int (*dst)[16], int row, int col); // without the final (x + 32) >> 6
// The same for every 4x4 block of the w x h region at the top left (w and h multiples of 4).
void fwd_int4x4_blocks(int (*src)[16], int (*dst)[16], int w, int h);
void inv_int4x4_blocks(int (*src)[16], int (*dst)[16], int w, int h);
void fwd_int8x8(int (*src)[16], int (*dst)[16], int row, int col);
void inv_int8x8(int (*src)[16], int (*dst)[16], int row, int col); // without the final (x + 32) >> 6

// 4x4 Hadamard of the luma DC values: forward with the column outputs halved, inverse unscaled.
void fwd_hadamard4x4_half(int (*src)[4], int (*dst)[4]);
void inv_hadamard4x4(int (*src)[4], int (*dst)[4]);

// 2x2 chroma DC transform of f00, f01 (right), f10 (below), f11, in place, in the order c0 .. c3; it is
// its own inverse (without scaling).
void hadamard2x2(int c[4]);

// 4:2:2 chroma DC transform of the 4 (rows) x 2 (columns) DC values: 2-point across, 4-point down; the
// same matrices serve the inverse (without scaling).
void hadamard2x4(int (*src)[2], int (*dst)[2]);

// The normal transform-quantise-reconstruct routines of the transform slots (quant.cpp).
int tq_luma4x4(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
// The 8x8 luma (or 4:4:4 plane) block b8: transform, quantisation and reconstruction, and its
// transform-bypass twin.
int tq_luma8x8(MacroblockRecord *mb, int plane, int b8, int *cost, int intra);
int tq_luma8x8_lossless(MacroblockRecord *mb, int plane, int b8, int *cost, int intra);
int tq_luma16x16(MacroblockRecord *mb, int plane, int mode);
int tq_chroma(MacroblockRecord *mb, int component, int cbp_acc);

} // namespace quelvo
