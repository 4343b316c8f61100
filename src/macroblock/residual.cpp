// Residual coding with the coefficient-cost drop rules.
#include "macroblock/residual.h"

#include "bitstream/parset.h"
#include "configfile.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/macroblock.h"
#include "macroblock/prediction.h"
#include "macroblock/quant.h"
#include "macroblock/residual_reuse.h"
#include "motion/distortion.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Codes the residual of a macroblock whose modes and references are already set, leaving
// reconstructed samples, level lists and coded-block patterns behind. Each luma 8x8 block is
// predicted, transformed and quantised, then loses its levels if they cost too little; the
// macroblock function sums those costs and applies a second drop. Chroma comes after luma, since
// it adds its pattern to the cbp that the luma pass resets. Where prediction and parameters match
// an earlier trial, the kept outcome replaces the coding. A separate estimate compares the 4x4 and
// 8x8 transforms without coding anything.
uint64_t plane_cbp_blk[3];
// Set afresh by each code_luma_residual_8x8 call, so a caller must add up one block's values
// before it codes the next.
int plane_coeff_cost[3];

namespace {

// With separate colour planes each plane is coded like a picture of its own, so the joint handling
// of planes 1 and 2 is off.
inline bool planes_444() { return img->chroma_format_idc == 3 && !input->SeparateColourPlane; }
// The transform bypass of a decoder follows QP'Y alone, for every plane.
inline bool transform_bypass(const MacroblockRecord *mb) {
  return mb->scaled_qp[0] == 0 && img->lossless_qpprime_y_zero_flag;
}
inline bool switching() { return si_frame_indicator || sp_switching_indicator; }
// Direct blocks without 8x8 inference carry a vector per 4x4 block: they are predicted per 4x4 block, as a
// decoder does.
inline bool direct_per_4x4(int pdir, int m0, int m1) {
  if (img->slice_type != B_SLICE || (active_sps && active_sps->direct_8x8_inference_flag))
    return false;
  // A mode of 0 counts only for a list the direction uses, because get_block8x8_prediction_info
  // reports mode 0 for an unused list too.
  return ((pdir == 0 || pdir == 2) && m0 == 0) || ((pdir == 1 || pdir == 2) && m1 == 0);
}

// Bits are numbered 4 * row + column, so an 8x8 block owns two neighbouring bits in each of two
// rows: blocks 0 to 3 give 0x33, 0xCC, 0x3300 and 0xCC00.
inline uint64_t bits_of_8x8(int b8) { return uint64_t(0x33) << (2 * (2 * b8 - b8 % 2)); }

// Empties the level lists of the four 4x4 blocks of 8x8 block b8 of plane p.
void empty_lists(int p, int b8) {
  // A list ends at its first zero level, so a zero in front empties it and the old levels behind
  // it need no clearing.
  for (int b4 = 0; b4 < 4; ++b4)
    img->cofAC[4 * p + b8][b4][0][0] = 0;
}

// The picture's plane p (made current) takes the prediction of the w x h block at (y, x).
void copy_prediction(int p, int y, int x, int w, int h) {
  copy_prediction_block(enc_cur_picture->cur_plane_samples, img->mb_pred[p], y, x, img->mb_pel_y + y,
                        img->mb_pel_x + x, w, h);
}

// Prediction and residual of plane 1 or 2 of 4:4:4 coding.
void predict_plane_444(MacroblockRecord *mb, int p, int x, int y, int w, int h, int pdir, int m0, int m1,
                       int r0, int r1) {
  predict_chroma_block(mb, p - 1, x, y, w, h, pdir, m0, m1, r0, r1);
  compute_block_residual(imgUV_org[p - 1], img->mb_pred[p], img->mb_residual[p], y, x, img->org_pel_y,
                         img->org_pel_x, w, h);
}

} // namespace

