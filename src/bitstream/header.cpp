/*
 * Writes the H.264 slice header of the current slice into its bitstream and returns the summed
 * length of the elements. put_slice_header walks the syntax in stream order and calls the
 * reference list, weight and reference marking writers at their fixed places, while the slice_id
 * of the later data partitions is written on its own. All of them read shared state (img, the
 * parameter sets, the slice record, the weight tables), which has to be filled beforehand. Some
 * steps also store what they derive, such as pic_order_cnt_lsb. State that cannot be expressed in
 * the syntax ends the run through exit_with_error.
 */
#include "bitstream/header.h"

#include <cstdio>

#include "bitstream/parset.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "global.h"
#include "refbuf/lists.h"
#include "refbuf/marking.h"

namespace quelvo {

int ***pred_weight = nullptr;
int ***pred_offset = nullptr;
int ****bipred_weight = nullptr;
// A denominator of 5 makes 1 << 5 = 32 the neutral weight that put_list_weights leaves out of the
// stream.
int luma_log_weight_denom = 5;
int chroma_log_weight_denom = 5;
int si_frame_indicator = 0;
int sp_switching_indicator = 0;

namespace {

[[noreturn]] void header_check_failed(const char *what) {
  std::snprintf(message_buf, kMessageBufSize, "Assertion failed: %s (header.c)", what);
  exit_with_error(message_buf, -1);
}

// Writes one list's reordering commands. There is no length argument: idc must contain the end
// code 3, which is itself written before the loop stops. All three arrays share the command index,
// so idc {0, 3} with abs_diff {1} writes 0, 1, 3.
int put_commands(const int *idc, const int *abs_diff, const int *lt, BitstreamRecord *bs) {
  int len = 0;
  for (int i = 0;; ++i) {
    len += put_ue_header("SH: reordering_of_pic_num_idc", idc[i], bs);
    if (idc[i] == 3)
      break;
    // Codes 0 and 1 address a short-term picture by its number difference; the remaining code
    // carries a long-term index instead.
    if (idc[i] == 0 || idc[i] == 1)
      len += put_ue_header("SH: abs_diff_pic_num_minus1", abs_diff[i], bs);
    else
      len += put_ue_header("SH: long_term_pic_idx", lt[i], bs);
  }
  return len;
}

// Writes the weights of the first count references of a list. An entry equal to the default is
// sent as a 0 flag only, and the decoder then infers weight 1 << denominator and offset 0.
int put_list_weights(int list, int count, BitstreamRecord *bs) {
  int len = 0;
  const int luma_default = 1 << luma_log_weight_denom, chroma_default = 1 << chroma_log_weight_denom;
  for (int i = 0; i < count; ++i) {
    const int *w = pred_weight[list][i], *o = pred_offset[list][i];
    if (w[0] != luma_default || o[0] != 0) {
      len += put_u1_header("SH: luma_weight_flag_lx", 1, bs);
      len += put_se_header("SH: luma_weight_lx", w[0], bs);
      len += put_se_header("SH: luma_offset_lx", o[0], bs);
    } else {
      len += put_u1_header("SH: luma_weight_flag_lx", 0, bs);
    }
    if (active_sps->chroma_format_idc != 0) {
      // One flag covers Cb and Cr together, so a change in either component sends the weight and
      // offset of both.
      if (w[1] != chroma_default || w[2] != chroma_default || o[1] != 0 || o[2] != 0) {
        len += put_u1_header("SH: chroma_weight_flag_lx", 1, bs);
        for (int c = 1; c < 3; ++c) {
          len += put_se_header("SH: chroma_weight_lx", w[c], bs);
          len += put_se_header("SH: chroma_offset_lx", o[c], bs);
        }
      } else {
        len += put_u1_header("SH: chroma_weight_flag_lx", 0, bs);
      }
    }
  }
  return len;
}

} // namespace

// Finds the field width by doubling the rate until it reaches map units + rate. For 99 map units
// and a rate of 10 the target is 109, and 10 << 4 = 160 is the first value to reach it, giving 4
// bits. change_rate must be at least 1, or the loop would not end.
int slice_group_change_cycle_bits(int pic_size_in_map_units, int change_rate) {
  // The 64-bit sum and shift keep large pictures and rates from overflowing int.
  const long long target = static_cast<long long>(pic_size_in_map_units) + change_rate;
  int v = 0;
  while ((static_cast<long long>(change_rate) << v) < target)
    ++v;
  return v;
}

// Uses the slice_type values from 5 up, which in H.264 also promise that every slice of the
// picture has this same type. SI slices have no case here and end the run.
int slice_type_to_syntax() {
  switch (img->slice_type) {
  case P_SLICE:
    return 5;
  case B_SLICE:
    return 6;
  case I_SLICE:
    return 7;
  case SP_SLICE:
    return 8;
  default:
    exit_with_error("Picture Type not supported!", 1);
  }
}

int put_slice_header() {
  SliceRecord *slice = img->currentSlice;
  BitstreamRecord *bs =
      slice->partArr[partition_map_by_mode[input->PartitionMode != 0 ? 1 : 0][SE_HEADER]].bitstream;
  const SeqParameterSetRecord *sps = active_sps;
  const PicParameterSetRecord *pps = current_pps;
  const bool idr = img->currentPicture->idr_flag != 0;
  int len = 0;

  // With MBAFF the syntax counts macroblock pairs, so address 46 is written as 23.
  len += put_ue_header("SH: first_mb_in_slice", img->MbaffFrameFlag ? img->mb_addr >> 1 : img->mb_addr, bs);
  len += put_ue_header("SH: slice_type", slice_type_to_syntax(), bs);
  len += put_ue_header("SH: pic_parameter_set_id", pps->pic_parameter_set_id, bs);
  if (sps->separate_colour_plane_flag == 1)
    len += put_un_header(2, "SH: colour_plane_id", img->colour_plane_id, bs);
  len += put_un_header(sps->log2_max_frame_num_minus4 + 4, "SH: frame_num", img->frame_num, bs);

  if (!sps->frame_mbs_only_flag) {
    const int field_pic_flag = img->structure != FRAME ? 1 : 0;
    // The picture structure and fld_flag describe the same choice; a mismatch would give a header
    // that contradicts the coded data, so it stops here.
    if (field_pic_flag != (img->fld_flag ? 1 : 0))
      header_check_failed("field_pic_flag == img->fld_flag");
    len += put_u1_header("SH: field_pic_flag", field_pic_flag, bs);
    if (field_pic_flag)
      len += put_u1_header("SH: bottom_field_flag", img->structure == BOTTOM_FIELD ? 1 : 0, bs);
  }
  // The id alternates between 0 and 1 with anchor_count, because H.264 wants consecutive IDR
  // pictures to carry different ids.
  if (idr)
    len += put_ue_header("SH: idr_pic_id", img->anchor_count % 2, bs);

  if (img->pic_order_cnt_type == 0) {
    const int bits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
    // Only the low bits of the order count are sent. Going through unsigned makes negative counts
    // wrap as the syntax expects: with 4 bits, 18 becomes 2 and -2 becomes 14.
    const unsigned mask = (1u << bits) - 1;
    const int poc = img->structure == BOTTOM_FIELD ? img->BottomFieldOrderCnt : img->TopFieldOrderCnt;
    img->pic_order_cnt_lsb = static_cast<int>(static_cast<unsigned>(poc) & mask);
    len += put_un_header(bits, "SH: pic_order_cnt_lsb", img->pic_order_cnt_lsb, bs);
    if (img->pic_order_present_flag && img->structure == FRAME)
      len += put_se_header("SH: delta_pic_order_cnt_bottom", img->delta_pic_order_cnt_bottom, bs);
  }
  if (img->pic_order_cnt_type == 1 && !img->delta_pic_order_always_zero_flag) {
    len += put_se_header("SH: delta_pic_order_cnt[0]", img->delta_pic_order_cnt[0], bs);
    if (img->pic_order_present_flag && img->structure == FRAME)
      len += put_se_header("SH: delta_pic_order_cnt[1]", img->delta_pic_order_cnt[1], bs);
  }
  if (pps->redundant_pic_cnt_present_flag)
    len += put_ue_header("SH: redundant_pic_cnt", img->redundant_pic_cnt, bs);

  if (img->slice_type == B_SLICE)
    len += put_u1_header("SH: direct_spatial_mv_pred_flag", img->direct_spatial_mv_pred_flag, bs);
  if (img->slice_type == P_SLICE || img->slice_type == SP_SLICE || img->slice_type == B_SLICE) {
    // The picture parameter set holds default reference counts; they are overridden only when this
    // slice uses others. List 1 matters for B slices alone.
    int override = img->num_ref_idx_l0_active != pps->num_ref_idx_l0_active_minus1 + 1;
    if (img->slice_type == B_SLICE)
      override = override || img->num_ref_idx_l1_active != pps->num_ref_idx_l1_active_minus1 + 1;
    len += put_u1_header("SH: num_ref_idx_active_override_flag", override, bs);
    if (override) {
      len += put_ue_header("SH: num_ref_idx_l0_active_minus1", img->num_ref_idx_l0_active - 1, bs);
      if (img->slice_type == B_SLICE)
        len += put_ue_header("SH: num_ref_idx_l1_active_minus1", img->num_ref_idx_l1_active - 1, bs);
    }
  }
  len += put_ref_list_modification(bs);
  if (((img->slice_type == P_SLICE || img->slice_type == SP_SLICE) && pps->weighted_pred_flag) ||
      (img->slice_type == B_SLICE && pps->weighted_bipred_idc == 1))
    len += put_prediction_weights(bs);
  if (img->nal_reference_idc)
    len += put_decoded_ref_marking(bs);
  if (input->SymbolMode == 1 && img->slice_type != I_SLICE)
    len += put_ue_header("SH: cabac_init_idc", img->cabac_init_idc, bs);
  // The slice QP is sent relative to the parameter set's initial QP, so both must come from the
  // same pps as the id written above.
  len += put_se_header("SH: slice_qp_delta", slice->slice_qp - (pps->pic_init_qp_minus26 + 26), bs);
  if (img->slice_type == SP_SLICE) {
    len +=
        put_u1_header("SH: sp_for_switch_flag", (si_frame_indicator || sp_switching_indicator) ? 1 : 0, bs);
    // The base is a plain 26 because GeneratePictureParameterSet sets pic_init_qs_minus26 to 0;
    // the two have to change together.
    len += put_se_header("SH: slice_qs_delta", img->qs_sp - 26, bs);
  }
  if (pps->deblocking_filter_control_present_flag) {
    len += put_ue_header("SH: disable_deblocking_filter_idc", img->disable_deblocking_filter_idc, bs);
    if (img->disable_deblocking_filter_idc != 1) {
      // The syntax carries half the offset, so an odd value would lose its last bit in the
      // division.
      len += put_se_header("SH: slice_alpha_c0_offset_div2", img->slice_alpha_c0_offset / 2, bs);
      len += put_se_header("SH: slice_beta_offset_div2", img->slice_beta_offset / 2, bs);
    }
  }
  if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
    // Map types 3 to 5 evolve over time and need the cycle. Its width has no field of its own in
    // the stream: the decoder derives it from the same picture size and rate.
    const int bits = slice_group_change_cycle_bits(img->PicHeightInMapUnits * img->PicWidthInMbs,
                                                   pps->slice_group_change_rate_minus1 + 1);
    len += put_un_header(bits, "SH: slice_group_change_cycle", img->slice_group_change_cycle, bs);
  }
  // Partition A carries its slice_id right after the slice header. IDR pictures get none here.
  if (input->PartitionMode && !idr)
    len += put_ue_header("DPA: slice_id", img->slice_index, bs);
  return len;
}

