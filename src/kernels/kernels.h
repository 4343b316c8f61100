// Row kernels of the block distortion routines over 16-bit samples (bit depths 8 to 12).
// One table of routines per implementation: the portable reference, and on x86-64 an SSE4.1 and an
// AVX2 version; the table in use is picked once at start-up from the CPU's features. Every version
// gives exactly the results of the reference for samples of up to 12 bits.
#pragma once

#include <cstdint>
#include <cstddef>

#include "global.h"

namespace quelvo {

// Weighting of one or two prediction rows:
//   one row:  clip(0, max, ((w0 * a + round) >> shift) + offset)
//   two rows: clip(0, max, ((w0 * a + w1 * b + round) >> shift) + offset)
// The products and sums must fit in 32 bits (weights and offsets of the standard's range do).
struct WeightParams {
  int w0;
  int w1;
  int round;
  int shift;
  int offset;
  int max;
};

// Quantiser inputs of one n x n block (n = 4 or 8): per-position forward scales, rounding offsets and
// dequantisation scales (n x n each, packed, row by row; scales and offsets non-negative), the
// quantiser's shift and QP / 6 for the dequantisation.
struct QuantBlockParams {
  const int *scale;
  const int *offset;
  const int *inv;
  int qbits;
  int qp_per;
};

struct KernelTable {
  const char *name;
  // Sum of |o[i] - r[i]| over n samples.
  int64_t (*sad_row)(const imgpel *o, const imgpel *r, int n);
  // Sum of (o[i] - r[i])^2 over n samples.
  int64_t (*sse_row)(const imgpel *o, const imgpel *r, int n);
  // d[i] = o[i] - r[i].
  void (*diff_row)(const imgpel *o, const imgpel *r, int n, int *d);
  // out[i] = (a[i] + b[i] + 1) >> 1.
  void (*avg_row)(const imgpel *a, const imgpel *b, int n, imgpel *out);
  // out[i] = the one-row weighting of a[i].
  void (*weight_row)(const imgpel *a, int n, const WeightParams &wp, imgpel *out);
  // out[i] = the two-row weighting of a[i] and b[i].
  void (*weight_bi_row)(const imgpel *a, const imgpel *b, int n, const WeightParams &wp, imgpel *out);
  // Block forms over h rows of w samples: o packed (stride w), r rows rstride apart. The sums stop
  // after the first row at which they reach budget.
  int64_t (*sad_block)(const imgpel *o, const imgpel *r, int rstride, int w, int h, int64_t budget);
  int64_t (*sse_block)(const imgpel *o, const imgpel *r, int rstride, int w, int h, int64_t budget);
  // d[i * n + j] = o[i * ostride + j] - r[i * rstride + j] for an n x n block.
  void (*diff_block)(const imgpel *o, int ostride, const imgpel *r, int rstride, int n, int *d);
  // Sum of the absolute 4x4 Walsh-Hadamard coefficients of d (16 values, row by row), (sum + 1) >> 1.
  int (*hadamard4x4)(const int *d);
  // Sum of the absolute 8x8 Walsh-Hadamard coefficients of d (64 values, row by row), (sum + 2) >> 2.
  int (*hadamard8x8)(const int *d);
  // The sixteen 4x4 block sums of a 16x16 block at `count` candidate positions side by side: o packed
  // (stride 16), candidate c's block at r + c with rows rstride apart; out[16 * c + 4 * by + bx] is the
  // sum of |o - r| (sse: (o - r)^2) over 4x4 block (bx, by). Samples of up to 12 bits.
  void (*sad_4x4_blocks_row)(const imgpel *o, const imgpel *r, int rstride, int count, int32_t *out);
  void (*sse_4x4_blocks_row)(const imgpel *o, const imgpel *r, int rstride, int count, int32_t *out);
  // The forward and the inverse 8x8 integer transform (rows, then columns) of the block at src, rows
  // sstride apart, into dst, rows dstride apart (dst may be src). The inverse leaves out the final
  // (x + 32) >> 6. Values as large as residuals and dequantised levels of 14-bit samples.
  void (*fwd8x8)(const int *src, int sstride, int *dst, int dstride);
  void (*inv8x8)(const int *src, int sstride, int *dst, int dstride);
  // d[i] = min(a[i] + b[i], INT32_MAX) for a[i], b[i] >= 0 (sums of distortions; d may be a or b).
  void (*add_sat_row)(const int32_t *a, const int32_t *b, int n, int32_t *d);
  // The fast full search over 8-bit copies of the samples:
  // d[i] = min(s[i], 255); returns 1 when every s[i] is at most 255 (the copy is exact), else 0.
  int (*narrow_row)(const imgpel *s, int n, uint8_t *d);
  // The first entry at most t, from raster index `from` on, of a w x h rectangle whose rows are pitch
  // entries apart: its raster index (row * w + column), or w * h when there is none. Each row may be
  // read up to 7 entries beyond w.
  int (*first_at_most)(const int32_t *v, size_t pitch, int w, int h, int from, int32_t t);
  // Sub-sample and bi-predictive search: sad_block of o against (a[i] + b[i] + 1) >> 1, a and b rows
  // rstride apart.
  int64_t (*sad_avg_block)(const imgpel *o, const imgpel *a, const imgpel *b, int rstride, int w, int h,
                           int64_t budget);
  // Transforms, quantisation and reconstruction of the residual coding, and the SSE of its decisions.
  // The forward and the inverse 4x4 integer transform (rows, then columns) of every 4x4 block of a w x h
  // region (w and h multiples of 4), as fwd8x8 and inv8x8 do for one 8x8 block.
  void (*fwd4x4)(const int *src, int sstride, int *dst, int dstride, int w, int h);
  void (*inv4x4)(const int *src, int sstride, int *dst, int dstride, int w, int h);
  // Quantises the n x n block c (rows cstride apart) and replaces it by its dequantised values:
  //   level = sign(c) * ((|c| x scale + offset) >> qbits), products in 64 bits, c < 0 taking the minus;
  //   c = ((level x inv << qp_per) + 8) >> 4 for n = 4, ((level x inv << qp_per) + 32) >> 6 for n = 8,
  // both truncated to 32 bits as an int cast does. levels (n x n, packed) receive the levels; the result
  // has bit j * n + i set where the level at row j, column i is nonzero.
  uint64_t (*quant_nxn)(int *c, int cstride, int n, const QuantBlockParams &q, int *levels);
  // dst[j][dx + i] = clip(0, max, pred[j][i] + ((res[j][i] + 32) >> 6)) over h rows of w samples, res and
  // pred rows 16 apart (the macroblock arrays), dst given by its row pointers; max up to 65535.
  void (*recon_block)(const int *res, const imgpel *pred, int w, int h, int max, imgpel *const *dst, int dx);
  // Sum of (o[j][ox + i] - r[j][rx + i])^2 over h rows of w samples given by their row pointers.
  int64_t (*sse_rows)(const imgpel *const *o, int ox, const imgpel *const *r, int rx, int w, int h);
  // The intra 16x16 mode choice: the residual d = o[j][ox + i] - pred[16 * j + i] of a 16x16 block;
  // with t the 4x4 Walsh-Hadamard coefficients of each 4x4 block of d, each >> 1 (arithmetic), the sum
  // of |t| over every coefficient but the DCs, plus the sum of |u| over the 4x4 Walsh-Hadamard
  // coefficients u, each >> 1, of the DCs >> 1. Samples of up to 14 bits.
  int64_t (*satd16x16_half)(const imgpel *const *o, int ox, const imgpel *pred);
  // The predictive search over 8-bit samples: sad_block of the block o given as 8-bit samples (packed,
  // stride w) against reference samples of at most 255, with the same stop after the first row at
  // which the sum reaches budget.
  int64_t (*sad_block_u8)(const uint8_t *o, const imgpel *r, int rstride, int w, int h, int64_t budget);
  // sad_avg_block of the 8-bit block o against (a[i] + b[i] + 1) >> 1 of samples of at most 255.
  int64_t (*sad_avg_block_u8)(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride, int w, int h,
                              int64_t budget);
  // The fast full search's 16-bit tables of 8-bit video (a 16x16 SAD of bytes is at most 65280):
  // the sixteen 4x4 block SADs of a 16x16 block at `count` candidate positions side by side: o packed
  // (stride 16), candidate c's block at r + c with rows rstride apart; out[k * ostride + c] is the SAD
  // of block k = bx + 4 by. Each block's row of results may be written up to count rounded up to a
  // multiple of 8, and each sample row read up to 23 samples beyond that.
  void (*sad_4x4_blocks_u8)(const uint8_t *o, const uint8_t *r, int rstride, int count, uint16_t *out,
                            size_t ostride);
  // d[i] = min(a[i] + b[i], 65535) (d may be a or b).
  void (*add_sat_row_u16)(const uint16_t *a, const uint16_t *b, int n, uint16_t *d);
  // first_at_most over 16-bit entries; each row may be read up to 15 entries beyond w.
  int (*first_at_most_u16)(const uint16_t *v, size_t pitch, int w, int h, int from, int32_t t);
  // Sub-sample planes of reference pictures, samples of up to 14 bits (the sums fit in 32 bits).
  // The six-tap filter of six values: (v0 + v5) - 5 (v1 + v4) + 20 (v2 + v3).
  // Horizontal: t[i] = the filter over s[i - 2] .. s[i + 3] (s is read from s - 2 to s + n + 2),
  // half[i] = clip(0, max, (t[i] + 16) >> 5).
  void (*sixtap_h_row)(const imgpel *s, int n, int max, int *t, imgpel *half);
  // Vertical over six sample rows: out[i] = clip(0, max, (filter of r[0][i] .. r[5][i] + 16) >> 5).
  void (*sixtap_v_row)(const imgpel *const *r, int n, int max, imgpel *out);
  // Vertical over six rows of horizontal sums t: out[i] = clip(0, max, (filter of t[0][i] .. t[5][i] +
  // 512) >> 10).
  void (*sixtap_v_sum_row)(const int *const *t, int n, int max, imgpel *out);
  // Bilinear chroma phase: out[i] = (w[0] a[i] + w[1] a[i + 1] + w[2] b[i] + w[3] b[i + 1] + 32) >> 6
  // for weights 0 to 64 that add up to 64 (a and b are read up to index n).
  void (*bilinear_row)(const imgpel *a, const imgpel *b, int n, const int *w, imgpel *out);
  // The predictive search's full-sample candidates in the byte copy of a reference plane: sad_block of
  // the block o given as bytes (packed, stride w) against reference bytes r, rows rstride apart, with the
  // same stop after the first row at which the sum reaches budget. Each row is read only within w.
  int64_t (*sad_block_bytes)(const uint8_t *o, const uint8_t *r, int rstride, int w, int h, int64_t budget);
};

// The portable version.
extern const KernelTable reference_kernel_table;
const KernelTable &reference_kernels();
// The vectorised versions, or nullptr when this build or this CPU lacks them.
const KernelTable *sse41_kernels();
const KernelTable *avx2_kernels();

// The table every distortion routine uses (the best one the CPU supports).
extern const KernelTable *active_kernels;

// Picks the best table the CPU supports and installs it in active_kernels; returns it.
const KernelTable *select_kernels();

} // namespace quelvo
