// Progress lines, start banner, final report and statistics files on hand-filled statistics.
#include "control/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/config_checks.h"
#include "control/encoder.h"
#include "control/memalloc.h"
#include "motion/block_search.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "records_fixture.h"

namespace quelvo {
namespace {

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// comparison in the calling test.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last line does not produce an extra empty entry, so the size is the
// number of lines in the file.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);)
    out.push_back(line);
  return out;
}

// The search resumes one character after each hit, so overlapping occurrences are counted too.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

// Cuts a table row at its bars. Text before the first bar becomes cell 0 and text after the last
// bar the final cell, so "|a|b|" gives "", "a", "b", "" and the first real column has index 1.
std::vector<std::string> split_bars(std::string row) {
  if (!row.empty() && row.back() == '\n')
    row.pop_back();
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = row.find('|', start)) != std::string::npos; start = pos + 1)
    out.push_back(row.substr(start, pos - start));
  out.push_back(row.substr(start));
  return out;
}

// Fills the global statistics with fixed values so that the printed lines can be compared
// character by character. The lambda table and the current picture belong to the fixture; img only
// points to them.
class Reports : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to run before img is filled below, because it replaces the whole of img and input.
    setup_.reset();
    *statistics = EncodingStatistics{};
    *quality = QualityStats{};
    for (int &n : pictures_by_type)
      n = 0;
    total_time_ms = 0;
    me_time_ms = 0;
    redundant_copy_flag = 0;
    // Makes the next frame statistics row start with its header, and the call below clears the
    // counter copies that rows are measured against. Both would otherwise survive from an earlier
    // test.
    stat_frame_first_row = 1;
    reset_frame_stats_copies();
    // Offset 0 is enough here: 8-bit video has QPs 0 to 51 and no negative ones.
    get_mem3Ddb_offset(&lambda_, kLambdaKinds, 52, 3, 0);
    img->lambda_motion = lambda_;
    // The fractions are chosen to show that the QL column drops them: 85.7 prints as 85 and 60.9
    // as 60, where rounding would give 86 and 61.
    img->lambda_motion[P_SLICE][28][0] = 85.7;
    img->lambda_motion[B_SLICE][28][0] = 100.1;
    img->lambda_motion[I_SLICE][28][0] = 70.2;
    img->lambda_motion[SP_SLICE][28][0] = 60.9;
    // Kind 5 is the one used for B pictures that serve as references; their line shows 120 where a
    // non-reference B picture shows 100.
    img->lambda_motion[5][28][0] = 120.5;
    // One picture's worth of line values.
    input_frame_no = 3;
    // The line prints the growth since the previous picture, 1500 - 500 = 1000 bits.
    statistics->bits_total = 1500;
    statistics->bits_total_prev = 500;
    img->avg_frame_qp = 28;
    quality->psnr_cur[0] = 38.5f;
    quality->psnr_cur[1] = 40.25f;
    quality->psnr_cur[2] = 41.125f;
    img->nal_reference_idc = 1;
    intra_mb_count = 7;
    img->num_ref_idx_l0_active = 2;
    img->num_ref_idx_l1_active = 1;
    img->direct_spatial_mv_pred_flag = 1;
    setup_.pps.weighted_pred_flag = 1;
    setup_.pps.weighted_bipred_idc = 2;
    img->currentPicture = &picture_;
  }
  void TearDown() override {
    // Frees through the fixture's own pointer, since a test that calls setup_.reset again has
    // cleared the copy in img.
    free_mem3Ddb_offset(lambda_, kLambdaKinds, 52, 0);
    img->lambda_motion = nullptr;
    // picture_ ends with the fixture, so the global must not keep pointing to it.
    img->currentPicture = nullptr;
  }
  testing_support::RecordsSetup setup_;
  Picture picture_{};
  double ***lambda_ = nullptr;
};

struct LineRow {
  const char *name;
  int verbose;
  // Changes the defaults that the loop restores before every row. The picture is passed in because
  // the IDR mark is set there and not in img.
  void (*prepare)(Picture &);
  void (*print)(int64_t, int64_t);
  // Passed as 64 bits, while the line shows only the low 32: the field pair row passes 2^32 + 12
  // and expects 12.
  int64_t time_ms;
  const char *expected;
};

