// P-skip and direct (spatial and temporal) motion derivations.
#include "motion/skip_direct.h"

#include <climits>
#include <cstdio>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "control/errors.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "macroblock/prediction.h"
#include "motion/block_search.h"
#include "motion/distortion.h"
#include "motion/me_module.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "picture/weighted_prediction.h"
#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Infers motion that is not sent in the bitstream (P-skip and spatial or temporal direct) and
// prices the luma predictions that follow from it, along with bi-predicted partitions. The derive
// functions run first: they fill searched_mvs and, for direct mode, direct_block_refs and
// direct_block_dir, which the cost functions then read. A direct_block_dir of -1 bars a 4x4 block
// from direct mode, and direct8x8_cost turns it into INT_MAX for the block. Distortions are taken
// from mb_pred, so each cost function predicts before it takes differences.
int8_t ***direct_block_refs = nullptr;
int8_t **direct_block_dir = nullptr;

namespace {

struct Neighbour {
  int available;
  int field; // the neighbour macroblock is a field macroblock
  int x, y;  // absolute 4x4 position
};

// The position in the result may be used only when available is set. The field flag stays 0
// outside MBAFF frames, so callers can compare it without testing for MBAFF again.
Neighbour locate(MacroblockRecord *mb, int xn, int yn) {
  NeighbourPosition p;
  neighbour_block_luma(mb, xn, yn, &p);
  Neighbour n{p.available, 0, p.abs_x, p.abs_y};
  if (p.available && img->MbaffFrameFlag)
    n.field = img->mb_data[p.mb_address].mb_field_decoding_flag;
  return n;
}

inline void set_mv(short *v, int x, int y) {
  v[0] = short(x);
  v[1] = short(y);
}

// The co-located set of the macroblock: frame set, or the top / bottom field set of an MBAFF field
// macroblock by the parity of its address.
const ColocatedMotionSet &colocated_set(const MacroblockRecord *mb) {
  // A nonzero list_offset means a field macroblock of an MBAFF frame, whose set then follows the
  // address: 6 takes the top set and 7 the bottom set.
  if (mb->list_offset == 0)
    return cur_colocated->frame_set;
  return img->mb_addr % 2 == 0 ? cur_colocated->top_set : cur_colocated->bottom_set;
}

// Vectors are in quarter samples, so the horizontal limits mean -2048 to 2047.75 luma samples. The
// vertical limits depend on the level, and both ends are allowed.
inline bool outside_level(const short *v) {
  const int *lv = level_mv_limits[img->level_index];
  return v[0] < -8192 || v[0] > 8191 || v[1] < lv[2] || v[1] > lv[3];
}

// Picks the smaller reference index while treating a negative one as absent: (2, 1) gives 1, (-1,
// 3) gives 3, and (-1, -1) stays -1.
inline int min_positive(int x, int y) { return x >= 0 && y >= 0 ? imin(x, y) : imax(x, y); }

// All three entries change together, so a reader of either table sees the 4x4 block as unusable.
void mark_not_direct(int row, int col) {
  direct_block_refs[0][row][col] = direct_block_refs[1][row][col] = -1;
  direct_block_dir[row][col] = -1;
}

// For each 4x4 block, takes the vector of the co-located block, finds its reference picture in the
// current list 0 and splits the vector between the lists by the scale factor. The list 1 reference
// is index 0 in each case.
void temporal_direct(MacroblockRecord *mb) {
  const ColocatedMotionSet &co = colocated_set(mb);
  const int lo = mb->list_offset;
  // The match may only yield an index that exists in the list and is also active for the slice.
  const int n_l0 = imin(list_size[lo], img->num_ref_idx_l0_active);
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      // The co-located maps are addressed through org_pel and the direct tables through mb_pel.
      // Keep the two pairs apart when changing indices.
      const int cr = img->org_pel_y / 4 + j, cc = img->org_pel_x / 4 + i;
      const int row = img->mb_pel_y / 4 + j, col = img->mb_pel_x / 4 + i;
      short ***mvs = img->searched_mvs[j][i][0];
      short ***mvs1 = img->searched_mvs[j][i][1];
      int ref0 = 0;
      // List 0 motion of the co-located block is preferred. List 1 is looked at only when list 0
      // has no reference, and if that is missing too the block counts as intra.
      const int co_list = co.ref_idx[0][cr][cc] == -1 ? 1 : 0;
      if (co.ref_idx[co_list][cr][cc] == -1) { // intra co-located block
        set_mv(mvs[0][0], 0, 0);
        set_mv(mvs1[0][0], 0, 0);
        direct_block_refs[0][row][col] = direct_block_refs[1][row][col] = 0;
        direct_block_dir[row][col] = 2;
      } else {
        // References are matched by picture id because the co-located block's own index refers to
        // the lists of another picture.
        const int64_t id = co.ref_pic_id[co_list][cr][cc];
        int found = -1;
        for (int k = 0; k < n_l0; ++k)
          if (enc_cur_picture->list_pic_ids[0][lo][k] == id) {
            found = k;
            break;
          }
        // The reference is not reachable from the current list, so no direct vector exists. The
        // continue also skips the weight test, which needs a valid index.
        if (found < 0) {
          mark_not_direct(row, col);
          continue;
        }
        ref0 = found;
        const short *v = co.mv[co_list][cr][cc];
        const int s = img->direct_scale_factor[lo][found];
        short *m0 = mvs[found][0], *m1 = mvs1[0][0];
        // Here 9999 is a marker and not a factor: the vector is copied unscaled to list 0 and list
        // 1 gets zero.
        if (s == 9999) {
          set_mv(m0, v[0], v[1]);
          set_mv(m1, 0, 0);
        } else {
          // The factor is in units of 1/256, with 128 added for rounding. For s = 128 and v = (10,
          // -6), list 0 gets (5, -3) and list 1, scaled by s - 256 = -128, gets (-5, 3).
          set_mv(m0, (s * v[0] + 128) >> 8, (s * v[1] + 128) >> 8);
          set_mv(m1, ((s - 256) * v[0] + 128) >> 8, ((s - 256) * v[1] + 128) >> 8);
        }
        if (outside_level(m0) || outside_level(m1)) {
          mark_not_direct(row, col);
          continue;
        }
        direct_block_refs[0][row][col] = int8_t(found);
        direct_block_refs[1][row][col] = 0;
        direct_block_dir[row][col] = 2;
      }
      // Reached by intra co-located blocks with ref0 still 0 and by scaled ones with the matched
      // index. The pair test comes last because it may withdraw a block just accepted.
      if (direct_block_dir[row][col] == 2 && bipred_pair_out_of_range(mb, ref0, 0))
        mark_not_direct(row, col);
    }
  }
}

