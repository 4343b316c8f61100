/*
 * Gives each picture its display number, QP and intra-refresh row before it is coded. A frame or
 * field start first clears the position counters, then derives display_frame_no from the anchor
 * count and the B index, and then calls set_picture_qp, which compares that number with the QP
 * change point. The field start works in field units by altering the shared configuration and
 * counters for the length of the call. The frame start also unmarks the macroblocks' slices and
 * emits the pending SEI.
 */
#include "picture/numbering.h"

#include "bitstream/sei.h"
#include "configfile.h"
#include "control/encoder.h"
#include "control/report.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/gop.h"
#include "picture/source_input.h"

namespace quelvo {

namespace {

void reset_picture_counters() {
  img->mb_addr = 0;
  img->slice_index = 0;
  statistics->header_bits_cur = 0;
  img->mb_col = img->mb_row = 0;
  img->blk4_x = img->blk4_y = 0;
  img->mb_pel_x = img->mb_pel_y = 0;
  img->mb_pel_c_x = img->mb_pel_c_y = 0;
  img->org_pel_x = img->org_pel_y = 0;
  img->org_pel_c_x = img->org_pel_c_y = 0;
}

// Display position of the B picture inside its GOP.
double b_position() {
  // The B index counts from 1. The structure table counts from 0, so adding 1 to its position
  // gives the first B picture in display order position 1 in both cases.
  return input->HierarchicalCoding != 0 ? gop_structure[img->b_picture_index - 1].display_pos + 1
                                        : img->b_picture_index;
}

// A start of 0 or less turns the change off. With SP2_FRAMES 0 the change is permanent from the
// start frame; with 1 it alternates, so a start of 10 changes frames 10 to 19 and 30 to 39 but not
// 20 to 29.
bool qp_changed() {
  const int start = input->ChangeQPStart;
  if (start <= 0)
    return false;
  if (input->SP2_FRAMES == 0)
    return img->display_frame_no >= start;
  return input->SP2_FRAMES == 1 && img->display_frame_no % (2 * start) >= start;
}

} // namespace

// Needs slice_type, nal_reference_idc and display_frame_no to be set already, and for hierarchical
// B pictures a b_picture_index of at least 1.
void set_picture_qp() {
  // The rate control sets the picture QPs when it runs an update rule; RCUpdateMode 4 plans nothing, so
  // the configured QPs hold.
  if (input->RateControlEnable != 0 && input->RCUpdateMode <= 3)
    return;
  const bool changed = qp_changed();
  switch (img->slice_type) {
  case I_SLICE:
  case SI_SLICE:
    img->current_qp = changed ? input->ChangeQPI : input->QPISlice;
    break;
  case P_SLICE:
    img->current_qp = changed ? input->ChangeQPP : input->QPPSlice;
    // The non-reference offset may leave the QP range: keep it inside.
    if (img->nal_reference_idc == 0)
      img->current_qp = iclip3(-img->QpBdOffsetY, 51, img->current_qp + input->DispPQPOffset);
    break;
  case SP_SLICE:
    if (input->ChangeQPStart > 0 &&
        img->display_frame_no % (2 * input->ChangeQPStart) >= input->ChangeQPStart) {
      // Both SP QPs move by the P change: with QPPSlice 28, ChangeQPP 30 and QPSPSlice 26 the
      // result is 28.
      img->current_qp = input->ChangeQPP - input->QPPSlice + input->QPSPSlice;
      img->qs_sp = input->ChangeQPP - input->QPPSlice + input->QPSP2Slice;
    } else {
      img->current_qp = input->QPSPSlice;
      img->qs_sp = input->QPSP2Slice;
    }
    break;
  case B_SLICE:
    if (input->HierarchicalCoding != 0) {
      // The structure entry carries its own QP, so the change point has no effect here.
      img->current_qp = gop_structure[img->b_picture_index - 1].qp;
    } else if (img->nal_reference_idc == 0) {
      img->current_qp = changed ? input->ChangeQPB : input->QPBSlice;
    } else {
      int qp =
          changed ? input->ChangeQPB + input->ChangeQPBSRefOffset : input->QPBSlice + input->BRefPicQPOffset;
      img->current_qp = iclip3(-img->QpBdOffsetY, 51, qp);
    }
    break;
  default:
    break;
  }
}

void start_frame_picture() {
  reset_picture_counters();
  const size_t mbs = static_cast<size_t>(img->FrameSizeInMbs);
  if (input->SeparateColourPlane != 0) {
    for (auto *plane : img->mb_data_QZ)
      if (plane)
        for (size_t i = 0; i < mbs; ++i)
          plane[i].slice_number = -1;
  } else if (img->mb_data) {
    for (size_t i = 0; i < mbs; ++i)
      img->mb_data[i].slice_number = -1;
  }

  const bool last = input->LastFrameNumber != 0 && img->anchor_frame_no + 1 == input->FramesToBeEncoded;
  if (img->b_picture_index == 0) {
    // With FrameSkip 2 and offset 0, the anchor two after the GOP start is shown at 2 * 3 = 6.
    img->display_frame_no =
        (img->anchor_count - gop_start_number) * (input->FrameSkip + 1) + gop_start_frame_offset;
    if (last)
      img->display_frame_no = input->LastFrameNumber;
  } else {
    img->anchor_spacing = input->FrameSkip + 1;
    // p0 and p1 are the anchors around the B picture. With FrameSkip 2, two B frames and an anchor
    // distance of 2 they are 3 and 6, the spacing is 3 / 3 = 1, and the B pictures get 4 and 5.
    const int p0 = (img->anchor_count - gop_start_number - 1) * img->anchor_spacing + gop_start_frame_offset;
    int p1 = p0 + img->anchor_spacing;
    if (last) {
      p1 = input->LastFrameNumber;
      img->anchor_spacing = p1 - p0;
    }
    img->b_spacing = input->HierarchicalCoding == 3
                         ? 1.0
                         : static_cast<double>(input->FrameSkip + 1) / (input->NumberBFrames + 1);
    int no = p0 + static_cast<int>(b_position() * img->b_spacing);
    // Truncation and a shortened last interval can reach the next anchor, so the number is held
    // below p1.
    img->display_frame_no = no >= p1 ? p1 - 1 : no;
  }

  set_picture_qp();

  if (img->b_picture_index == 0) {
    img->intra_update_row_prev = img->intra_update_row;
    if (input->MbLineIntraUpdate > 0)
      img->intra_update_row = (img->anchor_frame_no / input->MbLineIntraUpdate) % (img->luma_height / 16);
  }

  build_aggregated_sei();
  emit_sei_nalu(0);
  img->no_output_of_prior_pics_flag = 0;
  img->long_term_reference_flag = 0;
  img->mmco_list = nullptr;
}

void start_field_picture() {
  reset_picture_counters();
  const int p = img->structure == BOTTOM_FIELD ? 1 : 0;
  input->FrameSkip *= 2;
  input->NumberBFrames *= 2;
  img->anchor_count /= 2;
  img->ref_cycle /= 2;
  const int n = img->anchor_count;
  // FrameSkip is doubled by now, so S is the anchor distance in fields: a configured 2 gives 4 + 2
  // = 6, two fields for each of three frames.
  const int S = input->FrameSkip + 2;
  const bool last = input->LastFrameNumber != 0 && n + 1 == input->FramesToBeEncoded;

  if (img->b_picture_index == 0) {
    img->display_frame_no = S * n + p;
    if (last)
      img->display_frame_no = input->LastFrameNumber;
  } else {
    img->anchor_spacing = S;
    const int p0 = S * (n - 1) + p;
    int p1 = S * n + p;
    if (last) {
      p1 = input->LastFrameNumber;
      img->anchor_spacing = p1 - p0;
    }
    img->b_spacing = input->HierarchicalCoding == 3
                         ? 1.0
                         : static_cast<double>(input->FrameSkip + 1) / (input->NumberBFrames + 1);
    int no = p0 + static_cast<int>(b_position() * (1 + img->b_spacing));
    img->display_frame_no = no >= p1 ? p1 - 1 : no;
  }

  set_picture_qp();

  if (img->b_picture_index == 0) {
    img->intra_update_row_prev = img->intra_update_row;
    if (input->MbLineIntraUpdate > 0)
      img->intra_update_row = (n / input->MbLineIntraUpdate) % (img->luma_height / 16);
  }

  // The configuration is shared, so an exit before these lines would leave it in field units. The
  // count is rebuilt from the frame index and the parity: 5 became 2 above and returns as 5 for a
  // bottom field.
  input->FrameSkip /= 2;
  input->NumberBFrames /= 2;
  img->ref_cycle *= 2;
  img->anchor_count = 2 * n + p;
}

// slice_type indexes both tables, so it must be 0 to 4. The tables keep addresses taken from input
// on the first call, while the bounds themselves are read anew each time.
void assign_picture_type(int slice_type) {
  static const int *const lo[5] = {&input->RCMinQPPSlice, &input->RCMinQPBSlice, &input->RCMinQPISlice,
                                   &input->RCMinQPSPSlice, &input->RCMinQPSISlice};
  static const int *const hi[5] = {&input->RCMaxQPPSlice, &input->RCMaxQPBSlice, &input->RCMaxQPISlice,
                                   &input->RCMaxQPSPSlice, &input->RCMaxQPSISlice};
  img->slice_type = slice_type;
  img->rc_qp_min = *lo[slice_type];
  img->rc_qp_max = *hi[slice_type];
}

} // namespace quelvo
