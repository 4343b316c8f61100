// Rounding-offset tables and the offset-file reader.
#include "macroblock/rounding.h"

#include <gtest/gtest.h>

#include <string>

#include "mb_fixture.h"

namespace quelvo {
namespace {

using test::MbFixture;

// Builds one line of offset-file text with the same value repeated, so item("X", 2, 7) gives "X =
// 7 7" and a newline. The count is not checked against the name, which lets the death test below
// write a list one value short.
std::string item(const char *name, int count, int value) {
  std::string s = std::string(name) + " =";
  for (int k = 0; k < count; ++k)
    s += " " + std::to_string(value);
  return s + "\n";
}

TEST(Rounding, DefaultOffsetsBySliceFamily) {
  struct Case {
    int slice_type, plane, intra, qp, expect;
  };
  const Case cases[] = {{I_SLICE, 0, 1, 28, 682 << 8},  {I_SLICE, 0, 1, 0, 682 << 4},
                        {I_SLICE, 2, 1, 51, 682 << 12}, {P_SLICE, 0, 1, 28, 342 << 8},
                        {P_SLICE, 0, 0, 28, 342 << 8},  {SP_SLICE, 1, 0, 6, 342 << 5},
                        {B_SLICE, 2, 0, 28, 342 << 8},  {SI_SLICE, 0, 1, 12, 682 << 6}};
  for (const Case &k : cases) {
    MbFixture f;
    img->slice_type = k.slice_type;
    build_level_offset_4x4();
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(round_offset_4x4[k.plane][k.intra][k.qp][y][x], k.expect);
    // The current-table pointer is compared with plane 0 even in the cases that check another
    // plane.
    EXPECT_EQ(cur_round_offset_4x4[k.intra][k.qp][3][3], round_offset_4x4[0][k.intra][k.qp][3][3]);
  }
}

TEST(Rounding, QpCountFollowsTheBitDepth) {
  struct Case {
    int luma, chroma, expect;
  };
  // The larger of the two depths decides: 52 plus 6 for each bit above 8, so 8 and 12 bits give 52
  // + 24 = 76.
  const Case cases[] = {{8, 8, 52}, {10, 10, 64}, {8, 12, 76}};
  for (const Case &k : cases) {
    MbFixture f;
    input->BitDepthLuma = k.luma;
    input->BitDepthChroma = k.chroma;
    // The tables are made again after the depths change, because the count checked below has to
    // come from the new depths.
    release_rounding_offset_tables();
    create_rounding_offset_tables();
    EXPECT_EQ(rounding_qp_count, k.expect);
  }
}

TEST(Rounding, FileListsReplaceTheDefaults) {
  MbFixture f;
  const std::string text =
      "# offsets\n" + item("INTRA4X4_LUMA_INTRA", 16, 100) + item("INTER8X8_LUMA_INTERP", 64, 7);
  read_offset_items(text.c_str());
  EXPECT_EQ(offset_input_read_4x4[0], 1);
  EXPECT_EQ(offset_input_read_8x8[3], 1);
  input->OffsetMatrixPresentFlag = 1;
  load_rounding_offset_lists();
  img->slice_type = I_SLICE;
  build_level_offset_4x4();
  EXPECT_EQ(round_offset_4x4[0][1][28][2][1], 100 << 8);
  // Without the file this entry would be 682 << 8.
  EXPECT_EQ(round_offset_4x4[1][1][28][2][1], 0); // lists absent from the file do not round
  img->slice_type = P_SLICE;
  build_level_offset_8x8();
  EXPECT_EQ(round_offset_8x8[0][0][12][7][7], 7 << 7); // 8x8: one bit above the 4x4 shift
  EXPECT_EQ(round_offset_8x8[0][1][12][7][7], 0);
  EXPECT_EQ(input->OffsetMatrixPresentFlag, 1);
}

TEST(Rounding, SetsPerQpUnlessFixed) {
  for (int fixed : {0, 1}) {
    MbFixture f;
    input->AdaptRoundingFixed = fixed;
    release_rounding_offset_tables();
    create_rounding_offset_tables();
    load_rounding_offset_lists();
    // The write comes after the lists are loaded and before the level offsets are built from them.
    // Entry 5 is row 1, column 1 of the 4x4 block (1 * 4 + 1), the position read below.
    offset_lists_4x4(rounding_set_of_qp(30), 0)[5] = 1000;
    img->slice_type = I_SLICE;
    build_level_offset_4x4();
    EXPECT_EQ(round_offset_4x4[0][1][30][1][1], 1000 << 9);
    // With fixed rounding, QP 31 shares the set changed through QP 30; otherwise it has its own
    // and keeps 682. Both QPs shift by 4 + 5 = 9.
    EXPECT_EQ(round_offset_4x4[0][1][31][1][1], (fixed ? 1000 : 682) << 9);
  }
}

TEST(Rounding, WeightsBySliceFamilyAndReference) {
  MbFixture f;
  // The first index tells reference pictures (1) from the others (0), the second is the slice
  // family; SP slices read the P entry.
  input->AdaptRndWFactor[1][2] = 11;
  input->AdaptRndWFactor[0][0] = 22;
  input->AdaptRndCrWFactor[1][1] = 33;
  struct Case {
    int slice_type, ref, luma, chroma;
  };
  const Case cases[] = {{I_SLICE, 1, 11, 0}, {SP_SLICE, 0, 22, 0}, {B_SLICE, 1, 0, 33}};
  for (const Case &k : cases) {
    img->slice_type = k.slice_type;
    img->nal_reference_idc = k.ref;
    build_level_offset_4x4();
    EXPECT_EQ(adapt_rnd_weight, k.luma);
    EXPECT_EQ(adapt_rnd_weight_cr, k.chroma);
  }
}

TEST(RoundingDeathTest, BadItemsEndTheRunWithCode300) {
  struct Case {
    std::string text;
    const char *message;
  };
  // Names are case-sensitive. In the third case the list is one value short, so the next item's
  // name is read as the sixteenth value.
  const Case cases[] = {
      {item("intra4x4_luma_intra", 16, 1), "Parameter Name 'intra4x4_luma_intra' not recognized"},
      {"INTRA4X4_LUMA_INTRA 5 5\n", "'=' expected as the second token"},
      {item("INTRA4X4_LUMA_INTRA", 15, 1) + item("INTER4X4_LUMA_INTERB", 16, 1),
       "Expected numerical value for Parameter of INTRA4X4_LUMA_INTRA, found 'INTER4X4_LUMA_INTERB'"},
      {item("INTRA4X4_LUMA_INTRA", 16, 4096), "Value 4096 of INTRA4X4_LUMA_INTRA out of range"},
      {item("INTRA8X8_CHROMAV_INTERB", 64, -1), "Value -1 of INTRA8X8_CHROMAV_INTERB out of range"},
  };
  for (const Case &k : cases) {
    EXPECT_EXIT(
        {
          MbFixture f;
          read_offset_items(k.text.c_str());
        },
        testing::ExitedWithCode(300 & 255), k.message);
  }
}

} // namespace
} // namespace quelvo
