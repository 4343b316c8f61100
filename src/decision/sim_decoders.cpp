// Simulated decoders of the error-robust decision. Each decoder reconstructs the macroblock trials from
// its own reference pictures; after every reference picture it loses macroblocks at random, conceals
// them and stores the picture as its newest reference. Only luma is simulated.
#include "decision/sim_decoders.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "decision/inter_partition.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

SimDecoderBuffers *sim_decoders = nullptr;
void (*simdec_store_observer)(int decoder, imgpel **stored) = nullptr;

namespace {

constexpr const char *kAllocName = "init_global_buffers: decref";

int decoders() { return input->NumberOfDecoders; }

// The ring of reference slots is shared by every decoder: which reference picture each slot holds (by
// its order count within an IDR period), and how many reference pictures the period has stored. List-0
// references are found by identity, so that pictures that are no references, reordered lists and
// pictures kept longer than the ring turns still predict from the picture their index names.
struct SlotTag {
  int period = -1; // IDR period of the stored picture, -1 while the slot is empty
  int order_cnt = 0;
};
std::vector<SlotTag> slot_tags;
int idr_period = 0;
int stored_in_period = 0;

// Loss status of a macroblock.
enum LossStatus : uint8_t { RECEIVED = 0, ALL_LOST = 1, B_LOST = 2, C_LOST = 3, B_AND_C_LOST = 5 };

bool is_i_picture() { return img->slice_type == I_SLICE || img->slice_type == SI_SLICE; }

// P and SP pictures, and B pictures that are references, predict their skipped macroblocks.
bool predictable_picture() {
  return img->slice_type == P_SLICE || img->slice_type == SP_SLICE ||
         (img->slice_type == B_SLICE && img->nal_reference_idc > 0);
}

imgpel **encoder_luma() { return enc_cur_picture->luma_plane; }

// 6-tap filter over six samples.
inline int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// Integer-sample access with the coordinates clamped into the picture, as the standard does for
// references outside it.
struct ClampedPlane {
  imgpel **p;
  int w, h, maxv;
  int at(int x, int y) const { return p[iclip3(0, h - 1, y)][iclip3(0, w - 1, x)]; }
  int clip(int v) const { return iclip3(0, maxv, v); }
  // Unscaled horizontal and vertical half-sample sums at (x + 1/2, y) and (x, y + 1/2).
  int sum_h(int x, int y) const {
    return tap6(at(x - 2, y), at(x - 1, y), at(x, y), at(x + 1, y), at(x + 2, y), at(x + 3, y));
  }
  int sum_v(int x, int y) const {
    return tap6(at(x, y - 2), at(x, y - 1), at(x, y), at(x, y + 1), at(x, y + 2), at(x, y + 3));
  }
  int half_h(int x, int y) const { return clip((sum_h(x, y) + 16) >> 5); }
  int half_v(int x, int y) const { return clip((sum_v(x, y) + 16) >> 5); }
  int centre(int x, int y) const {
    const int j1 = tap6(sum_h(x, y - 2), sum_h(x, y - 1), sum_h(x, y), sum_h(x, y + 1), sum_h(x, y + 2),
                        sum_h(x, y + 3));
    return clip((j1 + 512) >> 10);
  }
};

inline int avg(int a, int b) { return (a + b + 1) >> 1; }

// The decoder's reference picture that list-0 reference ref names.
imgpel **reference_of(int d, int ref) { return sim_decoders->decref[d][simdec_reference_slot(ref)]; }

// Luma error between the source and a 16-wide block of decoder samples at the macroblock position.
int64_t luma_error(imgpel **rec, int x0, int y0, int w, int h) {
  int64_t sum = 0;
  for (int j = 0; j < h; ++j) {
    const imgpel *s = &imgY_org[img->org_pel_y + y0 + j][img->org_pel_x + x0];
    const imgpel *r = &rec[img->mb_pel_y + y0 + j][img->mb_pel_x + x0];
    for (int i = 0; i < w; ++i) {
      const int e = int(s[i]) - int(r[i]);
      sum += int64_t(e) * e;
    }
  }
  return sum;
}

void copy_block(imgpel **from, imgpel **to, int x, int y, int w, int h) {
  for (int j = 0; j < h; ++j)
    std::memcpy(&to[y + j][x], &from[y + j][x], size_t(w) * sizeof(imgpel));
}

// Motion-compensated 4x4 block of decoder picture out at (px, py), predicted from ref with the vector,
// plus the residual of the block at (rx, ry) of dec_mb_residual when there is one.
void predict_block_into(imgpel **ref, imgpel **out, int px, int py, int vx, int vy,
                        const int *const *residual, int rx, int ry) {
  simdec_predict_4x4(ref, px / 4, py / 4, vx, vy);
  const int maxv = img->max_pel_value_cur;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int r = residual ? residual[ry + j][rx + i] : 0;
      out[py + j][px + i] = imgpel(iclip3(0, maxv, int(sim_decoders->dec_blk_residual[j][i]) + r));
    }
}

} // namespace

