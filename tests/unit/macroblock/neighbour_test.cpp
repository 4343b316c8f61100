// Neighbour availability and locations for frame and MBAFF pictures, with the deblocking variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "macroblock/quant.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/macroblock.h"
#include "macroblock/transform.h"
#include "mb_test_env.h"

namespace quelvo {
namespace {

using test::MbTestEnv;

// Addresses run in raster order in the 3 x 3 picture, so 4 is the centre and has all four
// neighbours. Address 5 lacks C because it sits in the last column, and address 1 has just its
// left neighbour because no row lies above.
TEST(FrameNeighbours, AvailabilityAtPictureEdgesAndSlices) {
  struct Case {
    int addr;
    int avail[4]; // A, B, C, D
  } cases[] = {{4, {1, 1, 1, 1}}, {3, {0, 1, 1, 0}}, {5, {1, 1, 0, 1}}, {1, {1, 0, 0, 0}},
               {0, {0, 0, 0, 0}}, {8, {1, 1, 0, 1}}, {6, {0, 1, 1, 0}}};
  for (const Case &c : cases) {
    MbTestEnv env(3, 3);
    MacroblockRecord *mb = env.mb(c.addr);
    find_mb_neighbours(mb);
    for (int n = 0; n < 4; ++n)
      EXPECT_EQ(mb->neighbour_avail[n], c.avail[n]) << "address " << c.addr << " neighbour " << n;
    // The neighbour pointers have to agree with the flags: one address back for the left, one row
    // of three back for the upper, and null where the flag is 0.
    EXPECT_EQ(mb->mb_left, c.avail[0] ? env.mb(c.addr - 1) : nullptr);
    EXPECT_EQ(mb->mb_up, c.avail[1] ? env.mb(c.addr - 3) : nullptr);
  }
}

TEST(FrameNeighbours, OtherSliceUnavailableExceptWhileDeblocking) {
  MbTestEnv env(3, 3);
  // Addresses 0 to 3 form slice 0, which puts all four neighbours of macroblock 4 (3, 1, 2 and 0)
  // in a different slice from its own.
  for (int a = 0; a < 9; ++a)
    env.mb(a)->slice_number = a < 4 ? 0 : 1;
  MacroblockRecord *mb = env.mb(4);
  mb->slice_number = 1;
  find_mb_neighbours(mb);
  EXPECT_EQ(mb->neighbour_avail[0] + mb->neighbour_avail[1] + mb->neighbour_avail[2] + mb->neighbour_avail[3],
            0);
  NeighbourPosition p{};
  neighbour_pixel_frame(mb, -1, 3, 0, &p);
  EXPECT_EQ(p.available, 0);
  img->in_deblocking = 1;
  find_mb_neighbours(mb);
  EXPECT_EQ(mb->neighbour_avail[0] + mb->neighbour_avail[1] + mb->neighbour_avail[2] + mb->neighbour_avail[3],
            4);
  // Deblocking also gets the positions of an unavailable neighbour inside the picture.
  img->in_deblocking = 0;
  // The flags are computed with deblocking off and the lookup is made with it on, so the neighbour
  // stays marked unavailable while its position is still filled in. Macroblock 4 starts at sample
  // (16, 16), so (-1, 3) is (15, 19).
  find_mb_neighbours(mb);
  img->in_deblocking = 1;
  p = NeighbourPosition{};
  neighbour_pixel_frame(mb, -1, 3, 0, &p);
  EXPECT_EQ(p.available, 0);
  EXPECT_EQ(p.mb_address, 3);
  EXPECT_EQ(p.abs_x, 15);
  EXPECT_EQ(p.abs_y, 19);
}

// Macroblock 4 starts at (16, 16) in luma and, for kind 1, at (8, 8) in 4:2:0 chroma. So (-1, 7)
// in chroma is picture sample (7, 15), at (7, 7) inside macroblock 3. Positions to the right at yN
// >= 0 or below are unavailable because raster order reaches them later.
TEST(FrameNeighbours, SampleLocations) {
  struct Case {
    int xN, yN, kind;
    int available, addr, x, y, abs_x, abs_y;
  } cases[] = {
      {-1, -1, 0, 1, 0, 15, 15, 15, 15}, {-1, 0, 0, 1, 3, 15, 0, 15, 16},   {-1, 15, 0, 1, 3, 15, 15, 15, 31},
      {0, -1, 0, 1, 1, 0, 15, 16, 15},   {15, -1, 0, 1, 1, 15, 15, 31, 15}, {16, -1, 0, 1, 2, 0, 15, 32, 15},
      {5, 6, 0, 1, 4, 5, 6, 21, 22},     {16, 0, 0, 0, -1, 0, 0, 0, 0},     {0, 16, 0, 0, -1, 0, 0, 0, 0},
      {-1, 16, 0, 0, -1, 0, 0, 0, 0},    {-1, 7, 1, 1, 3, 7, 7, 7, 15},     {8, -1, 1, 1, 2, 0, 7, 16, 7},
      {0, 8, 1, 0, -1, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    MbTestEnv env(3, 3);
    MacroblockRecord *mb = env.mb(4);
    find_mb_neighbours(mb);
    NeighbourPosition p{};
    neighbour_pixel_frame(mb, c.xN, c.yN, c.kind, &p);
    EXPECT_EQ(p.available, c.available) << c.xN << "," << c.yN;
    if (!c.available)
      continue;
    EXPECT_EQ(p.mb_address, c.addr) << c.xN << "," << c.yN;
    EXPECT_EQ(p.x_in_mb, c.x);
    EXPECT_EQ(p.y_in_mb, c.y);
    EXPECT_EQ(p.abs_x, c.abs_x);
    EXPECT_EQ(p.abs_y, c.abs_y);
  }
}

TEST(FrameNeighbours, BlockUnits) {
  MbTestEnv env(3, 3);
  MacroblockRecord *mb = env.mb(4);
  find_mb_neighbours(mb);
  NeighbourPosition p{};
  // The block lookups return 4x4 block units. Sample (-1, 8) is picture sample (15, 24), which is
  // block (3, 6) in the picture and (3, 2) inside macroblock 3.
  neighbour_block_luma(mb, -1, 8, &p);
  EXPECT_EQ(p.mb_address, 3);
  EXPECT_EQ(p.x_in_mb, 3);
  EXPECT_EQ(p.y_in_mb, 2);
  EXPECT_EQ(p.abs_x, 3);
  EXPECT_EQ(p.abs_y, 6);
  neighbour_block_chroma(mb, 4, -1, &p);
  EXPECT_EQ(p.mb_address, 1);
  EXPECT_EQ(p.x_in_mb, 1);
  EXPECT_EQ(p.y_in_mb, 1);
}

// MBAFF picture of 3x2 pairs; the current pair is pair 4 (addresses 8 and 9) with the left pair at 6,
// the upper at 2, the upper right at 4 and the upper left at 0.
struct MbaffCase {
  bool cur_field;
  bool cur_bottom;
  bool nb_field; // field flag of every neighbouring pair
  int xN, yN;
  // Address and line are left at 0 in the cases where available is 0, and the test returns before
  // it would compare them.
  int available, addr, y_in_mb;
};

class MbaffNeighbours : public testing::TestWithParam<MbaffCase> {};

TEST_P(MbaffNeighbours, Table64) {
  const MbaffCase c = GetParam();
  MbTestEnv env(3, 4, 1, true);
  // The neighbour flag goes to the whole picture first and the current pair is then overwritten,
  // with both of its macroblocks alike because field decoding is chosen per pair.
  for (int a = 0; a < 12; ++a)
    env.mb(a)->mb_field_decoding_flag = c.nb_field;
  const int cur = c.cur_bottom ? 9 : 8;
  env.mb(8)->mb_field_decoding_flag = env.mb(9)->mb_field_decoding_flag = c.cur_field;
  MacroblockRecord *mb = env.mb(cur);
  find_mb_neighbours(mb);
  // neighbour_addr holds the top macroblock of each neighbouring pair, whichever macroblock of it
  // a sample ends up in. Pair n has addresses 2n and 2n + 1, and pair 4 is column 1 of the second
  // pair row.
  ASSERT_EQ(mb->neighbour_addr[0], 6);
  ASSERT_EQ(mb->neighbour_addr[1], 2);
  ASSERT_EQ(mb->neighbour_addr[2], 4);
  ASSERT_EQ(mb->neighbour_addr[3], 0);
  NeighbourPosition p{};
  neighbour_pixel_mbaff(mb, c.xN, c.yN, 0, &p);
  EXPECT_EQ(p.available, c.available);
  if (!c.available)
    return;
  EXPECT_EQ(p.mb_address, c.addr);
  // The mask wraps the column into the neighbour: -1 becomes 15 and 16 becomes 0.
  EXPECT_EQ(p.x_in_mb, c.xN & 15);
  EXPECT_EQ(p.y_in_mb, c.y_in_mb);
  int col, row;
  mb_position_mbaff(c.addr, &col, &row);
  EXPECT_EQ(p.abs_x, 16 * col + (c.xN & 15));
  EXPECT_EQ(p.abs_y, 16 * row + c.y_in_mb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MbaffNeighbours,
    testing::Values(
        // current frame macroblock, top
        MbaffCase{false, false, false, -1, -1, 1, 1, 15}, MbaffCase{false, false, true, -1, -1, 1, 1, 15},
        MbaffCase{false, false, false, -1, 5, 1, 6, 5}, MbaffCase{false, false, true, -1, 5, 1, 7, 2},
        MbaffCase{false, false, true, -1, 4, 1, 6, 2}, MbaffCase{false, false, false, 0, -1, 1, 3, 15},
        MbaffCase{false, false, true, 7, -1, 1, 3, 15}, MbaffCase{false, false, false, 16, -1, 1, 5, 15},
        MbaffCase{false, false, true, 16, -1, 1, 5, 15},
        // current frame macroblock, bottom; above left of a field pair is frame row 15 of the left pair,
        // line 7 of its bottom field macroblock
        MbaffCase{false, true, false, -1, -1, 1, 6, 15}, MbaffCase{false, true, true, -1, -1, 1, 7, 7},
        MbaffCase{false, true, false, -1, 5, 1, 7, 5}, MbaffCase{false, true, true, -1, 5, 1, 7, 10},
        MbaffCase{false, true, true, -1, 4, 1, 6, 10}, MbaffCase{false, true, false, 3, -1, 1, 8, 15},
        MbaffCase{false, true, true, 3, -1, 1, 8, 15}, MbaffCase{false, true, false, 16, -1, 0, 0, 0},
        // current field macroblock, top
        MbaffCase{true, false, false, -1, -1, 1, 1, 14}, MbaffCase{true, false, true, -1, -1, 1, 0, 15},
        MbaffCase{true, false, false, -1, 5, 1, 6, 10}, MbaffCase{true, false, false, -1, 12, 1, 7, 8},
        MbaffCase{true, false, true, -1, 5, 1, 6, 5}, MbaffCase{true, false, false, 0, -1, 1, 3, 14},
        MbaffCase{true, false, true, 0, -1, 1, 2, 15}, MbaffCase{true, false, false, 16, -1, 1, 5, 14},
        MbaffCase{true, false, true, 16, -1, 1, 4, 15},
        // current field macroblock, bottom
        MbaffCase{true, true, false, -1, -1, 1, 1, 15}, MbaffCase{true, true, true, -1, -1, 1, 1, 15},
        MbaffCase{true, true, false, -1, 5, 1, 6, 11}, MbaffCase{true, true, false, -1, 12, 1, 7, 9},
        MbaffCase{true, true, true, -1, 5, 1, 7, 5}, MbaffCase{true, true, false, 0, -1, 1, 3, 15},
        MbaffCase{true, true, true, 0, -1, 1, 3, 15}, MbaffCase{true, true, true, 16, -1, 1, 5, 15},
        // inside and outside the current macroblock
        MbaffCase{false, true, false, 4, 9, 1, 9, 9}, MbaffCase{true, false, false, 16, 0, 0, 0, 0},
        MbaffCase{true, false, false, 0, 16, 0, 0, 0}));

TEST(MbaffNeighbourPairs, FirstRowAndColumn) {
  MbTestEnv env(3, 4, 1, true);
  MacroblockRecord *mb = env.mb(1); // bottom macroblock of pair 0
  find_mb_neighbours(mb);
  EXPECT_EQ(mb->neighbour_avail[0] + mb->neighbour_avail[1] + mb->neighbour_avail[2] + mb->neighbour_avail[3],
            0);
  NeighbourPosition p{};
  // The flags describe other pairs, so all of them can be 0 while the row above a bottom frame
  // macroblock is still available inside its own pair.
  neighbour_pixel_mbaff(mb, 0, -1, 0, &p); // the top macroblock of its own pair
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.mb_address, 0);
  mb = env.mb(5); // bottom of pair 2: last column
  find_mb_neighbours(mb);
  EXPECT_EQ(mb->neighbour_avail[0], 1);
  EXPECT_EQ(mb->neighbour_addr[0], 2);
  EXPECT_EQ(mb->neighbour_avail[2], 0);
}

TEST(MbaffNeighbourPairs, DeblockingVariants) {
  MbTestEnv env(3, 4, 1, true);
  env.mb(2)->mb_field_decoding_flag = env.mb(3)->mb_field_decoding_flag = 1; // upper pair is a field pair
  MacroblockRecord *mb = env.mb(8);                                          // frame macroblock, top
  find_mb_neighbours(mb);
  NeighbourPosition p{};
  neighbour_pixel_mbaff(mb, 2, -1, 0, &p);
  EXPECT_EQ(p.mb_address, 3);
  img->in_deblocking = 1;
  neighbour_pixel_mbaff(mb, 2, -1, 0, &p);
  EXPECT_EQ(p.mb_address, 2); // mode 1: top macroblock of the upper field pair
  EXPECT_EQ(p.y_in_mb, 15);
  img->in_deblocking = 2;
  p = NeighbourPosition{};
  neighbour_pixel_mbaff(mb, 2, 0, 0, &p); // mode 2: row 0 refers to the bottom macroblock above
  EXPECT_EQ(p.available, 1);
  EXPECT_EQ(p.mb_address, 3);
  EXPECT_EQ(p.y_in_mb, 15);
  EXPECT_EQ(p.abs_y, 16 * 1 + 15);
  // Positions of unavailable neighbours are filled while deblocking.
  for (int a = 0; a < 12; ++a)
    env.mb(a)->slice_number = a < 8 ? 0 : 1;
  img->in_deblocking = 0;
  // Pair 3 on the left is now in slice 0 and the current macroblock in slice 1. The flags are
  // taken with deblocking off so that they say unavailable, as in the frame test.
  find_mb_neighbours(mb);
  img->in_deblocking = 1;
  p = NeighbourPosition{};
  neighbour_pixel_mbaff(mb, -1, 3, 0, &p);
  EXPECT_EQ(p.available, 0);
  EXPECT_EQ(p.mb_address, 6);
  EXPECT_EQ(p.abs_x, 15);
  EXPECT_EQ(p.abs_y, 32 + 3);
}

TEST(MbPositions, FrameAndMbaff) {
  MbTestEnv env(11, 2);
  int x, y;
  mb_position_frame(12, &x, &y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  mb_position_mbaff(13, &x, &y); // pair 6: column 6, pair row 0, bottom
  EXPECT_EQ(x, 6);
  EXPECT_EQ(y, 1);
  // Address 24 lies beyond the 22 macroblocks of this picture; pair 12 is 1 * 11 + 1, and pair row
  // 1 starts at macroblock row 2.
  mb_position_mbaff(24, &x, &y); // pair 12: column 1, pair row 1, top
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
}

TEST(ChromaQp, MappingAndClipping) {
  struct Case {
    int qp, offset, bd_offset_c, expected;
  } cases[] = {{0, -12, 0, 0}, {0, -12, 12, -12}, {29, 0, 0, 29}, {30, 0, 0, 29}, {34, 0, 0, 32},
               {51, 0, 0, 39}, {45, 12, 0, 39},   {40, 3, 0, 37}, {10, -3, 6, 7}, {-6, -12, 18, -18}};
  // The sum of QP and offset is clipped to the range from -bd_offset_c to 51 before the mapping
  // for values from 30 up is applied. 45 + 12 = 57 becomes 51 and then 39, while 0 - 12 stays at
  // -12 with a depth offset of 12 and becomes 0 without one.
  for (const Case &c : cases) {
    MbTestEnv env(1, 1);
    img->QpBdOffsetC = c.bd_offset_c;
    img->chroma_qp_offset[0] = c.offset;
    img->chroma_qp_offset[1] = 0;
    MacroblockRecord *mb = env.mb(0);
    mb->mb_qp = c.qp;
    derive_chroma_qp(mb);
    EXPECT_EQ(mb->chroma_qp[0], c.expected) << c.qp << " " << c.offset << " " << c.bd_offset_c;
  }
}

// The transform bypass follows QP'Y alone and covers every plane: a chroma QP' of 0 beside a nonzero QP'Y
// is quantised, a nonzero chroma QP' beside QP'Y 0 is bypassed, as a decoder reconstructs them.
TEST(TransformSelection, BypassFollowsTheLumaQpForEveryPlane) {
  const struct Case {
    int flag, scaled_qp[3];
    bool bypass;
  } cases[] = {{1, {0, 0, 0}, true},  {1, {0, 2, 0}, true},  {1, {0, 6, 9}, true},
               {1, {3, 0, 0}, false}, {1, {1, 0, 2}, false}, {0, {0, 0, 0}, false}};
  for (const Case &c : cases) {
    MbTestEnv env(1, 1);
    MacroblockRecord *mb = env.mb(0);
    img->slice_type = P_SLICE;
    img->lossless_qpprime_y_zero_flag = c.flag;
    std::copy(std::begin(c.scaled_qp), std::end(c.scaled_qp), mb->scaled_qp);
    for (int plane : {0, 1, 2}) {
      img->colour_plane_id = plane; // separate colour planes select by QP'Y too
      // Selection works by setting global function pointers, so comparing them shows the choice
      // without running a transform.
      select_transform_functions(mb);
      SCOPED_TRACE(::testing::Message() << "flag " << c.flag << " qp " << c.scaled_qp[0] << " "
                                        << c.scaled_qp[1] << " " << c.scaled_qp[2] << " plane " << plane);
      EXPECT_EQ(tq_luma4x4_fn, c.bypass ? &tq_luma4x4_lossless : &tq_luma4x4);
      EXPECT_EQ(tq_luma16x16_fn, c.bypass ? &tq_luma16x16_lossless : &tq_luma16x16);
      EXPECT_EQ(tq_luma8x8_fn, c.bypass ? &tq_luma8x8_lossless : &tq_luma8x8);
      EXPECT_EQ(tq_cb_fn, c.bypass ? &tq_chroma_lossless : &tq_chroma);
      EXPECT_EQ(tq_cr_fn, c.bypass ? &tq_chroma_lossless : &tq_chroma);
    }
    img->colour_plane_id = 0;
  }
  MbTestEnv env(1, 1);
  MacroblockRecord *mb = env.mb(0);
  img->lossless_qpprime_y_zero_flag = 1;
  img->slice_type = SP_SLICE;
  // In an SP slice the SP routines win over the bypass flag for 4x4 luma and chroma, while 16x16
  // luma takes the ordinary path.
  select_transform_functions(mb);
  EXPECT_EQ(tq_luma4x4_fn, &tq_luma4x4_sp);
  EXPECT_EQ(tq_cb_fn, &tq_chroma_sp);
  EXPECT_EQ(tq_luma16x16_fn, &tq_luma16x16);
  img->lossless_qpprime_y_zero_flag = 0;
}

} // namespace
} // namespace quelvo
