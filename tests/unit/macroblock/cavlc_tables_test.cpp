// Properties of the generated CAVLC code tables and coded_block_pattern mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitstream/cavlc_writers.h"
#include "cavlc_ref_decoder.h"

namespace quelvo {
namespace {

// Checks the CAVLC length and code arrays, and the coded block pattern mapping, by turning each
// length and value pair into a string of '0' and '1' characters. The codes of one table are
// gathered into a list and tested for their number and for being prefix free. A second check walks
// the text tables loaded by the reference reader and compares each code there with the array entry
// at the same indices. The two complement each other: the comparison finds wrong bits in listed
// entries, and the counts find entries beyond those listed.
std::string code_string(int len, int code) {
  std::string s;
  for (int i = len - 1; i >= 0; --i)
    s += ((code >> i) & 1) ? '1' : '0';
  return s;
}

// Each ordered pair is compared, so a shorter code is tested against a longer one whatever their
// order in the list. Duplicates fail as well, since equal strings are prefixes of each other. An
// empty string would be a prefix of everything, which is why the collectors below leave out
// entries of length 0.
bool prefix_free(const std::vector<std::string> &codes) {
  for (size_t i = 0; i < codes.size(); ++i)
    for (size_t j = 0; j < codes.size(); ++j)
      if (i != j && codes[j].compare(0, codes[i].size(), codes[i]) == 0)
        return false;
  return true;
}

// Collects the codes of one [4][17] coeff_token column.
std::vector<std::string> coeff_token_codes(const int len[4][17], const int code[4][17]) {
  // The first index is TrailingOnes and the second TotalCoeff. Length 0 marks a pair that has no
  // code.
  std::vector<std::string> v;
  for (int t1 = 0; t1 < 4; ++t1)
    for (int tc = 0; tc < 17; ++tc)
      if (len[t1][tc] > 0)
        v.push_back(code_string(len[t1][tc], code[t1][tc]));
  return v;
}

// The position in the row is the symbol, so the size of the result is the number of symbols that
// have a code.
std::vector<std::string> row_codes(const int *len, const int *code, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i)
    if (len[i] > 0)
      v.push_back(code_string(len[i], code[i]));
  return v;
}

TEST(CavlcTables, CoeffTokenEntryCountsAndPrefixFree) {
  // TrailingOnes is at most 3 and at most TotalCoeff, so TotalCoeff 0, 1 and 2 give 1 + 2 + 3
  // pairs and 3 to 16 give 14 * 4 = 56, together 62.
  const int expected_luma = 62;
  for (int c = 0; c < 3; ++c) {
    const auto codes = coeff_token_codes(coeff_token_len[c], coeff_token_code[c]);
    EXPECT_EQ(static_cast<int>(codes.size()), expected_luma) << "class " << c;
    EXPECT_TRUE(prefix_free(codes)) << "class " << c;
  }
  // The same count for blocks of 4, 8 and 16 coefficients: 6 + 2 * 4 = 14, 6 + 6 * 4 = 30 and 6 +
  // 14 * 4 = 62.
  const int expected_chroma[3] = {14, 30, 62};
  for (int f = 0; f < 3; ++f) {
    const auto codes = coeff_token_codes(coeff_token_chroma_dc_len[f], coeff_token_chroma_dc_code[f]);
    EXPECT_EQ(static_cast<int>(codes.size()), expected_chroma[f]) << "chroma format row " << f;
    EXPECT_TRUE(prefix_free(codes)) << "chroma format row " << f;
  }
}

TEST(CavlcTables, TotalZerosAndRunBeforeCountsAndPrefixFree) {
  int n4 = 0, n22 = 0, n24 = 0, nrb = 0;
  for (int r = 0; r < 15; ++r) {
    const auto c4 = row_codes(total_zeros_len[r], total_zeros_code[r], 16);
    n4 += static_cast<int>(c4.size());
    EXPECT_TRUE(prefix_free(c4)) << "4x4 row " << r;
    // Row r belongs to TotalCoeff r + 1, which leaves 15 - r free positions and so 16 - r possible
    // values. Row 0 has 16 codes, row 14 has 2.
    EXPECT_EQ(static_cast<int>(c4.size()), 16 - r) << "total_zeros 0 .. 15 - TotalCoeff";
    const auto c22 = row_codes(total_zeros_chroma_dc_len[0][r], total_zeros_chroma_dc_code[0][r], 16);
    const auto c24 = row_codes(total_zeros_chroma_dc_len[1][r], total_zeros_chroma_dc_code[1][r], 16);
    n22 += static_cast<int>(c22.size());
    n24 += static_cast<int>(c24.size());
    // An empty list counts as prefix free, so a chroma DC row without codes passes here; the
    // totals after the loop catch codes that are lacking.
    EXPECT_TRUE(prefix_free(c22));
    EXPECT_TRUE(prefix_free(c24));
    const auto crb = row_codes(run_before_len[r], run_before_code[r], 16);
    nrb += static_cast<int>(crb.size());
    EXPECT_TRUE(prefix_free(crb)) << "run_before row " << r;
    // Row 2 of the chroma DC tables repeats the 4x4 tables.
    for (int z = 0; z < 16; ++z) {
      EXPECT_EQ(total_zeros_chroma_dc_len[2][r][z], total_zeros_len[r][z]);
      EXPECT_EQ(total_zeros_chroma_dc_code[2][r][z], total_zeros_code[r][z]);
    }
  }
  // The totals are 16 + 15 + ... + 2 = 135 for 4x4, 4 + 3 + 2 = 9 for 2x2, and 8 + 7 + ... + 2 =
  // 35 for 2x4. For run_before, zerosLeft 1 to 6 give 2 + 3 + ... + 7 = 27 codes and the row for
  // more than 6 gives 15, together 42.
  EXPECT_EQ(n4, 135);
  EXPECT_EQ(n22, 9);
  EXPECT_EQ(n24, 35);
  EXPECT_EQ(nrb, 42);
}

// Every row of the text tables is present, with the same bits, in the generated tables.
TEST(CavlcTables, MatchTheTextTables) {
  const auto &t = test::CavlcTextTables::get();
  // Has to stop the test here, because the at() lookups below throw when the tables are empty.
  ASSERT_TRUE(t.loaded);
  // Pairs a text table name with its array index. The map value is (TotalCoeff, TrailingOnes)
  // while the arrays take TrailingOnes first, hence v.second before v.first.
  const std::pair<const char *, int> luma_tables[] = {{"nC0_1", 0}, {"nC2_3", 1}, {"nC4_7", 2}};
  for (auto [name, c] : luma_tables)
    for (const auto &[code, v] : t.coeff_token.at(name))
      EXPECT_EQ(code_string(coeff_token_len[c][v.second][v.first], coeff_token_code[c][v.second][v.first]),
                code)
          << name << " " << v.first << " " << v.second;
  // The third chroma row is held against the luma table nC0_1, not against a table of its own.
  const std::pair<const char *, int> chroma_tables[] = {{"nCm1", 0}, {"nCm2", 1}, {"nC0_1", 2}};
  for (auto [name, f] : chroma_tables)
    for (const auto &[code, v] : t.coeff_token.at(name))
      EXPECT_EQ(code_string(coeff_token_chroma_dc_len[f][v.second][v.first],
                            coeff_token_chroma_dc_code[f][v.second][v.first]),
                code);
  // The text tables number TotalCoeff from 1 and the arrays from 0, hence idx - 1.
  for (const auto &[idx, codes] : t.total_zeros.at("total_zeros_4x4"))
    for (const auto &[code, tz] : codes)
      EXPECT_EQ(code_string(total_zeros_len[idx - 1][tz], total_zeros_code[idx - 1][tz]), code);
  const std::pair<const char *, int> dc_tz[] = {{"total_zeros_2x2", 0}, {"total_zeros_2x4", 1}};
  for (auto [name, f] : dc_tz)
    for (const auto &[idx, codes] : t.total_zeros.at(name))
      for (const auto &[code, tz] : codes)
        EXPECT_EQ(code_string(total_zeros_chroma_dc_len[f][idx - 1][tz],
                              total_zeros_chroma_dc_code[f][idx - 1][tz]),
                  code);
  // Key 7 stands for every zerosLeft above 6 and so lands in row 6.
  for (const auto &[zl, codes] : t.run_before)
    for (const auto &[code, run] : codes)
      EXPECT_EQ(code_string(run_before_len[zl - 1][run], run_before_code[zl - 1][run]), code);
}

TEST(CavlcTables, SpotChecks) {
  // coeff_token (0, 0) with nC 0 is "1"; (3, 3) is "00011"; run_before 0 with zerosLeft 1 is "1".
  EXPECT_EQ(code_string(coeff_token_len[0][0][0], coeff_token_code[0][0][0]), "1");
  EXPECT_EQ(code_string(coeff_token_len[0][3][3], coeff_token_code[0][3][3]), "00011");
  EXPECT_EQ(code_string(coeff_token_len[1][0][0], coeff_token_code[1][0][0]), "11");
  EXPECT_EQ(code_string(coeff_token_len[2][0][0], coeff_token_code[2][0][0]), "1111");
  EXPECT_EQ(code_string(coeff_token_chroma_dc_len[0][0][0], coeff_token_chroma_dc_code[0][0][0]), "01");
  EXPECT_EQ(code_string(total_zeros_len[0][0], total_zeros_code[0][0]), "1");
  EXPECT_EQ(code_string(run_before_len[0][0], run_before_code[0][0]), "1");
  // A run of 14 is the longest with a code: runs are coded only when at least two of the 16
  // coefficients are nonzero.
  EXPECT_EQ(code_string(run_before_len[6][14], run_before_code[6][14]), "00000000001");
}

TEST(CavlcTables, CbpMappingIsAPermutation) {
  for (int col = 0; col < 2; ++col) {
    // Counts how often each codeNum occurs. With 48 patterns and 48 codeNums, a count of one
    // everywhere means that no two patterns share a code. The monochrome mapping has 16 patterns,
    // since it carries luma bits only.
    std::vector<int> seen(48, 0), seen_mono(16, 0);
    for (int v = 0; v < 48; ++v)
      ++seen[cbp_code_num_chroma[v][col]];
    for (int v = 0; v < 16; ++v)
      ++seen_mono[cbp_code_num_mono[v][col]];
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
    EXPECT_TRUE(std::all_of(seen_mono.begin(), seen_mono.end(), [](int n) { return n == 1; }));
  }
  EXPECT_EQ(cbp_code_num_chroma[47][0], 0); // intra cbp 47 is codeNum 0
  EXPECT_EQ(cbp_code_num_chroma[0][1], 0);  // inter cbp 0 is codeNum 0
  EXPECT_EQ(cbp_code_num_chroma[16][1], 1);
  EXPECT_EQ(cbp_code_num_mono[15][0], 0);
}

} // namespace
} // namespace quelvo
