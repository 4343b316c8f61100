// Stream headers of real runs: for a matrix of configurations the binary writes its parameter sets and the
// user-data SEI, in Annex B and as RTP packets, and ffmpeg's trace_headers reads every field back with the
// configured value. The NAL units and the SEI bytes are also read straight from the file.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decoder.h"
#include "runner.h"
#include "stream_headers.h"

namespace {

using e2e::TracedUnit;

// The path is joined at compile time from adjacent literals, so QUELVO_SOURCE_DIR must itself be a
// string literal. The binary gets this path as QmatrixFile and fixture_lists() reads the same
// file, so both sides of the comparison share one source.
const char *const kMatrixFile = QUELVO_SOURCE_DIR "/tests/fixtures/q_matrix_headers.cfg";

// One configuration under test. The defaults describe a complete High profile run at level 30, one
// QCIF 4:2:0 frame with 8-bit samples, and a row overrides just what it is about. config_text()
// turns the fields into keys, while check_units() and check_trace() work out the expected headers
// from the same fields, so a new field has to be handled on both sides.
struct Row {
  const char *name;
  int profile = 100;
  int level = 30;
  int yuv = 1;
  int depth_luma = 8;
  int depth_chroma = 8;
  int width = 176;
  int height = 144;
  int pic_interlace = 0;
  int mb_interlace = 0;
  int symbol_mode = 0;
  int poc_type = 0;
  int multiple_pps = 0;
  int transform8x8 = 0;
  int scaling = 0; // ScalingMatrixPresentFlag, lists from the matrix fixture
  int vui = 0;     // VUI with NAL and VCL HRD, timing and bitstream restriction
  int intra_profile = 0;
  int lossless = 0;
  int chroma_qp = 0;
  int cb_qp = 0;
  int cr_qp = 0;
  int loop_filter_flag = 0;
  int num_ref = 1;
  int weighted_pred = 0;
  int weighted_bipred = 0;
  int constrained_intra = 0;
  int direct_inference = 1;
  int log2_frame_num = 0; // Log2MaxFNumMinus4 (-1: derived)
  int log2_poc_lsb = 2;   // Log2MaxPOCLsbMinus4 (-1: derived)
  int frames = 1;
  int frame_skip = 0;
  int separate_planes = 0;
  int rgb = 0;
  int redundant = 0;        // UseRedundantPicture
  int slice_groups = 0;     // num_slice_groups_minus1
  int map_type = 0;         // slice_group_map_type
  int change_direction = 0; // map types 3 to 5
  int change_rate = 0;
  std::vector<int> slice_group_file; // the values of the slice-group file, one a line (map types 0, 2, 6)
  const char *sei_text = "stream header row";
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures; without it the struct would be shown as raw bytes.
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Profiles whose parameter sets carry the extra High fields: chroma format, bit depths, scaling
// matrices, the 8x8 transform flag and the second chroma QP offset. For other profiles
// check_trace() demands that these fields are absent, not zero.
bool high(int profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44;
}
// Either tool makes the sequence interlaced, which clears frame_mbs_only_flag and doubles the
// height of a map unit.
bool interlaced(const Row &r) { return r.pic_interlace || r.mb_interlace; }
// Profile 44 counts as intra even when the row leaves intra_profile at 0, as the cavlc444 row
// does.
bool intra_only(const Row &r) { return r.intra_profile || r.profile == 44; }

// Present flags of the twelve lists: list 3 only in the SPS, the other odd lists only in the PPS, the even
// lists in both.
int list_flag(int i) { return i == 3 ? 1 : (i % 2 ? 2 : 3); }

// The VUI keys of the rows with VUI and the traced field each one fills (occurrence 1: the VCL HRD, whose
// field names repeat those of the NAL HRD).
struct VuiKey {
  const char *key;
  const char *field;
  int occurrence;
  long long value;
};
// config_text() writes every key and check_trace() expects every value back, so one entry serves
// both directions. Apart from cpb_cnt_minus1, each NAL HRD value differs from its VCL counterpart,
// for example bit_rate_scale 2 against 1, so swapped structures would be noticed. Both
// cpb_cnt_minus1 values are 0, hence the single index [0] in the array fields; raising one would
// need more entries.
const VuiKey kVui[] = {
    {"VUI_aspect_ratio_info_present_flag", "aspect_ratio_info_present_flag", 0, 1},
    {"VUI_aspect_ratio_idc", "aspect_ratio_idc", 0, 255},
    {"VUI_sar_width", "sar_width", 0, 64},
    {"VUI_sar_height", "sar_height", 0, 45},
    {"VUI_overscan_info_present_flag", "overscan_info_present_flag", 0, 1},
    {"VUI_overscan_appropriate_flag", "overscan_appropriate_flag", 0, 1},
    {"VUI_video_signal_type_present_flag", "video_signal_type_present_flag", 0, 1},
    {"VUI_video_format", "video_format", 0, 2},
    {"VUI_video_full_range_flag", "video_full_range_flag", 0, 1},
    {"VUI_colour_description_present_flag", "colour_description_present_flag", 0, 1},
    {"VUI_colour_primaries", "colour_primaries", 0, 1},
    {"VUI_transfer_characteristics", "transfer_characteristics", 0, 6},
    {"VUI_matrix_coefficients", "matrix_coefficients", 0, 5},
    {"VUI_chroma_location_info_present_flag", "chroma_loc_info_present_flag", 0, 1},
    {"VUI_chroma_sample_loc_type_top_field", "chroma_sample_loc_type_top_field", 0, 2},
    {"VUI_chroma_sample_loc_type_bottom_field", "chroma_sample_loc_type_bottom_field", 0, 3},
    {"VUI_timing_info_present_flag", "timing_info_present_flag", 0, 1},
    {"VUI_num_units_in_tick", "num_units_in_tick", 0, 1001},
    {"VUI_time_scale", "time_scale", 0, 60000},
    {"VUI_fixed_frame_rate_flag", "fixed_frame_rate_flag", 0, 1},
    {"VUI_nal_hrd_parameters_present_flag", "nal_hrd_parameters_present_flag", 0, 1},
    {"VUI_nal_cpb_cnt_minus1", "cpb_cnt_minus1", 0, 0},
    {"VUI_nal_bit_rate_scale", "bit_rate_scale", 0, 2},
    {"VUI_nal_cpb_size_scale", "cpb_size_scale", 0, 3},
    {"VUI_nal_bit_rate_value_minus1", "bit_rate_value_minus1[0]", 0, 1999},
    {"VUI_nal_cpb_size_value_minus1", "cpb_size_value_minus1[0]", 0, 4999},
    {"VUI_nal_vbr_cbr_flag", "cbr_flag[0]", 0, 1},
    {"VUI_nal_initial_cpb_removal_delay_length_minus1", "initial_cpb_removal_delay_length_minus1", 0, 22},
    {"VUI_nal_cpb_removal_delay_length_minus1", "cpb_removal_delay_length_minus1", 0, 15},
    {"VUI_nal_dpb_output_delay_length_minus1", "dpb_output_delay_length_minus1", 0, 11},
    {"VUI_nal_time_offset_length", "time_offset_length", 0, 24},
    {"VUI_vcl_hrd_parameters_present_flag", "vcl_hrd_parameters_present_flag", 0, 1},
    {"VUI_vcl_cpb_cnt_minus1", "cpb_cnt_minus1", 1, 0},
    {"VUI_vcl_bit_rate_scale", "bit_rate_scale", 1, 1},
    {"VUI_vcl_cpb_size_scale", "cpb_size_scale", 1, 4},
    {"VUI_vcl_bit_rate_value_minus1", "bit_rate_value_minus1[0]", 1, 1499},
    {"VUI_vcl_cpb_size_value_minus1", "cpb_size_value_minus1[0]", 1, 3999},
    {"VUI_vcl_vbr_cbr_flag", "cbr_flag[0]", 1, 0},
    {"VUI_vcl_initial_cpb_removal_delay_length_minus1", "initial_cpb_removal_delay_length_minus1", 1, 17},
    {"VUI_vcl_cpb_removal_delay_length_minus1", "cpb_removal_delay_length_minus1", 1, 19},
    {"VUI_vcl_dpb_output_delay_length_minus1", "dpb_output_delay_length_minus1", 1, 21},
    {"VUI_vcl_time_offset_length", "time_offset_length", 1, 0},
    {"VUI_low_delay_hrd_flag", "low_delay_hrd_flag", 0, 1},
    {"VUI_pic_struct_present_flag", "pic_struct_present_flag", 0, 1},
    {"VUI_bitstream_restriction_flag", "bitstream_restriction_flag", 0, 1},
    {"VUI_motion_vectors_over_pic_boundaries_flag", "motion_vectors_over_pic_boundaries_flag", 0, 0},
    {"VUI_max_bytes_per_pic_denom", "max_bytes_per_pic_denom", 0, 3},
    {"VUI_max_bits_per_mb_denom", "max_bits_per_mb_denom", 0, 4},
    {"VUI_log2_max_mv_length_vertical", "log2_max_mv_length_vertical", 0, 9},
    {"VUI_log2_max_mv_length_horizontal", "log2_max_mv_length_horizontal", 0, 11},
    {"VUI_num_reorder_frames", "max_num_reorder_frames", 0, 0},
    {"VUI_max_dec_frame_buffering", "max_dec_frame_buffering", 0, 1},
};

// The VUI that RGBInput with 4:4:4 writes instead of the configured one.
const std::pair<const char *, long long> kRgbVui[] = {
    {"aspect_ratio_info_present_flag", 0},
    {"overscan_info_present_flag", 0},
    {"video_signal_type_present_flag", 1},
    {"video_format", 2},
    {"video_full_range_flag", 1},
    {"colour_description_present_flag", 1},
    {"colour_primaries", 2},
    {"transfer_characteristics", 2},
    {"matrix_coefficients", 0},
    {"chroma_loc_info_present_flag", 0},
    {"timing_info_present_flag", 0},
    {"nal_hrd_parameters_present_flag", 0},
    {"vcl_hrd_parameters_present_flag", 0},
    {"pic_struct_present_flag", 0},
    {"bitstream_restriction_flag", 0},
};

// Builds the whole configuration of a run. Apart from the output name and mode the text depends on
// the row alone, so the Annex B and RTP runs of a row encode under the same settings.
std::string config_text(const Row &r, const std::string &output, int out_mode) {
  std::ostringstream c;
  // Numbers go through key() and stay bare, strings go through text() and get quotes. The quotes
  // matter for values such as an SEI text with blanks, a comma or an equals sign.
  auto key = [&](const std::string &k, const auto &v) { c << k << " = " << v << "\n"; };
  auto text = [&](const std::string &k, const std::string &v) { c << k << " = \"" << v << "\"\n"; };
  text("InputFile", "in.yuv");
  text("OutputFile", output);
  key("OutFileMode", out_mode);
  key("FramesToBeEncoded", r.frames);
  key("FrameSkip", r.frame_skip);
  key("SourceWidth", r.width);
  key("SourceHeight", r.height);
  key("YUVFormat", r.yuv);
  key("BitDepthLuma", r.depth_luma);
  key("BitDepthChroma", r.depth_chroma);
  key("ProfileIDC", r.profile);
  key("LevelIDC", r.level);
  key("PicInterlace", r.pic_interlace);
  key("MbInterlace", r.mb_interlace);
  if (r.mb_interlace)
    key("RDOptimization", 1); // frame/field pairs need the RD-optimised decision
  key("SymbolMode", r.symbol_mode);
  key("PicOrderCntType", r.poc_type);
  key("GenerateMultiplePPS", r.multiple_pps);
  key("Transform8x8Mode", r.transform8x8);
  key("IntraProfile", r.intra_profile);
  // Intra-only rows set both periods to 1 so that the requested picture structure agrees with the
  // profile.
  if (intra_only(r)) {
    key("IntraPeriod", 1);
    key("IDRPeriod", 1);
  }
  key("QPPrimeYZeroTransformBypassFlag", r.lossless);
  key("ChromaQPOffset", r.chroma_qp);
  key("CbQPOffset", r.cb_qp);
  key("CrQPOffset", r.cr_qp);
  key("LoopFilterParametersFlag", r.loop_filter_flag);
  key("NumberReferenceFrames", r.num_ref);
  key("WeightedPrediction", r.weighted_pred);
  key("WeightedBiprediction", r.weighted_bipred);
  key("UseConstrainedIntraPred", r.constrained_intra);
  key("DirectInferenceFlag", r.direct_inference);
  key("Log2MaxFNumMinus4", r.log2_frame_num);
  key("Log2MaxPOCLsbMinus4", r.log2_poc_lsb);
  key("SeparateColourPlane", r.separate_planes);
  key("RGBInput", r.rgb);
  key("GenerateSEIMessage", 1);
  text("SEIMessageText", r.sei_text);
  key("ScalingMatrixPresentFlag", r.scaling);
  // ScalingMatrixPresentFlag and each list flag are bit masks: bit 0 stands for the SPS, bit 1 for
  // the PPS. list_flag() gives 3 for list 0, 2 for list 1 and 1 for list 3.
  if (r.scaling) {
    text("QmatrixFile", kMatrixFile);
    for (int i = 0; i < 12; ++i)
      key("ScalingListPresentFlag" + std::to_string(i), list_flag(i));
  }
  key("UseRedundantPicture", r.redundant);
  key("num_slice_groups_minus1", r.slice_groups);
  key("slice_group_map_type", r.map_type);
  key("slice_group_change_direction_flag", r.change_direction);
  key("slice_group_change_rate_minus1", r.change_rate);
  // run_row() writes slice_groups.cfg for every row, empty where there are no values, but the file
  // is named here just for rows that use it.
  if (!r.slice_group_file.empty())
    text("SliceGroupConfigFileName", "slice_groups.cfg");
  key("EnableVUISupport", r.vui);
  if (r.vui)
    for (const auto &v : kVui)
      key(v.key, v.value);
  return c.str();
}

// The fixture's lists (raster order), read here by a plain tokenizer: list i < 6 is 4x4 list i, i >= 6 the
// 8x8 list i - 6, numbered as the present flags are.
std::vector<std::vector<int>> fixture_lists() {
  // The order is what ties a name to its list number. The 8x8 part alternates intra and inter
  // within each colour component, so index 7 is INTER8X8_LUMA and index 8 INTRA8X8_CHROMAU;
  // sorting the names differently would compare the wrong lists.
  static const char *const names[12] = {"INTRA4X4_LUMA",    "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                                        "INTER4X4_LUMA",    "INTER4X4_CHROMAU", "INTER4X4_CHROMAV",
                                        "INTRA8X8_LUMA",    "INTER8X8_LUMA",    "INTRA8X8_CHROMAU",
                                        "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV"};
  std::istringstream in(e2e::read_file(kMatrixFile));
  std::vector<std::string> tokens;
  for (std::string line; std::getline(in, line);) {
    // Without a '#', find() returns npos and substr() keeps the whole line.
    line = line.substr(0, line.find('#'));
    // Commas become blanks so that numbers written as "6,13,20" split into separate tokens.
    for (char &ch : line)
      if (ch == ',')
        ch = ' ';
    std::istringstream words(line);
    for (std::string w; words >> w;)
      tokens.push_back(w);
  }
  std::vector<std::vector<int>> lists(12);
  // A list starts where a known name is followed by a separate "=" token. Writing the bound as t +
  // 1 < size() also copes with an empty token vector, where size() - 1 would wrap around.
  for (size_t t = 0; t + 1 < tokens.size(); ++t)
    for (int i = 0; i < 12; ++i)
      if (tokens[t] == names[i] && tokens[t + 1] == "=") {
        // Takes 16 or 64 values but stops at the end of the text. A list that is missing, cut
        // short or given twice ends up with the wrong length, which the size assertion in
        // expect_scaling_list() reports.
        size_t n = i < 6 ? 16 : 64;
        for (size_t j = 0; j < n && t + 2 + j < tokens.size(); ++j)
          lists[i].push_back(std::stoi(tokens[t + 2 + j]));
      }
  return lists;
}

// Zig-zag scan of an n x n block (frame scan; scaling lists always use it): raster index per position.
std::vector<int> zigzag(int n) {
  std::vector<int> scan;
  // Walks the 2n - 1 anti-diagonals, on each of which x + y equals d. For n = 4 the scan begins 0,
  // 1, 4, 8, 5, 2.
  for (int d = 0; d < 2 * n - 1; ++d)
    for (int k = 0; k <= d; ++k) {
      int x = d % 2 ? d - k : k, y = d - x; // odd diagonals run down-left, even ones up-right
      // Beyond the main diagonal part of the walk lies outside the block; for n = 4, d = 4 and k =
      // 0 give y = 4, which is dropped.
      if (x < n && y < n)
        scan.push_back(y * n + x);
    }
  return scan;
}

// Rebuilds list `list` from the deltas traced in unit u and compares it with the fixture. lists_before and
// lists_8x8_before count the lists written earlier in the unit (their delta_scale fields share names).
void expect_scaling_list(const TracedUnit &u, int lists_before, int lists_8x8_before, int list,
                         const std::vector<int> &expected, const std::string &where) {
  // Keeps expected[scan[j]] in range. A fatal assertion leaves this function alone, so the caller
  // goes on with its next list.
  ASSERT_EQ(expected.size(), list < 6 ? 16u : 64u) << "fixture list " << list;
  const int n = list < 6 ? 4 : 8;
  std::vector<int> scan = zigzag(n);
  // The first delta of a scaling list is relative to 8, the start value H.264 prescribes; every
  // later one is relative to the entry before it.
  int last = 8;
  for (int j = 0; j < n * n; ++j) {
    // Every list has positions 0 to 15, so for those the occurrence is the number of all earlier
    // lists, while positions from 16 exist just in 8x8 lists. In an SPS with lists 0, 2, 3 and 4
    // ahead of list 6, delta_scale[5] of list 6 is occurrence 4 but delta_scale[20] is occurrence
    // 0.
    long long delta =
        u.get("delta_scale[" + std::to_string(j) + "]", j < 16 ? lists_before : lists_8x8_before);
    // Entries wrap modulo 256, and adding 256 first keeps the operand of % from going negative for
    // deltas down to -128. From 8, a delta of -3 gives 261 % 256 = 5; from 250, a delta of 10
    // gives 516 % 256 = 4.
    int next = static_cast<int>((last + delta + 256) % 256);
    EXPECT_EQ(next, expected[scan[j]]) << where << " list " << list << " position " << j;
    last = next;
  }
}

// Number of binary digits of n: 4 gives 3 and 79 gives 7, while zero and negative numbers give 0.
int bits_of(long long n) {
  int b = 0;
  for (; n > 0; n >>= 1)
    ++b;
  return b;
}
// The expected log2 length field: a configured value stands as it is, and -1 derives the length
// from n, the largest number it has to hold. The field stores the length minus 4, clamped to
// 0..12. With n = 4 the result is 3 - 4 = -1, raised to 0; with n = 79 it is 7 - 4 = 3.
int derived_log2(int configured, long long n) {
  if (configured != -1)
    return configured;
  int v = bits_of(n) - 4;
  return v < 0 ? 0 : (v > 12 ? 12 : v);
}

// Wall clock in milliseconds, cut to 32 bits like the stamp in the SEI. The product is formed in
// 64 bits because seconds times 1000 no longer fits in 32. The result wraps about every 50 days,
// so compare such values by unsigned difference and not by size.
uint32_t now_ms() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

// An empty configured text is expected in the stream as the literal "Empty Message", so sizes and
// bytes must be computed from this result and not from r.sei_text.
std::string text_of(const Row &r) { return r.sei_text[0] ? r.sei_text : "Empty Message"; }

// The NAL units as they stand in the file: SPS, the PPSs, the user-data SEI, each after a 4-byte start
// code; the SEI bytes carry the time-based identifier of the run and the text.
void check_units(const Row &r, const std::vector<uint8_t> &stream, uint32_t started, uint32_t ended) {
  std::vector<e2e::AnnexBUnit> units = e2e::split_annexb(stream);
  const size_t pps_count = r.multiple_pps ? 3 : 1;
  // Slices may follow, hence "at least". The assertion has to be fatal because the code below
  // indexes this many units.
  ASSERT_GE(units.size(), 2 + pps_count);
  std::vector<int> types;
  for (size_t i = 0; i < 2 + pps_count; ++i) {
    types.push_back(units[i].type());
    EXPECT_EQ(units[i].start_code_len, 4) << "unit " << i;
  }
  // The NAL unit types of H.264: 7 is an SPS, 8 a PPS and 6 an SEI. Order counts as much as
  // presence, since later lines find the SEI by its position after the parameter sets.
  std::vector<int> want = {7};
  want.insert(want.end(), pps_count, 8);
  want.push_back(6);
  ASSERT_EQ(types, want);
  // Parameter sets are expected with the highest reference priority, 3. The SEI must have 0, as
  // the standard requires for that type.
  for (size_t i = 0; i < 1 + pps_count; ++i)
    EXPECT_EQ(units[i].ref_idc(), 3) << "unit " << i;
  const e2e::AnnexBUnit &sei = units[1 + pps_count];
  EXPECT_EQ(sei.ref_idc(), 0);
  std::vector<uint8_t> rbsp = e2e::unit_rbsp(sei);
  const std::string text = text_of(r);
  // For the default text of 17 characters this is 2 + 16 + 17 + 1 + 1 = 37 bytes. The size takes a
  // single byte as long as the payload stays below 255, so this layout holds for texts of up to
  // 237 characters. The assertion is fatal because fixed offsets into rbsp follow.
  ASSERT_EQ(rbsp.size(), 2 + 16 + text.size() + 1 + 1) << "payload type, size, identifier, text, 0, stop bit";
  EXPECT_EQ(rbsp[0], 5);
  // The payload counts 16 identifier bytes, the text and its closing zero, but not the type byte,
  // the size byte or the trailing stop bit.
  EXPECT_EQ(rbsp[1], text.size() + 17);
  // Reads four bytes, most significant first. The identifier starts at offset 2: time zone at 2,
  // millisecond stamp at 6, and the eight letters "RandomMS" at 10.
  auto be32 = [&](size_t at) {
    return (uint32_t(rbsp[at]) << 24) | (uint32_t(rbsp[at + 1]) << 16) | (uint32_t(rbsp[at + 2]) << 8) |
           rbsp[at + 3];
  };
  // The zone is taken from this process, so the binary has to run under the same zone setting.
  // tm_gmtoff counts seconds east of UTC and the field counts minutes west: 3600 becomes -60,
  // compared as a signed 32-bit number.
  time_t t = time(nullptr);
  tm local;
  localtime_r(&t, &local);
  EXPECT_EQ(static_cast<int32_t>(be32(2)), static_cast<int32_t>(-local.tm_gmtoff / 60))
      << "minutes west of UTC";
  // One unsigned comparison covers both limits and survives the 32-bit wrap. A stamp earlier than
  // started turns into a huge difference and fails; with started 0xFFFFFFF0, stamp 0x10 and ended
  // 0x20 the test is 0x20 <= 0x30 and passes.
  uint32_t stamp = be32(6);
  EXPECT_LE(stamp - started, ended - started)
      << "time of the run in milliseconds: " << stamp << " not within " << started << ".." << ended;
  EXPECT_EQ(std::string(rbsp.begin() + 10, rbsp.begin() + 18), "RandomMS");
  EXPECT_EQ(std::string(rbsp.begin() + 18, rbsp.begin() + 18 + static_cast<long>(text.size())), text);
  EXPECT_EQ(rbsp[18 + text.size()], 0);
  EXPECT_EQ(rbsp.back(), 0x80);
}

// Judges the stream through ffmpeg's parser, where check_units() looks at raw bytes. Each expected
// value is worked out again from the row, including the cases in which the encoder has to override
// or ignore a configured setting. The lists argument holds the twelve scaling lists from
// fixture_lists().
void check_trace(const Row &r, const std::string &file, const std::vector<std::vector<int>> &lists) {
  e2e::TracedStream traced = e2e::trace_stream(file);
  SCOPED_TRACE("ffmpeg trace (start):\n" + traced.log.substr(0, 3000));
  auto spss = traced.titled("Sequence Parameter Set");
  auto ppss = traced.titled("Picture Parameter Set");
  auto seis = traced.titled("Supplemental Enhancement Information");
  // The exact counts are fatal because spss[0], seis[0] and weights[id] are indexed below.
  ASSERT_EQ(spss.size(), 1u);
  ASSERT_EQ(ppss.size(), r.multiple_pps ? 3u : 1u);
  ASSERT_EQ(seis.size(), 1u);
  const TracedUnit &sps = *spss[0];
  const bool hi = high(r.profile);
  const int interlace = interlaced(r) ? 1 : 0;
  const int num_ref = intra_only(r) ? 0 : r.num_ref; // IntraProfile uses no reference frames

  EXPECT_EQ(sps.get("nal_ref_idc"), 3);
  EXPECT_EQ(sps.get("profile_idc"), r.profile);
  // Level 1b has two encodings. Baseline, Main and Extended signal it as level_idc 11 plus
  // constraint_set3_flag, while the High profiles write 9 directly. So baseline_level1b expects 11
  // with the flag set, and the High row with level 9 expects 9 with the flag clear.
  const bool level1b_as_11 = r.level == 9 && r.profile <= 99 && r.profile != 44;
  EXPECT_EQ(sps.get("level_idc"), level1b_as_11 ? 11 : r.level);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sps.get("constraint_set" + std::to_string(i) + "_flag"), 0) << i;
  // In the High family the same flag marks an intra profile, so its meaning depends on
  // profile_idc.
  EXPECT_EQ(sps.get("constraint_set3_flag"), level1b_as_11 || (hi && intra_only(r)) ? 1 : 0);
  EXPECT_EQ(sps.get("seq_parameter_set_id"), 0);
  if (hi) {
    EXPECT_EQ(sps.get("chroma_format_idc"), r.yuv);
    if (r.yuv == 3) {
      EXPECT_EQ(sps.get("separate_colour_plane_flag"), r.separate_planes);
    }
    EXPECT_EQ(sps.get("bit_depth_luma_minus8"), r.depth_luma - 8);
    EXPECT_EQ(sps.get("bit_depth_chroma_minus8"), r.depth_chroma - 8);
    // Lossless bypass is expected to be passed on just for profiles 244 and 44; for the others the
    // field must read 0 whatever the row asks for.
    EXPECT_EQ(sps.get("qpprime_y_zero_transform_bypass_flag"),
              (r.profile == 244 || r.profile == 44) ? r.lossless : 0);
    EXPECT_EQ(sps.get("seq_scaling_matrix_present_flag"), r.scaling & 1);
  } else {
    EXPECT_FALSE(sps.has("chroma_format_idc"));
  }
  if (hi && (r.scaling & 1)) {
    // The SPS has flags for 12 lists with 4:4:4 and for 8 otherwise, whether or not the 8x8
    // transform is on. The two counters follow the lists actually written, because
    // expect_scaling_list() needs them to pick the right occurrence.
    int count = r.yuv == 3 ? 12 : 8, before = 0, before_8x8 = 0;
    for (int i = 0; i < count; ++i) {
      // With the 8x8 transform off, the flags of the 8x8 lists are still written but must be 0.
      // The PPS behaves differently: there those flags are left out altogether.
      int present = (i < 6 || r.transform8x8) && (list_flag(i) & 1);
      EXPECT_EQ(sps.get("seq_scaling_list_present_flag[" + std::to_string(i) + "]"), present) << i;
      if (present) {
        // The helper needs the counts before this list, so before is incremented after its value
        // is passed and before_8x8 on the next line.
        expect_scaling_list(sps, before++, before_8x8, i, lists[i], "SPS");
        before_8x8 += i >= 6;
      }
    }
  }
  // frame_num has to reach frames - 1. The derived row has 5 frames, so n = 4 needs 3 bits and the
  // field is clamped to 0.
  EXPECT_EQ(sps.get("log2_max_frame_num_minus4"), derived_log2(r.log2_frame_num, r.frames - 1));
  EXPECT_EQ(sps.get("pic_order_cnt_type"), r.poc_type);
  // POC advances by 2 for each source frame, skipped ones included. The derived row gives 2 * 8 *
  // 5 - 1 = 79, which takes 7 bits and makes the field 3.
  if (r.poc_type == 0) {
    EXPECT_EQ(sps.get("log2_max_pic_order_cnt_lsb_minus4"),
              derived_log2(r.log2_poc_lsb, 2LL * (r.frame_skip + 1) * r.frames - 1));
  }
  if (r.poc_type == 1) {
    // No B pictures: the cycle holds one reference frame two POC units on.
    EXPECT_EQ(sps.get("delta_pic_order_always_zero_flag"), 0);
    EXPECT_EQ(sps.get("offset_for_non_ref_pic"), 0);
    EXPECT_EQ(sps.get("offset_for_top_to_bottom_field"), interlace);
    EXPECT_EQ(sps.get("num_ref_frames_in_pic_order_cnt_cycle"), 1);
    EXPECT_EQ(sps.get("offset_for_ref_frame[0]"), 2);
  }
  EXPECT_EQ(sps.get("max_num_ref_frames"), num_ref);
  EXPECT_EQ(sps.get("gaps_in_frame_num_allowed_flag"), 0);
  // The coded size is the displayed size rounded up to whole macroblocks, and for interlaced rows
  // the height to pairs of macroblock rows. A 174x98 interlaced picture is coded as 176x128.
  const int coded_w = (r.width + 15) / 16 * 16;
  const int unit_h = interlace ? 32 : 16;
  const int coded_h = (r.height + unit_h - 1) / unit_h * unit_h;
  EXPECT_EQ(sps.get("pic_width_in_mbs_minus1"), coded_w / 16 - 1);
  // With interlace a map unit is two macroblock rows high, so 128 lines make 4 units and the field
  // holds 3.
  EXPECT_EQ(sps.get("pic_height_in_map_units_minus1"), coded_h / 16 / (interlace ? 2 : 1) - 1);
  EXPECT_EQ(sps.get("frame_mbs_only_flag"), interlace ? 0 : 1);
  if (interlace) {
    EXPECT_EQ(sps.get("mb_adaptive_frame_field_flag"), r.mb_interlace ? 1 : 0);
  }
  // Interlaced coding and levels from 30 up force the flag to 1. The configured value matters for
  // progressive rows at a lower level, which is why the row that switches it off uses level 21.
  EXPECT_EQ(sps.get("direct_8x8_inference_flag"), interlace || r.level >= 30 ? 1 : r.direct_inference);
  const bool crop = coded_w != r.width || coded_h != r.height;
  EXPECT_EQ(sps.get("frame_cropping_flag"), crop ? 1 : 0);
  if (crop) {
    // Cropping is counted in chroma sample units, and vertically in field lines when interlaced;
    // monochrome and 4:4:4 count single samples. For 180x100 interlaced 4:2:0 coded as 192x128, cx
    // = 2 and cy = 4 give a right offset of 12 / 2 = 6 and a bottom offset of 28 / 4 = 7.
    const int cx = (r.yuv == 0 || r.yuv == 3) ? 1 : 2;
    const int cy = (r.yuv == 1 ? 2 : 1) * (interlace ? 2 : 1);
    EXPECT_EQ(sps.get("frame_crop_left_offset"), 0);
    EXPECT_EQ(sps.get("frame_crop_right_offset"), (coded_w - r.width) / cx);
    EXPECT_EQ(sps.get("frame_crop_top_offset"), 0);
    EXPECT_EQ(sps.get("frame_crop_bottom_offset"), (coded_h - r.height) / cy);
  }
  // RGBInput counts just together with 4:4:4. It forces a VUI even if none is configured, and it
  // is tested first because its values replace the configured ones.
  const bool rgb = r.rgb && r.yuv == 3;
  EXPECT_EQ(sps.get("vui_parameters_present_flag"), r.vui || rgb ? 1 : 0);
  if (rgb) {
    for (const auto &f : kRgbVui)
      EXPECT_EQ(sps.get(f.first), f.second) << f.first;
  } else if (r.vui) {
    for (const auto &v : kVui)
      EXPECT_EQ(sps.get(v.field, v.occurrence), v.value) << v.key;
  }

