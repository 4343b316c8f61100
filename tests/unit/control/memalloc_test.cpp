/*
 * Checks the multi-dimensional array helpers for shape, returned byte count, shifted index ranges
 * and behaviour on bad input. A get call stores the array through its first argument and returns
 * the bytes of its elements; the matching free call needs the same outer dimensions and offset
 * again.
 */
#include "control/memalloc.h"

#include <gtest/gtest.h>

namespace quelvo {
namespace {

// The count covers elements only, not pointer tables: 2 * 3 * 4 ints of 4 bytes make 96.
TEST(ArrayHelpers, ShapesAndByteCounts) {
  int **a2 = nullptr;
  EXPECT_EQ(get_mem2Dint(&a2, 1, 7), 28);
  for (int c = 0; c < 7; ++c)
    EXPECT_EQ(a2[0][c], 0);
  free_mem2Dint(a2);

  int ***a3 = nullptr;
  EXPECT_EQ(get_mem3Dint(&a3, 2, 3, 4), 96);
  // Each two-dimensional slice has its own contiguous block.
  EXPECT_EQ(&a3[0][2][3] - &a3[0][0][0], 11);
  EXPECT_EQ(&a3[1][2][3] - &a3[1][0][0], 11);
  a3[1][2][3] = 5;
  free_mem3Dint(a3, 2);

  short ******a6 = nullptr;
  EXPECT_EQ(get_mem6Dshort(&a6, 2, 1, 2, 1, 3, 2), 2 * 1 * 2 * 1 * 3 * 2 * 2);
  free_mem6Dshort(a6, 2, 1, 2, 1);

  imgpel *****p5 = nullptr;
  EXPECT_EQ(get_mem5Dpel(&p5, 1, 2, 3, 4, 5), 1 * 2 * 3 * 4 * 5 * 2);
  free_mem5Dpel(p5, 1, 2, 3);
}

TEST(ArrayHelpers, OffsetVariants) {
  double **d = nullptr;
  // Ten columns shifted by 4 are addressed as -4 to 5; 2 * 10 * 8 bytes make 160.
  EXPECT_EQ(get_mem2Ddb_offset(&d, 2, 10, 4), 160);
  d[1][-4] = 1.0;
  d[1][5] = 2.0;
  EXPECT_EQ(&d[1][5] - &d[1][-4], 9);
  EXPECT_EQ(&d[1][-4] - &d[0][-4], 10);
  free_mem2Ddb_offset(d, 4);

  int ***i3 = nullptr;
  // The offset applies to the middle index, which runs from -2 to 2.
  EXPECT_EQ(get_mem3Dint_offset(&i3, 2, 5, 3, 2), 2 * 5 * 3 * 4);
  i3[1][-2][0] = 1;
  i3[1][2][2] = 2;
  free_mem3Dint_offset(i3, 2, 5, 2);
}

TEST(ArrayHelpers, FieldViewsShareTheFrameSamples) {
  imgpel **frame = nullptr;
  get_mem2Dpel(&frame, 6, 4);
  imgpel **top = nullptr, **bot = nullptr;
  // Two tables of three row pointers each; no samples are copied.
  EXPECT_EQ(init_top_bot_planes(frame, 6, &top, &bot), static_cast<int64_t>(6 * sizeof(imgpel *)));
  EXPECT_EQ(top[2], frame[4]);
  EXPECT_EQ(bot[0], frame[1]);
  release_top_bot_planes(top, bot);
  free_mem2Dpel(frame);
}

TEST(ArrayHelpersDeathTest, FreeingAbsentArraysEndsWithCode100) {
  EXPECT_EXIT(free_mem2Dint(nullptr), testing::ExitedWithCode(100),
              "free_mem2Dint: trying to free unused memory");
  EXPECT_EXIT(free_mem3Dpel(nullptr, 2), testing::ExitedWithCode(100),
              "free_mem3Dpel: trying to free unused memory");
  // A missing slice inside an existing array is reported by the two-dimensional free.
  EXPECT_EXIT(
      {
        int ***a = nullptr;
        get_mem3Dint(&a, 2, 2, 2);
        free_mem2Dint(a[1]);
        a[1] = nullptr;
        free_mem3Dint(a, 2);
      },
      testing::ExitedWithCode(100), "free_mem2Dint: trying to free unused memory");
  EXPECT_EXIT(
      {
        int **a = nullptr;
        get_mem2Dint(&a, -1, 4);
      },
      testing::ExitedWithCode(100), "Could not allocate memory: get_mem2Dint: array2D");
}

} // namespace
} // namespace quelvo
