/*
 * Checks how slices are set up and closed: partition buffer sizes, slice records, reordering
 * commands for reference lists, reference identifiers and CABAC stuffing. The code under test
 * works on globals, so the fixture makes img, dpb and the parameter set pointers refer to its own
 * members during a test. setup_slice adds a slice to the current picture and makes it
 * img->currentSlice; finish_slice_partitions later flushes and stuffs it, which needs a started
 * CABAC engine. The derived fixture ReorderCommands fills the reference buffer and flattens the
 * resulting commands into a vector for comparison.
 */
#include "picture/slice.h"

#include <gtest/gtest.h>

#include <vector>

#include "../bitstream/test_support.h"
#include "bitstream/nal.h"
#include "bitstream/parset.h"
#include "cabac/cabac_engine.h"
#include "configfile.h"
#include "control/config_checks.h"
#include "control/report.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "refbuf/lists.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

class SliceSetup : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    img->BitDepthY = img->BitDepthC = 8;
    // This count caps the number of macroblocks a partition buffer is sized for.
    img->FrameSizeInMbs = img->PicSizeInMbs = 99;
    picture_ = Picture{};
    img->currentPicture = &picture_;
    sps_ = SeqParameterSetRecord{};
    sps_.frame_mbs_only_flag = 1;
    pps_ = PicParameterSetRecord{};
    active_sps = &sps_;
    current_pps = &pps_;
    img->slice_type = I_SLICE;
    input->SymbolMode = 0;
    input->SeparateColourPlane = 0;
    cur_ = StorablePictureRecord{};
    enc_cur_picture = &cur_;
    // An empty reference buffer and empty lists, as before the first reference picture.
    for (int l = 0; l < kNumLists; ++l) {
      for (auto &e : list_store_[l])
        e = nullptr;
      listX[l] = list_store_[l];
      list_size[l] = 0;
    }
    *dpb = DecodedPictureBufferRecord{};
    // The three store lists share one null entry; the counts were just cleared, so no list claims
    // to hold a frame.
    dpb->fs = dpb->fs_ref = dpb->fs_ltref = no_stores_;
    mbs_[0] = MacroblockRecord{};
    img->mb_data = mbs_;
  }
  void TearDown() override {
    // The slices belong to picture_, so they are released while it still exists; tests that set up
    // no slice pass an empty picture.
    release_picture_slices(&picture_);
    img->currentPicture = nullptr;
    img->currentSlice = nullptr;
    active_sps = nullptr;
    current_pps = nullptr;
    enc_cur_picture = nullptr;
    img->mb_data = nullptr;
  }
  Picture picture_{};
  StorablePictureRecord *list_store_[kNumLists][kMaxListSize] = {};
  FrameStoreRecord *no_stores_[1] = {nullptr};
  MacroblockRecord mbs_[1] = {};
  SeqParameterSetRecord sps_{};
  PicParameterSetRecord pps_{};
  StorablePictureRecord cur_{};
};

// In slice_mode 1 the argument is a number of macroblocks, in mode 2 a number of bytes; modes 0
// and 3 size for the whole picture.
struct BufferCase {
  int slice_mode, argument, bit_depth, separate_planes;
  int64_t expected;
};

TEST_F(SliceSetup, PartitionBufferSizes) {
  // Per macroblock 256 x BitDepthY + BitDepthC x 512 + 128 bytes (no chroma term with separate planes).
  const BufferCase cases[] = {
      {0, 0, 8, 0, 6272 * 99 + 500},
      {3, 0, 8, 0, 6272 * 99 + 500},
      {1, 10, 8, 0, 6272 * 10 + 500},
      {1, 1000, 8, 0, 6272 * 99 + 500}, // capped at the picture
      {1, 50, 10, 0, 7808 * 50 + 500},  // 10 bits
      {0, 0, 8, 1, 2176 * 99 + 500},    // separate colour planes
      {2, 300, 8, 0, (300 + 6272 + 500) * 3 / 2},
      {2, 500, 8, 0, (500 + 6272 + 500) * 3 / 2},
  };
  // A macroblock takes 2048 + 4096 + 128 = 6272 bytes at 8 bits, 7808 at 10 bits and 2176 without
  // chroma. Byte-limited slices add one macroblock and 500 bytes to the argument, then half as
  // much again: (300 + 6272 + 500) x 3 / 2 = 10608.
  for (const auto &c : cases) {
    input->SliceMode = c.slice_mode;
    input->SliceArgument = c.argument;
    img->BitDepthY = img->BitDepthC = c.bit_depth;
    input->SeparateColourPlane = c.separate_planes;
    EXPECT_EQ(partition_buffer_size(), c.expected) << c.slice_mode << " " << c.argument;
  }
  // Counts that overflow 32 bits are computed in 64 bits and capped.
  input->SliceMode = 1;
  // 2000000000 x 6272 is far beyond 32 bits, yet the result must equal that of any other argument
  // above 99.
  input->SliceArgument = 2000000000;
  img->BitDepthY = img->BitDepthC = 8;
  input->SeparateColourPlane = 0;
  EXPECT_EQ(partition_buffer_size(), 6272 * 99 + 500);
}

