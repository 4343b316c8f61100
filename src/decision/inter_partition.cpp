// Inter partitions: the motion setters of the drivers, the P8x8 sub-macroblock decision and the
// coding of its result.
#include "decision/inter_partition.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "bitstream/vlc.h"
#include "cabac/cabac_writers.h"
#include "configfile.h"
#include "decision/mode_decision.h"
#include "decision/rd_cost.h"
#include "decision/rd_work.h"
#include "decision/sim_decoders.h"
#include "global.h"
#include "kernels/kernels.h"
#include "macroblock/macroblock.h"
#include "macroblock/residual.h"
#include "motion/block_search.h"
#include "motion/distortion.h"
#include "motion/me_module.h"
#include "motion/skip_direct.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "picture/weighted_prediction.h"
#include "ratecontrol/rc_common.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Chooses a sub-mode for each 8x8 block of a P8x8 macroblock and later writes the chosen result
// into the picture. The run makes up to two passes, one per transform size; each pass takes blocks
// 0 to 3 in order, searches motion, prices the sub-modes and keeps the winner's samples,
// coefficients and motion in the globals of this namespace. Applying the result copies one pass
// back, so the run has to come first, and luma_transform_size_8x8_flag must name the wanted pass
// by then. The motion setters here also serve the other macroblock modes.
P8x8Result p8x8_tr8x8;
P8x8Result p8x8_tr4x4;
// Running totals of the pass in progress, zeroed when a pass starts. The 4x4-transform pass runs
// last, so afterwards they describe that pass, unless Transform8x8Mode is 2 and it did not run.
int p8x8_cbp = 0;
int64_t p8x8_cbp_blk = 0;
int p8x8_coef_cost = 0;
// Copies of the totals taken right after the 8x8-transform pass, before the 4x4 pass zeroes the
// running ones.
int p8x8_cbp_tr8x8 = 0;
int64_t p8x8_cbp_blk_tr8x8 = 0;
int p8x8_coef_cost_tr8x8 = 0;

