// Block and partition motion search, the motion-vector predictor and the search-time accounting.
#include "motion/block_search.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <sys/time.h>
#include <type_traits>

#include "configfile.h"
#include "control/errors.h"
#include "macroblock/macroblock.h"
#include "motion/epzs.h"
#include "motion/fast_full_search.h"
#include "motion/full_search.h"
#include "motion/me_module.h"
#include "motion/skip_direct.h"
#include "motion/smp_umhex.h"
#include "motion/umhex.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Indexed by min(block type, 4) and partition; each entry is {x, y} in 4x4-block units. The second
// 16x8 partition, {0, 2}, thus starts 8 samples down.
const int partition_block_origin[5][4][2] = {
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, // unused
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, // 16x16
    {{0, 0}, {0, 2}, {0, 0}, {0, 0}}, // 16x8
    {{0, 0}, {2, 0}, {0, 0}, {0, 0}}, // 8x16
    {{0, 0}, {2, 0}, {0, 2}, {2, 2}}, // 8x8 and smaller
};
// Source samples of the block being searched: luma from 0, the two chroma planes from 256 and 512.
// Rows are packed at the block's own width, so row 1 of an 8-wide luma block starts at index 8.
imgpel me_orig_block[768];
int64_t me_time_ms = 0;
int64_t picture_me_time_ms = 0;

namespace {

struct WallTime {
  int64_t sec;
  int64_t ms;
};

WallTime now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return {int64_t(tv.tv_sec), int64_t(tv.tv_usec / 1000)};
}

// Neighbour of the current macroblock at sample (xn, yn): availability, reference and vector after
// the MBAFF frame/field adjustment.
struct MvNeighbour {
  int available;
  int ref;
  int mv[2];
};

// xn and yn are relative to the current macroblock. An unavailable or unreferenced neighbour
// returns reference -1 with a zero vector, so the caller can use mv without testing it first.
MvNeighbour fetch_neighbour(MacroblockRecord *mb, int xn, int yn, int8_t **ref_idx, short ***mv) {
  NeighbourPosition p;
  neighbour_block_luma(mb, xn, yn, &p);
  MvNeighbour n{p.available, -1, {0, 0}};
  if (!p.available)
    return n;
  n.ref = ref_idx[p.abs_y][p.abs_x];
  // A neighbour without a reference in this list (intra, or the other list only) predicts (0, 0).
  if (n.ref < 0)
    return n;
  n.mv[0] = mv[p.abs_y][p.abs_x][0];
  n.mv[1] = mv[p.abs_y][p.abs_x][1];
  // Field references count two per frame, and field vectors span half the vertical distance. For a
  // frame macroblock, a field neighbour with reference 3 and vertical 6 becomes reference 1 and
  // vertical 12. The other way, reference 1 and vertical -5 become 2 and -2, as the division
  // truncates towards zero.
  if (img->MbaffFrameFlag) {
    const int cur_field = mb->mb_field_decoding_flag;
    const int nb_field = img->mb_data[p.mb_address].mb_field_decoding_flag;
    if (!cur_field && nb_field) {
      if (n.ref >= 0)
        n.ref >>= 1;
      n.mv[1] *= 2;
    } else if (cur_field && !nb_field) {
      if (n.ref >= 0)
        n.ref *= 2;
      n.mv[1] /= 2;
    }
  }
  return n;
}

// The sum less the smallest and the largest leaves the middle value: for 3, -1, 7 it is 9 + 1 - 7
// = 3.
inline int median3(int a, int b, int c) { return a + b + c - imin(a, imin(b, c)) - imax(a, imax(b, c)); }

} // namespace

