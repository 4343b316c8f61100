// P pictures through the independent decoders: every row codes a small moving clip with P pictures
// (Transform8x8Mode 2) and must decode in ffmpeg -xerror to exactly the ReconFile, each plane above a
// PSNR floor. A refused run fails its row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"

namespace {

struct PRow {
  std::string name;
  std::vector<std::string> keys; // "Key=value" overrides
  int yuv = 1;
  int depth = 8;
  int frames = 4;
  bool progressive = true; // frame pictures only
  bool lossless = false;
  int width = 64;
  int height = 48;
};

const char *kBase[] = {"ProfileIDC=100", "IntraPeriod=0", "Transform8x8Mode=2", "QPISlice=28", "QPPSlice=28",
                       "SearchRange=8", "Verbose=1"};

std::vector<PRow> rows() {
  std::vector<PRow> r = {
      {"rdo1_cabac", {"RDOptimization=1", "SymbolMode=1"}},
      {"rdo1_cavlc", {"RDOptimization=1", "SymbolMode=0"}},
      {"rdo0_cabac", {"RDOptimization=0", "SymbolMode=1"}},
      {"rdo0_cavlc", {"RDOptimization=0", "SymbolMode=0"}},
      {"refs3_cabac", {"NumberReferenceFrames=3", "SymbolMode=1"}},
      {"refs5_cavlc_full_search", {"NumberReferenceFrames=5", "SymbolMode=0", "SearchMode=-1"}},
      {"reorder", {"NumberReferenceFrames=3", "ReferenceReorder=1"}},
      {"intra_period_idr", {"IntraPeriod=2", "IDRPeriod=4"}, 1, 8, 6},
      {"frame_num_wrap", {"Log2MaxFNumMinus4=0", "NumberReferenceFrames=2"}, 1, 8, 18, true, false, 32, 32},
      {"only_16x16", {"PSliceSearch16x8=0", "PSliceSearch8x16=0", "PSliceSearch8x8=0"}},
      {"only_16x8_8x16", {"PSliceSearch16x16=0", "PSliceSearch8x8=0", "PSliceSkip=0"}},
      {"only_p8x8", {"PSliceSearch16x16=0", "PSliceSearch16x8=0", "PSliceSearch8x16=0"}},
      {"p8x8_rdo0", {"PSliceSearch16x16=0", "PSliceSearch16x8=0", "PSliceSearch8x16=0", "RDOptimization=0"}},
      {"no_intra_in_inter", {"DisableIntraInInter=1"}},
      {"chroma_me", {"ChromaMEEnable=1", "ChromaMCBuffer=1"}},
      {"chroma_me_subpel", {"ChromaMEEnable=2", "ChromaMCBuffer=1", "SearchMode=-1"}},
      {"ipcm", {"EnableIPCM=1", "QPPSlice=0", "QPISlice=0"}},
      {"slices_by_count", {"SliceMode=1", "SliceArgument=4"}},
      {"slices_by_size_cavlc", {"SliceMode=2", "SliceArgument=150", "SymbolMode=0"}},
      {"loop_filter_off", {"LoopFilterParametersFlag=1", "LoopFilterDisable=1"}},
      {"loop_filter_offsets",
       {"LoopFilterParametersFlag=1", "LoopFilterAlphaC0Offset=6", "LoopFilterBetaOffset=-4",
        "LoopFilterDisable=2", "SliceMode=1", "SliceArgument=5"}},
      {"yuv400", {"ProfileIDC=100"}, 0},
      {"yuv422", {"ProfileIDC=122"}, 2},
      // PENDING {"yuv444_cabac", {"ProfileIDC=244", "SymbolMode=1"}, 3},
      // PENDING {"yuv444_cavlc", {"ProfileIDC=244", "SymbolMode=0"}, 3},
      {"bits10", {"ProfileIDC=110"}, 1, 10},
      {"field_pictures", {"PicInterlace=1"}, 1, 8, 4, false},
      {"adaptive_fields", {"PicInterlace=2"}, 1, 8, 4, false},
      // PENDING {"mbaff1", {"MbInterlace=1"}, 1, 8, 4, false},
      // PENDING {"mbaff2_cavlc", {"MbInterlace=2", "SymbolMode=0"}, 1, 8, 4, false},
      // PENDING {"mbaff3", {"MbInterlace=3"}, 1, 8, 4, false},
      // PENDING {"mbaff1_rdo0", {"MbInterlace=1", "RDOptimization=0"}, 1, 8, 4, false},
  };
  // Lossless macroblocks inside P pictures.
  for (const auto &e : {std::string("SymbolMode=1"), std::string("SymbolMode=0")})
    r.push_back({"lossless_" + std::string(e == "SymbolMode=1" ? "cabac" : "cavlc"),
                 {"ProfileIDC=244", "QPPrimeYZeroTransformBypassFlag=1", "QPISlice=0", "QPPSlice=0",
                  "CbQPOffset=0", "CrQPOffset=0", e},
                 1,
                 8,
                 3,
                 true,
                 true});
  return r;
}

std::vector<std::string> arguments(const PRow &row) {
  std::vector<std::string> a = {"-p", "SourceWidth=" + std::to_string(row.width),
                                "-p", "SourceHeight=" + std::to_string(row.height),
                                "-p", "FramesToBeEncoded=" + std::to_string(row.frames),
                                "-p", "YUVFormat=" + std::to_string(row.yuv),
                                "-p", "BitDepthLuma=" + std::to_string(row.depth),
                                "-p", "BitDepthChroma=" + std::to_string(row.depth)};
  for (const char *k : kBase) {
    a.push_back("-p");
    a.push_back(k);
  }
  for (const auto &k : row.keys) {
    a.push_back("-p");
    a.push_back(k);
  }
  return a;
}

e2e::VideoFormat format_of(const PRow &row) {
  e2e::VideoFormat f;
  f.width = row.width;
  f.height = row.height;
  f.yuv_format = row.yuv;
  f.bit_depth = row.depth;
  return f;
}

void write_config(const e2e::Scratch &s) {
  s.write("encoder.cfg",
          "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
}

class PDecoderRow : public ::testing::TestWithParam<PRow> {};

TEST_P(PDecoderRow, DecodesToTheReconstruction) {
  const PRow &row = GetParam();
  const e2e::VideoFormat fmt = format_of(row);
  e2e::Scratch s("p-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, row.frames, fmt.yuv_format, fmt.bit_depth));
  write_config(s);
  const e2e::RunResult r = s.encoder(arguments(row));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_NE(std::string::npos, r.out.find("(P)")) << "no P picture was coded:\n" << r.out;
  ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed to judge the stream";
  e2e::Judgement j;
  j.progressive = row.progressive;
  j.lossless = row.lossless;
  // QP 28 on a noisy clip; 10-bit samples keep the same relative error.
  j.psnr_floor_luma = row.lossless ? 0 : 31;
  j.psnr_floor_chroma = row.lossless ? 0 : 31;
  if (!row.progressive)
    j.no_second_decoder = "field and MBAFF coding";
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

INSTANTIATE_TEST_SUITE_P(Matrix, PDecoderRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<PRow> &info) { return info.param.name; });

// Runs that allow intra 4x4 still end at the first intra 4x4 decision, whatever P-picture keys they carry:
// the rate measurement runs, no picture is reconstructed. (The fast RD driver is refused for the profiles
// that know the 8x8 transform, so it only ever reaches this hand-over.)
TEST(PDecoder, IntraFourByFourStillEndsTheRunWithPPictureKeys) {
  e2e::Scratch s("p-rate-measurement");
  ASSERT_TRUE(s.clip("in.yuv", 64, 48, 3));
  write_config(s);
  s.write("coeff_input_block.txt", "16, 3, -1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, ");
  std::string edges;
  for (int i = 0; i < 64; ++i)
    edges += (i % 9 == 0 ? "1, " : "0, ");
  s.write("coeff_input_edges.txt", edges);
  const std::vector<std::string> p_keys = {"-p", "SourceWidth=64", "-p", "SourceHeight=48", "-p",
                                           "FramesToBeEncoded=3", "-p", "IntraPeriod=0", "-p",
                                           "NumberReferenceFrames=3", "-p", "PSliceSearch8x4=1", "-p",
                                           "DisableIntraInInter=1", "-p", "SearchMode=-1", "-p", "SymbolMode=1"};
  const std::vector<std::vector<std::string>> runs = {
      {"-p", "RDOptimization=0", "-p", "ProfileIDC=100", "-p", "Transform8x8Mode=1"},
      {"-p", "RDOptimization=1", "-p", "ProfileIDC=100", "-p", "Transform8x8Mode=0"},
      {"-p", "RDOptimization=2", "-p", "ProfileIDC=77", "-p", "Transform8x8Mode=0", "-p", "EarlySkipEnable=1"},
  };
  for (const auto &run : runs) {
    std::vector<std::string> args = p_keys;
    args.insert(args.end(), run.begin(), run.end());
    const e2e::RunResult r = s.encoder(args);
    EXPECT_EQ(r.status, 0) << run[1] << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("Rate for block : "), std::string::npos) << run[1] << "\n" << r.out;
    EXPECT_TRUE(s.read("rec.yuv").empty()) << run[1];
  }
}

} // namespace
