// Distance scales of the EPZS search and the co-located vectors of its temporal predictors.
#include "motion/epzs_colocated.h"

#include <cstdlib>

#include "bitstream/parset.h"
#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "picture/image.h"

namespace quelvo {

// Computes POC-based scale factors for the current slice and uses them to turn the list-0 vectors
// stored in reference pictures into predictors for both lists. prepare_epzs_colocated_mvs first
// refreshes epzs_scale, because the co-located factors are products that read it. apply_block_rule
// then picks a stored vector for each 4x4 block and scales it, and a last pass converts vertical
// components between frame and field units. The sets live in an EpzsColocated whose stored
// dimensions also bound the loops and drive its release.
int epzs_scale[6][kEpzsScaleEntries][kEpzsScaleEntries];
EpzsColocated *epzs_colocated = nullptr;

namespace {

// A null entry counts as POC 0, so the scale loops can run over a list with gaps.
int poc_of(const StorablePictureRecord *p) { return p != nullptr ? p->pic_order_cnt : 0; }

// Current picture's POC as seen by list index L: the frame (or field) POC for lists 0 and 1, the top
// field POC for lists 2 and 3, the bottom field POC for lists 4 and 5.
int current_poc(int L) {
  if (L < 2)
    return enc_cur_picture->pic_order_cnt;
  return L < 4 ? enc_cur_picture->top_field_order_cnt : enc_cur_picture->bottom_field_order_cnt;
}

inline short clip_short(int v) { return short(iclip3(-32768, 32767, v)); }

// Per-slice factors of the co-located vectors: A scales towards reference 0 of list x, B towards the
// other direction; [c][x][k] for the co-located picture c and the entry k the co-located block refers to.
struct ColocatedFactors {
  // Factors are in units of 1/256, and only x = 0, 2 and 4 are filled.
  int a[2][6][kEpzsScaleEntries];
  int b[2][6][kEpzsScaleEntries];
};

struct BlockSource {
  StorablePictureRecord *x0, *x1;
  int list; // x: 0, 2 or 4
};

// The block rule: the stored list-0 and list-1 vectors of one block, the identifier read at row ri and
// the vector at row rv of picture vec_pic (null: the picture the identifier came from).
void apply_block_rule(const BlockSource &src, const ColocatedFactors &f, int ri, int rv, int j, short *out0,
                      short *out1, bool vector_from_field) {
  StorablePictureRecord *used = src.x0;
  int c = 0;
  // With no list-0 reference in the first picture, the second one is tried. c must change with it,
  // since the factors depend on the co-located picture's POC.
  if (src.x0->block_ref_frame_ids[0][ri][j] < 0 && list_size[0] > 1) {
    used = src.x1;
    c = 1;
  }
  const int64_t id = used->block_ref_frame_ids[0][ri][j];
  if (id == -1) {
    out0[0] = out0[1] = out1[0] = out1[1] = 0;
    return;
  }
  const int x = src.list;
  // Field lists hold two fields per frame, so the active count doubles for x = 2 and 4. The limit
  // also keeps k within the factor entries filled for this slice.
  const int n = x == 0 ? img->num_ref_idx_l0_active : 2 * img->num_ref_idx_l0_active;
  const int limit = imin(imin(n, list_size[x]), kEpzsScaleEntries);
  // If the identifier matches no entry, these defaults stay: list 0 takes the vector unscaled and
  // list 1 gets zero.
  int a = 256, b = 0;
  for (int k = 0; k < limit; ++k)
    if (enc_cur_picture->list_pic_ids[0][x][k] == id) {
      a = f.a[c][x][k];
      b = f.b[c][x][k];
      break;
    }
  const StorablePictureRecord *vp = used;
  if (vector_from_field) {
    const int cur = enc_cur_picture->pic_order_cnt;
    const StorablePictureRecord *top = used->top_field_pic, *bot = used->bottom_field_pic;
    // The field nearer in POC supplies the vector, and a tie goes to the bottom field.
    if (top != nullptr && bot != nullptr)
      vp = std::abs(cur - top->pic_order_cnt) < std::abs(cur - bot->pic_order_cnt) ? top : bot;
  }
  const short *v = vp->block_mv[0][rv][j];
  for (int k = 0; k < 2; ++k) {
    // Adding 128 before the shift rounds to nearest. With a = 128 and b = -128, a component of 16
    // gives 8 for list 0 and -8 for list 1.
    out0[k] = clip_short((v[k] * a + 128) >> 8);
    out1[k] = clip_short((v[k] * b + 128) >> 8);
  }
}

// Vertical components of both lists of a set scaled where the field-motion map of H0 has the given value.
template <typename Op> void adjust_vertical(short ****set, int rows, int cols, Op op) {
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        set[l][i][j][1] = op(i, j, set[l][i][j][1]);
}

} // namespace

int epzs_distance_factor(int tb, int td) {
  tb = iclip3(-128, 127, tb);
  td = iclip3(-128, 127, td);
  // Equal POCs would divide by zero, so the vector is left at scale 1.0.
  if (td == 0)
    return 256;
  // tx is a rounded fixed-point inverse of td. For tb = 2 and td = 4, tx is 4096 and the result is
  // (8192 + 32) >> 6 = 128, or one half.
  const int tx = (16384 + std::abs(td / 2)) / td;
  return iclip3(-2048, 2047, (tb * tx + 32) >> 6);
}

EpzsColocated *alloc_EPZScolocated(int height, int width, int mbaff) {
  // Zeroed memory leaves top_set and bottom_set null when mbaff is 0. The caller owns the result
  // and releases it with destroy_EPZScolocated.
  auto *p = static_cast<EpzsColocated *>(std::calloc(1, sizeof(EpzsColocated)));
  if (p == nullptr)
    report_alloc_failure("alloc_EPZScolocated: s");
  p->mbaff = mbaff;
  p->width = width;
  p->height = height;
  get_mem4Dshort(&p->frame_set, 2, height / 4, width / 4, 2);
  if (mbaff) {
    get_mem4Dshort(&p->top_set, 2, height / 8, width / 4, 2);
    get_mem4Dshort(&p->bottom_set, 2, height / 8, width / 4, 2);
  }
  return p;
}

void destroy_EPZScolocated(EpzsColocated *p) {
  if (p == nullptr)
    return;
  // The row counts must equal those used at allocation, hence the stored height and mbaff. The
  // caller's own pointer is not cleared.
  free_mem4Dshort(p->frame_set, 2, p->height / 4);
  if (p->mbaff) {
    free_mem4Dshort(p->top_set, 2, p->height / 8);
    free_mem4Dshort(p->bottom_set, 2, p->height / 8);
  }
  std::free(p);
}

void prepare_epzs_colocated_mvs(EpzsColocated *colocated, StorablePictureRecord **lists[kNumLists]) {
  const int list_count = img->MbaffFrameFlag ? 6 : 2;
  for (int L = 0; L < list_count; ++L) {
    const int n = imin(list_size[L], kEpzsScaleEntries);
    const int P = current_poc(L);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        epzs_scale[L][i][j] = epzs_distance_factor(P - poc_of(lists[L][i]), P - poc_of(lists[L][j]));
  }
  // The scale table is already up to date here, so passing null refreshes that alone.
  if (colocated == nullptr || !input->EPZSTemporal)
    return;

  const int C = img->slice_type == B_SLICE ? 1 : 0;
  // Without a first entry there is no co-located picture, and the sets keep their previous
  // contents.
  if (list_size[C] < 1)
    return;
  static ColocatedFactors f;
  for (int x = 0; x < (img->MbaffFrameFlag ? 6 : 2); x += 2) {
    const int cx = C + x;
    const int n = imin(list_size[x], kEpzsScaleEntries);
    const int P = current_poc(x);
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 2; ++c) {
        // A single-entry list uses its only picture for both values of c, matching h1 falling back
        // to h0 below.
        const int cc = list_size[cx] < 2 ? 0 : c;
        const int poc_k = poc_of(lists[x][k]);
        const int s = epzs_distance_factor(P - poc_k, poc_of(lists[cx][cc]) - poc_k);
        // With the current POC 4, entry 0 at POC 0 and the co-located picture at POC 8, s is 128
        // and epzs_scale[0][0][0] is 256, so a = 128 and b = -128.
        f.a[c][x][k] = (epzs_scale[x][cc][k] * s + 128) >> 8;
        f.b[c][x][k] = s - 256;
      }
  }

