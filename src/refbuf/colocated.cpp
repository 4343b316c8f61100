/*
 * Gathers the co-located picture's motion into one record so that direct prediction can read it
 * without caring how that picture was coded. Both public fill functions run the same routine on
 * lists[1][0], one with the main motion arrays and one with those of the current colour plane. It
 * copies the motion, replaces field-coded blocks, and repeats corner blocks under 8x8 inference.
 * Spatial direct then needs only the moving-block map, while temporal direct goes on to rescale
 * vertical vectors and write distance factors into img. A record must be allocated at least as
 * large as the pictures it is filled from.
 */
#include "refbuf/colocated.h"

#include <cstdlib>
#include <initializer_list>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "refbuf/field_split.h"

namespace quelvo {

ColocatedMotionRecord *cur_colocated = nullptr;
ColocatedMotionRecord *plane_colocated[3] = {nullptr, nullptr, nullptr};

namespace {

// The motion arrays of one picture as direct prediction reads them (main set or one colour plane).
struct MotionView {
  // These point into the picture's own arrays, so a view is valid only as long as the picture and
  // must not be freed.
  int8_t ***ref_idx;
  int64_t ***ids;
  short ****mv;
};

MotionView view_of(const StorablePictureRecord *p, int plane) {
  if (plane < 0)
    return {p->block_ref_idx, p->block_ref_frame_ids, p->block_mv};
  const PlaneMotion &m = p->plane_motion[plane];
  return {m.block_ref_idx, m.block_ref_frame_ids, m.block_mv};
}

// The leading dimension of 2 is the reference list; rows and cols count 4x4 blocks.
void alloc_set(ColocatedMotionSet *s, int rows, int cols) {
  s->ref_idx = alloc_int8_3d(2, rows, cols, "alloc_colocated: s->ref_idx");
  get_mem3Dint64(&s->ref_pic_id, 2, rows, cols);
  get_mem4Dshort(&s->mv, 2, rows, cols, 2);
  get_mem2D(&s->moving_block_map, rows, cols);
}

// A null ref_idx marks a set that was never allocated, as with the field sets of a record made
// without mbaff_pairs. The final reset makes a second release harmless.
void release_set(ColocatedMotionSet *s, int rows) {
  if (!s->ref_idx)
    return;
  free_int8_3d(s->ref_idx);
  free_mem3Dint64(s->ref_pic_id, 2);
  free_mem4Dshort(s->mv, 2, rows);
  free_mem2D(s->moving_block_map);
  *s = ColocatedMotionSet{};
}

// Set entry (y, x) := vectors and indices of v at (my, mx), identifiers of ids at (iy, ix).
void take(ColocatedMotionSet *s, int y, int x, const MotionView &v, int my, int mx, int64_t ***ids, int iy,
          int ix) {
  for (int l = 0; l < 2; ++l) {
    s->ref_idx[l][y][x] = v.ref_idx[l][my][mx];
    s->mv[l][y][x][0] = v.mv[l][my][mx][0];
    s->mv[l][y][x][1] = v.mv[l][my][mx][1];
    // Without an identifier array the entry gets -1 instead of keeping the value of an earlier
    // fill.
    s->ref_pic_id[l][y][x] = ids ? ids[l][iy][ix] : -1;
  }
}

void copy_within(ColocatedMotionSet *s, int y, int x, int sy, int sx) {
  for (int l = 0; l < 2; ++l) {
    s->ref_idx[l][y][x] = s->ref_idx[l][sy][sx];
    s->mv[l][y][x][0] = s->mv[l][sy][sx][0];
    s->mv[l][y][x][1] = s->mv[l][sy][sx][1];
    s->ref_pic_id[l][y][x] = s->ref_pic_id[l][sy][sx];
  }
}

// Reads the vectors already stored in the set, so it has to run after the copying steps.
void set_moving(ColocatedMotionSet *s, int y, int x, int long_term) {
  s->moving_block_map[y][x] = static_cast<uint8_t>(colocated_block_moving(
      s->ref_idx[0][y][x], s->mv[0][y][x], s->ref_idx[1][y][x], s->mv[1][y][x], long_term));
}

// Top field when it is strictly closer to the current POC, else the bottom field.
bool top_is_closer(int cur, int top_poc, int bottom_poc) {
  return std::abs(cur - top_poc) < std::abs(cur - bottom_poc);
}

void fill(ColocatedMotionRecord *rec, StorablePictureRecord **lists[kNumLists], int plane) {
  StorablePictureRecord *h = lists[1][0];
  const bool mbaff = img->MbaffFrameFlag != 0;
  const bool frame_pic = img->structure == FRAME;
  StorablePictureRecord *e = mbaff ? lists[3][0] : nullptr, *bf = mbaff ? lists[5][0] : nullptr;
  const bool inference = active_sps->direct_8x8_inference_flag || !active_sps->frame_mbs_only_flag;
  const bool spatial = img->direct_spatial_mv_pred_flag != 0;
  const int cur = current_picture_poc();

  // A field picture whose co-located entry was coded as part of a frame uses that frame's field of
  // its own parity.
  if (!frame_pic && h->structure != img->structure && h->from_frame_flag)
    h = img->structure == TOP_FIELD ? h->top_field_pic : h->bottom_field_pic;

  const MotionView hv = view_of(h, plane);
  const int rows = h->luma_height / 4, cols = h->luma_width / 4;
  ColocatedMotionSet *fs = &rec->frame_set;

  // The co-located picture's own blocks; field-motion blocks of frame pictures take the closer field.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      take(fs, y, x, hv, y, x, hv.ids, y, x);
  // Field rows are half as dense, so frame row 10 reads field row 5. Vectors and indices come from
  // the field, but identifiers still come from the frame's arrays, where the bottom field's rows
  // sit 4 further down.
  if (inference && frame_pic && h->top_field_pic && h->bottom_field_pic) {
    const bool top = top_is_closer(cur, h->top_field_order_cnt, h->bottom_field_order_cnt);
    StorablePictureRecord *fld = top ? h->top_field_pic : h->bottom_field_pic;
    const MotionView fv = view_of(fld, plane);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        if (h->field_motion_map[y][x])
          take(fs, y, x, fv, y / 2, x, hv.ids, pair_layout_row(y / 2) + (top ? 0 : 4), x);
  }

  // Field sets of MBAFF frames.
  if (mbaff && rec->mbaff_pairs && e && bf) {
    const MotionView ev = view_of(e, plane), bv = view_of(bf, plane);
    // Field sets hold half as many rows as the frame set: a height of 64 gives 8 rows instead of
    // 16.
    const int frows = rec->height / 8;
    for (int y = 0; y < frows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int cy = corner_of(y), cx = corner_of(x);
        take(&rec->bottom_set, y, x, bv, cy, cx, bv.ids, cy, cx);
        take(&rec->top_set, y, x, ev, cy, cx, ev.ids, cy, cx);
        if (spatial) {
          set_moving(&rec->bottom_set, y, x, bf->long_term_flag);
          set_moving(&rec->top_set, y, x, e->long_term_flag);
        } else if (!h->field_motion_map[2 * y][x]) {
          for (ColocatedMotionSet *s : {&rec->top_set, &rec->bottom_set})
            for (int l = 0; l < 2; ++l)
              s->mv[l][y][x][1] = static_cast<short>(s->mv[l][y][x][1] / 2);
        }
      }
  }

  // Must be set before the loop below, which passes it to set_moving.
  rec->is_long_term = static_cast<uint8_t>(h->long_term_flag ? 1 : 0);

  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // The copy is done in place, so it relies on corner entries mapping to themselves; otherwise
      // a source could be overwritten before its last use.
      if (inference)
        copy_within(fs, y, x, corner_of(y), corner_of(x));
      if (spatial)
        set_moving(fs, y, x, rec->is_long_term);
    }
  // Spatial direct stops here, leaving vectors unscaled and img->direct_scale_factor untouched. In
  // temporal mode the moving-block maps are not refreshed.
  if (spatial)
    return;