namespace {

bool is_b_slice() { return img->slice_type == B_SLICE; }
bool joint_444() { return img->proc_chroma_format == 3 && input->SeparateColourPlane == 0; }
// The last term tests the map pointer itself, so code guarded by this function may index
// sp_level_map.
bool sp_maps_in_use() {
  return img->slice_type == SP_SLICE && !si_frame_indicator && !sp_switching_indicator && sp_level_map;
}
// INT_MAX stands for "no usable candidate" in the motion costs, so sums are formed in 64 bits and
// clamped instead of wrapping to a negative cost that would win. Adding a negative number to
// INT_MAX does lower it, so callers have to test for the marker before subtracting.
inline int saturated_add(int a, int b) {
  const int64_t s = int64_t(a) + int64_t(b);
  return s > INT_MAX ? INT_MAX : (s < INT_MIN ? INT_MIN : int(s));
}
// Mask of the four 4x4 blocks of an 8x8 block, with one bit per 4x4 block and four bits per row.
// Block 0 gives 0x33 (bits 0, 1, 4, 5), block 1 shifts by 2 to 0xCC, block 2 by 8 to 0x3300 and
// block 3 by 10 to 0xCC00.
inline uint64_t bits_of_8x8(int b8) { return uint64_t(0x33) << (2 * (2 * b8 - b8 % 2)); }

// Looks up which data partition carries a kind of syntax element under the configured
// PartitionMode.
DataPartitionRecord *partition_of(int kind) {
  return &img->currentSlice->partArr[partition_map_by_mode[input->PartitionMode][kind]];
}

// Reference of list l for the 8x8 block b of mode, -1 where the block does not use the list.
int block_reference(int mode, int b, int l, int bx, int by) {
  const MacroblockRecord *mb = &img->mb_data[img->mb_addr];
  const int pdir = mb->b8pdir[b];
  // Intra blocks carry direction -1 and so have no reference in either list.
  if (pdir < 0)
    return -1;
  // A block without coded motion: outside B slices it is reference 0 of list 0; in B slices the
  // reference comes from the direct table, which is indexed by picture position. That is why bx
  // and by are absolute 4x4 coordinates.
  if (mode == 0 || (mode == P8x8 && mb->b8mode[b] == 0)) {
    if (!is_b_slice())
      return l == 0 ? 0 : -1;
    return direct_block_refs ? direct_block_refs[l][by][bx] : -1;
  }
  // The refined bi-predictive vector sets exist for reference 0 of both lists, so the searched
  // references of mode 1 do not apply.
  if (mode == 1 && mb->bipred_me_mode != 0 && pdir == 2)
    return 0;
  const int row = mode == P8x8 ? P8x8 : mode;
  if (l == 0)
    return (pdir == 0 || pdir == 2) ? mode_ref_l0[row][b] : -1;
  return (pdir == 1 || pdir == 2) ? mode_ref_l1[row][b] : -1;
}

// Writes the references, identifiers and vectors of the 4x4 blocks [x0, x1) x [y0, y1) (inside the
// macroblock) into the current picture. A direct block (mode 0 in B slices) takes the direct arrays; the
// refined bi-predictive sets of mode 1 use reference 0.
void write_region_motion(int x0, int y0, int x1, int y1, int mode, int pdir, int ref_l0, int ref_l1,
                         short bipred_variant) {
  StorablePictureRecord *pic = enc_cur_picture;
  const MacroblockRecord *mb = &img->mb_data[img->mb_addr];
  const bool bslice = is_b_slice();
  for (int j = y0; j < y1; ++j)
    for (int i = x0; i < x1; ++i) {
      // The picture arrays are indexed by absolute 4x4 position, while the search arrays below use
      // i and j inside the macroblock.
      const int ax = img->blk4_x + i, ay = img->blk4_y + j;
      int dir = pdir, refs[2] = {ref_l0, ref_l1};
      // Direction and references are read anew for each 4x4 block here, so the values passed by
      // the caller have no effect on direct blocks of B slices.
      if (bslice && mode == 0) {
        dir = direct_block_dir[ay][ax];
        refs[0] = direct_block_refs[0][ay][ax];
        refs[1] = direct_block_refs[1][ay][ax];
      }
      for (int l = 0; l < 2; ++l) {
        // List 1 counts as used in B slices only, whatever the direction says.
        const bool uses =
            dir >= 0 && (l == 0 ? (dir == 0 || dir == 2) : (dir == 1 || dir == 2)) && (l == 0 || bslice);
        short *mv = pic->block_mv[l][ay][ax];
        // An unused list is overwritten with -1 and zero vectors, because the picture may still
        // hold the motion of an earlier trial at this position.
        if (!uses || refs[l] < 0) {
          pic->block_ref_idx[l][ay][ax] = -1;
          pic->block_ref_pic_ids[l][ay][ax] = -1;
          mv[0] = mv[1] = 0;
          continue;
        }
        const short *src;
        int ref = refs[l];
        // The variant matters only when both lists are used: 1 selects set a, and other non-zero
        // values set b. With one list, mode 1 reads the ordinary search result.
        if (mode == 1 && bipred_variant != 0 && dir == 2) {
          ref = 0;
          src = (bipred_variant == 1 ? img->bipred_mvs_a : img->bipred_mvs_b)[j][i][l][0][1];
        } else {
          src = img->searched_mvs[j][i][l][ref][mode];
        }
        pic->block_ref_idx[l][ay][ax] = int8_t(ref);
        pic->block_ref_pic_ids[l][ay][ax] = pic->list_pic_ids[0][mb->list_offset + l][ref];
        mv[0] = src[0];
        mv[1] = src[1];
      }
    }
}

// Region of partition (or 8x8 block) `block` of mode in 4x4 units.
void partition_region(int mode, int block, int *x0, int *y0, int *x1, int *y1) {
  // Sub-modes 4 to 7 and P8x8 share table row 4, so for them `block` counts 8x8 blocks; the split
  // inside the 8x8 block does not matter here. Mode 0 becomes row 1 and covers the whole
  // macroblock.
  const int size = (mode >= 4) ? 4 : mode;
  const int pt = size == 0 ? 1 : size;
  *x0 = partition_block_origin[pt][block][0];
  *y0 = partition_block_origin[pt][block][1];
  *x1 = *x0 + input->block_size_4x4[pt][0];
  *y1 = *y0 + input->block_size_4x4[pt][1];
}

// One saved P8x8 motion: per 4x4 block of the macroblock the chosen sub-mode's search vectors and
// predictors of the lists its direction uses.
struct P8x8MotionEntry {
  short mode;
  signed char ref[2]; // -1 for a list the block does not use
  // Vectors and predictors are filled only for a list whose ref is not negative; otherwise they
  // keep whatever an earlier save left.
  short mv[2][2];
  short pred[2][2];
};
// Slot 0 holds the motion of the 8x8-transform pass, slot 1 that of the 4x4-transform pass. Both
// are needed because the passes share the same entries of searched_mvs.
P8x8MotionEntry p8x8_mv_copy[2][4][4];

// Copies the vectors of block b's winning sub-mode out of the search arrays. It has to run before
// another search writes the same reference and mode entry. For b = 3 the loops cover rows 2 to 3
// and columns 2 to 3.
void save_block_motion(P8x8MotionEntry (*copy)[4], int b, const P8x8Result &r) {
  const int mode = r.sub_mode[b], pdir = r.sub_pdir[b];
  for (int j = 2 * (b / 2); j < 2 * (b / 2) + 2; ++j)
    for (int i = 2 * (b % 2); i < 2 * (b % 2) + 2; ++i) {
      P8x8MotionEntry &e = copy[j][i];
      e.mode = short(mode);
      for (int l = 0; l < 2; ++l) {
        // A direct block stores -1 for both lists, so restore_motion skips it; its motion comes
        // from the direct arrays and not from the search arrays.
        const bool uses = mode != 0 && (l == 0 ? (pdir == 0 || pdir == 2) : (pdir == 1 || pdir == 2));
        const int ref = l == 0 ? r.sub_ref_l0[b] : r.sub_ref_l1[b];
        e.ref[l] = static_cast<signed char>(uses && ref >= 0 ? ref : -1);
        if (e.ref[l] < 0)
          continue;
        for (int c = 0; c < 2; ++c) {
          e.mv[l][c] = img->searched_mvs[j][i][l][ref][mode][c];
          e.pred[l][c] = img->mv_predictors[j][i][l][ref][mode][c];
        }
      }
    }
}

// Puts saved vectors back under the reference and mode they were saved from, leaving the other
// entries alone. The picture's motion is not touched, so the caller has to write that separately.
void restore_motion(P8x8MotionEntry (*copy)[4]) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const P8x8MotionEntry &e = copy[j][i];
      for (int l = 0; l < 2; ++l) {
        if (e.ref[l] < 0)
          continue;
        for (int c = 0; c < 2; ++c) {
          img->searched_mvs[j][i][l][e.ref[l]][e.mode][c] = e.mv[l][c];
          img->mv_predictors[j][i][l][e.ref[l]][e.mode][c] = e.pred[l][c];
        }
      }
    }
}

// Adaptive-rounding accumulators of the winning sub-mode of each 8x8 block.
int arnd_block_luma[16][16];
// Sized for chroma as large as luma, as in 4:4:4; smaller formats use the top-left part.
int arnd_block_chroma[2][16][16];

// Copies the w x h area at (x, y) between two accumulator arrays.
void copy_area(int **src, int (*dst)[16], int x, int y, int w, int h) {
  for (int j = y; j < y + h; ++j)
    std::memcpy(&dst[j][x], &src[j][x], size_t(w) * sizeof(int));
}
void put_area(int (*src)[16], int **dst, int x, int y, int w, int h) {
  for (int j = y; j < y + h; ++j)
    std::memcpy(&dst[j][x], &src[j][x], size_t(w) * sizeof(int));
}

// Tells whether chroma accumulators are kept along with luma. Joint 4:4:4 keeps them regardless of
// AdaptRndChroma, while 4:2:0 and 4:2:2 need that option.
bool chroma_rounding() {
  return joint_444() || ((input->YUVFormat == 1 || input->YUVFormat == 2) && input->AdaptRndChroma);
}

