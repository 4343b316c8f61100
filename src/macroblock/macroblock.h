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
  int scaled_qp[3];      // QP plus bit-depth offset per colour plane; [0] = 0 selects the lossless routines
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

// Routine slots chosen per picture and per macroblock.
using MbPositionFn = void (*)(int mb_addr, int *x, int *y);
using NeighbourPixelFn = void (*)(MacroblockRecord *mb, int xN, int yN, int plane_kind,
                                  NeighbourPosition *out);
using TqLuma4x4Fn = int (*)(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
using TqLuma16x16Fn = int (*)(MacroblockRecord *mb, int plane, int mode);
using TqLuma8x8Fn = int (*)(MacroblockRecord *mb, int plane, int b8, int *cost, int intra);
using TqChromaFn = int (*)(MacroblockRecord *mb, int component, int cbp_acc);
using ChromaMcFn = void (*)(imgpel dst[4][4], int x, int y, short ******mv, int list, int ref, int block_type,
                            int c);

extern MbPositionFn mb_position_routine;
extern NeighbourPixelFn neighbour_position_routine;
extern TqLuma4x4Fn tq_luma4x4_fn;
extern TqLuma16x16Fn tq_luma16x16_fn;
extern TqLuma8x8Fn tq_luma8x8_fn;
extern TqChromaFn tq_cb_fn;
extern TqChromaFn tq_cr_fn;
extern ChromaMcFn chroma_mc_routine;

// Macroblock-layer state kept from macroblock to macroblock.
extern int last_dquant;          // mb_qp_delta of the last coded macroblock, 0 after a skip (CABAC context)
extern int skip_run_trial_flag;  // a pending mb_skip_run was written as a trial (slices ending by size)
extern int header_bits_snapshot; // header_bits_cur at macroblock start

// Coded-block-pattern bits of colour planes 1 and 2 in 4:4:4 coding (entry 0 unused), and the
// decision's copy of entries 1 and 2 for the best mode.
extern int plane_cbp[3];
extern int best_plane_cbp[2];

void begin_macroblock(MacroblockRecord **out, int mb_addr, int mb_field);
void set_mb_coordinates(int mb_addr);
void derive_chroma_qp(MacroblockRecord *mb);
void select_transform_functions(MacroblockRecord *mb);
void find_mb_neighbours(MacroblockRecord *mb);
void mb_position_frame(int mb_addr, int *x, int *y);
void mb_position_mbaff(int mb_addr, int *x, int *y);
void mb_position_in_samples(int mb_addr, int *x, int *y, int plane_kind);
void neighbour_pixel_frame(MacroblockRecord *mb, int xN, int yN, int plane_kind, NeighbourPosition *out);
void neighbour_pixel_mbaff(MacroblockRecord *mb, int xN, int yN, int plane_kind, NeighbourPosition *out);
void neighbour_block_luma(MacroblockRecord *mb, int xN, int yN, NeighbourPosition *out);
void neighbour_block_chroma(MacroblockRecord *mb, int xN, int yN, NeighbourPosition *out);
void select_colour_plane(int plane);
void merge_colour_plane_pictures();

// Macroblock layer.
void put_macroblock(MacroblockRecord *mb, int write_end_flag);
int put_macroblock_layer(MacroblockRecord *mb, int trial, int *coeff_bits);
int mb_type_code_value(MacroblockRecord *mb);
int sub_mb_type_code_value(int b8mode, int b8pdir);
int all_refs_zero();
int put_intra4x4_modes(MacroblockRecord *mb);
int put_intra8x8_modes(MacroblockRecord *mb);
int put_intra_chroma_mode(MacroblockRecord *mb);
int put_ref_idx(MacroblockRecord *mb, int unused, int x, int y, int is_list0, int ref);
int put_partition_mvds(MacroblockRecord *mb, int x0, int y0, int x1, int y1, int ref, int list,
                       int block_type);
int put_mb_motion_info(MacroblockRecord *mb);
int put_cbp_and_qp_delta(MacroblockRecord *mb);
int put_plane_coeffs(MacroblockRecord *mb, int plane, int cbp);
int put_luma_coeffs_8x8(MacroblockRecord *mb, int plane, int b8, int b8mode, int transform_8x8);
int put_block4x4_coeffs_cabac(MacroblockRecord *mb, int plane, int b8, int b4, int intra);
int put_block8x8_coeffs_cabac(MacroblockRecord *mb, int plane, int b8, int intra);
void put_end_of_slice_flag(int value);
int put_chroma_coeffs(MacroblockRecord *mb);
void finish_mb_slice_check(MacroblockRecord *mb, int *end_of_slice, int *recode_mb);
int slice_size_exceeded(int skip_run_bits);
void accumulate_mb_statistics(MacroblockRecord *mb);

struct SyntaxElementRecord;
struct DataPartitionRecord;
// The CABAC residual writer the macroblock layer uses (cabac_write_residual_block; a test seam).
extern void (*cabac_residual_writer)(SyntaxElementRecord *se, DataPartitionRecord *dp);

// Field flag inferred for a skipped MBAFF pair from its left, else upper pair.
int neighbour_pair_field_flag(MacroblockRecord *mb);

} // namespace quelvo
