// The predictive motion searches (SearchMode 1 UMHEX, 2 simplified UMHEX, 3 EPZS) through the whole
// binary: every mode starts, reports its scheme (EPZS with its settings lines on the start banner and in
// "stats.dat") and codes IPPP streams (frame, field and MBAFF, every EPZS and UMHEX key) that decode
// with ffmpeg -xerror to exactly the reconstruction, each plane above a PSNR floor. A refused run fails
// its row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"

namespace {

// Lines are searched for as plain text, blanks included. The label columns are wider on the
// standard output than in "stats.dat", so the same setting needs a differently spaced string in
// each list. An empty list checks nothing.
struct FastSearchRow {
  std::string name;
  std::vector<std::string> keys;
  // A closing "\n" pins the end of the value: "EPZS\n" would not match if more text followed on
  // that line.
  std::vector<std::string> banner; // lines the standard output must hold
  std::vector<std::string> stats;  // lines "stats.dat" must hold
};

// epzs_defaults sets nothing but the search mode, so its lines pin the encoder's default EPZS
// settings and must change with them. epzs_keys then moves each setting away from its default,
// which shows that the keys reach the report.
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
  // Width, height and frame count are repeated here as text and must agree with fmt and kFrames,
  // which shape the clip and the judging.
  std::vector<std::string> args = {
      "-p", "SourceWidth=96",     "-p", "SourceHeight=64", "-p", "FramesToBeEncoded=2", "-p", "IntraPeriod=1",
      "-p", "Transform8x8Mode=2", "-p", "ProfileIDC=100",  "-p", "RDOptimization=1"};
  // Row keys follow the common ones, each behind its own "-p", so a row can replace a common
  // value.
  for (const auto &k : row.keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  const e2e::RunResult r = s.encoder(args);
  // Stops the row with the encoder's own output, since a refused run leaves no report or stream
  // worth checking.
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // Expectations, not assertions, so that one run lists every missing line.
  for (const auto &line : row.banner)
    EXPECT_NE(std::string::npos, r.out.find(line)) << line;
  const std::string stats = s.read("stats.dat");
  for (const auto &line : row.stats)
    EXPECT_NE(std::string::npos, stats.find(line)) << line;
  // Stands after the text checks, which need no decoder and therefore still run on a machine
  // without ffmpeg.
  E2E_REQUIRE_FFMPEG();
  e2e::Judgement j;
  // Found by the row's name: renaming the row, or adding another interlaced one, means changing
  // this test too. FastSearchInter keeps a flag in the row for the same purpose.
  const bool interlaced = row.name == "epzs_interlaced";
  j.progressive = !interlaced;
  if (interlaced)
    j.no_second_decoder = "field and MBAFF coding";
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

INSTANTIATE_TEST_SUITE_P(Modes, FastSearchStart, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FastSearchRow> &info) { return info.param.name; });

// IPPP and IBBP rows.
struct InterRow {
  // Serves as test name and as part of the scratch directory name, so the names built in
  // inter_rows() have to be unique and free of characters other than letters, digits and
  // underscores.
  std::string name;
  std::vector<std::string> keys;
  // Must agree with the keys: false for field or MBAFF coding. It is passed to the judge and also
  // decides whether the second decoder takes part.
  bool progressive = true;
  // 0 makes an IPPP row. Any other value changes the clip length, adds the B picture keys and
  // requires a B picture in the log.
  int bframes = 0; // B pictures between anchors (IBBP rows)
};

// Builds the matrix in four groups: 3 modes by 5 structures for IPPP, single rows for the engines'
// keys, the same 15 combinations with B pictures, and a few B rows with special keys.
std::vector<InterRow> inter_rows() {
  std::vector<InterRow> r;
  // Every mode in every picture structure.
  const struct {
    const char *name;
    std::vector<std::string> keys;
    // Only plain frame coding is progressive; each of the other four structures can code fields or
    // field macroblocks.
    bool progressive;
  } structures[] = {{"frame", {}, true},
                    {"fields", {"PicInterlace=1"}, false},
                    {"adaptive_fields", {"PicInterlace=2"}, false},
                    {"mbaff", {"MbInterlace=1"}, false},
                    {"mbaff_adaptive", {"MbInterlace=2"}, false}};
  // In the order of SearchMode, which counts from 1, hence the index m - 1: mode 3 with structure
  // "mbaff" gives the row "epzs_mbaff" with SearchMode=3.
  const char *modes[] = {"umhex", "smp_umhex", "epzs"};
  for (int m = 1; m <= 3; ++m)
    for (const auto &st : structures) {
      // A copy, because the structures are walked once for each mode, and again for the B rows,
      // and must not collect keys on the way.
      std::vector<std::string> keys = st.keys;
      keys.push_back("SearchMode=" + std::to_string(m));
      r.push_back({std::string(modes[m - 1]) + "_" + st.name, keys, st.progressive});
    }
  // The keys of the engines, several references so that reference 1 and 2 paths run.
  const std::vector<std::pair<std::string, std::vector<std::string>>> keyed = {
      {"umhex_dsr_off_scale0", {"SearchMode=1", "UMHexDSR=0", "UMHexScale=0", "NumberReferenceFrames=3"}},
      {"umhex_dsr_rdo0_cavlc",
       {"SearchMode=1", "UMHexDSR=1", "UMHexScale=6", "RDOptimization=0", "SymbolMode=0"}},
      {"smp_umhex_refs3_rdo0", {"SearchMode=2", "NumberReferenceFrames=3", "RDOptimization=0"}},
      {"epzs_pattern0_refs3", {"SearchMode=3", "EPZSPattern=0", "NumberReferenceFrames=3"}},
      {"epzs_pattern1_dual2", {"SearchMode=3", "EPZSPattern=1", "EPZSDualRefinement=2"}},
      {"epzs_pattern3_dual4",
       {"SearchMode=3", "EPZSPattern=3", "EPZSDualRefinement=4", "NumberReferenceFrames=2"}},
      {"epzs_pattern4_dual5_grid",
       {"SearchMode=3", "EPZSPattern=4", "EPZSDualRefinement=5", "EPZSSubPelGrid=1",
        "NumberReferenceFrames=2"}},
      {"epzs_pattern5_dual6",
       {"SearchMode=3", "EPZSPattern=5", "EPZSDualRefinement=6", "EPZSFixedPredictors=1"}},
      {"epzs_no_dual_no_window",
       {"SearchMode=3", "EPZSDualRefinement=0", "EPZSFixedPredictors=0", "EPZSSpatialMem=0",
        "EPZSTemporal=0"}},
      {"epzs_no_subpel_me",
       {"SearchMode=3", "EPZSSubPelME=0", "EPZSSubPelMEBiPred=0", "NumberReferenceFrames=3"}},
      {"epzs_threshold_scales",
       {"SearchMode=3", "EPZSMinThresScale=1", "EPZSMedThresScale=3", "EPZSMaxThresScale=4",
        "EPZSSubPelThresScale=4", "RDOptimization=0"}},
      {"epzs_range0", {"SearchMode=3", "SearchRange=0"}},
      {"epzs_range1_cavlc", {"SearchMode=3", "SearchRange=1", "SymbolMode=0"}},
      {"umhex_range1", {"SearchMode=1", "SearchRange=1"}},
      {"smp_umhex_range1", {"SearchMode=2", "SearchRange=1"}},
      {"epzs_chroma_me", {"SearchMode=3", "ChromaMEEnable=2", "ChromaMCBuffer=1"}},
      {"epzs_grid_fields", {"SearchMode=3", "EPZSSubPelGrid=1", "PicInterlace=1", "NumberReferenceFrames=2"}},
      {"epzs_mbaff_refs2", {"SearchMode=3", "MbInterlace=1", "NumberReferenceFrames=2"}},
  };
  for (const auto &k : keyed) {
    // Derived from the keys so that the table needs no extra column. It is the presence of
    // PicInterlace or MbInterlace that counts, not the value: epzs_mbaff_refs2 becomes interlaced
    // through MbInterlace=1.
    bool progressive = true;
    for (const auto &key : k.second)
      if (key.rfind("PicInterlace", 0) == 0 || key.rfind("MbInterlace", 0) == 0)
        progressive = false;
    r.push_back({k.first, k.second, progressive});
  }
  // IBBP: every mode in every structure, the iterative bi-predictive search in the frame rows.
  for (int m = 1; m <= 3; ++m)
    for (const auto &st : structures) {
      std::vector<std::string> keys = st.keys;
      keys.push_back("SearchMode=" + std::to_string(m));
      // The iterative bi-predictive search is asked for in the frame structure only; the field and
      // MBAFF rows run with the encoder's default for it.
      if (st.progressive)
        keys.insert(keys.end(), {"BiPredMotionEstimation=1", "BiPredMERefinements=2", "BiPredMESubPel=2"});
      // The "ibbp_" prefix keeps these names apart from the IPPP rows of the same mode and
      // structure. The last value asks for two B pictures between anchors.
      r.push_back({std::string("ibbp_") + modes[m - 1] + "_" + st.name, keys, st.progressive, 2});
    }
  const std::vector<std::pair<std::string, std::vector<std::string>>> keyed_b = {
      {"ibbp_epzs_grid_bipred",
       {"SearchMode=3", "EPZSSubPelGrid=1", "BiPredMotionEstimation=1", "BiPredMERefinements=1",
        "BiPredMESubPel=1"}},
      {"ibbp_epzs_spiral_bipred_fixed_p",
       {"SearchMode=3", "EPZSSubPelMEBiPred=0", "EPZSFixedPredictors=1", "BiPredMotionEstimation=1",
        "BiPredMESubPel=2", "EPZSPattern=4", "EPZSDualRefinement=6"}},
      {"ibbp_umhex_dsr_off_rdo0",
       {"SearchMode=1", "UMHexDSR=0", "BiPredMotionEstimation=1", "BiPredMERefinements=1",
        "RDOptimization=0"}},
      {"ibbp_smp_umhex_rdo0_cavlc",
       {"SearchMode=2", "BiPredMotionEstimation=1", "RDOptimization=0", "SymbolMode=0"}},
  };
  // The flag is fixed at true here, unlike in the loop for the IPPP keys, so an interlaced row
  // cannot simply be added to keyed_b.
  for (const auto &k : keyed_b)
    r.push_back({k.first, k.second, true, 2});
  return r;
}

class FastSearchInter : public ::testing::TestWithParam<InterRow> {};

// One test body for IPPP and IBBP rows. Field, MBAFF and B picture rows are decoded with ffmpeg
// only, so the progressive IPPP rows are the ones that get a second decoder's opinion.
TEST_P(FastSearchInter, DecodesToTheReconstruction) {
  const InterRow &row = GetParam();
  e2e::VideoFormat fmt;
  fmt.width = 64;
  fmt.height = 48;
  constexpr int kFrames = 4;
  e2e::Scratch s("fast-search-p-" + row.name);
  // IBBP rows code three anchors with the B pictures between them.
  const int anchors = row.bframes ? 3 : kFrames;
  // Length of the source clip in display order: 3 anchors with 2 B pictures in each gap need (3 -
  // 1) * (2 + 1) + 1 = 7 frames. IPPP rows use all 4 frames as anchors.
  const int frames = row.bframes ? (anchors - 1) * (row.bframes + 1) + 1 : kFrames;
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, frames));
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  // FramesToBeEncoded counts the anchors and not the B pictures, so an IBBP row passes 3 for its 7
  // frame clip.
  std::vector<std::string> args = {"-p", "SourceWidth=64",
                                   "-p", "SourceHeight=48",
                                   "-p", "FramesToBeEncoded=" + std::to_string(anchors),
                                   "-p", "IntraPeriod=0",
                                   "-p", "Transform8x8Mode=2",
                                   "-p", "ProfileIDC=100",
                                   "-p", "RDOptimization=1",
                                   "-p", "SearchRange=8",
                                   "-p", "QPISlice=28",
                                   "-p", "QPPSlice=28"};
  if (row.bframes) {
    const std::string n = std::to_string(row.bframes);
    // FrameSkip equals the number of B pictures, so that the input frames between two anchors are
    // the ones coded as B. The literals are wrapped in std::string because a braced list in a
    // range for needs elements of one type.
    for (const std::string &k : {"NumberBFrames=" + n, "FrameSkip=" + n, std::string("QPBSlice=30"),
                                 std::string("NumberReferenceFrames=2")}) {
      args.push_back("-p");
      args.push_back(k);
    }
  }
  // Placed last so that a row's key replaces a common one: epzs_range0 turns SearchRange=8 into 0,
  // and the rdo0 rows turn RDOptimization=1 into 0.
  for (const auto &k : row.keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  const e2e::RunResult r = s.encoder(args);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_NE(std::string::npos, r.out.find("(P)")) << "no P picture was coded:\n" << r.out;
  if (row.bframes) {
    // The same guard for the bi-predictive paths, which only B pictures reach.
    ASSERT_NE(std::string::npos, r.out.find("(B)")) << "no B picture was coded:\n" << r.out;
  }
  // A missing ffmpeg fails the row: without a decoder nothing would show that the search left a
  // correct stream.
  ASSERT_TRUE(e2e::have_ffmpeg()) << "ffmpeg is needed to judge the stream";
  e2e::Judgement j;
  // QP 28 on the noisy clip; field pictures of its progressive content lose about a decibel.
  j.psnr_floor_luma = j.psnr_floor_chroma = 30;
  // Only the chroma floor drops, from 30 to 29; luma keeps 30 even with B pictures.
  if (row.bframes) // B pictures at QP 30
    j.psnr_floor_chroma = 29;
  j.progressive = row.progressive;
  if (!row.progressive)
    j.no_second_decoder = "field and MBAFF coding";
  else if (row.bframes) // temporal direct is the default; see the B decoder rows
    j.no_second_decoder = "openh264 2.3 reconstructs temporal direct and later list-0 predictions differently";
  // An empty string means that the stream passed; any other text is the judge's reason and appears
  // in the failure message.
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

INSTANTIATE_TEST_SUITE_P(Matrix, FastSearchInter, ::testing::ValuesIn(inter_rows()),
                         [](const ::testing::TestParamInfo<InterRow> &info) { return info.param.name; });

} // namespace
