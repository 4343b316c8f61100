// Slice and data-partition records, slice set-up and the macroblock loop.
#pragma once

#include <cstdint>

#include "bitstream/header.h"
#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"

namespace quelvo {

struct Picture;
struct RdMbRecord;
struct StorablePictureRecord;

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
