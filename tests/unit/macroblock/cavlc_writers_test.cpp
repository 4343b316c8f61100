// Bit patterns of the CAVLC residual element writers.
#include "bitstream/cavlc_writers.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "cavlc_ref_decoder.h"
#include "mb_test_env.h"

namespace quelvo {
namespace {

using test::MbTestEnv;

// Runs the level, coeff_token, total_zeros and run_before writers on hand-filled syntax element
// records and compares the bits that reach the bitstream with literal strings. The level cases are
// a parameterised list, and the suffix length of a case decides which writer it goes to. The
// record fields change meaning with the writer: bit_length takes a table index into the
// table-driven writers, while the level tests read the resulting length from it. The death tests
// pass combinations that have no code and expect the process to exit with a message.
struct LevelCase {
  int level;
  int suffix_length;
  int profile;
  std::string bits; // "-": refused
};

class LevelWriter : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelWriter, WritesTheLevelCode) {
  const LevelCase c = GetParam();
  MbTestEnv env(1, 1);
  SyntaxElementRecord se{};
  se.element_kind = 9;
  se.first_value = c.level;
  // Suffix length 0 has a writer of its own; the other one takes the suffix length as an argument.
  const int len = c.suffix_length == 0 ? put_level_suffix0(&se, env.partition(), c.profile)
                                       : put_level_suffixn(&se, c.suffix_length, env.partition(), c.profile);
  // A refused level must be reported both in the return value and in the record, and must leave
  // the bitstream empty, so that no partial code is left behind.
  if (c.bits == "-") {
    EXPECT_EQ(len, kLevelNotCodable);
    EXPECT_EQ(se.bit_length, kLevelNotCodable);
    EXPECT_EQ(env.bits(), "");
    return;
  }
  EXPECT_EQ(env.bits(), c.bits);
  EXPECT_EQ(len, static_cast<int>(c.bits.size()));
  EXPECT_EQ(se.bit_length, len);
  EXPECT_EQ(env.bitstream()->has_data, 1);
}

const std::string z14(14, '0'), z15(15, '0'), z16(16, '0'), z17(17, '0');

// For suffix length 0, a positive level maps to 2 * level - 2 and a negative one to -2 * level -
// 1. Level 8 gives 14, the first value of prefix 14, and -15 gives 29, its last. Level 16 gives
// 30, where the 12-bit escape starts; 2063 gives 4124, so its suffix is 4094. Level 2064 would
// need suffix 4096, which no longer fits, hence prefix 16. With suffix length 5, -240 gives 479 =
// 14 * 32 + 31, the last value before the escape.
INSTANTIATE_TEST_SUITE_P(
    Codes, LevelWriter,
    testing::Values(LevelCase{1, 0, 77, "1"}, LevelCase{-1, 0, 77, "01"}, LevelCase{2, 0, 77, "001"},
                    LevelCase{7, 0, 77, "0000000000001"}, LevelCase{-7, 0, 77, "00000000000001"},
                    // level_prefix 14 with a 4-bit suffix
                    LevelCase{8, 0, 77, z14 + "1" + "0000"}, LevelCase{-15, 0, 77, z14 + "1" + "1111"},
                    // escape level_prefix 15, 12-bit suffix
                    LevelCase{16, 0, 77, z15 + "1" + "000000000000"},
                    LevelCase{2063, 0, 77, z15 + "1" + "111111111110"},
                    LevelCase{-2063, 0, 77, z15 + "1" + "111111111111"},
                    // level_prefix 16 only for the high profiles
                    LevelCase{2064, 0, 77, "-"}, LevelCase{2064, 0, 66, "-"},
                    LevelCase{2064, 0, 100, z16 + "1" + "0000000000000"},
                    LevelCase{2064, 0, 44, z16 + "1" + "0000000000000"},
                    LevelCase{-6159, 0, 244, z16 + "1" + "1111111111111"},
                    LevelCase{6160, 0, 100, z17 + "1" + "00000000000000"},
                    // suffix length 1 and above
                    LevelCase{1, 1, 77, "10"}, LevelCase{-1, 1, 77, "11"}, LevelCase{2, 1, 77, "010"},
                    LevelCase{3, 2, 77, "0100"}, LevelCase{-3, 2, 77, "0101"}, LevelCase{6, 3, 77, "01010"},
                    LevelCase{15, 1, 77, z14 + "1" + "0"}, LevelCase{16, 1, 77, z15 + "1" + "000000000000"},
                    LevelCase{-240, 5, 77, z14 + "1" + "11111"},
                    LevelCase{241, 5, 77, z15 + "1" + "000000000000"}));

// Class 3 is a 6-bit code, (TotalCoeff - 1) * 4 + TrailingOnes: (5, 2) gives 4 * 4 + 2 = 18, or
// 010010. The pair (0, 0) takes 000011, which the formula would give only to three trailing ones
// with one coefficient, an impossible pair.
TEST(CoeffTokenWriter, ClassesAndFixedLengthCode) {
  struct Case {
    int tc, t1, vlc;
    const char *bits;
  } cases[] = {{0, 0, 0, "1"},      {3, 3, 0, "00011"},   {0, 0, 1, "11"},
               {0, 0, 2, "1111"},   {0, 0, 3, "000011"},  {1, 0, 3, "000000"},
               {1, 1, 3, "000001"}, {16, 3, 3, "111111"}, {5, 2, 3, "010010"}};
  for (const Case &c : cases) {
    MbTestEnv env(1, 1);
    SyntaxElementRecord se{};
    se.element_kind = 13;
    se.first_value = c.tc;
    se.second_value = c.t1;
    // Here bit_length is an input, the table class, and has to be set before the call.
    se.bit_length = c.vlc;
    put_coeff_token_luma(&se, env.partition());
    EXPECT_EQ(env.bits(), c.bits) << c.tc << " " << c.t1 << " class " << c.vlc;
  }
}

TEST(CoeffTokenWriter, ChromaDcByFormat) {
  // The record is the same for both formats, so the different codes come from the chroma format of
  // the environment alone.
  for (int fmt : {1, 2}) {
    MbTestEnv env(1, 1, fmt);
    SyntaxElementRecord se{};
    se.element_kind = 8;
    se.first_value = 0;
    put_coeff_token_chroma_dc(&se, env.partition());
    EXPECT_EQ(env.bits(), fmt == 1 ? "01" : "1");
  }
}

TEST(ZerosAndRunsWriters, ShortCodes) {
  // One environment serves all three calls, so the bits add up: "1" for total_zeros, "1" for
  // run_before, then 5 in 3 bits as "101". For the fixed-length element, second_value is the
  // width.
  MbTestEnv env(1, 1);
  SyntaxElementRecord se{};
  se.element_kind = 13;
  se.first_value = 0;
  se.bit_length = 0; // TotalCoeff 1
  put_total_zeros_luma(&se, env.partition());
  se.first_value = 0;
  se.bit_length = 0; // zerosLeft 1
  put_run_before(&se, env.partition());
  se.first_value = 5;
  se.second_value = 3;
  put_fixed_length_element(&se, env.partition());
  EXPECT_EQ(env.bits(), "11101");
  EXPECT_EQ(se.code_info, 5);
}

// Runs f with standard output sent to standard error, where the death test looks for the message.
template <typename F> void on_stderr(F f) {
  // Makes descriptor 1 a copy of descriptor 2 and never restores it. That is harmless to the other
  // tests because the statement of a death test runs in a child process.
  dup2(2, 1);
  f();
}

TEST(CavlcWritersDeath, TableMissesEndTheProcess) {
  // In this style the child starts the test program again and runs this test from the top to the
  // statement under test, so the setup before each EXPECT_EXIT is repeated there.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  MbTestEnv env(1, 1);
  SyntaxElementRecord se{};
  se.first_value = 1;
  se.second_value = 2; // two trailing ones with one coefficient
  se.bit_length = 0;
  EXPECT_EXIT(on_stderr([&] { put_coeff_token_luma(&se, env.partition()); }), testing::ExitedWithCode(255),
              "not valid: vlc=0 \\(1, 2\\)");
  EXPECT_EXIT(on_stderr([&] { put_coeff_token_chroma_dc(&se, env.partition()); }),
              testing::ExitedWithCode(255), "ERROR: \\(numcoeff,trailingones\\) not valid: \\(1, 2\\)");
  se.first_value = 15;
  se.bit_length = 1; // TotalCoeff 2 leaves at most 14 zeros
  EXPECT_EXIT(on_stderr([&] { put_total_zeros_luma(&se, env.partition()); }), testing::ExitedWithCode(255),
              "ERROR: \\(TotalZeros\\) not valid: \\(15\\)");
  se.first_value = 4;
  se.bit_length = 2; // zerosLeft 3 allows runs 0 .. 3
  EXPECT_EXIT(on_stderr([&] { put_run_before(&se, env.partition()); }), testing::ExitedWithCode(255),
              "ERROR: \\(run\\) not valid: \\(4\\)");
}

} // namespace
} // namespace quelvo
