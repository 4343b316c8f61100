// Fast RD driver and low-complexity driver (intra macroblocks; the inter steps come with the motion
// search).
#include "decision/fast_decision.h"
#include "macroblock/intra16_choice.h"
#include "macroblock/prediction.h"
#include "macroblock/residual.h"
#include "motion/skip_direct.h"

#include <cfloat>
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
#include "decision/intra8x8.h"
#include "decision/mode_decision.h"
#include "decision/rd_cost.h"
#include "decision/rd_work.h"
#include "edge/edge_intra.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "motion/umhex.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_common.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

// Chooses and finalises the mode of one macroblock by one of two routes. choose_mb_mode_low
// compares motion-search costs with intra prediction costs and codes the residual of an inter
// winner once the choice is made. choose_mb_mode_rdo_fast searches motion first, then runs
// rate-distortion trials that share one running cost, and can leave early when a skip is good
// enough. Both enable modes and save the coding state before any trial, work on the global
// best_mode and the shared img buffers, and close with the QP restore and end_of_macroblock, which
// needs the final best_mode.
bool is_intra_mode(int m) { return m == I4MB || m == I16MB || m == I8MB || m == IPCM; }

// True when the three 4:4:4 planes are coded together in one macroblock, so planes 1 and 2 need
// luma-style prediction, transform and cbp handling as well.
bool joint_444() { return active_sps->chroma_format_idc == 3 && input->SeparateColourPlane == 0; }

// Scratch copy of the intra 8x8 reconstruction of the low-complexity driver.
imgpel scratch_rec[3][16][16];

// Publishes the final choice to the state that later macroblocks and pictures read. It relies on
// best_mode being settled; cost goes into the current record, when there is one, by way of
// skipped_pair_rd_cost.
void end_of_macroblock(MacroblockRecord *mb, short intra, double cost) {
  if (current_rd_record)
    current_rd_record->min_rdcost = skipped_pair_rd_cost(mb, cost);
  if (input->RestrictRefFrames)
    update_intra_refresh_map(intra, is_intra_mode(best_mode), mb);
  if (input->SearchMode == 1)
    umhex_mark_intra_mb(best_mode, list_size[mb->list_offset]);
  if (input->UseConstrainedIntraPred && (img->slice_type == P_SLICE || img->slice_type == B_SLICE))
    img->intra_block[img->mb_addr] = is_intra_mode(best_mode) ? 1 : 0;
}

} // namespace

// Sets *intra_skip when the macroblock's top and left source borders differ from the reconstructed
// neighbours by at least as much per sample as the rate term allows. It never writes 0, so the
// caller has to clear the flag first.
void decide_intra_skip_by_borders(MacroblockRecord *mb, short *intra_skip, double rate_term) {
  int64_t d = 0;
  // Macroblocks in the last column or row, or without a left or upper neighbour, keep d at 0, so a
  // positive rate term never leads to a skip there.
  const bool inner = img->mb_col != img->PicWidthInMbs - 1 && img->mb_row != img->FrameHeightInMbs - 1;
  if (inner && mb->mb_left && mb->mb_up) {
    imgpel **rec = enc_cur_picture->luma_plane;
    // Source samples are addressed by the org_pel offsets and reconstructed ones by the mb_pel
    // offsets; the two sets must not be mixed.
    const int ox = img->org_pel_x, oy = img->org_pel_y, px = img->mb_pel_x, py = img->mb_pel_y;
    for (int i = 0; i < 16; ++i) {
      d += std::abs(int(imgY_org[oy][ox + i]) - int(rec[py - 1][px + i]));
      d += std::abs(int(imgY_org[oy + i][ox]) - int(rec[py + i][px - 1]));
    }
    if (img->proc_chroma_format != 0) {
      const int cx = img->org_pel_c_x, cy = img->org_pel_c_y, qx = img->mb_pel_c_x, qy = img->mb_pel_c_y;
      for (int uv = 0; uv < 2; ++uv) {
        imgpel **rc = enc_cur_picture->chroma_planes[uv];
        for (int i = 0; i < 8; ++i) {
          d += std::abs(int(imgUV_org[uv][cy][cx + i]) - int(rc[qy - 1][qx + i]));
          d += std::abs(int(imgUV_org[uv][cy + i][cx]) - int(rc[qy + i][qx - 1]));
        }
      }
    }
  }
  // With chroma, d sums 64 differences: 32 luma and 16 for each chroma plane. 384 equals 256 + 2 *
  // 64, the samples of a 4:2:0 macroblock, so both sides are per-sample figures. A rate term of
  // 3840 gives 10, so a d of 640 or more skips intra.
  if (rate_term / 384.0 <= double(d) / 64.0)
    *intra_skip = 1;
}

