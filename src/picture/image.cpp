/*
 * Codes one picture, from reading its source frame to handing over its reconstruction.
 * code_one_frame runs a frame pass, a field pair or both, keeps one result, writes its NAL units,
 * collects quality and bit figures and stores the picture. Each pass allocates its own picture,
 * makes it enc_cur_picture and lets encode_picture_slices code and deblock it. The passes
 * communicate through shared state: img holds sizes, structure and the QP sum, statistics the bit
 * counts. A field pass halves sizes and doubles counters in img, and field_pair_distortion has to
 * restore them before frame work goes on.
 */
#include "picture/image.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bitstream/annexb.h"
#include "bitstream/nalu.h"
#include "bitstream/parset.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"
#include "configfile.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "control/global_records.h"
#include "control/report.h"
#include "decision/error_robust.h"
#include "decision/sim_decoders.h"
#include "edge/edge_intra.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "motion/block_search.h"
#include "picture/fmo.h"
#include "picture/intra_refresh.h"
#include "picture/loopFilter.h"
#include "picture/numbering.h"
#include "picture/quality.h"
#include "picture/rd_picture.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_picture.h"
#include "ratecontrol/rc_quadratic.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {
// Candidate pictures of the current frame, indexed by pass. A slot is cleared once its picture is
// handed to the store, so that release_slot passes over it.
StorablePictureRecord *frame_slots[6] = {};
StorablePictureRecord *field_slots[2] = {};
int64_t frame_bits_capacity = 0;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void image_check_failed(const char *what) {
  std::snprintf(message_buf, kMessageBufSize, "Assertion failed: %s (image)", what);
  exit_with_error(message_buf, -1);
}

// One more entry of frame_bits_array, growing it as needed.
void append_frame_bits(int bits) {
  // Starts at 64 entries and doubles, so the 65th picture grows the array to 128. The capacity
  // changes only after realloc has succeeded.
  if (frame_bits_count >= frame_bits_capacity) {
    const int64_t capacity = frame_bits_capacity < 64 ? 64 : 2 * frame_bits_capacity;
    void *p = std::realloc(frame_bits_array, static_cast<size_t>(capacity) * sizeof(int));
    if (!p)
      report_alloc_failure("frame_bits_array");
    frame_bits_array = static_cast<int *>(p);
    frame_bits_capacity = capacity;
  }
  frame_bits_array[frame_bits_count++] = bits;
}

void clear_edge_maps() {
  const int w = input->SourceWidth, h = input->SourceHeight;
  // The maps are indexed column first, and a null map is skipped.
  auto clear = [](int **map, int cols, int rows) {
    if (map)
      for (int x = 0; x < cols; ++x)
        for (int y = 0; y < rows; ++y)
          map[x][y] = 0;
  };
  clear(edge_map_4x4, w, h);
  clear(edge_map_16x16, w, h);
  clear(edge_bitrate_4x4, w / 4, h / 4);
  clear(edge_bitrate_16x16, w / 16, h / 16);
}

// The img flag, the picture's flag and the two function pointers must agree with the picture being
// coded. Field pictures install the frame routines, so an MBAFF frame pass has to set them again,
// which new_frame_picture does for each picture it allocates.
void install_picture_routines(StorablePictureRecord *p, int mbaff) {
  img->MbaffFrameFlag = mbaff;
  p->mbaff_flag = mbaff;
  mb_position_routine = mbaff ? mb_position_mbaff : mb_position_frame;
  neighbour_position_routine = mbaff ? neighbour_pixel_mbaff : neighbour_pixel_frame;
}

void store_slot(int slot) {
  store_coded_picture(enc_frame_picture[slot]);
  enc_frame_picture[slot] = nullptr;
}

void release_slot(StorablePictureRecord **slot) {
  if (*slot) {
    release_storable_picture(*slot);
    *slot = nullptr;
  }
}

void copy_planes(imgpel **dst, imgpel **src, int rows, int cols) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      dst[y][x] = src[y][x];
}