// Index 0 is partition A, whose slice_id put_slice_header writes, so only the later partitions are
// accepted.
int put_partition_bc_header(int part) {
  if (!(part > 0 && part < img->currentSlice->max_part_nr))
    header_check_failed("PartNo > 0 && PartNo < img->currentSlice->max_part_nr");
  return put_ue_header("DPA: slice_id", img->slice_index, img->currentSlice->partArr[part].bitstream);
}

int put_ref_list_modification(BitstreamRecord *bitstream) {
  SliceRecord *slice = img->currentSlice;
  int len = 0;
  if (input->UseRedundantPicture && redundant_copy_flag) {
    // The redundant copy refers to its key picture only.
    slice->ref_pic_list_reordering_flag_l0 = 1;
    slice->remapping_of_pic_nums_idc_l0[0] = 0;
    slice->abs_diff_pic_num_minus1_l0[0] = redundant_key_distance - 1;
    slice->long_term_pic_idx_l0[0] = 0;
    slice->remapping_of_pic_nums_idc_l0[1] = 3;
    // The encoder's own list 0 must be reordered by the same commands, or it would predict from
    // another picture than the decoder does.
    apply_ref_list_reordering(listX[0], &list_size[0], img->num_ref_idx_l0_active - 1,
                              slice->remapping_of_pic_nums_idc_l0, slice->abs_diff_pic_num_minus1_l0,
                              slice->long_term_pic_idx_l0);
  }
  if (img->slice_type != I_SLICE && img->slice_type != SI_SLICE) {
    len += put_u1_header("SH: ref_pic_list_reordering_flag_l0", slice->ref_pic_list_reordering_flag_l0,
                         bitstream);
    if (slice->ref_pic_list_reordering_flag_l0)
      len += put_commands(slice->remapping_of_pic_nums_idc_l0, slice->abs_diff_pic_num_minus1_l0,
                          slice->long_term_pic_idx_l0, bitstream);
  }
  if (img->slice_type == B_SLICE) {
    len += put_u1_header("SH: ref_pic_list_reordering_flag_l1", slice->ref_pic_list_reordering_flag_l1,
                         bitstream);
    if (slice->ref_pic_list_reordering_flag_l1)
      len += put_commands(slice->remapping_of_pic_nums_idc_l1, slice->abs_diff_pic_num_minus1_l1,
                          slice->long_term_pic_idx_l1, bitstream);
  }
  return len;
}

