#include <gtest/gtest.h>

#include "runner.h"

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