// Covers each line printer at the verbose levels. Level 0 prints nothing, level 1 a short line,
// and level 2 adds WP, QL, the intra macroblock count, the list sizes and the RDP column; B lines
// also carry the direct mode flag. A redundant copy is marked (R) at level 1 only.
TEST_F(Reports, ProgressLinesAtEachVerboseLevel) {
  const LineRow rows[] = {
      {"P, Verbose 1", 1, [](Picture &) {}, print_p_frame_line, 12,
       "0003(P)      1000   28  38.500  40.250  41.125        12       5    FRM    1\n"},
      {"P, Verbose 2", 2, [](Picture &) {}, print_p_frame_line, 12,
       "0003(P)      1000 1 28 85  38.500  40.250  41.125        12       5    FRM     7    2  1  0   1\n"},
      {"P, Verbose 0", 0, [](Picture &) {}, print_p_frame_line, 12, ""},
      {"field pair, low 32 bits of the time", 1, [](Picture &) { img->fld_flag = 1; }, print_p_frame_line,
       (int64_t{1} << 32) + 12,
       "0003(P)      1000   28  38.500  40.250  41.125        12       5    FLD    1\n"},
      {"redundant copy, Verbose 1", 1,
       [](Picture &) {
         input->UseRedundantPicture = 1;
         redundant_copy_flag = 1;
       },
       print_p_frame_line, 12,
       "    (R)      1000   28  38.500  40.250  41.125        12       5    FRM    1\n"},
      {"redundant copy, Verbose 2 uses the P line", 2,
       [](Picture &) {
         input->UseRedundantPicture = 1;
         redundant_copy_flag = 1;
       },
       print_p_frame_line, 12,
       "0003(P)      1000 1 28 85  38.500  40.250  41.125        12       5    FRM     7    2  1  0   1\n"},
      {"I, Verbose 1", 1, [](Picture &) {}, print_i_frame_line, 12,
       "0003(I)      1000   28  38.500  40.250  41.125        12       5    FRM    1\n"},
      {"I, Verbose 2", 2, [](Picture &) {}, print_i_frame_line, 12,
       "0003(I)      1000 0 28 70  38.500  40.250  41.125        12       5    FRM     7    2  1  0   1\n"},
      {"IDR I, Verbose 1", 1, [](Picture &p) { p.idr_flag = 1; }, print_i_frame_line, 12,
       "0003(IDR)    1000   28  38.500  40.250  41.125        12       5    FRM    1\n"},
      {"IDR I, Verbose 2", 2, [](Picture &p) { p.idr_flag = 1; }, print_i_frame_line, 12,
       "0003(IDR)    1000 0 28 70  38.500  40.250  41.125        12       5    FRM     7    2  1  0   1\n"},
      {"SP, Verbose 1", 1, [](Picture &) {}, print_sp_frame_line, 12,
       "0003(SP)     1000   28  38.500  40.250  41.125        12       5    FRM    1\n"},
      {"SP, Verbose 2", 2, [](Picture &) {}, print_sp_frame_line, 12,
       "0003(SP)     1000 1 28 60  38.500  40.250  41.125        12       5    FRM     7    2  1  0   1\n"},
      {"B, Verbose 1", 1, [](Picture &) { img->nal_reference_idc = 0; }, print_b_frame_line, 12,
       "0003(B)      1000   28  38.500  40.250  41.125        12       5    FRM    0\n"},
      {"non-reference B, Verbose 2", 2, [](Picture &) { img->nal_reference_idc = 0; }, print_b_frame_line, 12,
       "0003(B)      1000 2 28 100  38.500  40.250  41.125        12       5    FRM     7 1  2  1  0   0\n"},
      {"reference B, Verbose 2", 2, [](Picture &) { img->nal_reference_idc = 2; }, print_b_frame_line, 12,
       "0003(B)      1000 2 28 120  38.500  40.250  41.125        12       5    FRM     7 1  2  1  0   2\n"},
      {"B, Verbose 0", 0, [](Picture &) {}, print_b_frame_line, 12, ""},
  };
  for (const LineRow &r : rows) {
    SCOPED_TRACE(r.name);
    input->Verbose = r.verbose;
    // The settings a prepare function may change are put back here, so the rows do not depend on
    // their order.
    input->UseRedundantPicture = 0;
    redundant_copy_flag = 0;
    img->fld_flag = 0;
    img->nal_reference_idc = 1;
    picture_ = Picture{};
    r.prepare(picture_);
    ::testing::internal::CaptureStdout();
    // The second argument is the motion estimation time, which is 5 ms in every expected line.
    r.print(r.time_ms, 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.expected);
    EXPECT_EQ(statistics->bits_total, 1500); // only the first picture's line moves the bits
  }
}

