/*
 * Checks reference marking when pictures enter the buffer: the sliding window, the memory
 * management operations, IDR pictures, and the errors and warnings of bad commands.
 * MarkingTest::run plays one picture: it sets up img, numbers the stored pictures through
 * init_lists, chains the operations into img->mmco_list and calls store, which carries them out.
 * Tests then compare the stores still used for reference, the counts and the written pictures.
 * Steps build on each other, because the meaning of a picture number depends on the frames stored
 * before.
 */
#include "refbuf_fixture.h"

namespace quelvo::test {
namespace {

// The tables fill these members by position, so their order matters: {4, 0, 0, 0, 1} allows
// long-term index 0 only, and {3, 2, 0, 0} marks the picture three numbers back with index 0.
struct Op {
  int op;
  int difference_of_pic_nums_minus1 = 0;
  int long_term_pic_num = 0;
  int long_term_frame_idx = 0;
  int max_long_term_pic_idx_plus1 = 0;
};

struct Step {
  int structure;
  int poc;
  int frame_num;
  int ref = 1;
  int idr = 0;
  int long_term_reference_flag = 0;
  std::vector<Op> ops = {};
  int adaptive = -1; // -1: adaptive when ops are given
};

// In the masks 1 stands for the top field and 3 for both fields or a whole frame.
struct StoreState {
  int frame_num;
  int ref_mask;
  int long_term_mask;
  int long_term_frame_idx; // checked when long_term_mask is not 0
  bool operator==(const StoreState &o) const {
    return frame_num == o.frame_num && ref_mask == o.ref_mask && long_term_mask == o.long_term_mask &&
           (long_term_mask == 0 || long_term_frame_idx == o.long_term_frame_idx);
  }
};

// Lets GoogleTest print readable states when a comparison fails.
std::ostream &operator<<(std::ostream &os, const StoreState &s) {
  return os << "{fn " << s.frame_num << " ref " << s.ref_mask << " lt " << s.long_term_mask << " idx "
            << s.long_term_frame_idx << "}";
}

class MarkingTest : public RefbufTest {
protected:
  void fields_shape(int num_ref_frames = 4) {
    BufferShape s;
    s.height = 32;
    s.frame_mbs_only = 0;
    s.num_ref_frames = num_ref_frames;
    s.capacity = 6;
    set_up_buffer(s);
  }

  // Runs one picture through the slice set-up's picture numbering and the buffer.
  void run(const Step &st) {
    img->frame_num = st.frame_num;
    img->structure = st.structure;
    // Must come before store: operations 1 to 3 name pictures by numbers that are relative to the
    // current frame_num and parity.
    init_lists(P_SLICE, st.structure);
    StorablePictureRecord *p = make_picture(st.structure, st.poc, st.frame_num);
    if (st.structure == FRAME) {
      p->top_field_order_cnt = st.poc;
      p->bottom_field_order_cnt = st.poc + 1;
    }
    img->long_term_reference_flag = st.long_term_reference_flag;
    img->adaptive_ref_pic_buffering_flag = st.adaptive >= 0 ? st.adaptive : !st.ops.empty();
    // Appending through the tail pointer keeps the operations in table order, which decides the
    // result. calloc leaves the last next pointer null.
    MmcoCommand **tail = &img->mmco_list;
    for (const Op &o : st.ops) {
      auto *c = static_cast<MmcoCommand *>(std::calloc(1, sizeof(MmcoCommand)));
      c->memory_management_control_operation = o.op;
      c->difference_of_pic_nums_minus1 = o.difference_of_pic_nums_minus1;
      c->long_term_pic_num = o.long_term_pic_num;
      c->long_term_frame_idx = o.long_term_frame_idx;
      c->max_long_term_pic_idx_plus1 = o.max_long_term_pic_idx_plus1;
      *tail = c;
      tail = &c->next;
    }
    store(p, st.ref, st.idr);
  }