// Derives one reference and one predicted vector per list for the whole macroblock from its
// neighbours, then decides for each 4x4 block whether the vector is used or replaced by zero.
void spatial_direct(MacroblockRecord *mb) {
  const Neighbour a = locate(mb, -1, 0), b = locate(mb, 0, -1);
  // The above-right neighbour is replaced by the above-left one when it is unavailable.
  Neighbour c = locate(mb, 16, -1);
  if (!c.available)
    c = locate(mb, -1, -1);
  const int cur_field = mb->mb_field_decoding_flag;
  int ref[2];
  short pmv[2][2] = {{0, 0}, {0, 0}};
  for (int list = 0; list < 2; ++list) {
    int8_t **ri = enc_cur_picture->block_ref_idx[list];
    // Converts a neighbour's index to the units of the current macroblock, since a frame reference
    // counts as two fields. Field index 3 becomes 1 for a frame macroblock, and frame index 1
    // becomes 2 for a field macroblock. Negative indices pass through unchanged.
    auto nref = [&](const Neighbour &n) {
      if (!n.available)
        return -1;
      int r = ri[n.y][n.x];
      if (img->MbaffFrameFlag) {
        if (!cur_field && n.field)
          r = r < 0 ? r : r >> 1;
        else if (cur_field && !n.field && r >= 0)
          r *= 2;
      }
      return r;
    };
    ref[list] = min_positive(nref(a), min_positive(nref(b), nref(c)));
  }
  // With no reference in either list, the block becomes bi-predicted from index 0 of both lists,
  // and pmv keeps its initial zeros.
  if (ref[0] < 0 && ref[1] < 0) {
    ref[0] = ref[1] = 0;
  } else {
    for (int list = 0; list < 2; ++list)
      if (ref[list] >= 0)
        predict_block_mv(mb, pmv[list], enc_cur_picture->block_ref_idx[list], enc_cur_picture->block_mv[list],
                         ref[list], 0, 0, 16, 16);
  }

  const ColocatedMotionSet &co = colocated_set(mb);
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const int cr = img->org_pel_y / 4 + j, cc = img->org_pel_x / 4 + i;
      const int row = img->mb_pel_y / 4 + j, col = img->mb_pel_x / 4 + i;
      const short *used[2];
      for (int list = 0; list < 2; ++list) {
        // A list without a reference still gets a zero vector in slot 0, so that used[] points at
        // a written vector for the level test.
        if (ref[list] < 0) {
          set_mv(img->searched_mvs[j][i][list][0][0], 0, 0);
          direct_block_refs[list][row][col] = -1;
          used[list] = img->searched_mvs[j][i][list][0][0];
        } else if (ref[list] == 0 && co.moving_block_map[cr][cc] == 0) {
          // Reference 0 over a co-located block that moving_block_map reports as not moving takes
          // the zero vector instead of the prediction.
          set_mv(img->searched_mvs[j][i][list][0][0], 0, 0);
          direct_block_refs[list][row][col] = 0;
          used[list] = img->searched_mvs[j][i][list][0][0];
        } else {
          short *v = img->searched_mvs[j][i][list][ref[list]][0];
          set_mv(v, pmv[list][0], pmv[list][1]);
          direct_block_refs[list][row][col] = int8_t(ref[list]);
          used[list] = v;
        }
      }
      // In MBAFF frames one vector outside the level limits is enough to drop the block, even if
      // the other list is within them.
      if (img->MbaffFrameFlag && (outside_level(used[0]) || outside_level(used[1]))) {
        mark_not_direct(row, col);
        continue;
      }
      // Both indices cannot be negative here, because that case was turned into 0 and 0 before the
      // loop. One negative index selects the other list alone, so the weight pair is tested only
      // for true bi-prediction.
      const int r0 = direct_block_refs[0][row][col], r1 = direct_block_refs[1][row][col];
      if (r1 < 0)
        direct_block_dir[row][col] = 0;
      else if (r0 < 0)
        direct_block_dir[row][col] = 1;
      else if (bipred_pair_out_of_range(mb, r0, r1))
        mark_not_direct(row, col);
      else
        direct_block_dir[row][col] = 2;
    }
  }
}

