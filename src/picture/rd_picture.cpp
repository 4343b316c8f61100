#include "picture/rd_picture.h"

#include "bitstream/parset.h"
#include "configfile.h"
#include "global.h"
#include "picture/image.h"
#include "picture/numbering.h"
#include "picture/quality.h"
#include "picture/weighted_prediction.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Rate control keeps its own states across the variants; it is not part of this build, so the
// variants run with the configured QPs only.
bool variant_qp_codable(int qp, int qp_bd_offset_y) { return qp >= -qp_bd_offset_y && qp <= 51; }

void try_picture_variants() {
  const int type0 = img->slice_type;
  const int qp0 = img->current_qp;
  const int qp_sum0 = img->mb_qp_sum;
  const int intra0 = intra_mb_count;
  const bool qp_steps = img->adaptive_rounding_on == 0;
  const int step_down = qp_steps ? qp0 - 1 : qp0;
  const int step_up = qp_steps ? qp0 + 1 : qp0;

  // Variant 1.
  PicParameterSetRecord *pps1 = current_pps;
  int qp1 = qp0;
  bool coded1 = true;
  if (type0 == I_SLICE || !input->GenerateMultiplePPS) {
    qp1 = step_down;
  } else if (type0 == B_SLICE || type0 == SP_SLICE) {
    pps1 = pps_slots[2];
  } else if (input->RDPSliceWeightOnly != 2 && wp_needed_p(0)) {
    pps1 = pps_slots[1];
  } else {
    pps1 = pps_slots[0];
    if (input->RDPSliceWeightOnly != 0)
      coded1 = false;
    else
      qp1 = step_down;
  }
  // A QP step that leaves the codable range skips the variant.
  if (coded1 && !variant_qp_codable(qp1, img->QpBdOffsetY))
    coded1 = false;
  img->rc_pair_final = 0;
  int qp_sum1 = qp_sum0, intra1 = intra0;
  if (coded1) {
    current_pps = pps1;
    img->current_qp = qp1;
    code_frame_pass(frame_pic[1], 1);
    img->picture_candidate = decide_between_pictures(frame_pic[0], frame_pic[1], qp0);
    qp_sum1 = img->mb_qp_sum;
    intra1 = intra_mb_count;
  } else {
    img->picture_candidate = 0;
    enc_frame_picture[1] = nullptr;
  }

  // Between the variants.
  if (img->picture_candidate == 0) {
    enc_cur_picture = enc_frame_picture[0];
    img->current_qp = qp0;
    if (type0 != I_SLICE && input->GenerateMultiplePPS)
      current_pps = pps_slots[0];
    intra_mb_count = intra0;
  }
  const int kept_intra = img->picture_candidate == 0 ? intra0 : intra1;

  // Variant 2.
  img->current_qp = qp0;
  bool coded2 = true;
  int qp2 = qp0;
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
      assign_picture_type(B_SLICE);
      current_pps = pps_slots[0];
    } else {
      current_pps = pps_slots[0];
      if (input->RDPSliceWeightOnly != 0)
        coded2 = false;
      else
        qp2 = step_up;
    }
  } else if (input->GenerateMultiplePPS && input->RDBSliceWeightOnly != 2 && wp_needed_b(0)) {
    current_pps = pps_slots[1];
  } else if (input->RDBSliceWeightOnly == 1) {
    coded2 = false;
  } else {
    // B and SP pictures move the QP in either case.
    qp2 = img->nal_reference_idc ? qp0 - 1 : qp0 + 1;
  }
  if (coded2 && !variant_qp_codable(qp2, img->QpBdOffsetY))
    coded2 = false;
  img->rc_pair_final = 0;
  int qp_sum2 = qp_sum1;
  if (coded2) {
    img->current_qp = qp2;
    code_frame_pass(frame_pic[2], 2);
    qp_sum2 = img->mb_qp_sum;
    if (img->picture_candidate == 0)
      img->picture_candidate = 2 * decide_between_pictures(frame_pic[0], frame_pic[2], qp0);
    else
      img->picture_candidate += decide_between_pictures(frame_pic[1], frame_pic[2], qp0);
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
    img->mb_qp_sum = qp_sum2;
    break;
  }
}

} // namespace quelvo