// Predicts the vector from the left (a), above (b) and above-right (c) neighbours. bx and by count
// 4x4 blocks inside the macroblock, while width and height are in samples. Neighbours inside the
// same macroblock are read from ref_idx and mv too, so earlier partitions must already be stored
// there.
void predict_block_mv(MacroblockRecord *mb, short pred[2], int8_t **ref_idx, short ***mv, int ref, int bx,
                      int by, int width, int height) {
  const int x = 4 * bx, y = 4 * by;
  const MvNeighbour a = fetch_neighbour(mb, x - 1, y, ref_idx, mv);
  const MvNeighbour b = fetch_neighbour(mb, x, y - 1, ref_idx, mv);
  MvNeighbour c = fetch_neighbour(mb, x + width, y - 1, ref_idx, mv);
  bool c_uncoded = false;
  // Inside the macroblock the above-right block may come later in coding order, even though its
  // macroblock is available. A 4x4 block at (4, 4) would need (8, 3), in the next 8x8 block, so it
  // is uncoded; an 8x8 block at (0, 8) needs (8, 7), which is already coded. At the right edge,
  // below the top row, c would fall in the next macroblock.
  if (y > 0) {
    if (x < 8)
      c_uncoded = (y == 8 && width == 16) || (y != 8 && x + width == 8);
    else
      c_uncoded = x + width == 16;
  }
  // The above-left neighbour stands in for c, and takes its part in the reference matching below
  // as well.
  if (!c.available || c_uncoded)
    c = fetch_neighbour(mb, x - 1, y - 1, ref_idx, mv);

  enum { kMedian, kA, kB, kC } type = kMedian;
  const int ea = a.ref == ref, eb = b.ref == ref, ec = c.ref == ref;
  // When exactly one neighbour uses the same reference, its vector is taken as it is; with none,
  // two or three matches the median remains.
  if (ea + eb + ec == 1)
    type = ea ? kA : (eb ? kB : kC);
  // The two-part shapes prefer one direction: 8x16 takes a for the left half and c for the right,
  // 16x8 takes b for the top and a for the bottom. If that neighbour has another reference, the
  // choice made above stands.
  if (width == 8 && height == 16) {
    if (x != 0) {
      if (ec)
        type = kC;
    } else if (ea) {
      type = kA;
    }
  } else if (width == 16 && height == 8) {
    if (y == 0) {
      if (eb)
        type = kB;
    } else if (ea) {
      type = kA;
    }
  }

  for (int k = 0; k < 2; ++k) {
    int v;
    switch (type) {
    case kA:
      v = a.mv[k];
      break;
    case kB:
      v = b.mv[k];
      break;
    case kC:
      v = c.mv[k];
      break;
    default:
      // With b and c both unavailable, a is used alone. A median with their zero vectors would
      // turn a left vector of 8 into 0.
      v = (b.available || c.available) ? median3(a.mv[k], b.mv[k], c.mv[k]) : a.mv[k];
      break;
    }
    pred[k] = short(v);
  }
}

namespace {

// EPZS works in grid units: full samples, or quarter samples with EPZSSubPelGrid.
inline int grid_shift() { return input->SearchMode == 3 ? input->epzs_grid_shift : 0; }
// When true, vectors of the integer search are already in quarter samples, so the multiplication
// by 4 must be skipped.
inline bool epzs_quarter_grid() { return input->SearchMode == 3 && input->EPZSSubPelGrid; }

// Integer search (step 8): the engine of SearchMode from the predicted centre; the vector in full samples
// (EPZS: grid units).
void integer_search(MacroblockRecord *mb, BlockSearchRecord &s, int list_offset) {
  const int range = s.range;
  // Vertical vector limits of the level in full samples: lv[0] is the lower bound, lv[1] the
  // upper.
  const int *lv = level_mv_limits[img->level_index];
  const int mode = input->SearchMode;
  // This engine takes the quarter-sample predictor itself, so no start vector is prepared or
  // clipped here.
  if (mode == 0) {
    s.cost = fast_full_integer_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred[0], s.pred[1], &s.mv_x,
                                      &s.mv_y, range, INT_MAX, s.lambda[0]);
    return;
  }
  if (mode == 3) {
    const int g = grid_shift(), rg = range << g;
    // Off the quarter grid the predictor is rounded to the nearest full sample: 5 becomes 1, 6
    // becomes 2.
    s.mv_x = input->EPZSSubPelGrid ? s.pred[0] : (s.pred[0] + 2) >> 2;
    s.mv_y = input->EPZSSubPelGrid ? s.pred[1] : (s.pred[1] + 2) >> 2;
    // Keeping the start within the range of zero leaves the zero vector inside the window. With a
    // range of 16, a start of 20 becomes 16 and the window runs from 0 to 32.
    if (input->RDOptimization == 0) {
      s.mv_x = iclip3(-rg, rg, s.mv_x);
      s.mv_y = iclip3(-rg, rg, s.mv_y);
    }
    // The limits are narrowed by the range so that the whole window, not just its centre, stays
    // legal. A range of 16 allows horizontal starts from -2031 to 2031; the shift converts these
    // to grid units.
    s.mv_x = iclip3((range - 2047) << g, (2047 - range) << g, s.mv_x);
    s.mv_y = iclip3((lv[0] + range) << g, (lv[1] - range) << g, s.mv_y);
    s.cost = epzs_integer_search(mb, s.orig, s.ref, s.list, list_offset,
                                 enc_cur_picture->block_ref_idx[s.list], enc_cur_picture->block_mv[s.list],
                                 s.px, s.py, s.bt, s.pred, &s.mv_x, &s.mv_y, rg, INT_MAX, s.lambda[0]);
    return;
  }
  // Unlike the EPZS start, this division truncates towards zero: 7 gives 1 and -7 gives -1.
  s.mv_x = s.pred[0] / 4;
  s.mv_y = s.pred[1] / 4;
  if (input->RDOptimization == 0) {
    s.mv_x = iclip3(-range, range, s.mv_x);
    s.mv_y = iclip3(-range, range, s.mv_y);
  }
  s.mv_x = iclip3(range - 2047, 2047 - range, s.mv_x);
  s.mv_y = iclip3(lv[0] + range, lv[1] - range, s.mv_y);
  if (mode == 1)
    s.cost = umhex_integer_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred, &s.mv_x, &s.mv_y, range,
                                  INT_MAX, s.lambda[0]);
  else if (mode == 2)
    s.cost = smp_umhex_integer_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred, &s.mv_x, &s.mv_y,
                                      range, INT_MAX, s.lambda[0]);
  else
    s.cost = full_integer_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred[0], s.pred[1], &s.mv_x,
                                 &s.mv_y, range, INT_MAX, s.lambda[0]);
}

