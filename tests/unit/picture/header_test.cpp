/*
 * Writes slice headers into a memory buffer and reads the syntax elements back one by one with a
 * small reader of its own, so the writer is not checked against itself. The fixture points the
 * global parameter sets, slice and picture at its members and sets up a plain P slice; a test
 * changes some fields, calls header() and reads on from the first bit. The stream carries no
 * names, so the elements before a checked one have to be consumed in order and with the right
 * widths. Where left() is compared with 0, nothing more may have been written.
 */
#include "bitstream/header.h"

#include <gtest/gtest.h>

#include <vector>

#include "../bitstream/test_support.h"
#include "bitstream/parset.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "picture/image.h"
#include "picture/slice.h"
#include "picture/weighted_prediction.h"
#include "refbuf/marking.h"

namespace quelvo {
namespace {

// Reads back what a bit writer holds, most significant bit first.
class BitReader {
public:
  explicit BitReader(const BitstreamRecord &bs) {
    for (int i = 0; i < bs.byte_pos; ++i)
      for (int b = 7; b >= 0; --b)
        bits_.push_back((bs.streamBuffer[i] >> b) & 1);
    // The pending byte holds 8 - bits_to_go bits, right-aligned: with bits_to_go 3 they are bits 4
    // to 0, and with 8 the loop adds nothing.
    for (int b = 7 - bs.bits_to_go; b >= 0; --b)
      bits_.push_back((bs.pending_byte >> b) & 1);
  }
  // Reading past the written bits makes at() throw, which fails the test. u(0) gives 0, as ue()
  // needs for the one-bit code.
  int u(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i)
      v = (v << 1) | bits_.at(pos_++);
    return v;
  }
  // Unsigned Exp-Golomb: n zeros, a one and n more bits. In 00110 n is 2 and the last bits are 10,
  // so the value is 4 - 1 + 2 = 5.
  int ue() {
    int zeros = 0;
    while (bits_.at(pos_) == 0) {
      ++zeros;
      ++pos_;
    }
    ++pos_;
    return (1 << zeros) - 1 + u(zeros);
  }
  // Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 stand for 1, -1, 2, -2.
  int se() {
    const int k = ue();
    return k % 2 ? (k + 1) / 2 : -(k / 2);
  }
  size_t left() const { return bits_.size() - pos_; }

private:
  std::vector<int> bits_;
  size_t pos_ = 0;
};

// A P frame slice up to its reordering flag: first_mb, type, PPS id, frame_num, POC lsb, override, flag.
void skip_to_after_lists(BitReader &r) {
  r.ue();
  r.ue();
  r.ue();
  // The width of four bits for frame_num and the POC follows from the two log2 fields that the
  // fixture sets to zero.
  r.u(4);
  r.u(4);
  r.u(1);
  r.u(1);
}

class SliceHeader : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    sps_ = SeqParameterSetRecord{};
    pps_ = PicParameterSetRecord{};
    sps_.frame_mbs_only_flag = 1;
    sps_.chroma_format_idc = 1;
    sps_.log2_max_frame_num_minus4 = 0;
    sps_.log2_max_pic_order_cnt_lsb_minus4 = 0;
    pps_.pic_init_qp_minus26 = 0;
    active_sps = &sps_;
    current_pps = &pps_;
    buffer_.assign(1000, 0);
    init_bitstream(&stream_, buffer_.data(), 1000);
    init_bitstream(&stream_b_, buffer_b_, sizeof buffer_b_);
    parts_[0].bitstream = &stream_;
    parts_[1].bitstream = &stream_b_;
    slice_ = SliceRecord{};
    slice_.partArr = parts_;
    slice_.max_part_nr = 1;
    // The base QP is 26 + pic_init_qp_minus26, so 28 shows up as a slice_qp_delta of 2 in the
    // tests.
    slice_.slice_qp = 28;
    picture_ = Picture{};
    img->currentSlice = &slice_;
    img->currentPicture = &picture_;
    img->slice_type = P_SLICE;
    img->nal_reference_idc = 0;
    img->num_ref_idx_l0_active = 1;
    img->num_ref_idx_l1_active = 1;
    input->SymbolMode = 0;
    input->PartitionMode = 0;
  }
  void TearDown() override {
    // These globals point into the fixture, which is about to be destroyed.
    active_sps = nullptr;
    current_pps = nullptr;
    img->currentSlice = nullptr;
    img->currentPicture = nullptr;
  }
  // Writes the header and reads the fields up to and including num_ref_idx_active_override_flag.
  BitReader header() {
    put_slice_header();
    // The reader stands at first_mb_in_slice and holds a copy of the bits, so the stream may be
    // set up again later.
    return BitReader(stream_);
  }
  SeqParameterSetRecord sps_{};
  PicParameterSetRecord pps_{};
  std::vector<uint8_t> buffer_;
  uint8_t buffer_b_[64] = {};
  BitstreamRecord stream_{}, stream_b_{};
  DataPartitionRecord parts_[3] = {};
  SliceRecord slice_{};
  Picture picture_{};
};