  // Temporal direct: vertical vectors between frame and field units.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const bool field_motion = h->field_motion_map[y][x] != 0;
      for (int l = 0; l < 2; ++l) {
        short &v = fs->mv[l][y][x][1];
        // Frame pictures double the vertical vectors of field blocks, and field pictures halve
        // those of frame blocks: 6 becomes 12 or 3. Matching units stay unchanged.
        if (frame_pic && field_motion)
          v = static_cast<short>(v * 2);
        else if (!frame_pic && !field_motion)
          v = static_cast<short>(v / 2);
      }
    }

  // Distance scale factors per list-0 reference (and the MBAFF field lists).
  const int nj = mbaff ? 3 : 1;
  for (int jj = 0; jj < nj; ++jj) {
    // List pairs 0/1, 2/3 and 4/5 serve the frame, top field and bottom field, each measured from
    // its own POC.
    const int j = 2 * jj;
    const int poc = j == 0 ? cur : (j == 2 ? img->TopFieldOrderCnt : img->BottomFieldOrderCnt);
    const StorablePictureRecord *pic1 = lists[j + 1][0];
    const int n = imin(list_size[j], 32);
    for (int k = 0; k < n; ++k) {
      const StorablePictureRecord *pic0 = lists[j][k];
      int factor;
      // 9999 lies outside the clipped range -1024 to 1023, so it cannot be confused with a
      // computed factor.
      if (pic0->long_term_flag || !dist_scale_factor(poc, pic0->pic_order_cnt, pic1->pic_order_cnt, &factor))
        factor = 9999; // list-0 vector = co-located vector, list-1 vector zero
      img->direct_scale_factor[j][k] = factor;
    }
  }
}

} // namespace

