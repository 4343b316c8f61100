// Types, limits and small helpers shared by every subsystem.
#pragma once

#include <cstdint>

namespace quelvo {

using imgpel = uint16_t; // one sample, any bit depth from 8 to 12

// Slice types as stored and used as array indices.
enum SliceType { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };
constexpr int kNumSliceTypes = 5;

// Picture structures.
enum PictureStructure { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };

// Macroblock modes (mb_type of a macroblock record and index of per-mode tables).
enum MbMode {
  SKIP_MB = 0, // P skip or B direct
  P16x16 = 1,
  P16x8 = 2,
  P8x16 = 3,
  SMB8x8 = 4,
  SMB8x4 = 5,
  SMB4x8 = 6,
  SMB4x4 = 7,
  P8x8 = 8,
  I4MB = 9,
  I16MB = 10,
  IBLOCK = 11,
  SI4MB = 12,
  I8MB = 13,
  IPCM = 14,
  MAXMODE = 15
};

constexpr int MAXSLICEPERPICTURE = 100;
constexpr int MAXRBSPSIZE = 64000;
constexpr int IMG_PAD_SIZE = 20; // samples of padding on each side of a reference plane

template <typename T> constexpr T imin(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T imax(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T iabs(T a) { return a < 0 ? -a : a; }
template <typename T> constexpr T iclip3(T low, T high, T x) { return x < low ? low : (x > high ? high : x); }
constexpr int rshift_rnd(int x, int a) { return a > 0 ? ((x + (1 << (a - 1))) >> a) : (x << (-a)); }

// Records that the picture coding state points to; each is defined by the module that owns it.
struct Picture;
struct SliceRecord;
struct MacroblockRecord;
struct MmcoCommand;

constexpr int kLambdaKinds = 10; // rows of the lambda tables (slice kinds 0 P ... 5 reference B, spare rows)

// Per-run state of the encoder: one static instance reached through img, all zero before init_img.
// Sizes and bit depths are fixed after start-up; luma_height, chroma_height and PicSizeInMbs take field
// values while a field is coded.
struct PictureCodingState {
  // Coding position and counters.
  int anchor_count;
  int anchor_frame_no;
  int frames_since_idr;
  int idr_gop_skip_total;
  int level_index;
  int mb_addr;
  int slice_index;
  int slice_type;
  int structure;
  int num_ref_frames;
  int max_ref_pictures;
  int ref_cycle;
  int current_qp;
  int qs_sp;
  int rc_qp_min;
  int rc_qp_max;
  float frame_rate_hz;

  // Sizes (coded sizes include the cropping pads).
  int luma_width;
  int luma_height;
  int luma_width_blk4;    // luma_width / 4
  int luma_height_blk4;   // luma_height / 4
  int luma_width_padded;  // luma_width + 40
  int luma_height_padded; // luma_height + 40
  int chroma_width;
  int chroma_height;
  int chroma_height_frame;
  int luma_sample_count;
  int PicWidthInMbs;
  int FrameHeightInMbs;
  int FrameSizeInMbs;
  int PicHeightInMapUnits;
  int PicSizeInMbs;
  int MbWidthC;
  int MbHeightC;
  int plane_mb_size[3][2];
  int crop_pad_right;
  int crop_pad_bottom;

  // Sample format.
  int chroma_format_idc;
  int proc_chroma_format;
  int colour_plane_id;
  int BitDepthY;
  int BitDepthC;
  int QpBdOffsetY;
  int QpBdOffsetC;
  int bitdepth_lambda_shift;
  int dc_pred_value[3];
  int dc_pred_value_cur;
  int max_pel_value[3];
  int max_pel_value_cur;
  int pel_size_on_disk;
  int num_chroma_blk8x8;
  int num_chroma_dc;
  int max_mb_bits;
  int dquant_max;
  int dquant_min_abs;
  int chroma_qp_offset[2];
  int lossless_qpprime_y_zero_flag;

  // Macroblock position (written per macroblock).
  int mb_col;
  int mb_row;
  int blk4_x;
  int blk4_y;
  int mb_pel_x;
  int mb_pel_y;
  int mb_pel_c_x;
  int mb_pel_c_y;
  int org_pel_x;
  int org_pel_y;
  int org_pel_c_x;
  int org_pel_c_y;
  int subblock_x;
  int subblock_y;
  int coef_ctx_flag;
  int coef_ctx_comp;
  int pending_skip_run;
  int intra_update_row;
  int intra_update_row_prev;
  int intra16_type_offset;
  int direct_without_residual;
  int mb_field_trial;
  int pair_field_choice;
  int in_deblocking; // 1 while filtering, 2 for the second stage of a mixed MBAFF top edge

  // MBAFF pair flags read by the macroblock start and the rate control.
  int rc_mb_state;       // 0 top, 1 bottom macroblock of the pair
  int rc_pair_final;     // 1 while the chosen pair is written
  int rc_pair_frame_won; // 1 when the frame pair was chosen

  // Sample arrays of the macroblock being coded.
  imgpel pred4x4_by_mode[3][9][16][16];
  imgpel pred8x8_by_mode[3][9][16][16];
  imgpel pred16x16_by_mode[3][5][16][16];
  imgpel mb_pred[3][16][16];
  int mb_residual[3][16][16];
  int (*cur_residual)[16]; // plane of mb_residual being coded
  imgpel (*cur_pred)[16];  // plane of mb_pred being coded

  // Buffers owned through the record.
  int8_t **intra4x4_mode_map; // [luma_height/4][luma_width/4], -1 where unset
  int8_t **intra8x8_mode_map;
  int ***total_coeff_table; // [FrameSizeInMbs][4][4 + num_chroma_blk8x8]
  int ****cofAC;            // [4 + num_chroma_blk8x8][4][2][65]
  int ***cofDC;             // [3][2][65]
  // Motion vectors [blk row][blk col][list][ref][block type 0-8][x, y] in quarter samples.
  short ******mv_predictors;
  short ******searched_mvs;
  short ******bipred_mvs_a;
  short ******bipred_mvs_b;
  int ***round_adj4x4;     // [4][16][16]
  int ***round_adj8x8;     // [3][16][16]
  int ****round_adj4x4_cr; // [2][4][MbHeightC][MbWidthC]
  int ****round_adj8x8_cr; // [2][3][MbHeightC][MbWidthC]
  int *quad;               // squares, valid for indices -m .. m
  MacroblockRecord *mb_data;
  MacroblockRecord *mb_data_QZ[3]; // one array per colour plane with separate planes
  int *intra_block;                // per macroblock
  double *mb16x16_cost_frame;      // per macroblock, with CtxAdptLagrangeMult 1
  double **lambda_mode;            // [kind][-QpBdOffsetY .. 51]
  double ***lambda_motion;         // [kind][-QpBdOffsetY .. 51][3]
  int ***lambda_motion_fp;         // [kind][-QpBdOffsetY .. 51][3], 16.16 fixed point
  double **lambda_ctx_factor;      // [kind][-QpBdOffsetY .. 51]
  Picture *currentPicture;
  SliceRecord *currentSlice;
  short bipred_variant[15]; // per mode, the bi-predictive variant used

  // Picture and slice-header values.
  int display_frame_no;
  int fld_flag;
  int picture_candidate;
  double b_spacing;
  int anchor_spacing;
  int b_picture_index;
  int num_picture_passes;
  int field_pass;
  int MbaffFrameFlag;
  int disable_deblocking_filter_idc;
  int slice_alpha_c0_offset;
  int slice_beta_offset;
  int direct_spatial_mv_pred_flag;
  int num_ref_idx_l0_active;
  int num_ref_idx_l1_active;
  int redundant_pic_cnt;
  int in_enh_layer;
  int adaptive_rounding_on;

  // Picture order counts and their sequence parameters.
  int pic_order_cnt_type;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  int num_ref_frames_in_pic_order_cnt_cycle;
  int offset_for_ref_frame[256];
  int pic_order_present_flag;
  int delta_pic_order_cnt_bottom;
  int delta_pic_order_cnt[2];
  int TopFieldOrderCnt;
  int BottomFieldOrderCnt;
  int FrameOrderCnt;
  int CurrPicOrderCnt;
  int pic_order_cnt_lsb;

  int frame_num;
  int nal_reference_idc;
  int prev_was_reference;
  int adaptive_ref_pic_buffering_flag;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  MmcoCommand *mmco_list; // head of the picture's memory management commands
  int cabac_init_idc;
  int slice_group_change_cycle;
  int last_idr_number;
  int last_intra_number;
  int last_intra_output;
  int open_gop_poc_bound;
  int gop_levels;
  int16_t restrict_ref_active;
  int picture_bytes;
  int avg_frame_qp;
  int mb_qp_sum;
  int coded_mb_count;
  int rc_basic_unit_mbs;

  // ratecontrol: bits of the last written macroblock and the QP of the current basic unit.
  int rc_mb_header_bits;
  int rc_mb_texture_bits;
  int rc_unit_qp;

  // motion: the weighted-prediction flags of the current picture parameter set (weighted search).
  int weighted_pred_flag;
  int weighted_bipred_idc;

  // Temporal direct scale factors per list entry (list 0 entries of lists 0, 2, 4).
  int direct_scale_factor[6][32];
};

extern PictureCodingState *img;

} // namespace quelvo
