// Tokenizer and parser of the configuration text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_test_helpers.h"

namespace quelvo {
namespace {

using testing_config::re_escape;
using testing_config::status_of;

// Checks how configuration text becomes parameter values, printed output or a refusal. Tests first
// reset the shared staging copy, then parse a text and look at fields of the staging or live copy.
// The reset clears the whole structure before it applies the defaults, because the defaults fill
// only integers and doubles; without the clearing, a file name from an earlier case would stay.
// The refusal cases run the parser in a child process, since the parser ends the process there.
void reset_staging() {
  config_staging = ConfigParams{};
  config_apply_defaults();
}

// Parses text as a configuration text; returns what it printed.
std::string parse(const std::string &text) {
  // The parser gets a writable copy, so string literals and the case tables are not handed to it
  // directly. The terminator is added to the buffer but not counted in the size passed on: the
  // text "a" gives two bytes and size 1.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  ::testing::internal::CaptureStdout();
  config_parse_text(buf.data(), text.size());
  return ::testing::internal::GetCapturedStdout();
}

// The field is a pointer to member, so one row can read the same parameter from both
// config_staging and config_live.
struct IntCase {
  const char *what;
  const char *text;
  int ConfigParams::*field;
  // The smallest int is written as -2147483647 - 1, because 2147483648 does not fit an int before
  // the minus sign is applied. Where a text must leave a field alone, the expected value is its
  // default: 176 for SourceWidth and 24 for QPPSlice.
  int expected;
};

TEST(ConfigParse, IntegerValues) {
  const IntCase cases[] = {
      {"plain line", "SourceWidth = 352\n", &ConfigParams::SourceWidth, 352},
      {"names ignore case", "sourcewidth = 352", &ConfigParams::SourceWidth, 352},
      {"tabs and CRLF", "SourceWidth\t=\t352\r\n", &ConfigParams::SourceWidth, 352},
      {"carriage return before a token", "\rSourceWidth = 64", &ConfigParams::SourceWidth, 64},
      {"decimal prefix", "QPISlice = 28abc", &ConfigParams::QPISlice, 28},
      {"fraction truncated", "QPISlice = 1.5", &ConfigParams::QPISlice, 1},
      {"negative value", "ChromaQPOffset = -7", &ConfigParams::ChromaQPOffset, -7},
      {"largest int", "Bitrate = 2147483647", &ConfigParams::Bitrate, 2147483647},
      {"smallest int", "DispPQPOffset = -2147483648", &ConfigParams::DispPQPOffset, -2147483647 - 1},
      {"last assignment wins", "QPISlice = 20\nQPISlice = 30", &ConfigParams::QPISlice, 30},
      {"comment line", "# SourceWidth = 32\nSourceHeight = 32", &ConfigParams::SourceWidth, 176},
      {"comment after a value", "SourceHeight = 32 # SourceWidth = 48", &ConfigParams::SourceWidth, 176},
      {"comment after a value keeps the value", "SourceHeight = 32 # x", &ConfigParams::SourceHeight, 32},
      // One token without blanks: an unknown name; it and the two tokens after it are skipped.
      {"assignment without blanks", "SourceWidth=48 x y\nSourceHeight = 32", &ConfigParams::SourceHeight, 32},
      {"assignment without blanks sets nothing", "SourceWidth=48 x y", &ConfigParams::SourceWidth, 176},
      {"lone name at the end", "SourceHeight = 32 SourceWidth", &ConfigParams::SourceHeight, 32},
      {"unknown key is skipped", "NoSuchKey = 5 QPPSlice = 30", &ConfigParams::QPPSlice, 30},
      {"empty text", "", &ConfigParams::QPPSlice, 24},
  };
  // Each row needs its own reset, or a value set by one row could satisfy the next: 352 from the
  // first row would hide a failure in the second.
  for (const auto &c : cases) {
    reset_staging();
    parse(c.text);
    EXPECT_EQ(config_staging.*c.field, c.expected) << c.what;
    // Parsing must also bring the values into the live copy, so both copies are compared.
    EXPECT_EQ(config_live.*c.field, c.expected) << c.what << " (live copy)";
  }
}

TEST(ConfigParse, DoubleValues) {
  // As with integers, the longest numeric prefix counts: "1e1x" gives 10, with the exponent read
  // and the x dropped.
  const struct {
    const char *text;
    double expected;
  } cases[] = {{"FrameRate = 25", 25.0}, {"FrameRate = 29.97", 29.97}, {"FrameRate = 1e1x", 10.0}};
  for (const auto &c : cases) {
    reset_staging();
    parse(c.text);
    EXPECT_DOUBLE_EQ(config_live.FrameRate, c.expected) << c.text;
  }
}

// Tokens are split at blanks, at '#' and at quotes. In x"y z" the value is x, and the quoted part
// becomes a token of its own. A '#' ends the line even inside quotes, so "a#b.yuv" gives a.
TEST(ConfigParse, StringValues) {
  const struct {
    const char *what;
    const char *text;
    const char *expected;
  } cases[] = {
      {"plain", "InputFile = a.yuv", "a.yuv"},
      {"quoted with blanks", "InputFile = \"my clip\t1.yuv\"", "my clip\t1.yuv"},
      {"quoted empty", "InputFile = a.yuv\nInputFile = \"\"", ""},
      {"comment after", "InputFile = a.yuv# b.yuv", "a.yuv"},
      {"'#' inside quotes ends the line", "InputFile = \"a#b.yuv\"", "a"},
      {"quote after other characters starts a new token", "InputFile = x\"y z\"", "x"},
      {"newline closes open quotes", "InputFile = \"a b\nReconFile = r.yuv", "a b"},
      {"carriage return stays inside a token", "InputFile = a.yuv\r\n", "a.yuv\r"},
      {"199 characters fit", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    reset_staging();
    // The last row has null texts because its value is built at run time. 199 characters are the
    // longest value accepted; the refusal cases below try 200.
    if (c.text) {
      parse(c.text);
      EXPECT_STREQ(config_live.InputFile, c.expected) << c.what;
    } else {
      std::string name(199, 'n');
      parse("InputFile = " + name);
      EXPECT_EQ(std::string(config_live.InputFile), name) << c.what;
    }
  }
  // The table above looks only at InputFile. This run shows that after a newline has closed the
  // open quotes, the next line is read as an assignment of its own.
  reset_staging();
  parse("InputFile = \"a b\nReconFile = r.yuv");
  EXPECT_STREQ(config_live.ReconFile, "r.yuv");
}

TEST(ConfigParse, RoundingWeightKeysFillTheirArrays) {
  const struct {
    const char *key;
    bool chroma;
    int ref, type;
  } cases[] = {
      {"AdaptRndWFactorPNRef", false, 0, 0},  {"AdaptRndWFactorBNRef", false, 0, 1},
      {"AdaptRndWFactorINRef", false, 0, 2},  {"AdaptRndWFactorPRef", false, 1, 0},
      {"AdaptRndWFactorBRef", false, 1, 1},   {"AdaptRndWFactorIRef", false, 1, 2},
      {"AdaptRndCrWFactorPNRef", true, 0, 0}, {"AdaptRndCrWFactorBNRef", true, 0, 1},
      {"AdaptRndCrWFactorINRef", true, 0, 2}, {"AdaptRndCrWFactorPRef", true, 1, 0},
      {"AdaptRndCrWFactorBRef", true, 1, 1},  {"AdaptRndCrWFactorIRef", true, 1, 2},
  };
  for (const auto &c : cases) {
    reset_staging();
    parse(std::string(c.key) + " = 77");
    // All 2 x 2 x 5 = 20 entries are compared after each key, so a key that writes to a
    // neighbouring entry or to the other array fails too.
    for (int chroma = 0; chroma < 2; ++chroma)
      for (int ref = 0; ref < 2; ++ref)
        for (int type = 0; type < 5; ++type) {
          const int v =
              chroma ? config_live.AdaptRndCrWFactor[ref][type] : config_live.AdaptRndWFactor[ref][type];
          const bool target = chroma == c.chroma && ref == c.ref && type == c.type;
          // SP and SI entries have no key and stay 0; every other entry keeps the default 4.
          EXPECT_EQ(v, target ? 77 : (type >= 3 ? 0 : 4)) << c.key << " [" << ref << "][" << type << "]";
        }
  }
}

TEST(ConfigParse, ConsoleOutput) {
  reset_staging();
  // An unknown name is reported but does not stop the parser: QPPSlice after it still adds its dot
  // at the end. The comparison is exact, so any further output breaks the test.
  std::string out = parse("QPISlice = 30\nBadKey = 1\nQPPSlice = 31\n");
  EXPECT_EQ(out, ".\n\tParsing error in config file: Parameter Name 'BadKey' not recognized..");
}

TEST(ConfigParse, ExactlyTenThousandTokens) {
  reset_staging();
  std::string text;
  // 3333 lines of three tokens make 9999; the lone name brings the text to the limit of 10000,
  // which is still accepted.
  for (int i = 0; i < 3333; ++i)
    text += "QPISlice = 30\n";
  text += "QPISlice"; // token 10000, a lone name
  parse(text);
  EXPECT_EQ(config_live.QPISlice, 30);
}

// Text and message are std::string here, since the long texts are put together at run time.
struct ErrorCase {
  const char *what;
  std::string text;
  std::string message;
};

// The DeathTest ending makes googletest run this suite before the ordinary ones.
TEST(ConfigParseDeathTest, RefusedTexts) {
  std::string many_tokens;
  for (int i = 0; i < 3333; ++i)
    many_tokens += "QPISlice = 30\n";
  // Two names after 9999 tokens make 10001, one more than the limit.
  many_tokens += "QPISlice QPISlice";
  const ErrorCase cases[] = {
      {"second token not '='", "SourceWidth 352",
       " Parsing error in config file: '=' expected as the second token in each line."},
      {"integer without digits", "SourceWidth = abc",
       " Parsing error: Expected numerical value for Parameter of SourceWidth, found 'abc'."},
      {"double without digits", "FrameRate = abc",
       " Parsing error: Expected numerical value for Parameter of FrameRate, found 'abc'."},
      {"integer above int", "SourceWidth = 2147483648",
       " Parsing error: Value out of range for Parameter of SourceWidth, found '2147483648'."},
      {"integer below int", "SourceWidth = -99999999999",
       " Parsing error: Value out of range for Parameter of SourceWidth, found '-99999999999'."},
      {"double overflow", "FrameRate = 1e999",
       " Parsing error: Value out of range for Parameter of FrameRate, found '1e999'."},
      {"double not a number", "FrameRate = nan",
       " Parsing error: Value out of range for Parameter of FrameRate, found 'nan'."},
      {"final name and '=' without value", "QPISlice = 30\nSourceWidth =",
       " Parsing error in config file: value expected after '=' for Parameter SourceWidth."},
      {"more than 10000 tokens", many_tokens,
       " Parsing error in config file: more than 10000 tokens in one text."},
      {"string of 200 characters", "InputFile = " + std::string(200, 'n'),
       " Parsing error: Value of Parameter InputFile is longer than 199 characters."},
  };
  for (const auto &c : cases) {
    // The reset is done in the parent process; whatever the parser changes in the child is lost
    // when the child exits.
    reset_staging();
    // Exit code 300 arrives as 300 & 255 = 44. The pattern is anchored at both ends, so the
    // message and its newline must be the whole error output.
    EXPECT_EXIT(parse(c.text), ::testing::ExitedWithCode(status_of(300)), "^" + re_escape(c.message) + "\n$")
        << c.what;
  }
}

} // namespace
} // namespace quelvo
