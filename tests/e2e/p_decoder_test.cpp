// P pictures through the independent decoders: every row codes a small moving clip with P pictures
// (Transform8x8Mode 2) and must decode in ffmpeg -xerror to exactly the ReconFile, each plane above a
// PSNR floor. A refused run fails its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "motion_vectors.h"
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
  bool still_left = false; // the left half of every picture repeats the first picture
  std::string inter_mode = {}; // a line of the inter mode table of stats.dat that must count some macroblocks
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
      // The oldest reference removed by picture number, also once frame_num has wrapped.
      {"poc_memory_management_wrap",
       {"Log2MaxFNumMinus4=0", "NumberReferenceFrames=3", "PocMemoryManagement=1", "RDOptimization=1"},
       1,
       8,
       20,
       true,
       false,
       32,
       32},
      {"only_16x16", {"PSliceSearch16x8=0", "PSliceSearch8x16=0", "PSliceSearch8x8=0"}},
      {"only_16x8_8x16", {"PSliceSearch16x16=0", "PSliceSearch8x8=0", "PSliceSkip=0", "RDOptimization=1"}},
      {"only_p8x8", {"PSliceSearch16x16=0", "PSliceSearch16x8=0", "PSliceSearch8x16=0", "RDOptimization=1"}},
      {"p8x8_rdo0", {"PSliceSearch16x16=0", "PSliceSearch16x8=0", "PSliceSearch8x16=0", "RDOptimization=0"}},
      {"no_intra_in_inter", {"DisableIntraInInter=1"}},
      {"chroma_me", {"ChromaMEEnable=1", "ChromaMCBuffer=1"}},
      {"chroma_me_subpel", {"ChromaMEEnable=2", "ChromaMCBuffer=1", "SearchMode=-1"}},
      // I_PCM is tried by the RD decisions only.
      {"ipcm", {"EnableIPCM=1", "QPPSlice=0", "QPISlice=0", "RDOptimization=1", "SymbolMode=1"}},
      {"ipcm_cavlc", {"EnableIPCM=1", "QPPSlice=0", "QPISlice=0", "RDOptimization=1", "SymbolMode=0"}},
      {"slices_by_count", {"SliceMode=1", "SliceArgument=4"}},
      {"slices_by_size_cavlc", {"SliceMode=2", "SliceArgument=150", "SymbolMode=0"}},
      {"loop_filter_off", {"LoopFilterParametersFlag=1", "LoopFilterDisable=1"}},
      {"loop_filter_offsets",
       {"LoopFilterParametersFlag=1", "LoopFilterAlphaC0Offset=6", "LoopFilterBetaOffset=-4",
        "LoopFilterDisable=2", "SliceMode=1", "SliceArgument=5"}},
      {"yuv400", {"ProfileIDC=100"}, 0},
      {"yuv422", {"ProfileIDC=122"}, 2},
      {"yuv444_cabac", {"ProfileIDC=244", "SymbolMode=1"}, 3},
      {"yuv444_cavlc", {"ProfileIDC=244", "SymbolMode=0"}, 3},
      {"bits10", {"ProfileIDC=110"}, 1, 10},
      {"field_pictures", {"PicInterlace=1"}, 1, 8, 4, false},
      {"adaptive_fields", {"PicInterlace=2"}, 1, 8, 4, false},
      {"field_pictures_rdo1_refs3",
       {"PicInterlace=1", "RDOptimization=1", "SymbolMode=1", "NumberReferenceFrames=3"},
       1,
       8,
       4,
       false},
      // MBAFF needs an RD-optimised decision.
      {"mbaff1", {"MbInterlace=1", "RDOptimization=1"}, 1, 8, 4, false},
      {"mbaff2_cavlc", {"MbInterlace=2", "RDOptimization=1", "SymbolMode=0"}, 1, 8, 4, false},
      {"mbaff3_cabac", {"MbInterlace=3", "RDOptimization=1", "SymbolMode=1"}, 1, 8, 4, false},
      // Field macroblocks below the first pair rows of a larger picture: their chroma prediction reads the
      // whole height of the reference fields (without the sub-sample chroma planes).
      {"mbaff1_qcif",
       {"MbInterlace=1", "RDOptimization=1", "SymbolMode=1", "LevelIDC=30", "ChromaMCBuffer=0"},
       1,
       8,
       3,
       false,
       false,
       176,
       144},
      // Slices that end by size inside the pair rows: a pair whose bottom macroblock ends the slice goes
      // whole to the next one, its top macroblock's bits and skip included.
      {"mbaff2_slices_by_size_cavlc",
       {"MbInterlace=2", "RDOptimization=1", "SymbolMode=0", "SliceMode=2", "SliceArgument=200", "LevelIDC=30"},
       1,
       8,
       4,
       false,
       false,
       176,
       144},
      {"mbaff2_slices_by_size_cabac",
       {"MbInterlace=2", "RDOptimization=1", "SymbolMode=1", "SliceMode=2", "SliceArgument=300", "LevelIDC=30"},
       1,
       8,
       3,
       false,
       false,
       176,
       144},
      {"mbaff2_refs3", {"MbInterlace=2", "RDOptimization=1", "NumberReferenceFrames=3"},
       1,
       8,
       4,
       false},
      // The left half stands still: skipped pairs in the first pair column, whose field flag a decoder
      // infers from the pair above.
      {"mbaff2_skipped_pairs_cabac", {"MbInterlace=2", "RDOptimization=1", "SymbolMode=1"}, 1, 8, 4, false},
      {"mbaff2_skipped_pairs_cavlc", {"MbInterlace=2", "RDOptimization=1", "SymbolMode=0"}, 1, 8, 4, false},
  };
  // MBAFF pairs on a QCIF clip, whose lower half makes field macroblocks reference the lower rows of a
  // reference field.
  for (const char *mbaff : {"1", "2", "3"})
    for (const char *symbols : {"0", "1"})
      for (const char *range : {"8", "16"}) {
        const std::string coder = symbols[0] == '1' ? "_cabac" : "_cavlc";
        PRow row{std::string("mbaff") + mbaff + coder + "_sr" + range + "_qcif",
                 {std::string("MbInterlace=") + mbaff, "RDOptimization=1",
                  std::string("SymbolMode=") + symbols, std::string("SearchRange=") + range}};
        row.progressive = false;
        row.width = 176;
        row.height = 144;
        r.push_back(row);
      }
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
  // Rows that must really use a macroblock type in their P pictures (the encoder's mode statistics).
  const std::pair<const char *, const char *> uses[] = {
      {"only_16x8_8x16", " Mode  2  (16x8)"},         {"only_p8x8", " Mode  4  (8x8)"},
      {"p8x8_rdo0", " Mode  4  (8x8)"},               {"ipcm", " Mode     intra IPCM"},
      {"ipcm_cavlc", " Mode     intra IPCM"},       {"mbaff2_skipped_pairs_cabac", " Mode  0  (copy)"},
      {"mbaff2_skipped_pairs_cavlc", " Mode  0  (copy)"}};
  for (PRow &row : r) {
    for (const auto &u : uses)
      if (row.name == u.first)
        row.inter_mode = u.second;
    row.still_left = row.name.find("skipped_pairs") != std::string::npos;
  }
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

