// Sequence and picture parameter sets.
#pragma once

#include <cstdint>

namespace quelvo {

struct HrdParameters {
  int cpb_cnt_minus1;
  int bit_rate_scale;
  int cpb_size_scale;
  int bit_rate_value_minus1[32];
  int cpb_size_value_minus1[32];
  int cbr_flag[32];
  int initial_cpb_removal_delay_length_minus1;
  int cpb_removal_delay_length_minus1;
  int dpb_output_delay_length_minus1;
  int time_offset_length;
};

struct VuiParameters {
  int aspect_ratio_info_present_flag;
  int aspect_ratio_idc;
  int sar_width;
  int sar_height;
  int overscan_info_present_flag;
  int overscan_appropriate_flag;
  int video_signal_type_present_flag;
  int video_format;
  int video_full_range_flag;
  int colour_description_present_flag;
  int colour_primaries;
  int transfer_characteristics;
  int matrix_coefficients;
  int chroma_loc_info_present_flag;
  int chroma_sample_loc_type_top_field;
  int chroma_sample_loc_type_bottom_field;
  int timing_info_present_flag;
  int num_units_in_tick;
  int time_scale;
  int fixed_frame_rate_flag;
  int nal_hrd_parameters_present_flag;
  HrdParameters nal_hrd_parameters;
  int vcl_hrd_parameters_present_flag;
  HrdParameters vcl_hrd_parameters;
  int low_delay_hrd_flag;
  int pic_struct_present_flag;
  int bitstream_restriction_flag;
  int motion_vectors_over_pic_boundaries_flag;
  int max_bytes_per_pic_denom;
  int max_bits_per_mb_denom;
  int log2_max_mv_length_vertical;
  int log2_max_mv_length_horizontal;
  int num_reorder_frames;
  int max_dec_frame_buffering;
};

struct SeqParameterSetRecord {
  int profile_idc;
  int constrained_set0_flag;
  int constrained_set1_flag;
  int constrained_set2_flag;
  int constrained_set3_flag;
  int level_idc;
  int seq_parameter_set_id;
  int chroma_format_idc;
  int seq_scaling_matrix_present_flag;
  int seq_scaling_list_present_flag[12];
  int bit_depth_luma_minus8;
  int bit_depth_chroma_minus8;
  int log2_max_frame_num_minus4;
  int pic_order_cnt_type;
  int log2_max_pic_order_cnt_lsb_minus4;
  int delta_pic_order_always_zero_flag;
  int offset_for_non_ref_pic;
  int offset_for_top_to_bottom_field;
  int num_ref_frames_in_pic_order_cnt_cycle;
  int offset_for_ref_frame[256];
  int num_ref_frames;
  int gaps_in_frame_num_value_allowed_flag;
  int pic_width_in_mbs_minus1;
  int pic_height_in_map_units_minus1;
  int frame_mbs_only_flag;
  int mb_adaptive_frame_field_flag;
  int direct_8x8_inference_flag;
  int frame_cropping_flag;
  int frame_cropping_rect_left_offset;
  int frame_cropping_rect_right_offset;
  int frame_cropping_rect_top_offset;
  int frame_cropping_rect_bottom_offset;
  int vui_parameters_present_flag;
  VuiParameters vui_seq_parameters;
  int separate_colour_plane_flag;
};

struct PicParameterSetRecord {
  int pic_parameter_set_id;
  int seq_parameter_set_id;
  int entropy_coding_mode_flag;
  int transform_8x8_mode_flag;
  int pic_scaling_matrix_present_flag;
  int pic_scaling_list_present_flag[12];
  int pic_order_present_flag;
  int num_slice_groups_minus1;
  int slice_group_map_type;
  int run_length_minus1[8];
  int top_left[8];
  int bottom_right[8];
  int slice_group_change_direction_flag;
  int slice_group_change_rate_minus1;
  int pic_size_in_map_units_minus1;
  uint8_t *slice_group_id;
  int num_ref_idx_l0_active_minus1;
  int num_ref_idx_l1_active_minus1;
  int weighted_pred_flag;
  int weighted_bipred_idc;
  int pic_init_qp_minus26;
  int pic_init_qs_minus26;
  int chroma_qp_index_offset;
  int second_chroma_qp_index_offset;
  int deblocking_filter_control_present_flag;
  int constrained_intra_pred_flag;
  int redundant_pic_cnt_present_flag;
};

extern SeqParameterSetRecord *active_sps;
extern PicParameterSetRecord *current_pps;

void setup_parameter_sets();
void discard_parameter_sets();

} // namespace quelvo
