// Quantisation, dequantisation and reconstruction of the macroblock residual, and the normal
// transform-quantise-reconstruct routines of the transform slots.
#pragma once

#include <cstdint>

#include "global.h"
#include "macroblock/transform.h"

namespace quelvo {

struct MacroblockRecord;

// Cost of a level of magnitude 1 by the run of zeros before it; row 1 when DisableThresholding is set.
extern const int coeff_cost_4x4[2][16];
// The same for 8x8 blocks.
extern const uint8_t coeff_cost_8x8[2][64];
constexpr int kLargeLevelCost = 999999; // cost of a level above 1 in magnitude and of every bypass level

// CAVLC profiles outside High code level magnitudes up to 2063 only.
constexpr int kCavlcMaxLevel = 2063;
// Whether the low-QP DC quantisers limit levels to kCavlcMaxLevel: CAVLC under profiles 66, 77 and 88,
// where level_prefix stops at 15. The High profiles (100 and above, and 44) code the true level.
bool cavlc_levels_limited();

// One coefficient: level = (|c| x scale + offset) >> qbits with the sign of c. The product is formed in 64
// bits: with 12-bit samples and small scaling weights it exceeds 32 bits.
inline int quant_level(int c, int scale, int offset, int qbits) {
  const int64_t a = (int64_t(c < 0 ? -int64_t(c) : c) * scale + offset) >> qbits;
  return c < 0 ? -int(a) : int(a);
}

// Adaptive-rounding statistic of a nonzero level: ((|c| x scale - (|level| << qbits)) x weight + 2^qbits)
// >> (qbits + 1), in 64 bits.
inline int rounding_adjustment(int c, int scale, int level, int weight, int qbits) {
  const int64_t ac = c < 0 ? -int64_t(c) : c, al = level < 0 ? -int64_t(level) : level;
  return int(((ac * scale - (al << qbits)) * weight + (int64_t(1) << qbits)) >> (qbits + 1));
}

// Dequantisation as a decoder does it (the scale includes the scaling-list weight; flat lists give 16 x v).
// Every shift is applied to the product first, then the rounding term is added.
inline int dequant_coef_4x4(int level, int inv, int qp_per) {
  return int(((int64_t(level) * inv << qp_per) + 8) >> 4);
}
inline int dequant_coef_8x8(int level, int inv, int qp_per) {
  return int(((int64_t(level) * inv << qp_per) + 32) >> 6);
}
// Intra 16x16 luma DC after the inverse Hadamard.
inline int dequant_dc_luma(int value, int inv, int qp_per) {
  return int(((int64_t(value) * inv << qp_per) + 32) >> 6);
}
// 4:2:0 chroma DC after the inverse 2x2 transform.
inline int dequant_dc_chroma420(int value, int inv, int qp_per) {
  return int((int64_t(value) * inv << qp_per) >> 5);
}
// 4:2:2 chroma DC after the inverse 2x4 transform; qp_dc is QP'c + 3, inv the scale of qp_dc modulo 6.
inline int dequant_dc_chroma422(int value, int inv, int qp_dc) {
  const int per = qp_dc / 6;
  const int64_t p = int64_t(value) * inv;
  return per >= 6 ? int(p << (per - 6)) : int((p + (int64_t(1) << (5 - per))) >> (6 - per));
}

// Quantiser inputs of one 4x4 block: tables of one plane, intra flag and QP.
struct QuantTables4x4 {
  const int (*scale)[4];  // forward level scale
  const int (*inv)[4];    // dequantisation scale
  const int (*offset)[4]; // rounding offset at the quantiser's precision
  int qp_per;
  int qbits;    // 15 + qp_per
  int **adjust; // adaptive-rounding statistics (macroblock coordinates), or null
  int weight;   // adaptive-rounding weight
};

// Quantises the 4x4 coefficient block at (row, col) of coef in scan order from scan position first_pos,
// writes the (level, run) pairs ending with level 0, replaces every coefficient by its dequantised value
// (0 for a zero level), adds the coefficient cost with cost_row (or kLargeLevelCost), and returns the
// number of nonzero levels.
int quant_block_4x4(int (*coef)[16], int row, int col, int first_pos, const QuantTables4x4 &t,
                    const uint8_t (*scan)[2], int *levels, int *runs, int *cost, const int *cost_row);

// Residual and reconstruction support.
void compute_block_residual(imgpel **source, imgpel (*pred)[16], int (*residual)[16], int y, int x,
                            int src_row, int src_col, int width, int height);
void reconstruct_block_clipped(imgpel **picture, imgpel (*pred)[16], int (*residual)[16], int y, int x,
                               int pic_row, int pic_col, int width, int height, int max, int shift);
void copy_prediction_block(imgpel **picture, imgpel (*pred)[16], int y, int x, int pic_row, int pic_col,
                           int width, int height);

// Chroma 4x4 block order inside a component: x, y of the k-th block's top-left sample.
extern const uint8_t chroma_block_order[8][2];
// 4:2:2 chroma DC order: (column, row) of the k-th DC value.
extern const uint8_t chroma422_dc_scan[8][2];

} // namespace quelvo
