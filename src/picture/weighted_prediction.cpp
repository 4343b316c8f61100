/*
 * Estimates per-slice weighted-prediction parameters from picture statistics. Explicit luma
 * weights or offsets come from comparing the source picture's sample sum with each reference's,
 * while implicit bi-prediction weights come from picture order counts. Every estimation resets one
 * shared scratch table and works in it, and results reach the slice tables pred_weight,
 * pred_offset and bipred_weight only through the store functions. The reference lists, list sizes
 * and source view must already describe the current picture. Chroma entries stay at the neutral
 * weight 32 and offset 0.
 */
#include "picture/weighted_prediction.h"

#include <cmath>
#include <cstdlib>

#include "bitstream/parset.h"
#include "configfile.h"
#include "global.h"
#include "picture/source_input.h"
#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

int luma_weight_round = 16;
int chroma_weight_round = 16;

namespace {

constexpr int kDenom = 5;
// Unity gain: with denominator 5, a weight of 32 scales a prediction by 32/32.
constexpr int kDefaultWeight = 1 << kDenom;
constexpr int kMaxRefs = 32;

// Explicit tables of one estimation: weight and offset per list and reference, Y, Cb, Cr.
struct WpTables {
  int weight[kNumLists][kMaxRefs][3];
  int offset[kNumLists][kMaxRefs][3];
};

// Scratch shared by all estimations, so a later call discards what an earlier one left; copy
// results out with the store functions first.
WpTables work_tables;

void set_denominators() {
  luma_log_weight_denom = chroma_log_weight_denom = kDenom;
  luma_weight_round = chroma_weight_round = 1 << (kDenom - 1);
}

void reset_tables(WpTables *t) {
  for (int l = 0; l < kNumLists; ++l)
    for (int r = 0; r < kMaxRefs; ++r)
      for (int c = 0; c < 3; ++c) {
        t->weight[l][r][c] = kDefaultWeight;
        t->offset[l][r][c] = 0;
      }
}

// Caps the list size at the table dimension; entries past the count keep their neutral defaults.
int handled_refs(int list) { return list_size[list] < kMaxRefs ? list_size[list] : kMaxRefs; }

// Returns a sum, not a mean. Weights need only the ratio of two sums over the same area, and
// wp_luma_offset divides by the sample count itself.
double source_dc() {
  double sum = 0;
  for (int y = 0; y < img->luma_height; ++y)
    for (int x = 0; x < img->luma_width; ++x)
      sum += imgY_org[y][x];
  return sum;
}

// Sum of the reference's full-sample luma plane over the picture size (its padding skipped).
double reference_dc(const StorablePictureRecord *p) {
  imgpel **rows = p->imgY_sub[0][0];
  double sum = 0;
  for (int y = 0; y < img->luma_height; ++y)
    for (int x = 0; x < img->luma_width; ++x)
      sum += rows[y + IMG_PAD_SIZE][x + IMG_PAD_SIZE];
  return sum;
}

// Luma weights (weight mode) or offsets (offset mode) of every entry of lists 0 .. lists - 1.
void estimate_luma(WpTables *t, int lists, bool offset_mode) {
  const double dc_cur = source_dc();
  for (int l = 0; l < lists; ++l)
    for (int r = 0; r < handled_refs(l); ++r) {
      const double dc_ref = reference_dc(listX[l][r]);
      if (offset_mode)
        t->offset[l][r][0] = wp_luma_offset(dc_cur, dc_ref, img->luma_sample_count, img->BitDepthY);
      else
        t->weight[l][r][0] = wp_luma_weight(dc_cur, dc_ref);
    }
}

// Field macroblocks of MBAFF frames use the frame entry of their reference field (refIdx >> 1), as a
// decoder derives their explicit weights.
void copy_field_list_weights(WpTables *t) {
  if (!img->MbaffFrameFlag)
    return;
  for (int l = 2; l < kNumLists; ++l)
    for (int r = 0; r < kMaxRefs; ++r)
      for (int c = 0; c < 3; ++c) {
        // Even lists read list 0 and odd lists read list 1, so references 6 and 7 of a field list
        // both take frame entry 3. Lists 0 and 1 must be final by now; they are never written here
        // because l starts at 2.
        t->weight[l][r][c] = t->weight[l & 1][r >> 1][c];
        t->offset[l][r][c] = t->offset[l & 1][r >> 1][c];
      }
}

void store_tables(const WpTables &t) {
  for (int l = 0; l < kNumLists; ++l)
    for (int r = 0; r < kMaxRefs; ++r)
      for (int c = 0; c < 3; ++c) {
        pred_weight[l][r][c] = t.weight[l][r][c];
        pred_offset[l][r][c] = t.offset[l][r][c];
      }
}

// Explicit pairs: list-0 weight of entry j and list-1 weight of entry k.
void store_explicit_pairs(const WpTables &t) {
  for (int l = 0; l < kNumLists; l += 2)
    for (int j = 0; j < kMaxRefs; ++j)
      for (int k = 0; k < kMaxRefs; ++k)
        for (int c = 0; c < 3; ++c) {
          // An explicit weight depends on its own reference only, so it repeats across every
          // partner; both halves of a pair are still found under the same [j][k].
          bipred_weight[l][j][k][c] = t.weight[l][j][c];
          bipred_weight[l + 1][j][k][c] = t.weight[l + 1][k][c];
        }
}

// Implicit weights of lists 0/1 (and the field lists of MBAFF frames, against the field's own POC).
void store_implicit_pairs() {
  const int lists = img->MbaffFrameFlag ? kNumLists : 2;
  for (int l = 0; l < lists; l += 2) {
    // A field macroblock predicts one field, so its distances are measured from that field's order
    // count instead of the frame's.
    const int poc =
        l == 0 ? current_picture_poc() : (l == 2 ? img->TopFieldOrderCnt : img->BottomFieldOrderCnt);
    for (int j = 0; j < kMaxRefs; ++j)
      for (int k = 0; k < kMaxRefs; ++k) {
        int w0 = kDefaultWeight, w1 = kDefaultWeight;
        // The bounds test keeps listX from being read past the filled entries; pairs outside it
        // get the equal weights 32 and 32.
        if (j < handled_refs(l) && k < handled_refs(l + 1))
          implicit_bipred_weights(poc, listX[l][j], listX[l + 1][k], &w0, &w1);
        for (int c = 0; c < 3; ++c) {
          bipred_weight[l][j][k][c] = w0;
          bipred_weight[l + 1][j][k][c] = w1;
        }
      }
  }
}

bool any_weight_changed(const WpTables &t, int list, int count) {
  for (int r = 0; r < count; ++r)
    if (t.weight[list][r][0] != kDefaultWeight)
      return true;
  return false;
}

// A limit of 0 means unlimited: with 5 entries, limit 3 gives 3, while 0 or 8 gives 5.
int effective_count(int limit, int size) { return limit != 0 && limit < size ? limit : size; }

} // namespace

