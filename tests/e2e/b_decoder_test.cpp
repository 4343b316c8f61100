// B pictures, GOP structures, weighted prediction and RD picture variants through the independent
// decoder: every row codes a small clip, and e2e::judge_stream holds the stream to the ReconFile and the
// ReconFile to the source.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"

namespace {

struct BRow {
  std::string name;
  e2e::VideoFormat fmt;
  int frames = 5;                // source frames; FramesToBeEncoded counts the anchors among them
  std::vector<std::string> keys; // "Key=value" overrides
  e2e::Judgement judge;
  bool fade = false;      // the clip's luma fades towards black frame by frame
  bool b_pictures = true; // the run must code B pictures
};

e2e::VideoFormat small(int yuv = 1, int depth = 8) { return e2e::VideoFormat{64, 48, yuv, depth}; }

// A B-picture row: anchors I/P at QP 28, B pictures at QP 30, NumberBFrames = FrameSkip = bframes.
BRow b_row(const std::string &name, int bframes, std::vector<std::string> keys,
           e2e::VideoFormat fmt = small(), int anchors = 3) {
  BRow row{name, fmt, (anchors - 1) * (bframes + 1) + 1, {}, {}};
  row.keys = {"IntraPeriod=0",
              "QPISlice=28",
              "QPPSlice=28",
              "QPBSlice=30",
              "NumberReferenceFrames=2",
              "SearchRange=8",
              "NumberBFrames=" + std::to_string(bframes),
              "FrameSkip=" + std::to_string(bframes),
              "FramesToBeEncoded=" + std::to_string(anchors)};
  keys.insert(keys.begin(), "ProfileIDC=" + std::string(fmt.yuv_format == 3   ? "244"
                                                        : fmt.yuv_format == 2 ? "122"
                                                        : fmt.bit_depth > 8   ? "110"
                                                                              : "100"));
  // Spatial direct unless the row asks for temporal direct, which the second decoder predicts differently
  // (ffmpeg decodes those streams exactly); it also refuses direct_8x8_inference_flag 0.
  bool temporal = false, no_inference = false, direct_given = false;
  for (const auto &k : keys) {
    direct_given = direct_given || k.rfind("DirectModeType=", 0) == 0;
    temporal = temporal || k == "DirectModeType=0";
    no_inference = no_inference || k == "DirectInferenceFlag=0";
  }
  if (!direct_given)
    keys.push_back("DirectModeType=1");
  row.keys.insert(row.keys.end(), keys.begin(), keys.end());
  row.judge.psnr_floor_luma = 30;
  row.judge.psnr_floor_chroma = 29;
  if (temporal)
    row.judge.no_second_decoder = "openh264 2.3 reconstructs temporal direct blocks differently from ffmpeg";
  if (no_inference)
    row.judge.no_second_decoder = "openh264 2.3 refuses direct_8x8_inference_flag 0";
  return row;
}

BRow interlaced(BRow row) {
  row.judge.progressive = false;
  row.judge.no_second_decoder = "field and MBAFF coding";
  return row;
}

BRow fading(BRow row) {
  row.fade = true;
  return row;
}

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
              std::string("QPISlice=") + e.qp, "FramesToBeEncoded=2"},
             {}};
    row.judge.psnr_floor_luma = row.judge.psnr_floor_chroma = std::string(e.qp) == "51" ? 20.0 : 45.0;
    row.b_pictures = false;
    r.push_back(row);
  }

  // GOP structures.
  r.push_back(b_row("ibp", 1, {}));
  r.push_back(b_row("ibbp", 2, {}));
  r.push_back(b_row("ibbbp", 3, {}));
  r.push_back(b_row("ibbp_cavlc", 2, {"SymbolMode=0"}));
  r.push_back(b_row("bref1", 2, {"BReferencePictures=1", "NumberReferenceFrames=3"}));
  r.push_back(b_row("bref2", 2, {"BReferencePictures=2", "NumberReferenceFrames=3"}));
  r.push_back(b_row("hierarchy1", 3, {"HierarchicalCoding=1", "NumberReferenceFrames=3"}));
  r.push_back(b_row("hierarchy2", 3,
                    {"HierarchicalCoding=2", "NumberReferenceFrames=3", "HierarchyLevelQPEnable=1"}));
  r.push_back(b_row("hierarchy2_7b", 7,
                    {"HierarchicalCoding=2", "NumberReferenceFrames=4", "HierarchyLevelQPEnable=1"}, small(),
                    2));
  r.push_back(
      b_row("hierarchy3", 3,
            {"HierarchicalCoding=3", "ExplicitHierarchyFormat=B1R0B0E2B2E1", "NumberReferenceFrames=3"}));
  r.push_back(
      b_row("hierarchy3_p_inside", 3,
            {"HierarchicalCoding=3", "ExplicitHierarchyFormat=P2R0B0E1B1E1", "NumberReferenceFrames=3"}));
  // Direct modes.
  for (int spatial : {0, 1})
    for (int inference : {0, 1})
      for (int symbol : {0, 1})
        r.push_back(b_row(std::string(spatial ? "direct_spatial" : "direct_temporal") + "_inference" +
                              std::to_string(inference) + (symbol ? "_cabac" : "_cavlc"),
                          2,
                          {"DirectModeType=" + std::to_string(spatial),
                           "DirectInferenceFlag=" + std::to_string(inference),
                           "SymbolMode=" + std::to_string(symbol)}));
  // Bi-predictive search and its refinements.
  r.push_back(
      b_row("bipred_me", 2, {"BiPredMotionEstimation=1", "BiPredMERefinements=0", "BiPredMESubPel=0"}));
  r.push_back(b_row(
      "bipred_me_refined", 2,
      {"BiPredMotionEstimation=1", "BiPredMERefinements=3", "BiPredMESearchRange=8", "BiPredMESubPel=2"}));
  r.push_back(
      b_row("bipred_me_rdo0", 2, {"BiPredMotionEstimation=1", "BiPredMERefinements=1", "RDOptimization=0"}));
  // Temporal direct with reference B pictures, hierarchies, several references and explicit weights.
  r.push_back(
      b_row("bref1_temporal", 2, {"BReferencePictures=1", "NumberReferenceFrames=3", "DirectModeType=0"}));
  r.push_back(b_row(
      "hierarchy2_temporal", 3,
      {"HierarchicalCoding=2", "NumberReferenceFrames=3", "HierarchyLevelQPEnable=1", "DirectModeType=0"}));
  r.push_back(
      b_row("refs5_lists_temporal", 1,
            {"NumberReferenceFrames=5", "BList0References=3", "BList1References=1", "DirectModeType=0"},
            e2e::VideoFormat{64, 48, 1, 8}, 6));
  r.push_back(fading(b_row("weighted_explicit_b_temporal", 2,
                           {"WeightedPrediction=1", "WeightedBiprediction=1", "DirectModeType=0"})));
  // More references, list limits, reordering and POC-based memory management.
  r.push_back(b_row("refs5_lists", 1, {"NumberReferenceFrames=5", "BList0References=3", "BList1References=1"},
                    small(), 6));
  r.push_back(b_row("refs5_reorder", 1, {"NumberReferenceFrames=5", "ReferenceReorder=1"}, small(), 6));
  r.push_back(b_row("poc_memory_management", 1,
                    {"NumberReferenceFrames=3", "PocMemoryManagement=1", "BReferencePictures=1"}, small(),
                    6));
  // frame_num wraps (MaxFrameNum 16) while the POC-based removal keeps sending its commands.
  r.push_back(b_row(
      "poc_memory_management_frame_num_wrap", 1,
      {"NumberReferenceFrames=3", "PocMemoryManagement=1", "BReferencePictures=1", "Log2MaxFNumMinus4=0"},
      e2e::VideoFormat{32, 32, 1, 8}, 12));
  // Entropy coder models.
  for (int model : {0, 1, 2})
    r.push_back(b_row("cabac_model" + std::to_string(model), 2,
                      {"SymbolMode=1", "FixedModelNumber=" + std::to_string(model)}));
  r.push_back(b_row("cabac_adaptive_init", 2, {"SymbolMode=1", "ContextInitMethod=1"}));
  // Decision drivers and RD picture variants.
  r.push_back(b_row("rdo0", 2, {"RDOptimization=0"}));
  for (const auto &v : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"rdpic", {}},
           {"rdpic_pps", {"GenerateMultiplePPS=1"}},
           {"rdpic_pps_pweight0", {"GenerateMultiplePPS=1", "RDPSliceWeightOnly=0"}},
           {"rdpic_pps_pweight2_btest", {"GenerateMultiplePPS=1", "RDPSliceWeightOnly=2", "RDPSliceBTest=1"}},
           {"rdpic_pps_bweight0", {"GenerateMultiplePPS=1", "RDBSliceWeightOnly=0"}},
           {"rdpic_pps_bweight1", {"GenerateMultiplePPS=1", "RDBSliceWeightOnly=1"}},
           {"rdpic_pps_bweight2", {"GenerateMultiplePPS=1", "RDBSliceWeightOnly=2"}},
           {"rdpic_rdo0", {"RDOptimization=0"}}}) {
    std::vector<std::string> keys = {"RDPictureDecision=1", "BReferencePictures=1",
                                     "NumberReferenceFrames=3"};
    keys.insert(keys.end(), v.second.begin(), v.second.end());
    r.push_back(fading(b_row(v.first, 2, keys)));
  }
  // Weighted prediction on a fading clip.
  for (int depth : {8, 10}) {
    const std::string d = depth == 8 ? "" : "_10bit";
    r.push_back(fading(b_row("weighted_p" + d, 1, {"WeightedPrediction=1"}, small(1, depth))));
    r.push_back(fading(b_row("weighted_explicit_b" + d, 2, {"WeightedPrediction=1", "WeightedBiprediction=1"},
                             small(1, depth))));
    r.push_back(fading(b_row("weighted_implicit_b" + d, 2, {"WeightedBiprediction=2"}, small(1, depth))));
  }
  r.push_back(fading(b_row("weighted_explicit_b_refs3", 2,
                           {"WeightedPrediction=1", "WeightedBiprediction=1", "NumberReferenceFrames=3",
                            "BReferencePictures=1", "BiPredMotionEstimation=1"})));
  // Sample formats.
  r.push_back(b_row("yuv400", 2, {}, small(0)));
  r.push_back(b_row("yuv422", 2, {}, small(2)));
  r.push_back(b_row("yuv444", 2, {}, small(3)));
  r.push_back(b_row("bits10", 2, {}, small(1, 10)));
  // Field pictures, adaptive frame/field pictures and MBAFF with both direct modes.
  for (int spatial : {0, 1}) {
    const std::string dm = spatial ? "_spatial" : "_temporal";
    const std::string key = "DirectModeType=" + std::to_string(spatial);
    r.push_back(interlaced(b_row("field_pictures" + dm, 2, {"PicInterlace=1", key})));
    r.push_back(
        interlaced(b_row("field_pictures_bref" + dm, 2,
                         {"PicInterlace=1", "BReferencePictures=1", "NumberReferenceFrames=3", key})));
    r.push_back(interlaced(b_row("adaptive_fields" + dm, 2, {"PicInterlace=2", key})));
    for (int mbaff : {1, 2, 3})
      r.push_back(interlaced(
          b_row("mbaff" + std::to_string(mbaff) + dm, 2, {"MbInterlace=" + std::to_string(mbaff), key})));
  }
  // MBAFF pairs with the refined bi-predictive search (weighted prediction is refused with MBAFF), and
  // field pictures with explicit weights.
  r.push_back(interlaced(b_row("mbaff3_bipred_me", 2,
                               {"MbInterlace=3", "BiPredMotionEstimation=1", "BiPredMERefinements=1",
                                "BiPredMESubPel=2", "SymbolMode=1"})));
  // Both layouts of each pair tried: the pair is written from its records after the bottom macroblock of
  // the field trial searched last, so each record carries its macroblock's own refined vectors.
  for (int mbaff : {1, 2})
    r.push_back(interlaced(b_row("mbaff" + std::to_string(mbaff) + "_bipred_me", 2,
                                 {"MbInterlace=" + std::to_string(mbaff), "BiPredMotionEstimation=1",
                                  "BiPredMERefinements=2", "BiPredMESearchRange=8"})));
  r.push_back(
      interlaced(fading(b_row("field_pictures_weighted_explicit", 2,
                              {"PicInterlace=1", "WeightedPrediction=1", "WeightedBiprediction=1"}))));
  // openh264 2.3 decodes blocks that predict from list-0 entries following the current picture in output
  // order (list 0 holds them after the earlier pictures) differently from ffmpeg, which decodes these
  // streams exactly; the rows whose decisions use such entries cannot be judged by it.
  const std::set<std::string> later_list0_entries = {"bref2",
                                                     "hierarchy2_7b",
                                                     "hierarchy3_p_inside",
                                                     "rdpic",
                                                     "rdpic_pps",
                                                     "rdpic_pps_pweight0",
                                                     "rdpic_pps_pweight2_btest",
                                                     "rdpic_pps_bweight0",
                                                     "rdpic_pps_bweight1",
                                                     "rdpic_pps_bweight2",
                                                     "weighted_p",
                                                     "weighted_explicit_b"};
  for (auto &row : r)
    if (later_list0_entries.count(row.name) && row.judge.no_second_decoder.empty())
      row.judge.no_second_decoder = "openh264 2.3 predicts from later list-0 entries differently from ffmpeg";
  for (auto &row : r)
    if (row.fmt.bit_depth > 8 || row.fmt.yuv_format != 1)
      row.judge.no_second_decoder = row.judge.no_second_decoder.empty() ? "openh264 decodes 8-bit 4:2:0 only"
                                                                        : row.judge.no_second_decoder;
  return r;
}

