// Reference marking: IDR, sliding window and memory management operations.
#pragma once

#include "refbuf/mbuffer.h"

namespace quelvo {

// One memory management operation of a picture's command list. Nodes are allocated with
// std::calloc by the list's builder and freed here as they are executed.
struct MmcoCommand {
  int memory_management_control_operation;
  int difference_of_pic_nums_minus1;
  int long_term_pic_num;
  int long_term_frame_idx;
  int max_long_term_pic_idx_plus1;
  MmcoCommand *next;
};

void mark_idr_picture(StorablePictureRecord *p);
void slide_reference_window(StorablePictureRecord *p);
void run_mmco_commands(StorablePictureRecord *p);

void mmco_unmark_short_term(StorablePictureRecord *p, int difference_of_pic_nums_minus1);
void mmco_unmark_long_term(StorablePictureRecord *p, int long_term_pic_num);
void mmco_short_to_long_term(StorablePictureRecord *p, int difference_of_pic_nums_minus1,
                             int long_term_frame_idx);
void set_max_long_term_frame_idx(int max_long_term_frame_idx_plus1);
void unmark_all_short_term();
void mark_current_long_term(int long_term_frame_idx, StorablePictureRecord *p);
void unmark_long_term_frame_by_idx(int long_term_frame_idx);
// caller: the operation (3 or 6) on whose behalf the indices are freed.
void unmark_long_term_field_by_idx(int picNumX, int parity, int long_term_frame_idx, int caller,
                                   int cur_pic_num);
void mark_picture_long_term(StorablePictureRecord *p, int long_term_frame_idx, int picNumX);

} // namespace quelvo