TEST_F(SliceSetup, SliceRecordsAndPartitions) {
  input->SliceMode = 2;
  input->SliceArgument = 300;
  input->PartitionMode = 1;
  // An IDR picture gets a single partition even in PartitionMode 1. malloc_slice also switches the
  // shared map table, so running non-IDR first and IDR second shows the entry being changed.
  for (int idr = 0; idr < 2; ++idr) {
    picture_.idr_flag = idr;
    SliceRecord *s = malloc_slice();
    EXPECT_EQ(s->max_part_nr, idr ? 1 : 3);
    EXPECT_EQ(partition_map_by_mode[1], idr ? partition_map_single : partition_map_dp);
    for (int i = 0; i < s->max_part_nr; ++i) {
      EXPECT_EQ(s->partArr[i].bitstream->buffer_size, (300 + 6272 + 500) * 3 / 2);
      // Nothing is written yet, so the first byte still has its 8 bits free.
      EXPECT_EQ(s->partArr[i].bitstream->bits_to_go, 8);
    }
    // The fixture sets SymbolMode to 0, so the slice carries no CABAC contexts.
    EXPECT_EQ(s->motion_contexts, nullptr);
    release_slice_record(s);
  }
}

TEST_F(SliceSetup, NinetyNineSlicesAndNoMore) {
  input->SliceMode = 1;
  // One macroblock per slice keeps the 99 buffers small.
  input->SliceArgument = 1;
  for (int i = 0; i < 99; ++i)
    setup_slice(i);
  EXPECT_EQ(picture_.slice_count, 99);
  EXPECT_EQ(img->currentSlice, picture_.slices[98]);
  EXPECT_EQ(picture_.slices[98]->first_mb_addr, 98);
  EXPECT_EQ(picture_.slices[98]->slice_full_check(), 0);
  // EXPECT_EXIT runs the call in a child process, so the 99 slices here stay intact and TearDown
  // can release them. An exit status of -1 reads as 255.
  EXPECT_EXIT(setup_slice(99), testing::ExitedWithCode(255), "Too many slices per picture");
}

TEST_F(SliceSetup, MissingPictureIsAnInternalError) {
  // TearDown passes picture_ itself, so it does not depend on the pointer cleared here.
  img->currentPicture = nullptr;
  EXPECT_EXIT(setup_slice(0), testing::ExitedWithCode(255), "currPic != NULL");
}

