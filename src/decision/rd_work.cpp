// RD work buffers and the best-mode store: the state of the mode that lowered the cost is kept and put
// back once the decision is over.
#include "decision/rd_work.h"

#include "control/global_records.h"

#include <cstring>
#include <utility>

#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "decision/error_robust.h"
#include "decision/fast_decision.h"
#include "decision/inter_partition.h"
#include "decision/mode_decision.h"
#include "decision/rd_cost.h"
#include "decision/sim_decoders.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// When this is set and MbaffFrameFlag is on, restore_best_mb_parameters and
// copy_chosen_motion_to_picture write the winner into this record as well as into the picture
// state. A null pointer switches those copies off, and alloc_rd_work_buffers starts with null.
RdMbRecord *current_rd_record = nullptr;

// Coefficient levels of the best mode so far. They change hands with img->cofAC and img->cofDC by
// pointer swap, not by copying, so either side may hold a buffer the other one allocated. Both
// must therefore keep the same layout.
int ****best_cof_ac = nullptr;
int ***best_cof_dc = nullptr;
int ****p8x8_cof_tr4x4[3] = {};
int ****p8x8_cof_tr8x8[3] = {};

// Rounding accumulators of the winner, split by intra or inter and by transform size. They exist
// only with AdaptiveRounding; the chroma ones also need YUVFormat other than 0, and the chroma 8x8
// ones YUVFormat 3.
int **arnd_inter4x4 = nullptr;
int **arnd_intra4x4 = nullptr;
int **arnd_inter8x8 = nullptr;
int **arnd_intra8x8 = nullptr;
int ***arnd_cr_inter = nullptr;
int ***arnd_cr_intra = nullptr;
int ***arnd_cr_inter8x8 = nullptr;
int ***arnd_cr_intra8x8 = nullptr;

int best_chroma_mode = 0;
int best_i16_type_offset = 0;
int best_b8mode[4] = {};
int best_b8pdir[4] = {};
int8_t best_i4_modes[16] = {};
int8_t best_i8_modes[16] = {};
int8_t best_i4_map[4][4] = {};
int8_t best_i8_map[4][4] = {};
imgpel best_rec_y[16][16] = {};
imgpel best_rec_u[16][16] = {};
imgpel best_rec_v[16][16] = {};
int best_sp_level[16][16] = {};
int best_sp_level_u[16][16] = {};
int best_sp_level_v[16][16] = {};
int best_cbp = 0;
int best_cbp_plane[2] = {};
int64_t best_cbp_blk = 0;
int best_transform_8x8 = 0;
signed char best_ref_l0[4][4] = {};
signed char best_ref_l1[4][4] = {};
// Entries are written only for blocks whose saved reference is not negative. The others keep
// values of earlier macroblocks, so a reader has to test best_ref_l0 or best_ref_l1 first, as
// keep_winner_motion does.
static short best_mvs[2][4][4][2] = {};
static short best_mv_predictors[2][4][4][2] = {};

