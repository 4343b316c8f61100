/*
 * Checks how B pictures are put in coding order and given a level, a reference flag and a QP, and
 * which command drops a short-term frame by its POC. The code under test takes its settings from
 * the globals img and input, so the fixture swaps in a fresh img and saves the contents of input.
 * A hierarchy test fills input, calls init_gop_structure, then create_hierarchy or
 * parse_explicit_hierarchy, and reads gop_structure, whose entries are in coding order.
 */
#include "picture/gop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "configfile.h"
#include "control/config_checks.h"
#include "global.h"
#include "refbuf/marking.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

class GopTest : public testing::Test {
protected:
  void SetUp() override {
    saved_img_ = img;
    saved_input_ = *input;
    img = &state_;
    *input = ConfigParams{};
    input->QPISlice = input->QPPSlice = 28;
    input->QPBSlice = 30;
  }
  void TearDown() override {
    // This also runs after tests that have released the structure themselves or never built one,
    // so a repeated call has to be harmless.
    release_gop_structure();
    img = saved_img_;
    *input = saved_input_;
  }
  std::vector<int> display_order() const {
    std::vector<int> v;
    for (int i = 0; i < input->NumberBFrames; ++i)
      v.push_back(gop_structure[i].display_pos);
    return v;
  }
  PictureCodingState state_{};
  PictureCodingState *saved_img_ = nullptr;
  ConfigParams saved_input_{};
};

TEST_F(GopTest, BuiltHierarchies) {
  struct Row {
    int coding, bframes, levels;
    std::vector<int> order, level_of;
  };
  // With HierarchicalCoding 2 the middle comes first: of 7 pictures, position 3 is coded at level
  // 2, then 1 and 5 at level 1, then the even positions at level 0. HierarchicalCoding 1 has two
  // levels here, the odd positions before the even ones.
  const Row rows[] = {
      {2, 3, 2, {1, 0, 2}, {1, 0, 0}},
      {2, 7, 3, {3, 1, 5, 0, 2, 4, 6}, {2, 1, 1, 0, 0, 0, 0}},
      {1, 4, 2, {1, 3, 0, 2}, {1, 1, 0, 0}},
      {2, 1, 1, {0}, {0}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "HierarchicalCoding " << r.coding << " NumberBFrames " << r.bframes);
    input->HierarchicalCoding = r.coding;
    input->NumberBFrames = r.bframes;
    // The offset applies to pictures above level 0, which serve as references: 30 - 1 = 29.
    input->BRefPicQPOffset = -1;
    init_gop_structure();
    create_hierarchy();
    EXPECT_EQ(img->gop_levels, r.levels);
    EXPECT_EQ(display_order(), r.order);
    for (int i = 0; i < r.bframes; ++i) {
      EXPECT_EQ(gop_structure[i].level, r.level_of[i]) << i;
      EXPECT_EQ(gop_structure[i].is_ref, r.level_of[i] > 0) << i;
      EXPECT_EQ(gop_structure[i].qp, r.level_of[i] > 0 ? 29 : 30) << i;
    }
    release_gop_structure();
  }
}

TEST_F(GopTest, LevelQpNeverBelowZero) {
  input->HierarchicalCoding = 2;
  input->NumberBFrames = 7;
  input->HierarchyLevelQPEnable = 1;
  input->QPBSlice = 1;
  init_gop_structure();
  create_hierarchy();
  EXPECT_EQ(gop_structure[0].level, 2);
  // The level is subtracted from the QP: 1 - 2 at level 2 is clipped to 0, 1 - 1 gives 0 at level
  // 1, and level 0 keeps 1.
  EXPECT_EQ(gop_structure[0].qp, 0);
  EXPECT_EQ(gop_structure[1].qp, 0);
  EXPECT_EQ(gop_structure[3].qp, 1);
}

TEST_F(GopTest, ReferenceQpNeverAbove51) {
  input->HierarchicalCoding = 1;
  input->NumberBFrames = 4;
  input->QPBSlice = 45;
  input->BRefPicQPOffset = 10;
  init_gop_structure();
  create_hierarchy();
  EXPECT_EQ(gop_structure[0].is_ref, 1);
  // 45 + 10 = 55 is clipped to the top of the QP range.
  EXPECT_EQ(gop_structure[0].qp, 51);
  EXPECT_EQ(gop_structure[2].qp, 45); // non-reference pictures keep QPBSlice
}

TEST_F(GopTest, ExplicitFormat) {
  input->HierarchicalCoding = 3;
  input->FrameSkip = 2;
  // An entry is a slice type, a display position, R or E for reference or not, and a QP offset
  // that is added to QPBSlice. FrameSkip 2 allows the positions 0 and 1.
  std::strcpy(input->ExplicitHierarchyFormat, "B1R0B0E2");
  init_gop_structure();
  parse_explicit_hierarchy();
  ASSERT_EQ(input->NumberBFrames, 2);
  EXPECT_EQ(gop_structure[0].slice_type, B_SLICE);
  EXPECT_EQ(gop_structure[0].display_pos, 1);
  EXPECT_EQ(gop_structure[0].is_ref, 1);
  EXPECT_EQ(gop_structure[0].qp, 30);
  EXPECT_EQ(gop_structure[1].display_pos, 0);
  EXPECT_EQ(gop_structure[1].is_ref, 0);
  EXPECT_EQ(gop_structure[1].qp, 32);
  EXPECT_EQ(img->gop_levels, 2);
}

