// B pictures, GOP structures, weighted prediction and RD picture variants through the independent
// decoder: every row codes a small clip, and e2e::judge_stream holds the stream to the ReconFile and the
// ReconFile to the source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"

namespace {

struct BRow {
  std::string name;
  e2e::VideoFormat fmt;
  int frames = 5;
  std::vector<std::string> keys; // "Key=value" overrides
  e2e::Judgement judge;
};

std::vector<BRow> rows() {
  std::vector<BRow> r;
  // RD picture variants at the ends of the QP range: the variant one step outside is skipped, the
  // other one is coded.
  const struct {
    const char *name;
    int depth;
    int profile;
    const char *qp;
  } edges[] = {{"rdpic_intra_qp0", 8, 100, "0"},
               {"rdpic_intra_qp51", 8, 100, "51"},
               {"rdpic_intra_qp_min_10bit", 10, 110, "-12"}};
  for (const auto &e : edges) {
    BRow row{e.name,
             e2e::VideoFormat{64, 48, 1, e.depth},
             2,
             {"ProfileIDC=" + std::to_string(e.profile), "IntraPeriod=1", "RDPictureDecision=1",
              std::string("QPISlice=") + e.qp},
             {}};
    row.judge.psnr_floor_luma = row.judge.psnr_floor_chroma = std::string(e.qp) == "51" ? 20.0 : 45.0;
    if (e.depth > 8)
      row.judge.no_second_decoder = "openh264 decodes 8-bit streams only";
    r.push_back(row);
  }
  return r;
}

class BDecoderRow : public ::testing::TestWithParam<BRow> {};

TEST_P(BDecoderRow, DecodesToTheReconstruction) {
  const BRow &row = GetParam();
  const e2e::VideoFormat &fmt = row.fmt;
  e2e::Scratch s("b-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, row.frames, fmt.yuv_format, fmt.bit_depth));
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  std::vector<std::string> args = {"-p", "SourceWidth=" + std::to_string(fmt.width),
                                   "-p", "SourceHeight=" + std::to_string(fmt.height),
                                   "-p", "FramesToBeEncoded=" + std::to_string(row.frames),
                                   "-p", "Transform8x8Mode=2",
                                   "-p", "RDOptimization=1",
                                   "-p", "YUVFormat=" + std::to_string(fmt.yuv_format),
                                   "-p", "BitDepthLuma=" + std::to_string(fmt.bit_depth),
                                   "-p", "BitDepthChroma=" + std::to_string(fmt.bit_depth)};
  for (const auto &k : row.keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  const e2e::RunResult r = s.encoder(args);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  if (!e2e::have_ffmpeg())
    GTEST_SKIP() << "ffmpeg is not installed";
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, row.judge));
  EXPECT_EQ(size_t(row.frames) * fmt.frame_bytes(), s.read("rec.yuv").size());
}

INSTANTIATE_TEST_SUITE_P(Matrix, BDecoderRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<BRow> &info) { return info.param.name; });

} // namespace
