// Intra 16x16 mode choice by distortion.
#include "macroblock/intra16_choice.h"

#include <gtest/gtest.h>

#include "mb_fixture.h"
#include "neighbour_stub.h"

namespace quelvo {
namespace {

TEST(Intra16Distortion, SatdSadSse) {
  test::MbFixture f;
  imgpel pred[16][16];
  for (int d : {0, 1, -3, 40}) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        pred[y][x] = imgpel(100);
        f.src(0)[y][x] = imgpel(100 + d);
      }
    EXPECT_EQ(intra16x16_satd_cost(f.src(0), pred), 32 * std::abs(d));
    EXPECT_EQ(block16x16_sad(f.src(0), pred), 256 * std::abs(d));
    EXPECT_EQ(block16x16_sse(f.src(0), pred), 256 * d * d);
  }
  // 12-bit extremes: the sum of squares does not fit 32 bits and saturates.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      pred[y][x] = 0;
      f.src(0)[y][x] = 4095;
    }
  EXPECT_EQ(block16x16_sse(f.src(0), pred), 2147483647);
}

struct ChoiceCase {
  int mb_x, mb_y, slice_type, par_disable, plane_disable, inter_only;
  int cost[4]; // flat distortion (sum of |d|) per mode
  int expect_mode;
  double expect_best;
};

TEST(Intra16Choice, AllowedAndAvailableModes) {
  const ChoiceCase cases[] = {
      {0, 0, I_SLICE, 0, 0, 0, {1, 1, 9, 1}, 2, 9 * 256}, // no neighbours: DC only
      {1, 1, I_SLICE, 0, 0, 0, {5, 4, 9, 3}, 3, 3 * 256},
      {1, 1, I_SLICE, 0, 0, 0, {4, 4, 9, 4}, 0, 4 * 256}, // ties keep the lower mode
      {1, 1, P_SLICE, 1, 1, 0, {1, 1, 9, 1}, 2, 9 * 256}, // only DC left in a P slice
      {1, 1, I_SLICE, 1, 1, 1, {3, 1, 9, 2}, 1, 1 * 256}, // all four stay allowed in an I slice
      {1, 0, I_SLICE, 0, 0, 0, {1, 2, 9, 1}, 1, 2 * 256}, // top row: horizontal and DC
      {0, 1, I_SLICE, 0, 0, 0, {2, 1, 9, 1}, 0, 2 * 256}, // left column: vertical and DC
  };
  for (const ChoiceCase &k : cases) {
    test::MbFixture f;
    test::g_mb_x = k.mb_x;
    test::g_mb_y = k.mb_y;
    neighbour_position_routine = test::grid_neighbours;
    img->slice_type = k.slice_type;
    input->Intra16x16ParDisable = k.par_disable;
    input->Intra16x16PlaneDisable = k.plane_disable;
    input->IntraDisableInterOnly = k.inter_only;
    input->MDDistortion = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        f.src(0)[y][x] = 100;
        for (int m = 0; m < 4; ++m)
          img->pred16x16_by_mode[0][m][y][x] = imgpel(100 + k.cost[m]);
      }
    int mode = -1;
    EXPECT_EQ(select_intra16x16_mode(&f.mb, &mode), k.expect_best);
    EXPECT_EQ(mode, k.expect_mode);
    neighbour_position_routine = nullptr;
  }
}

} // namespace
} // namespace quelvo