// Emits the chosen candidate's NAL units.
void output_chosen_picture() {
  // psnr_cur still holds distortions from the coding passes, so both branches clear it before
  // code_one_frame fills in the final figures.
  if (img->fld_flag) {
    use_frame_original();
    for (float &v : quality->psnr_cur)
      v = 0;
    emit_picture_nalus(field_pic[0]);
    emit_picture_nalus(field_pic[1]);
  } else {
    finish_frame_choice(0, 0, 0);
    // An SI pass was coded after the SP picture, and its slices are written in place of the SP
    // ones. Clearing the flag limits this to the current picture.
    if (img->slice_type == SP_SLICE && si_frame_indicator) {
      emit_picture_nalus(sp_si_frame_pic);
      si_frame_indicator = 0;
    } else {
      emit_picture_nalus(frame_pic[img->picture_candidate]);
    }
  }
}

void store_chosen_picture() {
  // With both codings tried, code_one_field has already stored the top field. If the fields win,
  // only the bottom field is added; if the frame wins, it takes the place of that top field and
  // the bottom field is released. enc_field_picture[0] is not released in either case because it
  // was handed over earlier.
  if (input->PicInterlace == 2) {
    if (img->fld_flag) {
      store_coded_picture(enc_field_picture[1]);
      enc_field_picture[1] = nullptr;
      for (int i = 0; i < 3; ++i)
        release_slot(&enc_frame_picture[i]);
    } else {
      put_frame_over_top_field(enc_frame_picture[img->picture_candidate]);
      enc_frame_picture[img->picture_candidate] = nullptr;
      for (int i = 0; i < 3; ++i)
        release_slot(&enc_frame_picture[i]);
      release_slot(&enc_field_picture[1]);
    }
    return;
  }
  if (input->PicInterlace == 1 || img->fld_flag) {
    store_coded_picture(enc_field_picture[1]);
    enc_field_picture[1] = nullptr;
    return;
  }
  const int c = img->picture_candidate;
  if (c != 0 || !(input->UseRedundantPicture && redundant_key_flag))
    store_slot(c);
  for (int i = 0; i < 3; ++i)
    if (i != c)
      release_slot(&enc_frame_picture[i]);
}

void check_poc_type2_order() {
  if (img->pic_order_cnt_type != 2)
    return;
  // POC type 2 ties output order to decoding order, so two non-reference pictures in a row, or an
  // input frame number that goes backwards, end the run. A reference picture sets the count back
  // to 0.
  poc2_nonref_run = img->nal_reference_idc ? 0 : poc2_nonref_run + 1;
  if (input_frame_no < poc2_last_input_frame || poc2_nonref_run > 1)
    exit_with_error(
        "POC type 2 cannot be applied for the coding pattern where the encoding /decoding order of "
        "pictures are different from the output order.\n",
        -1);
  poc2_last_input_frame = input_frame_no;
}

void print_progress(int64_t bits, int64_t time_ms) {
  if (img->anchor_frame_no == 0) {
    print_first_frame_line(time_ms, picture_me_time_ms);
  } else {
    switch (img->slice_type) {
    case I_SLICE:
      statistics->bits_by_type[kBitsI] += bits;
      print_i_frame_line(time_ms, picture_me_time_ms);
      break;
    case SP_SLICE:
      statistics->bits_by_type[kBitsP] += bits;
      print_sp_frame_line(time_ms, picture_me_time_ms);
      break;
    case B_SLICE:
      statistics->bits_by_type[kBitsB] += bits;
      print_b_frame_line(time_ms, picture_me_time_ms);
      break;
    default:
      statistics->bits_by_type[kBitsP] += bits;
      print_p_frame_line(time_ms, picture_me_time_ms);
      break;
    }
  }
  if (input->Verbose == 0)
    std::printf("Completed Encoding Frame %05d.\r", input_frame_no);
  std::fflush(stdout);
}

} // namespace

Picture **frame_pic = nullptr;
Picture **field_pic = nullptr;
Picture *sp_si_frame_pic = nullptr;
StorablePictureRecord **enc_frame_picture = frame_slots;
StorablePictureRecord **enc_field_picture = field_slots;
StorablePictureRecord *enc_cur_picture = nullptr;
StorablePictureRecord *enc_picture_QZ[3] = {nullptr, nullptr, nullptr};
imgpel **key_picture_planes[3] = {nullptr, nullptr, nullptr};
int intra_mb_count = 0;
int mbaff_frame_pass = 0;
int poc2_last_input_frame = 0;
int poc2_nonref_run = 0;