// Scales the luma of frame k of an 8- or 10-bit 4:2:0 clip by (1 - 0.06 k): a fade towards black.
void fade_clip(const e2e::Scratch &s, const std::string &name, const e2e::VideoFormat &fmt) {
  std::string clip = s.read(name);
  const size_t fb = fmt.frame_bytes(), luma = size_t(fmt.width) * fmt.height;
  const int bps = fmt.bytes_per_sample();
  for (size_t f = 0; f * fb < clip.size(); ++f) {
    const double gain = 1.0 - 0.06 * double(f);
    for (size_t i = 0; i < luma; ++i) {
      const size_t at = f * fb + i * bps;
      int v = static_cast<unsigned char>(clip[at]);
      if (bps == 2)
        v |= static_cast<unsigned char>(clip[at + 1]) << 8;
      v = int(v * gain + 0.5);
      clip[at] = char(v & 255);
      if (bps == 2)
        clip[at + 1] = char(v >> 8);
    }
  }
  s.write(name, clip);
}

class BDecoderRow : public ::testing::TestWithParam<BRow> {};

TEST_P(BDecoderRow, DecodesToTheReconstruction) {
  const BRow &row = GetParam();
  const e2e::VideoFormat &fmt = row.fmt;
  e2e::Scratch s("b-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, row.frames, fmt.yuv_format, fmt.bit_depth));
  if (row.fade)
    fade_clip(s, "in.yuv", fmt);
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  std::vector<std::string> keys = {"Transform8x8Mode=2", "RDOptimization=1"};
  keys.insert(keys.end(), row.keys.begin(), row.keys.end());
  const e2e::RunResult r = s.encoder(e2e::format_args(fmt, keys));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  if (row.b_pictures) {
    EXPECT_NE(std::string::npos, r.out.find("(B)")) << "no B picture was coded:\n" << r.out;
  }
  ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed to judge the stream";
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, row.judge));
  EXPECT_EQ(size_t(row.frames) * fmt.frame_bytes(), s.read("rec.yuv").size());
}

