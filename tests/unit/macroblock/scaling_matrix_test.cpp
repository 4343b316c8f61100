// Scaling-matrix file, checks and level-scale tables.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../bitstream/test_support.h"
#include "bitstream/parset.h"
#include "configfile.h"
#include "global.h"
#include "macroblock/scaling_matrix.h"

namespace quelvo {
namespace {

// These tests push quantiser weights from a text file through parsing, range checks, parameter-set
// writing and table building, then read the results from global state. Each case first sets the
// file and the list flags in the global input, then calls build() or a single stage of it. The
// tables must be read after the lists are fixed, so the order inside build() matters. Because
// everything is global, SetUp starts from a reset state and TearDown drops the parameter sets and
// tables.
class ScalingMatrixTest : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    test::reset_bitstream_state();
    // Set after the reset, which would otherwise undo it. Profile 100 is High, which permits
    // scaling matrices and the 8x8 transform.
    input->ProfileIDC = 100;
    input->Transform8x8Mode = 1;
    dir = test::scratch_dir("qmatrix");
  }
  void TearDown() override {
    discard_parameter_sets();
    release_level_scale_tables();
  }
  // The temporary stream closes at the end of its statement, so the text is on disk before
  // anything reads it. A second call in the same test replaces the file.
  void matrix_file(const std::string &text) {
    std::string path = dir + "/q.cfg";
    std::ofstream(path) << text;
    snprintf(input->QmatrixFile, kConfigStringSize, "%s", path.c_str());
    input->ScalingMatrixPresentFlag = 1;
  }
  // Reads the file, builds and writes the parameter sets (which fix the lists the decoder sees), then the
  // tables.
  void build() {
    setup_scaling_matrices();
    test::derive_padding();
    setup_parameter_sets();
    // The bytes written are never inspected and the second call reuses the buffer; the calls
    // matter for their effect on the lists.
    static uint8_t rbsp[MAXRBSPSIZE];
    put_sps_rbsp(active_sps, rbsp);
    put_pps_rbsp(current_pps, rbsp);
    build_level_scale_4x4();
    build_level_scale_8x8();
  }
  // The caller must pass the full list length, 16 for a 4x4 name or 64 for an 8x8 one, since a
  // shorter item is a parse error.
  static std::string item(const char *name, int n, int value) {
    std::string s = std::string(name) + " =";
    for (int i = 0; i < n; ++i)
      s += " " + std::to_string(value);
    return s + "\n";
  }
};

// A missing file or row gives an empty vector, which the caller's size assertion catches before
// indexing it.
std::vector<int> table_row(const char *name) {
  std::ifstream in(std::string(QUELVO_TEST_DATA_DIR) + "/scans_and_matrices.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == name) {
      std::vector<int> v;
      int x;
      while (words >> x)
        v.push_back(x);
      return v;
    }
  }
  return {};
}

TEST(ScalingTables, ScansArePermutationsAndDefaultsMatchTheirScanOrder) {
  const struct {
    const int16_t *scan;
    int n;
    const int16_t *raster;
    const char *zigzag_row;
  } cases[] = {{kZigzag4x4, 16, kDefault4x4Intra, "Default_4x4_Intra_zigzag_order"},
               {kZigzag4x4, 16, kDefault4x4Inter, "Default_4x4_Inter_zigzag_order"},
               {kZigzag8x8, 64, kDefault8x8Intra, "Default_8x8_Intra_zigzag_order"},
               {kZigzag8x8, 64, kDefault8x8Inter, "Default_8x8_Inter_zigzag_order"}};
  for (const auto &c : cases) {
    // With n entries, all below n and none repeated, every position is hit exactly once, so the
    // scan is a permutation.
    std::vector<bool> seen(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
      ASSERT_LT(c.scan[i], c.n);
      EXPECT_FALSE(seen[static_cast<size_t>(c.scan[i])]);
      seen[static_cast<size_t>(c.scan[i])] = true;
    }
    std::vector<int> zz = table_row(c.zigzag_row);
    ASSERT_EQ(zz.size(), static_cast<size_t>(c.n));
    // Reading the raster table through the scan must give the row's zigzag order.
    for (int i = 0; i < c.n; ++i)
      EXPECT_EQ(c.raster[c.scan[i]], zz[static_cast<size_t>(i)]) << c.zigzag_row << " " << i;
  }
  EXPECT_EQ(kDefault4x4Intra[0], 6);
  EXPECT_EQ(kDefault8x8Inter[63], 35);
}