// Reordering commands against a buffer of short-term frames with the given POCs and frame numbers.
class ReorderCommands : public SliceSetup {
protected:
  // Both vectors get their final size before addresses are taken, since growing them later would
  // leave refs_ dangling. The frame number serves as FrameNumWrap in the store and as PicNum in
  // the picture, which are equal for short-term frames. A second call in a test replaces the whole
  // buffer.
  void buffer(const std::vector<int> &pocs, const std::vector<int> &frame_nums) {
    stores_.assign(pocs.size(), FrameStoreRecord{});
    pics_.assign(pocs.size(), StorablePictureRecord{});
    refs_.clear();
    for (size_t i = 0; i < pocs.size(); ++i) {
      stores_[i].is_used = 3;
      stores_[i].ref_mask = 3;
      stores_[i].pic_order_cnt = pocs[i];
      stores_[i].FrameNumWrap = frame_nums[i];
      pics_[i].PicNum = frame_nums[i];
      pics_[i].pic_order_cnt = pocs[i];
      refs_.push_back(&stores_[i]);
    }
    // Taken after the last push_back, which may move the array.
    dpb->fs_ref = refs_.data();
    dpb->short_term_count = static_cast<int>(pocs.size());
  }
  // Derives the commands for a list given as indices into the buffered pictures. The result holds
  // idc and difference in turn and ends with the terminator 3, so {0, 1, 3} is one command with
  // idc 0 and difference 1.
  std::vector<int> run(const std::vector<int> &list_order, int n) {
    list_.clear();
    for (int i : list_order)
      list_.push_back(&pics_[i]);
    // A list of n entries can take n commands plus the terminator, hence n + 1. Prefilling idc
    // with 3 makes untouched arrays read as an empty command list.
    std::vector<int> idc(n + 1, 3), diff(n + 1, 0), lt(n + 1, 0);
    slice_ = SliceRecord{};
    img->currentSlice = &slice_;
    derive_ref_list_reorder_commands(list_.data(), n, idc.data(), diff.data(), lt.data(), 0);
    std::vector<int> out;
    for (int i = 0; i <= n; ++i) {
      out.push_back(idc[i]);
      if (idc[i] == 3)
        break;
      out.push_back(diff[i]);
    }
    return out;
  }
  std::vector<FrameStoreRecord> stores_;
  std::vector<StorablePictureRecord> pics_;
  std::vector<FrameStoreRecord *> refs_;
  std::vector<StorablePictureRecord *> list_;
  SliceRecord slice_{};
};

TEST_F(ReorderCommands, ListInDistanceOrderNeedsNone) {
  img->structure = FRAME;
  img->frame_num = 4;
  img->FrameOrderCnt = 8;
  MaxFrameNum = 16;
  buffer({6, 4, 2}, {3, 2, 1});
  // The distances from POC 8 are 2, 4 and 6, so the list is already sorted.
  EXPECT_EQ(run({0, 1, 2}, 3), std::vector<int>{3});
  EXPECT_EQ(slice_.ref_pic_list_reordering_flag_l0, 0);
}

TEST_F(ReorderCommands, ClosestPictureMovesToTheFront) {
  img->structure = FRAME;
  img->frame_num = 4;
  img->FrameOrderCnt = 8;
  MaxFrameNum = 16;
  // POC 7 (frame 2) is closest, then 6 (frame 3), then 2 (frame 1); the list holds 3, 2, 1.
  buffer({6, 7, 2}, {3, 2, 1});
  // First command: picture 2 = 4 - (1 + 1): idc 0, abs_diff 1; then the rest is in order.
  EXPECT_EQ(run({0, 1, 2}, 3), (std::vector<int>{0, 1, 3}));
  // With frame 2 in front, frames 3 and 1 follow in the wanted order, so one command is enough.
  EXPECT_EQ(slice_.ref_pic_list_reordering_flag_l0, 1);
  // Equal distances: the later picture goes first in list 0.
  buffer({6, 10, 2}, {3, 2, 1});
  // POC 6 and POC 10 are both 2 away from 8; POC 10, frame 2, wins and gives the same command.
  EXPECT_EQ(run({0, 1, 2}, 3), (std::vector<int>{0, 1, 3}));
}

// An identifier is twice an order count, plus 1 for a bottom field. The first index picks the
// count: 0 the entry's own, 1 frame, 2 top, 3 bottom. The bottom field thus gives 2 x 5 + 1 = 11
// in table 0 but 2 x 4 = 8 in table 1, and the frame gives 2 x 9 + 1 = 19 in table 3.
TEST_F(SliceSetup, ReferenceIdentifiersOfListEntries) {
  StorablePictureRecord frame{}, bottom{};
  frame.structure = FRAME;
  frame.pic_order_cnt = 8;
  frame.frame_order_cnt = 8;
  frame.top_field_order_cnt = 8;
  frame.bottom_field_order_cnt = 9;
  bottom.structure = BOTTOM_FIELD;
  bottom.pic_order_cnt = 5;
  bottom.frame_order_cnt = 4;
  bottom.top_field_order_cnt = 4;
  bottom.bottom_field_order_cnt = 5;
  StorablePictureRecord *l0[2] = {&frame, &bottom};
  listX[0] = l0;
  list_size[0] = 2;
  list_size[1] = 0;
  fill_picture_ref_id_tables();
  EXPECT_EQ(cur_.list_pic_ids[0][0][0], 16);
  EXPECT_EQ(cur_.list_pic_ids[0][0][1], 11);
  EXPECT_EQ(cur_.list_pic_ids[1][0][1], 8);
  EXPECT_EQ(cur_.list_pic_ids[2][0][0], 16);
  EXPECT_EQ(cur_.list_pic_ids[3][0][0], 19);
  EXPECT_EQ(cur_.list_pic_ids[3][0][1], 11);
  // l0 is a local array, so the global may not keep pointing at it.
  listX[0] = nullptr;
  list_size[0] = 0;
}

