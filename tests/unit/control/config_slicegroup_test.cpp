// The slice-group configuration file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_helpers.h"

namespace quelvo {
namespace {

using testing_config::ConfigScratch;
using testing_config::re_escape;
using testing_config::status_of;

// QCIF: 11 x 9 = 99 map units, or 11 x 5 = 55 map units (pairs) when interlaced (144 rows coded as 160).
class SliceGroupFile : public ConfigScratch {
protected:
  // The base SetUp has to run first: it creates the scratch directory and changes into it, and the
  // relative file names below depend on that. The configuration names sg.cfg, which each test
  // writes for itself when it needs one.
  void SetUp() override {
    ConfigScratch::SetUp();
    write_source("in.yuv", 176, 144, 1);
    write("encoder.cfg", "InputFile = in.yuv\nSliceGroupConfigFileName = sg.cfg\n");
  }
  // Each value gets a line of its own with a trailing comment, so these files also check that the
  // reader ignores the rest of a line. The values are long, so that 256 or -1 reaches the file
  // unchanged.
  static std::string lines(const std::vector<long> &values) {
    std::string s;
    for (long v : values)
      s += std::to_string(v) + "  # comment\n";
    return s;
  }
  // The parentheses matter: with braces, ids(99, 0) would be a vector of the two elements 99 and 0
  // instead of 99 zeros.
  static std::vector<long> ids(int count, long value) { return std::vector<long>(count, value); }
};
using SliceGroupFileDeathTest = SliceGroupFile;

// Configure runs several times in this test and leaves its files open each time. close_files
// between the runs keeps the descriptors from being overwritten while still open; TearDown closes
// those of the last run.
TEST_F(SliceGroupFile, ReadsEachMapType) {
  write("sg.cfg", lines({10, 98}));
  // num_slice_groups_minus1=1 means two groups, and type 0 reads one run for each. 98 is the
  // largest run value allowed for 99 map units, since it stands for 99 units.
  configure_quiet({"num_slice_groups_minus1=1", "slice_group_map_type=0"});
  ASSERT_NE(input->run_length_minus1, nullptr);
  EXPECT_EQ(input->run_length_minus1[0], 10u);
  EXPECT_EQ(input->run_length_minus1[1], 98u);
  close_files();

  // Rectangles: 0..12 (columns 0 to 1) and 24..98 (columns 2 to 10).
  write("sg.cfg", lines({0, 12, 24, 98}));
  // Three groups need only two rectangles, four lines in all, with top-left before bottom-right.
  // With 11 units per row, 12 is row 1, column 1, and 98 is row 8, column 10.
  configure_quiet({"num_slice_groups_minus1=2", "slice_group_map_type=2"});
  ASSERT_NE(input->top_left, nullptr);
  EXPECT_EQ(input->top_left[0], 0u);
  EXPECT_EQ(input->bottom_right[0], 12u);
  EXPECT_EQ(input->top_left[1], 24u);
  EXPECT_EQ(input->bottom_right[1], 98u);
  close_files();

  // Type 6 takes one id per map unit, here 99 lines. Id 7 is the highest for eight groups, and
  // index 98 checks that the last line was read as well.
  std::vector<long> map = ids(99, 0);
  map[5] = 7;
  write("sg.cfg", lines(map));
  configure_quiet({"num_slice_groups_minus1=7", "slice_group_map_type=6"});
  ASSERT_NE(input->slice_group_id, nullptr);
  EXPECT_EQ(input->slice_group_id[5], 7);
  EXPECT_EQ(input->slice_group_id[98], 0);
  close_files();

  // Interlaced: 55 map units are read.
  write("sg.cfg", lines(ids(55, 1)));
  configure_quiet({"num_slice_groups_minus1=1", "slice_group_map_type=6", "PicInterlace=1"});
  EXPECT_EQ(input->slice_group_id[54], 1);
  close_files();

  // Map types that need no file.
  configure_quiet(
      {"num_slice_groups_minus1=1", "slice_group_map_type=1", "SliceGroupConfigFileName=none.cfg"});
  // none.cfg does not exist. With type 0 the same name is refused below, so getting here shows
  // that type 1 does not open the file.
  EXPECT_EQ(input->num_slice_groups_minus1, 1);
}

struct SgRefusal {
  const char *what;
  // Assignments for the command line; each is passed after its own -p.
  std::vector<std::string> set;
  // Contents of sg.cfg. An empty string means that the file is not written for this case, so one
  // from an earlier case stays in the directory.
  std::string file;
  std::string message;
};

TEST_F(SliceGroupFileDeathTest, Refusals) {
  // type0 sets the number of groups, two of them; the map type itself comes from run, rect or
  // explicit_map.
  const std::string type0 = "num_slice_groups_minus1=1", run = "slice_group_map_type=0";
  const std::string rect = "slice_group_map_type=2", explicit_map = "slice_group_map_type=6";
  std::vector<long> map8 = ids(99, 0);
  map8[40] = 8;
  std::vector<long> map256 = ids(99, 0);
  map256[3] = 256; // would narrow to 0
  std::vector<long> map_neg = ids(99, 0);
  map_neg[0] = -1;
  std::vector<long> two_bad = ids(99, 0);
  two_bad[10] = 9;
  two_bad[20] = -3;
  // Limits are tried one step outside: 99 for 99 map units, 55 for the 55 interlaced ones. A
  // rectangle needs more than increasing numbers: in {10, 12} the first corner is in column 10 and
  // the second in column 12 - 11 = 1, so it is refused at the bottom-right line. The 60 in {0, 60}
  // would be inside 99 units but is outside 55.
  const SgRefusal cases[] = {
      {"no file name",
       {type0, run, "SliceGroupConfigFileName=x"},
       "",
       "No slice group config file name specified"},
      {"missing file",
       {type0, run, "SliceGroupConfigFileName=none.cfg"},
       "",
       "Error opening slice group file none.cfg"},
      {"unreadable value", {type0, run}, "5\nabc\n", "Error while reading slice group config file (line 2)"},
      {"empty line", {type0, run}, "5\n\n7\n", "Error while reading slice group config file (line 2)"},
      {"too few lines", {type0, run}, "5\n", "Error while reading slice group config file (line 2)"},
      {"value beyond int",
       {type0, run},
       "99999999999999999999\n1\n",
       "Error while reading slice group config file (line 1)"},
      {"negative run",
       {type0, run},
       lines({-1, 3}),
       "Error while reading slice group config file: run_length_minus1 not allowed (line 1)"},
      {"run of the whole picture plus one",
       {type0, run},
       lines({5, 99}),
       "Error while reading slice group config file: run_length_minus1 not allowed (line 2)"},
      {"interlaced run beyond the map units",
       {type0, run, "PicInterlace=1"},
       lines({54, 55}),
       "Error while reading slice group config file: run_length_minus1 not allowed (line 2)"},
      {"negative top-left",
       {type0, rect},
       lines({-1, 5}),
       "Error while reading slice group config file: top_left not allowed (line 1)"},
      {"top-left outside",
       {type0, rect},
       lines({99, 99}),
       "Error while reading slice group config file: top_left not allowed (line 1)"},
      {"bottom-right before top-left",
       {type0, rect},
       lines({20, 19}),
       "Error while reading slice group config file: bottom_right not allowed (line 2)"},
      {"bottom-right outside",
       {type0, rect},
       lines({20, 99}),
       "Error while reading slice group config file: bottom_right not allowed (line 2)"},
      {"top-left column right of bottom-right column",
       {type0, rect},
       lines({10, 12}),
       "Error while reading slice group config file: bottom_right not allowed (line 2)"},
      {"interlaced rectangle beyond the map units",
       {type0, rect, "PicInterlace=1"},
       lines({0, 60}),
       "Error while reading slice group config file: bottom_right not allowed (line 2)"},
      {"second rectangle",
       {"num_slice_groups_minus1=2", rect},
       lines({0, 12, 30, 24}),
       "Error while reading slice group config file: bottom_right not allowed (line 4)"},
      {"id above the groups",
       {"num_slice_groups_minus1=7", explicit_map},
       lines(map8),
       "Error while reading slice group config file: slice_group_id not allowed (line 41)"},
      {"id that a byte would wrap",
       {"num_slice_groups_minus1=7", explicit_map},
       lines(map256),
       "Error while reading slice group config file: slice_group_id not allowed (line 4)"},
      {"negative id",
       {"num_slice_groups_minus1=7", explicit_map},
       lines(map_neg),
       "Error while reading slice group config file: slice_group_id not allowed (line 1)"},
      {"first of two bad ids",
       {"num_slice_groups_minus1=7", explicit_map},
       lines(two_bad),
       "Error while reading slice group config file: slice_group_id not allowed (line 11)"},
      {"change rate of the whole picture plus one",
       {type0, "slice_group_map_type=4", "slice_group_change_rate_minus1=99"},
       "",
       "slice_group_change_rate_minus1 99 is out of range [0, 98] (PicSizeInMapUnits - 1)."},
      {"interlaced change rate beyond the map units",
       {type0, "slice_group_map_type=5", "slice_group_change_rate_minus1=55", "PicInterlace=1"},
       "",
       "slice_group_change_rate_minus1 55 is out of range [0, 54] (PicSizeInMapUnits - 1)."},
      {"largest change rate",
       {type0, "slice_group_map_type=3", "slice_group_change_rate_minus1=2147483647"},
       "",
       "slice_group_change_rate_minus1 2147483647 is out of range [0, 98] (PicSizeInMapUnits - 1)."},
      {"map shorter than the picture",
       {"num_slice_groups_minus1=1", explicit_map},
       lines(ids(98, 0)),
       "Error while reading slice group config file (line 99)"},
  };
  for (const auto &c : cases) {
    // The file is written before the child process starts, so that Configure finds it there.
    if (!c.file.empty())
      write("sg.cfg", c.file);
    std::vector<std::string> args;
    for (const auto &a : c.set)
      args.insert(args.end(), {"-p", a});
    // Exit code 500 arrives as 500 & 255 = 244. Unlike the parser tests, the pattern allows other
    // error output before the message, which must be the last line. Standard output is swallowed
    // in the child.
    EXPECT_EXIT(configure_muted(args), ::testing::ExitedWithCode(status_of(500)), last_line_re(c.message))
        << c.what;
  }
}

} // namespace
} // namespace quelvo
