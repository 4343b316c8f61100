/*
 * Checks how the picture buffer is sized, filled, emptied and written, first with frames and then
 * with fields. Tables of cases drive the larger tests: a buffer is shaped, pictures are fed in,
 * and the tags read back from the reconstruction file are compared with the expected order. The
 * code under test takes its settings from sps, img and input, so these have to be set before the
 * call that depends on them. Error cases run in a child process, so the buffer in the test process
 * keeps its state.
 */
#include <utility>

#include "refbuf_fixture.h"
#include "refbuf/subsample.h"

namespace quelvo::test {
namespace {

// ---- Buffer size from the level -------------------------------------------------------------

struct LevelCase {
  int profile_idc;
  int constrained_set3_flag;
  int level_idc;
  int max_dpb_mbs; // MaxDpbMbs of the level as the encoder sizes it
};

class DpbSizeTest : public RefbufTest, public testing::WithParamInterface<LevelCase> {};

// The expected size is the level's macroblock budget divided by the macroblocks of a frame,
// rounded down and capped at 16. With 900, a 22x18 picture gets 900 / 396 = 2 frames, 1x1 hits the
// cap and 120x68 (8160) gets 0. Map units count double when frame_mbs_only is 0, so 22x9 must
// match 22x18.
TEST_P(DpbSizeTest, FramesFollowTheLevelAndThePictureSize) {
  const LevelCase c = GetParam();
  struct Size {
    int mbs_x, map_units_y, frame_mbs_only;
  };
  for (Size s : {Size{11, 9, 1}, Size{22, 18, 1}, Size{22, 9, 0}, Size{120, 68, 1}, Size{1, 1, 1}}) {
    sps.profile_idc = c.profile_idc;
    sps.constrained_set3_flag = c.constrained_set3_flag;
    sps.level_idc = c.level_idc;
    sps.pic_width_in_mbs_minus1 = s.mbs_x - 1;
    sps.pic_height_in_map_units_minus1 = s.map_units_y - 1;
    sps.frame_mbs_only_flag = s.frame_mbs_only;
    const int frame_mbs = s.mbs_x * s.map_units_y * (2 - s.frame_mbs_only);
    EXPECT_EQ(dpb_size_for_level(), std::min(16, c.max_dpb_mbs / frame_mbs))
        << "level " << c.level_idc << " profile " << c.profile_idc << " mbs " << frame_mbs;
  }
}

// For profiles 66 and 77 the set3 flag turns level 11 into 1b, which lowers 900 to 396. Level 42
// depends on the profile too: 34816 for 100 and 44, but 32768 for 77.
INSTANTIATE_TEST_SUITE_P(
    Levels, DpbSizeTest,
    testing::Values(LevelCase{66, 0, 9, 396}, LevelCase{100, 0, 9, 396}, LevelCase{66, 0, 10, 396},
                    LevelCase{66, 0, 11, 900}, LevelCase{66, 1, 11, 396}, LevelCase{77, 1, 11, 396},
                    // High profiles and 44 signal level 1b as 9: 11 is level 1.1 whatever the flag says.
                    LevelCase{100, 0, 11, 900}, LevelCase{100, 1, 11, 900}, LevelCase{44, 1, 11, 900},
                    LevelCase{244, 1, 11, 900}, LevelCase{66, 0, 12, 2376}, LevelCase{66, 0, 13, 2376},
                    LevelCase{66, 0, 20, 2376}, LevelCase{66, 0, 21, 4752}, LevelCase{66, 0, 22, 8100},
                    LevelCase{66, 0, 30, 8100}, LevelCase{66, 0, 31, 18000}, LevelCase{66, 0, 32, 20480},
                    LevelCase{66, 0, 40, 32768}, LevelCase{66, 0, 41, 32768}, LevelCase{100, 0, 42, 34816},
                    LevelCase{44, 0, 42, 34816}, LevelCase{77, 0, 42, 32768}, LevelCase{66, 0, 50, 110400},
                    LevelCase{66, 0, 51, 184320}));

using DpbSizeDeathTest = RefbufTest;

// A process exit status keeps the low 8 bits, so code 500 arrives as 500 & 255 = 244 and the
// expectation has to mask it as well.
TEST_F(DpbSizeDeathTest, UndefinedLevelEndsWith500) {
  sps.level_idc = 14;
  EXPECT_EXIT(dpb_size_for_level(), testing::ExitedWithCode(500 & 255), "undefined level");
}

TEST_F(DpbSizeDeathTest, BufferSmallerThanTheReferenceCountEndsWith1000) {
  // CIF at level 2.1: 4752 / 396 = 12 frames.
  sps.level_idc = 21;
  sps.pic_width_in_mbs_minus1 = 21;
  sps.pic_height_in_map_units_minus1 = 17;
  input->NumberReferenceFrames = 12;
  release_dpb();
  init_dpb();
  EXPECT_EQ(dpb->capacity, 12);
  // A count equal to the capacity was accepted above; one more is refused. The failing init_dpb()
  // runs in the child, so the parent still holds its 12-frame buffer.
  input->NumberReferenceFrames = 13;
  EXPECT_EXIT(init_dpb(), testing::ExitedWithCode(1000 & 255), "DPB size at specified level is smaller");
}

// ---- Storage and output order ---------------------------------------------------------------

struct Arrival {
  int poc;
  int ref;
};

struct OrderCase {
  const char *name;
  int capacity;
  int num_ref_frames;
  std::vector<Arrival> arrivals;
  std::vector<int> before_flush; // POCs written while the pictures arrive
  std::vector<int> after_flush;  // the whole file after the final flush
};

class OutputOrderTest : public RefbufTest, public testing::WithParamInterface<OrderCase> {};

// A place becomes free once its picture was written and is no longer a reference. In IPBB the two
// places first hold 0 and 6; then 2 pushes out 0, 4 pushes out 2, 12 pushes out 4, 8 pushes out 6
// and 10 pushes out 8. The flush writes the remaining 10 and 12.
TEST_P(OutputOrderTest, PicturesLeaveInPocOrderWhenTheBufferMustMakeRoom) {
  const OrderCase &c = GetParam();
  BufferShape s;
  s.capacity = c.capacity;
  s.num_ref_frames = c.num_ref_frames;
  set_up_buffer(s);
  open_recon();
  int frame_num = 0;
  for (const Arrival &a : c.arrivals) {
    // The number moves on after reference pictures only, so a non-reference picture shares it with
    // the picture that follows: in IPBB the POCs 2, 4 and 12 carry frame_num 2.
    store_frame(a.poc, frame_num % 16, a.ref);
    if (a.ref)
      ++frame_num;
  }
  EXPECT_EQ(recon_tags(), c.before_flush);
  dpb_output_all();
  EXPECT_EQ(recon_tags(), c.after_flush);
  EXPECT_EQ(dpb->used_count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, OutputOrderTest,
    testing::Values(
        OrderCase{"IPBB",
                  2,
                  1,
                  {{0, 1}, {6, 1}, {2, 0}, {4, 0}, {12, 1}, {8, 0}, {10, 0}},
                  {0, 2, 4, 6, 8},
                  {0, 2, 4, 6, 8, 10, 12}},
        // The non-reference B picture with a POC below every waiting one never enters the full buffer.
        OrderCase{"Undelayed", 1, 1, {{0, 1}, {4, 1}, {2, 0}}, {0, 2}, {0, 2, 4}},
        OrderCase{"AllReferencesLargeBuffer", 4, 4, {{0, 1}, {2, 1}, {4, 1}, {6, 1}}, {}, {0, 2, 4, 6}},
        // A sliding window over a full buffer: the oldest reference goes once it was written.
        OrderCase{"SlidingWindow", 2, 2, {{0, 1}, {2, 1}, {4, 1}, {6, 1}}, {0, 2}, {0, 2, 4, 6}},
        // Non-reference pictures arriving out of POC order wait in the buffer.
        OrderCase{"ReorderedNonReference",
                  3,
                  1,
                  {{0, 1}, {8, 1}, {4, 0}, {2, 0}, {6, 0}},
                  {0, 2},
                  {0, 2, 4, 6, 8}}),
    [](const testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

// The tags 10 and 20 tell the two pictures apart, as both have POC 4. The flag is set because a
// repeated POC is not ascending.
TEST_F(RefbufTest, EqualPocsLeaveInStorageOrder) {
  input->UseRedundantPicture = 1;
  open_recon();
  store(make_picture(FRAME, 4, 0, 10), 0);
  store(make_picture(FRAME, 4, 0, 20), 0);
  dpb_output_all();
  EXPECT_EQ(recon_tags(), (std::vector<int>{10, 20}));
}

// The same 4 then 2 through a one-picture buffer leads to exit code 150 in the OutputOrder case
// below; with the flag set, the lower POC is written after the higher one.
TEST_F(RefbufTest, RedundantPicturesSkipTheOrderCheck) {
  BufferShape s;
  s.capacity = 1;
  s.num_ref_frames = 1;
  set_up_buffer(s);
  input->UseRedundantPicture = 1;
  open_recon();
  store_frame(4, 0, 1);
  store_frame(2, 1, 1);
  dpb_output_all();
  EXPECT_EQ(recon_tags(), (std::vector<int>{4, 2}));
}

// The sliding window treats a count of 0 as 1: each new reference displaces the one before, so
// fs_ref[0] is the newest frame.
TEST_F(RefbufTest, ZeroReferenceFramesStillKeepOneReference) {
  BufferShape s;
  s.num_ref_frames = 0;
  set_up_buffer(s);
  for (int fn = 0; fn < 4; ++fn) {
    store_frame(2 * fn, fn, 1);
    EXPECT_EQ(dpb->short_term_count, 1);
    EXPECT_EQ(dpb->fs_ref[0]->frame_num, fn);
  }
}

struct StoreErrorCase {
  const char *name;
  int capacity;
  int sps_num_ref_frames;
  int adaptive; // adaptive marking with an empty command list: no sliding window
  std::vector<Arrival> arrivals;
  std::vector<int> frame_nums;
  int code;
  const char *text;
};

class StoreErrorDeathTest : public RefbufTest, public testing::WithParamInterface<StoreErrorCase> {};

TEST_P(StoreErrorDeathTest, EndsTheRunWithItsCode) {
  const StoreErrorCase &c = GetParam();
  BufferShape s;
  s.capacity = c.capacity;
  // init_dpb() refuses a capacity below the reference count, so the buffer is built with the
  // smaller number and the coded count is set afterwards. NothingToOutput is built with 1 and then
  // runs with 2.
  s.num_ref_frames = imin(c.sps_num_ref_frames, c.capacity);
  set_up_buffer(s);
  sps.num_ref_frames = c.sps_num_ref_frames;
  auto run = [&] {
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      img->adaptive_ref_pic_buffering_flag = i > 0 ? c.adaptive : 0;
      store_frame(c.arrivals[i].poc, c.frame_nums[i], c.arrivals[i].ref);
    }
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(c.code & 255), c.text);
}

// OutputOrder fails at its third picture: 2 has pushed out 4, and 8 then pushes out the lower 2.
// TooManyReferences has no sliding window from the second picture on, so two references stay where
// one is allowed. NothingToOutput allows two references in one place, so the window drops nothing
// and the second picture finds that place still taken.
INSTANTIATE_TEST_SUITE_P(
    Errors, StoreErrorDeathTest,
    testing::Values(
        StoreErrorCase{"OutputOrder",
                       1,
                       1,
                       0,
                       {{4, 1}, {2, 1}, {8, 1}},
                       {0, 1, 2},
                       150,
                       "output POC must be in ascending order"},
        StoreErrorCase{"DuplicateFrameNum",
                       4,
                       4,
                       0,
                       {{0, 1}, {2, 1}},
                       {3, 3},
                       500,
                       "duplicate frame_num im short-term reference picture buffer"},
        StoreErrorCase{"TooManyReferences",
                       4,
                       1,
                       1,
                       {{0, 1}, {2, 1}},
                       {0, 1},
                       500,
                       "Max. number of reference frames exceeded. Invalid stream."},
        StoreErrorCase{
            "NothingToOutput", 1, 2, 0, {{0, 1}, {2, 1}}, {0, 1}, 150, "no frames for output available"},
        StoreErrorCase{"EmptyBuffer", 0, 1, 0, {{0, 1}}, {0}, 150, "Cannot output frame, DPB empty."}),
    [](const testing::TestParamInfo<StoreErrorCase> &i) { return std::string(i.param.name); });

TEST_F(RefbufTest, InvalidStoreTypeEndsWith500) {
  store_frame(0, 0, 0);
  dpb->fs[0]->output_done = 1;
  dpb->fs[0]->is_used = 5;
  EXPECT_EXIT(dpb_remove_frame_store(0), testing::ExitedWithCode(500 & 255), "invalid frame store type");
  // The bad value was written in the parent, not in the child, so the store is set back to a
  // complete frame before the fixture ends.
  dpb->fs[0]->is_used = 3;
}

TEST_F(RefbufTest, EmptyBufferHasNoSmallestPoc) {
  int poc, pos;
  EXPECT_EXIT(dpb_find_smallest_poc(&poc, &pos), testing::ExitedWithCode(150),
              "Cannot determine smallest POC, DPB empty.");
}

// ---- Fields in the buffer ---------------------------------------------------------------------

class FieldBufferTest : public RefbufTest {
protected:
  void SetUp() override {
    BufferShape s;
    s.height = 32;
    s.frame_mbs_only = 0;
    set_up_buffer(s);
  }
};

// is_used and ref_mask are bit masks, 1 for the top field and 2 for the bottom, so 3 means both.
// last_field_store points to the store waiting for a partner and is cleared once the pair is
// complete, so that a later field cannot join a finished frame.
TEST_F(FieldBufferTest, SecondFieldJoinsTheFirstIntoAFrame) {
  open_recon();
  store(make_picture(TOP_FIELD, 6, 0, 30), 1);
  ASSERT_EQ(dpb->used_count, 1);
  EXPECT_EQ(dpb->last_field_store, dpb->fs[0]);
  store(make_picture(BOTTOM_FIELD, 5, 0, 40), 1);
  ASSERT_EQ(dpb->used_count, 1);
  FrameStoreRecord *fs = dpb->fs[0];
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->ref_mask, 3);
  EXPECT_EQ(dpb->last_field_store, nullptr);
  ASSERT_NE(fs->frame_picture, nullptr);
  // The frame takes the smaller field POC although the bottom field comes first in output order.
  EXPECT_EQ(fs->pic_order_cnt, 5);
  EXPECT_EQ(fs->frame_picture->top_field_order_cnt, 6);
  EXPECT_EQ(fs->frame_picture->bottom_field_order_cnt, 5);
  EXPECT_TRUE(fs->frame_picture->ref_flag);
  dpb_output_all();
  const auto bytes = read_recon();
  ASSERT_EQ(bytes.size(), frame_bytes());
  // A row is 16 one-byte samples, and the fields alternate: row 0 is top, row 1 at byte 16 is
  // bottom, row 2 at byte 32 is top again.
  EXPECT_EQ(bytes[0], 30);
  EXPECT_EQ(bytes[16], 40);
  EXPECT_EQ(bytes[32], 30);
}

// Opposite parity is not enough to pair two fields; their reference status has to agree. Here the
// bottom field opens a second store, and each store shows a single bit.
TEST_F(FieldBufferTest, SecondFieldWithOtherReferenceStatusStartsANewStore) {
  store(make_picture(TOP_FIELD, 0, 0), 1);
  store(make_picture(BOTTOM_FIELD, 1, 0), 0);
  EXPECT_EQ(dpb->used_count, 2);
  EXPECT_EQ(dpb->fs[0]->is_used, 1);
  EXPECT_EQ(dpb->fs[1]->is_used, 2);
}

// The joined frame is long-term only if both of its fields are, and mask 1 covers just the top
// one.
TEST_F(FieldBufferTest, LongTermTopWithShortTermBottomIsAReferenceButNotLongTerm) {
  StorablePictureRecord *t = make_picture(TOP_FIELD, 0, 0);
  img->long_term_reference_flag = 1;
  store(t, 1, 1);
  EXPECT_TRUE(t->long_term_flag);
  store(make_picture(BOTTOM_FIELD, 1, 0), 1);
  FrameStoreRecord *fs = dpb->fs[0];
  EXPECT_EQ(fs->long_term_mask, 1);
  EXPECT_TRUE(fs->frame_picture->ref_flag);
  EXPECT_FALSE(fs->frame_picture->long_term_flag);
}

TEST_F(FieldBufferTest, FrameReplacesTheStoredTopField) {
  StorablePictureRecord *top = make_picture(TOP_FIELD, 0, 0, 7);
  store(top, 1);
  StorablePictureRecord *frame = make_picture(FRAME, 0, 0);
  // Filling each row with its own number exposes the split: row r must hold 2 * r in the top field
  // and 2 * r + 1 in the bottom field.
  for (int r = 0; r < frame->luma_height; ++r)
    for (int c = 0; c < frame->luma_width; ++c)
      frame->luma_plane[r][c] = static_cast<imgpel>(r);
  img->frame_num = 0;
  img->nal_reference_idc = 1;
  put_frame_over_top_field(frame);
  FrameStoreRecord *fs = dpb->fs[0];
  EXPECT_EQ(dpb->used_count, 1);
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->ref_mask, 3);
  EXPECT_EQ(fs->frame_picture, frame);
  ASSERT_NE(fs->top_picture, nullptr);
  ASSERT_NE(fs->bottom_picture, nullptr);
  for (int r = 0; r < 16; ++r) {
    EXPECT_EQ(fs->top_picture->luma_plane[r][3], 2 * r);
    EXPECT_EQ(fs->bottom_picture->luma_plane[r][3], 2 * r + 1);
  }
  // The top field was already counted, so the frame that replaces it must not raise the count to
  // 2.
  EXPECT_EQ(dpb->short_term_count, 1);
  // Sub-sample planes wait until a picture first enters a reference list.
  EXPECT_EQ(fs->frame_picture->imgY_sub, nullptr);
  EXPECT_EQ(fs->top_picture->imgY_sub, nullptr);
  build_reference_planes(fs->top_picture);
  ASSERT_NE(fs->top_picture->imgY_sub, nullptr);
  // The planes have a border of IMG_PAD_SIZE, so this is sample (4, 3) of the top field, which
  // came from frame row 8.
  EXPECT_EQ(fs->top_picture->imgY_sub[0][0][IMG_PAD_SIZE + 4][IMG_PAD_SIZE + 3], 8);
}

// With no stored top field to replace, the frame bypasses the buffer and goes straight to the
// file.
TEST_F(FieldBufferTest, FrameWithoutItsTopFieldIsWrittenAtOnce) {
  open_recon();
  img->frame_num = 3;
  img->nal_reference_idc = 0;
  put_frame_over_top_field(make_picture(FRAME, 0, 3, 55));
  EXPECT_EQ(dpb->used_count, 0);
  EXPECT_EQ(recon_tags(), (std::vector<int>{55}));
}

} // namespace
} // namespace quelvo::test