// Takes the accumulators from index 0, where the trial just coded left them, so it must run before
// the next trial of the block. With 8x8 chroma, wc and hc are 4 and block 3 is copied from
// position (4, 4).
void keep_block_rounding(int b, int t) {
  const int x = 8 * (b % 2), y = 8 * (b / 2);
  copy_area(t ? img->round_adj8x8[0] : img->round_adj4x4[0], arnd_block_luma, x, y, 8, 8);
  if (chroma_rounding()) {
    const int wc = img->MbWidthC / 2, hc = img->MbHeightC / 2;
    for (int uv = 0; uv < 2; ++uv)
      copy_area(t ? img->round_adj8x8_cr[uv][0] : img->round_adj4x4_cr[uv][0], arnd_block_chroma[uv],
                wc * (b % 2), hc * (b / 2), wc, hc);
  }
}

// Writes the kept accumulators of the winner to the arrays that match the transform size. It runs
// once per block after all sub-modes, since index 0 then reflects the last trial, which may have
// lost.
void put_block_rounding(int b, int t) {
  const int x = 8 * (b % 2), y = 8 * (b / 2);
  put_area(arnd_block_luma, t ? img->round_adj8x8[2] : img->round_adj4x4[3], x, y, 8, 8);
  if (chroma_rounding()) {
    const int wc = img->MbWidthC / 2, hc = img->MbHeightC / 2;
    for (int uv = 0; uv < 2; ++uv)
      put_area(arnd_block_chroma[uv], t ? img->round_adj8x8_cr[uv][0] : img->round_adj4x4_cr[uv][2],
               wc * (b % 2), hc * (b / 2), wc, hc);
  }
}

// The 8x8 block b of a 16x16 sample array and of the current picture.
void copy_block_from_plane(imgpel **plane, int b, imgpel (*dst)[16]) {
  const int x = 8 * (b % 2), y = 8 * (b / 2);
  for (int j = y; j < y + 8; ++j)
    std::memcpy(&dst[j][x], &plane[img->mb_pel_y + j][img->mb_pel_x + x], 8 * sizeof(imgpel));
}
void copy_block_to_plane(imgpel (*src)[16], int b, imgpel **plane) {
  const int x = 8 * (b % 2), y = 8 * (b / 2);
  for (int j = y; j < y + 8; ++j)
    std::memcpy(&plane[img->mb_pel_y + j][img->mb_pel_x + x], &src[j][x], 8 * sizeof(imgpel));
}
void copy_block_samples(const imgpel (*src)[16], int b, imgpel (*dst)[16]) {
  const int x = 8 * (b % 2), y = 8 * (b / 2);
  for (int j = y; j < y + 8; ++j)
    std::memcpy(&dst[j][x], &src[j][x], 8 * sizeof(imgpel));
}

// Keeps the winning trial of block b in the record and the coefficient stores.
void keep_block_trial(P8x8Result *r, int ****stores[3], int b) {
  // Coefficients of plane p and block b lie at cofAC[4 * p + b], so block 2 of the second plane is
  // entry 6. Outside joint 4:4:4 only the luma entries are copied.
  const int planes = joint_444() ? 3 : 1;
  for (int p = 0; p < planes; ++p)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 2; ++l)
        std::memcpy(stores[p][b][k][l], img->cofAC[4 * p + b][k][l], 65 * sizeof(int));
  // A trial reconstructs directly into the current picture, so the samples must be copied out
  // before the next sub-mode overwrites them.
  copy_block_from_plane(enc_cur_picture->luma_plane, b, r->rec_y);
  copy_block_samples(img->mb_pred[0], b, r->pred_y);
  if (sp_maps_in_use()) {
    const int x = 8 * (b % 2), y = 8 * (b / 2);
    for (int j = y; j < y + 8; ++j)
      std::memcpy(&r->sp_level[j][x], &sp_level_map[img->mb_pel_y + j][img->mb_pel_x + x], 8 * sizeof(int));
  }
  if (joint_444()) {
    copy_block_from_plane(enc_cur_picture->chroma_planes[0], b, r->rec_cb);
    copy_block_from_plane(enc_cur_picture->chroma_planes[1], b, r->rec_cr);
    copy_block_samples(img->mb_pred[1], b, r->pred_cb);
    copy_block_samples(img->mb_pred[2], b, r->pred_cr);
  }
}

// Squared differences of the 8x8 block b between a source plane and a reconstructed plane.
int64_t block_sse(imgpel **src, imgpel **rec, int b) {
  // Source and reconstruction have separate macroblock origins, org_pel and mb_pel, which must not
  // be swapped. The row pointers are advanced to the block and the column is passed as an offset.
  const int x = 8 * (b % 2), y = 8 * (b / 2);
  return active_kernels->sse_rows(src + img->org_pel_y + y, img->org_pel_x + x, rec + img->mb_pel_y + y,
                                  img->mb_pel_x + x, 8, 8);
}

// Codes the luma residual of block b with sub-mode s and its direction and references; returns the
// coefficient cost (with the further planes in 4:4:4) and leaves the pattern bits in cbp / cbp_blk.
int code_block_residual(MacroblockRecord *mb, int b, int s, int pdir, int ref_l0, int ref_l1, int *cbp,
                        uint64_t *cbp_blk) {
  // The list that the direction does not use gets mode 0; with direction 2 both lists get s.
  const int m0 = (pdir == 0 || pdir == 2) ? s : 0;
  const int m1 = (pdir == 1 || pdir == 2) ? s : 0;
  int cost = code_luma_residual_8x8(mb, cbp, cbp_blk, b, pdir, m0, m1, ref_l0, ref_l1);
  // The costs of the other two planes are read after the luma call, which leaves them in
  // plane_coeff_cost.
  if (joint_444())
    cost += plane_coeff_cost[1] + plane_coeff_cost[2];
  return cost;
}

} // namespace

