/*
 * Checks the construction of reference lists: initial order for P and B slices, field lists for
 * MBAFF frames, and the reordering commands of a slice. fill_buffer stores reference pictures
 * through the real buffer, marking some as long-term; the test then describes the current picture
 * in img and calls init_lists, which fills listX and list_size. MBAFF lists and reordering work on
 * that result, so they run after it. Lists are compared as sequences of POCs, which identify the
 * pictures in the tables.
 */
#include "refbuf_fixture.h"

namespace quelvo::test {
namespace {

struct Ref {
  int poc;
  int frame_num;
  int long_term_idx = -1; // >= 0: made long-term with this index as it is stored
  int top_only = 0;       // field buffers: only the top field is stored (the current frame's first field)
};

class ListsTest : public RefbufTest {
protected:
  // The default of 4 gives a MaxFrameNum of 16, which the wrap cases rely on.
  void shape(int fields, int max_frame_num_log2 = 4) {
    BufferShape s;
    s.height = fields ? 32 : 16;
    s.frame_mbs_only = fields ? 0 : 1;
    s.num_ref_frames = 6;
    s.capacity = 6;
    s.max_frame_num_log2 = max_frame_num_log2;
    set_up_buffer(s);
  }

  // Stores reference frames (or field pairs with POCs poc and poc + 1) in the given order.
  void fill_buffer(const std::vector<Ref> &refs, int fields) {
    for (const Ref &r : refs) {
      const std::vector<int> parts = !fields      ? std::vector<int>{FRAME}
                                     : r.top_only ? std::vector<int>{TOP_FIELD}
                                                  : std::vector<int>{TOP_FIELD, BOTTOM_FIELD};
      for (int st : parts) {
        img->structure = st;
        img->frame_num = r.frame_num;
        // Stored pictures get their numbers relative to the picture being added, as before a real
        // slice, so marking inside store works with current values.
        init_lists(P_SLICE, st);
        StorablePictureRecord *p = make_picture(st, r.poc + (st == BOTTOM_FIELD ? 1 : 0), r.frame_num);
        if (st == FRAME)
          p->bottom_field_order_cnt = r.poc + 1;
        img->adaptive_ref_pic_buffering_flag = r.long_term_idx >= 0;
        if (r.long_term_idx >= 0) {
          // The list is m, then c. Operation 4 comes first because it raises the limit to indices
          // 0 to 7; operation 6 then gives the current picture its index. calloc leaves c->next
          // null, which ends the list. For a field pair this runs once per field, so both fields
          // get the same index.
          auto *c = static_cast<MmcoCommand *>(std::calloc(1, sizeof(MmcoCommand)));
          c->memory_management_control_operation = 6;
          c->long_term_frame_idx = r.long_term_idx;
          auto *m = static_cast<MmcoCommand *>(std::calloc(1, sizeof(MmcoCommand)));
          m->memory_management_control_operation = 4;
          m->max_long_term_pic_idx_plus1 = 8;
          m->next = c;
          img->mmco_list = m;
        }
        store(p, 1);
      }
    }
    img->adaptive_ref_pic_buffering_flag = 0;
  }