int picture_idr_flag() {
  bool due;
  const int n = input->IDRPeriod;
  // Period zero and adaptive mode 2 leave only anchor 0 due. Mode 1 counts from the later of the
  // last IDR and last intra picture: with period 12, last IDR 12 and last intra 20, the next is
  // due at 32.
  if (n == 0 || input->AdaptiveIDRPeriod == 2)
    due = img->anchor_frame_no == 0;
  else if (input->AdaptiveIDRPeriod == 1)
    due = (img->anchor_frame_no - imax(img->last_idr_number, img->last_intra_number)) % n == 0;
  else
    due = (img->anchor_frame_no - img->last_idr_number) % n == 0;
  if (img->structure == BOTTOM_FIELD)
    return 0;
  return (img->anchor_count == gop_start_number ||
          (due && (img->slice_type == I_SLICE || img->slice_type == SI_SLICE)))
             ? 1
             : 0;
}

int code_one_frame() {
  picture_me_time_ms = 0;
  img->picture_candidate = 0;
  for (int i = 0; i < 6; ++i)
    enc_frame_picture[i] = nullptr;
  enc_field_picture[0] = enc_field_picture[1] = nullptr;
  if (input->SeparateColourPlane)
    enc_picture_QZ[0] = enc_picture_QZ[1] = enc_picture_QZ[2] = nullptr;
  const int64_t start_ms = now_ms();
  img->rc_pair_final = 0;

  if (input->ResendPPS && img->anchor_frame_no != 0) {
    const int bits = emit_pps_nalu(0, current_pps->pic_parameter_set_id);
    statistics->param_set_bits_cur += bits;
    statistics->param_set_bits_total += bits;
  }
  use_frame_original();
  start_frame_picture();
  ReadOneFrame(read_frame_no, input->InputHeaderLength, input->SourceWidth, input->SourceHeight,
               input->chroma_frame_width, input->chroma_frame_height);
  clear_edge_maps();
  edge_threshold = compute_edge_threshold();
  if (input->SeparateColourPlane)
    pad_source_planes(img->luma_width, input->SourceHeight, input->SourceWidth, img->luma_height);
  else
    pad_source_picture(img->luma_width, input->SourceHeight, input->SourceWidth, img->luma_height,
                       input->chroma_frame_width, input->chroma_frame_height, img->chroma_width,
                       img->chroma_height);

  img->direct_spatial_mv_pred_flag = input->DirectModeType;
  img->disable_deblocking_filter_idc = input->LoopFilterDisable;
  img->slice_alpha_c0_offset = input->LoopFilterAlphaC0Offset;
  img->slice_beta_offset = input->LoopFilterBetaOffset;
  img->adaptive_rounding_on = input->AdaptiveRounding;
  ++pictures_by_type[img->slice_type];
  ++quality->quality_frames;

  if (img->slice_type == SP_SLICE && input->SP2_FRAMES) {
    sp_switching_indicator = 1;
    load_sp_levels();
  } else {
    sp_switching_indicator = 0;
  }

  // Each frame pass and field pair restarts img->mb_qp_sum at zero, so the sum of the coding that
  // is kept is saved here before an SI or field pass overwrites it. The field sum is taken only if
  // the fields win.
  int kept_qp_sum;
  if (input->PicInterlace == 1) {
    rc_mark_field_pair(1);
    img->field_pass = 1;
    code_field_pair(field_pic[0], field_pic[1]);
    img->fld_flag = 1;
    kept_qp_sum = img->mb_qp_sum;
  } else {
    rc_mark_field_pair(0);
    mbaff_frame_pass = input->MbInterlace != 0 ? 1 : 0;
    img->field_pass = 0;
    if (input->RateControlEnable)
      prepare_rc_picture();
    if (input->GenerateMultiplePPS)
      current_pps = pps_slots[0];
    code_frame_pass(frame_pic[0], 0);
    if (input->RDPictureDecision && (input->RDPictureIntra || img->slice_type != I_SLICE))
      try_picture_variants();
    kept_qp_sum = img->mb_qp_sum;
    // The SI pass codes into slot 0 again, so the picture held there is replaced by the SI
    // reconstruction.
    if (img->slice_type == SP_SLICE && input->SI_FRAMES) {
      si_frame_indicator = 1;
      code_frame_pass(sp_si_frame_pic, 0);
    }
    if (img->slice_type == SP_SLICE && input->SP_output)
      dump_sp_levels();
    mbaff_frame_pass = 0;
    if (input->PicInterlace == 2) {
      rc_mark_field_pair(1);
      img->rc_pair_final = 0;
      img->rc_mb_state = 0;
      img->field_pass = 1;
      code_field_pair(field_pic[0], field_pic[1]);
      img->fld_flag = choose_frame_or_field(field_pic[0], frame_pic[img->picture_candidate], field_pic[1]);
      if (img->fld_flag)
        kept_qp_sum = img->mb_qp_sum;
      sync_frame_field_model_tables(img->fld_flag);
      rc_mark_frame_chosen(img->fld_flag ? 0 : 1);
    } else {
      img->fld_flag = 0;
    }
  }
  img->mb_qp_sum = kept_qp_sum;
  statistics->em_bits_total += img->fld_flag ? statistics->em_bits_field : statistics->em_bits_frame;

  // The NAL units are written first, because they are copied from the bitstreams of the slices
  // released below.
  output_chosen_picture();
  if (sp_si_frame_pic)
    release_picture_slices(sp_si_frame_pic);
  for (int i = 0; i < img->num_picture_passes; ++i)
    release_picture_slices(frame_pic[i]);
  if (field_pic) {
    release_picture_slices(field_pic[0]);
    release_picture_slices(field_pic[1]);
  }
  rc_after_picture_output(statistics->bits_total - statistics->bits_total_prev);

  if (input->PicInterlace == 0) {
    if (input->RDOptimization == 3 && img->nal_reference_idc)
      simdec_update_after_picture();
    if (input->RestrictRefFrames)
      update_pixel_age_map();
  }
  if (input->Verbose != 0) {
    if (input->SeparateColourPlane)
      measure_picture_psnr_planes();
    else
      measure_picture_psnr();
  } else {
    for (int k = 0; k < 3; ++k)
      quality->psnr_cur[k] = quality->sse_cur[k] = 0;
  }

  // A redundant copy must leave the same reference samples as its key picture, so the key's planes
  // are saved and later written over the copy's own reconstruction. This has to happen before
  // store_chosen_picture, which empties the slot of a stored picture.
  if (input->UseRedundantPicture && key_picture_planes[0] && enc_frame_picture[0]) {
    StorablePictureRecord *p = enc_frame_picture[0];
    if (redundant_key_flag) {
      copy_planes(key_picture_planes[0], p->luma_plane, img->luma_height, img->luma_width);
      for (int uv = 0; uv < 2; ++uv)
        copy_planes(key_picture_planes[uv + 1], p->chroma_planes[uv], img->chroma_height, img->chroma_width);
    } else if (redundant_copy_flag) {
      copy_planes(p->luma_plane, key_picture_planes[0], img->luma_height, img->luma_width);
      for (int uv = 0; uv < 2; ++uv)
        copy_planes(p->chroma_planes[uv], key_picture_planes[uv + 1], img->chroma_height, img->chroma_width);
    }
  }
  const int64_t elapsed_ms = now_ms() - start_ms;
  total_time_ms += elapsed_ms;

  store_chosen_picture();

  // Rounds to the nearest integer with halves away from zero. It works on the magnitude because
  // integer division truncates towards zero: a sum of -7 over 2 macroblocks gives (7 + 1) / 2 = 4,
  // then -4.
  const int64_t sum = img->mb_qp_sum, n = img->FrameSizeInMbs;
  const int64_t rounded = n > 0 ? (std::llabs(sum) + n / 2) / n : 0;
  img->avg_frame_qp = static_cast<int>(sum < 0 ? -rounded : rounded);
  rc_take_average_picture_qp(img->avg_frame_qp);

  const int64_t picture_bits = statistics->bits_total - statistics->bits_total_prev;
  append_frame_bits(static_cast<int>(imin<int64_t>(picture_bits, INT_MAX)));
  check_poc_type2_order();
  if (statistics->param_set_bits_cur != 0 && input->Verbose != 0)
    std::printf("%04d(NVB)%8d \n", input_frame_no, statistics->param_set_bits_cur);
  print_progress(picture_bits, elapsed_ms);
  // Moves the baseline for the next picture's bit count, so it must come after both subtractions
  // above.
  statistics->bits_total_prev = statistics->bits_total;
  rc_after_picture_bits(picture_bits, statistics->bits_total);
  statistics->param_set_bits_cur = 0;

  if (img->slice_type == I_SLICE && img->nal_reference_idc != 0) {
    if (img->b_picture_index == 0)
      img->last_intra_number = img->anchor_frame_no;
    if (img->currentPicture && img->currentPicture->idr_flag)
      img->last_idr_number = img->anchor_frame_no;
  }
  return img->anchor_count != gop_start_number ? 1 : 0;
}

