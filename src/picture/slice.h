// Slice set-up and macroblock loop.
#pragma once

namespace quelvo {

// One slice (the fields the reference picture buffer writes).
struct SliceRecord {
  int *remapping_of_pic_nums_idc_l0;
  int *abs_diff_pic_num_minus1_l0;
  int *long_term_pic_idx_l0;
  int *remapping_of_pic_nums_idc_l1;
  int *abs_diff_pic_num_minus1_l1;
  int *long_term_pic_idx_l1;
};

} // namespace quelvo