// Works in two steps whose order matters: first the mode and direction of the four 8x8 blocks,
// then the references, which block_reference derives from those fields. Vectors are not written
// here; the partition setters do that.
void SetModesAndRefframeForBlocks(MacroblockRecord *mb, int mode) {
  mb->mb_type = mode;
  mb->bipred_me_mode = static_cast<int16_t>(mode == 1 ? img->bipred_variant[1] : 0);
  const int bx0 = img->blk4_x, by0 = img->blk4_y;
  for (int b = 0; b < 4; ++b) {
    switch (mode) {
    case 0:
      mb->b8mode[b] = 0;
      // Each 8x8 block takes the direction of its top-left 4x4 block. Outside B slices, or without
      // a direct table, it is 0, prediction from list 0.
      mb->b8pdir[b] =
          is_b_slice() && direct_block_dir ? direct_block_dir[by0 + 2 * (b >> 1)][bx0 + 2 * (b & 1)] : 0;
      break;
    case 1:
    case 2:
    case 3:
      mb->b8mode[b] = mode;
      mb->b8pdir[b] = mode_pdir[mode][b];
      break;
    case P8x8:
      // Relies on the tables filled by run_p8x8_decision. When both passes ran, they hold the
      // choice of the 4x4-transform pass, and apply_p8x8_partition_result replaces it if the 8x8
      // transform is used.
      mb->b8mode[b] = p8x8_sub_modes[b];
      mb->b8pdir[b] = mode_pdir[P8x8][b];
      break;
    case I4MB:
      mb->b8mode[b] = IBLOCK;
      mb->b8pdir[b] = -1;
      break;
    case I16MB:
      // The mode value 0 is shared with skip and direct blocks; the direction -1 is what tells
      // this case apart.
      mb->b8mode[b] = 0;
      mb->b8pdir[b] = -1;
      break;
    case I8MB:
      mb->b8mode[b] = I8MB;
      mb->b8pdir[b] = -1;
      // Intra 8x8 forces the flag on and IPCM forces it off; the other modes leave the caller's
      // transform choice standing.
      mb->luma_transform_size_8x8_flag = 1;
      break;
    case IPCM:
      mb->b8mode[b] = IPCM;
      mb->b8pdir[b] = -1;
      mb->luma_transform_size_8x8_flag = 0;
      break;
    default:
      std::printf("Unsupported mode in SetModesAndRefframeForBlocks!\n");
      std::fflush(stdout);
      std::exit(1);
    }
  }

  // References and their identifiers of the 16 4x4 blocks: one per 8x8 block, except for direct
  // blocks of B slices, whose 4x4 blocks have references of their own.
  StorablePictureRecord *pic = enc_cur_picture;
  const bool intra = mode == I4MB || mode == I16MB || mode == I8MB || mode == IPCM;
  const bool b_slice = is_b_slice();
  for (int b = 0; b < 4; ++b) {
    const int bx = bx0 + 2 * (b & 1), by = by0 + 2 * (b >> 1);
    const bool per_4x4 = !intra && b_slice && (mode == 0 || (mode == P8x8 && mb->b8mode[b] == 0));
    for (int l = 0; l < 2; ++l) {
      int8_t **ref_idx = pic->block_ref_idx[l];
      int64_t **pic_ids = pic->block_ref_pic_ids[l];
      const int64_t *ids = pic->list_pic_ids[0][mb->list_offset + l];
      // With per_4x4 set, this 0 is a filler that is not used, because the inner loop looks up
      // each 4x4 block itself.
      const int ref8 = intra ? -1 : (per_4x4 ? 0 : block_reference(mode, b, l, bx, by));
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
          const int ref = per_4x4 ? block_reference(mode, b, l, bx + i, by + j) : ref8;
          ref_idx[by + j][bx + i] = static_cast<int8_t>(ref);
          pic_ids[by + j][bx + i] = ref < 0 ? -1 : ids[ref];
        }
    }
  }
}

void set_block_refs_and_mvs(MacroblockRecord *, int block, int mode, int pdir, int ref_l0, int ref_l1) {
  int x0, y0, x1, y1;
  // A direct sub-block (mode 0 of an 8x8 block) covers its 8x8 block only, not the macroblock.
  partition_region(mode == 0 ? 4 : mode, block, &x0, &y0, &x1, &y1);
  write_region_motion(x0, y0, x1, y1, mode, pdir, ref_l0, ref_l1,
                      mode == 1 ? img->mb_data[img->mb_addr].bipred_me_mode : 0);
}

// Unlike set_block_refs_and_mvs, it passes mode 0 on unchanged, so a skip or direct call covers
// the whole macroblock. The bi-predictive variant comes from the caller and not from the
// macroblock record.
void copy_partition_motion_to_picture(int mode, int pdir, int partition, short bipred_variant, int ref_l0,
                                      int ref_l1, short) {
  int x0, y0, x1, y1;
  partition_region(mode, partition, &x0, &y0, &x1, &y1);
  write_region_motion(x0, y0, x1, y1, mode, pdir, ref_l0, ref_l1, bipred_variant);
}

