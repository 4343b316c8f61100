// In-loop deblocking filter over a reconstructed picture, frame and MBAFF.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

extern const uint8_t ALPHA_TABLE[52];
extern const uint8_t BETA_TABLE[52];
extern const uint8_t CLIP_TAB[52][5]; // tC0 by indexA and bS (column 0 for bS 0, 4 repeats 3)
// Chroma sample position of the chroma edge that goes with a luma edge, -4 for none.
extern const int8_t chroma_edge_table[2][4][4];
extern const int chroma_edge_length_table[2][4];

using EdgeStrengthFn = void (*)(uint8_t strength[16], PictureCodingState *p, int mb_addr, int dir, int edge,
                                int mvlimit);
using LumaEdgeFn = void (*)(int plane, imgpel **rows, const uint8_t strength[16], PictureCodingState *p,
                            int mb_addr, int alpha_offset, int beta_offset, int dir, int edge, int width);
using ChromaEdgeFn = void (*)(imgpel **rows, const uint8_t strength[16], PictureCodingState *p, int mb_addr,
                              int alpha_offset, int beta_offset, int dir, int edge, int width, int uv);

extern EdgeStrengthFn edge_strength_fn;
extern LumaEdgeFn luma_edge_filter_fn;
extern ChromaEdgeFn chroma_edge_filter_fn;
extern int mixed_mode_edge_flag; // the two macroblocks of the last strength edge differ in field coding

// Filters the whole picture in place; chroma may be null (luma-only pictures, separate planes).
void deblock_picture_mbs(PictureCodingState *p, imgpel **luma, imgpel ***chroma);
void deblock_one_mb(PictureCodingState *p, imgpel **luma, imgpel ***chroma, int mb_addr);

void edge_strength_frame(uint8_t strength[16], PictureCodingState *p, int mb_addr, int dir, int edge,
                         int mvlimit);
void edge_strength_mbaff(uint8_t strength[16], PictureCodingState *p, int mb_addr, int dir, int edge,
                         int mvlimit);
void filter_luma_edge_frame(int plane, imgpel **rows, const uint8_t strength[16], PictureCodingState *p,
                            int mb_addr, int alpha_offset, int beta_offset, int dir, int edge, int width);
void filter_luma_edge_mbaff(int plane, imgpel **rows, const uint8_t strength[16], PictureCodingState *p,
                            int mb_addr, int alpha_offset, int beta_offset, int dir, int edge, int width);
void filter_chroma_edge_frame(imgpel **rows, const uint8_t strength[16], PictureCodingState *p, int mb_addr,
                              int alpha_offset, int beta_offset, int dir, int edge, int width, int uv);
void filter_chroma_edge_mbaff(imgpel **rows, const uint8_t strength[16], PictureCodingState *p, int mb_addr,
                              int alpha_offset, int beta_offset, int dir, int edge, int width, int uv);

// Chroma QP (without the bit-depth offset) of a luma QP through a chroma offset.
int chroma_qp_of_luma_qp(int qp_y, int chroma_offset, int qp_bd_offset_c);

} // namespace quelvo
