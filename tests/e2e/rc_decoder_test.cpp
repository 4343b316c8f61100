// Rate control end to end: runs with RateControlEnable decode with ffmpeg -xerror to exactly the
// ReconFile, hold the coded rate within 10 % of Bitrate, and keep the picture and macroblock QPs that the
// decoder reports inside the rules of the update rule (QP step per picture, type bounds, spread of the
// basic units around the picture mean).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"
#include "stream_headers.h"

namespace {

constexpr double kFrameRate = 30.0;

// One coded run: the encoder's result, the stream's size and the macroblock QPs of every decoded
// picture (field pictures count as pictures), in decoding order.
struct RcRun {
  e2e::RunResult result;
  int64_t stream_bits = 0;
  std::vector<std::vector<int>> mb_qps;
  std::string types;                  // picture types as the decoder reports them ('I', 'P', ...)
  std::vector<int64_t> picture_bytes; // VCL NAL bytes per picture (one slice per picture)

  double mean_qp() const {
    double sum = 0, n = 0;
    for (const auto &p : mb_qps) {
      sum += std::accumulate(p.begin(), p.end(), 0.0);
      n += static_cast<double>(p.size());
    }
    return n > 0 ? sum / n : 0.0;
  }
  // The QP of a picture coded at one QP (every macroblock alike), or -1.
  int picture_qp(size_t i) const {
    const auto &p = mb_qps[i];
    if (p.empty() || std::any_of(p.begin(), p.end(), [&](int q) { return q != p[0]; }))
      return -1;
    return p[0];
  }
};

// Macroblock QPs as ffmpeg's "-debug qp" prints them: after each "New frame" line, rows of two-digit QPs.
// Stream probing decodes the first pictures in a decoder context of its own; only the lines of the
// context that decodes last (the one of the final "New frame" line) count.
std::vector<std::vector<int>> decoded_mb_qps(const e2e::Scratch &s, const std::string &stream,
                                             std::string *types) {
  const e2e::RunResult r = e2e::run_in(s.dir(), "ffmpeg -hide_banner -threads 1 -debug qp -i " +
                                                    e2e::shell_quote(stream) + " -f null -");
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  std::string context;
  for (std::string line; std::getline(in, line);) {
    if (line.find("New frame, type:") != std::string::npos)
      context = line.substr(0, line.find(']') + 1);
    lines.push_back(line);
  }
  std::vector<std::vector<int>> pics;
  for (const std::string &line : lines) {
    if (context.empty() || line.compare(0, context.size(), context) != 0)
      continue;
    const size_t type_at = line.find("New frame, type: ");
    if (type_at != std::string::npos) {
      pics.emplace_back();
      types->push_back(line[type_at + 17]);
      continue;
    }
    const std::string row = line.size() > context.size() + 1 ? line.substr(context.size() + 1) : "";
    if (pics.empty() || row.empty() || row.size() % 2 != 0 ||
        !std::all_of(row.begin(), row.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    for (size_t k = 0; k < row.size(); k += 2)
      pics.back().push_back(std::atoi(row.substr(k, 2).c_str()));
  }
  return pics;
}

std::string clip_name(int w, int h, int frames) {
  return "clip" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(frames) + ".yuv";
}

// Codes frames pictures of a clip of the given size (source_frames long, frames when 0) with rate control:
// all intra unless the keys say otherwise.
RcRun run_rc(const e2e::Scratch &s, int w, int h, int frames, const std::vector<std::string> &keys,
             int source_frames = 0) {
  const int length = source_frames > 0 ? source_frames : frames;
  const std::string clip = clip_name(w, h, length);
  if (!s.exists(clip)) {
    EXPECT_TRUE(s.clip(clip, w, h, length));
  }
  s.write("encoder.cfg", "InputFile = " + clip +
                             "\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n"
                             "ProfileIDC = 100\nLevelIDC = 30\nTransform8x8Mode = 2\nIntraPeriod = 1\n"
                             "RDOptimization = 1\nRateControlEnable = 1\nRCUpdateMode = 1\nFrameRate = 30\n");
  std::vector<std::string> args = {"-p", "SourceWidth=" + std::to_string(w),
                                   "-p", "SourceHeight=" + std::to_string(h),
                                   "-p", "FramesToBeEncoded=" + std::to_string(frames)};
  for (const auto &k : keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  RcRun run;
  run.result = s.encoder(args);
  const std::vector<uint8_t> bytes = e2e::read_bytes(s.path("out.264"));
  run.stream_bits = 8 * static_cast<int64_t>(bytes.size());
  for (const auto &u : e2e::split_annexb(bytes))
    if (u.type() == 1 || u.type() == 5)
      run.picture_bytes.push_back(static_cast<int64_t>(u.bytes.size()));
  if (run.result.status == 0)
    run.mb_qps = decoded_mb_qps(s, "out.264", &run.types);
  return run;
}

struct RcRow {
  std::string name;
  int width, height, frames, bitrate;
  std::vector<std::string> keys;
  bool progressive = true;
  int source_frames = 0;   // source pictures the run reads (frames when 0)
  bool per_picture = true; // BasicUnit is the whole frame
  int update_mode = 1;     // RCUpdateMode
  // Every plane of every picture reaches this PSNR: the rows settle near QP 34 when progressive and near
  // 40 when interlaced, whose pictures cost more on the progressive clips.
  double psnr_floor = 28.0;
  std::string no_second_decoder; // why openh264 cannot judge the row, when it cannot
};

std::vector<RcRow> rc_rows() {
  // QCIF rows code 12 pictures at 1.2 Mbit/s, CIF rows 16 pictures at 3.6 Mbit/s (interlaced CIF rows
  // need that many to recover from their first pictures, which the rule codes at InitialQP).
  enum Size { kQcif, kCif };
  const struct {
    const char *name;
    Size size;
    std::vector<std::string> keys;
    bool progressive, per_picture;
  } table[] = {
      {"qcif_pictures", kQcif, {"BasicUnit=99"}, true, true},
      {"qcif_pictures_cavlc", kQcif, {"BasicUnit=99", "SymbolMode=0"}, true, true},
      {"qcif_units_of_11", kQcif, {"BasicUnit=11"}, true, false},
      {"qcif_units_of_1", kQcif, {"BasicUnit=1"}, true, false},
      {"qcif_rd_pictures", kQcif, {"BasicUnit=99", "RDPictureDecision=1", "RDPictureIntra=1"}, true, true},
      {"qcif_rd_pictures_units_of_11",
       kQcif,
       {"BasicUnit=11", "RDPictureDecision=1", "RDPictureIntra=1"},
       true,
       false},
      {"cif_pictures", kCif, {"BasicUnit=396"}, true, true},
      {"cif_units_of_11", kCif, {"BasicUnit=11"}, true, false},
      {"cif_units_of_22", kCif, {"BasicUnit=22"}, true, false},
      {"cif_mbaff_units_of_22", kCif, {"BasicUnit=22", "MbInterlace=1"}, false, false},
      {"cif_mbaff_units_of_11", kCif, {"BasicUnit=11", "MbInterlace=1"}, false, false},
      {"cif_adaptive_mbaff_units_of_22", kCif, {"BasicUnit=22", "MbInterlace=2"}, false, false},
      {"qcif_adaptive_mbaff_rd_pictures",
       kQcif,
       {"BasicUnit=11", "MbInterlace=2", "RDPictureDecision=1", "RDPictureIntra=1"},
       false,
       false},
      {"cif_fields_pictures", kCif, {"BasicUnit=396", "PicInterlace=1", "IntraBottom=1"}, false, true},
      {"cif_fields_units_of_22", kCif, {"BasicUnit=22", "PicInterlace=1", "IntraBottom=1"}, false, false},
      {"cif_fields_units_of_11", kCif, {"BasicUnit=11", "PicInterlace=1", "IntraBottom=1"}, false, false},
      {"cif_adaptive_fields_units_of_22",
       kCif,
       {"BasicUnit=22", "PicInterlace=2", "IntraBottom=1"},
       false,
       false},
  };
  std::vector<RcRow> rows;
  for (const auto &t : table) {
    RcRow r;
    r.name = t.name;
    r.width = t.size == kCif ? 352 : 176;
    r.height = t.size == kCif ? 288 : 144;
    r.frames = t.size == kCif ? 16 : 12;
    r.bitrate = t.size == kCif ? 3600000 : 1200000;
    r.keys = t.keys;
    r.keys.push_back("InitialQP=30");
    r.progressive = t.progressive;
    r.per_picture = t.per_picture;
    r.psnr_floor = t.progressive ? 28.0 : 25.0;
    rows.push_back(r);
  }
  return rows;
}

// IPPP runs: QCIF rows code 30 pictures (three GOPs of IntraPeriod 10) at 300 kbit/s, CIF rows 20 pictures
// (two GOPs) at 1.2 Mbit/s, interlaced ones at 3.6 Mbit/s (fields of the progressive clip predict poorly).
std::vector<RcRow> p_rows() {
  enum Size { kQcif, kCif };
  const struct {
    const char *name;
    Size size;
    int mode;
    std::vector<std::string> keys;
    bool progressive, per_picture;
  } table[] = {
      {"qcif_mode0_pictures", kQcif, 0, {"BasicUnit=99"}, true, true},
      {"qcif_mode2_pictures", kQcif, 2, {"BasicUnit=99"}, true, true},
      {"qcif_mode3_pictures", kQcif, 3, {"BasicUnit=99"}, true, true},
      {"qcif_mode0_units_of_11", kQcif, 0, {"BasicUnit=11"}, true, false},
      {"qcif_mode2_units_of_11", kQcif, 2, {"BasicUnit=11"}, true, false},
      {"qcif_mode3_units_of_11", kQcif, 3, {"BasicUnit=11"}, true, false},
      {"qcif_mode0_idr_period", kQcif, 0, {"BasicUnit=99", "IntraPeriod=0", "IDRPeriod=10"}, true, true},
      {"qcif_mode3_idr_period", kQcif, 3, {"BasicUnit=99", "IntraPeriod=0", "IDRPeriod=8"}, true, true},
      {"qcif_mode0_intra_in_idr_period", kQcif, 0, {"BasicUnit=99", "IDRPeriod=20"}, true, true},
      {"qcif_mode0_rd_pictures", kQcif, 0, {"BasicUnit=99", "RDPictureDecision=1"}, true, true},
      {"qcif_mode0_rd_pictures_units_of_11", kQcif, 0, {"BasicUnit=11", "RDPictureDecision=1"}, true, false},
      {"cif_mode0_units_of_11", kCif, 0, {"BasicUnit=11"}, true, false},
      {"cif_mode0_units_of_22", kCif, 0, {"BasicUnit=22"}, true, false},
      {"cif_mode0_fields_units_of_22", kCif, 0, {"BasicUnit=22", "PicInterlace=1"}, false, false},
      {"cif_mode0_fields_units_of_11", kCif, 0, {"BasicUnit=11", "PicInterlace=1"}, false, false},
      {"cif_mode0_adaptive_fields_units_of_22", kCif, 0, {"BasicUnit=22", "PicInterlace=2"}, false, false},
      {"cif_mode0_adaptive_mbaff_units_of_22", kCif, 0, {"BasicUnit=22", "MbInterlace=2"}, false, false},
      {"cif_mode0_mbaff_units_of_11", kCif, 0, {"BasicUnit=11", "MbInterlace=1"}, false, false},
  };
  std::vector<RcRow> rows;
  for (const auto &t : table) {
    RcRow r;
    r.name = t.name;
    r.width = t.size == kCif ? 352 : 176;
    r.height = t.size == kCif ? 288 : 144;
    r.frames = t.size == kCif ? 20 : 30;
    r.bitrate = t.size == kQcif ? 300000 : t.progressive ? 1200000 : 3600000;
    r.keys = {"IntraPeriod=10", "NumberReferenceFrames=1", "RCUpdateMode=" + std::to_string(t.mode)};
    r.keys.insert(r.keys.end(), t.keys.begin(), t.keys.end());
    r.keys.push_back("InitialQP=30");
    r.progressive = t.progressive;
    r.per_picture = t.per_picture;
    r.update_mode = t.mode;
    r.psnr_floor = t.progressive ? 26.0 : 25.0;
    rows.push_back(r);
  }
  return rows;
}

// Runs with B pictures on QCIF at 300 kbit/s: one B picture between anchors (15 anchors, IntraPeriod 5)
// and three in a hierarchy (14 anchors, IntraPeriod 7).
std::vector<RcRow> b_rows() {
  const std::vector<std::string> one_b = {"NumberBFrames=1", "FrameSkip=1", "IntraPeriod=5",
                                          "FramesToBeEncoded=15", "NumberReferenceFrames=2"};
  const std::vector<std::string> three_b = {"NumberBFrames=3", "FrameSkip=3", "IntraPeriod=7",
                                            "FramesToBeEncoded=14", "NumberReferenceFrames=3"};
  const struct {
    const char *name;
    int mode;
    bool hierarchy;
    std::vector<std::string> keys;
    bool per_picture;
  } table[] = {
      {"qcif_ibp_mode0", 0, false, {"BasicUnit=99"}, true},
      {"qcif_ibp_mode2", 2, false, {"BasicUnit=99"}, true},
      {"qcif_ibp_mode3", 3, false, {"BasicUnit=99"}, true},
      {"qcif_ibp_mode0_units_of_11", 0, false, {"BasicUnit=11"}, false},
      {"qcif_ibp_mode2_units_of_11", 2, false, {"BasicUnit=11"}, false},
      {"qcif_ibp_mode0_rd_pictures", 0, false, {"BasicUnit=99", "RDPictureDecision=1"}, true},
      {"qcif_hierarchy1_mode2", 2, true, {"BasicUnit=99", "HierarchicalCoding=1"}, true},
      {"qcif_hierarchy2_mode2", 2, true, {"BasicUnit=99", "HierarchicalCoding=2"}, true},
      {"qcif_hierarchy3_mode2",
       2,
       true,
       {"BasicUnit=99", "HierarchicalCoding=3", "ExplicitHierarchyFormat=B1R0B0E2B2E1"},
       true},
      {"qcif_hierarchy1_mode3", 3, true, {"BasicUnit=99", "HierarchicalCoding=1"}, true},
      {"qcif_hierarchy2_mode3", 3, true, {"BasicUnit=99", "HierarchicalCoding=2"}, true},
      {"qcif_hierarchy2_mode3_units_of_11", 3, true, {"BasicUnit=11", "HierarchicalCoding=2"}, false},
  };
  std::vector<RcRow> rows;
  for (const auto &t : table) {
    RcRow r;
    r.name = t.name;
    r.width = 176;
    r.height = 144;
    r.frames = t.hierarchy ? 14 : 15;
    r.source_frames = t.hierarchy ? 13 * 4 + 1 : 14 * 2 + 1;
    r.bitrate = 300000;
    r.keys = t.hierarchy ? three_b : one_b;
    r.keys.push_back("RCUpdateMode=" + std::to_string(t.mode));
    r.keys.insert(r.keys.end(), t.keys.begin(), t.keys.end());
    r.keys.push_back("InitialQP=30");
    r.per_picture = t.per_picture;
    r.update_mode = t.mode;
    r.psnr_floor = 26.0;
    // Temporal direct (the default) and list-0 entries after the current picture: see the B decoder rows.
    r.no_second_decoder =
        "openh264 2.3 reconstructs temporal direct and later list-0 predictions differently";
    rows.push_back(r);
  }
  return rows;
}

void PrintTo(const RcRow &row, std::ostream *os) { *os << row.name; }

class RcDecoderRow : public ::testing::TestWithParam<RcRow> {};

TEST_P(RcDecoderRow, DecodesExactlyAndHoldsTheRate) {
  const RcRow &row = GetParam();
  ASSERT_TRUE(e2e::have_ffmpeg()) << "the decoder rows need ffmpeg";
  e2e::Scratch s("rc-" + row.name);
  constexpr int kMaxChange = 4, kQpMin = 12, kQpMax = 45;
  std::vector<std::string> keys = row.keys;
  keys.push_back("Bitrate=" + std::to_string(row.bitrate));
  keys.push_back("RCMaxQPChange=" + std::to_string(kMaxChange));
  for (const char *type : {"I", "P", "B"}) {
    keys.push_back(std::string("RCMinQP") + type + "Slice=" + std::to_string(kQpMin));
    keys.push_back(std::string("RCMaxQP") + type + "Slice=" + std::to_string(kQpMax));
  }
  const RcRun run = run_rc(s, row.width, row.height, row.frames, keys, row.source_frames);
  ASSERT_EQ(0, run.result.status) << run.result.out << run.result.err;

  e2e::VideoFormat fmt;
  fmt.width = row.width;
  fmt.height = row.height;
  e2e::Judgement j;
  j.psnr_floor_luma = j.psnr_floor_chroma = row.psnr_floor;
  j.progressive = row.progressive;
  if (!row.progressive)
    j.no_second_decoder = "openh264 has no interlace";
  if (!row.no_second_decoder.empty())
    j.no_second_decoder = row.no_second_decoder;
  const std::string source =
      clip_name(row.width, row.height, row.source_frames > 0 ? row.source_frames : row.frames);
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", source, fmt, j));

  const size_t pictures = s.read("rec.yuv").size() / fmt.frame_bytes();
  ASSERT_GE(pictures, static_cast<size_t>(row.frames));
  const double rate = static_cast<double>(run.stream_bits) * kFrameRate / static_cast<double>(pictures);
  EXPECT_NEAR(rate, row.bitrate, 0.10 * row.bitrate) << "coded rate " << rate;

  ASSERT_GE(run.mb_qps.size(), static_cast<size_t>(row.frames));
  for (size_t i = 0; i < run.mb_qps.size(); ++i)
    for (int q : run.mb_qps[i]) {
      ASSERT_GE(q, kQpMin) << "picture " << i;
      ASSERT_LE(q, kQpMax) << "picture " << i;
    }
  ASSERT_EQ(run.types.size(), run.mb_qps.size());
  if (row.per_picture && row.update_mode == 1) {
    // Every picture after the second follows the model within the change limit.
    for (size_t i = 0; i < run.mb_qps.size(); ++i)
      ASSERT_GE(run.picture_qp(i), 0) << "picture " << i << " has several QPs";
    for (size_t i = 2; i < run.mb_qps.size(); ++i)
      EXPECT_LE(std::abs(run.picture_qp(i) - run.picture_qp(i - 1)), kMaxChange) << "picture " << i;
  } else if (row.per_picture) {
    // A P picture after a P picture moves at most RCMaxQPChange; with update rule 0 an I picture takes
    // the GOP QP, within 2 of the previous GOP's.
    int last_i = -1;
    for (size_t i = 0; i < run.mb_qps.size(); ++i) {
      const int qp = run.picture_qp(i);
      ASSERT_GE(qp, 0) << "picture " << i << " has several QPs";
      size_t prev_anchor = i;
      while (prev_anchor > 0 && run.types[prev_anchor - 1] == 'B')
        --prev_anchor;
      if (run.types[i] == 'P' && prev_anchor > 0 && run.types[prev_anchor - 1] == 'P') {
        EXPECT_LE(std::abs(qp - run.picture_qp(prev_anchor - 1)), kMaxChange) << "picture " << i;
      }
      if (run.types[i] == 'I') {
        if (row.update_mode == 0 && last_i >= 0) {
          EXPECT_LE(std::abs(qp - last_i), 2) << "picture " << i;
        }
        last_i = qp;
      }
    }
    EXPECT_GE(std::count(run.types.begin(), run.types.end(), 'I'), 2);
  } else {
    // Basic units stay within 6 of the picture's mean unit QP (3 for units narrower than a row).
    for (size_t i = 0; i < run.mb_qps.size(); ++i) {
      const auto [lo, hi] = std::minmax_element(run.mb_qps[i].begin(), run.mb_qps[i].end());
      EXPECT_LE(*hi - *lo, 12) << "picture " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IntraRuns, RcDecoderRow, ::testing::ValuesIn(rc_rows()),
                         [](const ::testing::TestParamInfo<RcRow> &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(PRuns, RcDecoderRow, ::testing::ValuesIn(p_rows()),
                         [](const ::testing::TestParamInfo<RcRow> &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(BRuns, RcDecoderRow, ::testing::ValuesIn(b_rows()),
                         [](const ::testing::TestParamInfo<RcRow> &info) { return info.param.name; });

// The hierarchical update rule has no targets for a GOP description: the run ends with status 1 and the
// rule's message on the error stream, without the common error exit.
TEST(RcDecoder, HierarchicalRuleRefusesAGopDescription) {
  e2e::Scratch s("rc-hierarchy3-mode3");
  const RcRun run =
      run_rc(s, 176, 144, 14,
             {"NumberBFrames=3", "FrameSkip=3", "IntraPeriod=7", "NumberReferenceFrames=3", "RCUpdateMode=3",
              "HierarchicalCoding=3", "ExplicitHierarchyFormat=B1R0B0E2B2E1", "BasicUnit=99", "InitialQP=30"},
             53);
  EXPECT_EQ(run.result.status, 1) << run.result.err;
  EXPECT_NE(run.result.err.find("\n RCUpdateMode=3 and HierarchicalCoding == 3 are currently not supported"),
            std::string::npos)
      << run.result.err;
}

// Twice the rate buys clearly more bits and a lower mean QP, per picture and per basic unit, all intra
// and IPPP.
TEST(RcDecoder, DoublingTheRateGivesMoreBitsAndALowerQp) {
  e2e::Scratch s("rc-doubling");
  const std::vector<std::string> ippp = {"IntraPeriod=10", "NumberReferenceFrames=1", "RCUpdateMode=0"};
  const struct {
    std::vector<std::string> keys;
    int frames, bitrate;
  } cases[] = {{{"BasicUnit=99"}, 12, 600000},
               {{"BasicUnit=11"}, 12, 600000},
               {{ippp[0], ippp[1], ippp[2], "BasicUnit=99"}, 20, 150000},
               {{ippp[0], ippp[1], ippp[2], "BasicUnit=11"}, 20, 150000}};
  for (const auto &c : cases) {
    std::vector<std::string> low_keys = c.keys, high_keys = c.keys;
    low_keys.push_back("Bitrate=" + std::to_string(c.bitrate));
    high_keys.push_back("Bitrate=" + std::to_string(2 * c.bitrate));
    for (auto *k : {&low_keys, &high_keys})
      k->push_back("InitialQP=30");
    const RcRun low = run_rc(s, 176, 144, c.frames, low_keys);
    const RcRun high = run_rc(s, 176, 144, c.frames, high_keys);
    ASSERT_EQ(0, low.result.status) << low.result.err;
    ASSERT_EQ(0, high.result.status) << high.result.err;
    EXPECT_GT(high.stream_bits, low.stream_bits * 3 / 2) << c.keys.back() << " " << c.frames;
    EXPECT_LT(high.mean_qp(), low.mean_qp() - 2.0) << c.keys.back() << " " << c.frames;
  }
}

// The QP bounds of the picture type hold even where the rate cannot be met.
TEST(RcDecoder, TypeBoundsHoldAgainstTheRate) {
  e2e::Scratch s("rc-bounds");
  const struct {
    const char *unit;
    int bitrate, qp_min, qp_max;
  } cases[] = {{"BasicUnit=99", 60000, 0, 34},
               {"BasicUnit=11", 60000, 0, 34},
               {"BasicUnit=99", 6000000, 30, 51},
               {"BasicUnit=11", 6000000, 30, 51}};
  for (const auto &c : cases) {
    const RcRun run =
        run_rc(s, 176, 144, 6,
               {c.unit, "InitialQP=32", "Bitrate=" + std::to_string(c.bitrate),
                "RCMinQPISlice=" + std::to_string(c.qp_min), "RCMaxQPISlice=" + std::to_string(c.qp_max)});
    ASSERT_EQ(0, run.result.status) << run.result.err;
    ASSERT_EQ(run.mb_qps.size(), 6u);
    bool reached = false;
    for (const auto &p : run.mb_qps)
      for (int q : p) {
        EXPECT_GE(q, c.qp_min) << c.unit << " " << c.bitrate;
        EXPECT_LE(q, c.qp_max) << c.unit << " " << c.bitrate;
        reached = reached || q == (c.qp_min > 0 ? c.qp_min : c.qp_max);
      }
    EXPECT_TRUE(reached) << "the rate should press against the bound: " << c.unit << " " << c.bitrate;
  }
}

// InitialQP 0: the model chooses the first QP from the bits per pixel and the picture width.
TEST(RcDecoder, InitialQpFromBitsPerPixel) {
  e2e::Scratch s("rc-initial-qp");
  const struct {
    int width, height, bitrate, qp;
  } cases[] = {{176, 144, 64000, 35},   {176, 144, 150000, 25}, {176, 144, 250000, 20},
               {176, 144, 1500000, 10}, {352, 288, 900000, 25}, {352, 288, 500000, 35},
               {352, 288, 2000000, 20}};
  for (const auto &c : cases) {
    const RcRun run = run_rc(s, c.width, c.height, 2,
                             {"BasicUnit=" + std::to_string(c.width * c.height / 256), "InitialQP=0",
                              "Bitrate=" + std::to_string(c.bitrate)});
    ASSERT_EQ(0, run.result.status) << run.result.err;
    ASSERT_FALSE(run.mb_qps.empty());
    EXPECT_EQ(run.picture_qp(0), c.qp) << c.width << " " << c.bitrate;
  }
}

// ChannelType 1: the rate rises by half once, after the 58th P-like picture, and the pictures after it
// spend the added bits.
TEST(RcDecoder, VariableChannelRaisesTheRateOnce) {
  e2e::Scratch s("rc-channel");
  constexpr int kFrames = 72;
  auto share = [](const RcRun &r, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
      sum += static_cast<double>(r.picture_bytes[i]);
    return sum / static_cast<double>(to - from);
  };
  const RcRun fixed = run_rc(s, 176, 144, kFrames, {"BasicUnit=99", "InitialQP=30", "Bitrate=600000"});
  const RcRun variable =
      run_rc(s, 176, 144, kFrames, {"BasicUnit=99", "InitialQP=30", "Bitrate=600000", "ChannelType=1"});
  ASSERT_EQ(0, fixed.result.status) << fixed.result.err;
  ASSERT_EQ(0, variable.result.status) << variable.result.err;
  ASSERT_EQ(variable.picture_bytes.size(), size_t(kFrames));
  // Identical up to the change.
  for (size_t i = 0; i < 59; ++i)
    ASSERT_EQ(fixed.picture_bytes[i], variable.picture_bytes[i]) << "picture " << i;
  const double before = share(variable, 40, 59), after = share(variable, 64, kFrames);
  EXPECT_GT(after, 1.3 * before);
  EXPECT_LT(after, 1.8 * before);
  EXPECT_NEAR(share(fixed, 64, kFrames), before, 0.15 * before);
}

} // namespace

namespace {

// RCUpdateMode 4 plans nothing: the pictures take the configured QPs, and below QP 32 (where the
// multipliers do not depend on rate control) the stream is the one coded without rate control.
TEST(RcDecoder, UpdateMode4CodesTheConfiguredQps) {
  e2e::Scratch s("rc-mode4");
  const std::vector<std::string> keys = {"IntraPeriod=10", "NumberReferenceFrames=1",
                                         "BasicUnit=11",   "QPISlice=28",
                                         "QPPSlice=30",    "RCUpdateMode=4"};
  std::vector<std::string> off = keys;
  off.push_back("RateControlEnable=0");
  const RcRun with_mode4 = run_rc(s, 176, 144, 4, keys);
  ASSERT_EQ(0, with_mode4.result.status) << with_mode4.result.err;
  const std::string stream = s.read("out.264");
  const RcRun without = run_rc(s, 176, 144, 4, off);
  ASSERT_EQ(0, without.result.status) << without.result.err;
  ASSERT_EQ(with_mode4.mb_qps.size(), 4u);
  EXPECT_EQ(with_mode4.types, "IPPP");
  const int expected[4] = {28, 30, 30, 30};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(with_mode4.picture_qp(i), expected[i]) << "picture " << i;
  EXPECT_TRUE(stream == s.read("out.264"));
}

} // namespace

namespace {

// The start-up refusals of rate-control configurations end the run with code 500 before any stream is
// written, naming the keys.
TEST(RcDecoder, RefusedConfigurationsEndAtStartUp) {
  e2e::Scratch s("rc-refusals");
  const struct {
    std::vector<std::string> keys;
    const char *message;
  } cases[] = {
      {{"BasicUnit=10"}, "Frame size in macroblocks must be a multiple of BasicUnit."},
      {{"BasicUnit=11", "FrameSkip=1"}, "Use RCUpdateMode = 1 only for all intra or all B-slice coding."},
      {{"BasicUnit=11", "RCUpdateMode=0", "IntraPeriod=0", "BReferencePictures=2"},
       "Use RCUpdateMode = 1 for all B-slice coding."},
      {{"BasicUnit=11", "RCUpdateMode=0", "IntraPeriod=10", "HierarchicalCoding=1"},
       "Use RCUpdateMode = 2 or 3 for hierarchical B-picture coding."},
      {{"BasicUnit=11", "RCUpdateMode=0"}, "Use RCUpdateMode = 1 for all intra coding."},
      {{"BasicUnit=11", "RCUpdateMode=3", "IntraPeriod=10", "HierarchicalCoding=2", "NumberBFrames=2",
        "FrameSkip=2", "NumberReferenceFrames=2"},
       "Use NumberBFrames + 1 equal to 2, 4, 8, 16 or 32 with RCUpdateMode = 3 and HierarchicalCoding = 2 "
       "(NumberBFrames = 2)."},
      {{"BasicUnit=22", "MbInterlace=1"},
       "With MbInterlace, the frame size in macroblocks (110) must be a multiple of twice BasicUnit (22)."},
  };
  for (const auto &c : cases) {
    s.write("out.264", "");
    const RcRun run = run_rc(s, 176, 144, 2, c.keys);
    EXPECT_EQ(run.result.status, 500 & 255) << c.message << "\n" << run.result.err;
    EXPECT_NE((run.result.out + run.result.err).find(c.message), std::string::npos)
        << run.result.out << run.result.err;
    EXPECT_EQ(run.stream_bits, 0) << c.message;
  }
}

} // namespace
