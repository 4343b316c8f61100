// Whole intra pictures through the independent decoders: every row codes a small clip with IntraPeriod 1
// and Transform8x8Mode 2 and is judged by e2e::judge_stream (ffmpeg -xerror decodes it to exactly the
// ReconFile, every plane clears a PSNR floor that fits the row's QP, openh264 decodes the rows it can
// read identically, a lossless row reconstructs the source itself); the encoder's PSNR must match one
// computed from ReconFile and source, and slices by size must keep to SliceArgument.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "runner.h"
#include "stream_headers.h"

namespace {

struct IntraRow {
  std::string name;
  e2e::VideoFormat fmt;
  std::vector<std::string> keys; // "Key=value" overrides
  bool lossless = false;
  e2e::Judgement judge = {}; // filled from the keys by judged()
};

e2e::VideoFormat format(int w, int h, int yuv, int depth) {
  e2e::VideoFormat f;
  f.width = w;
  f.height = h;
  f.yuv_format = yuv;
  f.bit_depth = depth;
  return f;
}

// Value of key in a row's overrides, or fallback.
int key_value(const IntraRow &row, const std::string &key, int fallback) {
  for (const auto &k : row.keys)
    if (k.rfind(key + "=", 0) == 0)
      return std::atoi(k.c_str() + key.size() + 1);
  return fallback;
}

// A PSNR floor for every plane of a row at QP qp on the generated clip: at QP 24 its planes reach 38 to
// 40 dB (35.5 with the default scaling matrices) and lose about 0.75 dB per QP step up to QP 36; above
// it the loss slows (28 dB at QP 42, 23.6 dB at QP 51), and the floor follows 3 to 5 dB below.
double psnr_floor(int qp) { return qp <= 36 ? 34.0 - 0.75 * (qp - 24) : 25.0 - 0.3 * (qp - 36); }

// The judgement of a row: PSNR floors that fit its QP on the generated clip, and why ffmpeg or the second
// decoder cannot judge it where that holds.
void judged(IntraRow &row) {
  e2e::Judgement &j = row.judge;
  const int qp = key_value(row, "QPISlice", 24);
  j.psnr_floor_luma = j.psnr_floor_chroma = psnr_floor(qp);
  j.lossless = row.lossless;
  j.progressive = key_value(row, "PicInterlace", 0) == 0 && key_value(row, "MbInterlace", 0) == 0;
  const bool chroma_offsets = key_value(row, "CbQPOffset", 0) != 0 || key_value(row, "CrQPOffset", 0) != 0;
  if (key_value(row, "SeparateColourPlane", 0) == 1)
    j.no_decoder = "ffmpeg 5.1 does not decode separate colour planes";
  else if (row.lossless && chroma_offsets)
    j.no_decoder = "ffmpeg 5.1 decodes the chroma planes otherwise when a chroma QP offset moves QP'C off 0 "
                   "(the transform bypass of QP'Y 0 covers every plane)";
  else if (row.lossless && key_value(row, "ProfileIDC", 100) == 44)
    j.no_decoder = "ffmpeg 5.1 decodes lossless intra 8x8 blocks under profile 44 otherwise than the same "
                   "slice data under profile 244";
  if (key_value(row, "ProfileIDC", 100) != 100)
    j.no_second_decoder = "openh264 reads no sequence parameter set of a profile above High (100)";
  else if (key_value(row, "SymbolMode", 0) == 0 && qp <= 2)
    j.no_second_decoder = "CAVLC at QP 0 to 2 codes level_prefix above 15, which openh264 refuses";
}

std::vector<IntraRow> rows() {
  std::vector<IntraRow> r;
  // Each legal profile, chroma format and bit depth, with the full RD decision and CABAC (CAVLC for 44).
  const struct {
    int profile;
    std::vector<int> formats;
    std::vector<int> depths;
    int symbol_mode;
  } profiles[] = {{100, {0, 1}, {8}, 1},
                  {110, {0, 1}, {8, 10}, 1},
                  {122, {0, 1, 2}, {8, 10}, 1},
                  {244, {0, 1, 2, 3}, {8, 10}, 1},
                  {44, {0, 1, 2, 3}, {8, 10}, 0}};
  for (const auto &p : profiles)
    for (int yuv : p.formats)
      for (int depth : p.depths) {
        const std::string name = "profile" + std::to_string(p.profile) + "_yuv" + std::to_string(yuv) +
                                 "_bits" + std::to_string(depth);
        r.push_back(
            {name,
             format(96, 64, yuv, depth),
             {"ProfileIDC=" + std::to_string(p.profile), "SymbolMode=" + std::to_string(p.symbol_mode),
              "RDOptimization=1", p.profile == 44 ? "IDRPeriod=1" : "IDRPeriod=0"}});
      }
  // Decision drivers, entropy coders, structures, slices, I_PCM, scaling matrices, odd sizes.
  const std::vector<std::pair<std::string, std::vector<std::string>>> variants = {
      {"rdo0_cabac", {"RDOptimization=0", "SymbolMode=1"}},
      {"rdo0_cavlc", {"RDOptimization=0", "SymbolMode=0"}},
      {"rdo1_cavlc", {"RDOptimization=1", "SymbolMode=0"}},
      {"field_pictures", {"PicInterlace=1", "IntraBottom=1"}},
      {"adaptive_fields", {"PicInterlace=2", "IntraBottom=1"}},
      {"mbaff1", {"MbInterlace=1"}},
      {"mbaff2", {"MbInterlace=2"}},
      {"mbaff3", {"MbInterlace=3"}},
      {"mbaff_cavlc", {"MbInterlace=1", "SymbolMode=0"}},
      {"mbaff1_cabac", {"MbInterlace=1", "SymbolMode=1"}},
      {"mbaff2_cabac", {"MbInterlace=2", "SymbolMode=1"}},
      {"mbaff3_cabac", {"MbInterlace=3", "SymbolMode=1"}},
      {"slices_by_count", {"SliceMode=1", "SliceArgument=5"}},
      {"slices_by_size", {"SliceMode=2", "SliceArgument=300"}},
      {"slices_by_size_cavlc", {"SliceMode=2", "SliceArgument=300", "SymbolMode=0"}},
      {"slices_by_size_cabac", {"SliceMode=2", "SliceArgument=300", "SymbolMode=1"}},
      {"slices_by_size_cabac_small", {"SliceMode=2", "SliceArgument=120", "SymbolMode=1", "QPISlice=30"}},
      {"field_pictures_cabac", {"PicInterlace=1", "IntraBottom=1", "SymbolMode=1"}},
      {"adaptive_fields_cabac", {"PicInterlace=2", "IntraBottom=1", "SymbolMode=1"}},
      // Chroma QP above 36 (qPi 41 and more), where the chroma QP table departs from the luma QP.
      {"chroma_qp_above_36_cabac", {"QPISlice=42", "SymbolMode=1"}},
      {"chroma_qp_above_36_cavlc", {"QPISlice=46", "SymbolMode=0"}},
      {"chroma_qp_offsets_above_36", {"QPISlice=40", "CbQPOffset=5", "CrQPOffset=9", "SymbolMode=1"}},
      // The ends of the QP range, alone and with the RD picture variants (QP - 1 and QP + 1).
      {"qp0_cabac", {"QPISlice=0", "SymbolMode=1"}},
      {"qp51_cabac", {"QPISlice=51", "SymbolMode=1"}},
      {"qp51_cavlc", {"QPISlice=51", "SymbolMode=0"}},
      {"rd_picture_variants_qp0", {"RDPictureDecision=1", "RDPictureIntra=1", "QPISlice=0", "SymbolMode=1"}},
      {"rd_picture_variants_qp51",
       {"RDPictureDecision=1", "RDPictureIntra=1", "QPISlice=51", "SymbolMode=1"}},
      {"rd_picture_variants_qp28_cavlc", {"RDPictureDecision=1", "RDPictureIntra=1", "QPISlice=28"}},
      {"ipcm_allowed", {"EnableIPCM=1", "QPISlice=0"}},
      {"ipcm_not_allowed", {"EnableIPCM=0", "QPISlice=0"}},
      {"scaling_matrices", {"ScalingMatrixPresentFlag=1"}},
      {"loop_filter_off", {"LoopFilterParametersFlag=1", "LoopFilterDisable=1"}},
      {"loop_filter_inside_slices",
       {"LoopFilterParametersFlag=1", "LoopFilterDisable=2", "SliceMode=1", "SliceArgument=5",
        "LoopFilterAlphaC0Offset=4", "LoopFilterBetaOffset=-2"}},
      {"loop_filter_offsets",
       {"LoopFilterParametersFlag=1", "LoopFilterAlphaC0Offset=6", "LoopFilterBetaOffset=6", "QPISlice=36"}},
  };
  for (const auto &v : variants) {
    std::vector<std::string> keys = {"ProfileIDC=100", "RDOptimization=1"};
    keys.insert(keys.end(), v.second.begin(), v.second.end());
    r.push_back({v.first, format(96, 64, 1, 8), keys});
  }
  r.push_back({"odd_size", format(72, 40, 1, 8), {"ProfileIDC=100", "RDOptimization=1"}});
  r.push_back({"odd_size_444", format(40, 24, 3, 8), {"ProfileIDC=244", "RDOptimization=1"}});
  // MBAFF field pairs in 4:4:4 (CAVLC codes I_PCM macroblocks there).
  r.push_back({"mbaff_cavlc_444",
               format(96, 64, 3, 8),
               {"ProfileIDC=44", "RDOptimization=1", "IDRPeriod=1", "SymbolMode=0", "MbInterlace=1"}});
  r.push_back({"mbaff_cabac_444",
               format(96, 64, 3, 10),
               {"ProfileIDC=244", "RDOptimization=1", "SymbolMode=1", "MbInterlace=2"}});
  // Each chroma format with the non-RD decision, 4:4:4 also as separate colour planes; 10-bit CABAC at a
  // negative QP, where the context initialisation clips the slice QP to 0.
  const std::vector<IntraRow> formats = {
      {"yuv400_rdo0", format(96, 64, 0, 8), {"ProfileIDC=100", "RDOptimization=0", "QPISlice=28"}},
      {"yuv422_rdo0_cabac",
       format(96, 64, 2, 8),
       {"ProfileIDC=122", "RDOptimization=0", "QPISlice=28", "SymbolMode=1"}},
      {"yuv422_rdo0_cavlc", format(96, 64, 2, 10), {"ProfileIDC=122", "RDOptimization=0", "QPISlice=28"}},
      {"yuv444_rdo0_cabac",
       format(96, 64, 3, 8),
       {"ProfileIDC=244", "RDOptimization=0", "QPISlice=28", "SymbolMode=1"}},
      {"yuv444_rdo0_cavlc",
       format(96, 64, 3, 8),
       {"ProfileIDC=44", "RDOptimization=0", "QPISlice=28", "IDRPeriod=1"}},
      {"yuv444_rdo1_cabac_qp28",
       format(96, 64, 3, 8),
       {"ProfileIDC=244", "RDOptimization=1", "QPISlice=28", "SymbolMode=1"}},
      {"separate_colour_planes",
       format(48, 32, 3, 8),
       {"ProfileIDC=244", "RDOptimization=1", "SeparateColourPlane=1", "SymbolMode=1"}},
      {"cabac_bits10_negative_qp",
       format(96, 64, 1, 10),
       {"ProfileIDC=110", "RDOptimization=1", "QPISlice=-6", "SymbolMode=1"}},
  };
  r.insert(r.end(), formats.begin(), formats.end());
  // Lossless with chroma QP offsets and no I_PCM: every macroblock still gets a mode.
  for (const char *profile : {"244", "44"})
    r.push_back(
        {std::string("lossless_chroma_offsets_profile") + profile,
         format(48, 32, 1, 8),
         {std::string("ProfileIDC=") + profile, "RDOptimization=1", "QPPrimeYZeroTransformBypassFlag=1",
          "QPISlice=0", "CbQPOffset=6", "CrQPOffset=-3", "EnableIPCM=0", "IDRPeriod=1"},
         true});
  // Lossless: the reconstruction equals the source.
  for (int depth : {8, 10})
    for (int yuv : {1, 3}) {
      const std::string qp = depth == 8 ? "0" : "-12";
      r.push_back({"lossless_yuv" + std::to_string(yuv) + "_bits" + std::to_string(depth),
                   format(48, 32, yuv, depth),
                   {"ProfileIDC=244", "RDOptimization=1", "QPPrimeYZeroTransformBypassFlag=1",
                    "QPISlice=" + qp, "CbQPOffset=0", "CrQPOffset=0"},
                   true});
    }
  for (IntraRow &row : r)
    judged(row);
  return r;
}

// Value of a final-report line such as " PSNR Y(dB)                        : 38.21".
bool report_value(const std::string &out, const std::string &label, double *value) {
  const size_t at = out.find(label);
  if (at == std::string::npos)
    return false;
  const size_t colon = out.find(':', at);
  if (colon == std::string::npos)
    return false;
  *value = std::atof(out.c_str() + colon + 1);
  return true;
}

// Checks the slices of a SliceMode 2 stream against SliceArgument (bytes): a slice of more than one
// macroblock fits, with the bits written after the size test (the RBSP stop bit, and for CABAC the
// end_of_slice bin and the flush) as the only excess; a slice that another slice of its picture follows
// was not closed early (it holds at least a quarter of SliceArgument). Empty when all holds.
std::string slice_size_faults(const std::vector<uint8_t> &stream, int slice_argument, bool cabac,
                              int mbs_per_picture) {
  struct Slice {
    size_t bytes;
    int first_mb;
  };
  std::vector<Slice> slices;
  for (const e2e::AnnexBUnit &u : e2e::split_annexb(stream)) {
    if (u.type() != 1 && u.type() != 5)
      continue;
    std::vector<uint8_t> rbsp = e2e::unit_rbsp(u);
    while (!rbsp.empty() && rbsp.back() == 0) // cabac_zero_word stuffing
      rbsp.pop_back();
    // first_mb_in_slice, the slice header's first field (ue).
    size_t bit = 0;
    auto next = [&]() { return bit / 8 < rbsp.size() ? (rbsp[bit / 8] >> (7 - bit % 8)) & 1 : 1; };
    int zeros = 0;
    for (; next() == 0 && zeros < 32; ++bit)
      ++zeros;
    ++bit;
    int value = 0;
    for (int i = 0; i < zeros; ++i, ++bit)
      value = value * 2 + next();
    slices.push_back({rbsp.size(), (1 << zeros) - 1 + value});
  }
  std::ostringstream why;
  const size_t excess = cabac ? 2 : 1;
  int pictures = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    const bool last_of_picture = i + 1 == slices.size() || slices[i + 1].first_mb == 0;
    const int mbs = (last_of_picture ? mbs_per_picture : slices[i + 1].first_mb) - slices[i].first_mb;
    pictures += last_of_picture ? 1 : 0;
    if (mbs > 1 && slices[i].bytes > size_t(slice_argument) + excess)
      why << "slice " << i << " (" << mbs << " macroblocks) holds " << slices[i].bytes << " bytes; ";
    if (!last_of_picture && slices[i].bytes < size_t(slice_argument) / 4)
      why << "slice " << i << " ends early with " << slices[i].bytes << " bytes; ";
  }
  if (pictures == 0 || slices.size() < size_t(2 * pictures))
    why << slices.size() << " slices in " << pictures << " pictures: the size limit split none; ";
  return why.str();
}