void take_sps_cropping_into_picture(StorablePictureRecord *p) {
  const SeqParameterSetRecord *sps = active_sps;
  p->chroma_format_idc = sps->chroma_format_idc;
  p->frame_mbs_only_flag = sps->frame_mbs_only_flag;
  p->frame_cropping_flag = sps->frame_cropping_flag;
  // The offsets are forced to zero when cropping is off, so leftover values in the parameter set
  // do not reach the picture.
  p->frame_cropping_rect_left_offset = sps->frame_cropping_flag ? sps->frame_cropping_rect_left_offset : 0;
  p->frame_cropping_rect_right_offset = sps->frame_cropping_flag ? sps->frame_cropping_rect_right_offset : 0;
  p->frame_cropping_rect_top_offset = sps->frame_cropping_flag ? sps->frame_cropping_rect_top_offset : 0;
  p->frame_cropping_rect_bottom_offset =
      sps->frame_cropping_flag ? sps->frame_cropping_rect_bottom_offset : 0;
}

namespace {

// A frame picture of the current pass with the frame's numbers, MBAFF flag and routines.
StorablePictureRecord *new_frame_picture() {
  StorablePictureRecord *p = alloc_storable_picture(img->structure, img->luma_width, img->luma_height,
                                                    img->chroma_width, img->chroma_height);
  p->pic_order_cnt = img->FrameOrderCnt;
  p->frame_order_cnt = img->FrameOrderCnt;
  p->top_field_order_cnt = img->TopFieldOrderCnt;
  p->bottom_field_order_cnt = img->BottomFieldOrderCnt;
  p->frame_num = img->frame_num;
  p->PicNum = img->frame_num;
  p->from_frame_flag = 1;
  install_picture_routines(p, input->MbInterlace != 0 ? 1 : 0);
  take_sps_cropping_into_picture(p);
  return p;
}

} // namespace

