// The predictive motion searches (SearchMode 1 UMHEX, 2 simplified UMHEX, 3 EPZS) through the whole
// binary: every mode starts, reports its scheme (EPZS with its settings lines on the start banner and in
// "stats.dat") and codes a stream that decodes to exactly the reconstruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"

namespace {

struct FastSearchRow {
  std::string name;
  std::vector<std::string> keys;
  std::vector<std::string> banner; // lines the standard output must hold
  std::vector<std::string> stats;  // lines "stats.dat" must hold
};

std::vector<FastSearchRow> rows() {
  return {
      {"umhex",
       {"SearchMode=1", "UMHexDSR=0", "UMHexScale=5"},
       {" Motion Estimation Scheme          : HEX\n"},
       {}},
      {"smp_umhex", {"SearchMode=2"}, {" Motion Estimation Scheme          : SHEX\n"}, {}},
      {"epzs_defaults",
       {"SearchMode=3"},
       {" Motion Estimation Scheme          : EPZS\n",
        " EPZS Pattern                      : Extended Diamond\n",
        " EPZS Dual Pattern                 : Extended Diamond\n",
        " EPZS Fixed Predictors             : All P + B\n", " EPZS Temporal Predictors          : Enabled\n",
        " EPZS Spatial Predictors           : Enabled\n",
        " EPZS Thresholds (16x16)           : (256 0 1536)\n",
        " EPZS Subpel ME                    : Enabled\n", " EPZS Subpel ME BiPred             : Enabled\n"},
       {" EPZS Pattern                 : Extended Diamond\n",
        " EPZS Thresholds (16x16)      : (256 0 1536)\n", " EPZS Subpel ME BiPred        : Enabled\n"}},
      {"epzs_keys",
       {"SearchMode=3", "EPZSPattern=4", "EPZSDualRefinement=0", "EPZSFixedPredictors=1", "EPZSTemporal=0",
        "EPZSSpatialMem=0", "EPZSSubPelGrid=1", "EPZSSubPelME=0", "EPZSSubPelMEBiPred=0",
        "EPZSMinThresScale=1", "EPZSMedThresScale=2", "EPZSMaxThresScale=3", "EPZSSubPelThresScale=1"},
       {" EPZS Pattern                      : SBP Large Diamond\n",
        " EPZS Dual Pattern                 : Disabled\n", " EPZS Fixed Predictors             : All P\n",
        " EPZS Temporal Predictors          : Disabled\n",
        " EPZS Thresholds (16x16)           : (512 64 2304)\n",
        " EPZS Subpel ME                    : Disabled\n"},
       {" EPZS Dual Pattern            : Disabled\n", " EPZS Spatial Predictors      : Disabled\n",
        " EPZS Thresholds (16x16)      : (512 64 2304)\n"}},
      {"epzs_interlaced", {"SearchMode=3", "PicInterlace=2", "MbInterlace=1", "IntraBottom=1"}, {}, {}},
  };
}

class FastSearchStart : public ::testing::TestWithParam<FastSearchRow> {};

TEST_P(FastSearchStart, ReportsItsSettingsAndCodes) {
  const FastSearchRow &row = GetParam();
  e2e::VideoFormat fmt;
  fmt.width = 96;
  fmt.height = 64;
  constexpr int kFrames = 2;
  e2e::Scratch s("fast-search-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, kFrames));
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  std::vector<std::string> args = {
      "-p", "SourceWidth=96",     "-p", "SourceHeight=64", "-p", "FramesToBeEncoded=2", "-p", "IntraPeriod=1",
      "-p", "Transform8x8Mode=2", "-p", "ProfileIDC=100",  "-p", "RDOptimization=1"};
  for (const auto &k : row.keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  const e2e::RunResult r = s.encoder(args);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  for (const auto &line : row.banner)
    EXPECT_NE(std::string::npos, r.out.find(line)) << line;
  const std::string stats = s.read("stats.dat");
  for (const auto &line : row.stats)
    EXPECT_NE(std::string::npos, stats.find(line)) << line;
  if (!e2e::have_ffmpeg())
    GTEST_SKIP() << "ffmpeg is not installed";
  e2e::Judgement j;
  const bool interlaced = row.name == "epzs_interlaced";
  j.progressive = !interlaced;
  if (interlaced)
    j.no_second_decoder = "field and MBAFF coding";
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

INSTANTIATE_TEST_SUITE_P(Modes, FastSearchStart, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FastSearchRow> &info) { return info.param.name; });

} // namespace
