// The key table: its shape, lookup, defaults, limit check and the parameter listing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "config_test_helpers.h"

namespace quelvo {
namespace {

using testing_config::re_escape;
using testing_config::status_of;

// Checks the key table against the staging structure, and the functions that work from it: lookup,
// defaults, limit check and listing. A row holds an untyped pointer into config_staging, and its
// type number tells what is stored there: 0 an int, 1 a string of fixed size, 2 a double. The
// tests clear and fill the staging copy directly, without the parser. Rows are reached by index,
// and their order matters for the limit check and the listing.
size_t field_size(const ConfigKeyEntry &row) {
  return row.type == 1 ? kConfigStringSize : row.type == 2 ? sizeof(double) : sizeof(int);
}

TEST(ConfigTable, RowsEndRowAndTargets) {
  int rows = 0;
  // The table ends with a row whose name is null; kConfigKeyCount does not include that row.
  while (config_key_table[rows].name != nullptr)
    ++rows;
  EXPECT_EQ(rows, kConfigKeyCount);
  EXPECT_EQ(config_key_table[rows].target, nullptr);
  EXPECT_EQ(config_key_table[rows].type, -1);

  const auto *begin = reinterpret_cast<const char *>(&config_staging);
  const auto *end = begin + sizeof config_staging;
  std::set<const void *> targets;
  for (int i = 0; i < rows; ++i) {
    const ConfigKeyEntry &row = config_key_table[i];
    const auto *t = static_cast<const char *>(row.target);
    // Values are written through target, so the whole field has to lie inside config_staging, not
    // just its first byte.
    EXPECT_TRUE(t >= begin && t + field_size(row) <= end) << row.name;
    // insert reports false for an address already in the set, which means that two keys would
    // overwrite each other.
    EXPECT_TRUE(targets.insert(row.target).second) << row.name << " shares its field";
    EXPECT_TRUE(row.type >= 0 && row.type <= 2) << row.name;
    EXPECT_TRUE(row.limit_kind >= 0 && row.limit_kind <= 3) << row.name;
    // Limit kind 3 is for integers only, a range of kind 1 must not be reversed, and strings carry
    // no limit.
    EXPECT_TRUE(row.limit_kind != 3 || row.type == 0) << row.name;
    EXPECT_TRUE(row.limit_kind != 1 || row.min_value <= row.max_value) << row.name;
    EXPECT_TRUE(row.type != 1 || row.limit_kind == 0) << row.name;
  }
}

TEST(ConfigTable, LookupIgnoresCaseAndFindsEveryKey) {
  for (int i = 0; config_key_table[i].name != nullptr; ++i) {
    std::string upper = config_key_table[i].name, lower = upper;
    // toupper and tolower are defined only for unsigned char values and EOF, so a plain char,
    // which may be negative, is converted first.
    for (auto &ch : upper)
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (auto &ch : lower)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Comparing with i also rules out two names that differ only in case: both would give the same
    // index, and one of the two rows would fail.
    EXPECT_EQ(config_key_index(upper.c_str()), i) << upper;
    EXPECT_EQ(config_key_index(lower.c_str()), i) << lower;
  }
  EXPECT_EQ(config_key_index("NoSuchKey"), -1);
  EXPECT_EQ(config_key_index(""), -1);
  // The name must match as a whole; a trailing blank is not trimmed.
  EXPECT_EQ(config_key_index("SourceWidth "), -1);
}

TEST(ConfigTable, DefaultsFillIntegersAndDoublesOnly) {
  config_staging = ConfigParams{};
  // The structure was just cleared, so the byte after the five x is zero and the string stays
  // terminated.
  std::memset(config_staging.InputFile, 'x', 5);
  config_apply_defaults();
  // These numbers are written out because the loop below compares the fields with the table itself
  // and would not notice a wrong default there.
  EXPECT_EQ(config_staging.ProfileIDC, 88);
  EXPECT_EQ(config_staging.FramesToBeEncoded, 1);
  EXPECT_EQ(config_staging.VUI_time_scale, 60000);
  EXPECT_DOUBLE_EQ(config_staging.RCBoverPRatio, 0.45);
  EXPECT_EQ(std::string(config_staging.InputFile), "xxxxx"); // strings are not touched
  for (const ConfigKeyEntry *row = config_key_table; row->name; ++row) {
    if (row->type == 0) {
      // Defaults are stored as double for both types, hence the cast for integer fields.
      EXPECT_EQ(*static_cast<int *>(row->target), static_cast<int>(row->default_value)) << row->name;
    } else if (row->type == 2) {
      EXPECT_EQ(*static_cast<double *>(row->target), row->default_value) << row->name;
    }
  }
}

struct LimitCase {
  const char *what;
  std::vector<std::pair<const char *, double>> values; // keys set in the staging copy
  // Lowers the minimum of the QP parameters and leaves the maximum at 51: with 12, the range is
  // [-12, 51]. At 10 bits it is 6 * (10 - 8) = 12.
  int qp_extension;
  const char *message; // nullptr: passes
};

// For integer and double keys only, because any type other than 0 is written as a double. Writing
// to the field directly keeps the parser out of the limit tests.
void set_value(const char *key, double v) {
  const int i = config_key_index(key);
  // An unknown key gives -1, which must not be used as an index. ASSERT_GE leaves only this
  // helper; the calling test goes on and is marked as failed.
  ASSERT_GE(i, 0) << key;
  if (config_key_table[i].type == 0)
    *static_cast<int *>(config_key_table[i].target) = static_cast<int>(v);
  else
    *static_cast<double *>(config_key_table[i].target) = v;
}

// Most limits are tried in pairs, the last value that passes and the first that does not, such as
// 1023 and 1024. Messages are compared to the character: double ranges show two decimals, and the
// double lower bound has two blanks before its 0. In the table order cases, the order of the
// values here does not count: SourceWidth is set first, but QPISlice is reported because its row
// comes earlier.
const LimitCase kLimitCases[] = {
    {"range upper bound", {{"SliceMode", 3}}, 0, nullptr},
    {"range above",
     {{"SliceMode", 4}},
     0,
     "Error in input parameter SliceMode. Check configuration file. Value should be in [0, 3] range."},
    {"range with negative min", {{"SearchMode", -1}}, 0, nullptr},
    {"range below negative min",
     {{"SearchMode", -2}},
     0,
     "Error in input parameter SearchMode. Check configuration file. Value should be in [-1, 4] range."},
    {"search range bound", {{"SearchRange", 1023}}, 0, nullptr},
    {"search range above 1023",
     {{"SearchRange", 1024}},
     0,
     "Error in input parameter SearchRange. Check configuration file. Value should be in [0, 1023] range."},
    {"change direction is one bit",
     {{"slice_group_change_direction_flag", 2}},
     0,
     "Error in input parameter slice_group_change_direction_flag. Check configuration file. Value should be "
     "in "
     "[0, 1] range."},
    {"lower bound", {{"SourceWidth", 16}}, 0, nullptr},
    {"below lower bound",
     {{"SourceWidth", 15}},
     0,
     "Error in input parameter SourceWidth. Check configuration file. Value should not be smaller than 16."},
    {"picture count -1", {{"FramesToBeEncoded", -1}}, 0, nullptr},
    {"picture count -2",
     {{"FramesToBeEncoded", -2}},
     0,
     "Error in input parameter FramesToBeEncoded. Check configuration file. Value should not be smaller than "
     "-1."},
    {"QP below 0 at 8 bits",
     {{"QPISlice", -1}},
     0,
     "Error in input parameter QPISlice. Check configuration file. Value should be in [0, 51] range."},
    {"QP -12 at 10 bits", {{"QPISlice", -12}}, 12, nullptr},
    {"QP -13 at 10 bits",
     {{"QPISlice", -13}},
     12,
     "Error in input parameter QPISlice. Check configuration file. Value should be in [-12, 51] range."},
    {"QP above 51",
     {{"RCMaxQPSISlice", 52}},
     12,
     "Error in input parameter RCMaxQPSISlice. Check configuration file. Value should be in [-12, 51] "
     "range."},
    {"IntraProfile has the QP kind", {{"IntraProfile", -6}}, 6, nullptr},
    {"double range",
     {{"FrameRate", 100.5}},
     0,
     "Error in input parameter FrameRate. Check configuration file. Value should be in [0.00, 100.00] "
     "range."},
    {"double lower bound",
     {{"LambdaWeightPslice", -0.1}},
     0,
     "Error in input parameter LambdaWeightPslice. Check configuration file. Value should not be smaller "
     "than  0."},
    {"kind 0 is not checked", {{"ProfileIDC", -5}, {"UMHexScale", -100}}, 0, nullptr},
    // Two violations: the first row in table order is reported.
    {"table order",
     {{"SourceWidth", 1}, {"QPISlice", 99}},
     0,
     "Error in input parameter QPISlice. Check configuration file. Value should be in [0, 51] range."},
    {"table order, doubles",
     {{"WeightCr", 5}, {"RCBoverPRatio", 1001}},
     0,
     "Error in input parameter RCBoverPRatio. Check configuration file. Value should be in [0.00, 1000.00] "
     "range."},
};

TEST(ConfigTableDeathTest, LimitCheck) {
  for (const auto &c : kLimitCases) {
    config_staging = ConfigParams{};
    config_apply_defaults();
    for (const auto &[key, v] : c.values)
      set_value(key, v);
    // A refusal ends the process, so it is run in a child, where code 400 arrives as 400 & 255 =
    // 144. A passing case is called directly; an unexpected refusal there would end the whole test
    // program.
    if (c.message)
      EXPECT_EXIT(config_check_limits(c.qp_extension), ::testing::ExitedWithCode(status_of(400)),
                  "^" + re_escape(c.message) + "\n$")
          << c.what;
    else
      config_check_limits(c.qp_extension);
  }
}

TEST(ConfigTable, ListingShowsEveryKeyInTableOrder) {
  config_staging = ConfigParams{};
  config_apply_defaults();
  // One string and one negative number are set, so that the listing shows values that differ from
  // the cleared or default state.
  std::strcpy(config_staging.InputFile, "clip.yuv");
  config_staging.FramesToBeEncoded = -1;
  ::testing::internal::CaptureStdout();
  config_print_parameters();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);)
    lines.push_back(l);
  // The four extra lines are the three of the heading and the closing row of stars. This has to be
  // an ASSERT, since the checks below index into lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kConfigKeyCount + 4));
  const std::string stars = "******************************************************";
  EXPECT_EQ(lines[0], stars);
  EXPECT_EQ(lines[1], "*               Encoder Parameters                   *");
  EXPECT_EQ(lines[2], stars);
  EXPECT_EQ(lines.back(), stars);
  for (int i = 0; i < kConfigKeyCount; ++i) {
    const std::string prefix = std::string("Parameter ") + config_key_table[i].name + " = ";
    // Only the part up to the equals sign is compared for each key; a few values are checked
    // afterwards.
    EXPECT_EQ(lines[3 + i].compare(0, prefix.size(), prefix), 0) << lines[3 + i];
  }
  auto line_of = [&](const char *key) { return lines[3 + config_key_index(key)]; };
  EXPECT_EQ(line_of("FramesToBeEncoded"), "Parameter FramesToBeEncoded = -1");
  EXPECT_EQ(line_of("InputFile"), "Parameter InputFile = clip.yuv");
  // An empty string still leaves the blank after the equals sign.
  EXPECT_EQ(line_of("OutputFile"), "Parameter OutputFile = ");
  EXPECT_EQ(line_of("RCBoverPRatio"), "Parameter RCBoverPRatio = 0.45");
}

} // namespace
} // namespace quelvo