  std::vector<StoreState> states() const {
    std::vector<StoreState> v;
    for (int i = 0; i < dpb->used_count; ++i) {
      const FrameStoreRecord *fs = dpb->fs[i];
      // Stores that are no longer references may remain until they are output, so they are
      // skipped.
      if (fs->ref_mask)
        v.push_back({fs->frame_num, fs->ref_mask, fs->long_term_mask, fs->long_term_frame_idx});
    }
    return v;
  }
};

struct MarkingCase {
  const char *name;
  int fields;
  int num_ref_frames;
  std::vector<Step> steps;
  std::vector<StoreState> refs; // stores still used for reference, storage order
  int short_term_count;
  int long_term_count;
};

class MarkingTableTest : public MarkingTest, public testing::WithParamInterface<MarkingCase> {};

TEST_P(MarkingTableTest, ReferencesAfterTheOperations) {
  const MarkingCase &c = GetParam();
  if (c.fields) {
    fields_shape(c.num_ref_frames);
  } else {
    BufferShape s;
    s.num_ref_frames = c.num_ref_frames;
    s.capacity = 6;
    set_up_buffer(s);
  }
  for (const Step &st : c.steps)
    run(st);
  EXPECT_EQ(states(), c.refs);
  EXPECT_EQ(dpb->short_term_count, c.short_term_count);
  EXPECT_EQ(dpb->long_term_count, c.long_term_count);
}

constexpr int F = FRAME, T = TOP_FIELD, B = BOTTOM_FIELD;

// Op1 traced: current number 4 minus (1 + 1) is 2, so frame 2 loses its mark.
// FieldOp1UnmarksOneField: current number 2 x 2 + 1 = 5, minus 3 is 2, the bottom field of frame
// 1, so mask 1 remains. In Op3ThenOp2 the last operation 1 hits nothing, because operation 2 has
// already unmarked frame 0. Op5UnmarksEverything leaves frame_num 0, but that is the current
// picture, renumbered from 3, not the first one. The counts are of stores, so a store with a
// single marked field counts as one.
INSTANTIATE_TEST_SUITE_P(
    Operations, MarkingTableTest,
    testing::Values(
        MarkingCase{"SlidingWindow",
                    0,
                    3,
                    {{F, 0, 0, 1, 1}, {F, 2, 1}, {F, 4, 2}, {F, 6, 3}, {F, 8, 4}},
                    {{2, 3, 0, 0}, {3, 3, 0, 0}, {4, 3, 0, 0}},
                    3,
                    0},
        // With one long-term frame among four, three short-term frames start the window.
        MarkingCase{"SlidingWindowAroundLongTerm",
                    0,
                    4,
                    {{F, 0, 0, 1, 1, 1}, {F, 2, 1}, {F, 4, 2}, {F, 6, 3}, {F, 8, 4}},
                    {{0, 3, 3, 0}, {2, 3, 0, 0}, {3, 3, 0, 0}, {4, 3, 0, 0}},
                    3,
                    1},
        MarkingCase{"Op1",
                    0,
                    4,
                    {{F, 0, 0, 1, 1}, {F, 2, 1}, {F, 4, 2}, {F, 6, 3}, {F, 8, 4, 1, 0, 0, {{1, 1}}}},
                    {{0, 3, 0, 0}, {1, 3, 0, 0}, {3, 3, 0, 0}, {4, 3, 0, 0}},
                    4,
                    0},
        // Operation 1 naming a picture that is not a short-term reference changes nothing.
        MarkingCase{"Op1NoMatch",
                    0,
                    4,
                    {{F, 0, 0, 1, 1}, {F, 2, 1}, {F, 4, 2, 1, 0, 0, {{1, 5}}}},
                    {{0, 3, 0, 0}, {1, 3, 0, 0}, {2, 3, 0, 0}},
                    3,
                    0},
        MarkingCase{"Op1ThenOp0",
                    0,
                    4,
                    {{F, 0, 0, 1, 1}, {F, 2, 1}, {F, 4, 2, 1, 0, 0, {{1, 1}, {0}}}},
                    {{1, 3, 0, 0}, {2, 3, 0, 0}},
                    2,
                    0},
        MarkingCase{"Op3ThenOp2",
                    0,
                    4,
                    {{F, 0, 0, 1, 1},
                     {F, 2, 1},
                     {F, 4, 2},
                     {F, 6, 3, 1, 0, 0, {{4, 0, 0, 0, 1}, {3, 2, 0, 0}}},
                     {F, 8, 4, 1, 0, 0, {{2, 0, 0}, {1, 3}}}},
                    {{1, 3, 0, 0}, {2, 3, 0, 0}, {3, 3, 0, 0}, {4, 3, 0, 0}},
                    4,
                    0},
        MarkingCase{"Op3KeepsTheFrameLongTerm",
                    0,
                    4,
                    {{F, 0, 0, 1, 1}, {F, 2, 1}, {F, 6, 2, 1, 0, 0, {{4, 0, 0, 0, 3}, {3, 1, 0, 2}}}},
                    {{0, 3, 3, 2}, {1, 3, 0, 0}, {2, 3, 0, 0}},
                    2,
                    1},
        MarkingCase{"Op4DropsIndicesAboveTheMaximum",
                    0,
                    4,
                    {{F, 0, 0, 1, 1, 1},
                     {F, 2, 1, 1, 0, 0, {{4, 0, 0, 0, 2}, {6, 0, 0, 1}}},
                     {F, 4, 2, 1, 0, 0, {{4, 0, 0, 0, 1}}}},
                    {{0, 3, 3, 0}, {2, 3, 0, 0}},
                    1,
                    1},
        MarkingCase{"Op6TakesTheIndexFromAnotherFrame",
                    0,
                    4,
                    {{F, 0, 0, 1, 1, 1}, {F, 2, 1, 1, 0, 0, {{6, 0, 0, 0}}}},
                    {{1, 3, 3, 0}},
                    0,
                    1},
        MarkingCase{"Op5UnmarksEverything",
                    0,
                    4,
                    {{F, 0, 0, 1, 1, 1}, {F, 2, 1}, {F, 4, 2}, {F, 10, 3, 1, 0, 0, {{5}}}},
                    {{0, 3, 0, 0}},
                    1,
                    0},
        MarkingCase{"IdrUnmarksEverything",
                    0,
                    4,
                    {{F, 0, 0, 1, 1}, {F, 2, 1}, {F, 4, 0, 1, 1}},
                    {{0, 3, 0, 0}},
                    1,
                    0},
        // Fields: PicNum 2 x FrameNumWrap + 1 for the current parity.
        MarkingCase{"FieldOp1UnmarksOneField",
                    1,
                    4,
                    {{T, 0, 0, 1, 1}, {B, 1, 0}, {T, 4, 1}, {B, 5, 1}, {T, 8, 2, 1, 0, 0, {{1, 2}}}},
                    {{0, 3, 0, 0}, {1, 1, 0, 0}, {2, 1, 0, 0}},
                    3,
                    0},
        MarkingCase{"FieldOp3BothFieldsOfAFrame",
                    1,
                    4,
                    {{T, 0, 0, 1, 1},
                     {B, 1, 0},
                     {T, 4, 1, 1, 0, 0, {{4, 0, 0, 0, 1}, {3, 1, 0, 0}}},
                     {B, 5, 1, 1, 0, 0, {{3, 1, 0, 0}}}},
                    {{0, 3, 3, 0}, {1, 3, 0, 0}},
                    1,
                    1},
        MarkingCase{"FieldOp6OnBothFields",
                    1,
                    4,
                    {{T, 0, 0, 1, 1},
                     {B, 1, 0},
                     {T, 4, 1, 1, 0, 0, {{4, 0, 0, 0, 1}, {6, 0, 0, 0}}},
                     {B, 5, 1, 1, 0, 0, {{6, 0, 0, 0}}}},
                    {{0, 3, 0, 0}, {1, 3, 3, 0}},
                    1,
                    1},
        MarkingCase{"FieldOp2UnmarksOneLongTermField",
                    1,
                    4,
                    {{T, 0, 0, 1, 1},
                     {B, 1, 0},
                     {T, 4, 1, 1, 0, 0, {{4, 0, 0, 0, 1}, {6, 0, 0, 0}}},
                     {B, 5, 1, 1, 0, 0, {{6, 0, 0, 0}}},
                     {T, 8, 2, 1, 0, 0, {{2, 0, 0}}}},
                    {{0, 3, 0, 0}, {1, 1, 1, 0}, {2, 1, 0, 0}},
                    2,
                    1},
        MarkingCase{"FieldSlidingWindow",
                    1,
                    2,
                    {{T, 0, 0, 1, 1}, {B, 1, 0}, {T, 4, 1}, {B, 5, 1}, {T, 8, 2}, {B, 9, 2}},
                    {{1, 3, 0, 0}, {2, 3, 0, 0}},
                    2,
                    0}),
    [](const testing::TestParamInfo<MarkingCase> &i) { return std::string(i.param.name); });

TEST_F(MarkingTest, Op5ResetsTheOrderCountsAndFlushesFirst) {
  open_recon();
  run({F, 0, 0, 1, 1});
  run({F, 4, 1});
  run({F, 2, 2, 0});
  // Built by hand, since the test reads the picture again after it was stored.
  StorablePictureRecord *p = make_picture(FRAME, 10, 3);
  p->top_field_order_cnt = 10;
  p->bottom_field_order_cnt = 11;
  auto *c = static_cast<MmcoCommand *>(std::calloc(1, sizeof(MmcoCommand)));
  c->memory_management_control_operation = 5;
  img->mmco_list = c;
  img->adaptive_ref_pic_buffering_flag = 1;
  img->frame_num = 3;
  init_lists(P_SLICE, FRAME);
  store(p, 1);
  // The smaller field count, 10, is subtracted from both: 10 and 11 become 0 and 1.
  EXPECT_EQ(p->top_field_order_cnt, 0);
  EXPECT_EQ(p->bottom_field_order_cnt, 1);
  EXPECT_EQ(p->pic_order_cnt, 0);
  EXPECT_EQ(p->frame_num, 0);
  EXPECT_EQ(img->TopFieldOrderCnt, 0);
  EXPECT_EQ(img->BottomFieldOrderCnt, 1);
  EXPECT_EQ(img->CurrPicOrderCnt, 0);
  EXPECT_EQ(img->mmco_list, nullptr);
  // The earlier pictures are written in POC order, though they were stored as 0, 4, 2. The current
  // picture stays in the buffer.
  EXPECT_EQ(recon_tags(), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(dpb->used_count, 1);
  // Order counts start again after operation 5, so the last output POC must not hold back smaller
  // ones.
  EXPECT_EQ(dpb->prev_output_poc, INT_MIN);
}

// With the flag set, the second IDR picture empties the buffer without writing it: 0, 4 and 8 of
// the first sequence are lost, and the one picture written at the end is the IDR picture itself.
TEST_F(MarkingTest, IdrWithoutOutputOfPriorPicturesDiscardsThem) {
  open_recon();
  run({F, 0, 0, 1, 1});
  run({F, 8, 1});
  run({F, 4, 2, 0});
  img->no_output_of_prior_pics_flag = 1;
  run({F, 0, 0, 1, 1});
  img->no_output_of_prior_pics_flag = 0;
  EXPECT_EQ(dpb->used_count, 1);
  dpb_output_all();
  EXPECT_EQ(recon_tags(), (std::vector<int>{0}));
}

TEST_F(MarkingTest, LongTermPicNumOfMarkedPictures) {
  run({F, 0, 0, 1, 1});
  // A frame's LongTermPicNum is its index. The limit of 4 set by operation 4 permits indices up to
  // 3.
  run({F, 2, 1, 1, 0, 0, {{4, 0, 0, 0, 4}, {3, 0, 0, 3}}});
  EXPECT_EQ(dpb->fs[0]->frame_picture->LongTermPicNum, 3);
  EXPECT_EQ(dpb->fs[0]->frame_picture->long_term_frame_idx, 3);

  // Replaces the buffer with an interlaced one, so stores must be looked up in dpb again.
  fields_shape();
  run({T, 0, 0, 1, 1});
  run({B, 1, 0});
  // Current top field: the same-parity field gets 2 x index + 1, the other field 2 x index.
  run({T, 4, 1, 1, 0, 0, {{4, 0, 0, 0, 4}, {3, 1, 0, 2}}});
  FrameStoreRecord *fs = dpb->fs[0];
  // Current number 3 minus 2 is 1, the top field of frame 0; index 2 gives 2 x 2 + 1 = 5. The
  // partner field stays short-term until its own command.
  EXPECT_EQ(fs->top_picture->LongTermPicNum, 5);
  EXPECT_EQ(fs->long_term_mask, 1);
  EXPECT_EQ(dpb->fs[1]->long_term_mask, 0);
  run({B, 5, 1, 1, 0, 0, {{3, 1, 0, 2}}});
  EXPECT_EQ(fs->bottom_picture->LongTermPicNum, 5);
  EXPECT_EQ(fs->long_term_mask, 3);
  // Once both fields are long-term, the frame is too, and its number is the plain index.
  EXPECT_EQ(fs->frame_picture->LongTermPicNum, 2);
  EXPECT_TRUE(fs->frame_picture->long_term_flag);
}

TEST_F(MarkingTest, LongTermMarkingWarnings) {
  run({F, 0, 0, 1, 1});
  testing::internal::CaptureStdout();
  // 1 - (5 + 1) = -5 matches no frame. For frames this prints a warning and decoding goes on; the
  // field case in MmcoErrorDeathTest exits.
  run({F, 2, 1, 1, 0, 0, {{4, 0, 0, 0, 1}, {3, 5, 0, 0}}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: reference frame for long term marking not found\n");
}

TEST_F(MarkingTest, FieldMarkedWithAnotherIndexThanItsPartnerWarns) {
  fields_shape();
  run({T, 0, 0, 1, 1});
  run({B, 1, 0});
  run({T, 4, 1, 1, 0, 0, {{4, 0, 0, 0, 3}, {3, 1, 0, 0}}});
  testing::internal::CaptureStdout();
  run({B, 5, 1, 1, 0, 0, {{3, 1, 0, 2}}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: assigning long_term_frame_idx different from other field\n");
  // The warning does not stop the marking: the bottom field becomes long-term all the same.
  EXPECT_EQ(dpb->fs[0]->long_term_mask, 3);
}

struct MmcoErrorCase {
  const char *name;
  int fields;
  std::vector<Op> ops;
  int code;
  const char *text;
};

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the child
// processes away from threads started elsewhere.
class MmcoErrorDeathTest : public MarkingTest, public testing::WithParamInterface<MmcoErrorCase> {};

TEST_P(MmcoErrorDeathTest, EndsTheRun) {
  const MmcoErrorCase &c = GetParam();
  const int s = c.fields ? T : F;
  if (c.fields)
    fields_shape(1);
  else {
    BufferShape b;
    b.num_ref_frames = 1;
    set_up_buffer(b);
  }
  run({s, 0, 0, 1, 1});
  if (c.fields)
    run({B, 1, 0});
  // The reference is stored in the parent; the failing picture runs only in the child. Statuses
  // are cut to eight bits: 500 becomes 244, 200 stays.
  EXPECT_EXIT(run({s, 4, 1, 1, 0, 0, c.ops}), testing::ExitedWithCode(c.code & 255), c.text);
}

// Only one reference frame is allowed here. In Op6OverTheLimit the first frame is still a
// short-term reference when the current one becomes long-term, which makes two. In the field case
// 3 - (9 + 1) = -7 matches no field.
INSTANTIATE_TEST_SUITE_P(
    Errors, MmcoErrorDeathTest,
    testing::Values(
        MmcoErrorCase{"Op0NotLast",
                      0,
                      {{0}, {1, 0}},
                      500,
                      "memory_management_control_operation = 0 not last operation in buffer"},
        MmcoErrorCase{"UnknownOp", 0, {{7}}, 500, "invalid memory_management_control_operation in buffer"},
        MmcoErrorCase{"Op6OverTheLimit",
                      0,
                      {{4, 0, 0, 0, 2}, {6, 0, 0, 1}},
                      500,
                      "Max. number of reference frames exceeded. Invalid stream."},
        MmcoErrorCase{
            "FieldForLongTermNotFound", 1, {{3, 9, 0, 0}}, 200, "field for long term marking not found"}),
    [](const testing::TestParamInfo<MmcoErrorCase> &i) { return std::string(i.param.name); });

} // namespace
} // namespace quelvo::test
