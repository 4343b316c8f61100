/*
 * Decides the coding order, type and QP of the pictures between two anchors, then codes them.
 * init_gop_structure allocates the shared table gop_structure and has to run first;
 * create_hierarchy or parse_explicit_hierarchy then fills it in coding order. With a hierarchy in
 * use, code_b_frames_of_gop walks that table after the anchor, puts type, frame_num and picture
 * order counts into img and passes each picture on to code_one_frame. Separately from that path,
 * poc_based_ref_management builds a command list that drops one short-term reference.
 */
#include "picture/gop.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configfile.h"
#include "control/config_checks.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "control/report.h"
#include "global.h"
#include "picture/image.h"
#include "picture/numbering.h"
#include "picture/source_input.h"
#include "refbuf/marking.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

GopEntry *gop_structure = nullptr;

namespace {

// With HierarchyLevelQPEnable the QP falls by one per level, so QPBSlice 30 gives 28 at level 2;
// otherwise all reference levels share BRefPicQPOffset.
int reference_qp(int level) {
  int d = input->HierarchyLevelQPEnable ? -level : input->BRefPicQPOffset;
  return iclip3(0, 51, input->QPBSlice + d);
}

[[noreturn]] void hierarchy_error(const char *text) { exit_with_error(text, 400); }

// Decimal number at s[*i], advancing past its digits; -1 when it does not fit an int.
int read_number(const char *s, int *i) {
  long long v = 0;
  bool overflow = false;
  while (std::isdigit(static_cast<unsigned char>(s[*i]))) {
    v = v * 10 + (s[*i] - '0');
    // Falling back to zero keeps v far below the long long limit however many digits follow, while
    // the loop still moves past them.
    if (v > INT_MAX) {
      overflow = true;
      v = 0;
    }
    ++*i;
  }
  return overflow ? -1 : static_cast<int>(v);
}

} // namespace

void init_gop_structure() {
  // Mode 3 learns its picture count only while parsing, so the table is sized by the upper limit,
  // FrameSkip.
  int n = input->HierarchicalCoding == 3 ? input->FrameSkip : input->NumberBFrames;
  size_t count = static_cast<size_t>(imax(10, n));
  gop_structure = static_cast<GopEntry *>(std::calloc(count, sizeof(GopEntry)));
  if (!gop_structure)
    report_alloc_failure("init_gop_structure: gop_structure");
}

void release_gop_structure() {
  std::free(gop_structure);
  gop_structure = nullptr;
}

void create_hierarchy() {
  const int n = input->NumberBFrames;
  if (input->HierarchicalCoding == 1) {
    for (int i = 0; i < n; ++i) {
      GopEntry &e = gop_structure[i];
      e.slice_type = B_SLICE;
      // The first half of the table takes the odd display positions as references, the rest the
      // even ones between them. With n 5 the coding order is 1, 3, 0, 2, 4.
      if (i < n / 2) {
        e.display_pos = 2 * i + 1;
        e.level = 1;
        e.is_ref = 1;
        e.qp = reference_qp(1);
      } else {
        e.display_pos = 2 * (i - n / 2);
        e.level = 0;
        e.is_ref = 0;
        e.qp = input->QPBSlice;
      }
    }
    img->gop_levels = 2;
    return;
  }
  // Counts how often n + 1 can be halved before it reaches 1: for n 7, 8 becomes 4, 2, 1, which
  // gives three levels, 0 to 2.
  int levels = 1;
  while (((n + 1) >> levels) > 1)
    ++levels;
  img->gop_levels = levels;
  for (int i = 0; i < n; ++i)
    gop_structure[i] = GopEntry{B_SLICE, i, 0, input->QPBSlice, 0};
  // Later passes overwrite earlier ones, so a picture keeps the highest level it qualifies for.
  // With n 7, positions 1, 3 and 5 get level 1, then 3 gets level 2; positions left at level 0
  // stay non-reference.
  for (int j = 1; j < levels; ++j) {
    int step = 1 << j;
    for (int i = step - 1; i < n - step + 1; i += step) {
      gop_structure[i].level = j;
      gop_structure[i].is_ref = 1;
      gop_structure[i].qp = reference_qp(j);
    }
  }
  // Highest level first; equal levels keep their order.
  for (int i = 1; i < n; ++i) {
    GopEntry e = gop_structure[i];
    int k = i;
    // The strict comparison keeps equal levels in display order, so n 7 ends as 3, 1, 5, 0, 2, 4,
    // 6. References thus come before the lower levels that may predict from them.
    while (k > 0 && gop_structure[k - 1].level < e.level) {
      gop_structure[k] = gop_structure[k - 1];
      --k;
    }
    gop_structure[k] = e;
  }
}

