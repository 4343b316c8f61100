// Prediction samples of a macroblock: weighted combination of motion-compensated blocks, bilinear chroma
// motion compensation, and the intra chroma predictions.
#pragma once

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// Combination of one or two list predictions (rows of stride 16) into dst (stride 16), w x h samples.
void combine_average(imgpel (*dst)[16], const imgpel (*a)[16], const imgpel (*b)[16], int w, int h);
// Explicit weights: uni ((w a + 2^(d-1)) >> d) + o, plain w a + o when d is 0; bi ((w0 a + w1 b + 2^d) >>
// (d + 1)) + ((o0 + o1 + 1) >> 1); both clipped to [0, max].
void combine_weighted_uni(imgpel (*dst)[16], const imgpel (*a)[16], int weight, int offset, int denom,
                          int max, int w, int h);
void combine_weighted_bi(imgpel (*dst)[16], const imgpel (*a)[16], const imgpel (*b)[16], int w0, int w1,
                         int o0, int o1, int denom, int max, int w, int h);

// One bilinear chroma sample at position (X, Y) in units of 1/e horizontally and 1/f vertically (e, f 4 or
// 8) of a width x height plane. The integer part is floor(X / e) and the fraction X - e floor(X / e), in both
// directions, so positions left of or above the picture interpolate as a decoder does; the integer
// positions are clamped to the plane.
int chroma_mc_sample(imgpel *const *plane, int width, int height, int X, int Y, int e, int f);

// A 4x4 chroma block at (x, y) of the macroblock (chroma units): mv[row4][col4] holds the vectors of the
// luma 4x4 blocks, org_x, org_y the macroblock's chroma position, y_adjust the field vector adjustment
// added to Y (4:2:0 only).
void interp_chroma_block_kernel(imgpel dst[4][4], imgpel *const *plane, int width, int height, int org_x,
                                int org_y, int x, int y, const short (*mv)[4][2], int mb_width_c,
                                int mb_height_c, int y_adjust);

// The chroma motion compensation routine of the current macroblock with the bilinear filter: the 4x4 block
// at chroma position (x, y) from reference ref of list (with the macroblock's list offset), vectors of
// block type block_type in mv [row4][col4][list][ref][type], component c.
void interp_chroma_block_bilinear(imgpel dst[4][4], int x, int y, short ******mv, int list, int ref,
                                  int block_type, int c);

// The same from the reference's precomputed chroma phase planes imgUV_sub (ChromaMCBuffer 1).
void fetch_chroma_block_subpel(imgpel dst[4][4], int x, int y, short ******mv, int list, int ref,
                               int block_type, int c);

// Intra chroma predictions of one component from its neighbours. up: W samples above, left: H samples to
// the left, corner: the sample above-left. formed[m] tells which modes (0 DC, 1 horizontal, 2 vertical,
// 3 plane) were formed; modes whose neighbours are missing are not written.
struct ChromaNeighbourInfo {
  int up, left_upper, left_lower, corner;
};
void intra_chroma_predict_kernel(const imgpel *up, const imgpel *left, imgpel corner,
                                 const ChromaNeighbourInfo &avail, int width, int height, int dc_value,
                                 int max, imgpel (*out)[16][16], int formed[4]);

// Availability of the intra chroma neighbours of the macroblock (constrained intra prediction included).
ChromaNeighbourInfo chroma_intra_availability(MacroblockRecord *mb);

// The four intra chroma predictions of both components into pred16x16_by_mode of planes 1 and 2; the
// availabilities go to the out-arguments when they are given.
void intra_chroma_predict_all(MacroblockRecord *mb, int *up_available, int *left_available,
                              int *corner_available);

// Motion-compensated prediction of the w x h block at (x, y) of the macroblock into mb_pred: pdir 0 list 0,
// 1 list 1, 2 bi-predictive; modes are block types of searched_mvs, refs the reference indices.
void predict_luma_block(MacroblockRecord *mb, int x, int y, int w, int h, int pdir, int l0_mode, int l1_mode,
                        int l0_ref, int l1_ref);
// Bi-predictive luma with the vectors of bipred_mvs_a (set != 0) or bipred_mvs_b.
void predict_luma_bi_direct(MacroblockRecord *mb, int x, int y, int w, int h, int l0_mode, int l1_mode,
                            int l0_ref, int l1_ref, int set);
// The same for 4:4:4 chroma plane c + 1; pdir -1 copies the intra chroma prediction.
void predict_chroma_block(MacroblockRecord *mb, int c, int x, int y, int w, int h, int pdir, int l0_mode,
                          int l1_mode, int l0_ref, int l1_ref);
// One 4x4 chroma block of 4:2:0 or 4:2:2 at chroma position (x, y) through chroma_mc_routine.
void predict_chroma_4x4_direct(MacroblockRecord *mb, int c, int x, int y, int pdir, int l0_mode, int l1_mode,
                               int l0_ref, int l1_ref);
// Starts a macroblock: chroma list predictions formed for an earlier macroblock are no longer reused.
void begin_prediction_reuse();
// Weighted prediction applies to the current slice.
bool weighted_prediction_active();

} // namespace quelvo