namespace {

// Number of 8x8 blocks in the AC level store: four luma blocks plus the chroma ones, so 6 when
// num_chroma_blk8x8 is 2.
int ac_blocks() { return 4 + img->num_chroma_blk8x8; }

// Same layout as the picture state's cofAC, so that the two can be swapped.
void alloc_ac(int *****store) { get_mem_ACcoeff(store); }
// Takes the pointer by reference so that the global itself becomes null and no stale address stays
// behind after the release.
void free_ac(int ****&store) {
  release_mem_ACcoeff(store);
  store = nullptr;
}

bool has_chroma() { return img->proc_chroma_format != 0; }

// SP slices coded as neither SI nor switching pictures keep level maps per sample.
bool sp_level_maps_in_use() {
  return img->slice_type == SP_SLICE && !si_frame_indicator && !sp_switching_indicator && sp_level_map;
}

// In 4:4:4 without separate colour planes the two chroma planes are handled like luma, with 16x16
// accumulators and a choice of transform size.
bool four_four_four_joint() { return img->proc_chroma_format == 3 && input->SeparateColourPlane == 0; }

// Rows of dst are 16 samples apart whatever w is. With 8x8 chroma the right half and the lower
// rows of dst keep old samples, so put_mb_samples must be given the same h and w.
void copy_mb_samples(imgpel **plane, int y0, int x0, int h, int w, imgpel (*dst)[16]) {
  for (int j = 0; j < h; ++j)
    std::memcpy(dst[j], &plane[y0 + j][x0], size_t(w) * sizeof(imgpel));
}
void put_mb_samples(imgpel (*src)[16], int h, int w, imgpel **plane, int y0, int x0) {
  for (int j = 0; j < h; ++j)
    std::memcpy(&plane[y0 + j][x0], src[j], size_t(w) * sizeof(imgpel));
}

void copy_2d(int **src, int **dst, int h, int w) {
  for (int j = 0; j < h; ++j)
    std::memcpy(dst[j], src[j], size_t(w) * sizeof(int));
}

// Step E: keep the rounding accumulators of the winner.
void keep_rounding_accumulators(int mode, int transform_8x8) {
  const bool intra = mode == I4MB || mode == I16MB || mode == I8MB;
  const int hc = img->MbHeightC, wc = img->MbWidthC;
  if (transform_8x8) {
    // Slot of the 8x8 accumulators the trial filled: 2 for P8x8, 1 for intra, 0 for the other
    // modes. The slot numbers differ from those of the 4x4 accumulators below, where P8x8 has slot
    // 3.
    const int src = mode == P8x8 ? 2 : (intra ? 1 : 0);
    copy_2d(img->round_adj8x8[src], intra ? arnd_intra8x8 : arnd_inter8x8, 16, 16);
    if (four_four_four_joint())
      for (int uv = 0; uv < 2; ++uv)
        copy_2d(img->round_adj8x8_cr[uv][src], (intra ? arnd_cr_intra8x8 : arnd_cr_inter8x8)[uv], 16, 16);
  } else {
    // I16MB reads slot 0 here, the one it shares with the inter modes, yet its values go to the
    // intra store because the destination is chosen by intra and not by slot.
    const int src = mode == P8x8 ? 3 : (mode == I4MB ? 1 : 0);
    copy_2d(img->round_adj4x4[src], intra ? arnd_intra4x4 : arnd_inter4x4, 16, 16);
    if (four_four_four_joint())
      for (int uv = 0; uv < 2; ++uv)
        copy_2d(img->round_adj4x4_cr[uv][src], (intra ? arnd_cr_intra : arnd_cr_inter)[uv], 16, 16);
  }
  // Chroma of 4:2:0 and 4:2:2 has its own accumulators of MbHeightC x MbWidthC. The value -1 for
  // src stands for P8x8 with the 8x8 transform, whose chroma values lie in slot 0 of
  // round_adj8x8_cr instead of in round_adj4x4_cr.
  if ((input->YUVFormat == 1 || input->YUVFormat == 2) && input->AdaptRndChroma) {
    int src;
    if (mode == P8x8)
      src = transform_8x8 ? -1 : 2;
    else
      src = intra ? 1 : 0;
    for (int uv = 0; uv < 2; ++uv) {
      int **from = src < 0 ? img->round_adj8x8_cr[uv][0] : img->round_adj4x4_cr[uv][src];
      copy_2d(from, (intra ? arnd_cr_intra : arnd_cr_inter)[uv], hc, wc);
    }
  }
}

// Limits a rounding offset to 0..1024: -5 becomes 0, 1023 stays, 1500 becomes 1024. The result
// fits the int16_t entries of the offset lists.
int clip_offset(int v) { return v < 1 ? 0 : (v > 1023 ? 1024 : v); }

// Folds the 16x16 accumulators onto one transform block, 4x4 for t = 0 and 8x8 for t = 1. The
// sample at r = 5, c = 6 goes to entry (1 << 2) + 2 = 6 or (5 << 3) + 6 = 46. An entry takes 16 or
// 4 additions and is clipped after each, so the order of the samples matters once a limit is
// reached.
void add_to_list(int16_t *list, int **acc, int t) {
  const int s = t ? 7 : 3;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      int16_t &e = list[((r & s) << (2 + t)) + (c & s)];
      e = int16_t(clip_offset(e + acc[r][c]));
    }
}

// The simulated decoders run only in non-B slices of an error-robust run.
bool decoders_follow() { return sim_decoders != nullptr && img->slice_type != B_SLICE; }

// With two decision passes the searches run again, and a winner of the first pass must keep the
// vectors and predictors its trial used: they are stored with the best mode and put back at its
// search-result entries before the motion is copied.
void keep_winner_motion(const MacroblockRecord *mb, bool restore) {
  const bool bslice = img->slice_type == B_SLICE;
  for (int list = 0; list < (bslice ? 2 : 1); ++list)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        // The saved references choose the entries in both directions, so save_best_mb_parameters
        // must fill best_ref_l0 and best_ref_l1 before it calls this.
        const int ref = list == 0 ? best_ref_l0[j][i] : best_ref_l1[j][i];
        if (ref < 0)
          continue;
        // The 8x8 block that holds the 4x4 block: j = 3, i = 1 gives 2 * 1 + 0 = 2. Its b8mode is
        // part of the table index, so on a restore mb->b8mode must already be the winner's again.
        const int type = mb->b8mode[2 * (j >> 1) + (i >> 1)];
        short *mv = img->searched_mvs[j][i][list][ref][type];
        short *pred = img->mv_predictors[j][i][list][ref][type];
        for (int c = 0; c < 2; ++c) {
          if (restore) {
            mv[c] = best_mvs[list][j][i][c];
            pred[c] = best_mv_predictors[list][j][i][c];
          } else {
            best_mvs[list][j][i][c] = mv[c];
            best_mv_predictors[list][j][i][c] = pred[c];
          }
        }
      }
}

} // namespace