TEST_F(SliceHeader, PSliceWithDefaultsIsMinimal) {
  img->mb_addr = 7;
  img->frame_num = 3;
  img->TopFieldOrderCnt = 6;
  BitReader r = header();
  EXPECT_EQ(r.ue(), 7); // first_mb_in_slice
  EXPECT_EQ(r.ue(), 5); // P
  EXPECT_EQ(r.ue(), 0); // pps id
  EXPECT_EQ(r.u(4), 3); // frame_num
  EXPECT_EQ(r.u(4), 6); // pic_order_cnt_lsb
  EXPECT_EQ(r.u(1), 0); // no override: list size is the PPS default
  EXPECT_EQ(r.u(1), 0); // no reordering: one bit
  EXPECT_EQ(r.se(), 2); // slice_qp_delta (non-reference: no marking, CAVLC: no cabac_init_idc)
  EXPECT_EQ(r.left(), 0u);
}

TEST_F(SliceHeader, MbaffAddressAndOverride) {
  img->MbaffFrameFlag = 1;
  img->mb_addr = 22;
  img->num_ref_idx_l0_active = 3;
  BitReader r = header();
  // In MBAFF frames the address counts macroblock pairs: 22 / 2.
  EXPECT_EQ(r.ue(), 11);
  r.ue();
  r.ue();
  r.u(4);
  r.u(4);
  // Three references differ from the PPS default of 1, so the flag is set and the count follows,
  // minus one.
  EXPECT_EQ(r.u(1), 1);
  EXPECT_EQ(r.ue(), 2);
}

TEST_F(SliceHeader, IdrISliceWritesItsFlagsAndNoLists) {
  img->slice_type = I_SLICE;
  img->nal_reference_idc = 3;
  picture_.idr_flag = 1;
  input->SymbolMode = 1; // no cabac_init_idc in I slices either
  for (int anchor = 0; anchor < 3; ++anchor) {
    // Without this the second header would be appended to the first.
    init_bitstream(&stream_, buffer_.data(), 1000);
    img->anchor_count = anchor;
    BitReader r = header();
    r.ue();
    EXPECT_EQ(r.ue(), 7);
    r.ue();
    r.u(4);
    EXPECT_EQ(r.ue(), anchor % 2); // idr_pic_id alternates
    r.u(4);
    EXPECT_EQ(r.u(1), 0); // no_output_of_prior_pics_flag
    EXPECT_EQ(r.u(1), 0); // long_term_reference_flag
    EXPECT_EQ(r.se(), 2);
    EXPECT_EQ(r.left(), 0u);
  }
}