TEST_F(GopTest, ExplicitFormatRefusals) {
  struct Row {
    const char *format;
    const char *message;
  };
  const Row rows[] = {
      {"", "ExplicitHierarchyFormat is empty"},
      {"X1E0", "Slice Type invalid"},
      {"BRE0", "Slice Type needs to be followed by Display Order"},
      {"B2E0", "Frame position needs to be in \\[0,1\\] range"},
      {"B1E0B1E0", "Frame Order value 1 in frame 1 already used for enhancement frame 0"},
      {"B1X0", "Reference_IDC invalid"},
      {"B1E-1", "Reference_IDC needs to be followed by QP"},
      {"B1E0B0E0P0E0", "Total number of frames in Enhancement GOP"},
      {"B1E", "Reference_IDC needs to be followed by QP"},
      // Entries cut short at the end of the string.
      {"B1R0B0E", "Reference_IDC needs to be followed by QP"},
      {"B1R0B0", "Reference_IDC invalid"},
      {"B1R0B", "Slice Type needs to be followed by Display Order"},
      // Numbers beyond an int.
      {"B99999999999E0", "Frame position needs to be in \\[0,1\\] range"},
      {"B1E99999999999", "QP offset in ExplicitHierarchyFormat param is too large"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.format);
    // A refusal ends the process, so each format is parsed in a child and leaves input untouched
    // for the next row. The messages are regular expressions, hence the escaped brackets.
    EXPECT_EXIT(
        {
          input->HierarchicalCoding = 3;
          input->FrameSkip = 2;
          std::strcpy(input->ExplicitHierarchyFormat, r.format);
          init_gop_structure();
          parse_explicit_hierarchy();
        },
        testing::ExitedWithCode(400 & 255), r.message);
  }
}

// The command removes the short-term frame of the smallest POC; its picture number is the wrapped
// frame_num, so the difference stays non-negative after frame_num wraps.
TEST_F(GopTest, PocBasedRemovalUsesWrappedFrameNumbers) {
  struct Row {
    int current;
    std::vector<int> frame_nums, pocs; // of the short-term frame stores
    int difference;
  };
  // The difference is current - wrapped frame_num - 1, where a frame_num above the current one
  // counts as 16 less. In the last row 15 becomes -1, which gives 2 + 1 - 1 = 2.
  const Row rows[] = {
      {5, {3, 4}, {6, 8}, 1},            // no wrap: 5 - 3 - 1
      {1, {14, 15, 0}, {28, 30, 32}, 2}, // 14 wraps to -2: 1 + 2 - 1
      {0, {15}, {30}, 0},                // 15 wraps to -1
      {2, {0, 15}, {32, 30}, 2},         // the smallest POC is the wrapped one
  };
  // The fixture does not cover these two globals, so the test puts them back at the end.
  const int saved_max = MaxFrameNum;
  DecodedPictureBufferRecord *saved_dpb = dpb;
  MaxFrameNum = 16;
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "frame_num " << r.current);
    std::vector<FrameStoreRecord> stores(r.frame_nums.size());
    std::vector<FrameStoreRecord *> ptrs;
    for (size_t i = 0; i < stores.size(); ++i) {
      // Both field bits are set, so the store counts as a whole frame used for reference.
      stores[i].is_used = 3;
      stores[i].ref_mask = 3;
      stores[i].frame_num = r.frame_nums[i];
      stores[i].pic_order_cnt = r.pocs[i];
      ptrs.push_back(&stores[i]);
    }
    DecodedPictureBufferRecord buffer{};
    buffer.fs = ptrs.data();
    buffer.used_count = static_cast<int>(ptrs.size());
    buffer.short_term_count = buffer.used_count;
    dpb = &buffer;
    img->mmco_list = nullptr;
    poc_based_ref_management(r.current);
    ASSERT_NE(img->mmco_list, nullptr);
    EXPECT_EQ(img->mmco_list->memory_management_control_operation, 1);
    EXPECT_EQ(img->mmco_list->difference_of_pic_nums_minus1, r.difference);
    ASSERT_NE(img->mmco_list->next, nullptr);
    EXPECT_EQ(img->mmco_list->next->memory_management_control_operation, 0);
    // The test frees the list itself. The second node goes first, as the pointer to it sits in the
    // first one.
    std::free(img->mmco_list->next);
    std::free(img->mmco_list);
    img->mmco_list = nullptr;
  }
  dpb = saved_dpb;
  MaxFrameNum = saved_max;
}

} // namespace
} // namespace quelvo
