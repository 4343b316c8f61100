// Mode-decision frame and the full RD driver.
#include "decision/mode_decision.h"
#include "macroblock/intra16_choice.h"
#include "macroblock/prediction.h"
#include "macroblock/residual.h"
#include "macroblock/residual_reuse.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "control/errors.h"
#include "decision/error_robust.h"
#include "decision/inter_partition.h"
#include "decision/intra16.h"
#include "decision/rd_cost.h"
#include "decision/rd_work.h"
#include "global.h"
#include "kernels/kernels.h"
#include "macroblock/macroblock.h"
#include "motion/block_search.h"
#include "motion/fast_full_search.h"
#include "motion/me_module.h"
#include "motion/skip_direct.h"
#include "motion/umhex.h"
#include "picture/fmo.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "picture/weighted_prediction.h"
#include "ratecontrol/rc_common.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Picks the coding mode of one macroblock by rate-distortion trials. choose_mb_mode_rdo_high sets
// the start values and mode enables, saves the coding state and runs rd_mode_trials, which first
// searches motion for the inter modes and then trial-codes the enabled modes under the chroma
// intra modes in range. The search hands its references and directions to the trials through the
// file-level tables indexed by mode. The trials share one RdDecision with the best cost so far,
// while the winner lives in best_mode and the best-mode store. finish_rd_decision puts that winner
// back, so it must come after the trials.
MbModeDecisionFn mb_mode_decision_fn = nullptr;
MbDistortionFn mb_distortion_fn = nullptr;

short best_mode = 0;
// The three tables are indexed by mode, then by 8x8 quadrant (0 and 1 above, 2 and 3 below).
// search_inter_mode fills rows 1 to 3, and try_b16x16_directions rewrites row 1 before its trials.
// A direction is 0 for list 0, 1 for list 1 and 2 for bi-prediction.
signed char mode_ref_l0[15][4] = {};
signed char mode_ref_l1[15][4] = {};
signed char mode_pdir[15][4] = {};
short p8x8_sub_modes[4] = {};
// 0 for plain prediction, 1 or 2 for a refined bi-predictive set. The direction choice writes it
// for mode 1 with refinement on and otherwise leaves it alone, so rd_mode_trials clears it before
// each mode.
short best_bipred_variant = 0;
// The best list-0 and list-1 references of the 16x16 search, which the per-direction trials of a B
// macroblock use (the direction choice sets both to 0 when a refined variant wins).
signed char b16x16_list_refs[2] = {0, 0};
double predicted_mb_cost = 0;
double lambda_scale = 1;
int p8x8_search_active = 0;

int new_intra4x4_count = 0;
int new_intra16x16_count = 0;
int new_intra_rate_total = 0;

// Inter modes come before intra modes because the SkipIntraInInterSlices test reads what the inter
// trials left. Order also settles ties: a trial whose cost equals the best so far is refused, so
// the earlier mode stays. Modes 4 to 7 are absent since they are sub-partitions, covered by the
// mode 8 entry.
const int kModeOrder[9] = {0, 1, 2, 3, 8, 10, 9, 13, 14};

namespace {

bool is_intra_mode(int m) { return m == I4MB || m == I16MB || m == I8MB || m == IPCM; }

// One entry of the macroblock's 256 that differs from -16 makes the result false.
bool mb_map_all_unset() {
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      if (sp_level_map[img->mb_pel_y + j][img->mb_pel_x + i] != -16)
        return false;
  return true;
}

// A B slice used for reference takes row 5 of the lambda tables, apart from other B slices; the
// remaining slices index by their slice type.
int lambda_kind() {
  if (img->slice_type == B_SLICE && img->nal_reference_idc != 0)
    return 5;
  return img->slice_type;
}

} // namespace

short mb_is_intra(MacroblockRecord *mb) {
  if (img->slice_type == I_SLICE)
    return 1;
  // The row is forced to intra only while intra_update_row differs from its previous value, so an
  // unchanged row number does not force the same row again.
  if ((img->slice_type == P_SLICE || img->slice_type == SP_SLICE) && img->mb_row == img->intra_update_row &&
      img->intra_update_row != img->intra_update_row_prev && input->MbLineIntraUpdate)
    return 1;
  return is_refresh_intra_mb(mb->mb_addr_self) ? 1 : 0;
}