int simdec_mod(int a, int m) {
  const int r = a % m;
  return r < 0 ? r + m : r;
}

size_t simdec_reference_samples(int decoders, int ref_slots, int height, int width) {
  size_t n = 1;
  for (int d : {decoders, ref_slots, height, width}) {
    if (d < 0)
      report_alloc_failure(kAllocName);
    const size_t ud = size_t(d);
    if (ud != 0 && n > std::numeric_limits<size_t>::max() / ud)
      report_alloc_failure(kAllocName);
    n *= ud;
  }
  if (n > std::numeric_limits<size_t>::max() / sizeof(imgpel))
    report_alloc_failure(kAllocName);
  return n;
}

int64_t simdec_alloc_buffers(int decoders, int ref_slots, int height, int width, int mb_rows, int mb_cols,
                             int picture_variants) {
  // Decoded pictures, trial reconstructions and pass copies are each no larger than the reference store.
  simdec_reference_samples(decoders, ref_slots, height, width);
  simdec_reference_samples(decoders, 3, height, width);
  sim_decoders = static_cast<SimDecoderBuffers *>(std::calloc(1, sizeof(SimDecoderBuffers)));
  if (!sim_decoders)
    report_alloc_failure(kAllocName);
  SimDecoderBuffers *s = sim_decoders;
  int64_t bytes = get_mem2Dint(&s->dec_mb_residual, 16, 16);
  bytes += get_mem4Dpel(&s->decref, decoders, ref_slots, height, width);
  bytes += get_mem2Dpel(&s->dec_blk_residual, 4, 4);
  bytes += get_mem3Dpel(&s->dec_recon, decoders, height, width);
  bytes += get_mem3Dpel(&s->dec_mb_luma, decoders, height, width);
  bytes += get_mem2D(&s->dec_loss_map, mb_rows, mb_cols);
  bytes += get_mem2D(&s->dec_mb_flags, mb_rows, mb_cols);
  bytes += get_mem3Dpel(&s->dec_best_mb, decoders, 16, 16);
  if (picture_variants)
    bytes += get_mem4Dpel(&s->dec_pass_luma, 3, decoders, height, width);
  simdec_reset_reference_slots(ref_slots);
  return bytes;
}

void simdec_free_buffers() {
  SimDecoderBuffers *s = sim_decoders;
  if (!s)
    return;
  const int d = decoders();
  free_mem2Dint(s->dec_mb_residual);
  free_mem4Dpel(s->decref, d, img->max_ref_pictures + 1);
  free_mem2Dpel(s->dec_blk_residual);
  free_mem3Dpel(s->dec_recon, d);
  free_mem3Dpel(s->dec_mb_luma, d);
  free_mem2D(s->dec_loss_map);
  free_mem2D(s->dec_mb_flags);
  free_mem3Dpel(s->dec_best_mb, d);
  if (s->dec_pass_luma)
    free_mem4Dpel(s->dec_pass_luma, 3, d);
  std::free(s);
  sim_decoders = nullptr;
}

int simdec_store_slot() { return simdec_mod(stored_in_period, img->ref_cycle); }

int simdec_reference_slot(int ref) {
  if (ref >= 0 && ref < list_size[0] && listX[0] != nullptr) {
    const int poc = listX[0][ref]->frame_order_cnt;
    for (size_t k = 0; k < slot_tags.size(); ++k)
      if (slot_tags[k].period == idr_period && slot_tags[k].order_cnt == poc)
        return int(k);
  }
  return simdec_mod(stored_in_period - 1 - ref, img->num_ref_frames);
}

void simdec_reset_reference_slots(int slots) {
  slot_tags.assign(size_t(slots), SlotTag{});
  idr_period = 0;
  stored_in_period = 0;
}