// Needs input and the chroma macroblock size in img to be set, since they decide which buffers
// exist and how large they are. Besides the buffers it selects the mode decision and distortion
// functions and creates the three coding-state snapshots.
void alloc_rd_work_buffers() {
  current_rd_record = nullptr;
  get_mem_DCcoeff(&best_cof_dc); // same layout as the picture state's cofDC (they are swapped)
  alloc_ac(&best_cof_ac);
  for (auto &s : p8x8_cof_tr4x4)
    alloc_ac(&s);
  if (input->Transform8x8Mode != 0)
    for (auto &s : p8x8_cof_tr8x8)
      alloc_ac(&s);

  // RDOptimization 1 has no case of its own and takes the default, the high-complexity decision,
  // as does a value outside 0..3.
  switch (input->RDOptimization) {
  case 0:
    mb_mode_decision_fn = choose_mb_mode_low;
    break;
  case 2:
    mb_mode_decision_fn = choose_mb_mode_rdo_fast;
    break;
  case 3:
    mb_mode_decision_fn = choose_mb_mode_rdo_loss;
    break;
  default:
    mb_mode_decision_fn = choose_mb_mode_rdo_high;
    break;
  }

  if (input->AdaptiveRounding) {
    get_mem2Dint(&arnd_inter4x4, 16, 16);
    get_mem2Dint(&arnd_intra4x4, 16, 16);
    get_mem2Dint(&arnd_inter8x8, 16, 16);
    get_mem2Dint(&arnd_intra8x8, 16, 16);
    if (input->YUVFormat != 0) {
      get_mem3Dint(&arnd_cr_inter, 2, img->MbHeightC, img->MbWidthC);
      get_mem3Dint(&arnd_cr_intra, 2, img->MbHeightC, img->MbWidthC);
      if (input->YUVFormat == 3) {
        get_mem3Dint(&arnd_cr_inter8x8, 2, 16, 16);
        get_mem3Dint(&arnd_cr_intra8x8, 2, 16, 16);
      }
    }
  }

  cs_mode_trial = init_coding_state();
  cs_mb_start = init_coding_state();
  cs_block8x8 = init_coding_state();

  mb_distortion_fn = mb_weighted_sse;
  if (input->CtxAdptLagrangeMult == 1) {
    predicted_mb_cost = 512;
    lambda_scale = 1;
  }
}

// Releases whichever coefficient buffers the swaps left on this side; the picture state keeps the
// others. Each pointer is cleared after its release.
void free_rd_work_buffers() {
  release_mem_DCcoeff(best_cof_dc);
  best_cof_dc = nullptr;
  free_ac(best_cof_ac);
  for (auto &s : p8x8_cof_tr4x4)
    free_ac(s);
  for (auto &s : p8x8_cof_tr8x8)
    free_ac(s);
  // The null tests are needed because the accumulators are allocated only under AdaptiveRounding,
  // and some of the chroma ones only for certain formats.
  auto free2 = [](int **&a) {
    if (a)
      free_mem2Dint(a);
    a = nullptr;
  };
  auto free3 = [](int ***&a) {
    if (a)
      free_mem3Dint(a, 2);
    a = nullptr;
  };
  free2(arnd_inter4x4);
  free2(arnd_intra4x4);
  free2(arnd_inter8x8);
  free2(arnd_intra8x8);
  free3(arnd_cr_inter);
  free3(arnd_cr_intra);
  free3(arnd_cr_inter8x8);
  free3(arnd_cr_intra8x8);
  free_coding_state(cs_mode_trial);
  free_coding_state(cs_mb_start);
  free_coding_state(cs_block8x8);
  cs_mode_trial = cs_mb_start = cs_block8x8 = nullptr;
}

