// CAVLC blocks written by writeCoeff4x4_CAVLC and read back with the independent reader.
#include "macroblock/cavlc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/cavlc_writers.h"
#include "cavlc_ref_decoder.h"
#include "macroblock/macroblock.h"
#include "mb_test_env.h"

namespace quelvo {
namespace {

using test::BitReader;
using test::MbTestEnv;

std::vector<int> padded(std::vector<int> v, int n) {
  v.resize(n, 0);
  return v;
}

const std::vector<std::vector<int>> kLumaLists = {
    {},
    {1},
    {0, 0, -1},
    {1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1}, // sixteen ones: no total_zeros
    {3, -2, 1, 1, -1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, // total_zeros 15
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},             // more than ten: suffix length starts at 1
    {1, 2, 4, 7, 13, 25, 49, 100, 0, 0, 1},           // every suffix-length step
    // each suffix-length threshold met exactly and passed by one, from suffix length 0
    {100, -49, 48, -25, 24, -13, 12, -7, 6, -4, 3, -2, 1, -1, 1},
    // the same from suffix length 1 (more than ten coefficients, fewer than three trailing ones)
    {-60, 49, -48, 25, -24, 13, -12, 7, -6, 4, -3, 2, 1},
    {-1, 0, 3, 0, 0, 8, 0, 0, 0, -16, 1, 0, 0, 1}, // level_prefix 14 and 15 codes
    {2063, -1, 0, 1},                              // largest level under level_prefix 15
    {3000, -9000, 20000, 1},                       // level_prefix 16 and 17 (high profiles)
    {0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 1},
    {4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
};

// Current macroblock 4 of a 3x2 picture: left neighbour 3, upper neighbour 1, both in the slice.
class CavlcBlock : public testing::Test {
protected:
  CavlcBlock() : env_(3, 2) {
    cur_ = env_.mb(4);
    cur_->mb_type = P16x16;
    find_mb_neighbours(cur_);
  }
  // Block (0, 0) sees block (3, 0) of macroblock 3 and block (0, 3) of macroblock 1.
  void set_neighbour_counts(int na, int nb, int row_offset = 0) {
    img->total_coeff_table[3][3][0 + row_offset] = na;
    img->total_coeff_table[1][0][3 + row_offset] = nb;
  }
  std::vector<int> read_back(int nc, int max_coeff, int partition = 0, size_t *consumed = nullptr) {
    BitReader r(env_.bits(partition));
    std::vector<int> out = test::read_cavlc_block(r, nc, max_coeff);
    if (consumed)
      *consumed = r.pos();
    EXPECT_TRUE(r.at_end()) << "bits left after the block";
    return out;
  }
  MbTestEnv env_;
  MacroblockRecord *cur_;
};

TEST_F(CavlcBlock, LumaRoundTripForEveryNcClass) {
  // (nA, nB) and the nC they give: classes 0, 1, 2, 3.
  const int counts[][3] = {{0, 0, 0}, {1, 0, 1}, {2, 3, 3}, {4, 3, 4}, {7, 7, 7}, {8, 9, 9}, {16, 16, 16}};
  for (const auto &list : kLumaLists) {
    for (const auto &c : counts) {
      MbTestEnv env(3, 2);
      MacroblockRecord *mb = env.mb(4);
      mb->mb_type = P16x16;
      find_mb_neighbours(mb);
      img->total_coeff_table[3][3][0] = c[0];
      img->total_coeff_table[1][0][3] = c[1];
      EXPECT_EQ(predict_total_coeff(mb, 0, 0, 0), c[2]);
      MbTestEnv::set_list(img->cofAC[0][0][0], img->cofAC[0][0][1], list);
      const int bits = writeCoeff4x4_CAVLC(mb, LUMA, 0, 0, 0);
      const std::string s = env.bits();
      EXPECT_EQ(bits, static_cast<int>(s.size()));
      EXPECT_EQ(mb->bit_counts[4], bits);
      BitReader r(s);
      EXPECT_EQ(test::read_cavlc_block(r, c[2], 16), padded(list, 16)) << "nC " << c[2];
      EXPECT_TRUE(r.at_end());
      int nonzero = 0;
      for (int v : list)
        nonzero += v != 0;
      EXPECT_EQ(img->total_coeff_table[4][0][0], nonzero);
    }
  }
}

TEST_F(CavlcBlock, InterBlocksGoToPartitionCIntraToB) {
  env_.slice()->max_part_nr = 3;
  input->PartitionMode = 1;
  MbTestEnv::set_list(img->cofAC[1][2][0], img->cofAC[1][2][1], {0, 1, -2});
  writeCoeff4x4_CAVLC(cur_, LUMA, 1, 2, 0);
  EXPECT_EQ(env_.bits(0), "");
  EXPECT_EQ(env_.bitstream(2)->has_data, 1);
  // Block (2, 1): neighbours inside the macroblock, both 0.
  EXPECT_EQ(read_back(0, 16, 2), padded({0, 1, -2}, 16));
  EXPECT_EQ(img->total_coeff_table[4][2][1], 2);
}

TEST_F(CavlcBlock, LevelEscapesRefusedOutsideHighProfiles) {
  input->ProfileIDC = 77;
  MbTestEnv::set_list(img->cofAC[0][0][0], img->cofAC[0][0][1], {3000});
  EXPECT_GE(writeCoeff4x4_CAVLC(cur_, LUMA, 0, 0, 0), kLevelNotCodable);
}

TEST_F(CavlcBlock, Intra16x16DcAndAc) {
  cur_->mb_type = I16MB;
  set_neighbour_counts(5, 1); // nC 3
  MbTestEnv::set_list(img->cofDC[0][0], img->cofDC[0][1], {9, 0, -3, 1, 0, 1});
  writeCoeff4x4_CAVLC(cur_, LUMA_INTRA16x16DC, 0, 0, 0);
  EXPECT_EQ(read_back(3, 16), padded({9, 0, -3, 1, 0, 1}, 16));
  // The DC count is not a count of block 0.
  EXPECT_EQ(img->total_coeff_table[4][0][0], 0);

  MbTestEnv env(3, 2);
  MacroblockRecord *mb = env.mb(4);
  mb->mb_type = I16MB;
  find_mb_neighbours(mb);
  img->total_coeff_table[3][3][0] = 2;
  img->total_coeff_table[1][0][3] = 2;
  const std::vector<int> ac = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}; // fifteen: no total_zeros
  MbTestEnv::set_list(img->cofAC[0][0][0], img->cofAC[0][0][1], ac);
  writeCoeff4x4_CAVLC(mb, LUMA_INTRA16x16AC, 0, 0, 0);
  BitReader r(env.bits());
  EXPECT_EQ(test::read_cavlc_block(r, 2, 15), padded(ac, 15));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(img->total_coeff_table[4][0][0], 2);
}

TEST(CavlcChroma, DcRoundTrip420And422) {
  struct Case {
    int fmt;
    std::vector<int> list;
  } cases[] = {{1, {1, 0, 0, -1}},
               {1, {5, 4, 3, 2}},
               {1, {0, 0, 0, 1}},
               {1, {}},
               {2, {1, 0, 0, 0, 0, 0, 0, -2}},
               {2, {1, 2, 3, 4, 5, 6, 7, 8}},
               {2, {0, 0, 0, 0, 0, 0, 0, 1}},
               {2, {-1, 1, 0, 0, 1}}};
  for (const Case &c : cases) {
    MbTestEnv env(2, 2, c.fmt);
    MacroblockRecord *mb = env.mb(3);
    mb->mb_type = I4MB;
    find_mb_neighbours(mb);
    MbTestEnv::set_list(img->cofDC[2][0], img->cofDC[2][1], c.list);
    const int bits = writeCoeff4x4_CAVLC(mb, CHROMA_DC, 0, 0, 1);
    EXPECT_EQ(mb->bit_counts[5], bits);
    BitReader r(env.bits());
    const int max = c.fmt == 1 ? 4 : 8;
    EXPECT_EQ(test::read_cavlc_block(r, c.fmt == 1 ? -1 : -2, max), padded(c.list, max))
        << "format " << c.fmt;
    EXPECT_TRUE(r.at_end());
  }
}

TEST(CavlcChroma, AcPredictsFromChromaNeighbours) {
  for (int fmt : {1, 2}) {
    MbTestEnv env(3, 2, fmt);
    MacroblockRecord *mb = env.mb(4);
    mb->mb_type = P16x16;
    find_mb_neighbours(mb);
    // Cr (k = 1) block column 1, row 1: left is column 0 of the same macroblock, upper is row 0.
    img->total_coeff_table[4][2][4] = 6; // Cr column 0 row 0 (not a neighbour)
    img->total_coeff_table[4][2][5] = 4; // Cr column 0 row 1
    img->total_coeff_table[4][3][4] = 9; // Cr column 1 row 0
    EXPECT_EQ(predict_total_coeff_chroma(mb, 3, 5), (4 + 9 + 1) >> 1);
    // Cb column 0 row 0: left is Cb column 1 of macroblock 3, upper is the bottom Cb row of macroblock 1.
    const int bottom = fmt == 1 ? 1 : 3;
    img->total_coeff_table[3][1][4] = 3;
    img->total_coeff_table[1][0][4 + bottom] = 1;
    EXPECT_EQ(predict_total_coeff_chroma(mb, 0, 4), 2);

    const std::vector<int> list = {0, 2, -1, 0, 1};
    MbTestEnv::set_list(img->cofAC[5][3][0], img->cofAC[5][3][1], list);
    writeCoeff4x4_CAVLC(mb, CHROMA_AC, 5, 3, 16 * 3 + 5);
    BitReader r(env.bits());
    EXPECT_EQ(test::read_cavlc_block(r, 7, 15), padded(list, 15));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(img->total_coeff_table[4][3][5], 3);
  }
}

TEST(CavlcNc, NeighboursOfOtherSlicesDoNotCount) {
  MbTestEnv env(3, 2);
  for (int a = 0; a < 6; ++a)
    env.mb(a)->slice_number = a < 4 ? 0 : 1;
  MacroblockRecord *mb = env.mb(4);
  mb->mb_type = P16x16;
  find_mb_neighbours(mb);
  img->total_coeff_table[3][3][0] = 12;
  img->total_coeff_table[1][0][3] = 12;
  EXPECT_EQ(predict_total_coeff(mb, 0, 0, 0), 0);
  MbTestEnv::set_list(img->cofAC[0][0][0], img->cofAC[0][0][1], {});
  writeCoeff4x4_CAVLC(mb, LUMA, 0, 0, 0);
  EXPECT_EQ(env.bits(), "1");
}

TEST(CavlcNc, OnlyOneNeighbourAvailable) {
  MbTestEnv env(3, 2);
  MacroblockRecord *mb = env.mb(3); // first column: no left neighbour
  find_mb_neighbours(mb);
  img->total_coeff_table[0][0][3] = 5;
  EXPECT_EQ(predict_total_coeff(mb, 0, 0, 0), 5);
  // 4:4:4 planes use their own rows.
  img->total_coeff_table[0][0][3 + 4] = 7;
  img->total_coeff_table[0][0][3 + 8] = 9;
  EXPECT_EQ(predict_total_coeff(mb, 3, 0, 0), 7);
  EXPECT_EQ(predict_total_coeff(mb, 8, 0, 0), 9);
}

TEST(CavlcNc, ConstrainedIntraWithPartitionsCountsInterNeighboursAsZero) {
  MbTestEnv env(3, 2);
  input->UseConstrainedIntraPred = 1;
  input->PartitionMode = 1;
  env.slice()->max_part_nr = 3;
  MacroblockRecord *mb = env.mb(4);
  mb->mb_type = I4MB;
  find_mb_neighbours(mb);
  img->total_coeff_table[3][3][0] = 10;
  img->total_coeff_table[1][0][3] = 4;
  env.intra_block_[3] = 0;
  EXPECT_EQ(predict_total_coeff(mb, 0, 0, 0), (0 + 4 + 1) >> 1);
  // Without partitions the inter neighbour counts with its coefficients.
  env.slice()->max_part_nr = 1;
  EXPECT_EQ(predict_total_coeff(mb, 0, 0, 0), (10 + 4 + 1) >> 1);
  // An inter block is not affected.
  env.slice()->max_part_nr = 3;
  mb->mb_type = P16x16;
  EXPECT_EQ(predict_total_coeff(mb, 0, 0, 0), (10 + 4 + 1) >> 1);
}

TEST(CavlcDeath, InvalidBlockTypeOrKind) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  MbTestEnv env(1, 1);
  EXPECT_EXIT(writeCoeff4x4_CAVLC(env.mb(0), 11, 0, 0, 0), testing::ExitedWithCode(600 & 255),
              "writeCoeff4x4_CAVLC: Invalid block type");
  EXPECT_EXIT(predict_total_coeff(env.mb(0), 1, 0, 0), testing::ExitedWithCode(600 & 255),
              "writeCoeff4x4_CAVLC: Invalid block type");
}

} // namespace
} // namespace quelvo
