// Intra pictures in the configurations where outside checks found faults: 4:4:4 planes coded against
// their own sources, all-zero 8x8 macroblocks beside the deblocking filter, CAVLC levels under the High
// profiles and I_PCM macroblocks above 8 bits. Every decoder row decodes with ffmpeg -xerror to exactly the
// ReconFile, and every plane stays close to its source. Separate colour planes, lossless coding with chroma
// offsets and filtered I_PCM edges above 8 bits are runs ffmpeg cannot judge exactly; their tests say what
// they check instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"

namespace {

struct DefectRow {
  std::string name;
  e2e::VideoFormat fmt;
  std::vector<std::string> keys; // "Key=value" overrides
  e2e::Judgement judgement;
  int frames = 2;
  enum class Shape { generated, flat_cb, half_noise } shape = Shape::generated;
};

void PrintTo(const DefectRow &row, std::ostream *os) { *os << row.name; }

e2e::Judgement floors(double luma, double chroma) {
  e2e::Judgement j;
  j.psnr_floor_luma = luma;
  j.psnr_floor_chroma = chroma;
  return j;
}

const char *const kNo444 = "openh264 has no 4:4:4 support";
const char *const kNoHighDepth = "openh264 has no high bit depth support";

std::vector<DefectRow> rows() {
  std::vector<DefectRow> r;
  // 4:4:4: each plane predicted, coded and reconstructed from its own source plane, for both decision
  // drivers, both entropy coders, both 4:4:4 profiles and the frame/field views of the source.
  for (int profile : {244, 44})
    for (int symbol_mode : {0, 1})
      for (int rdo : {0, 1}) {
        if (profile == 44 && symbol_mode == 1)
          continue; // profile 44 codes CAVLC only
        const std::string name = "yuv444_profile" + std::to_string(profile) +
                                 (symbol_mode ? "_cabac" : "_cavlc") + "_rdo" + std::to_string(rdo);
        r.push_back({name,
                     e2e::VideoFormat{96, 64, 3, 8},
                     {"ProfileIDC=" + std::to_string(profile), "SymbolMode=" + std::to_string(symbol_mode),
                      "RDOptimization=" + std::to_string(rdo), "QPISlice=28", "IDRPeriod=1"},
                     floors(33, 33)});
      }
  r.push_back({"yuv444_mbaff",
               e2e::VideoFormat{96, 64, 3, 8},
               {"ProfileIDC=244", "SymbolMode=1", "RDOptimization=1", "QPISlice=28", "MbInterlace=1"},
               floors(32, 32)});
  r.push_back({"yuv444_field_pictures",
               e2e::VideoFormat{96, 64, 3, 8},
               {"ProfileIDC=244", "SymbolMode=1", "RDOptimization=0", "QPISlice=28", "PicInterlace=1",
                "IntraBottom=1"},
               floors(32, 32)});
  // Intra 8x8 macroblocks whose three 4:4:4 planes quantise to nothing keep the 8x8 transform that
  // their mb_type sends (the frame/field choice runs the RD decision on each).
  r.push_back({"yuv444_empty_intra8x8_cabac",
               e2e::VideoFormat{64, 48, 3, 8},
               {"ProfileIDC=244", "SymbolMode=1", "RDOptimization=1", "QPISlice=48", "PicInterlace=2",
                "IntraBottom=1"},
               floors(22, 26)});
  r.push_back({"yuv444_empty_intra8x8_cavlc",
               e2e::VideoFormat{64, 48, 3, 8},
               {"ProfileIDC=44", "SymbolMode=0", "RDOptimization=1", "QPISlice=51", "PicInterlace=2",
                "IntraBottom=1", "IDRPeriod=1"},
               floors(21, 25)});
  // CAVLC under a High profile at the lowest QP: a flat Cb plane gives chroma DC levels past 2063, which
  // only level_prefix above 15 can code.
  for (int rdo : {0, 1}) {
    DefectRow row{"cavlc_large_levels_rdo" + std::to_string(rdo),
                  e2e::VideoFormat{48, 32, 1, 10},
                  {"ProfileIDC=110", "SymbolMode=0", "RDOptimization=" + std::to_string(rdo), "QPISlice=-12",
                   "EnableIPCM=0"},
                  floors(60, 60)};
    row.shape = DefectRow::Shape::flat_cb;
    r.push_back(row);
  }
  // I_PCM macroblocks beside coded ones at 10 bits (a small fixed lambda makes I_PCM win on the noisy
  // half), with the deblocking filter off: ffmpeg judges these exactly. The filtered edges beside I_PCM
  // are checked by IpcmEdgesAbove8Bits below.
  for (int qp : {30, 35, 40}) {
    DefectRow row{"ipcm_10bit_filter_off_qp" + std::to_string(qp),
                  e2e::VideoFormat{48, 32, 1, 10},
                  {"ProfileIDC=110", "RDOptimization=1", "QPISlice=" + std::to_string(qp),
                   "UseExplicitLambdaParams=2", "FixedLambdaIslice=10", "LoopFilterParametersFlag=1",
                   "LoopFilterDisable=1"},
                  floors(40, 40)};
    row.shape = DefectRow::Shape::half_noise;
    r.push_back(row);
  }
  return r;
}

// Rewrites the generated clip of a row: flat_cb sets every Cb sample to 15/16 of the sample range (240 at
// 8 bits); half_noise fills the left half of every plane with pseudo-random samples (which I_PCM codes best)
// and the right half with a gentle ramp.
void shape_clip(std::string *clip, const DefectRow &row) {
  const e2e::VideoFormat &fmt = row.fmt;
  const int bps = fmt.bytes_per_sample(), max = (1 << fmt.bit_depth) - 1;
  uint32_t state = 1;
  size_t pos = 0;
  for (int f = 0; f < row.frames; ++f)
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? fmt.width : fmt.chroma_width(), h = p == 0 ? fmt.height : fmt.chroma_height();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, pos += size_t(bps)) {
          int v = static_cast<unsigned char>((*clip)[pos]) |
                  (bps == 2 ? static_cast<unsigned char>((*clip)[pos + 1]) << 8 : 0);
          if (row.shape == DefectRow::Shape::flat_cb) {
            if (p == 1)
              v = 15 * (max + 1) / 16;
          } else if (x < w / 2) {
            state = (state * 1103515245u + 12345u) & 0x7fffffffu;
            v = int(state >> 8) & max;
          } else {
            v = (x * 7 + y * 3 + 5 * f) & max;
          }
          (*clip)[pos] = char(v & 255);
          if (bps == 2)
            (*clip)[pos + 1] = char(v >> 8);
        }
    }
}

