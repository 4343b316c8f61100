/*
 * Codes one slice from its set-up to its finished payload. code_slice allocates the slice record,
 * builds the reference lists, writes the headers, runs the macroblock loop and closes the
 * partitions. The frame loop decides and writes one macroblock at a time; the MBAFF loop first
 * tries a pair as frame and as field macroblocks into mbaff_pair_stores, then restores the chosen
 * layout and writes it. Nearly all state is shared through img, input and the list globals, so the
 * order of steps matters: the lists must be final before the tables, writers and planes that
 * depend on them are set.
 */
#include "picture/slice.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bitstream/header.h"
#include "bitstream/nal.h"
#include "bitstream/parset.h"
#include "bitstream/rtp.h"
#include "cabac/cabac_writers.h"
#include "configfile.h"
#include "control/config_checks.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "control/global_records.h"
#include "control/report.h"
#include "decision/mode_decision.h"
#include "decision/rd_work.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "motion/epzs.h"
#include "picture/fmo.h"
#include "picture/gop.h"
#include "picture/image.h"
#include "picture/lambda.h"
#include "picture/weighted_prediction.h"
#include "ratecontrol/rc_common.h"
#include "ratecontrol/rc_picture.h"
#include "refbuf/colocated.h"
#include "refbuf/lists.h"
#include "refbuf/mbuffer.h"
#include "refbuf/subsample.h"