INSTANTIATE_TEST_SUITE_P(Matrix, BDecoderRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<BRow> &info) { return info.param.name; });

} // namespace

namespace {

// On a fading clip explicit weighted prediction of P pictures takes clearly fewer bits than the same
// run without it, and both streams decode to their reconstructions.
TEST(WeightedPredictionGain, FadingClipTakesFewerBits) {
  const e2e::VideoFormat fmt{64, 48, 1, 8};
  e2e::Scratch s("b-weighted-gain");
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, 9, 1, 8));
  fade_clip(s, "in.yuv", fmt);
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  size_t sizes[2] = {0, 0};
  for (int wp : {0, 1}) {
    const e2e::RunResult r =
        s.encoder({"-p", "SourceWidth=64",      "-p", "SourceHeight=48",
                   "-p", "FramesToBeEncoded=9", "-p", "ProfileIDC=100",
                   "-p", "Transform8x8Mode=2",  "-p", "RDOptimization=1",
                   "-p", "IntraPeriod=0",       "-p", "QPISlice=28",
                   "-p", "QPPSlice=28",         "-p", "WeightedPrediction=" + std::to_string(wp)});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed to judge the stream";
    EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt)) << "WeightedPrediction " << wp;
    sizes[wp] = s.read("out.264").size();
  }
  EXPECT_LT(sizes[1] * 100, sizes[0] * 95) << sizes[1] << " bytes with weights, " << sizes[0] << " without";
}

} // namespace

