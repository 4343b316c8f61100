// Runs of the real binary for the configuration: exit statuses as the shell sees them, console lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "runner.h"

namespace {

int lines_starting_with(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);)
    n += l.rfind(prefix, 0) == 0;
  return n;
}

TEST(Configuration, ListingOfAllKeysAndNormalStatus) {
  e2e::Scratch s("cfg-listing");
  ASSERT_TRUE(s.clip("in.yuv", 176, 144, 3));
  s.write("encoder.cfg",
          "InputFile = in.yuv\nReconFile = rec.yuv\nOutputFile = out.264\nDisplayEncParams = 1\n");
  auto r = s.encoder({"-p", "FramesToBeEncoded=-1"});
  // Past the configuration the run writes its stream header.
  EXPECT_NE(r.status, 300 & 255) << r.err;
  EXPECT_NE(r.status, 400 & 255) << r.err;
  EXPECT_FALSE(s.read("out.264").empty()) << r.err;
  EXPECT_EQ(lines_starting_with(r.out, "Parameter "), 317);
  EXPECT_NE(r.out.find("Setting Default Parameters...\nParsing Configfile encoder.cfg....\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("******************************************************\nParameter ProfileIDC = 88\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Parameter FramesToBeEncoded = -1\n"), std::string::npos);
  EXPECT_NE(r.out.find("Parameter EdgeMapBitrate16x16FileName = \n******"), std::string::npos);
  EXPECT_TRUE(s.exists("rec.yuv"));
}

TEST(Configuration, ExitStatusesOfEachFamily) {
  e2e::Scratch s("cfg-status");
  ASSERT_TRUE(s.clip("in.yuv", 176, 144, 2));
  s.write("encoder.cfg", "InputFile = in.yuv\n");
  const struct {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *err;
  } cases[] = {
      {"usage", {"-h"}, 255, "## Examples of usage:"},
      {"parse error",
       {"-p", "SourceWidth=abc"},
       300 & 255,
       " Parsing error: Expected numerical value for Parameter of SourceWidth, found 'abc'.\n"},
      {"missing file", {"-d", "none.cfg"}, 300 & 255, "Cannot open configuration file none.cfg.\n"},
      {"limit",
       {"-p", "SearchRange=1024"},
       400 & 255,
       "Error in input parameter SearchRange. Check configuration file. Value should be in [0, 1023] "
       "range.\n"},
      {"consistency",
       {"-p", "RDOptimization=3"},
       500 & 255,
       "RDOptimization=3 (error-robust decision) requires NumberOfDecoders >= 1.\n"},
      {"B restriction",
       {"-p", "NumberBFrames=1", "-p", "FrameSkip=1"},
       -1000 & 255,
       "temporal direct needs at least 2 ref frames\n"},
  };
  for (const auto &c : cases) {
    auto r = s.encoder(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
  }
}

TEST(Configuration, ReconFileThatIsTheInputIsRefusedBeforeWriting) {
  e2e::Scratch s("cfg-recon");
  ASSERT_TRUE(s.clip("in.yuv", 176, 144, 2));
  const std::string before = s.read("in.yuv");
  s.write("encoder.cfg", "InputFile = in.yuv\nReconFile = \"./in.yuv\"\n");
  auto r = s.encoder({});
  EXPECT_EQ(r.status, 500 & 255);
  EXPECT_NE(r.err.find("ReconFile ./in.yuv is the same file as InputFile in.yuv."), std::string::npos)
      << r.err;
  EXPECT_EQ(s.read("in.yuv"), before);
}

} // namespace
