// Slice header and the slice_id of data partitions B and C; the slice and picture records, the weight
// tables and the SP indicators that the header reads.
#pragma once

#include "bitstream/vlc.h"
#include "global.h"

namespace quelvo {

struct MotionInfoContextSet;
struct TextureInfoContextSet;

struct SliceRecord {
  int slice_qp;
  int first_mb_addr;
  int max_part_nr;
  int mbs_in_slice;
  int ref_pic_list_reordering_flag_l0;
  int ref_pic_list_reordering_flag_l1;
  int *remapping_of_pic_nums_idc_l0;
  int *abs_diff_pic_num_minus1_l0;
  int *long_term_pic_idx_l0;
  int *remapping_of_pic_nums_idc_l1;
  int *abs_diff_pic_num_minus1_l1;
  int *long_term_pic_idx_l1;
  int (*slice_full_check)();
  DataPartitionRecord *partArr;
  MotionInfoContextSet *motion_contexts;
  TextureInfoContextSet *texture_contexts;
};

// One coded-picture candidate.
struct Picture {
  int slice_count;
  int idr_flag;
  int bits;
  SliceRecord *slices[MAXSLICEPERPICTURE];
  float distortion_y;
  float distortion_u;
  float distortion_v;
};

// Weighted prediction parameters of the current slice.
extern int luma_log_weight_denom;
extern int chroma_log_weight_denom;
extern int ***pred_weight;    // [6][32][3] by list, reference and component Y, Cb, Cr
extern int ***pred_offset;    // [6][32][3]
extern int ****bipred_weight; // [6][32][32][3]

// SP and SI coding state of the current picture.
extern int si_frame_indicator;     // the extra SI pass of an SP picture is being coded
extern int sp_switching_indicator; // a switching SP picture is being coded

// The whole slice header (and partition A's slice_id) into the current slice's first partition.
int put_slice_header();
// slice_id of partition part (1 = B, 2 = C).
int put_partition_bc_header(int part);
int slice_type_to_syntax();
int put_ref_list_modification(BitstreamRecord *bitstream);
int put_prediction_weights(BitstreamRecord *bitstream);
int put_decoded_ref_marking(BitstreamRecord *bitstream);
// Bits of slice_group_change_cycle: the smallest v with 2^v x rate >= map units + rate.
int slice_group_change_cycle_bits(int pic_size_in_map_units, int change_rate);

} // namespace quelvo