int simdec_subpel_sample(imgpel **plane, int width, int height, int x, int y, int max_value) {
  const ClampedPlane p{plane, width, height, max_value};
  const int xi = x >> 2, yi = y >> 2, fx = x & 3, fy = y & 3;
  // Letters of the standard's sample grid around the integer sample G at (xi, yi).
  switch (fy * 4 + fx) {
  case 0: // G
    return p.at(xi, yi);
  case 1: // a
    return avg(p.at(xi, yi), p.half_h(xi, yi));
  case 2: // b
    return p.half_h(xi, yi);
  case 3: // c
    return avg(p.at(xi + 1, yi), p.half_h(xi, yi));
  case 4: // d
    return avg(p.at(xi, yi), p.half_v(xi, yi));
  case 5: // e
    return avg(p.half_h(xi, yi), p.half_v(xi, yi));
  case 6: // f
    return avg(p.half_h(xi, yi), p.centre(xi, yi));
  case 7: // g
    return avg(p.half_h(xi, yi), p.half_v(xi + 1, yi));
  case 8: // h
    return p.half_v(xi, yi);
  case 9: // i
    return avg(p.half_v(xi, yi), p.centre(xi, yi));
  case 10: // j
    return p.centre(xi, yi);
  case 11: // k
    return avg(p.half_v(xi + 1, yi), p.centre(xi, yi));
  case 12: // n
    return avg(p.at(xi, yi + 1), p.half_v(xi, yi));
  case 13: // p
    return avg(p.half_h(xi, yi + 1), p.half_v(xi, yi));
  case 14: // q
    return avg(p.half_h(xi, yi + 1), p.centre(xi, yi));
  default: // r
    return avg(p.half_h(xi, yi + 1), p.half_v(xi + 1, yi));
  }
}

void simdec_predict_4x4(imgpel **ref, int bx, int by, int vx, int vy) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      sim_decoders->dec_blk_residual[j][i] =
          imgpel(simdec_subpel_sample(ref, img->luma_width, img->luma_height, 16 * bx + vx + 4 * i,
                                      16 * by + vy + 4 * j, img->max_pel_value_cur));
}

namespace {

void residual_8x8_against(int b8, const imgpel (*pred)[16]) {
  const int x0 = (b8 & 1) * 8, y0 = (b8 >> 1) * 8;
  imgpel **rec = encoder_luma();
  for (int j = y0; j < y0 + 8; ++j)
    for (int i = x0; i < x0 + 8; ++i)
      sim_decoders->dec_mb_residual[j][i] = int(rec[img->mb_pel_y + j][img->mb_pel_x + i]) - int(pred[j][i]);
}

} // namespace

void simdec_residual_8x8(int b8, int mode) {
  residual_8x8_against(b8, mode >= 0 ? img->pred16x16_by_mode[0][mode] : img->mb_pred[0]);
}

void simdec_residual_mb(int mode) {
  for (int b8 = 0; b8 < 4; ++b8)
    simdec_residual_8x8(b8, mode);
}

void simdec_residual_of_trial(MacroblockRecord *mb, int mode, int i16mode) {
  if (mode != P8x8) {
    simdec_residual_mb(mode == I16MB ? i16mode : -1);
    return;
  }
  // A P8x8 trial is coded from the P8x8 decision's result record; the later trials of other modes have
  // overwritten the current prediction since.
  const P8x8Result &r = mb->luma_transform_size_8x8_flag ? p8x8_tr8x8 : p8x8_tr4x4;
  for (int b8 = 0; b8 < 4; ++b8)
    residual_8x8_against(b8, r.pred_y);
}

void simdec_decode_block_8x8(int d, int mb_type, int b8, int b8mode, int b8ref) {
  const int x0 = (b8 & 1) * 8, y0 = (b8 >> 1) * 8;
  const int px = img->mb_pel_x + x0, py = img->mb_pel_y + y0;
  imgpel **out = sim_decoders->dec_recon[d];
  const bool skip = mb_type == SKIP_MB && predictable_picture();
  const bool inter = b8mode >= 1 && b8mode <= 7;
  if (is_i_picture() || (!skip && !inter)) {
    copy_block(encoder_luma(), out, px, py, 8, 8);
    return;
  }
  // A skipped macroblock predicts from reference 0 with the predicted skip vector and no residual.
  const int ref = skip ? 0 : b8ref;
  const int vmode = skip ? 0 : b8mode;
  imgpel **pic = reference_of(d, ref);
  for (int j = y0; j < y0 + 8; j += 4)
    for (int i = x0; i < x0 + 8; i += 4) {
      const short *mv = img->searched_mvs[j / 4][i / 4][0][ref][vmode];
      predict_block_into(pic, out, img->mb_pel_x + i, img->mb_pel_y + j, mv[0], mv[1],
                         skip ? nullptr : sim_decoders->dec_mb_residual, i, j);
    }
}

