/*
 * Checks the constant CABAC tables in three ways: against data files read by read_rows(), against
 * a few literal entries, and against properties that must hold between entries, such as ordering
 * and repeated rows. The file-based tests also check row counts, because a file that cannot be
 * opened yields no rows and its comparison loops would otherwise pass without comparing anything.
 */
#include "cabac/cabac_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo {
namespace {

// Splits lines at whitespace and skips empty lines, # comments and the ctxIdx heading. A word that
// starts with neither a digit nor a minus sign becomes -999, which lets callers recognize rows of
// text.
std::vector<std::vector<int>> read_rows(const std::string &file) {
  std::ifstream in(std::string(QUELVO_TEST_DATA_DIR) + "/" + file);
  std::vector<std::vector<int>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("ctxIdx", 0) == 0)
      continue;
    std::istringstream ls(line);
    std::vector<int> row;
    std::string word;
    while (ls >> word)
      row.push_back(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' ? std::stoi(word)
                                                                                        : -999);
    rows.push_back(row);
  }
  return rows;
}

TEST(CabacTables, Sizes) {
  EXPECT_EQ(sizeof(cabac_init_mn) / sizeof(cabac_init_mn[0]), 1024u);
  EXPECT_EQ(sizeof(rangeTabLPS) / sizeof(rangeTabLPS[0]), 64u);
  // The byte size is compared directly, so this requires 64 entries of one byte.
  EXPECT_EQ(sizeof(transIdxLPS), 64u);
  EXPECT_EQ(sizeof(transIdxMPS), 64u);
  EXPECT_EQ(sizeof(sig8x8_ctx_inc[0]), 63u);
  EXPECT_EQ(sizeof(sig8x8_ctx_inc[1]), 63u);
  EXPECT_EQ(sizeof(last8x8_ctx_inc), 63u);
}

TEST(CabacTables, InitValuesMatchTheData) {
  const auto rows = read_rows("cabac_init_mn.tsv");
  ASSERT_EQ(rows.size(), 1024u) << "table data not found at " << QUELVO_TEST_DATA_DIR;
  for (const auto &r : rows) {
    // A row is the ctxIdx followed by an (m, n) pair for each of the four models, so model 2 is
    // found in columns 5 and 6.
    ASSERT_EQ(r.size(), 9u);
    for (int model = 0; model < 4; ++model) {
      EXPECT_EQ(cabac_init_mn[r[0]][model][0], r[1 + 2 * model]) << "ctxIdx " << r[0];
      EXPECT_EQ(cabac_init_mn[r[0]][model][1], r[2 + 2 * model]) << "ctxIdx " << r[0];
    }
  }
}

TEST(CabacTables, InitValuesSpotChecks) {
  struct Case {
    int ctx, model, m, n;
  };
  // Entries of the standard's Tables 9-12 to 9-33.
  const Case cases[] = {{0, 0, 20, -15},  {10, 0, 7, 51},    {11, 1, 23, 33},    {11, 3, 29, 16},
                        {60, 0, 0, 41},   {70, 0, 0, 11},    {105, 0, -7, 93},   {227, 0, -3, 71},
                        {399, 0, 31, 21}, {1012, 0, -3, 70}, {1023, 3, -30, 127}};
  for (const Case &c : cases) {
    EXPECT_EQ(cabac_init_mn[c.ctx][c.model][0], c.m) << c.ctx;
    EXPECT_EQ(cabac_init_mn[c.ctx][c.model][1], c.n) << c.ctx;
  }
}

TEST(CabacTables, SecondAndThirdComponentCategoriesRepeatLuma) {
  // The context sets give the Cb and Cr categories the initial values of the luma rows; the standard's
  // own rows for them must hold exactly those values.
  struct Range {
    int chroma, luma, count;
  };
  // The first entry, for example, compares contexts 460 to 471 with 85 to 96, for both m and n in
  // the four models.
  const Range ranges[] = {{460, 85, 12},  {472, 85, 12},  {1016, 1012, 4}, {1020, 1012, 4}, {484, 105, 44},
                          {528, 105, 44}, {660, 402, 15}, {718, 402, 15},  {776, 277, 44},  {820, 277, 44},
                          {675, 436, 15}, {733, 436, 15}, {572, 166, 44},  {616, 166, 44},  {690, 417, 9},
                          {748, 417, 9},  {864, 338, 44}, {908, 338, 44},  {699, 451, 9},   {757, 451, 9},
                          {952, 227, 30}, {982, 227, 30}, {708, 426, 10},  {766, 426, 10}};
  for (const Range &r : ranges)
    for (int i = 0; i < r.count; ++i)
      for (int model = 0; model < 4; ++model)
        for (int k = 0; k < 2; ++k)
          EXPECT_EQ(cabac_init_mn[r.chroma + i][model][k], cabac_init_mn[r.luma + i][model][k])
              << r.chroma + i;
  // B-slice intra-suffix bins share the P-slice contexts 18-20: their values agree with 33-35.
  for (int i = 0; i < 3; ++i)
    for (int model = 1; model < 4; ++model)
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(cabac_init_mn[33 + i][model][k], cabac_init_mn[18 + i][model][k]);
}

TEST(CabacTables, EngineTablesMatchTheData) {
  const auto rows = read_rows("cabac_engine.txt");
  int lps_rows = 0;
  for (const auto &r : rows) {
    // Skips rows that begin with a word; the rest hold a state and its four LPS ranges.
    if (r[0] == -999) {
      continue;
    }
    ASSERT_EQ(r.size(), 5u);
    for (int q = 0; q < 4; ++q)
      EXPECT_EQ(rangeTabLPS[r[0]][q], r[1 + q]);
    ++lps_rows;
  }
  // Catches missing rows as well as a missing file, for which the loop body does not run.
  EXPECT_EQ(lps_rows, 64);
}

TEST(CabacTables, EngineTableProperties) {
  EXPECT_EQ(rangeTabLPS[0][0], 128);
  EXPECT_EQ(rangeTabLPS[0][3], 240);
  EXPECT_EQ(rangeTabLPS[63][0], 2);
  for (int s = 0; s < 64; ++s) {
    // The LPS range must not shrink as the range column grows, nor grow as the state rises and the
    // LPS becomes less likely.
    for (int q = 1; q < 4; ++q)
      EXPECT_GE(rangeTabLPS[s][q], rangeTabLPS[s][q - 1]);
    if (s > 0) {
      for (int q = 0; q < 4; ++q)
        EXPECT_LE(rangeTabLPS[s][q], rangeTabLPS[s - 1][q]);
    }
    // An MPS moves the state up by one until 62; states 62 and 63 stay where they are.
    EXPECT_EQ(transIdxMPS[s], s < 62 ? s + 1 : s);
    EXPECT_LE(transIdxLPS[s], s == 63 ? 63 : s);
  }
  for (int i = 0; i < 63; ++i) {
    // These increments are added to the first context of a block, so the limits keep them inside
    // the 15 significance and 9 last contexts that an 8x8 category has, such as 402 to 416 and 451
    // to 459.
    EXPECT_LE(sig8x8_ctx_inc[0][i], 14);
    EXPECT_LE(sig8x8_ctx_inc[1][i], 14);
    EXPECT_LE(last8x8_ctx_inc[i], 8);
    if (i > 0) {
      EXPECT_GE(last8x8_ctx_inc[i], last8x8_ctx_inc[i - 1]);
    }
  }
}

} // namespace
} // namespace quelvo
