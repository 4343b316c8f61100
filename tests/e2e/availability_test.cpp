#include <gtest/gtest.h>

#include "runner.h"

namespace {

// Whole-picture runs whose pictures need tools this build lacks end at start-up, before the
// stream header is written.
TEST(Availability, MissingToolsAreRefusedAtStartUp) {
  e2e::Scratch s("availability");
  ASSERT_TRUE(s.clip("in.yuv", 176, 144, 3));
  s.write("encoder.cfg", "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\n"
                         "LeakyBucketParamFile = leaky.cfg\nProfileIDC = 100\nLevelIDC = 30\n"
                         "Transform8x8Mode = 2\nFramesToBeEncoded = 3\nIntraPeriod = 1\n");
  const struct {
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {{"-p", "NumberBFrames=1", "-p", "FrameSkip=1", "-p", "NumberReferenceFrames=2"},
       "B picture coding (NumberBFrames or a GOP description) is not available in this build"},
      {{"-p", "IntraPeriod=0", "-p", "HierarchicalCoding=3", "-p", "ExplicitHierarchyFormat=P0R0"},
       "B picture coding (NumberBFrames or a GOP description) is not available in this build"},
      {{"-p", "IntraPeriod=0", "-p", "WeightedPrediction=1"},
       "Weighted prediction estimation (WeightedPrediction) is not available in this build"},
      {{"-p", "IntraPeriod=0", "-p", "SearchMode=1"},
       "UMHEX motion search (SearchMode 1) is not available in this build"},
      {{"-p", "IntraPeriod=0", "-p", "SearchMode=2"},
       "Simplified UMHEX motion search (SearchMode 2) is not available in this build"},
      {{"-p", "IntraPeriod=0", "-p", "SearchMode=3"},
       "EPZS motion search (SearchMode 3) is not available in this build"},
      {{"-p", "RDOptimization=3", "-p", "NumberOfDecoders=1"},
       "The error-robust mode decision (RDOptimization 3) is not available in this build"},
      {{"-p", "RestrictRefFrames=1"},
       "Reference-age tracking (RestrictRefFrames) is not available in this build"},
      {{"-p", "RateControlEnable=1", "-p", "Bitrate=100000", "-p", "RCUpdateMode=1"},
       "Rate control in the picture road (RateControlEnable) is not available in this build"},
  };
  for (const auto &r : rows) {
    auto run = s.encoder(r.args);
    EXPECT_EQ(run.status, 500 & 255) << r.args[1] << "\n" << run.err;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << r.args[1] << "\n" << run.err;
    EXPECT_TRUE(s.read("out.264").empty()) << r.args[1];
  }
}

} // namespace

namespace {

// A source shorter than FramesToBeEncoded ends the run early: the pictures read are coded, written
// to the reconstruction file and counted in the reports, and the status is -1.
TEST(EarlyEnd, ShortSourceEndsTheRunWithMinusOne) {
  e2e::Scratch s("early-end");
  ASSERT_TRUE(s.clip("in.yuv", 64, 48, 2));
  s.write("encoder.cfg", "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\n"
                         "LeakyBucketParamFile = leaky.cfg\nProfileIDC = 100\nLevelIDC = 30\n"
                         "SourceWidth = 64\nSourceHeight = 48\nTransform8x8Mode = 2\n"
                         "FramesToBeEncoded = 5\nIntraPeriod = 1\n");
  auto r = s.encoder({});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("ReadOneFrame: cannot read 3072 bytes from input file, unexpected EOF?, exiting"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(s.read("rec.yuv").size(), 2u * 64 * 48 * 3 / 2);
  EXPECT_TRUE(s.exists("stats.dat"));
  EXPECT_FALSE(s.read("leaky.cfg").empty());
}

} // namespace
