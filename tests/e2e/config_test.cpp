// Runs of the real binary for the configuration: exit statuses as the shell sees them, console lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "runner.h"

namespace {

// Counts matching lines by splitting the text at newlines, so a prefix in the middle of a line
// does not count and a last line without a newline still does.
int lines_starting_with(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  int n = 0;
  // Searching backwards from position 0 can match only at the start of the line; the comparison
  // then adds 1 or 0.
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
  // The two statuses ruled out are 44 and 144, which the parse error and limit cases of the next
  // test end with. The final status itself is left open.
  EXPECT_NE(r.status, 400 & 255) << r.err;
  EXPECT_FALSE(s.read("out.264").empty()) << r.err;
  // The listing gives each key one line, so this number has to change together with the set of
  // printed keys.
  EXPECT_EQ(lines_starting_with(r.out, "Parameter "), 317);
  EXPECT_NE(r.out.find("Setting Default Parameters...\nParsing Configfile encoder.cfg....\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("******************************************************\nParameter ProfileIDC = 88\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Parameter FramesToBeEncoded = -1\n"), std::string::npos);
  // The row of asterisks straight after this key closes the listing, as the one before ProfileIDC
  // opens it. An empty string value leaves the blank after the equals sign in place.
  EXPECT_NE(r.out.find("Parameter EdgeMapBitrate16x16FileName = \n******"), std::string::npos);
  EXPECT_TRUE(s.exists("rec.yuv"));
}

// The shell sees only the low eight bits of an exit code, so the table masks each code: 300
// becomes 44, 400 becomes 144, 500 becomes 244 and -1000 becomes 24.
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
  // All cases share one scratch directory and its configuration, so they differ only in their
  // arguments.
  for (const auto &c : cases) {
    auto r = s.encoder(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
  }
}

// The names mix in.yuv and ./in.yuv, so comparing the two strings alone would miss two of the
// three cases.
TEST(Configuration, OutputThatIsTheInputIsRefusedBeforeWriting) {
  const struct {
    const char *key;
    const char *name;
  } cases[] = {{"ReconFile", "./in.yuv"}, {"OutputFile", "in.yuv"}, {"LeakyBucketParamFile", "./in.yuv"}};
  for (const auto &c : cases) {
    e2e::Scratch s("cfg-same-file");
    ASSERT_TRUE(s.clip("in.yuv", 176, 144, 2));
    // The bytes are kept from before the run because opening the input as an output could truncate
    // it even if the run then stopped with the right status.
    const std::string before = s.read("in.yuv");
    // The name is quoted in the configuration file, while the expected message shows it without
    // the quotes.
    s.write("encoder.cfg", std::string("InputFile = in.yuv\n") + c.key + " = \"" + c.name + "\"\n");
    auto r = s.encoder({});
    EXPECT_EQ(r.status, 500 & 255) << c.key;
    EXPECT_NE(r.err.find(std::string(c.key) + " " + c.name + " is the same file as InputFile in.yuv."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(s.read("in.yuv"), before) << c.key;
  }
}

// A whole-picture run whose output cannot be written (a full device) fails: the statistics and
// parameter files with code 500 naming the file, the bitstream through its own road (-1).
TEST(Configuration, OutputOnAFullDeviceFailsTheRun) {
  const struct {
    const char *what;
    // Null where a key can name the device directly; the other files have fixed names and are
    // reached through a link.
    const char *full; // file name made a link to /dev/full
    std::vector<std::string> args;
    int status;
    const char *err; // expected in the error stream, or in the output for the bitstream
  } cases[] = {
      {"leaky-bucket file",
       nullptr,
       {"-p", "LeakyBucketParamFile=/dev/full"},
       500 & 255,
       "Error writing file /dev/full\n"},
      {"stats.dat", "stats.dat", {}, 500 & 255, "Error writing file stats.dat\n"},
      {"log.dat", "log.dat", {}, 500 & 255, "Error writing file log.dat\n"},
      {"data.txt", "data.txt", {}, 500 & 255, "Error writing file data.txt\n"},
      {"stat_frame.dat",
       "stat_frame.dat",
       {"-p", "ReportFrameStats=1"},
       500 & 255,
       "Error writing file stat_frame.dat\n"},
      {"edge rate file",
       "edge_output_tamsel.txt",
       {},
       500 & 255,
       "Error writing file edge_output_tamsel.txt\n"},
      {"Annex B stream", nullptr, {"-p", "OutputFile=/dev/full"}, 255, "cannot write"},
      {"RTP stream", nullptr, {"-p", "OutputFile=/dev/full", "-p", "OutFileMode=1"}, 255, "bitstream file"},
  };
  for (const auto &c : cases) {
    // A new directory for each case keeps an earlier link to the device from failing a later run.
    e2e::Scratch s("cfg-full");
    ASSERT_TRUE(s.clip("in.yuv", 32, 32, 1));
    s.write("encoder.cfg", e2e::read_file(std::string(QUELVO_SOURCE_DIR) + "/cfg/encoder.cfg"));
    if (c.full) {
      // The link must exist before the encoder starts: opening /dev/full succeeds and the writes
      // to it fail, so the error arises while writing, not on opening.
      ASSERT_EQ(::symlink("/dev/full", s.path(c.full).c_str()), 0) << c.what;
    }
    std::vector<std::string> args = {"-d", "encoder.cfg",        "-p", "InputFile=in.yuv",
                                     "-p", "SourceWidth=32",     "-p", "SourceHeight=32",
                                     "-p", "FramesToBeEncoded=1"};
    // The arguments of the case come after the common ones, which keep the run down to a single
    // 32x32 picture.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.encoder(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE((r.err + r.out).find(c.err), std::string::npos) << c.what << "\n" << r.err;
  }
}

} // namespace