// Copies the finished macroblock, from reconstruction and coefficients to modes and motion, into
// current_rd_record. It reads the picture and mb as they stand, so it has to run after the winner
// is coded and its motion is written to the picture.
void store_rd_record_low(MacroblockRecord *mb) {
  RdMbRecord *r = current_rd_record;
  if (r == nullptr)
    return;
  for (int j = 0; j < 16; ++j)
    std::memcpy(r->recon_y[j], &enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x],
                16 * sizeof(imgpel));
  if (img->proc_chroma_format != 0)
    for (int j = 0; j < img->MbHeightC; ++j) {
      std::memcpy(r->recon_cb[j], &enc_cur_picture->chroma_planes[0][img->mb_pel_c_y + j][img->mb_pel_c_x],
                  size_t(img->MbWidthC) * sizeof(imgpel));
      std::memcpy(r->recon_cr[j], &enc_cur_picture->chroma_planes[1][img->mb_pel_c_y + j][img->mb_pel_c_x],
                  size_t(img->MbWidthC) * sizeof(imgpel));
    }
  // A 16x16 winner turned into a skip has mb_type 0 while best_mode is still 1; testing mb_type
  // records it as mode 0.
  r->mode = mb->mb_type == 0 ? 0 : best_mode;
  r->i16_type_offset = img->intra16_type_offset;
  r->cbp = mb->cbp;
  r->coded_bits = int64_t(mb->nonzero_block_bits);
  r->mb_type = mb->mb_type;
  r->luma_transform_size_8x8_flag = mb->luma_transform_size_8x8_flag;
  const int blocks = 4 + img->num_chroma_blk8x8;
  for (int b = 0; b < blocks; ++b)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 2; ++l)
        std::memcpy(r->cof_ac[b][k][l], img->cofAC[b][k][l], 65 * sizeof(int));
  for (int c = 0; c < 3; ++c)
    for (int l = 0; l < 2; ++l)
      std::memcpy(r->cof_dc[c][l], img->cofDC[c][l], 65 * sizeof(int));
  std::memcpy(r->b8mode, mb->b8mode, sizeof r->b8mode);
  std::memcpy(r->b8pdir, mb->b8pdir, sizeof r->b8pdir);
  keep_bipred_motion(r, mb);
  const int bx = img->blk4_x, by = img->blk4_y;
  // List 1 references are copied for B slices only; in other slices that part of the record keeps
  // its earlier content.
  for (int list = 0; list < (img->slice_type == B_SLICE ? 2 : 1); ++list)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        r->refs[list][j][i] = enc_cur_picture->block_ref_idx[list][by + j][bx + i];
  std::memcpy(r->i4_modes, mb->intra4x4_modes, sizeof r->i4_modes);
  std::memcpy(r->i8_modes, mb->intra8x8_modes, sizeof r->i8_modes);
  for (int j = 0; j < 4; ++j)
    std::memcpy(r->intra_map_rows[j], &img->intra4x4_mode_map[by + j][bx], 4);
}