namespace {

// Macroblock type symbols of the B pictures, as ffmpeg's -debug mb_type prints them ('d' marks B_Skip).
std::vector<std::string> b_macroblock_symbols(const e2e::Scratch &s, const std::string &stream) {
  const e2e::RunResult r = e2e::run_in(s.dir(), "ffmpeg -hide_banner -threads 1 -debug mb_type -i " +
                                                    e2e::shell_quote(stream) + " -f null -");
  std::vector<std::string> symbols;
  std::istringstream lines(r.err);
  std::string line;
  bool in_b = false;
  while (std::getline(lines, line)) {
    if (line.find("New frame, type:") != std::string::npos) {
      in_b = line.find("type: B") != std::string::npos;
      continue;
    }
    const size_t close = line.find("] ");
    if (!in_b || line.rfind("[h264", 0) != 0 || close == std::string::npos ||
        line.find("nal_unit_type") != std::string::npos)
      continue;
    std::istringstream row(line.substr(close + 2));
    for (std::string t; row >> t;)
      symbols.push_back(t);
  }
  return symbols;
}

// With Transform8x8Mode 2 and direct_8x8_inference, a direct macroblock without residual is coded as
// B_Skip: at QP 51 nearly every B macroblock has none.
TEST(BSkip, ResidualFreeDirectMacroblocksAreSkipped) {
  const e2e::VideoFormat fmt{64, 48, 1, 8};
  e2e::Scratch s("b-skip-qp51");
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, 7, 1, 8));
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  const e2e::RunResult r =
      s.encoder({"-p", "SourceWidth=64",   "-p", "SourceHeight=48",    "-p", "FramesToBeEncoded=3",
                 "-p", "ProfileIDC=100",   "-p", "Transform8x8Mode=2", "-p", "DirectInferenceFlag=1",
                 "-p", "DirectModeType=1", "-p", "RDOptimization=1",   "-p", "IntraPeriod=0",
                 "-p", "NumberBFrames=2",  "-p", "FrameSkip=2",        "-p", "NumberReferenceFrames=2",
                 "-p", "QPISlice=28",      "-p", "QPPSlice=28",        "-p", "QPBSlice=51"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed to judge the stream";
  e2e::Judgement j;
  j.psnr_floor_luma = j.psnr_floor_chroma = 15;
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
  const std::vector<std::string> symbols = b_macroblock_symbols(s, "out.264");
  // ffmpeg may print a picture's grid more than once; every grid has 12 macroblocks.
  ASSERT_FALSE(symbols.empty());
  ASSERT_EQ(symbols.size() % 12, 0u);
  size_t skipped = 0;
  for (const auto &t : symbols)
    skipped += t[0] == 'd' ? 1 : 0;
  EXPECT_GT(skipped * 2, symbols.size()) << skipped << " of " << symbols.size() << " B macroblocks skipped";
}

} // namespace