// Differences source - prediction of the w x h luma block at (x, y) of the macroblock, row by row.
void luma_differences(int x, int y, int w, int h, int *d) {
  // The output is packed without a stride: a 4x4 block fills 16 entries and an 8x8 block 64, the
  // layout handed to the residual cost functions.
  for (int j = 0; j < h; ++j) {
    const imgpel *src = &imgY_org[img->org_pel_y + y + j][img->org_pel_x + x];
    const imgpel *pred = &img->mb_pred[0][y + j][x];
    for (int i = 0; i < w; ++i)
      *d++ = int(src[i]) - int(pred[i]);
  }
}

// Cost of a bi-predicted partition: Lagrangian vector bits of both lists against their predictors plus
// the residual distortion. mvs holds the vectors (list 0 at ref0, list 1 at ref1, block type bt);
// bipred_set < 0 predicts from searched_mvs, else from the iterative set (1 bipred_mvs_a, 0 bipred_mvs_b).
int bipred_cost(MacroblockRecord *mb, int bt, int partition, int ref0, int ref1, int lambda, short ******mvs,
                int bipred_set) {
  // Block types 5 to 7 take their origin and area from type 4 but step by their own size, so one
  // call prices all sub-blocks of the 8x8 partition.
  const int pt = imin(bt, 4);
  const int ox = partition_block_origin[pt][partition][0], oy = partition_block_origin[pt][partition][1];
  const int area_w = input->block_size_4x4[pt][0], area_h = input->block_size_4x4[pt][1];
  const int step_x = input->block_size_4x4[bt][0], step_y = input->block_size_4x4[bt][1];
  const int refs[2] = {ref0, ref1};
  int64_t bits = 0;
  for (int by = oy; by < oy + area_h; by += step_y)
    for (int bx = ox; bx < ox + area_w; bx += step_x)
      for (int list = 0; list < 2; ++list) {
        const short *v = mvs[by][bx][list][refs[list]][bt];
        const short *p = img->mv_predictors[by][bx][list][refs[list]][bt];
        bits += mv_diff_bits(v[0] - p[0]) + mv_diff_bits(v[1] - p[1]);
      }
  // The shift is applied once to the summed bits, so only the total is truncated. With lambda
  // 98304, which is 1.5, and 7 bits, 10.5 becomes 10.
  int64_t cost = (int64_t(lambda) * bits) >> 16;

  // The searched vectors are predicted as such, whatever iterative set an earlier trial left chosen.
  const short saved_mode = mb->bipred_me_mode;
  mb->bipred_me_mode = 0;
  for (int by = oy; by < oy + area_h; by += step_y)
    for (int bx = ox; bx < ox + area_w; bx += step_x) {
      if (bipred_set < 0)
        predict_luma_block(mb, 4 * bx, 4 * by, 4 * step_x, 4 * step_y, 2, bt, bt, ref0, ref1);
      else
        predict_luma_bi_direct(mb, 4 * bx, 4 * by, 4 * step_x, 4 * step_y, bt, bt, ref0, ref1, bipred_set);
    }
  mb->bipred_me_mode = saved_mode;
  int d[64];
  // Blocks smaller than 8x8 are measured with the 4x4 residual cost even when the 8x8 transform is
  // enabled.
  if (input->Transform8x8Mode == 0 || bt > 4) {
    for (int y = oy; y < oy + area_h; ++y)
      for (int x = ox; x < ox + area_w; ++x) {
        luma_differences(4 * x, 4 * y, 4, 4, d);
        cost += residual4x4_cost(d);
      }
  } else {
    for (int y = oy; y < oy + area_h; y += 2)
      for (int x = ox; x < ox + area_w; x += 2) {
        luma_differences(4 * x, 4 * y, 8, 8, d);
        cost += residual8x8_cost(d);
      }
  }
  return cost > INT_MAX ? INT_MAX : int(cost);
}

} // namespace