// Codes one 8x8 block with one sub-mode and returns distortion + lambda * rate. The trial leaves
// its reconstruction, coefficients and entropy coder state behind, so the caller has to save what
// it wants and restore the state. For unusable motion it returns 1e20 before coding anything, and
// coef_cost and coded_bits keep the caller's values.
double rd_cost_p8x8_partition(MacroblockRecord *mb, int *coef_cost, int64_t *coded_bits, double lambda,
                              int block, int sub_mode, short pdir, short ref_l0, short ref_l1, double bound) {
  // Sub-macroblock partitions do not use the refined bi-predictive sets; a value left from a mode
  // 1 trial would redirect the motion lookup.
  mb->bipred_me_mode = 0;
  const bool bslice = is_b_slice();
  const int bx = img->blk4_x + 2 * (block % 2), by = img->blk4_y + 2 * (block / 2);
  int cbp = 0;
  uint64_t blk = 0;
  int dir = pdir;
  if (bslice && sub_mode == 0) {
    dir = direct_block_dir[by][bx];
    if (dir < 0)
      return 1e20;
    // A direct block may not use list 0, in which case its reference is -1; the residual coder is
    // given 0 instead.
    const int r0 = direct_block_refs[0][by][bx] < 0 ? 0 : direct_block_refs[0][by][bx];
    *coef_cost = code_block_residual(mb, block, 0, dir, r0, direct_block_refs[1][by][bx], &cbp, &blk);
  } else {
    if (pdir == 2 && bipred_pair_out_of_range(mb, ref_l0, ref_l1))
      return 1e20;
    *coef_cost = code_block_residual(mb, block, sub_mode, pdir, ref_l0, ref_l1, &cbp, &blk);
  }
  *coded_bits = int64_t(blk);

  int64_t distortion;
  if (input->RDOptimization == 3 && !bslice) {
    // The error-robust decision: the mean luma error over the simulated decoders.
    distortion = simdec_block_distortion_8x8(block, sub_mode, ref_l0);
  } else {
    // The measure is squared error on luma; joint 4:4:4 adds the other two planes because they are
    // coded with the same partition.
    distortion = block_sse(imgY_org, enc_cur_picture->luma_plane, block);
    if (joint_444()) {
      distortion += block_sse(imgUV_org[0], enc_cur_picture->chroma_planes[0], block);
      distortion += block_sse(imgUV_org[1], enc_cur_picture->chroma_planes[1], block);
    }
  }

  // The CAVLC writers keep coefficient counts that later trials read: their rate is always written.
  if (input->SymbolMode == 1 && double(distortion) >= bound)
    return double(distortion);

  // Rate: sub_mb_type, references and vector differences, the CBP bit (CABAC) and the coefficients.
  int rate = 0;
  const int code = sub_mb_type_code_value(sub_mode, dir);
  if (input->SymbolMode == 1) {
    SyntaxElementRecord se{};
    se.element_kind = 2;
    se.first_value = code;
    syntax_writer_table.sub_type(&se, partition_of(2));
    rate += se.bit_length;
  } else {
    rate += ue_code_length(code);
  }
  // A direct block in a B slice sends no references or vector differences; the decoder derives
  // them.
  if (!(bslice && sub_mode == 0)) {
    const int x0 = 2 * (block % 2), y0 = 2 * (block / 2);
    const bool l0 = pdir == 0 || pdir == 2, l1 = bslice && (pdir == 1 || pdir == 2);
    // A reference index is counted only when the list has more than one entry, since a single
    // entry leaves nothing to signal.
    if (l0 && list_size[mb->list_offset] > 1)
      rate += put_ref_idx(mb, 0, x0, y0, 1, ref_l0);
    if (l1 && list_size[mb->list_offset + 1] > 1)
      rate += put_ref_idx(mb, 0, x0, y0, 0, ref_l1);
    if (l0)
      rate += put_partition_mvds(mb, x0, y0, x0 + 2, y0 + 2, ref_l0, 0, sub_mode);
    if (l1)
      rate += put_partition_mvds(mb, x0, y0, x0 + 2, y0 + 2, ref_l1, 1, sub_mode);
  }
  // Besides this block's own bit, the call gets p8x8_cbp, which holds the bits of the blocks
  // already decided in this pass. The blocks must therefore be decided in order.
  if (input->SymbolMode == 1)
    rate += cabac_write_cbp_luma_bit(mb, block, (cbp >> block) & 1, p8x8_cbp, partition_of(6));
  if (*coef_cost != 0)
    rate += put_luma_coeffs_8x8(mb, 0, block, sub_mode, mb->luma_transform_size_8x8_flag);
  if (joint_444()) {
    rate += put_luma_coeffs_8x8(mb, 1, block, sub_mode, mb->luma_transform_size_8x8_flag);
    rate += put_luma_coeffs_8x8(mb, 2, block, sub_mode, mb->luma_transform_size_8x8_flag);
  }
  // For example, distortion 900 with lambda 20 and 12 bits gives 900 + 240 = 1140.
  return double(distortion) + lambda * double(rate);
}

