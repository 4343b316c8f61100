// The judgement of the decoder rows catches what it is for: one small coded clip, spoiled one way per
// case (reconstruction, source, stream, the row's claims), must fail with a message that says where.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "decoder.h"
#include "runner.h"

namespace {

// Codes a 64x48 two-frame intra clip with the given profile into out.264 and rec.yuv.
void code_clip(const e2e::Scratch &s, int profile) {
  ASSERT_TRUE(s.clip("in.yuv", 64, 48, 2));
  s.write("encoder.cfg", "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\n"
                         "LeakyBucketParamFile = leaky.cfg\nLevelIDC = 30\nSourceWidth = 64\n"
                         "SourceHeight = 48\nTransform8x8Mode = 2\nFramesToBeEncoded = 2\nIntraPeriod = 1\n"
                         "SymbolMode = 1\nRDOptimization = 1\n");
  const e2e::RunResult r = s.encoder({"-p", "ProfileIDC=" + std::to_string(profile)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(e2e::stand_in_reached(r)) << r.out << r.err;
}

// Flips the bits of one byte of a file.
void spoil_byte(const e2e::Scratch &s, const std::string &name, size_t at) {
  std::string data = s.read(name);
  ASSERT_LT(at, data.size());
  data[at] = static_cast<char>(data[at] ^ 0x5A);
  s.write(name, data);
}

TEST(Judgement, SpoiledRowsFailAndSayWhere) {
  E2E_REQUIRE_FFMPEG();
  e2e::VideoFormat fmt;
  fmt.width = 64;
  fmt.height = 48;
  const size_t frame = fmt.frame_bytes(), luma = 64 * 48;
  e2e::Judgement floors;
  floors.psnr_floor_luma = floors.psnr_floor_chroma = 30;
  e2e::Judgement lossless = floors;
  lossless.lossless = true;
  e2e::Judgement undecoded = lossless; // a row no decoder can judge
  undecoded.no_decoder = "for the test";
  const auto invert_cb = [luma](const e2e::Scratch &s) {
    std::string src = s.read("in.yuv");
    for (size_t i = luma; i < luma + luma / 4; ++i)
      src[i] = static_cast<char>(255 - static_cast<unsigned char>(src[i]));
    s.write("in.yuv", src);
  };
  const struct {
    const char *what;
    int profile;
    std::function<void(const e2e::Scratch &)> spoil;
    e2e::Judgement judgement;
    std::string message; // "" for a sound row
  } cases[] = {
      {"sound row", 100, [](const e2e::Scratch &) {}, floors, ""},
      {"reconstruction differs from the decode", 100,
       [&](const e2e::Scratch &s) { spoil_byte(s, "rec.yuv", frame + 64 * 20 + 40); }, floors,
       "ffmpeg's decode differs from the reconstruction: first difference in frame 1, plane 0, macroblock "
       "(2, 1), sample (40, 20); ffmpeg's QP and type of that macroblock: 24"},
      {"a chroma plane far from its source", 100, invert_cb, floors, "frame 0 plane 1 PSNR "},
      {"damaged slice data", 100, [](const e2e::Scratch &s) { spoil_byte(s, "out.264", 400); }, floors,
       "ffmpeg -xerror refused the stream"},
      {"a lossy stream claimed lossless", 100, [](const e2e::Scratch &) {}, lossless,
       "lossless reconstruction differs from the source"},
      {"a row no decoder judges is still held to its source", 100,
       [](const e2e::Scratch &s) { spoil_byte(s, "out.264", 400); }, undecoded,
       "lossless reconstruction differs from the source"},
      {"no reason given for a profile the second decoder cannot read", 110, [](const e2e::Scratch &) {},
       floors, "the second decoder refused the stream"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.message.rfind("the second decoder", 0) == 0 && e2e::second_decoder_program().empty() &&
        !e2e::decoders_required())
      continue; // this build has no second decoder to refuse it
    e2e::Scratch s("judge");
    code_clip(s, c.profile);
    c.spoil(s);
    const std::string verdict = e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, c.judgement);
    if (c.message.empty()) {
      EXPECT_EQ(verdict, "");
      if (!e2e::second_decoder_program().empty()) {
        EXPECT_EQ(s.read("rec.yuv.openh264"), s.read("rec.yuv")) << "the second decoder did not judge";
      }
    } else {
      EXPECT_NE(verdict.find(c.message), std::string::npos) << verdict;
    }
  }
}

} // namespace