// Keeps the state of the trial just made as the best so far; restore_best_mb_parameters puts it
// back after the last trial. Samples, modes and references are copied, but levels are swapped out,
// so img->cofAC and img->cofDC no longer hold this trial's levels on return.
void save_best_mb_parameters(MacroblockRecord *mb, int mode) {
  const int bx = img->blk4_x, by = img->blk4_y;
  best_mode = short(mode);
  best_chroma_mode = mb->chroma_intra_mode;
  best_i16_type_offset = img->intra16_type_offset;
  // Refined bi-predictive vectors exist for mode 1 only; 0 for the other modes keeps a variant
  // left by an earlier 16x16 trial from being taken for theirs.
  best_bipred_variant = mode == 1 ? mb->bipred_me_mode : 0;
  std::memcpy(best_b8mode, mb->b8mode, sizeof best_b8mode);
  std::memcpy(best_b8pdir, mb->b8pdir, sizeof best_b8pdir);

  std::memcpy(best_i4_modes, mb->intra4x4_modes, sizeof best_i4_modes);
  std::memcpy(best_i8_modes, mb->intra8x8_modes, sizeof best_i8_modes);
  for (int j = 0; j < 4; ++j) {
    std::memcpy(best_i4_map[j], &img->intra4x4_mode_map[by + j][bx], 4);
    std::memcpy(best_i8_map[j], &img->intra8x8_mode_map[by + j][bx], 4);
  }

  copy_mb_samples(enc_cur_picture->luma_plane, img->mb_pel_y, img->mb_pel_x, 16, 16, best_rec_y);
  const bool sp_maps = sp_level_maps_in_use();
  if (sp_maps)
    for (int j = 0; j < 16; ++j)
      std::memcpy(best_sp_level[j], &sp_level_map[img->mb_pel_y + j][img->mb_pel_x], 16 * sizeof(int));

  // The accumulators have to be taken now because a later trial reuses the same slots. They are
  // added to the offset lists only in the restore, so losing modes leave the lists unchanged.
  if (img->adaptive_rounding_on)
    keep_rounding_accumulators(mode, mb->luma_transform_size_8x8_flag);

  if (has_chroma()) {
    const int hc = img->MbHeightC, wc = img->MbWidthC;
    copy_mb_samples(enc_cur_picture->chroma_planes[0], img->mb_pel_c_y, img->mb_pel_c_x, hc, wc, best_rec_u);
    copy_mb_samples(enc_cur_picture->chroma_planes[1], img->mb_pel_c_y, img->mb_pel_c_x, hc, wc, best_rec_v);
    if (sp_maps)
      for (int j = 0; j < hc; ++j) {
        std::memcpy(best_sp_level_u[j], &sp_level_map_uv[0][img->mb_pel_c_y + j][img->mb_pel_c_x],
                    size_t(wc) * sizeof(int));
        std::memcpy(best_sp_level_v[j], &sp_level_map_uv[1][img->mb_pel_c_y + j][img->mb_pel_c_x],
                    size_t(wc) * sizeof(int));
      }
  }

  if (decoders_follow())
    simdec_keep_winner(mb, mode, best_i16_mode);

  // Mode 0 outside B slices is a skip without residual, so nothing is swapped and the coded block
  // patterns are set to zero. In a B slice mode 0 is direct prediction, which can carry a residual
  // and is kept like the other modes.
  if (mode != 0 || img->slice_type == B_SLICE) {
    std::swap(img->cofAC, best_cof_ac);
    std::swap(img->cofDC, best_cof_dc);
    best_cbp = mb->cbp;
    best_cbp_plane[0] = plane_cbp[1];
    best_cbp_plane[1] = plane_cbp[2];
    best_cbp_blk = int64_t(mb->nonzero_block_bits);
  } else {
    best_cbp = 0;
    best_cbp_blk = 0;
    plane_cbp[1] = plane_cbp[2] = 0;
    best_cbp_plane[0] = best_cbp_plane[1] = 0;
  }

  best_transform_8x8 = mb->luma_transform_size_8x8_flag;
  int8_t ***ref = enc_cur_picture->block_ref_idx;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      // List 1 is read only in B slices. In other slices best_ref_l1 keeps old values, and the
      // restore writes -1 to list 1 there instead of reading it.
      best_ref_l0[j][i] = ref[0][by + j][bx + i];
      if (img->slice_type == B_SLICE)
        best_ref_l1[j][i] = ref[1][by + j][bx + i];
    }
  if (sim_decoders && !(mode == I4MB || mode == I16MB || mode == I8MB || mode == IPCM))
    keep_winner_motion(mb, false);
}