void PrintTo(const IntraRow &row, std::ostream *os) { *os << row.name; }

class IntraDecoderRow : public ::testing::TestWithParam<IntraRow> {};

TEST_P(IntraDecoderRow, DecodesToTheReconstruction) {
  const IntraRow &row = GetParam();
  const e2e::VideoFormat &fmt = row.fmt;
  constexpr int kFrames = 2;
  e2e::Scratch s("intra-" + row.name);
  ASSERT_TRUE(s.clip("in.yuv", fmt.width, fmt.height, kFrames, fmt.yuv_format, fmt.bit_depth));
  s.write(
      "encoder.cfg",
      "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\nLeakyBucketParamFile = leaky.cfg\n");
  std::vector<std::string> args = {"-p", "SourceWidth=" + std::to_string(fmt.width),
                                   "-p", "SourceHeight=" + std::to_string(fmt.height),
                                   "-p", "FramesToBeEncoded=" + std::to_string(kFrames),
                                   "-p", "IntraPeriod=1",
                                   "-p", "Transform8x8Mode=2",
                                   "-p", "YUVFormat=" + std::to_string(fmt.yuv_format),
                                   "-p", "BitDepthLuma=" + std::to_string(fmt.bit_depth),
                                   "-p", "BitDepthChroma=" + std::to_string(fmt.bit_depth),
                                   "-p", "Verbose=1"};
  for (const auto &k : row.keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  E2E_REQUIRE_FFMPEG();
  const e2e::RunResult r = s.encoder(args);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_FALSE(e2e::stand_in_reached(r)) << r.out << r.err;

  const std::string rec = s.read("rec.yuv"), src = s.read("in.yuv");
  ASSERT_EQ(size_t(kFrames) * fmt.frame_bytes(), rec.size());
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, row.judge));
  if (key_value(row, "SliceMode", 0) == 2) {
    EXPECT_EQ("", slice_size_faults(e2e::read_bytes(s.path("out.264")), key_value(row, "SliceArgument", 0),
                                    key_value(row, "SymbolMode", 0) == 1,
                                    (fmt.width + 15) / 16 * ((fmt.height + 15) / 16)));
  }

  // Average PSNR per plane over the frames, as the final report prints it.
  const char *labels[3] = {" PSNR Y(dB)", " PSNR U(dB)", " PSNR V(dB)"};
  const int planes = fmt.yuv_format == 0 ? 1 : 3;
  for (int p = 0; p < planes; ++p) {
    double mean = 0;
    for (int f = 0; f < kFrames; ++f)
      mean += e2e::frame_psnr(src, rec, size_t(f), fmt)[size_t(p)] / kFrames;
    double printed = 0;
    ASSERT_TRUE(report_value(r.out, labels[p], &printed)) << r.out;
    EXPECT_NEAR(mean, printed, 0.006) << labels[p];
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, IntraDecoderRow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<IntraRow> &info) { return info.param.name; });