// Returns 0 only for a block that refers to index 0 with both vector components within -1 to 1.
// List 1 counts only when list 0 is unused (-1). A long-term reference always yields 1, even with
// zero vectors.
int colocated_block_moving(int ref0, const short *mv0, int ref1, const short *mv1, int long_term) {
  if (long_term)
    return 1;
  auto still = [](const short *mv) { return mv[0] >= -1 && mv[0] <= 1 && mv[1] >= -1 && mv[1] <= 1; };
  if (ref0 == 0 && still(mv0))
    return 0;
  if (ref0 == -1 && ref1 == 0 && still(mv1))
    return 0;
  return 1;
}

int current_picture_poc() { return img->structure == FRAME ? img->FrameOrderCnt : img->CurrPicOrderCnt; }

// Gives the ratio of the two POC distances in units of 1/256. With POCs 4, 0 and 8, tb is 4, td is
// 8, tx is 2048 and the factor is 128, or one half. If both references share a POC it returns
// false and leaves *factor unwritten.
bool dist_scale_factor(int cur_poc, int poc0, int poc1, int *factor) {
  const int tb = iclip3(-128, 127, cur_poc - poc0);
  const int td = iclip3(-128, 127, poc1 - poc0);
  if (td == 0)
    return false;
  const int tx = (16384 + iabs(td / 2)) / td;
  *factor = iclip3(-1024, 1023, (tb * tx + 32) >> 6);
  return true;
}

ColocatedMotionRecord *alloc_colocated(int width, int height, int mbaff_pairs) {
  // Zeroed memory leaves the field sets' pointers null, which release_set depends on.
  auto *s = static_cast<ColocatedMotionRecord *>(std::calloc(1, sizeof(ColocatedMotionRecord)));
  if (!s)
    report_alloc_failure("alloc_colocated: s");
  s->width = width;
  s->height = height;
  s->mbaff_pairs = mbaff_pairs;
  alloc_set(&s->frame_set, height / 4, width / 4);
  if (mbaff_pairs) {
    alloc_set(&s->top_set, height / 8, width / 4);
    alloc_set(&s->bottom_set, height / 8, width / 4);
  }
  return s;
}

void release_colocated(ColocatedMotionRecord *p) {
  if (!p)
    return;
  // Row counts are derived from the stored height, so it must not change between allocation and
  // release.
  release_set(&p->frame_set, p->height / 4);
  release_set(&p->top_set, p->height / 8);
  release_set(&p->bottom_set, p->height / 8);
  std::free(p);
}

void fill_colocated_motion(ColocatedMotionRecord *p, StorablePictureRecord **lists[kNumLists]) {
  fill(p, lists, -1);
}

void fill_colocated_motion_QZ(ColocatedMotionRecord *p, StorablePictureRecord **lists[kNumLists]) {
  fill(p, lists, img->colour_plane_id);
}

} // namespace quelvo
