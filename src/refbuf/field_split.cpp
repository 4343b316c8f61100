/*
 * Converts stored pictures between a frame and its two fields, in samples, order counts, reference
 * identifiers and per-block motion. Splitting copies alternate lines into two new field pictures
 * and derives their motion from the frame, while joining interleaves two decoded fields into a new
 * frame and lays their motion out as field macroblock pairs. Both directions link the three
 * pictures to each other and to the frame store. Identifiers are looked up in list_pic_ids through
 * block reference indexes, so those tables, and the global list_size where lists are copied, must
 * still belong to the picture being converted.
 */
#include "refbuf/field_split.h"

#include <cstring>
#include <initializer_list>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "refbuf/subsample.h"

namespace quelvo {

namespace {

// First index of list_pic_ids. One list entry has an identifier in each table, and the block's
// coding decides which one is stored for it.
enum IdTable { kOwnIds = 0, kFrameIds = 1, kTopIds = 2, kBottomIds = 3 };

// The length n counts samples; the multiplication by sizeof(imgpel) turns it into bytes, so the
// helper works for wider sample types too.
void copy_row(imgpel *dst, const imgpel *src, int n) {
  std::memcpy(dst, src, sizeof(imgpel) * static_cast<size_t>(n));
}

// Identifier of the picture behind reference index ref of list l in table t; -1 without reference.
int64_t id_at(const StorablePictureRecord *p, int t, int l, int ref) {
  // A negative index marks an unused list and must not reach the subscript.
  return ref < 0 ? -1 : p->list_pic_ids[t][l][ref];
}

// Source and destination take separate block positions because frame and field rows of the same
// area differ. Vectors and indexes are copied unscaled.
void copy_block_motion(StorablePictureRecord *dst, int dy, int dx, const StorablePictureRecord *src, int sy,
                       int sx) {
  for (int l = 0; l < 2; ++l) {
    dst->block_ref_idx[l][dy][dx] = src->block_ref_idx[l][sy][sx];
    dst->block_mv[l][dy][dx][0] = src->block_mv[l][sy][sx][0];
    dst->block_mv[l][dy][dx][1] = src->block_mv[l][sy][sx][1];
  }
}

} // namespace

// Needs fs->frame_picture with its motion and identifier tables filled. The first block loop
// completes the frame's own identifiers, and the second one reads them back for field pairs, so
// their order matters.
void split_frame_into_fields(FrameStoreRecord *fs) {
  StorablePictureRecord *f = fs->frame_picture;
  fs->pic_order_cnt = f->pic_order_cnt;
  const int rows = f->luma_height / 4, cols = f->luma_width / 4;
  StorablePictureRecord *t = nullptr, *b = nullptr;
  // Without field coding no field pictures exist, and t and b stay null for the rest of the
  // function.
  if (active_sps->frame_mbs_only_flag) {
    fs->top_picture = fs->bottom_picture = nullptr;
    f->top_field_pic = f->bottom_field_pic = nullptr;
  } else {
    t = alloc_storable_picture(TOP_FIELD, f->luma_width, f->luma_height / 2, f->chroma_width,
                               f->chroma_height / 2);
    b = alloc_storable_picture(BOTTOM_FIELD, f->luma_width, f->luma_height / 2, f->chroma_width,
                               f->chroma_height / 2);
    for (int r = 0; r < f->luma_height / 2; ++r) {
      copy_row(t->luma_plane[r], f->luma_plane[2 * r], f->luma_width);
      copy_row(b->luma_plane[r], f->luma_plane[2 * r + 1], f->luma_width);
    }
    if (f->chroma_planes && t->chroma_planes)
      for (int k = 0; k < 2; ++k)
        for (int r = 0; r < f->chroma_height / 2; ++r) {
          copy_row(t->chroma_planes[k][r], f->chroma_planes[k][2 * r], f->chroma_width);
          copy_row(b->chroma_planes[k][r], f->chroma_planes[k][2 * r + 1], f->chroma_width);
        }
    // As a field's own order count is its pic_order_cnt, the two fields differ here, while the
    // loop below gives them the same frame-level values.
    t->pic_order_cnt = f->top_field_order_cnt;
    b->pic_order_cnt = f->bottom_field_order_cnt;
    for (StorablePictureRecord *x : {t, b}) {
      x->top_field_order_cnt = f->top_field_order_cnt;
      x->bottom_field_order_cnt = f->bottom_field_order_cnt;
      x->frame_order_cnt = f->frame_order_cnt;
      x->ref_flag = f->ref_flag;
      x->long_term_flag = f->long_term_flag;
      x->long_term_frame_idx = f->long_term_frame_idx;
      x->from_frame_flag = 1;
      x->mbaff_flag = f->mbaff_flag;
      x->chroma_format_idc = f->chroma_format_idc;
      x->frame_num = f->frame_num;
      x->PicNum = f->PicNum;
    }
    fs->long_term_frame_idx = f->long_term_frame_idx;
    f->top_field_pic = t;
    f->bottom_field_pic = b;
    t->bottom_field_pic = b;
    b->top_field_pic = t;
    t->owner_frame_pic = f;
    b->owner_frame_pic = f;
    fs->top_picture = t;
    fs->bottom_picture = b;
    // A frame entry stands for two field entries, so the field lists are twice as long, capped at
    // the table size. Lists 2 and 3 of the frame become lists 0 and 1 of the top field, and lists
    // 4 and 5 those of the bottom field.
    const int n0 = imin(2 * list_size[0], kMaxListSize), n1 = imin(2 * list_size[1], kMaxListSize);
    for (int i = 0; i < n0; ++i) {
      t->list_pic_ids[kOwnIds][0][i] = f->list_pic_ids[kOwnIds][2][i];
      b->list_pic_ids[kOwnIds][0][i] = f->list_pic_ids[kOwnIds][4][i];
    }
    for (int i = 0; i < n1; ++i) {
      t->list_pic_ids[kOwnIds][1][i] = f->list_pic_ids[kOwnIds][3][i];
      b->list_pic_ids[kOwnIds][1][i] = f->list_pic_ids[kOwnIds][5][i];
    }
  }

  // Identifiers of the frame's own blocks.
  const int mbs_x = f->luma_width / 16;
  if (f->block_ref_frame_ids) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int r0 = f->block_ref_idx[0][y][x], r1 = f->block_ref_idx[1][y][x];
        // MBAFF addresses run down a pair before moving right. With mbs_x = 10, block x = 5, y = 6
        // lies in column 1, lower macroblock of pair row 0, giving 2 + 1 + 0 = 3.
        const int addr = 2 * (x / 4) + ((y / 4) % 2) + 2 * mbs_x * (y / 8);
        if (f->mbaff_flag && f->mb_field[addr]) {
          // The upper macroblock of a field pair refers through lists 2 and 3, the lower one
          // through 4 and 5. Slots d and d + 1 keep the field identifiers, while slots 0 and 1
          // take the kFrameIds entry of the same reference.
          const int d = (y / 4) % 2 ? 4 : 2;
          f->block_ref_frame_ids[d][y][x] = id_at(f, kOwnIds, d, r0);
          f->block_ref_frame_ids[d + 1][y][x] = id_at(f, kOwnIds, d + 1, r1);
          f->block_ref_frame_ids[0][y][x] = id_at(f, kFrameIds, d, r0);
          f->block_ref_frame_ids[1][y][x] = id_at(f, kFrameIds, d + 1, r1);
        } else {
          f->block_ref_frame_ids[0][y][x] = id_at(f, kOwnIds, 0, r0);
          f->block_ref_frame_ids[1][y][x] = id_at(f, kOwnIds, 1, r1);
        }
      }
  }

  // The return is required: the loop below writes through t and b, which are null here.
  if (active_sps->frame_mbs_only_flag) {
    for (int y = 0; y < rows; ++y)
      std::memset(f->field_motion_map[y], 0, static_cast<size_t>(cols));
    return;
  }

  for (int i = 0; i < rows / 2; ++i)
    for (int x = 0; x < cols; ++x) {
      // Four field block rows cover one pair row, so i / 4 selects the pair and the result is the
      // address of its upper macroblock, whose mb_field stands for both.
      const int upper = 2 * (x / 4) + 2 * mbs_x * (i / 4);
      const bool field_pair = f->mbaff_flag && f->mb_field[upper];
      const uint8_t flag = field_pair ? 1 : 0;
      f->field_motion_map[2 * i][x] = f->field_motion_map[2 * i + 1][x] = flag;
      t->field_motion_map[i][x] = b->field_motion_map[i][x] = flag;
      if (field_pair) {
        // A field pair already stores its fields in separate macroblocks. Field row 5 is found in
        // frame row 8 + 1 = 9 for the top field and row 13 for the bottom field.
        const int ty = pair_layout_row(i), by = ty + 4;
        copy_block_motion(t, i, x, f, ty, x);
        copy_block_motion(b, i, x, f, by, x);
        if (f->block_ref_frame_ids) {
          if (t->block_ref_frame_ids) {
            t->block_ref_frame_ids[0][i][x] = f->block_ref_frame_ids[2][ty][x];
            t->block_ref_frame_ids[1][i][x] = f->block_ref_frame_ids[3][ty][x];
          }
          if (b->block_ref_frame_ids) {
            b->block_ref_frame_ids[0][i][x] = f->block_ref_frame_ids[4][by][x];
            b->block_ref_frame_ids[1][i][x] = f->block_ref_frame_ids[5][by][x];
          }
        }
      } else {
        // Frame-coded blocks give both fields the same motion, taken from a corner block. For i =
        // 2, x = 5 the source is row 2 * 3 = 6, column 4.
        const int fy = 2 * corner_of(i), fx = corner_of(x);
        copy_block_motion(t, i, x, f, fy, fx);
        copy_block_motion(b, i, x, f, fy, fx);
        for (int l = 0; l < 2; ++l) {
          // Both fields received the same index, so reading it from t serves b as well; just the
          // identifier table differs by parity.
          const int ref = t->block_ref_idx[l][i][x];
          if (t->block_ref_frame_ids)
            t->block_ref_frame_ids[l][i][x] = id_at(f, kTopIds, l, ref);
          if (b->block_ref_frame_ids)
            b->block_ref_frame_ids[l][i][x] = id_at(f, kBottomIds, l, ref);
        }
      }
    }
}

