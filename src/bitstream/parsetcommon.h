// Parameter-set records.
#pragma once

namespace quelvo {

// Sequence parameter set (the fields the reference picture buffer reads).
struct SeqParameterSetRecord {
  int profile_idc;
  int constrained_set3_flag;
  int level_idc;
  int chroma_format_idc;
  int log2_max_frame_num_minus4;
  int num_ref_frames;
  int pic_width_in_mbs_minus1;
  int pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int direct_8x8_inference_flag;
};

extern SeqParameterSetRecord *active_sps;

} // namespace quelvo