// Tries the allowed sub-modes of one 8x8 block and records the best in result, the coefficient
// stores and the running totals. With RDO each trial is fully coded and compared by
// rate-distortion cost; without it the motion costs pick the winner, and only that one is coded
// afterwards. It ends by leaving the winner's motion in the picture and, before blocks 1 to 3, the
// winner's coding state, from which the next block goes on.
void decide_sub_macroblock_modes(ModeDecisionParams params, P8x8Result *result, MacroblockRecord *mb,
                                 int ****stores[3], int *direct_count, short bslice, int block,
                                 int *direct_cost, int *block_cost_out, int *direct_cost_8x8,
                                 int transform8x8) {
  static const int kSubModes[5] = {0, 4, 5, 6, 7};
  const int t = transform8x8;
  // The bounds cut a range out of kSubModes, so the order of that table matters. Direct is tried
  // in B slices only, and the 8x8 transform stops after sub-mode 4, as smaller partitions cannot
  // carry it. A P slice thus tries 4 alone with the 8x8 transform and 4, 5, 6, 7 without it.
  const int first = bslice ? 0 : 1, end = t ? 2 : 5;
  const bool rdo = input->RDOptimization != 0;
  const int bx = img->blk4_x + 2 * (block % 2), by = img->blk4_y + 2 * (block / 2);
  if (t)
    mb->luma_transform_size_8x8_flag = 1;

  // Each trial has to start from this same state, or its rate would depend on the sub-modes tried
  // before it.
  save_coding_state(mb, cs_mode_trial);
  double best_rd = 1e30;
  int best_motion = INT_MAX;
  int best_coef_cost = 0;
  int best_pdir = 0, best_ref_l0 = 0, best_ref_l1 = -1, best_sub = kSubModes[first];
  int block_cost = INT_MAX;
  bool found = false; // a sub-mode was tried and won
  auto tried = [&](int s) { return params.mode_enabled[s] && !(s == 0 && t && !active_sps->direct_8x8_inference_flag); };
  // A block of the last pass that tries a single sub-mode takes it whatever its rate, and the coding
  // state after the blocks goes back to the macroblock's start: its rate decides nothing and is not
  // written. (A pass followed by another leaves its winners' contexts to that pass.)
  int tried_count = 0;
  for (int k = first; k < end; ++k)
    tried_count += tried(kSubModes[k]) ? 1 : 0;
  const bool last_pass = t == 0 || input->Transform8x8Mode == 2;
  // In a P slice with Transform8x8Mode 2, for example, sub-mode 4 is the sole candidate of the
  // only pass, so this is false. The bound then becomes -1e30, which makes the CABAC path return
  // right after the distortion.
  const bool rate_decides = !(last_pass && tried_count == 1);

  for (int k = first; k < end; ++k) {
    const int s = kSubModes[k];
    if (!tried(s))
      continue;
    int pdir = 0, ref_l0 = 0, ref_l1 = -1;
    block_cost = INT_MAX;
    if (s == 0) {
      if (!rdo) {
        int c8 = 0;
        const int c = direct8x8_cost(mb, block, &c8);
        // Once one block has no usable direct cost, the macroblock sum stays at INT_MAX, whatever
        // the later blocks add.
        if (c == INT_MAX || *direct_cost == INT_MAX) {
          *direct_cost = INT_MAX;
          if (t)
            *direct_cost_8x8 = INT_MAX;
        } else {
          *direct_cost += c;
          if (t)
            *direct_cost_8x8 = saturated_add(*direct_cost_8x8, c8);
        }
        ++*direct_count;
        // With both transform sizes open, the 4x4 cost c is taken if it is not above c8 and
        // sub-modes 5 to 7 are all enabled. With c = 300 and c8 = 320 the result is 300, but 320
        // if one of them is off; with c8 = 280 it is 280.
        if (!t)
          block_cost = c;
        else if (input->Transform8x8Mode == 1)
          block_cost = (c8 >= c && params.mode_enabled[5] && params.mode_enabled[6] && params.mode_enabled[7])
                           ? c
                           : c8;
        else
          block_cost = INT_MAX;
      }
      pdir = direct_block_dir[by][bx];
      ref_l0 = direct_block_refs[0][by][bx];
      ref_l1 = direct_block_refs[1][by][bx];
    } else {
      int lambda[3];
      scale_lambda_factors(&params, lambda);
      estimate_partition_motion(mb, s, block, lambda);
      int cost[5] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX};
      signed char best_ref[2] = {0, -1};
      evaluate_list_reference_cost(mb, 0, block, s, params, cost, best_ref);
      StorablePictureRecord *pic = enc_cur_picture;
      // Writes one reference over the block's four 4x4 positions in the picture, with its picture
      // identifier, or -1 for both when the list is unused.
      auto write_refs = [&](int l, int ref) {
        for (int j = by; j < by + 2; ++j)
          for (int i = bx; i < bx + 2; ++i) {
            pic->block_ref_idx[l][j][i] = int8_t(ref);
            pic->block_ref_pic_ids[l][j][i] = ref < 0 ? -1 : pic->list_pic_ids[0][mb->list_offset + l][ref];
          }
      };
      // The list 0 reference is put in the picture before list 1 is evaluated. In B slices both
      // lists are written again once the direction is chosen, with best_ref as it stands then.
      write_refs(0, best_ref[0]);
      if (bslice) {
        evaluate_list_reference_cost(mb, 1, block, s, params, cost, best_ref);
        evaluate_list_reference_cost(mb, 2, block, s, params, cost, best_ref);
        signed char dir = 0;
        short variant = 0;
        block_cost = 0;
        choose_best_prediction_direction(s, cost, best_ref, &dir, &block_cost, &variant);
        pdir = dir;
        write_refs(0, best_ref[0]);
        write_refs(1, best_ref[1]);
      } else {
        pdir = 0;
        block_cost = cost[0];
      }
      ref_l0 = best_ref[0];
      ref_l1 = best_ref[1];
    }

    bool wins;
    int trial_coef_cost = 0;
    int64_t trial_bits = 0;
    if (rdo) {
      const double r = rd_cost_p8x8_partition(mb, &trial_coef_cost, &trial_bits, params.md_lambda, block, s,
                                              short(pdir), short(ref_l0), short(ref_l1),
                                              rate_decides ? best_rd : -1e30);
      // The comparison is strict, so on equal cost the sub-mode earlier in kSubModes stays.
      wins = r < best_rd;
      if (wins)
        best_rd = r;
    } else {
      // INT_MAX is left untouched, because the -1 below would turn it into INT_MAX - 1 and let an
      // unusable sub-mode beat the initial best_motion. Otherwise the type bits are weighted by a
      // lambda with 16 fractional bits: 3 bits at lambda 5 (327680) add 15, so a cost of 400
      // becomes 414. With a single reference the rate term is 0 and it becomes 399.
      if (block_cost != INT_MAX) {
        const int list = pdir > 0 ? mb->list_offset + 1 : mb->list_offset;
        const int code = sub_mb_type_code_value(s, pdir);
        const int ref_cost = list_size[list] <= 1 ? 0 : (refbits[code] * params.me_lambda_fp[2]) >> 16;
        block_cost = saturated_add(block_cost, ref_cost - 1);
      }
      wins = block_cost < best_motion;
    }
    if (wins) {
      found = true;
      best_motion = block_cost;
      best_sub = s;
      best_pdir = pdir;
      best_ref_l0 = ref_l0;
      best_ref_l1 = ref_l1;
      result->sub_mode[block] = short(s);
      result->sub_pdir[block] = static_cast<signed char>(pdir);
      result->sub_ref_l0[block] = static_cast<signed char>(ref_l0);
      result->sub_ref_l1[block] = static_cast<signed char>(ref_l1);
      mb->b8mode[block] = s;
      if (rdo) {
        best_coef_cost = trial_coef_cost;
        // Replaces just this block's four bits, clearing those of an earlier winner of the same
        // block and keeping those of the other blocks.
        p8x8_cbp_blk =
            (p8x8_cbp_blk & ~int64_t(bits_of_8x8(block))) | (trial_bits & int64_t(bits_of_8x8(block)));
        keep_block_trial(result, stores, block);
        if (img->adaptive_rounding_on)
          keep_block_rounding(block, t);
        // Records the coder state after the best trial so far, for the next block to start from.
        // Block 3 has no successor.
        if (block < 3)
          save_coding_state(mb, cs_block8x8);
      }
    }
    // Undoes the trial whether it won or lost, after everything worth keeping has been saved
    // above.
    restore_coding_state(mb, cs_mode_trial);
  }

  // With RDO the 8x8-transform pass leaves result->cost at the 0 it started with. The saturating
  // sum keeps a block that has no motion cost from wrapping the total.
  if (!t || !rdo)
    result->cost = saturated_add(result->cost, best_motion);

  // Without RDO nothing has been coded yet, so the chosen sub-mode is coded here once to get its
  // coefficients, pattern bits and reconstruction.
  if (!rdo) {
    int cbp = 0;
    uint64_t blk = 0;
    mb->b8pdir[block] = best_pdir;
    if (bslice && best_sub == 0)
      best_coef_cost = code_block_residual(mb, block, 0, best_pdir, best_ref_l0 < 0 ? 0 : best_ref_l0,
                                           best_ref_l1, &cbp, &blk);
    else
      best_coef_cost =
          code_block_residual(mb, block, best_sub, best_pdir, best_ref_l0, best_ref_l1, &cbp, &blk);
    p8x8_cbp_blk =
        (p8x8_cbp_blk & ~int64_t(bits_of_8x8(block))) | (int64_t(blk) & int64_t(bits_of_8x8(block)));
    keep_block_trial(result, stores, block);
    if (img->adaptive_rounding_on)
      keep_block_rounding(block, t);
  }

  // A coefficient cost of 0 leaves the block's bit in the pattern clear. The summed cost later
  // decides whether the whole macroblock drops its residual.
  if (best_coef_cost != 0) {
    p8x8_cbp |= 1 << block;
    p8x8_coef_cost += best_coef_cost;
  }

  // The picture holds the last sub-mode coded, which may have lost, so the winner's samples are
  // put back. Block 3 can wait, because apply_p8x8_partition_result writes the full 16x16 area.
  if (!t && block < 3) {
    copy_block_to_plane(result->rec_y, block, enc_cur_picture->luma_plane);
    if (sp_maps_in_use()) {
      const int x = 8 * (block % 2), y = 8 * (block / 2);
      for (int j = y; j < y + 8; ++j)
        std::memcpy(&sp_level_map[img->mb_pel_y + j][img->mb_pel_x + x], &result->sp_level[j][x],
                    8 * sizeof(int));
    }
    if (joint_444()) {
      copy_block_to_plane(result->rec_cb, block, enc_cur_picture->chroma_planes[0]);
      copy_block_to_plane(result->rec_cr, block, enc_cur_picture->chroma_planes[1]);
    }
  }
  // Must happen before the 4x4-transform pass, which searches sub-mode 4 again and overwrites the
  // same entries.
  if (t)
    save_block_motion(p8x8_mv_copy[0], block, *result);

  // The references in the picture may still be those of a losing sub-mode; this writes the
  // winner's, together with its vectors, for the whole 8x8 block.
  set_block_refs_and_mvs(mb, block, best_sub, best_pdir, best_ref_l0, best_ref_l1);
  // The next block starts from the state after this block's winner (none when no sub-mode was tried:
  // with the 8x8 transform and the 8x8 sub-mode off).
  if (block < 3 && found)
    restore_coding_state(mb, cs_block8x8);

  if (img->adaptive_rounding_on)
    put_block_rounding(block, t);
  if (block_cost_out)
    *block_cost_out = best_motion;
}