// Adds the winner's accumulators to the rounding offset lists that later quantization starts from.
// The tables give the list number by slice type, so slice_type must lie in 0..4; t is 1 for the
// 8x8 transform.
void update_rounding_offsets_for_mode(MacroblockRecord *mb, int mode, int t) {
  static const int kIntra4x4[5] = {3, 6, 0, 3, 0};
  static const int kIntra8x8[5] = {1, 2, 0, 1, 2};
  static const int kInter4x4[5] = {9, 12, 9, 9, 9};
  static const int kInter8x8[5] = {3, 4, 3, 3, 3};
  static const int kChromaIntra[5] = {4, 7, 1, 4, 1};
  static const int kChromaInter[5] = {10, 13, 10, 10, 10};
  const int st = img->slice_type;
  const bool inter = !(mode == I4MB || mode == I16MB || mode == I8MB);
  int list = inter ? (t ? kInter8x8[st] : kInter4x4[st]) : (t ? kIntra8x8[st] : kIntra4x4[st]);
  // With AdaptRoundingFixed one set of lists, at index 0, serves every QP. Otherwise QpBdOffsetY
  // shifts the index, as the luma QP may go down to -QpBdOffsetY at higher bit depths and the
  // index must not be negative.
  const int qp_index = input->AdaptRoundingFixed ? 0 : mb->mb_qp + img->QpBdOffsetY;
  // With separate colour planes each plane adapts its own list. The 4x4 lists of the planes are
  // adjacent and the 8x8 lists are five apart: for slice type 0, inter and plane 2 this gives 9 +
  // 2 = 11 or 3 + 10 = 13.
  if (img->proc_chroma_format == 3 && input->SeparateColourPlane != 0)
    list += t ? 5 * img->colour_plane_id : img->colour_plane_id;
  int **acc = t ? (inter ? arnd_inter8x8 : arnd_intra8x8) : (inter ? arnd_inter4x4 : arnd_intra4x4);
  auto lists = [&](int l) { return t ? offset_lists_8x8(qp_index, l) : offset_lists_4x4(qp_index, l); };
  add_to_list(lists(list), acc, t);
  if (four_four_four_joint()) {
    int ***cr = t ? (inter ? arnd_cr_inter8x8 : arnd_cr_intra8x8) : (inter ? arnd_cr_inter : arnd_cr_intra);
    // The same spacing leads from the luma list to those of Cb and Cr. For slice type 0 and inter
    // these are 9, 10, 11 with the 4x4 transform and 3, 8, 13 with the 8x8 one.
    const int step = t ? 5 : 1;
    add_to_list(lists(list + step), cr[0], t);
    add_to_list(lists(list + 2 * step), cr[1], t);
  }
  if ((input->YUVFormat == 1 || input->YUVFormat == 2) && input->AdaptRndChroma) {
    const int cl = inter ? kChromaInter[st] : kChromaIntra[st];
    int ***cr = inter ? arnd_cr_inter : arnd_cr_intra;
    // Chroma in 4:2:0 and 4:2:2 keeps the 4x4 transform even when luma uses 8x8, so 4x4 lists are
    // updated whatever t is. Inter with slice type 0 uses list 10 for Cb and 11 for Cr.
    for (int uv = 0; uv < 2; ++uv) {
      int16_t *l = offset_lists_4x4(qp_index, cl + uv);
      for (int r = 0; r < img->MbHeightC; ++r)
        for (int c = 0; c < img->MbWidthC; ++c) {
          int16_t &e = l[(r & 3) * 4 + (c & 3)];
          e = int16_t(clip_offset(e + cr[uv][r][c]));
        }
    }
  }
}