void parse_explicit_hierarchy() {
  const char *s = input->ExplicitHierarchyFormat;
  const int len = static_cast<int>(strnlen(s, kConfigStringSize));
  if (len == 0)
    hierarchy_error("ExplicitHierarchyFormat is empty. Please check configuration file.");
  // The flags record which parts of the current entry have been read. With FrameSkip 3, "b2r0b0e2"
  // gives two B entries: display position 2, reference, QP offset 0, then position 0,
  // non-reference, offset 2.
  bool type_seen = false, order_seen = false, ref_seen = false, qp_seen = false;
  int count = 0;
  for (int i = 0; i < len;) {
    const char c = s[i];
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    GopEntry &e = gop_structure[count];
    if (!type_seen) {
      switch (c) {
      case 'P':
      case 'p':
        e.slice_type = P_SLICE;
        break;
      case 'B':
      case 'b':
        e.slice_type = B_SLICE;
        break;
      case 'I':
      case 'i':
        e.slice_type = I_SLICE;
        break;
      default:
        hierarchy_error(
            "Slice Type invalid in ExplicitHierarchyFormat param. Please check configuration file.");
      }
      type_seen = true;
      ++i;
    } else if (!order_seen) {
      if (!digit)
        hierarchy_error("Slice Type needs to be followed by Display Order. Please check configuration file.");
      // The number is read through a copy of the index while i itself moves by one digit; the next
      // state skips the rest. In "b12r" the 2 is passed over while the reference letter is
      // awaited.
      int pos = i;
      int order = read_number(s, &pos);
      if (order < 0 || order >= input->FrameSkip) {
        std::snprintf(message_buf, sizeof message_buf,
                      "Invalid Frame Order value. Frame position needs to be in [0,%d] range.",
                      input->FrameSkip - 1);
        exit_with_error(message_buf, 400);
      }
      for (int k = 0; k < count; ++k)
        if (gop_structure[k].display_pos == order) {
          std::snprintf(message_buf, sizeof message_buf,
                        "Frame Order value %d in frame %d already used for enhancement frame %d.", order,
                        count, k);
          exit_with_error(message_buf, 400);
        }
      e.display_pos = order;
      order_seen = true;
      ++i;
    } else if (!ref_seen) {
      if (digit) {
        ++i;
        continue;
      }
      if (c == 'E' || c == 'e') {
        e.is_ref = 0;
        e.level = 0;
      } else if (c == 'R' || c == 'r') {
        e.is_ref = 1;
        e.level = 1;
        img->gop_levels = 2;
      } else {
        hierarchy_error(
            "Reference_IDC invalid in ExplicitHierarchyFormat param. Please check configuration file.");
      }
      ref_seen = true;
      ++i;
    } else if (!qp_seen) {
      if (!digit)
        hierarchy_error("Reference_IDC needs to be followed by QP. Please check configuration file.");
      int pos = i;
      int offset = read_number(s, &pos);
      if (offset < 0)
        hierarchy_error(
            "QP offset in ExplicitHierarchyFormat param is too large. Please check configuration file.");
      int base = e.slice_type == I_SLICE ? input->QPISlice
                                         : (e.slice_type == B_SLICE ? input->QPBSlice : input->QPPSlice);
      e.qp = iclip3(-img->QpBdOffsetY, 51, base + offset);
      qp_seen = true;
      ++i;
    } else if (digit) {
      ++i;
    } else {
      // A new entry starts here; this character is read again as its type letter. An entry cut short
      // at the end of the string is refused below, as every incomplete entry.
      ++count;
      if (count >= input->FrameSkip)
        hierarchy_error(
            "Total number of frames in Enhancement GOP need to be fewer or equal to FrameSkip parameter.");
      type_seen = order_seen = ref_seen = qp_seen = false;
    }
  }
  // The last entry must be complete, as every entry before it.
  if (!order_seen)
    hierarchy_error("Slice Type needs to be followed by Display Order. Please check configuration file.");
  if (!ref_seen)
    hierarchy_error(
        "Reference_IDC invalid in ExplicitHierarchyFormat param. Please check configuration file.");
  if (!qp_seen)
    hierarchy_error("Reference_IDC needs to be followed by QP. Please check configuration file.");
  input->NumberBFrames = count + 1;
}

} // namespace quelvo