// Outside B slices list 0 is reported whatever b8pdir says. An unused list gets reference 0 and
// mode 0, which look like real values, so callers must consult pdir before using either entry.
void get_block8x8_prediction_info(MacroblockRecord *mb, int b8, int16_t *pdir, int refs[2], int modes[2]) {
  const int by = img->blk4_y + 2 * (b8 / 2), bx = img->blk4_x + 2 * (b8 % 2);
  int8_t ***ref_idx = enc_cur_picture->block_ref_idx;
  *pdir = int16_t(mb->b8pdir[b8]);
  if (img->slice_type != B_SLICE || mb->b8pdir[b8] == 0) {
    refs[0] = ref_idx[0][by][bx];
    modes[0] = mb->b8mode[b8];
    refs[1] = 0;
    modes[1] = 0;
  } else if (mb->b8pdir[b8] == 1) {
    refs[0] = 0;
    modes[0] = 0;
    refs[1] = ref_idx[1][by][bx];
    modes[1] = mb->b8mode[b8];
  } else if (mb->b8pdir[b8] == 2) {
    refs[0] = ref_idx[0][by][bx];
    refs[1] = ref_idx[1][by][bx];
    modes[0] = modes[1] = mb->b8mode[b8];
  } else {
    refs[0] = refs[1] = -1;
    modes[0] = modes[1] = 0;
  }
}

