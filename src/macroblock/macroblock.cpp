// Macroblock start, QP derivation, neighbour access and the macroblock layer.
#include "macroblock/macroblock.h"

#include <cassert>
#include <cstdio>

#include "bitstream/cavlc_writers.h"
#include "configfile.h"
#include "control/errors.h"
#include "control/global_records.h"
#include "decision/transform8x8.h"
#include "global.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/cavlc.h"
#include "macroblock/transform.h"
#include "picture/fmo.h"
#include "picture/intra_refresh.h"
#include "picture/slice.h"

namespace quelvo {

MbPositionFn mb_position_routine = mb_position_frame;
NeighbourPixelFn neighbour_position_routine = neighbour_pixel_frame;
TqLuma4x4Fn tq_luma4x4_fn = nullptr;
TqLuma16x16Fn tq_luma16x16_fn = nullptr;
TqLuma8x8Fn tq_luma8x8_fn = nullptr;
TqChromaFn tq_cb_fn = nullptr;
TqChromaFn tq_cr_fn = nullptr;
int plane_cbp[3];
int best_plane_cbp[2];

namespace {

// QPc of the chroma QP mapping for qPi 30 to 51 (identity below 30).
constexpr int kChromaQpAbove29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                      36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

bool address_in_picture(int a) { return a >= 0 && a < img->PicSizeInMbs; }

} // namespace

void mb_position_frame(int mb_addr, int *x, int *y) {
  *x = mb_pos_table[mb_addr][0];
  *y = mb_pos_table[mb_addr][1];
}

void mb_position_mbaff(int mb_addr, int *x, int *y) {
  const int p = mb_addr / 2;
  *x = mb_pos_table[p][0];
  *y = 2 * mb_pos_table[p][1] + (mb_addr % 2);
}

void mb_position_in_samples(int mb_addr, int *x, int *y, int plane_kind) {
  mb_position_routine(mb_addr, x, y);
  *x *= img->plane_mb_size[plane_kind][0];
  *y *= img->plane_mb_size[plane_kind][1];
}

void set_mb_coordinates(int mb_addr) {
  img->mb_addr = mb_addr;
  mb_position_routine(mb_addr, &img->mb_col, &img->mb_row);
  img->blk4_x = 4 * img->mb_col;
  img->blk4_y = 4 * img->mb_row;
  img->mb_pel_x = 16 * img->mb_col;
  img->mb_pel_y = 16 * img->mb_row;
  img->org_pel_x = img->mb_pel_x;
  MacroblockRecord *mb = &img->mb_data[mb_addr];
  // Unfinished: the switch of the current source planes to the field views (and back) for MBAFF
  // field macroblocks waits for the source-input module's plane accessors.
  if (img->MbaffFrameFlag && mb->mb_field_decoding_flag) {
    img->org_pel_y = 8 * (img->mb_row & ~1);
    mb->list_offset = (mb_addr % 2) ? 4 : 2;
  } else {
    img->org_pel_y = img->mb_pel_y;
    mb->list_offset = 0;
  }
  if (img->chroma_format_idc != 0) {
    img->mb_pel_c_x = (img->MbWidthC * img->mb_pel_x) >> 4;
    img->mb_pel_c_y = (img->MbHeightC * img->mb_pel_y) >> 4;
    img->org_pel_c_x = (img->MbWidthC * img->org_pel_x) >> 4;
    img->org_pel_c_y = (img->MbHeightC * img->org_pel_y) >> 4;
  }
}

void derive_chroma_qp(MacroblockRecord *mb) {
  for (int c = 0; c < 2; ++c) {
    const int qpi = iclip3(-img->QpBdOffsetC, 51, mb->mb_qp + img->chroma_qp_offset[c]);
    mb->chroma_qp[c] = qpi < 30 ? qpi : kChromaQpAbove29[qpi - 30];
  }
}

void select_transform_functions(MacroblockRecord *mb) {
  if (img->slice_type == SP_SLICE) {
    if (si_frame_indicator || sp_switching_indicator) {
      tq_luma4x4_fn = tq_luma4x4_si;
      tq_cb_fn = tq_cr_fn = tq_chroma_si;
    } else {
      tq_luma4x4_fn = tq_luma4x4_sp;
      tq_cb_fn = tq_cr_fn = tq_chroma_sp;
    }
    tq_luma16x16_fn = tq_luma16x16;
    tq_luma8x8_fn = tq_luma8x8;
  } else if (img->lossless_qpprime_y_zero_flag == 1) {
    const bool luma_lossless = mb->scaled_qp[img->colour_plane_id] == 0;
    tq_luma4x4_fn = luma_lossless ? tq_luma4x4_lossless : tq_luma4x4;
    tq_luma16x16_fn = luma_lossless ? tq_luma16x16_lossless : tq_luma16x16;
    tq_luma8x8_fn = luma_lossless ? tq_luma8x8_lossless : tq_luma8x8;
    tq_cb_fn = mb->scaled_qp[1] == 0 ? tq_chroma_lossless : tq_chroma;
    tq_cr_fn = mb->scaled_qp[2] == 0 ? tq_chroma_lossless : tq_chroma;
  } else {
    tq_luma4x4_fn = tq_luma4x4;
    tq_luma16x16_fn = tq_luma16x16;
    tq_luma8x8_fn = tq_luma8x8;
    tq_cb_fn = tq_cr_fn = tq_chroma;
  }
}

void find_mb_neighbours(MacroblockRecord *mb) {
  const int a = mb->mb_addr_self;
  const int w = img->PicWidthInMbs;
  mb->mb_up = mb->mb_left = nullptr;
  int p;
  if (img->MbaffFrameFlag) {
    const int t = a & ~1;
    mb->neighbour_addr[0] = t - 2;
    mb->neighbour_addr[1] = t - 2 * w;
    mb->neighbour_addr[2] = mb->neighbour_addr[1] + 2;
    mb->neighbour_addr[3] = mb->neighbour_addr[1] - 2;
    p = a / 2;
  } else {
    mb->neighbour_addr[0] = a - 1;
    mb->neighbour_addr[1] = a - w;
    mb->neighbour_addr[2] = mb->neighbour_addr[1] + 1;
    mb->neighbour_addr[3] = mb->neighbour_addr[1] - 1;
    p = a;
  }
  auto usable = [&](int n) {
    return address_in_picture(n) &&
           (img->in_deblocking != 0 || img->mb_data[n].slice_number == mb->slice_number);
  };
  const bool not_first_col = mb_pos_table[p][0] != 0;
  const bool not_last_col = mb_pos_table[p + 1][0] != 0;
  mb->neighbour_avail[0] = usable(mb->neighbour_addr[0]) && not_first_col;
  mb->neighbour_avail[1] = usable(mb->neighbour_addr[1]);
  mb->neighbour_avail[2] = usable(mb->neighbour_addr[2]) && not_last_col;
  mb->neighbour_avail[3] = usable(mb->neighbour_addr[3]) && not_first_col;
  if (mb->neighbour_avail[0])
    mb->mb_left = &img->mb_data[mb->neighbour_addr[0]];
  if (mb->neighbour_avail[1])
    mb->mb_up = &img->mb_data[mb->neighbour_addr[1]];
}

void neighbour_pixel_frame(MacroblockRecord *mb, int xN, int yN, int plane_kind, NeighbourPosition *out) {
  const int W = img->plane_mb_size[plane_kind][0];
  const int H = img->plane_mb_size[plane_kind][1];
  int n = -1; // 0-3 a neighbour, 4 the current macroblock
  if (xN < 0) {
    if (yN < 0)
      n = 3;
    else if (yN < H)
      n = 0;
  } else if (xN < W) {
    if (yN < 0)
      n = 1;
    else if (yN < H)
      n = 4;
  } else if (yN < 0) {
    n = 2;
  }
  if (n < 0) {
    out->available = 0;
    out->mb_address = -1;
    return;
  }
  if (n == 4) {
    out->available = 1;
    out->mb_address = mb->mb_addr_self;
  } else {
    out->available = mb->neighbour_avail[n];
    out->mb_address = mb->neighbour_addr[n];
  }
  // Deblocking also needs the positions of unavailable neighbours; those outside the picture have none.
  if ((out->available || img->in_deblocking != 0) && address_in_picture(out->mb_address)) {
    out->x_in_mb = xN & (W - 1);
    out->y_in_mb = yN & (H - 1);
    out->abs_x = out->x_in_mb + W * mb_pos_table[out->mb_address][0];
    out->abs_y = out->y_in_mb + H * mb_pos_table[out->mb_address][1];
  }
}

void neighbour_pixel_mbaff(MacroblockRecord *mb, int xN, int yN, int plane_kind, NeighbourPosition *out) {
  const int W = img->plane_mb_size[plane_kind][0];
  const int H = img->plane_mb_size[plane_kind][1];
  const int cur = mb->mb_addr_self;
  const bool cur_frame = mb->mb_field_decoding_flag == 0;
  const bool top = (cur % 2) == 0;
  const int A = mb->neighbour_addr[0], B = mb->neighbour_addr[1], C = mb->neighbour_addr[2],
            D = mb->neighbour_addr[3];
  auto field_of = [&](int pair_top) {
    return address_in_picture(pair_top) && img->mb_data[pair_top].mb_field_decoding_flag != 0;
  };
  out->available = 0;
  out->mb_address = -1;
  int yM = 0;
  bool located = true;

  if (yN >= H || (xN >= W && yN >= 0)) {
    located = false;
  } else if (xN < 0) {
    if (yN < 0) { // D case
      if (cur_frame) {
        if (top) {
          out->available = mb->neighbour_avail[3];
          out->mb_address = D + 1;
          yM = yN;
        } else {
          out->available = mb->neighbour_avail[0];
          out->mb_address = A;
          yM = field_of(A) ? (yN + H) >> 1 : yN;
        }
      } else {
        out->available = mb->neighbour_avail[3];
        if (top) {
          const bool xfield = field_of(D);
          out->mb_address = xfield ? D : D + 1;
          yM = xfield ? yN : 2 * yN;
        } else {
          out->mb_address = D + 1;
          yM = yN;
        }
      }
    } else { // A case, 0 <= yN < H
      out->available = mb->neighbour_avail[0];
      const bool xfield = field_of(A);
      if (cur_frame) {
        if (top) {
          if (!xfield) {
            out->mb_address = A;
            yM = yN;
          } else {
            out->mb_address = (yN % 2 == 0) ? A : A + 1;
            yM = yN >> 1;
          }
        } else {
          if (!xfield) {
            out->mb_address = A + 1;
            yM = yN;
          } else {
            out->mb_address = (yN % 2 == 0) ? A : A + 1;
            yM = (yN + H) >> 1;
          }
        }
      } else {
        if (top) {
          if (!xfield) {
            if (yN < H / 2) {
              out->mb_address = A;
              yM = yN << 1;
            } else {
              out->mb_address = A + 1;
              yM = (yN << 1) - H;
            }
          } else {
            out->mb_address = A;
            yM = yN;
          }
        } else {
          if (!xfield) {
            if (yN < H / 2) {
              out->mb_address = A;
              yM = (yN << 1) + 1;
            } else {
              out->mb_address = A + 1;
              yM = (yN << 1) + 1 - H;
            }
          } else {
            out->mb_address = A + 1;
            yM = yN;
          }
        }
      }
    }
  } else if (xN < W) {
    if (yN < 0) { // B case
      if (cur_frame) {
        if (top) {
          out->available = mb->neighbour_avail[1];
          const bool top_of_field_pair = img->in_deblocking == 1 && out->available && field_of(B);
          out->mb_address = top_of_field_pair ? B : B + 1;
          yM = yN;
        } else {
          out->available = 1;
          out->mb_address = cur - 1;
          yM = yN;
        }
      } else {
        out->available = mb->neighbour_avail[1];
        if (top) {
          const bool xfield = field_of(B);
          out->mb_address = xfield ? B : B + 1;
          yM = xfield ? yN : 2 * yN;
        } else {
          out->mb_address = B + 1;
          yM = yN;
        }
      }
    } else if (yN == 0 && img->in_deblocking == 2) {
      // Second stage of a mixed top edge: the bottom macroblock of the upper pair.
      out->available = 1;
      out->mb_address = B + 1;
      yM = -1;
    } else {
      out->available = 1;
      out->mb_address = cur;
      yM = yN;
    }
  } else { // C case, yN < 0
    if (cur_frame) {
      if (top) {
        out->available = mb->neighbour_avail[2];
        out->mb_address = C + 1;
        yM = yN;
      } else {
        out->available = 0;
        located = false;
      }
    } else {
      out->available = mb->neighbour_avail[2];
      if (top) {
        const bool xfield = field_of(C);
        out->mb_address = xfield ? C : C + 1;
        yM = xfield ? yN : 2 * yN;
      } else {
        out->mb_address = C + 1;
        yM = yN;
      }
    }
  }
  if (!located) {
    out->available = 0;
    out->mb_address = -1;
    return;
  }
  if ((out->available || img->in_deblocking != 0) && address_in_picture(out->mb_address)) {
    out->x_in_mb = xN & (W - 1);
    out->y_in_mb = yM & (H - 1);
    int px, py;
    mb_position_in_samples(out->mb_address, &px, &py, plane_kind);
    out->abs_x = px + out->x_in_mb;
    out->abs_y = py + out->y_in_mb;
  }
}

void neighbour_block_luma(MacroblockRecord *mb, int xN, int yN, NeighbourPosition *out) {
  neighbour_position_routine(mb, xN, yN, 0, out);
  if (out->available) {
    out->x_in_mb >>= 2;
    out->y_in_mb >>= 2;
    out->abs_x >>= 2;
    out->abs_y >>= 2;
  }
}

void neighbour_block_chroma(MacroblockRecord *mb, int xN, int yN, NeighbourPosition *out) {
  neighbour_position_routine(mb, xN, yN, 1, out);
  if (out->available) {
    out->x_in_mb >>= 2;
    out->y_in_mb >>= 2;
    out->abs_x >>= 2;
    out->abs_y >>= 2;
  }
}

} // namespace quelvo