// Decides by prediction cost instead of full rate-distortion trials. Inter modes are searched
// first and their lowest cost becomes the bar for the intra modes. The winner is then set up again
// from saved pieces, because the trials share mb, img and the picture buffers, and its chroma,
// motion and type fields are completed in that order.
void choose_mb_mode_low(MacroblockRecord *mb) {
  if (input->SearchMode == 1)
    umhex_check_intra_neighbours();
  const short bslice = img->slice_type == B_SLICE ? 1 : 0;
  const short intra = mb_is_intra(mb);
  ModeDecisionParams params;
  set_mb_mode_enables(mb, &params, intra, bslice);
  mb->chroma_intra_mode = 0;
  save_coding_state(mb, cs_mode_trial);

  // For an intra macroblock no inter search lowers this start value, so the first intra cost below
  // it wins.
  double best = 2147483647.0;
  int mode_flag[4] = {0, 0, 0, 0}; // transform flag each of modes 1 to 3 was judged with
  InterSearchRecord rec;
  init_inter_search_record(&rec);
  if (!intra) {
    begin_inter_search(mb, &rec, bslice);
    int best_cost = INT_MAX;
    for (int mode = 1; mode <= 3; ++mode) {
      best_bipred_variant = 0;
      img->bipred_variant[mode] = 0;
      if (!params.mode_enabled[mode])
        continue;
      int cost = search_inter_mode(mb, params, mode, bslice, &rec);
      // The flag is cleared for each mode so that a mode judged without the 8x8 transform does not
      // inherit the previous mode's flag.
      mb->luma_transform_size_8x8_flag = 0;
      if (input->Transform8x8Mode != 0) {
        SetModesAndRefframeForBlocks(mb, mode);
        // The call returns the transform flag and receives cost by pointer, so the comparison
        // below uses whatever cost it leaves. The block modes are set beforehand to match the mode
        // being judged.
        mb->luma_transform_size_8x8_flag = transform8x8_block_cost(mb, -1, &cost);
      }
      // The strict comparison keeps the earlier mode on a tie: costs 500, 500 and 480 select mode
      // 3, while 500, 500 and 500 select mode 1.
      if (cost < best_cost) {
        best_mode = short(mode);
        best_cost = cost;
        // Later trials overwrite the macroblock's flag, so each new best mode keeps its own here;
        // it is put back just before the luma residual is coded.
        mode_flag[mode] = mb->luma_transform_size_8x8_flag;
        if (input->CtxAdptLagrangeMult == 1)
          store_mb_distortion_scale(cost);
      }
    }
    if (params.mode_enabled[P8x8]) {
      search_p8x8(mb, params, bslice, &rec);
      if (p8x8_tr4x4.cost < best_cost || p8x8_tr8x8.cost < best_cost) {
        best_mode = P8x8;
        if (input->Transform8x8Mode == 2) {
          mb->luma_transform_size_8x8_flag = 1;
          best_cost = p8x8_tr8x8.cost;
        } else if (input->Transform8x8Mode == 1) {
          // When both transform sizes are allowed the cheaper one wins, and equal costs are
          // settled by choose_p8x8_transform_size.
          const bool eight = p8x8_tr8x8.cost < p8x8_tr4x4.cost ||
                             (p8x8_tr8x8.cost == p8x8_tr4x4.cost && choose_p8x8_transform_size() == 1);
          mb->luma_transform_size_8x8_flag = eight ? 1 : 0;
          best_cost = eight ? p8x8_tr8x8.cost : p8x8_tr4x4.cost;
        } else {
          mb->luma_transform_size_8x8_flag = 0;
          best_cost = p8x8_tr4x4.cost;
        }
      }
    } else {
      // The sub-partition search did not run, so its shared cost is set to a value that cannot win
      // instead of keeping an old one.
      p8x8_tr4x4.cost = INT_MAX;
    }
    // Provides the skip vector that the test near the end compares with the chosen 16x16 vector.
    if (!bslice)
      derive_pskip_mv(mb);
    best = double(best_cost);
  }

  // The intra trials below change these fields, so the values that belong to the inter winner are
  // kept to be put back if a trial loses.
  const int kept_flag = mb->luma_transform_size_8x8_flag;
  const int kept_sub8x8 = mb->all_sub_8x8;
  // Only 4:2:0 and 4:2:2 take the separate chroma path: 4:0:0 has no chroma, and 4:4:4 chroma is
  // not coded with the 2D chroma predictors.
  const bool chroma_2d = img->proc_chroma_format != 0 && img->proc_chroma_format != 3;
  int up = 0, left = 0, corner = 0;
  if (chroma_2d)
    intra_chroma_predict_all(mb, &up, &left, &corner);
  const bool joint = joint_444();

  int i16mode = 0;
  if (params.mode_enabled[I8MB]) {
    mb->luma_transform_size_8x8_flag = 1;
    mb->mb_type = I8MB;
    double cost8 = 0;
    const int cbp8 = choose_intra8x8_mb_modes(mb, params.md_lambda, &cost8);
    // Written so that a tie goes to I8MB, whereas the 16x16 intra test below needs a strictly
    // lower cost.
    if (!(best < cost8)) {
      mb->cbp = cbp8;
      if (joint) {
        best_cbp_plane[0] = plane_cbp[1];
        best_cbp_plane[1] = plane_cbp[2];
      }
      if (params.mode_enabled[I4MB] && input->Transform8x8Mode != 2)
        std::swap(img->cofAC, best_cof_ac);
      const int planes = joint ? 3 : 1;
      // Later trials may write to the same picture area, so the winning 8x8 reconstruction is set
      // aside and copied back if I8MB is still the best mode at the end.
      for (int p = 0; p < planes; ++p) {
        imgpel **rec = enc_cur_picture->plane_samples[p] ? enc_cur_picture->plane_samples[p]
                                                         : enc_cur_picture->luma_plane;
        for (int j = 0; j < 16; ++j)
          std::memcpy(scratch_rec[p][j], &rec[img->mb_pel_y + j][img->mb_pel_x], 16 * sizeof(imgpel));
      }
      // Rate control needs the residual of the winning prediction. It is taken now because mb_pred
      // is a shared buffer that a later trial can overwrite.
      if (input->RateControlEnable)
        store_mb_residual_for_mad(img->org_pel_x, img->org_pel_y, img->mb_pred[0]);
      best_mode = I8MB;
      best = cost8;
    } else {
      // I8MB lost, so the transform flag returns to the one chosen for the inter winner.
      mb->luma_transform_size_8x8_flag = kept_flag;
      if (joint) {
        plane_cbp[1] |= best_cbp_plane[0];
        plane_cbp[2] |= best_cbp_plane[1];
      }
    }
  }

  if (params.mode_enabled[I4MB]) {
    mb->luma_transform_size_8x8_flag = 0;
    mb->mb_type = I4MB;
    double cost4 = 0;
    decide_intra4x4_mb_modes(mb, params.md_lambda, &cost4);
  }

  if (params.mode_enabled[I16MB]) {
    const int flag_before = mb->luma_transform_size_8x8_flag;
    mb->luma_transform_size_8x8_flag = 0;
    edge_intra_predict_16x16(mb, 0);
    if (joint) {
      // The predictor and transform calls for planes 1 and 2 work on the current plane, so each is
      // selected first. Plane 0 has to be selected again afterwards, or the luma steps that follow
      // would work on a chroma plane.
      make_plane_current(1);
      edge_intra_predict_16x16(mb, 1);
      make_plane_current(2);
      edge_intra_predict_16x16(mb, 2);
      make_plane_current(0);
    }
    const double cost16 = intra16x16_mode_chooser(mb, &i16mode);
    if (cost16 < best) {
      if (input->RateControlEnable)
        store_mb_residual_for_mad(img->org_pel_x, img->org_pel_y, img->pred16x16_by_mode[0][i16mode]);
      best_mode = I16MB;
      best = cost16;
      // The transform runs only after the 16x16 mode has won, so a losing mode costs no more than
      // its prediction and mode choice.
      mb->cbp = tq_luma16x16_fn(mb, 0, i16mode);
      if (joint) {
        make_plane_current(1);
        plane_cbp[1] = tq_luma16x16_fn(mb, 1, i16mode);
        make_plane_current(2);
        plane_cbp[2] = tq_luma16x16_fn(mb, 2, i16mode);
        make_plane_current(0);
        // The planes share one coded block pattern in joint 4:4:4, so it is the union of the
        // three: returned values of 0, 15 and 0 make it 15 for all.
        mb->cbp |= plane_cbp[1] | plane_cbp[2];
        plane_cbp[1] = plane_cbp[2] = mb->cbp;
      }
    } else {
      // A losing 16x16 intra trial must leave no trace in the fields that describe the current
      // winner.
      mb->luma_transform_size_8x8_flag = flag_before;
      mb->all_sub_8x8 = kept_sub8x8;
    }
  }

  // Code the winner.
  SetModesAndRefframeForBlocks(mb, best_mode);
  const int bx = img->blk4_x, by = img->blk4_y;
  if (best_mode == P8x8) {
    // With no coefficients from the 8x8 transform the flag falls back to 4x4, except when
    // Transform8x8Mode 2 is set.
    if (mb->luma_transform_size_8x8_flag == 1 && p8x8_cbp_tr8x8 == 0 && input->Transform8x8Mode != 2)
      mb->luma_transform_size_8x8_flag = 0;
    apply_p8x8_partition_result(mb);
    // Mode 2 is DC prediction. Neighbouring macroblocks predict their intra 4x4 modes from this
    // map, and a macroblock without 4x4 or 8x8 intra modes has to appear there as DC.
    std::memset(mb->intra4x4_modes, 2, sizeof mb->intra4x4_modes);
    for (int j = 0; j < 4; ++j)
      std::memset(&img->intra4x4_mode_map[by + j][bx], 2, 4);
  } else if (best_mode == I8MB) {
    mb->luma_transform_size_8x8_flag = 1;
    // The 8x8 modes are mirrored into the 4x4 arrays so that neighbours find them in the one map
    // used for mode prediction.
    std::memcpy(mb->intra4x4_modes, mb->intra8x8_modes, sizeof mb->intra4x4_modes);
    for (int j = 0; j < 4; ++j)
      std::memcpy(&img->intra4x4_mode_map[by + j][bx], &img->intra8x8_mode_map[by + j][bx], 4);
    const int planes = joint ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
      imgpel **rec =
          enc_cur_picture->plane_samples[p] ? enc_cur_picture->plane_samples[p] : enc_cur_picture->luma_plane;
      // Puts back the reconstruction set aside when I8MB won its comparison.
      for (int j = 0; j < 16; ++j)
        std::memcpy(&rec[img->mb_pel_y + j][img->mb_pel_x], scratch_rec[p][j], 16 * sizeof(imgpel));
    }
  } else {
    std::memset(mb->intra4x4_modes, 2, sizeof mb->intra4x4_modes);
    for (int j = 0; j < 4; ++j)
      std::memset(&img->intra4x4_mode_map[by + j][bx], 2, 4);
    if (best_mode != I16MB) {
      // Inter, skip and direct: the luma residual of the chosen prediction.
      if (best_mode >= 1 && best_mode <= 3)
        mb->luma_transform_size_8x8_flag = mode_flag[best_mode];
      // Runs after the block modes and transform flag are set; the cbp tests that follow read its
      // result.
      code_luma_residual_mb(mb);
      const bool no_luma = (mb->cbp & 15) == 0 && (!joint || (plane_cbp[1] == 0 && plane_cbp[2] == 0));
      if (no_luma && best_mode == 0)
        mb->luma_transform_size_8x8_flag = 0;
      if (input->RateControlEnable)
        store_mb_residual_for_mad(img->org_pel_x, img->org_pel_y, img->mb_pred[0]);
    }
  }
  // Outside I4MB and I8MB the flag is sent only along with luma coefficients and is otherwise
  // inferred as 0, so a leftover 1 would disagree with the decoder.
  if ((mb->cbp & 15) == 0 && best_mode != I4MB && best_mode != I8MB)
    mb->luma_transform_size_8x8_flag = 0;
  if (chroma_2d) {
    intra_chroma_predict_all(mb, &up, &left, &corner);
    img->intra16_type_offset = 0;
    code_chroma_residual(mb);
    // The I16MB type number carries the prediction mode and the coded block pattern, so it can be
    // formed only after chroma coding has added its bits to cbp.
    if (best_mode == I16MB)
      img->intra16_type_offset = intra16x16_mb_type_code(mb->cbp, i16mode);
  } else if (best_mode == I16MB) {
    img->intra16_type_offset = intra16x16_mb_type_code(mb->cbp, i16mode);
  }
  // The skip test below reads references and vectors from the picture, so the chosen motion has to
  // be written there first.
  copy_chosen_motion_to_picture(mb, bslice);

  // A 16x16 winner without residual that moves like the skip prediction is sent as a skip.
  if (!bslice && best_mode == 1 && mb->cbp == 0 && (!joint || (plane_cbp[1] == 0 && plane_cbp[2] == 0)) &&
      enc_cur_picture->block_ref_idx[0][by][bx] == 0 &&
      enc_cur_picture->block_mv[0][by][bx][0] == img->searched_mvs[0][0][0][0][0][0] &&
      enc_cur_picture->block_mv[0][by][bx][1] == img->searched_mvs[0][0][0][0][0][1]) {
    for (int b = 0; b < 4; ++b)
      mb->b8mode[b] = 0;
    // Only the macroblock fields turn into a skip; best_mode remains 1 for the steps that follow.
    mb->mb_type = 0;
    mb->luma_transform_size_8x8_flag = 0;
  }

  // The record is taken after the possible change to a skip, so that it holds the final type and
  // flags.
  if (img->MbaffFrameFlag)
    store_rd_record_low(mb);
  if (input->RateControlEnable && input->RCUpdateMode <= 3)
    save_mb_mad(mb);
  restore_qp_for_uncoded_mb(mb, best_mode);
  end_of_macroblock(mb, intra, best);
}

