// Sequence and picture parameter sets: filling from the configuration and writing their RBSPs.
#include "bitstream/parset.h"

#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/nal.h"
#include "bitstream/nalu.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "control/config_checks.h"
#include "control/errors.h"
#include "global.h"
#include "macroblock/scaling_matrix.h"

namespace quelvo {

// Indexed by pic_parameter_set_id; unused ids are null. The slots own their records until
// discard_parameter_sets.
PicParameterSetRecord *pps_slots[kMaxPps];
SeqParameterSetRecord *active_sps = nullptr;
// Points at one of the records in pps_slots and owns nothing itself.
PicParameterSetRecord *current_pps = nullptr;

namespace {

// Selects the profiles whose configuration may use the 8x8 transform, scaling matrices and
// separate Cb and Cr offsets.
bool is_high_profile(int profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44;
}

// Decides whether the extra high profile syntax is written. The range is wider than
// is_high_profile: any profile from 100 up has the fields in its stream, even when the features
// behind them stay off.
bool writes_high_fields(int profile) { return profile >= 100 || profile == 44; }

// Returns the configured value of list i, from 0 to 11. Bit 0 asks for the list in the sequence
// set and bit 1 in the picture set, so 3 sends it in both.
int scaling_list_flag(int i) {
  const int flags[12] = {
      input->ScalingListPresentFlag0, input->ScalingListPresentFlag1,  input->ScalingListPresentFlag2,
      input->ScalingListPresentFlag3, input->ScalingListPresentFlag4,  input->ScalingListPresentFlag5,
      input->ScalingListPresentFlag6, input->ScalingListPresentFlag7,  input->ScalingListPresentFlag8,
      input->ScalingListPresentFlag9, input->ScalingListPresentFlag10, input->ScalingListPresentFlag11};
  return flags[i];
}

// text must take a string and then a long long, in that order, since key and value are passed to
// it as the format's arguments.
[[noreturn]] void refuse_vui(const char *text, const char *key, long long value) {
  snprintf(message_buf, kMessageBufSize, text, key, value);
  exit_with_error(message_buf, 400);
}

// A value written in a field of bits bits.
void check_fits(const char *key, long long value, int bits) {
  // A field of 4 bits takes 0 to 15. A larger or negative value would lose its high bits when
  // written, so it is refused before any syntax goes out.
  if (value < 0 || value >= (1LL << bits)) {
    snprintf(message_buf, kMessageBufSize, "%s = %lld does not fit its %d-bit field", key, value, bits);
    exit_with_error(message_buf, 400);
  }
}

// Checks the fixed-width fields that put_hrd_syntax writes, 4 bits for the scales and 5 for the
// lengths, and the order of the bit rates. The prefix only serves to name the configuration key in
// messages.
void check_hrd(const HrdParameters *hrd, const char *prefix) {
  char key[80];
  // Every call overwrites the same key buffer, so a returned name is valid only until the next
  // call.
  auto name = [&](const char *field) {
    snprintf(key, sizeof key, "VUI_%s_%s", prefix, field);
    return key;
  };
  check_fits(name("bit_rate_scale"), hrd->bit_rate_scale, 4);
  check_fits(name("cpb_size_scale"), hrd->cpb_size_scale, 4);
  check_fits(name("initial_cpb_removal_delay_length_minus1"), hrd->initial_cpb_removal_delay_length_minus1,
             5);
  check_fits(name("cpb_removal_delay_length_minus1"), hrd->cpb_removal_delay_length_minus1, 5);
  check_fits(name("dpb_output_delay_length_minus1"), hrd->dpb_output_delay_length_minus1, 5);
  check_fits(name("time_offset_length"), hrd->time_offset_length, 5);
  // Each rate must be above the one before it. fill_hrd stores one configured rate in all entries,
  // so a cpb_cnt_minus1 above 0 stops here.
  for (int i = 1; i <= hrd->cpb_cnt_minus1; ++i) {
    if (hrd->bit_rate_value_minus1[i] <= hrd->bit_rate_value_minus1[i - 1]) {
      snprintf(message_buf, kMessageBufSize,
               "VUI_%s_bit_rate_value_minus1 = %d: with VUI_%s_cpb_cnt_minus1 = %d the bit rates of the %d "
               "buffer specifications must increase",
               prefix, hrd->bit_rate_value_minus1[i], prefix, hrd->cpb_cnt_minus1, hrd->cpb_cnt_minus1 + 1);
      exit_with_error(message_buf, 400);
    }
  }
}

// Refuses VUI values that cannot be written or that contradict the sequence set. A group is
// checked only when its present flag is set, matching what put_vui_syntax writes. The profile,
// level, size and num_ref_frames must be in sps already.
void check_vui(const SeqParameterSetRecord *sps) {
  const VuiParameters *vui = &sps->vui_seq_parameters;
  if (vui->aspect_ratio_info_present_flag) {
    check_fits("VUI_aspect_ratio_idc", vui->aspect_ratio_idc, 8);
    // 255 means that an explicit sample aspect ratio follows, and only then are the two sizes
    // written.
    if (vui->aspect_ratio_idc == 255) {
      check_fits("VUI_sar_width", vui->sar_width, 16);
      check_fits("VUI_sar_height", vui->sar_height, 16);
    }
  }
  if (vui->video_signal_type_present_flag) {
    check_fits("VUI_video_format", vui->video_format, 3);
    if (vui->colour_description_present_flag) {
      check_fits("VUI_colour_primaries", vui->colour_primaries, 8);
      check_fits("VUI_transfer_characteristics", vui->transfer_characteristics, 8);
      check_fits("VUI_matrix_coefficients", vui->matrix_coefficients, 8);
    }
  }
  // These are written as variable-length codes, so the limit is the range of the standard and not
  // a field width.
  if (vui->chroma_loc_info_present_flag) {
    if (vui->chroma_sample_loc_type_top_field < 0 || vui->chroma_sample_loc_type_top_field > 5)
      refuse_vui("%s = %lld is outside 0 to 5", "VUI_chroma_sample_loc_type_top_field",
                 vui->chroma_sample_loc_type_top_field);
    if (vui->chroma_sample_loc_type_bottom_field < 0 || vui->chroma_sample_loc_type_bottom_field > 5)
      refuse_vui("%s = %lld is outside 0 to 5", "VUI_chroma_sample_loc_type_bottom_field",
                 vui->chroma_sample_loc_type_bottom_field);
  }
  if (vui->timing_info_present_flag) {
    // Both values take part in the frame rate as a ratio, so zero is refused as well as negatives.
    if (vui->num_units_in_tick <= 0)
      refuse_vui("%s = %lld: the timing values must be greater than 0", "VUI_num_units_in_tick",
                 vui->num_units_in_tick);
    if (vui->time_scale <= 0)
      refuse_vui("%s = %lld: the timing values must be greater than 0", "VUI_time_scale", vui->time_scale);
  }
  if (vui->nal_hrd_parameters_present_flag)
    check_hrd(&vui->nal_hrd_parameters, "nal");
  if (vui->vcl_hrd_parameters_present_flag)
    check_hrd(&vui->vcl_hrd_parameters, "vcl");
  if (vui->bitstream_restriction_flag) {
    // The three checks together keep num_reorder_frames <= max_dec_frame_buffering <= the level's
    // buffer, with num_ref_frames also within max_dec_frame_buffering.
    int dpb = level_dpb_frames(sps);
    if (vui->max_dec_frame_buffering > dpb) {
      snprintf(message_buf, kMessageBufSize,
               "VUI_max_dec_frame_buffering = %d exceeds the %d frames of the level's decoded picture buffer",
               vui->max_dec_frame_buffering, dpb);
      exit_with_error(message_buf, 400);
    }
    // The decoder has to be able to hold every reference frame, so a smaller announced buffer
    // would make the stream undecodable.
    if (vui->max_dec_frame_buffering < sps->num_ref_frames) {
      snprintf(message_buf, kMessageBufSize,
               "VUI_max_dec_frame_buffering = %d is below the %d reference frames of the sequence",
               vui->max_dec_frame_buffering, sps->num_ref_frames);
      exit_with_error(message_buf, 400);
    }
    if (vui->num_reorder_frames > vui->max_dec_frame_buffering) {
      snprintf(message_buf, kMessageBufSize,
               "VUI_num_reorder_frames = %d exceeds VUI_max_dec_frame_buffering = %d",
               vui->num_reorder_frames, vui->max_dec_frame_buffering);
      exit_with_error(message_buf, 400);
    }
  }
}

// Copies one set of configured values into an HRD record. The configuration has a single rate,
// size and mode, which go to every buffer specification.
void fill_hrd(HrdParameters *hrd, int cpb_cnt_minus1, int bit_rate_scale, int cpb_size_scale, int bit_rate,
              int cpb_size, int cbr, int initial_len, int removal_len, int output_len, int offset_len) {
  // The count is clamped first because it bounds the loop below and the later writes; a negative
  // setting gives one entry.
  hrd->cpb_cnt_minus1 = iclip3(0, MAXIMUMVALUEOFcpb_cnt - 1, cpb_cnt_minus1);
  hrd->bit_rate_scale = bit_rate_scale;
  hrd->cpb_size_scale = cpb_size_scale;
  for (int i = 0; i <= hrd->cpb_cnt_minus1; ++i) {
    hrd->bit_rate_value_minus1[i] = bit_rate;
    hrd->cpb_size_value_minus1[i] = cpb_size;
    hrd->cbr_flag[i] = cbr;
  }
  hrd->initial_cpb_removal_delay_length_minus1 = initial_len;
  hrd->cpb_removal_delay_length_minus1 = removal_len;
  hrd->dpb_output_delay_length_minus1 = output_len;
  hrd->time_offset_length = offset_len;
}

} // namespace

int level_dpb_frames(const SeqParameterSetRecord *sps) { return dpb_frames_for_sps(sps); }

// Builds the sequence set, then the picture sets that depend on it, and makes them current. The
// slots are cleared without being released, so an earlier group must go through
// discard_parameter_sets first.
void setup_parameter_sets() {
  SeqParameterSetRecord *sps = AllocSPS();
  for (auto &slot : pps_slots)
    slot = nullptr;
  // Has to come before the picture sets: they read the profile, chroma format, map units and
  // reference count from sps.
  derive_sps_fields(sps);
  bool high = is_high_profile(input->ProfileIDC);
  // Other profiles use the one chroma offset for both Cb and Cr.
  int cb = high ? input->CbQPOffset : input->ChromaQPOffset;
  int cr = high ? input->CrQPOffset : input->ChromaQPOffset;
  if (!input->GenerateMultiplePPS) {
    pps_slots[0] = AllocPPS();
    GeneratePictureParameterSet(pps_slots[0], sps, 0, input->WeightedPrediction, input->WeightedBiprediction,
                                cb, cr);
  } else {
    // Pairs of weighted_pred_flag and weighted_bipred_idc by id: no weighting, explicit weights,
    // and explicit P with implicit B weights. Coding can then switch between them through the id
    // in the slice header.
    const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
    for (int id = 0; id < 3; ++id) {
      pps_slots[id] = AllocPPS();
      GeneratePictureParameterSet(pps_slots[id], sps, id, weights[id][0], weights[id][1], cb, cr);
    }
  }
  // put_pps_rbsp reads active_sps, so this must be set before a picture set is written.
  active_sps = sps;
  current_pps = pps_slots[0];
}

// Fills the sequence set from the configuration and from values already worked out in img, such as
// the padding and the order count offsets. It also replaces the co-located motion records, whose
// size follows from the picture size computed here.
void derive_sps_fields(SeqParameterSetRecord *sps) {
  assert(sps != nullptr && "sps != NULL");
  bool high = is_high_profile(input->ProfileIDC);
  sps->profile_idc = input->ProfileIDC;
  sps->level_idc = input->LevelIDC;
  sps->constrained_set0_flag = sps->constrained_set1_flag = sps->constrained_set2_flag = 0;
  sps->constrained_set3_flag = 0;
  // Level 1b is configured as 9. For the profiles below 100, other than 44, H.264 signals it as
  // level_idc 11 together with constrained_set3_flag; in high profiles the 9 is kept.
  if (input->LevelIDC == 9 && sps->profile_idc <= 99 && sps->profile_idc != 44) {
    sps->level_idc = 11;
    sps->constrained_set3_flag = 1;
  } else if (high && input->IntraProfile) {
    // In the high profiles the same flag marks intra-only coding.
    sps->constrained_set3_flag = 1;
  }
  sps->seq_parameter_set_id = 0;
  sps->chroma_format_idc = input->YUVFormat;
  sps->bit_depth_luma_minus8 = input->BitDepthLuma - 8;
  sps->bit_depth_chroma_minus8 = input->BitDepthChroma - 8;
  // Kept in img instead of the record, and put_sps_rbsp writes it from there. Profiles other than
  // 244 and 44 force it to 0.
  img->lossless_qpprime_y_zero_flag =
      (sps->profile_idc == 244 || sps->profile_idc == 44) ? input->QPPrimeYZeroTransformBypassFlag : 0;

  sps->log2_max_frame_num_minus4 = log2_max_frame_num_minus4;
  sps->log2_max_pic_order_cnt_lsb_minus4 = log2_max_pic_order_cnt_lsb_minus4;
  sps->pic_order_cnt_type = input->PicOrderCntType;
  sps->delta_pic_order_always_zero_flag = img->delta_pic_order_always_zero_flag;
  sps->offset_for_non_ref_pic = img->offset_for_non_ref_pic;
  sps->offset_for_top_to_bottom_field = img->offset_for_top_to_bottom_field;
  // Clamped to the range the syntax allows, which also bounds the copy of the offsets below.
  sps->num_ref_frames_in_pic_order_cnt_cycle = iclip3(0, 255, img->num_ref_frames_in_pic_order_cnt_cycle);
  for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
    sps->offset_for_ref_frame[i] = img->offset_for_ref_frame[i];

  sps->num_ref_frames = input->NumberReferenceFrames;
  sps->gaps_in_frame_num_value_allowed_flag = 0;
  // Any use of field or macroblock-adaptive coding clears the flag, which halves the map unit
  // count and doubles the vertical cropping unit below.
  sps->frame_mbs_only_flag = (input->PicInterlace == 0 && input->MbInterlace == 0) ? 1 : 0;
  // Coded sizes include the padding, which should bring them to whole macroblocks, as the
  // divisions by 16 drop any remainder.
  int width = input->SourceWidth + img->crop_pad_right;
  int height = input->SourceHeight + img->crop_pad_bottom;
  sps->pic_width_in_mbs_minus1 = width / 16 - 1;
  // A map unit is one macroblock row, or two when fields are allowed. A padded height of 1088
  // gives 68 rows, stored as 67 for frames only and as 33 with interlaced tools.
  sps->pic_height_in_map_units_minus1 = height / 16 / (2 - sps->frame_mbs_only_flag) - 1;
  sps->mb_adaptive_frame_field_flag = input->MbInterlace != 0 ? 1 : 0;
  sps->direct_8x8_inference_flag = input->DirectInferenceFlag;
  // RGB input in 4:4:4 needs the VUI to tell the decoder about its colours, so it is written then
  // even if the configuration turns it off.
  sps->vui_parameters_present_flag =
      (input->EnableVUISupport || (input->RGBInput && input->YUVFormat == 3)) ? 1 : 0;
  // The flag exists only in 4:4:4 syntax, so other formats force it to 0.
  sps->separate_colour_plane_flag = input->YUVFormat == 3 ? input->SeparateColourPlane : 0;

  // Bit 0 of the setting is for the sequence set; bit 1 is read by GeneratePictureParameterSet.
  sps->seq_scaling_matrix_present_flag = high ? (input->ScalingMatrixPresentFlag & 1) : 0;
  // Six 4x4 lists, then two 8x8 lists, or six of them in 4:4:4.
  int lists = sps->chroma_format_idc == 3 ? 12 : 8;
  for (int i = 0; i < 12; ++i) {
    int flag = 0;
    // The 8x8 lists, from index 6, are sent only with the 8x8 transform on. All 12 flags are
    // assigned, so none keeps an old value.
    if (sps->seq_scaling_matrix_present_flag && i < lists && (i < 6 || input->Transform8x8Mode != 0))
      flag = scaling_list_flag(i) & 1;
    sps->seq_scaling_list_present_flag[i] = flag;
  }

  // Cropping is counted in units of chroma samples: 2 luma columns for 4:2:0 and 4:2:2, and 2 luma
  // rows for 4:2:0, doubled again when fields are allowed. Eight padded rows in 4:2:0 give an
  // offset of 4 for frames only and 2 with interlaced tools.
  int crop_x = (sps->chroma_format_idc == 0 || sps->chroma_format_idc == 3) ? 1 : 2;
  int crop_y = (sps->chroma_format_idc == 1 ? 2 : 1) * (2 - sps->frame_mbs_only_flag);
  if (img->crop_pad_right == 0 && img->crop_pad_bottom == 0) {
    sps->frame_cropping_flag = 0;
    sps->frame_cropping_rect_left_offset = sps->frame_cropping_rect_right_offset = 0;
    sps->frame_cropping_rect_top_offset = sps->frame_cropping_rect_bottom_offset = 0;
  } else {
    sps->frame_cropping_flag = 1;
    // Padding lies at the right and bottom only, so the left and top offsets stay 0.
    sps->frame_cropping_rect_left_offset = 0;
    sps->frame_cropping_rect_top_offset = 0;
    sps->frame_cropping_rect_right_offset = img->crop_pad_right / crop_x;
    sps->frame_cropping_rect_bottom_offset = img->crop_pad_bottom / crop_y;
    // A padding that is no multiple of the unit could not be cropped away exactly, so the output
    // size would be wrong.
    if (img->crop_pad_right % crop_x != 0)
      exit_with_error("automatic frame cropping (width) not possible", 500);
    if (img->crop_pad_bottom % crop_y != 0)
      exit_with_error("automatic frame cropping (height) not possible", 500);
  }

  // Runs after the fields above because check_vui compares the buffer sizes with num_ref_frames
  // and the level.
  if (sps->vui_parameters_present_flag)
    derive_vui_fields(sps);
  // The co-located motion record of direct prediction, one per colour plane with separate planes.
  const int co_width = (sps->pic_width_in_mbs_minus1 + 1) * 16;
  // Turns map units back into luma rows: 34 units with interlaced tools give 34 x 2 x 16 = 1088.
  const int co_height = (sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag) * 16;
  if (input->SeparateColourPlane) {
    for (ColocatedMotionRecord *&record : plane_colocated) {
      // The old record is released before its replacement is stored, so repeated calls do not pile
      // up records.
      release_colocated(record);
      record = alloc_colocated(co_width, co_height, sps->mb_adaptive_frame_field_flag);
    }
  } else {
    release_colocated(cur_colocated);
    cur_colocated = alloc_colocated(co_width, co_height, sps->mb_adaptive_frame_field_flag);
  }
}

// Copies the configured VUI, applies the fixed settings for RGB and checks the result last, so
// that the check sees the values that will be written.
void derive_vui_fields(SeqParameterSetRecord *sps) {
  VuiParameters *vui = &sps->vui_seq_parameters;
  vui->aspect_ratio_info_present_flag = input->VUI_aspect_ratio_info_present_flag;
  vui->aspect_ratio_idc = input->VUI_aspect_ratio_idc;
  vui->sar_width = input->VUI_sar_width;
  vui->sar_height = input->VUI_sar_height;
  vui->overscan_info_present_flag = input->VUI_overscan_info_present_flag;
  vui->overscan_appropriate_flag = input->VUI_overscan_appropriate_flag;
  vui->video_signal_type_present_flag = input->VUI_video_signal_type_present_flag;
  vui->video_format = input->VUI_video_format;
  vui->video_full_range_flag = input->VUI_video_full_range_flag;
  vui->colour_description_present_flag = input->VUI_colour_description_present_flag;
  vui->colour_primaries = input->VUI_colour_primaries;
  vui->transfer_characteristics = input->VUI_transfer_characteristics;
  vui->matrix_coefficients = input->VUI_matrix_coefficients;
  vui->chroma_loc_info_present_flag = input->VUI_chroma_location_info_present_flag;
  vui->chroma_sample_loc_type_top_field = input->VUI_chroma_sample_loc_type_top_field;
  vui->chroma_sample_loc_type_bottom_field = input->VUI_chroma_sample_loc_type_bottom_field;
  vui->timing_info_present_flag = input->VUI_timing_info_present_flag;
  vui->num_units_in_tick = input->VUI_num_units_in_tick;
  vui->time_scale = input->VUI_time_scale;
  vui->fixed_frame_rate_flag = input->VUI_fixed_frame_rate_flag;
  vui->nal_hrd_parameters_present_flag = input->VUI_nal_hrd_parameters_present_flag;
  // Both HRD records are filled even if their present flags are 0; those flags decide whether they
  // are checked and written.
  fill_hrd(&vui->nal_hrd_parameters, input->VUI_nal_cpb_cnt_minus1, input->VUI_nal_bit_rate_scale,
           input->VUI_nal_cpb_size_scale, input->VUI_nal_bit_rate_value_minus1,
           input->VUI_nal_cpb_size_value_minus1, input->VUI_nal_vbr_cbr_flag,
           input->VUI_nal_initial_cpb_removal_delay_length_minus1,
           input->VUI_nal_cpb_removal_delay_length_minus1, input->VUI_nal_dpb_output_delay_length_minus1,
           input->VUI_nal_time_offset_length);
  vui->vcl_hrd_parameters_present_flag = input->VUI_vcl_hrd_parameters_present_flag;
  fill_hrd(&vui->vcl_hrd_parameters, input->VUI_vcl_cpb_cnt_minus1, input->VUI_vcl_bit_rate_scale,
           input->VUI_vcl_cpb_size_scale, input->VUI_vcl_bit_rate_value_minus1,
           input->VUI_vcl_cpb_size_value_minus1, input->VUI_vcl_vbr_cbr_flag,
           input->VUI_vcl_initial_cpb_removal_delay_length_minus1,
           input->VUI_vcl_cpb_removal_delay_length_minus1, input->VUI_vcl_dpb_output_delay_length_minus1,
           input->VUI_vcl_time_offset_length);
  vui->low_delay_hrd_flag = input->VUI_low_delay_hrd_flag;
  vui->pic_struct_present_flag = input->VUI_pic_struct_present_flag;
  vui->bitstream_restriction_flag = input->VUI_bitstream_restriction_flag;
  vui->motion_vectors_over_pic_boundaries_flag = input->VUI_motion_vectors_over_pic_boundaries_flag;
  vui->max_bytes_per_pic_denom = input->VUI_max_bytes_per_pic_denom;
  vui->max_bits_per_mb_denom = input->VUI_max_bits_per_mb_denom;
  vui->log2_max_mv_length_vertical = input->VUI_log2_max_mv_length_vertical;
  vui->log2_max_mv_length_horizontal = input->VUI_log2_max_mv_length_horizontal;
  vui->num_reorder_frames = input->VUI_num_reorder_frames;
  vui->max_dec_frame_buffering = input->VUI_max_dec_frame_buffering;

  // Overrides the configured VUI: only the video signal description stays on, and every other
  // optional group is turned off, so wrong settings in those groups do not stop the run.
  if (input->RGBInput && input->YUVFormat == 3) {
    printf("VUI: writing Sequence Parameter VUI to signal RGB format\n");
    vui->aspect_ratio_info_present_flag = 0;
    vui->overscan_info_present_flag = 0;
    vui->video_signal_type_present_flag = 1;
    vui->video_format = 2;
    vui->video_full_range_flag = 1;
    vui->colour_description_present_flag = 1;
    vui->colour_primaries = 2;
    vui->transfer_characteristics = 2;
    vui->matrix_coefficients = 0;
    vui->chroma_loc_info_present_flag = 0;
    vui->timing_info_present_flag = 0;
    vui->nal_hrd_parameters_present_flag = 0;
    vui->vcl_hrd_parameters_present_flag = 0;
    vui->pic_struct_present_flag = 0;
    vui->bitstream_restriction_flag = 0;
  }
  check_vui(sps);
}

// Fills one picture set for an existing sequence set. The weighting and chroma offsets are
// parameters because setup_parameter_sets makes several sets that differ in id and weighting; the
// rest comes from the configuration and img.
void GeneratePictureParameterSet(PicParameterSetRecord *pps, SeqParameterSetRecord *sps, int id,
                                 int weighted_pred_flag, int weighted_bipred_idc, int chroma_qp_index_offset,
                                 int second_chroma_qp_index_offset) {
  bool high = is_high_profile(sps->profile_idc);
  pps->pic_parameter_set_id = id;
  pps->seq_parameter_set_id = sps->seq_parameter_set_id;
  pps->entropy_coding_mode_flag = input->SymbolMode != 0 ? 1 : 0;

  if (high) {
    pps->transform_8x8_mode_flag = input->Transform8x8Mode != 0 ? 1 : 0;
    pps->pic_scaling_matrix_present_flag = (input->ScalingMatrixPresentFlag >> 1) & 1;
    int lists = sps->chroma_format_idc == 3 ? 12 : 8;
    for (int i = 0; i < 12; ++i) {
      int flag = 0;
      // An 8x8 list is announced only if this set also turns on the 8x8 transform, which is the
      // condition put_pps_rbsp uses for its list count.
      if (pps->pic_scaling_matrix_present_flag && i < lists && (i < 6 || pps->transform_8x8_mode_flag))
        flag = (scaling_list_flag(i) >> 1) & 1;
      pps->pic_scaling_list_present_flag[i] = flag;
    }
  } else {
    pps->transform_8x8_mode_flag = 0;
    pps->pic_scaling_matrix_present_flag = 0;
    for (int &flag : pps->pic_scaling_list_present_flag)
      flag = 0;
    // Changes the configuration itself, so that code reading the setting later also sees the 8x8
    // transform as off.
    input->Transform8x8Mode = 0;
  }

  pps->pic_order_present_flag = img->pic_order_present_flag;

  pps->num_slice_groups_minus1 = input->num_slice_groups_minus1;
  if (pps->num_slice_groups_minus1 > 0) {
    assert(pps->num_slice_groups_minus1 < 8);
    // One map entry for each map unit, zeroed, so units that are not assigned belong to group 0.
    // With a single slice group nothing is allocated here.
    size_t units = static_cast<size_t>(sps->pic_height_in_map_units_minus1 + 1) *
                   static_cast<size_t>(sps->pic_width_in_mbs_minus1 + 1);
    pps->slice_group_id = static_cast<uint8_t *>(calloc(units, 1));
    if (pps->slice_group_id == nullptr)
      report_alloc_failure("GeneratePictureParameterSet: slice_group_id");
    pps->slice_group_map_type = input->slice_group_map_type;
    switch (pps->slice_group_map_type) {
    case 0:
      // Every group has a run length, including the last, hence <=.
      for (int i = 0; i <= pps->num_slice_groups_minus1; ++i)
        pps->run_length_minus1[i] = static_cast<int>(input->run_length_minus1[i]);
      break;
    case 2:
      // One rectangle less than there are groups: the last group is the background that takes what
      // no rectangle covers.
      for (int i = 0; i < pps->num_slice_groups_minus1; ++i) {
        pps->top_left[i] = static_cast<int>(input->top_left[i]);
        pps->bottom_right[i] = static_cast<int>(input->bottom_right[i]);
      }
      break;
    case 3:
    case 4:
    case 5:
      pps->slice_group_change_direction_flag = input->slice_group_change_direction_flag;
      pps->slice_group_change_rate_minus1 = input->slice_group_change_rate_minus1;
      break;
    case 6: {
      int frame_mbs_only = sps->frame_mbs_only_flag;
      // The same count as units, less one: 176x144 with frames only gives 9 x 11 - 1 = 98.
      pps->pic_size_in_map_units_minus1 =
          ((input->SourceHeight + img->crop_pad_bottom) / 16 / (2 - frame_mbs_only)) *
              ((input->SourceWidth + img->crop_pad_right) / 16) -
          1;
      size_t n = static_cast<size_t>(pps->pic_size_in_map_units_minus1 + 1);
      // The copy never goes beyond the allocated map.
      if (n > units)
        n = units;
      if (input->slice_group_id != nullptr)
        memcpy(pps->slice_group_id, input->slice_group_id, n);
      break;
    }
    default:
      break;
    }
  }

  // Intra-only coding has no reference frames; the default index count then stays at its least value, 0
  // (a negative count would not be a valid ue(v) value, and the record would differ from what is written).
  int refs = sps->frame_mbs_only_flag ? sps->num_ref_frames - 1 : 2 * sps->num_ref_frames - 1;
  if (refs < 0)
    refs = 0;
  // Defaults for both lists; put_slice_header overrides them where a slice uses another count.
  // Fields count separately, so 4 reference frames give 3 for frames only and 7 when fields are
  // allowed.
  pps->num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l1_active_minus1 = refs;
  pps->weighted_pred_flag = weighted_pred_flag;
  pps->weighted_bipred_idc = weighted_bipred_idc;
  pps->chroma_qp_index_offset = chroma_qp_index_offset;
  // Without a high profile Cr follows the first offset, because the second one has no place in
  // that syntax.
  pps->second_chroma_qp_index_offset = high ? second_chroma_qp_index_offset : chroma_qp_index_offset;
  // With 0 here the initial QP is 26, and slice headers carry the whole difference from it.
  pps->pic_init_qp_minus26 = 0;
  pps->pic_init_qs_minus26 = 0;
  pps->deblocking_filter_control_present_flag = input->LoopFilterParametersFlag;
  pps->constrained_intra_pred_flag = input->UseConstrainedIntraPred;
  pps->redundant_pic_cnt_present_flag = input->UseRedundantPicture;
}

// Writes a list as differences in zigzag order and stores in effective_list the values a decoder
// will rebuild from them. A size of 16 selects the 4x4 scan; any other selects the 8x8 scan.
// use_default_flag is set here but never cleared, so the caller must reset it beforehand.
int put_scaling_list(const int16_t *list, int16_t *effective_list, int size, int *use_default_flag,
                     BitstreamRecord *bitstream) {
  const int16_t *scan = size == 16 ? kZigzag4x4 : kZigzag8x8;
  // H.264 starts the prediction at 8, so a first entry of 6 is sent as -2.
  int last = 8;
  int next = 8;
  int bits = 0;
  for (int j = 0; j < size; ++j) {
    int pos = scan[j];
    if (next != 0) {
      int delta = list[pos] - last;
      // Differences are taken modulo 256 to fit -128 to 127. Going from 200 to 10 is -190, sent as
      // 66, and the decoder gets (200 + 66) mod 256 = 10.
      if (delta >= 128)
        delta -= 256;
      else if (delta < -128)
        delta += 256;
      bits += put_se_header("   : delta_sl   ", delta, bitstream);
      // A 0 entry is the stop mark: after it nothing more is written.
      next = list[pos];
      // A stop at the very first entry has its own meaning: the decoder uses its default matrix
      // instead of a repeated value.
      if (j == 0 && next == 0)
        *use_default_flag = 1;
    }
    // After the stop, every remaining position repeats the last value, just as the decoder fills
    // it.
    effective_list[pos] = static_cast<int16_t>(next == 0 ? last : next);
    last = effective_list[pos];
  }
  return bits;
}

// Scaling list i of a parameter set (i < 6: 4x4, else 8x8).
static int write_scaling_list(int i, BitstreamRecord *bitstream) {
  // The 8x8 tables are indexed from 0, hence i - 6. Writing also updates the effective lists and
  // default flags as a side effect, so they match the set written last.
  if (i < 6)
    return put_scaling_list(qmatrix_input_4x4[i], scaling_list_4x4[i], 16, &use_default_4x4[i], bitstream);
  return put_scaling_list(qmatrix_input_8x8[i - 6], scaling_list_8x8[i - 6], 64, &use_default_8x8[i - 6],
                          bitstream);
}

// Writes an HRD record and returns its length. Fields of fixed width rely on check_hrd having
// refused values that do not fit.
int put_hrd_syntax(HrdParameters *hrd, BitstreamRecord *bitstream) {
  int bits = 0;
  bits += put_ue_header("VUI: cpb_cnt_minus1", hrd->cpb_cnt_minus1, bitstream);
  bits += put_un_header(4, "VUI: bit_rate_scale", hrd->bit_rate_scale, bitstream);
  bits += put_un_header(4, "VUI: cpb_size_scale", hrd->cpb_size_scale, bitstream);
  for (int i = 0; i <= hrd->cpb_cnt_minus1; ++i) {
    // The 32-bit variant takes the value as unsigned, so large rates and sizes keep their full
    // range.
    bits += put_ue_header_u32("VUI: bit_rate_value_minus1",
                              static_cast<uint32_t>(hrd->bit_rate_value_minus1[i]), bitstream);
    bits += put_ue_header_u32("VUI: cpb_size_value_minus1",
                              static_cast<uint32_t>(hrd->cpb_size_value_minus1[i]), bitstream);
    bits += put_u1_header("VUI: cbr_flag", hrd->cbr_flag[i], bitstream);
  }
  bits += put_un_header(5, "VUI: initial_cpb_removal_delay_length_minus1",
                        hrd->initial_cpb_removal_delay_length_minus1, bitstream);
  bits += put_un_header(5, "VUI: cpb_removal_delay_length_minus1", hrd->cpb_removal_delay_length_minus1,
                        bitstream);
  bits +=
      put_un_header(5, "VUI: dpb_output_delay_length_minus1", hrd->dpb_output_delay_length_minus1, bitstream);
  bits += put_un_header(5, "VUI: time_offset_length", hrd->time_offset_length, bitstream);
  return bits;
}

// Writes the VUI in the order of the standard. Each present flag is written even when 0, and its
// group follows only when it is 1; the decoder reads by the same rule, so flags and groups must
// stay paired.
int put_vui_syntax(BitstreamRecord *bitstream, SeqParameterSetRecord *sps) {
  VuiParameters *vui = &sps->vui_seq_parameters;
  int bits = 0;
  bits +=
      put_u1_header("VUI: aspect_ratio_info_present_flag", vui->aspect_ratio_info_present_flag, bitstream);
  if (vui->aspect_ratio_info_present_flag) {
    bits += put_un_header(8, "VUI: aspect_ratio_idc", vui->aspect_ratio_idc, bitstream);
    if (vui->aspect_ratio_idc == 255) {
      bits += put_un_header(16, "VUI: sar_width", vui->sar_width, bitstream);
      bits += put_un_header(16, "VUI: sar_height", vui->sar_height, bitstream);
    }
  }
  bits += put_u1_header("VUI: overscan_info_present_flag", vui->overscan_info_present_flag, bitstream);
  if (vui->overscan_info_present_flag)
    bits += put_u1_header("VUI: overscan_appropriate_flag", vui->overscan_appropriate_flag, bitstream);
  bits +=
      put_u1_header("VUI: video_signal_type_present_flag", vui->video_signal_type_present_flag, bitstream);
  if (vui->video_signal_type_present_flag) {
    bits += put_un_header(3, "VUI: video_format", vui->video_format, bitstream);
    bits += put_u1_header("VUI: video_full_range_flag", vui->video_full_range_flag, bitstream);
    bits += put_u1_header("VUI: colour_description_present_flag", vui->colour_description_present_flag,
                          bitstream);
    if (vui->colour_description_present_flag) {
      bits += put_un_header(8, "VUI: colour_primaries", vui->colour_primaries, bitstream);
      bits += put_un_header(8, "VUI: transfer_characteristics", vui->transfer_characteristics, bitstream);
      bits += put_un_header(8, "VUI: matrix_coefficients", vui->matrix_coefficients, bitstream);
    }
  }
  bits += put_u1_header("VUI: chroma_loc_info_present_flag", vui->chroma_loc_info_present_flag, bitstream);
  if (vui->chroma_loc_info_present_flag) {
    bits += put_ue_header("VUI: chroma_sample_loc_type_top_field", vui->chroma_sample_loc_type_top_field,
                          bitstream);
    bits += put_ue_header("VUI: chroma_sample_loc_type_bottom_field",
                          vui->chroma_sample_loc_type_bottom_field, bitstream);
  }
  bits += put_u1_header("VUI: timing_info_present_flag", vui->timing_info_present_flag, bitstream);
  if (vui->timing_info_present_flag) {
    // These two are plain 32-bit fields, not variable-length codes.
    bits += put_un_header(32, "VUI: num_units_in_tick", vui->num_units_in_tick, bitstream);
    bits += put_un_header(32, "VUI: time_scale", vui->time_scale, bitstream);
    bits += put_u1_header("VUI: fixed_frame_rate_flag", vui->fixed_frame_rate_flag, bitstream);
  }
  bits +=
      put_u1_header("VUI: nal_hrd_parameters_present_flag", vui->nal_hrd_parameters_present_flag, bitstream);
  if (vui->nal_hrd_parameters_present_flag)
    bits += put_hrd_syntax(&vui->nal_hrd_parameters, bitstream);
  bits +=
      put_u1_header("VUI: vcl_hrd_parameters_present_flag", vui->vcl_hrd_parameters_present_flag, bitstream);
  if (vui->vcl_hrd_parameters_present_flag)
    bits += put_hrd_syntax(&vui->vcl_hrd_parameters, bitstream);
  // The flag has meaning only with an HRD, and it appears once even if both are present.
  if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
    bits += put_u1_header("VUI: low_delay_hrd_flag", vui->low_delay_hrd_flag, bitstream);
  bits += put_u1_header("VUI: pic_struct_present_flag", vui->pic_struct_present_flag, bitstream);
  bits += put_u1_header("VUI: bitstream_restriction_flag", vui->bitstream_restriction_flag, bitstream);
  if (vui->bitstream_restriction_flag) {
    bits += put_u1_header("VUI: motion_vectors_over_pic_boundaries_flag",
                          vui->motion_vectors_over_pic_boundaries_flag, bitstream);
    bits += put_ue_header("VUI: max_bytes_per_pic_denom", vui->max_bytes_per_pic_denom, bitstream);
    bits += put_ue_header("VUI: max_bits_per_mb_denom", vui->max_bits_per_mb_denom, bitstream);
    // The horizontal limit precedes the vertical one in the syntax.
    bits +=
        put_ue_header("VUI: log2_max_mv_length_horizontal", vui->log2_max_mv_length_horizontal, bitstream);
    bits += put_ue_header("VUI: log2_max_mv_length_vertical", vui->log2_max_mv_length_vertical, bitstream);
    bits += put_ue_header("VUI: num_reorder_frames", vui->num_reorder_frames, bitstream);
    bits += put_ue_header("VUI: max_dec_frame_buffering", vui->max_dec_frame_buffering, bitstream);
  }
  return bits;
}

// Writes the sequence set payload into buffer, which must hold MAXRBSPSIZE bytes, and returns its
// size in bytes. The NAL header and escaping are added later by wrap_rbsp.
int put_sps_rbsp(SeqParameterSetRecord *sps, uint8_t *buffer) {
  assert(buffer != nullptr && "rbsp != NULL");
  BitstreamRecord bs;
  init_bitstream(&bs, buffer, MAXRBSPSIZE);
  BitstreamRecord *b = &bs;
  put_un_header(8, "SPS: profile_idc", sps->profile_idc, b);
  put_u1_header("SPS: constrained_set0_flag", sps->constrained_set0_flag, b);
  put_u1_header("SPS: constrained_set1_flag", sps->constrained_set1_flag, b);
  put_u1_header("SPS: constrained_set2_flag", sps->constrained_set2_flag, b);
  put_u1_header("SPS: constrained_set3_flag", sps->constrained_set3_flag, b);
  put_un_header(4, "SPS: reserved_zero_4bits", 0, b);
  put_un_header(8, "SPS: level_idc", sps->level_idc, b);
  put_ue_header("SPS: seq_parameter_set_id", sps->seq_parameter_set_id, b);
  // Older profiles have no such fields and their decoders would misread them. The condition is on
  // the profile alone, as the decoder knows nothing else at this point.
  if (writes_high_fields(sps->profile_idc)) {
    put_ue_header("SPS: chroma_format_idc", sps->chroma_format_idc, b);
    // The syntax has this flag for 4:4:4 only.
    if (sps->chroma_format_idc == 3)
      put_u1_header("SPS: separate_colour_plane_flag", sps->separate_colour_plane_flag, b);
    put_ue_header("SPS: bit_depth_luma_minus8", sps->bit_depth_luma_minus8, b);
    put_ue_header("SPS: bit_depth_chroma_minus8", sps->bit_depth_chroma_minus8, b);
    put_u1_header("SPS: lossless_qpprime_y_zero_flag", img->lossless_qpprime_y_zero_flag, b);
    put_u1_header("SPS: seq_scaling_matrix_present_flag", sps->seq_scaling_matrix_present_flag, b);
    if (sps->seq_scaling_matrix_present_flag) {
      // A flag is written for all 8 or 12 lists, whether or not the 8x8 transform is on;
      // derive_sps_fields has already cleared the flags of unused lists.
      int lists = sps->chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        put_u1_header("SPS: seq_scaling_list_present_flag", sps->seq_scaling_list_present_flag[i], b);
        if (sps->seq_scaling_list_present_flag[i])
          write_scaling_list(i, b);
      }
    }
  }
  put_ue_header("SPS: log2_max_frame_num_minus4", sps->log2_max_frame_num_minus4, b);
  put_ue_header("SPS: pic_order_cnt_type", sps->pic_order_cnt_type, b);
  // Type 2 derives the order from frame_num and has no fields of its own, so neither branch runs.
  if (sps->pic_order_cnt_type == 0) {
    put_ue_header("SPS: log2_max_pic_order_cnt_lsb_minus4", sps->log2_max_pic_order_cnt_lsb_minus4, b);
  } else if (sps->pic_order_cnt_type == 1) {
    put_u1_header("SPS: delta_pic_order_always_zero_flag", sps->delta_pic_order_always_zero_flag, b);
    put_se_header("SPS: offset_for_non_ref_pic", sps->offset_for_non_ref_pic, b);
    put_se_header("SPS: offset_for_top_to_bottom_field", sps->offset_for_top_to_bottom_field, b);
    put_ue_header("SPS: num_ref_frames_in_pic_order_cnt_cycle", sps->num_ref_frames_in_pic_order_cnt_cycle,
                  b);
    for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      put_se_header("SPS: offset_for_ref_frame", sps->offset_for_ref_frame[i], b);
  }
  put_ue_header("SPS: num_ref_frames", sps->num_ref_frames, b);
  put_u1_header("SPS: gaps_in_frame_num_value_allowed_flag", sps->gaps_in_frame_num_value_allowed_flag, b);
  put_ue_header("SPS: pic_width_in_mbs_minus1", sps->pic_width_in_mbs_minus1, b);
  put_ue_header("SPS: pic_height_in_map_units_minus1", sps->pic_height_in_map_units_minus1, b);
  put_u1_header("SPS: frame_mbs_only_flag", sps->frame_mbs_only_flag, b);
  // With frames only, macroblock-adaptive coding is impossible and the flag is left out.
  if (!sps->frame_mbs_only_flag)
    put_u1_header("SPS: mb_adaptive_frame_field_flag", sps->mb_adaptive_frame_field_flag, b);
  put_u1_header("SPS: direct_8x8_inference_flag", sps->direct_8x8_inference_flag, b);
  put_u1_header("SPS: frame_cropping_flag", sps->frame_cropping_flag, b);
  if (sps->frame_cropping_flag) {
    // The syntax order is left, right, top, bottom.
    put_ue_header("SPS: frame_cropping_rect_left_offset", sps->frame_cropping_rect_left_offset, b);
    put_ue_header("SPS: frame_cropping_rect_right_offset", sps->frame_cropping_rect_right_offset, b);
    put_ue_header("SPS: frame_cropping_rect_top_offset", sps->frame_cropping_rect_top_offset, b);
    put_ue_header("SPS: frame_cropping_rect_bottom_offset", sps->frame_cropping_rect_bottom_offset, b);
  }
  put_u1_header("SPS: vui_parameters_present_flag", sps->vui_parameters_present_flag, b);
  if (sps->vui_parameters_present_flag)
    put_vui_syntax(b, sps);
  // Flushes the last partial byte, so byte_pos counts the complete payload only after this call.
  put_rbsp_trailing_bits(b);
  return b->byte_pos;
}