TEST_F(SliceSetup, CabacStuffingGrowsThePartitionAndIsCounted) {
  // One macroblock of 3072 raw bits; bins enough to ask for about 20000 bytes, more than the buffer.
  input->SymbolMode = 1;
  input->ContextInitMethod = 0;
  input->SliceMode = 2;
  // Makes the buffer (50 + 6272 + 500) x 3 / 2 = 10233 bytes, about half of what the stuffing will
  // need.
  input->SliceArgument = 50;
  img->PicSizeInMbs = img->FrameSizeInMbs = 1;
  sps_.chroma_format_idc = 1;
  img->slice_type = I_SLICE;
  std::vector<uint8_t> scratch(1 << 16);
  NAL_Payload_buffer = scratch.data();
  NAL_Payload_buffer_size = scratch.size();
  setup_slice(0);
  SliceRecord *slice = img->currentSlice;
  BitstreamRecord *bs = slice->partArr[0].bitstream;
  const int capacity = bs->buffer_size;
  // The engine must be started on the new slice's buffer, because finishing the partitions flushes
  // it.
  cabac_encoder_begin(&slice->partArr[0].encoder_state, bs->streamBuffer, bs);
  picture_bin_count = 213420;
  img->picture_bytes = 0;
  int em_bits = 0;
  statistics->em_bits_target = &em_bits;
  statistics->bits_stuffing[I_SLICE] = 0;
  testing::internal::CaptureStdout();
  finish_slice_partitions(1);
  const std::string out = testing::internal::GetCapturedStdout();
  // picture_bytes leaves out the stuffing, so the expected amount can be worked out from it.
  const int written = img->picture_bytes;
  // 3072 is 256 x 8 luma plus 2 x 64 x 8 chroma bits. The 341, times 3, adds 1023 and so rounds
  // the division up: 19999.125 becomes 20000.
  const int needed = (3 * (32 * 213420 - 3072 + 341)) / 1024;
  const int stuffing = needed - written;
  // Stuffing is written in groups of three bytes, so the count is rounded up and the printed
  // number is a multiple of 3.
  const int groups = (stuffing + 2) / 3;
  char line[100];
  std::snprintf(line, sizeof line, "CABAC stuffing bytes = %6d (according to Clause 7.4.2.10)\n", groups * 3);
  EXPECT_EQ(out, line);
  // Ending beyond the first capacity shows that the buffer grew; buffer_size is read afresh
  // because it must have followed.
  EXPECT_GT(bs->byte_pos, capacity);
  EXPECT_LE(bs->byte_pos, bs->buffer_size);
  EXPECT_GE(bs->byte_pos, written + 3 * groups);
  // A group is a zero word followed by the emulation prevention byte 3, so the data does not end
  // in zeros.
  EXPECT_EQ(bs->streamBuffer[bs->byte_pos - 3], 0);
  EXPECT_EQ(bs->streamBuffer[bs->byte_pos - 2], 0);
  EXPECT_EQ(bs->streamBuffer[bs->byte_pos - 1], 3);
  EXPECT_EQ(em_bits, 8 * (bs->byte_pos - written));
  // The flush's alignment bits (at most 21) and 24 bits per stuffing group.
  EXPECT_GE(statistics->bits_stuffing[I_SLICE], 24 * groups);
  EXPECT_LE(statistics->bits_stuffing[I_SLICE], 24 * groups + 21);
  // em_bits and scratch are locals, so the globals let go of them before the test returns.
  statistics->em_bits_target = nullptr;
  NAL_Payload_buffer = nullptr;
  NAL_Payload_buffer_size = 0;
  picture_bin_count = 0;
}

} // namespace
} // namespace quelvo