void setup_frame_picture(int slot) {
  // A second pass into the same slot (the SI pass of an SP picture) replaces its picture.
  release_slot(&enc_frame_picture[slot]);
  StorablePictureRecord *p = new_frame_picture();
  enc_frame_picture[slot] = p;
  enc_cur_picture = p;
}

void code_frame_pass(Picture *pic, int pass) {
  img->mb_qp_sum = 0;
  img->structure = FRAME;
  img->PicSizeInMbs = img->FrameSizeInMbs;
  if (input->SeparateColourPlane && pass == 0) {
    // One picture per colour plane; merged into slot 0 after the three planes are coded.
    release_slot(&enc_frame_picture[0]);
    for (auto &plane : enc_picture_QZ)
      plane = new_frame_picture();
    enc_cur_picture = enc_picture_QZ[0];
  } else {
    setup_frame_picture(pass);
  }
  statistics->em_bits_frame = 0;
  // Redirecting the target keeps separate counts for the frame and field attempts, so that
  // code_one_frame can add only the chosen one to the total.
  statistics->em_bits_target = &statistics->em_bits_frame;
  img->fld_flag = 0;
  encode_picture_slices(pic);
  simdec_end_of_pass(pass);
  if (input->SeparateColourPlane)
    merge_colour_plane_pictures();
  pic->bits =
      pic->slice_count > 0 ? 8 * pic->slices[pic->slice_count - 1]->partArr[0].bitstream->byte_pos : 0;
  if (input->SeparateColourPlane)
    measure_picture_sse_planes();
  else
    measure_picture_sse();
  // Although read from psnr_cur, these values are treated by choose_frame_or_field as errors,
  // where less is better.
  pic->distortion_y = quality->psnr_cur[0];
  pic->distortion_u = quality->psnr_cur[1];
  pic->distortion_v = quality->psnr_cur[2];
}