namespace quelvo {

// Slots 0 and 1 hold the top and bottom macroblock of the frame layout, 2 and 3 those of the field
// layout. The plain frame loop uses slot 0 as well.
RdMbRecord *mbaff_pair_stores[4] = {nullptr, nullptr, nullptr, nullptr};
// Layout chosen for the latest pair, 1 for field.
int mbaff_pair_is_field = 0;

namespace {

bool is_intra_mode(int m) { return m == I4MB || m == I16MB || m == I8MB || m == IPCM; }

[[noreturn]] void slice_check_failed(const char *what) {
  std::snprintf(message_buf, kMessageBufSize, "Assertion failed: %s (slice)", what);
  exit_with_error(message_buf, -1);
}

[[noreturn]] void first_mb_too_large() {
  std::snprintf(message_buf, kMessageBufSize,
                "Error encoding first MB with specified parameter, bits of current MB may be too big");
  exit_with_error(message_buf, 300);
}

// Raw sample bits of a macroblock taken as a byte count, which leaves ample room. With 8-bit
// samples and chroma this is 2048 + 4096 + 128 = 6272; separate planes need no chroma share.
int64_t mb_bound_bytes() {
  const int64_t c = input->SeparateColourPlane ? 0 : 512;
  return 256LL * img->BitDepthY + img->BitDepthC * c + 128;
}

void reset_writer(BitstreamRecord *bs) {
  // Eight free bits mean that the pending byte is empty.
  bs->bits_to_go = 8;
  bs->byte_pos = 0;
  bs->pending_byte = 0;
}

// Makes the partition buffer hold at least bytes (the picture's CABAC stuffing can exceed it).
void ensure_capacity(BitstreamRecord *bs, int64_t bytes) {
  // The buffer only grows. It may move when it does, so pointers into the old one must not be kept
  // across this call.
  if (bytes <= bs->buffer_size)
    return;
  if (bytes > INT_MAX)
    report_alloc_failure("malloc_slice: StreamBuffer");
  void *p = std::realloc(bs->streamBuffer, static_cast<size_t>(bytes));
  if (!p)
    report_alloc_failure("malloc_slice: StreamBuffer");
  bs->streamBuffer = static_cast<uint8_t *>(p);
  bs->buffer_size = static_cast<int>(bytes);
}

void limit_list_counts() {
  const PicParameterSetRecord *pps = current_pps;
  // A reference frame offers two fields, so the configured limits double for field pictures: a
  // limit of 2 frames allows 4 fields.
  const int field = img->structure != FRAME ? 2 : 1;
  img->num_ref_idx_l0_active = pps->num_ref_idx_l0_active_minus1 + 1;
  img->num_ref_idx_l1_active = pps->num_ref_idx_l1_active_minus1 + 1;
  // A redundant copy refers to one picture; the primary one is held to the anchors coded so far
  // and to NumRefPrimary.
  if (input->UseRedundantPicture)
    img->num_ref_idx_l0_active = redundant_copy_flag ? 1 : imin(img->anchor_count, input->NumRefPrimary);
  if ((img->slice_type == P_SLICE || img->slice_type == SP_SLICE) && input->PList0References != 0)
    img->num_ref_idx_l0_active = imin(img->num_ref_idx_l0_active, field * input->PList0References);
  if (img->slice_type == B_SLICE) {
    if (input->BList0References != 0)
      img->num_ref_idx_l0_active = imin(img->num_ref_idx_l0_active, field * input->BList0References);
    if (input->BList1References != 0)
      img->num_ref_idx_l1_active = imin(img->num_ref_idx_l1_active, field * input->BList1References);
  }
}

// Once the current picture lies after the bound, each list is cut at its first entry from before
// it. With bound 40, current order count 44 and entries 42, 40 and 36, two entries remain. At
// least one entry stays even when the first is too old.
void cut_open_gop_lists() {
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < list_size[l]; ++i)
      if (listX[l][i]->pic_order_cnt < img->open_gop_poc_bound &&
          img->CurrPicOrderCnt > img->open_gop_poc_bound) {
        list_size[l] = imax(i, 1);
        break;
      }
  img->num_ref_idx_l0_active = list_size[0];
  img->num_ref_idx_l1_active = list_size[1];
}

// Reads list_size to pick the reference index writers, so it has to run after the lists have their
// final length.
void install_writer_table() {
  SyntaxWriterTable &t = syntax_writer_table;
  if (input->SymbolMode == 0) {
    t.mb_type = put_ue_element;
    t.sub_type = put_ue_element;
    t.chroma_mode = put_ue_element;
    t.mvd = put_se_element;
    t.delta_qp = put_se_element;
    t.cbp = put_cbp_element;
    t.intra_mode = put_intra_pred_mode_element;
    t.field_flag = put_flag_bit;
    t.transform_flag = put_flag_bit;
    // With one picture the index is implied and nothing is written; with two, one inverted bit is
    // enough; longer lists use ue(v). An empty list has no writer, so nothing may code an index
    // for it.
    for (int l = 0; l < 6; ++l)
      t.ref_idx_writers[l] = list_size[l] == 0   ? nullptr
                             : list_size[l] == 1 ? put_nothing
                             : list_size[l] == 2 ? put_inverted_flag_bit
                                                 : put_ue_element;
  } else {
    t.mb_type = writeMB_typeInfo_CABAC;
    t.sub_type = cabac_write_sub_mb_type;
    t.intra_mode = cabac_write_intra_mode;
    t.mvd = cabac_write_mvd;
    t.cbp = cabac_write_cbp;
    t.delta_qp = cabac_write_dquant;
    t.chroma_mode = cabac_write_chroma_intra_mode;
    t.field_flag = cabac_write_field_flag;
    t.transform_flag = cabac_write_transform_size_flag;
    for (int l = 0; l < 6; ++l)
      t.ref_idx_writers[l] = list_size[l] <= 1 ? put_nothing : cabac_write_ref_idx;
  }
}

// Calls f for every picture of the slice's lists; the field lists of a frame hold pictures only when the
// sequence may code fields, and hold none for frames without fields.
template <typename F> void for_each_list_picture(F &&f) {
  const int lists = (!active_sps->frame_mbs_only_flag && img->structure == FRAME) ? kNumLists : 2;
  for (int l = 0; l < lists; ++l)
    for (int i = 0; i < list_size[l]; ++i)
      if (listX[l][i])
        f(listX[l][i]);
}

// Sub-sample planes of every picture in the slice's lists, made when a picture first enters one (the
// weight estimation and the searches read them).
void make_list_reference_planes() { for_each_list_picture(build_reference_planes); }

// Points the pictures at the samples of the colour plane being coded. It is repeated for each
// slice because colour_plane_id can change between slices while the pictures stay the same.
void select_list_planes() {
  for_each_list_picture([](StorablePictureRecord *p) {
    if (input->SeparateColourPlane) {
      p->cur_plane_samples = p->plane_samples[img->colour_plane_id];
      p->cur_plane_sub_pel = p->plane_sub_pel[img->colour_plane_id];
    } else {
      p->cur_plane_samples = p->luma_plane;
      p->cur_plane_sub_pel = p->imgY_sub;
    }
  });
}

void refresh_rounding_offsets() {
  // At this point mb_addr is still that of the macroblock handled before, except at the slice
  // start, so the period is counted on that address.
  if (img->adaptive_rounding_on && input->AdaptRndPeriod != 0 && img->mb_addr % input->AdaptRndPeriod == 0) {
    build_level_offset_4x4();
    if (input->Transform8x8Mode != 0)
      build_level_offset_8x8();
  }
}

// Frame and field field-trial changes of the reference counts (MBAFF field pairs).
void enter_field_trial() {
  // Must be paired with leave_field_trial, which inverts it exactly: a reference count of 3
  // becomes 7 and returns as (7 - 1) / 2 = 3.
  img->ref_cycle *= 2;
  input->NumberReferenceFrames *= 2;
  img->num_ref_idx_l0_active = 2 * img->num_ref_idx_l0_active + 1;
}

void leave_field_trial() {
  img->ref_cycle /= 2;
  input->NumberReferenceFrames /= 2;
  img->num_ref_idx_l0_active = (img->num_ref_idx_l0_active - 1) / 2;
}

// Keeps a written macroblock: QP sum, count, statistics and the address of the next macroblock of
// the group; returns whether the slice ends there. mb_addr keeps the macroblock coded last, so that
// the picture loop moves the group position past it.
bool keep_mb(MacroblockRecord *mb, int *kept, int *next) {
  img->mb_qp_sum += mb->mb_qp;
  *next = next_mb_in_group(img->mb_addr);
  ++*kept;
  accumulate_mb_statistics(mb);
  return *next == -1;
}

// A macroblock taken out of the slice again: step back by count macroblocks of the group.
void step_back(int count) {
  for (int i = 0; i < count; ++i) {
    img->mb_addr = previous_mb_in_group(img->mb_addr);
    img->coded_mb_count -= 1;
    // There is no earlier macroblock in the group, so the one that failed was the first, and
    // starting a new slice would not give it more room.
    if (img->mb_addr == -1)
      first_mb_too_large();
  }
}

void start_mb(MacroblockRecord **mb, int addr, int field) {
  img->mb_addr = addr;
  begin_macroblock(mb, addr, field);
}

// Decides, writes and checks one macroblock per turn. When the check asks for recoding, the
// macroblock is not counted and next keeps its address; stepping back leaves mb_addr on the last
// macroblock that stays in the slice.
int slice_loop_frame() {
  int kept = 0, end = 0, recode = 0, next = img->mb_addr;
  while (!end) {
    refresh_rounding_offsets();
    MacroblockRecord *mb = nullptr;
    current_rd_record = mbaff_pair_stores[0];
    start_mb(&mb, next, 0);
    mb_mode_decision_fn(mb);
    put_macroblock(mb, 1);
    finish_mb_slice_check(mb, &end, &recode);
    if (!recode) {
      if (keep_mb(mb, &kept, &next))
        end = 1;
    } else {
      step_back(1);
    }
  }
  return kept;
}

// Decides the top macroblock at address a and the bottom one at a + 1 in one layout and returns
// the sum of their RD costs. The results go to first_store and the slot after it. Nothing is
// written to the bitstream, so the other layout can still be tried.
double decide_pair(int a, int field, int first_store) {
  img->rc_mb_state = 0;
  img->mb_field_trial = field;
  MacroblockRecord *mb = nullptr;
  current_rd_record = mbaff_pair_stores[first_store];
  start_mb(&mb, a, field);
  mb_mode_decision_fn(mb);
  double cost = current_rd_record->min_rdcost;
  // State 0 marks the top macroblock of a pair and 1 the bottom one; the final pass sets it the
  // same way.
  img->rc_mb_state = 1;
  current_rd_record = mbaff_pair_stores[first_store + 1];
  start_mb(&mb, a + 1, field);
  mb_mode_decision_fn(mb);
  cost += current_rd_record->min_rdcost;
  return cost;
}

// Where a pair starts in a CAVLC slice that ends by size: the partitions' write positions and the skip run
// pending before the pair.
struct PairStart {
  // False when no position was saved; the restore then does nothing.
  bool kept = false;
  int run = 0;
  int byte_pos[3] = {}, bits_to_go[3] = {};
  uint8_t pending_byte[3] = {};
};

PairStart save_pair_start() {
  PairStart p;
  // Only CAVLC slices in modes 2 and 3 need the position, so other slices skip the copying.
  if (input->SymbolMode != 0 || (input->SliceMode != 2 && input->SliceMode != 3))
    return p;
  SliceRecord *slice = img->currentSlice;
  p.kept = true;
  p.run = img->pending_skip_run;
  for (int i = 0; i < slice->max_part_nr && i < 3; ++i) {
    const BitstreamRecord *bs = slice->partArr[i].bitstream;
    p.byte_pos[i] = bs->byte_pos;
    p.bits_to_go[i] = bs->bits_to_go;
    p.pending_byte[i] = bs->pending_byte;
  }
  return p;
}

// The bottom macroblock of a pair ended the slice: the whole pair goes to the next slice, so the slice
// ends where the pair started, with the skip run pending there (the top macroblock's skip not counted).
void end_slice_before_pair(const PairStart &p, MacroblockRecord *mb) {
  if (!p.kept)
    return;
  SliceRecord *slice = img->currentSlice;
  // Moving the write positions back drops what the top macroblock wrote; the pending byte goes
  // with them because it holds the bits not yet stored.
  for (int i = 0; i < slice->max_part_nr && i < 3; ++i) {
    BitstreamRecord *bs = slice->partArr[i].bitstream;
    bs->byte_pos = p.byte_pos[i];
    bs->bits_to_go = p.bits_to_go[i];
    bs->pending_byte = p.pending_byte[i];
  }
  // The run is written right here, so the pending counter must be zero or the same skips would be
  // coded again.
  skip_run_trial_flag = 0;
  img->pending_skip_run = 0;
  if (p.run > 0) {
    SyntaxElementRecord se{};
    se.element_kind = 2;
    se.first_value = p.run;
    put_ue_element(&se, &slice->partArr[partition_map_by_mode[input->PartitionMode][2]]);
    mb->bit_counts[1] += se.bit_length;
  }
}

// MbInterlace selects the trials: 1 tries only the field layout, 3 only the frame layout, 2 both
// with the cheaper one kept. The trials only decide; the pair is then restored from its stores and
// written top first. Reference counts stay doubled while a field pair is written, and every path
// through the loop halves them again before the next pair.
int slice_loop_mbaff() {
  int kept = 0, end = 0, recode = 0, next = img->mb_addr;
  while (!end) {
    const int a = next;
    refresh_rounding_offsets();
    img->rc_pair_final = 0;
    // Both trials of an adaptive pair start from the same rate-control state; the winner's is kept.
    const bool rc_trials = input->MbInterlace == 2 && rc_runs();
    // True when this pair opens a new basic unit inside the picture: with units of 22 macroblocks,
    // after 22 or 44 coded ones, but not at 0. The lower limit of 1 keeps the remainder from
    // dividing by zero.
    const bool rc_unit_start = rc_trials && img->coded_mb_count > 0 &&
                               img->coded_mb_count % imax(img->rc_basic_unit_mbs, 1) == 0;
    // Slot 0 holds the state before the pair, slot 1 the state after the frame trial.
    if (rc_trials)
      save_rc_pair_trial_state(0, rc_unit_start);
    double frame_cost = 0, field_cost = 0;
    if (input->MbInterlace == 2 || input->MbInterlace == 3)
      frame_cost = decide_pair(a, 0, 0);
    if (rc_trials) {
      // The outcome of the frame trial is saved before the state is rewound, or a frame decision
      // could not get it back.
      save_rc_pair_trial_state(1, rc_unit_start);
      restore_rc_pair_trial_state(0, rc_unit_start);
    }
    const bool field_trial = input->MbInterlace == 1 || input->MbInterlace == 2;
    if (field_trial) {
      enter_field_trial();
      field_cost = decide_pair(a, 1, 2);
    }
    img->rc_pair_frame_won = 0;
    // Ties go to the field pair.
    const bool field = input->MbInterlace == 1 || (input->MbInterlace == 2 && !(field_cost > frame_cost));
    if (!field) {
      // A frame win undoes the last trial: the reference counts go back to frame units and the
      // rate-control state to the one the frame trial left. A field win needs neither, since that
      // trial ran last.
      img->mb_field_trial = 0;
      if (field_trial)
        leave_field_trial();
      if (rc_trials)
        restore_rc_pair_trial_state(1, rc_unit_start);
      img->rc_pair_frame_won = 1;
    } else {
      img->mb_field_trial = 1;
    }
    mbaff_pair_is_field = field ? 1 : 0;

    img->rc_pair_final = 1;
    img->rc_mb_state = 0;
    MacroblockRecord *mb = nullptr;
    // The final pass repeats the set-up of both macroblocks but not their mode decision; the
    // stored result of the chosen layout is loaded instead.
    current_rd_record = mbaff_pair_stores[field ? 2 : 0];
    start_mb(&mb, a, field ? 1 : 0);
    restore_best_mb_state(mb, 0);
    // Taken before the first bit of the pair is written, since the bottom macroblock may force the
    // whole pair out.
    const PairStart pair_start = save_pair_start();
    // CABAC: the flag put before a macroblock ends the previous one; a top macroblock of a pair has none.
    put_macroblock(mb, 1);
    finish_mb_slice_check(mb, &end, &recode);
    if (!recode) {
      if (keep_mb(mb, &kept, &next))
        end = 1;
      img->rc_mb_state = 1;
      current_rd_record = mbaff_pair_stores[field ? 3 : 1];
      start_mb(&mb, a + 1, field ? 1 : 0);
      restore_best_mb_state(mb, 1);
      put_macroblock(mb, 0);
      finish_mb_slice_check(mb, &end, &recode);
      if (!recode) {
        if (keep_mb(mb, &kept, &next))
          end = 1;
      } else {
        // A pair cannot be split between slices, so a bottom macroblock that does not fit takes
        // the top one with it. The bitstream is rewound first, then the address moves back by two.
        end_slice_before_pair(pair_start, mb);
        step_back(2);
      }
    } else {
      step_back(1);
    }
    // Only after both macroblocks are restored and written, because they are coded with the
    // doubled reference counts.
    if (field)
      leave_field_trial();
    img->mb_field_trial = 0;
    if (!end) {
      // The slice goes on, so the next address must lie inside the picture before it is used to
      // look up a slice group.
      if (next >= img->PicSizeInMbs)
        slice_check_failed("CurrentMbAddr < (int)img->PicSizeInMbs");
      if (next < 0)
        slice_check_failed("CurrentMbAddr >= 0");
      if (next == last_mb_of_group(slice_group_of_mb(next)))
        end = 1;
    }
  }
  return kept;
}

} // namespace