TEST_F(ScalingMatrixTest, FlatSixteenEqualsNoList) {
  build();
  // Local copies are needed because the second build() overwrites the global tables. The second
  // index is 1 for intra and 0 for inter.
  int q4[3][2][6][4][4], d4[3][2][6][4][4], q8[3][2][6][8][8], d8[3][2][6][8][8];
  memcpy(q4, quant_scale_4x4, sizeof q4);
  memcpy(d4, dequant_scale_4x4, sizeof d4);
  memcpy(q8, quant_scale_8x8, sizeof q8);
  memcpy(d8, dequant_scale_8x8, sizeof d8);
  EXPECT_EQ(d4[0][1][0][0][0], 10 * 16);
  // A flat weight of 16 cancels out of the quantiser scale, leaving the base factor, while the
  // dequantiser scale above keeps it as a multiplier.
  EXPECT_EQ(q4[0][1][0][1][1], 5243);
  discard_parameter_sets();
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += item(matrix_names_4x4[i], 16, 16);
  for (int i = 0; i < 6; ++i)
    text += item(matrix_names_8x8[i], 64, 16);
  matrix_file(text);
  // Must follow matrix_file(), which sets this flag to 1.
  input->ScalingMatrixPresentFlag = 3;
  input->ScalingListPresentFlag0 = 1;
  input->ScalingListPresentFlag3 = 2;
  input->ScalingListPresentFlag6 = 3;
  input->ScalingListPresentFlag7 = 1;
  build();
  EXPECT_EQ(memcmp(q4, quant_scale_4x4, sizeof q4), 0);
  EXPECT_EQ(memcmp(d4, dequant_scale_4x4, sizeof d4), 0);
  // Only component 0 is compared for 8x8, as no chroma 8x8 list flag is set here.
  EXPECT_EQ(memcmp(q8[0], quant_scale_8x8[0], sizeof q8[0]), 0);
  EXPECT_EQ(memcmp(d8[0], dequant_scale_8x8[0], sizeof d8[0]), 0);
}

TEST_F(ScalingMatrixTest, FirstValueZeroIsRefusedForTheDefault) {
  std::string text = "INTRA4X4_LUMA = 0";
  for (int i = 1; i < 16; ++i)
    text += " 20";
  matrix_file(text + "\n");
  input->ScalingListPresentFlag0 = 1;
  // The warning goes to standard output, so capture has to start before build().
  testing::internal::CaptureStdout();
  build();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("INTRA4X4_LUMA value exceed range. (Value must be 1 to 255)\nSetting default values for this "
               "matrix."),
      std::string::npos)
      << out;
  // One bad value discards the whole list: the fifteen valid 20s are replaced too.
  EXPECT_EQ(memcmp(qmatrix_input_4x4[0], kDefault4x4Intra, sizeof kDefault4x4Intra), 0);
  EXPECT_EQ(dequant_scale_4x4[0][1][0][0][0], kDefault4x4Intra[0] * 10);
}

TEST_F(ScalingMatrixTest, ValuesAreCheckedBeforeNarrowing) {
  // 65537 would narrow to 1 in a 16-bit list.
  std::string text = "INTER4X4_LUMA = 65537";
  for (int i = 1; i < 16; ++i)
    text += " 20";
  matrix_file(text + "\n");
  input->ScalingListPresentFlag3 = 1;
  testing::internal::CaptureStdout();
  build();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INTER4X4_LUMA value exceed range."), std::string::npos) << out;
  // Slot 3 is the inter luma list. A check made after narrowing would see an acceptable 1 and keep
  // the file's values, failing here.
  EXPECT_EQ(memcmp(qmatrix_input_4x4[3], kDefault4x4Inter, sizeof kDefault4x4Inter), 0);
}

