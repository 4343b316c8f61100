/*
 * Builds slice group maps for tiny pictures and compares them with maps worked out by hand. A test
 * picks the map type and group count with groups(), sets the fields that type reads and calls
 * map(), which puts the picture size into the global img, runs fmo_setup_picture and copies out
 * the map-unit table. The last two tests look at the macroblock map and at the queries that walk
 * through one group.
 */
#include "picture/fmo.h"

#include <gtest/gtest.h>

#include <vector>

#include "bitstream/parsetcommon.h"
#include "global.h"

namespace quelvo {
namespace {

class SliceGroups : public ::testing::Test {
protected:
  void SetUp() override {
    *img = PictureCodingState{};
    pps_ = PicParameterSetRecord{};
    sps_ = SeqParameterSetRecord{};
    sps_.frame_mbs_only_flag = 1;
    // With a cycle of 1, the units counted by the evolving types 3 to 5 are just
    // slice_group_change_rate_minus1 + 1.
    img->slice_group_change_cycle = 1;
  }
  void TearDown() override { release_fmo_maps(); }
  std::vector<int> map(int w, int h) {
    img->PicWidthInMbs = w;
    img->PicHeightInMapUnits = h;
    img->PicSizeInMbs = w * h;
    fmo_setup_picture(img, &pps_, &sps_);
    return std::vector<int>(MapUnitToSliceGroupMap, MapUnitToSliceGroupMap + w * h);
  }
  void groups(int type, int n) {
    pps_.slice_group_map_type = type;
    pps_.num_slice_groups_minus1 = n - 1;
  }
  PicParameterSetRecord pps_;
  SeqParameterSetRecord sps_;
};

TEST_F(SliceGroups, OneGroupIsAllZero) {
  groups(1, 1);
  EXPECT_EQ(map(3, 2), std::vector<int>(6, 0));
}

TEST_F(SliceGroups, Interleaved) {
  groups(0, 2);
  pps_.run_length_minus1[0] = 1;
  // Lengths are stored minus one, so runs of 2 and 3 units alternate and carry on across row ends:
  // group 1 first takes units 2 to 4, and unit 4 already lies in row 1.
  pps_.run_length_minus1[1] = 2;
  EXPECT_EQ(map(4, 3), (std::vector<int>{0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0}));
}

TEST_F(SliceGroups, Dispersed) {
  groups(1, 2); // a checkerboard
  EXPECT_EQ(map(4, 3), (std::vector<int>{0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1}));
  groups(1, 4);
  EXPECT_EQ(map(4, 2), (std::vector<int>{0, 1, 2, 3, 2, 3, 0, 1}));
}

TEST_F(SliceGroups, ForegroundRectanglesWithLeftover) {
  groups(2, 3);
  // Group 0: columns 1-2 of rows 1-2; group 1: columns 0-1 of rows 0-1 (group 0 wins the overlap).
  pps_.top_left[0] = 6;
  // Corners are raster unit numbers: at width 5, 6 is column 1 of row 1 and 12 is column 2 of row
  // 2. Units in no rectangle fall to the last group, 2.
  pps_.bottom_right[0] = 12;
  pps_.top_left[1] = 0;
  pps_.bottom_right[1] = 6;
  EXPECT_EQ(map(5, 4), (std::vector<int>{1, 1, 2, 2, 2, 1, 0, 0, 2, 2, 2, 0, 0, 2, 2, 2, 2, 2, 2, 2}));
}

TEST_F(SliceGroups, BoxOutSpirals) {
  groups(3, 2);
  pps_.slice_group_change_rate_minus1 = 2;
  img->slice_group_change_cycle = 1; // three units in group 0
  pps_.slice_group_change_direction_flag = 0;
  // Both spirals start at the centre, unit 4. With flag 0 the box grows left and then up, to units
  // 3 and 0; with flag 1 it grows down and then right, to 7 and 8.
  EXPECT_EQ(map(3, 3), (std::vector<int>{0, 1, 1, 0, 0, 1, 1, 1, 1}));
  pps_.slice_group_change_direction_flag = 1;
  EXPECT_EQ(map(3, 3), (std::vector<int>{1, 1, 1, 1, 0, 1, 1, 0, 0}));
  img->slice_group_change_cycle = 5; // more than the picture: everything in group 0
  EXPECT_EQ(map(3, 3), std::vector<int>(9, 0));
}

TEST_F(SliceGroups, RasterScanBothDirections) {
  groups(4, 2);
  pps_.slice_group_change_rate_minus1 = 4; // five units in group 0
  pps_.slice_group_change_direction_flag = 0;
  EXPECT_EQ(map(4, 3), (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
  pps_.slice_group_change_direction_flag = 1; // the last five units are group 0
  EXPECT_EQ(map(4, 3), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
}

TEST_F(SliceGroups, WipeCountsColumnByColumn) {
  groups(5, 2);
  pps_.slice_group_change_rate_minus1 = 4;
  pps_.slice_group_change_direction_flag = 0;
  // Five units fill column 0 and the top two rows of column 1. With the flag set, group 1 takes
  // the first 12 - 5 = 7 units in the same order.
  EXPECT_EQ(map(4, 3), (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1}));
  pps_.slice_group_change_direction_flag = 1;
  EXPECT_EQ(map(4, 3), (std::vector<int>{1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0}));
}

TEST_F(SliceGroups, ExplicitMap) {
  std::vector<uint8_t> ids = {2, 0, 1, 1, 0, 2};
  groups(6, 3);
  pps_.slice_group_id = ids.data();
  pps_.pic_size_in_map_units_minus1 = 5;
  EXPECT_EQ(map(3, 2), (std::vector<int>{2, 0, 1, 1, 0, 2}));
  pps_.pic_size_in_map_units_minus1 = 6;
  // The exit happens in the child process of the death test. An exit status keeps its low eight
  // bits, so 500 is seen as 244.
  EXPECT_EXIT(map(3, 2), testing::ExitedWithCode(500 & 255), "wrong pps->pic_size_in_map_units_minus1");
}

TEST_F(SliceGroups, IllegalTypeEndsTheProcess) {
  groups(7, 2);
  EXPECT_EXIT(map(3, 2), testing::ExitedWithCode(255), "");
}

TEST_F(SliceGroups, MacroblockMapOfFieldCapableSequences) {
  groups(4, 2);
  pps_.slice_group_change_rate_minus1 = 2; // three map units in group 0
  sps_.frame_mbs_only_flag = 0;
  img->PicWidthInMbs = 3;
  img->PicHeightInMapUnits = 2;
  // A frame without MBAFF: two MB rows share one map-unit row.
  img->PicSizeInMbs = 12;
  fmo_setup_picture(img, &pps_, &sps_);
  EXPECT_EQ(std::vector<int>(MBAmap, MBAmap + 12), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
  // MBAFF: both macroblocks of a pair take the pair's unit.
  sps_.mb_adaptive_frame_field_flag = 1;
  fmo_setup_picture(img, &pps_, &sps_);
  EXPECT_EQ(std::vector<int>(MBAmap, MBAmap + 12), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
  // This setting tells the two frame rules apart: without MBAFF, macroblocks 0 and 3 would be the
  // ones in group 0.
  pps_.slice_group_change_rate_minus1 = 0; // one unit: only the first pair
  fmo_setup_picture(img, &pps_, &sps_);
  EXPECT_EQ(std::vector<int>(MBAmap, MBAmap + 12), (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  // A field: one unit per macroblock.
  img->field_pass = 1;
  img->PicSizeInMbs = 6;
  // The MBAFF flag is still set, but pairing must not apply to a field, or macroblock 1 would join
  // group 0.
  fmo_setup_picture(img, &pps_, &sps_);
  EXPECT_EQ(std::vector<int>(MBAmap, MBAmap + 6), (std::vector<int>{0, 1, 1, 1, 1, 1}));
}

TEST_F(SliceGroups, GroupQueriesAndPositions) {
  groups(1, 3); // 4 x 2 dispersed: row 0 = 0 1 2 0, row 1 = 1 2 0 1
  map(4, 2);
  EXPECT_EQ(first_mb_of_group(0), 0);
  EXPECT_EQ(last_mb_of_group(0), 6);
  EXPECT_EQ(next_mb_in_group(0), 3);
  EXPECT_EQ(next_mb_in_group(6), -1);
  EXPECT_EQ(previous_mb_in_group(3), 0);
  EXPECT_EQ(previous_mb_in_group(0), -1);
  EXPECT_EQ(slice_group_of_mb(5), 2);
  EXPECT_EQ(first_mb_of_group(5), -1);
  // Positions are -1 until reset; an empty group is done from the start.
  EXPECT_TRUE(group_done(0));
  fmo_reset_group_starts();
  EXPECT_EQ(group_position(1), 1);
  EXPECT_FALSE(group_done(2));
  EXPECT_TRUE(group_done(3));
  // The argument is a macroblock, not a group: macroblock 1 moves group 1 on to 4, and macroblock
  // 7, the last of that group, leaves it done.
  advance_group_position(1);
  EXPECT_EQ(group_position(1), 4);
  advance_group_position(7);
  EXPECT_TRUE(group_done(1));
  EXPECT_EQ(fmo_picture_end(), 0);
}

} // namespace
} // namespace quelvo