// Writes the row's clip and runs the encoder on it (intra pictures, whole-picture configuration).
e2e::RunResult encode_row(const e2e::Scratch &s, const DefectRow &row) {
  const e2e::VideoFormat &fmt = row.fmt;
  if (!s.clip("in.yuv", fmt.width, fmt.height, row.frames, fmt.yuv_format, fmt.bit_depth))
    return {};
  if (row.shape != DefectRow::Shape::generated) {
    std::string clip = s.read("in.yuv");
    shape_clip(&clip, row);
    s.write("in.yuv", clip);
  }
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  std::vector<std::string> keys = {"FramesToBeEncoded=" + std::to_string(row.frames), "IntraPeriod=1",
                                   "Transform8x8Mode=2", "LevelIDC=30"};
  keys.insert(keys.end(), row.keys.begin(), row.keys.end());
  return s.encoder(e2e::format_args(fmt, keys));
}

class IntraDefectRow : public ::testing::TestWithParam<DefectRow> {};

TEST_P(IntraDefectRow, DecodesToTheReconstructionCloseToTheSource) {
  const DefectRow &row = GetParam();
  const e2e::VideoFormat &fmt = row.fmt;
  ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed to judge this row";
  e2e::Scratch s("defect-" + row.name);
  const e2e::RunResult r = encode_row(s, row);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  e2e::Judgement j = row.judgement;
  if (fmt.yuv_format == 3 && j.no_second_decoder.empty())
    j.no_second_decoder = kNo444;
  if (fmt.bit_depth > 8 && j.no_second_decoder.empty())
    j.no_second_decoder = kNoHighDepth;
  for (const auto &k : row.keys)
    if (k.rfind("MbInterlace=", 0) == 0 || k.rfind("PicInterlace=", 0) == 0)
      j.progressive = false;
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

INSTANTIATE_TEST_SUITE_P(Rows, IntraDefectRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<DefectRow> &info) { return info.param.name; });