void set_mb_mode_enables(MacroblockRecord *mb, ModeDecisionParams *params, short intra, short bslice) {
  const ConfigParams &c = *input;
  const int skip = bslice ? c.BSliceSkip : c.PSliceSkip;
  const int s16x16 = bslice ? c.BSliceSearch16x16 : c.PSliceSearch16x16;
  const int s16x8 = bslice ? c.BSliceSearch16x8 : c.PSliceSearch16x8;
  const int s8x16 = bslice ? c.BSliceSearch8x16 : c.PSliceSearch8x16;
  const int s8x8 = bslice ? c.BSliceSearch8x8 : c.PSliceSearch8x8;
  const int s8x4 = bslice ? c.BSliceSearch8x4 : c.PSliceSearch8x4;
  const int s4x8 = bslice ? c.BSliceSearch4x8 : c.PSliceSearch4x8;
  const int s4x4 = bslice ? c.BSliceSearch4x4 : c.PSliceSearch4x4;
  const bool inter = !intra;
  short *e = params->mode_enabled;
  std::memset(e, 0, sizeof params->mode_enabled);
  e[0] = short(inter && skip);
  e[1] = short(inter && s16x16);
  e[2] = short(inter && s16x8);
  e[3] = short(inter && s8x16);
  e[4] = short(inter && s8x8);
  // Partitions smaller than 8x8 cannot carry an 8x8 transform, so they are off when
  // Transform8x8Mode is 2, the setting that leaves no 4x4 transform trial. The same holds for
  // intra 4x4 below.
  e[5] = short(inter && s8x4 && c.Transform8x8Mode != 2);
  e[6] = short(inter && s4x8 && c.Transform8x8Mode != 2);
  e[7] = short(inter && s4x4 && c.Transform8x8Mode != 2);
  e[8] = short(e[4] || e[5] || e[6] || e[7]);
  // DisableIntraInInter has no effect on a macroblock that must be intra; otherwise such a
  // macroblock would be left without modes to try.
  const bool intra_ok = c.DisableIntraInInter == 0 || intra;
  e[9] = short(intra_ok && c.Transform8x8Mode != 2);
  e[10] = short(intra_ok);
  e[12] = short(img->slice_type == SI_SLICE);
  // The setting is copied as a number, so the entry may be 1 or 2; users must test for non-zero,
  // not for 1.
  e[13] = short(intra_ok ? c.Transform8x8Mode : 0);
  e[14] = short(intra_ok ? c.EnableIPCM : 0);

  if (img->slice_type == SP_SLICE) {
    // Here the settings above are dropped and exactly one mode stays enabled, picked by the level
    // map, so the trials have no alternative to it.
    if (si_frame_indicator) {
      std::memset(e, 0, sizeof params->mode_enabled);
      if (mb_map_all_unset())
        e[I16MB] = 1;
      else
        e[I4MB] = 1;
    } else if (sp_switching_indicator) {
      if (mb_map_all_unset()) {
        std::memset(e, 0, sizeof params->mode_enabled);
        e[I16MB] = 1;
      } else {
        // Unlike the other branches, this one keeps the remaining enables: the inter partitions
        // and intra 4x4 stay as configured.
        e[I8MB] = e[IPCM] = e[0] = e[I16MB] = 0;
      }
    }
  }

  const int kind = lambda_kind();
  const int qp = img->current_qp;
  params->md_lambda = img->lambda_mode[kind][qp];
  // me_lambda_fp holds the motion lambdas in fixed point with 16 fractional bits, as the shift in
  // evaluate_list_reference_cost shows; entry 2 is the one used for reference costs.
  for (int i = 0; i < 3; ++i) {
    params->me_lambda[i] = img->lambda_motion[kind][qp][i];
    params->me_lambda_fp[i] = img->lambda_motion_fp[kind][qp][i];
  }
  params->list_offset[0] = short(mb->list_offset);
  params->list_offset[1] = short(mb->list_offset + 1);
  params->field_mb = short(img->MbaffFrameFlag && mb->mb_field_decoding_flag);
  std::memset(img->bipred_variant, 0, sizeof img->bipred_variant);

  // Chroma vector adjustment of the references the macroblock uses.
  const int lists = bslice ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    const int list = params->list_offset[l];
    for (int r = 0; r < list_size[list]; ++r) {
      StorablePictureRecord *ref = listX[list][r];
      // The adjustment lives in the reference picture, which other macroblocks share, so it is
      // reset before being set. It becomes non-zero only between fields of opposite parity: -2
      // from a top field to a bottom one, 2 the other way round. In an MBAFF field macroblock the
      // parity comes from the address, even being top.
      ref->chroma_field_mv_adjust = 0;
      if (img->MbaffFrameFlag && mb->mb_field_decoding_flag) {
        if ((img->mb_addr & 1) == 0 && ref->structure == BOTTOM_FIELD)
          ref->chroma_field_mv_adjust = -2;
        if ((img->mb_addr & 1) == 1 && ref->structure == TOP_FIELD)
          ref->chroma_field_mv_adjust = 2;
      } else if (!img->MbaffFrameFlag) {
        if (img->structure == TOP_FIELD && ref->structure != TOP_FIELD)
          ref->chroma_field_mv_adjust = -2;
        if (img->structure == BOTTOM_FIELD && ref->structure != BOTTOM_FIELD)
          ref->chroma_field_mv_adjust = 2;
      }
    }
  }
}