// The shipped configuration codes whole pictures (no hand-over to the rate measurement).
TEST(IntraDecoder, ShippedConfigurationCodesWholePictures) {
  e2e::Scratch s("intra-shipped");
  ASSERT_TRUE(s.clip("in.yuv", 176, 144, 2));
  s.write("encoder.cfg", e2e::read_file(std::string(QUELVO_SOURCE_DIR) + "/cfg/encoder.cfg"));
  const e2e::RunResult r =
      s.encoder({"-d", "encoder.cfg", "-p", "InputFile=in.yuv", "-p", "FramesToBeEncoded=2", "-p",
                 "OutputFile=out.264", "-p", "ReconFile=rec.yuv", "-p", "LeakyBucketParamFile=leaky.cfg"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_FALSE(e2e::stand_in_reached(r)) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Rate for block"));
  EXPECT_NE(std::string::npos, r.out.find("Total edge rate: 0\n"));
  EXPECT_EQ("0", s.read("edge_output_tamsel.txt"));
}

// Where intra 4x4 is allowed, the first intra 4x4 block decision hands the run over to the rate
// measurement: two rate files, the console line and status 0, and a stream that holds only the header.
TEST(IntraDecoder, FirstIntra4x4DecisionRunsTheRateMeasurement) {
  e2e::Scratch s("rate-measurement");
  ASSERT_TRUE(s.clip("in.yuv", 64, 48, 1));
  s.write("encoder.cfg", "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\n"
                         "LeakyBucketParamFile = leaky.cfg\nProfileIDC = 100\nLevelIDC = 30\n"
                         "SourceWidth = 64\nSourceHeight = 48\nSymbolMode = 1\nTransform8x8Mode = 1\n");
  s.write("coeff_input_block.txt", "16, 3, -1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, ");
  std::string edges;
  for (int i = 0; i < 64; ++i)
    edges += (i % 9 == 0 ? "1, " : "0, ");
  s.write("coeff_input_edges.txt", edges);
  const std::vector<std::vector<std::string>> runs = {
      {"-p", "RDOptimization=0"},
      {"-p", "RDOptimization=1"},
      {"-p", "RDOptimization=2", "-p", "ProfileIDC=77", "-p", "Transform8x8Mode=0"}, // the fast driver
  };
  for (const auto &args : runs) {
    const std::string rdo = args[1];
    auto r = s.encoder(args);
    EXPECT_EQ(r.status, 0) << rdo << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("Rate for block : "), std::string::npos) << rdo;
    EXPECT_FALSE(s.read("rate_output_block.txt").empty()) << rdo;
    EXPECT_FALSE(s.read("rate_output_edges.txt").empty()) << rdo;
    EXPECT_TRUE(s.read("rec.yuv").empty()) << rdo;
    EXPECT_FALSE(s.exists("stats.dat")) << rdo;
  }
}

} // namespace