// Builds the frame without touching block motion. Both fields must be present and equal in size,
// since the dimensions come from the top field.
void join_fields_into_frame_samples(FrameStoreRecord *fs) {
  StorablePictureRecord *t = fs->top_picture, *b = fs->bottom_picture;
  StorablePictureRecord *f =
      alloc_storable_picture(FRAME, t->luma_width, 2 * t->luma_height, t->chroma_width, 2 * t->chroma_height);
  for (int r = 0; r < t->luma_height; ++r) {
    copy_row(f->luma_plane[2 * r], t->luma_plane[r], t->luma_width);
    copy_row(f->luma_plane[2 * r + 1], b->luma_plane[r], t->luma_width);
  }
  if (f->chroma_planes && t->chroma_planes && b->chroma_planes)
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < t->chroma_height; ++r) {
        copy_row(f->chroma_planes[k][2 * r], t->chroma_planes[k][r], t->chroma_width);
        copy_row(f->chroma_planes[k][2 * r + 1], b->chroma_planes[k][r], t->chroma_width);
      }
  // The frame's order count is the smaller of its fields' counts: fields 8 and 9 give 8. The
  // fields also receive each other's count below.
  const int poc = imin(t->pic_order_cnt, b->pic_order_cnt);
  f->frame_order_cnt = poc;
  f->pic_order_cnt = poc;
  fs->pic_order_cnt = poc;
  t->frame_order_cnt = b->frame_order_cnt = poc;
  f->top_field_order_cnt = b->top_field_order_cnt = t->pic_order_cnt;
  f->bottom_field_order_cnt = t->bottom_field_order_cnt = b->pic_order_cnt;
  // The frame counts as a reference, or as long-term, only if both fields do; one marked field is
  // not enough.
  f->ref_flag = (t->ref_flag && b->ref_flag) ? 1 : 0;
  f->long_term_flag = (t->long_term_flag && b->long_term_flag) ? 1 : 0;
  if (f->long_term_flag)
    f->long_term_frame_idx = fs->long_term_frame_idx;
  f->frame_num = t->frame_num;
  f->PicNum = t->PicNum;
  f->top_field_pic = t;
  f->bottom_field_pic = b;
  t->owner_frame_pic = f;
  b->owner_frame_pic = f;
  f->from_frame_flag = 0;
  f->chroma_format_idc = t->chroma_format_idc;
  f->frame_mbs_only_flag = t->frame_mbs_only_flag;
  f->frame_cropping_flag = t->frame_cropping_flag;
  if (f->frame_cropping_flag) {
    f->frame_cropping_rect_left_offset = t->frame_cropping_rect_left_offset;
    f->frame_cropping_rect_right_offset = t->frame_cropping_rect_right_offset;
    f->frame_cropping_rect_top_offset = t->frame_cropping_rect_top_offset;
    f->frame_cropping_rect_bottom_offset = t->frame_cropping_rect_bottom_offset;
  }
  fs->frame_picture = f;
}