// The bits move from the running total to the intra entry at every verbose level, including 0,
// where no line is printed. Later totals depend on that, so the bookkeeping must not be tied to
// the printing.
TEST_F(Reports, FirstPictureLineMovesItsBitsToTheIntraTotal) {
  for (int verbose : {0, 1, 2}) {
    SCOPED_TRACE(verbose);
    input->Verbose = verbose;
    statistics->bits_total = 1500;
    // With nothing counted before, the line shows all 1500 bits.
    statistics->bits_total_prev = 0;
    statistics->bits_by_type[0] = 0;
    ::testing::internal::CaptureStdout();
    print_first_frame_line(12, 5);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Indexed by the verbose level.
    const char *expected[3] = {
        "", "0003(IDR)    1500   28  38.500  40.250  41.125        12       5    FRM    1\n",
        "0003(IDR)    1500 0 28 70  38.500  40.250  41.125        12       5    FRM     7    2  1  0   1\n"};
    EXPECT_EQ(out, expected[verbose]);
    EXPECT_EQ(statistics->bits_by_type[0], 1500);
    EXPECT_EQ(statistics->bits_total, 0);
  }
}

TEST_F(Reports, StartBannerTableHeaderBySequenceAndVerbose) {
  struct Row {
    const char *name;
    // Applied on top of the defaults set in the loop, directly before the banner is printed.
    void (*configure)();
    // Pieces that must occur somewhere in the output; their order is not checked. The second list
    // holds pieces that must not occur.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The rule lines are as wide as the table: 79 characters for levels 0 and 1, and 96 for level 2
  // with its additional columns.
  const std::string dash79(79, '-'), dash96(96, '-');
  const Row rows[] = {
      {"Verbose 0",
       [] { input->Verbose = 0; },
       {"------------------------------- KW  1.0  quelvo -------------------------------\n",
        " Frames to be encoded I-P/B        : 5/0\n", dash79 + "\n\nEncoding. Please Wait.\n\n"},
       {" Image format", " Output YUV file"}},
      {"Verbose 1, IPPP",
       [] { input->Verbose = 1; },
       {" YUV Format                        : YUV 4:2:0 \n", " Freq. for encoded bitstream       : 30\n",
        " Image format                      : 176x144\n",
        " Sequence type                     : IPPP (QP: I 28, P 30) \n",
        " ME Metric for Refinement Level 2  : Hadamard SAD\n", " Mode Decision Metric              : SSE\n",
        " Motion Estimation Scheme          : Fast Full Search\n",
        " Search range restrictions         : smaller blocks and older reference frames\n",
        " References for P slices           : 3\n",
        dash79 + "\n  Frame  Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld Ref  \n" +
            dash79 + "\n"},
       {" List0 references"}},
      {"Verbose 2, B pictures",
       [] {
         input->Verbose = 2;
         // Two B pictures go between neighbouring anchors, so 5 anchors give (5 - 1) * 2 = 8 B
         // pictures, printed as 5/8.
         statistics->b_frames_per_gop = 2;
         input->NumberBFrames = 2;
         input->BList1References = 1;
         // SearchMode 1 is shown as HEX and the default 0 as Fast Full Search. In the same way
         // RestrictSearchRange 2 is shown as none, while 0 names both restrictions.
         input->SearchMode = 1;
         input->RestrictSearchRange = 2;
       },
       {"--------------------------------------- KW  1.0  quelvo ----------------------------------------\n",
        " Frames to be encoded I-P/B        : 5/8\n",
        " Sequence type                     : I-B-B-P-B-B-P (QP: I 28, P 30, B 32) \n",
        " List0 references for B slices     : 3\n", " List1 references for B slices     : 1\n",
        " Motion Estimation Scheme          : HEX\n", " Search range restrictions         : none\n",
        dash96 +
            "\n  Frame  Bit/pic WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP "
            "Ref\n" +
            dash96 + "\n"},
       {}},
      {"reference B pictures, QP limited",
       [] {
         input->Verbose = 1;
         statistics->b_frames_per_gop = 1;
         input->BReferencePictures = 1;
         // The B slice QP of 32 plus 30 would be 62, so the printed value stops at 51.
         input->BRefPicQPOffset = 30;
       },
       {" Sequence type                     : I-RB-P-RB-P (QP: I 28, P 30, RB 51) \n"},
       {}},
      {"long B pattern cut at 79 characters",
       [] {
         input->Verbose = 1;
         // Two groups of 20 B pictures need 1 + 40 + 2 + 40 = 83 characters, four more than the
         // pattern may have.
         statistics->b_frames_per_gop = 20;
       },
       {" Sequence type                     : I" +
        [] {
          std::string s;
          for (int i = 0; i < 20; ++i)
            s += "-B";
          s += "-P";
          for (int i = 0; i < 20; ++i)
            s += "-B";
          return s.substr(0, 78);
        }() +
        " (QP: I 28, P 30, B 32) \n"},
       {}},
      {"hierarchy",
       [] {
         input->Verbose = 1;
         statistics->b_frames_per_gop = 3;
         // With a hierarchy the word replaces the picture pattern, although three B pictures per
         // group are configured.
         input->HierarchicalCoding = 2;
       },
       {" Sequence type                     : Hierarchy (QP: I 28, P 30, B 32) \n"},
       {}},
      {"SP pictures, reconstruction file open",
       [] {
         input->Verbose = 1;
         input->SPPicturePeriodicity = 3;
         // Any number other than -1 stands for an open reconstruction file here; the banner only
         // has to print the file name.
         recon_fd = 99;
       },
       {" Sequence type                     : I-P-P-SP-P (QP: I 28, P 30, SP (33, 34)) \n",
        " Output YUV file                   : rec.yuv \n"},
       {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Also clears the img values set by Reports::SetUp, so the ones the banner needs are filled in
    // again below.
    setup_.reset();
    *statistics = EncodingStatistics{};
    img->chroma_format_idc = 1;
    img->frame_rate_hz = 30;
    recon_fd = -1;
    input->FramesToBeEncoded = 5;
    input->QPISlice = 28;
    input->QPPSlice = 30;
    input->QPBSlice = 32;
    input->QPSPSlice = 33;
    input->QPSP2Slice = 34;
    input->NumberReferenceFrames = 3;
    input->MEDistortionQPel = 3;
    input->MDDistortion = 1;
    std::snprintf(input->ReconFile, sizeof input->ReconFile, "rec.yuv");
    r.configure();
    ::testing::internal::CaptureStdout();
    print_start_banner();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Back to -1, so that code running later does not take 99 for an open descriptor.
    recon_fd = -1;
    for (const std::string &s : r.present)
      EXPECT_NE(out.find(s), std::string::npos) << "missing: " << s << "\n" << out;
    for (const std::string &s : r.absent)
      EXPECT_EQ(out.find(s), std::string::npos) << "unexpected: " << s;
  }
}

// Statistics files, written in a scratch directory.
class StatisticsFiles : public Reports {
protected:
  // The reports are written under fixed relative names, so the test moves into a directory of its
  // own. That keeps files of earlier runs away, which matters because some reports append to what
  // they find.
  void SetUp() override {
    Reports::SetUp();
    // A writable array is required: mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/quelvo_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    fill_run();
  }
  // Returns to the old directory before deleting the scratch one, so the process is not left
  // inside a removed directory.
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::system(("rm -rf " + dir_).c_str());
    Reports::TearDown();
  }
  // Three pictures, I P P, of a 176x144 4:2:0 sequence.
  void fill_run() {
    // The name has 45 characters, longer than the 40 and 30 characters the tables have room for,
    // so the shortening is covered as well.
    std::snprintf(input->InputFile, sizeof input->InputFile, "%s", kInputName);
    input->Verbose = 1;
    input->FramesToBeEncoded = 3;
    input->QPISlice = 28;
    input->QPPSlice = 30;
    input->NumberReferenceFrames = 1;
    img->frame_rate_hz = 30;
    img->max_pel_value[0] = img->max_pel_value[1] = 255;
    input->chroma_frame_width = 88;
    input->chroma_frame_height = 72;
    pictures_by_type[I_SLICE] = 1;
    pictures_by_type[P_SLICE] = 2;
    statistics->bits_by_type[0] = 10000;
    statistics->bits_by_type[1] = 8000;
    statistics->bits_total = 8000;
    statistics->param_set_bits_total = 200;
    statistics->em_bits_total = 16;
    statistics->p_mb_count = 198;
    // The sum is 6039 over 198 macroblocks, an average of 30.5, so the report has to show a P
    // average that differs from the configured 30.
    statistics->p_mb_qp_sum = 198 * 30 + 99;
    statistics->mode_count[I_SLICE][I16MB] = 99;
    // 150 + 48 is 198, the macroblocks of two P pictures of 99 each.
    statistics->mode_count[P_SLICE][0] = 150;
    statistics->mode_count[P_SLICE][1] = 48;
    // Reported per picture: 1000 bits over two P pictures is 500.00. The slice header bits below
    // are averaged the same way, 60 over 2 giving 30.00, and both add up to the 530.00 bits per
    // frame.
    statistics->mode_motion_bits[P_SLICE][1] = 1000;
    statistics->bits_slice_header[I_SLICE] = 40;
    statistics->bits_slice_header[P_SLICE] = 60;
    // 1.5 s for three pictures gives the 2.00 fps of the report and the 0.500 s per picture in
    // data.txt.
    total_time_ms = 1500;
    me_time_ms = 300;
    quality->psnr_first[0] = 40, quality->psnr_first[1] = 42, quality->psnr_first[2] = 43;
    quality->psnr_avg[0] = 38.5f, quality->psnr_avg[1] = 41, quality->psnr_avg[2] = 42.5f;
    quality->sse_sum[0] = 176 * 144; // mean squared error 1
    quality->sse_sum[1] = 0;         // taken as 1 inside the logarithm
    // A mean squared error of 4 lies 6.02 dB under the 48.13 dB of an error of 1, hence 42.11 for
    // V.
    quality->sse_sum[2] = 88 * 72 * 4;
  }
  static constexpr const char *kInputName = "sequences/foreman_qcif_420_8bit_first30_2.yuv"; // 45 characters
  std::string dir_;
  char old_cwd_[4096];
};

// Runs the final report once and compares pieces of the console output and of stats.dat, the whole
// of data.txt, and selected cells of log.dat.
TEST_F(StatisticsFiles, FinalReportLinesAndFiles) {
  ASSERT_EQ(std::string(kInputName).size(), 45u);
  ::testing::internal::CaptureStdout();
  print_final_report();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::vector<std::string> expected_out = {
      "------------------ Average data all frames  -----------------------------------\n\n",
      " Total encoding time for the seq.  : 1.500 sec (2.00 fps)\n",
      " Total ME time for sequence        : 0.300 sec \n\n",
      " PSNR Y(dB)                        : 38.50\n",
      " cSNR Y(dB)                        : 48.13 ( 1.00)\n",
      " cSNR U(dB)                        : 86.15 ( 0.00)\n",
      " cSNR V(dB)                        : 42.11 ( 4.00)\n\n",
      " Total bits                        : 18200 (I 10000, P 8000, NVB 200) \n",
      " Bit rate (kbit/s)  @ 30.00 Hz     : 182.00\n",
      " Bits to avoid Startcode Emulation : 16 \n",
      " Bits for parameter sets           : 200 \n\n" + std::string(79, '-') + "\n",
      "Exit KW quelvo 1.0 encoder ver 1.0 \n",
  };
  for (const std::string &s : expected_out)
    EXPECT_NE(out.find(s), std::string::npos) << "missing: " << s << "\n" << out;

  const std::string stats = read_text("stats.dat");
  const std::vector<std::string> expected_stats = {
      " " + std::string(62, '-') + " \n  This file contains statistics for the last encoded sequence   \n",
      " Sequence                     : " + std::string(kInputName) + "\n",
      " No.of coded pictures         :    3\n",
      " Freq. for encoded bitstream  :   30\n",
      " I Slice Bitrate(kb/s)        : 100.00\n",
      " P Slice Bitrate(kb/s)        :  80.00\n",
      " Total Bitrate(kb/s)          : 182.00\n",
      " SNR Y(dB)            | 40.00          | 38.50         |\n",
      " SNR U/V (dB)         | 42.00/43.00    | 41.00/42.50   |\n",
      " Average quant        |    28          | 30.50         |\n",
      " Mode 2+ intra 16x16  |     99         |\n",
      "\n Mode  0  (copy)      |    150         |        0.00     |",
      "\n Mode  1  (16x16)     |     48         |      500.00     |",
      " Header               |      40.00     |      30.00     |       0.00     |\n",
      " Motion Info          |        ./.     |     500.00     |       0.00     |\n",
      " average bits/frame   |      40.00     |     530.00     |       0.00     |\n",
  };
  for (const std::string &s : expected_stats)
    EXPECT_NE(stats.find(s), std::string::npos) << "missing: " << s;
  // No B picture was coded, so the B rate line and the B mode table have to be left out.
  EXPECT_EQ(stats.find(" B Slice Bitrate"), std::string::npos);
  EXPECT_EQ(stats.find("   B frame            |"), std::string::npos);

  // The 6000 near the end is the mean picture size, (10000 + 8000) / 3, without the parameter set
  // bits. The 0 after it is the mean B picture size.
  EXPECT_EQ(read_text("data.txt"),
            "  3 28 30 40.00 42.00 43.00 10000 0.00 0.00 0.00     0 38.50 41.00 42.50  6000     0 0.500\n");

  const std::vector<std::string> log = lines_of(read_text("log.dat"));
  // Stops the test here if rows are missing, because the checks below index into the list.
  ASSERT_EQ(log.size(), 6u); // dash line, title, dash line, header, dash line, one row
  EXPECT_EQ(log[0], " " + std::string(306, '-') + " ");
  EXPECT_EQ(log[1],
            "|" + std::string(26, ' ') +
                "Encoder statistics. This file is generated during first encoding session, new sessions "
                "will be appended" +
                std::string(177, ' ') + "|");
  const std::vector<std::string> cells = split_bars(log[5]);
  ASSERT_GE(cells.size(), 20u);
  EXPECT_EQ(cells[1], "  1.0/quelvo");
  EXPECT_EQ(cells[4], std::string(kInputName).substr(5)); // the last 40 characters
  EXPECT_EQ(cells[5], "    3 ");
  EXPECT_EQ(cells[7], " 28 ");
  EXPECT_EQ(cells[9], " 0  ");
  EXPECT_EQ(cells[10], " 176x144 ");
  // Search mode 0 in its short form; the banner spells it out as Fast Full Search.
  EXPECT_EQ(cells[13], "  FFS ");
  EXPECT_NE(
      log[5].find("| 30.00| CAVLC|   0  |   OFF   |  0  | 40.000| 42.000| 43.000| 38.500| 41.000| 42.500|"),
      std::string::npos)
      << log[5];
  // Rates in bits per second for I, P, B and total, followed by the total and motion estimation
  // times in milliseconds.
  EXPECT_NE(log[5].find("| 100000|  80000|      0|   182000|           1500   |            300   |"),
            std::string::npos)
      << log[5];
}

// A run that coded nothing (or took no measurable time) prints 0 where a figure would divide by zero.
TEST_F(StatisticsFiles, FiguresOverZeroCountsPrintZero) {
  // The bit, motion and error sums from fill_run stay nonzero, so an unguarded division would give
  // infinity and not just 0 over 0.
  pictures_by_type[I_SLICE] = pictures_by_type[P_SLICE] = 0;
  input->FramesToBeEncoded = 0;
  input->chroma_frame_width = input->chroma_frame_height = 0; // 4:0:0
  total_time_ms = 0;
  ::testing::internal::CaptureStdout();
  print_final_report();
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const char *f : {"stats.dat", "log.dat", "data.txt"}) {
    std::ifstream in(f);
    // Joins the files to the console output, so that one search covers every place where a figure
    // is printed.
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // printf writes an infinite or undefined floating-point value as inf or nan, in lower case with
  // the f conversion.
  EXPECT_EQ(out.find("inf"), std::string::npos) << out;
  EXPECT_EQ(out.find("nan"), std::string::npos) << out;
  EXPECT_NE(out.find(" Total encoding time for the seq.  : 0.000 sec (0.00 fps)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" cSNR U(dB)                        :  0.00 ( 0.00)\n"), std::string::npos) << out;
}

// The files behave differently on a second run: log.dat keeps its 5 heading lines and grows from 6
// to 7 lines, data.txt gains a row, and stats.dat is written anew and holds only the last run.
TEST_F(StatisticsFiles, SecondRunAppendsRowsAndRewritesStats) {
  ::testing::internal::CaptureStdout();
  print_final_report();
  // A different QP makes it visible which run stats.dat describes.
  input->QPISlice = 22;
  print_final_report();
  ::testing::internal::GetCapturedStdout();
  const std::string log = read_text("log.dat");
  EXPECT_EQ(count_of(log, "Encoder statistics"), 1u);
  EXPECT_EQ(lines_of(log).size(), 7u);
  EXPECT_EQ(lines_of(read_text("data.txt")).size(), 2u);
  const std::string stats = read_text("stats.dat");
  EXPECT_EQ(count_of(stats, "This file contains statistics"), 1u);
  EXPECT_NE(stats.find(" Average quant        |    22          |"), std::string::npos);
}

TEST_F(StatisticsFiles, DataTxtRowWithBPictures) {
  // One B picture per anchor doubles the picture rate to 60 Hz. With 5 pictures, 21200 * 60 / 5 is
  // 254400 bit/s.
  statistics->b_frames_per_gop = 1;
  pictures_by_type[B_SLICE] = 2;
  statistics->bits_by_type[2] = 3000;
  input->NumberBFrames = 1;
  ::testing::internal::CaptureStdout();
  print_final_report();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Total bits add the B pictures; the rate counts every coded picture.
  EXPECT_NE(out.find(" Total bits                        : 21200 (I 10000, P 8000, B 3000 NVB 200) \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" Bit rate (kbit/s)  @ 60.00 Hz     : 254.40\n"), std::string::npos) << out;
  EXPECT_EQ(read_text("data.txt"),
            "  3 28 30 40.00 42.00 43.00 10000 0.00 0.00 0.00     0 38.50 41.00 42.50  3600  1500 0.300\n");
  const std::string stats = read_text("stats.dat");
  EXPECT_NE(stats.find(" B Slice Bitrate(kb/s)        :  36.00\n"), std::string::npos);
  EXPECT_NE(stats.find("   B frame            |   Mode used    | MotionInfo bits |\n"), std::string::npos);
}

// Writes two rows, ends the run, then starts a second run into the same file. Most counters keep
// running totals and a row shows their growth since the row before, whereas the counts by
// transform size are cleared after each row.
TEST_F(StatisticsFiles, FrameStatsRowsAcrossTwoRuns) {
  input->ReportFrameStats = 1;
  img->current_qp = 28;
  // First anchor of the first run: its bits are the intra total.
  input_frame_no = 0;
  img->anchor_frame_no = 0;
  img->frame_num = 0;
  statistics->bits_by_type[0] = 10000;
  statistics->intra_chroma_mode_count[2] = 40;
  statistics->mode_count_by_transform[1][P_SLICE][1] = 9;
  write_frame_stats_row();
  EXPECT_EQ(statistics->mode_count_by_transform[1][P_SLICE][1], 0);
  // Second anchor: bits are the growth of bits_total_prev, counters their growth since the last row.
  input_frame_no = 2;
  img->anchor_frame_no = 1;
  img->frame_num = 1;
  statistics->bits_total_prev = 4000;
  statistics->mode_count[I_SLICE][I16MB] = 120;
  statistics->intra_chroma_mode_count[2] = 45;
  statistics->mode_count[P_SLICE][1] = 48;
  // Index 0 is the 4x4 transform and index 1 the 8x8 one. The row shows them separately as 3 and
  // 2, and their sum 5 in the B8:0 column.
  statistics->b8_direct_count[B_SLICE][0] = 3;
  statistics->b8_direct_count[B_SLICE][1] = 2;
  write_frame_stats_row();
  ::testing::internal::CaptureStdout();
  // Ends the first run, which adds the closing rule line to stat_frame.dat.
  print_final_report();
  ::testing::internal::GetCapturedStdout();
  // A second run: a new header, no new banner.
  stat_frame_first_row = 1;
  // Without this the next row would show growth since the first run's last row, which is 0 for the
  // unchanged counters.
  reset_frame_stats_copies();
  write_frame_stats_row();

  const std::vector<std::string> lines = lines_of(read_text("stat_frame.dat"));
  const std::string dash465 = " " + std::string(465, '-') + " ";
  const std::string dash480 = " " + std::string(480, '-') + " ";
  // The terms are the banner with its rules, the header and its rule, two rows, the closing line,
  // the second header and its rule, and the second run's row.
  ASSERT_EQ(lines.size(), 3u + 2u + 2u + 1u + 2u + 1u);
  EXPECT_EQ(lines[0], dash465);
  EXPECT_EQ(lines[1].size(), 467u);
  EXPECT_EQ(lines[2], dash465);
  EXPECT_EQ(lines[3].substr(0, 31), "|     ver     | Date  | Time  |");
  EXPECT_EQ(lines[4], dash480);
  EXPECT_EQ(lines[7], dash465); // closing line of the first run
  EXPECT_EQ(lines[8], lines[3]);
  EXPECT_EQ(lines[9], dash480);

  const std::vector<std::string> first = split_bars(lines[5]);
  const std::vector<std::string> second = split_bars(lines[6]);
  // 63 columns plus the empty cells before the first bar and after the last one.
  ASSERT_EQ(first.size(), 65u);
  ASSERT_EQ(second.size(), 65u);
  EXPECT_EQ(first[1], " 1.0/quelvo");
  EXPECT_EQ(first[2].size(), 7u);                          // " MM/DD "
  EXPECT_EQ(first[4], std::string(kInputName).substr(15)); // the last 30 characters
  EXPECT_EQ(first[5], "  0 ");
  EXPECT_EQ(first[6], " 28 ");
  EXPECT_EQ(first[7], "  0/0  ");
  EXPECT_EQ(first[8], "     10000");
  EXPECT_EQ(first[9], " 38.5000");
  EXPECT_EQ(first[22], "   150"); // P0
  EXPECT_EQ(first[23], "    48"); // P1
  EXPECT_EQ(first[14], "    99"); // I16
  EXPECT_EQ(first[17], "    40"); // IC2
  EXPECT_EQ(first[26], "     9"); // P1*8*
  EXPECT_EQ(second[5], "  2 ");
  EXPECT_EQ(second[8], "      4000");
  EXPECT_EQ(second[14], "    21"); // 120 - 99
  EXPECT_EQ(second[17], "     5"); // 45 - 40
  EXPECT_EQ(second[23], "     0"); // P1 did not grow
  EXPECT_EQ(second[26], "     0"); // the transform counts start again after a row
  EXPECT_EQ(second[55], " 5");     // B8:0, unpadded
  EXPECT_EQ(second[56], "     2"); // B80*8*
  EXPECT_EQ(second[57], "     3"); // B80*4*
  EXPECT_EQ(second[64], "");
  // The second run's first row counts from zero again.
  const std::vector<std::string> third = split_bars(lines[10]);
  // The full count of 120 and not 0 or 21, because the copies were reset in between.
  EXPECT_EQ(third[14], "   120");
}

} // namespace
} // namespace quelvo