// Default size check of a new slice; it reports that there is still room.
int slice_size_never_exceeded() { return 0; }

// Upper bound in bytes for one partition. With 6272 bytes per macroblock, mode 1 with 10
// macroblocks needs 62720 + 500 = 63220, limited by the size for a whole picture. Mode 2 with 1400
// bytes needs (1400 + 6272 + 500) * 3 / 2 = 12258.
int64_t partition_buffer_size() {
  const int64_t per_mb = mb_bound_bytes();
  const int64_t picture = per_mb * img->FrameSizeInMbs + 500;
  switch (input->SliceMode) {
  case 1:
    return imin<int64_t>(per_mb * input->SliceArgument + 500, picture);
  case 2:
    // The end-of-slice check lets one macroblock pass the byte limit; emulation prevention adds at
    // most half again.
    return (static_cast<int64_t>(input->SliceArgument) + per_mb + 500) * 3 / 2;
  default:
    return picture;
  }
}

// The returned record owns its partitions, their buffers and, for CABAC, its context sets;
// release_slice_record frees them together. Failed allocations are reported through
// report_alloc_failure.
SliceRecord *malloc_slice() {
  const int64_t size = partition_buffer_size();
  // Buffer sizes are kept as int, so a larger bound is refused before the cast below could cut it.
  if (size > INT_MAX)
    report_alloc_failure("malloc_slice: StreamBuffer");
  auto *slice = static_cast<SliceRecord *>(std::calloc(1, sizeof(SliceRecord)));
  if (!slice)
    report_alloc_failure("malloc_slice: slice structure");
  if (input->SymbolMode == 1) {
    slice->motion_contexts = create_contexts_MotionInfo();
    slice->texture_contexts = create_contexts_TextureInfo();
  }
  // IDR pictures use a single partition even when partitioning is configured.
  const bool partitioned = input->PartitionMode != 0 && !img->currentPicture->idr_flag;
  slice->max_part_nr = partitioned ? 3 : 1;
  // The map is global and is set again for each slice, so that the elements of an IDR slice do not
  // go to partitions it does not have.
  partition_map_by_mode[1] =
      (input->PartitionMode == 1 && !img->currentPicture->idr_flag) ? partition_map_dp : partition_map_single;
  slice->partArr = static_cast<DataPartitionRecord *>(
      std::calloc(static_cast<size_t>(slice->max_part_nr), sizeof(DataPartitionRecord)));
  if (!slice->partArr)
    report_alloc_failure("malloc_slice: partArr");
  for (int i = 0; i < slice->max_part_nr; ++i) {
    auto *bs = static_cast<BitstreamRecord *>(std::calloc(1, sizeof(BitstreamRecord)));
    if (!bs)
      report_alloc_failure("malloc_slice: Bitstream");
    auto *buffer = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(size), 1));
    if (!buffer)
      report_alloc_failure("malloc_slice: StreamBuffer");
    // Each partition gets the full bound, since one of them may receive almost the whole slice.
    init_bitstream(bs, buffer, static_cast<int>(size));
    slice->partArr[i].bitstream = bs;
  }
  return slice;
}