namespace {

void code_one_field(Picture *pic, int bottom, int top_field_bits) {
  const int poc = bottom ? img->BottomFieldOrderCnt : img->TopFieldOrderCnt;
  StorablePictureRecord *p = alloc_storable_picture(bottom ? BOTTOM_FIELD : TOP_FIELD, img->luma_width,
                                                    img->luma_height, img->chroma_width, img->chroma_height);
  p->pic_order_cnt = poc;
  p->frame_order_cnt = poc;
  p->top_field_order_cnt = img->TopFieldOrderCnt;
  p->bottom_field_order_cnt = img->BottomFieldOrderCnt;
  p->frame_num = img->frame_num;
  p->PicNum = img->frame_num;
  p->from_frame_flag = 0;
  install_picture_routines(p, 0);
  img->CurrPicOrderCnt = poc;
  img->structure = bottom ? BOTTOM_FIELD : TOP_FIELD;
  enc_field_picture[bottom] = p;
  enc_cur_picture = p;
  take_sps_cropping_into_picture(p);
  if (bottom)
    use_bottom_field_original();
  else
    use_top_field_original();
  // The bottom field takes the odd number of the pair: an anchor count of 7 becomes 14 for the top
  // field and 15 for the bottom, and the later division by 2 returns to 7.
  if (bottom)
    ++img->anchor_count;
  const int frame_type = img->slice_type;
  start_field_picture();
  // The bottom field of an intra frame is coded as P or B unless IntraBottom is 1, so it can
  // predict from the top field already stored.
  if (bottom && frame_type == I_SLICE && input->IntraBottom != 1)
    assign_picture_type(input->BReferencePictures == 2 ? B_SLICE : P_SLICE);
  // Rate control for the bottom field is given the bits the top field actually took, so the two
  // fields cannot be coded in the other order.
  if (rc_runs()) {
    if (bottom)
      prepare_rc_bottom_field(top_field_bits);
    else
      prepare_rc_top_field();
  }
  encode_picture_slices(pic);
  if (!bottom)
    store_coded_picture(p); // the bottom field refers to the top field
  pic->bits =
      pic->slice_count > 0 ? 8 * pic->slices[pic->slice_count - 1]->partArr[0].bitstream->byte_pos : 0;
}

} // namespace

void code_field_pair(Picture *top, Picture *bottom) {
  img->mb_qp_sum = 0;
  statistics->em_bits_field = 0;
  statistics->em_bits_target = &statistics->em_bits_field;
  img->anchor_count *= 2;
  img->ref_cycle *= 2;
  // A field has half the padded frame height: a 1080-line source with 8 lines of padding gives
  // 1088 / 2 = 544.
  img->luma_height = (input->SourceHeight + img->crop_pad_bottom) / 2;
  img->chroma_height = img->chroma_height_frame / 2;
  img->fld_flag = 1;
  img->PicSizeInMbs = img->FrameSizeInMbs / 2;
  const int frame_type = img->slice_type;
  code_one_field(top, 0, 0);
  if (img->slice_type != frame_type)
    assign_picture_type(frame_type);
  code_one_field(bottom, 1, top->bits);
  field_pair_distortion(&top->distortion_y, &top->distortion_u, &top->distortion_v);
}

void field_pair_distortion(float *d_y, float *d_u, float *d_v) {
  // Undoes the doubling and halving done in code_field_pair; the integer division also drops the
  // one added for the bottom field. The frame sizes must be back before the fields are interleaved
  // and measured as one frame.
  img->anchor_count /= 2;
  img->ref_cycle /= 2;
  img->luma_height = input->SourceHeight + img->crop_pad_bottom;
  img->chroma_height = img->chroma_height_frame;
  img->PicSizeInMbs = img->FrameSizeInMbs;
  // The structure stays that of the bottom field: the SSE is taken against the merged fields.
  interleave_fields_into_frame();
  use_frame_original();
  measure_picture_sse();
  *d_y = quality->psnr_cur[0];
  *d_u = quality->psnr_cur[1];
  *d_v = quality->psnr_cur[2];
}

void finish_frame_choice(float d_y, float d_u, float d_v) {
  use_frame_original();
  quality->psnr_cur[0] = d_y;
  quality->psnr_cur[1] = d_u;
  quality->psnr_cur[2] = d_v;
}

