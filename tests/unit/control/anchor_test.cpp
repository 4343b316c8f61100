// Per-anchor bookkeeping of the main loop: slice type, picture order counts, frame_num,
// nal_reference_idc and the last-GOP rule over sequences of anchors.
#include <gtest/gtest.h>

#include <vector>

#include "configfile.h"
#include "control/config_checks.h"
#include "control/encoder.h"
#include "global.h"
#include "records_fixture.h"

namespace quelvo {
namespace {

// One expected row per anchor, holding the values after shorten_last_gop has run. So b_frames is
// the possibly reduced input->NumberBFrames and the two order counts are the moved ones, not those
// first assigned.
struct Expected {
  int type, top_poc, bottom_poc, frame_num, nal_ref_idc, b_frames;
};

// The number of rows in anchors is also the number of pictures encoded, so adding a row moves the
// last GOP. configure is a plain function pointer, which a lambda converts to as long as it
// captures nothing.
struct Case {
  const char *name;
  void (*configure)();
  std::vector<Expected> anchors;
};

constexpr int I = I_SLICE, P = P_SLICE, B = B_SLICE, SP = SP_SLICE;

// What the picture road does with the numbers after an anchor is coded: the IDR decision and
// the last intra / IDR numbers it keeps.
void emulate_picture_road() {
  const int afn = img->anchor_frame_no;
  bool due;
  // Testing IDRPeriod for 0 first also keeps the modulo in the other branches from dividing by
  // zero.
  if (input->IDRPeriod == 0 || input->AdaptiveIDRPeriod == 2)
    due = afn == 0;
  else if (input->AdaptiveIDRPeriod == 0)
    due = (afn - img->last_idr_number) % input->IDRPeriod == 0;
  else
    due = (afn - imax(img->last_idr_number, img->last_intra_number)) % input->IDRPeriod == 0;
  // The first anchor is IDR whatever its type; a later one must be both due and intra.
  const bool idr = img->anchor_count == gop_start_number || (due && img->slice_type == I_SLICE);
  // A disposable intra picture leaves both numbers alone, so the periods go on counting from the
  // last intra picture that was a reference.
  if (img->slice_type == I_SLICE && img->nal_reference_idc != 0) {
    img->last_intra_number = afn;
    if (idr)
      img->last_idr_number = afn;
  }
  // The next anchor needs this. With DisposableP the expected frame_num rises only after an anchor
  // that was a reference: 0, 1, 1, 2, 2, 3.
  img->prev_was_reference = img->nal_reference_idc != 0;
}

// Replays the per-anchor steps of the main loop on fresh records and compares the state after each
// anchor. The traces name the case and the anchor, since every mismatch is reported from the same
// few lines.
void run_case(const Case &c) {
  SCOPED_TRACE(c.name);
  testing_support::RecordsSetup setup;
  setup.reset();
  // A small modulus lets the wrap case reach it in 17 anchors: anchor 15 has frame_num 15 and
  // anchor 16 has 0 again.
  MaxFrameNum = 16;
  gop_start_number = 0;
  // Runs after the defaults are in place and before anything is derived from them, so a case can
  // override settings and still have them take effect below.
  c.configure();
  input->FramesToBeEncoded = static_cast<int>(c.anchors.size());
  // Keeps the configured count, because shorten_last_gop may lower NumberBFrames itself.
  initial_b_frames = input->NumberBFrames;
  setup_poc_type_parameters();
  for (size_t a = 0; a < c.anchors.size(); ++a) {
    SCOPED_TRACE("anchor " + std::to_string(a));
    img->anchor_count = static_cast<int>(a);
    img->anchor_frame_no = img->anchor_count;
    // The order matters: the type is chosen before the counts and nal_reference_idc that go with
    // it, and the shortening comes last because it moves counts already assigned.
    choose_anchor_slice_type();
    assign_anchor_poc_and_ref_idc();
    advance_frame_num();
    shorten_last_gop();
    const Expected &e = c.anchors[a];
    EXPECT_EQ(img->slice_type, e.type);
    EXPECT_EQ(img->TopFieldOrderCnt, e.top_poc);
    EXPECT_EQ(img->BottomFieldOrderCnt, e.bottom_poc);
    EXPECT_EQ(img->FrameOrderCnt, imin(e.top_poc, e.bottom_poc));
    EXPECT_EQ(img->frame_num, e.frame_num);
    EXPECT_EQ(img->nal_reference_idc, e.nal_ref_idc);
    EXPECT_EQ(input->NumberBFrames, e.b_frames);
    // Must follow the checks and precede the next anchor, whose type and counts depend on the
    // intra and IDR numbers recorded here.
    emulate_picture_road();
  }
}

// Order counts grow by 2 * (FrameSkip + 1) per anchor: 2 without skipping, 4 with FrameSkip 1. An
// IDR picture starts both the counts and frame_num again at 0, and with IDRPeriod in force it
// carries nal_reference_idc 3 instead of 1.
TEST(AnchorBookkeeping, TypeOrderCountsFrameNumAndReferenceIdc) {
  const std::vector<Case> cases = {
      {"only the first anchor is intra",
       [] {},
       {{I, 0, 0, 0, 1, 0}, {P, 2, 2, 1, 1, 0}, {P, 4, 4, 2, 1, 0}, {P, 6, 6, 3, 1, 0}, {P, 8, 8, 4, 1, 0}}},
      {"IDRPeriod 4",
       [] { input->IDRPeriod = 4; },
       {{I, 0, 0, 0, 3, 0},
        {P, 2, 2, 1, 1, 0},
        {P, 4, 4, 2, 1, 0},
        {P, 6, 6, 3, 1, 0},
        {I, 0, 0, 0, 3, 0},
        {P, 2, 2, 1, 1, 0},
        {P, 4, 4, 2, 1, 0},
        {P, 6, 6, 3, 1, 0},
        {I, 0, 0, 0, 3, 0}}},
      {"IntraPeriod 3 with FrameSkip 1",
       [] {
         // Anchor 3 is intra but not IDR, so its count goes on to 3 * 4 = 12 and frame_num to 3.
         input->IntraPeriod = 3;
         input->FrameSkip = 1;
       },
       {{I, 0, 0, 0, 1, 0},
        {P, 4, 4, 1, 1, 0},
        {P, 8, 8, 2, 1, 0},
        {I, 12, 12, 3, 1, 0},
        {P, 16, 16, 4, 1, 0}}},
      {"frame_num wraps at MaxFrameNum",
       [] {},
       {{I, 0, 0, 0, 1, 0},
        {P, 2, 2, 1, 1, 0},
        {P, 4, 4, 2, 1, 0},
        {P, 6, 6, 3, 1, 0},
        {P, 8, 8, 4, 1, 0},
        {P, 10, 10, 5, 1, 0},
        {P, 12, 12, 6, 1, 0},
        {P, 14, 14, 7, 1, 0},
        {P, 16, 16, 8, 1, 0},
        {P, 18, 18, 9, 1, 0},
        {P, 20, 20, 10, 1, 0},
        {P, 22, 22, 11, 1, 0},
        {P, 24, 24, 12, 1, 0},
        {P, 26, 26, 13, 1, 0},
        {P, 28, 28, 14, 1, 0},
        {P, 30, 30, 15, 1, 0},
        {P, 32, 32, 0, 1, 0}}},
      {"disposable P pictures do not advance frame_num",
       [] { input->DisposableP = 1; },
       {{I, 0, 0, 0, 1, 0},
        {P, 2, 2, 1, 0, 0},
        {P, 4, 4, 1, 1, 0},
        {P, 6, 6, 2, 0, 0},
        {P, 8, 8, 2, 1, 0},
        {P, 10, 10, 3, 0, 0}}},
      {"interlaced pictures: bottom count one more",
       [] { input->PicInterlace = 1; },
       {{I, 0, 1, 0, 1, 0}, {P, 2, 3, 1, 1, 0}, {P, 4, 5, 2, 1, 0}}},
      {"MBAFF: bottom count one more",
       [] { input->MbInterlace = 1; },
       {{I, 0, 1, 0, 1, 0}, {P, 2, 3, 1, 1, 0}}},
      {"SP pictures every second anchor",
       [] { input->SPPicturePeriodicity = 2; },
       {{I, 0, 0, 0, 1, 0},
        {P, 2, 2, 1, 1, 0},
        {SP, 4, 4, 2, 1, 0},
        {P, 6, 6, 3, 1, 0},
        {SP, 8, 8, 4, 1, 0}}},
      {"B anchors with BReferencePictures 2",
       [] { input->BReferencePictures = 2; },
       {{I, 0, 0, 0, 1, 0}, {B, 2, 2, 1, 1, 0}, {B, 4, 4, 2, 1, 0}}},
      {"one B picture per GOP, POC type 1",
       [] {
         // The anchors lie 4 apart, which leaves count 2 free for the B picture between them. That
         // B picture is not stored, so frame_num still rises by one per anchor.
         input->NumberBFrames = 1;
         input->FrameSkip = 1;
         input->PicOrderCntType = 1;
       },
       {{I, 0, 0, 0, 1, 1}, {P, 4, 4, 1, 1, 1}, {P, 8, 8, 2, 1, 1}}},
      {"IntraDelay 2 puts the first anchors before the intra picture",
       [] { input->IntraDelay = 2; },
       {{I, 0, 0, 0, 1, 0},
        {P, -2, -2, 1, 1, 0},
        {P, -4, -4, 2, 1, 0},
        {P, 2, 2, 3, 1, 0},
        {P, 4, 4, 4, 1, 0}}},
      {"adaptive IDR period counts from the last intra picture",
       [] {
         // Anchor 3 is intra through IntraPeriod, so at anchor 4 the distance is 4 - 3 = 1 and no
         // IDR is due. Counted from the last IDR picture it would be 4 - 0 = 4, and anchor 4 would
         // restart at 0.
         input->IDRPeriod = 4;
         input->AdaptiveIDRPeriod = 1;
         input->IntraPeriod = 3;
       },
       {{I, 0, 0, 0, 3, 0}, {P, 2, 2, 1, 1, 0}, {P, 4, 4, 2, 1, 0}, {I, 6, 6, 3, 1, 0}, {P, 8, 8, 4, 1, 0}}},
      {"AdaptiveIDRPeriod 2 counts like IDRPeriod 0",
       [] {
         // With IDRPeriod 2 in force anchor 2 would be an IDR picture with count 0; here it stays
         // P with count 4.
         input->IDRPeriod = 2;
         input->AdaptiveIDRPeriod = 2;
       },
       {{I, 0, 0, 0, 1, 0}, {P, 2, 2, 1, 1, 0}, {P, 4, 4, 2, 1, 0}, {P, 6, 6, 3, 1, 0}}},
      {"IDR pictures restart the intra period",
       [] {
         // The IDR picture at anchor 2 is also the last intra picture, so anchor 3 is one step
         // into the intra period and stays P, though 3 is a multiple of IntraPeriod.
         input->IDRPeriod = 2;
         input->IntraPeriod = 3;
       },
       {{I, 0, 0, 0, 3, 0}, {P, 2, 2, 1, 1, 0}, {I, 0, 0, 0, 3, 0}, {P, 2, 2, 1, 1, 0}, {I, 0, 0, 0, 3, 0}}},
  };
  for (const Case &c : cases)
    run_case(c);
}

// The expected B counts of the last anchor k fit (LastFrameNumber - (k - 1) * (FrameSkip + 1)) /
// spacing - 1, in integer division and clamped to the range from 0 to the configured count. A
// dropped B picture moves the order counts of that anchor by -2.
TEST(AnchorBookkeeping, LastGopIsShortenedAndClamped) {
  const std::vector<Case> cases = {
      // LastFrameNumber 10, FrameSkip 1: 6 anchors, the last keeps its B picture.
      {"last GOP keeps its B picture",
       [] {
         // The last anchor is 5: (10 - 4 * 2) / 1 - 1 = 1, so nothing changes.
         input->NumberBFrames = 1;
         input->FrameSkip = 1;
         input->LastFrameNumber = 10;
       },
       {{I, 0, 0, 0, 1, 1},
        {P, 4, 4, 1, 1, 1},
        {P, 8, 8, 2, 1, 1},
        {P, 12, 12, 3, 1, 1},
        {P, 16, 16, 4, 1, 1},
        {P, 20, 20, 5, 1, 1}}},
      // LastFrameNumber 9: no B picture before the last anchor, its counts move by -2.
      {"last GOP loses its B picture",
       [] {
         // One picture less gives (9 - 8) / 1 - 1 = 0, and the count drops from 20 to 18.
         input->NumberBFrames = 1;
         input->FrameSkip = 1;
         input->LastFrameNumber = 9;
       },
       {{I, 0, 0, 0, 1, 1},
        {P, 4, 4, 1, 1, 1},
        {P, 8, 8, 2, 1, 1},
        {P, 12, 12, 3, 1, 1},
        {P, 16, 16, 4, 1, 1},
        {P, 18, 18, 5, 1, 0}}},
      // FrameSkip 2, one B picture: the spacing rounds to 1 and the formula asks for 2 B pictures;
      // the GOP has one entry, so the count stays 1 and the counts do not move.
      {"shortened count clamped to the GOP",
       [] {
         // (9 - 2 * 3) / 1 - 1 = 2, one more than was configured.
         input->NumberBFrames = 1;
         input->FrameSkip = 2;
         input->LastFrameNumber = 9;
       },
       {{I, 0, 0, 0, 1, 1}, {P, 6, 6, 1, 1, 1}, {P, 12, 12, 2, 1, 1}, {P, 18, 18, 3, 1, 1}}},
      // FrameSkip 5, spacing 3, LastFrameNumber 13: the formula gives -1, clamped to 0.
      {"shortened count clamped to zero",
       [] {
         // (13 - 2 * 6) / 3 is 0 in integers, hence -1 before the clamp; the count moves from 36
         // to 34.
         input->NumberBFrames = 1;
         input->FrameSkip = 5;
         input->LastFrameNumber = 13;
       },
       {{I, 0, 0, 0, 1, 1}, {P, 12, 12, 1, 1, 1}, {P, 24, 24, 2, 1, 1}, {P, 34, 34, 3, 1, 0}}},
      // FrameSkip 0 with a B picture rounds the spacing to 0; it is taken as 1.
      {"zero spacing does not divide by zero",
       [] {
         input->NumberBFrames = 1;
         input->LastFrameNumber = 3;
       },
       {{I, 0, 0, 0, 1, 1}, {P, 2, 2, 1, 1, 1}, {P, 4, 4, 2, 1, 1}, {P, 4, 4, 3, 1, 0}}},
      {"interlaced last GOP moves both counts",
       [] {
         // (5 - 2 * 2) / 1 - 1 = 0: top goes from 12 to 10 and bottom from 13 to 11, so they stay
         // one apart.
         input->NumberBFrames = 1;
         input->FrameSkip = 1;
         input->LastFrameNumber = 5;
         input->PicInterlace = 1;
       },
       {{I, 0, 1, 0, 1, 1}, {P, 4, 5, 1, 1, 1}, {P, 8, 9, 2, 1, 1}, {P, 10, 11, 3, 1, 0}}},
  };
  for (const Case &c : cases)
    run_case(c);
}

TEST(AnchorBookkeeping, DeltaPicOrderCntWithReferenceBPictures) {
  testing_support::RecordsSetup setup;
  setup.reset();
  input->NumberBFrames = 2;
  input->BReferencePictures = 1;
  for (int afn : {0, 1, 2}) {
    img->anchor_frame_no = img->anchor_count = afn;
    assign_anchor_poc_and_ref_idc();
    // 4 is twice the two B pictures; the first anchor has no earlier picture to differ from.
    EXPECT_EQ(img->delta_pic_order_cnt[0], afn == 0 ? 0 : 4);
  }
}

// With b stored-less B pictures the offsets are -2 * b and 2 * (b + 1), so b = 2 gives -4 and 6.
// When B pictures are references the offsets are those of b = 0. Either interlace setting turns on
// the three field values.
TEST(AnchorBookkeeping, PocTypeParameters) {
  struct Row {
    int b_frames, b_ref, pic_interlace, mb_interlace, poc_type;
    int non_ref, ref_frame, field_flags;
  };
  const Row rows[] = {
      {0, 0, 0, 0, 0, 0, 2, 0},  {2, 0, 0, 0, 1, -4, 6, 0}, {2, 1, 0, 0, 2, 0, 2, 0},
      {1, 0, 1, 0, 0, -2, 4, 1}, {1, 0, 0, 2, 0, -2, 4, 1},
  };
  testing_support::RecordsSetup setup;
  for (const Row &r : rows) {
    setup.reset();
    input->NumberBFrames = r.b_frames;
    input->BReferencePictures = r.b_ref;
    input->PicInterlace = r.pic_interlace;
    input->MbInterlace = r.mb_interlace;
    input->PicOrderCntType = r.poc_type;
    setup_poc_type_parameters();
    EXPECT_EQ(img->pic_order_cnt_type, r.poc_type);
    EXPECT_EQ(img->delta_pic_order_always_zero_flag, 0);
    EXPECT_EQ(img->num_ref_frames_in_pic_order_cnt_cycle, 1);
    EXPECT_EQ(img->offset_for_non_ref_pic, r.non_ref);
    EXPECT_EQ(img->offset_for_ref_frame[0], r.ref_frame);
    EXPECT_EQ(img->offset_for_top_to_bottom_field, r.field_flags);
    EXPECT_EQ(img->pic_order_present_flag, r.field_flags);
    EXPECT_EQ(img->delta_pic_order_cnt_bottom, r.field_flags);
  }
}

TEST(AnchorBookkeeping, EnhancementLayerSubSequences) {
  testing_support::RecordsSetup setup;
  setup.reset();
  input->NumberFramesInEnhancementLayerSubSequence = 1;
  input->FramesToBeEncoded = 5;
  scale_frames_for_subsequence();
  // 5 pictures with one enhancement picture in each gap: 5 * 2 - 1 = 9.
  EXPECT_EQ(input->FramesToBeEncoded, 9);
  gop_start_number = 0;
  const int expected[] = {1, 0, 1, 0, 1, 0, 1, 0, 1};
  for (int a = 0; a < 9; ++a) {
    img->anchor_count = a;
    set_enh_layer_flag();
    EXPECT_EQ(img->in_enh_layer, expected[a]) << a;
  }
}

// 70000 * 70001 - 70000 = 4900000000 does not fit an int. The exit status keeps the low 8 bits of
// 400, which is 144.
TEST(AnchorBookkeepingDeathTest, SubSequenceCountTooLargeIsRefused) {
  EXPECT_EXIT(
      {
        testing_support::RecordsSetup setup;
        setup.reset();
        input->NumberFramesInEnhancementLayerSubSequence = 70000;
        input->FramesToBeEncoded = 70000;
        scale_frames_for_subsequence();
      },
      ::testing::ExitedWithCode(400 & 255),
      "NumberFramesInEnhancementLayerSubSequence gives 4900000000 pictures");
}

// Redundant pictures --------------------------------------------------------------------------------

struct RefusalRow {
  const char *name;
  void (*configure)();
  // Used as a regular expression, so special characters such as ^ need escaping.
  const char *message;
};

// All rows but the last break two rules at once, and the message shows which check comes first.
// The base settings pass every check, so a row fails for what its configure sets.
TEST(RedundantPicturesDeathTest, RefusalsInTheirOrder) {
  const RefusalRow rows[] = {
      {"B pictures before interlace",
       [] {
         input->NumberBFrames = 1;
         input->PicInterlace = 1;
       },
       "B frame not supported when redundant picture used!"},
      {"interlace before the reference count",
       [] {
         input->PicInterlace = 1;
         input->PrimaryGOPLength = 8;
       },
       "Interlace not supported when redundant picture used!"},
      {"reference count before the hierarchy",
       [] {
         // Length 8 exceeds the 2 reference frames, and 2^4 = 16 exceeds length 8.
         input->PrimaryGOPLength = 8;
         input->NumRedundantHierarchy = 4;
       },
       "NumberReferenceFrames must be no less than PrimaryGOPLength"},
      {"hierarchy before Verbose",
       [] {
         input->NumRedundantHierarchy = 2;
         input->Verbose = 2;
       },
       "PrimaryGOPLength must be greater than 2\\^NumRedundantHeirarchy"},
      {"Verbose 2", [] { input->Verbose = 2; }, "Redundant slices not supported when Verbose != 1"},
  };
  testing_support::RecordsSetup setup;
  for (const RefusalRow &r : rows) {
    SCOPED_TRACE(r.name);
    // The block runs in a child process, so its settings do not reach the next row.
    EXPECT_EXIT(
        {
          setup.reset();
          input->UseRedundantPicture = 1;
          input->Verbose = 1;
          input->PrimaryGOPLength = 2;
          input->NumberReferenceFrames = 2;
          r.configure();
          check_redundant_setup();
        },
        ::testing::ExitedWithCode(100), r.message);
  }
}

// The rows fit this rule: the distance is the largest power of two dividing the anchor's offset in
// the GOP, or the GOP length at offset 0, and the anchor is key when that is at least length >>
// hierarchy. Length 8, hierarchy 2, anchor 14: offset 6, distance 2, threshold 2, so key; anchor 9
// has distance 1 and is not.
TEST(RedundantPictures, KeyPicturesOfThePrimaryGop) {
  struct Row {
    int gop_length, hierarchy, anchor;
    int key, distance;
  };
  const Row rows[] = {
      {8, 0, 0, 0, 0}, // anchor 0 has position -1
      {8, 0, 8, 1, 8},   {8, 0, 12, 0, 0},   {8, 1, 12, 1, 4},  {8, 1, 10, 0, 0}, {8, 2, 10, 1, 2},
      {8, 2, 14, 1, 2},  {8, 2, 9, 0, 0},    {8, 3, 9, 1, 1},   {8, 3, 15, 1, 1}, {16, 4, 19, 1, 1},
      {16, 4, 18, 1, 2}, {16, 4, 16, 1, 16}, {16, 4, 24, 1, 8},
  };
  testing_support::RecordsSetup setup;
  for (const Row &r : rows) {
    setup.reset();
    input->UseRedundantPicture = 1;
    input->Verbose = 1;
    input->PrimaryGOPLength = r.gop_length;
    input->NumberReferenceFrames = r.gop_length;
    input->NumRedundantHierarchy = r.hierarchy;
    img->anchor_frame_no = r.anchor;
    redundant_key_distance = 0;
    // Set to 1 beforehand so that the check below proves check_redundant_setup clears it.
    redundant_copy_flag = 1;
    check_redundant_setup();
    EXPECT_EQ(redundant_copy_flag, 0);
    mark_redundant_key_picture();
    EXPECT_EQ(redundant_key_flag, r.key)
        << "L " << r.gop_length << " h " << r.hierarchy << " anchor " << r.anchor;
    // The distance has a meaning for key pictures only, so it is not compared for the others.
    if (r.key) {
      EXPECT_EQ(redundant_key_distance, r.distance) << "anchor " << r.anchor;
    }
  }
}

} // namespace
} // namespace quelvo
