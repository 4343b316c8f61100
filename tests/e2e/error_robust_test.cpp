// The error-robust decision (RDOptimization 3) end to end: its streams decode to the reconstruction;
// with every loss rate 0 each simulated decoder's reference pictures equal the encoder's deblocked
// reconstruction, picture by picture (an in-process run watches every stored picture); and where intra
// 4x4 is allowed the run ends at the first intra 4x4 decision with the rate measurement and status 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "configfile.h"
#include "control/encoder.h"
#include "decision/sim_decoders.h"
#include "decoder.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"
#include "runner.h"

namespace {

// 96x64 luma samples are 6x4 = 24 macroblocks a picture. The adaptation test's margin is worked
// out from that count, so a new size needs a new margin.
constexpr int kWidth = 96, kHeight = 64;

// An aggregate filled by position: a row that stops after its keys codes 3 frames of 4:2:0, and
// one that sets yuv must give frames first.
struct RobustRow {
  // Becomes both the gtest parameter name and part of the scratch directory name, so it must be
  // unique within its list and hold only letters, digits and underscores.
  std::string name;
  std::vector<std::string> keys; // "Key=value" overrides
  int frames = 3;
  // 0 is luma only, 1 is 4:2:0 and 3 is 4:4:4. The value 3 also moves the run to profile 244, and
  // any value but 1 leaves out the second decoder.
  int yuv = 1; // YUVFormat
};

// Intra-only runs: every picture an I picture with the 8x8 transform (no intra 4x4).
const std::vector<std::string> kIntraKeys = {"IntraPeriod=1", "Transform8x8Mode=2"};
// P pictures after the first I picture.
const std::vector<std::string> kInterKeys = {"IntraPeriod=0", "Transform8x8Mode=2", "QPISlice=28",
                                             "QPPSlice=28", "SearchRange=8"};

// Takes the base by value, so the shared key lists stay unchanged. The additions go to the end,
// where they can replace a base key: p_skips carries QPPSlice=28 and then QPPSlice=44, and relies
// on the later one winning.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string> &more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// These rows are judged on the stream alone, so they may set loss rates above 0; the comparison
// with the encoder's own pictures is left to lossless_rows().
std::vector<RobustRow> decoder_rows() {
  return {
      {"one_decoder_cabac", with(kIntraKeys, {"NumberOfDecoders=1", "SymbolMode=1"})},
      {"thirty_decoders_cavlc", with(kIntraKeys, {"NumberOfDecoders=30", "SymbolMode=0"})},
      {"losses_5_percent",
       with(kIntraKeys, {"NumberOfDecoders=4", "LossRateA=5", "LossRateB=5", "LossRateC=5"})},
      {"losses_20_percent", with(kIntraKeys, {"NumberOfDecoders=4", "LossRateA=20", "LossRateB=20",
                                              "LossRateC=20", "SymbolMode=0"})},
      {"losses_per_slice",
       with(kIntraKeys, {"NumberOfDecoders=3", "LossRateA=20", "SliceMode=1", "SliceArgument=6"})},
      {"restricted_references",
       with(kIntraKeys, {"NumberOfDecoders=2", "RestrictRefFrames=1", "LossRateA=20"})},
      {"rd_picture_variants",
       with(kIntraKeys, {"NumberOfDecoders=2", "RDPictureDecision=1", "RDPictureIntra=1", "LossRateC=20"})},
      {"p_loss_free_cabac", with(kInterKeys, {"NumberOfDecoders=2", "SymbolMode=1"}), 4},
      {"p_one_decoder_cabac", with(kInterKeys, {"NumberOfDecoders=1", "SymbolMode=1", "LossRateA=5"}), 4},
      {"p_thirty_decoders_cavlc",
       with(kInterKeys,
            {"NumberOfDecoders=30", "SymbolMode=0", "LossRateA=20", "LossRateB=20", "LossRateC=20"}),
       3},
      {"p_losses_5_percent_three_references",
       with(kInterKeys,
            {"NumberOfDecoders=4", "LossRateA=5", "LossRateB=5", "LossRateC=5", "NumberReferenceFrames=3"}),
       5},
      {"p_losses_20_percent_cavlc", with(kInterKeys, {"NumberOfDecoders=4", "LossRateA=20", "SymbolMode=0"}),
       4},
      {"p_restricted_references_cabac",
       with(kInterKeys, {"NumberOfDecoders=3", "RestrictRefFrames=1", "NumberReferenceFrames=3",
                         "LossRateA=20", "SymbolMode=1"}),
       5},
      {"p_restricted_references_cavlc",
       with(kInterKeys, {"NumberOfDecoders=3", "RestrictRefFrames=1", "NumberReferenceFrames=2",
                         "LossRateA=5", "SymbolMode=0"}),
       4},
      {"p_losses_per_slice",
       with(kInterKeys, {"NumberOfDecoders=3", "LossRateA=20", "SliceMode=1", "SliceArgument=6"}), 4},
      {"p_p8x8",
       with(kInterKeys,
            {"NumberOfDecoders=2", "LossRateA=20", "PSliceSearch16x16=0", "NumberReferenceFrames=2"}),
       4},
      {"p_yuv444_cabac", with(kInterKeys, {"NumberOfDecoders=3", "LossRateA=20", "SymbolMode=1"}), 4, 3},
      {"p_yuv400_cavlc", with(kInterKeys, {"NumberOfDecoders=3", "LossRateA=20", "SymbolMode=0"}), 4, 0},
      {"p_rd_picture_variants",
       with(kInterKeys, {"NumberOfDecoders=2", "RDPictureDecision=1", "LossRateA=20"}), 4},
  };
}

// The common part of a run's command line, then the row's keys.
std::vector<std::string> run_args(const RobustRow &row) {
  // The values here are the ones a row may replace. 4:4:4 needs profile 244 (High 4:4:4
  // Predictive), while 4:2:0 and luma-only clips are coded with 100 (High).
  std::vector<std::string> args = {"-p", "SourceWidth=" + std::to_string(kWidth),
                                   "-p", "SourceHeight=" + std::to_string(kHeight),
                                   "-p", "FramesToBeEncoded=" + std::to_string(row.frames),
                                   "-p", "ProfileIDC=" + std::string(row.yuv == 3 ? "244" : "100"),
                                   "-p", "YUVFormat=" + std::to_string(row.yuv),
                                   "-p", "RDOptimization=3",
                                   "-p", "Verbose=1"};
  // Every key needs its own "-p" before it. The row's keys come after the common ones so that a
  // row can override them.
  for (const auto &k : row.keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  return args;
}

// The file names are relative, so the encoder has to run with the scratch directory as its working
// directory. run_args() does not name encoder.cfg, which is why the in-process test changes
// directory before it starts the encoder.
void write_config(const e2e::Scratch &s) {
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
}

class ErrorRobustDecoderRow : public ::testing::TestWithParam<RobustRow> {};

// Codes a generated clip in a separate encoder process, then has the stream judged against both
// the encoder's reconstruction and the source clip. The steps before judging are assertions,
// because a failed clip or run leaves nothing to judge.
TEST_P(ErrorRobustDecoderRow, DecodesToTheReconstruction) {
  const RobustRow &row = GetParam();
  e2e::Scratch s("erobust-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", kWidth, kHeight, row.frames, row.yuv));
  write_config(s);
  const e2e::RunResult r = s.encoder(run_args(row));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // An assertion and not a skip: on a machine without ffmpeg these rows fail, so a green result
  // means that the streams were really decoded.
  ASSERT_TRUE(e2e::have_ffmpeg()) << "the decoder rows need ffmpeg";
  e2e::VideoFormat fmt;
  fmt.width = kWidth;
  fmt.height = kHeight;
  fmt.yuv_format = row.yuv;
  e2e::Judgement j;
  if (row.yuv != 1)
    j.no_second_decoder = "openh264 decodes 4:2:0 only";
  // The verdict is a string that is empty on success. Comparing it with "" makes gtest print the
  // reason for a failure.
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

INSTANTIATE_TEST_SUITE_P(Matrix, ErrorRobustDecoderRow, ::testing::ValuesIn(decoder_rows()),
                         [](const ::testing::TestParamInfo<RobustRow> &info) { return info.param.name; });

// ---- Loss-free decoders follow the encoder: an in-process run compares every stored reference.

int stored_pictures = 0;
// Counts pictures, not samples, since the comparison stops at a picture's first mismatch. Both
// counters change only in the child process of EXPECT_EXIT, so every row starts from 0.
int differing_pictures = 0;

// The encoder calls this through simdec_store_observer, once for each picture a simulated decoder
// stores. It checks the luma plane sample by sample, and demands exact equality because a decoder
// without losses has no source of drift.
void compare_with_encoder(int decoder, quelvo::imgpel **stored) {
  using namespace quelvo;
  // The encoder may have coded several candidates of the picture. picture_candidate selects the
  // one to compare with.
  imgpel **enc = enc_frame_picture[img->picture_candidate]->luma_plane;
  ++stored_pictures;
  for (int y = 0; y < img->luma_height; ++y)
    for (int x = 0; x < img->luma_width; ++x)
      if (stored[y][x] != enc[y][x]) {
        // The post-increment is 0 only for the first differing picture, so just that one is
        // described. Later pictures predict from it and would repeat the message.
        if (differing_pictures++ == 0)
          std::fprintf(
              stderr, "decoder %d differs from the encoder in coded picture %d at (%d, %d): %d, not %d\n",
              decoder, stored_pictures / input->NumberOfDecoders, x, y, int(stored[y][x]), int(enc[y][x]));
        // Leaving at the first mismatch keeps differing_pictures at no more than one for each
        // stored picture.
        return;
      }
}

// Goes to stderr because that is the stream EXPECT_EXIT matches; the child's stdout is redirected
// to a file. The wording must stay in step with the summary string in the test below.
void report_comparison() {
  std::fprintf(stderr, "stored %d pictures, %d differ\n", stored_pictures, differing_pictures);
}

// No row sets a LossRate key, so these runs rest on the encoder's default rates. Each row must
// name NumberOfDecoders, because the test reads it from the keys to know how many stored pictures
// to expect.
std::vector<RobustRow> lossless_rows() {
  return {
      {"intra_cabac", with(kIntraKeys, {"NumberOfDecoders=3", "SymbolMode=1"})},
      {"intra_cavlc_slices",
       with(kIntraKeys, {"NumberOfDecoders=2", "SymbolMode=0", "SliceMode=1", "SliceArgument=5"})},
      {"intra_rd_picture_variants",
       with(kIntraKeys, {"NumberOfDecoders=2", "RDPictureDecision=1", "RDPictureIntra=1"})},
      {"intra_restricted_references", with(kIntraKeys, {"NumberOfDecoders=2", "RestrictRefFrames=1"})},
      {"p_cabac", with(kInterKeys, {"NumberOfDecoders=2", "SymbolMode=1"}), 4},
      {"p_cavlc_three_references",
       with(kInterKeys, {"NumberOfDecoders=2", "SymbolMode=0", "NumberReferenceFrames=3"}), 5},
      {"p_restricted_references",
       with(kInterKeys, {"NumberOfDecoders=2", "RestrictRefFrames=1", "NumberReferenceFrames=2"}), 4},
      {"p_p8x8_only",
       with(kInterKeys,
            {"NumberOfDecoders=1", "PSliceSearch16x16=0", "PSliceSearch16x8=0", "PSliceSearch8x16=0"}),
       3},
      // Coarse quantisation: many skipped macroblocks, with their predicted vectors.
      {"p_skips", with(kInterKeys, {"NumberOfDecoders=2", "QPPSlice=44", "NumberReferenceFrames=2"}), 5},
      {"p_idr_period", with(kInterKeys, {"NumberOfDecoders=2", "NumberReferenceFrames=2", "IDRPeriod=3"}), 6},
      {"p_disposable", with(kInterKeys, {"NumberOfDecoders=2", "DisposableP=1", "NumberReferenceFrames=2"}),
       5},
      {"p_rd_picture_variants", with(kInterKeys, {"NumberOfDecoders=2", "RDPictureDecision=1"}), 4},
      {"p_yuv444_p8x8", with(kInterKeys, {"NumberOfDecoders=2", "PSliceSearch16x16=0"}), 3, 3},
  };
}

class LossFreeDecoders : public ::testing::TestWithParam<RobustRow> {};

// Checks the number of stored pictures as well as their content: a store that is missed, or made
// twice for one picture, changes the total and fails the row even if every sample agrees.
TEST_P(LossFreeDecoders, HoldTheEncodersDeblockedReconstruction) {
  const RobustRow &row = GetParam();
  e2e::Scratch s("erobust-lossless-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", kWidth, kHeight, row.frames, row.yuv));
  write_config(s);
  // The in-process entry point takes a normal argument vector, so a program name has to fill
  // argv[0].
  std::vector<std::string> args = {"quelvo"};
  for (const auto &a : run_args(row))
    args.push_back(a);
  // rfind at position 0 is a prefix test, and 17 is the length of "NumberOfDecoders=". If the key
  // stood twice, the last value would count.
  int decoders = 0;
  for (const auto &k : row.keys)
    if (k.rfind("NumberOfDecoders=", 0) == 0)
      decoders = std::atoi(k.c_str() + 17);
  // Every picture is a reference picture, but every other one with DisposableP.
  const bool disposable = std::find(row.keys.begin(), row.keys.end(), "DisposableP=1") != row.keys.end();
  // With DisposableP pictures 0, 2, 4 and so on are stored: 5 frames give (5 + 1) / 2 = 3
  // references, and two decoders then store 6 pictures. Without it p_cabac expects 2 * 4 = 8.
  const int references = disposable ? (row.frames + 1) / 2 : row.frames;
  // EXPECT_EXIT searches stderr for this as a regular expression; it has no special characters and
  // so matches literally. The blank before the 0 keeps "10 differ" from passing.
  const std::string summary = "stored " + std::to_string(decoders * references) + " pictures, 0 differ";
  // The block runs in a child process, so the directory change, the redirected stdout and the exit
  // do not touch the other tests. The observer is set before encoder_main, or the first pictures
  // would go uncounted. The report is registered with atexit so that it also prints when the
  // encoder calls exit itself. A failed chdir ends with status 2, which the expected status 0
  // rejects.
  EXPECT_EXIT(
      {
        if (::chdir(s.dir().c_str()) != 0)
          std::_Exit(2);
        std::freopen("console.txt", "w", stdout);
        std::vector<char *> argv;
        for (auto &a : args)
          argv.push_back(a.data());
        argv.push_back(nullptr);
        quelvo::simdec_store_observer = compare_with_encoder;
        std::atexit(report_comparison);
        std::exit(quelvo::encoder_main(int(argv.size()) - 1, argv.data()));
      },
      ::testing::ExitedWithCode(0), summary);
}

INSTANTIATE_TEST_SUITE_P(Matrix, LossFreeDecoders, ::testing::ValuesIn(lossless_rows()),
                         [](const ::testing::TestParamInfo<RobustRow> &info) { return info.param.name; });

// Intra macroblocks of the P pictures, from the statistics file's inter-picture mode table.
int intra_macroblocks_in_p_pictures(const std::string &stats) {
  // Adds up the four intra modes, since the decision may choose any of them that the configuration
  // allows.
  int total = 0;
  for (const char *label : {" Mode  5  intra 4x4   |", " Mode  6  intra 8x8   |", " Mode  7+ intra 16x16 |",
                            " Mode     intra IPCM  |"}) {
    const size_t at = stats.find(label);
    // -1 tells a missing label, as after a change of the table's layout, from a true count of 0.
    if (at == std::string::npos)
      return -1;
    // atoi skips the blanks after the label and stops at the first character that is not a digit,
    // so only the first column is read: "|   12   3" gives 12.
    total += std::atoi(stats.c_str() + at + std::string(label).size());
  }
  return total;
}

// Under losses the decision really adapts: on a moving clip a 20 % loss run codes clearly more intra
// macroblocks in its P pictures than a loss-free run at the same QP.
TEST(ErrorRobustAdaptation, LossesBringMoreIntraMacroblocks) {
  // Index 0 holds the loss-free count and index 1 the one at 20 %. Only LossRateA differs between
  // the runs, so a change in the count comes from the losses.
  int intra[2] = {};
  for (int k = 0; k < 2; ++k) {
    e2e::Scratch s(k == 0 ? "erobust-adapt-0" : "erobust-adapt-20");
    const RobustRow row{"adapt",
                        with(kInterKeys, {"NumberOfDecoders=8", k == 0 ? "LossRateA=0" : "LossRateA=20"}), 6};
    ASSERT_TRUE(s.clip("in.yuv", kWidth, kHeight, row.frames, row.yuv));
    write_config(s);
    const e2e::RunResult r = s.encoder(run_args(row));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    intra[k] = intra_macroblocks_in_p_pictures(s.read("stats.dat"));
    ASSERT_GE(intra[k], 0) << s.read("stats.dat");
  }
  // 5 P pictures of 24 macroblocks: at least 10 % of them more.
  EXPECT_GE(intra[1], intra[0] + 12) << "intra macroblocks at 0 %: " << intra[0] << ", at 20 %: " << intra[1];
}

// Loss-free decoders reproduce every trial of the encoder, so the decision (and the stream) is that of
// the full RD decision with its default unit weights.
TEST(ErrorRobustAdaptation, LossFreeDecisionEqualsTheFullRdDecision) {
  // Each case must hold at least two keys, as the failure label is built from keys[0] and keys[1].
  const std::vector<std::vector<std::string>> cases = {
      {"SymbolMode=0", "NumberReferenceFrames=2"},       {"SymbolMode=1", "NumberReferenceFrames=2"},
      {"NumberReferenceFrames=3", "ReferenceReorder=1"}, {"NumberReferenceFrames=2", "DisposableP=1"},
      {"NumberReferenceFrames=2", "IDRPeriod=3"},
  };
  for (const auto &keys : cases) {
    const std::string what = keys[0] + " " + keys[1];
    std::string streams[2];
    for (int k = 0; k < 2; ++k) {
      e2e::Scratch s("erobust-same");
      const RobustRow row{"same", with(with(kInterKeys, keys), {"NumberOfDecoders=3"}), 5};
      ASSERT_TRUE(s.clip("in.yuv", kWidth, kHeight, row.frames, row.yuv));
      write_config(s);
      std::vector<std::string> args = run_args(row);
      // run_args() has already put RDOptimization=3 in the list. The second run depends on this
      // later value replacing it, with everything else equal.
      if (k == 1)
        args.insert(args.end(), {"-p", "RDOptimization=1"});
      const e2e::RunResult r = s.encoder(args);
      ASSERT_EQ(0, r.status) << r.out << r.err;
      // The stream is copied into memory because s goes out of scope at the end of each pass,
      // before the two are compared.
      streams[k] = s.read("out.264");
    }
    // Two empty streams would compare equal, so an encoder that wrote nothing has to be caught
    // first.
    EXPECT_FALSE(streams[0].empty());
    // Compared inside EXPECT_TRUE so that a failure prints the case and not two binary streams.
    EXPECT_TRUE(streams[0] == streams[1]) << what << ": the streams differ";
  }
}

// ---- Where intra 4x4 is allowed the run ends at its first decision with the rate measurement.

TEST(ErrorRobustIntra4x4, EndsWithTheRateMeasurementAndStatusZero) {
  for (const char *t8 : {"Transform8x8Mode=0", "Transform8x8Mode=1"})
    for (const char *restrict_refs : {"RestrictRefFrames=0", "RestrictRefFrames=1"}) {
      e2e::Scratch s("erobust-i4");
      ASSERT_TRUE(s.clip("in.yuv", kWidth, kHeight, 1));
      write_config(s);
      s.write("coeff_input_block.txt", "4, 1, 1, 1, 1");
      s.write("coeff_input_edges.txt", std::string(64 * 3, ' '));
      // Built without kIntraKeys, whose Transform8x8Mode=2 rules out intra 4x4 and would keep the
      // run from reaching the measurement. One frame is enough, as the run ends at the first such
      // decision.
      const RobustRow row{"i4", {t8, restrict_refs, "NumberOfDecoders=2", "SymbolMode=1"}, 1};
      const e2e::RunResult r = s.encoder(run_args(row));
      EXPECT_EQ(0, r.status) << t8 << " " << restrict_refs << "\n" << r.err;
      // Status 0 is also what a complete encode returns, so the printed rate and the output file
      // are what show that the run took this path.
      EXPECT_NE(std::string::npos, r.out.find("Rate for block : ")) << t8 << " " << restrict_refs << "\n"
                                                                    << r.out;
      EXPECT_FALSE(s.read("rate_output_block.txt").empty()) << t8 << " " << restrict_refs;
    }
}

} // namespace
