// Reference list construction and reordering.
#pragma once

#include "picture/slice.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Picture numbers and initial lists 0 and 1 of a slice.
void init_lists(int slice_type, int structure);
// Field lists 2-5 of MBAFF frames from lists 0 and 1.
void build_mbaff_field_lists();
// Applies a list's reordering commands (idc 3 ends them); the list size becomes
// num_ref_idx_lX_active_minus1 + 1.
void apply_ref_list_reordering(StorablePictureRecord **list, int *size, int num_ref_idx_lX_active_minus1,
                               const int *remapping_of_pic_nums_idc, const int *abs_diff_pic_num_minus1,
                               const int *long_term_pic_idx);
void alloc_ref_pic_list_reordering_buffer(SliceRecord *slice);
void release_reordering_commands(SliceRecord *slice);

StorablePictureRecord *find_short_term_pic(int picNum);
StorablePictureRecord *find_long_term_pic(int LongTermPicNum);
int pic_is_short_term_ref(const StorablePictureRecord *p);
int pic_is_long_term_ref(const StorablePictureRecord *p);

} // namespace quelvo