TEST_F(ScalingMatrixTest, MissingListTakesItsDefault) {
  matrix_file(item("INTRA4X4_LUMA", 16, 20));
  // Asks for a list the file does not define, which warns and carries on.
  input->ScalingListPresentFlag7 = 1;
  testing::internal::CaptureStdout();
  build();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INTER8X8_LUMA matrix definition not found. Setting default values."),
            std::string::npos);
}

TEST_F(ScalingMatrixTest, AbsentChromaListFallsBackToLuma) {
  std::string text = "INTRA4X4_LUMA =";
  for (int i = 0; i < 16; ++i)
    text += " " + std::to_string(10 + i);
  matrix_file(text + "\n");
  input->ScalingListPresentFlag0 = 1;
  input->ScalingListPresentFlag1 = 0;
  build();
  // Intra Cb and Cr, components 1 and 2, inherit the luma list, so their tables must match it byte
  // for byte.
  EXPECT_EQ(memcmp(quant_scale_4x4[1][1], quant_scale_4x4[0][1], sizeof quant_scale_4x4[0][1]), 0);
  EXPECT_EQ(memcmp(dequant_scale_4x4[2][1], dequant_scale_4x4[0][1], sizeof dequant_scale_4x4[0][1]), 0);
  EXPECT_EQ(dequant_scale_4x4[0][1][0][3][3], 25 * 16); // weight 25 x v = 16 (both odd)
  // The weights run from 10 to 25, so the second is 11; 129056 / 11 truncates to 11732.
  EXPECT_EQ(quant_scale_4x4[0][1][0][0][1], 8066 * 16 / 11);
  // Inter lists are absent: the inter defaults.
  EXPECT_EQ(dequant_scale_4x4[0][0][0][0][0], kDefault4x4Inter[0] * 10);
}

TEST_F(ScalingMatrixTest, ChromaEightByEightListsIn444) {
  // Profile 244 with 4:4:4 sampling is what brings the chroma 8x8 lists into use.
  input->ProfileIDC = 244;
  input->YUVFormat = 3;
  std::string text = item("INTRA8X8_LUMA", 64, 30) + item("INTRA8X8_CHROMAV", 64, 40);
  matrix_file(text);
  // Flags 0 to 5 belong to the 4x4 lists and the 8x8 ones follow, so slot 4, intra Cr, is flag 10.
  input->ScalingListPresentFlag6 = 1;
  input->ScalingListPresentFlag10 = 1;
  build();
  EXPECT_EQ(dequant_scale_8x8[0][1][0][0][0], 30 * 20);
  EXPECT_EQ(dequant_scale_8x8[1][1][0][0][0], 30 * 20); // Cb absent: luma
  EXPECT_EQ(dequant_scale_8x8[2][1][0][0][0], 40 * 20);
  // Inter luma is absent as well, so Cb's fallback ends at the inter default.
  EXPECT_EQ(dequant_scale_8x8[1][0][0][0][0], kDefault8x8Inter[0] * 20);
}

TEST_F(ScalingMatrixTest, QpTablesCoverTheDeeperComponent) {
  input->BitDepthLuma = 8;
  input->BitDepthChroma = 12;
  create_level_scale_tables();
  // The 12-bit chroma decides the size: 52 + 6 * (12 - 8) = 76 entries, so 75 is the last index,
  // with 75 / 6 = 12 and 75 % 6 = 3.
  EXPECT_EQ(qp_matrix_size, 6 * 12 + 4);
  EXPECT_EQ(qp_per_matrix[75], 12);
  EXPECT_EQ(qp_mod_matrix[75], 3);
}