namespace quelvo {

namespace {

// Tells whether the IDR period has run out at this anchor. Adaptive mode 1 counts from the later
// of the last IDR and last intra picture, and the early return for period zero protects the
// modulo.
bool idr_due_for(int anchor) {
  if (input->IDRPeriod == 0)
    return false;
  if (input->AdaptiveIDRPeriod == 0)
    return (anchor - img->last_idr_number) % input->IDRPeriod == 0;
  if (input->AdaptiveIDRPeriod == 1)
    return (anchor - imax(img->last_idr_number, img->last_intra_number)) % input->IDRPeriod == 0;
  return false;
}

} // namespace

void code_b_frames_of_gop() {
  img->b_picture_index = 0;
  if (input->NumberBFrames == 0 || img->anchor_count - gop_start_number <= 0 ||
      (input->EnableIDRGOP && img->frames_since_idr == 0))
    return;
  assign_picture_type(input->PReplaceBSlice ? P_SLICE : B_SLICE);
  img->in_enh_layer = input->NumberFramesInEnhancementLayerSubSequence != 0;
  img->nal_reference_idc = 0;
  const int d = img->anchor_count - gop_start_number;
  const int D = input->IntraDelay, S = input->FrameSkip + 1;
  const int L = img->last_idr_number, A = img->anchor_frame_no;
  const bool delayed = d > 0 && d <= D;
  for (int b = 1; b <= input->NumberBFrames; ++b) {
    img->b_picture_index = b;
    double x = b;
    if (input->HierarchicalCoding != 0) {
      assign_picture_type(gop_structure[b - 1].slice_type);
      img->nal_reference_idc = gop_structure[b - 1].is_ref;
      x = gop_structure[b - 1].display_pos + 1;
    } else {
      img->nal_reference_idc = input->BReferencePictures == 1 ? 1 : 0;
    }
    // frame_num moves on only after a reference picture, so non-reference pictures in a row share
    // one value; it wraps at MaxFrameNum.
    if (img->prev_was_reference)
      img->frame_num = (img->frame_num + 1) % MaxFrameNum;
    // Source frames per step between B pictures: FrameSkip 3 with one B picture gives 4 / 2 = 2,
    // midway between the anchors. Mode 3 states positions in source frames already.
    img->b_spacing = input->HierarchicalCoding == 3
                         ? 1.0
                         : static_cast<double>(input->FrameSkip + 1) / (input->NumberBFrames + 1);
    const int t = static_cast<int>(x * img->b_spacing);
    int poc;
    // Outside the delayed case, POC counts two units per source frame from the previous anchor.
    // With S 3 and A - L - D equal to 1, t 1 and 2 give 2 and 4; with a difference of 0 they give
    // -4 and -2.
    if (delayed)
      poc = idr_due_for(A) ? t : 2 * ((L - A) * S + t);
    else if (input->IDRPeriod != 0 && input->AdaptiveIDRPeriod == 0)
      poc = (2 * ((A - L - D) % input->IDRPeriod) - 2) * S + 2 * t;
    else
      poc = (2 * (A - L - D) - 2) * S + 2 * t;
    img->TopFieldOrderCnt = poc;
    img->BottomFieldOrderCnt = (input->PicInterlace || input->MbInterlace) ? poc + 1 : poc;
    img->FrameOrderCnt = imin(img->TopFieldOrderCnt, img->BottomFieldOrderCnt);

    if (input->HierarchicalCoding == 0) {
      img->delta_pic_order_cnt[0] = input->BReferencePictures == 1 ? -2 : 2 * b - 2;
    } else {
      int c = delayed ? (d - D) * S - gop_start_frame_offset : (L - A) * S - gop_start_frame_offset;
      if (b > 1) {
        if (!delayed)
          c += S;
        c -= static_cast<int>((gop_structure[b - 2].display_pos + 1) * 2 * img->b_spacing);
      }
      img->delta_pic_order_cnt[0] = poc + 2 * c;
    }
    img->delta_pic_order_cnt[1] = 0;
    read_frame_no = compute_input_frame_index();
    code_one_frame();
    img->prev_was_reference = img->nal_reference_idc != 0;
    if (input->ReportFrameStats)
      write_frame_stats_row();
  }
  // code_one_frame updates last_intra_number only while this index is 0, so it must be back at 0
  // before the next anchor.
  img->b_picture_index = 0;
}

void poc_based_ref_management(int current_frame_num) {
  if (img->mmco_list != nullptr || dpb->short_term_count + dpb->long_term_count == 0)
    return;
  int pic_num = 0, min_poc = INT_MAX;
  for (int i = 0; i < dpb->used_count; ++i) {
    const FrameStoreRecord *fs = dpb->fs[i];
    // Picks the short-term reference that is lowest in output order, which need not be the one
    // coded first; long-term references are passed over.
    if (fs->is_used && fs->ref_mask && !fs->long_term_mask && fs->pic_order_cnt < min_poc) {
      min_poc = fs->pic_order_cnt;
      // The frame's picture number is its wrapped frame_num, so the difference stays non-negative
      // after frame_num wraps.
      pic_num = fs->frame_num > current_frame_num ? fs->frame_num - MaxFrameNum : fs->frame_num;
    }
  }
  auto *first = static_cast<MmcoCommand *>(std::calloc(1, sizeof(MmcoCommand)));
  if (!first)
    report_alloc_failure("poc_based_ref_management: tmp_drpm");
  auto *end = static_cast<MmcoCommand *>(std::calloc(1, sizeof(MmcoCommand)));
  if (!end)
    report_alloc_failure("poc_based_ref_management: tmp_drpm2");
  first->memory_management_control_operation = 1;
  // With MaxFrameNum 16 and current frame_num 2, a frame stored as 14 gets picture number -2, so
  // the value is 2 + 2 - 1 = 3.
  first->difference_of_pic_nums_minus1 = current_frame_num - pic_num - 1;
  first->next = end;
  end->memory_management_control_operation = 0;
  img->mmco_list = first;
}

} // namespace quelvo
