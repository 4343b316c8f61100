// Slice and data-partition records, slice set-up and the macroblock loop.
#pragma once

#include <cstdint>

#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"

namespace quelvo {

struct Picture;
struct RdMbRecord;
struct StorablePictureRecord;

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

// MBAFF pair stores: 0 frame top, 1 frame bottom, 2 field top, 3 field bottom.
extern RdMbRecord *mbaff_pair_stores[4];
extern int mbaff_pair_is_field;

int code_slice(int group, Picture *pic, int coded_before);
void setup_slice(int first_mb_addr);
SliceRecord *malloc_slice();
void release_slice_record(SliceRecord *slice);
void release_picture_slices(Picture *pic);
int begin_slice_partitions();
int finish_slice_partitions(int last_slice);
void derive_ref_list_reorder_commands(StorablePictureRecord **list, int n, int *idc, int *abs_diff, int *lt,
                                      int list_no);
void fill_picture_ref_id_tables();
// The four MBAFF pair stores, allocated once per run when MbInterlace is set.
void alloc_mbaff_pair_stores();
void release_mbaff_pair_stores();
void restore_best_mb_state(MacroblockRecord *mb, int bottom);
void restore_pair_motion_vectors();
int slice_size_never_exceeded();

// Bytes of each data-partition buffer for the configured slice mode (0 when it cannot be held).
int64_t partition_buffer_size();

} // namespace quelvo