TEST_F(SliceHeader, BottomFieldPocAndFieldFlags) {
  sps_.frame_mbs_only_flag = 0;
  img->structure = BOTTOM_FIELD;
  img->fld_flag = 1;
  // The two counts differ, so the value read back shows which field's POC was written.
  img->BottomFieldOrderCnt = 7;
  img->TopFieldOrderCnt = 6;
  img->slice_type = B_SLICE;
  BitReader r = header();
  r.ue();
  EXPECT_EQ(r.ue(), 6);
  r.ue();
  r.u(4);
  EXPECT_EQ(r.u(1), 1); // field_pic_flag
  EXPECT_EQ(r.u(1), 1); // bottom_field_flag
  EXPECT_EQ(r.u(4), 7);
  EXPECT_EQ(img->pic_order_cnt_lsb, 7);
  r.u(1);               // direct_spatial_mv_pred_flag
  EXPECT_EQ(r.u(1), 0); // override
  EXPECT_EQ(r.u(1), 0); // list 0 reordering
  EXPECT_EQ(r.u(1), 0); // list 1 reordering
  EXPECT_EQ(r.se(), 2); // non-reference B: no marking
  EXPECT_EQ(r.left(), 0u);
  // A field flag that disagrees with fld_flag is an internal error.
  img->fld_flag = 0;
  EXPECT_EXIT(put_slice_header(), testing::ExitedWithCode(255), "field_pic_flag == img->fld_flag");
}

TEST_F(SliceHeader, ReorderingCommandsAndCabac) {
  // Idc 0 and 1 are followed by their difference and 3 ends the list, so the stream holds 0 4 1 0
  // 3.
  int idc[3] = {0, 1, 3}, diff[3] = {4, 0, 0}, lt[3] = {0, 0, 0};
  slice_.ref_pic_list_reordering_flag_l0 = 1;
  slice_.remapping_of_pic_nums_idc_l0 = idc;
  slice_.abs_diff_pic_num_minus1_l0 = diff;
  slice_.long_term_pic_idx_l0 = lt;
  input->SymbolMode = 1;
  img->cabac_init_idc = 2;
  BitReader r = header();
  r.ue();
  r.ue();
  r.ue();
  r.u(4);
  r.u(4);
  r.u(1);
  EXPECT_EQ(r.u(1), 1);
  EXPECT_EQ(r.ue(), 0);
  EXPECT_EQ(r.ue(), 4);
  EXPECT_EQ(r.ue(), 1);
  EXPECT_EQ(r.ue(), 0);
  EXPECT_EQ(r.ue(), 3);
  EXPECT_EQ(r.ue(), 2); // cabac_init_idc
  EXPECT_EQ(r.se(), 2);
}

TEST_F(SliceHeader, DefaultWeightsWriteOnlyFlags) {
  pps_.weighted_pred_flag = 1;
  img->num_ref_idx_l0_active = 2;
  // With two references as the PPS default the override flag stays 0, and no count has to be read
  // below.
  pps_.num_ref_idx_l0_active_minus1 = 1;
  luma_log_weight_denom = 5;
  chroma_log_weight_denom = 5;
  // A weight of 32 = 2^5 with offset 0 is the default and costs just a flag. The inner index runs
  // over Y, Cb, Cr.
  int w[2][3] = {{32, 32, 32}, {40, 32, 32}}, o[2][3] = {{0, 0, 0}, {-3, 0, 1}};
  int *wr[2] = {w[0], w[1]}, *orr[2] = {o[0], o[1]};
  int **wl[1] = {wr}, **ol[1] = {orr};
  pred_weight = wl;
  pred_offset = ol;
  BitReader r = header();
  r.ue();
  r.ue();
  r.ue();
  r.u(4);
  r.u(4);
  r.u(1);
  r.u(1);
  EXPECT_EQ(r.ue(), 5);
  EXPECT_EQ(r.ue(), 5);
  EXPECT_EQ(r.u(1), 0); // reference 0: default luma
  EXPECT_EQ(r.u(1), 0); // ... and chroma
  EXPECT_EQ(r.u(1), 1); // reference 1: luma weight 40, offset -3
  EXPECT_EQ(r.se(), 40);
  EXPECT_EQ(r.se(), -3);
  // One flag serves both chroma components, so Cb is written too, with its default values.
  EXPECT_EQ(r.u(1), 1); // chroma: Cr offset 1
  EXPECT_EQ(r.se(), 32);
  EXPECT_EQ(r.se(), 0);
  EXPECT_EQ(r.se(), 32);
  EXPECT_EQ(r.se(), 1);
  // The tables are local arrays, so the globals must let go of them before the test returns.
  pred_weight = nullptr;
  pred_offset = nullptr;
}