  StorablePictureRecord *h0 = lists[C][0];
  StorablePictureRecord *h1 = list_size[C] > 1 ? lists[C][1] : h0;
  const int structure = img->structure;
  // When a field is being coded but the list entry is a frame, its two fields stand in: the one of
  // the same parity first, the opposite one as fallback.
  if (structure != FRAME && h0->structure != structure && h0->from_frame_flag &&
      h0->top_field_pic != nullptr && h0->bottom_field_pic != nullptr) {
    StorablePictureRecord *t = h0->top_field_pic, *b = h0->bottom_field_pic;
    h0 = structure == TOP_FIELD ? t : b;
    h1 = structure == TOP_FIELD ? b : t;
  }
  const int frame_mbs_only = active_sps != nullptr ? active_sps->frame_mbs_only_flag : 1;
  const int rows = imin(h0->luma_height / 4, colocated->height / 4);
  const int cols = imin(h0->luma_width / 4, colocated->width / 4);
  const BlockSource frame_src{h0, h1, 0};
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // Every block gets the frame result first; blocks with field motion are then overwritten
      // below.
      apply_block_rule(frame_src, f, i, i, j, colocated->frame_set[0][i][j], colocated->frame_set[1][i][j],
                       false);
      if (structure == FRAME && !frame_mbs_only && h0->field_motion_map != nullptr &&
          h0->field_motion_map[i][j]) {
        // Two frame rows share one field row r. The identifier comes from the upper four rows of
        // each group of eight: i = 13 gives r = 6 and ri = 10.
        const int r = i / 2, ri = 8 * (r / 4) + r % 4;
        if (ri < rows)
          apply_block_rule(frame_src, f, ri, r, j, colocated->frame_set[0][i][j],
                           colocated->frame_set[1][i][j], true);
      }
    }

  if (img->MbaffFrameFlag && colocated->mbaff) {
    // A list too short for entry k falls back to its entry 0.
    auto entry = [&](int L, int k) { return list_size[L] > k ? lists[L][k] : lists[L][0]; };
    // Tests list 0's size, the same condition under which apply_block_rule turns to x1.
    const int more = list_size[0] > 1 ? 1 : 0;
    const BlockSource top_src{entry(C + 2, 0), entry(C + 2, more), 2};
    const BlockSource bot_src{entry(C + 4, 0), entry(C + 4, more), 4};
    const int field_rows = imin(h0->luma_height / 8, colocated->height / 8);
    for (int i = 0; i < field_rows; ++i)
      for (int j = 0; j < cols; ++j) {
        apply_block_rule(bot_src, f, i, i, j, colocated->bottom_set[0][i][j], colocated->bottom_set[1][i][j],
                         false);
        apply_block_rule(top_src, f, i, i, j, colocated->top_set[0][i][j], colocated->top_set[1][i][j],
                         false);
      }
    if (h0->field_motion_map != nullptr) {
      auto halve_frame = [&](int i, int j, short y) {
        // Field rows are twice as far apart as frame rows, so a frame vector's vertical part is
        // halved, 5 becoming 3 and -5 becoming -2. Field row i looks up frame row 2 * i in the
        // map.
        return h0->field_motion_map[2 * i][j] ? y : short((y + 1) >> 1);
      };
      adjust_vertical(colocated->top_set, field_rows, cols, halve_frame);
      adjust_vertical(colocated->bottom_set, field_rows, cols, halve_frame);
    }
  }

  // This must follow the filling of frame_set, as it rewrites the scaled vectors in place and
  // would double or halve them again if repeated.
  if (!frame_mbs_only && h0->field_motion_map != nullptr) {
    if (structure == FRAME)
      adjust_vertical(colocated->frame_set, rows, cols, [&](int i, int j, short y) {
        // Doubling can leave the 16-bit range, hence the clip; the halving for field pictures
        // cannot.
        return h0->field_motion_map[i][j] ? clip_short(2 * y) : y;
      });
    else
      adjust_vertical(colocated->frame_set, rows, cols, [&](int i, int j, short y) {
        return h0->field_motion_map[i][j] ? y : short((y + 1) >> 1);
      });
  }
}

} // namespace quelvo