void init_adaptive_lambda_scale(MacroblockRecord *mb) {
  const MacroblockRecord *left = mb->mb_left, *up = mb->mb_up;
  double *map = img->mb16x16_cost_frame;
  // The costs are doubles, so nothing is rounded. With left 2000 and up 2095 the prediction is
  // (2000 + 2095 + 1) / 2 = 2048, and with a factor f of 1 the scale becomes sqrt(2048 / 512) = 2.
  // Without neighbours, 512 serves as the neutral start.
  if (left && up)
    predicted_mb_cost = (map[left->mb_addr_self] + map[up->mb_addr_self] + 1) / 2;
  else if (left)
    predicted_mb_cost = map[left->mb_addr_self];
  else if (up)
    predicted_mb_cost = map[up->mb_addr_self];
  else
    predicted_mb_cost = 512;
  const double f = img->lambda_ctx_factor[lambda_kind()][img->current_qp];
  lambda_scale = predicted_mb_cost < 512 ? 1.0 : std::sqrt(predicted_mb_cost / (512 * f));
}

// Replaces the neighbours' prediction by the cost just measured, so the modes searched next use
// the new scale. The map entry is what later macroblocks read as their left or upper neighbour.
void store_mb_distortion_scale(int cost) {
  predicted_mb_cost = cost;
  img->mb16x16_cost_frame[img->mb_addr] = cost;
  const double f = img->lambda_ctx_factor[lambda_kind()][img->current_qp];
  lambda_scale = cost < 512 ? 1.0 : std::sqrt(double(cost) / (512 * f));
}

// The square root is taken once more: a scale of 4 turns a lambda of 65536 into 131072. Only the
// motion search gets these values; the reference costs keep the unscaled lambdas in params.
void scale_lambda_factors(ModeDecisionParams *params, int lambda_out[3]) {
  for (int i = 0; i < 3; ++i)
    lambda_out[i] = input->CtxAdptLagrangeMult ? int(std::sqrt(lambda_scale) * params->me_lambda_fp[i])
                                               : params->me_lambda_fp[i];
}

int64_t mb_weighted_sse(MacroblockRecord *) {
  auto sse = [](imgpel **src, int sy, int sx, imgpel **rec, int ry, int rx, int h, int w) {
    return active_kernels->sse_rows(src + sy, sx, rec + ry, rx, w, h);
  };
  // Source and reconstruction have separate positions because they need not coincide, so one must
  // not be used for the other.
  const int64_t y = sse(imgY_org, img->org_pel_y, img->org_pel_x, enc_cur_picture->luma_plane, img->mb_pel_y,
                        img->mb_pel_x, 16, 16);
  int64_t u = 0, v = 0;
  if (img->proc_chroma_format != 0) {
    u = sse(imgUV_org[0], img->org_pel_c_y, img->org_pel_c_x, enc_cur_picture->chroma_planes[0],
            img->mb_pel_c_y, img->mb_pel_c_x, img->MbHeightC, img->MbWidthC);
    v = sse(imgUV_org[1], img->org_pel_c_y, img->org_pel_c_x, enc_cur_picture->chroma_planes[1],
            img->mb_pel_c_y, img->mb_pel_c_x, img->MbHeightC, img->MbWidthC);
  }
  // The weighted sum is formed in floating point and truncated once at the end: weights 1, 0.5 and
  // 0 with errors 100, 3 and 7 give 101.5, returned as 101.
  const long double d = (long double)input->WeightY * (long double)y +
                        (long double)input->WeightCb * (long double)u +
                        (long double)input->WeightCr * (long double)v;
  return int64_t(d);
}