int wp_luma_weight(double dc_cur, double dc_ref) {
  // An all-zero reference has no usable ratio, so it keeps unity and the division is avoided.
  if (dc_ref == 0)
    return kDefaultWeight;
  // Sums of 120 against 100 give 38.4, plus 0.5 truncated to 38. A source four times as bright
  // gives 128, which is clipped to 127.
  const int w = static_cast<int>(kDefaultWeight * dc_cur / dc_ref + 0.5);
  return iclip3(-128, 127, w);
}

// Needs a non-zero sample_count and a bit_depth of at least 8. At 10 bits, a source brighter by 12
// per sample gives 12 / 4 = 3.
int wp_luma_offset(double dc_cur, double dc_ref, int sample_count, int bit_depth) {
  // The decoder scales the sent offset by 1 << (bit_depth - 8).
  const double per_sample = (dc_cur - dc_ref) / sample_count / (1 << (bit_depth - 8));
  return iclip3(-128, 127, static_cast<int>(per_sample + 0.5));
}

void implicit_bipred_weights(int cur_poc, const StorablePictureRecord *pic0,
                             const StorablePictureRecord *pic1, int *w0, int *w1) {
  *w0 = *w1 = kDefaultWeight;
  int factor;
  // Long-term references, and pairs for which no distance scale can be derived, keep the equal
  // weights set above.
  if (pic0->long_term_flag || pic1->long_term_flag ||
      !dist_scale_factor(cur_poc, pic0->pic_order_cnt, pic1->pic_order_cnt, &factor))
    return;
  // The weights always total 64: a factor of 64 gives w1 = 16 and w0 = 48, and 128 gives 32 each.
  const int w = factor >> 2;
  // Because of that fixed total, limiting w to -64 .. 128 keeps w0 in the same range; beyond it
  // the pair stays equal.
  if (w < -64 || w > 128)
    return;
  *w1 = w;
  *w0 = 2 * kDefaultWeight - w;
}

void estimate_wp_params_p(int select_offset) {
  set_denominators();
  reset_tables(&work_tables);
  estimate_luma(&work_tables, 1, select_offset != 0);
  copy_field_list_weights(&work_tables);
  store_tables(work_tables);
}

void estimate_wp_params_b() {
  set_denominators();
  reset_tables(&work_tables);
  // Implicit mode: the single-list tables get neutral values and only the pair table carries the
  // order-count weights.
  if (current_pps->weighted_bipred_idc == 2) {
    store_tables(work_tables);
    store_implicit_pairs();
    return;
  }
  estimate_luma(&work_tables, 2, false);
  copy_field_list_weights(&work_tables);
  // Any mode other than explicit drops the estimates, so neutral values are stored.
  if (current_pps->weighted_bipred_idc != 1)
    reset_tables(&work_tables);
  store_tables(work_tables);
  store_explicit_pairs(work_tables);
}

// Tests the scratch table only and stores nothing, so estimate_wp_params_p must still run before a
// slice uses the weights.
int wp_needed_p(int select_offset) {
  reset_tables(&work_tables);
  estimate_luma(&work_tables, 1, select_offset != 0);
  // With the slice B test on, outside profile 66 (Baseline), offsets of up to 2 either way count
  // as no change. Weight mode leaves offsets at 0, so the threshold matters in offset mode only.
  const int threshold = input->RDPSliceBTest && active_sps->profile_idc != 66 ? 2 : 0;
  for (int r = 0; r < handled_refs(0); ++r)
    if (work_tables.weight[0][r][0] != kDefaultWeight || std::abs(work_tables.offset[0][r][0]) > threshold)
      return 1;
  return 0;
}

// Unlike the P test, this also fills the slice tables. Method 1 stores implicit weights and
// returns 0 whatever they are; other methods store explicit ones and report whether a luma weight
// within the configured reference counts differs from 32.
int wp_needed_b(int select_method) {
  set_denominators();
  reset_tables(&work_tables);
  if (select_method == 1) {
    store_tables(work_tables);
    store_implicit_pairs();
    return 0;
  }
  estimate_luma(&work_tables, 2, false);
  copy_field_list_weights(&work_tables);
  store_tables(work_tables);
  store_explicit_pairs(work_tables);
  return any_weight_changed(work_tables, 0, effective_count(input->BList0References, list_size[0])) ||
         any_weight_changed(work_tables, 1, effective_count(input->BList1References, list_size[1]));
}

} // namespace quelvo