// Writes the picture set payload and returns its size in bytes. It also depends on active_sps,
// whose profile and chroma format decide which fields exist.
int put_pps_rbsp(PicParameterSetRecord *pps, uint8_t *buffer) {
  assert(buffer != nullptr && "rbsp != NULL");
  BitstreamRecord bs;
  init_bitstream(&bs, buffer, MAXRBSPSIZE);
  BitstreamRecord *b = &bs;
  // Taken again from img, so that the record and the stream agree with the value the slice headers
  // test, even if it changed since the set was generated.
  pps->pic_order_present_flag = img->pic_order_present_flag;
  put_ue_header("PPS: pic_parameter_set_id", pps->pic_parameter_set_id, b);
  put_ue_header("PPS: seq_parameter_set_id", pps->seq_parameter_set_id, b);
  put_u1_header("PPS: entropy_coding_mode_flag", pps->entropy_coding_mode_flag, b);
  put_u1_header("PPS: pic_order_present_flag", pps->pic_order_present_flag, b);
  put_ue_header("PPS: num_slice_groups_minus1", pps->num_slice_groups_minus1, b);
  if (pps->num_slice_groups_minus1 > 0) {
    put_ue_header("PPS: slice_group_map_type", pps->slice_group_map_type, b);
    switch (pps->slice_group_map_type) {
    case 0:
      for (int i = 0; i <= pps->num_slice_groups_minus1; ++i)
        put_ue_header("PPS: run_length_minus1", pps->run_length_minus1[i], b);
      break;
    case 2:
      for (int i = 0; i < pps->num_slice_groups_minus1; ++i) {
        put_ue_header("PPS: top_left", pps->top_left[i], b);
        put_ue_header("PPS: bottom_right", pps->bottom_right[i], b);
      }
      break;
    case 3:
    case 4:
    case 5:
      put_u1_header("PPS: slice_group_change_direction_flag", pps->slice_group_change_direction_flag, b);
      put_ue_header("PPS: slice_group_change_rate_minus1", pps->slice_group_change_rate_minus1, b);
      break;
    case 6: {
      // The width of a group id is the smallest that holds the highest one: 1 bit for 2 groups, 2
      // bits for 3 or 4, 3 bits for 5 to 8.
      int v = pps->num_slice_groups_minus1 >= 4 ? 3 : (pps->num_slice_groups_minus1 >= 2 ? 2 : 1);
      put_ue_header("PPS: pic_size_in_map_units_minus1", pps->pic_size_in_map_units_minus1, b);
      // Writes one id per map unit, so the map must hold pic_size_in_map_units_minus1 + 1 entries.
      for (int i = 0; i <= pps->pic_size_in_map_units_minus1; ++i)
        put_un_header(v, "PPS: slice_group_id", pps->slice_group_id[i], b);
      break;
    }
    default:
      break;
    }
  }
  put_ue_header("PPS: num_ref_idx_l0_active_minus1", pps->num_ref_idx_l0_active_minus1, b);
  put_ue_header("PPS: num_ref_idx_l1_active_minus1", pps->num_ref_idx_l1_active_minus1, b);
  put_u1_header("PPS: weighted_pred_flag", pps->weighted_pred_flag, b);
  put_un_header(2, "PPS: weighted_bipred_idc", pps->weighted_bipred_idc, b);
  put_se_header("PPS: pic_init_qp_minus26", pps->pic_init_qp_minus26, b);
  put_se_header("PPS: pic_init_qs_minus26", pps->pic_init_qs_minus26, b);
  put_se_header("PPS: chroma_qp_index_offset", pps->chroma_qp_index_offset, b);
  put_u1_header("PPS: deblocking_filter_control_present_flag", pps->deblocking_filter_control_present_flag,
                b);
  put_u1_header("PPS: constrained_intra_pred_flag", pps->constrained_intra_pred_flag, b);
  put_u1_header("PPS: redundant_pic_cnt_present_flag", pps->redundant_pic_cnt_present_flag, b);
  // This tail exists for the profiles whose sequence set has the high fields. A decoder finds out
  // whether it is there by checking for further data before the trailing bits.
  if (writes_high_fields(active_sps->profile_idc)) {
    put_u1_header("PPS: transform_8x8_mode_flag", pps->transform_8x8_mode_flag, b);
    put_u1_header("PPS: pic_scaling_matrix_present_flag", pps->pic_scaling_matrix_present_flag, b);
    if (pps->pic_scaling_matrix_present_flag) {
      // Unlike in the sequence set, the 8x8 lists are counted only with the 8x8 transform on: 6
      // without it, and with it 8, or 12 in 4:4:4.
      int lists = active_sps->chroma_format_idc == 3 ? 6 + 6 * pps->transform_8x8_mode_flag
                                                     : 6 + 2 * pps->transform_8x8_mode_flag;
      for (int i = 0; i < lists; ++i) {
        put_u1_header("PPS: pic_scaling_list_present_flag", pps->pic_scaling_list_present_flag[i], b);
        if (pps->pic_scaling_list_present_flag[i])
          write_scaling_list(i, b);
      }
    }
    put_se_header("PPS: second_chroma_qp_index_offset", pps->second_chroma_qp_index_offset, b);
  }
  put_rbsp_trailing_bits(b);
  return b->byte_pos;
}