// Searches motion mode by mode, running full trials for B direct and 16x16 on the way, then tries
// the remaining enabled modes against the best cost so far. The trials leave mb in the state of
// the last one tried, so the winner is restored at the end.
void choose_mb_mode_rdo_fast(MacroblockRecord *mb) {
  if (input->SearchMode == 1)
    umhex_check_intra_neighbours();
  const short bslice = img->slice_type == B_SLICE ? 1 : 0;
  new_intra4x4_mb = new_intra4x4_rate_mb = new_intra16x16_mb = new_intra16x16_rate_mb = 0;
  const short intra = mb_is_intra(mb);
  ModeDecisionParams params;
  set_mb_mode_enables(mb, &params, intra, bslice);
  mb->chroma_intra_mode = 0;
  save_coding_state(mb, cs_mode_trial);
  // Set either by a trial through its pointer or by the skip test below; once it is 1 the
  // remaining searches and trials are bypassed.
  short early_skip = 0;
  double min_rate = 0;
  double rd_cost = 1e30;
  // best_mode and cost reached by the 16x16 trial; none when it did not run.
  short kept_mode = 0;
  // If 16x16 is disabled this value stays, and the first trial with a lower cost takes over.
  double kept_cost = DBL_MAX;
  if (!intra) {
    InterSearchRecord rec;
    init_inter_search_record(&rec);
    best_mode = 1;
    if (bslice) {
      derive_direct_mvs(mb);
      if (params.mode_enabled[0]) {
        rd_cost = 1e30;
        best_mode = 0;
        mb->chroma_intra_mode = 0;
        rd_decide_with_transform_size(0, mb, params, &rd_cost, &min_rate, 0, bslice, &early_skip);
      }
    }
    // best_mode is carried across the search setup, so the 16x16 trial starts from the direct
    // result whatever that call leaves in the global.
    const short mode_after_direct = best_mode;
    begin_inter_search(mb, &rec, bslice);
    best_mode = mode_after_direct;
    for (int mode = 1; mode <= 3; ++mode) {
      best_bipred_variant = 0;
      img->bipred_variant[mode] = 0;
      if (!params.mode_enabled[mode] || early_skip)
        continue;
      search_inter_mode(mb, params, mode, bslice, &rec);
      if (mode == 1) {
        // Without a direct trial before it, 16x16 starts from an open cost; in a B slice the
        // direct cost stays and 16x16 has to beat it.
        if (!bslice)
          rd_cost = 1e30;
        else
          for (int q = 0; q < 4; ++q)
            mode_pdir[1][q] = 0;
        mb->chroma_intra_mode = 0;
        rd_decide_with_transform_size(1, mb, params, &rd_cost, &min_rate, 0, bslice, &early_skip);
        if (!bslice) {
          derive_pskip_mv(mb);
          const int bx = img->blk4_x, by = img->blk4_y;
          const short *skip_mv = img->searched_mvs[0][0][0][0][0];
          // 16x16 without residual, on reference 0 and with the skip vector is exactly what a P
          // skip decodes to, so no other mode is tried. A difference of one quarter sample in
          // either component is enough to prevent the early exit.
          if (input->EarlySkipEnable && mb->cbp == 0 && enc_cur_picture->block_ref_idx[0][by][bx] == 0 &&
              enc_cur_picture->block_mv[0][by][bx][0] == skip_mv[0] &&
              enc_cur_picture->block_mv[0][by][bx][1] == skip_mv[1]) {
            early_skip = 1;
            best_mode = 0;
          }
        }
        // The searches for later modes can change best_mode on motion cost alone, so the last
        // result backed by a full trial is saved and put back before the trial loop.
        kept_mode = best_mode;
        kept_cost = rd_cost;
      }
      if (!early_skip)
        take_lower_motion_cost(mode, &rec);
    }
    if (!early_skip)
      search_p8x8(mb, params, bslice, &rec);
    else
      p8x8_tr4x4.cost = INT_MAX;
  }

  if (!early_skip) {
    if (img->slice_type == I_SLICE) {
      rd_cost = 1e30;
    } else {
      // Returns to the full-trial result, so that the loop compares rate-distortion costs with
      // each other and not with motion costs.
      best_mode = kept_mode;
      rd_cost = kept_cost;
    }
    const bool selective = !intra && input->SelectiveIntraEnable != 0;
    const int n = selective ? 5 : 9;
    if (input->BiPredMotionEstimation)
      img->bipred_variant[1] = 0;
    int first, last, up, left, corner;
    chroma_intra_range(mb, params, &first, &last, &up, &left, &corner);
    // With the list cut to five modes a single pass at chroma mode 0 is enough; otherwise the same
    // trials would repeat for each usable chroma mode.
    if (n == 5)
      first = last = 0;
    const bool has_chroma = active_sps->chroma_format_idc != 0 && !input->SeparateColourPlane;
    for (int c = first; c <= last; ++c) {
      mb->chroma_intra_mode = c;
      if (!chroma_mode_usable(mb, c, intra, up, left, corner))
        continue;
      for (int idx = 0; idx < n; ++idx) {
        const int mode = kModeOrder[idx];
        // The shortcut applies only when chroma is coded with luma; for monochrome or separate
        // planes these first entries go through the loop like the others.
        if (has_chroma && ((idx == 1 && img->slice_type != I_SLICE) || (idx == 0 && bslice)))
          continue;
        if (!params.mode_enabled[mode])
          continue;
        // Intra is passed over once the best mode is one of 0 to 3 and cbp is 0, since there is no
        // residual left for intra to reduce.
        if (input->SkipIntraInInterSlices && !intra && is_intra_mode(mode) && best_mode <= 3 && mb->cbp == 0)
          continue;
        rd_decide_with_transform_size(mode, mb, params, &rd_cost, &min_rate, 0, bslice, &early_skip);
      }
    }
    if (selective && img->slice_type != I_SLICE && input->ProfileIDC < 100 && input->ProfileIDC != 44) {
      // Cleared here because the border test only ever sets it; min_rate comes from the trials
      // already run.
      short veto = 0;
      decide_intra_skip_by_borders(mb, &veto, min_rate);
      if (!veto) {
        // The range was narrowed to chroma mode 0 for the first loop, so it is computed again to
        // give intra its full choice of chroma modes.
        chroma_intra_range(mb, params, &first, &last, &up, &left, &corner);
        static const int kIntraOrder[4] = {I16MB, I4MB, I8MB, IPCM};
        for (int c = first; c <= last; ++c) {
          mb->chroma_intra_mode = c;
          if (!chroma_mode_usable(mb, c, intra, up, left, corner))
            continue;
          for (int mode : kIntraOrder) {
            if (!params.mode_enabled[mode])
              continue;
            if (input->SkipIntraInInterSlices && best_mode <= 3 && (mb->cbp & 15) == 0)
              continue;
            rd_decide_with_transform_size(mode, mb, params, &rd_cost, &min_rate, 0, bslice, &early_skip);
          }
        }
      }
    }
  }

  reset_qp_after_mode_choice(mb, best_cbp, best_mode);
  // Trials reuse the same macroblock fields and buffers, so the best one is restored before the
  // rate-control and QP steps read them.
  restore_best_mb_parameters(mb);
  if (input->RateControlEnable && input->RCUpdateMode <= 3)
    save_mb_mad(mb);
  restore_qp_for_uncoded_mb(mb, best_mode);
  end_of_macroblock(mb, intra, rd_cost);
}

} // namespace quelvo
