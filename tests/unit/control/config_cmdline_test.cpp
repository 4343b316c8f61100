// The command line: default file, -d, -f, -p, -h and their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_helpers.h"

namespace quelvo {
namespace {

using testing_config::ConfigScratch;
using testing_config::re_escape;
using testing_config::status_of;

// Fixture for every test here. SetUp puts in.yuv in place because the configurations that parse
// successfully name it as InputFile. run() is for command lines that return normally; those that
// end the process go through configure_muted inside EXPECT_EXIT.
class ConfigCommandLine : public ConfigScratch {
protected:
  void SetUp() override {
    ConfigScratch::SetUp();
    write_source("in.yuv", 176, 144, 2);
  }
  // Runs Configure with console output captured.
  void run(const std::vector<std::string> &args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    configure(args);
    // Both captures must be ended before run() is called again, since googletest allows only one
    // active capture per stream.
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    close_files();
  }
  std::string out_, err_;
};
using ConfigCommandLineDeathTest = ConfigCommandLine;

TEST_F(ConfigCommandLine, SourcesApplyInCommandLineOrder) {
  // The default file sets all three values to 20, a.cfg changes two and b.cfg one, so each result
  // shows which source wrote it last. With "-fa.cfg", "b.cfg" the result is 23, 20, 20: had a.cfg
  // been read, QPPSlice would be 21.
  write("encoder.cfg", "InputFile = in.yuv\nQPISlice = 20\nQPPSlice = 20\nQPBSlice = 20\n");
  write("a.cfg", "QPISlice = 21\nQPPSlice = 21\n");
  write("b.cfg", "QPISlice = 23\n");
  const struct {
    std::vector<std::string> args;
    int qpi, qpp, qpb;
  } cases[] = {
      {{}, 20, 20, 20},
      {{"-f", "a.cfg"}, 21, 21, 20},
      {{"-f", "a.cfg", "-p", "QPISlice=22"}, 22, 21, 20},
      {{"-p", "QPISlice=22", "-f", "a.cfg"}, 21, 21, 20},
      {{"-f", "a.cfg", "-p", "QPISlice=22", "-f", "b.cfg"}, 23, 21, 20},
      {{"-fa.cfg", "b.cfg"}, 23, 20, 20}, // options are recognised by two characters
      {{"-p", "QPISlice=28", "-p", "QPPSlice=30"}, 28, 30, 20},
      {{"-p", "QPISlice", "=", "28"}, 28, 20, 20},
      // Joined without separator: "QPISlice = 28QPPSlice = 30" sets QPISlice only.
      {{"-p", "QPISlice=28", "QPPSlice=30"}, 28, 20, 20},
      {{"-p"}, 20, 20, 20},
  };
  for (const auto &c : cases) {
    run(c.args);
    std::string where;
    for (const auto &a : c.args)
      where += a + " ";
    EXPECT_EQ(input->QPISlice, c.qpi) << where;
    EXPECT_EQ(input->QPPSlice, c.qpp) << where;
    EXPECT_EQ(input->QPBSlice, c.qpb) << where;
  }
}

// One dot is printed per parameter set: encoder.cfg sets one and ends in one dot, x.cfg sets two
// and ends in two. The second run also shows that -d replaces encoder.cfg, while the same file may
// be parsed again through -f.
TEST_F(ConfigCommandLine, ConsoleLines) {
  write("encoder.cfg", "InputFile = in.yuv\n");
  write("x.cfg", "InputFile = in.yuv\nQPISlice = 30\n");
  run({"-p", "QPISlice=28", "QPPSlice=30"});
  // rfind with position 0 can match only at the start, so a result of 0 means the output begins
  // with this text; whatever follows is left unchecked.
  EXPECT_EQ(out_.rfind("Setting Default Parameters...\nParsing Configfile encoder.cfg.\n"
                       "Parsing command line string 'QPISlice = 28QPPSlice = 30'."
                       "\n\tParsing error in config file: Parameter Name '=' not recognized.\n\n",
                       0),
            0u)
      << out_;
  run({"-d", "x.cfg", "-f", "x.cfg"});
  EXPECT_EQ(
      out_.rfind("Setting Default Parameters...\nParsing Configfile x.cfg..\nParsing Configfile x.cfg..\n\n",
                 0),
      0u)
      << out_;
  EXPECT_EQ(input->QPISlice, 30);
}

TEST_F(ConfigCommandLine, ManyEqualSignsFitTheBuffer) {
  write("encoder.cfg", "InputFile = in.yuv\n");
  // Each '=' grows the text by two characters.
  run({"-p", "TraceFile=" + std::string(2999, '=') + "x"});
  // The argument holds 2999 + 1 = 3000 equal signs, each becoming " = ", so 3010 characters grow
  // to 9010. That makes 3002 tokens, which stays under the limit of 10000 tokens tested in
  // Refusals.
  std::string joined = "TraceFile";
  for (int i = 0; i < 3000; ++i)
    joined += " = ";
  EXPECT_NE(out_.find("Parsing command line string '" + joined + "x'"), std::string::npos);
  EXPECT_STREQ(input->TraceFile, "="); // then every triple starts with an unknown "=" name
}

TEST_F(ConfigCommandLine, ListingWhenAskedShowsParsedValues) {
  write("encoder.cfg", "InputFile = in.yuv\nFramesToBeEncoded = -1\nDisplayEncParams = 1\n");
  run({});
  EXPECT_NE(out_.find("Parameter FramesToBeEncoded = -1\n"), std::string::npos);
  // The listing shows -1 as parsed, yet the stored value ends as 2, matching the last argument
  // given to write_source in SetUp.
  EXPECT_EQ(input->FramesToBeEncoded, 2);
  run({"-p", "DisplayEncParams=0"});
  EXPECT_EQ(out_.find("Encoder Parameters"), std::string::npos);
}

TEST_F(ConfigCommandLine, FileOfExactlyTheLimit) {
  std::string text = "InputFile = in.yuv\n";
  // Pads the 19-byte setting with newlines up to the limit itself, which must still be accepted.
  // Refusals covers the other side with one byte more.
  text += std::string(kMaxConfigFileSize - text.size(), '\n');
  write("encoder.cfg", text);
  run({});
  EXPECT_STREQ(input->InputFile, "in.yuv");
}

struct DeathCase {
  const char *what;
  std::vector<std::string> args;
  int code;
  std::string message; // the whole standard error stream
};

// EXPECT_EXIT runs each case in a child process, so one fixture and its files serve the whole
// table. In the messages, ac is the argument's position counted from 1: in "-f a.cfg -d x.cfg" the
// -d is at 3.
TEST_F(ConfigCommandLineDeathTest, Refusals) {
  write("encoder.cfg", "InputFile = in.yuv\n");
  write("a.cfg", "QPISlice = 21\n");
  write("big.cfg", std::string(kMaxConfigFileSize + 1, '\n'));
  const DeathCase cases[] = {
      {"missing default file", {"-d", "none.cfg"}, 300, "Cannot open configuration file none.cfg.\n"},
      {"missing -f file", {"-f", "none.cfg"}, 300, "Cannot open configuration file none.cfg.\n"},
      {"-d counts only first",
       {"-f", "a.cfg", "-d", "x.cfg"},
       300,
       "Error in command line, ac 3, around string '-d', missing -f or -p parameters?\n"},
      {"-d alone",
       {"-d"},
       300,
       "Error in command line, ac 1, around string '-d', missing -f or -p parameters?\n"},
      {"stray argument",
       {"a.cfg"},
       300,
       "Error in command line, ac 1, around string 'a.cfg', missing -f or -p parameters?\n"},
      {"-f last",
       {"-f", "a.cfg", "-f"},
       300,
       "Error in command line, ac 3, '-f' is not followed by a configuration file name.\n"},
      {"file above the limit",
       {"-f", "big.cfg"},
       300,
       "Unreasonable Filesize 60001 reported by ftell for configuration file big.cfg.\n"},
      {"more than 10000 tokens on the command line",
       {"-p", std::string(10001, '=')},
       300,
       " Parsing error in config file: more than 10000 tokens in one text.\n"},
      {"final '=' on the command line",
       {"-p", "QPISlice="},
       300,
       " Parsing error in config file: value expected after '=' for Parameter QPISlice.\n"},
  };
  // POSIX keeps only the low eight bits of an exit code, so 300 arrives as 44; hence status_of.
  // Escaping and the anchors make the match cover the entire error stream, so an extra line fails
  // the case.
  for (const auto &c : cases)
    EXPECT_EXIT(configure_muted(c.args), ::testing::ExitedWithCode(status_of(c.code)),
                "^" + re_escape(c.message) + "$")
        << c.what;
}

TEST_F(ConfigCommandLineDeathTest, MissingEncoderCfg) {
  EXPECT_EXIT(configure_muted({}), ::testing::ExitedWithCode(status_of(300)),
              "^Cannot open configuration file encoder\\.cfg\\.\n$");
}

// a.cfg is never written here, so "-h -f a.cfg" must exit before opening it, or the code would be
// 300. The other cases show that -h also works after -d or -p, and that letters after it are
// ignored.
TEST_F(ConfigCommandLineDeathTest, UsageText) {
  write("encoder.cfg", "InputFile = in.yuv\n");
  const std::vector<std::string> cases[] = {{"-h"},
                                            {"-help"},
                                            {"-hx"},
                                            {"-h", "-f", "a.cfg"},
                                            {"-d", "encoder.cfg", "-h"},
                                            {"-p", "QPISlice=3", "-h"}};
  for (const auto &args : cases)
    EXPECT_EXIT(configure_muted(args), ::testing::ExitedWithCode(status_of(-1)),
                "^\n   quelvo \\[-h\\] \\[-d defenc\\.cfg\\].*QPBSlice=30\n$")
        << args[0];
}

} // namespace
} // namespace quelvo