void simdec_decode_mb(int d, MacroblockRecord *mb) {
  int8_t **ref = enc_cur_picture->block_ref_idx[0];
  for (int b8 = 0; b8 < 4; ++b8) {
    const int bx = img->blk4_x + (b8 & 1) * 2, by = img->blk4_y + (b8 >> 1) * 2;
    simdec_decode_block_8x8(d, mb->mb_type, b8, mb->b8mode[b8], ref[by][bx]);
  }
}

int64_t simdec_mb_distortion(MacroblockRecord *mb) {
  int64_t luma = 0;
  for (int d = 0; d < decoders(); ++d) {
    simdec_decode_mb(d, mb);
    luma += luma_error(sim_decoders->dec_recon[d], 0, 0, 16, 16);
  }
  int64_t distortion = luma / decoders();
  if (img->proc_chroma_format != 0 && img->chroma_format_idc != 3)
    for (int uv = 0; uv < 2; ++uv)
      for (int j = 0; j < img->MbHeightC; ++j)
        for (int i = 0; i < img->MbWidthC; ++i) {
          const int e = int(imgUV_org[uv][img->org_pel_c_y + j][img->org_pel_c_x + i]) -
                        int(enc_cur_picture->chroma_planes[uv][img->mb_pel_c_y + j][img->mb_pel_c_x + i]);
          distortion += int64_t(e) * e;
        }
  return distortion;
}

int64_t simdec_block_distortion_8x8(int b8, int b8mode, int b8ref) {
  const int x0 = (b8 & 1) * 8, y0 = (b8 >> 1) * 8;
  simdec_residual_8x8(b8, -1);
  int64_t sum = 0;
  for (int d = 0; d < decoders(); ++d) {
    simdec_decode_block_8x8(d, P8x8, b8, b8mode, b8ref);
    sum += luma_error(sim_decoders->dec_recon[d], x0, y0, 8, 8);
  }
  return sum / decoders();
}

void simdec_keep_winner(MacroblockRecord *mb, int mode, int i16mode) {
  // A trial judged by the encoder's own distortion (the first pass of two) has no decoder samples yet.
  if (input->RDOptimization != 3) {
    simdec_residual_of_trial(mb, mode, i16mode);
    for (int d = 0; d < decoders(); ++d)
      simdec_decode_mb(d, mb);
  }
  for (int d = 0; d < decoders(); ++d)
    for (int j = 0; j < 16; ++j)
      std::memcpy(sim_decoders->dec_best_mb[d][j],
                  &sim_decoders->dec_recon[d][img->mb_pel_y + j][img->mb_pel_x], 16 * sizeof(imgpel));
}

void simdec_commit_winner(int mode) {
  for (int d = 0; d < decoders(); ++d)
    for (int j = 0; j < 16; ++j)
      std::memcpy(&sim_decoders->dec_mb_luma[d][img->mb_pel_y + j][img->mb_pel_x],
                  sim_decoders->dec_best_mb[d][j], 16 * sizeof(imgpel));
  sim_decoders->dec_mb_flags[img->mb_pel_y / 16][img->mb_pel_x / 16] = uint8_t(mode);
}

void simdec_end_of_pass(int pass) {
  if (!sim_decoders || !sim_decoders->dec_pass_luma || pass < 0 || pass > 2)
    return;
  for (int d = 0; d < decoders(); ++d)
    copy_block(sim_decoders->dec_mb_luma[d], sim_decoders->dec_pass_luma[pass][d], 0, 0, img->luma_width,
               img->luma_height);
}

void simdec_draw_loss_status(uint8_t **map) {
  int c = -1;
  uint8_t status = RECEIVED;
  for (int my = 0; my < img->FrameHeightInMbs; ++my)
    for (int mx = 0; mx < img->PicWidthInMbs; ++mx) {
      const int addr = my * img->PicWidthInMbs + mx;
      if (input->SliceMode == 0 || img->mb_data[addr].slice_number != c) {
        status = input->LossRateC > random_draw() / 32767.0 * 100 ? C_LOST : RECEIVED;
        if (input->LossRateB > random_draw() / 32767.0 * 100)
          status = uint8_t(status + 2);
        if (input->LossRateA > random_draw() / 32767.0 * 100)
          status = ALL_LOST;
        ++c;
      }
      map[my][mx] = (input->PartitionMode == 0 && status != RECEIVED) ? uint8_t(ALL_LOST) : status;
    }
}

