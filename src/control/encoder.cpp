/*
 * Runs one encoding from the command line to the final report. encoder_main calls start_up,
 * repeats code_anchor until img->anchor_count reaches input->FramesToBeEncoded, then closes the
 * stream, reports and releases. A pass of code_anchor settles slice type, order counts and
 * frame_num, codes the anchor, perhaps a redundant copy, and then the B pictures. The steps pass
 * their results through the globals img and input and the counters defined here, so their order
 * matters. exit_on_input_end is the other way out and does not return.
 */
#include "control/encoder.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "bitstream/annexb.h"
#include "bitstream/leaky_bucket.h"
#include "bitstream/nal.h"
#include "bitstream/nalu.h"
#include "bitstream/parset.h"
#include "cabac/cabac_contexts.h"
#include "configfile.h"
#include "control/config_checks.h"
#include "control/configure.h"
#include "control/errors.h"
#include "control/global_records.h"
#include "control/report.h"
#include "decision/mode_decision.h"
#include "decision/rd_cost.h"
#include "decision/rd_work.h"
#include "edge/edge_intra.h"
#include "edge/rate_measure.h"
#include "global.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "motion/me_module.h"
#include "motion/umhex.h"
#include "picture/fmo.h"
#include "picture/gop.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/numbering.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_quadratic.h"
#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"
#include "refbuf/output.h"