// Accepts null and partly filled records. The streams are freed before the array that holds their
// pointers, and CAVLC slices have no context sets to free.
void release_slice_record(SliceRecord *slice) {
  if (!slice)
    return;
  for (int i = 0; i < slice->max_part_nr; ++i)
    if (slice->partArr[i].bitstream) {
      std::free(slice->partArr[i].bitstream->streamBuffer);
      std::free(slice->partArr[i].bitstream);
    }
  std::free(slice->partArr);
  if (slice->motion_contexts)
    free_contexts_MotionInfo(slice->motion_contexts);
  if (slice->texture_contexts)
    free_contexts_TextureInfo(slice->texture_contexts);
  std::free(slice);
}

void release_picture_slices(Picture *pic) {
  if (!pic)
    return;
  for (int i = 0; i < pic->slice_count; ++i) {
    release_slice_record(pic->slices[i]);
    // Cleared entries make a second call harmless, as slice_count itself is not reset.
    pic->slices[i] = nullptr;
  }
}

// Makes the slice record and everything that depends on its reference lists. The lists are
// limited, built, cut and reordered first; the reference planes, weights, identifiers, co-located
// motion and writers follow, because they read the finished lists.
void setup_slice(int first_mb_addr) {
  img->mb_addr = first_mb_addr;
  Picture *pic = img->currentPicture;
  if (!pic)
    slice_check_failed("currPic != NULL");
  // The count includes the new slice, so a picture can hold at most MAXSLICEPERPICTURE - 1 slices.
  if (++pic->slice_count >= MAXSLICEPERPICTURE)
    exit_with_error("Too many slices per picture, increase MAXSLICEPERPICTURE in global.h.", -1);
  SliceRecord *slice = malloc_slice();
  pic->slices[pic->slice_count - 1] = slice;
  img->currentSlice = slice;
  slice->slice_qp = img->current_qp;
  slice->first_mb_addr = first_mb_addr;
  slice->slice_full_check = slice_size_never_exceeded;
  for (int i = 0; i < slice->max_part_nr; ++i)
    reset_writer(slice->partArr[i].bitstream);

  limit_list_counts();
  init_lists(img->slice_type, img->structure);
  // The lists may come out shorter than the limits set above, so the active counts are taken from
  // the real sizes.
  img->num_ref_idx_l0_active = list_size[0];
  img->num_ref_idx_l1_active = list_size[1];
  if (img->nal_reference_idc && input->PocMemoryManagement &&
      dpb->short_term_count == active_sps->num_ref_frames)
    poc_based_ref_management(img->frame_num);
  if (input->EnableOpenGOP)
    cut_open_gop_lists();

  slice->ref_pic_list_reordering_flag_l0 = slice->ref_pic_list_reordering_flag_l1 = 0;
  if (img->slice_type == P_SLICE && input->ReferenceReorder) {
    alloc_ref_pic_list_reordering_buffer(slice);
    // One entry more than the list is long, because a full set of commands is followed by an end
    // mark. Command 3 is that mark, so untouched arrays mean no reordering.
    for (int i = 0; i <= img->num_ref_idx_l0_active; ++i) {
      slice->remapping_of_pic_nums_idc_l0[i] = 3;
      slice->abs_diff_pic_num_minus1_l0[i] = 0;
      slice->long_term_pic_idx_l0[i] = 0;
    }
    derive_ref_list_reorder_commands(listX[0], img->num_ref_idx_l0_active,
                                     slice->remapping_of_pic_nums_idc_l0, slice->abs_diff_pic_num_minus1_l0,
                                     slice->long_term_pic_idx_l0, 0);
    // Applies the commands to the encoder's own list as well, so that its reference indices name
    // the pictures a decoder will find there.
    apply_ref_list_reordering(listX[0], &list_size[0], img->num_ref_idx_l0_active - 1,
                              slice->remapping_of_pic_nums_idc_l0, slice->abs_diff_pic_num_minus1_l0,
                              slice->long_term_pic_idx_l0);
  }
  // The frame list is final by now, so the field lists are not made from an order that changes
  // later.
  if (img->structure == FRAME)
    build_mbaff_field_lists();
  make_list_reference_planes();

  // The searches read the weighting mode of the slice's picture parameter set.
  img->weighted_pred_flag = current_pps->weighted_pred_flag;
  img->weighted_bipred_idc = current_pps->weighted_bipred_idc;
  // Weights are estimated only for slices whose parameter set uses them; weighted_bipred_idc
  // matters for B slices alone.
  if (img->slice_type != I_SLICE && img->slice_type != SI_SLICE &&
      (current_pps->weighted_pred_flag == 1 ||
       (current_pps->weighted_bipred_idc > 0 && img->slice_type == B_SLICE))) {
    if (img->slice_type == P_SLICE || img->slice_type == SP_SLICE)
      estimate_wp_params_p(input->GenerateMultiplePPS && input->RDPictureDecision &&
                           enc_cur_picture != enc_frame_picture[1]);
    else
      estimate_wp_params_b();
  }
  fill_picture_ref_id_tables();
  if (img->slice_type == B_SLICE)
    (input->SeparateColourPlane ? fill_colocated_motion_QZ : fill_colocated_motion)(cur_colocated, listX);
  if (img->slice_type != I_SLICE && input->SearchMode == 3)
    prepare_epzs_colocated_mvs(epzs_colocated, listX);
  install_writer_table();
  select_list_planes();
}