int choose_frame_or_field(Picture *top, Picture *frame, Picture *bottom) {
  // The rate multiplier doubles every three QP steps: QP 24 with no bit depth shift gives 0.68 *
  // 16 = 10.88.
  const double lambda = 0.68 * std::pow(2.0, (img->current_qp - 12) / 3.0 + img->bitdepth_lambda_shift);
  const float d_frame = frame->distortion_y + frame->distortion_u + frame->distortion_v;
  // The top field carries the distortion of the whole pair, written there by
  // field_pair_distortion, while the bits are kept per field and added below.
  const float d_field = top->distortion_y + top->distortion_u + top->distortion_v;
  const double r_frame = frame->bits, r_field = static_cast<double>(top->bits) + bottom->bits;
  // With lambda 10.88, a frame with distortion 5000 and 1000 bits costs 15880, and fields with
  // 4500 and 1040 bits cost 15815.2, so the fields win. A tie also goes to the fields.
  return d_frame + lambda * r_frame >= d_field + lambda * r_field ? 1 : 0;
}

void encode_picture_slices(Picture *pic) {
  img->currentPicture = pic;
  pic->idr_flag = picture_idr_flag();
  pic->distortion_y = pic->distortion_u = pic->distortion_v = 0;
  pic->slice_count = 0;
  advance_intra_refresh();
  const int planes = input->SeparateColourPlane ? 3 : 1;
  for (int plane = 0; plane < planes; ++plane) {
    if (input->SeparateColourPlane) {
      // Each colour plane is a full pass over the macroblocks, so address, slice index and QP sum
      // start again. pic->slice_count is not reset here, because the three planes share one
      // Picture.
      img->mb_addr = 0;
      img->slice_index = 0;
      img->mb_qp_sum = 0;
      img->colour_plane_id = plane;
    }
    img->slice_group_change_cycle = 1;
    fmo_setup_picture(img, current_pps, active_sps);
    fmo_reset_group_starts();
    build_level_scale_4x4();
    build_level_offset_4x4();
    if (input->Transform8x8Mode != 0) {
      build_level_scale_8x8();
      build_level_offset_8x8();
    }
    cabac_bin_counter_reset();
    img->picture_bytes = 0;
    int coded = 0;
    // H.264 allows at most eight slice groups. Each group is coded slice by slice until group_done
    // reports its end, and coded adds up macroblocks across the groups, so the loop stops once the
    // picture is full.
    for (int g = 0; coded < img->PicSizeInMbs && g < 8; ++g) {
      while (!group_done(g)) {
        coded += code_slice(g, pic, coded);
        advance_group_position(img->mb_addr);
        ++img->slice_index;
        statistics->header_bits_cur = 0;
      }
    }
    fmo_picture_end();
  }
  // Deblocking waits until the slices are coded, because intra prediction works on unfiltered
  // neighbouring samples.
  for (int plane = 0; plane < planes; ++plane) {
    if (input->SeparateColourPlane)
      select_colour_plane(plane);
    // The simulated decoders' pictures of a reference picture (B slices never write them).
    if (input->RDOptimization == 3 && img->nal_reference_idc != 0 && sim_decoders &&
        img->slice_type != B_SLICE)
      for (int k = 0; k < input->NumberOfDecoders; ++k)
        deblock_picture_mbs(img, sim_decoders->dec_mb_luma[k], nullptr);
    // With separate colour planes the plane's own picture is current and its luma is the plane.
    deblock_picture_mbs(img, enc_cur_picture->luma_plane,
                        input->SeparateColourPlane ? nullptr : enc_cur_picture->chroma_planes);
    // Until now a field macroblock pair lies with its top field rows above its bottom field rows,
    // and deblocking runs on that layout. Only afterwards are the rows put into their display
    // order.
    if (img->MbaffFrameFlag)
      interleave_field_mb_pairs();
  }
}