// Puts the winner back into the macroblock, the picture and, for MBAFF, the current record. The
// order matters: cbp comes before the transform flag, b8mode and b8pdir before the motion, and
// references before the final vector copy. It must run once per decision, since a second call
// would swap the winner's levels out again.
void restore_best_mb_parameters(MacroblockRecord *mb) {
  const int m = best_mode;
  const int bx = img->blk4_x, by = img->blk4_y;
  const bool bslice = img->slice_type == B_SLICE;
  const bool mbaff = img->MbaffFrameFlag && current_rd_record != nullptr;
  const bool sp_maps = sp_level_maps_in_use();

  put_mb_samples(best_rec_y, 16, 16, enc_cur_picture->luma_plane, img->mb_pel_y, img->mb_pel_x);
  if (sp_maps)
    for (int j = 0; j < 16; ++j)
      std::memcpy(&sp_level_map[img->mb_pel_y + j][img->mb_pel_x], best_sp_level[j], 16 * sizeof(int));
  if (mbaff)
    std::memcpy(current_rd_record->recon_y, best_rec_y, sizeof best_rec_y);

  if (img->adaptive_rounding_on)
    update_rounding_offsets_for_mode(mb, m, best_transform_8x8);

  if (has_chroma()) {
    const int hc = img->MbHeightC, wc = img->MbWidthC;
    put_mb_samples(best_rec_u, hc, wc, enc_cur_picture->chroma_planes[0], img->mb_pel_c_y, img->mb_pel_c_x);
    put_mb_samples(best_rec_v, hc, wc, enc_cur_picture->chroma_planes[1], img->mb_pel_c_y, img->mb_pel_c_x);
    if (sp_maps)
      for (int j = 0; j < hc; ++j) {
        std::memcpy(&sp_level_map_uv[0][img->mb_pel_c_y + j][img->mb_pel_c_x], best_sp_level_u[j],
                    size_t(wc) * sizeof(int));
        std::memcpy(&sp_level_map_uv[1][img->mb_pel_c_y + j][img->mb_pel_c_x], best_sp_level_v[j],
                    size_t(wc) * sizeof(int));
      }
    if (mbaff) {
      std::memcpy(current_rd_record->recon_cb, best_rec_u, sizeof best_rec_u);
      std::memcpy(current_rd_record->recon_cr, best_rec_v, sizeof best_rec_v);
    }
  }

  // Has to come before the record is filled below, which copies its levels from img->cofAC and
  // img->cofDC. The swap is also done after a skip outside B slices, where the levels are
  // leftovers and the zero cbp says that none are coded.
  std::swap(img->cofAC, best_cof_ac);
  std::swap(img->cofDC, best_cof_dc);

  // A block counts as coded if it is coded in one of the planes, and all planes then share the
  // union: 1, 4 and 0 give 5 for each of them.
  mb->cbp = best_cbp | best_cbp_plane[0] | best_cbp_plane[1];
  plane_cbp[1] = plane_cbp[2] = mb->cbp;
  mb->nonzero_block_bits = uint64_t(best_cbp_blk);
  mb->mb_type = m;

  if (mbaff) {
    RdMbRecord *r = current_rd_record;
    r->mode = m;
    r->mb_type = m;
    // This is still the value of the last trial; the record gets the winner's offset near the end,
    // once best_i16_type_offset is back in img.
    r->i16_type_offset = img->intra16_type_offset;
    r->cbp = mb->cbp;
    r->coded_bits = int64_t(mb->nonzero_block_bits);
    r->mb_qp = mb->mb_qp;
    std::memcpy(r->scaled_qp, mb->scaled_qp, sizeof r->scaled_qp);
    r->prev_mb_qp = mb->prev_mb_qp;
    r->prev_mb_qp_delta = mb->prev_mb_qp_delta;
    r->mb_qp_delta = mb->mb_qp_delta;
    r->rc_keep_qp = mb->rc_keep_qp;
    // Each list has 65 entries, room for the 64 levels of an 8x8 block and the terminating zero.
    for (int b = 0; b < ac_blocks(); ++b)
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 2; ++l)
          std::memcpy(r->cof_ac[b][k][l], img->cofAC[b][k][l], 65 * sizeof(int));
    for (int c = 0; c < 3; ++c)
      for (int l = 0; l < 2; ++l)
        std::memcpy(r->cof_dc[c][l], img->cofDC[c][l], 65 * sizeof(int));
  }

  std::memcpy(mb->b8mode, best_b8mode, sizeof best_b8mode);
  std::memcpy(mb->b8pdir, best_b8pdir, sizeof best_b8pdir);
  if (mbaff) {
    std::memcpy(current_rd_record->b8mode, best_b8mode, sizeof best_b8mode);
    std::memcpy(current_rd_record->b8pdir, best_b8pdir, sizeof best_b8pdir);
  }
  // Set before keep_bipred_motion and the motion loop below, since both use it to decide whether
  // the refined vectors apply.
  mb->bipred_me_mode = mb->mb_type == 1 ? best_bipred_variant : 0;
  if (mbaff)
    keep_bipred_motion(current_rd_record, mb);

  if (m == P8x8 && best_transform_8x8 == 0 && input->Transform8x8Mode != 0)
    restore_p8x8_motion_tr4x4(mb);

  // Without coded luma the flag is not sent and a decoder infers 0, except for I_NxN macroblocks, which
  // always send it (an intra 8x8 macroblock keeps its 8x8 transform with all planes empty).
  const bool joint_444 = img->proc_chroma_format == 3 && input->SeparateColourPlane == 0;
  // The low four bits of cbp stand for the 8x8 luma blocks. A cbp of 32 has chroma only, 32 & 15 =
  // 0, and the flag becomes 0 for an inter macroblock. In joint 4:4:4 a coded block in any plane
  // counts.
  const bool luma_coded =
      joint_444 ? (mb->cbp != 0 || plane_cbp[1] != 0 || plane_cbp[2] != 0) : (mb->cbp & 15) != 0;
  mb->luma_transform_size_8x8_flag = (!luma_coded && m != I4MB && m != I8MB) ? 0 : best_transform_8x8;
  if (mbaff)
    current_rd_record->luma_transform_size_8x8_flag = mb->luma_transform_size_8x8_flag;
  if (decoders_follow() && input->RDOptimization == 3)
    simdec_commit_winner(m);

  const bool intra = m == I4MB || m == I16MB || m == I8MB || m == IPCM;
  // Comes after b8mode is restored, which the lookup needs, and before the loop below reads
  // searched_mvs.
  if (sim_decoders && !intra)
    keep_winner_motion(mb, true);

  // Motion of the 16 4x4 blocks.
  StorablePictureRecord *pic = enc_cur_picture;
  const int lo = mb->list_offset;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int k = 2 * (j >> 1) + (i >> 1);
      for (int list = 0; list < (bslice ? 2 : 1); ++list) {
        const signed char best_ref = list == 0 ? best_ref_l0[j][i] : best_ref_l1[j][i];
        // Direction 0 leaves list 1 unused and direction 1 leaves list 0 unused: for list 1, 1 -
        // list is 0. Directions 2 and -1 match neither list, so the reference saved with the
        // winner decides.
        const bool none = intra || mb->b8pdir[k] == 1 - list;
        signed char ref;
        short mvx = 0, mvy = 0;
        if (none) {
          ref = -1;
        } else if (mb->bipred_me_mode != 0 && mb->b8pdir[k] == 2 && m == 1) {
          // The refined vectors belong to reference 0 of both lists, so the saved reference is not
          // consulted.
          ref = 0;
          short ******set = mb->bipred_me_mode == 1 ? img->bipred_mvs_a : img->bipred_mvs_b;
          mvx = set[j][i][list][0][m][0];
          mvy = set[j][i][list][0][m][1];
        } else {
          ref = best_ref;
          if (ref >= 0) {
            mvx = img->searched_mvs[j][i][list][ref][mb->b8mode[k]][0];
            mvy = img->searched_mvs[j][i][list][ref][mb->b8mode[k]][1];
          }
        }
        pic->block_ref_idx[list][by + j][bx + i] = ref;
        // The reference is tested first because -1 must not index the picture list. list_offset
        // selects the group of lists that applies to this macroblock.
        pic->block_ref_pic_ids[list][by + j][bx + i] = ref < 0 ? -1 : pic->list_pic_ids[0][lo + list][ref];
        pic->block_mv[list][by + j][bx + i][0] = mvx;
        pic->block_mv[list][by + j][bx + i][1] = mvy;
        if (mbaff)
          current_rd_record->refs[list][j][i] = ref;
      }
      if (!bslice) {
        pic->block_ref_idx[1][by + j][bx + i] = -1;
        pic->block_ref_pic_ids[1][by + j][bx + i] = -1;
        pic->block_mv[1][by + j][bx + i][0] = 0;
        pic->block_mv[1][by + j][bx + i][1] = 0;
      }
    }

  mb->chroma_intra_mode = best_chroma_mode;
  img->intra16_type_offset = best_i16_type_offset;

  // An intra 8x8 winner writes its modes into the 4x4 arrays too, so code that reads those finds
  // the right modes for either intra block size.
  if (m == I8MB) {
    std::memcpy(mb->intra4x4_modes, best_i8_modes, sizeof best_i8_modes);
    std::memcpy(mb->intra8x8_modes, best_i8_modes, sizeof best_i8_modes);
    for (int j = 0; j < 4; ++j) {
      std::memcpy(&img->intra4x4_mode_map[by + j][bx], best_i8_map[j], 4);
      std::memcpy(&img->intra8x8_mode_map[by + j][bx], best_i8_map[j], 4);
    }
  } else if (m == I4MB) {
    std::memcpy(mb->intra4x4_modes, best_i4_modes, sizeof best_i4_modes);
    for (int j = 0; j < 4; ++j)
      std::memcpy(&img->intra4x4_mode_map[by + j][bx], best_i4_map[j], 4);
  } else {
    // Mode 2 is DC prediction, which H.264 assumes for a neighbour that is not coded as intra 4x4
    // or 8x8 when the most probable mode is derived.
    std::memset(mb->intra4x4_modes, 2, sizeof mb->intra4x4_modes);
    for (int j = 0; j < 4; ++j)
      std::memset(&img->intra4x4_mode_map[by + j][bx], 2, 4);
  }

  if (mbaff) {
    RdMbRecord *r = current_rd_record;
    r->chroma_mode = mb->chroma_intra_mode;
    r->i16_type_offset = img->intra16_type_offset;
    std::memcpy(r->i4_modes, mb->intra4x4_modes, sizeof r->i4_modes);
    std::memcpy(r->i8_modes, mb->intra8x8_modes, sizeof r->i8_modes);
    for (int j = 0; j < 4; ++j)
      std::memcpy(r->intra_map_rows[j], &img->intra4x4_mode_map[by + j][bx], 4);
  }

  // Runs last because it reads b8mode, b8pdir, mb_type and bipred_me_mode from the macroblock and
  // the references just written to the picture.
  copy_chosen_motion_to_picture(mb, bslice);
}