// Finds the commands that put the nearest pictures first in the list. It sorts the reference
// stores by order count distance, compares the result with the present list and writes moves until
// both agree. It writes no command and leaves the flag alone when the order is right already. The
// list itself is not changed; the caller applies the commands.
void derive_ref_list_reorder_commands(StorablePictureRecord **list, int n, int *idc, int *abs_diff, int *lt,
                                      int list_no) {
  const bool frame = img->structure == FRAME;
  // Field numbering: frame_num 5 gives picture number 11, and the wrap range doubles with it.
  const int cur_pic_num = frame ? img->frame_num : 2 * img->frame_num + 1;
  const int max_pic_num = frame ? MaxFrameNum : 2 * MaxFrameNum;
  const int cur_poc = frame ? img->FrameOrderCnt : img->CurrPicOrderCnt;
  const int stores = dpb->short_term_count;
  int pic_num[kMaxListSize * 2], dist[kMaxListSize * 2], dir[kMaxListSize * 2];
  const int count = imin(stores, kMaxListSize * 2);
  for (int i = 0; i < count; ++i) {
    const FrameStoreRecord *fs = dpb->fs_ref[i];
    pic_num[i] = frame ? fs->FrameNumWrap : 2 * fs->FrameNumWrap + 1;
    // Stores that are not complete short-term frames go after every store with a distance.
    dist[i] = INT_MAX;
    dir[i] = -1;
    if (fs->is_used == 3 && fs->ref_mask == 3 && fs->long_term_mask == 0) {
      dist[i] = iabs(fs->pic_order_cnt - cur_poc);
      const bool later = list_no == 0 ? fs->pic_order_cnt > cur_poc : fs->pic_order_cnt < cur_poc;
      dir[i] = later ? 1 : -1;
    }
  }
  // Nearest first; on equal distance the picture on the preferred side wins, which is the later
  // one for list 0. With current order count 8 and references at 4, 12 and 6, list 0 becomes 6,
  // 12, 4. The three arrays are swapped together so that each index keeps describing one picture.
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if (dist[j] < dist[i] || (dist[j] == dist[i] && dir[j] > dir[i])) {
        std::swap(dist[i], dist[j]);
        std::swap(dir[i], dir[j]);
        std::swap(pic_num[i], pic_num[j]);
      }
  // The sorted arrays hold only count entries, so a longer list is not compared beyond them.
  n = imin(n, count);
  int current[kMaxListSize];
  bool same = true;
  for (int i = 0; i < n; ++i) {
    current[i] = list[i]->PicNum;
    same = same && current[i] == pic_num[i];
  }
  if (same)
    return;
  // Each command codes the difference from the number before it, starting at the current picture,
  // and stores its size minus 1. From current number 7, the order 5, 6 gives command 0 with value
  // 1, then command 1 with value 0.
  int pred = cur_pic_num;
  for (int p = 0; p < n; ++p) {
    const int diff = pic_num[p] - pred;
    if (diff > 0) {
      idc[p] = 1;
      abs_diff[p] = diff - 1;
    } else {
      idc[p] = 0;
      // A difference of zero cannot be stored as size minus 1, so it is coded as a step of the
      // whole number range, which wraps to the same picture.
      abs_diff[p] = diff == 0 ? max_pic_num - 1 : -diff - 1;
    }
    lt[p] = 0;
    pred = pic_num[p];
    // The list as a decoder holds it after this command.
    int from = n - 1;
    for (int i = p; i < n; ++i)
      if (current[i] == pic_num[p]) {
        from = i;
        break;
      }
    // The chosen picture moves to place p and those before its old place shift down by one. If it
    // was not in the list, the last entry drops out.
    for (int i = from; i > p; --i)
      current[i] = current[i - 1];
    current[p] = pic_num[p];
    bool rest = true;
    for (int i = p + 1; i < n; ++i)
      rest = rest && current[i] == pic_num[i];
    // Stops as soon as the remaining entries are in order, which saves commands. After the last
    // entry nothing remains to compare, so the loop always ends here with the end mark set, at
    // index n at the latest.
    if (rest) {
      idc[p + 1] = 3;
      if (list_no == 0)
        img->currentSlice->ref_pic_list_reordering_flag_l0 = 1;
      else
        img->currentSlice->ref_pic_list_reordering_flag_l1 = 1;
      return;
    }
  }
}