// Sub-sample refinement (steps 10 and 11), the vector in quarter samples. EPZS skips it for a reference
// above 0 whose integer cost is not below 3.5 times the stored cost of the block's column (epzs_row).
void refine_subpel(BlockSearchRecord &s, const int *epzs_row) {
  // The integer search ran with chroma for any non-zero ChromaMEEnable; from here on only the
  // value 2 keeps it. The flag is set before the early returns, so it also holds for the later
  // bi-predictive search.
  me_ctx.chroma_me_on = input->ChromaMEEnable == 2 ? 1 : 0;
  if (input->DisableSubpelME != 0)
    return;
  const int mode = input->SearchMode;
  // With a stored cost of 100, a cost of 349 is refined and 350 is not. The SearchMode test must
  // come first because epzs_row is null for the other engines.
  if (mode == 3 && s.ref != 0 && img->structure == FRAME &&
      !(3.5 * double(epzs_row[iclip3(0, img->luma_width / 4 - 1, s.px / 4)]) > double(s.cost)))
    return;
  // The integer cost is passed on only if subpel_cost_reuse_hp is set; otherwise INT_MAX sets no
  // useful bound.
  const int start = subpel_cost_reuse_hp ? s.cost : INT_MAX;
  // Only 8x8 and smaller blocks use the UMHex refinement; its larger blocks fall through to the
  // spiral search at the end.
  if (mode == 1 && s.bt >= 4)
    s.cost = umhex_subpel_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred, &s.mv_x, &s.mv_y, start,
                                 s.lambda[2]);
  else if (mode == 2 && s.bt == 1)
    s.cost = smp_umhex_subpel_search_large(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred, &s.mv_x, &s.mv_y,
                                           9, 9, start, s.lambda[2]);
  else if (mode == 2)
    s.cost = smp_umhex_subpel_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred, &s.mv_x, &s.mv_y, start,
                                     s.lambda[2]);
  else if (mode == 3 && input->EPZSSubPelME)
    s.cost = epzs_subpel_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred, &s.mv_x, &s.mv_y, 9, 9,
                                start, s.lambda);
  else
    s.cost = spiral_subpel_search(s.orig, s.ref, s.list, s.px, s.py, s.bt, s.pred[0], s.pred[1], &s.mv_x,
                                  &s.mv_y, 9, 9, start, s.lambda);
}