namespace {

// The first picture carries the per-picture SEI (tone-mapping information here) ahead of its slices; the
// stream still decodes to exactly the reconstruction.
TEST(IntraDecoder, PerPictureSeiPrecedesTheFirstPictureAndTheStreamDecodes) {
  E2E_REQUIRE_FFMPEG();
  e2e::Scratch s("picture-sei");
  ASSERT_TRUE(s.clip("in.yuv", 64, 48, 2));
  s.write("tone.cfg", "tone_map_id = 3\ntone_map_cancel_flag = 0\ntone_map_repetition_period = 1\n"
                      "coded_data_bit_depth = 8\nsei_bit_depth = 8\nmodel_id = 0\nmin_value = 16\n"
                      "max_value = 235\n");
  s.write("encoder.cfg", "InputFile = in.yuv\nOutputFile = out.264\nReconFile = rec.yuv\n"
                         "LeakyBucketParamFile = leaky.cfg\nProfileIDC = 100\nLevelIDC = 30\n"
                         "SourceWidth = 64\nSourceHeight = 48\nTransform8x8Mode = 2\nFramesToBeEncoded = 2\n"
                         "IntraPeriod = 1\nSymbolMode = 1\nRDOptimization = 1\n"
                         "ToneMappingSEIPresentFlag = 1\nToneMappingFile = tone.cfg\n");
  auto r = s.encoder({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(e2e::stand_in_reached(r)) << r.out << r.err;
  // NAL unit types in stream order: the SEI (6) with payload type 23 stands before the first slice.
  const std::string st = s.read("out.264");
  std::vector<std::pair<int, size_t>> nals;
  for (size_t i = 0; i + 3 < st.size(); ++i)
    if (st[i] == 0 && st[i + 1] == 0 && st[i + 2] == 1) {
      nals.push_back({st[i + 3] & 0x1F, i + 4});
      i += 3;
    }
  int sei_before_slice = 0, tone_payloads = 0;
  bool slice_seen = false;
  for (const auto &n : nals) {
    if (n.first == 1 || n.first == 5)
      slice_seen = true;
    if (n.first == 6 && static_cast<unsigned char>(st[n.second]) == 23) {
      ++tone_payloads;
      sei_before_slice += slice_seen ? 0 : 1;
    }
  }
  EXPECT_EQ(tone_payloads, 1);
  EXPECT_EQ(sei_before_slice, 1);
  e2e::VideoFormat fmt;
  fmt.width = 64;
  fmt.height = 48;
  ASSERT_EQ(s.read("rec.yuv").size(), 2 * fmt.frame_bytes());
  e2e::Judgement j;
  j.psnr_floor_luma = j.psnr_floor_chroma = psnr_floor(24);
  EXPECT_EQ("", e2e::judge_stream(s, "out.264", "rec.yuv", "in.yuv", fmt, j));
}

} // namespace