void chroma_intra_range(MacroblockRecord *mb, const ModeDecisionParams &params, int *first, int *last,
                        int *up, int *left, int *up_left) {
  *up = *left = *up_left = 0;
  // Without jointly coded chroma the range still holds one value, so the caller's loop runs once
  // and the luma modes get their trials.
  if (active_sps->chroma_format_idc == 0 || input->SeparateColourPlane) {
    *first = *last = 0;
    return;
  }
  intra_chroma_predict_all(mb, up, left, up_left);
  if (input->FastCrIntraDecision == 0) {
    *first = 0;
    *last = 3;
  } else {
    // The range shrinks to the mode chosen here, which may be non-zero.
    // rd_decide_with_transform_size therefore skips inter modes under non-zero chroma modes only
    // when this fast decision is off.
    select_chroma_intra_mode(mb, params);
    *first = *last = mb->chroma_intra_mode;
  }
}

// Mode 0 (DC) passes whatever the neighbours are. Mode 1 predicts from the left, mode 2 from
// above, and mode 3 (plane) needs both and the corner.
int chroma_mode_usable(MacroblockRecord *, int c, short intra, int up, int left, int up_left) {
  if (active_sps->chroma_format_idc != 0 && !input->SeparateColourPlane) {
    if (!(input->ChromaIntraDisable != 1 || c == 0 || (intra && input->IntraDisableInterOnly)))
      return 0;
  }
  if (c == 1 && !left)
    return 0;
  if (c == 2 && !up)
    return 0;
  if (c == 3 && !(up && left && up_left))
    return 0;
  return 1;
}

namespace {

// Weighted bi-prediction rule: a mode whose bi-predictive quadrant has weights outside the coded range
// is not tried.
bool weighted_bipred_refused(MacroblockRecord *mb, int mode) {
  // Only explicit weighting (weighted_bipred_idc 1) is checked. The test goes by quadrant because
  // the two partitions of modes 2 and 3 can have different references and directions.
  if (img->slice_type != B_SLICE || current_pps->weighted_bipred_idc != 1 || mode >= 8)
    return false;
  for (int k = 0; k < 4; ++k)
    if (mode_pdir[mode][k] == 2 && bipred_pair_out_of_range(mb, mode_ref_l0[mode][k], mode_ref_l1[mode][k]))
      return true;
  return false;
}

} // namespace