  // A null entry shows as -99, so it cannot pass for a picture.
  static std::vector<int> pocs(int list) {
    std::vector<int> v;
    for (int i = 0; i < list_size[list]; ++i)
      v.push_back(listX[list][i] ? listX[list][i]->pic_order_cnt : -99);
    return v;
  }
};

struct ListCase {
  const char *name;
  int slice_type;
  int structure;
  int fields; // buffer holds field pairs
  std::vector<Ref> refs;
  int frame_num; // of the current picture
  int poc;       // current POC
  int num_ref_idx_l0_active, num_ref_idx_l1_active;
  std::vector<int> list0, list1;
};

class InitListsTest : public ListsTest, public testing::WithParamInterface<ListCase> {};

TEST_P(InitListsTest, InitialListsMatchTheDecoder) {
  const ListCase &c = GetParam();
  shape(c.fields);
  fill_buffer(c.refs, c.fields);
  img->frame_num = c.frame_num;
  img->structure = c.structure;
  img->FrameOrderCnt = c.poc;
  img->CurrPicOrderCnt = c.poc;
  img->num_ref_idx_l0_active = c.num_ref_idx_l0_active;
  img->num_ref_idx_l1_active = c.num_ref_idx_l1_active;
  init_lists(c.slice_type, c.structure);
  EXPECT_EQ(pocs(0), c.list0);
  EXPECT_EQ(pocs(1), c.list1);
  // Entries beyond the size must be null, so that no pointer from an earlier list survives.
  for (int l = 0; l < 2; ++l)
    for (int i = list_size[l]; i < kMaxListSize; ++i)
      EXPECT_EQ(listX[l][i], nullptr);
}

constexpr int F = FRAME, T = TOP_FIELD, B = BOTTOM_FIELD;

// An active count of 32 cuts nothing. B lists order earlier POCs downwards and later ones upwards,
// list 1 starting with the later ones. BSecondFieldWithItsFirstField, current POC 9: the stores
// are ordered 8, 0, 16 for list 0. The bottom field comes first, but store 8 has none, so 1 is
// taken, then top 8, bottom 17, top 0, and at last top 16 once the bottom fields run out. In
// PFrameLongTermLast the long-term frames follow by index, not by POC: 2 has index 0 and 0 has
// index 1.
INSTANTIATE_TEST_SUITE_P(
    Slices, InitListsTest,
    testing::Values(
        ListCase{"PFramePicNumDescending",
                 P_SLICE,
                 F,
                 0,
                 {{10, 5}, {12, 6}, {14, 7}},
                 8,
                 16,
                 32,
                 32,
                 {14, 12, 10},
                 {}},
        // After a wrap: FrameNumWrap -1 and -2 for 15 and 14.
        ListCase{"PFrameFrameNumWrap",
                 P_SLICE,
                 F,
                 0,
                 {{10, 14}, {12, 15}, {14, 0}},
                 1,
                 16,
                 32,
                 32,
                 {14, 12, 10},
                 {}},
        ListCase{"PFrameLongTermLast",
                 P_SLICE,
                 F,
                 0,
                 {{0, 0, 1}, {2, 1, 0}, {4, 2}, {6, 3}},
                 4,
                 8,
                 32,
                 32,
                 {6, 4, 2, 0},
                 {}},
        ListCase{"PFrameActiveCountCuts",
                 P_SLICE,
                 F,
                 0,
                 {{0, 0}, {2, 1}, {4, 2}, {6, 3}},
                 4,
                 8,
                 2,
                 32,
                 {6, 4},
                 {}},
        ListCase{
            "BFrameByPoc", B_SLICE, F, 0, {{0, 0}, {4, 1}, {16, 2}}, 3, 8, 32, 32, {4, 0, 16}, {16, 4, 0}},
        // Identical lists: the first two entries of list 1 change places.
        ListCase{"BFrameListOneSwap", B_SLICE, F, 0, {{0, 0}, {4, 1}}, 2, 8, 32, 32, {4, 0}, {0, 4}},
        ListCase{"BFrameSingleReference", B_SLICE, F, 0, {{0, 0}}, 1, 8, 32, 32, {0}, {0}},
        ListCase{"BFrameLongTermInBothLists",
                 B_SLICE,
                 F,
                 0,
                 {{0, 0, 0}, {4, 1}, {16, 2}},
                 3,
                 8,
                 32,
                 32,
                 {4, 16, 0},
                 {16, 4, 0}},
        ListCase{"IHasNoLists", I_SLICE, F, 0, {{0, 0}}, 1, 8, 32, 32, {}, {}},
        // Fields: the current parity first, then alternating, from the largest FrameNumWrap.
        ListCase{"PTopFieldInterleaves",
                 P_SLICE,
                 T,
                 1,
                 {{0, 0}, {4, 1}, {8, 2}},
                 3,
                 12,
                 32,
                 32,
                 {8, 9, 4, 5, 0, 1},
                 {}},
        ListCase{"PBottomFieldInterleaves",
                 P_SLICE,
                 B,
                 1,
                 {{0, 0}, {4, 1}, {8, 2}},
                 3,
                 13,
                 32,
                 32,
                 {9, 8, 5, 4, 1, 0},
                 {}},
        ListCase{
            "PFieldLongTermFieldsLast", P_SLICE, T, 1, {{0, 0, 0}, {4, 1}}, 2, 8, 32, 32, {4, 5, 0, 1}, {}},
        ListCase{"BTopFieldByPoc",
                 B_SLICE,
                 T,
                 1,
                 {{0, 0}, {8, 1}, {16, 2}},
                 3,
                 10,
                 32,
                 32,
                 {8, 9, 0, 1, 16, 17},
                 {16, 17, 8, 9, 0, 1}},
        // A reference field pair whose POC equals the current one is ordered with the earlier pictures.
        ListCase{"BTopFieldEqualPocBefore",
                 B_SLICE,
                 T,
                 1,
                 {{0, 0}, {8, 1}, {16, 2}},
                 3,
                 8,
                 32,
                 32,
                 {8, 9, 0, 1, 16, 17},
                 {16, 17, 8, 9, 0, 1}},
        // The second field of a reference B frame: its first field is the only field of its store, ordered
        // by that field's POC, and the missing bottom field is passed over in the alternation.
        ListCase{"BSecondFieldWithItsFirstField",
                 B_SLICE,
                 B,
                 1,
                 {{0, 0}, {16, 1}, {8, 2, -1, 1}},
                 2,
                 9,
                 32,
                 32,
                 {1, 8, 17, 0, 16},
                 {17, 16, 1, 8, 0}},
        ListCase{"BBottomFieldByPoc",
                 B_SLICE,
                 B,
                 1,
                 {{0, 0}, {8, 1}, {16, 2}},
                 3,
                 11,
                 32,
                 32,
                 {9, 8, 1, 0, 17, 16},
                 {17, 16, 9, 8, 1, 0}}),
    [](const testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

// Lists 2 and 3 serve top field macroblocks, 4 and 5 bottom ones; they derive from lists 0 and 1
// in turn. Each frame becomes two neighbouring entries, the macroblock's own parity first, so
// frame entry i gives field entries 2i and 2i + 1.
TEST_F(ListsTest, MbaffFieldListsPairEachFrame) {
  shape(1);
  fill_buffer({{0, 0}, {4, 1}, {8, 2}}, 1);
  img->frame_num = 3;
  img->structure = FRAME;
  img->FrameOrderCnt = 6;
  init_lists(B_SLICE, FRAME);
  build_mbaff_field_lists();
  EXPECT_EQ(pocs(0), (std::vector<int>{4, 0, 8}));
  EXPECT_EQ(pocs(2), (std::vector<int>{4, 5, 0, 1, 8, 9}));
  EXPECT_EQ(pocs(4), (std::vector<int>{5, 4, 1, 0, 9, 8}));
  EXPECT_EQ(pocs(3), (std::vector<int>{8, 9, 4, 5, 0, 1}));
  EXPECT_EQ(pocs(5), (std::vector<int>{9, 8, 5, 4, 1, 0}));
  EXPECT_EQ(listX[2][1], listX[0][0]->bottom_field_pic);
}

// One frame still counts as two field entries, but without field pictures they are null. The size
// of a field list therefore does not prove that its entries can be used.
TEST_F(ListsTest, FramesOnlyLeaveTheFieldListsEmpty) {
  shape(0);
  fill_buffer({{0, 0}}, 0);
  img->frame_num = 1;
  img->structure = FRAME;
  init_lists(P_SLICE, FRAME);
  build_mbaff_field_lists();
  EXPECT_EQ(list_size[2], 2);
  EXPECT_EQ(listX[2][0], nullptr);
}

// idc 0 subtracts from the predicted picture number, 1 adds to it, and 2 names a long-term
// picture. For 0 and 1 the value is the difference minus 1.
struct Command {
  int idc, value;
};

struct ReorderCase {
  const char *name;
  int structure;
  int fields;
  std::vector<Ref> refs;
  int frame_num;
  int num_ref_idx_active;
  std::vector<Command> commands;
  std::vector<int> list0;
};

class ReorderTest : public ListsTest, public testing::WithParamInterface<ReorderCase> {};

TEST_P(ReorderTest, CommandsMovePicturesToTheFront) {
  const ReorderCase &c = GetParam();
  shape(c.fields);
  fill_buffer(c.refs, c.fields);
  img->frame_num = c.frame_num;
  img->structure = c.structure;
  img->slice_type = P_SLICE;
  img->num_ref_idx_l0_active = c.num_ref_idx_active;
  init_lists(P_SLICE, c.structure);
  SliceRecord slice{};
  // Allocation depends on img->slice_type, set above: a P slice gets no list 1 arrays.
  alloc_ref_pic_list_reordering_buffer(&slice);
  ASSERT_NE(slice.remapping_of_pic_nums_idc_l0, nullptr);
  EXPECT_EQ(slice.remapping_of_pic_nums_idc_l1, nullptr);
  // 3 ends the commands. Filling one entry more than the active count leaves an end mark even when
  // each active entry has a command.
  for (int i = 0; i <= c.num_ref_idx_active; ++i)
    slice.remapping_of_pic_nums_idc_l0[i] = 3;
  for (size_t i = 0; i < c.commands.size(); ++i) {
    slice.remapping_of_pic_nums_idc_l0[i] = c.commands[i].idc;
    if (c.commands[i].idc == 2)
      slice.long_term_pic_idx_l0[i] = c.commands[i].value;
    else
      slice.abs_diff_pic_num_minus1_l0[i] = c.commands[i].value;
  }
  // The third argument is the last active index, not the count.
  apply_ref_list_reordering(listX[0], &list_size[0], c.num_ref_idx_active - 1,
                            slice.remapping_of_pic_nums_idc_l0, slice.abs_diff_pic_num_minus1_l0,
                            slice.long_term_pic_idx_l0);
  EXPECT_EQ(pocs(0), c.list0);
  release_reordering_commands(&slice);
  EXPECT_EQ(slice.remapping_of_pic_nums_idc_l0, nullptr);
}

// The prediction starts at CurrPicNum and moves to the number just selected. SubtractThenAdd: 8 -
// 3 = 5 puts POC 10 first, then 5 + 1 = 6 puts POC 12 second, and POC 14 moves back. For a top
// field, the bottom field of a frame has the even number: FieldLongTerm asks for 2, which is index
// 1 of the bottom field, POC 1; the top field would be 3. ShorterListThanBuffer reaches a picture
// that the active count had cut from the initial list.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReorderTest,
    testing::Values(
        // PicNum 7 is already first: the command keeps it there and drops its later copy.
        ReorderCase{"SameOrder", F, 0, {{10, 5}, {12, 6}, {14, 7}}, 8, 3, {{0, 0}}, {14, 12, 10}},
        ReorderCase{
            "SubtractMovesOlderFirst", F, 0, {{10, 5}, {12, 6}, {14, 7}}, 8, 3, {{0, 2}}, {10, 14, 12}},
        ReorderCase{
            "SubtractThenAdd", F, 0, {{10, 5}, {12, 6}, {14, 7}}, 8, 3, {{0, 2}, {1, 0}}, {10, 12, 14}},
        // picNumPred - 2 wraps below 0 to MaxFrameNum - 1 = 15, which lies beyond CurrPicNum: PicNum -1.
        ReorderCase{"WrapBelowZero", F, 0, {{10, 14}, {12, 15}, {14, 0}}, 1, 3, {{0, 1}}, {12, 14, 10}},
        ReorderCase{"LongTermFirst", F, 0, {{0, 0, 3}, {4, 1}, {8, 2}}, 3, 3, {{2, 3}}, {0, 8, 4}},
        ReorderCase{"ShorterListThanBuffer", F, 0, {{0, 0}, {4, 1}, {8, 2}}, 3, 2, {{0, 2}}, {0, 8}},
        // Fields: CurrPicNum 2 x 2 + 1 = 5; PicNum 2 is the bottom field of frame_num 1.
        ReorderCase{"TopFieldTakesBottomFieldFirst", T, 1, {{0, 0}, {4, 1}}, 2, 4, {{0, 2}}, {5, 4, 0, 1}},
        ReorderCase{"FieldLongTerm", T, 1, {{0, 0, 1}, {4, 1}}, 2, 4, {{2, 2}}, {1, 4, 5, 0}}),
    [](const testing::TestParamInfo<ReorderCase> &i) { return std::string(i.param.name); });

TEST_F(ListsTest, InvalidCommandEndsWith500) {
  shape(0);
  fill_buffer({{0, 0}}, 0);
  img->frame_num = 1;
  img->structure = FRAME;
  init_lists(P_SLICE, FRAME);
  int idc[2] = {4, 3}, diff[2] = {0, 0}, lt[2] = {0, 0};
  // The call exits the process, so it runs in a child. An exit status keeps eight bits, so 500
  // arrives as 244.
  EXPECT_EXIT(apply_ref_list_reordering(listX[0], &list_size[0], 0, idc, diff, lt),
              testing::ExitedWithCode(500 & 255), "Invalid remapping_of_pic_nums_idc command");
}

} // namespace
} // namespace quelvo::test