// The P-skip vector may replace a 16x16 result in the low-complexity mode (step 12).
void replace_by_pskip(MacroblockRecord *mb, BlockSearchRecord &s) {
  if (!(input->RDOptimization == 0 && s.bt == 1 &&
        (img->slice_type == P_SLICE || img->slice_type == SP_SLICE)))
    return;
  derive_pskip_mv(mb);
  // Half of 8192 is added before the shift, so the lambda discount is rounded to nearest: 20480
  // gives 3. The 64-bit arithmetic prevents overflow, and a tie keeps the searched vector.
  const int64_t skip_cost = int64_t(pskip_prediction_cost(mb)) - ((int64_t(s.lambda[2]) + 4096) >> 13);
  if (skip_cost < s.cost) {
    s.cost = int(skip_cost);
    // This slot, block type 0 of list 0 and reference 0, holds the skip vector, so derive_pskip_mv
    // has to run before it is read.
    s.mv_x = img->searched_mvs[0][0][0][0][0][0];
    s.mv_y = img->searched_mvs[0][0][0][0][0][1];
  }
}

// Iterative bi-predictive search of the 16x16 block (step 14) from the one-list result (quarter samples,
// EPZS with EPZSSubPelGrid: the same units).
void bipred_search(MacroblockRecord *mb, const BlockSearchRecord &s, int list_offset) {
  const int list = s.list, px = s.px, py = s.py;
  const int *me_lambda_fp = s.lambda;
  const short *pred = s.pred;
  const int mv_x = s.mv_x, mv_y = s.mv_y;
  const int search_mode = input->SearchMode, g = grid_shift();
  const bool epzs_quarter_grid = quelvo::epzs_quarter_grid();
  const int *lv = level_mv_limits[img->level_index];
  const int other = list ^ 1;
  // Each starting list has its own result array, so the searches begun from list 0 and list 1 do
  // not overwrite each other.
  short ******target = list == 0 ? img->bipred_mvs_b : img->bipred_mvs_a;
  short q[2];
  if (search_mode == 1) {
    // The marker is set before the predictor call and stays set through the search;
    // estimate_block_motion clears it for the next block.
    umhex_bipred_marker = 1;
    int unused_range = 0;
    umhex_set_mv_predictors(mb, q, enc_cur_picture->block_ref_idx[other], enc_cur_picture->block_mv[other], 0,
                            other, 0, 0, 16, 16, &unused_range);
  } else {
    predict_block_mv(mb, q, enc_cur_picture->block_ref_idx[other], enc_cur_picture->block_mv[other], 0, 0, 0,
                     16, 16);
  }
  const short p[2] = {pred[0], pred[1]};
  const int p_x = p[0], p_y = p[1];
  // v is the held vector of list, s the searched one of the other list (full samples, or EPZS grid
  // units).
  int v_x = epzs_quarter_grid ? mv_x : (mv_x + 2) >> 2, v_y = epzs_quarter_grid ? mv_y : (mv_y + 2) >> 2;
  int s_x = epzs_quarter_grid ? q[0] : (q[0] + 2) >> 2, s_y = epzs_quarter_grid ? q[1] : (q[1] + 2) >> 2;
  // The cost is carried from pass to pass, so each search receives the result of the one before.
  int bi_cost = INT_MAX;
  int fixed_list = list;
  const int refinements = imax(input->BiPredMERefinements, 0);
  // The searched vector's window stays inside the level's vector range, as in the single-list search
  // (r and the vector in EPZS grid units under EPZS).
  auto clip_start = [&](int *sx, int *sy, int r) {
    const int rs = r >> g;
    *sx = iclip3((rs - 2047) << g, (2047 - rs) << g, *sx);
    *sy = iclip3((lv[0] + rs) << g, (lv[1] - rs) << g, *sy);
  };
  // There is at least one pass, even with no refinements.
  for (int j = 0; j <= refinements; ++j) {
    // The window halves with each pass, for example 16, 8, 4. The cap of 30 keeps the shift below
    // the width of int, beyond which it would be undefined.
    const int jr = imin(j, 30);
    const int r =
        search_mode == 3 ? (input->BiPredMESearchRange << g) >> jr : input->BiPredMESearchRange >> jr;
    // Even iterations hold list at v (against p) and search the other list from s (against q); odd
    // ones hold the other list at s and search list from v.
    fixed_list = j % 2 == 0 ? list : other;
    const short *fp = j % 2 == 0 ? p : q, *sp = j % 2 == 0 ? q : p;
    // The pointers write each result back into s or v, so the next pass holds the vector just
    // found while it searches the other.
    int *srch_x = j % 2 == 0 ? &s_x : &v_x, *srch_y = j % 2 == 0 ? &s_y : &v_y;
    clip_start(srch_x, srch_y, r);
    const int held_x = j % 2 == 0 ? v_x : s_x, held_y = j % 2 == 0 ? v_y : s_y;
    switch (search_mode) {
    case 1:
      bi_cost = umhex_bipred_integer_search(s.orig, 0, fixed_list, px, py, 1, fp, sp, srch_x, srch_y, held_x,
                                            held_y, r, bi_cost, me_lambda_fp[0]);
      break;
    case 2:
      bi_cost = smp_umhex_bipred_integer_search(s.orig, 0, fixed_list, px, py, 1, p, p, srch_x, srch_y,
                                                held_x, held_y, r, bi_cost, me_lambda_fp[0]);
      break;
    case 3:
      bi_cost = epzs_bipred_integer_search(mb, s.orig, 0, fixed_list, list_offset,
                                           enc_cur_picture->block_ref_idx[fixed_list],
                                           enc_cur_picture->block_mv[fixed_list], px, py, 1, fp, sp, srch_x,
                                           srch_y, held_x, held_y, r, bi_cost, me_lambda_fp[0]);
      break;
    default:
      bi_cost = full_bipred_integer_search(s.orig, 0, fixed_list, px, py, 1, fp[0], fp[1], sp[0], sp[1],
                                           srch_x, srch_y, held_x, held_y, r, bi_cost, me_lambda_fp[0]);
      break;
    }
  }
  // Sub-sample refinement and the stored vectors use quarter samples.
  if (!epzs_quarter_grid)
    v_x *= 4, v_y *= 4, s_x *= 4, s_y *= 4;
  // The searched vector of the last iteration and the held one.
  int *srch_x = fixed_list == list ? &s_x : &v_x, *srch_y = fixed_list == list ? &s_y : &v_y;
  // fixed_list still names the list held in the last pass. After one pass that is list, so s was
  // searched and v held; after two passes the roles are reversed.
  int *held_x = fixed_list == list ? &v_x : &s_x, *held_y = fixed_list == list ? &v_y : &s_y;
  const short srch_p[2] = {short(fixed_list == list ? q[0] : p_x), short(fixed_list == list ? q[1] : p_y)};
  const short held_p[2] = {short(fixed_list == list ? p_x : q[0]), short(fixed_list == list ? p_y : q[1])};
  const bool epzs_sub = search_mode == 3 && input->EPZSSubPelMEBiPred;
  auto bipred_subpel = [&](int fl, const short *pp, int *mx, int *my, int hx, int hy, int start_cost) {
    return epzs_sub ? epzs_bipred_subpel_search(s.orig, 0, fl, px, py, 1, pp, mx, my, hx, hy, 9, 9,
                                                start_cost, me_lambda_fp)
                    : spiral_bipred_subpel_search(s.orig, 0, fl, px, py, 1, pp[0], pp[1], mx, my, hx, hy, 9,
                                                  9, start_cost, me_lambda_fp);
  };
  // The vector searched last is refined first, with the other one fixed.
  if (input->BiPredMESubPel && input->DisableSubpelME == 0) {
    const int start_cost = subpel_cost_reuse_hp ? bi_cost : INT_MAX;
    bi_cost = bipred_subpel(fixed_list, srch_p, srch_x, srch_y, *held_x, *held_y, start_cost);
  }
  // A setting of 2 also refines the held vector, this time against the partner refined just above.
  // Its start cost is reused only when both reuse flags are set.
  if (input->BiPredMESubPel == 2 && input->DisableSubpelME == 0) {
    const int start_cost = subpel_cost_reuse_hp && subpel_cost_reuse_qp ? bi_cost : INT_MAX;
    bi_cost = bipred_subpel(fixed_list ^ 1, held_p, held_x, held_y, *srch_x, *srch_y, start_cost);
  }
  // One vector pair covers the whole 16x16 block, so all sixteen 4x4 entries get it, under
  // reference 0 and block type 1. The held vector belongs to fixed_list and the searched one to
  // the opposite list.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      short *f = target[j][i][fixed_list][0][1];
      short *o = target[j][i][fixed_list ^ 1][0][1];
      f[0] = short(*held_x), f[1] = short(*held_y);
      o[0] = short(*srch_x), o[1] = short(*srch_y);
    }
}

} // namespace