// A run no decoder can judge: the encoder must end with status 0 and a full reconstruction. Fills the
// console output, the source and the reconstruction.
struct UnjudgedRun {
  std::string out, src, rec;
};
void run_unjudged(const DefectRow &row, UnjudgedRun *run) {
  e2e::Scratch s(row.name);
  const e2e::RunResult r = encode_row(s, row);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  run->out = r.out;
  run->src = s.read("in.yuv");
  run->rec = s.read("rec.yuv");
  ASSERT_EQ(size_t(row.frames) * row.fmt.frame_bytes(), run->rec.size());
}

// Separate colour planes: no decoder at hand codes them (ffmpeg refuses such streams), so the run must end
// cleanly (the plane pictures are merged and released once), and every plane of the reconstruction must be
// close to its source, as the encoder's own report says.
TEST(SeparateColourPlanes, RunEndsCleanlyWithEveryPlaneCloseToItsSource) {
  for (int rdo : {0, 1})
    for (int symbol_mode : {0, 1}) {
      const DefectRow row{"separate_planes_rdo" + std::to_string(rdo) + "_sm" + std::to_string(symbol_mode),
                          e2e::VideoFormat{64, 48, 3, 8},
                          {"ProfileIDC=244", "SeparateColourPlane=1", "QPISlice=28",
                           "RDOptimization=" + std::to_string(rdo),
                           "SymbolMode=" + std::to_string(symbol_mode)},
                          {}};
      SCOPED_TRACE(row.name);
      UnjudgedRun run;
      ASSERT_NO_FATAL_FAILURE(run_unjudged(row, &run));
      for (int f = 0; f < row.frames; ++f)
        for (double psnr : e2e::frame_psnr(run.src, run.rec, size_t(f), row.fmt))
          EXPECT_GT(psnr, 33.0) << "frame " << f;
      EXPECT_NE(std::string::npos, run.out.find(" PSNR U(dB)")) << run.out;
    }
}

// Lossless coding with chroma QP offsets: the transform bypass of QP'Y 0 covers the chroma planes too, so
// every macroblock finds a mode without I_PCM and every plane is reconstructed exactly. (ffmpeg bypasses
// by each plane's own QP and cannot judge these streams.)
TEST(LosslessWithChromaOffsets, EveryPlaneIsReconstructedExactlyWithoutIpcm) {
  const struct {
    int profile, symbol_mode, yuv;
  } coders[] = {{244, 1, 1}, {244, 0, 1}, {44, 0, 1}, {244, 1, 3}, {44, 0, 3}};
  for (const auto &c : coders)
    for (int rdo : {0, 1}) {
      const DefectRow row{
          "lossless_offsets_p" + std::to_string(c.profile) + "_sm" + std::to_string(c.symbol_mode) + "_yuv" +
              std::to_string(c.yuv) + "_rdo" + std::to_string(rdo),
          e2e::VideoFormat{48, 32, c.yuv, 8},
          {"ProfileIDC=" + std::to_string(c.profile), "SymbolMode=" + std::to_string(c.symbol_mode),
           "RDOptimization=" + std::to_string(rdo), "QPPrimeYZeroTransformBypassFlag=1", "QPISlice=0",
           "CbQPOffset=6", "CrQPOffset=-3", "EnableIPCM=0", "IDRPeriod=1"},
          {}};
      SCOPED_TRACE(row.name);
      UnjudgedRun run;
      ASSERT_NO_FATAL_FAILURE(run_unjudged(row, &run));
      EXPECT_EQ("", e2e::first_difference(run.src.substr(0, run.rec.size()), run.rec, row.fmt));
    }
}

