/*
 * Owns the decoded picture buffer: it allocates pictures and frame stores, takes in each decoded
 * picture, and outputs and frees them again. store_coded_picture is the main path: it applies
 * reference marking, pairs a second field with its first, makes room by removing or outputting
 * stores, then places the picture and rebuilds the reference lists. A store is reclaimed once it
 * has been output and is no longer a reference. The used stores occupy the front of dpb->fs in the
 * order they were added, with the empty ones behind them. init_dpb must run first, and release_dpb
 * frees everything without outputting it.
 */
#include "control/global_records.h"
#include "refbuf/mbuffer.h"

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "picture/image.h"
#include "refbuf/field_split.h"
#include "refbuf/marking.h"
#include "refbuf/output.h"
#include "refbuf/subsample.h"

namespace quelvo {

namespace {
// The single buffer, reached through the dpb pointer. Static storage starts zeroed, so ready is 0
// until init_dpb has run, and flushing before then does nothing.
DecodedPictureBufferRecord dpb_record;
} // namespace

// Builds a zeroed array indexed [i][y][x] from three blocks: a pointer table, a row table and one
// contiguous run of samples. With 2 x 4 x 8 elements, a[1][2] points at data + (1 * 4 + 2) * 8 =
// 48.
int8_t ***alloc_int8_3d(int d1, int rows, int cols, const char *what) {
  size_t n = 1;
  for (int d : {d1, rows, cols}) {
    if (d < 0)
      report_alloc_failure(what);
    size_t ud = static_cast<size_t>(d);
    // Tests by division before multiplying, so the product cannot wrap around and yield a block
    // that is too small.
    if (ud != 0 && n > std::numeric_limits<size_t>::max() / ud)
      report_alloc_failure(what);
    n *= ud;
  }
  auto ***a = static_cast<int8_t ***>(std::calloc(d1 ? static_cast<size_t>(d1) : 1, sizeof(int8_t **)));
  auto **r = static_cast<int8_t **>(
      std::calloc(d1 && rows ? static_cast<size_t>(d1) * static_cast<size_t>(rows) : 1, sizeof(int8_t *)));
  // Zero sizes are raised to one element because calloc may return null for an empty request,
  // which the next test would take for a failure.
  auto *data = static_cast<int8_t *>(std::calloc(n ? n : 1, 1));
  if (!a || !r || !data)
    report_alloc_failure(what);
  for (int i = 0; i < d1; ++i) {
    a[i] = r + static_cast<size_t>(i) * static_cast<size_t>(rows);
    for (int y = 0; y < rows; ++y)
      a[i][y] = data + (static_cast<size_t>(i) * static_cast<size_t>(rows) + static_cast<size_t>(y)) *
                           static_cast<size_t>(cols);
  }
  return a;
}

void free_int8_3d(int8_t ***a) {
  if (!a)
    return;
  // The first pointers of each level are the block starts, so they must be unchanged since
  // allocation. Freeing goes from the samples outward because each step reads the table freed
  // after it.
  std::free(a[0] ? a[0][0] : nullptr);
  std::free(a[0]);
  std::free(a);
}

namespace {

// Allocates motion data for one plane, one entry per 4x4 block. Indices and vectors cover two
// lists while the id arrays cover kNumLists, and release_motion_set has to pass the same counts.
void alloc_motion_set(PlaneMotion *m, int rows, int cols) {
  m->block_ref_idx = alloc_int8_3d(2, rows, cols, "alloc_storable_picture: s->block_ref_idx");
  get_mem3Dint64(&m->block_ref_pic_ids, kNumLists, rows, cols);
  get_mem3Dint64(&m->block_ref_frame_ids, kNumLists, rows, cols);
  get_mem4Dshort(&m->block_mv, 2, rows, cols, 2);
}

// Accepts a set with null arrays, which occurs once drop_reference_arrays has freed the ids early.
// The rows value must equal the one used for allocation.
void release_motion_set(PlaneMotion *m, int rows) {
  free_int8_3d(m->block_ref_idx);
  if (m->block_ref_pic_ids)
    free_mem3Dint64(m->block_ref_pic_ids, kNumLists);
  if (m->block_ref_frame_ids)
    free_mem3Dint64(m->block_ref_frame_ids, kNumLists);
  if (m->block_mv)
    free_mem4Dshort(m->block_mv, 2, rows);
  *m = PlaneMotion{};
}

// Marked noreturn so that the compiler knows paths such as the undefined level in
// dpb_frames_for_sps do not continue with an unset value.
[[noreturn]] void fail(const char *text, int code) { exit_with_error(text, code); }

// Puts a picture into a store, which then owns it, and keeps is_used and the masks in step: bit 1
// is the top field, bit 2 the bottom field, 3 both. A frame is split so its fields can be
// referenced, and a completed field pair is joined into a frame.
void place_picture_in_frame_store(FrameStoreRecord *fs, StorablePictureRecord *p) {
  assert(p != NULL);
  assert(fs != NULL);
  if (p->structure == FRAME) {
    fs->frame_picture = p;
    fs->is_used = 3;
    if (p->ref_flag) {
      fs->ref_mask = 3;
      // Unlike ref_mask, this is not cleared when the reference mark is dropped, so a second field
      // can still be paired with a first field that has since been unmarked.
      fs->orig_ref_mask = 3;
      if (p->long_term_flag) {
        fs->long_term_mask = 3;
        fs->long_term_frame_idx = p->long_term_frame_idx;
      }
    }
    split_frame_into_fields(fs);
  } else {
    int bit = p->structure == TOP_FIELD ? 1 : 2;
    fs->is_used |= bit;
    if (bit == 1)
      fs->top_picture = p;
    else
      fs->bottom_picture = p;
    if (p->ref_flag) {
      fs->ref_mask |= bit;
      fs->orig_ref_mask |= bit;
      if (p->long_term_flag) {
        fs->long_term_mask |= bit;
        fs->long_term_frame_idx = p->long_term_frame_idx;
      }
    }
    if (fs->is_used == 3) {
      join_fields_into_frame(fs);
    } else {
      // A lone field supplies the store's order count for output ordering; once both fields are
      // present, joining them takes over.
      fs->pic_order_cnt = p->pic_order_cnt;
      set_field_reference_ids(p);
    }
  }
  // The store takes its number from PicNum, not from the picture's frame_num. The pairing test in
  // store_coded_picture compares against the same value.
  fs->frame_num = p->PicNum;
  fs->output_done = p->output_done;
}

} // namespace

DecodedPictureBufferRecord *dpb = &dpb_record;
StorablePictureRecord **listX[kNumLists];
int list_size[kNumLists];

// A stream that declares zero reference frames is treated as having one, which keeps the window
// and limit checks from working with a size of 0.
int max_reference_frames() { return imax(active_sps->num_ref_frames, 1); }

// Allocates a picture with its sample planes and motion arrays. Dimensions are in samples:
// 1920x1088 gives 120 * 68 = 8160 macroblocks and 272 rows of 480 motion entries.
StorablePictureRecord *alloc_storable_picture(int structure, int luma_width, int luma_height,
                                              int chroma_width, int chroma_height) {
  auto *s = static_cast<StorablePictureRecord *>(std::calloc(1, sizeof(StorablePictureRecord)));
  if (!s)
    report_alloc_failure("alloc_storable_picture: s");
  const bool has_chroma = img->chroma_format_idc != 0;
  // Without chroma the recorded sizes become 0 and chroma_planes stays null, which the release
  // code tests for.
  if (!has_chroma)
    chroma_width = chroma_height = 0;
  get_mem2Dpel(&s->luma_plane, luma_height, luma_width);
  if (has_chroma)
    get_mem3Dpel(&s->chroma_planes, 2, chroma_height, chroma_width);
  const int mbs_x = luma_width / 16, mbs_y = luma_height / 16;
  s->mb_count = mbs_x * mbs_y;
  s->mb_field =
      static_cast<uint8_t *>(std::calloc(s->mb_count > 0 ? static_cast<size_t>(s->mb_count) : 1, 1));
  if (!s->mb_field)
    report_alloc_failure("alloc_storable_picture: s->mb_field");
  const int rows = luma_height / 4, cols = luma_width / 4;
  PlaneMotion main{};
  alloc_motion_set(&main, rows, cols);
  s->block_ref_idx = main.block_ref_idx;
  s->block_ref_pic_ids = main.block_ref_pic_ids;
  s->block_ref_frame_ids = main.block_ref_frame_ids;
  s->block_mv = main.block_mv;
  get_mem2D(&s->field_motion_map, rows, cols);
  if (input->SeparateColourPlane) {
    // Recorded in the picture so that release_storable_picture depends on what was allocated and
    // not on the current configuration.
    s->has_plane_motion = 1;
    for (auto &m : s->plane_motion)
      alloc_motion_set(&m, rows, cols);
  }
  s->structure = structure;
  s->luma_width = luma_width;
  s->luma_height = luma_height;
  s->chroma_width = chroma_width;
  s->chroma_height = chroma_height;
  s->padded_luma_width = luma_width + 2 * IMG_PAD_SIZE;
  s->padded_luma_height = luma_height + 2 * IMG_PAD_SIZE;
  s->luma_clip_x = luma_width + 23;
  s->luma_clip_y = luma_height + 23;
  s->chroma_clip_x = 2 * chroma_pad_x + chroma_width - img->MbWidthC - 1;
  s->chroma_clip_y = 2 * chroma_pad_y + chroma_height - img->MbHeightC - 1;
  // These entries are aliases of the planes allocated above and own nothing; releasing goes
  // through luma_plane and chroma_planes alone.
  s->plane_samples[0] = s->luma_plane;
  if (has_chroma) {
    s->plane_samples[1] = s->chroma_planes[0];
    s->plane_samples[2] = s->chroma_planes[1];
  }
  s->cur_plane_samples = s->luma_plane;
  return s;
}

// Frees a picture and everything it owns; null is accepted, so stores with missing fields need no
// checks. The row count is derived from luma_height just as at allocation, so that member must not
// change in between.
void release_storable_picture(StorablePictureRecord *p) {
  if (!p)
    return;
  PlaneMotion main{p->block_ref_idx, p->block_ref_pic_ids, p->block_ref_frame_ids, p->block_mv};
  const int rows = p->luma_height / 4;
  release_motion_set(&main, rows);
  if (p->has_plane_motion)
    for (auto &m : p->plane_motion)
      release_motion_set(&m, rows);
  if (p->luma_plane)
    free_mem2Dpel(p->luma_plane);
  if (p->chroma_planes)
    free_mem3Dpel(p->chroma_planes, 2);
  release_subpel_planes(p);
  std::free(p->mb_field);
  if (p->field_motion_map)
    free_mem2D(p->field_motion_map);
  std::free(p);
}

// Copies the main motion data of src into one per-plane set of dst. The destination set must
// already be allocated with at least the block dimensions of src.
void copy_plane_motion_QZ(int plane, StorablePictureRecord *dst, StorablePictureRecord *src) {
  PlaneMotion &m = dst->plane_motion[plane];
  const int rows = src->luma_height / 4, cols = src->luma_width / 4;
  const size_t row_bytes_idx = static_cast<size_t>(cols);
  for (int l = 0; l < 2; ++l)
    for (int y = 0; y < rows; ++y) {
      std::memcpy(m.block_ref_idx[l][y], src->block_ref_idx[l][y], row_bytes_idx);
      for (int x = 0; x < cols; ++x) {
        m.block_mv[l][y][x][0] = src->block_mv[l][y][x][0];
        m.block_mv[l][y][x][1] = src->block_mv[l][y][x][1];
      }
    }
  for (int l = 0; l < kNumLists; ++l)
    for (int y = 0; y < rows; ++y) {
      // The id arrays of a picture that is no longer a reference may have been freed, in which
      // case the destination ids keep their old content.
      if (src->block_ref_pic_ids)
        std::memcpy(m.block_ref_pic_ids[l][y], src->block_ref_pic_ids[l][y], sizeof(int64_t) * row_bytes_idx);
      if (src->block_ref_frame_ids)
        std::memcpy(m.block_ref_frame_ids[l][y], src->block_ref_frame_ids[l][y],
                    sizeof(int64_t) * row_bytes_idx);
    }
}

FrameStoreRecord *alloc_frame_store() {
  auto *f = static_cast<FrameStoreRecord *>(std::calloc(1, sizeof(FrameStoreRecord)));
  if (!f)
    report_alloc_failure("alloc_frame_store: f");
  return f;
}

// Frees the store with its frame and both fields, which are separate allocations even when the
// fields came from splitting the frame.
void release_frame_store(FrameStoreRecord *fs) {
  if (!fs)
    return;
  release_storable_picture(fs->frame_picture);
  release_storable_picture(fs->top_picture);
  release_storable_picture(fs->bottom_picture);
  std::free(fs);
}

int dpb_size_for_level() { return dpb_frames_for_sps(active_sps); }

// Divides the level's byte budget by the size of one frame and caps the result at 16. At level 40
// a 120 x 68 macroblock frame takes 3133440 bytes, and 12582912 / 3133440 gives 4; a 22 x 18 frame
// would give 82 and is capped.
int dpb_frames_for_sps(const SeqParameterSetRecord *sps) {
  const bool high = sps->profile_idc >= 100 || sps->profile_idc == 44;
  int64_t bytes;
  switch (sps->level_idc) {
  case 9:
  case 10:
    bytes = 152064;
    break;
  case 11:
    // Level 1b is signalled by constrained_set3_flag only below the High profiles (which use 9).
    bytes = (!high && sps->constrained_set3_flag) ? 152064 : 345600;
    break;
  case 12:
  case 13:
  case 20:
    bytes = 912384;
    break;
  case 21:
    bytes = 1824768;
    break;
  case 22:
  case 30:
    bytes = 3110400;
    break;
  case 31:
    bytes = 6912000;
    break;
  case 32:
    bytes = 7864320;
    break;
  case 40:
  case 41:
    bytes = 12582912;
    break;
  case 42:
    bytes = high ? 13369344 : 12582912;
    break;
  case 50:
    bytes = 42393600;
    break;
  case 51:
    bytes = 70778880;
    break;
  default:
    fail("undefined level", 500);
  }
  // Map units cover two macroblock rows when frame_mbs_only_flag is 0, so 34 units and 68 units
  // can describe the same frame height.
  const int64_t frame_bytes = static_cast<int64_t>(sps->pic_width_in_mbs_minus1 + 1) *
                              static_cast<int64_t>(sps->pic_height_in_map_units_minus1 + 1) *
                              static_cast<int64_t>(2 - sps->frame_mbs_only_flag) * 384;
  const int64_t frames = bytes / frame_bytes;
  return static_cast<int>(imin<int64_t>(frames, 16));
}

// Sets up an empty buffer sized from the active parameter set, which must therefore be chosen
// beforehand. An existing buffer is released first, along with any pictures still in it.
void init_dpb() {
  if (dpb->ready)
    release_dpb();
  dpb->capacity = dpb_size_for_level();
  if (dpb->capacity < input->NumberReferenceFrames)
    fail("DPB size at specified level is smaller than the specified number of reference frames. This is not "
         "allowed.\n",
         1000);
  dpb->used_count = 0;
  dpb->short_term_count = 0;
  dpb->long_term_count = 0;
  dpb->last_field_store = nullptr;
  const size_t n = dpb->capacity > 0 ? static_cast<size_t>(dpb->capacity) : 1;
  dpb->fs = static_cast<FrameStoreRecord **>(std::calloc(n, sizeof(FrameStoreRecord *)));
  if (!dpb->fs)
    report_alloc_failure("init_dpb: dpb->fs");
  dpb->fs_ref = static_cast<FrameStoreRecord **>(std::calloc(n, sizeof(FrameStoreRecord *)));
  if (!dpb->fs_ref)
    report_alloc_failure("init_dpb: dpb->fs_ref");
  dpb->fs_ltref = static_cast<FrameStoreRecord **>(std::calloc(n, sizeof(FrameStoreRecord *)));
  if (!dpb->fs_ltref)
    report_alloc_failure("init_dpb: dpb->fs_ltref");
  // All stores are created up front and reused, so slots from used_count up to capacity hold empty
  // stores and not null.
  for (int i = 0; i < dpb->capacity; ++i)
    dpb->fs[i] = alloc_frame_store();
  for (int i = 0; i < kNumLists; ++i) {
    listX[i] =
        static_cast<StorablePictureRecord **>(std::calloc(kMaxListSize, sizeof(StorablePictureRecord *)));
    if (!listX[i])
      report_alloc_failure("init_dpb: listX[i]");
    list_size[i] = 0;
  }
  dpb->prev_output_poc = INT_MIN;
  // With -1 no long-term index is allowed until an IDR picture or a command raises the limit.
  dpb->max_lt_frame_idx = -1;
  dpb->ready = 1;
}

// Checks the pictures' own flags as well as the mask, so a store is kept while either still says
// it is referenced.
int fs_is_reference(const FrameStoreRecord *fs) {
  if (fs->ref_mask != 0)
    return 1;
  if (fs->is_used == 3 && fs->frame_picture && fs->frame_picture->ref_flag)
    return 1;
  if ((fs->is_used & 1) && fs->top_picture && fs->top_picture->ref_flag)
    return 1;
  if ((fs->is_used & 2) && fs->bottom_picture && fs->bottom_picture->ref_flag)
    return 1;
  return 0;
}

namespace {
// A store qualifies if its frame or either field is a short-term reference. When only one field of
// a pair has been converted to long-term, the store satisfies this test and is_long_term_store
// too, and appears in both lists.
bool is_short_term_store(const FrameStoreRecord *fs) {
  if (fs->is_used == 3) {
    const StorablePictureRecord *f = fs->frame_picture;
    if (f && f->ref_flag && !f->long_term_flag)
      return true;
  }
  if ((fs->is_used & 1) && fs->top_picture && fs->top_picture->ref_flag && !fs->top_picture->long_term_flag)
    return true;
  if ((fs->is_used & 2) && fs->bottom_picture && fs->bottom_picture->ref_flag &&
      !fs->bottom_picture->long_term_flag)
    return true;
  return false;
}

bool is_long_term_store(const FrameStoreRecord *fs) {
  if (fs->is_used == 3) {
    const StorablePictureRecord *f = fs->frame_picture;
    if (f && f->ref_flag && f->long_term_flag)
      return true;
  }
  if ((fs->is_used & 1) && fs->top_picture && fs->top_picture->ref_flag && fs->top_picture->long_term_flag)
    return true;
  if ((fs->is_used & 2) && fs->bottom_picture && fs->bottom_picture->ref_flag &&
      fs->bottom_picture->long_term_flag)
    return true;
  return false;
}
} // namespace

// Recomputes the list from the flags of the used stores, keeping buffer order. It must follow any
// change to marks or to used_count, because nothing updates the list incrementally.
void rebuild_short_term_index() {
  int n = 0;
  for (int i = 0; i < dpb->used_count; ++i)
    if (is_short_term_store(dpb->fs[i]))
      dpb->fs_ref[n++] = dpb->fs[i];
  dpb->short_term_count = n;
  // Clearing the tail keeps pointers to dropped stores from lingering beyond the count.
  for (int i = n; i < dpb->capacity; ++i)
    dpb->fs_ref[i] = nullptr;
}

void rebuild_long_term_index() {
  int n = 0;
  for (int i = 0; i < dpb->used_count; ++i)
    if (is_long_term_store(dpb->fs[i]))
      dpb->fs_ltref[n++] = dpb->fs[i];
  dpb->long_term_count = n;
  for (int i = n; i < dpb->capacity; ++i)
    dpb->fs_ltref[i] = nullptr;
}

namespace {
// Frees data that is needed only for prediction, while the samples stay for output. The pointers
// are set to null because release_storable_picture would otherwise free the arrays a second time.
void drop_reference_arrays(StorablePictureRecord *p) {
  if (!p)
    return;
  release_subpel_planes(p);
  if (p->block_ref_pic_ids)
    free_mem3Dint64(p->block_ref_pic_ids, kNumLists);
  if (p->block_ref_frame_ids)
    free_mem3Dint64(p->block_ref_frame_ids, kNumLists);
  p->block_ref_pic_ids = nullptr;
  p->block_ref_frame_ids = nullptr;
}
} // namespace

// Ends reference use of the whole store, leaving its pictures available for output. The long-term
// marks stay, but both list tests require ref_flag, so the next rebuild leaves the store out of
// either list.
void fs_drop_reference(FrameStoreRecord *fs) {
  if ((fs->is_used & 1) && fs->top_picture)
    fs->top_picture->ref_flag = 0;
  if ((fs->is_used & 2) && fs->bottom_picture)
    fs->bottom_picture->ref_flag = 0;
  if (fs->is_used == 3) {
    if (fs->frame_picture)
      fs->frame_picture->ref_flag = 0;
    if (fs->top_picture)
      fs->top_picture->ref_flag = 0;
    if (fs->bottom_picture)
      fs->bottom_picture->ref_flag = 0;
  }
  fs->ref_mask = 0;
  drop_reference_arrays(fs->frame_picture);
  drop_reference_arrays(fs->top_picture);
  drop_reference_arrays(fs->bottom_picture);
}

// Clears both kinds of mark on the frame and both fields, so a field that was still short-term
// loses its reference status as well. Callers rebuild the lists.
void fs_drop_long_term(FrameStoreRecord *fs) {
  for (StorablePictureRecord *p : {fs->top_picture, fs->bottom_picture, fs->frame_picture}) {
    if (!p)
      continue;
    p->ref_flag = 0;
    p->long_term_flag = 0;
  }
  fs->ref_mask = 0;
  fs->long_term_mask = 0;
}

// Empties a store and moves it behind the used ones, preserving the order of the rest. Removing
// position 1 from A B C D gives A C D B with three in use. The reference lists are not touched;
// both callers check that the store is unreferenced.
void dpb_remove_frame_store(int pos) {
  FrameStoreRecord *fs = dpb->fs[pos];
  switch (fs->is_used) {
  case 0:
    break;
  case 1:
    release_storable_picture(fs->top_picture);
    fs->top_picture = nullptr;
    break;
  case 2:
    release_storable_picture(fs->bottom_picture);
    fs->bottom_picture = nullptr;
    break;
  case 3:
    release_storable_picture(fs->frame_picture);
    release_storable_picture(fs->top_picture);
    release_storable_picture(fs->bottom_picture);
    fs->frame_picture = fs->top_picture = fs->bottom_picture = nullptr;
    break;
  default:
    fail("invalid frame store type", 500);
  }
  fs->is_used = 0;
  fs->ref_mask = 0;
  fs->long_term_mask = 0;
  fs->orig_ref_mask = 0;
  // The emptied store will be reused for another picture, so a waiting second field must not be
  // paired with it.
  if (dpb->last_field_store == fs)
    dpb->last_field_store = nullptr;
  for (int i = pos; i < dpb->used_count - 1; ++i)
    dpb->fs[i] = dpb->fs[i + 1];
  dpb->fs[dpb->used_count - 1] = fs;
  dpb->used_count--;
}

// Removes at most one store and reports whether it did. Removal shifts the later entries, so the
// scan stops there and callers repeat the call if they want more.
int dpb_remove_one_unused() {
  for (int i = 0; i < dpb->used_count; ++i) {
    if (dpb->fs[i]->output_done && !fs_is_reference(dpb->fs[i])) {
      dpb_remove_frame_store(i);
      return 1;
    }
  }
  return 0;
}

// Finds the store not yet output with the lowest order count, the earliest stored winning a tie. A
// position of -1 means that everything has been output already, which callers must test.
void dpb_find_smallest_poc(int *poc, int *pos) {
  if (dpb->used_count < 1)
    fail("Cannot determine smallest POC, DPB empty.", 150);
  *pos = -1;
  *poc = INT_MAX;
  for (int i = 0; i < dpb->used_count; ++i) {
    const FrameStoreRecord *fs = dpb->fs[i];
    if (!fs->output_done && (*pos == -1 || fs->pic_order_cnt < *poc)) {
      *poc = fs->pic_order_cnt;
      *pos = i;
    }
  }
}

void dpb_output_smallest_poc() {
  if (dpb->used_count < 1)
    fail("Cannot output frame, DPB empty.", 150);
  int poc, pos;
  dpb_find_smallest_poc(&poc, &pos);
  if (pos == -1)
    fail("no frames for output available", 150);
  emit_stored_frame(dpb->fs[pos], recon_fd);
  // An equal count is rejected as well, unless redundant pictures are in use. The limit is reset
  // to INT_MIN wherever counts restart.
  if (!input->UseRedundantPicture && poc <= dpb->prev_output_poc)
    fail("output POC must be in ascending order", 150);
  dpb->prev_output_poc = poc;
  // A store still used as reference stays after output, so a call does not necessarily free a
  // slot. It is reclaimed later by dpb_remove_one_unused.
  if (!fs_is_reference(dpb->fs[pos]))
    dpb_remove_frame_store(pos);
}

// Outputs everything left in order-count sequence and empties the buffer. References are dropped
// first, since otherwise stores already output could not be removed and the final loop would run
// out of pictures to output.
void dpb_flush_buffer() {
  if (!dpb->ready)
    return;
  for (int i = 0; i < dpb->used_count; ++i)
    fs_drop_reference(dpb->fs[i]);
  while (dpb_remove_one_unused()) {
  }
  while (dpb->used_count > 0)
    dpb_output_smallest_poc();
  dpb->prev_output_poc = INT_MIN;
}

void dpb_output_all() {
  dpb_flush_buffer();
  flush_pairing_store(recon_fd);
}

// Takes over a finished picture: it ends up in a store or is handed straight to output. The
// reference flag is set first because marking and the later steps depend on it.
void store_coded_picture(StorablePictureRecord *p) {
  assert(p != NULL);
  p->ref_flag = img->nal_reference_idc != 0 ? 1 : 0;
  const bool idr = img->currentPicture && img->currentPicture->idr_flag;
  if (idr)
    mark_idr_picture(p);
  else if (p->ref_flag && img->adaptive_ref_pic_buffering_flag)
    run_mmco_commands(p);

  // Second field of a pair whose first field is waiting in the buffer.
  FrameStoreRecord *last = dpb->last_field_store;
  // The field joins the waiting store if the numbers match, the parity is opposite and both are
  // references or both are not. The waiting store is read after marking, because an IDR or
  // operation 5 may have cleared it. The pair shares a slot, so no room has to be made.
  if (p->structure != FRAME && last && last->frame_num == p->PicNum &&
      ((p->structure == TOP_FIELD && last->is_used == 2) ||
       (p->structure == BOTTOM_FIELD && last->is_used == 1)) &&
      ((p->ref_flag && last->orig_ref_mask != 0) || (!p->ref_flag && last->orig_ref_mask == 0))) {
    place_picture_in_frame_store(last, p);
    rebuild_short_term_index();
    rebuild_long_term_index();
    dpb->last_field_store = nullptr;
    return;
  }

  // Runs only after the pairing attempt, so that the second field of a reference frame does not
  // push out another frame.
  if (!idr && p->ref_flag && !img->adaptive_ref_pic_buffering_flag)
    slide_reference_window(p);

  if (dpb->used_count == dpb->capacity) {
    dpb_remove_one_unused();
    // Repeats because outputting a store that is still a reference frees nothing. If no picture is
    // left to output and the buffer is still full, dpb_output_smallest_poc ends with an error.
    while (dpb->used_count == dpb->capacity) {
      if (!p->ref_flag) {
        int poc, pos;
        dpb_find_smallest_poc(&poc, &pos);
        // A non-reference picture that precedes all waiting ones needs no slot. With 8 and 12
        // waiting, a count of 4 goes out directly, whereas 10 makes 8 go out first.
        if (pos == -1 || p->pic_order_cnt < poc) {
          emit_undelayed_picture(p, recon_fd);
          return;
        }
      }
      dpb_output_smallest_poc();
    }
  }

  // Short-term references are identified by frame_num, so two stores with the same one would make
  // later commands and lists ambiguous.
  if (p->ref_flag && !p->long_term_flag) {
    for (int i = 0; i < dpb->short_term_count; ++i)
      if (dpb->fs_ref[i]->frame_num == p->frame_num)
        fail("duplicate frame_num im short-term reference picture buffer", 500);
  }

  FrameStoreRecord *fs = dpb->fs[dpb->used_count];
  place_picture_in_frame_store(fs, p);
  // A lone field is remembered so that the next picture can complete it; a frame clears any
  // earlier unpaired field.
  dpb->last_field_store = p->structure != FRAME ? fs : nullptr;
  // The count has to grow before the rebuilds, since they scan only used stores and would
  // otherwise miss this picture.
  dpb->used_count++;
  rebuild_short_term_index();
  rebuild_long_term_index();
  if (dpb->short_term_count + dpb->long_term_count > max_reference_frames())
    fail("Max. number of reference frames exceeded. Invalid stream.", 500);
}

// Replaces a stored lone top field with a complete frame of the same frame_num, reusing its slot
// and freeing the old field. If no such store exists, the frame goes to emit_picture_dpb_overflow
// instead.
void put_frame_over_top_field(StorablePictureRecord *p) {
  assert(p != NULL);
  assert(p->structure == FRAME);
  p->ref_flag = img->nal_reference_idc != 0 ? 1 : 0;
  for (int i = 0; i < dpb->used_count; ++i) {
    FrameStoreRecord *fs = dpb->fs[i];
    if (fs->frame_num == img->frame_num && fs->is_used == 1) {
      release_storable_picture(fs->top_picture);
      fs->top_picture = nullptr;
      fs->frame_picture = p;
      fs->is_used = 3;
      if (p->ref_flag) {
        fs->ref_mask = 3;
        if (p->long_term_flag)
          fs->long_term_mask = 3;
      }
      // Recreates both field pictures from the new frame, which is why the old top field had to be
      // released and its pointer cleared first.
      split_frame_into_fields(fs);
      rebuild_short_term_index();
      rebuild_long_term_index();
      return;
    }
  }
  emit_picture_dpb_overflow(p, recon_fd);
}

// Frees all stores, lists and pictures. Pictures not yet output are lost, so dpb_output_all has to
// come first if they are wanted. Calling it again is harmless, as the pointers are cleared.
void release_dpb() {
  if (dpb->fs) {
    // Runs to capacity and not used_count, because the empty stores are allocated too.
    for (int i = 0; i < dpb->capacity; ++i)
      release_frame_store(dpb->fs[i]);
  }
  std::free(dpb->fs);
  std::free(dpb->fs_ref);
  std::free(dpb->fs_ltref);
  dpb->fs = dpb->fs_ref = dpb->fs_ltref = nullptr;
  for (int i = 0; i < kNumLists; ++i) {
    std::free(listX[i]);
    listX[i] = nullptr;
    list_size[i] = 0;
  }
  dpb->used_count = dpb->short_term_count = dpb->long_term_count = 0;
  dpb->last_field_store = nullptr;
  dpb->prev_output_poc = INT_MIN;
  dpb->ready = 0;
}

} // namespace quelvo
