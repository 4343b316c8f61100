// Macroblock record, macroblock start, QP derivation and neighbour access.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

// Per-macroblock coding record: one per macroblock of the frame in PictureCodingState::mb_data.
struct MacroblockRecord {
  int slice_number;      // slice_index of the slice holding the macroblock
  int mb_qp_delta;       // QP change against the previous macroblock of the slice group
  int mb_qp;             // luma QP without the bit-depth offset
  int chroma_qp[2];      // Cb and Cr QP without the bit-depth offset (may be negative)
  int scaled_qp[3];      // QP plus bit-depth offset per colour plane; 0 selects lossless routines
  int sp_qs;             // QS of SP and SI slices
  int bit_counts[9];     // bits by class: [0] total, [1] mb_type family, [2] ref_idx and mvd, [3] cbp,
                         // [4] luma, [5] chroma, [6] [7] 4:4:4 planes 1 and 2, [8] mb_qp_delta
  int mb_type;           // internal macroblock mode (MbMode)
  int mvd[2][4][4][2];   // [list][4x4 row][4x4 column][component]
  int cbp;               // bits 0-3 luma 8x8 blocks, bits 4-5 chroma value 0, 1, 2
  int b8mode[4];         // sub-macroblock mode per 8x8 quadrant
  int b8pdir[4];         // prediction direction per quadrant: 0 list 0, 1 list 1, 2 bi, -1 none
  int chroma_intra_mode; // 0 DC, 1 horizontal, 2 vertical, 3 plane
  int intra_coded;       // 1 for the intra types 9, 10, 13, 14
  int mb_field_decoding_flag;
  int field_scan;        // field scans in use
  int list_offset;       // 0 frame, 2 top field, 4 bottom field macroblock of an MBAFF pair
  int neighbour_addr[4]; // A (left), B (above), C (above right), D (above left)
  int mb_addr_self;
  int neighbour_avail[4];
  int luma_transform_size_8x8_flag;
  int all_sub_8x8; // no partition below 8x8: transform_size_8x8_flag may be sent
  int filter_disable_idc;
  int filter_alpha_c0_offset;
  int filter_beta_offset;
  int skip_flag;
  int8_t intra4x4_modes[16]; // coded form: -1 predicted, else rem_intra4x4_pred_mode; 2 after reset
  int8_t intra8x8_modes[16]; // same form, mode of 8x8 block b at entry 4*b
  uint64_t nonzero_block_bits;
  uint64_t coded_block_flags[3];
  uint64_t coded_block_flags_444[3];
  int16_t bipred_me_mode; // 0 normal, 1 or 2 the iterative bi-predictive sets
  int prev_mb_qp;
  int prev_mb_qp_delta;
  int rc_keep_qp;            // the next macroblock must not take this QP as predictor
  int rc_clamped_qp;         // rate control: the clamped unit QP
  int rc_applied_dqp;        // rate control: the applied QP change
  MacroblockRecord *mb_up;   // available upper neighbour, else null
  MacroblockRecord *mb_left; // available left neighbour, else null
};

// Result of a neighbour lookup; sample units, or 4x4-block units from the block routines.
struct NeighbourPosition {
  int available;
  int mb_address;
  int x_in_mb;
  int y_in_mb;
  int abs_x;
  int abs_y;
};

struct ModeDecisionParams;

// Borrowed by the decision subsystem: routine slots and routines of the macroblock subsystem.
using NeighbourPixelFn = void (*)(MacroblockRecord *mb, int xN, int yN, int plane_kind,
                                  NeighbourPosition *out);
using TqLuma4x4Fn = int (*)(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
using TqLuma16x16Fn = int (*)(MacroblockRecord *mb, int plane, int mode);
using TqLuma8x8Fn = int (*)(MacroblockRecord *mb, int plane, int b8, int *cost, int intra);
using TqChromaFn = int (*)(MacroblockRecord *mb, int component, int cbp_acc);

extern NeighbourPixelFn neighbour_position_routine;
extern TqLuma4x4Fn tq_luma4x4_fn;
extern TqLuma16x16Fn tq_luma16x16_fn;
extern TqLuma8x8Fn tq_luma8x8_fn;

// Coded-block-pattern bits of colour planes 1 and 2 in 4:4:4 coding (entry 0 unused), and the
// decision's copy of entries 1 and 2 for the best mode.
extern int plane_cbp[3];
extern int best_plane_cbp[2];

void neighbour_block_luma(MacroblockRecord *mb, int xN, int yN, NeighbourPosition *out);
int put_macroblock_layer(MacroblockRecord *mb, int trial, int *coeff_bits);
int put_block8x8_coeffs_cabac(MacroblockRecord *mb, int plane, int b8, int intra);

// Intra 16x16 and chroma choice, chroma prediction and the residual coding of a macroblock.
double select_intra16x16_mode(MacroblockRecord *mb, int *i16mode);
void intra_chroma_predict_all(MacroblockRecord *mb, int *up_avail, int *left_avail, int *up_left_avail);
void select_chroma_intra_mode(MacroblockRecord *mb, ModeDecisionParams params);
void code_luma_residual_mb(MacroblockRecord *mb);
void code_chroma_residual(MacroblockRecord *mb);

} // namespace quelvo
