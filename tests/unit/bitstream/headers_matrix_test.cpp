// Stream headers over a matrix of configurations, read back by ffmpeg's trace_headers filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../e2e/stream_headers.h"
#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "bitstream/nalu.h"
#include "bitstream/parset.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "control/report.h"
#include "global.h"
#include "macroblock/scaling_matrix.h"
#include "test_support.h"

namespace quelvo {
namespace {

// Asks the shell to look ffmpeg up without running it, and the lookup is repeated on each call. A
// missing shell or a failed lookup both give a nonzero status and so false.
bool have_ffmpeg() { return system("command -v ffmpeg >/dev/null 2>&1") == 0; }

using e2e::TracedUnit;

// Writes a grey IDR picture (every macroblock intra 16x16 DC with nothing coded) so that the stream has a
// picture; with CABAC only the slice header is meaningful.
void write_test_slice() {
  // Both records must already be set up, because their flags decide below which slice header
  // fields are written. Slot 0 matches the pic_parameter_set_id of 0 sent in the header.
  const SeqParameterSetRecord *sps = active_sps;
  const PicParameterSetRecord *pps = pps_slots[0];
  static uint8_t rbsp[MAXRBSPSIZE];
  BitstreamRecord bs;
  init_bitstream(&bs, rbsp, MAXRBSPSIZE);
  BitstreamRecord *b = &bs;
  // The fields carry no tags in the stream: a reader finds them by position and by the SPS and PPS
  // flags. One field too many or too few shifts the meaning of everything after it.
  put_ue_header("SH: first_mb_in_slice", 0, b);
  put_ue_header("SH: slice_type", 7, b);
  put_ue_header("SH: pic_parameter_set_id", 0, b);
  if (sps->separate_colour_plane_flag)
    put_un_header(2, "SH: colour_plane_id", 0, b);
  put_un_header(sps->log2_max_frame_num_minus4 + 4, "SH: frame_num", 0, b);
  // Zero codes a whole frame even in the interlaced rows, so no bottom_field_flag follows and the
  // bottom-field order count deltas below may appear.
  if (!sps->frame_mbs_only_flag)
    put_u1_header("SH: field_pic_flag", 0, b);
  put_ue_header("SH: idr_pic_id", 0, b);
  // Type 0 sends the low bits of the order count, type 1 sends deltas against the expected count,
  // and type 2 sends nothing because the count follows from frame_num.
  if (sps->pic_order_cnt_type == 0) {
    put_un_header(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb", 0, b);
    if (pps->pic_order_present_flag)
      put_se_header("SH: delta_pic_order_cnt_bottom", 0, b);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    put_se_header("SH: delta_pic_order_cnt[0]", 0, b);
    if (pps->pic_order_present_flag)
      put_se_header("SH: delta_pic_order_cnt[1]", 0, b);
  }
  if (pps->redundant_pic_cnt_present_flag)
    put_ue_header("SH: redundant_pic_cnt", 0, b);
  // These two flags are the whole reference marking syntax of an IDR picture, which has no list of
  // marking commands.
  put_u1_header("SH: no_output_of_prior_pics_flag", 0, b);
  put_u1_header("SH: long_term_reference_flag", 0, b);
  put_se_header("SH: slice_qp_delta", 0, b);
  // The value 1 turns deblocking off, which also means that no alpha and beta offsets have to
  // follow.
  if (pps->deblocking_filter_control_present_flag)
    put_ue_header("SH: disable_deblocking_filter_idc", 1, b);
  // With frame_mbs_only_flag 0 a map unit spans two macroblock rows, hence the factor of 2. A
  // 176x144 progressive picture has 11 * 9 * 1 = 99 macroblocks; 176x120 interlaced is coded as
  // 128 rows, so 11 * 4 * 2 = 88.
  int mbs = (sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1) *
            (2 - sps->frame_mbs_only_flag);
  if (pps->entropy_coding_mode_flag) {
    // CABAC slice data starts on a byte boundary, and the padding bits before it are ones. The
    // bytes that follow are filler, not coded macroblocks.
    pad_byte_with_ones(b);
    for (int i = 0; i < 16; ++i)
      put_un_header(8, "SD: data", 0x55, b);
  } else {
    bool mbaff = sps->mb_adaptive_frame_field_flag != 0;
    // With separately coded colour planes each slice is treated as monochrome, so no chroma syntax
    // may be written whatever chroma_format_idc says.
    int chroma = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
    for (int mb = 0; mb < mbs; ++mb) {
      if (mbaff && mb % 2 == 0)
        put_u1_header("SD: mb_field_decoding_flag", 0, b);
      put_ue_header("SD: mb_type", 3, b); // intra 16x16, DC prediction, nothing coded
      if (chroma == 1 || chroma == 2)
        put_ue_header("SD: intra_chroma_pred_mode", 0, b);
      // An intra 16x16 macroblock carries this delta even when it has no coefficients, so it can't
      // be left out here.
      put_se_header("SD: mb_qp_delta", 0, b);
      // The single bit 1 means "no coefficients" only while the neighbouring blocks average fewer
      // than two. That holds throughout, as no macroblock of this picture codes any.
      put_u1_header("SD: coeff_token", 1, b); // luma DC: no coefficients
      // In 4:4:4 the Cb and Cr planes are coded like luma, so each needs an empty DC block of its
      // own.
      if (chroma == 3) {
        put_u1_header("SD: coeff_token", 1, b);
        put_u1_header("SD: coeff_token", 1, b);
      }
    }
  }
  // The stop bit and the alignment have to be written before byte_pos is taken as the length of
  // the payload below.
  put_rbsp_trailing_bits(b);
  NalUnitRecord *unit = AllocNALU(MAXRBSPSIZE);
  fill_nalu_from_rbsp(rbsp, unit, b->byte_pos, NALU_TYPE_IDR, NALU_PRIORITY_HIGHEST, 0, 1);
  // The unit leaves through the same call in both output modes, so this function needs no branch
  // for Annex B or RTP. It is released only after it has been output.
  nalu_output_fn(unit);
  release_nalu(unit);
}

// One configuration under test. The defaults give an 8-bit 4:2:0 progressive CAVLC stream in High
// profile, and a row overrides just what it is about. configure turns a row into encoder input and
// check_stream derives the expected fields from the same row, so a new member has to be handled in
// both.
struct Row {
  // Serves as part of the scratch directory name and as the GoogleTest parameter name, so it must
  // be unique and use only letters, digits and underscores.
  const char *name;
  int profile = 100;
  int level = 30;
  // Has the values of chroma_format_idc: 0 monochrome, 1 for 4:2:0, 2 for 4:2:2 and 3 for 4:4:4.
  int yuv = 1;
  int bit_depth_luma = 8;
  int bit_depth_chroma = 8;
  int width = 176;
  int height = 144;
  int pic_interlace = 0;
  int mb_interlace = 0;
  int symbol_mode = 0;
  int poc_type = 0;
  int multiple_pps = 0;
  int transform8x8 = 0;
  // Bit 0 puts the matrix into the SPS and bit 1 into the PPS, so 3 asks for both.
  int scaling = 0; // ScalingMatrixPresentFlag; lists from the matrix file below
  int vui = 0;     // VUI with NAL and VCL HRD, timing and bitstream restriction
  int intra_profile = 0;
  int lossless = 0;
  // Expected in the PPS for the profiles below High only; the High family is checked against cb_qp
  // and cr_qp instead.
  int chroma_qp = 0;
  int cb_qp = 0;
  int cr_qp = 0;
  int loop_filter_flag = 0;
  // Selects level 1b and overrides level.
  int level9 = 0;
  int num_ref = 1;
  const char *sei_text = "headers matrix";
};

// Scaling lists of the matrix file: list i gets values 4 + (7 * i + 3 * j) % 60 in raster order.
int16_t file_value(int list, int j) { return static_cast<int16_t>(4 + (7 * list + 3 * j) % 60); }

// Writes the twelve lists in two layouts: a 4x4 list on one line with commas, an 8x8 list over
// eight lines with spaces. List 1 starts "11,14,17". The stream is closed on return, so the file
// is complete before the caller uses the path.
std::string write_matrix_file(const std::string &dir) {
  std::string path = dir + "/q_matrix.cfg";
  std::ofstream out(path);
  out << "# scaling lists\n";
  for (int i = 0; i < 6; ++i) {
    out << matrix_names_4x4[i] << " =";
    for (int j = 0; j < 16; ++j)
      out << (j ? "," : " ") << file_value(i, j);
    out << "\n";
  }
  for (int k = 0; k < 6; ++k) {
    out << matrix_names_8x8[k] << " = ";
    // The 8x8 lists are numbers 6 to 11 overall, so the first of them starts with 4 + 42 = 46,
    // then 49.
    for (int j = 0; j < 64; ++j)
      out << file_value(6 + k, j) << ((j % 8 == 7) ? "\n" : " ");
  }
  return path;
}

// Tells the profiles whose SPS carries the chroma format, bit depth and scaling fields, and whose
// PPS is expected to have the 8x8 transform extension. Profiles 66, 77 and 88 give false.
bool high(int profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44;
}

// Loads a row into the global input and img structures. The reset comes first so that settings of
// an earlier row, or of the same row in the other output mode, don't leak into this one.
void configure(const Row &r, const std::string &dir) {
  test::reset_bitstream_state();
  input->ProfileIDC = r.profile;
  input->LevelIDC = r.level9 ? 9 : r.level;
  input->YUVFormat = r.yuv;
  input->BitDepthLuma = r.bit_depth_luma;
  input->BitDepthChroma = r.bit_depth_chroma;
  input->SourceWidth = r.width;
  input->SourceHeight = r.height;
  input->PicInterlace = r.pic_interlace;
  input->MbInterlace = r.mb_interlace;
  input->SymbolMode = r.symbol_mode;
  input->PicOrderCntType = r.poc_type;
  input->GenerateMultiplePPS = r.multiple_pps;
  input->Transform8x8Mode = r.transform8x8;
  input->IntraProfile = r.intra_profile;
  input->QPPrimeYZeroTransformBypassFlag = r.lossless;
  input->ChromaQPOffset = r.chroma_qp;
  input->CbQPOffset = r.cb_qp;
  input->CrQPOffset = r.cr_qp;
  input->LoopFilterParametersFlag = r.loop_filter_flag;
  input->NumberReferenceFrames = r.num_ref;
  // Switched on for all rows, which is why check_stream can insist on exactly one SEI unit.
  input->GenerateSEIMessage = 1;
  snprintf(input->SEIMessageText, kConfigStringSize, "%s", r.sei_text);
  if (r.scaling) {
    input->ScalingMatrixPresentFlag = r.scaling;
    snprintf(input->QmatrixFile, kConfigStringSize, "%s", write_matrix_file(dir).c_str());
    // Every list in the SPS and the PPS, the odd ones only in the PPS, list 3 only in the SPS.
    int *flags[12] = {
        &input->ScalingListPresentFlag0, &input->ScalingListPresentFlag1,  &input->ScalingListPresentFlag2,
        &input->ScalingListPresentFlag3, &input->ScalingListPresentFlag4,  &input->ScalingListPresentFlag5,
        &input->ScalingListPresentFlag6, &input->ScalingListPresentFlag7,  &input->ScalingListPresentFlag8,
        &input->ScalingListPresentFlag9, &input->ScalingListPresentFlag10, &input->ScalingListPresentFlag11};
    // The flags use the same two bits as the matrix flag: list 0 gets 3 (both sets), list 1 gets 2
    // (PPS) and list 3 gets 1 (SPS). They are the same for all rows with scaling; r.scaling
    // decides which of the two sets carries a matrix at all.
    for (int i = 0; i < 12; ++i)
      *flags[i] = i == 3 ? 1 : (i % 2 ? 2 : 3);
  }
  if (r.vui) {
    input->EnableVUISupport = 1;
    input->VUI_aspect_ratio_info_present_flag = 1;
    // 255 is the extended aspect ratio, the one value with which the explicit width and height
    // below are sent.
    input->VUI_aspect_ratio_idc = 255;
    input->VUI_sar_width = 64;
    input->VUI_sar_height = 45;
    input->VUI_overscan_info_present_flag = 1;
    input->VUI_overscan_appropriate_flag = 1;
    input->VUI_video_signal_type_present_flag = 1;
    input->VUI_video_format = 2;
    input->VUI_video_full_range_flag = 1;
    input->VUI_colour_description_present_flag = 1;
    input->VUI_colour_primaries = 1;
    input->VUI_transfer_characteristics = 6;
    input->VUI_matrix_coefficients = 5;
    input->VUI_chroma_location_info_present_flag = 1;
    input->VUI_chroma_sample_loc_type_top_field = 2;
    input->VUI_chroma_sample_loc_type_bottom_field = 3;
    input->VUI_timing_info_present_flag = 1;
    input->VUI_num_units_in_tick = 1001;
    input->VUI_time_scale = 60000;
    input->VUI_fixed_frame_rate_flag = 1;
    input->VUI_nal_hrd_parameters_present_flag = 1;
    input->VUI_nal_bit_rate_scale = 2;
    input->VUI_nal_cpb_size_scale = 3;
    // The NAL and VCL parameters differ on purpose of the check: both blocks use the same field
    // names in the trace, so equal values would hide a swap.
    input->VUI_nal_bit_rate_value_minus1 = 1999;
    input->VUI_nal_cpb_size_value_minus1 = 4999;
    input->VUI_nal_vbr_cbr_flag = 1;
    input->VUI_vcl_hrd_parameters_present_flag = 1;
    input->VUI_vcl_bit_rate_scale = 1;
    input->VUI_vcl_cpb_size_scale = 4;
    input->VUI_vcl_bit_rate_value_minus1 = 1499;
    input->VUI_vcl_cpb_size_value_minus1 = 3999;
    input->VUI_vcl_vbr_cbr_flag = 0;
    input->VUI_vcl_initial_cpb_removal_delay_length_minus1 = 17;
    input->VUI_vcl_cpb_removal_delay_length_minus1 = 19;
    input->VUI_vcl_dpb_output_delay_length_minus1 = 21;
    input->VUI_vcl_time_offset_length = 0;
    input->VUI_low_delay_hrd_flag = 1;
    input->VUI_pic_struct_present_flag = 1;
    input->VUI_bitstream_restriction_flag = 1;
    input->VUI_motion_vectors_over_pic_boundaries_flag = 1;
    input->VUI_max_bytes_per_pic_denom = 2;
    input->VUI_max_bits_per_mb_denom = 1;
    input->VUI_log2_max_mv_length_vertical = 9;
    input->VUI_log2_max_mv_length_horizontal = 11;
    input->VUI_num_reorder_frames = 0;
    // The decoded frame buffer may not be smaller than the number of reference frames, so this
    // follows the row instead of being a constant.
    input->VUI_max_dec_frame_buffering = r.num_ref;
  }
  test::derive_padding();
  // Picture-order-count parameters as the main loop sets them up (no B pictures).
  int interlace = r.pic_interlace || r.mb_interlace;
  img->pic_order_cnt_type = r.poc_type;
  img->offset_for_non_ref_pic = 0;
  img->num_ref_frames_in_pic_order_cnt_cycle = 1;
  // Order counts advance by two for each frame, one step per field, and the bottom field of an
  // interlaced frame lies one step after the top.
  img->offset_for_ref_frame[0] = 2;
  img->offset_for_top_to_bottom_field = interlace;
  img->pic_order_present_flag = interlace;
  img->slice_type = I_SLICE;
}

// Writes the stream header and one picture in the configured output mode.
void encode_headers(const std::string &file, int out_mode) {
  // Mode 0 gives the Annex B file and mode 1 the RTP packet file. The parameter sets must be set
  // up before the headers are written and before write_test_slice reads them, and the stream must
  // be finished before the file is inspected.
  input->OutFileMode = out_mode;
  snprintf(input->OutputFile, kConfigStringSize, "%s", file.c_str());
  setup_scaling_matrices();
  create_escape_buffer();
  setup_parameter_sets();
  open_output_and_write_headers();
  write_test_slice();
  finish_output_stream();
}

// Counterpart of the setup calls in encode_headers, run after each encode so that the next one
// starts from nothing. The checks can run afterwards because they read the file alone.
void release_all() {
  discard_parameter_sets();
  release_escape_buffer();
  release_level_scale_tables();
}

// lists_before / lists_8x8_before: lists written earlier in the same unit (their deltas share the names).
void expect_scaling_list(const TracedUnit &u, int lists_before, int lists_8x8_before, int list,
                         const std::string &where) {
  // Rebuilds the list from its traced deltas (zig-zag order) and compares it with the file's values.
  int n = list < 6 ? 16 : 64;
  const int16_t *scan = n == 16 ? kZigzag4x4 : kZigzag8x8;
  // The standard starts the prediction of each list at 8, so a first value of 4 is traced as a
  // delta of -4.
  int last = 8;
  for (int j = 0; j < n; ++j) {
    // All lists name their deltas delta_scale[j], but a 4x4 list ends at j = 15. Up to there the
    // occurrence counts all earlier lists, beyond it just the 8x8 ones. For list 6 in an SPS
    // holding lists 0, 2, 3 and 4 before it, delta_scale[15] is occurrence 4 and delta_scale[16]
    // is occurrence 0.
    long long delta =
        u.get("delta_scale[" + std::to_string(j) + "]", j < 16 ? lists_before : lists_8x8_before);
    // Adding 256 keeps the sum positive before the modulo: 8 - 4 + 256 = 260 gives 4. The file's
    // values lie between 4 and 63, so none is 0, which would end a list early.
    int next = static_cast<int>((last + delta + 256) % 256);
    EXPECT_EQ(next, file_value(list, scan[j])) << where << " list " << list << " position " << j;
    last = next;
  }
}

// Traces the file with ffmpeg and compares its parameter sets and SEI with what the row asks for.
// It knows nothing of the output mode, so the RTP file must be converted first.
void check_stream(const Row &r, const std::string &file) {
  e2e::TracedStream traced = e2e::trace_stream(file);
  SCOPED_TRACE(traced.log.substr(0, 4000));
  // The lists hold pointers into traced.units, so traced has to stay alive and unchanged until the
  // end of the function.
  auto spss = traced.titled("Sequence Parameter Set");
  auto ppss = traced.titled("Picture Parameter Set");
  auto seis = traced.titled("Supplemental Enhancement Information");
  // These are assertions because the code below indexes the lists. A failure leaves this function
  // only, and the calling test goes on.
  ASSERT_EQ(spss.size(), 1u);
  ASSERT_EQ(ppss.size(), r.multiple_pps ? 3u : 1u);
  ASSERT_EQ(seis.size(), 1u);
  const TracedUnit &sps = *spss[0];
  bool hi = high(r.profile);
  int interlace = r.pic_interlace || r.mb_interlace;

  EXPECT_EQ(sps.get("nal_ref_idc"), 3);
  EXPECT_EQ(sps.get("profile_idc"), r.profile);
  // Level 1b has two spellings: below the High profiles it is level_idc 11 with
  // constraint_set3_flag set, in the High family it is level_idc 9. Baseline thus expects 11 and
  // 1, High expects 9 and 0.
  int level = r.level9 ? (r.profile <= 99 ? 11 : 9) : r.level;
  EXPECT_EQ(sps.get("level_idc"), level);
  // In the High family the same flag instead marks an intra-only profile.
  int set3 = (r.level9 && r.profile <= 99) || (hi && r.intra_profile);
  EXPECT_EQ(sps.get("constraint_set3_flag"), set3);
  EXPECT_EQ(sps.get("seq_parameter_set_id"), 0);
  if (hi) {
    EXPECT_EQ(sps.get("chroma_format_idc"), r.yuv);
    EXPECT_EQ(sps.get("bit_depth_luma_minus8"), r.bit_depth_luma - 8);
    EXPECT_EQ(sps.get("bit_depth_chroma_minus8"), r.bit_depth_chroma - 8);
    EXPECT_EQ(sps.get("qpprime_y_zero_transform_bypass_flag"),
              (r.profile == 244 || r.profile == 44) ? r.lossless : 0);
    EXPECT_EQ(sps.get("seq_scaling_matrix_present_flag"), r.scaling & 1);
  } else {
    EXPECT_FALSE(sps.has("chroma_format_idc"));
  }
  int occurrence = 0, occurrence_8x8 = 0;
  if (hi && (r.scaling & 1)) {
    int lists = r.yuv == 3 ? 12 : 8;
    for (int i = 0; i < lists; ++i) {
      // The SPS has a present flag for each list even without the 8x8 transform, but the 8x8 lists
      // are then expected absent. With the transform and 4:2:0, lists 0, 2, 3, 4 and 6 are
      // present.
      int present = (i < 6 || r.transform8x8) && (i == 3 || i % 2 == 0);
      EXPECT_EQ(sps.get("seq_scaling_list_present_flag[" + std::to_string(i) + "]"), present) << i;
      if (present) {
        expect_scaling_list(sps, occurrence++, occurrence_8x8, i, "SPS");
        // Counted after the list has been checked, since the counters stand for the lists before
        // it.
        occurrence_8x8 += i >= 6;
      }
    }
  }
  EXPECT_EQ(sps.get("log2_max_frame_num_minus4"), 0);
  EXPECT_EQ(sps.get("pic_order_cnt_type"), r.poc_type);
  if (r.poc_type == 0) {
    EXPECT_EQ(sps.get("log2_max_pic_order_cnt_lsb_minus4"), 2);
  }
  if (r.poc_type == 1) {
    EXPECT_EQ(sps.get("delta_pic_order_always_zero_flag"), 0);
    EXPECT_EQ(sps.get("offset_for_non_ref_pic"), 0);
    EXPECT_EQ(sps.get("offset_for_top_to_bottom_field"), interlace);
    EXPECT_EQ(sps.get("num_ref_frames_in_pic_order_cnt_cycle"), 1);
    EXPECT_EQ(sps.get("offset_for_ref_frame[0]"), 2);
  }
  EXPECT_EQ(sps.get("max_num_ref_frames"), r.num_ref);
  EXPECT_EQ(sps.get("gaps_in_frame_num_allowed_flag"), 0);
  int coded_w = (r.width + 15) / 16 * 16;
  // Interlaced frames are padded to whole macroblock pairs: 100 rows become 128, where a
  // progressive picture would need 112.
  int unit_h = interlace ? 32 : 16;
  int coded_h = (r.height + unit_h - 1) / unit_h * unit_h;
  EXPECT_EQ(sps.get("pic_width_in_mbs_minus1"), coded_w / 16 - 1);
  EXPECT_EQ(sps.get("pic_height_in_map_units_minus1"), coded_h / 16 / (interlace ? 2 : 1) - 1);
  EXPECT_EQ(sps.get("frame_mbs_only_flag"), interlace ? 0 : 1);
  if (interlace) {
    EXPECT_EQ(sps.get("mb_adaptive_frame_field_flag"), r.mb_interlace ? 1 : 0);
  }
  EXPECT_EQ(sps.get("direct_8x8_inference_flag"), 1);
  bool crop = coded_w != r.width || coded_h != r.height;
  EXPECT_EQ(sps.get("frame_cropping_flag"), crop ? 1 : 0);
  if (crop) {
    // Crop offsets count chroma-sized steps, doubled vertically for interlace. The 180x100
    // adaptive 4:2:0 row is coded as 192x128, so it expects 12 / 2 = 6 and 28 / 4 = 7. The padding
    // of a new row must divide evenly, or the division drops the remainder.
    int cx = (r.yuv == 0 || r.yuv == 3) ? 1 : 2;
    int cy = (r.yuv == 1 ? 2 : 1) * (interlace ? 2 : 1);
    EXPECT_EQ(sps.get("frame_crop_left_offset"), 0);
    EXPECT_EQ(sps.get("frame_crop_right_offset"), (coded_w - r.width) / cx);
    EXPECT_EQ(sps.get("frame_crop_top_offset"), 0);
    EXPECT_EQ(sps.get("frame_crop_bottom_offset"), (coded_h - r.height) / cy);
  }
  EXPECT_EQ(sps.get("vui_parameters_present_flag"), r.vui);
  if (r.vui) {
    EXPECT_EQ(sps.get("aspect_ratio_idc"), 255);
    EXPECT_EQ(sps.get("sar_width"), 64);
    EXPECT_EQ(sps.get("sar_height"), 45);
    EXPECT_EQ(sps.get("overscan_appropriate_flag"), 1);
    EXPECT_EQ(sps.get("video_format"), 2);
    EXPECT_EQ(sps.get("video_full_range_flag"), 1);
    EXPECT_EQ(sps.get("colour_primaries"), 1);
    EXPECT_EQ(sps.get("transfer_characteristics"), 6);
    EXPECT_EQ(sps.get("matrix_coefficients"), 5);
    EXPECT_EQ(sps.get("chroma_sample_loc_type_top_field"), 2);
    EXPECT_EQ(sps.get("chroma_sample_loc_type_bottom_field"), 3);
    EXPECT_EQ(sps.get("num_units_in_tick"), 1001);
    EXPECT_EQ(sps.get("time_scale"), 60000);
    EXPECT_EQ(sps.get("fixed_frame_rate_flag"), 1);
    EXPECT_EQ(sps.get("nal_hrd_parameters_present_flag"), 1);
    // The second argument picks the HRD block: 0 is the NAL one, 1 the VCL one that follows it.
    EXPECT_EQ(sps.get("cpb_cnt_minus1", 0), 0);
    EXPECT_EQ(sps.get("bit_rate_scale", 0), 2);
    EXPECT_EQ(sps.get("cpb_size_scale", 0), 3);
    EXPECT_EQ(sps.get("bit_rate_value_minus1[0]", 0), 1999);
    EXPECT_EQ(sps.get("cpb_size_value_minus1[0]", 0), 4999);
    EXPECT_EQ(sps.get("cbr_flag[0]", 0), 1);
    // configure sets no lengths for the NAL block, so 23 here and 24 below are values it leaves
    // untouched.
    EXPECT_EQ(sps.get("initial_cpb_removal_delay_length_minus1", 0), 23);
    EXPECT_EQ(sps.get("time_offset_length", 0), 24);
    EXPECT_EQ(sps.get("vcl_hrd_parameters_present_flag"), 1);
    EXPECT_EQ(sps.get("bit_rate_scale", 1), 1);
    EXPECT_EQ(sps.get("cpb_size_scale", 1), 4);
    EXPECT_EQ(sps.get("bit_rate_value_minus1[0]", 1), 1499);
    EXPECT_EQ(sps.get("cpb_size_value_minus1[0]", 1), 3999);
    EXPECT_EQ(sps.get("cbr_flag[0]", 1), 0);
    EXPECT_EQ(sps.get("initial_cpb_removal_delay_length_minus1", 1), 17);
    EXPECT_EQ(sps.get("cpb_removal_delay_length_minus1", 1), 19);
    EXPECT_EQ(sps.get("dpb_output_delay_length_minus1", 1), 21);
    EXPECT_EQ(sps.get("time_offset_length", 1), 0);
    EXPECT_EQ(sps.get("low_delay_hrd_flag"), 1);
    EXPECT_EQ(sps.get("pic_struct_present_flag"), 1);
    EXPECT_EQ(sps.get("bitstream_restriction_flag"), 1);
    EXPECT_EQ(sps.get("motion_vectors_over_pic_boundaries_flag"), 1);
    EXPECT_EQ(sps.get("max_bytes_per_pic_denom"), 2);
    EXPECT_EQ(sps.get("max_bits_per_mb_denom"), 1);
    EXPECT_EQ(sps.get("log2_max_mv_length_horizontal"), 11);
    EXPECT_EQ(sps.get("log2_max_mv_length_vertical"), 9);
    EXPECT_EQ(sps.get("max_num_reorder_frames"), 0);
    EXPECT_EQ(sps.get("max_dec_frame_buffering"), r.num_ref);
  }

  // Expected weighted_pred_flag and weighted_bipred_idc by PPS id when three sets are written; a
  // single PPS expects 0 for both.
  const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
  for (size_t id = 0; id < ppss.size(); ++id) {
    const TracedUnit &pps = *ppss[id];
    SCOPED_TRACE("PPS " + std::to_string(id));
    EXPECT_EQ(pps.get("nal_ref_idc"), 3);
    EXPECT_EQ(pps.get("pic_parameter_set_id"), static_cast<long long>(id));
    EXPECT_EQ(pps.get("seq_parameter_set_id"), 0);
    EXPECT_EQ(pps.get("entropy_coding_mode_flag"), r.symbol_mode);
    EXPECT_EQ(pps.get("bottom_field_pic_order_in_frame_present_flag"), interlace);
    EXPECT_EQ(pps.get("num_slice_groups_minus1"), 0);
    // Fields double the number of references: 3 frames give 2 * 3 - 1 = 5 when interlaced, while 4
    // progressive frames give 3.
    int refs = interlace ? 2 * r.num_ref - 1 : r.num_ref - 1;
    EXPECT_EQ(pps.get("num_ref_idx_l0_default_active_minus1"), refs);
    EXPECT_EQ(pps.get("num_ref_idx_l1_default_active_minus1"), refs);
    EXPECT_EQ(pps.get("weighted_pred_flag"), r.multiple_pps ? weights[id][0] : 0);
    EXPECT_EQ(pps.get("weighted_bipred_idc"), r.multiple_pps ? weights[id][1] : 0);
    EXPECT_EQ(pps.get("pic_init_qp_minus26"), 0);
    EXPECT_EQ(pps.get("pic_init_qs_minus26"), 0);
    EXPECT_EQ(pps.get("chroma_qp_index_offset"), hi ? r.cb_qp : r.chroma_qp);
    EXPECT_EQ(pps.get("deblocking_filter_control_present_flag"), r.loop_filter_flag);
    EXPECT_EQ(pps.get("constrained_intra_pred_flag"), 0);
    EXPECT_EQ(pps.get("redundant_pic_cnt_present_flag"), 0);
    if (hi) {
      EXPECT_EQ(pps.get("transform_8x8_mode_flag"), r.transform8x8 ? 1 : 0);
      EXPECT_EQ(pps.get("pic_scaling_matrix_present_flag"), (r.scaling >> 1) & 1);
      if (r.scaling & 2) {
        // Unlike the SPS, the PPS leaves out the flags of the 8x8 lists when the transform is off.
        // The count is 6 without it, 8 with it and 12 for 4:4:4.
        int lists = 6 + (r.yuv == 3 ? 6 : 2) * (r.transform8x8 ? 1 : 0);
        int occ = 0, occ_8x8 = 0;
        for (int i = 0; i < lists; ++i) {
          int present = i != 3;
          EXPECT_EQ(pps.get("pic_scaling_list_present_flag[" + std::to_string(i) + "]"), present) << i;
          if (present) {
            expect_scaling_list(pps, occ++, occ_8x8, i, "PPS");
            occ_8x8 += i >= 6;
          }
        }
      }
      EXPECT_EQ(pps.get("second_chroma_qp_index_offset"), r.cr_qp);
    } else {
      EXPECT_FALSE(pps.has("transform_8x8_mode_flag"));
    }
  }

  const TracedUnit &sei = *seis[0];
  EXPECT_EQ(sei.get("nal_ref_idc"), 0);
  EXPECT_EQ(sei.get("last_payload_type_byte"), 5);
  std::string text = r.sei_text[0] ? r.sei_text : "Empty Message";
  // The payload is a 16-byte UUID, the text and a closing zero byte: 14 characters give 31. A text
  // that brings the size to 255 or more would need further size bytes, and this comparison would
  // no longer fit.
  EXPECT_EQ(sei.get("last_payload_size_byte"), static_cast<long long>(text.size() + 17));
  const char *tail = "RandomMS";
  // Only the second half of the UUID is compared.
  for (int i = 8; i < 16; ++i)
    EXPECT_EQ(sei.get("uuid_iso_iec_11578[" + std::to_string(i) + "]"), tail[i - 8]) << i;
  // Runs one step past the text on purpose, to check the closing zero.
  for (size_t i = 0; i <= text.size(); ++i)
    EXPECT_EQ(sei.get("user_data_payload_byte[" + std::to_string(i) + "]"),
              i < text.size() ? static_cast<unsigned char>(text[i]) : 0)
        << i;
}

class HeadersMatrix : public ::testing::TestWithParam<Row> {};

// Encodes the row twice, configuring from scratch each time, and holds both files to the same
// expectations. The RTP packets are turned back into Annex B first, as the tracer reads nothing
// else.
TEST_P(HeadersMatrix, AnnexBAndRtpReadBackAsConfigured) {
  if (!have_ffmpeg())
    GTEST_SKIP() << "ffmpeg is not on PATH: the stream headers cannot be inspected";
  const Row &r = GetParam();
  std::string dir = test::scratch_dir(std::string("matrix_") + r.name);
  configure(r, dir);
  std::string annexb = dir + "/stream.264";
  encode_headers(annexb, 0);
  release_all();
  {
    SCOPED_TRACE("Annex B");
    check_stream(r, annexb);
  }
  configure(r, dir);
  std::string rtp = dir + "/stream.rtp";
  encode_headers(rtp, 1);
  release_all();
  std::string converted = dir + "/from_rtp.264";
  // Fails on a malformed record or an unexpected payload type, before a partial file could be
  // traced.
  ASSERT_TRUE(e2e::rtp_to_annexb(rtp, converted));
  {
    SCOPED_TRACE("RTP");
    check_stream(r, converted);
  }
}

Row row(const char *name) {
  Row r;
  r.name = name;
  return r;
}

// Each entry starts from a fresh row, so overrides of the previous one don't carry over.
std::vector<Row> matrix_rows() {
  std::vector<Row> rows;
  Row r;
  r = row("baseline");
  r.profile = 66;
  r.chroma_qp = 3;
  rows.push_back(r);
  r = row("baseline_level1b");
  r.profile = 66;
  r.level9 = 1;
  rows.push_back(r);
  r = row("main_cabac_interlace");
  r.profile = 77;
  r.symbol_mode = 1;
  r.pic_interlace = 1;
  r.num_ref = 3;
  r.poc_type = 1;
  rows.push_back(r);
  r = row("extended_poc2");
  r.profile = 88;
  r.poc_type = 2;
  r.loop_filter_flag = 1;
  rows.push_back(r);
  r = row("high_vui_hrd_multi_pps");
  r.profile = 100;
  r.vui = 1;
  r.multiple_pps = 1;
  r.cb_qp = -2;
  r.cr_qp = 4;
  // Must not show up in the stream: this High row expects the cb_qp of -2 instead.
  r.chroma_qp = 7;
  rows.push_back(r);
  r = row("high_monochrome_odd");
  r.profile = 100;
  r.yuv = 0;
  // Odd sizes work here since monochrome crops in single samples; 4:2:0 can crop only even
  // amounts.
  r.width = 175;
  r.height = 99;
  r.intra_profile = 1;
  rows.push_back(r);
  r = row("high_scaling_sps_pps_8x8");
  r.profile = 100;
  r.scaling = 3;
  r.transform8x8 = 1;
  r.level9 = 1;
  rows.push_back(r);
  r = row("high_scaling_pps_only");
  r.profile = 100;
  r.scaling = 2;
  // An empty text makes check_stream expect the substitute "Empty Message".
  r.sei_text = "";
  rows.push_back(r);
  r = row("high10_mbaff_odd");
  r.profile = 110;
  r.bit_depth_luma = 10;
  r.bit_depth_chroma = 10;
  r.mb_interlace = 1;
  r.width = 180;
  r.height = 100;
  r.symbol_mode = 1;
  r.poc_type = 0;
  rows.push_back(r);
  r = row("high422_odd_cropping");
  r.profile = 122;
  r.yuv = 2;
  r.bit_depth_luma = 10;
  r.bit_depth_chroma = 10; // the inspector reads only equal luma and chroma depths
  r.width = 170;
  r.height = 131;
  r.scaling = 1;
  r.transform8x8 = 1;
  r.vui = 1;
  rows.push_back(r);
  r = row("high444_scaling_12_lists");
  r.profile = 244;
  r.yuv = 3;
  r.bit_depth_luma = 12;
  r.bit_depth_chroma = 12;
  r.width = 177;
  r.height = 143;
  r.scaling = 3;
  r.transform8x8 = 1;
  r.lossless = 1;
  r.cb_qp = 1;
  r.cr_qp = -1;
  rows.push_back(r);
  r = row("cavlc444_interlace");
  r.profile = 44;
  r.yuv = 3;
  r.pic_interlace = 1;
  r.height = 120;
  r.poc_type = 1;
  r.lossless = 1;
  r.multiple_pps = 1;
  rows.push_back(r);
  r = row("high_poc2_cabac");
  r.profile = 100;
  r.symbol_mode = 1;
  r.poc_type = 2;
  r.num_ref = 4;
  rows.push_back(r);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, HeadersMatrix, ::testing::ValuesIn(matrix_rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace quelvo
