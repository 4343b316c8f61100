// Statistics of a run: start banner, progress lines, final report and statistics files.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quelvo {

extern const char *const version_text;
extern const char *const extension_label;
extern const char *const release_label;

// Slice types index the per-type arrays as P 0, B 1, I 2, SP 3, SI 4; bits_by_type and
// bitrate_by_type are indexed I 0, P 1, B 2.
enum BitsKind { kBitsI = 0, kBitsP = 1, kBitsB = 2 };

struct EncodingStatistics {
  int p_mb_count;  // macroblocks of P and SP slices
  int p_mb_qp_sum; // sum of their QPs
  float avg_bitrate;
  int64_t bits_total;      // bits written so far (restarts at 0 after the first picture)
  int64_t bits_total_prev; // bits_total at the end of the previous picture
  int header_bits_cur;
  int em_bits_total;
  int b8_direct_count[5][2];             // [slice type][transform size]
  int mode_count_by_transform[2][5][15]; // [transform size][slice type][mode]
  int intra_chroma_mode_count[4];
  int b_frames_per_gop;
  int64_t bits_by_type[3];
  float bitrate_by_type[3];
  int64_t mode_count[5][15];
  int64_t mode_motion_bits[5][15];
  int64_t bits_stuffing[5];
  int64_t bits_mb_header[5];
  int64_t bits_slice_header[5];
  int64_t bits_cbp[5];
  int64_t bits_coeff_a[5];    // chroma coefficients
  int64_t bits_coeff_b[4][5]; // luma, Cb and Cr of 4:4:4, delta QP
  int em_bits_frame;
  int em_bits_field;
  int *em_bits_target;
  int param_set_bits_total;
  int param_set_bits_cur;
};

struct QualityStats {
  float psnr_cur[3];
  float psnr_first[3];
  float psnr_by_type_y[5];
  float psnr_by_type_u[5];
  float psnr_by_type_v[5];
  float psnr_avg[3];
  float sse_cur[3];
  float sse_sum[3]; // running mean SSE per picture
  int quality_frames;
};

extern EncodingStatistics *statistics;
extern QualityStats *quality;

extern int stat_frame_first_row; // 1 until the first "stat_frame.dat" row of the run
extern FILE *report_file;        // "log.dat", "data.txt" and "stat_frame.dat" in turn
extern FILE *stats_dat_file;

void print_start_banner();

// Progress lines; times in milliseconds (the lines print the low 32 bits).
void print_first_frame_line(int64_t time_ms, int64_t me_time);
void print_i_frame_line(int64_t time_ms, int64_t me_time);
void print_sp_frame_line(int64_t time_ms, int64_t me_time);
void print_b_frame_line(int64_t time_ms, int64_t me_time);
void print_p_frame_line(int64_t time_ms, int64_t me_time);

void write_frame_stats_row();
void print_final_report();

// Clears the previous-row copies of "stat_frame.dat" (start of a run).
void reset_frame_stats_copies();

} // namespace quelvo
