/*
 * Prints the encoder's start banner, a progress line per picture and the closing report, and
 * writes the statistics files stat_frame.dat, stats.dat, log.dat and data.txt. The figures come
 * from the shared statistics and quality structures, the input settings and the current picture
 * state, which must be filled in before a print call reads them. Per-picture columns are
 * differences between running totals and the copies kept from the row before. The closing report
 * first derives totals and bit rates, then passes them to the file writers, so its steps depend on
 * their order.
 */
#include "control/report.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "bitstream/parset.h"
#include "configfile.h"
#include "control/config_checks.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "global.h"
#include "motion/block_search.h"
#include "motion/epzs.h"
#include "picture/image.h"
#include "picture/source_input.h"

namespace quelvo {

// The start banner cuts this text to four characters and the label to seven. The rows of
// stat_frame.dat and log.dat print both in full, where the field widths are only minimums, so a
// longer text widens the column.
const char *const version_text = "1.0";
const char *const extension_label = "quelvo";
const char *const release_label = "quelvo 1.0";

namespace {

// Quotients of the reports; a figure over a zero count or time prints 0.
double ratio(double num, double den) { return den == 0 ? 0.0 : num / den; }
// Integer counterpart of ratio: the quotient loses its fraction, so 7 over 2 gives 3.
int64_t int_ratio(int64_t num, int64_t den) { return den == 0 ? 0 : num / den; }

// Storage behind the public pointers statistics and quality. Being static, it starts zeroed and
// lives as long as the program, so nobody has to allocate or free it.
EncodingStatistics statistics_state;
QualityStats quality_state;

// Previous-row copies of the "stat_frame.dat" counters.
int64_t prev_mode_count[3][15]; // rows I, P, B
// Indexed by chroma mode alone, as the counter is, with no split by slice type.
int prev_intra_chroma_mode_count[4];
// Copies for B pictures only, with the transform size as index, because the row has no direct 8x8
// columns for P.
int prev_b8_direct_count[2];
// Value of bits_total_prev when the last row was written; the difference to the current value is
// the size shown in the next row.
int64_t prev_bits_total_prev;

const char *const kDash79 = "-------------------------------------------------------------------------------";

// n must not be negative, because the cast to size_t would turn it into a huge length.
std::string dashes(int n) { return std::string(static_cast<size_t>(n), '-'); }

// Used for the three motion refinement levels and for the mode decision metric alike. A value
// other than 0 or 1 is reported as Hadamard SAD, so a new metric needs its own case here.
const char *metric_name(int v) {
  switch (v) {
  case 0:
    return "SAD";
  case 1:
    return "SSE";
  default:
    return "Hadamard SAD"; // 3 selects SATD like 2
  }
}

// The index is the chroma format number; a value outside 0 to 3 is shown as 4:2:0 instead of
// reading past the table.
const char *yuv_format_name(int f) {
  static const char *const names[4] = {"YUV 4:0:0", "YUV 4:2:0", "YUV 4:2:2", "YUV 4:4:4"};
  return (f >= 0 && f < 4) ? names[f] : "YUV 4:2:0";
}

// A setting of 0 means that no separate limit was given for the list, so the general number of
// reference frames is shown. With PList0References 0 and NumberReferenceFrames 5 the result is 5.
// The two B list functions follow the same rule.
int p_list0_refs() {
  return input->PList0References ? input->PList0References : input->NumberReferenceFrames;
}
int b_list0_refs() {
  return input->BList0References ? input->BList0References : input->NumberReferenceFrames;
}
int b_list1_refs() {
  return input->BList1References ? input->BList1References : input->NumberReferenceFrames;
}

// Both texts take eight characters and the terminator, which fits the 16 bytes the caller must
// provide. The row writers print only the first five characters, month and day or hour and minute.
// Changing the order of the fields here therefore changes what the rows show.
void local_date_time(char date[16], char clock[16]) {
  std::time_t now = std::time(nullptr);
  std::tm tm_now{};
  localtime_r(&now, &tm_now);
  std::strftime(date, 16, "%m/%d/%y", &tm_now);
  std::strftime(clock, 16, "%H:%M:%S", &tm_now);
}

// The last n characters of a text (all of it when shorter).
const char *last_chars(const char *s, size_t n) {
  // The result points into s and is not a copy, so it is valid only as long as s is. For a name of
  // 35 characters and n of 30 it starts at character 5, which keeps the end of a long path, where
  // the file name stands.
  size_t len = std::strlen(s);
  return len > n ? s + (len - n) : s;
}

// Both texts have three letters to fill the Frm/Fld column of the progress lines.
const char *frame_or_field() { return img->fld_flag ? "FLD" : "FRM"; }

int picture_lambda(int kind) { return static_cast<int>(img->lambda_motion[kind][img->avg_frame_qp][0]); }

} // namespace

// Other modules reach the counters through these pointers, while the objects themselves stay
// private to this unit.
EncodingStatistics *statistics = &statistics_state;
QualityStats *quality = &quality_state;
// Non-zero until the first row of the run is written. It makes that row print the column headings
// first, even when the file already holds rows of earlier runs.
int stat_frame_first_row = 1;
// Non-null only while a row of stat_frame.dat, log.dat or data.txt is being written. The writers
// set it back to null before they close the file, so it never refers to a closed stream.
FILE *report_file = nullptr;
// Follows the same rule as report_file, for stats.dat during the final report.
FILE *stats_dat_file = nullptr;

// Makes the next row count from zero. It has to go together with a reset of the counters
// themselves: if only the counters went back to zero, the next differences would be negative, and
// if only the copies did, the next row would show the whole run so far. The heading flag is left
// as it is.
void reset_frame_stats_copies() {
  std::memset(prev_mode_count, 0, sizeof prev_mode_count);
  std::memset(prev_intra_chroma_mode_count, 0, sizeof prev_intra_chroma_mode_count);
  std::memset(prev_b8_direct_count, 0, sizeof prev_b8_direct_count);
  prev_bits_total_prev = 0;
}

// Start banner ------------------------------------------------------------------------------------

void print_start_banner() {
  // Verbose level 2 has the wider progress table of 96 columns, so its banner line is longer too.
  if (input->Verbose == 2)
    std::printf(
        "--------------------------------------- KW %4.4s %7.7s ----------------------------------------\n",
        version_text, extension_label);
  else
    std::printf("------------------------------- KW %4.4s %7.7s -------------------------------\n",
                version_text, extension_label);
  std::printf(" Input YUV file                    : %s \n", input->InputFile);
  std::printf(" Output H.264 bitstream            : %s \n", input->OutputFile);
  // A descriptor of -1 means that no reconstruction file is open, so its name is left out.
  if (recon_fd != -1)
    std::printf(" Output YUV file                   : %s \n", input->ReconFile);
  std::printf(" YUV Format                        : %s \n", yuv_format_name(img->chroma_format_idc));
  // The B count is the planned one, with NumberBFrames pictures in each gap between coded frames:
  // 10 frames with 2 B pictures give 9 gaps and print 10/18. The final report uses the counted
  // pictures instead.
  std::printf(" Frames to be encoded I-P/B        : %d/%d\n", input->FramesToBeEncoded,
              (input->FramesToBeEncoded - 1) * input->NumberBFrames);
  if (input->Verbose != 0) {
    // FrameSkip is the number of source frames left out after each coded one, so 30 Hz with a skip
    // of 1 is shown as 15.
    std::printf(" Freq. for encoded bitstream       : %1.0f\n", img->frame_rate_hz / (input->FrameSkip + 1));
    std::printf(" PicInterlace / MbInterlace        : %d/%d\n", input->PicInterlace, input->MbInterlace);
    std::printf(" Transform8x8Mode                  : %d\n", input->Transform8x8Mode);
    // The array order sets the level numbers of the output: 0 is full-pel, 1 half-pel and 2
    // quarter-pel.
    const int me_metric[3] = {input->MEDistortionFPel, input->MEDistortionHPel, input->MEDistortionQPel};
    for (int level = 0; level < 3; ++level)
      std::printf(" ME Metric for Refinement Level %1d  : %s\n", level, metric_name(me_metric[level]));
    std::printf(" Mode Decision Metric              : %s\n", metric_name(input->MDDistortion));
    if (input->ChromaMEEnable == 1)
      std::printf(" Motion Estimation for components  : YCbCr\n");
    else
      std::printf(" Motion Estimation for components  : Y\n");
    std::printf(" Image format                      : %dx%d\n", input->SourceWidth, input->SourceHeight);
    if (input->MbLineIntraUpdate)
      std::printf(" Error robustness                  : On\n");
    else
      std::printf(" Error robustness                  : Off\n");
    std::printf(" Search range                      : %d\n", input->SearchRange);
    std::printf(" Total number of references        : %d\n", input->NumberReferenceFrames);
    std::printf(" References for P slices           : %d\n", p_list0_refs());
    // b_frames_per_gop has to be set before the banner is printed, since it decides on the list
    // lines here and on the sequence type below.
    if (statistics->b_frames_per_gop != 0) {
      std::printf(" List0 references for B slices     : %d\n", b_list0_refs());
      std::printf(" List1 references for B slices     : %d\n", b_list1_refs());
    }
    std::printf(" Sequence type                     :");
    // The tests run from the most special case to the plainest. Hierarchical coding has to come
    // before the plain B case, which would otherwise catch it, and the SP text is reached only
    // when the sequence has no B pictures.
    if (statistics->b_frames_per_gop > 0 && input->HierarchicalCoding) {
      std::printf(" Hierarchy (QP: I %d, P %d, B %d) \n", input->QPISlice, input->QPPSlice, input->QPBSlice);
    } else if (statistics->b_frames_per_gop > 0) {
      std::string pattern = "I";
      // Two groups are enough to show the repetition: with 2 B pictures per group the text becomes
      // I-B-B-P-B-B-P, and with 1 B picture used for reference it becomes I-RB-P-RB-P.
      for (int k = 0; k < 2; ++k) {
        for (int b = 0; b < statistics->b_frames_per_gop; ++b)
          pattern += input->BReferencePictures ? "-RB" : "-B";
        pattern += "-P";
      }
      // Long groups are cut to the width of a console line. With 20 B pictures the text would have
      // 1 + 2 * 42 = 85 characters and loses the last 6.
      if (pattern.size() > 79)
        pattern.resize(79);
      // B pictures used for reference have their own QP offset. The sum is clipped to the H.264
      // range of 0 to 51, so a QP of 50 with an offset of 5 is shown as 51.
      if (input->BReferencePictures)
        std::printf(" %s (QP: I %d, P %d, RB %d) \n", pattern.c_str(), input->QPISlice, input->QPPSlice,
                    iclip3(0, 51, input->QPBSlice + input->BRefPicQPOffset));
      else
        std::printf(" %s (QP: I %d, P %d, B %d) \n", pattern.c_str(), input->QPISlice, input->QPPSlice,
                    input->QPBSlice);
    } else if (input->SPPicturePeriodicity) {
      std::printf(" I-P-P-SP-P (QP: I %d, P %d, SP (%d, %d)) \n", input->QPISlice, input->QPPSlice,
                  input->QPSPSlice, input->QPSP2Slice);
    } else {
      std::printf(" IPPP (QP: I %d, P %d) \n", input->QPISlice, input->QPPSlice);
    }
    if (input->SymbolMode)
      std::printf(" Entropy coding method             : CABAC\n");
    else
      std::printf(" Entropy coding method             : CAVLC\n");
    std::printf(" Profile/Level IDC                 : (%d,%d)\n", input->ProfileIDC, input->LevelIDC);
    // Only mode 3 has settings of its own to list. A number without a case is reported as Full
    // Search, and log.dat names the modes by the same numbers.
    switch (input->SearchMode) {
    case 1:
      std::printf(" Motion Estimation Scheme          : HEX\n");
      break;
    case 2:
      std::printf(" Motion Estimation Scheme          : SHEX\n");
      break;
    case 3:
      std::printf(" Motion Estimation Scheme          : EPZS\n");
      print_epzs_settings(stdout, 0);
      break;
    case 0:
      std::printf(" Motion Estimation Scheme          : Fast Full Search\n");
      break;
    default:
      std::printf(" Motion Estimation Scheme          : Full Search\n");
      break;
    }
    // The numbering runs from strict to free: 2 lifts both restrictions, 1 keeps the one on older
    // reference frames, and other values keep both.
    if (input->RestrictSearchRange == 2)
      std::printf(" Search range restrictions         : none\n");
    else if (input->RestrictSearchRange == 1)
      std::printf(" Search range restrictions         : older reference frames\n");
    else
      std::printf(" Search range restrictions         : smaller blocks and older reference frames\n");
    if (input->RDOptimization)
      std::printf(" RD-optimized mode decision        : used\n");
    else
      std::printf(" RD-optimized mode decision        : not used\n");
    switch (input->PartitionMode) {
    case 0:
      std::printf(" Data Partitioning Mode            : 1 partition \n");
      break;
    case 1:
      std::printf(" Data Partitioning Mode            : 3 partitions \n");
      break;
    default:
      std::printf(" Data Partitioning Mode            : not supported\n");
      break;
    }
    switch (input->OutFileMode) {
    case 0:
      std::printf(" Output File Format                : H.264 Bit Stream File Format \n");
      break;
    case 1:
      std::printf(" Output File Format                : RTP Packet File Format \n");
      break;
    default:
      std::printf(" Output File Format                : not supported\n");
      break;
    }
  }
  // These headings belong to the column widths of line_v1 and line_v2, so a change to one format
  // has to be made in the other as well. For a level other than 0, 1 or 2, neither a heading nor a
  // progress line is printed.
  if (input->Verbose == 1) {
    std::printf("%s\n", kDash79);
    std::printf("  Frame  Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld Ref  \n");
    std::printf("%s\n", kDash79);
  } else if (input->Verbose == 2) {
    // The rule is as long as the wide table; the final report closes the table with the same 96
    // dashes.
    std::printf("%s\n", dashes(96).c_str());
    std::printf(
        "  Frame  Bit/pic WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n");
    std::printf("%s\n", dashes(96).c_str());
  } else if (input->Verbose == 0) {
    // At level 0 the progress functions print nothing per picture, so this message is all the user
    // sees until the final report.
    std::printf("%s\n", kDash79);
    std::printf("\nEncoding. Please Wait.\n\n");
  }
}

// Progress lines ----------------------------------------------------------------------------------

namespace {

// Gives the size of the current picture as long as bits_total_prev still holds the total from
// before it. With totals of 6200 and 5000 it is 1200. The progress lines must therefore be printed
// before the caller moves bits_total_prev on.
int picture_bits() { return static_cast<int>(statistics->bits_total - statistics->bits_total_prev); }

// Verbose 1 line with the given tag ("(IDR)", "(I)  ", ...).
void line_v1(const char *tag, int64_t time_ms, int64_t me_time) {
  // The tag must have five characters, padded with blanks if needed, because it stands between two
  // numbers without a separator and the columns shift otherwise. The times are narrowed to int to
  // match the %d conversions.
  std::printf("%04d%s%8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s    %d\n", input_frame_no, tag, picture_bits(),
              img->avg_frame_qp, quality->psnr_cur[0], quality->psnr_cur[1], quality->psnr_cur[2],
              static_cast<int>(time_ms), static_cast<int>(me_time), frame_or_field(), img->nal_reference_idc);
}

// weight fills the WP column and kind selects the lambda row for QL. The D column, direct mode,
// applies only to B pictures, so the format leaves three blanks there where print_b_frame_line
// prints a blank, the flag and a blank.
void line_v2(const char *tag, int weight, int kind, int64_t time_ms, int64_t me_time) {
  std::printf("%04d%s%8d %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d   %2d %2d  %d   %d\n",
              input_frame_no, tag, picture_bits(), weight, img->avg_frame_qp, picture_lambda(kind),
              quality->psnr_cur[0], quality->psnr_cur[1], quality->psnr_cur[2], static_cast<int>(time_ms),
              static_cast<int>(me_time), frame_or_field(), intra_mb_count, img->num_ref_idx_l0_active,
              img->num_ref_idx_l1_active, img->picture_candidate, img->nal_reference_idc);
}

// The weight is fixed at 0 because intra pictures use no weighted prediction. Both the first
// picture and later IDR pictures come through here, so their lines look the same.
void idr_line(int64_t time_ms, int64_t me_time) {
  if (input->Verbose == 1)
    line_v1("(IDR)", time_ms, me_time);
  else if (input->Verbose == 2)
    line_v2("(IDR)", 0, I_SLICE, time_ms, me_time);
}

} // namespace

// For the first picture of the sequence only. The line has to be printed first, since picture_bits
// still needs bits_total.
void print_first_frame_line(int64_t time_ms, int64_t me_time) {
  idr_line(time_ms, me_time);
  // The whole total moves to the intra count and bits_total starts again from 0. This is an
  // assignment, not an addition, so a second call would discard the intra bits collected until
  // then. The row writers of stat_frame.dat and data.txt rely on this move.
  statistics->bits_by_type[kBitsI] = statistics->bits_total;
  statistics->bits_total = 0;
}

void print_i_frame_line(int64_t time_ms, int64_t me_time) {
  // Without a current picture the line carries the plain (I) tag; the null test must stay in front
  // of the flag.
  if (img->currentPicture && img->currentPicture->idr_flag) {
    idr_line(time_ms, me_time);
  } else if (input->Verbose == 1) {
    line_v1("(I)  ", time_ms, me_time);
  } else if (input->Verbose == 2) {
    line_v2("(I)  ", 0, I_SLICE, time_ms, me_time);
  }
}

// At level 2 the weighting flag is read from the active picture parameter set, so current_pps must
// be set by then. The same goes for the P and B lines.
void print_sp_frame_line(int64_t time_ms, int64_t me_time) {
  if (input->Verbose == 1)
    line_v1("(SP) ", time_ms, me_time);
  else if (input->Verbose == 2)
    line_v2("(SP) ", current_pps->weighted_pred_flag, SP_SLICE, time_ms, me_time);
}

void print_b_frame_line(int64_t time_ms, int64_t me_time) {
  if (input->Verbose == 1) {
    line_v1("(B)  ", time_ms, me_time);
  } else if (input->Verbose == 2) {
    // A B picture used for reference takes lambda row 5, other B pictures take the row of their
    // slice type.
    const int kind = img->nal_reference_idc ? 5 : B_SLICE;
    // Printed here and not by line_v2 because of the extra direct mode flag. The other columns
    // must keep the same widths as there.
    std::printf("%04d(B)  %8d %1d %2d %2d %7.3f %7.3f %7.3f %9d %7d    %3s %5d %1d %2d %2d  %d   %d\n",
                input_frame_no, picture_bits(), current_pps->weighted_bipred_idc, img->avg_frame_qp,
                picture_lambda(kind), quality->psnr_cur[0], quality->psnr_cur[1], quality->psnr_cur[2],
                static_cast<int>(time_ms), static_cast<int>(me_time), frame_or_field(), intra_mb_count,
                img->direct_spatial_mv_pred_flag, img->num_ref_idx_l0_active, img->num_ref_idx_l1_active,
                img->picture_candidate, img->nal_reference_idc);
  }
}

void print_p_frame_line(int64_t time_ms, int64_t me_time) {
  if (input->Verbose == 1) {
    // A redundant copy belongs to the frame printed just before, so four blanks replace the frame
    // number and the tag becomes (R). The blanks are as wide as the number, which keeps the
    // columns in place. Level 2 makes no such distinction.
    if (input->UseRedundantPicture && redundant_copy_flag) {
      std::printf("    (R)  %8d   %2d %7.3f %7.3f %7.3f %9d %7d    %3s    %d\n", picture_bits(),
                  img->avg_frame_qp, quality->psnr_cur[0], quality->psnr_cur[1], quality->psnr_cur[2],
                  static_cast<int>(time_ms), static_cast<int>(me_time), frame_or_field(),
                  img->nal_reference_idc);
    } else {
      line_v1("(P)  ", time_ms, me_time);
    }
  } else if (input->Verbose == 2) {
    line_v2("(P)  ", current_pps->weighted_pred_flag, P_SLICE, time_ms, me_time);
  }
}

// "stat_frame.dat" --------------------------------------------------------------------------------

namespace {

// Opens the file for appending and gives a new one its title block first. Opening for append
// creates a missing file, so whether it existed has to be found out beforehand by a trial open for
// reading.
FILE *open_stat_frame_file() {
  FILE *probe = std::fopen("stat_frame.dat", "r");
  FILE *f = nullptr;
  if (!probe) {
    f = std::fopen("stat_frame.dat", "a");
    if (f) {
      std::fprintf(f, " %s \n", dashes(465).c_str());
      std::fprintf(
          f,
          "|            Encoder statistics. This file is generated during first encoding session, new "
          "sessions will be appended%s|\n",
          std::string(350, ' ').c_str());
      std::fprintf(f, " %s \n", dashes(465).c_str());
    }
  } else {
    std::fclose(probe);
    f = std::fopen("stat_frame.dat", "a");
  }
  // Covers both branches, since f stays null if either open for append failed.
  if (!f) {
    std::snprintf(message_buf, sizeof message_buf, "Error open file %s  \n", "stat_frame.dat.dat");
    exit_with_error(message_buf, 500);
  }
  return f;
}

// Count of one mode since the last row. type is the slice type used in the statistics, while row
// is the position in the private copies: 0 for I, 1 for P and 2 for B. The two must name the same
// kind of picture, or unrelated counters are subtracted.
int64_t mode_delta(int type, int row, int mode) {
  return statistics->mode_count[type][mode] - prev_mode_count[row][mode];
}

} // namespace

// Appends one row for the picture just coded, opening and closing the file each time. The values
// must stay in the order of the headings, because nothing but position links them. All differences
// are printed before the copies are updated at the end, otherwise they would come out as 0.
void write_frame_stats_row() {
  report_file = open_stat_frame_file();
  FILE *f = report_file;
  // The headings come once per run and mark where its rows begin in a file shared by several runs.
  if (stat_frame_first_row) {
    std::fprintf(
        f,
        "|     ver     | Date  | Time  |    Sequence                  |Frm | QP |P/MbInt|   Bits   |  SNRY  |"
        "  SNRU  |  SNRV  |  I4  |  I8  | I16  | IC0  | IC1  | IC2  | IC3  | PI4  | PI8  | PI16 |  P0  |  P1 "
        " |"
        "  P2  |  P3  | P1*8*| P1*4*| P2*8*| P2*4*| P3*8*| P3*4*|  P8  | P8:4 | P4*8*| P4*4*| P8:5 | P8:6 | "
        "P8:7 | BI4  | BI8  | BI16 |  B0  |  B1  |  B2  |  B3  | B0*8*| B0*4*| B1*8*| B1*4*| B2*8*| B2*4*| "
        "B3*8*| B3*4*|  B8  | B8:0 |B80*8*|B80*4*| B8:4 | B4*8*| B4*4*| B8:5 | B8:6 | B8:7 |\n");
    std::fprintf(f, " %s \n", dashes(480).c_str());
  }
  char date[16], clock[16];
  local_date_time(date, clock);
  std::fprintf(f, "|%4s/%s", version_text, extension_label);
  std::fprintf(f, "| %1.5s |", date);
  std::fprintf(f, " %1.5s |", clock);
  // The end of the path is kept and right-aligned, since the width and the precision are both 30.
  std::fprintf(f, "%30.30s|", last_chars(input->InputFile, 30));
  std::fprintf(f, "%3d |", input_frame_no);
  std::fprintf(f, "%3d |", img->current_qp);
  std::fprintf(f, "  %d/%d  |", input->PicInterlace, input->MbInterlace);
  int bits;
  // The bits of the first picture were moved to the intra count by print_first_frame_line, so they
  // are read from there. Later pictures show how far bits_total_prev has grown since the last row:
  // from 5000 to 6200 gives 1200. This covers the current picture only if the caller has already
  // moved bits_total_prev past it, unlike the progress line, which needs the value from before.
  if (img->anchor_frame_no == 0 && img->frame_num == 0) {
    bits = static_cast<int>(statistics->bits_by_type[kBitsI]);
  } else {
    bits = static_cast<int>(statistics->bits_total_prev - prev_bits_total_prev);
    prev_bits_total_prev = statistics->bits_total_prev;
  }
  std::fprintf(f, " %9d|", bits);
  std::fprintf(f, " %2.4f| %2.4f| %2.4f|", quality->psnr_cur[0], quality->psnr_cur[1], quality->psnr_cur[2]);

  // Two helpers because the counters differ in type: the mode counts are 64 bits wide and need
  // PRId64, the others are plain int. Both keep the same column width.
  auto c64 = [f](int64_t v) { std::fprintf(f, " %5" PRId64 "|", v); };
  auto c32 = [f](int v) { std::fprintf(f, " %5d|", v); };
  const EncodingStatistics &s = *statistics;
  // Intra picture modes.
  c64(mode_delta(I_SLICE, 0, I4MB));
  c64(mode_delta(I_SLICE, 0, I8MB));
  c64(mode_delta(I_SLICE, 0, I16MB));
  for (int k = 0; k < 4; ++k)
    c32(s.intra_chroma_mode_count[k] - prev_intra_chroma_mode_count[k]);
  // P pictures.
  c64(mode_delta(P_SLICE, 1, I4MB));
  c64(mode_delta(P_SLICE, 1, I8MB));
  c64(mode_delta(P_SLICE, 1, I16MB));
  for (int m = 0; m <= 3; ++m)
    c64(mode_delta(P_SLICE, 1, m));
  // Index 1 is the 8x8 transform and index 0 the 4x4 one, in the order of the headings P1*8* and
  // P1*4*. No previous value is subtracted, because these counters are set to zero after each row.
  // Mode 0 has no such columns for P pictures.
  for (int m = 1; m <= 3; ++m) {
    c32(s.mode_count_by_transform[1][P_SLICE][m]);
    c32(s.mode_count_by_transform[0][P_SLICE][m]);
  }
  // The 8x8 group: the macroblock count comes first, then sub-mode 4 with its split by transform
  // size, then sub-modes 5 to 7.
  c64(mode_delta(P_SLICE, 1, P8x8));
  c64(mode_delta(P_SLICE, 1, SMB8x8));
  c32(s.mode_count_by_transform[1][P_SLICE][4]);
  c32(s.mode_count_by_transform[0][P_SLICE][4]);
  for (int m = 5; m <= 7; ++m)
    c64(mode_delta(P_SLICE, 1, m));
  // B pictures.
  c64(mode_delta(B_SLICE, 2, I4MB));
  c64(mode_delta(B_SLICE, 2, I8MB));
  c64(mode_delta(B_SLICE, 2, I16MB));
  for (int m = 0; m <= 3; ++m)
    c64(mode_delta(B_SLICE, 2, m));
  // Unlike for P pictures, the loop starts at 0, since the headings hold B0*8* and B0*4*.
  for (int m = 0; m <= 3; ++m) {
    c32(s.mode_count_by_transform[1][B_SLICE][m]);
    c32(s.mode_count_by_transform[0][B_SLICE][m]);
  }
  c64(mode_delta(B_SLICE, 2, P8x8));
  // Direct 8x8 blocks of both transform sizes together, as new minus old. With counts of 7 and 5
  // now and 4 and 3 in the last row the result is 12 - 7 = 5, and the next two columns split it by
  // transform size.
  std::fprintf(f, " %d|",
               s.b8_direct_count[B_SLICE][0] + s.b8_direct_count[B_SLICE][1] - prev_b8_direct_count[0] -
                   prev_b8_direct_count[1]);
  c32(s.b8_direct_count[B_SLICE][1] - prev_b8_direct_count[1]);
  c32(s.b8_direct_count[B_SLICE][0] - prev_b8_direct_count[0]);
  c64(mode_delta(B_SLICE, 2, SMB8x8));
  c32(s.mode_count_by_transform[1][B_SLICE][4]);
  c32(s.mode_count_by_transform[0][B_SLICE][4]);
  for (int m = 5; m <= 7; ++m)
    c64(mode_delta(B_SLICE, 2, m));
  std::fprintf(f, "\n");

  // Previous-row copies; the per-row transform counts of P and B start again.
  const int types[3] = {I_SLICE, P_SLICE, B_SLICE};
  // The order of types fixes the row numbers that mode_delta is called with, so the two must be
  // changed together. All 15 modes are copied, including those without a column.
  for (int row = 0; row < 3; ++row)
    for (int m = 0; m < 15; ++m)
      prev_mode_count[row][m] = statistics->mode_count[types[row]][m];
  for (int k = 0; k < 4; ++k)
    prev_intra_chroma_mode_count[k] = statistics->intra_chroma_mode_count[k];
  for (int t = 0; t < 2; ++t)
    prev_b8_direct_count[t] = statistics->b8_direct_count[B_SLICE][t];
  for (int t = 0; t < 2; ++t) {
    std::memset(statistics->mode_count_by_transform[t][P_SLICE], 0,
                sizeof statistics->mode_count_by_transform[t][0]);
    std::memset(statistics->mode_count_by_transform[t][B_SLICE], 0,
                sizeof statistics->mode_count_by_transform[t][0]);
  }
  stat_frame_first_row = 0;
  // The global is cleared before the close, so that it does not point to a closed stream; the
  // local f carries the handle on.
  report_file = nullptr;
  close_written_file(f, "stat_frame.dat");
}

// Final report ------------------------------------------------------------------------------------

namespace {

// Figures that print_final_report derives once and hands to the file writers. They are filled in
// stages, and r_prime comes last, after the choice between sequences with and without B pictures.
struct ReportSums {
  // Bits per slice type over the whole run, without the parameter sets.
  int64_t total_by_type[5];
  // nP counts P and SP pictures together and is at least 1, while nI and nB may be 0, which is why
  // the averages go through ratio.
  int nI, nP, nB;
  float r;       // picture rate of all coded pictures
  float r_prime; // the rate of the bit-rate line
};

// Prints the settings and bit rates at the top of stats.dat. bitrate_by_type, avg_bitrate and
// r_prime must have been calculated before; the rates are kept in bit/s and divided by 1000 here.
void print_stats_dat_header(FILE *p, const ReportSums &sums) {
  std::fprintf(p, " %s \n", dashes(62).c_str());
  std::fprintf(p, "  This file contains statistics for the last encoded sequence   \n");
  std::fprintf(p, " %s \n", dashes(62).c_str());
  std::fprintf(p, " Sequence                     : %s\n", input->InputFile);
  // nB is the number of B pictures really coded, added to the configured number of other frames.
  std::fprintf(p, " No.of coded pictures         : %4d\n", input->FramesToBeEncoded + sums.nB);
  std::fprintf(p, " Freq. for encoded bitstream  : %4.0f\n", sums.r_prime);
  std::fprintf(p, " I Slice Bitrate(kb/s)        : %6.2f\n", statistics->bitrate_by_type[kBitsI] / 1000);
  std::fprintf(p, " P Slice Bitrate(kb/s)        : %6.2f\n", statistics->bitrate_by_type[kBitsP] / 1000);
  if (statistics->b_frames_per_gop != 0)
    std::fprintf(p, " B Slice Bitrate(kb/s)        : %6.2f\n", statistics->bitrate_by_type[kBitsB] / 1000);
  std::fprintf(p, " Total Bitrate(kb/s)          : %6.2f\n", statistics->avg_bitrate / 1000);
  const int me_metric[3] = {input->MEDistortionFPel, input->MEDistortionHPel, input->MEDistortionQPel};
  for (int level = 0; level < 3; ++level)
    std::fprintf(p, " ME Metric for Refinement Level %1d : %s\n", level, metric_name(me_metric[level]));
  std::fprintf(p, " Mode Decision Metric             : %s\n", metric_name(input->MDDistortion));
  if (input->ChromaMEEnable == 1)
    std::fprintf(p, " Motion Estimation for components : YCbCr\n");
  else
    std::fprintf(p, " Motion Estimation for components : Y\n");
  std::fprintf(p, " Image format                 : %dx%d\n", input->SourceWidth, input->SourceHeight);
  if (input->MbLineIntraUpdate)
    std::fprintf(p, " Error robustness             : On\n");
  else
    std::fprintf(p, " Error robustness             : Off\n");
  std::fprintf(p, " Search range                 : %d\n", input->SearchRange);
  std::fprintf(p, " Total number of references   : %d\n", input->NumberReferenceFrames);
  std::fprintf(p, " References for P slices      : %d\n", p_list0_refs());
  if (statistics->b_frames_per_gop != 0) {
    std::fprintf(p, " List0 refs for B slices      : %d\n", b_list0_refs());
    std::fprintf(p, " List1 refs for B slices      : %d\n", b_list1_refs());
  }
  if (input->SymbolMode)
    std::fprintf(p, " Entropy coding method        : CABAC\n");
  else
    std::fprintf(p, " Entropy coding method        : CAVLC\n");
  std::fprintf(p, " Profile/Level IDC            : (%d,%d)\n", input->ProfileIDC, input->LevelIDC);
  if (input->MbInterlace)
    std::fprintf(p, " MB Field Coding : On \n");
  if (input->SearchMode == 3)
    print_epzs_settings(p, 1);
  if (input->RestrictSearchRange == 2)
    std::fprintf(p, " Search range restrictions    : none\n");
  else if (input->RestrictSearchRange == 1)
    std::fprintf(p, " Search range restrictions    : older reference frames\n");
  else
    std::fprintf(p, " Search range restrictions    : smaller blocks and older reference frames\n");
  if (input->RDOptimization)
    std::fprintf(p, " RD-optimized mode decision   : used\n");
  else
    std::fprintf(p, " RD-optimized mode decision   : not used\n");
}

// Shared by the P and B tables. count is the number of pictures of that type, so the second column
// is the average number of motion bits per picture: 300 bits over 4 pictures print as 75.00. Intra
// modes carry no motion data and have only the usage count.
void print_inter_mode_rows(FILE *p, int type, int count) {
  const EncodingStatistics &s = *statistics;
  // Each entry serves as a format string and must take a 64-bit count followed by a double, in
  // this order.
  static const char *const rows[5] = {"\n Mode  0  (copy)      |  %5" PRId64 "         |    %8.2f     |",
                                      "\n Mode  1  (16x16)     |  %5" PRId64 "         |    %8.2f     |",
                                      "\n Mode  2  (16x8)      |  %5" PRId64 "         |    %8.2f     |",
                                      "\n Mode  3  (8x16)      |  %5" PRId64 "         |    %8.2f     |",
                                      "\n Mode  4  (8x8)       |  %5" PRId64 "         |    %8.2f     |"};
  // The fifth row is labelled mode 4 but its counters are stored at index P8x8, so the row number
  // cannot be used as the index.
  const int modes[5] = {0, 1, 2, 3, P8x8};
  for (int k = 0; k < 5; ++k)
    std::fprintf(p, rows[k], s.mode_count[type][modes[k]],
                 ratio(static_cast<float>(s.mode_motion_bits[type][modes[k]]), count));
  std::fprintf(p, "\n Mode  5  intra 4x4   |  %5" PRId64 "         |-----------------|",
               s.mode_count[type][I4MB]);
  std::fprintf(p, "\n Mode  6  intra 8x8   |  %5" PRId64 "         |", s.mode_count[type][I8MB]);
  std::fprintf(p, "\n Mode  7+ intra 16x16 |  %5" PRId64 "         |", s.mode_count[type][I16MB]);
  std::fprintf(p, "\n Mode     intra IPCM  |  %5" PRId64 "         |", s.mode_count[type][IPCM]);
}

// Prints the tables of stats.dat. The cells are fixed text with padding, so a different field
// width also means new rule lines and headings.
void print_stats_dat_tables(FILE *p, const ReportSums &sums) {
  const EncodingStatistics &s = *statistics;
  const QualityStats &q = *quality;
  std::fprintf(p, " ---------------------|----------------|---------------|\n");
  std::fprintf(p, "     Item             |     Intra      |   All frames  |\n");
  std::fprintf(p, " ---------------------|----------------|---------------|\n");
  std::fprintf(p, " SNR Y(dB)            |");
  std::fprintf(p, " %5.2f          |", q.psnr_first[0]);
  std::fprintf(p, " %5.2f         |\n", q.psnr_avg[0]);
  std::fprintf(p, " SNR U/V (dB)         |");
  std::fprintf(p, " %5.2f/%5.2f    |", q.psnr_first[1], q.psnr_first[2]);
  std::fprintf(p, " %5.2f/%5.2f   |\n", q.psnr_avg[1], q.psnr_avg[2]);
  std::fprintf(p, " Average quant        |");
  std::fprintf(p, " %5d          |", iabs(input->QPISlice));
  // Mean QP over the macroblocks counted for P pictures. The divisor is at least 1, so a run
  // without any prints 0.00.
  std::fprintf(p, " %5.2f         |\n", static_cast<double>(s.p_mb_qp_sum) / imax(1, s.p_mb_count));

  std::fprintf(p, "\n ---------------------|----------------|---------------|---------------|\n");
  std::fprintf(p, "     SNR              |        I       |       P       |       B       |\n");
  std::fprintf(p, " ---------------------|----------------|---------------|---------------|\n");
  std::fprintf(p, " SNR Y(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
               q.psnr_by_type_y[I_SLICE], q.psnr_by_type_y[P_SLICE], q.psnr_by_type_y[B_SLICE]);
  std::fprintf(p, " SNR U(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
               q.psnr_by_type_u[I_SLICE], q.psnr_by_type_u[P_SLICE], q.psnr_by_type_u[B_SLICE]);
  std::fprintf(p, " SNR V(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
               q.psnr_by_type_v[I_SLICE], q.psnr_by_type_v[P_SLICE], q.psnr_by_type_v[B_SLICE]);

  std::fprintf(p, "\n ---------------------|----------------|\n");
  std::fprintf(p, "   Intra              |   Mode used    |\n");
  std::fprintf(p, " ---------------------|----------------|\n");
  std::fprintf(p, " Mode 0  intra 4x4    |  %5" PRId64 "         |\n", s.mode_count[I_SLICE][I4MB]);
  std::fprintf(p, " Mode 1  intra 8x8    |  %5" PRId64 "         |\n", s.mode_count[I_SLICE][I8MB]);
  std::fprintf(p, " Mode 2+ intra 16x16  |  %5" PRId64 "         |\n", s.mode_count[I_SLICE][I16MB]);
  std::fprintf(p, " Mode    intra IPCM   |  %5" PRId64 "         |\n", s.mode_count[I_SLICE][IPCM]);

  std::fprintf(p, "\n ---------------------|----------------|-----------------|\n");
  std::fprintf(p, "   Inter              |   Mode used    | MotionInfo bits |\n");
  std::fprintf(p, " ---------------------|----------------|-----------------|");
  print_inter_mode_rows(p, P_SLICE, sums.nP);

  // Both conditions are needed: B pictures may be configured but never coded, for example in a
  // very short sequence. Without them the B mode table is left out and the B cells below print
  // 0.00.
  const bool with_b = s.b_frames_per_gop != 0 && sums.nB != 0;
  if (with_b) {
    std::fprintf(p, "\n\n ---------------------|----------------|-----------------|\n");
    std::fprintf(p, "   B frame            |   Mode used    | MotionInfo bits |\n");
    std::fprintf(p, " ---------------------|----------------|-----------------|");
    print_inter_mode_rows(p, B_SLICE, sums.nB);
  }

  std::fprintf(p, "\n\n ---------------------|----------------|----------------|----------------|\n");
  std::fprintf(p, "  Bit usage:          |      Intra     |      Inter     |    B frame     |\n");
  std::fprintf(p, " ---------------------|----------------|----------------|----------------|\n");
  // Per-picture averages of a counter by slice type.
  auto cells = [&](const char *label, const int64_t *v) {
    std::fprintf(p, "%s", label);
    std::fprintf(p, " %10.2f     |", ratio(static_cast<float>(v[I_SLICE]), sums.nI));
    std::fprintf(p, " %10.2f     |", ratio(static_cast<float>(v[P_SLICE]), sums.nP));
    std::fprintf(p, " %10.2f     |", with_b ? ratio(static_cast<float>(v[B_SLICE]), sums.nB) : 0.0);
    std::fprintf(p, "\n");
  };
  cells(" Header               |", s.bits_slice_header);
  cells(" Mode                 |", s.bits_mb_header);
  {
    int64_t motion[5] = {0, 0, 0, 0, 0};
    const int modes[5] = {0, 1, 2, 3, P8x8};
    for (int type : {P_SLICE, B_SLICE})
      for (int m : modes)
        motion[type] += s.mode_motion_bits[type][m];
    std::fprintf(p, " Motion Info          |");
    std::fprintf(p, "        ./.     |");
    std::fprintf(p, " %10.2f     |", ratio(static_cast<float>(motion[P_SLICE]), sums.nP));
    std::fprintf(p, " %10.2f     |", with_b ? ratio(static_cast<float>(motion[B_SLICE]), sums.nB) : 0.0);
    std::fprintf(p, "\n");
  }
  cells(" CBP Y/C              |", s.bits_cbp);
  // Like cells, but the whole line is one format, which must contain exactly three conversions for
  // double.
  auto row3 = [&](const char *fmt, const int64_t *v) {
    std::fprintf(p, fmt, ratio(static_cast<float>(v[I_SLICE]), sums.nI),
                 ratio(static_cast<float>(v[P_SLICE]), sums.nP),
                 with_b ? ratio(static_cast<float>(v[B_SLICE]), sums.nB) : 0.0);
  };
  // The first index of bits_coeff_b is no plain colour index: 0 is printed as luma, 1 and 2 as Cb
  // and Cr, and 3 as delta quant. Chroma coefficients outside that scheme come from bits_coeff_a.
  row3(" Coeffs. Y            | %10.2f     | %10.2f     | %10.2f     |\n", s.bits_coeff_b[0]);
  row3(" Coeffs. C            | %10.2f     | %10.2f     | %10.2f     |\n", s.bits_coeff_a);
  // Cb and Cr have their own rows only for 4:4:4 video whose three planes are coded together.
  if (img->chroma_format_idc == 3 && !input->SeparateColourPlane) {
    row3(" Coeffs. CB           | %10.2f     | %10.2f     | %10.2f     |\n", s.bits_coeff_b[1]);
    row3(" Coeffs. CR           | %10.2f     | %10.2f     | %10.2f     |\n", s.bits_coeff_b[2]);
  }
  row3(" Delta quant          | %10.2f     | %10.2f     | %10.2f     |\n", s.bits_coeff_b[3]);
  row3(" Stuffing Bits        | %10.2f     | %10.2f     | %10.2f     |\n", s.bits_stuffing);
  std::fprintf(p, " ---------------------|----------------|----------------|----------------|\n");
  // The totals are divided by the number of pictures of each type, so this line is the average
  // size of an I, P and B picture.
  cells(" average bits/frame   |", sums.total_by_type);
  std::fprintf(p, " ---------------------|----------------|----------------|----------------|\n");
}

// Works like open_stat_frame_file, except that the column headings belong to the block for a new
// file. They appear once per file and not once per run.
FILE *open_log_dat() {
  FILE *probe = std::fopen("log.dat", "r");
  FILE *f = nullptr;
  if (!probe) {
    f = std::fopen("log.dat", "a");
    if (f) {
      std::fprintf(f, " %s \n", dashes(306).c_str());
      std::fprintf(
          f,
          "|%sEncoder statistics. This file is generated during first encoding session, new sessions will be "
          "appended%s|\n",
          std::string(26, ' ').c_str(), std::string(177, ' ').c_str());
      std::fprintf(f, " %s \n", dashes(306).c_str());
      std::fprintf(
          f,
          "|     ver     | Date  | Time  |               Sequence                 | #Img |P/MbInt| QPI| QPP| "
          "QPB| Format  |Iperiod| #B | FMES | Hdmd | S.R |#Ref | Freq |Coding|RD-opt|Intra upd|8x8Tr| "
          "SNRY 1| SNRU 1| SNRV 1| SNRY N| SNRU N| SNRV N|#Bitr I|#Bitr P|#Bitr B|#Bitr IPB|     Total Time"
          "   |      Me Time     |\n");
      std::fprintf(f, " %s \n", dashes(306).c_str());
    }
  } else {
    std::fclose(probe);
    f = std::fopen("log.dat", "a");
  }
  if (!f) {
    std::snprintf(message_buf, sizeof message_buf, "Error open file %s  \n", "log.dat");
    exit_with_error(message_buf, 500);
  }
  return f;
}

// Adds one line for the whole run, so that runs can be compared line by line. The values follow
// the order of the headings in open_log_dat. The bit rates must have been calculated before the
// call.
void write_log_dat_row(const ReportSums &sums) {
  FILE *f = open_log_dat();
  report_file = f;
  char date[16], clock[16];
  local_date_time(date, clock);
  const QualityStats &q = *quality;
  std::fprintf(f, "|%5s/%-5s", version_text, extension_label);
  std::fprintf(f, "| %1.5s |", date);
  std::fprintf(f, " %1.5s |", clock);
  std::fprintf(f, "%40.40s|", last_chars(input->InputFile, 40));
  std::fprintf(f, "%5d |  %d/%d  |", input->FramesToBeEncoded, input->PicInterlace, input->MbInterlace);
  std::fprintf(f, " %-3d| %-3d| %-3d|", input->QPISlice, input->QPPSlice, input->QPBSlice);
  std::fprintf(f, "%4dx%-4d|", input->SourceWidth, input->SourceHeight);
  // The B count is the configured number per group, not the number of coded pictures.
  std::fprintf(f, "  %3d  |%3d |", input->IntraPeriod, statistics->b_frames_per_gop);
  switch (input->SearchMode) {
  case 0:
    std::fprintf(f, "  FFS |");
    break;
  case 1:
    std::fprintf(f, "  HEX |");
    break;
  case 2:
    std::fprintf(f, " SHEX |");
    break;
  case 3:
    std::fprintf(f, " EPZS |");
    break;
  default:
    std::fprintf(f, "  FS  |");
    break;
  }
  std::fprintf(f, "  %1d%1d%1d |", input->MEDistortionFPel, input->MEDistortionHPel, input->MEDistortionQPel);
  std::fprintf(f, " %3d | %2d  |", input->SearchRange, input->NumberReferenceFrames);
  std::fprintf(f, " %5.2f|", sums.r);
  std::fprintf(f, input->SymbolMode ? " CABAC|" : " CAVLC|");
  std::fprintf(f, "   %d  |", input->RDOptimization);
  std::fprintf(f, input->MbLineIntraUpdate == 1 ? "   ON    |" : "   OFF   |");
  std::fprintf(f, "  %d  |", input->Transform8x8Mode);
  // The first three figures are the PSNR of the first picture (headed SNRY 1 and so on), the next
  // three the averages over the run (SNRY N).
  std::fprintf(f, "%7.3f|%7.3f|%7.3f|", q.psnr_first[0], q.psnr_first[1], q.psnr_first[2]);
  std::fprintf(f, "%7.3f|%7.3f|%7.3f|", q.psnr_avg[0], q.psnr_avg[1], q.psnr_avg[2]);
  // The rates are written in bit/s, while the console and stats.dat show kbit/s.
  std::fprintf(f, "%7.0f|%7.0f|%7.0f|%9.0f|", statistics->bitrate_by_type[kBitsI],
               statistics->bitrate_by_type[kBitsP], statistics->bitrate_by_type[kBitsB],
               statistics->avg_bitrate);
  // Both times are in milliseconds and are narrowed to int to match %12d.
  std::fprintf(f, "   %12d   |   %12d   |", static_cast<int>(total_time_ms), static_cast<int>(me_time_ms));
  std::fprintf(f, "\n");
  report_file = nullptr;
  close_written_file(f, "log.dat");
}

// Adds one line of bare numbers without headings, so a reader of the file depends on their order
// and number. Both branches therefore write the same 17 columns.
void write_data_txt_row(const ReportSums &sums) {
  FILE *f = std::fopen("data.txt", "a");
  if (!f) {
    // The row is a convenience copy of the report: a warning, and the run goes on.
    std::fprintf(stderr, "Warning: could not open data.txt, no row written\n");
    return;
  }
  report_file = f;
  const QualityStats &q = *quality;
  const EncodingStatistics &s = *statistics;
  const int frames = input->FramesToBeEncoded;
  if (s.b_frames_per_gop != 0 && sums.nB != 0) {
    // Averages cover the B pictures too: 10 frames and 18 B pictures give a divisor of 28.
    const int n = frames + sums.nB;
    // Adding the intra bits to bits_total brings back the first picture, which
    // print_first_frame_line took out of it. The constant zeros only keep their columns filled.
    // The last value is the encoding time per picture in seconds.
    std::fprintf(f,
                 "%3d %2d %2d %2.2f %2.2f %2.2f %5" PRId64
                 " %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5" PRId64 " %5" PRId64 " %.3f\n",
                 frames, input->QPISlice, input->QPPSlice, q.psnr_first[0], q.psnr_first[1], q.psnr_first[2],
                 s.bits_by_type[kBitsI], 0.0, 0.0, 0.0, 0, q.psnr_avg[0], q.psnr_avg[1], q.psnr_avg[2],
                 int_ratio(s.bits_total + s.bits_by_type[kBitsI], n),
                 int_ratio(s.bits_by_type[kBitsB], sums.nB),
                 ratio(static_cast<double>(total_time_ms) / 1000, n));
  } else if (frames != 0) {
    // Without B pictures the average B size is a constant 0 of type int, so its conversion is %5d
    // where the other branch has PRId64. If the run has no frames either, no row is written, but
    // the file is still closed below.
    std::fprintf(f,
                 "%3d %2d %2d %2.2f %2.2f %2.2f %5" PRId64
                 " %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5" PRId64 " %5d %.3f\n",
                 frames, input->QPISlice, input->QPPSlice, q.psnr_first[0], q.psnr_first[1], q.psnr_first[2],
                 s.bits_by_type[kBitsI], 0.0, 0.0, 0.0, 0, q.psnr_avg[0], q.psnr_avg[1], q.psnr_avg[2],
                 int_ratio(s.bits_total + s.bits_by_type[kBitsI], frames), 0,
                 ratio(static_cast<double>(total_time_ms) / 1000, frames));
  }
  report_file = nullptr;
  close_written_file(f, "data.txt");
}

// PSNR in dB from an accumulated squared error; samples must be the number of samples that sse
// stands for. For a peak of 255, 100 samples and an error of 65025 the quotient is 100 and the
// result 20 dB.
double csnr(int max_pel, int64_t samples, float sse) {
  if (samples == 0)
    return 0.0; // no chroma planes
  // The product is formed in double, because the squared peak times the sample count can exceed an
  // int.
  const double num = static_cast<double>(max_pel) * max_pel * static_cast<double>(samples);
  // An error of 0 is replaced by 1, which gives a high but finite value instead of a division by
  // zero.
  return 10.0 * std::log10(num / (sse == 0.0f ? 1.0 : static_cast<double>(sse)));
}

} // namespace

// Closes the run: totals and rates are calculated first, then the console report, then the files.
// The average bit rate is set on the way through the console part, so the file writers cannot be
// moved ahead of it. A second call would overwrite stats.dat and append further rows to the other
// files.
void print_final_report() {
  EncodingStatistics &s = *statistics;
  const QualityStats &q = *quality;
  ReportSums sums{};
  for (int t = 0; t < 5; ++t) {
    // Adds up what the tables show separately: motion, slice header, macroblock mode, coded block
    // pattern, coefficients, delta quant and stuffing.
    int64_t total = 0;
    for (int m = 0; m < 15; ++m)
      total += s.mode_motion_bits[t][m];
    total += s.bits_slice_header[t] + s.bits_mb_header[t] + s.bits_cbp[t] + s.bits_coeff_a[t];
    // Four entries, because index 3 holds the delta quant bits.
    for (int k = 0; k < 4; ++k)
      total += s.bits_coeff_b[k][t];
    total += s.bits_stuffing[t];
    sums.total_by_type[t] = total;
  }
  sums.nI = pictures_by_type[I_SLICE];
  // SP pictures count as P here. The lower limit of 1 keeps nP usable as a divisor when no such
  // picture was coded.
  sums.nP = imax(1, pictures_by_type[P_SLICE] + pictures_by_type[SP_SLICE]);
  sums.nB = pictures_by_type[B_SLICE];
  const int frames = input->FramesToBeEncoded;
  // Each coded frame stands for itself and its B pictures: at 30 Hz with 2 B pictures per group
  // and a FrameSkip of 2 the rate is 3 * 30 / 3 = 30.
  sums.r = static_cast<float>(s.b_frames_per_gop + 1) * img->frame_rate_hz /
           static_cast<float>(input->FrameSkip + 1);
  // Turns the bits of each type into bit/s as bits times rate over pictures: 280000 bits in 28
  // pictures at 30 Hz give 300000. No pictures at all give 0.
  for (int k = 0; k < 3; ++k)
    s.bitrate_by_type[k] = static_cast<float>(
        ratio(static_cast<float>(s.bits_by_type[k]) * sums.r, static_cast<float>(frames + sums.nB)));

  const bool v2 = input->Verbose == 2;
  if (v2)
    std::printf("------------------------------------  Average data all frames  "
                "---------------------------------\n\n");
  else
    std::printf("------------------ Average data all frames  -----------------------------------\n\n");

  const double seconds = static_cast<double>(total_time_ms) / 1000;
  // The time is in milliseconds, hence the factor of 1000: 28 pictures in 14000 ms are 2.00 fps. A
  // time of 0 prints 0.00.
  const double fps = ratio(static_cast<double>(frames + sums.nB) * 1000, static_cast<double>(total_time_ms));
  if (input->Verbose != 0) {
    std::printf(" Total encoding time for the seq.  : %.3f sec (%.2f fps)\n", seconds, fps);
    std::printf(" Total ME time for sequence        : %.3f sec \n\n", static_cast<double>(me_time_ms) / 1000);
    std::printf(" PSNR Y(dB)                        : %5.2f\n", q.psnr_avg[0]);
    std::printf(" PSNR U(dB)                        : %5.2f\n", q.psnr_avg[1]);
    std::printf(" PSNR V(dB)                        : %5.2f\n", q.psnr_avg[2]);
    // The cast comes before the multiplication, so that the product is formed in 64 bits.
    const int64_t luma = static_cast<int64_t>(input->SourceWidth) * input->SourceHeight;
    // This is 0 for video without chroma planes; csnr and ratio then both return 0 for the U and V
    // lines.
    const int64_t chroma = static_cast<int64_t>(input->chroma_frame_width) * input->chroma_frame_height;
    // The figure in brackets is the squared error per sample.
    std::printf(" cSNR Y(dB)                        : %5.2f (%5.2f)\n",
                csnr(img->max_pel_value[0], luma, q.sse_sum[0]),
                ratio(q.sse_sum[0], static_cast<double>(luma)));
    std::printf(" cSNR U(dB)                        : %5.2f (%5.2f)\n",
                csnr(img->max_pel_value[1], chroma, q.sse_sum[1]),
                ratio(q.sse_sum[1], static_cast<double>(chroma)));
    // V uses the peak value at index 1 like U, since both chroma planes share one bit depth.
    std::printf(" cSNR V(dB)                        : %5.2f (%5.2f)\n\n",
                csnr(img->max_pel_value[1], chroma, q.sse_sum[2]),
                ratio(q.sse_sum[2], static_cast<double>(chroma)));
  } else {
    std::printf(" Total encoding time for the seq.  : %.3f sec (%.2f fps)\n\n", seconds, fps);
  }

  int64_t total_bits;
  // The choice depends on the B pictures really coded, not on the configuration. Parameter set
  // bits belong to no slice type, so they are added to the total in both branches and printed as
  // NVB.
  if (sums.nB == 0) {
    total_bits = s.param_set_bits_total + s.bits_by_type[kBitsI] + s.bits_by_type[kBitsP];
    std::printf(" Total bits                        : %" PRId64 " (I %" PRId64 ", P %" PRId64 ", NVB %d) \n",
                total_bits, s.bits_by_type[kBitsI], s.bits_by_type[kBitsP], s.param_set_bits_total);
    // No B pictures were coded, so the rate leaves out the factor for them that r contains; r
    // would be too high if B pictures were configured but never reached.
    sums.r_prime = img->frame_rate_hz / static_cast<float>(input->FrameSkip + 1);
    s.avg_bitrate =
        static_cast<float>(ratio(sums.r_prime * static_cast<float>(total_bits), static_cast<float>(frames)));
  } else {
    total_bits =
        s.param_set_bits_total + s.bits_by_type[kBitsI] + s.bits_by_type[kBitsP] + s.bits_by_type[kBitsB];
    std::printf(" Total bits                        : %" PRId64 " (I %" PRId64 ", P %" PRId64 ", B %" PRId64
                " NVB %d) \n",
                total_bits, s.bits_by_type[kBitsI], s.bits_by_type[kBitsP], s.bits_by_type[kBitsB],
                s.param_set_bits_total);
    sums.r_prime = sums.r;
    // Here the divisor is the count of pictures really coded, B pictures included, matching a rate
    // that includes them as well.
    s.avg_bitrate =
        static_cast<float>(ratio(sums.r_prime * static_cast<float>(total_bits),
                                 static_cast<float>(pictures_by_type[P_SLICE] + pictures_by_type[B_SLICE] +
                                                    pictures_by_type[I_SLICE])));
  }
  std::printf(" Bit rate (kbit/s)  @ %2.2f Hz     : %5.2f\n", sums.r_prime, s.avg_bitrate / 1000);
  std::printf(" Bits to avoid Startcode Emulation : %d \n", s.em_bits_total);
  std::printf(" Bits for parameter sets           : %d \n\n", s.param_set_bits_total);
  std::printf("%s\n", dashes(v2 ? 96 : 79).c_str());
  std::printf("Exit KW %s encoder ver %s ", release_label, version_text);
  std::printf("\n");

  // Opened for writing, not appending: stats.dat describes only the last run, whereas the other
  // files collect rows.
  stats_dat_file = std::fopen("stats.dat", "wt");
  if (!stats_dat_file) {
    std::snprintf(message_buf, sizeof message_buf, "Error open file %s", "stats.dat");
    exit_with_error(message_buf, 500);
  }
  print_stats_dat_header(stats_dat_file, sums);
  print_stats_dat_tables(stats_dat_file, sums);
  // Keeps the handle in a local, so the global is null again before the file is closed.
  FILE *written = stats_dat_file;
  stats_dat_file = nullptr;
  close_written_file(written, "stats.dat");

  write_log_dat_row(sums);
  write_data_txt_row(sums);

  // Rules off the rows of this run, so it must come after the last call of write_frame_stats_row.
  if (input->ReportFrameStats) {
    FILE *f = std::fopen("stat_frame.dat", "a");
    if (!f) {
      std::snprintf(message_buf, sizeof message_buf, "Error open file %s  \n", "stat_frame.dat.dat");
      exit_with_error(message_buf, 500);
    }
    std::fprintf(f, " %s \n", dashes(465).c_str());
    close_written_file(f, "stat_frame.dat");
  }
}

} // namespace quelvo