// Searches one block in stages that depend on each other: predictor, integer search, conversion to
// quarter samples, refinement, then possible replacement by the skip vector. x and y are sample
// offsets inside the macroblock; the cost of the one-list result is returned.
int estimate_block_motion(MacroblockRecord *mb, int ref, int list, int x, int y, int blocktype,
                          int search_range, const int *me_lambda_fp) {
  const int search_mode = input->SearchMode;
  const int list_offset = img->MbaffFrameFlag && mb->mb_field_decoding_flag ? mb->list_offset : 0;
  // The EPZS stored-cost row of this list and block type, read by the refinement test.
  const int *epzs_row = search_mode == 3 ? epzs_distortion[list + list_offset][blocktype - 1] : nullptr;

  BlockSearchRecord s{};
  s.orig = me_orig_block;
  s.ref = ref;
  s.list = list;
  s.bt = blocktype;
  s.w = input->block_size_pels[blocktype][0];
  s.h = input->block_size_pels[blocktype][1];
  s.px = img->org_pel_x + x;
  s.py = img->org_pel_y + y;
  s.range = search_range;
  s.lambda = me_lambda_fp;
  // This points into the image's predictor table, so the prediction below is stored there directly
  // for this list, reference and block type.
  s.pred = img->mv_predictors[y / 4][x / 4][list][ref][blocktype];
  // Shifts from luma to chroma size: an 8x8 chroma macroblock gives 1 and 1, an 8x16 one gives 1
  // and 0.
  const int sx = img->MbWidthC < 16 ? 1 : 0, sy = img->MbHeightC < 16 ? 1 : 0;

  // The source block.
  // Rows of the block sizes copied with a fixed length.
  auto copy_rows = [&](auto width) {
    for (int j = 0; j < s.h; ++j)
      std::copy_n(&imgY_org[s.py + j][s.px], decltype(width)::value, &me_orig_block[j * s.w]);
  };
  if (s.w == 16)
    copy_rows(std::integral_constant<int, 16>{});
  else if (s.w == 8)
    copy_rows(std::integral_constant<int, 8>{});
  else
    for (int j = 0; j < s.h; ++j)
      std::copy_n(&imgY_org[s.py + j][s.px], s.w, &me_orig_block[j * s.w]);
  // Set anew for each block because refine_subpel may have switched it off for the previous one.
  me_ctx.chroma_me_on = input->ChromaMEEnable;
  if (me_ctx.chroma_me_on && img->MbWidthC != 0) {
    // An 8x8 luma block in 4:2:0 gives 4x4 chroma blocks, filling indices 256 to 271 and 512 to
    // 527.
    const int cw = s.w >> sx, ch = s.h >> sy, cx = s.px >> sx, cy = s.py >> sy;
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < ch; ++j)
        std::copy_n(&imgUV_org[c][cy + j][cx], cw, &me_orig_block[256 * (c + 1) + j * cw]);
  }
  if (search_mode == 1) {
    umhex_block_type = blocktype;
    umhex_bipred_marker = 0;
  } else if (search_mode == 2) {
    smp_umhex_block_setup(ref, list, y / 4, x / 4, blocktype, img->searched_mvs);
  }
  // The 8x8 Hadamard is limited to block types up to 4, as smaller blocks cannot hold an 8x8
  // transform.
  me_ctx.use_hadamard_8x8 = input->Transform8x8Mode && blocktype <= 4 ? 1 : 0;

  // The UMHex predictor also receives the address of s.range and may change it, so it must run
  // before integer_search reads the range.
  if (search_mode == 1)
    umhex_set_mv_predictors(mb, s.pred, enc_cur_picture->block_ref_idx[list], enc_cur_picture->block_mv[list],
                            ref, list, x / 4, y / 4, s.w, s.h, &s.range);
  else
    predict_block_mv(mb, s.pred, enc_cur_picture->block_ref_idx[list], enc_cur_picture->block_mv[list], ref,
                     x / 4, y / 4, s.w, s.h);
  integer_search(mb, s, list_offset);
  if (!epzs_quarter_grid()) {
    s.mv_x *= 4;
    s.mv_y *= 4;
  }
  refine_subpel(s, epzs_row);
  replace_by_pskip(mb, s);

  // Every 4x4 block covered gets the final vector, so an 8x16 block fills eight entries. This
  // comes after the skip test so that a winning skip vector is stored too.
  for (int j = 0; j < s.h / 4; ++j)
    for (int i = 0; i < s.w / 4; ++i) {
      short *v = img->searched_mvs[y / 4 + j][x / 4 + i][list][ref][blocktype];
      v[0] = short(s.mv_x);
      v[1] = short(s.mv_y);
    }

  // The bi-predictive search takes s as const and writes to its own arrays, so neither the stored
  // one-list vector nor the returned cost changes.
  if (img->slice_type == B_SLICE && input->BiPredMotionEstimation && blocktype == 1 && ref == 0)
    bipred_search(mb, s, list_offset);
  return s.cost;
}