// Gives each list entry a number that identifies the picture apart from its index, used when
// motion data is stored. It depends on the final lists, and enc_cur_picture must be the picture
// being coded.
void fill_picture_ref_id_tables() {
  StorablePictureRecord *cur = enc_cur_picture;
  const int lists = (!active_sps->frame_mbs_only_flag && img->structure == FRAME) ? 6 : 2;
  for (int l = 0; l < lists; ++l)
    for (int i = 0; i < list_size[l]; ++i) {
      const StorablePictureRecord *p = listX[l][i];
      // Doubling leaves the lowest bit free for the parity: a frame or top field at order count 8
      // becomes 16, a bottom field at 8 becomes 17, so the two stay distinct.
      cur->list_pic_ids[0][l][i] =
          2 * static_cast<int64_t>(p->pic_order_cnt) + (p->structure == BOTTOM_FIELD ? 1 : 0);
      cur->list_pic_ids[1][l][i] = 2 * static_cast<int64_t>(p->frame_order_cnt);
      cur->list_pic_ids[2][l][i] = 2 * static_cast<int64_t>(p->top_field_order_cnt);
      cur->list_pic_ids[3][l][i] = 2 * static_cast<int64_t>(p->bottom_field_order_cnt) + 1;
    }
}

// Writes the headers of the partitions, starts their entropy coding and returns the bits used,
// alignment included.
int begin_slice_partitions() {
  SliceRecord *slice = img->currentSlice;
  const int n = (input->PartitionMode != 0 && !img->currentPicture->idr_flag) ? 3 : 1;
  rtp_advance_timestamp(img->display_frame_no);
  int len = 0;
  for (int i = 0; i < n; ++i) {
    DataPartitionRecord *dp = &slice->partArr[i];
    BitstreamRecord *bs = dp->bitstream;
    bs->has_data = 0;
    // The first partition carries the full slice header, the others their own shorter one.
    len += i == 0 ? put_slice_header() : put_partition_bc_header(i);
    if (input->SymbolMode == 1) {
      // CABAC data starts on a byte boundary. With 3 bits still free, 3 one bits are added and
      // counted as header bits.
      if (bs->bits_to_go != 8) {
        len += bs->bits_to_go;
        pad_byte_with_ones(bs);
      }
      cabac_encoder_begin(&dp->encoder_state, bs->streamBuffer, bs);
      cabac_reset_last_dquant();
    } else {
      clear_nonzero_coeff_counts();
    }
  }
  if (input->SymbolMode == 1) {
    // The context models are loaded after the headers, before the first macroblock is coded.
    load_slice_context_models();
    // One context set for the edge symbols, initialised again for every CABAC slice.
    if (!edge_intra_contexts)
      edge_intra_contexts = create_contexts_TextureInfo();
    load_edge_intra_contexts();
  }
  return len;
}