namespace {
// Every variant other than 1 selects the second set, so callers must rule out 0, which means no
// refinement, beforehand.
short ******refined_set(int variant) { return variant == 1 ? img->bipred_mvs_a : img->bipred_mvs_b; }
} // namespace

// Copies the refined vectors of reference 0 and block type 1 into the record. With bipred_me_mode
// 0 the record's vectors stay as they were, so a reader must check the mode first, as
// restore_bipred_motion does.
void keep_bipred_motion(RdMbRecord *r, const MacroblockRecord *mb) {
  r->bipred_me_mode = mb->bipred_me_mode;
  if (mb->bipred_me_mode == 0)
    return;
  short ******set = refined_set(mb->bipred_me_mode);
  for (int list = 0; list < 2; ++list)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 2; ++c)
          r->bipred_mvs[list][j][i][c] = set[j][i][list][0][1][c];
}

// Counterpart of keep_bipred_motion. It also writes the vectors into the picture at img->blk4_x
// and blk4_y, so img must already point at this macroblock. Reference indices are left alone.
void restore_bipred_motion(const RdMbRecord *r, MacroblockRecord *mb) {
  mb->bipred_me_mode = r->bipred_me_mode;
  if (r->bipred_me_mode == 0)
    return;
  short ******set = refined_set(r->bipred_me_mode);
  const int bx = img->blk4_x, by = img->blk4_y;
  for (int list = 0; list < 2; ++list)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 2; ++c) {
          set[j][i][list][0][1][c] = r->bipred_mvs[list][j][i][c];
          enc_cur_picture->block_mv[list][by + j][bx + i][c] = r->bipred_mvs[list][j][i][c];
        }
}