// Runs the passes that Transform8x8Mode asks for: 0 gives the 4x4 transform alone, 1 gives both
// and 2 gives the 8x8 transform alone. The coder state is put back at the end, so what remains are
// the globals, the direct sums and trial data in the picture. Calling apply_p8x8_partition_result
// makes one of the results the macroblock's own.
void run_p8x8_decision(MacroblockRecord *mb, const ModeDecisionParams &params, short bslice,
                       P8x8DirectSums *direct) {
  // INT_MAX stays in the result of a pass that does not run, so it cannot look cheaper than one
  // that does.
  p8x8_tr8x8.cost = p8x8_tr4x4.cost = INT_MAX;
  save_coding_state(mb, cs_mb_start);
  p8x8_search_active = 1;
  direct->count = direct->cost = direct->cost_8x8 = 0;
  auto pass = [&](P8x8Result *r, int ****stores[3], int t) {
    r->cost = 0;
    p8x8_cbp = 0;
    p8x8_cbp_blk = 0;
    p8x8_coef_cost = 0;
    for (int b = 0; b < 4; ++b) {
      int block_cost = 0;
      decide_sub_macroblock_modes(params, r, mb, stores, &direct->count, bslice, b, &direct->cost,
                                  &block_cost, &direct->cost_8x8, t);
      // Publishes the decision in the tables that SetModesAndRefframeForBlocks reads for P8x8. The
      // second pass overwrites the first one's entries.
      p8x8_sub_modes[b] = r->sub_mode[b];
      mode_pdir[P8x8][b] = r->sub_pdir[b];
      mode_ref_l0[P8x8][b] = r->sub_ref_l0[b];
      mode_ref_l1[P8x8][b] = r->sub_ref_l1[b];
    }
  };
  if (input->Transform8x8Mode != 0) {
    pass(&p8x8_tr8x8, p8x8_cof_tr8x8, 1);
    p8x8_cbp_tr8x8 = p8x8_cbp;
    p8x8_cbp_blk_tr8x8 = p8x8_cbp_blk;
    p8x8_coef_cost_tr8x8 = p8x8_coef_cost;
    // The 4x4 pass reads this flag when it writes coefficients, so it has to be cleared first. It
    // is cleared after an 8x8-only run too, so the caller has to set it again before applying that
    // result.
    mb->luma_transform_size_8x8_flag = 0;
  }
  if (input->Transform8x8Mode != 2)
    pass(&p8x8_tr4x4, p8x8_cof_tr4x4, 0);
  restore_coding_state(mb, cs_mb_start);
  if (input->RateControlEnable)
    store_mb_residual_for_mad(img->org_pel_x, img->org_pel_y, img->mb_pred[0]);
  p8x8_search_active = 0;
}