// Ends the entropy coding of each partition, adds stuffing where the picture needs it and inserts
// the emulation prevention bytes. The end-of-slice flag must go in before the coder is flushed.
int finish_slice_partitions(int last_slice) {
  SliceRecord *slice = img->currentSlice;
  if (input->SymbolMode == 1)
    put_end_of_slice_flag(1);
  for (int i = 0; i < slice->max_part_nr; ++i) {
    DataPartitionRecord *dp = &slice->partArr[i];
    BitstreamRecord *bs = dp->bitstream;
    int stuffing = 0;
    if (input->SymbolMode == 0) {
      put_rbsp_trailing_bits(bs);
    } else {
      // The alignment zero bits of the coder's flush are stuffing bits of the slice type.
      statistics->bits_stuffing[img->slice_type] += cabac_encoder_finish(&dp->encoder_state);
      bs->bits_to_go = dp->encoder_state.bits_left;
      bs->pending_byte = 0;
      // Adds up over the slices of the picture, which is why the stuffing below can be worked out
      // only at the last partition of the last slice.
      img->picture_bytes += bs->byte_pos;
      if (last_slice && i == slice->max_part_nr - 1) {
        const int c = active_sps->chroma_format_idc;
        const int mbw[4] = {0, 8, 8, 16}, mbh[4] = {0, 8, 16, 16};
        // Raw macroblock size in bits; 8-bit 4:2:0 gives 2048 + 1024 = 3072.
        const int64_t raw = 256LL * img->BitDepthY + 2LL * mbw[c] * mbh[c] * img->BitDepthC;
        // Least byte count the standard allows for this many bins. Adding 341 before the factor 3
        // makes the division by 1024 round up. With 99 macroblocks of 3072 bits and 20000 bins
        // this is 984, so a picture of 900 bytes gets 84 stuffing bytes.
        const int64_t needed =
            (3 * (32LL * cabac_bin_counter_get() - static_cast<int64_t>(img->PicSizeInMbs) * raw + 341)) /
            1024;
        if (needed > img->picture_bytes) {
          stuffing = static_cast<int>(needed - img->picture_bytes);
          std::printf("CABAC stuffing bytes = %6d (according to Clause 7.4.2.10)\n",
                      ((stuffing + 2) / 3) * 3);
        }
      }
    }
    const int64_t bytes = bs->byte_pos;
    // Room is made before the escaping, which works in place. Emulation prevention adds at most
    // one byte for every two, and stuffing comes in groups of three bytes.
    ensure_capacity(bs, bytes + bytes / 2 + 3LL * ((stuffing + 2) / 3) + 3);
    const int len = bs->byte_pos;
    bs->byte_pos = escape_rbsp_payload(bs->streamBuffer, 0, len, len + stuffing, bs->buffer_size);
    // Counts every byte added after the payload length was taken, stuffing as well as emulation
    // prevention.
    if (statistics->em_bits_target)
      *statistics->em_bits_target += 8 * (bs->byte_pos - len);
  }
  if (input->SymbolMode == 1)
    record_slice_cabac_model();
  if (img->slice_type != I_SLICE && img->slice_type != SI_SLICE)
    release_reordering_commands(slice);
  return 0;
}

// Codes the slice that starts at the current position of the group and returns the macroblock
// count of its loop. coded_before is the number of macroblocks of the picture already coded.
int code_slice(int group, Picture *pic, int coded_before) {
  (void)pic;
  if (input->SeparateColourPlane)
    select_colour_plane(img->colour_plane_id);
  // A skip run does not carry over from one slice to the next.
  img->pending_skip_run = 0;
  setup_slice(group_position(group));
  compute_lambda_tables();
  // The slice header carries cabac_init_idc, so the model is picked before the header is written.
  if (input->SymbolMode == 1)
    pick_cabac_model_for_slice(); // sets cabac_init_idc
  img->restrict_ref_active =
      static_cast<int16_t>(input->RDOptimization != 0 && input->RestrictRefFrames != 0 &&
                           (img->slice_type == P_SLICE || img->slice_type == SP_SLICE));
  const int header_bits = begin_slice_partitions();
  if (input->RateControlEnable)
    count_slice_header_bits_rc(header_bits);
  statistics->header_bits_cur += header_bits;
  statistics->bits_slice_header[img->slice_type] += header_bits;
  const int kept = img->MbaffFrameFlag ? slice_loop_mbaff() : slice_loop_frame();
  // The slice that completes the picture is marked as last, which lets the stuffing check run on
  // the total size.
  finish_slice_partitions(coded_before + kept >= img->PicSizeInMbs);
  return kept;
}

// Fills the four slots, each with its own coefficient and vector arrays. The slots must be empty
// on entry, as their old pointers are overwritten.
void alloc_mbaff_pair_stores() {
  for (RdMbRecord *&r : mbaff_pair_stores) {
    r = static_cast<RdMbRecord *>(std::calloc(1, sizeof(RdMbRecord)));
    if (!r)
      report_alloc_failure("alloc_mbaff_pair_stores: RdMbRecord");
    get_mem_ACcoeff(&r->cof_ac);
    get_mem_DCcoeff(&r->cof_dc);
    get_mem_mv(&r->mv_predictors_copy);
    get_mem_mv(&r->search_mvs_copy);
  }
}

void release_mbaff_pair_stores() {
  for (RdMbRecord *&r : mbaff_pair_stores) {
    if (!r)
      continue;
    release_mem_ACcoeff(r->cof_ac);
    release_mem_DCcoeff(r->cof_dc);
    release_mem_mv(r->mv_predictors_copy);
    release_mem_mv(r->search_mvs_copy);
    std::free(r);
    // Cleared so that a repeated release skips the slot and a new allocation can fill it.
    r = nullptr;
  }
}