TEST_F(ScalingMatrixTest, UnreadableFileProceedsWithDefaults) {
  // The path is set directly because matrix_file() would create the file. Unlike a malformed file,
  // an unreadable one does not end the process.
  snprintf(input->QmatrixFile, kConfigStringSize, "/nonexistent/q.cfg");
  input->ScalingMatrixPresentFlag = 1;
  input->ScalingListPresentFlag0 = 1;
  testing::internal::CaptureStdout();
  setup_scaling_matrices();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("\nError: Cannot open configuration file /nonexistent/q.cfg.\nProceeding with default values "
               "for all matrices."),
      std::string::npos)
      << out;
}

// The message is a regular expression searched for in the child's standard error; the name only
// labels failures.
struct ParseError {
  const char *name;
  std::string text;
  const char *message;
};

class MatrixParseErrors : public ScalingMatrixTest, public ::testing::WithParamInterface<int> {};

std::vector<ParseError> parse_errors() {
  std::string many;
  for (int i = 0; i < 63; ++i) // 63 items of 18 tokens: 1134 tokens
    many += "INTRA4X4_LUMA = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  // One value short, so the parser meets the next item's name where it expects the sixteenth
  // number.
  std::string fifteen = "INTRA4X4_LUMA =";
  for (int i = 0; i < 15; ++i)
    fifteen += " 7";
  return {
      {"lower_case", "intra4x4_luma = 1\n", "Parameter Name 'intra4x4_luma' not recognized"},
      {"no_equals", "INTRA4X4_LUMA 1 2\n", "'=' expected as the second token in each item"},
      {"name_at_end", "INTRA4X4_LUMA", "'=' expected"},
      {"fifteen_then_name", fifteen + "\n" + "INTER4X4_LUMA = 1\n",
       "Expected numerical value for Parameter of INTRA4X4_LUMA, found 'INTER4X4_LUMA'"},
      {"cut_short", "INTRA8X8_LUMA = 1 2 3\n", "the file ends after 3 of the 64 values of INTRA8X8_LUMA"},
      {"too_many_tokens", many, "more than 1000 tokens"},
      {"not_a_number", "INTRA4X4_LUMA = 1 2x\n", "found '2x'"},
  };
}

TEST_P(MatrixParseErrors, RefusedWithCode300) {
  // Copied by value because the vector is a temporary that dies with this statement; a reference
  // would dangle.
  const ParseError e = parse_errors()[static_cast<size_t>(GetParam())];
  matrix_file(e.text);
  // The exit runs in a child process, and POSIX keeps only the low eight bits of the status, so
  // 300 arrives as 44.
  EXPECT_EXIT(setup_scaling_matrices(), testing::ExitedWithCode(300 & 255), e.message) << e.name;
}

// The range is half open, giving indices 0 to 6. It must match the length of parse_errors(): a new
// row needs a higher bound, and a bound too high reads past the end.
INSTANTIATE_TEST_SUITE_P(Files, MatrixParseErrors, ::testing::Range(0, 7));

TEST_F(ScalingMatrixTest, TokenRules) {
  // Commas, tabs, quotes, comments and carriage returns.
  std::string text =
      "# comment line\r\n\"INTER4X4_LUMA\"\t=\t1,2,3,4,5,6,7,8 # trailing\r\n9 10 11 12 13 14 15 16\r\n";
  // The trailing comment ends with its line, and the list resumes on the next one until 16 values
  // are read.
  matrix_file(text);
  input->ScalingListPresentFlag3 = 1;
  testing::internal::CaptureStdout();
  setup_scaling_matrices();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(qmatrix_read_4x4[3], 1);
  // Values are stored in file order, with no scan reordering.
  for (int j = 0; j < 16; ++j)
    EXPECT_EQ(qmatrix_input_4x4[3][j], j + 1);
  int is_8x8 = -1;
  // The slot counts within its own size group, 0 to 5, so the flag is needed to tell 4x4 from 8x8.
  // Names are case sensitive, and an unknown one gives -1.
  EXPECT_EQ(find_matrix_slot("INTER8X8_CHROMAV", &is_8x8), 5);
  EXPECT_EQ(is_8x8, 1);
  EXPECT_EQ(find_matrix_slot("inter8x8_chromav", &is_8x8), -1);
}

} // namespace
} // namespace quelvo