// Lists 0 and 1 must be evaluated before list 2, which combines the two references they leave in
// best_ref. For lists 0 and 1 the caller presets cost[list] to INT_MAX, since only a lower cost is
// stored; lists 2 to 4 overwrite their entry.
void evaluate_list_reference_cost(MacroblockRecord *mb, int list, int block, int mode,
                                  ModeDecisionParams params, int cost[5], signed char best_ref[2]) {
  const int size0 = list_size[params.list_offset[0]], size1 = list_size[params.list_offset[1]];
  // With a single reference no index is coded, so it costs nothing. Otherwise 3 bits at a
  // fixed-point lambda of 262144 (4.0) give 786432 >> 16 = 12.
  auto ref_term = [&](int r, int size) { return size < 2 ? 0 : (refbits[r] * params.me_lambda_fp[2]) >> 16; };
  if (list < 2) {
    const int size = list == 0 ? size0 : size1;
    const bool p_like = img->slice_type == P_SLICE || img->slice_type == SP_SLICE;
    for (int r = 0; r < size; ++r) {
      if (img->restrict_ref_active && list == 0 && r > 0 &&
          !(input->RestrictRefFrames && check_ref_block_reliable(block, 0, r, mode)))
        continue;
      if ((input->SP2_FRAMES || input->SP_output) && p_like && r > 0)
        continue;
      // With RD optimisation off, reference 0 is free and all others cost the same: at a lambda of
      // 10, references 1 and 5 both add 20.
      const int rc =
          input->RDOptimization == 0 ? int(2 * params.me_lambda[2] * (r < 1 ? r : 1)) : ref_term(r, size);
      // A saturated motion cost stays saturated.
      const int c = int(std::min<int64_t>(INT_MAX, int64_t(rc) + partition_motion_cost[mode][list][r][block]));
      // The strict comparison keeps the lower reference index on a tie, and a saturated candidate
      // never replaces the preset INT_MAX.
      if (c < cost[list]) {
        cost[list] = c;
        best_ref[list] = static_cast<signed char>(r);
      }
    }
    return;
  }
  if (list == 2) {
    const int r0 = best_ref[0], r1 = best_ref[1];
    if (bipred_pair_out_of_range(mb, r0, r1)) {
      cost[2] = INT_MAX;
      return;
    }
    const int rc = input->RDOptimization == 0
                       ? int(2 * params.me_lambda[2] * ((r0 < 1 ? r0 : 1) + (r1 < 1 ? r1 : 1)))
                       : ref_term(r0, size0) + ref_term(r1, size1);
    cost[2] = int(std::min<int64_t>(
        INT_MAX, int64_t(rc) + bipred_searched_partition_cost(mb, mode, block, r0, r1, params.me_lambda_fp[2])));
    return;
  }
  // The refined variants predict from references (0, 0) of the macroblock's lists.
  if (bipred_pair_out_of_range(mb, 0, 0)) {
    cost[list] = INT_MAX;
    return;
  }
  const int rc =
      input->RDOptimization == 0 ? int(4 * params.me_lambda[2]) : ref_term(0, size0) + ref_term(0, size1);
  // The sum is formed in 64 bits and clamped, as a saturated motion cost plus the reference term
  // would overflow an int. list - 3 selects refined set 0 or 1.
  cost[list] = int(std::min<int64_t>(
      INT_MAX, int64_t(rc) + bipred_partition_cost(mb, mode, block, 0, 0, params.me_lambda_fp[2], list - 3)));
}

void choose_best_prediction_direction(int mode, int cost[5], signed char best_ref[2], signed char *best_pdir,
                                      int *total_cost, short *bipred_me) {
  if (!(mode == 1 && input->BiPredMotionEstimation)) {
    // Ties go to list 0, then list 1, so bi-prediction must be strictly cheaper than both. The
    // chosen cost is added to the caller's total, which has to start at a defined value.
    if (cost[0] <= cost[1] && cost[0] <= cost[2])
      *best_pdir = 0;
    else if (cost[1] <= cost[2])
      *best_pdir = 1;
    else
      *best_pdir = 2;
    *total_cost += cost[*best_pdir];
    return;
  }
  img->bipred_variant[1] = 0;
  *bipred_me = 0;
  int win = 0;
  // Finds the first index holding the minimum. Costs of 900, 850, 800, 780 and 780 give index 3:
  // direction 2, variant 1 and references (0, 0), the pair that the refined costs were computed
  // from.
  for (int i = 0; i < 5; ++i) {
    bool lowest = true;
    for (int j = 0; j < 5; ++j)
      lowest = lowest && cost[i] <= cost[j];
    if (lowest) {
      win = i;
      break;
    }
  }
  *total_cost += cost[win];
  if (win < 3) {
    *best_pdir = static_cast<signed char>(win);
    return;
  }
  *best_pdir = 2;
  *bipred_me = short(win - 2);
  img->bipred_variant[1] = short(win - 2);
  best_ref[0] = best_ref[1] = 0;
}

double skipped_pair_rd_cost(MacroblockRecord *mb, double cost) {
  if (!img->MbaffFrameFlag || (img->mb_addr & 1) == 0)
    return cost;
  const MacroblockRecord *top = &img->mb_data[img->mb_addr - 1];
  const bool bslice = img->slice_type == B_SLICE;
  // In a B slice, type 0 with a non-zero pattern is direct prediction with residual, which is
  // coded and thus not skipped. A pair with both macroblocks skipped carries no field flag, so a
  // decoder infers it from the neighbours; that is why the flags are compared next.
  if (mb->mb_type != 0 || top->mb_type != 0 || (bslice && (mb->cbp != 0 || top->cbp != 0)))
    return cost;
  return neighbour_pair_field_flag(mb) != mb->mb_field_decoding_flag ? 1e30 : cost;
}