  // With GenerateMultiplePPS the three sets are expected to carry these pairs of
  // weighted_pred_flag and weighted_bipred_idc, indexed by PPS id, in place of the row's own two
  // settings.
  const int weights[3][2] = {{0, 0}, {1, 1}, {1, 2}};
  for (size_t id = 0; id < ppss.size(); ++id) {
    const TracedUnit &pps = *ppss[id];
    SCOPED_TRACE("PPS " + std::to_string(id));
    EXPECT_EQ(pps.get("nal_ref_idc"), 3);
    EXPECT_EQ(pps.get("pic_parameter_set_id"), static_cast<long long>(id));
    EXPECT_EQ(pps.get("seq_parameter_set_id"), 0);
    EXPECT_EQ(pps.get("entropy_coding_mode_flag"), r.symbol_mode);
    EXPECT_EQ(pps.get("bottom_field_pic_order_in_frame_present_flag"), interlace);
    // Map types 3 to 5 use two slice groups whatever is configured.
    const int groups = r.slice_groups && r.map_type >= 3 && r.map_type <= 5 ? 1 : r.slice_groups;
    EXPECT_EQ(pps.get("num_slice_groups_minus1"), groups);
    if (groups > 0) {
      EXPECT_EQ(pps.get("slice_group_map_type"), r.map_type);
      // The meaning of the file's numbers depends on the map type. They are read with at() for
      // types 0 and 2, so a row with too few values throws instead of reading past the end.
      const std::vector<int> &f = r.slice_group_file;
      if (r.map_type == 0) {
        // Type 0 has one run length per group, and groups holds the count minus one, hence the
        // inclusive bound: {10, 21, 4} goes with groups = 2.
        for (int i = 0; i <= groups; ++i)
          EXPECT_EQ(pps.get("run_length_minus1[" + std::to_string(i) + "]"), f.at(i)) << i;
      } else if (r.map_type == 2) {
        // Type 2 stores a corner pair for each group but the last, which takes what remains. In
        // {12, 36, 50, 86} the pair of group 1 is at indices 2 and 3.
        for (int i = 0; i < groups; ++i) {
          EXPECT_EQ(pps.get("top_left[" + std::to_string(i) + "]"), f.at(2 * i)) << i;
          EXPECT_EQ(pps.get("bottom_right[" + std::to_string(i) + "]"), f.at(2 * i + 1)) << i;
        }
      } else if (r.map_type >= 3 && r.map_type <= 5) {
        EXPECT_EQ(pps.get("slice_group_change_direction_flag"), r.change_direction);
        EXPECT_EQ(pps.get("slice_group_change_rate_minus1"), r.change_rate);
      } else if (r.map_type == 6) {
        // The explicit map has one group id per map unit, so the 99 entries of the QCIF row give
        // 98 here.
        EXPECT_EQ(pps.get("pic_size_in_map_units_minus1"), static_cast<long long>(f.size()) - 1);
        for (size_t i = 0; i < f.size(); ++i)
          EXPECT_EQ(pps.get("slice_group_id[" + std::to_string(i) + "]"), f[i]) << i;
      }
    }
    // Fields double the number of reference indices: 3 reference frames give 2 * 3 - 1 = 5.
    // Intra-only rows have num_ref 0 and would reach -1, so the result is raised to 0.
    int refs = interlace ? 2 * num_ref - 1 : num_ref - 1;
    refs = refs < 0 ? 0 : refs;
    EXPECT_EQ(pps.get("num_ref_idx_l0_default_active_minus1"), refs);
    EXPECT_EQ(pps.get("num_ref_idx_l1_default_active_minus1"), refs);
    EXPECT_EQ(pps.get("weighted_pred_flag"), r.multiple_pps ? weights[id][0] : r.weighted_pred);
    EXPECT_EQ(pps.get("weighted_bipred_idc"), r.multiple_pps ? weights[id][1] : r.weighted_bipred);
    EXPECT_EQ(pps.get("pic_init_qp_minus26"), 0);
    EXPECT_EQ(pps.get("pic_init_qs_minus26"), 0);
    // High profiles take the Cb offset from CbQPOffset and add a separate Cr offset further on;
    // the others have the single ChromaQPOffset. The High VUI row sets all three to different
    // values so that using the wrong key shows.
    EXPECT_EQ(pps.get("chroma_qp_index_offset"), hi ? r.cb_qp : r.chroma_qp);
    EXPECT_EQ(pps.get("deblocking_filter_control_present_flag"), r.loop_filter_flag);
    EXPECT_EQ(pps.get("constrained_intra_pred_flag"), r.constrained_intra);
    EXPECT_EQ(pps.get("redundant_pic_cnt_present_flag"), r.redundant);
    if (hi) {
      EXPECT_EQ(pps.get("transform_8x8_mode_flag"), r.transform8x8 ? 1 : 0);
      EXPECT_EQ(pps.get("pic_scaling_matrix_present_flag"), (r.scaling >> 1) & 1);
      if (r.scaling & 2) {
        // Here the 8x8 flags depend on the transform: 6 flags without it, 8 with it, and 12 with
        // it in 4:4:4.
        int count = 6 + (r.yuv == 3 ? 6 : 2) * (r.transform8x8 ? 1 : 0), before = 0, before_8x8 = 0;
        for (int i = 0; i < count; ++i) {
          int present = (list_flag(i) >> 1) & 1;
          EXPECT_EQ(pps.get("pic_scaling_list_present_flag[" + std::to_string(i) + "]"), present) << i;
          if (present) {
            expect_scaling_list(pps, before++, before_8x8, i, lists[i], "PPS");
            before_8x8 += i >= 6;
          }
        }
      }
      EXPECT_EQ(pps.get("second_chroma_qp_index_offset"), r.cr_qp);
    } else {
      EXPECT_FALSE(pps.has("transform_8x8_mode_flag"));
    }
  }

