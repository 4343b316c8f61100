// MBAFF pictures whose pairs are coded partly as frame and partly as field pairs: a clip with combed
// (line-alternating) columns of pairs beside smooth ones makes MbInterlace=2 choose both kinds, so the
// neighbour derivations and deblocking across pairs of different kinds are exercised. The stream must
// decode with ffmpeg -xerror to exactly the ReconFile.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"

namespace {

// 4:2:0, 8 bits: pair columns alternate between combed and smooth content, shifted by one column per
// pair row.
std::string combed_clip(int w, int h, int frames) {
  std::string out;
  unsigned noise = 12345;
  auto next_noise = [&]() {
    noise = noise * 1103515245u + 12345u;
    return int((noise >> 16) % 7) - 3;
  };
  auto clip = [](int v) { return char(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool comb = ((x / 16) + (y / 32)) % 2 == 0;
        const int v = comb ? (y % 2 == 0 ? 200 : 40) + (x * 3 + f * 5) % 20 : (x * 4 + y * 3 + f * 7) % 256;
        out.push_back(clip(v + next_noise()));
      }
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
          const bool comb = ((x / 8) + (y / 16)) % 2 == 0;
          out.push_back(clip(128 + (comb && y % 2 == 0 ? 30 : -10) + (x + 7 * c) % 9));
        }
  }
  return out;
}

class MbaffMixedPairs : public ::testing::TestWithParam<std::string> {};

TEST_P(MbaffMixedPairs, DecodesToTheReconstruction) {
  e2e::VideoFormat fmt;
  fmt.width = 96;
  fmt.height = 64;
  constexpr int kFrames = 2;
  e2e::Scratch s("mbaff-mixed-" + GetParam().substr(GetParam().find('=') + 1));
  s.write("in.yuv", combed_clip(fmt.width, fmt.height, kFrames));
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  const std::vector<std::string> args = {
      "-p", "SourceWidth=96",   "-p", "SourceHeight=64",    "-p", "FramesToBeEncoded=2",
      "-p", "IntraPeriod=1",    "-p", "Transform8x8Mode=2", "-p", "ProfileIDC=100",
      "-p", "RDOptimization=1", "-p", "MbInterlace=2",      "-p", GetParam()};
  E2E_REQUIRE_FFMPEG();
  const e2e::RunResult r = s.encoder(args);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_FALSE(e2e::stand_in_reached(r)) << r.out << r.err;
  ASSERT_EQ(size_t(kFrames) * fmt.frame_bytes(), s.read("rec.yuv").size());
  e2e::Judgement j;
  // At the default QP 24 the combed clip reaches about 40 dB in luma and 44 dB in chroma.
  j.psnr_floor_luma = 36;
  j.psnr_floor_chroma = 40;
  j.progressive = false;
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));

  // Both kinds of pair must occur, or the run does not test what it is for: the decoder's macroblock map
  // marks field macroblocks with '=' as the third of each macroblock's three characters.
  const e2e::RunResult probe =
      e2e::run_in(s.dir(), "ffmpeg -hide_banner -debug mb_type -i out.264 -f null - 2>&1");
  int field = 0, frame = 0;
  std::istringstream lines(probe.out + probe.err);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("] ");
    if (line.rfind("[h264", 0) != 0 || at == std::string::npos)
      continue;
    const std::string map = line.substr(at + 2);
    if (map.size() != 3 * 6 || !std::isalpha(static_cast<unsigned char>(map[0])))
      continue;
    for (size_t m = 0; m < 6; ++m)
      (map[3 * m + 2] == '=' ? field : frame) += 1;
  }
  EXPECT_GT(field, 0);
  EXPECT_GT(frame, 0);
}

INSTANTIATE_TEST_SUITE_P(EntropyCoders, MbaffMixedPairs, ::testing::Values("SymbolMode=0", "SymbolMode=1"));

} // namespace