// Where a 10-bit decode departs from the reconstruction: empty when every differing sample lies next to a
// macroblock edge (the three luma samples, or the one chroma sample, on either side that the deblocking
// filter may change), else the first sample that does not.
std::string difference_away_from_edges(const std::string &a, const std::string &b,
                                       const e2e::VideoFormat &fmt) {
  if (a.size() != b.size())
    return "sizes differ";
  const size_t luma = size_t(fmt.width) * fmt.height,
               chroma = size_t(fmt.chroma_width()) * fmt.chroma_height();
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == b[i] && a[i + 1] == b[i + 1])
      continue;
    size_t off = (i / 2) % (luma + 2 * chroma);
    const bool is_luma = off < luma;
    const int w = is_luma ? fmt.width : fmt.chroma_width(), size = is_luma ? 16 : 8, reach = is_luma ? 3 : 1;
    if (!is_luma)
      off = (off - luma) % chroma;
    const int x = int(off % size_t(w)) % size, y = int(off / size_t(w)) % size;
    const bool near = x < reach || x >= size - reach || y < reach || y >= size - reach;
    if (!near)
      return "sample " + std::to_string(i / 2) + " differs away from the macroblock edges";
  }
  return "";
}

// I_PCM beside coded macroblocks at 10 bits with the deblocking filter on. The thresholds of such an edge
// follow qPp = 0 for the I_PCM side (unit test Deblocking.IpcmEdgeThresholdsFollowQpY0AtEveryBitDepth);
// ffmpeg takes QP'Y 0 there instead (QPY -12 at 10 bits) and so filters fewer of these edges above QP 30.
// What ffmpeg can still judge: the stream decodes, and its pictures differ from the reconstruction only on
// samples next to macroblock edges; the I_PCM macroblocks keep their interior samples exactly.
TEST(IpcmEdgesAbove8Bits, DecodeDiffersOnlyWhereTheFilterThresholdsOfIpcmEdgesDo) {
  ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed for this check";
  for (int qp : {30, 35, 40}) {
    DefectRow row{"ipcm_10bit_filtered_qp" + std::to_string(qp),
                  e2e::VideoFormat{48, 32, 1, 10},
                  {"ProfileIDC=110", "RDOptimization=1", "QPISlice=" + std::to_string(qp),
                   "UseExplicitLambdaParams=2", "FixedLambdaIslice=10"},
                  {}};
    row.shape = DefectRow::Shape::half_noise;
    SCOPED_TRACE(row.name);
    e2e::Scratch s(row.name);
    const e2e::RunResult r = encode_row(s, row);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::string log;
    ASSERT_EQ(0, e2e::decode_stream(s, "out.264", "dec.yuv", row.fmt, &log)) << log;
    const std::string src = s.read("in.yuv"), rec = s.read("rec.yuv"), dec = s.read("dec.yuv");
    ASSERT_EQ(size_t(row.frames) * row.fmt.frame_bytes(), rec.size());
    EXPECT_EQ("", difference_away_from_edges(dec, rec, row.fmt));
    if (qp == 30) {
      EXPECT_EQ("", e2e::first_difference(dec, rec, row.fmt)) << "qPav 15: no edge beside I_PCM is filtered";
    }
    for (int f = 0; f < row.frames; ++f)
      for (double psnr : e2e::frame_psnr(src, rec, size_t(f), row.fmt))
        EXPECT_GT(psnr, 40.0) << "frame " << f;
    // An I_PCM macroblock in the noisy half: its 10 x 10 luma interior equals the source.
    int exact = 0;
    for (int mbx = 0; mbx < 1; ++mbx)
      for (int mby = 0; mby < 2; ++mby) {
        bool same = true;
        for (int y = 3; y < 13; ++y)
          for (int x = 3; x < 13; ++x) {
            const size_t at = 2 * (size_t(16 * mby + y) * size_t(row.fmt.width) + size_t(16 * mbx + x));
            same = same && src.compare(at, 2, rec, at, 2) == 0;
          }
        exact += same ? 1 : 0;
      }
    EXPECT_GT(exact, 0) << "no I_PCM macroblock in the first picture";
  }
}

} // namespace