// Searches one partition for each list and reference, recording the summed cost and copying the
// vectors to the picture arrays used for prediction.
void estimate_partition_motion(MacroblockRecord *mb, int blocktype, int partition, const int *me_lambda_fp) {
  const int bt = blocktype;
  // Types above 4 subdivide an 8x8 partition, so they share its origin and area while stepping by
  // their own size. A 4x4 type in partition 3 starts at (2, 2) and steps by 1 over a 2x2 area,
  // giving four searches.
  const int pt = imin(bt, 4);
  const int ox = partition_block_origin[pt][partition][0], oy = partition_block_origin[pt][partition][1];
  const int area_w = input->block_size_4x4[pt][0], area_h = input->block_size_4x4[pt][1];
  const int step_x = input->block_size_4x4[bt][0], step_y = input->block_size_4x4[bt][1];
  const int lists = img->slice_type == B_SLICE ? 2 : 1;
  // The search time is taken once per partition (every list, reference and block of it).
  const WallTime start = now();
  for (int list = 0; list < lists; ++list) {
    const int refs = list_size[list + mb->list_offset];
    for (int ref = 0; ref < refs; ++ref) {
      // With a SearchRange of 32 and RestrictSearchRange 0, a 16x16 block gets 32 for reference 0
      // and 16 for later ones, while smaller blocks get 16 and 8. Setting 1 halves only for later
      // references, and 2 never halves.
      int range;
      if (input->RestrictSearchRange == 2)
        range = input->SearchRange;
      else if (input->RestrictSearchRange == 1)
        range = input->SearchRange / (imin(ref, 1) + 1);
      else
        range = input->SearchRange / (imin(bt, 2) * (imin(ref, 1) + 1));
      int64_t sum = 0;
      for (int by = oy; by < oy + area_h; by += step_y)
        for (int bx = ox; bx < ox + area_w; bx += step_x)
          sum += estimate_block_motion(mb, ref, list, 4 * bx, 4 * by, bt, range, me_lambda_fp);
      // The sum is kept in 64 bits and capped here, because several large block costs could
      // overflow an int.
      partition_motion_cost[bt][list][ref][partition] = sum > INT_MAX ? INT_MAX : int(sum);
      // Later partitions read these entries as neighbours. Each reference overwrites the one
      // before, so the last one searched is left in place after the loop.
      for (int j = oy; j < oy + area_h; ++j)
        for (int i = ox; i < ox + area_w; ++i) {
          enc_cur_picture->block_ref_idx[list][img->blk4_y + j][img->blk4_x + i] = int8_t(ref);
          const short *v = img->searched_mvs[j][i][list][ref][bt];
          short *d = enc_cur_picture->block_mv[list][img->blk4_y + j][img->blk4_x + i];
          d[0] = v[0];
          d[1] = v[1];
        }
    }
  }
  const WallTime end = now();
  // Seconds and milliseconds are combined before use: from 5 s 990 ms to 6 s 15 ms gives 1000 + 15
  // - 990 = 25.
  const int64_t spent = (end.sec - start.sec) * 1000 + end.ms - start.ms;
  me_time_ms += spent;
  picture_me_time_ms += spent;
}

} // namespace quelvo