// Count of a line of the inter mode table of stats.dat (" Mode  4  (8x8)       |      9  | ..."), -1 when
// the line is missing.
int inter_mode_count(const std::string &stats, const std::string &label) {
  const size_t table = stats.find("   Inter ");
  const size_t at = table == std::string::npos ? table : stats.find(label, table);
  const size_t bar = at == std::string::npos ? at : stats.find('|', at);
  return bar == std::string::npos ? -1 : std::atoi(stats.c_str() + bar + 1);
}

// Makes the left half of every frame of an 8-bit 4:2:0 clip a copy of the first frame's.
void freeze_left_half(const e2e::Scratch &s, const std::string &name, const e2e::VideoFormat &fmt) {
  std::string clip = s.read(name);
  const size_t frame = fmt.frame_bytes();
  const struct {
    size_t offset;
    int width, height;
  } planes[3] = {{0, fmt.width, fmt.height},
                 {size_t(fmt.width) * fmt.height, fmt.chroma_width(), fmt.chroma_height()},
                 {size_t(fmt.width) * fmt.height + size_t(fmt.chroma_width()) * fmt.chroma_height(),
                  fmt.chroma_width(), fmt.chroma_height()}};
  for (size_t f = frame; f + frame <= clip.size(); f += frame)
    for (const auto &p : planes)
      for (int y = 0; y < p.height; ++y)
        clip.replace(f + p.offset + size_t(y) * p.width, size_t(p.width) / 2, clip, p.offset + size_t(y) * p.width,
                     size_t(p.width) / 2);
  s.write(name, clip);
}