bool bipred_pair_out_of_range(const MacroblockRecord *mb, int ref0, int ref1) {
  // Only explicit weighting, idc 1, can produce a forbidden pair. Without a picture parameter set
  // no pair is rejected.
  if (current_pps == nullptr || current_pps->weighted_bipred_idc != 1)
    return false;
  const int lo = mb->list_offset;
  const int comps = active_sps != nullptr && active_sps->chroma_format_idc != 0 ? 3 : 1;
  for (int c = 0; c < comps; ++c) {
    // List 1 weights sit at lo + 1. A pair of 64 and 64 sums to 128 and is rejected, while 100 and
    // 27 sum to 127 and pass.
    const int s = bipred_weight[lo][ref0][ref1][c] + bipred_weight[lo + 1][ref0][ref1][c];
    if (s < -128 || s > 127)
      return true;
  }
  return false;
}

// The vector is zero unless both the left and the upper neighbour exist and neither has zero
// motion on reference 0. Otherwise it is the 16x16 prediction for reference 0.
void derive_pskip_mv(MacroblockRecord *mb) {
  int8_t **ri = enc_cur_picture->block_ref_idx[0];
  short ***mv = enc_cur_picture->block_mv[0];
  const Neighbour a = locate(mb, -1, 0), b = locate(mb, 0, -1);
  // In MBAFF frames the neighbour is first converted to the units of the current macroblock. The
  // halving truncates, so a vertical component of 1 or -1 from a frame neighbour counts as zero
  // for a field macroblock.
  auto zero_motion = [&](const Neighbour &n) {
    int r = ri[n.y][n.x];
    int my = mv[n.y][n.x][1];
    const int mx = mv[n.y][n.x][0];
    if (img->MbaffFrameFlag && n.field != mb->mb_field_decoding_flag) {
      if (mb->mb_field_decoding_flag) { // field macroblock, frame neighbour
        my /= 2;
        if (r >= 0)
          r *= 2;
      } else { // frame macroblock, field neighbour
        my *= 2;
        if (r >= 0)
          r >>= 1;
      }
    }
    return r == 0 && mx == 0 && my == 0;
  };
  short pred[2] = {0, 0};
  // Availability is tested first because zero_motion indexes the motion arrays with the
  // neighbour's position.
  if (a.available && b.available && !zero_motion(a) && !zero_motion(b))
    predict_block_mv(mb, pred, ri, mv, 0, 0, 0, 16, 16);
  // All sixteen 4x4 blocks get the vector, because the skip cost predicts them one at a time.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      set_mv(img->searched_mvs[j][i][0][0][0], pred[0], pred[1]);
}

void derive_direct_mvs(MacroblockRecord *mb) {
  if (img->direct_spatial_mv_pred_flag)
    spatial_direct(mb);
  else
    temporal_direct(mb);
}