// Brings back the decided state of the top (bottom 0) or bottom macroblock of the chosen pair layout
// from current_rd_record; begin_macroblock has already set the macroblock's position and field flag.
void restore_best_mb_state(MacroblockRecord *mb, int bottom) {
  (void)bottom;
  // Mode decision for the other macroblock or layout has overwritten the shared arrays since this
  // result was stored, so everything the writers and later neighbours read is copied back.
  const RdMbRecord *r = current_rd_record;
  StorablePictureRecord *pic = enc_cur_picture;
  const int m = r->mb_type;
  const bool intra = is_intra_mode(m);

  mb->mb_type = m;
  mb->intra_coded = intra ? 1 : 0;
  mb->cbp = r->cbp;
  mb->nonzero_block_bits = uint64_t(r->coded_bits);
  std::memcpy(mb->b8mode, r->b8mode, sizeof mb->b8mode);
  std::memcpy(mb->b8pdir, r->b8pdir, sizeof mb->b8pdir);
  mb->chroma_intra_mode = r->chroma_mode;
  img->intra16_type_offset = r->i16_type_offset;
  mb->luma_transform_size_8x8_flag = r->luma_transform_size_8x8_flag;

  mb->mb_qp = r->mb_qp;
  std::memcpy(mb->scaled_qp, r->scaled_qp, sizeof mb->scaled_qp);
  mb->prev_mb_qp = r->prev_mb_qp;
  mb->prev_mb_qp_delta = r->prev_mb_qp_delta;
  mb->mb_qp_delta = r->mb_qp_delta;
  mb->rc_keep_qp = r->rc_keep_qp;
  // Comes after the luma QP is restored, since the chroma QPs follow from it.
  derive_chroma_qp(mb);

  // Intra modes: the per-block modes of intra 4x4 / 8x8 and 8x8-partitioned macroblocks, DC for the
  // others, as intra prediction of later macroblocks expects.
  const int bx = img->blk4_x, by = img->blk4_y;
  std::memcpy(mb->intra4x4_modes, r->i4_modes, sizeof mb->intra4x4_modes);
  std::memcpy(mb->intra8x8_modes, r->i8_modes, sizeof mb->intra8x8_modes);
  // Only these modes have a prediction mode per block; the map entries of other macroblocks get 2,
  // the number of DC prediction.
  const bool block_modes = m == I4MB || m == I8MB || m == P8x8;
  for (int j = 0; j < 4; ++j) {
    if (block_modes)
      std::memcpy(&img->intra4x4_mode_map[by + j][bx], r->intra_map_rows[j], 4);
    else
      std::memset(&img->intra4x4_mode_map[by + j][bx], 2, 4);
    if (m == I8MB)
      std::memcpy(&img->intra8x8_mode_map[by + j][bx], r->intra_map_rows[j], 4);
  }

  // Coefficient levels.
  const int blocks = 4 + img->num_chroma_blk8x8;
  for (int b = 0; b < blocks; ++b)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 2; ++l)
        std::memcpy(img->cofAC[b][k][l], r->cof_ac[b][k][l], 65 * sizeof(int));
  for (int c = 0; c < 3; ++c)
    for (int l = 0; l < 2; ++l)
      std::memcpy(img->cofDC[c][l], r->cof_dc[c][l], 65 * sizeof(int));

  // Reconstructed samples.
  for (int j = 0; j < 16; ++j)
    std::memcpy(&pic->luma_plane[img->mb_pel_y + j][img->mb_pel_x], r->recon_y[j], 16 * sizeof(imgpel));
  // Skipped for luma-only coding and for separate planes, where each plane is handled as luma.
  if (img->proc_chroma_format != 0 && !input->SeparateColourPlane)
    for (int j = 0; j < img->MbHeightC; ++j) {
      std::memcpy(&pic->chroma_planes[0][img->mb_pel_c_y + j][img->mb_pel_c_x], r->recon_cb[j],
                  size_t(img->MbWidthC) * sizeof(imgpel));
      std::memcpy(&pic->chroma_planes[1][img->mb_pel_c_y + j][img->mb_pel_c_x], r->recon_cr[j],
                  size_t(img->MbWidthC) * sizeof(imgpel));
    }

  // Motion: the saved search results of this layout, then each block's reference, identifier and
  // vector (zero for intra blocks and for a list the block does not use).
  if (!intra)
    restore_pair_motion_vectors();
  // Outside B slices list 1 is not used, so its references become -1 and its vectors zero.
  const int lists = img->slice_type == B_SLICE ? 2 : 1;
  const int lo = mb->list_offset;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      // Index of the 8x8 block that holds this 4x4 block: row 2, column 1 lies in block 2.
      const int k = 2 * (j >> 1) + (i >> 1);
      for (int list = 0; list < 2; ++list) {
        const int ref = (intra || list >= lists) ? -1 : r->refs[list][j][i];
        short *mv = pic->block_mv[list][by + j][bx + i];
        pic->block_ref_idx[list][by + j][bx + i] = int8_t(ref);
        // The identifier comes from the lists the macroblock uses: list_offset moves to the field
        // lists for field macroblocks, so the same index can name a different picture there.
        pic->block_ref_pic_ids[list][by + j][bx + i] = ref < 0 ? -1 : pic->list_pic_ids[0][lo + list][ref];
        if (ref < 0) {
          mv[0] = mv[1] = 0;
        } else {
          // The vector found for this list, reference and the mode chosen for its 8x8 block.
          const short *best = r->search_mvs_copy[j][i][list][ref][r->b8mode[k]];
          mv[0] = best[0];
          mv[1] = best[1];
        }
      }
    }
  restore_bipred_motion(r, mb);
}

// The motion-search vector arrays of the chosen layout, which the motion-vector writer reads.
void restore_pair_motion_vectors() {
  const RdMbRecord *r = current_rd_record;
  const int refs = img->max_ref_pictures;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      for (int l = 0; l < 2; ++l)
        for (int ref = 0; ref < refs; ++ref)
          for (int t = 0; t < 9; ++t)
            for (int c = 0; c < 2; ++c) {
              img->mv_predictors[j][i][l][ref][t][c] = r->mv_predictors_copy[j][i][l][ref][t][c];
              img->searched_mvs[j][i][l][ref][t][c] = r->search_mvs_copy[j][i][l][ref][t][c];
            }
}

} // namespace quelvo
