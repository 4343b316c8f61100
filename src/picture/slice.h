// Slice record and data partitions.
#pragma once

#include "bitstream/vlc.h"
#include "cabac/cabac_engine.h"

namespace quelvo {

struct MotionInfoContextSet;
struct TextureInfoContextSet;

struct DataPartitionRecord {
  BitstreamRecord *bitstream;
  CabacEncoderState encoder_state;
  CabacEncoderState saved_encoder_state; // taken at macroblock start when slices end by size
};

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

} // namespace quelvo