// The denominators come first because the decoder needs them to infer the default weights. List 0
// is followed by list 1 for B slices, each as long as its active reference count.
int put_prediction_weights(BitstreamRecord *bitstream) {
  int len = put_ue_header("SH: luma_log_weight_denom", luma_log_weight_denom, bitstream);
  if (active_sps->chroma_format_idc != 0)
    len += put_ue_header("SH: chroma_log_weight_denom", chroma_log_weight_denom, bitstream);
  len += put_list_weights(0, img->num_ref_idx_l0_active, bitstream);
  if (img->slice_type == B_SLICE)
    len += put_list_weights(1, img->num_ref_idx_l1_active, bitstream);
  return len;
}

// IDR pictures send two flags and no commands. Others send the command list from img->mmco_list,
// each operation followed by just the operands it uses; operation 5, for example, has none.
int put_decoded_ref_marking(BitstreamRecord *bitstream) {
  int len = 0;
  if (img->currentPicture->idr_flag) {
    len += put_u1_header("SH: no_output_of_prior_pics_flag", img->no_output_of_prior_pics_flag, bitstream);
    len += put_u1_header("SH: long_term_reference_flag", img->long_term_reference_flag, bitstream);
    return len;
  }
  // The flag follows from the list: an empty list means sliding window marking.
  img->adaptive_ref_pic_buffering_flag = img->mmco_list != nullptr ? 1 : 0;
  len +=
      put_u1_header("SH: adaptive_ref_pic_buffering_flag", img->adaptive_ref_pic_buffering_flag, bitstream);
  if (!img->adaptive_ref_pic_buffering_flag)
    return len;
  const MmcoCommand *c = img->mmco_list;
  for (; c != nullptr; c = c->next) {
    const int op = c->memory_management_control_operation;
    len += put_ue_header("SH: memory_management_control_operation", op, bitstream);
    if (op == 1 || op == 3)
      len += put_ue_header("SH: difference_of_pic_nums_minus1", c->difference_of_pic_nums_minus1, bitstream);
    if (op == 2)
      len += put_ue_header("SH: long_term_pic_num", c->long_term_pic_num, bitstream);
    if (op == 3 || op == 6)
      len += put_ue_header("SH: long_term_frame_idx", c->long_term_frame_idx, bitstream);
    if (op == 4)
      len += put_ue_header("SH: max_long_term_pic_idx_plus1", c->max_long_term_pic_idx_plus1, bitstream);
    if (op == 0)
      return len;
  }
  // Reached when the list runs out without operation 0. The decoder would then read the following
  // syntax as further commands, so the run ends.
  exit_with_error("Error encoding MMCO commands", 500);
}

} // namespace quelvo
