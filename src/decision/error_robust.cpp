// Error-robust mode decision (the distortion of the simulated lossy decoders) and the reference-age
// tracking that keeps motion compensation away from samples that losses may have corrupted.
#include "decision/error_robust.h"

#include "configfile.h"
#include "decision/mode_decision.h"
#include "decision/rd_cost.h"
#include "global.h"
#include "macroblock/macroblock.h"

namespace quelvo {

// Picks macroblock modes by loss-aware rate-distortion trials and tracks how many reference
// pictures ago each luma sample was last refreshed. update_intra_refresh_map marks the 8x8 blocks
// of a macroblock, update_pixel_age_map turns those marks into per-sample ages, and
// check_ref_block_reliable reads the ages to refuse vectors. The ages must be updated once a
// picture's blocks are marked and before the next picture is searched.
uint8_t **restrict_ref_sample_map = nullptr;
uint8_t **restrict_ref_block_map = nullptr;

namespace {

bool is_intra_mode(int m) { return m == I4MB || m == I16MB || m == I8MB || m == IPCM; }

bool two_pass_slice() {
  if (input->RestrictRefFrames != 1)
    return false;
  return img->slice_type == P_SLICE || img->slice_type == SP_SLICE ||
         (img->slice_type == B_SLICE && img->nal_reference_idc > 0);
}

void set_block_map(int value) {
  const int bx = img->mb_pel_x / 8, by = img->mb_pel_y / 8;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i)
      restrict_ref_block_map[by + j][bx + i] = uint8_t(value);
}

} // namespace

void choose_mb_mode_rdo_loss(MacroblockRecord *mb) {
  RdDecision d;
  begin_rd_decision(mb, &d);
  d.plain_skip_rule = true;
  const bool two = two_pass_slice();
  int first_pass_intra = 0;
  short first_pass_mode = best_mode;
  for (int pass = two ? 0 : 1; pass < 2; ++pass) {
    // The first of two passes judges by the encoder's own distortion, the last by the decoders'.
    if (two)
      input->RDOptimization = pass == 0 ? 1 : 3;
    mb->chroma_intra_mode = 0;
    save_coding_state(mb, cs_mode_trial);
    best_mode = 1;
    // The cost carries over between passes, so a second-pass mode must beat the first pass's
    // winner to replace it.
    const double carried = d.rd_cost;
    rd_mode_trials(mb, &d);
    if (pass == 0) {
      first_pass_mode = best_mode;
      first_pass_intra = is_intra_mode(best_mode) ? 1 : 0;
    } else if (two && d.rd_cost == carried) {
      // Nothing beat the first pass's winner: it is coded with its own mode.
      best_mode = first_pass_mode;
    }
  }
  finish_rd_decision(mb, d, first_pass_intra);
}

void update_intra_refresh_map(int intra, int flag, MacroblockRecord *mb) {
  const bool i4_or_i16 = mb->mb_type == I4MB || mb->mb_type == I16MB;
  // Under RDOptimization 3 a block counts as refreshed only if flag is 0 and the final type is
  // I4MB or I16MB; RestrictRefFrames 2 ignores flag.
  if (input->RestrictRefFrames == 1) {
    if (input->RDOptimization == 0 || input->RDOptimization == 1)
      set_block_map(intra != 0);
    else if (input->RDOptimization == 3)
      set_block_map(flag == 0 && i4_or_i16);
  } else if (input->RestrictRefFrames == 2) {
    set_block_map(i4_or_i16);
  }
}

void update_pixel_age_map() {
  // Ages count the pictures that motion compensation can read: a picture that is no reference refreshes
  // nothing and ages nothing.
  if (img->nal_reference_idc == 0)
    return;
  const int h = img->luma_height, w = img->luma_width;
  if (img->slice_type == I_SLICE) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        restrict_ref_sample_map[y][x] = 1;
    return;
  }
  // The cap keeps the 8-bit age from wrapping: with 2 reference frames an unrefreshed sample goes
  // 1, 2, 3 and stays at 3.
  const int oldest = input->NumberReferenceFrames + 1;
  for (int by = 0; by + 8 <= h; by += 8)
    for (int bx = 0; bx + 8 <= w; bx += 8) {
      const bool refreshed = restrict_ref_block_map[by / 8][bx / 8] == 1;
      for (int y = by; y < by + 8; ++y)
        for (int x = bx; x < bx + 8; ++x) {
          uint8_t &age = restrict_ref_sample_map[y][x];
          age = refreshed ? 1 : uint8_t(age + 1 < oldest ? age + 1 : oldest);
        }
    }
}

int check_ref_block_reliable(int partition, int list, int ref, int mode) {
  // The 4x4 blocks of the partition: rows [j0, j1) and columns [i0, i1).
  int j0 = 0, j1 = 4, i0 = 0, i1 = 4;
  if (mode == P16x8) {
    j0 = 2 * partition, j1 = j0 + 2;
  } else if (mode == P8x16) {
    i0 = 2 * partition, i1 = i0 + 2;
  } else if (mode >= SMB8x8 && mode <= SMB4x4) {
    j0 = 2 * (partition >> 1), j1 = j0 + 2;
    i0 = 2 * (partition & 1), i1 = i0 + 2;
  }
  const int h = img->luma_height, w = img->luma_width;
  // Reference ref counts as ref + 1 pictures back and must not predate the sample's refresh. A
  // sample of age 1 passes for ref 0 but fails for ref 1.
  const int min_age = ref + 1;
  auto young = [&](int x, int y) {
    return restrict_ref_sample_map[iclip3(0, h - 1, y)][iclip3(0, w - 1, x)] >= min_age;
  };
  auto row_ok = [&](int x, int y) {
    // The six-tap half-sample filter reads two samples before the position and three after it.
    for (int k = -2; k <= 3; ++k)
      if (!young(x + k, y))
        return false;
    return true;
  };
  auto column_ok = [&](int x, int y) {
    for (int k = -2; k <= 3; ++k)
      if (!young(x, y + k))
        return false;
    return true;
  };
  for (int j = j0; j < j1; ++j)
    for (int i = i0; i < i1; ++i) {
      const short *mv = img->searched_mvs[j][i][list][ref][mode];
      const int fx = mv[0] & 3, fy = mv[1] & 3;
      // Shift and mask belong together for negative vectors: -5 gives full step -2 and fraction 3,
      // since 4 * -2 + 3 = -5.
      const int x0 = img->mb_pel_x + 4 * i + (mv[0] >> 2), y0 = img->mb_pel_y + 4 * j + (mv[1] >> 2);
      for (int y = y0; y < y0 + 4; ++y)
        for (int x = x0; x < x0 + 4; ++x) {
          bool ok;
          if (fx == 0 && fy == 0) {
            ok = young(x, y);
          } else if (fy == 0) {
            ok = row_ok(x, y);
          } else if (fx == 0) {
            ok = column_ok(x, y);
          } else if (fx == 2 || fy == 2) {
            // A half-sample fraction in one direction with any fraction in the other depends on
            // the whole 6x6 neighbourhood.
            ok = true;
            for (int k = -2; k <= 3 && ok; ++k)
              ok = row_ok(x, y + k);
          } else {
            // Diagonal quarter positions average a horizontal and a vertical half sample; fraction
            // 3 takes the row below or the column to the right.
            ok = row_ok(x, fy == 1 ? y : y + 1) && column_ok(fx == 1 ? x : x + 1, y);
          }
          if (!ok)
            return 0;
        }
    }
  return 1;
}

} // namespace quelvo