class PDecoderRow : public ::testing::TestWithParam<PRow> {};

TEST_P(PDecoderRow, DecodesToTheReconstruction) {
  const PRow &row = GetParam();
  const e2e::VideoFormat fmt = format_of(row);
  e2e::Scratch s("p-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, row.frames, fmt.yuv_format, fmt.bit_depth));
  if (row.still_left)
    freeze_left_half(s, "in.yuv", fmt);
  write_config(s);
  const e2e::RunResult r = s.encoder(arguments(row));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_NE(std::string::npos, r.out.find("(P)")) << "no P picture was coded:\n" << r.out;
  if (!row.inter_mode.empty()) {
    EXPECT_GT(inter_mode_count(s.read("stats.dat"), row.inter_mode), 0) << row.inter_mode << "\n"
                                                                         << s.read("stats.dat");
  }
  ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed to judge the stream";
  e2e::Judgement j;
  j.progressive = row.progressive;
  j.lossless = row.lossless;
  // QP 28 on a noisy clip; 10-bit samples keep the same relative error.
  j.psnr_floor_luma = row.lossless ? 0 : 31;
  j.psnr_floor_chroma = row.lossless ? 0 : 31;
  if (!row.progressive)
    j.no_second_decoder = "field and MBAFF coding";
  if (row.lossless)
    j.no_second_decoder = "openh264 reads no sequence parameter set of a profile above High (100)";
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

INSTANTIATE_TEST_SUITE_P(Matrix, PDecoderRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<PRow> &info) { return info.param.name; });

// Field pairs of a clip that stands still: field macroblocks predict every row of a reference field,
// the lower half too, so nearly all P macroblocks are skipped and the stream decodes exactly.
TEST(PDecoder, MbaffFieldPairsOfAStillClipAreSkipped) {
  const char *labels[] = {" Mode  0  (copy)",   " Mode  1  (16x16)",      " Mode  2  (16x8)",
                          " Mode  3  (8x16)",   " Mode  4  (8x8)",        " Mode  5  intra 4x4",
                          " Mode  6  intra 8x8", " Mode  7+ intra 16x16", " Mode     intra IPCM"};
  for (const char *symbols : {"SymbolMode=0", "SymbolMode=1"}) {
    PRow row{"mbaff_still", {"MbInterlace=1", "RDOptimization=1", symbols}};
    row.progressive = false;
    const e2e::VideoFormat fmt = format_of(row);
    e2e::Scratch s("p-mbaff-still");
    ASSERT_TRUE(s.clip("one.yuv", fmt.width, fmt.height, 1));
    std::string clip;
    for (int f = 0; f < row.frames; ++f)
      clip += s.read("one.yuv");
    s.write("in.yuv", clip);
    write_config(s);
    const e2e::RunResult r = s.encoder(arguments(row));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string stats = s.read("stats.dat");
    int all = 0;
    for (const char *l : labels)
      all += std::max(inter_mode_count(stats, l), 0);
    const int skipped = inter_mode_count(stats, labels[0]);
    ASSERT_GT(all, 0) << stats;
    EXPECT_GE(skipped * 10, all * 8) << symbols << ": " << skipped << " of " << all
                                     << " P macroblocks skipped";
    e2e::Judgement j;
    j.progressive = false;
    j.no_second_decoder = "field and MBAFF coding";
    j.psnr_floor_luma = j.psnr_floor_chroma = 31;
    EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j)) << symbols;
  }
}

// Bits of the P pictures in the final report (" Total bits : N (I a, P b, NVB c)").
long p_picture_bits(const std::string &out) {
  const size_t total = out.find(" Total bits");
  const size_t at = total == std::string::npos ? total : out.find(", P ", total);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 4);
}

// Bits of the P pictures from picture `first` on, from the per-picture console lines ("0003(P)  2888 ...").
long p_picture_bits_from(const std::string &out, int first) {
  long sum = 0;
  for (size_t at = out.find("(P)"); at != std::string::npos; at = out.find("(P)", at + 3))
    if (at >= 4 && std::atoi(out.substr(at - 4, 4).c_str()) >= first)
      sum += std::atol(out.c_str() + at + 3);
  return sum;
}