namespace quelvo {

int gop_start_number = 0;
// NumberBFrames as configured. shorten_last_gop lowers input->NumberBFrames and takes the
// difference from this value to correct the order counts.
int initial_b_frames = 0;
int read_frame_no = 0;
int pictures_by_type[5] = {0, 0, 0, 0, 0};
int64_t total_time_ms = 0;
int *frame_bits_array = nullptr;
// Number of entries allocated, not the number filled.
int frame_bits_array_size = 0;
long frame_bits_count = 0;
int redundant_key_flag = 0;
int redundant_copy_flag = 0;
// -1 for the first anchor, otherwise the anchor number modulo PrimaryGOPLength.
int redundant_gop_position = 0;
int redundant_key_distance = 0;
FILE *trace_file = nullptr;

namespace {

// A picture count derived from configuration values, refused when an int cannot hold it.
int checked_picture_count(int64_t count, const char *key) {
  // The callers compute in 64 bits, so a product such as 3000000000 arrives intact and is refused
  // here instead of wrapping when narrowed.
  if (count > INT32_MAX) {
    std::snprintf(message_buf, sizeof message_buf, "%s gives %lld pictures to encode, more than %d", key,
                  static_cast<long long>(count), INT32_MAX);
    exit_with_error(message_buf, 400);
  }
  return static_cast<int>(count);
}

// Makes frame_bits_array hold at least count entries (new entries zero).
void reserve_frame_bits(int64_t count) {
  // The array never shrinks. start_up reserves twice, because the frame count can still grow after
  // the first call.
  if (count <= frame_bits_array_size)
    return;
  // Bounds the size in bytes, which also guarantees that count fits the int frame_bits_array_size
  // below.
  if (count > INT32_MAX / static_cast<int64_t>(sizeof(int)))
    report_alloc_failure("frame_bits_array");
  void *p = std::realloc(frame_bits_array, static_cast<size_t>(count) * sizeof(int));
  if (!p)
    report_alloc_failure("frame_bits_array");
  frame_bits_array = static_cast<int *>(p);
  // realloc leaves the added part uninitialised, so zeroing starts at the old size and keeps the
  // entries already there.
  for (int64_t i = frame_bits_array_size; i < count; ++i)
    frame_bits_array[i] = 0;
  frame_bits_array_size = static_cast<int>(count);
}

// Entries for every picture the run can code: anchors, their B pictures and redundant copies.
int64_t coded_picture_bound() {
  // With 2 B pictures, no redundant copies and 10 anchors this gives 3 * 10 + 1 = 31 entries. A
  // negative frame count is taken as 0 and leaves one entry.
  int64_t per_anchor = static_cast<int64_t>(input->NumberBFrames) + 1 + (input->UseRedundantPicture ? 1 : 0);
  return per_anchor * imax(input->FramesToBeEncoded, 0) + 1;
}

// The tables are indexed by column first: the row count handed to calloc_int_rows is the width.
// The dimensions come from the source size, without the cropping pad that the coded size includes.
void alloc_edge_maps() {
  new_intra4x4_count = new_intra16x16_count = 0;
  new_intra4x4_mb = new_intra16x16_mb = 0;
  new_intra_rate_total = 0;
  edge_map_width = input->SourceWidth;
  edge_map_height = input->SourceHeight;
  edge_map_4x4 = calloc_int_rows(edge_map_width, edge_map_height);
  edge_map_16x16 = calloc_int_rows(edge_map_width, edge_map_height);
  // One entry per whole block: a 176x144 source gives 44x36 entries for 4x4 blocks and 11x9 for
  // 16x16 blocks. A partial block at the edge gets none.
  edge_bitrate_4x4 = calloc_int_rows(edge_map_width / 4, edge_map_height / 4);
  edge_bitrate_16x16 = calloc_int_rows(edge_map_width / 16, edge_map_height / 16);
}

// The row counts must match those of alloc_edge_maps, which is why they are derived from the
// stored edge_map_width.
void free_edge_maps() {
  free_int_rows(edge_map_4x4, edge_map_width);
  free_int_rows(edge_map_16x16, edge_map_width);
  free_int_rows(edge_bitrate_4x4, edge_map_width / 4);
  free_int_rows(edge_bitrate_16x16, edge_map_width / 16);
  edge_map_4x4 = edge_map_16x16 = edge_bitrate_4x4 = edge_bitrate_16x16 = nullptr;
}

// The order of the steps carries dependencies: Configure fills input for everything after it, the
// parameter sets must exist before set_level_index and init_img read active_sps, and init_img must
// have set the picture sizes before buffers are made from them.
void start_up(int argc, char **argv) {
  // 1.
  p_in = -1;
  // -1 marks a descriptor that is not open; finish_stream_and_modules closes only what differs
  // from it.
  recon_fd = -1;
  trace_file = nullptr;
  report_file = nullptr;
  stats_dat_file = nullptr;
  p8x8_search_active = 0;
  stat_frame_first_row = 1;
  // 2.
  Configure(argc, argv);
  // 3.
  setup_scaling_matrices();
  setup_rounding_offsets();
  create_escape_buffer();
  // 4.
  setup_poc_type_parameters();
  setup_parameter_sets();
  // 5.
  set_level_index();
  // Sets luma_width, max_ref_pictures and num_picture_passes, from which init_global_buffers takes
  // its dimensions in step 11.
  init_img();
  alloc_rd_work_buffers();
  if (input->MbInterlace != 0)
    alloc_mbaff_pair_stores();
  // 6.
  alloc_edge_maps();
  // 7.
  reserve_frame_bits(static_cast<int64_t>(input->NumberBFrames + 1) * input->FramesToBeEncoded + 1);
  // 8.
  if (input->HierarchicalCoding) {
    init_gop_structure();
    if (input->NumberBFrames && input->HierarchicalCoding == 3)
      parse_explicit_hierarchy();
    else
      create_hierarchy();
  }
  // 9.
  dpb->ready = 0;
  init_dpb();
  open_field_pairing_store();
  // 10.
  reset_sequence_counters();
  enc_cur_picture = nullptr;
  // 11.
  init_global_buffers();
  create_context_memory();
  Init_Motion_Search_Module();
  print_start_banner();
  // 12.
  if (input->RateControlEnable)
    setup_rc_sequence();
  if (input->SearchMode == 1)
    set_umhex_block_thresholds();
  // 13.
  for (int &n : pictures_by_type)
    n = 0;
  total_time_ms = 0;
  img->open_gop_poc_bound = 0;
  // 14.
  if (input->LastFrameNumber > 0)
    input->FramesToBeEncoded =
        checked_picture_count((static_cast<int64_t>(input->LastFrameNumber) + input->FrameSkip) /
                                      (static_cast<int64_t>(input->FrameSkip) + 1) +
                                  1,
                              "LastFrameNumber");
  // 15.
  initial_b_frames = input->NumberBFrames;
  // Works on the count that LastFrameNumber may just have replaced, so it has to follow that step.
  // The scaled count can exceed the first reservation, hence the second one below.
  scale_frames_for_subsequence();
  reserve_frame_bits(coded_picture_bound());
  // 16.
  statistics->param_set_bits_total = 0;
  statistics->header_bits_cur = open_output_and_write_headers();
  statistics->param_set_bits_total += statistics->param_set_bits_cur;
  // 17.
  gop_start_number = 0;
  img->anchor_count = 0;
}

// Codes one anchor with the pictures that depend on it. anchor_count is raised last, so all steps
// before that see the same anchor number.
void code_anchor() {
  // 1.
  img->anchor_frame_no = img->anchor_count;
  read_frame_no = compute_input_frame_index();
  // 2.
  choose_anchor_slice_type();
  assign_picture_type(img->slice_type);
  const int anchor_type = img->slice_type;
  // 3. to 5.
  assign_anchor_poc_and_ref_idc();
  advance_frame_num();
  // 6.
  if (input->ResendSPS == 1 && anchor_type == I_SLICE && img->anchor_frame_no != 0) {
    // The first anchor is excluded because start_up has already written the headers ahead of it.
    statistics->header_bits_cur = resend_headers();
    statistics->param_set_bits_total += statistics->param_set_bits_cur;
  }
  // 7.
  shorten_last_gop();
  // 8.
  if (input->RateControlEnable && anchor_type == I_SLICE)
    plan_rc_gop();
  // 9.
  set_enh_layer_flag();
  // 10.
  if (input->UseRedundantPicture) {
    // Must run before the marking: it clears the redundant flags and computes the position that
    // mark_redundant_key_picture compares.
    check_redundant_setup();
    mark_redundant_key_picture();
  }
  // 11.
  code_one_frame();
  // advance_frame_num reads this at the next anchor to decide whether frame_num moves on.
  img->prev_was_reference = img->nal_reference_idc != 0;
  // 12.
  if (input->UseRedundantPicture && redundant_key_flag) {
    // The second code_one_frame call runs with the copy flag set and redundant_pic_cnt at 1.
    // check_redundant_setup puts both back to 0 at the next anchor.
    redundant_key_flag = 0;
    redundant_copy_flag = 1;
    img->redundant_pic_cnt = 1;
    if (anchor_type == I_SLICE)
      assign_picture_type(P_SLICE);
    code_one_frame();
  }
  // 13.
  if (anchor_type == I_SLICE && input->EnableOpenGOP)
    img->open_gop_poc_bound = img->CurrPicOrderCnt;
  // 14.
  if (input->ReportFrameStats)
    write_frame_stats_row();
  // 15.
  if (img->currentPicture && img->currentPicture->idr_flag)
    img->frames_since_idr = 0;
  else
    ++img->frames_since_idr;
  // 16.
  code_b_frames_of_gop();
  // 17.
  ++img->anchor_count;
}

// Normal end, steps 1 to 4.
void finish_stream_and_modules() {
  // The stream is completed and the remaining buffered pictures are output while the files are
  // still open; the descriptors are closed after that and reset to their closed marks.
  finish_output_stream();
  dpb_output_all();
  if (p_in != -1)
    close(p_in);
  p_in = -1;
  if (recon_fd != -1)
    close(recon_fd);
  recon_fd = -1;
  if (trace_file)
    std::fclose(trace_file);
  trace_file = nullptr;
  release_motion_search_tables();
  release_intra_refresh();
  release_fmo_maps();
  if (input->HierarchicalCoding)
    release_gop_structure();
  free_rd_work_buffers();
  release_mbaff_pair_stores();
  init_buffer();
}

// Normal end, step 7.
void release_everything(bool free_frame_bits) {
  // exit_on_input_end passes false and leaves the array to the end of the process.
  if (free_frame_bits) {
    std::free(frame_bits_array);
    frame_bits_array = nullptr;
    frame_bits_array_size = 0;
  }
  release_dpb();
  if (input->SeparateColourPlane) {
    for (ColocatedMotionRecord *record : plane_colocated)
      release_colocated(record);
  } else {
    release_colocated(cur_colocated);
  }
  close_field_pairing_store();
  release_global_buffers();
  release_img_buffers();
  release_context_memory();
  release_escape_buffer();
  // Has to follow release_global_buffers, which still reads active_sps->frame_mbs_only_flag.
  discard_parameter_sets();
  free_edge_maps();
}

} // namespace

// Start-up steps ----------------------------------------------------------------------------------

void setup_poc_type_parameters() {
  // Fills the fields from which a decoder predicts order counts when pic_order_cnt_type is 1. The
  // cycle has a single entry, so each reference frame advances the prediction by
  // offset_for_ref_frame[0].
  img->pic_order_cnt_type = input->PicOrderCntType;
  img->delta_pic_order_always_zero_flag = 0;
  img->num_ref_frames_in_pic_order_cnt_cycle = 1;
  // When B pictures are references themselves, each frame advances the count by 2. Otherwise the
  // step spans a whole GOP: with 2 B pictures it is 6, and the offset of -4 places the first B
  // picture before an anchor at 6 on count 2.
  if (input->BReferencePictures == 1) {
    img->offset_for_non_ref_pic = 0;
    img->offset_for_ref_frame[0] = 2;
  } else {
    img->offset_for_non_ref_pic = -2 * input->NumberBFrames;
    img->offset_for_ref_frame[0] = 2 * input->NumberBFrames + 2;
  }
  const int interlaced = (input->PicInterlace || input->MbInterlace) ? 1 : 0;
  // In interlaced coding the bottom field lies one count after the top field, as
  // assign_anchor_poc_and_ref_idc also sets it.
  img->offset_for_top_to_bottom_field = interlaced;
  img->pic_order_present_flag = interlaced;
  img->delta_pic_order_cnt_bottom = interlaced;
}

// Clears the running sums, so it belongs before the first picture is coded.
void reset_sequence_counters() {
  statistics->b_frames_per_gop = input->NumberBFrames;
  for (int64_t &bits : statistics->bits_by_type)
    bits = 0;
  for (int k = 0; k < 3; ++k) {
    quality->psnr_cur[k] = quality->psnr_first[k] = quality->psnr_avg[k] = 0;
    quality->sse_cur[k] = quality->sse_sum[k] = 0;
  }
  quality->quality_frames = 0;
}

// Keeps the first anchor and replaces each later one by a group of the sub-sequence length plus 1.
// With length 3 and 10 frames the result is 4 * 9 + 1 = 37; length 0 leaves the count unchanged.
void scale_frames_for_subsequence() {
  input->FramesToBeEncoded =
      checked_picture_count((static_cast<int64_t>(input->NumberFramesInEnhancementLayerSubSequence) + 1) *
                                    (static_cast<int64_t>(input->FramesToBeEncoded) - 1) +
                                1,
                            "NumberFramesInEnhancementLayerSubSequence");
}

// Per-anchor steps --------------------------------------------------------------------------------

namespace {

int anchors_since_gop_start() { return img->anchor_count - gop_start_number; }

// With AdaptiveIDRPeriod 1 the period restarts at an intra anchor too, so the later of the two
// numbers counts.
int idr_reference_number() {
  return input->AdaptiveIDRPeriod == 1 ? imax(img->last_idr_number, img->last_intra_number)
                                       : img->last_idr_number;
}

} // namespace

// Needs img->anchor_frame_no set for the current anchor. The test of IDRPeriod comes first because
// the modulo would otherwise divide by zero. With period 4 and the last IDR at 8, anchor 12 hits
// and anchor 11 does not. Without a period the answer is false, even for the first anchor.
bool anchor_idr_period_hit() {
  return input->IDRPeriod > 0 && (input->AdaptiveIDRPeriod == 0 || input->AdaptiveIDRPeriod == 1) &&
         (img->anchor_frame_no - idr_reference_number()) % input->IDRPeriod == 0;
}

// Intra wins over SP, SP over B, and P is what remains. With IntraPeriod 3, SPPicturePeriodicity
// 2, no IDR period and the GOP starting at 0, anchor 4 misses the intra period, hits the SP period
// and becomes SP_SLICE.
void choose_anchor_slice_type() {
  const int n = anchors_since_gop_start();
  bool intra_hit;
  // Without a period, just the anchor that opens the GOP counts as a hit. The IDR test below falls
  // back in the same way.
  if (input->IntraPeriod > 0)
    intra_hit = (img->anchor_frame_no - img->last_intra_number) % input->IntraPeriod == 0;
  else
    intra_hit = n == 0;
  bool idr_hit;
  if (input->IDRPeriod > 0 && (input->AdaptiveIDRPeriod == 0 || input->AdaptiveIDRPeriod == 1))
    idr_hit = anchor_idr_period_hit();
  else
    idr_hit = n == 0;

  if (intra_hit || idr_hit)
    img->slice_type = I_SLICE;
  else if (input->SPPicturePeriodicity > 0 && n % input->SPPicturePeriodicity == 0)
    img->slice_type = SP_SLICE;
  else if (input->BReferencePictures == 2)
    img->slice_type = B_SLICE;
  else
    img->slice_type = P_SLICE;
}

void assign_anchor_poc_and_ref_idc() {
  const int afn = img->anchor_frame_no;
  // An IDR anchor gets the highest importance. With DisposableP, odd anchors get 0 and are not
  // used for reference, while even ones get 1.
  if (anchor_idr_period_hit())
    img->nal_reference_idc = 3;
  else if (input->DisposableP && afn != 0)
    img->nal_reference_idc = (afn + 1) % 2;
  else
    img->nal_reference_idc = 1;

  int d;
  if (input->IDRPeriod == 0 || input->AdaptiveIDRPeriod == 2) {
    // AdaptiveIDRPeriod 2 makes only the first anchor an IDR picture, as IDRPeriod 0 does; the
    // anchors then count from it, so that no two of them share a picture order count.
    d = afn - img->last_idr_number;
  } else if (input->AdaptiveIDRPeriod == 0) {
    d = (afn - img->last_idr_number) % input->IDRPeriod;
  } else {
    // Zero where the adaptive period is hit, otherwise the distance from the last IDR picture
    // itself, even if an intra anchor came later.
    d = (afn - idr_reference_number()) % input->IDRPeriod == 0 ? 0 : afn - img->last_idr_number;
  }

  // The first IntraDelay anchors after an IDR picture get negative positions, and the later ones
  // close the gap. With IntraDelay 2 and no IDR period, anchors 0 to 4 get the values 0, -1, -2,
  // 1, 2.
  const int e = afn - img->last_idr_number;
  int value;
  if (e <= input->IntraDelay)
    value = -d;
  else
    value = d != 0 ? d - input->IntraDelay : 0;

  // Two counts per frame, and FrameSkip + 1 frames per anchor: value 4 with FrameSkip 2 gives 24.
  img->TopFieldOrderCnt = value * 2 * (input->FrameSkip + 1);
  img->BottomFieldOrderCnt =
      (input->PicInterlace || input->MbInterlace) ? img->TopFieldOrderCnt + 1 : img->TopFieldOrderCnt;
  img->FrameOrderCnt = imin(img->TopFieldOrderCnt, img->BottomFieldOrderCnt);
  // With B references the order count cycle advances by only 2 per frame, so the anchor signals
  // the 2 counts of each B picture it jumps over.
  img->delta_pic_order_cnt[0] = (input->BReferencePictures == 1 && afn != 0) ? 2 * input->NumberBFrames : 0;
}

// frame_num moves on only after a reference picture and wraps at MaxFrameNum; an anchor on the IDR
// period restarts it at 0.
void advance_frame_num() {
  if (img->prev_was_reference)
    img->frame_num = (img->frame_num + 1) % MaxFrameNum;
  if (anchor_idr_period_hit())
    img->frame_num = 0;
}

void shorten_last_gop() {
  if (input->NumberBFrames == 0 || input->LastFrameNumber == 0)
    return;
  // Acts on the last anchor alone. Both LastFrameNumber and the frame count are settled by
  // start_up.
  if (anchors_since_gop_start() + 1 != input->FramesToBeEncoded)
    return;
  const int skip = input->FrameSkip + 1;
  // Picture distance of the B pictures; at least one, so that a short skip cannot divide by zero.
  int spacing = static_cast<int>(skip / (input->NumberBFrames + 1.0) + 0.499999);
  if (spacing < 1)
    spacing = 1;
  // Counts the B pictures that fit between the previous anchor and LastFrameNumber. With
  // LastFrameNumber 10, FrameSkip 2 and 2 B pictures there are 5 anchors; for anchor 4 the spacing
  // is 1 and (10 - 3 * 3) / 1 - 1 = 0 B pictures remain.
  const int64_t shortened = (static_cast<int64_t>(input->LastFrameNumber) -
                             static_cast<int64_t>(skip) * (img->anchor_frame_no - 1)) /
                                spacing -
                            1;
  // The last GOP can only lose B pictures: never more than the GOP has entries for, never negative.
  input->NumberBFrames = static_cast<int>(iclip3<int64_t>(0, input->NumberBFrames, shortened));
  // Moves the anchor forward in time by 2 counts for each B picture dropped. In the example the
  // shift is -4, which takes the order count from 24 to 20, the place of frame 10.
  img->delta_pic_order_cnt[0] = 2 * (input->NumberBFrames - initial_b_frames);
  img->TopFieldOrderCnt += img->delta_pic_order_cnt[0];
  img->BottomFieldOrderCnt += img->delta_pic_order_cnt[0];
  img->FrameOrderCnt = imin(img->TopFieldOrderCnt, img->BottomFieldOrderCnt);
}

// The flag is 1 on the first anchor of each group and 0 on the rest: with a sub-sequence length of
// 3, anchors 0 and 4 of the GOP get 1. With length 0 it is 1 throughout.
void set_enh_layer_flag() {
  img->in_enh_layer =
      anchors_since_gop_start() % (input->NumberFramesInEnhancementLayerSubSequence + 1) == 0 ? 1 : 0;
}

void check_redundant_setup() {
  if (input->NumberBFrames != 0)
    exit_with_error("B frame not supported when redundant picture used!", 100);
  if (input->PicInterlace != 0)
    exit_with_error("Interlace not supported when redundant picture used!", 100);
  if (input->NumberReferenceFrames < input->PrimaryGOPLength)
    exit_with_error("NumberReferenceFrames must be no less than PrimaryGOPLength", 100);
  // The test against 31 comes first so that the shift stays within an int. A hierarchy of 3 needs
  // a length of at least 8; equality passes.
  if (input->NumRedundantHierarchy >= 31 ||
      (input->NumRedundantHierarchy >= 0 && (1 << input->NumRedundantHierarchy) > input->PrimaryGOPLength))
    exit_with_error("PrimaryGOPLength must be greater than 2^NumRedundantHeirarchy", 100);
  if (input->Verbose != 1)
    exit_with_error("Redundant slices not supported when Verbose != 1", 100);
  redundant_key_flag = 0;
  redundant_copy_flag = 0;
  img->redundant_pic_cnt = 0;
  // -1 matches none of the key positions, so the first anchor gets no redundant copy.
  redundant_gop_position = img->anchor_frame_no == 0 ? -1 : img->anchor_frame_no % input->PrimaryGOPLength;
}

// Each hierarchy level adds the odd multiples of a halved distance. With length 16 and hierarchy
// 2, position 0 gets distance 16, position 8 gets 8, and positions 4 and 12 get 4; the remaining
// positions leave the flag cleared.
void mark_redundant_key_picture() {
  const int L = input->PrimaryGOPLength;
  const int p = redundant_gop_position;
  const int h = input->NumRedundantHierarchy;
  auto key = [](int distance) {
    redundant_key_flag = 1;
    redundant_copy_flag = 0;
    redundant_key_distance = distance;
  };
  if (p == 0)
    key(L);
  if (h > 0 && p == L / 2)
    key(L / 2);
  if (h > 1 && (p == L / 4 || p == 3 * L / 4))
    key(L / 4);
  if (h > 2 && (p == L / 8 || p == 3 * L / 8 || p == 5 * L / 8 || p == 7 * L / 8))
    key(L / 8);
  if (h > 3) {
    // Even multiples of L / 16 already belong to the coarser levels above, hence the step of 2.
    for (int k = 1; k < 16; k += 2) {
      if (p == k * L / 16) {
        key(L / 16);
        break;
      }
    }
  }
}

// Entry and ends ----------------------------------------------------------------------------------

void exit_on_input_end() {
  // The anchor whose input was missing is not counted, so this is the number of anchors completed
  // before it.
  input->FramesToBeEncoded = img->anchor_frame_no;
  finish_stream_and_modules();
  if (input->ReportFrameStats)
    write_frame_stats_row();
  print_final_report();
  release_everything(false);
  std::fflush(nullptr);
  std::exit(-1);
}

int encoder_main(int argc, char **argv) {
  start_up(argc, argv);
  while (img->anchor_count < input->FramesToBeEncoded)
    code_anchor();
  // Both reports are written before release_everything, which frees the edge maps and the image
  // buffers.
  finish_stream_and_modules();
  print_final_report();
  write_edge_intra_totals();
  release_everything(true);
  return 0;
}

} // namespace quelvo