int code_luma_residual_8x8(MacroblockRecord *mb, int *cbp, uint64_t *cbp_blk, int b8, int pdir, int l0_mode,
                           int l1_mode, int l0_ref, int l1_ref) {
  // Mode 0 in both lists means skip outside B slices; in a B slice it means direct, which may
  // still carry a residual.
  const bool p_skip = l0_mode == 0 && l1_mode == 0 && img->slice_type != B_SLICE;
  const bool p444 = planes_444();
  const bool lossless = transform_bypass(mb);
  const bool no_residual = img->direct_without_residual || p_skip;
  const int x0 = 8 * (b8 % 2), y0 = 8 * (b8 / 2);
  plane_coeff_cost[1] = plane_coeff_cost[2] = 0;
  int cost = 0;
  lossless_dpcm_mode = 9; // inter residuals are never differenced
  // One 8x8 prediction is enough when a used list has a mode below 5; finer modes and direct
  // blocks with 4x4 vectors are predicted in 4x4 steps.
  const bool whole =
      (((pdir == 0 || pdir == 2) && l0_mode < 5) || ((pdir == 1 || pdir == 2) && l1_mode < 5)) &&
      !direct_per_4x4(pdir, l0_mode, l1_mode);

  // An earlier trial of this macroblock may have coded the block from the same prediction: its outcome
  // is put back. Otherwise the block is coded here from the prediction and residual formed first.
  const bool reuse = !no_residual && !lossless && luma8x8_reuse_applies(mb);
  ResidualKey key{};
  Luma8x8Effect effect;
  // The lookup compares prediction samples, so the whole block is predicted before it. 4:4:4 does
  // not get here, as luma8x8_reuse_applies refuses it, so the early return skips no work on planes
  // 1 and 2.
  if (reuse) {
    if (mb->luma_transform_size_8x8_flag || whole) {
      predict_luma_block(mb, x0, y0, 8, 8, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
    } else {
      for (int y = y0; y < y0 + 8; y += 4)
        for (int x = x0; x < x0 + 8; x += 4)
          predict_luma_block(mb, x, y, 4, 4, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
    }
    key = luma8x8_key(mb, b8);
    const int kept_cost = put_back_luma8x8(key, mb, cbp, cbp_blk, b8);
    // A cost of 0 is a valid hit, for instance a dropped block; only a negative value means that
    // nothing matched.
    if (kept_cost >= 0)
      return kept_cost;
    // On a miss the residual of the full 8x8 block is formed here, and the !reuse tests below keep
    // both steps from running twice.
    compute_block_residual(imgY_org, img->mb_pred[0], img->mb_residual[0], y0, x0, img->org_pel_y,
                           img->org_pel_x, 8, 8);
  }

  if (!mb->luma_transform_size_8x8_flag) {
    if (whole && !reuse) {
      predict_luma_block(mb, x0, y0, 8, 8, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
      compute_block_residual(imgY_org, img->mb_pred[0], img->mb_residual[0], y0, x0, img->org_pel_y,
                             img->org_pel_x, 8, 8);
    }
    for (int y = y0; y < y0 + 8; y += 4)
      for (int x = x0; x < x0 + 8; x += 4) {
        if (!whole && !reuse) {
          predict_luma_block(mb, x, y, 4, 4, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
          compute_block_residual(imgY_org, img->mb_pred[0], img->mb_residual[0], y, x, img->org_pel_y,
                                 img->org_pel_x, 4, 4);
        }
        if (p444)
          for (int p = 1; p < 3; ++p)
            predict_plane_444(mb, p, x, y, 4, 4, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
        if (!no_residual || lossless) {
          if (tq_luma4x4_fn(mb, 0, x, y, &cost, 0)) {
            // effect records this block's own contribution, as the caller's words may already hold
            // other bits. The 4x4 block at x 12, y 8 sets bit 4 * 2 + 3 = 11.
            effect.blk_set |= uint64_t(1) << (4 * (y / 4) + x / 4);
            effect.cbp_set = 1 << b8;
            *cbp_blk |= uint64_t(1) << (4 * (y / 4) + x / 4);
            *cbp |= 1 << b8;
          }
          if (p444 && img->slice_type != SP_SLICE)
            for (int p = 1; p < 3; ++p) {
              // Plane 0 must be current again before the next luma block, so the switch is undone
              // after each call.
              make_plane_current(p);
              if (tq_luma4x4_fn(mb, p, x, y, &plane_coeff_cost[p], 0)) {
                plane_cbp_blk[p] |= uint64_t(1) << (4 * (y / 4) + x / 4);
                plane_cbp[p] |= 1 << b8;
              }
              make_plane_current(0);
            }
        }
      }
    effect.lists = 4;
  } else {
    if (!reuse) {
      predict_luma_block(mb, x0, y0, 8, 8, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
      compute_block_residual(imgY_org, img->mb_pred[0], img->mb_residual[0], y0, x0, img->org_pel_y,
                             img->org_pel_x, 8, 8);
    }
    if (p444)
      for (int p = 1; p < 3; ++p)
        predict_plane_444(mb, p, x0, y0, 8, 8, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
    if (!no_residual && img->slice_type != SP_SLICE) {
      if (tq_luma8x8_fn(mb, 0, b8, &cost, 0)) {
        // (the 8x8 routine marks the block's bits in the macroblock's non-zero bits too)
        effect.nonzero_set = effect.blk_set = bits_of_8x8(b8);
        effect.cbp_set = 1 << b8;
        *cbp_blk |= bits_of_8x8(b8);
        *cbp |= 1 << b8;
      }
      // CAVLC codes an 8x8 block as four interleaved lists.
      effect.lists = input->SymbolMode == 0 ? 4 : 1;
      if (p444)
        for (int p = 1; p < 3; ++p) {
          make_plane_current(p);
          if (tq_luma8x8_fn(mb, p, b8, &plane_coeff_cost[p], 0)) {
            plane_cbp_blk[p] |= bits_of_8x8(b8);
            plane_cbp[p] |= 1 << b8;
          }
          make_plane_current(0);
        }
    }
  }

  // Blocks whose few small levels are not worth their bits are dropped.
  const bool sp_switch = img->slice_type == SP_SLICE && switching();
  // A cost of 4 is dropped, one of 5 is kept. A block without levels costs 0 and passes here too,
  // so its picture samples become the prediction.
  if (!no_residual && cost <= 4 && !lossless && !sp_switch) {
    // The bits set above stay recorded and the drop is noted apart, because put_back_luma8x8
    // repeats the same order: set, then clear. The cost becomes 0 so that a dropped block adds
    // nothing to the macroblock's sum.
    effect.dropped = true;
    cost = 0;
    *cbp &= ~(1 << b8);
    *cbp_blk &= ~bits_of_8x8(b8);
    empty_lists(0, b8);
    // SP decoding transforms and quantises the prediction itself, so a plain copy would not match
    // the decoder's picture.
    if (img->slice_type == SP_SLICE) {
      for (int y = y0; y < y0 + 8; y += 4)
        for (int x = x0; x < x0 + 8; x += 4)
          tq_sp_prediction_4x4(mb, 0, x, y);
    } else {
      copy_prediction(0, y0, x0, 8, 8);
    }
  }
  if (p444)
    for (int p = 1; p < 3; ++p)
      if (!no_residual && plane_coeff_cost[p] <= 4 && !transform_bypass(mb)) {
        // Each plane is judged by its own cost, which is not reset as luma's is: a dropped block
        // of cost 3 still adds 3 to the plane's sum in code_luma_residual_mb.
        plane_cbp[p] &= ~(1 << b8);
        plane_cbp_blk[p] &= ~bits_of_8x8(b8);
        empty_lists(p, b8);
        make_plane_current(p);
        copy_prediction(p, y0, x0, 8, 8);
        make_plane_current(0);
      }
  // Kept only after the drop, so that the stored lists and picture samples are the final ones.
  if (reuse) {
    effect.cost = cost;
    keep_luma8x8(key, b8, effect);
  }
  return cost;
}

void code_luma_residual_mb(MacroblockRecord *mb) {
  const bool p444 = planes_444();
  mb->cbp = 0;
  mb->nonzero_block_bits = 0;
  // The block calls only or bits in or clear their own block's, so the patterns must start from
  // zero.
  plane_cbp[1] = plane_cbp[2] = 0;
  plane_cbp_blk[1] = plane_cbp_blk[2] = 0;
  int cost_mb = 0, plane_cost[3] = {0, 0, 0};
  for (int b8 = 0; b8 < 4; ++b8) {
    int16_t pdir;
    int refs[2], modes[2];
    get_block8x8_prediction_info(mb, b8, &pdir, refs, modes);
    cost_mb += code_luma_residual_8x8(mb, &mb->cbp, &mb->nonzero_block_bits, b8, pdir, modes[0], modes[1],
                                      refs[0], refs[1]);
    if (p444) {
      plane_cost[1] += plane_coeff_cost[1];
      plane_cost[2] += plane_coeff_cost[2];
    }
  }
  const bool sp_switch = img->slice_type == SP_SLICE && switching();
  // Second drop, on the sum. Block costs of 4, 5, 3 and 0 come back as 0, 5, 0 and 0, so the total
  // is 5 and all luma levels go; a single block of cost 6 keeps them.
  if (cost_mb <= 5 && !transform_bypass(mb) && !sp_switch) {
    mb->cbp &= ~0xF;
    mb->nonzero_block_bits &= uint64_t(0xFF0000);
    for (int b8 = 0; b8 < 4; ++b8)
      empty_lists(0, b8);
    if (img->slice_type == SP_SLICE) {
      for (int y = 0; y < 16; y += 4)
        for (int x = 0; x < 16; x += 4)
          tq_sp_prediction_4x4(mb, 0, x, y);
    } else {
      copy_prediction(0, 0, 0, 16, 16);
    }
  }
  if (p444) {
    for (int p = 1; p < 3; ++p)
      if (plane_cost[p] <= 5 && !transform_bypass(mb)) {
        plane_cbp[p] &= ~0xF;
        plane_cbp_blk[p] &= uint64_t(0xFF0000);
        for (int b8 = 0; b8 < 4; ++b8)
          empty_lists(p, b8);
        make_plane_current(p);
        copy_prediction(p, 0, 0, 16, 16);
        make_plane_current(0);
      }
    // Merged last, because a cbp bit covers all three planes and the luma drop above would
    // otherwise erase bits that plane 1 or 2 still needs.
    mb->cbp |= plane_cbp[1] | plane_cbp[2];
  }
}

void code_chroma_residual(MacroblockRecord *mb) {
  // Luma 8x8 block whose motion drives chroma 4x4 block (y / 4) * 4 + x / 4.
  static const int kBlock420[4] = {0, 1, 2, 3};
  // A 4:2:2 component has 16 rows, so each luma block drives two chroma blocks, one above the
  // other: x 4, y 8 gives k = 5 and luma block 3.
  static const int kBlock422[8] = {0, 1, 0, 1, 2, 3, 2, 3};
  const bool p_skip = mb->mb_type == SKIP_MB && (img->slice_type == P_SLICE || img->slice_type == SP_SLICE);
  const int width = img->MbWidthC, height = img->MbHeightC;
  // The motion of the four 8x8 blocks, read once for every chroma block of both components.
  int16_t pdir[4];
  int refs[4][2], modes[4][2];
  for (int b8 = 0; b8 < 4; ++b8) {
    get_block8x8_prediction_info(mb, b8, &pdir[b8], refs[b8], modes[b8]);
    // The lookup fills in list 0 for any block outside B slices, so intra types are marked here as
    // having no direction.
    if (mb->mb_type >= I4MB)
      pdir[b8] = -1;
  }
  auto predict = [&](int c) {
    for (int y = 0; y < height; y += 4)
      for (int x = 0; x < width; x += 4) {
        const int k = (y / 4) * 2 + x / 4;
        const int b8 = height == 8 ? kBlock420[k] : kBlock422[k];
        predict_chroma_4x4_direct(mb, c, x, y, pdir[b8], modes[b8][0], modes[b8][1], refs[b8][0],
                                  refs[b8][1]);
      }
  };
  // Both predictions first where an earlier trial's outcome may fit them.
  const bool reuse = !img->direct_without_residual && !p_skip && chroma_reuse_applies(mb);
  ResidualKey key{};
  if (reuse) {
    // A kept outcome must match in both components, so both are predicted before the lookup;
    // without reuse each is predicted in its turn below.
    predict(0);
    predict(1);
    key = chroma_key(mb);
    if (put_back_chroma(key, mb))
      return;
  }
  // Handed from the first component's transform call to the second's, so the final value is the
  // pattern of the pair.
  int acc = 0;
  for (int c = 0; c < 2; ++c) {
    const int plane = 1 + c;
    if (!reuse)
      predict(c);
    imgpel **pic = enc_cur_picture->chroma_planes[c];
    // These blocks equal their prediction and leave acc as it is. A P skip in an SP slice goes on
    // with a zero residual instead, because the SP transform also changes the prediction.
    if (img->direct_without_residual || (p_skip && img->slice_type != SP_SLICE)) {
      copy_prediction_block(pic, img->mb_pred[plane], 0, 0, img->mb_pel_c_y, img->mb_pel_c_x, width, height);
      continue;
    }
    const bool sp_route = img->slice_type == SP_SLICE && mb->mb_type != I16MB;
    if (p_skip) {
      for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
          img->mb_residual[plane][j][i] = 0;
    } else {
      compute_block_residual(imgUV_org[c], img->mb_pred[plane], img->mb_residual[plane], 0, 0,
                             img->org_pel_c_y, img->org_pel_c_x, width, height);
    }
    if (sp_route || p_skip)
      acc = switching() ? tq_chroma_si(mb, c, acc) : tq_chroma_sp(mb, c, acc);
    else
      acc = (c == 0 ? tq_cb_fn : tq_cr_fn)(mb, c, acc);
  }
  // The chroma pattern sits above the four luma bits: luma 5 and acc 2 give 5 + 32 = 37. It is
  // added, not or-ed, so those upper bits must be clear on entry.
  mb->cbp += 16 * acc;
  if (reuse)
    keep_chroma(key, 16 * acc);
}

// Returns 1 for the 8x8 transform and 0 for the 4x4 one; a negative b8 sums over all four blocks.
// The luma prediction in img->mb_pred is overwritten on the way.
int transform8x8_block_cost(MacroblockRecord *mb, int b8, int *cost) {
  int sum4 = 0, sum8 = 0;
  for (int b = (b8 < 0 ? 0 : b8); b < (b8 < 0 ? 4 : b8 + 1); ++b) {
    int16_t pdir;
    int refs[2], modes[2];
    get_block8x8_prediction_info(mb, b, &pdir, refs, modes);
    const int x0 = 8 * (b % 2), y0 = 8 * (b / 2);
    if (direct_per_4x4(pdir, modes[0], modes[1])) {
      for (int y = y0; y < y0 + 8; y += 4)
        for (int x = x0; x < x0 + 8; x += 4)
          predict_luma_block(mb, x, y, 4, 4, pdir, modes[0], modes[1], refs[0], refs[1]);
    } else {
      predict_luma_block(mb, x0, y0, 8, 8, pdir, modes[0], modes[1], refs[0], refs[1]);
    }
    int d8[64];
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        d8[8 * j + i] =
            int(imgY_org[img->org_pel_y + y0 + j][img->org_pel_x + x0 + i]) - img->mb_pred[0][y0 + j][x0 + i];
    for (int by = 0; by < 8; by += 4)
      for (int bx = 0; bx < 8; bx += 4) {
        int d4[16];
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            d4[4 * j + i] = d8[8 * (by + j) + bx + i];
        sum4 += residual4x4_cost(d4);
      }
    sum8 += residual8x8_cost(d8);
  }
  // A tie keeps the 4x4 transform, and Transform8x8Mode 2 forces the 8x8 one. With sum4 300 and
  // sum8 340 the result is 0 and *cost changes by -40, swapping an 8x8 share in it for the 4x4
  // one; on a return of 1 it is left alone.
  if (input->Transform8x8Mode == 2 || sum8 < sum4)
    return 1;
  *cost += sum4 - sum8;
  return 0;
}

} // namespace quelvo