void init_inter_search_record(InterSearchRecord *rec) {
  rec->cost[0] = INT_MAX;
  rec->cost[1] = rec->cost[2] = rec->cost[3] = rec->cost[4] = 0;
  rec->best_ref[0] = 0;
  // A P slice never evaluates list 1, so this -1 (no reference) reaches mode_ref_l1 and the
  // picture's motion data unchanged.
  rec->best_ref[1] = -1;
  for (int &c : rec->mode_cost)
    c = INT_MAX;
  rec->best_motion_cost = INT_MAX;
  rec->direct_count = rec->direct_cost = rec->direct_cost_8x8 = 0;
}

void begin_inter_search(MacroblockRecord *mb, InterSearchRecord *rec, short bslice) {
  // Mode 1 is the fallback: best_mode stays at it when none of modes 1 to 3 is enabled or improves
  // on INT_MAX.
  best_mode = 1;
  if (bslice)
    derive_direct_mvs(mb);
  if (input->CtxAdptLagrangeMult == 1)
    init_adaptive_lambda_scale(mb);
  if (input->SearchMode == 0)
    reset_fast_full_search_setup();
  rec->best_motion_cost = INT_MAX;
}

int search_inter_mode(MacroblockRecord *mb, ModeDecisionParams &params, int mode, short bslice,
                      InterSearchRecord *rec) {
  int64_t mode_cost = 0;
  const int partitions = mode == 1 ? 1 : 2;
  for (int p = 0; p < partitions; ++p) {
    int lambda[3];
    scale_lambda_factors(&params, lambda);
    estimate_partition_motion(mb, mode, p, lambda);
    int *cost = rec->cost;
    signed char *best_ref = rec->best_ref;
    cost[0] = INT_MAX;
    evaluate_list_reference_cost(mb, 0, p, mode, params, cost, best_ref);
    signed char pdir = 0;
    if (bslice) {
      cost[1] = INT_MAX;
      evaluate_list_reference_cost(mb, 1, p, mode, params, cost, best_ref);
      evaluate_list_reference_cost(mb, 2, p, mode, params, cost, best_ref);
      if (input->BiPredMotionEstimation && mode == 1) {
        evaluate_list_reference_cost(mb, 3, p, mode, params, cost, best_ref);
        evaluate_list_reference_cost(mb, 4, p, mode, params, cost, best_ref);
      } else {
        cost[3] = cost[4] = INT_MAX;
      }
      // Kept before the direction choice, which may zero best_ref, so the later list 0 and list 1
      // trials still have the references found by the search.
      if (mode == 1) {
        b16x16_list_refs[0] = best_ref[0];
        b16x16_list_refs[1] = best_ref[1];
      }
      int chosen = 0;
      choose_best_prediction_direction(mode, cost, best_ref, &pdir, &chosen, &best_bipred_variant);
      mode_cost += chosen;
    } else {
      mode_cost += cost[0];
    }
    copy_partition_motion_to_picture(mode, pdir, p, best_bipred_variant, best_ref[0], best_ref[1], bslice);
    // The partition's references and direction in the quadrants it covers.
    static const int kQuadrants[4][2][4] = {{{0}}, {{0, 1, 2, 3}}, {{0, 1}, {2, 3}}, {{0, 2}, {1, 3}}};
    const int count = mode == 1 ? 4 : 2;
    for (int k = 0; k < count; ++k) {
      // For partition 1, mode 2 (16x8) covers quadrants 2 and 3, and mode 3 (8x16) covers
      // quadrants 1 and 3.
      const int q = kQuadrants[mode][p][k];
      mode_ref_l0[mode][q] = best_ref[0];
      mode_ref_l1[mode][q] = best_ref[1];
      mode_pdir[mode][q] = pdir;
    }
    // The second partition's vector prediction can depend on the first as a neighbour, so the
    // first one's references and vectors must be in place before the next search. No partition
    // follows the second.
    if (mode > 1 && p == 0)
      set_block_refs_and_mvs(mb, p, mode, pdir, best_ref[0], best_ref[1]);
  }
  // Two saturated partitions sum to twice INT_MAX, hence the 64-bit total and the clamp.
  rec->mode_cost[mode] = mode_cost > INT_MAX ? INT_MAX : int(mode_cost);
  return rec->mode_cost[mode];
}

void take_lower_motion_cost(int mode, InterSearchRecord *rec) {
  if (rec->mode_cost[mode] < rec->best_motion_cost) {
    best_mode = short(mode);
    rec->best_motion_cost = rec->mode_cost[mode];
    // The scale follows the lowest cost so far, so searching one mode influences the lambda of the
    // next; reordering the modes could change the results.
    if (input->CtxAdptLagrangeMult == 1)
      store_mb_distortion_scale(rec->best_motion_cost);
  }
}

