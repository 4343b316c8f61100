/*
 * Applies reference marking to the decoded picture buffer before the current picture is stored:
 * IDR reset, sliding window, or the queued memory management commands. The commands find their
 * targets through the fs_ref and fs_ltref lists, then change the masks on the frame store and the
 * flags on its frame and field pictures, which have to agree. Most helpers leave the two lists
 * stale, and run_mmco_commands rebuilds them after the operations that need it. The current
 * picture is not in the buffer yet, so marking it touches only its own fields.
 */
#include "refbuf/marking.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "control/errors.h"
#include "picture/image.h"

namespace quelvo {

namespace {

int max_frame_num() { return 1 << (active_sps->log2_max_frame_num_minus4 + 4); }

// Turns the coded difference into the picture number of the target. Fields count in half-frame
// steps: with frame_num 7 and a coded difference of 1, a frame gives 7 - 2 = 5 and a field gives
// 15 - 2 = 13. The result can be negative when the target precedes a frame_num wrap.
int pic_num_x(const StorablePictureRecord *p, int difference_of_pic_nums_minus1) {
  const int curr = p->structure == FRAME ? p->frame_num : 2 * p->frame_num + 1;
  return curr - (difference_of_pic_nums_minus1 + 1);
}

} // namespace

// Empties the buffer, either discarding pending pictures or outputting them first, then sets the
// long-term state for the new sequence of pictures.
void mark_idr_picture(StorablePictureRecord *p) {
  assert(img->currentPicture->idr_flag);
  if (img->no_output_of_prior_pics_flag) {
    for (int i = 0; i < dpb->used_count; ++i) {
      release_frame_store(dpb->fs[i]);
      // Every slot below capacity must keep a valid store, since storing a picture takes
      // dpb->fs[used_count] without allocating.
      dpb->fs[i] = alloc_frame_store();
    }
    for (int i = 0; i < dpb->capacity; ++i) {
      dpb->fs_ref[i] = nullptr;
      dpb->fs_ltref[i] = nullptr;
    }
    dpb->used_count = 0;
  } else {
    dpb_flush_buffer();
  }
  // The store this pointed to may have just been freed, so it must not survive to the pairing test
  // in store_coded_picture.
  dpb->last_field_store = nullptr;
  rebuild_short_term_index();
  rebuild_long_term_index();
  // Order counts start again at an IDR picture; a leftover value would trip the ascending-order
  // check on output.
  dpb->prev_output_poc = INT_MIN;
  if (img->long_term_reference_flag) {
    // A limit of 0 permits just index 0, which this picture takes; the other branch uses -1,
    // meaning no long-term index is allowed.
    dpb->max_lt_frame_idx = 0;
    p->long_term_frame_idx = 0;
    p->long_term_flag = 1;
  } else {
    dpb->max_lt_frame_idx = -1;
    p->long_term_flag = 0;
  }
}

// Frees one reference place when the window is full. With max_reference_frames() at 4 and one
// long-term store, the third short-term store fills it, so the next reference picture pushes one
// out.
void slide_reference_window(StorablePictureRecord *p) {
  assert(!img->currentPicture->idr_flag);
  if (dpb->short_term_count == max_reference_frames() - dpb->long_term_count) {
    for (int i = 0; i < dpb->used_count; ++i) {
      FrameStoreRecord *fs = dpb->fs[i];
      // Stores are kept in the order they were added, so the first match is the oldest. A store
      // with any long-term field is passed over.
      if (fs->ref_mask != 0 && fs->long_term_mask == 0) {
        fs_drop_reference(fs);
        rebuild_short_term_index();
        break;
      }
    }
  }
  p->long_term_flag = 0;
}

// A frame command needs both fields to be short-term references and drops the whole store; a field
// command clears just the one matching field. The caller rebuilds the short-term list afterwards.
void mmco_unmark_short_term(StorablePictureRecord *p, int difference_of_pic_nums_minus1) {
  const int x = pic_num_x(p, difference_of_pic_nums_minus1);
  for (int i = 0; i < dpb->short_term_count; ++i) {
    FrameStoreRecord *fs = dpb->fs_ref[i];
    if (p->structure == FRAME) {
      if (fs->ref_mask == 3 && fs->long_term_mask == 0 && fs->frame_picture &&
          fs->frame_picture->PicNum == x) {
        fs_drop_reference(fs);
        return;
      }
    } else {
      StorablePictureRecord *fields[2] = {fs->top_picture, fs->bottom_picture};
      for (int k = 0; k < 2; ++k) {
        const int bit = 1 << k;
        StorablePictureRecord *f = fields[k];
        if ((fs->ref_mask & bit) && !(fs->long_term_mask & bit) && f && f->PicNum == x) {
          f->ref_flag = 0;
          fs->ref_mask &= ~bit;
          // A complete frame can be referenced only while both fields are, so losing one field
          // ends the frame's own reference status, while the other field keeps its bit.
          if (fs->is_used == 3 && fs->frame_picture)
            fs->frame_picture->ref_flag = 0;
          return;
        }
      }
    }
  }
}

// Long-term counterpart of mmco_unmark_short_term, matching on LongTermPicNum. For fields, both
// the reference and long-term bits of the one field are cleared, and the frame picture loses both
// flags as well.
void mmco_unmark_long_term(StorablePictureRecord *p, int long_term_pic_num) {
  for (int i = 0; i < dpb->long_term_count; ++i) {
    FrameStoreRecord *fs = dpb->fs_ltref[i];
    if (p->structure == FRAME) {
      if (fs->ref_mask == 3 && fs->long_term_mask == 3 && fs->frame_picture &&
          fs->frame_picture->LongTermPicNum == long_term_pic_num)
        fs_drop_long_term(fs);
    } else {
      StorablePictureRecord *fields[2] = {fs->top_picture, fs->bottom_picture};
      for (int k = 0; k < 2; ++k) {
        const int bit = 1 << k;
        StorablePictureRecord *f = fields[k];
        if ((fs->ref_mask & bit) && (fs->long_term_mask & bit) && f &&
            f->LongTermPicNum == long_term_pic_num) {
          f->ref_flag = 0;
          f->long_term_flag = 0;
          fs->ref_mask &= ~bit;
          fs->long_term_mask &= ~bit;
          if (fs->is_used == 3 && fs->frame_picture) {
            fs->frame_picture->ref_flag = 0;
            fs->frame_picture->long_term_flag = 0;
          }
          return;
        }
      }
    }
  }
}

void unmark_long_term_frame_by_idx(int long_term_frame_idx) {
  for (int i = 0; i < dpb->long_term_count; ++i)
    if (dpb->fs_ltref[i]->long_term_frame_idx == long_term_frame_idx)
      fs_drop_long_term(dpb->fs_ltref[i]);
}

// Frees a long-term index before a field takes it, unless the holder is the other field of the
// same frame, because the two fields of a frame share one index.
void unmark_long_term_field_by_idx(int picNumX, int parity, int long_term_frame_idx, int caller,
                                   int cur_pic_num) {
  assert(parity != FRAME);
  // Undoes a frame_num wrap so that halving yields a real frame number: with a maximum of 16, -3
  // becomes 29, and 29 / 2 gives frame_num 14.
  if (picNumX < 0)
    picNumX += 2 * max_frame_num();
  for (int i = 0; i < dpb->long_term_count; ++i) {
    FrameStoreRecord *fs = dpb->fs_ltref[i];
    if (fs->long_term_frame_idx != long_term_frame_idx)
      continue;
    // The parity is compared directly with the mask, so this relies on TOP_FIELD and BOTTOM_FIELD
    // having the values of mask bits 1 and 2.
    if (fs->long_term_mask != 3 && fs->long_term_mask != parity) {
      // Only the other field of the same frame holds the index: it stays.
      const bool same_frame = caller == 6 ? (fs == dpb->last_field_store && fs->frame_num == cur_pic_num)
                                          : (picNumX / 2 == fs->frame_num);
      if (same_frame)
        continue;
    }
    fs_drop_long_term(fs);
  }
}

// Converts a short-term picture to long-term in place. A missing target only prints a warning and
// leaves the marks as they are. Both lists must be rebuilt afterwards, because the store may
// change list or belong to both.
void mark_picture_long_term(StorablePictureRecord *p, int long_term_frame_idx, int picNumX) {
  if (p->structure == FRAME) {
    for (int i = 0; i < dpb->short_term_count; ++i) {
      FrameStoreRecord *fs = dpb->fs_ref[i];
      StorablePictureRecord *f = fs->frame_picture;
      if (fs->ref_mask == 3 && f && !f->long_term_flag && f->PicNum == picNumX) {
        fs->long_term_frame_idx = f->long_term_frame_idx = long_term_frame_idx;
        f->LongTermPicNum = long_term_frame_idx;
        f->long_term_flag = 1;
        // The fields get the same marks as the frame so that later field decoding and the list
        // rebuilds see one consistent state.
        for (StorablePictureRecord *fld : {fs->top_picture, fs->bottom_picture}) {
          if (!fld)
            continue;
          fld->long_term_frame_idx = long_term_frame_idx;
          fld->LongTermPicNum = long_term_frame_idx;
          fld->long_term_flag = 1;
        }
        fs->long_term_mask = 3;
        return;
      }
    }
    std::printf("Warning: reference frame for long term marking not found\n");
    return;
  }
  if (dpb->short_term_count == 0) {
    std::printf("Warning: reference field for long term marking not found\n");
    return;
  }
  for (int i = 0; i < dpb->short_term_count; ++i) {
    FrameStoreRecord *fs = dpb->fs_ref[i];
    StorablePictureRecord *fields[2] = {fs->top_picture, fs->bottom_picture};
    for (int k = 0; k < 2; ++k) {
      const int bit = 1 << k;
      StorablePictureRecord *f = fields[k];
      if (!(fs->ref_mask & bit) || !f || f->long_term_flag || f->PicNum != picNumX)
        continue;
      if (fs->long_term_mask != 0 && fs->long_term_frame_idx != long_term_frame_idx)
        std::printf("Warning: assigning long_term_frame_idx different from other field\n");
      const int field_parity = k == 0 ? TOP_FIELD : BOTTOM_FIELD;
      // Long-term field numbers depend on the parity of the current picture: for index 2, a field
      // of the same parity gets 5 and one of opposite parity gets 4.
      f->LongTermPicNum =
          field_parity == p->structure ? 2 * long_term_frame_idx + 1 : 2 * long_term_frame_idx;
      fs->long_term_frame_idx = f->long_term_frame_idx = long_term_frame_idx;
      f->long_term_flag = 1;
      fs->long_term_mask |= bit;
      // The frame picture becomes long-term only when the second field has been converted too.
      if (fs->long_term_mask == 3 && fs->frame_picture) {
        fs->frame_picture->long_term_flag = 1;
        fs->frame_picture->LongTermPicNum = long_term_frame_idx;
        fs->frame_picture->long_term_frame_idx = long_term_frame_idx;
      }
      return;
    }
  }
  std::printf("Warning: reference field for long term marking not found\n");
}

// Frees the index from its present holder first, then assigns it, so that two frames never share
// it. For fields, the parity of the target must be found beforehand, since it decides whether the
// holder may stay.
void mmco_short_to_long_term(StorablePictureRecord *p, int difference_of_pic_nums_minus1,
                             int long_term_frame_idx) {
  const int x = pic_num_x(p, difference_of_pic_nums_minus1);
  if (p->structure != FRAME) {
    int parity = 0;
    for (int i = 0; i < dpb->short_term_count && !parity; ++i) {
      const FrameStoreRecord *fs = dpb->fs_ref[i];
      if ((fs->ref_mask & 1) && fs->top_picture && fs->top_picture->PicNum == x)
        parity = TOP_FIELD;
      else if ((fs->ref_mask & 2) && fs->bottom_picture && fs->bottom_picture->PicNum == x)
        parity = BOTTOM_FIELD;
    }
    if (!parity)
      exit_with_error("field for long term marking not found", 200);
    unmark_long_term_field_by_idx(x, parity, long_term_frame_idx, 3, p->PicNum);
  } else {
    unmark_long_term_frame_by_idx(long_term_frame_idx);
  }
  mark_picture_long_term(p, long_term_frame_idx, x);
}

// Lowers or raises the limit and drops the stores above it. An argument of 0 gives a limit of -1,
// which removes all long-term references with an index of 0 or more; operation 5 uses this.
void set_max_long_term_frame_idx(int max_long_term_frame_idx_plus1) {
  dpb->max_lt_frame_idx = max_long_term_frame_idx_plus1 - 1;
  for (int i = 0; i < dpb->long_term_count; ++i)
    if (dpb->fs_ltref[i]->long_term_frame_idx > dpb->max_lt_frame_idx)
      fs_drop_long_term(dpb->fs_ltref[i]);
}

void unmark_all_short_term() {
  for (int i = 0; i < dpb->short_term_count; ++i)
    fs_drop_reference(dpb->fs_ref[i]);
  // Dropping a store does not alter fs_ref, so the loop runs over a stable list and the rebuild
  // must wait until it ends.
  rebuild_short_term_index();
}

// Marks only the picture itself; the store's long_term_mask is set when the picture is placed. For
// a field, caller value 6 lets the holder keep the index if it is the store awaiting this field as
// its pair.
void mark_current_long_term(int long_term_frame_idx, StorablePictureRecord *p) {
  if (p->structure != FRAME)
    unmark_long_term_field_by_idx(0, p->structure, long_term_frame_idx, 6, p->PicNum);
  else
    unmark_long_term_frame_by_idx(long_term_frame_idx);
  p->long_term_frame_idx = long_term_frame_idx;
  p->long_term_flag = 1;
}

// Executes and frees the queued commands in order, leaving img->mmco_list null, so a list can be
// run only once. Order matters because a later command sees the marks and lists left by earlier
// ones.
void run_mmco_commands(StorablePictureRecord *p) {
  assert(!img->currentPicture->idr_flag);
  assert(img->adaptive_ref_pic_buffering_flag);
  bool had_reset = false;
  while (img->mmco_list) {
    MmcoCommand *c = img->mmco_list;
    switch (c->memory_management_control_operation) {
    case 0:
      if (c->next)
        exit_with_error("memory_management_control_operation = 0 not last operation in buffer", 500);
      break;
    case 1:
      mmco_unmark_short_term(p, c->difference_of_pic_nums_minus1);
      rebuild_short_term_index();
      break;
    case 2:
      mmco_unmark_long_term(p, c->long_term_pic_num);
      rebuild_long_term_index();
      break;
    case 3:
      mmco_short_to_long_term(p, c->difference_of_pic_nums_minus1, c->long_term_frame_idx);
      rebuild_short_term_index();
      rebuild_long_term_index();
      break;
    case 4:
      set_max_long_term_frame_idx(c->max_long_term_pic_idx_plus1);
      rebuild_long_term_index();
      break;
    case 5:
      unmark_all_short_term();
      set_max_long_term_frame_idx(0);
      rebuild_long_term_index();
      // The renumbering waits until the list is finished, since later commands still compute
      // picture numbers from the old frame_num.
      had_reset = true;
      break;
    case 6:
      mark_current_long_term(c->long_term_frame_idx, p);
      if (dpb->short_term_count + dpb->long_term_count > max_reference_frames())
        exit_with_error("Max. number of reference frames exceeded. Invalid stream.", 500);
      break;
    default:
      exit_with_error("invalid memory_management_control_operation in buffer", 500);
    }
    img->mmco_list = c->next;
    std::free(c);
  }
  // After operation 5 the picture counts as frame_num 0 with order counts restarted. For a frame
  // with counts 20 and 21 and pic_order_cnt 20, the fields become 0 and 1, keeping their distance.
  if (had_reset) {
    p->frame_num = 0;
    p->PicNum = 0;
    if (p->structure == FRAME) {
      const int poc = p->pic_order_cnt;
      p->top_field_order_cnt -= poc;
      p->bottom_field_order_cnt -= poc;
      img->TopFieldOrderCnt = p->top_field_order_cnt;
      img->BottomFieldOrderCnt = p->bottom_field_order_cnt;
      p->pic_order_cnt = imin(p->top_field_order_cnt, p->bottom_field_order_cnt);
      p->frame_order_cnt = p->pic_order_cnt;
      img->FrameOrderCnt = p->pic_order_cnt;
    } else if (p->structure == TOP_FIELD) {
      p->top_field_order_cnt = img->TopFieldOrderCnt = p->pic_order_cnt = 0;
    } else {
      p->bottom_field_order_cnt = img->BottomFieldOrderCnt = p->pic_order_cnt = 0;
    }
    img->CurrPicOrderCnt = p->pic_order_cnt;
    // Earlier pictures have to leave before this one is stored, because their order counts are no
    // longer comparable with the restarted ones.
    dpb_flush_buffer();
  }
}

} // namespace quelvo