int pskip_prediction_cost(MacroblockRecord *mb) {
  // Prediction runs in 4x4 steps in both cases. This flag only selects whether the differences are
  // priced per 4x4 block or gathered into diff8 and priced once per 8x8 block.
  const bool per_8x8 = input->RDOptimization == 0 && input->Transform8x8Mode != 0;
  int cost = 0;
  int diff8[64];
  for (int b = 0; b < 4; ++b) {
    const int x0 = 8 * (b % 2), y0 = 8 * (b / 2);
    for (int sub = 0; sub < 4; ++sub) {
      const int x = x0 + 4 * (sub % 2), y = y0 + 4 * (sub / 2);
      predict_luma_block(mb, x, y, 4, 4, 0, 0, 0, 0, 0);
      int diff[16];
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          const int d = int(imgY_org[img->org_pel_y + y + j][img->org_pel_x + x + i]) -
                        int(img->mb_pred[0][y + j][x + i]);
          diff[4 * j + i] = d;
          // Places the 4x4 block inside its 8x8 block. For b = 1 and sub = 3, x - x0 is 4 and y -
          // y0 is 4, so the first sample goes to index 36.
          diff8[8 * (y - y0 + j) + (x - x0 + i)] = d;
        }
      if (!per_8x8)
        cost += residual4x4_cost(diff);
    }
    if (per_8x8)
      cost += residual8x8_cost(diff8);
  }
  return cost;
}

// Returns the sum of the 4x4 costs and adds the 8x8 cost to *cost8x8, so the caller must
// initialise that total. A barred 4x4 block sets both to INT_MAX.
int direct8x8_cost(MacroblockRecord *mb, int block8x8, int *cost8x8) {
  const int x0 = (block8x8 % 2) * 8, y0 = (block8x8 / 2) * 8;
  int d[64];
  int sum = 0;
  for (int k = 0; k < 4; ++k) {
    const int x = x0 + (k % 2) * 4, y = y0 + (k / 2) * 4;
    const int row = img->mb_pel_y / 4 + y / 4, col = img->mb_pel_x / 4 + x / 4;
    const int dir = direct_block_dir[row][col];
    if (dir < 0) {
      *cost8x8 = INT_MAX;
      return INT_MAX;
    }
    predict_luma_block(mb, x, y, 4, 4, dir, 0, 0, direct_block_refs[0][row][col],
                       direct_block_refs[1][row][col]);
    luma_differences(x, y, 4, 4, d);
    sum += residual4x4_cost(d);
  }
  if (input->RDOptimization == 0 && input->Transform8x8Mode != 0) {
    // Needs all four 4x4 predictions in mb_pred, so it must stay after the loop.
    luma_differences(x0, y0, 8, 8, d);
    *cost8x8 += residual8x8_cost(d);
  }
  return sum;
}

int direct_mb_cost(MacroblockRecord *mb, int bslice) {
  int cost8x8 = 0;
  int64_t sum = 0;
  for (int b = 0; b < 4; ++b) {
    sum += direct8x8_cost(mb, b, &cost8x8);
    // Leaving at once matters: adding the next block's 8x8 cost to INT_MAX would overflow.
    if (cost8x8 == INT_MAX)
      return INT_MAX;
  }
  const int cost4x4 = sum > INT_MAX ? INT_MAX : int(sum);
  switch (input->Transform8x8Mode) {
  case 0:
    return cost4x4;
  case 2:
    return cost8x8;
  default: {
    // If any partition shape below 8x8 is disabled for the slice type, the 8x8 cost is returned
    // even when the 4x4 cost is lower.
    const bool small_off =
        bslice ? !input->BSliceSearch8x4 || !input->BSliceSearch4x8 || !input->BSliceSearch4x4
               : !input->PSliceSearch8x4 || !input->PSliceSearch4x8 || !input->PSliceSearch4x4;
    return cost8x8 < cost4x4 || small_off ? cost8x8 : cost4x4;
  }
  }
}

int bipred_searched_partition_cost(MacroblockRecord *mb, int blocktype, int partition, int ref0, int ref1,
                                   int lambda) {
  return bipred_cost(mb, blocktype, partition, ref0, ref1, lambda, img->searched_mvs, -1);
}

// Set 0 is the first iterative variant (bipred_me_mode 1, bipred_mvs_a), set 1 the second
// (bipred_me_mode 2, bipred_mvs_b): the vectors costed here are the ones stored and coded for it.
int bipred_partition_cost(MacroblockRecord *mb, int blocktype, int partition, int ref0, int ref1, int lambda,
                          int set) {
  // The selector is the reverse of set: set 0 passes 1 and set 1 passes 0. Vector array and
  // selector must change together, or the bits and the prediction would describe different
  // vectors.
  return set == 0 ? bipred_cost(mb, blocktype, partition, ref0, ref1, lambda, img->bipred_mvs_a, 1)
                  : bipred_cost(mb, blocktype, partition, ref0, ref1, lambda, img->bipred_mvs_b, 0);
}

} // namespace quelvo