void simdec_conceal_mb(int d, int mx, int my, int status) {
  enum Action { KEEP, COPY, GREY, MOTION };
  if (status == RECEIVED)
    return;
  const int flag = sim_decoders->dec_mb_flags[my][mx];
  const bool predictable = predictable_picture();
  const bool skip_mb = predictable && flag == SKIP_MB;
  const bool inter_mb = predictable && (flag == P16x16 || flag == P16x8 || flag == P8x16 || flag == P8x8);
  // Columns: I picture, skip, inter, any other macroblock; rows by status 1, 2, 3 and 5.
  static const Action kTable[4][4] = {{GREY, COPY, COPY, COPY},
                                      {GREY, COPY, KEEP, COPY},
                                      {KEEP, COPY, MOTION, KEEP},
                                      {GREY, COPY, MOTION, COPY}};
  const int row = status == B_AND_C_LOST ? 3 : status - 1;
  if (row < 0 || row > 3)
    return;
  const int col = is_i_picture() ? 0 : (skip_mb ? 1 : (inter_mb ? 2 : 3));
  imgpel **pic = sim_decoders->dec_mb_luma[d];
  const int x0 = mx * 16, y0 = my * 16;
  switch (kTable[row][col]) {
  case KEEP:
    break;
  case GREY:
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        pic[y0 + j][x0 + i] = 127;
    break;
  case COPY:
    copy_block(reference_of(d, 0), pic, x0, y0, 16, 16);
    break;
  case MOTION: {
    // The vectors of the picture chosen among the RD picture variants.
    const StorablePictureRecord *coded = enc_frame_picture && enc_frame_picture[img->picture_candidate]
                                             ? enc_frame_picture[img->picture_candidate]
                                             : enc_cur_picture;
    short ****mv = coded->block_mv;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const short *v = mv[0][my * 4 + j][mx * 4 + i];
        predict_block_into(reference_of(d, 0), pic, x0 + 4 * i, y0 + 4 * j, v[0], v[1], nullptr, 0, 0);
      }
    break;
  }
  }
}

void simdec_conceal_picture(int d) {
  for (int my = 0; my < img->FrameHeightInMbs; ++my)
    for (int mx = 0; mx < img->PicWidthInMbs; ++mx)
      if (sim_decoders->dec_loss_map[my][mx] != RECEIVED)
        simdec_conceal_mb(d, mx, my, sim_decoders->dec_loss_map[my][mx]);
}

void simdec_store_decoded_frame(int d) {
  imgpel **stored = sim_decoders->decref[d][simdec_store_slot()];
  copy_block(sim_decoders->dec_mb_luma[d], stored, 0, 0, img->luma_width, img->luma_height);
  if (simdec_store_observer)
    simdec_store_observer(d, stored);
}

void simdec_update_after_picture() {
  // B slices never write the decoders' pictures, so a reference B picture has nothing to store; it
  // would only conceal the anchor's picture again and overwrite the anchor's slot.
  if (!sim_decoders || img->slice_type == B_SLICE)
    return;
  if (img->currentPicture != nullptr && img->currentPicture->idr_flag) {
    ++idr_period;
    stored_in_period = 0;
  }
  for (int d = 0; d < decoders(); ++d) {
    if (sim_decoders->dec_pass_luma)
      copy_block(sim_decoders->dec_pass_luma[img->picture_candidate][d], sim_decoders->dec_mb_luma[d], 0, 0,
                 img->luma_width, img->luma_height);
    simdec_draw_loss_status(sim_decoders->dec_loss_map);
    simdec_conceal_picture(d);
    simdec_store_decoded_frame(d);
  }
  const int slot = simdec_store_slot();
  if (size_t(slot) < slot_tags.size()) {
    const StorablePictureRecord *coded =
        enc_frame_picture ? enc_frame_picture[img->picture_candidate] : nullptr;
    slot_tags[size_t(slot)] = SlotTag{idr_period, coded ? coded->frame_order_cnt : 0};
  }
  ++stored_in_period;
}

} // namespace quelvo