// Packs a payload into a new unit with a 4-byte start code and no minimum size, so no padding is
// added. The caller owns the unit, and the shared escape buffer must have been created.
static NalUnitRecord *wrap_rbsp(int size, const uint8_t *rbsp, int type) {
  NalUnitRecord *unit = AllocNALU(MAXRBSPSIZE);
  fill_nalu_from_rbsp(rbsp, unit, size, type, NALU_PRIORITY_HIGHEST, 0, 1);
  return unit;
}

// Needs active_sps to be set. The unit receives a copy of the payload.
NalUnitRecord *wrap_sps_nalu() {
  // Static, which keeps a buffer of this size off the stack; each call overwrites it, so calls
  // must not overlap.
  static uint8_t rbsp[MAXRBSPSIZE];
  int size = put_sps_rbsp(active_sps, rbsp);
  return wrap_rbsp(size, rbsp, NALU_TYPE_SPS);
}

// Does the same for the picture set in slot id, which must be in use. The sequence set has to be
// active too, as put_pps_rbsp reads it.
NalUnitRecord *wrap_pps_nalu(int id) {
  static uint8_t rbsp[MAXRBSPSIZE];
  assert(id >= 0 && id < kMaxPps && pps_slots[id] != nullptr);
  int size = put_pps_rbsp(pps_slots[id], rbsp);
  return wrap_rbsp(size, rbsp, NALU_TYPE_PPS);
}

// Frees all picture sets and the active sequence set. Calling it again does nothing, because every
// pointer is null afterwards.
void discard_parameter_sets() {
  for (auto &slot : pps_slots) {
    if (slot != nullptr)
      discard_pps(slot);
    slot = nullptr;
  }
  if (active_sps != nullptr)
    discard_sps(active_sps);
  active_sps = nullptr;
  // It pointed into the slots just released, so it must not outlive them.
  current_pps = nullptr;
}

} // namespace quelvo
