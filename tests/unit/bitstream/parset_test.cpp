// Parameter-set generation, scaling-list writing and the VUI/HRD checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/nal.h"
#include "bitstream/parset.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "global.h"
#include "macroblock/scaling_matrix.h"
#include "test_support.h"

namespace quelvo {
namespace {

// Checks how the encoder turns its configuration into sequence and picture parameter sets. A test
// changes fields of input after SetUp has restored the defaults, calls build() to derive the
// padding and generate the sets, then compares the records or the written bits. The sets are
// global state, so a test that builds repeatedly in one process discards them in between, and
// TearDown discards the last ones. Refused settings end the process, which EXPECT_EXIT catches in
// a child, leaving the parent's state untouched.
class ParsetTest : public ::testing::Test {
protected:
  void SetUp() override { test::reset_bitstream_state(); }
  void TearDown() override { discard_parameter_sets(); }
  SeqParameterSetRecord *build() {
    // Padding has to come first, because the cropping offsets are computed from
    // img->crop_pad_right and img->crop_pad_bottom.
    test::derive_padding();
    setup_parameter_sets();
    return active_sps;
  }
};

// Level 1b has two spellings. Baseline (66) signals it as level_idc 11 with constrained_set3_flag
// set, while High (100) writes level_idc 9 and leaves the flag at 0.
TEST_F(ParsetTest, LevelOneB) {
  input->LevelIDC = 9;
  input->ProfileIDC = 66;
  SeqParameterSetRecord *sps = build();
  EXPECT_EQ(sps->level_idc, 11);
  EXPECT_EQ(sps->constrained_set3_flag, 1);
  discard_parameter_sets();
  input->ProfileIDC = 100;
  sps = build();
  EXPECT_EQ(sps->level_idc, 9);
  EXPECT_EQ(sps->constrained_set3_flag, 0);
}

// Offsets count crop units, whose size depends on chroma format and interlace. At 4:2:0 a width of
// 180 is padded by 12 to 192, and 12 / 2 = 6. 4:2:2 halves only the horizontal count: 170 gets 6
// columns, giving 3, while 131 rows get 13, giving 13.
TEST_F(ParsetTest, Cropping) {
  const struct {
    int yuv, width, height, interlace;
    int flag, right, bottom;
  } cases[] = {
      {1, 176, 144, 0, 0, 0, 0}, {1, 180, 144, 0, 1, 6, 0},  {1, 176, 142, 0, 1, 0, 1},
      {1, 176, 140, 1, 1, 0, 5}, // interlaced: 160 rows coded, cropped in units of 4
      {0, 175, 99, 0, 1, 1, 13}, {3, 177, 143, 0, 1, 15, 1}, {2, 170, 131, 0, 1, 3, 13},
  };
  for (const auto &c : cases) {
    test::reset_bitstream_state();
    input->ProfileIDC = 244;
    input->YUVFormat = c.yuv;
    input->SourceWidth = c.width;
    input->SourceHeight = c.height;
    input->PicInterlace = c.interlace;
    SeqParameterSetRecord *sps = build();
    EXPECT_EQ(sps->frame_cropping_flag, c.flag) << c.width << "x" << c.height;
    EXPECT_EQ(sps->frame_cropping_rect_right_offset, c.right) << c.width;
    EXPECT_EQ(sps->frame_cropping_rect_bottom_offset, c.bottom) << c.height;
    EXPECT_EQ(sps->frame_cropping_rect_left_offset, 0);
    EXPECT_EQ(sps->frame_cropping_rect_top_offset, 0);
    discard_parameter_sets();
  }
}

// setup_parameter_sets() is called directly, since build() would derive the padding afresh and
// overwrite the odd values planted here. Seven columns or three rows are no whole number of
// two-sample units, so generation stops rather than round.
TEST_F(ParsetTest, CroppingNotPossible) {
  input->SourceWidth = 176;
  img->crop_pad_right = 7;
  EXPECT_EXIT(setup_parameter_sets(), testing::ExitedWithCode(500 & 255),
              "automatic frame cropping \\(width\\) not possible");
  img->crop_pad_right = 0;
  img->crop_pad_bottom = 3;
  EXPECT_EXIT(setup_parameter_sets(), testing::ExitedWithCode(500 & 255),
              "automatic frame cropping \\(height\\) not possible");
}

TEST_F(ParsetTest, InterlaceDoublesReferenceIndicesAndHalvesHeight) {
  input->PicInterlace = 1;
  input->NumberReferenceFrames = 3;
  SeqParameterSetRecord *sps = build();
  // Each reference frame counts as two fields: 3 * 2 - 1 = 5 in both lists.
  EXPECT_EQ(current_pps->num_ref_idx_l0_active_minus1, 5);
  EXPECT_EQ(current_pps->num_ref_idx_l1_active_minus1, 5);
  EXPECT_EQ(sps->pic_height_in_map_units_minus1 + 1, 160 / 16 / 2); // 144 rows padded to pairs of 32
  EXPECT_EQ(sps->frame_mbs_only_flag, 0);
}

TEST_F(ParsetTest, NoReferenceFramesGiveZeroDefaultIndices) {
  // IntraProfile sets NumberReferenceFrames to 0: the PPS records and writes index counts of 1, frame and
  // field coding alike.
  for (int interlace : {0, 1}) {
    test::reset_bitstream_state();
    input->PicInterlace = interlace;
    input->NumberReferenceFrames = 0;
    build();
    // Zero frames would give 0 - 1 = -1, which ue(v) cannot represent, so the stored value has to
    // stop at 0.
    EXPECT_EQ(current_pps->num_ref_idx_l0_active_minus1, 0) << interlace;
    EXPECT_EQ(current_pps->num_ref_idx_l1_active_minus1, 0) << interlace;
    std::vector<uint8_t> rbsp(64000);
    int bytes = put_pps_rbsp(current_pps, rbsp.data());
    // pic_parameter_set_id, seq_parameter_set_id, entropy_coding_mode_flag, bottom_field_pic_order_in_
    // frame_present_flag, num_slice_groups_minus1, then the two index counts: bits 1 1 0 x 1 1 1.
    ASSERT_GT(bytes, 0);
    // The mask drops the x bit, which may differ between frame and field coding. The other six
    // listed bits and the weighted_pred_flag of 0 after them read 1100 1110, or 0xCE.
    EXPECT_EQ(rbsp[0] & 0xEF, 0xCE) << interlace;
    discard_parameter_sets();
  }
}

TEST_F(ParsetTest, MultiplePpsWeights) {
  input->GenerateMultiplePPS = 1;
  build();
  const int expected[3][2] = {{0, 0}, {1, 1}, {1, 2}};
  for (int id = 0; id < 3; ++id) {
    ASSERT_NE(pps_slots[id], nullptr);
    EXPECT_EQ(pps_slots[id]->pic_parameter_set_id, id);
    EXPECT_EQ(pps_slots[id]->weighted_pred_flag, expected[id][0]);
    EXPECT_EQ(pps_slots[id]->weighted_bipred_idc, expected[id][1]);
  }
  EXPECT_EQ(pps_slots[3], nullptr);
  EXPECT_EQ(current_pps, pps_slots[0]);
}

// Generation clears the 8x8 setting in input too, so code that reads the configuration later
// agrees with the PPS. Both chroma offsets come from ChromaQPOffset here, and the 5 in CbQPOffset
// has no effect.
TEST_F(ParsetTest, MainProfileDropsTransform8x8) {
  input->ProfileIDC = 77;
  input->Transform8x8Mode = 1;
  input->ChromaQPOffset = 2;
  input->CbQPOffset = 5;
  build();
  EXPECT_EQ(current_pps->transform_8x8_mode_flag, 0);
  EXPECT_EQ(input->Transform8x8Mode, 0);
  EXPECT_EQ(current_pps->chroma_qp_index_offset, 2);
  EXPECT_EQ(current_pps->second_chroma_qp_index_offset, 2);
}

// Writes one list and returns its bits as '0'/'1'.
std::string scaling_bits(const std::vector<int16_t> &raster, std::vector<int16_t> *effective,
                         int *use_default) {
  uint8_t buf[256] = {};
  BitstreamRecord bs;
  init_bitstream(&bs, buf, sizeof buf);
  effective->assign(raster.size(), -1);
  *use_default = 0;
  put_scaling_list(raster.data(), effective->data(), static_cast<int>(raster.size()), use_default, &bs);
  std::string s;
  for (int i = 0; i < bs.byte_pos; ++i)
    for (int b = 7; b >= 0; --b)
      s += ((buf[i] >> b) & 1) ? '1' : '0';
  // Bits of the unfinished byte sit at its low end, and bits_to_go counts the free places. With 3
  // bits pending it is 5, so b runs from 2 to 0; at 8 nothing is pending.
  for (int b = 7 - bs.bits_to_go; b >= 0; --b)
    s += ((bs.pending_byte >> b) & 1) ? '1' : '0';
  return s;
}

std::string se_bits(int v) {
  uint8_t buf[16] = {};
  BitstreamRecord bs;
  init_bitstream(&bs, buf, sizeof buf);
  int len = put_se_header("se", v, &bs);
  std::string s;
  for (int i = 0; i < len; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    // The unfinished byte is shifted up so that it reads from bit 7 like a stored one: for v = 1,
    // 010 with 5 free places becomes 01000000.
    uint8_t value = byte < bs.byte_pos ? buf[byte] : static_cast<uint8_t>(bs.pending_byte << bs.bits_to_go);
    s += ((value >> bit) & 1) ? '1' : '0';
  }
  return s;
}

TEST(PutScalingList, Cases) {
  std::vector<int16_t> eff;
  int use_default;
  // First value 0: a single delta -8, the default list is signalled.
  std::vector<int16_t> zero(16, 20);
  zero[0] = 0;
  EXPECT_EQ(scaling_bits(zero, &eff, &use_default), se_bits(-8));
  EXPECT_EQ(use_default, 1);
  // Flat 16: delta 8, then fifteen zero deltas.
  std::vector<int16_t> flat(16, 16);
  std::string expected = se_bits(8);
  for (int i = 0; i < 15; ++i)
    expected += se_bits(0);
  EXPECT_EQ(scaling_bits(flat, &eff, &use_default), expected);
  EXPECT_EQ(use_default, 0);
  EXPECT_EQ(eff, flat);
  // Deltas wrap into -128..127: 8 -> 208 is +200 = -56; 208 -> 8 is -200 = +56.
  std::vector<int16_t> wrap(16, 8);
  wrap[kZigzag4x4[0]] = 208;
  wrap[kZigzag4x4[1]] = 8;
  std::string w = scaling_bits(wrap, &eff, &use_default);
  EXPECT_EQ(w.substr(0, se_bits(-56).size() + se_bits(56).size()), se_bits(-56) + se_bits(56));
  EXPECT_EQ(eff, wrap);
  // A zero later in the list ends it: the rest repeats the last value.
  std::vector<int16_t> early(64, 0);
  // kZigzag8x8 turns a scan position into a raster index, so 10 to 14 come first in coding order.
  // The deltas are 10 - 8 = 2, four times 1, then 0 - 14 = -14 as the end mark.
  for (int j = 0; j < 5; ++j)
    early[kZigzag8x8[j]] = static_cast<int16_t>(10 + j);
  std::string e = scaling_bits(early, &eff, &use_default);
  std::string exp = se_bits(2) + se_bits(1) + se_bits(1) + se_bits(1) + se_bits(1) + se_bits(-14);
  EXPECT_EQ(e, exp);
  EXPECT_EQ(use_default, 0);
  for (int j = 5; j < 64; ++j)
    EXPECT_EQ(eff[kZigzag8x8[j]], 14) << j;
}

class VuiCheckTest : public ParsetTest {
protected:
  void SetUp() override {
    // The base reset restores the key defaults, so the VUI switch has to be set after it.
    ParsetTest::SetUp();
    input->EnableVUISupport = 1;
  }
};

TEST_F(VuiCheckTest, FieldWidthsAndTiming) {
  struct Case {
    const char *key;
    int *field;
    int *flag;
    int value;
  };
  // The pointers stay valid over the reset in the loop, which rewrites values in place. 65536 is
  // the first value too wide for 16 bits, 16 for 4 bits and 32 for 5 bits; the two timing fields
  // must not be zero.
  const Case cases[] = {
      {"VUI_sar_width", &input->VUI_sar_width, &input->VUI_aspect_ratio_info_present_flag, 65536},
      {"VUI_sar_height", &input->VUI_sar_height, &input->VUI_aspect_ratio_info_present_flag, 70000},
      {"VUI_num_units_in_tick", &input->VUI_num_units_in_tick, &input->VUI_timing_info_present_flag, 0},
      {"VUI_time_scale", &input->VUI_time_scale, &input->VUI_timing_info_present_flag, 0},
      {"VUI_nal_bit_rate_scale", &input->VUI_nal_bit_rate_scale, &input->VUI_nal_hrd_parameters_present_flag,
       16},
      {"VUI_nal_cpb_size_scale", &input->VUI_nal_cpb_size_scale, &input->VUI_nal_hrd_parameters_present_flag,
       16},
      {"VUI_vcl_time_offset_length", &input->VUI_vcl_time_offset_length,
       &input->VUI_vcl_hrd_parameters_present_flag, 32},
      {"VUI_nal_initial_cpb_removal_delay_length_minus1",
       &input->VUI_nal_initial_cpb_removal_delay_length_minus1, &input->VUI_nal_hrd_parameters_present_flag,
       32},
  };
  for (const auto &c : cases) {
    test::reset_bitstream_state();
    input->EnableVUISupport = 1;
    // Sample aspect ratio width and height are written only for idc 255, so the first two cases
    // depend on it.
    input->VUI_aspect_ratio_idc = 255;
    *c.flag = 1;
    *c.field = c.value;
    EXPECT_EXIT(build(), testing::ExitedWithCode(400 & 255), c.key) << c.key;
    // Without the enclosing flag the value is not written and not refused.
    *c.flag = 0;
    build();
    discard_parameter_sets();
  }
}

TEST_F(VuiCheckTest, CpbSpecificationsMustIncrease) {
  input->VUI_nal_hrd_parameters_present_flag = 1;
  input->VUI_nal_cpb_cnt_minus1 = 1;
  EXPECT_EXIT(build(), testing::ExitedWithCode(400 & 255), "VUI_nal_bit_rate_value_minus1");
  input->VUI_nal_cpb_cnt_minus1 = 0;
  build();
}

TEST_F(VuiCheckTest, BitstreamRestrictionWithinLevelBuffer) {
  input->VUI_bitstream_restriction_flag = 1;
  input->LevelIDC = 30;
  input->SourceWidth = 720;
  input->SourceHeight = 576; // 3110400 / (45 * 36 * 384) = 5 frames
  input->VUI_max_dec_frame_buffering = 6;
  input->VUI_num_reorder_frames = 0;
  EXPECT_EXIT(build(), testing::ExitedWithCode(400 & 255), "VUI_max_dec_frame_buffering = 6");
  input->VUI_max_dec_frame_buffering = 5;
  // Reordering cannot need more frames than are buffered: 6 is refused against 5, while an equal 5
  // passes.
  input->VUI_num_reorder_frames = 6;
  EXPECT_EXIT(build(), testing::ExitedWithCode(400 & 255), "VUI_num_reorder_frames = 6");
  input->VUI_num_reorder_frames = 5;
  EXPECT_EQ(level_dpb_frames(build()), 5);
}

TEST_F(VuiCheckTest, RgbOverridesSignalTheFormat) {
  input->EnableVUISupport = 0;
  input->RGBInput = 1;
  input->YUVFormat = 3;
  input->ProfileIDC = 244;
  input->VUI_timing_info_present_flag = 1;
  input->VUI_num_units_in_tick = 0; // overridden: timing is not written, so not refused
  // RGB input in 4:4:4 brings a VUI even with EnableVUISupport at 0, and its own values replace
  // the configured ones.
  SeqParameterSetRecord *sps = build();
  EXPECT_EQ(sps->vui_parameters_present_flag, 1);
  EXPECT_EQ(sps->vui_seq_parameters.timing_info_present_flag, 0);
  EXPECT_EQ(sps->vui_seq_parameters.matrix_coefficients, 0);
  EXPECT_EQ(sps->vui_seq_parameters.video_format, 2);
}

TEST_F(ParsetTest, SliceGroupsOfTypeSix) {
  // Three groups need 2-bit ids. The default picture has 99 map units, so the ids alone take 198
  // bits, more than 24 whole bytes.
  input->num_slice_groups_minus1 = 2;
  input->slice_group_map_type = 6;
  std::vector<uint8_t> map(99);
  for (size_t i = 0; i < map.size(); ++i)
    map[i] = static_cast<uint8_t>(i % 3);
  input->slice_group_id = map.data();
  build();
  EXPECT_EQ(current_pps->pic_size_in_map_units_minus1, 98);
  EXPECT_EQ(current_pps->slice_group_id[97], 1);
  uint8_t rbsp[MAXRBSPSIZE];
  int bytes = put_pps_rbsp(current_pps, rbsp);
  EXPECT_GT(bytes, 99 * 2 / 8); // two bits per map unit
  // The map is local to this test, so the configuration must not keep a pointer to it after the
  // return.
  input->slice_group_id = nullptr;
}

} // namespace
} // namespace quelvo