void search_p8x8(MacroblockRecord *mb, const ModeDecisionParams &params, short bslice,
                 InterSearchRecord *rec) {
  if (!params.mode_enabled[P8x8]) {
    // INT_MAX marks the result as unusable, so a cost from an earlier macroblock cannot linger
    // here.
    p8x8_tr4x4.cost = INT_MAX;
    return;
  }
  P8x8DirectSums direct{};
  run_p8x8_decision(mb, params, bslice, &direct);
  rec->direct_count = direct.count;
  rec->direct_cost = direct.cost;
  rec->direct_cost_8x8 = direct.cost_8x8;
}

void begin_rd_decision(MacroblockRecord *mb, RdDecision *d) {
  if (input->SearchMode == 1)
    umhex_check_intra_neighbours();
  // High enough for the first trial with an ordinary cost to win; the trials lower it through the
  // pointer they are handed.
  d->rd_cost = 1e30;
  d->min_rate = 0;
  new_intra4x4_mb = new_intra4x4_rate_mb = new_intra16x16_mb = new_intra16x16_rate_mb = 0;
  d->bslice = img->slice_type == B_SLICE ? 1 : 0;
  d->early_skip = 0;
  d->plain_skip_rule = false;
  init_inter_search_record(&d->rec);
  d->intra = mb_is_intra(mb);
  set_mb_mode_enables(mb, &d->params, d->intra, d->bslice);
  // Waiting saves depend on entries of the undo log, so they are dropped before the log is
  // cleared. A dropped save must be written again before it is restored, or the assert in
  // restore_coding_state fires.
  forget_macroblock_saves();
  context_undo_clear(); // no snapshot is live before the macroblock's first save
}

// A B macroblock tries the 16x16 mode once per direction (list 0, list 1, bi-predictive), the
// bi-predictive direction with each variant of the refined search when that is on (references 0 and 0).
void try_b16x16_directions(MacroblockRecord *mb, RdDecision *d) {
  for (int dir = 0; dir < 3; ++dir)
    for (;;) {
      const bool refined = dir == 2 && img->bipred_variant[1] != 0;
      for (int q = 0; q < 4; ++q) {
        mode_pdir[1][q] = static_cast<signed char>(dir);
        mode_ref_l0[1][q] = refined ? 0 : b16x16_list_refs[0];
        mode_ref_l1[1][q] = refined ? 0 : b16x16_list_refs[1];
      }
      if (!weighted_bipred_refused(mb, 1))
        rd_decide_with_transform_size(1, mb, d->params, &d->rd_cost, &d->min_rate, 0, d->bslice, &d->early_skip);
      // Lists 0 and 1 leave after one trial. With refinement on, direction 2 runs with variants 0,
      // 1 and 2, making five trials in all; this relies on the variant being 0 on entry.
      if (dir < 2 || !input->BiPredMotionEstimation || img->bipred_variant[1] >= 2)
        break;
      ++img->bipred_variant[1];
    }
}

