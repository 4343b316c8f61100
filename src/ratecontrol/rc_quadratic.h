// Quadratic rate-control model: sequence, GOP and picture planning, model fitting and QP rules.
#pragma once

#include <cstdint>

namespace quelvo {

struct MacroblockRecord;
struct SliceRecord;

constexpr int RC_MODEL_HISTORY = 21; // window arrays; at most 20 samples are used

struct RcModelState {
  float bit_rate;
  float frame_rate;
  float prev_bit_rate;
  double gamma;
  double beta;
  double initial_buffer_level;
  double target_buffer_level;
  double avg_p_complexity;
  double avg_b_complexity;
  int gop_qp;
  double mad_pred_input;
  double c1;
  double c2;
  double last_p_c1;
  double last_p_c2;
  double mad_history[RC_MODEL_HISTORY];
  double mad_window[RC_MODEL_HISTORY];
  double ref_mad_window[RC_MODEL_HISTORY];
  double qstep_window[RC_MODEL_HISTORY];
  double rate_window[RC_MODEL_HISTORY];
  double qstep_history[RC_MODEL_HISTORY];
  double rate_history[RC_MODEL_HISTORY];
  double x1;
  double x2;
  double last_p_x1;
  double last_p_x2;
  int last_qp;
  int mad_window_size;
  int rd_window_size;
  int model_qp;
  int prev_header_bits;
  int p_qp_prev2;
  int p_qp_prev1;
  int coded_b_count;
  int unit_qp_sum;
  int units_left;
  int unit_header_avg;
  int unit_header_est;
  int prev_unit_header_avg;
  int frame_mean_qp;
  int units_per_picture;
  int coded_units;
  int coded_p_count;
  int p_qp_sum;
  int p_count_gop;
  double mad_pred;
  double unit_mad_sq_sum;
  double prev_frame_mad;
  double prev_whole_mad;
  int ddquant;
  int mbs_per_row;
  int last_p_frame_qp;
  int last_gop_qp;
  int field_qp;
  int frame_qp;
  int frame_header_avg;
  int field_header_avg;
  double *BUPFMAD;
  double *BUCFMAD;
  double *FCBUCFMAD;
  double *FCBUPFMAD;
  int overdue;
  int64_t prev_bits_total;
  int target_bits;
  int pair_target_bits;
  int p_left;
  int b_left;
  int top_field_bits;
  int64_t upper_bound1; // bounds in 64 bits: the remaining bits they derive from may exceed 2^31
  int64_t upper_bound2;
  int64_t lower_bound;
  double p_complexity;
  double b_complexity;
  double level_step;
  int p_in_gop;
  int max_qp_change;
};

extern RcModelState *rc_model;
extern RcModelState *rc_model_rdpic;
extern RcModelState *rc_model_stash;
extern RcModelState *rc_model_field;
extern RcModelState *rc_model_pair_frame;

// Routine slots installed by the sequence set-up.
extern void (*rc_picture_start_fn)(int frame, int top, int compute, float scale);
extern int (*rc_qp_fn)(RcModelState *model, int top);
extern void (*rc_picture_end_fn)(RcModelState *model, int bits);
extern void (*rc_bits_update_fn)(int bits);

void rc_alloc_quadratic(RcModelState **prc);
void rc_release_quadratic(RcModelState **prc);
void rc_clone_quadratic(RcModelState *dst, const RcModelState *src);

// Planning.
void setup_rc_sequence();
void setup_rc_model_sequence();
void plan_rc_gop();
// Anchor pictures from the current I picture up to the next one (or to the end of the run).
int anchors_until_next_intra();
void open_rc_model_gop(int np, int nb);
void prepare_rc_picture();
void prepare_rc_top_field();
void prepare_rc_bottom_field(int top_field_bits);
// An RD picture variant restarts from the state before the picture with its target scaled, and is coded
// at the first candidate's QP moved by qp_step (-1, 0 or +1); the model records that QP.
void prepare_rc_frame_rdpic(float scale, int qp_step);
void plan_rc_model_picture(int frame, int top, int compute, float scale);
int picture_complexity(int p_flag, int bits);
void rc_model_after_picture(RcModelState *model, int bits);
void note_coded_p_picture(int complexity);
void note_coded_b_picture(int complexity);
void rc_model_after_bits(int bits);

// Fitting and QP rules.
void estimate_rd_model(RcModelState *p, int n, const int *left_out);
void estimate_mad_model(RcModelState *p, int n, const int *left_out);
void refresh_rd_model(RcModelState *p);
void refresh_mad_model(RcModelState *p);
void model_qp_for_picture(RcModelState *p, int target);
int rc_qp_rule_mode0(RcModelState *p, int top);
int rc_qp_rule_mode1(RcModelState *p, int top);
int rc_qp_rule_mode2(RcModelState *p, int top);
int rc_qp_rule_mode3(RcModelState *p, int top);
void predict_unit_mad(RcModelState *p);
int model_qp_for_unit(RcModelState *p, int prev);
int qp_for_first_p_units(RcModelState *p, int top);
int qp_for_overspent_target(RcModelState *p, int top, int prev);
int qp_for_picture_first_unit(RcModelState *p, int top);
void close_picture_unit_qp(RcModelState *p, int top);
void record_p_frame_qp(RcModelState *p);
void record_p_field_qp(RcModelState *p);
void shift_qp_history_interlaced(RcModelState *p);
void note_field_qp_total(RcModelState *p);

// Macroblock QP under rate control; prev_mb is the index of the previous macroblock of the slice or -1.
// The caller derives the chroma QPs, scaled QPs and transform routines from the final mb_qp.
void assign_mb_qp_rc(int prev_mb, MacroblockRecord *mb, SliceRecord *slice);
extern int rc_pair_delta_qp[4]; // MBAFF pair trial values, index 2 * field + bottom
extern int rc_pair_qp[4];

} // namespace quelvo