// Makes the result selected by the transform flag the macroblock's current state: coefficients,
// pattern and samples, and for the 8x8 transform also modes, references and search vectors.
void apply_p8x8_partition_result(MacroblockRecord *mb) {
  const bool t = mb->luma_transform_size_8x8_flag != 0;
  const P8x8Result &r = t ? p8x8_tr8x8 : p8x8_tr4x4;
  int ****const *stores = t ? p8x8_cof_tr8x8 : p8x8_cof_tr4x4;
  const int cbp = t ? p8x8_cbp_tr8x8 : p8x8_cbp;
  const int64_t cbp_blk = t ? p8x8_cbp_blk_tr8x8 : p8x8_cbp_blk;
  const int coef_cost = t ? p8x8_coef_cost_tr8x8 : p8x8_coef_cost;
  // The record and the picture may still describe the 4x4-transform pass, which runs last, so the
  // 8x8 choice is written over them.
  if (t) {
    StorablePictureRecord *pic = enc_cur_picture;
    for (int b = 0; b < 4; ++b) {
      mb->b8mode[b] = r.sub_mode[b];
      mb->b8pdir[b] = r.sub_pdir[b];
    }
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        // Maps a 4x4 position to its 8x8 block: j = 3, i = 1 gives 2 * 1 + 0 = 2.
        const int b = 2 * (j / 2) + i / 2, pdir = r.sub_pdir[b];
        const int ax = img->blk4_x + i, ay = img->blk4_y + j;
        const int refs[2] = {(pdir == 0 || pdir == 2) ? r.sub_ref_l0[b] : -1,
                             (pdir == 1 || pdir == 2) ? r.sub_ref_l1[b] : -1};
        for (int l = 0; l < 2; ++l) {
          pic->block_ref_idx[l][ay][ax] = int8_t(refs[l]);
          pic->block_ref_pic_ids[l][ay][ax] =
              refs[l] < 0 ? -1 : pic->list_pic_ids[0][mb->list_offset + l][refs[l]];
        }
      }
    // Keep the 4x4-transform result's motion (when that pass ran) before the 8x8 one takes its slots.
    if (input->Transform8x8Mode != 2)
      for (int b = 0; b < 4; ++b)
        save_block_motion(p8x8_mv_copy[1], b, p8x8_tr4x4);
    // Brings the vectors back to the search arrays only; the loop above put references in the
    // picture but no vectors.
    restore_motion(p8x8_mv_copy[0]);
  }

  const bool joint = joint_444();
  const int planes = joint ? 3 : 1;
  for (int p = 0; p < planes; ++p)
    for (int b = 0; b < 4; ++b)
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 2; ++l)
          std::memcpy(img->cofAC[4 * p + b][k][l], stores[p][b][k][l], 65 * sizeof(int));

  const bool lossless = mb->scaled_qp[0] == 0 && img->lossless_qpprime_y_zero_flag == 1;
  // A residual this cheap is dropped for the whole macroblock and the prediction becomes the
  // reconstruction: a total of 5 drops it, 6 keeps it. Lossless coding is excluded because
  // dropping would change samples, and SP slices keep their residual as well.
  const bool drop = coef_cost <= 5 && img->slice_type != SP_SLICE && !lossless;
  auto put = [](const imgpel(*src)[16], imgpel **plane) {
    for (int j = 0; j < 16; ++j)
      std::memcpy(&plane[img->mb_pel_y + j][img->mb_pel_x], src[j], 16 * sizeof(imgpel));
  };
  if (drop) {
    // Pattern, block bits and samples have to change together; a pattern of 0 beside reconstructed
    // samples would no longer match what a decoder rebuilds.
    mb->cbp = 0;
    mb->nonzero_block_bits = 0;
    put(r.pred_y, enc_cur_picture->luma_plane);
  } else {
    mb->cbp = cbp;
    mb->nonzero_block_bits = uint64_t(cbp_blk);
    put(r.rec_y, enc_cur_picture->luma_plane);
  }
  if (joint) {
    // The other planes follow the joint decision, since coef_cost already includes their share in
    // 4:4:4, and they take the same pattern as luma.
    put(drop ? r.pred_cb : r.rec_cb, enc_cur_picture->chroma_planes[0]);
    put(drop ? r.pred_cr : r.rec_cr, enc_cur_picture->chroma_planes[1]);
    if (!drop)
      plane_cbp[1] = plane_cbp[2] = cbp;
    else
      plane_cbp[1] = plane_cbp[2] = 0;
  }
  if (img->slice_type == SP_SLICE)
    for (int j = 0; j < 16; ++j)
      std::memcpy(&sp_level_map[img->mb_pel_y + j][img->mb_pel_x], r.sp_level[j], 16 * sizeof(int));
}

// Valid after apply_p8x8_partition_result has run with the 8x8 flag set and Transform8x8Mode other
// than 2, as that is where slot 1 gets filled.
void restore_p8x8_motion_tr4x4(MacroblockRecord *) { restore_motion(p8x8_mv_copy[1]); }

// Compares the transform sizes by the cost of the prediction residual, summed over the four blocks
// and without coding anything. It reads pred_y of both results, so both passes must have run; with
// Transform8x8Mode 2 there is no 4x4 result and the answer is 1 straight away.
int choose_p8x8_transform_size() {
  if (input->Transform8x8Mode == 2)
    return 1;
  int cost4 = 0, cost8 = 0;
  int diff[64];
  for (int b = 0; b < 4; ++b) {
    const int x0 = 8 * (b % 2), y0 = 8 * (b / 2);
    for (int sub = 0; sub < 4; ++sub) {
      // Position of the 4x4 block inside the macroblock: b = 3 and sub = 1 give x = 8 + 4 = 12 and
      // y = 8.
      const int x = x0 + 4 * (sub % 2), y = y0 + 4 * (sub / 2);
      int d[16];
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          d[4 * j + i] = int(imgY_org[img->org_pel_y + y + j][img->org_pel_x + x + i]) -
                         int(p8x8_tr4x4.pred_y[y + j][x + i]);
      cost4 += residual4x4_cost(d);
    }
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        diff[8 * j + i] = int(imgY_org[img->org_pel_y + y0 + j][img->org_pel_x + x0 + i]) -
                          int(p8x8_tr8x8.pred_y[y0 + j][x0 + i]);
    cost8 += residual8x8_cost(diff);
  }
  // On equal cost the 4x4 transform is chosen.
  return cost8 < cost4 ? 1 : 0;
}
} // namespace quelvo