void rd_mode_trials(MacroblockRecord *mb, RdDecision *d) {
  ModeDecisionParams &params = d->params;
  const short intra = d->intra, bslice = d->bslice;
  InterSearchRecord &rec = d->rec;
  begin_inter_residual_reuse();
  if (!intra) {
    begin_inter_search(mb, &rec, bslice);
    for (int mode = 1; mode <= 3; ++mode) {
      best_bipred_variant = 0;
      img->bipred_variant[mode] = 0;
      if (!params.mode_enabled[mode])
        continue;
      search_inter_mode(mb, params, mode, bslice, &rec);
      take_lower_motion_cost(mode, &rec);
    }
    search_p8x8(mb, params, bslice, &rec);
    if (!bslice)
      derive_pskip_mv(mb);
  }
  // The motion search may have left the winning variant here, while try_b16x16_directions has to
  // start from the unrefined one.
  if (input->BiPredMotionEstimation)
    img->bipred_variant[1] = 0;

  int first, last, up, left, up_left;
  chroma_intra_range(mb, params, &first, &last, &up, &left, &up_left);
  begin_intra8x8_reuse();
  begin_intra16x16_reuse();
  begin_intra_chroma_reuse();
  int final_chroma_mode = last;
  // Finds the last chroma mode the loop below will use, under which the I_PCM trial must not be
  // left out. With a range of 0 to 3, up available and left missing, mode 3 fails and mode 2 is
  // taken.
  while (final_chroma_mode > first && !chroma_mode_usable(mb, final_chroma_mode, intra, up, left, up_left))
    --final_chroma_mode;
  begin_ipcm_repeats(final_chroma_mode);
  for (int c = first; c <= last; ++c) {
    mb->chroma_intra_mode = c;
    if (!chroma_mode_usable(mb, c, intra, up, left, up_left))
      continue;
    for (int idx = 0; idx < 9; ++idx) {
      const int mode = kModeOrder[idx];
      if (!params.mode_enabled[mode])
        continue;
      if (input->SkipIntraInInterSlices && !intra && is_intra_mode(mode) && best_mode <= 3 && mb->cbp == 0) {
        const bool joint = img->proc_chroma_format == 3 && input->SeparateColourPlane == 0;
        // In jointly coded 4:4:4 the luma pattern alone does not show that the residual is zero,
        // so both other planes must be empty too, and intra 4x4 (below 10) is still tried.
        // plain_skip_rule lifts these extra conditions.
        if (d->plain_skip_rule || !joint || (mode >= 10 && plane_cbp[1] == 0 && plane_cbp[2] == 0))
          continue;
      }
      if (mode == 1 && d->bslice) {
        try_b16x16_directions(mb, d);
        continue;
      }
      if (weighted_bipred_refused(mb, mode))
        continue;
      rd_decide_with_transform_size(mode, mb, params, &d->rd_cost, &d->min_rate, 0, d->bslice,
                                    &d->early_skip);
    }
  }
  // Switching reuse off here keeps outcomes of this macroblock from being offered to code that
  // runs outside these trials.
  end_intra8x8_reuse();
  end_intra16x16_reuse();
  end_intra_chroma_reuse();
  end_ipcm_repeats();
  end_inter_residual_reuse();
}

void add_new_intra_totals() {
  if (best_mode == I4MB && new_intra4x4_mb > 0) {
    new_intra_rate_total += new_intra4x4_rate_mb;
    new_intra4x4_count += new_intra4x4_mb;
  }
  // The totals count winners only. A 16x16 macroblock qualifies with plane prediction (mode 3) and
  // all 256 pixels marked as edge; the trial resets mb_edge_pixel_count when it loses.
  if (best_mode == I16MB && best_i16_mode == 3 && mb_edge_pixel_count == 256) {
    new_intra_rate_total += new_intra16x16_rate_mb;
    new_intra16x16_count += new_intra16x16_mb;
  }
}

void finish_rd_decision(MacroblockRecord *mb, const RdDecision &d, int refresh_flag) {
  reset_qp_after_mode_choice(mb, best_cbp, best_mode);
  restore_best_mb_parameters(mb);
  if (input->RateControlEnable && input->RCUpdateMode <= 3)
    save_mb_mad(mb);
  restore_qp_for_uncoded_mb(mb, best_mode);
  // The cost stored for the pair may be raised to 1e30, while d.rd_cost itself stays as it was.
  if (current_rd_record)
    current_rd_record->min_rdcost = skipped_pair_rd_cost(mb, d.rd_cost);
  if (input->RestrictRefFrames)
    update_intra_refresh_map(d.intra, refresh_flag, mb);
  if (input->SearchMode == 1)
    umhex_mark_intra_mb(best_mode, list_size[mb->list_offset]);
  if (input->UseConstrainedIntraPred && (img->slice_type == P_SLICE || img->slice_type == B_SLICE))
    img->intra_block[img->mb_addr] = is_intra_mode(best_mode) ? 1 : 0;
}

void choose_mb_mode_rdo_high(MacroblockRecord *mb) {
  RdDecision d;
  begin_rd_decision(mb, &d);
  mb->chroma_intra_mode = 0;
  // begin_rd_decision has marked this save as forgotten, so it is written anew before anything in
  // the trials can restore it.
  save_coding_state(mb, cs_mode_trial);
  rd_mode_trials(mb, &d);
  add_new_intra_totals();
  finish_rd_decision(mb, d, is_intra_mode(best_mode));
}

} // namespace quelvo
