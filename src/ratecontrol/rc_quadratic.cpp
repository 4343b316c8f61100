// Quadratic rate-control model: planning per sequence, GOP and picture, model fitting and QP rules.

#include "ratecontrol/rc_quadratic.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/parset.h"
#include "configfile.h"
#include "control/errors.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/gop.h"
#include "picture/slice.h"
#include "ratecontrol/rc_common.h"

namespace quelvo {

// Shares a bit budget out over GOPs, pictures and basic units and turns each share into a QP
// through two fitted models: bits per MAD against quantizer step, and MAD against the MAD of the
// previous picture. Sequence setup binds the hooks and resets the shared state in rc_model and
// rc_common, then a GOP plan adds bits and a picture plan sets a target, which the QP rule of the
// chosen mode reads. After coding, the picture's bits update complexities, buffer fullness and
// bounds, and the models are refitted for the next picture. In basic-unit mode the refit and the
// rule also run between units inside a picture. The order is binding, because each step reads
// counters and targets the step before it wrote.
RcModelState *rc_model = nullptr;
// Copy of rc_model taken before a picture is planned; each RD picture variant is planned again
// from this copy, so it may be null only when no variants are prepared from it.
RcModelState *rc_model_rdpic = nullptr;
RcModelState *rc_model_stash = nullptr;
RcModelState *rc_model_field = nullptr;
RcModelState *rc_model_pair_frame = nullptr;

// These hooks stay null until setup_rc_model_sequence binds them. The prepare functions call
// rc_qp_fn without a null check, so the sequence setup has to come first.
void (*rc_picture_start_fn)(int frame, int top, int compute, float scale) = nullptr;
int (*rc_qp_fn)(RcModelState *model, int top) = nullptr;
void (*rc_picture_end_fn)(RcModelState *model, int bits) = nullptr;
void (*rc_bits_update_fn)(int bits) = nullptr;

// QP and delta of the codings tried for a macroblock pair, indexed by twice the field flag plus
// rc_mb_state: 0 and 1 belong to the frame coding, 2 and 3 to the field coding. The final coding
// of the pair reads them back.
int rc_pair_delta_qp[4];
int rc_pair_qp[4];

namespace {

// Longest sample window of both fits. Local arrays are sized by it and the history loops run up to
// index 19, so the arrays in RcModelState must hold at least this many entries.
constexpr int kWindow = 20;
// Smallest MAD a rate sample is divided by: one sample off by one in a macroblock.
constexpr double kMinMadDivisor = 1.0 / 256.0;

// Entries of each per-unit MAD array, fixed when the arrays are allocated.
size_t mad_units = 0;

// Picture QP of the first coding of the current frame, which the RD picture variants step from.
int candidate0_qp = 0;
// While an RD picture variant is prepared: the QP its picture takes in place of the rule's choice.
constexpr int kNoVariantQp = INT_MIN;
int variant_qp = kNoVariantQp;

bool rc_active() { return input->RCUpdateMode <= 3; }
// Tests the unit size in force for this picture, which prepare_rc_picture may have doubled. With a
// configured unit of half a picture, the doubled unit equals the whole picture and this turns
// false.
bool basic_unit_mode() { return img->rc_basic_unit_mbs < img->FrameSizeInMbs; }
bool interlace() { return input->PicInterlace == 2 || input->MbInterlace != 0; }
// Without an active SPS the stream counts as frame-only.
bool frame_mbs_only() { return active_sps == nullptr || active_sps->frame_mbs_only_flag != 0; }
bool is_p_type() { return img->slice_type == P_SLICE || img->slice_type == SP_SLICE; }
// In mode 1 every picture after the first anchor is handled as a P picture whatever its slice
// type, so it plans, fits and counts with the P state.
bool p_like() { return is_p_type() || (input->RCUpdateMode == 1 && img->anchor_count != 0); }
// At least 1, because the result is used as a divisor.
int basic_unit_mbs() { return imax(input->BasicUnit, 1); }
int units() { return imax(rc_model->units_per_picture, 1); }

// Conversions that saturate instead of overflowing.
int sat_int(double v) {
  // Only a NaN differs from itself. It has to be caught first, since it fails both range tests
  // below and converting it to an integer is undefined.
  if (!(v == v))
    return 0;
  if (v >= static_cast<double>(INT_MAX))
    return INT_MAX;
  if (v <= static_cast<double>(INT_MIN))
    return INT_MIN;
  return static_cast<int>(v);
}
int sat_int(int64_t v) { return static_cast<int>(iclip3<int64_t>(INT_MIN, INT_MAX, v)); }
int64_t sat_int64(double v) {
  if (!(v == v))
    return 0;
  // The limit lies a little under 2^63 because INT64_MAX has no exact double; anything from here
  // up goes straight to the maximum instead of into an undefined conversion.
  if (v >= 9.2e18)
    return INT64_MAX;
  if (v <= -9.2e18)
    return INT64_MIN;
  return static_cast<int64_t>(v);
}
// Halves go up, for negative values too: 2.5 gives 3 and -2.5 gives -2.
int round_half(double v) { return sat_int(std::floor(v + 0.5)); }
// A value outside the int range, or not a number, becomes INT_MIN.
int to_int_or_min(double v) {
  // The cast cuts toward zero, so values down to just above -2147483649 still land on INT_MIN. In
  // model_qp_for_unit such a result makes the unit's share hugely negative, and the floor takes
  // over.
  if (!(v == v) || v >= 2147483648.0 || v <= -2147483649.0)
    return INT_MIN;
  return static_cast<int>(v);
}

// While a variant is prepared, the first picture QP a rule settles on is replaced by the variant's QP (then
// limited as the rule limits its own), so the QP history the rule writes next records the QP the variant
// is coded with.
int take_variant_qp(int qp) {
  // The override is used up by the first call, so a rule that clips more than once gets the
  // variant's QP only at its first clip and applies its later limits to it.
  if (variant_qp != kNoVariantQp) {
    qp = variant_qp;
    variant_qp = kNoVariantQp;
  }
  return qp;
}

// QP bounds of the picture type, inside the range the standard allows.
int clip_type_qp(int qp) {
  qp = take_variant_qp(qp);
  const int lo = imax(img->rc_qp_min, -img->QpBdOffsetY);
  const int hi = imin(img->rc_qp_max, 51);
  // If the configured minimum lies above the maximum, the upper end is raised to the lower one and
  // the minimum wins: 40 and 30 give 40.
  return iclip3(lo, imax(lo, hi), qp);
}

int hierarchy_level() {
  // b_picture_index counts B pictures from 1 and is 0 for an anchor, hence the offset of one into
  // gop_structure and level 0 for anchors.
  if (gop_structure == nullptr || img->b_picture_index <= 0)
    return 0;
  return gop_structure[img->b_picture_index - 1].level;
}

// Index of the B picture's level in the per-level targets and counters.
int b_level_index() {
  const RcCommonState *g = rc_common;
  if (input->HierarchicalCoding == 0 || g->rc_levels <= 0)
    return 0;
  // The order is reversed: with three levels, level 2 gives index 0 and level 0 gives index 2.
  // This matches per_level in open_rc_model_gop, where index 0 holds the fewest pictures.
  return iclip3(0, g->rc_levels - 1, g->rc_levels - hierarchy_level() - 1);
}

// With adaptive interlace a picture is coded both ways, each leaving its own QP. This picks the QP
// of the coding that won, so rc_frame_chosen must already be set for that picture.
int alt_qp(const RcModelState *p) { return rc_common->rc_frame_chosen == 1 ? p->frame_qp : p->field_qp; }

// How far a unit's QP may lie from the picture mean: 3 for units shorter than a macroblock row, 6
// for a row or more.
int max_mean_offset() { return input->BasicUnit < rc_model->mbs_per_row ? 3 : 6; }

// Does the work of assert but does not depend on NDEBUG, so a bad GOP length stops the run in
// every build.
[[noreturn]] void rc_assert_failed(const char *expr, int line, const char *func) {
  std::fprintf(stderr, "rc_quadratic.cpp:%d: %s: Assertion `%s' failed.\n", line, func, expr);
  std::abort();
}

// Entries start at zero, which is what the first picture reads as its reference MADs. At least one
// entry is requested, so a null result means failure and not an empty request. mad_units must be
// set before the call.
double *alloc_mad_array(const char *what) {
  double *a = static_cast<double *>(std::calloc(imax<size_t>(mad_units, 1), sizeof(double)));
  if (a == nullptr)
    report_alloc_failure(what);
  return a;
}

// The model QP of a P picture coded as a whole.
int model_p_qp(RcModelState *p) {
  RcCommonState *g = rc_common;
  // Which coding of the previous picture won is known only now, so its QP enters the sum and
  // last_qp here, ahead of the step limit below that is measured from last_qp.
  if (interlace() && g->rc_field_pair == 0)
    note_field_qp_total(p);
  // Reload the coefficients kept from the last P fit, since x1, x2, c1 and c2 are working values
  // that each fit clears and rewrites.
  p->x1 = p->last_p_x1;
  p->x2 = p->last_p_x2;
  p->c1 = p->last_p_c1;
  p->c2 = p->last_p_c2;
  p->mad_pred_input = p->mad_history[0];
  p->mad_pred = p->c2 + p->c1 * p->mad_pred_input;
  const int high = p->last_qp + p->max_qp_change;
  int qp;
  // With the target already negative the model has nothing to solve, so the QP rises by the
  // largest allowed step.
  if (p->target_bits < 0) {
    qp = iclip3(img->rc_qp_min, img->rc_qp_max, high);
  } else {
    // Texture gets at least a quarter of an average picture. At 1200000 bit/s and 30 pictures per
    // second the floor is 10000 bits, so a target of 25000 less 18000 header bits gives 7000 and
    // is raised to 10000.
    const int floor_bits = sat_int(p->bit_rate / (4.0 * p->frame_rate));
    model_qp_for_picture(
        p, imax(floor_bits, sat_int(static_cast<int64_t>(p->target_bits) - p->prev_header_bits)));
    qp = iclip3(img->rc_qp_min, img->rc_qp_max, p->model_qp);
  }
  // A P picture moves at most max_qp_change from the last one, an RD variant's QP step included.
  qp = iclip3(p->last_qp - p->max_qp_change, high, take_variant_qp(qp));
  p->model_qp = clip_type_qp(qp);
  // For a field pair nothing is recorded here; the QP rules record it when the bottom field asks
  // for its QP.
  if (g->rc_field_pair == 0)
    record_p_frame_qp(p);
  return p->model_qp;
}

// QP of a B picture between anchors of QPs p_qp_prev2 and p_qp_prev1, per picture.
int b_picture_qp_mode0(RcModelState *p) {
  const int nb = input->NumberBFrames;
  if (nb == 1) {
    if (interlace())
      shift_qp_history_interlaced(p);
    const int q1 = p->p_qp_prev2, q2 = p->p_qp_prev1;
    // A single B picture is never finer than the coarser anchor and at least one step coarser than
    // the newer one. Anchors 28 and 30 give 31, 30 and 28 give 30, and two of 28 give 30.
    return imax(imax(q1, q2), imax(imin(q1, q2) + 2, q2 + 1));
  }
  // Position of this picture in its run of B pictures, from 1 to nb. With nb 3, counts of 0, 1 and
  // 2 give 1, 2 and 3.
  int c = (p->coded_b_count + 1) % nb;
  if (c == 0)
    c = nb;
  // Only the first B picture of a run moves the history; the others have the same two anchors and
  // would otherwise push one of them out.
  if (c == 1 && interlace())
    shift_qp_history_interlaced(p);
  const int q1 = p->p_qp_prev2, q2 = p->p_qp_prev1;
  const int diff = q2 - q1;
  int step;
  if (diff <= -2 * nb - 3)
    step = -3;
  else if (diff == -2 * nb - 2)
    step = -2;
  else if (diff == -2 * nb - 1)
    step = -1;
  else if (diff == -2 * nb)
    step = 0;
  else if (diff == -2 * nb + 1)
    step = 1;
  else
    step = 2;
  // The QP moves from the first anchor toward the second, by at most two per position. With nb 2
  // and anchors 30 and 34, step is 2: the first B picture gets 30 + 2 + 0 = 32, the second 30 + 2
  // + 2 = 34. The divisor is at least 1 because a single B picture returned above.
  const int f = iclip3(2 - 2 * c, 2 * c - 2, (c - 1) * diff / (nb - 1));
  return q1 + step + f;
}

int b_picture_qp_mode2(RcModelState *p) {
  // Starts from the coarser anchor and adds an offset that shrinks as the picture's level or
  // reference value grows; without hierarchy a B picture with nal_reference_idc 0 gets 2 more. The
  // history is shifted only after this, so the QP rests on the values before the shift.
  int qp = imax(p->p_qp_prev2, p->p_qp_prev1);
  if (input->HierarchicalCoding)
    qp += img->b_picture_index == 0 ? 0 : img->gop_levels - hierarchy_level();
  else
    qp += 2 - img->nal_reference_idc;
  if (interlace())
    shift_qp_history_interlaced(p);
  return qp;
}

bool bottom_of_pair(int top) { return top == 0 && rc_common->rc_field_pair != 0; }

// The basic-unit steps of a P picture (mode 1: of every picture after the first).
int basic_unit_p_qp(RcModelState *p, int top) {
  RcCommonState *g = rc_common;
  // The first P picture of the run has no fitted model behind it, so its units use the GOP's QP.
  if (g->rc_gop_count == 1 && p->p_count_gop == 0) {
    if (g->rc_field_pair == 0 || g->rc_no_field_units == 0)
      return qp_for_first_p_units(p, top);
    return p->model_qp;
  }
  p->x1 = p->last_p_x1;
  p->x2 = p->last_p_x2;
  p->c1 = p->last_p_c1;
  p->c2 = p->last_p_c2;
  // Taken before the helpers run, because they overwrite last_qp.
  const int prev = p->last_qp;
  // A field holds half of the picture's units, so the count of units left equals this value just
  // before the first unit of a frame or of either field.
  const int first = g->rc_field_pair ? p->units_per_picture / 2 : p->units_per_picture;
  if (p->units_left == first)
    return qp_for_picture_first_unit(p, top);
  // Charges the bits of the unit just coded to the target and then clears them, so they are
  // charged once: 12000 less 900 texture and 100 header bits leaves 11000 for the units still to
  // come.
  p->target_bits =
      sat_int(static_cast<int64_t>(p->target_bits) - g->rc_unit_texture_bits - g->rc_unit_header_bits);
  g->rc_unit_texture_bits = 0;
  g->rc_unit_header_bits = 0;
  if (p->target_bits < 0)
    return qp_for_overspent_target(p, top, prev);
  // Must run before model_qp_for_unit, which reads the mad_pred and unit_mad_sq_sum set here.
  predict_unit_mad(p);
  const int qp = model_qp_for_unit(p, prev);
  p->unit_qp_sum += qp;
  p->units_left--;
  p->last_qp = qp;
  if (p->units_left == 0)
    close_picture_unit_qp(p, top);
  return qp;
}

void copy_mad_array(double *dst, const double *src) {
  if (dst != nullptr && src != nullptr && mad_units > 0)
    std::memcpy(dst, src, mad_units * sizeof(double));
}

// An index outside the array yields a shared dummy entry that is zeroed on each such call: reads
// give 0 and writes are dropped. Use the reference before the next call, since the dummy is the
// same object.
double &unit_mad_entry(double *array, int index) {
  static double scratch;
  if (array == nullptr || index < 0 || static_cast<size_t>(index) >= mad_units) {
    scratch = 0.0;
    return scratch;
  }
  return array[index];
}

// Window length from the ratio of the current and the previous MAD (equal MADs, zeros included, give 20).
int window_from_mad_ratio(const RcModelState *p) {
  const double lo = imin(p->mad_pred, p->prev_frame_mad);
  const double hi = imax(p->mad_pred, p->prev_frame_mad);
  if (hi <= 0.0)
    return kWindow;
  // The window shrinks when the content changes: MADs of 2 and 4 give 20 * 2 / 4 = 10 samples. The
  // cut to an integer can give 0, which the callers raise to 1.
  return static_cast<int>(kWindow * lo / hi);
}

// Modelled rate minus measured rate, both per unit of MAD, using the coefficients of the fit just
// made.
double rd_error(const RcModelState *p, int i) {
  const double q = p->qstep_window[i];
  return p->x2 / (q * q) + p->x1 / q - p->rate_window[i];
}

double mad_error(const RcModelState *p, int i) {
  return p->c1 * p->ref_mad_window[i] + p->c2 - p->mad_window[i];
}

// Leaves out the samples whose error exceeds the root mean square error (never sample 0).
template <typename ErrorFn> void reject_outliers(const RcModelState *p, int n, int *left_out, ErrorFn err) {
  double sum = 0.0;
  double e[kWindow];
  for (int i = 0; i < n; ++i) {
    e[i] = err(p, i);
    sum += e[i] * e[i];
  }
  // With two samples the limit is 0, so the older one is dropped unless the model meets it
  // exactly. Sample 0, the newest, stays, so the second fit has at least one sample.
  const double sigma = n == 2 ? 0.0 : std::sqrt(sum / n);
  for (int i = 1; i < n; ++i)
    if (std::fabs(e[i]) > sigma)
      left_out[i] = 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Records

void rc_alloc_quadratic(RcModelState **prc) {
  // Zeroed memory is the starting state, so only the fields that need another value are set below.
  RcModelState *p = static_cast<RcModelState *>(std::calloc(1, sizeof(RcModelState)));
  if (p == nullptr)
    report_alloc_failure("init_global_buffers: (*prc)");
  // Two equal nonzero MADs make the first window ratio 1.
  p->mad_pred = 1.0;
  p->prev_frame_mad = 1.0;
  // No upper limit on targets until rc_model_after_bits or the GOP plan computes real bounds.
  p->upper_bound1 = INT_MAX;
  p->upper_bound2 = INT_MAX;
  p->model_qp = p->frame_mean_qp = p->field_qp = p->frame_qp = p->gop_qp = input->QPISlice;
  // One count serves all records, and copy_mad_array relies on it, so records that are cloned into
  // each other must be allocated with the same picture and unit size. 99 macroblocks in units of
  // 11 give 9 entries.
  mad_units = static_cast<size_t>(imax(img->FrameSizeInMbs, 1) / basic_unit_mbs());
  if (mad_units == 0)
    mad_units = 1; // a unit larger than the picture is cut to the picture
  p->BUPFMAD = alloc_mad_array("rc_alloc_quadratic: lprc->BUPFMAD");
  p->BUCFMAD = alloc_mad_array("rc_alloc_quadratic: lprc->BUCFMAD");
  p->FCBUCFMAD = alloc_mad_array("rc_alloc_quadratic: lprc->FCBUCFMAD");
  p->FCBUPFMAD = alloc_mad_array("rc_alloc_quadratic: lprc->FCBUPFMAD");
  *prc = p;
}

void rc_release_quadratic(RcModelState **prc) {
  // An already released or never allocated record is skipped; the pointer is cleared at the end so
  // a repeated call stops here.
  if (*prc == nullptr)
    return;
  std::free((*prc)->BUPFMAD);
  std::free((*prc)->BUCFMAD);
  std::free((*prc)->FCBUCFMAD);
  std::free((*prc)->FCBUPFMAD);
  std::free(*prc);
  *prc = nullptr;
}

void rc_clone_quadratic(RcModelState *dst, const RcModelState *src) {
  // The structure assignment overwrites the pointers too, so the target's own arrays are
  // remembered and put back. Without that both records would share the source's arrays and release
  // would free them twice. The target must have been allocated beforehand.
  double *a = dst->BUPFMAD, *b = dst->BUCFMAD, *c = dst->FCBUCFMAD, *d = dst->FCBUPFMAD;
  *dst = *src;
  dst->BUPFMAD = a;
  dst->BUCFMAD = b;
  dst->FCBUCFMAD = c;
  dst->FCBUPFMAD = d;
  copy_mad_array(a, src->BUPFMAD);
  copy_mad_array(b, src->BUCFMAD);
  copy_mad_array(c, src->FCBUCFMAD);
  copy_mad_array(d, src->FCBUPFMAD);
}

// ---------------------------------------------------------------------------------------------------
// Sequence and GOP

void setup_rc_sequence() {
  if (!rc_active())
    return;
  setup_rc_model_sequence();
}

// Binds the hooks, clears the counters and seeds the model for a run. It must come before the
// first GOP plan, which takes InitialQP, the rates and the GOP count of 0 from here.
void setup_rc_model_sequence() {
  RcModelState *p = rc_model;
  RcCommonState *g = rc_common;
  switch (input->RCUpdateMode) {
  case 1:
    rc_qp_fn = rc_qp_rule_mode1;
    break;
  case 2:
    rc_qp_fn = rc_qp_rule_mode2;
    break;
  case 3:
    rc_qp_fn = rc_qp_rule_mode3;
    break;
  default:
    rc_qp_fn = rc_qp_rule_mode0;
    break;
  }
  rc_picture_start_fn = plan_rc_model_picture;
  rc_picture_end_fn = rc_model_after_picture;
  rc_bits_update_fn = rc_model_after_bits;

  p->bit_rate = static_cast<float>(input->Bitrate);
  // Rate of all coded pictures, B pictures included: with 2 B pictures, a FrameRate of 30 and a
  // FrameSkip of 2 it is 3 * 30 / 3 = 30.
  p->frame_rate = static_cast<float>((input->NumberBFrames + 1) * input->FrameRate / (input->FrameSkip + 1));
  // Equal rates mark a variable channel whose raise is still to come; the picture plan tests for
  // that.
  p->prev_bit_rate = p->bit_rate;

  const int mbs = img->FrameSizeInMbs;
  // Written back to the configuration, because other places compare BasicUnit with the picture
  // size to recognise whole-picture control.
  if (mbs < input->BasicUnit)
    input->BasicUnit = mbs;
  p->units_per_picture = input->BasicUnit < mbs ? mbs / basic_unit_mbs() : 1;

  g->rc_buffer_fullness = 0;
  p->initial_buffer_level = 0.0;
  p->mad_window_size = p->rd_window_size = 0;
  g->rc_coded_b = 0;
  p->coded_p_count = 0;
  g->rc_gop_count = 0;
  g->rc_remaining_bits = 0;
  p->prev_header_bits = p->unit_header_avg = p->prev_unit_header_avg = 0;
  g->rc_field_pair = 0;

  // gamma weighs the buffer's deviation from its target level, and beta weighs the share of the
  // remaining bits against the buffer's view. With B pictures the plan leans on the remaining
  // bits.
  if (input->NumberBFrames <= 0) {
    p->gamma = 0.5;
    p->beta = 0.5;
  } else {
    p->gamma = 0.25;
    p->beta = 0.9;
  }
  // A quadratic term of 0 makes solve_qstep use its linear form until a fit exists, and a slope of
  // 1 with offset 0 predicts an unchanged MAD.
  p->last_p_x1 = p->bit_rate;
  p->last_p_x2 = 0.0;
  p->last_p_c1 = 1.0;
  p->last_p_c2 = 0.0;
  for (int i = 0; i < RC_MODEL_HISTORY; ++i)
    p->mad_history[i] = p->qstep_history[i] = p->rate_history[i] = 0.0;

  p->max_qp_change = input->RCMaxQPChange;
  // Largest QP step from one unit to the next: 2 when the picture has fewer than 9 units,
  // otherwise 1.
  p->ddquant = p->units_per_picture < 9 ? 2 : 1;
  p->mbs_per_row = img->PicWidthInMbs;

  // An InitialQP of 0 asks for a choice from the bits per luma sample. For 352x288 at 30 pictures
  // per second and 1000000 bit/s that is about 0.33, between 0.2 and 0.6, so the QP is 25.
  if (input->InitialQP == 0) {
    const double samples = static_cast<double>(p->frame_rate) * img->luma_width * img->luma_height;
    const double bpp = samples > 0.0 ? p->bit_rate / samples : 0.0;
    double l1, l2, l3;
    if (img->luma_width == 176) {
      l1 = 0.1, l2 = 0.3, l3 = 0.6;
    } else if (img->luma_width == 352) {
      l1 = 0.2, l2 = 0.6, l3 = 1.2;
    } else {
      l1 = 0.6, l2 = 1.4, l3 = 2.4;
    }
    if (bpp <= l1)
      input->InitialQP = 35;
    else if (bpp <= l2)
      input->InitialQP = 25;
    else if (bpp <= l3)
      input->InitialQP = 20;
    else
      input->InitialQP = 10;
  }
}

int anchors_until_next_intra() {
  const int F = input->FramesToBeEncoded, e = img->anchor_count;
  const int intra = input->IntraPeriod, idr = input->IDRPeriod;
  const bool idr_rule = idr > 0 && (input->AdaptiveIDRPeriod == 0 || input->AdaptiveIDRPeriod == 1);
  auto idr_base = [&](int last_idr, int last_intra) {
    return input->AdaptiveIDRPeriod == 1 ? imax(last_idr, last_intra) : last_idr;
  };
  // This I picture is an IDR picture when it starts the run or its IDR period is due.
  const bool idr_now =
      e == 0 || (idr_rule && (e - idr_base(img->last_idr_number, img->last_intra_number)) % idr == 0);
  const int last_idr = idr_now ? e : img->last_idr_number;
  for (int k = e + 1; k < F; ++k) {
    if (intra > 0 && (k - e) % intra == 0)
      return k - e;
    if (idr_rule && (k - idr_base(last_idr, e)) % idr == 0)
      return k - e;
  }
  return imax(F - e, 1);
}

void plan_rc_gop() {
  if (!rc_active())
    return;
  const int F = input->FramesToBeEncoded, B = input->NumberBFrames;
  const int e = img->anchor_count;
  int np, nb;
  if (input->RCUpdateMode == 0 || input->RCUpdateMode == 2) {
    // The GOP runs to the next I picture: its anchors, each with the B pictures coded after it (none
    // before the first picture of the run).
    const int anchors = anchors_until_next_intra();
    const int f = e ? anchors * (B + 1) : anchors * (B + 1) - B;
    np = e ? (f - 1) / (B + 1) : (f - 2) / (B + 1) + 1;
    nb = f - np - 1;
  } else {
    // Modes 1 and 3 plan the whole run as one GOP at the first anchor, so later calls change
    // nothing.
    if (e != 0)
      return;
    np = F - 1;
    nb = B * np;
  }
  open_rc_model_gop(np, nb);
}

void open_rc_model_gop(int np, int nb) {
  RcModelState *p = rc_model;
  RcCommonState *g = rc_common;
  if (input->RCUpdateMode == 3) {
    const int B = input->NumberBFrames;
    if (input->HierarchicalCoding == 3) {
      std::fprintf(stderr, "\n RCUpdateMode=3 and HierarchicalCoding == 3 are currently not supported");
      std::exit(1);
    }
    int per_level[RC_MAX_TEMPORAL_LEVELS] = {0, 0, 0, 0, 0};
    int levels = 0;
    if (B == 0) {
      input->RCBSliceBitRatio0 = input->RCBSliceBitRatio1 = input->RCBSliceBitRatio2 = 0.0;
      input->RCBSliceBitRatio3 = input->RCBSliceBitRatio4 = 0.0;
    } else if (input->HierarchicalCoding == 0) {
      levels = 1;
      per_level[0] = B;
    } else if (input->HierarchicalCoding == 1) {
      levels = 2;
      per_level[0] = B / 2;
      per_level[1] = B - B / 2;
    } else {
      // This structure needs B + 1 to be a power of two. For 7 B pictures the loop halves 8 three
      // times, giving 3 levels with 1, 2 and 4 pictures.
      int sum = B + 1;
      while (sum > 1 && (sum & 1) == 0) {
        sum >>= 1;
        ++levels;
      }
      if (sum != 1)
        rc_assert_failed("sum == 1", __LINE__, __func__);
      if (!(levels >= 1 && levels <= RC_MAX_TEMPORAL_LEVELS))
        rc_assert_failed("levels >= 1 && levels <= RC_MAX_TEMPORAL_LEVELS", __LINE__, __func__);
      for (int i = 0; i < levels; ++i)
        per_level[i] = 1 << i;
    }
    g->rc_levels = levels;
    const double ratio[RC_MAX_TEMPORAL_LEVELS] = {input->RCBSliceBitRatio0, input->RCBSliceBitRatio1,
                                                  input->RCBSliceBitRatio2, input->RCBSliceBitRatio3,
                                                  input->RCBSliceBitRatio4};
    for (int i = 0; i < RC_MAX_TEMPORAL_LEVELS; ++i)
      g->rc_b_count[i] = i < levels ? sat_int(static_cast<int64_t>(np) * per_level[i]) : 0;
    // I pictures come every IntraPeriod anchors, or with the IDR period when IntraPeriod is 0: both give
    // the I pictures their share of the GOP (without one a later IDR picture would get a target of 0).
    const int i_period = input->IntraPeriod != 0                                   ? input->IntraPeriod
                         : (input->IDRPeriod > 0 && input->AdaptiveIDRPeriod != 2) ? input->IDRPeriod
                                                                                   : 0;
    const int intra = i_period == 0 ? 1 : i_period;
    const double gop_bits = input->Bitrate / input->FrameRate * (static_cast<double>(intra) * (B + 1));
    float w = 1.0f;
    for (int i = 0; i < levels; ++i)
      w += static_cast<float>(per_level[i] * ratio[i]);
    if (i_period >= 1)
      w = static_cast<float>(i_period * w + input->RCISliceBitRatio - 1);
    // A weight of zero leaves nothing to share out.
    g->rc_p_target = w > 0.0f ? round_half(gop_bits / w) : 0;
    g->rc_i_target = i_period ? sat_int(g->rc_p_target * input->RCISliceBitRatio + 0.5) : 0;
    for (int i = 0; i < RC_MAX_TEMPORAL_LEVELS; ++i)
      g->rc_b_target[i] = round_half(g->rc_p_target * ratio[i]);
    g->rc_i_left = i_period ? (input->FramesToBeEncoded - 1) / i_period : 0;
    g->rc_p_left = input->FramesToBeEncoded - g->rc_i_left - 1;
  }

  // Both bounds start from what earlier GOPs left over, so they must be computed before this GOP's
  // bits are added to rc_remaining_bits.
  const double r = static_cast<double>(g->rc_remaining_bits);
  p->lower_bound = sat_int64(r + p->bit_rate / p->frame_rate);
  p->upper_bound1 = sat_int64(r + 2.048 * p->bit_rate);
  g->rc_remaining_bits += sat_int64(std::floor((np + nb + 1.0) * p->bit_rate / p->frame_rate + 0.5));

  p->p_left = np;
  p->b_left = nb;
  p->overdue = 0;
  p->p_in_gop = np;
  // While this is 1, the end of a field-pair P picture only clears it, and the next end counts the
  // picture; so two fields count as one P picture.
  g->rc_no_field_units =
      (input->PicInterlace == 0 && input->MbInterlace != 0 && input->BasicUnit == img->FrameSizeInMbs) ? 0
                                                                                                       : 1;
  g->rc_gop_count++;

  if (g->rc_gop_count == 1) {
    p->gop_qp = input->InitialQP;
    p->p_qp_prev1 = input->InitialQP - 1;
    p->model_qp = p->field_qp = p->frame_qp = input->InitialQP;
  } else {
    // The last P picture's QP was held back until its frame or field choice was known, so it joins
    // the sum here, before the mean is taken.
    if (interlace()) {
      const int q = alt_qp(p);
      p->p_qp_sum += q;
      p->last_p_frame_qp = q;
    }
    int qp;
    if (p->p_count_gop > 0) {
      // Mean P QP of the last GOP, lowered by up to 2 for long GOPs. A sum of 270 over 9 pictures
      // and a GOP of 30 pictures give 30 - 2 = 28. If the last P picture had 29, 28 exceeds 27 and
      // it drops to 27. The result then stays within 2 of the previous GOP's QP.
      qp = static_cast<int>(static_cast<double>(p->p_qp_sum) / p->p_count_gop + 0.5) -
           imin(static_cast<int>((np + nb + 1) / 15.0 + 0.5), 2);
      if (qp > p->last_p_frame_qp - 2)
        qp--;
    } else {
      qp = p->last_gop_qp; // a GOP without P pictures keeps the previous GOP's QP
    }
    qp = iclip3(p->last_gop_qp - 2, p->last_gop_qp + 2, qp);
    qp = clip_type_qp(iclip3(img->rc_qp_min, img->rc_qp_max, qp));
    p->p_qp_prev2 = p->p_qp_prev1;
    p->p_qp_prev1 = qp - 1;
    p->gop_qp = p->last_qp = qp;
  }
  p->last_gop_qp = p->frame_mean_qp = p->gop_qp;
  // Cleared only now, since the QP above was computed from the previous GOP's sum and count.
  p->p_qp_sum = p->p_count_gop = p->coded_b_count = 0;
}

// ---------------------------------------------------------------------------------------------------
// Pictures

void prepare_rc_picture() {
  if (!rc_active())
    return;
  img->rc_basic_unit_mbs = input->BasicUnit;
  // With macroblock-level interlace the unit is doubled for P pictures. This has to happen before
  // planning, which derives the number of units from it.
  if (input->MbInterlace && input->BasicUnit < img->FrameSizeInMbs && p_like())
    img->rc_basic_unit_mbs = 2 * input->BasicUnit;
  // The copies are taken before the plan and the rule, both of which change the state; otherwise a
  // variant would start from a picture already accounted for.
  if (input->RDPictureDecision && rc_model_rdpic != nullptr) {
    rc_clone_quadratic(rc_model_rdpic, rc_model);
    rc_clone_generic(rc_common_rdpic, rc_common);
  }
  // The plan comes first, because the rule reads the target and the number of units left that it
  // sets.
  plan_rc_model_picture(1, 0, 1, 1.0f);
  if (frame_mbs_only())
    rc_common->rc_top_field = 0;
  img->current_qp = rc_qp_fn(rc_model, 0);
  candidate0_qp = img->current_qp;
}

void prepare_rc_top_field() {
  if (!rc_active())
    return;
  img->rc_basic_unit_mbs = input->BasicUnit;
  rc_common->rc_top_field = 1;
  // A fresh target is computed only when every picture is coded as fields. Otherwise the fields
  // share the target that the frame coding of the same picture left in pair_target_bits.
  plan_rc_model_picture(0, 1, input->PicInterlace == 1, 1.0f);
  img->current_qp = rc_qp_fn(rc_model, 1);
}

void prepare_rc_bottom_field(int top_field_bits) {
  if (!rc_active())
    return;
  // Stored before planning, as the plan subtracts it from the pair's target to get the bottom
  // field's share.
  rc_model->top_field_bits = top_field_bits;
  rc_common->rc_top_field = 0;
  plan_rc_model_picture(0, 0, 0, 1.0f);
  img->current_qp = rc_qp_fn(rc_model, 0);
}

void prepare_rc_frame_rdpic(float scale, int qp_step) {
  if (!rc_active())
    return;
  // Go back to the state before the first coding, so the variants do not build on each other's
  // target, history or unit counts.
  if (rc_model_rdpic != nullptr) {
    rc_clone_quadratic(rc_model, rc_model_rdpic);
    rc_clone_generic(rc_common, rc_common_rdpic);
  }
  plan_rc_model_picture(1, 0, 1, scale);
  variant_qp = candidate0_qp + qp_step;
  img->current_qp = rc_qp_fn(rc_model, 0);
  // Some paths through a rule return without clipping a QP; clearing the override keeps it from
  // leaking into a later picture.
  variant_qp = kNoVariantQp;
}

// Sets the target, the buffer level aimed at and the unit counters. frame and top say what is
// about to be coded, with both 0 for a bottom field, and compute asks for new averages and a new
// target. scale multiplies the target and is used by the RD variants.
void plan_rc_model_picture(int frame, int top, int compute, float scale) {
  if (!rc_active())
    return;
  RcModelState *p = rc_model;
  RcCommonState *g = rc_common;
  const int mbs = img->FrameSizeInMbs;
  const int unit_mbs = input->MbInterlace ? img->rc_basic_unit_mbs : input->BasicUnit;
  p->units_per_picture = mbs / imax(unit_mbs, 1);
  // assign_mb_qp_rc finds unit boundaries from this count, so it restarts with each frame or
  // field.
  img->coded_mb_count = 0;

  // A variable channel raises the rate once, at the first planning call after the 58th P picture (the
  // count stands over B pictures, fields and variants), and the pictures left get their share of the
  // added bits at that moment only.
  if (input->ChannelType == 1) {
    // Raising the rate makes it differ from prev_bit_rate, so further calls at count 58 skip this.
    // Going from 1000000 to 1500000 bit/s with 60 pictures left at 30 per second adds 1000000
    // bits.
    if (p->coded_p_count == 58 && p->bit_rate == p->prev_bit_rate) {
      p->bit_rate *= 1.5f;
      g->rc_remaining_bits += sat_int64(
          std::floor((p->p_left + p->b_left) * (p->bit_rate - p->prev_bit_rate) / p->frame_rate + 0.5));
    } else if (p->coded_p_count == 59) {
      p->prev_bit_rate = p->bit_rate;
    }
  }

  const int B = input->NumberBFrames;
  if ((frame || top) && compute) {
    if (p_like()) {
      double &level = p->target_buffer_level;
      const double fullness = static_cast<double>(g->rc_buffer_fullness);
      if (!basic_unit_mode() || g->rc_gop_count == 1) {
        // The unit MADs of the last P picture become the reference for this one. They must be
        // moved before coding starts to overwrite them; fields keep a separate pair of arrays.
        if (basic_unit_mode() && p->coded_p_count > 0) {
          if (interlace() && g->rc_field_pair == 1)
            copy_mad_array(p->FCBUPFMAD, p->FCBUCFMAD);
          else
            copy_mad_array(p->BUPFMAD, p->BUCFMAD);
        }
        // After the first P picture the level aimed at starts from the real fullness and falls
        // evenly to the initial level over the P pictures left. A fullness of 90000, an initial
        // level of 0 and 10 P pictures give steps of 10000, so the next level is 80000.
        if (p->p_count_gop == 1) {
          level = fullness;
          p->level_step = p->p_in_gop > 1 ? (fullness - p->initial_buffer_level) / (p->p_in_gop - 1) : 0.0;
          level -= p->level_step;
        } else if (p->p_count_gop > 1) {
          level -= p->level_step;
        }
      } else {
        if (p->coded_p_count > 0) {
          if (interlace() && g->rc_field_pair == 1)
            copy_mad_array(p->FCBUPFMAD, p->FCBUCFMAD);
          else
            copy_mad_array(p->BUPFMAD, p->BUCFMAD);
        }
        // In later GOPs of basic-unit mode the descent already starts at the first P picture, so
        // it is divided over all P pictures of the GOP.
        if (p->p_count_gop == 0) {
          level = fullness;
          p->level_step = p->p_in_gop > 0 ? (fullness - p->initial_buffer_level) / p->p_in_gop : 0.0;
          level -= p->level_step;
        } else {
          level -= p->level_step;
        }
      }
      // Running mean of P complexity. Up to 7 pictures the newest value weighs (n - 1) / n, for
      // example three quarters at n = 4; from 8 on it weighs one eighth.
      const int n = p->coded_p_count;
      if (n == 1)
        p->avg_p_complexity = p->p_complexity;
      else if (n > 1 && n < 8)
        p->avg_p_complexity = (p->avg_p_complexity + p->p_complexity * (n - 1)) / n;
      else if (n >= 8)
        p->avg_p_complexity = (7 * p->avg_p_complexity + p->p_complexity) * 0.125;
      // Lets the level rise after a P picture that costs more than the B pictures. With 2 B
      // pictures of half its complexity it rises by 3 / 2 - 1, half an average picture; with equal
      // complexities it does not move.
      if (B > 0) {
        const double den = (p->avg_p_complexity + B * p->avg_b_complexity) * p->frame_rate;
        if (den != 0.0) // no complexity measured yet: the level stays
          level += (B + 1) * p->avg_p_complexity * p->bit_rate / den - p->bit_rate / p->frame_rate;
      }
    } else if (img->slice_type == B_SLICE) {
      const int m = g->rc_coded_b;
      if (p->coded_p_count == 1 && m == 1) {
        p->avg_p_complexity = p->p_complexity;
        p->avg_b_complexity = p->b_complexity;
      } else if (m > 1 && m < 8) {
        p->avg_b_complexity = (p->avg_b_complexity + p->b_complexity * (m - 1)) / m;
      } else if (m >= 8) {
        p->avg_b_complexity = (7 * p->avg_b_complexity + p->b_complexity) * 0.125;
      }
    }

    const bool mode13 = input->RCUpdateMode == 1 || input->RCUpdateMode == 3;
    if (is_p_type() || (mode13 && img->anchor_count != 0)) {
      // Without a coded P picture to go by, the earlier target is kept and only scaled and limited
      // below.
      bool fresh;
      if (basic_unit_mode() && input->RCUpdateMode != 3)
        fresh = g->rc_gop_count > 1 || (g->rc_gop_count == 1 && p->coded_p_count > 0);
      else
        fresh = p->coded_p_count > 0;
      if (fresh) {
        const double r = static_cast<double>(g->rc_remaining_bits);
        int t;
        if (input->RCUpdateMode != 3) {
          const double den = p->p_left * p->p_complexity + p->b_left * p->b_complexity;
          // Without complexities the remaining bits are shared equally among the pictures left.
          const double tr = den > 0.0 ? std::floor(r * p->p_complexity / den + 0.5)
                                      : std::floor(r / imax(p->p_left + p->b_left, 1) + 0.5);
          // The buffer's view of the target: an average picture's bits less gamma times the
          // fullness above the level aimed at, never below 0.
          const double tb =
              imax(0.0, std::floor(p->bit_rate / p->frame_rate -
                                   (g->rc_buffer_fullness - p->target_buffer_level) * p->gamma + 0.5));
          // With beta 0.5, a share of 50000 and a buffer view of 30000 give 40000; with beta 0.9
          // they give 48000.
          t = round_half(p->beta * (tr - tb) + tb);
        } else {
          int k;
          if (img->slice_type == B_SLICE)
            k = g->rc_b_target[b_level_index()];
          else if (img->slice_type == I_SLICE)
            k = g->rc_i_target;
          else
            k = g->rc_p_target;
          // d is what the pictures still to come would cost at their nominal targets, and t scales
          // this picture's nominal target by the bits really left over d. With 540000 bits left
          // for a nominal 600000, a target of 26087 becomes 23478.
          double d = static_cast<double>(g->rc_i_left) * g->rc_i_target +
                     static_cast<double>(g->rc_p_left) * g->rc_p_target;
          for (int i = 0; i < g->rc_levels; ++i)
            d += static_cast<double>(g->rc_b_count[i]) * g->rc_b_target[i];
          // Nothing left to plan for: the picture takes its nominal share.
          t = d > 0.0 ? round_half(r * static_cast<double>(static_cast<float>(k)) / d) : k;
          if (img->slice_type == B_SLICE && input->RCBoverPRatio > 0)
            t = round_half(t / input->RCBoverPRatio);
          else if (img->slice_type == I_SLICE && input->RCIoverPRatio > 0)
            t = round_half(t / (4 * input->RCIoverPRatio));
        }
        p->target_bits = t;
      }
      p->target_bits = sat_int(p->target_bits * static_cast<double>(scale));
      if (is_p_type() || input->RCUpdateMode != 3)
        p->target_bits =
            sat_int(imin<int64_t>(imax<int64_t>(p->target_bits, p->lower_bound), p->upper_bound2));
      // Keeps the whole picture's target, because target_bits is overwritten when the picture is
      // split into fields.
      if (top || (frame && interlace()))
        p->pair_target_bits = p->target_bits;
    }
  }

  // Not done for a bottom field: its header and texture bits and its unit QPs add to those of the
  // top field, so the pair closes as one picture.
  if (frame || top) {
    g->rc_header_bits = g->rc_texture_bits = 0;
    if (basic_unit_mode()) {
      p->unit_qp_sum = 0;
      g->rc_unit_header_bits = g->rc_unit_texture_bits = 0;
      g->rc_unit_sad = 0;
      p->units_left = g->rc_field_pair == 1 ? p->units_per_picture / 2 : p->units_per_picture;
    }
  }

  if (p_like() && basic_unit_mode() && g->rc_field_pair == 1) {
    if (top) {
      p->top_field_bits = 0;
      // The top field gets 60 percent and the bottom field whatever is really left. Of 10000 bits
      // the top gets 6000; if it spends 7000, the bottom gets 3000.
      p->target_bits = sat_int(0.6 * p->pair_target_bits);
    } else {
      p->target_bits = sat_int(static_cast<int64_t>(p->pair_target_bits) - p->top_field_bits);
      g->rc_unit_header_bits = g->rc_unit_texture_bits = 0;
      g->rc_unit_sad = 0;
      p->units_left = p->units_per_picture / 2;
    }
  }
}

// Complexity is bits times QP, with the mean unit QP for P pictures in basic-unit mode: a QP sum
// of 600 over 20 units and 8000 bits give 240000. The first of two fields gives 0, because the
// pair is counted at its second end.
int picture_complexity(int p_flag, int bits) {
  const RcModelState *p = rc_model;
  const RcCommonState *g = rc_common;
  if (basic_unit_mode() && p_flag) {
    if (g->rc_no_field_units && g->rc_field_pair)
      return 0;
    return round_half(static_cast<double>(p->unit_qp_sum) / units() * bits);
  }
  if (basic_unit_mode() && img->slice_type != B_SLICE)
    return 0;
  return round_half(static_cast<double>(bits) * p->model_qp);
}

// p_count_gop restarts with each GOP and tells the rules whether a P picture is the GOP's first,
// while coded_p_count runs on through the sequence and sets averaging weights and window lengths.
void note_coded_p_picture(int complexity) {
  RcModelState *p = rc_model;
  p->p_left--;
  p->p_complexity = complexity;
  p->coded_p_count++;
  p->p_count_gop++;
}

void note_coded_b_picture(int complexity) {
  RcModelState *p = rc_model;
  p->b_left--;
  p->coded_b_count++;
  p->b_complexity = complexity / 1.3636;
  // Runs on through the sequence, unlike coded_b_count, which restarts with each GOP and gives the
  // position within a run of B pictures.
  rc_common->rc_coded_b++;
}

// Works on rc_model whatever record is passed. It updates complexities and the counts of pictures
// left; buffer and models follow in rc_model_after_bits, whose fit relies on the P count raised
// here.
void rc_model_after_picture(RcModelState *, int bits) {
  if (!rc_active())
    return;
  RcCommonState *g = rc_common;
  const bool is_b = img->slice_type == B_SLICE;
  const bool is_p = is_p_type();
  switch (input->RCUpdateMode) {
  case 1:
    if (img->anchor_count == 0)
      break;
    if (g->rc_no_field_units && g->rc_field_pair)
      g->rc_no_field_units = 0;
    else
      note_coded_p_picture(picture_complexity(1, bits));
    break;
  case 3:
    if (img->slice_type == I_SLICE && img->anchor_count != 0 && g->rc_i_left > 0)
      g->rc_i_left--;
    [[fallthrough]];
  default:
    if (is_b) {
      note_coded_b_picture(picture_complexity(0, bits));
      if (input->RCUpdateMode == 3 && g->rc_b_count[b_level_index()] > 0)
        g->rc_b_count[b_level_index()]--;
    } else if (is_p) {
      if (g->rc_no_field_units == 0 || g->rc_field_pair == 0) {
        note_coded_p_picture(picture_complexity(1, bits));
        if (input->RCUpdateMode == 3 && g->rc_p_left > 0)
          g->rc_p_left--;
      } else {
        g->rc_no_field_units = 0;
      }
    }
    break;
  }
}

void rc_model_after_bits(int bits) {
  if (!rc_active())
    return;
  RcModelState *p = rc_model;
  RcCommonState *g = rc_common;
  g->rc_remaining_bits -= bits;
  // Bits above an average picture's share. At 1200000 bit/s and 30 pictures per second the share
  // is 40000, so a picture of 55000 bits raises the fullness by 15000 and lowers both bounds by
  // 15000.
  const int64_t d = bits - sat_int64(std::floor(p->bit_rate / p->frame_rate + 0.5));
  g->rc_buffer_fullness += d;
  p->upper_bound1 -= d;
  p->lower_bound -= d;
  p->upper_bound2 = sat_int64(static_cast<double>(p->upper_bound1) * static_cast<double>(0.9f));
  const bool continues = is_p_type() || (input->RCUpdateMode == 1 && img->anchor_frame_no != 0);
  if (!continues)
    return;
  refresh_rd_model(p);
  if (input->RCUpdateMode == 3)
    p->prev_whole_mad = average_frame_mad();
}

// ---------------------------------------------------------------------------------------------------
// Model fitting

void estimate_rd_model(RcModelState *p, int n, const int *left_out) {
  // Least squares on rate times step = x1 + x2 / step. The samples (step 10, rate 1.2) and (step
  // 20, rate 0.55) give products 12 and 11 at 0.1 and 0.05, hence x2 = 20 and x1 = 10.
  p->x1 = p->x2 = 0.0;
  int c = 0, last = -1;
  for (int i = 0; i < n; ++i)
    if (!left_out[i]) {
      ++c;
      last = i;
    }
  if (c == 0)
    return;
  // When the steps are all the same no slope can be found, so x1 becomes the mean of rate times
  // step and x2 is 0. A determinant close to zero is treated alike.
  bool same = true;
  for (int i = 0; i < n; ++i)
    if (!left_out[i] && p->qstep_window[i] != p->qstep_window[last])
      same = false;
  double su = 0, suu = 0, sy = 0, syq = 0;
  for (int i = 0; i < n; ++i) {
    if (left_out[i])
      continue;
    const double q = p->qstep_window[i], y = p->rate_window[i];
    su += 1.0 / q;
    suu += 1.0 / (q * q);
    sy += y;
    syq += y * q;
  }
  if (!same) {
    const double det = c * suu - su * su;
    if (std::fabs(det) > 1e-6) {
      p->x1 = (syq * suu - sy * su) / det;
      p->x2 = (c * sy - syq * su) / det;
    } else {
      p->x1 = syq / c;
      p->x2 = 0.0;
    }
  } else {
    p->x1 = syq / c;
    p->x2 = 0.0;
  }
  // Only P fits are saved. The rules reload these copies before using the model.
  if (p_like()) {
    p->last_p_x1 = p->x1;
    p->last_p_x2 = p->x2;
  }
}

// Least squares line from the reference MAD to the current one, with c1 the slope and c2 the
// offset. If the current MADs are all equal, the slope is a mean ratio and the offset 0.
void estimate_mad_model(RcModelState *p, int n, const int *left_out) {
  p->c1 = p->c2 = 0.0;
  int c = 0, last = -1;
  for (int i = 0; i < n; ++i)
    if (!left_out[i]) {
      ++c;
      last = i;
    }
  if (c == 0)
    return;
  bool same = true;
  for (int i = 0; i < n; ++i)
    if (!left_out[i] && p->mad_window[i] != p->mad_window[last])
      same = false;
  if (!same) {
    double sx = 0, sxx = 0, sy = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
      if (left_out[i])
        continue;
      const double x = p->ref_mad_window[i], y = p->mad_window[i];
      sx += x;
      sxx += x * x;
      sy += y;
      sxy += x * y;
    }
    const double det = c * sxx - sx * sx;
    if (std::fabs(det) > 1e-6) {
      p->c2 = (sy * sxx - sx * sxy) / det;
      p->c1 = (c * sxy - sy * sx) / det;
    } else if (sx != 0.0) {
      p->c1 = sy / sx;
      p->c2 = 0.0;
    } else {
      p->c1 = 1.0; // no reference MAD to scale: predict the MAD unchanged
      p->c2 = 0.0;
    }
  } else {
    // Mean ratio over the samples with a reference MAD; none at all keeps the MAD unchanged.
    double sum = 0.0;
    int used = 0;
    for (int i = 0; i < n; ++i)
      if (!left_out[i] && p->ref_mad_window[i] != 0.0) {
        sum += p->mad_window[i] / p->ref_mad_window[i];
        ++used;
      }
    p->c1 = used > 0 ? sum / used : 1.0;
    p->c2 = 0.0;
  }
  if (p_like()) {
    p->last_p_c1 = p->c1;
    p->last_p_c2 = p->c2;
  }
}

// Adds the newest sample and refits both models. Called after a whole picture and, in basic-unit
// mode, after each unit but the last; it reads the QP and bits of what was just coded, so it must
// run before the rule sets the next QP.
void refresh_rd_model(RcModelState *p) {
  if (!rc_active() || !p_like())
    return;
  RcCommonState *g = rc_common;
  int k;
  int texture;
  if (!basic_unit_mode()) {
    p->mad_pred = average_frame_mad();
    k = p->coded_p_count;
    texture = g->rc_texture_bits;
  } else {
    // Mean absolute difference per luma sample, with 256 samples to a macroblock. A sum of 112640
    // over 11 macroblocks gives 440 / 11 = 40. The division is done in integers, so the fraction
    // is lost.
    p->mad_pred = static_cast<double>((g->rc_unit_sad >> 8) / imax(img->rc_basic_unit_mbs, 1));
    g->rc_unit_sad = 0;
    const int u = units();
    // Units already given a QP in this picture, including the one just coded, so its index is d -
    // 1.
    const int d = u - p->units_left;
    p->coded_units = d;
    if (d > 0) {
      // Running mean of header bits per unit: a mean of 100 over three units and a fourth of 140
      // give 110. The estimate then mixes this mean with the previous picture's, weighted by units
      // done and units left.
      p->unit_header_avg =
          sat_int((static_cast<double>(d - 1) * p->unit_header_avg + g->rc_unit_header_bits) / d + 0.5);
      if (p->prev_unit_header_avg != 0)
        p->unit_header_est = sat_int((static_cast<double>(p->units_left) * p->prev_unit_header_avg +
                                      static_cast<double>(d) * p->unit_header_avg) /
                                         u +
                                     0.5);
      else
        p->unit_header_est = p->unit_header_avg;
      double *cur = (interlace() && g->rc_field_pair == 1) ? p->FCBUCFMAD : p->BUCFMAD;
      unit_mad_entry(cur, d - 1) = p->mad_pred;
    }
    // Number of samples seen so far. When no units are left the P count already includes this
    // picture, so one is taken off: two finished pictures of 9 units and 4 more units give 22.
    k = (p->coded_p_count - (p->units_left == 0 ? 1 : 0)) * u + p->coded_units;
    texture = g->rc_unit_texture_bits;
  }
  p->prev_header_bits = g->rc_header_bits;

  for (int i = kWindow - 1; i > 0; --i) {
    p->qstep_history[i] = p->qstep_history[i - 1];
    p->qstep_window[i] = p->qstep_history[i];
    p->rate_history[i] = p->rate_history[i - 1];
    p->rate_window[i] = p->rate_history[i];
  }
  p->qstep_history[0] = p->qstep_window[0] = qstep_of_qp(p->model_qp);
  // The rate is stored per unit of MAD, so pictures of different content can share one fit. The
  // divisor has a minimum because the MAD of a still area can be 0.
  p->rate_history[0] = p->rate_window[0] = texture / imax(p->mad_pred, kMinMadDivisor);

  p->x1 = p->last_p_x1;
  p->x2 = p->last_p_x2;

  // The shortest of four limits: the MAD ratio, the samples seen, one more than last time, and 20.
  // A ratio length of 14 with 30 samples and a last window of 5 gives 6, so the window recovers
  // slowly after a scene change.
  int n = imax(window_from_mad_ratio(p), 1);
  n = imin(n, k);
  n = imin(n, p->rd_window_size + 1);
  n = imin(n, kWindow);
  p->rd_window_size = n;
  if (n >= 1) {
    // Fit, drop the outliers measured against that fit, then fit again without them.
    int left_out[kWindow] = {};
    estimate_rd_model(p, n, left_out);
    reject_outliers(p, n, left_out, rd_error);
    estimate_rd_model(p, n, left_out);
  }

  // The MAD line needs a sample together with an earlier one, so the first sample is only stored
  // as the next reference.
  if (k < 2)
    p->mad_history[0] = p->mad_pred;
  else
    refresh_mad_model(p);
}

void refresh_mad_model(RcModelState *p) {
  if (p->coded_p_count <= 0)
    return;
  RcCommonState *g = rc_common;
  int k = p->coded_p_count;
  if (basic_unit_mode())
    k = p->coded_p_count * units() + p->coded_units;
  for (int i = kWindow - 1; i > 0; --i) {
    p->mad_history[i] = p->mad_history[i - 1];
    p->mad_window[i] = p->mad_history[i];
    p->ref_mad_window[i] = p->ref_mad_window[i - 1];
  }
  p->mad_history[0] = p->mad_window[0] = p->mad_pred;
  if (!basic_unit_mode()) {
    // For whole pictures the reference is the MAD of the picture before; for units it is the MAD
    // of the unit at the same position in the previous picture.
    p->ref_mad_window[0] = p->mad_window[1];
  } else {
    double *prev = (interlace() && g->rc_field_pair == 1) ? p->FCBUPFMAD : p->BUPFMAD;
    p->ref_mad_window[0] = unit_mad_entry(prev, units() - p->units_left - 1);
  }
  p->c1 = p->last_p_c1;
  p->c2 = p->last_p_c2;

  int n = imax(window_from_mad_ratio(p), 1);
  // k samples form only k - 1 pairs of a MAD and its reference.
  n = imin(n, k - 1);
  n = imin(n, p->mad_window_size + 1);
  n = imin(n, kWindow);
  p->mad_window_size = n;
  // Changed only after both window lengths are computed, as each compares the new MAD with the
  // previous one.
  if (p_like())
    p->prev_frame_mad = p->mad_pred;
  if (n >= 1) {
    int left_out[kWindow] = {};
    estimate_mad_model(p, n, left_out);
    reject_outliers(p, n, left_out, mad_error);
    estimate_mad_model(p, n, left_out);
  }
}

// ---------------------------------------------------------------------------------------------------
// QP from the model

namespace {
// Qstep solving R = X1 M / Q + X2 M / Q^2 for R = target (single precision, as the model keeps it).
float solve_qstep(double x1, double x2, double m, double target) {
  // Positive root of the quadratic in 1 / Q. With x1 10, x2 20, m 5 and a target of 6: x1m is 50,
  // d is 2500 + 2400 = 4900, s is 70 - 50 = 20, and Q is 200 / 20 = 10. Without a usable root the
  // linear term alone decides. The target must be positive, which both callers check.
  const double x1m = x1 * m;
  if (x2 == 0.0)
    return static_cast<float>(x1m / target);
  const double d = x1m * x1m + 4 * x2 * m * target;
  if (d < 0)
    return static_cast<float>(x1m / target);
  const double s = std::sqrt(d) - x1m;
  if (s <= 0)
    return static_cast<float>(x1m / target);
  return static_cast<float>(2 * x2 * m / s);
}
} // namespace

void model_qp_for_picture(RcModelState *p, int target) {
  // No bits to spend: the coarsest step.
  if (target <= 0) {
    p->model_qp = 51;
    return;
  }
  // Not limited here: the callers apply the QP range and the step limit.
  p->model_qp = qp_of_qstep(solve_qstep(p->x1, p->x2, p->mad_pred, target));
}

// Predicts the MAD of the next unit and the sum of squared MADs over the units left, that one
// included. Index u - l is the next unit, since l counts it as still to come.
void predict_unit_mad(RcModelState *p) {
  const RcCommonState *g = rc_common;
  double *prev = (interlace() && g->rc_field_pair == 1) ? p->FCBUPFMAD : p->BUPFMAD;
  const int u = units(), l = p->units_left;
  p->mad_pred = p->c1 * unit_mad_entry(prev, u - l) + p->c2;
  double sum = 0.0;
  for (int i = u - l; i < u; ++i) {
    const double v = p->c1 * unit_mad_entry(prev, i) + p->c2;
    sum += v * v;
  }
  // The units' share divides by this sum: MADs of zero leave it at a small positive value.
  p->unit_mad_sq_sum = imax(sum, kMinMadDivisor * kMinMadDivisor);
}

int model_qp_for_unit(RcModelState *p, int prev) {
  const int u = units();
  // The unit's part of the target follows its squared MAD. With 9000 bits for units of MAD 2, 1
  // and 1, the first gets 4 / 6, or 6000, less the expected header bits. The floor is a quarter of
  // an average unit.
  const int64_t share =
      static_cast<int64_t>(to_int_or_min(p->target_bits * p->mad_pred * p->mad_pred / p->unit_mad_sq_sum)) -
      p->unit_header_est;
  const int64_t floor_bits = to_int_or_min(p->bit_rate / (p->frame_rate * u * 4.0));
  const int64_t tunit = imax(share, floor_bits);
  int qp;
  if (tunit <= 0)
    qp = 51; // no bits for the unit: the coarsest step, limited below
  else
    qp = qp_of_qstep(solve_qstep(p->x1, p->x2, p->mad_pred, static_cast<double>(tunit)));
  const int off = max_mean_offset();
  // Order matters, as later limits win. The lower step limit comes after the cap around the mean:
  // with a previous QP of 36, ddquant 1, a mean of 28 and an offset of 3, the cap gives 31 but the
  // step limit lifts it to 35, so the QP returns gradually.
  qp = imin(qp, prev + p->ddquant);
  qp = imin(qp, p->frame_mean_qp + off);
  qp = imax(qp, prev - p->ddquant);
  qp = imin(qp, img->rc_qp_max);
  qp = imax(qp, p->frame_mean_qp - off);
  qp = imax(qp, img->rc_qp_min);
  qp = clip_type_qp(qp);
  p->model_qp = qp;
  return qp;
}

// Gives the units of the run's first P picture the GOP's QP and closes the picture at the last
// unit. With adaptive interlace the result waits in field_qp or frame_qp, since either coding may
// still lose.
int qp_for_first_p_units(RcModelState *p, int top) {
  RcCommonState *g = rc_common;
  const int qp = clip_type_qp(p->gop_qp);
  g->rc_unit_header_bits = g->rc_unit_texture_bits = 0;
  p->units_left--;
  if (top == 0 && p->units_left <= 0) {
    if (frame_mbs_only() || input->PicInterlace == 1) {
      p->p_qp_sum += qp;
      p->p_qp_prev2 = p->p_qp_prev1;
      p->p_qp_prev1 = qp;
      p->frame_mean_qp = qp;
      p->prev_unit_header_avg = p->unit_header_est;
    } else if (input->PicInterlace == 2 || input->MbInterlace) {
      if (g->rc_field_pair) {
        p->field_header_avg = p->unit_header_est;
        p->field_qp = qp;
      } else {
        p->frame_header_avg = p->unit_header_est;
        p->frame_qp = qp;
      }
    }
  }
  p->unit_qp_sum += qp;
  p->last_qp = qp;
  p->model_qp = qp;
  return qp;
}

namespace {
// The picture's mean unit QP into the QP history (shared end of a basic-unit picture).
int close_mean(RcModelState *p) {
  // The sum covers both fields of a pair and is divided by the units of the whole picture. 275
  // over 9 units gives 30.6, rounded to 31.
  return static_cast<int>(static_cast<double>(p->unit_qp_sum) / units() + 0.5);
}
void close_interlaced(RcModelState *p, int m) {
  if (rc_common->rc_field_pair) {
    p->field_qp = m;
    p->field_header_avg = p->unit_header_est;
  } else {
    p->frame_qp = m;
    p->frame_header_avg = p->unit_header_est;
  }
}
} // namespace

int qp_for_overspent_target(RcModelState *p, int top, int prev) {
  RcCommonState *g = rc_common;
  // Once the picture is overdue the rise is 2, otherwise the usual unit step; either way it stays
  // within the offset from the picture mean.
  int qp = p->overdue == 1 ? prev + 2 : prev + p->ddquant;
  qp = imin(qp, imin(img->rc_qp_max, p->frame_mean_qp + max_mean_offset()));
  qp = clip_type_qp(qp);
  p->unit_qp_sum += qp;
  p->units_left--;
  if (p->units_left <= 0 && !top) {
    const int m = close_mean(p);
    if (frame_mbs_only() || input->PicInterlace == 1) {
      if (input->IntraPeriod == p->p_count_gop + 2)
        p->last_p_frame_qp = m;
      p->p_qp_sum += m;
      if (p->overdue == 1 || p->p_count_gop > 0) {
        p->p_qp_prev2 = p->p_qp_prev1 + 1;
        p->p_qp_prev1 = m;
      } else if (p->p_count_gop == 0 && g->rc_gop_count > 1) {
        p->p_qp_prev2 = p->p_qp_prev1;
        p->p_qp_prev1 = m;
      }
      p->frame_mean_qp = m;
      p->prev_unit_header_avg = p->unit_header_est;
    } else if (input->PicInterlace == 2 || input->MbInterlace) {
      close_interlaced(p, m);
    }
  }
  // When overdue, the next unit steps from the picture mean again, so the rises of 2 do not pile
  // up from unit to unit.
  p->last_qp = p->overdue == 1 ? p->frame_mean_qp : qp;
  p->model_qp = qp;
  return qp;
}

int qp_for_picture_first_unit(RcModelState *p, int top) {
  RcCommonState *g = rc_common;
  // The previous picture's choice is now known, so its winning QP and header mean become the
  // starting point of this one.
  if (interlace() && g->rc_field_pair == 0) {
    const int q = alt_qp(p);
    if (p->p_count_gop > 0)
      p->p_qp_sum += q;
    p->frame_mean_qp = q;
    p->prev_unit_header_avg = g->rc_frame_chosen == 1 ? p->frame_header_avg : p->field_header_avg;
  }
  int qp;
  // With bits to spend the picture opens at the last picture's mean QP. Without them it opens up
  // to 2 higher and, except in a top field, marks the GOP overdue until the next GOP plan clears
  // it.
  if (p->target_bits > 0) {
    qp = p->frame_mean_qp;
  } else {
    qp = imin(p->frame_mean_qp + 2, img->rc_qp_max);
    if (!top)
      p->overdue = 1;
  }
  qp = clip_type_qp(qp);
  p->unit_qp_sum += qp;
  p->units_left--;
  p->last_qp = p->frame_mean_qp;
  p->model_qp = qp;
  return qp;
}

void close_picture_unit_qp(RcModelState *p, int top) {
  // A top field leaves its sum standing, and the bottom field closes the pair.
  if (top)
    return;
  const int m = close_mean(p);
  if (frame_mbs_only() || input->PicInterlace == 1) {
    if (input->IntraPeriod == p->p_count_gop + 2)
      p->last_p_frame_qp = m;
    p->p_qp_sum += m;
    p->p_qp_prev2 = p->p_qp_prev1;
    p->p_qp_prev1 = m;
    p->frame_mean_qp = m;
    p->prev_unit_header_avg = p->unit_header_est;
  } else if (input->PicInterlace == 2 || input->MbInterlace) {
    close_interlaced(p, m);
  }
}

void record_p_frame_qp(RcModelState *p) {
  if (frame_mbs_only()) {
    p->p_qp_sum += p->model_qp;
    p->p_qp_prev2 = p->p_qp_prev1;
    p->p_qp_prev1 = p->last_qp = p->model_qp;
  } else {
    // With interlace tools the frame may still lose to the fields, so its QP is parked here and
    // alt_qp picks it up later.
    p->frame_qp = p->model_qp;
  }
}

void record_p_field_qp(RcModelState *p) {
  if (input->PicInterlace == 1) {
    p->p_qp_sum += p->model_qp;
    p->p_qp_prev2 = p->p_qp_prev1 + 1;
    p->p_qp_prev1 = p->last_qp = p->model_qp;
  } else {
    p->field_qp = p->model_qp;
  }
}

void shift_qp_history_interlaced(RcModelState *p) {
  // One picture coded both as a frame and as fields must move the history once, so the field
  // coding leaves it alone.
  if (rc_common->rc_field_pair)
    return;
  p->p_qp_prev2 = p->p_qp_prev1;
  p->p_qp_prev1 = alt_qp(p);
}

void note_field_qp_total(RcModelState *p) {
  const int q = alt_qp(p);
  p->p_qp_sum += q;
  p->last_qp = q;
}

// ---------------------------------------------------------------------------------------------------
// QP rules

int rc_qp_rule_mode0(RcModelState *p, int top) {
  if (!rc_active())
    return img->current_qp;
  RcCommonState *g = rc_common;
  const int type = img->slice_type;
  if (basic_unit_mode() && !is_p_type()) {
    if (type == I_SLICE) {
      p->model_qp = p->gop_qp;
    } else if (type == B_SLICE) {
      if (bottom_of_pair(top))
        return p->model_qp;
      int qp;
      if (input->NumberBFrames == 1) {
        if (interlace())
          shift_qp_history_interlaced(p);
        const int q1 = p->p_qp_prev2, q2 = p->p_qp_prev1;
        // Two equal anchors give 2 more; otherwise it is their mean plus 1, so 28 and 31 give 29 +
        // 1 = 30.
        qp = q1 == q2 ? q1 + 2 : (q1 + q2) / 2 + 1;
      } else {
        qp = b_picture_qp_mode0(p);
      }
      p->model_qp = iclip3(img->rc_qp_min, img->rc_qp_max, qp);
    }
    return p->model_qp = clip_type_qp(p->model_qp);
  }
  if (basic_unit_mode())
    return basic_unit_p_qp(p, top);

  if (bottom_of_pair(top)) {
    // rc_no_field_units is 0 once the top field's end has been noted, so the pair's QP is recorded
    // a single time.
    if (is_p_type() && g->rc_no_field_units == 0)
      record_p_field_qp(p);
    return p->model_qp;
  }
  if (type == I_SLICE) {
    p->model_qp = clip_type_qp(p->gop_qp);
  } else if (type == B_SLICE) {
    p->model_qp = clip_type_qp(iclip3(img->rc_qp_min, img->rc_qp_max, b_picture_qp_mode0(p)));
  } else if (p->p_count_gop == 0) {
    p->model_qp = clip_type_qp(p->gop_qp);
    if (g->rc_field_pair == 0)
      record_p_frame_qp(p);
  } else {
    model_p_qp(p);
  }
  return p->model_qp;
}

// Slice types play no part: the first anchor gets the GOP's QP and everything after it follows the
// P path.
int rc_qp_rule_mode1(RcModelState *p, int top) {
  if (!rc_active())
    return img->current_qp;
  RcCommonState *g = rc_common;
  if (img->anchor_count == 0)
    return p->model_qp = clip_type_qp(p->gop_qp);
  if (basic_unit_mode())
    return basic_unit_p_qp(p, top);
  if (bottom_of_pair(top)) {
    if (g->rc_no_field_units == 0)
      record_p_field_qp(p);
    return p->model_qp;
  }
  if (p->p_count_gop == 0) {
    p->model_qp = clip_type_qp(p->gop_qp);
    if (g->rc_field_pair == 0)
      record_p_frame_qp(p);
    return p->model_qp;
  }
  return model_p_qp(p);
}

int rc_qp_rule_mode2(RcModelState *p, int top) {
  if (!rc_active())
    return img->current_qp;
  RcCommonState *g = rc_common;
  const int type = img->slice_type;
  if (basic_unit_mode()) {
    if (img->anchor_count == 0)
      return p->model_qp = clip_type_qp(p->gop_qp);
    if (type == I_SLICE) {
      if (interlace())
        shift_qp_history_interlaced(p);
      // Uses the older anchor QP and then drops it from the history, so the read must come before
      // the assignment below.
      p->model_qp = clip_type_qp(p->p_qp_prev2);
      p->p_qp_prev2 = p->frame_mean_qp = p->p_qp_prev1;
      return p->model_qp;
    }
    if (type == B_SLICE) {
      if (bottom_of_pair(top))
        return p->model_qp;
      return p->model_qp = clip_type_qp(iclip3(img->rc_qp_min, img->rc_qp_max, b_picture_qp_mode2(p)));
    }
    if (!is_p_type())
      return p->model_qp;
    return basic_unit_p_qp(p, top);
  }
  if (bottom_of_pair(top)) {
    if (is_p_type() && g->rc_no_field_units == 0)
      record_p_field_qp(p);
    return p->model_qp;
  }
  if (img->anchor_count == 0)
    return p->model_qp = clip_type_qp(p->gop_qp);
  if (type == I_SLICE) {
    if (interlace())
      shift_qp_history_interlaced(p);
    p->model_qp = clip_type_qp(p->p_qp_prev1);
  } else if (type == B_SLICE) {
    p->model_qp = clip_type_qp(iclip3(img->rc_qp_min, img->rc_qp_max, b_picture_qp_mode2(p)));
  } else if (p->p_count_gop == 0) {
    p->model_qp = clip_type_qp(p->gop_qp);
    if (g->rc_field_pair == 0)
      record_p_frame_qp(p);
  } else {
    model_p_qp(p);
  }
  return p->model_qp;
}

// I, P and B pictures all solve the model with their own target here; the picture type only
// changes the header bits taken off, the MAD used and the limits applied afterwards.
int rc_qp_rule_mode3(RcModelState *p, int top) {
  if (!rc_active())
    return img->current_qp;
  RcCommonState *g = rc_common;
  const int type = img->slice_type;
  const bool is_p = is_p_type();
  if (basic_unit_mode() && is_p) {
    if (img->anchor_count == 0)
      return p->model_qp = clip_type_qp(p->gop_qp);
    return basic_unit_p_qp(p, top);
  }
  if (bottom_of_pair(top)) {
    if (is_p && g->rc_no_field_units == 0)
      record_p_field_qp(p);
    return p->model_qp;
  }
  if (img->anchor_count == 0) {
    if (interlace())
      shift_qp_history_interlaced(p);
    return p->model_qp = clip_type_qp(p->gop_qp);
  }
  if (is_p && p->p_count_gop == 0) {
    p->model_qp = clip_type_qp(p->gop_qp);
    if (g->rc_field_pair == 0)
      record_p_frame_qp(p);
    return p->model_qp;
  }
  if (((type == B_SLICE && img->b_picture_index == 1) || type == I_SLICE) && interlace())
    shift_qp_history_interlaced(p);
  if (is_p && interlace() && g->rc_field_pair == 0)
    note_field_qp_total(p);
  p->x1 = p->last_p_x1;
  p->x2 = p->last_p_x2;
  p->c1 = p->last_p_c1;
  p->c2 = p->last_p_c2;
  p->mad_pred_input = (!is_p && basic_unit_mode()) ? p->prev_whole_mad : p->mad_history[0];
  p->mad_pred = p->c2 + p->c1 * p->mad_pred_input;
  const int h = type == I_SLICE ? 0 : p->prev_header_bits;
  int qp;
  if (p->target_bits < 0) {
    qp = iclip3(img->rc_qp_min, img->rc_qp_max, p->last_qp + p->max_qp_change);
  } else {
    int t = sat_int(static_cast<int64_t>(p->target_bits) - h);
    // Every picture keeps at least a quarter of a picture's share: a target below the header bits would
    // otherwise ask for the finest QP just when the bits have run out.
    const int floor_bits = sat_int(p->bit_rate / (4.0 * p->frame_rate));
    t = imax(t, floor_bits);
    // The rate samples were taken per unit, so the picture's target is brought down to one unit
    // before solving.
    if (!is_p && basic_unit_mode())
      t = imax(t / units(), 1);
    model_qp_for_picture(p, t);
    qp = iclip3(img->rc_qp_min, img->rc_qp_max, p->model_qp);
  }
  if (is_p)
    qp = iclip3(p->last_qp - p->max_qp_change, p->last_qp + p->max_qp_change, take_variant_qp(qp));
  p->model_qp = clip_type_qp(qp);
  if (is_p && g->rc_field_pair == 0)
    record_p_frame_qp(p);
  // B pictures are finally held near the mean of the two anchor QPs. Anchors 30 and 33 give 31, so
  // the QP lies in 27 to 37, or in 32 to 37 with hierarchical coding, after its level was
  // subtracted. An RD variant's QP was taken by the clip above and is limited here too.
  if (type == B_SLICE) {
    qp = p->model_qp;
    if (input->HierarchicalCoding && img->b_picture_index != 0)
      qp -= hierarchy_level();
    const int m = (p->p_qp_prev1 + p->p_qp_prev2) >> 1;
    qp = imax(qp, input->HierarchicalCoding ? m + 1 : m - 4);
    qp = imin(qp, m + 6);
    p->model_qp = clip_type_qp(iclip3(img->rc_qp_min, img->rc_qp_max, qp));
  }
  return p->model_qp;
}

// ---------------------------------------------------------------------------------------------------
// Macroblock QP

void assign_mb_qp_rc(int prev, MacroblockRecord *mb, SliceRecord *slice) {
  // A negative prev means there is no previous macroblock to predict the QP from; the slice QP
  // then serves as the prediction.
  MacroblockRecord *pm = prev >= 0 ? &img->mb_data[prev] : nullptr;
  const int pair_index = 2 * mb->mb_field_decoding_flag + img->rc_mb_state;
  auto store_pair = [&]() {
    rc_pair_delta_qp[pair_index] = mb->mb_qp_delta;
    rc_pair_qp[pair_index] = mb->mb_qp;
  };

  if (pm != nullptr) {
    if (input->MbInterlace == 2 && img->structure == FRAME && mb->mb_field_decoding_flag)
      img->current_qp = mb->mb_qp = pm->mb_qp;
    mb->prev_mb_qp = pm->mb_qp;
    // A delta carries over only within a slice, so a previous macroblock in another slice counts
    // as 0.
    mb->prev_mb_qp_delta = pm->slice_number == img->slice_index ? pm->mb_qp_delta : 0;
  } else {
    mb->prev_mb_qp = slice->slice_qp;
    mb->prev_mb_qp_delta = 0;
  }

  const int type = img->slice_type;
  if (input->BasicUnit == img->FrameSizeInMbs ||
      ((type == B_SLICE || type == I_SLICE) && input->RCUpdateMode != 1) || img->anchor_count == 0) {
    mb->mb_qp_delta = 0;
    mb->mb_qp = img->current_qp;
    return;
  }

  // The pair's coding mode is settled and it is coded for good. The QP and delta tried for that
  // mode are read back instead of running the rule again, which would charge the unit twice.
  if (img->rc_pair_final) {
    if (img->rc_mb_state == 1) {
      mb->mb_qp_delta = 0;
      mb->mb_qp = img->current_qp;
    } else {
      if (img->rc_pair_frame_won) {
        mb->mb_qp_delta = rc_pair_delta_qp[0];
        mb->mb_qp = rc_pair_qp[img->rc_mb_state];
      } else if (pm != nullptr) {
        mb->mb_qp_delta = rc_pair_delta_qp[2];
        mb->mb_qp = rc_pair_qp[img->rc_mb_state + 2];
      } else {
        mb->mb_qp_delta = 0;
        mb->mb_qp = img->current_qp;
      }
      store_pair();
    }
    img->current_qp = mb->mb_qp;
    return;
  }

  if (pm == nullptr) {
    mb->mb_qp_delta = 0;
    mb->mb_qp = img->current_qp;
  } else if ((input->MbInterlace && img->rc_mb_state == 1) || pm->rc_keep_qp == 1) {
    mb->mb_qp_delta = 0;
    mb->mb_qp = img->current_qp;
  } else {
    // Starts from the QP in force before the previous macroblock, with a delta that says so. The
    // unit step below then corrects both toward the unit's QP.
    img->current_qp = pm->prev_mb_qp;
    mb->mb_qp = img->current_qp;
    mb->mb_qp_delta = mb->mb_qp - pm->mb_qp;
  }
  store_pair();

  // The second macroblock of a pair keeps the QP of the first, so the unit boundary is handled
  // only once per pair.
  if (input->MbInterlace && img->rc_mb_state == 1) {
    mb->prev_mb_qp = img->current_qp;
    return;
  }
  const int unit_mbs = imax(img->rc_basic_unit_mbs, 1);
  if (rc_active() && img->coded_mb_count > 0 && img->coded_mb_count % unit_mbs == 0 &&
      (frame_mbs_only() || input->MbInterlace ||
       (input->PicInterlace && rc_common->rc_no_field_units == 0))) {
    // At a unit boundary the fit comes first: it needs the finished unit's bits and QP, and the
    // rule clears the bits and replaces the QP.
    refresh_rd_model(rc_model);
    img->rc_unit_qp = rc_qp_fn(rc_model, rc_common->rc_top_field);
  }
  if (img->mb_addr == 0)
    img->rc_unit_qp = img->current_qp;
  // With wide enough limits, a previous macroblock at QP 30 that was predicted from 28, and a unit
  // QP of 31: mb_qp is 28 with delta -2, u is 31, delta becomes 31 - 2 - 28 = 1, the applied
  // change is 1 + 2 = 3, and the QP ends at 31, which is 30 plus the coded delta.
  const int u = iclip3(mb->mb_qp - img->dquant_min_abs, mb->mb_qp + img->dquant_max, img->rc_unit_qp);
  const int delta = iclip3(-img->dquant_min_abs, img->dquant_max, u + mb->mb_qp_delta - mb->mb_qp);
  mb->rc_clamped_qp = u;
  mb->rc_applied_dqp = delta - mb->mb_qp_delta;
  img->current_qp += mb->rc_applied_dqp;
  img->current_qp = iclip3(-img->QpBdOffsetY, 51, img->current_qp);
  mb->mb_qp = img->current_qp;
  mb->mb_qp_delta = delta;
  if (input->MbInterlace)
    store_pair();
}

} // namespace quelvo
