/*
 * Codes a frame again in up to two variants and keeps the cheapest by RD cost. Candidate 0 must
 * already be coded in frame_pic[0]; each variant picks a parameter set, QP or picture type, is
 * coded by code_frame_pass and is compared with the best so far. Coding overwrites shared state
 * such as the current picture, type, QP, parameter set, intra count and QP sum, so these are saved
 * per candidate and put back for the winner at the end.
 */
#include "picture/rd_picture.h"

#include "bitstream/parset.h"
#include "configfile.h"
#include "global.h"
#include "picture/image.h"
#include "picture/numbering.h"
#include "picture/quality.h"
#include "picture/weighted_prediction.h"
#include "ratecontrol/rc_common.h"
#include "ratecontrol/rc_picture.h"
#include "ratecontrol/rc_quadratic.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

bool variant_qp_codable(int qp, int qp_bd_offset_y) { return qp >= -qp_bd_offset_y && qp <= 51; }

// With rate control each variant restarts from the state before the picture, with its target scaled as
// its QP step (1.15 for one QP finer, 0.85 for one coarser) and coded at the first candidate's QP moved by
// that step; the kept candidate's state is stashed and put back at the end.
void try_picture_variants() {
  // The state of candidate 0, taken before a variant overwrites it.
  const int type0 = img->slice_type;
  const int qp0 = img->current_qp;
  const int qp_sum0 = img->mb_qp_sum;
  const int intra0 = intra_mb_count;
  // With adaptive rounding on, both steps collapse to the QP of candidate 0.
  const bool qp_steps = img->adaptive_rounding_on == 0;
  const int step_down = qp_steps ? qp0 - 1 : qp0;
  const int step_up = qp_steps ? qp0 + 1 : qp0;
  const bool rc = rc_runs();
  if (rc)
    stash_rc_states();
  // The rate-control start of a variant coded at qp with the given target scale.
  auto start_variant = [&](int qp, float scale) {
    img->current_qp = qp;
    if (rc)
      prepare_rc_frame_rdpic(scale, qp - qp0);
  };

  // Variant 1.
  PicParameterSetRecord *pps1 = current_pps;
  int qp1 = qp0;
  float scale1 = 1.0f;
  bool coded1 = true;
  if (type0 == I_SLICE || !input->GenerateMultiplePPS) {
    qp1 = step_down;
    scale1 = 1.15f;
  } else if (type0 == B_SLICE || type0 == SP_SLICE) {
    pps1 = pps_slots[2];
  } else if (input->RDPSliceWeightOnly != 2 && wp_needed_p(0)) {
    pps1 = pps_slots[1];
  } else {
    pps1 = pps_slots[0];
    // The setting allows only a weighting variant, and weighting is not needed here, so there is
    // nothing to try.
    if (input->RDPSliceWeightOnly != 0)
      coded1 = false;
    else {
      qp1 = step_down;
      scale1 = 1.15f;
    }
  }
  // A QP step that leaves the codable range skips the variant.
  if (coded1 && !variant_qp_codable(qp1, img->QpBdOffsetY))
    coded1 = false;
  img->rc_pair_final = 0;
  int qp_sum1 = qp_sum0, intra1 = intra0;
  if (coded1) {
    current_pps = pps1;
    start_variant(qp1, scale1);
    // Read back because the rate-control start may have changed it; this is the QP restored if
    // variant 1 wins.
    qp1 = img->current_qp;
    code_frame_pass(frame_pic[1], 1);
    img->picture_candidate = decide_between_pictures(frame_pic[0], frame_pic[1], qp0);
    qp_sum1 = img->mb_qp_sum;
    intra1 = intra_mb_count;
  } else {
    // The null entry keeps a picture left from earlier use from being taken for this variant.
    img->picture_candidate = 0;
    enc_frame_picture[1] = nullptr;
  }

  // Between the variants.
  if (img->picture_candidate == 0) {
    // Variant 1 lost or was skipped, so the second variant starts from the settings of candidate
    // 0.
    enc_cur_picture = enc_frame_picture[0];
    img->current_qp = qp0;
    if (type0 != I_SLICE && input->GenerateMultiplePPS)
      current_pps = pps_slots[0];
    intra_mb_count = intra0;
  } else if (rc) {
    // Variant 1 leads, so its rate-control state is now the one to bring back.
    stash_rc_states();
  }
  const int kept_intra = img->picture_candidate == 0 ? intra0 : intra1;

  // Variant 2.
  img->current_qp = qp0;
  bool coded2 = true;
  int qp2 = qp0;
  float scale2 = 1.0f;
  if (type0 == I_SLICE) {
    current_pps = pps_slots[0] ? pps_slots[0] : current_pps;
    qp2 = step_up;
  } else if (type0 == P_SLICE && kept_intra * 100 / img->FrameSizeInMbs >= 75) {
    assign_picture_type(I_SLICE);
    if (pps_slots[0])
      current_pps = pps_slots[0];
  } else if (type0 == P_SLICE && !input->GenerateMultiplePPS) {
    qp2 = qp0;
  } else if (type0 == P_SLICE) {
    if (input->RDPSliceWeightOnly != 2 && wp_needed_p(0)) {
      current_pps = pps_slots[1];
    } else if (input->RDPSliceBTest && active_sps->profile_idc != 66) {
      // Profile 66 is Baseline, which has no B slices.
      assign_picture_type(B_SLICE);
      current_pps = pps_slots[0];
    } else {
      current_pps = pps_slots[0];
      if (input->RDPSliceWeightOnly != 0)
        coded2 = false;
      else {
        qp2 = step_up;
        scale2 = 0.85f;
      }
    }
  } else if (input->GenerateMultiplePPS && input->RDBSliceWeightOnly != 2 && wp_needed_b(0)) {
    current_pps = pps_slots[1];
  } else if (input->RDBSliceWeightOnly == 1) {
    coded2 = false;
  } else {
    // B and SP pictures move the QP in either case.
    qp2 = img->nal_reference_idc ? qp0 - 1 : qp0 + 1;
    scale2 = img->nal_reference_idc ? 1.15f : 0.85f;
  }
  if (coded2 && !variant_qp_codable(qp2, img->QpBdOffsetY))
    coded2 = false;
  img->rc_pair_final = 0;
  // A skipped variant 2 leaves the sum of variant 1 in place.
  int qp_sum2 = qp_sum1;
  if (coded2) {
    start_variant(qp2, scale2);
    code_frame_pass(frame_pic[2], 2);
    qp_sum2 = img->mb_qp_sum;
    // The comparison returns 0 or 1. Against candidate 0 it is doubled to give 0 or 2; against
    // candidate 1 it is added to give 1 or 2.
    if (img->picture_candidate == 0)
      img->picture_candidate = 2 * decide_between_pictures(frame_pic[0], frame_pic[2], qp0);
    else
      img->picture_candidate += decide_between_pictures(frame_pic[1], frame_pic[2], qp0);
    if (rc && img->picture_candidate == 2)
      stash_rc_states();
  } else {
    enc_frame_picture[2] = nullptr;
    img->current_qp = qp0;
  }

  // The winner's state.
  switch (img->picture_candidate) {
  case 0:
    enc_cur_picture = enc_frame_picture[0];
    assign_picture_type(type0);
    if (pps_slots[0])
      current_pps = pps_slots[0];
    img->current_qp = qp0;
    intra_mb_count = intra0;
    img->mb_qp_sum = qp_sum0;
    break;
  case 1:
    enc_cur_picture = enc_frame_picture[1];
    assign_picture_type(type0);
    current_pps = pps1;
    img->current_qp = qp1;
    intra_mb_count = intra1;
    img->mb_qp_sum = qp_sum1;
    break;
  default:
    // Variant 2 was coded last, so its picture, type, parameter set, QP and intra count are still
    // current.
    img->mb_qp_sum = qp_sum2;
    break;
  }
  if (rc)
    unstash_rc_states();
}

} // namespace quelvo