// Derives the picture's vectors from the macroblock's directions and modes and from the references
// already in the picture. In B slices it also sets the reference of an unused list to -1 when the
// direction is 0 or 1.
void copy_chosen_motion_to_picture(MacroblockRecord *mb, int bslice) {
  const int bx = img->blk4_x, by = img->blk4_y;
  StorablePictureRecord *pic = enc_cur_picture;
  short ****mv = pic->block_mv;
  int8_t ***ref = pic->block_ref_idx;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int k = 2 * (j >> 1) + (i >> 1);
      const int dir = mb->b8pdir[k];
      const int mode = mb->b8mode[k];
      short *v0 = mv[0][by + j][bx + i];
      short *v1 = mv[1][by + j][bx + i];
      auto searched = [&](int list, short *dst) {
        // The reference comes from the picture, so it must be in place before the call; a negative
        // one gives a zero vector instead of a table lookup.
        const int r = ref[list][by + j][bx + i];
        if (r < 0) {
          dst[0] = dst[1] = 0;
          return;
        }
        dst[0] = img->searched_mvs[j][i][list][r][mode][0];
        dst[1] = img->searched_mvs[j][i][list][r][mode][1];
      };
      if (bslice) {
        switch (dir) {
        case -1:
          v0[0] = v0[1] = v1[0] = v1[1] = 0;
          break;
        case 0:
          searched(0, v0);
          v1[0] = v1[1] = 0;
          ref[1][by + j][bx + i] = -1;
          break;
        case 1:
          v0[0] = v0[1] = 0;
          ref[0][by + j][bx + i] = -1;
          searched(1, v1);
          break;
        case 2:
          // Refined 16x16 bi-prediction takes its vectors from the chosen set and forces both
          // references to 0, the index those vectors were stored under.
          if (mb->mb_type == 1 && mb->bipred_me_mode != 0) {
            short ******set = mb->bipred_me_mode == 1 ? img->bipred_mvs_a : img->bipred_mvs_b;
            for (int c = 0; c < 2; ++c) {
              v0[c] = set[j][i][0][0][1][c];
              v1[c] = set[j][i][1][0][1][c];
            }
            ref[0][by + j][bx + i] = 0;
            ref[1][by + j][bx + i] = 0;
          } else {
            searched(0, v0);
            searched(1, v1);
          }
          break;
        default:
          exit_with_error("invalid direction mode", 255);
        }
      } else if (dir < 0) {
        // Outside B slices only list 0 is set here; the restore has already cleared list 1.
        v0[0] = v0[1] = 0;
      } else {
        searched(0, v0);
      }
    }
  if (img->MbaffFrameFlag && current_rd_record != nullptr &&
      current_rd_record->mv_predictors_copy != nullptr) {
    // The full tables are copied, not just the winner's entries: 16 blocks, 2 lists, 9 block types
    // and 2 components make 576 values per reference, or 2304 per table with 4 references. The
    // test above checks mv_predictors_copy alone, so search_mvs_copy must be allocated together
    // with it.
    const int refs = img->max_ref_pictures;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        for (int l = 0; l < 2; ++l)
          for (int r = 0; r < refs; ++r)
            for (int t = 0; t < 9; ++t)
              for (int c = 0; c < 2; ++c) {
                current_rd_record->mv_predictors_copy[j][i][l][r][t][c] =
                    img->mv_predictors[j][i][l][r][t][c];
                current_rd_record->search_mvs_copy[j][i][l][r][t][c] = img->searched_mvs[j][i][l][r][t][c];
              }
  }
}

} // namespace quelvo