void interleave_field_mb_pairs() {
  StorablePictureRecord *p = enc_cur_picture;
  imgpel tmp[32][16];
  const int w = img->PicWidthInMbs;
  const int cw = img->MbWidthC, ch = img->MbHeightC;
  // Pairs are numbered in raster order over rows 32 lines high: with 11 macroblocks per row, pair
  // 13 starts at x 32, y 32. The flag of the first macroblock speaks for the whole pair.
  for (int pair = 0; pair < img->FrameSizeInMbs / 2; ++pair) {
    if (!img->mb_data[2 * pair].mb_field_decoding_flag)
      continue;
    const int x0 = (pair % w) * 16, y0 = (pair / w) * 32;
    // The copy is needed because the rows are shuffled in place: row 1 receives old row 16 before
    // old row 1 has been moved to row 2.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 16; ++x)
        tmp[y][x] = p->luma_plane[y0 + y][x0 + x];
    for (int k = 0; k < 16; ++k)
      for (int x = 0; x < 16; ++x) {
        p->luma_plane[y0 + 2 * k][x0 + x] = tmp[k][x];
        p->luma_plane[y0 + 2 * k + 1][x0 + x] = tmp[16 + k][x];
      }
    if (img->chroma_format_idc == 0 || !p->chroma_planes || input->SeparateColourPlane)
      continue; // a plane picture of separate colour planes holds one plane
    const int cx0 = (pair % w) * cw, cy0 = (pair / w) * 2 * ch;
    for (int uv = 0; uv < 2; ++uv) {
      imgpel **plane = p->chroma_planes[uv];
      for (int y = 0; y < 2 * ch; ++y)
        for (int x = 0; x < cw; ++x)
          tmp[y][x] = plane[cy0 + y][cx0 + x];
      for (int k = 0; k < ch; ++k)
        for (int x = 0; x < cw; ++x) {
          plane[cy0 + 2 * k][cx0 + x] = tmp[k][x];
          plane[cy0 + 2 * k + 1][cx0 + x] = tmp[ch + k][x];
        }
    }
  }
}

void emit_picture_nalus(Picture *pic) {
  img->currentPicture = pic;
  for (int s = 0; s < pic->slice_count; ++s) {
    SliceRecord *slice = pic->slices[s];
    img->mb_addr = slice->first_mb_addr;
    img->currentSlice = slice;
    for (int part = 0; part < slice->max_part_nr; ++part) {
      BitstreamRecord *bs = slice->partArr[part].bitstream;
      // A value of 8 means that no byte is partly filled; otherwise the bits in it would be
      // missing from the byte_pos bytes that get copied.
      if (bs->bits_to_go != 8)
        image_check_failed("currStream->bits_to_go == 8");
      // An empty later partition is not sent, but the first one always is, since it carries the
      // slice header.
      if (bs->has_data || part == 0)
        emit_partition_nalu(part, bs);
    }
  }
}

void emit_partition_nalu(int part, BitstreamRecord *bitstream) {
  if (bitstream->bits_to_go != 8)
    image_check_failed("currStream->bits_to_go == 8");
  // The estimate is deliberately generous: 99 macroblocks of 8-bit video give (24 * 256 + 128) *
  // 99 + 500 = 621428 bytes. The second term guarantees room for the payload and one header byte,
  // which the copy below relies on.
  const int64_t capacity64 = imax<int64_t>(
      (static_cast<int64_t>(img->BitDepthY + 2 * img->BitDepthC) * 256 + 128) * img->FrameSizeInMbs + 500,
      static_cast<int64_t>(bitstream->byte_pos) + 1);
  if (capacity64 > INT_MAX)
    report_alloc_failure("emit_partition_nalu: NALU");
  NalUnitRecord *unit = AllocNALU(static_cast<int>(capacity64));
  // Annex B wants an extra zero byte before the first NAL unit of an access unit, hence the longer
  // start code at macroblock 0.
  unit->startcodeprefix_len = (img->currentSlice->first_mb_addr == 0 && part == 0) ? 4 : 3;
  // The payload starts at buf[1]; the byte before it is for the NAL header and is included in len.
  unit->len = bitstream->byte_pos + 1;
  for (int i = 0; i < bitstream->byte_pos; ++i)
    unit->buf[i + 1] = bitstream->streamBuffer[i];
  // An IDR picture must be sent with a non-zero reference idc, so this branch does not look at
  // img->nal_reference_idc.
  if (img->currentPicture->idr_flag) {
    unit->nal_unit_type = NALU_TYPE_IDR;
    unit->nal_reference_idc = NALU_PRIORITY_HIGHEST;
  } else {
    unit->nal_unit_type = input->PartitionMode == 0 ? NALU_TYPE_SLICE : NALU_TYPE_DPA + part;
    unit->nal_reference_idc = img->nal_reference_idc ? NALU_PRIORITY_HIGH : NALU_PRIORITY_DISPOSABLE;
  }
  unit->forbidden_bit = 0;
  // The output function's return value is added to bits_total, from which code_one_frame derives
  // the size of the picture.
  statistics->bits_total += nalu_output_fn(unit);
  release_nalu(unit);
}

} // namespace quelvo