std::vector<std::string> with_keys(const PRow &row, const std::vector<std::string> &extra) {
  std::vector<std::string> a = arguments(row);
  for (const auto &k : extra) {
    a.push_back("-p");
    a.push_back(k);
  }
  return a;
}

// A noise-free texture of moderate frequencies, sampled at (x + sx, y + sy).
double known_texture(double x, double y) {
  return 128 + 45 * std::sin(0.55 * x + 0.25 * y) + 35 * std::sin(0.45 * y - 0.3 * x) +
         25 * std::sin(0.7 * x + 1.0) * std::cos(0.6 * y);
}

// 8-bit 4:2:0 frames of the texture shifted by the given offsets (samples).
std::string shifted_clip(int w, int h, const std::vector<std::pair<double, double>> &offsets) {
  std::string out;
  for (const auto &o : offsets) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out += char(int(std::lround(known_texture(x + o.first, y + o.second))));
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
          out += char(int(std::lround(0.5 * known_texture(2 * x + o.first + 7 * c, 2 * y + o.second) + 64)));
  }
  return out;
}

// A textured picture shifted by known vectors: from picture 0 to 1 by whole samples (2, 1), from 1 to 2 by
// (0.75, -0.25), from 2 to 3 by (-1.5, 0.5). Most interior partitions must carry exactly that vector
// (quarter samples) in the decoder's view, and the P pictures must cost far fewer bits than with the
// search limited to the predicted position.
TEST(PDecoder, KnownMotionIsFound) {
  PRow row{"known_motion", {"RDOptimization=1", "SymbolMode=1", "NumberReferenceFrames=1", "QPPSlice=24"}};
  row.width = 176;
  row.height = 144;
  row.frames = 4;
  const e2e::VideoFormat fmt = format_of(row);
  e2e::Scratch s("p-known-motion");
  const std::vector<std::pair<double, double>> offsets = {{0, 0}, {2, 1}, {2.75, 0.75}, {1.25, 1.25}};
  s.write("in.yuv", shifted_clip(fmt.width, fmt.height, offsets));
  write_config(s);
  const e2e::RunResult r = s.encoder(arguments(row));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::string why;
  const auto pictures = e2e::decoded_vectors(s.path("out.264"), &why);
  ASSERT_EQ(size_t(row.frames), pictures.size()) << why;
  for (int t = 1; t < row.frames; ++t) {
    // Sample (x, y) of picture t shows what picture t - 1 holds at (x, y) + the offset step.
    const int want_x = int(std::lround(4 * (offsets[size_t(t)].first - offsets[size_t(t) - 1].first)));
    const int want_y = int(std::lround(4 * (offsets[size_t(t)].second - offsets[size_t(t) - 1].second)));
    int interior = 0, right = 0;
    for (const e2e::DecodedVector &v : pictures[size_t(t)]) {
      const bool inside = v.centre_x >= 16 && v.centre_x < fmt.width - 16 && v.centre_y >= 16 &&
                          v.centre_y < fmt.height - 16;
      if (!inside || v.list != 0)
        continue;
      ++interior;
      right += v.mv_x == want_x && v.mv_y == want_y;
      if (std::getenv("QUELVO_SHOW_VECTORS"))
        std::printf("t %d at (%d, %d) %dx%d: (%d, %d)\n", t, v.centre_x, v.centre_y, v.w, v.h, v.mv_x, v.mv_y);
    }
    ASSERT_GT(interior, 20) << "picture " << t;
    EXPECT_GE(right * 10, interior * 8) << "picture " << t << ": " << right << " of " << interior
                                        << " interior partitions carry (" << want_x << ", " << want_y << ")";
  }
  const long searched = p_picture_bits(r.out);
  const e2e::RunResult fixed = s.encoder(with_keys(row, {"SearchRange=0", "OutputFile=fixed.264"}));
  ASSERT_EQ(0, fixed.status) << fixed.out << fixed.err;
  const long unsearched = p_picture_bits(fixed.out);
  ASSERT_GT(searched, 0) << r.out;
  EXPECT_LT(searched * 2, unsearched) << "P bits with the search " << searched << ", without " << unsearched;
}