TEST_F(SliceHeader, MemoryManagementCommands) {
  img->nal_reference_idc = 2;
  // Built from the last command back, as each one points to the next. Command 1 writes a
  // difference, command 3 a difference and a long-term index, so the stream holds 1 5 3 2 1 0.
  MmcoCommand end{0, 0, 0, 0, 0, nullptr};
  MmcoCommand second{3, 2, 0, 1, 0, &end};
  MmcoCommand first{1, 5, 0, 0, 0, &second};
  img->mmco_list = &first;
  BitReader r = header();
  skip_to_after_lists(r);
  EXPECT_EQ(img->adaptive_ref_pic_buffering_flag, 1);
  EXPECT_EQ(r.u(1), 1);
  EXPECT_EQ(r.ue(), 1);
  EXPECT_EQ(r.ue(), 5);
  EXPECT_EQ(r.ue(), 3);
  EXPECT_EQ(r.ue(), 2);
  EXPECT_EQ(r.ue(), 1);
  EXPECT_EQ(r.ue(), 0);
  second.next = nullptr; // a list without the end command
  init_bitstream(&stream_, buffer_.data(), 1000);
  EXPECT_EXIT(put_slice_header(), testing::ExitedWithCode(500 & 255), "Error encoding MMCO commands");
  img->mmco_list = nullptr;
}

TEST_F(SliceHeader, DeblockingAndSliceGroupCycle) {
  pps_.deblocking_filter_control_present_flag = 1;
  pps_.num_slice_groups_minus1 = 1;
  pps_.slice_group_map_type = 4;
  pps_.slice_group_change_rate_minus1 = 1;
  img->PicWidthInMbs = 7;
  img->PicHeightInMapUnits = 1;
  img->slice_group_change_cycle = 5;
  img->disable_deblocking_filter_idc = 2;
  img->slice_alpha_c0_offset = -6;
  img->slice_beta_offset = 4;
  img->slice_type = I_SLICE;
  BitReader r = header();
  r.ue();
  r.ue();
  r.ue();
  r.u(4);
  r.u(4);
  r.se();
  EXPECT_EQ(r.ue(), 2);
  // Both filter offsets are written halved, -6 as -3 and 4 as 2.
  EXPECT_EQ(r.se(), -3);
  EXPECT_EQ(r.se(), 2);
  EXPECT_EQ(r.u(3), 5); // 7 map units at rate 2: 2^v x 2 >= 9 needs v = 3
  EXPECT_EQ(r.left(), 0u);
}

TEST(SliceGroupCycleBits, ExactWidth) {
  struct Case {
    int units, rate, bits;
  };
  // The width is the smallest v with 2^v x rate >= units + rate. At rate 2, 6 units need 8, which
  // v = 2 meets exactly, while 7 units need 9 and so v = 3: the fraction of 7 / 2 must not be
  // dropped. 8191 units at rate 1 are another exact fit, 2^13.
  const Case cases[] = {{7, 2, 3},   {6, 2, 2},     {99, 1, 7},   {1, 1, 1},
                        {396, 3, 8}, {8160, 1, 13}, {8191, 1, 13}};
  for (const auto &c : cases)
    EXPECT_EQ(slice_group_change_cycle_bits(c.units, c.rate), c.bits) << c.units << " " << c.rate;
}

TEST_F(SliceHeader, PartitionIdsAndTypes) {
  input->PartitionMode = 1;
  slice_.max_part_nr = 3;
  img->slice_index = 4;
  BitReader r = header();
  skip_to_after_lists(r);
  r.se();
  EXPECT_EQ(r.ue(), 4); // partition A slice_id
  // The return value is the number of bits written: slice_id 4 is coded as 00101. Partition 1 goes
  // to stream_b_, apart from the slice header.
  EXPECT_EQ(put_partition_bc_header(1), 5);
  EXPECT_EQ(BitReader(stream_b_).ue(), 4);
  EXPECT_EXIT(put_partition_bc_header(3), testing::ExitedWithCode(255), "PartNo");
  img->slice_type = SI_SLICE;
  EXPECT_EXIT(slice_type_to_syntax(), testing::ExitedWithCode(1), "Picture Type not supported!");
}

} // namespace
} // namespace quelvo
