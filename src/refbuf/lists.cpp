/*
 * Builds the reference picture lists of a slice from the decoded picture buffer. init_lists first
 * numbers the reference pictures relative to the current one, then fills lists 0 and 1 in their
 * default order and cuts them to the active sizes. Reordering commands then move pictures to the
 * front, finding them by those numbers, so it has to follow init_lists with the same picture
 * structure. The MBAFF field lists are derived from lists 0 and 1 as they stand and therefore come
 * last. All steps share the globals listX, list_size, dpb and img.
 */
#include "refbuf/lists.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "control/errors.h"

namespace quelvo {

namespace {

using PicSelector = int (*)(const StorablePictureRecord *);

// The modulus at which frame_num wraps; a syntax value of 0 gives 1 << 4 = 16.
int max_frame_num() { return 1 << (active_sps->log2_max_frame_num_minus4 + 4); }

// Temporary store lists, kept between slices and grown to the buffer capacity.
std::vector<FrameStoreRecord *> fs_list0, fs_list1, fs_listlt;

// These orders compare strictly, as std::sort requires; using >= or <= would break its contract on
// equal keys.
bool order_pic_num_desc(const StorablePictureRecord *a, const StorablePictureRecord *b) {
  return a->PicNum > b->PicNum;
}
bool order_lt_pic_num_asc(const StorablePictureRecord *a, const StorablePictureRecord *b) {
  return a->LongTermPicNum < b->LongTermPicNum;
}
bool order_fs_frame_num_wrap_desc(const FrameStoreRecord *a, const FrameStoreRecord *b) {
  return a->FrameNumWrap > b->FrameNumWrap;
}
bool order_fs_lt_idx_asc(const FrameStoreRecord *a, const FrameStoreRecord *b) {
  return a->long_term_frame_idx < b->long_term_frame_idx;
}
bool order_poc_asc(const StorablePictureRecord *a, const StorablePictureRecord *b) {
  return a->pic_order_cnt < b->pic_order_cnt;
}
bool order_poc_desc(const StorablePictureRecord *a, const StorablePictureRecord *b) {
  return a->pic_order_cnt > b->pic_order_cnt;
}
bool order_fs_poc_asc(const FrameStoreRecord *a, const FrameStoreRecord *b) {
  return a->pic_order_cnt < b->pic_order_cnt;
}
bool order_fs_poc_desc(const FrameStoreRecord *a, const FrameStoreRecord *b) {
  return a->pic_order_cnt > b->pic_order_cnt;
}

// Entries beyond kMaxListSize are dropped silently, which keeps the array bounds whatever the
// buffer holds.
void append(int list, StorablePictureRecord *p) {
  if (list_size[list] < kMaxListSize)
    listX[list][list_size[list]++] = p;
}

// Fields of a store list taken alternately, the current parity first.
void interleave_field_refs(int parity, FrameStoreRecord *const *fs, int n, PicSelector selector, int list) {
  // Bit 1 stands for the top field and bit 2 for the bottom field, so 3 - same_bit is the opposite
  // parity.
  const int same_bit = parity == TOP_FIELD ? 1 : 2, other_bit = 3 - same_bit;
  auto field = [](const FrameStoreRecord *s, int bit) {
    return bit == 1 ? s->top_picture : s->bottom_picture;
  };
  // Each index walks the stores for one parity, skips stores lacking a suitable field and stops
  // after taking one. When one parity runs out, the rest of the other follows in order. For a top
  // field with stores A (both), B (top only) and C (both), the list becomes A top, A bottom, B
  // top, C bottom, C top.
  int i = 0, j = 0;
  while (i < n || j < n) {
    for (; i < n; ++i) {
      if ((fs[i]->is_used & same_bit) && field(fs[i], same_bit) && selector(field(fs[i], same_bit))) {
        append(list, field(fs[i], same_bit));
        ++i;
        break;
      }
    }
    for (; j < n; ++j) {
      if ((fs[j]->is_used & other_bit) && field(fs[j], other_bit) && selector(field(fs[j], other_bit))) {
        append(list, field(fs[j], other_bit));
        ++j;
        break;
      }
    }
  }
}

// The value 3 means that both fields are there, so a store holding a single field does not serve
// as a frame reference.
bool is_short_term_frame(const FrameStoreRecord *fs) {
  return fs->is_used == 3 && fs->frame_picture && fs->frame_picture->ref_flag &&
         !fs->frame_picture->long_term_flag;
}
bool is_long_term_frame(const FrameStoreRecord *fs) {
  return fs->is_used == 3 && fs->frame_picture && fs->frame_picture->ref_flag &&
         fs->frame_picture->long_term_flag;
}

// Entries before from keep their places, which lets a later group be sorted without disturbing an
// earlier one.
void sort_list(int list, int from,
               bool (*order)(const StorablePictureRecord *, const StorablePictureRecord *)) {
  std::sort(listX[list] + from, listX[list] + list_size[list], order);
}

void append_long_term_frames(int list) {
  // Taken before appending, so that only the new tail is sorted and long-term frames stay behind
  // the short-term ones.
  const int from = list_size[list];
  for (int i = 0; i < dpb->long_term_count; ++i)
    if (is_long_term_frame(dpb->fs_ltref[i]))
      append(list, dpb->fs_ltref[i]->frame_picture);
  sort_list(list, from, order_lt_pic_num_asc);
}

// Ordered by frame index and not by LongTermPicNum, because a store can hold two fields with
// different numbers.
void sorted_long_term_stores() {
  fs_listlt.assign(dpb->fs_ltref, dpb->fs_ltref + dpb->long_term_count);
  std::sort(fs_listlt.begin(), fs_listlt.end(), order_fs_lt_idx_asc);
}

// Inserts the picture at *refIdx, advances the index and removes the picture's older entry. The
// array needs room for n + 2 entries during this. With n = 2 and list A B C, moving C to index 0
// first gives C A B C; compaction then skips the second C and leaves C A B in the active part.
void reorder_short_term(StorablePictureRecord **list, int n, int *refIdx, int picNum) {
  StorablePictureRecord *pic = find_short_term_pic(picNum);
  for (int c = n + 1; c > *refIdx; --c)
    list[c] = list[c - 1];
  list[(*refIdx)++] = pic;
  int k = *refIdx;
  // A long-term picture is kept even if its PicNum happens to match, since that number identifies
  // short-term pictures only. Null entries are dropped.
  for (int c = *refIdx; c <= n + 1; ++c)
    if (list[c] && (list[c]->long_term_flag || list[c]->PicNum != picNum))
      list[k++] = list[c];
}

// Same shift, insert and compact steps as for short-term pictures, but a duplicate is recognised
// by its long-term flag and LongTermPicNum.
void reorder_long_term(StorablePictureRecord **list, int n, int *refIdx, int lt_pic_num) {
  StorablePictureRecord *pic = find_long_term_pic(lt_pic_num);
  for (int c = n + 1; c > *refIdx; --c)
    list[c] = list[c - 1];
  list[(*refIdx)++] = pic;
  int k = *refIdx;
  for (int c = *refIdx; c <= n + 1; ++c)
    if (list[c] && (!list[c]->long_term_flag || list[c]->LongTermPicNum != lt_pic_num))
      list[k++] = list[c];
}

} // namespace

int pic_is_short_term_ref(const StorablePictureRecord *p) { return p->ref_flag && !p->long_term_flag; }
int pic_is_long_term_ref(const StorablePictureRecord *p) { return p->ref_flag && p->long_term_flag; }

// Numbering comes first because the sort orders below and the later reordering search depend on
// it. The active sizes in img must be set before the call, as they limit the result.
void init_lists(int slice_type, int structure) {
  const int max_fn = max_frame_num();
  const int cur_fn = img->frame_num;
  for (int l = 0; l < 2; ++l)
    list_size[l] = 0;

  // Picture numbers.
  if (structure == FRAME) {
    for (int i = 0; i < dpb->short_term_count; ++i) {
      FrameStoreRecord *fs = dpb->fs_ref[i];
      if (is_short_term_frame(fs)) {
        // A frame_num above the current one dates from before the wrap and is made negative. With
        // a modulus of 16 and current number 2, frame_num 14 becomes -2 and sorts behind 1.
        fs->FrameNumWrap = fs->frame_num > cur_fn ? fs->frame_num - max_fn : fs->frame_num;
        fs->frame_picture->PicNum = fs->FrameNumWrap;
      }
    }
    for (int i = 0; i < dpb->long_term_count; ++i) {
      FrameStoreRecord *fs = dpb->fs_ltref[i];
      if (fs->is_used == 3 && fs->frame_picture && fs->frame_picture->long_term_flag)
        fs->frame_picture->LongTermPicNum = fs->long_term_frame_idx;
    }
  } else {
    // Fields of the current parity get the odd number and the opposite parity the even one, so the
    // two fields of a store stay distinct. FrameNumWrap 5 gives 11 and 10.
    const int top_add = structure == TOP_FIELD ? 1 : 0, bot_add = structure == BOTTOM_FIELD ? 1 : 0;
    for (int i = 0; i < dpb->short_term_count; ++i) {
      FrameStoreRecord *fs = dpb->fs_ref[i];
      if (fs->ref_mask == 0)
        continue;
      fs->FrameNumWrap = fs->frame_num > cur_fn ? fs->frame_num - max_fn : fs->frame_num;
      if ((fs->ref_mask & 1) && fs->top_picture)
        fs->top_picture->PicNum = 2 * fs->FrameNumWrap + top_add;
      if ((fs->ref_mask & 2) && fs->bottom_picture)
        fs->bottom_picture->PicNum = 2 * fs->FrameNumWrap + bot_add;
    }
    for (int i = 0; i < dpb->long_term_count; ++i) {
      FrameStoreRecord *fs = dpb->fs_ltref[i];
      if ((fs->long_term_mask & 1) && fs->top_picture)
        fs->top_picture->LongTermPicNum = 2 * fs->long_term_frame_idx + top_add;
      if ((fs->long_term_mask & 2) && fs->bottom_picture)
        fs->bottom_picture->LongTermPicNum = 2 * fs->long_term_frame_idx + bot_add;
    }
  }

  // Intra slices use no references; the lists are still emptied so that no pointers from an
  // earlier slice remain.
  if (slice_type == I_SLICE || slice_type == SI_SLICE) {
    for (int l = 0; l < 2; ++l) {
      list_size[l] = 0;
      for (int i = 0; i < kMaxListSize; ++i)
        listX[l][i] = nullptr;
    }
    return;
  }

  if (slice_type == P_SLICE || slice_type == SP_SLICE) {
    if (structure == FRAME) {
      for (int i = 0; i < dpb->short_term_count; ++i)
        if (is_short_term_frame(dpb->fs_ref[i]))
          append(0, dpb->fs_ref[i]->frame_picture);
      // Highest PicNum first puts the most recently coded frames at the small indexes.
      sort_list(0, 0, order_pic_num_desc);
      append_long_term_frames(0);
    } else {
      fs_list0.clear();
      for (int i = 0; i < dpb->short_term_count; ++i)
        if (dpb->fs_ref[i]->ref_mask != 0)
          fs_list0.push_back(dpb->fs_ref[i]);
      // Stores are sorted as a whole by FrameNumWrap; the choice between their two fields is left
      // to the interleaving.
      std::sort(fs_list0.begin(), fs_list0.end(), order_fs_frame_num_wrap_desc);
      interleave_field_refs(structure, fs_list0.data(), static_cast<int>(fs_list0.size()),
                            pic_is_short_term_ref, 0);
      sorted_long_term_stores();
      interleave_field_refs(structure, fs_listlt.data(), static_cast<int>(fs_listlt.size()),
                            pic_is_long_term_ref, 0);
    }
  } else { // B
    // B slices order short-term references by output order instead of coding order. List 0 starts
    // with the past, list 1 with the future, and each goes outward from the current picture.
    if (structure == FRAME) {
      const int cur = img->FrameOrderCnt;
      std::vector<StorablePictureRecord *> before, after;
      for (int i = 0; i < dpb->short_term_count; ++i) {
        FrameStoreRecord *fs = dpb->fs_ref[i];
        if (!is_short_term_frame(fs))
          continue;
        if (fs->frame_picture->pic_order_cnt < cur)
          before.push_back(fs->frame_picture);
        else if (fs->frame_picture->pic_order_cnt > cur)
          after.push_back(fs->frame_picture);
      }
      // With current count 6 and references 0, 4, 8 and 12, list 0 becomes 4 0 8 12 and list 1
      // becomes 8 12 4 0. A frame with an equal count enters neither list.
      std::sort(before.begin(), before.end(), order_poc_desc);
      std::sort(after.begin(), after.end(), order_poc_asc);
      for (auto *p : before)
        append(0, p);
      for (auto *p : after)
        append(0, p);
      for (auto *p : after)
        append(1, p);
      for (auto *p : before)
        append(1, p);
      append_long_term_frames(0);
      append_long_term_frames(1);
    } else {
      // Equality counts as past here, unlike in the frame case, because the first field of the
      // same frame can be a reference for the second. Stores without a usable reference field are
      // filtered later by the selector.
      const int cur = img->CurrPicOrderCnt;
      std::vector<FrameStoreRecord *> before, after;
      for (int i = 0; i < dpb->short_term_count; ++i) {
        FrameStoreRecord *fs = dpb->fs_ref[i];
        if (fs->is_used == 0)
          continue;
        (fs->pic_order_cnt <= cur ? before : after).push_back(fs);
      }
      std::sort(before.begin(), before.end(), order_fs_poc_desc);
      std::sort(after.begin(), after.end(), order_fs_poc_asc);
      fs_list0.assign(before.begin(), before.end());
      fs_list0.insert(fs_list0.end(), after.begin(), after.end());
      fs_list1.assign(after.begin(), after.end());
      fs_list1.insert(fs_list1.end(), before.begin(), before.end());
      interleave_field_refs(structure, fs_list0.data(), static_cast<int>(fs_list0.size()),
                            pic_is_short_term_ref, 0);
      interleave_field_refs(structure, fs_list1.data(), static_cast<int>(fs_list1.size()),
                            pic_is_short_term_ref, 1);
      sorted_long_term_stores();
      const int nlt = static_cast<int>(fs_listlt.size());
      interleave_field_refs(structure, fs_listlt.data(), nlt, pic_is_long_term_ref, 0);
      interleave_field_refs(structure, fs_listlt.data(), nlt, pic_is_long_term_ref, 1);
    }
  }

  // Identical lists 0 and 1 with more than one entry: the first two entries of list 1 change places.
  if (list_size[0] == list_size[1] && list_size[1] > 1) {
    // This happens for example when all references lie in the past: both lists read 4 2 0 and list
    // 1 becomes 2 4 0. The comparison has to use the full lists, before they are cut to the active
    // sizes.
    bool same = true;
    for (int i = 0; i < list_size[0]; ++i)
      same = same && listX[0][i] == listX[1][i];
    if (same)
      std::swap(listX[1][0], listX[1][1]);
  }

  // The active count only shortens a list here; a list with fewer pictures keeps its own size.
  // Clearing the remainder removes cut entries and leftovers of earlier slices.
  list_size[0] = imin(list_size[0], img->num_ref_idx_l0_active);
  list_size[1] = imin(list_size[1], img->num_ref_idx_l1_active);
  for (int l = 0; l < 2; ++l)
    for (int i = list_size[l]; i < kMaxListSize; ++i)
      listX[l][i] = nullptr;
}

// Lists 2 and 3 serve top field macroblocks, 4 and 5 bottom ones, with the field of the same
// parity first. Frames A B in list 0 give A top, A bottom, B top, B bottom in list 2 and the
// swapped pairs in list 4. The entries used must be non-null and have their field links set.
void build_mbaff_field_lists() {
  for (int l = 2; l < kNumLists; ++l) {
    list_size[l] = 0;
    for (int i = 0; i < kMaxListSize; ++i)
      listX[l][i] = nullptr;
  }
  for (int l = 0; l < 2; ++l) {
    // Half the maximum, since each frame yields two entries and 2 * n must fit the array.
    const int n = imin(list_size[l], kMaxListSize / 2);
    for (int i = 0; i < n; ++i) {
      StorablePictureRecord *f = listX[l][i];
      listX[2 + l][2 * i] = f->top_field_pic;
      listX[2 + l][2 * i + 1] = f->bottom_field_pic;
      listX[4 + l][2 * i] = f->bottom_field_pic;
      listX[4 + l][2 * i + 1] = f->top_field_pic;
    }
    list_size[2 + l] = list_size[4 + l] = 2 * n;
  }
}

// Relies on the PicNum values that init_lists assigned for the same structure. A frame matches
// only if both of its fields are still references, whereas in field decoding each field is tested
// on its own. The result is null if nothing matches.
StorablePictureRecord *find_short_term_pic(int picNum) {
  for (int i = 0; i < dpb->short_term_count; ++i) {
    FrameStoreRecord *fs = dpb->fs_ref[i];
    if (img->structure == FRAME) {
      StorablePictureRecord *f = fs->frame_picture;
      if (fs->ref_mask == 3 && f && !f->long_term_flag && f->PicNum == picNum)
        return f;
    } else {
      if ((fs->ref_mask & 1) && fs->top_picture && !fs->top_picture->long_term_flag &&
          fs->top_picture->PicNum == picNum)
        return fs->top_picture;
      if ((fs->ref_mask & 2) && fs->bottom_picture && !fs->bottom_picture->long_term_flag &&
          fs->bottom_picture->PicNum == picNum)
        return fs->bottom_picture;
    }
  }
  return nullptr;
}

// The long-term counterpart, searching fs_ltref by LongTermPicNum. The flag test matters because a
// store may hold one long-term field beside one that is not.
StorablePictureRecord *find_long_term_pic(int LongTermPicNum) {
  for (int i = 0; i < dpb->long_term_count; ++i) {
    FrameStoreRecord *fs = dpb->fs_ltref[i];
    if (img->structure == FRAME) {
      StorablePictureRecord *f = fs->frame_picture;
      if (fs->ref_mask == 3 && f && f->long_term_flag && f->LongTermPicNum == LongTermPicNum)
        return f;
    } else {
      if ((fs->ref_mask & 1) && fs->top_picture && fs->top_picture->long_term_flag &&
          fs->top_picture->LongTermPicNum == LongTermPicNum)
        return fs->top_picture;
      if ((fs->ref_mask & 2) && fs->bottom_picture && fs->bottom_picture->long_term_flag &&
          fs->bottom_picture->LongTermPicNum == LongTermPicNum)
        return fs->bottom_picture;
    }
  }
  return nullptr;
}

void apply_ref_list_reordering(StorablePictureRecord **list, int *size, int num_ref_idx_lX_active_minus1,
                               const int *remapping_of_pic_nums_idc, const int *abs_diff_pic_num_minus1,
                               const int *long_term_pic_idx) {
  // The last active index. The array must hold at least one entry more, as the reorder helpers use
  // position n + 1 while shifting.
  const int n = num_ref_idx_lX_active_minus1;
  const bool frame = img->structure == FRAME;
  // Matches the numbering of init_lists: a field of the current parity has an odd number, so the
  // current field counts as 2 * frame_num + 1 and the modulus doubles.
  const int curr = frame ? img->frame_num : 2 * img->frame_num + 1;
  const int max_pic_num = frame ? max_frame_num() : 2 * max_frame_num();
  int pred = curr, refIdx = 0;
  // The command arrays hold num_ref_idx_active + 1 entries; at most num_ref_idx_active commands move a
  // picture.
  for (int i = 0; i <= n + 1 && refIdx <= n && remapping_of_pic_nums_idc[i] != 3; ++i) {
    // Commands 0 and 1 subtract from or add to the predicted picture number, 2 names a long-term
    // picture and 3 ends the loop.
    const int idc = remapping_of_pic_nums_idc[i];
    if (idc > 3 || idc < 0)
      exit_with_error("Invalid remapping_of_pic_nums_idc command", 500);
    if (idc < 2) {
      int no_wrap;
      if (idc == 0) {
        no_wrap = pred - (abs_diff_pic_num_minus1[i] + 1);
        if (no_wrap < 0)
          no_wrap += max_pic_num;
      } else {
        no_wrap = pred + (abs_diff_pic_num_minus1[i] + 1);
        if (no_wrap >= max_pic_num)
          no_wrap -= max_pic_num;
      }
      // The prediction keeps the value from before the conversion to pic_num, in the range 0 to
      // max_pic_num - 1. With modulus 16, current number 2 and a difference of 4, 2 - 4 wraps to
      // 14; this is above 2, so pic_num is -2, the PicNum given to frame 14.
      pred = no_wrap;
      const int pic_num = no_wrap > curr ? no_wrap - max_pic_num : no_wrap;
      reorder_short_term(list, n, &refIdx, pic_num);
    } else {
      // Long-term commands leave pred alone, so the next short-term difference continues from the
      // last short-term one.
      reorder_long_term(list, n, &refIdx, long_term_pic_idx[i]);
    }
  }
  *size = n + 1;
  // Starts at n + 1 to erase the entry that the shifting may have left behind the active part.
  for (int i = n + 1; i < kMaxListSize; ++i)
    list[i] = nullptr;
}

// Overwrites the pointers without freeing them, so arrays of an earlier slice have to be released
// first. P and SP slices get the list 0 arrays, B slices both sets, and intra slices null
// pointers.
void alloc_ref_pic_list_reordering_buffer(SliceRecord *slice) {
  auto alloc = [](int n, const char *what) {
    // At least one element is requested because calloc may return null for size zero, which would
    // look like a failure.
    int *a = static_cast<int *>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(int)));
    if (!a)
      report_alloc_failure(what);
    return a;
  };
  const int st = img->slice_type;
  if (st != I_SLICE && st != SI_SLICE) {
    // One entry more than the active references leaves room for the terminating command 3.
    const int n = img->num_ref_idx_l0_active + 1;
    slice->remapping_of_pic_nums_idc_l0 =
        alloc(n, "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l0");
    slice->abs_diff_pic_num_minus1_l0 =
        alloc(n, "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l0");
    slice->long_term_pic_idx_l0 = alloc(n, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l0");
  } else {
    slice->remapping_of_pic_nums_idc_l0 = slice->abs_diff_pic_num_minus1_l0 = slice->long_term_pic_idx_l0 =
        nullptr;
  }
  if (st == B_SLICE) {
    const int n = img->num_ref_idx_l1_active + 1;
    slice->remapping_of_pic_nums_idc_l1 =
        alloc(n, "alloc_ref_pic_list_reordering_buffer: remapping_of_pic_nums_idc_l1");
    slice->abs_diff_pic_num_minus1_l1 =
        alloc(n, "alloc_ref_pic_list_reordering_buffer: abs_diff_pic_num_minus1_l1");
    slice->long_term_pic_idx_l1 = alloc(n, "alloc_ref_pic_list_reordering_buffer: long_term_pic_idx_l1");
  } else {
    slice->remapping_of_pic_nums_idc_l1 = slice->abs_diff_pic_num_minus1_l1 = slice->long_term_pic_idx_l1 =
        nullptr;
  }
}

void release_reordering_commands(SliceRecord *slice) {
  for (int **a : {&slice->remapping_of_pic_nums_idc_l0, &slice->abs_diff_pic_num_minus1_l0,
                  &slice->long_term_pic_idx_l0, &slice->remapping_of_pic_nums_idc_l1,
                  &slice->abs_diff_pic_num_minus1_l1, &slice->long_term_pic_idx_l1}) {
    // Freeing null does nothing, so the arrays that a slice type left unset need no test, and the
    // reset to null allows a repeated call.
    std::free(*a);
    *a = nullptr;
  }
}

} // namespace quelvo