// Adds reference identifiers and motion to the joined samples. The sample join must come first, as
// it creates fs->frame_picture.
void join_fields_into_frame(FrameStoreRecord *fs) {
  join_fields_into_frame_samples(fs);
  StorablePictureRecord *f = fs->frame_picture, *t = fs->top_picture, *b = fs->bottom_picture;
  // Rounded up so that an odd field list keeps its last entry: 5 field entries give 3 frame
  // entries, read from indexes 0, 2 and 4.
  const int n0 = (list_size[0] + 1) / 2, n1 = (list_size[1] + 1) / 2;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < (l ? n1 : n0); ++i) {
      // Dividing and multiplying by 2 clears the lowest bit, so identifiers 6 and 7 both become 6.
      // The smaller result of the two fields is stored.
      const int64_t a = t->list_pic_ids[kOwnIds][l][2 * i] / 2 * 2;
      const int64_t c = b->list_pic_ids[kOwnIds][l][2 * i] / 2 * 2;
      f->list_pic_ids[kOwnIds][l][i] = a < c ? a : c;
    }
  const int rows = t->luma_height / 4, cols = t->luma_width / 4;
  for (int i = 0; i < rows; ++i) {
    // The inverse of the field-pair copy in the split. The rows fill the frame exactly when the
    // field's block row count is a multiple of 4.
    const int ty = pair_layout_row(i), by = ty + 4;
    for (int x = 0; x < cols; ++x) {
      copy_block_motion(f, ty, x, t, i, x);
      copy_block_motion(f, by, x, b, i, x);
      f->field_motion_map[ty][x] = f->field_motion_map[by][x] = 1;
      t->field_motion_map[i][x] = b->field_motion_map[i][x] = 1;
      for (int l = 0; l < 2; ++l) {
        // Indexes are resolved per field because each has its own lists. The fields store kOwnIds
        // values, the frame the kFrameIds values of the same references.
        const int rt = t->block_ref_idx[l][i][x], rb = b->block_ref_idx[l][i][x];
        if (t->block_ref_frame_ids)
          t->block_ref_frame_ids[l][i][x] = id_at(t, kOwnIds, l, rt);
        if (b->block_ref_frame_ids)
          b->block_ref_frame_ids[l][i][x] = id_at(b, kOwnIds, l, rb);
        f->block_ref_frame_ids[l][ty][x] = id_at(t, kFrameIds, l, rt);
        f->block_ref_frame_ids[l][by][x] = id_at(b, kFrameIds, l, rb);
      }
    }
  }
}

// For a picture coded as a field: its block indexes are resolved through its own table, and its
// blocks are marked as field motion.
void set_field_reference_ids(StorablePictureRecord *p) {
  const int rows = p->luma_height / 4, cols = p->luma_width / 4;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      if (p->block_ref_frame_ids)
        for (int l = 0; l < 2; ++l)
          p->block_ref_frame_ids[l][y][x] = id_at(p, kOwnIds, l, p->block_ref_idx[l][y][x]);
      p->field_motion_map[y][x] = 1;
    }
}

} // namespace quelvo
