// Rate-control common state and the per-macroblock hooks.

#include "ratecontrol/rc_common.h"

#include <cstdlib>
#include <cstring>

#include "configfile.h"
#include "control/errors.h"
#include "decision/rd_work.h"
#include "macroblock/macroblock.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_quadratic.h"

namespace quelvo {

// These stay null until create_rc_states runs, and the spare sets stay null when no configured
// mode needs them; copy_states relies on that to skip copies.
RcCommonState *rc_common = nullptr;
RcCommonState *rc_common_rdpic = nullptr;
RcCommonState *rc_common_stash = nullptr;
RcCommonState *rc_common_field = nullptr;
RcCommonState *rc_common_pair_frame = nullptr;

int rc_mb_residual[16][16];

namespace {

// Looks at the update mode alone, so state is allocated and bits are counted even when
// RateControlEnable is 0.
bool rc_active() { return input->RCUpdateMode <= 3; }

// True when the picture holds more than one basic unit, which is when the per-unit counters are
// kept beside the picture totals.
bool basic_unit_mode() { return img->rc_basic_unit_mbs < img->FrameSizeInMbs; }

bool spare_sets_wanted() { return input->RDPictureDecision != 0 || input->MbInterlace == 2; }

// QP of the previous macroblock back in place, with the dependent QPs and routines.
void take_previous_qp(MacroblockRecord *mb) {
  // The luma QP goes back first because the chroma QPs derive from it, and the scaled QPs in turn
  // need both. With the QP equal to its predecessor's, the delta must be 0.
  mb->mb_qp = mb->prev_mb_qp;
  mb->mb_qp_delta = 0;
  derive_chroma_qp(mb);
  mb->scaled_qp[0] = mb->mb_qp + img->QpBdOffsetY;
  mb->scaled_qp[1] = mb->chroma_qp[0] + img->QpBdOffsetC;
  mb->scaled_qp[2] = mb->chroma_qp[1] + img->QpBdOffsetC;
  select_transform_functions(mb);
  img->current_qp = mb->mb_qp;
  mb->rc_keep_qp = 0;
}

} // namespace

void rc_alloc_generic(RcCommonState **prc) {
  RcCommonState *rc = static_cast<RcCommonState *>(std::calloc(1, sizeof(RcCommonState)));
  if (rc == nullptr)
    report_alloc_failure("init_global_buffers: rc_alloc_generic");
  // At least one entry is requested, since calloc may return null for a zero size and that would
  // be taken for a failure.
  const size_t mbs = static_cast<size_t>(imax(img->FrameSizeInMbs, 1));
  rc->MADofMB = static_cast<int *>(std::calloc(mbs, sizeof(int)));
  if (rc->MADofMB == nullptr)
    report_alloc_failure("init_global_buffers: (*prc)->MADofMB");
  rc->rc_frame_chosen = 1;
  *prc = rc;
}

// Accepts a null state and clears the pointer afterwards, so releasing a spare set that was never
// created does nothing.
void rc_release_generic(RcCommonState **prc) {
  if (*prc == nullptr)
    return;
  std::free((*prc)->MADofMB);
  std::free(*prc);
  *prc = nullptr;
}

void rc_clone_generic(RcCommonState *dst, const RcCommonState *src) {
  int *own = dst->MADofMB;
  *dst = *src;
  // The struct assignment also overwrote the array pointer. Putting dst's own array back keeps one
  // owner per array; otherwise dst's would leak and src's would be freed twice.
  dst->MADofMB = own;
  std::memcpy(own, src->MADofMB, static_cast<size_t>(imax(img->FrameSizeInMbs, 1)) * sizeof(int));
}

void create_rc_states() {
  if (!rc_active())
    return;
  rc_alloc_generic(&rc_common);
  rc_alloc_quadratic(&rc_model);
  if (spare_sets_wanted()) {
    rc_alloc_generic(&rc_common_rdpic);
    rc_alloc_quadratic(&rc_model_rdpic);
    rc_alloc_generic(&rc_common_stash);
    rc_alloc_quadratic(&rc_model_stash);
    rc_alloc_generic(&rc_common_field);
    rc_alloc_quadratic(&rc_model_field);
    rc_alloc_generic(&rc_common_pair_frame);
    rc_alloc_quadratic(&rc_model_pair_frame);
  }
}

// RCUpdateMode must still hold its value from create_rc_states, or the sets would not be freed.
void release_rc_states() {
  if (!rc_active())
    return;
  rc_release_generic(&rc_common);
  rc_release_quadratic(&rc_model);
  rc_release_generic(&rc_common_rdpic);
  rc_release_quadratic(&rc_model_rdpic);
  rc_release_generic(&rc_common_stash);
  rc_release_quadratic(&rc_model_stash);
  rc_release_generic(&rc_common_field);
  rc_release_quadratic(&rc_model_field);
  rc_release_generic(&rc_common_pair_frame);
  rc_release_quadratic(&rc_model_pair_frame);
}

namespace {

// Without with_model only the common state moves, and the model keeps its current values. A
// missing set turns the copy into a no-op.
void copy_states(RcCommonState *gd, RcModelState *md, const RcCommonState *gs, const RcModelState *ms,
                 bool with_model) {
  if (!rc_active() || gd == nullptr || gs == nullptr)
    return;
  rc_clone_generic(gd, gs);
  if (with_model)
    rc_clone_quadratic(md, ms);
}

} // namespace

void stash_rc_states() { copy_states(rc_common_stash, rc_model_stash, rc_common, rc_model, true); }

void unstash_rc_states() { copy_states(rc_common, rc_model, rc_common_stash, rc_model_stash, true); }

// Save and restore must use the same slot and with_model, or common state and model would come
// from different moments.
void save_rc_pair_trial_state(int slot, bool with_model) {
  if (slot == 0)
    copy_states(rc_common_field, rc_model_field, rc_common, rc_model, with_model);
  else
    copy_states(rc_common_pair_frame, rc_model_pair_frame, rc_common, rc_model, with_model);
}

void restore_rc_pair_trial_state(int slot, bool with_model) {
  if (slot == 0)
    copy_states(rc_common, rc_model, rc_common_field, rc_model_field, with_model);
  else
    copy_states(rc_common, rc_model, rc_common_pair_frame, rc_model_pair_frame, with_model);
}

double qstep_of_qp(int qp) {
  static const double kBase[6] = {0.625, 0.6875, 0.8125, 0.875, 1.0, 1.125};
  // QPs below 0 (high bit depths) take the smallest step the model knows.
  qp = iclip3(0, 51, qp);
  // The step doubles every 6 QPs: QP 28 has remainder 4 and quotient 4, giving 1.0 * 16 = 16.
  return kBase[qp % 6] * static_cast<double>(1 << (qp / 6));
}

int qp_of_qstep(double q) {
  // Only NaN differs from itself; it would fail every comparison below.
  if (!(q == q))
    return 51; // an undefined step spends the fewest bits
  if (q <= qstep_of_qp(0))
    return 0;
  if (q > qstep_of_qp(51))
    return 51;
  int n = 0;
  // Halving brings the step into the base octave, each halving being worth 6 QPs. The limits below
  // are midpoints between neighbouring base steps. A step of 20 halves five times to 0.625, giving
  // 6 * 5 + 0 = 30.
  while (q > qstep_of_qp(5)) {
    q /= 2;
    ++n;
  }
  int r;
  if (q <= 0.65625)
    r = 0;
  else if (q <= 0.75)
    r = 1;
  else if (q <= 0.84375)
    r = 2;
  else if (q <= 0.9375)
    r = 3;
  else if (q <= 1.0625)
    r = 4;
  else
    r = 5;
  return 6 * n + r;
}

void count_slice_header_bits_rc(int bits) {
  if (!rc_active())
    return;
  rc_common->rc_header_bits += bits;
  if (basic_unit_mode())
    rc_common->rc_unit_header_bits += bits;
}

void tally_mb_bits_rc(MacroblockRecord *, int *bit_counts) {
  // The macroblock's own split is written before the activity test, so it is available without
  // rate control too.
  img->rc_mb_header_bits = bit_counts[1] + bit_counts[2] + bit_counts[3] + bit_counts[8];
  img->rc_mb_texture_bits = bit_counts[4] + bit_counts[5] + bit_counts[6] + bit_counts[7];
  if (!rc_active())
    return;
  rc_common->rc_texture_bits += img->rc_mb_texture_bits;
  rc_common->rc_header_bits += img->rc_mb_header_bits;
  if (basic_unit_mode()) {
    rc_common->rc_unit_header_bits += img->rc_mb_header_bits;
    rc_common->rc_unit_texture_bits += img->rc_mb_texture_bits;
  }
}

// Reads source_luma directly rather than the current source view, so x and y are frame sample
// positions. It must run before save_mb_mad, which sums this residual.
void store_mb_residual_for_mad(int x, int y, const imgpel (*prediction)[16]) {
  for (int j = 0; j < 16; ++j) {
    const imgpel *src = &source_luma[y + j][x];
    for (int i = 0; i < 16; ++i)
      rc_mb_residual[j][i] = static_cast<int>(src[i]) - static_cast<int>(prediction[j][i]);
  }
}

int sum_abs_residual_mb() {
  int sum = 0;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      sum += iabs(rc_mb_residual[j][i]);
  return sum;
}

void save_mb_mad(MacroblockRecord *) {
  if (!rc_active())
    return;
  const int sad = sum_abs_residual_mb();
  // Holds a plain sum of absolute differences; average_frame_mad does the division.
  rc_common->MADofMB[img->mb_addr] = sad;
  if (input->BasicUnit < img->FrameSizeInMbs)
    rc_common->rc_unit_sad += sad;
}

double average_frame_mad() {
  const int mbs = img->FrameSizeInMbs;
  if (mbs <= 0)
    return 0.0;
  int64_t sum = 0;
  for (int i = 0; i < mbs; ++i)
    sum += rc_common->MADofMB[i];
  // Each macroblock has 256 luma samples: sums of 512 and 1024 over two macroblocks give 1536 /
  // 512 = 3.0.
  return static_cast<double>(sum) / (static_cast<double>(mbs) * 256.0);
}

void reset_qp_after_mode_choice(MacroblockRecord *mb, int coded, int mode) {
  // An Intra 16x16 macroblock transmits its QP delta even without coefficients, so its chosen QP
  // stands.
  if ((coded || mode == I16MB) && mode != IPCM) {
    mb->rc_keep_qp = 1;
    return;
  }
  // With rate control on, an uncoded macroblock other than IPCM leaves here with its QP and keep
  // flag untouched.
  if (mode == IPCM || input->RateControlEnable == 0)
    take_previous_qp(mb);
}

void restore_qp_for_uncoded_mb(MacroblockRecord *mb, int mode) {
  if ((mb->cbp == 0 && mode != I16MB) || mode == IPCM)
    take_previous_qp(mb);
  else
    mb->rc_keep_qp = 1;
  // The current record gets the final QPs too, so that it agrees with the macroblock.
  if (input->MbInterlace && current_rd_record != nullptr) {
    current_rd_record->mb_qp = mb->mb_qp;
    current_rd_record->mb_qp_delta = mb->mb_qp_delta;
    current_rd_record->rc_keep_qp = mb->rc_keep_qp;
    for (int k = 0; k < 3; ++k)
      current_rd_record->scaled_qp[k] = mb->scaled_qp[k];
  }
  if (input->MbInterlace) {
    // Frame macroblocks use the entries from 0 and field ones those from 2, so a field macroblock
    // with state 1 lands in entry 3 and the two trials stay apart.
    const int idx = 2 * mb->mb_field_decoding_flag + img->rc_mb_state;
    rc_pair_delta_qp[idx] = mb->mb_qp_delta;
    rc_pair_qp[idx] = mb->mb_qp;
  }
}

} // namespace quelvo