// A texture moving by two samples right and down per picture moves by one row per field: field pictures
// and field pairs must find that motion, so their P pictures cost less than twice what frame coding's do.
TEST(PDecoder, FieldCodingFindsTheMotionOfAMovingTexture) {
  PRow row{"field_motion", {"RDOptimization=1", "SymbolMode=1"}};
  row.width = row.height = 64;
  const e2e::VideoFormat fmt = format_of(row);
  e2e::Scratch s("p-field-motion");
  s.write("in.yuv", shifted_clip(fmt.width, fmt.height, {{0, 0}, {2, 2}, {4, 4}, {6, 6}}));
  write_config(s);
  const e2e::RunResult frames = s.encoder(arguments(row));
  ASSERT_EQ(0, frames.status) << frames.out << frames.err;
  const long frame_bits = p_picture_bits(frames.out);
  ASSERT_GT(frame_bits, 0) << frames.out;
  for (const char *layout : {"PicInterlace=1", "MbInterlace=1"}) {
    const e2e::RunResult r = s.encoder(with_keys(row, {layout}));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const long field_bits = p_picture_bits(r.out);
    ASSERT_GT(field_bits, 0) << r.out;
    EXPECT_LT(field_bits, 2 * frame_bits) << layout << ": P bits " << field_bits << ", with frames "
                                          << frame_bits;
    e2e::Judgement j;
    j.progressive = false;
    j.no_second_decoder = "field and MBAFF coding";
    j.psnr_floor_luma = j.psnr_floor_chroma = 31;
    EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j)) << layout;
  }
}

// A clip that alternates between two scenes: from the third picture on, each picture's best reference is
// the one two pictures back, reference index 1. With two references those P pictures must cost less than
// two thirds of the bits they cost with one (inter against intra-like coding), and the
// stream still decodes exactly.
TEST(PDecoder, SecondReferenceIsChosenForAlternatingScenes) {
  PRow row{"two_scenes", {"RDOptimization=1", "SymbolMode=1"}};
  row.frames = 8;
  const e2e::VideoFormat fmt = format_of(row);
  e2e::Scratch s("p-two-scenes");
  ASSERT_TRUE(s.clip("a.yuv", fmt.width, fmt.height, row.frames));
  // Odd pictures show the inverted scene.
  std::string clip = s.read("a.yuv");
  const size_t frame = fmt.frame_bytes();
  for (size_t f = frame; f + frame <= clip.size(); f += 2 * frame)
    for (size_t i = f; i < f + frame; ++i)
      clip[i] = char(255 - static_cast<unsigned char>(clip[i]));
  s.write("in.yuv", clip);
  write_config(s);
  long bits[2];
  for (int refs = 1; refs <= 2; ++refs) {
    const e2e::RunResult r = s.encoder(with_keys(row, {"NumberReferenceFrames=" + std::to_string(refs)}));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    bits[refs - 1] = p_picture_bits_from(r.out, 2);
    e2e::Judgement j;
    j.psnr_floor_luma = j.psnr_floor_chroma = 31;
    EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j)) << refs << " references";
  }
  EXPECT_LT(bits[1] * 3, bits[0] * 2) << "P bits with two references " << bits[1] << ", with one " << bits[0];
}

// The full search and the fast full search find the same vectors where they measure the same thing: the
// 16x16 partition only, the RD decision, sum of absolute or squared differences, chroma weight at most 1.
TEST(PDecoder, FullAndFastFullSearchGiveTheSameStream) {
  PRow row{"identity", {"RDOptimization=1", "SymbolMode=1", "PSliceSearch16x8=0", "PSliceSearch8x16=0",
                        "PSliceSearch8x8=0", "ChromaMCBuffer=1"}};
  const e2e::VideoFormat fmt = format_of(row);
  e2e::Scratch s("p-identity");
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, row.frames));
  write_config(s);
  for (const std::string fpel : {"0", "1"})
    for (const std::string refs : {"1", "3"})
      for (const std::string chroma : {"0", "1"}) {
        const std::vector<std::string> keys = {"MEDistortionFPel=" + fpel, "NumberReferenceFrames=" + refs,
                                               "ChromaMEEnable=" + chroma};
        std::string streams[2];
        for (int k = 0; k < 2; ++k) {
          std::vector<std::string> extra = keys;
          extra.push_back(k == 0 ? "SearchMode=0" : "SearchMode=-1");
          const e2e::RunResult r = s.encoder(with_keys(row, extra));
          ASSERT_EQ(0, r.status) << r.out << r.err;
          streams[k] = s.read("out.264");
        }
        EXPECT_FALSE(streams[0].empty());
        EXPECT_TRUE(streams[0] == streams[1]) << keys[0] << " " << keys[1] << " " << keys[2];
      }
}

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