  const TracedUnit &sei = *seis[0];
  const std::string text = text_of(r);
  EXPECT_EQ(sei.get("nal_ref_idc"), 0);
  EXPECT_EQ(sei.get("last_payload_type_byte"), 5);
  EXPECT_EQ(sei.get("last_payload_size_byte"), static_cast<long long>(text.size() + 17));
  // The last eight identifier bytes are constant. The first eight depend on time zone and clock
  // and are left to check_units().
  for (int i = 8; i < 16; ++i)
    EXPECT_EQ(sei.get("uuid_iso_iec_11578[" + std::to_string(i) + "]"), "RandomMS"[i - 8]) << i;
  // The inclusive bound also covers the zero after the text. The cast keeps characters above 127
  // from turning negative where char is signed.
  for (size_t i = 0; i <= text.size(); ++i)
    EXPECT_EQ(sei.get("user_data_payload_byte[" + std::to_string(i) + "]"),
              i < text.size() ? static_cast<unsigned char>(text[i]) : 0)
        << i;
}

// Runs the binary on the row's configuration; the run ends after its header at the latest at the first
// routine this build lacks, so only the stream file is judged.
e2e::RunResult run_row(const e2e::Scratch &s, const Row &r, const std::string &output, int out_mode) {
  // The configuration must be written anew for each run because output name and mode differ
  // between the two.
  s.write("encoder.cfg", config_text(r, output, out_mode));
  std::string groups;
  for (int v : r.slice_group_file)
    groups += std::to_string(v) + "\n";
  s.write("slice_groups.cfg", groups);
  return s.encoder({"-d", "encoder.cfg"});
}

// Adds nothing of its own; the class exists to hand a Row to each TEST_P instance.
class StreamHeaders : public ::testing::TestWithParam<Row> {};

// Encodes the row twice, as Annex B and as RTP, and puts both results through the same two checks.
// The RTP packets are examined first and then converted to Annex B, so the transport must not
// change any header.
TEST_P(StreamHeaders, AnnexBAndRtpCarryTheConfiguredValues) {
  E2E_REQUIRE_FFMPEG();
  const Row &r = GetParam();
  e2e::Scratch s(std::string("hdr-") + r.name);
  // Skipped frames are read from the source too, so the clip has to hold them: 5 frames with a
  // skip of 7 need 40.
  const int source_frames = r.frames * (r.frame_skip + 1);
  // The clip is made at the larger of the two depths, so the mixed row with 8-bit luma and 10-bit
  // chroma gets a 10-bit source.
  ASSERT_TRUE(s.clip("in.yuv", r.width, r.height, source_frames, r.yuv,
                     r.depth_luma > r.depth_chroma ? r.depth_luma : r.depth_chroma));
  const std::vector<std::vector<int>> lists = fixture_lists();
  {
    SCOPED_TRACE("Annex B");
    // The clock is read directly around the run because the SEI stamp has to fall between the two
    // readings. The RTP run takes its own pair, as it writes a new stamp.
    uint32_t started = now_ms();
    e2e::RunResult run = run_row(s, r, "stream.264", 0);
    uint32_t ended = now_ms();
    // The exit status and error output appear in failure messages but are not asserted.
    SCOPED_TRACE("status " + std::to_string(run.status) + ", error stream:\n" + run.err);
    ASSERT_TRUE(s.exists("stream.264"));
    if (r.rgb && r.yuv == 3) {
      EXPECT_NE(run.out.find("VUI: writing Sequence Parameter VUI to signal RGB format\n"),
                std::string::npos);
    }
    check_units(r, e2e::read_bytes(s.path("stream.264")), started, ended);
    check_trace(r, s.path("stream.264"), lists);
  }
  {
    SCOPED_TRACE("RTP");
    uint32_t started = now_ms();
    e2e::RunResult run = run_row(s, r, "stream.rtp", 1);
    uint32_t ended = now_ms();
    SCOPED_TRACE("status " + std::to_string(run.status) + ", error stream:\n" + run.err);
    std::vector<e2e::RtpPacket> packets;
    ASSERT_TRUE(e2e::read_rtp_packets(s.path("stream.rtp"), &packets));
    // One packet per header unit: SPS, the one or three PPSs, and SEI. Slice packets may follow.
    const size_t headers = 2 + (r.multiple_pps ? 3 : 1);
    ASSERT_GE(packets.size(), headers);
    for (size_t i = 0; i < headers; ++i) {
      // Parameter sets and SEI: 4-byte start codes, hence the marker bit; the timestamp starts at the
      // first slice.
      EXPECT_EQ(packets[i].marker, 1) << i;
      EXPECT_EQ(packets[i].payload_type, 105) << i;
      // Numbering starts at 0, so the packet index is the expected sequence number.
      EXPECT_EQ(packets[i].sequence_number, i) << i;
      EXPECT_EQ(packets[i].timestamp, 0u) << i;
      EXPECT_EQ(packets[i].ssrc, 0x12345678u) << i;
    }
    ASSERT_TRUE(e2e::rtp_to_annexb(s.path("stream.rtp"), s.path("from_rtp.264")));
    check_units(r, e2e::read_bytes(s.path("from_rtp.264")), started, ended);
    check_trace(r, s.path("from_rtp.264"), lists);
  }
}

// Starts a row from the struct's defaults with the two values that every row states.
Row row(const char *name, int profile) {
  Row r;
  r.name = name;
  r.profile = profile;
  return r;
}

// The table of configurations. Each block assigns a fresh row() to r, so no setting leaks from one
// row into the next. Many rows pair a setting with a condition that changes the expected header,
// so check the branches in check_trace() before altering one.
std::vector<Row> rows() {
  std::vector<Row> v;
  Row r = row("baseline_cavlc", 66);
  r.chroma_qp = 3;
  r.constrained_intra = 1;
  r.log2_frame_num = 4;
  r.log2_poc_lsb = 5;
  v.push_back(r);

  r = row("baseline_redundant_pictures", 66);
  r.redundant = 1;
  v.push_back(r);

  r = row("baseline_slice_groups_interleaved", 66);
  r.slice_groups = 2;
  r.map_type = 0;
  r.slice_group_file = {10, 21, 4};
  v.push_back(r);

  r = row("baseline_slice_groups_foreground", 66);
  r.slice_groups = 2;
  r.map_type = 2;
  r.slice_group_file = {12, 36, 50, 86}; // two rectangles given by corner macroblocks, the rest group 2
  v.push_back(r);

  r = row("extended_slice_groups_box_out", 88);
  r.slice_groups = 3; // map types 3 to 5 use two groups
  r.map_type = 3;
  r.change_direction = 1;
  r.change_rate = 6;
  v.push_back(r);

  r = row("baseline_slice_groups_explicit_map", 66);
  r.slice_groups = 5;
  r.map_type = 6;
  for (int i = 0; i < 99; ++i) // one entry per macroblock of QCIF
    r.slice_group_file.push_back((i + i / 11) % 6);
  v.push_back(r);

  r = row("baseline_level1b", 66);
  r.level = 9;
  v.push_back(r);

  // Three reference frames with field coding give a default reference count field of 5, and POC
  // type 1 with interlace expects a top-to-bottom offset of 1.
  r = row("main_cabac_field_poc1_weighted", 77);
  r.symbol_mode = 1;
  r.pic_interlace = 1;
  r.num_ref = 3;
  r.poc_type = 1;
  r.weighted_pred = 1;
  r.weighted_bipred = 2;
  v.push_back(r);

  r = row("extended_poc2_loop_filter_flag", 88);
  r.level = 21;
  r.poc_type = 2;
  r.loop_filter_flag = 1;
  r.chroma_qp = -4;
  v.push_back(r);

  r = row("high_vui_hrd_multiple_pps", 100);
  r.vui = 1;
  r.multiple_pps = 1;
  r.cb_qp = -2;
  r.cr_qp = 4;
  r.chroma_qp = 7;
  v.push_back(r);

  // An odd width and height are possible because monochrome crops in single samples: 175x99 is
  // coded as 176x112 with offsets 1 and 13.
  r = row("high_monochrome_odd_size_intra", 100);
  r.yuv = 0;
  r.width = 175;
  r.height = 99;
  r.intra_profile = 1;
  v.push_back(r);

  r = row("high_monochrome_field_cropping", 100);
  r.yuv = 0;
  r.pic_interlace = 1;
  r.width = 174;
  r.height = 98;
  r.sei_text = "text with blanks, a comma = and signs";
  v.push_back(r);

  r = row("high_scaling_sps_and_pps_8x8_level1b", 100);
  r.level = 9;
  r.scaling = 3;
  r.transform8x8 = 1;
  v.push_back(r);

  // The value 2 sets just the PPS bit: the SPS matrix flag must be 0, and with the 8x8 transform
  // off the PPS has six list flags.
  r = row("high_scaling_pps_only_empty_text", 100);
  r.scaling = 2;
  r.sei_text = "";
  v.push_back(r);

  // Transform8x8Mode 2 still has to appear as 1 in the one-bit PPS flag.
  r = row("high_poc2_cabac_level21_no_direct_inference", 100);
  r.level = 21;
  r.symbol_mode = 1;
  r.poc_type = 2;
  r.num_ref = 4;
  r.direct_inference = 0;
  r.transform8x8 = 2;
  v.push_back(r);

  // Five frames with a skip of 7 give the two log2 fields different results, 0 and 3, so mixing
  // them up would fail.
  r = row("high_derived_log2_lengths", 100);
  r.width = 96;
  r.height = 64;
  r.frames = 5;
  r.frame_skip = 7;
  r.log2_frame_num = -1;
  r.log2_poc_lsb = -1;
  v.push_back(r);

  r = row("high10_mbaff_odd_size", 110);
  r.depth_luma = 10;
  r.depth_chroma = 10;
  r.mb_interlace = 1;
  r.width = 180;
  r.height = 100;
  r.symbol_mode = 1;
  v.push_back(r);

  r = row("high422_profile_420_mixed_depths", 122);
  r.depth_luma = 8;
  r.depth_chroma = 10;
  r.symbol_mode = 1;
  v.push_back(r);

  // 168x130 is coded as 176x160. In 4:2:2 just the width is subsampled, so the offsets are 8 / 2 =
  // 4 and, with the field factor, 30 / 2 = 15.
  r = row("high422_field_cropping", 122);
  r.yuv = 2;
  r.pic_interlace = 1;
  r.width = 168;
  r.height = 130;
  v.push_back(r);

  r = row("high422_odd_size_scaling_vui", 122);
  r.yuv = 2;
  r.depth_luma = 10;
  r.depth_chroma = 10;
  r.width = 170;
  r.height = 131;
  r.scaling = 1;
  r.transform8x8 = 1;
  r.vui = 1;
  v.push_back(r);

  // 4:4:4 with the 8x8 transform is the case in which all twelve lists are in use, and 177x143 can
  // be cropped in single samples to offsets 15 and 1.
  r = row("high444_12bit_lossless_twelve_lists", 244);
  r.yuv = 3;
  r.depth_luma = 12;
  r.depth_chroma = 12;
  r.width = 177;
  r.height = 143;
  r.scaling = 3;
  r.transform8x8 = 1;
  r.lossless = 1;
  r.cb_qp = 1;
  r.cr_qp = -1;
  v.push_back(r);

  // The value 2 for either interlace setting must still produce plain one-bit flags in the SPS.
  r = row("high444_separate_planes_adaptive_field", 244);
  r.yuv = 3;
  r.separate_planes = 1;
  r.pic_interlace = 2;
  r.mb_interlace = 2;
  r.poc_type = 1;
  v.push_back(r);

  // The row leaves vui at 0, so the VUI expected in the stream comes from the RGB input alone.
  r = row("high444_rgb_vui", 244);
  r.yuv = 3;
  r.rgb = 1;
  r.width = 64;
  r.height = 48;
  v.push_back(r);

  // intra_profile stays 0 here: the profile number by itself must lead to zero reference frames
  // and a set constraint_set3_flag.
  r = row("cavlc444_intra_field_poc1_multiple_pps", 44);
  r.yuv = 3;
  r.pic_interlace = 1;
  r.height = 120;
  r.poc_type = 1;
  r.lossless = 1;
  r.multiple_pps = 1;
  v.push_back(r);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamHeaders, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           // The row name becomes the test's suffix, so names must be unique and
                           // consist of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The value of a key in a configuration text ("Key = value # comment", quotes removed), or fallback.
std::string config_string(const std::string &cfg, const std::string &key, const std::string &fallback) {
  std::istringstream in(cfg);
  for (std::string line; std::getline(in, line);) {
    // Text after '#' is dropped before the line is split. Name, equals sign and value must be
    // separated by blanks, and the value is a single word.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string name, eq, value;
    // The first matching line wins; lines with fewer than three words are passed over.
    if (words >> name >> eq >> value && name == key && eq == "=") {
      // The length check keeps a lone quote character from being treated as both the opening and
      // the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return fallback;
}
// A missing key and an empty value both give the fallback. Text that is not a number gives 0, as
// atoi does.
int config_value(const std::string &cfg, const std::string &key, int fallback) {
  std::string v = config_string(cfg, key, "");
  return v.empty() ? fallback : std::atoi(v.c_str());
}

// Runs the configuration file from the source tree unchanged and checks that the stream describes
// the picture size the file asks for. Expectations are read from that file, so editing its size or
// format needs no change here; the profile is the exception, pinned to 100 as well.
TEST(Smoke, StreamHeaderOfTheShippedConfiguration) {
  E2E_REQUIRE_FFMPEG();
  const std::string cfg_path = QUELVO_SOURCE_DIR "/cfg/encoder.cfg";
  const std::string cfg = e2e::read_file(cfg_path);
  ASSERT_FALSE(cfg.empty()) << cfg_path;
  // A missing size falls back to -1, which no decoded size can equal.
  const int width = config_value(cfg, "SourceWidth", -1), height = config_value(cfg, "SourceHeight", -1);
  const int yuv = config_value(cfg, "YUVFormat", 1);
  const std::string source = config_string(cfg, "InputFile", ""),
                    output = config_string(cfg, "OutputFile", "");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(output.empty());
  e2e::Scratch s("hdr-smoke");
  // The shipped file names its source and output relative to the working directory: the clip takes the
  // source's name and the file runs unchanged.
  ASSERT_TRUE(s.clip(source, width, height, config_value(cfg, "FramesToBeEncoded", 1), yuv,
                     config_value(cfg, "BitDepthLuma", 8)));
  e2e::RunResult run = s.encoder({"-d", cfg_path});
  SCOPED_TRACE("status " + std::to_string(run.status) + ", error stream:\n" + run.err);
  ASSERT_TRUE(s.exists(output)) << output;
  e2e::TracedHeaders t = e2e::trace_headers(s, output);
  SCOPED_TRACE(t.log.substr(0, 3000));
  ASSERT_FALSE(t.values("profile_idc").empty());
  EXPECT_EQ(t.values("profile_idc")[0], 100);
  EXPECT_EQ(t.values("profile_idc")[0], config_value(cfg, "ProfileIDC", -1));
  // Displayed size: the coded macroblocks less the cropping (in chroma units for 4:2:0 and 4:2:2).
  auto first = [&](const std::string &name) {
    // A field that is absent counts as 0, so the presence of frame_cropping_flag is asserted
    // separately before the size is computed.
    std::vector<long long> v = t.values(name);
    return v.empty() ? 0LL : v[0];
  };
  ASSERT_FALSE(t.values("frame_cropping_flag").empty());
  const long long frame_mbs = first("frame_mbs_only_flag");
  const long long crop = first("frame_cropping_flag");
  // The reverse of the cropping sum in check_trace(). When frame_mbs_only_flag is 0, both a map
  // unit and a vertical crop step cover twice as many lines.
  const int cx = (yuv == 0 || yuv == 3) ? 1 : 2, cy = (yuv == 1 ? 2 : 1) * (frame_mbs ? 1 : 2);
  long long w = 16 * (first("pic_width_in_mbs_minus1") + 1);
  long long h = 16 * (first("pic_height_in_map_units_minus1") + 1) * (frame_mbs ? 1 : 2);
  // For example, 68 map units of progressive 4:2:0 give 1088 lines, and a bottom offset of 4
  // removes 2 * 4 of them, leaving 1080.
  if (crop) {
    w -= cx * (first("frame_crop_left_offset") + first("frame_crop_right_offset"));
    h -= cy * (first("frame_crop_top_offset") + first("frame_crop_bottom_offset"));
  }
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
}

} // namespace
