// Macroblock start, QP derivation, neighbour access and the macroblock layer.
#include "macroblock/macroblock.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "bitstream/cavlc_writers.h"
#include "cabac/cabac_engine.h"
#include "cabac/cabac_writers.h"
#include "configfile.h"
#include "control/errors.h"
#include "control/global_records.h"
#include "control/report.h"
#include "global.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/cavlc.h"
#include "macroblock/prediction.h"
#include "macroblock/transform.h"
#include "motion/full_search.h"
#include "picture/fmo.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_common.h"
#include "ratecontrol/rc_quadratic.h"
#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Writer of CABAC residual pairs; tests replace it with a recorder.
void (*cabac_residual_writer)(SyntaxElementRecord *se, DataPartitionRecord *dp) = cabac_write_residual_block;

// These two routines have to be switched together. The MBAFF neighbour routine takes absolute
// positions through mb_position_routine, so a frame position routine beside it would read the
// position table with macroblock addresses instead of pair addresses.
MbPositionFn mb_position_routine = mb_position_frame;
NeighbourPixelFn neighbour_position_routine = neighbour_pixel_frame;
// Null until select_transform_functions runs; begin_macroblock calls it for each macroblock,
// because bypass can change with the QP.
TqLuma4x4Fn tq_luma4x4_fn = nullptr;
TqLuma16x16Fn tq_luma16x16_fn = nullptr;
TqLuma8x8Fn tq_luma8x8_fn = nullptr;
TqChromaFn tq_cb_fn = nullptr;
TqChromaFn tq_cr_fn = nullptr;
ChromaMcFn chroma_mc_routine = nullptr;
// Entries 1 and 2 hold the coded block patterns of the second and third colour planes; skip
// detection and the transform flag consult them beside the macroblock's own cbp.
int plane_cbp[3];
int best_plane_cbp[2];
int last_dquant = 0;
// Set to 1 when finish_mb_slice_check has tried out the pending skip run and kept the stream
// position behind it for possible use at the slice end.
int skip_run_trial_flag = 0;
// Value of header_bits_cur at the last restart point, put back when a macroblock has to be coded
// again in a new slice.
int header_bits_snapshot = 0;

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

// The table is indexed by pair and counts rows in pairs. Address 7 belongs to pair 3 and is its
// bottom macroblock, so its row is twice the pair row plus 1.
void mb_position_mbaff(int mb_addr, int *x, int *y) {
  const int p = mb_addr / 2;
  *x = mb_pos_table[p][0];
  *y = 2 * mb_pos_table[p][1] + (mb_addr % 2);
}

// plane_kind selects the macroblock size, 0 for luma and 1 for chroma, so the same address yields
// positions in either sample grid.
void mb_position_in_samples(int mb_addr, int *x, int *y, int plane_kind) {
  mb_position_routine(mb_addr, x, y);
  *x *= img->plane_mb_size[plane_kind][0];
  *y *= img->plane_mb_size[plane_kind][1];
}

// Moves all current-macroblock state in img to mb_addr. It reads mb_field_decoding_flag to choose
// the source planes, so that flag must be set beforehand.
void set_mb_coordinates(int mb_addr) {
  img->mb_addr = mb_addr;
  mb_position_routine(mb_addr, &img->mb_col, &img->mb_row);
  img->blk4_x = 4 * img->mb_col;
  img->blk4_y = 4 * img->mb_row;
  img->mb_pel_x = 16 * img->mb_col;
  img->mb_pel_y = 16 * img->mb_row;
  img->org_pel_x = img->mb_pel_x;
  MacroblockRecord *mb = &img->mb_data[mb_addr];
  const bool with_chroma = img->chroma_format_idc != 0 && input->SeparateColourPlane == 0;
  if (img->MbaffFrameFlag && mb->mb_field_decoding_flag) {
    const bool top = mb_addr % 2 == 0;
    imgY_org = top ? source_luma_top : source_luma_bot;
    if (with_chroma)
      for (int k = 0; k < 2; ++k)
        imgUV_org[k] = top ? imgUV_org_top[k] : imgUV_org_bot[k];
    img->org_pel_y = 8 * (img->mb_row & ~1);
    // Field macroblocks use separate reference lists: 2 and 3 for the top one, 4 and 5 for the
    // bottom one; frame macroblocks use 0 and 1.
    mb->list_offset = top ? 2 : 4;
  } else {
    // A previous field macroblock may have left the source pointers on field planes, so an MBAFF
    // frame macroblock has to put them back. Other pictures do not switch them here.
    if (img->MbaffFrameFlag) {
      imgY_org = input->SeparateColourPlane ? source_planes_QZ[img->colour_plane_id] : source_luma;
      if (with_chroma)
        for (int k = 0; k < 2; ++k)
          imgUV_org[k] = source_chroma[k];
    }
    img->org_pel_y = img->mb_pel_y;
    mb->list_offset = 0;
  }
  if (img->chroma_format_idc != 0) {
    // Chroma positions are luma positions scaled by the chroma macroblock size over 16: with a
    // width of 8, luma column 48 becomes 24.
    img->mb_pel_c_x = (img->MbWidthC * img->mb_pel_x) >> 4;
    img->mb_pel_c_y = (img->MbHeightC * img->mb_pel_y) >> 4;
    img->org_pel_c_x = (img->MbWidthC * img->org_pel_x) >> 4;
    img->org_pel_c_y = (img->MbHeightC * img->org_pel_y) >> 4;
  }
}

// The luma QP plus the component's offset is clipped and then mapped. A sum of 40 reads entry 10
// and gives 36, while values below 30, negative ones included, stay as they are. The bit depth
// offset is added later by begin_macroblock.
void derive_chroma_qp(MacroblockRecord *mb) {
  for (int c = 0; c < 2; ++c) {
    const int qpi = iclip3(-img->QpBdOffsetC, 51, mb->mb_qp + img->chroma_qp_offset[c]);
    mb->chroma_qp[c] = qpi < 30 ? qpi : kChromaQpAbove29[qpi - 30];
  }
}

// Must run after scaled_qp is filled, since the bypass decision reads it. Cb and Cr share one
// routine in each branch.
void select_transform_functions(MacroblockRecord *mb) {
  if (img->slice_type == SP_SLICE) {
    if (si_frame_indicator || sp_switching_indicator) {
      tq_luma4x4_fn = tq_luma4x4_si;
      tq_cb_fn = tq_cr_fn = tq_chroma_si;
    } else {
      tq_luma4x4_fn = tq_luma4x4_sp;
      tq_cb_fn = tq_cr_fn = tq_chroma_sp;
    }
    // SP slices replace only the 4x4 luma and chroma paths; the larger luma transforms stay the
    // ordinary ones.
    tq_luma16x16_fn = tq_luma16x16;
    tq_luma8x8_fn = tq_luma8x8;
  } else if (img->lossless_qpprime_y_zero_flag == 1) {
    // The transform bypass follows the luma QP'Y alone and covers every colour plane, whatever the
    // chroma QP offsets make of the chroma QPs: that is what a decoder applies.
    const bool bypass = mb->scaled_qp[0] == 0;
    tq_luma4x4_fn = bypass ? tq_luma4x4_lossless : tq_luma4x4;
    tq_luma16x16_fn = bypass ? tq_luma16x16_lossless : tq_luma16x16;
    tq_luma8x8_fn = bypass ? tq_luma8x8_lossless : tq_luma8x8;
    tq_cb_fn = tq_cr_fn = bypass ? tq_chroma_lossless : tq_chroma;
  } else {
    tq_luma4x4_fn = tq_luma4x4;
    tq_luma16x16_fn = tq_luma16x16;
    tq_luma8x8_fn = tq_luma8x8;
    tq_cb_fn = tq_cr_fn = tq_chroma;
  }
}

// Neighbours are numbered 0 left, 1 above, 2 above right, 3 above left. In an MBAFF picture the
// addresses name the top macroblock of each neighbouring pair: with a width of 10, address 25
// gives 22, 4, 6 and 2. The neighbour position routines depend on these fields.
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
  // A neighbour from another slice must not be used for prediction, but deblocking may cross slice
  // borders. The test compares slice numbers, so the current macroblock's number has to be set
  // first.
  auto usable = [&](int n) {
    return address_in_picture(n) &&
           (img->in_deblocking != 0 || img->mb_data[n].slice_number == mb->slice_number);
  };
  // Plain address arithmetic wraps around the picture edge: the address before a row's first
  // macroblock is the last one of the row above. The column tests reject such neighbours.
  const bool not_first_col = mb_pos_table[p][0] != 0;
  // Column 0 at the next position means the current one ends its row. For the last macroblock this
  // reads one entry past it, so the table must be that much longer.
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

// Sorts the position into one of four neighbours or the macroblock itself. Positions below the
// macroblock, or to its right at row 0 or lower, come back unavailable because they are not coded
// yet. Coordinates are filled in only when a position exists, so callers test available first.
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
    // The mask wraps a coordinate into the neighbour and relies on sizes that are powers of two:
    // with W = 16, -1 becomes 15 and 16 becomes 0.
    out->x_in_mb = xN & (W - 1);
    out->y_in_mb = yN & (H - 1);
    out->abs_x = out->x_in_mb + W * mb_pos_table[out->mb_address][0];
    out->abs_y = out->y_in_mb + H * mb_pos_table[out->mb_address][1];
  }
}

// Here a neighbour is a pair, and both the macroblock inside it and the row depend on whether each
// pair is frame or field coded. The branches set mb_address and the row yM, which may still be
// negative; the end of the routine wraps it and derives absolute positions.
void neighbour_pixel_mbaff(MacroblockRecord *mb, int xN, int yN, int plane_kind, NeighbourPosition *out) {
  const int W = img->plane_mb_size[plane_kind][0];
  const int H = img->plane_mb_size[plane_kind][1];
  const int cur = mb->mb_addr_self;
  const bool cur_frame = mb->mb_field_decoding_flag == 0;
  const bool top = (cur % 2) == 0;
  const int A = mb->neighbour_addr[0], B = mb->neighbour_addr[1], C = mb->neighbour_addr[2],
            D = mb->neighbour_addr[3];
  // The flag of the pair's top macroblock stands for the whole pair. An address outside the
  // picture counts as frame.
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
          const bool xfield = field_of(A);
          out->mb_address = xfield ? A + 1 : A;
          yM = xfield ? (yN + H) >> 1 : yN;
        }
      } else {
        out->available = mb->neighbour_avail[3];
        if (top) {
          const bool xfield = field_of(D);
          out->mb_address = xfield ? D : D + 1;
          // A top field macroblock below a frame pair needs the last line of the same parity. yN =
          // -1 becomes -2, which wraps to row 14 of the bottom macroblock: an even line of the
          // pair and so a top-field line.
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
            // Lines of a frame macroblock alternate between the two fields of a field pair on the
            // left: row 6 is row 3 of the top field macroblock, and row 7 is row 3 of the bottom
            // one.
            out->mb_address = (yN % 2 == 0) ? A : A + 1;
            yM = yN >> 1;
          }
        } else {
          if (!xfield) {
            out->mb_address = A + 1;
            yM = yN;
          } else {
            out->mb_address = (yN % 2 == 0) ? A : A + 1;
            // The bottom frame macroblock starts H lines down the pair, so row 0 maps to row 8 of
            // the top field macroblock when H is 16.
            yM = (yN + H) >> 1;
          }
        }
      } else {
        if (top) {
          if (!xfield) {
            // A field macroblock covers every second line of the whole pair, so its rows spread
            // over both frame macroblocks. With H = 16, row 3 maps to row 6 of the top one and row
            // 10 to row 4 of the bottom one.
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
              // The bottom field holds the odd lines, hence one more than in the top-field case
              // above.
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
          // When deblocking against a field pair, the top macroblock of that pair is taken first;
          // the second stage below supplies the bottom one.
          const bool top_of_field_pair = img->in_deblocking == 1 && out->available && field_of(B);
          out->mb_address = top_of_field_pair ? B : B + 1;
          yM = yN;
        } else {
          out->available = 1;
          // The bottom frame macroblock lies directly under the top one of its own pair, which is
          // coded before it and is therefore available.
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
        // The pair to the right is coded after this one, so a bottom frame macroblock has no
        // above-right neighbour.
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
    // Gives the macroblock's own place in the pair, top rows first, also for field macroblocks;
    // abs_y is not an interleaved picture line.
    mb_position_in_samples(out->mb_address, &px, &py, plane_kind);
    out->abs_x = px + out->x_in_mb;
    out->abs_y = py + out->y_in_mb;
  }
}

// Turns the sample position into 4x4 block units, both inside the macroblock and in the picture.
// An unavailable result is left unconverted, so its coordinates must not be used.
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

// ---------------------------------------------------------------------------------------------------
// Separate colour planes.

void select_colour_plane(int plane) {
  // Separately coded planes each have their own macroblock records, picture, source and co-located
  // data. All these globals change together; otherwise one plane would be coded with another's
  // neighbours.
  img->colour_plane_id = plane;
  img->mb_data = img->mb_data_QZ[plane];
  enc_cur_picture = enc_picture_QZ[plane];
  imgY_org = source_planes_QZ[plane];
  cur_colocated = plane_colocated[plane];
}

void merge_colour_plane_pictures() {
  // Plane 0's picture becomes the final frame. Motion of all three planes is copied into it before
  // planes 1 and 2 are released, as their records are gone afterwards.
  StorablePictureRecord *frame = enc_picture_QZ[0];
  enc_frame_picture[0] = frame;
  for (int p = 0; p < 3; ++p)
    copy_plane_motion_QZ(p, frame, enc_picture_QZ[p]);
  // The luma samples of planes 1 and 2 become the frame's two chroma planes. Luma dimensions fit
  // here because separate planes exist only in 4:4:4.
  for (int p = 1; p < 3; ++p) {
    for (int j = 0; j < img->luma_height; ++j) {
      const imgpel *src = enc_picture_QZ[p]->luma_plane[j];
      imgpel *dst = frame->chroma_planes[p - 1][j];
      for (int i = 0; i < img->luma_width; ++i)
        dst[i] = src[i];
    }
    release_storable_picture(enc_picture_QZ[p]);
    enc_picture_QZ[p] = nullptr;
  }
  // The merged frame (plane 0's picture) is the current picture from here on, not a released plane.
  select_colour_plane(0);
}

// ---------------------------------------------------------------------------------------------------
// Macroblock start.

namespace {

bool is_intra_mode(int t) { return t == I4MB || t == I16MB || t == I8MB || t == IPCM; }

DataPartitionRecord *partition_for(int kind) {
  return &img->currentSlice->partArr[partition_map_by_mode[input->PartitionMode][kind]];
}

} // namespace

// Prepares a macroblock record for coding or for a trial. The order counts: the field flag
// precedes the coordinates, the slice number precedes the neighbour search, and the QPs precede
// the choice of transform routines.
void begin_macroblock(MacroblockRecord **out, int mb_addr, int mb_field) {
  MacroblockRecord *mb = &img->mb_data[mb_addr];
  *out = mb;
  mb->mb_addr_self = mb_addr;
  mb->mb_field_decoding_flag = mb_field;
  enc_cur_picture->mb_field[mb_addr] = static_cast<uint8_t>(mb_field);
  // Field scan applies to macroblocks of a field picture as well as to field macroblocks of an
  // MBAFF frame.
  mb->field_scan = (img->field_pass || (img->MbaffFrameFlag && mb_field)) ? 1 : 0;

  set_mb_coordinates(mb_addr);
  const int prev = previous_mb_in_group(mb_addr);

  chroma_mc_routine = input->ChromaMCBuffer ? fetch_chroma_block_subpel : interp_chroma_block_bilinear;
  begin_prediction_reuse();

  SliceRecord *slice = img->currentSlice;
  // Records a restart point for the slice modes limited by size. If the slice grows too large,
  // finish_mb_slice_check returns to it. In an MBAFF picture it is set at the top macroblock only,
  // since a pair cannot be split between slices.
  if ((input->SliceMode == 2 || input->SliceMode == 3) && (img->MbaffFrameFlag == 0 || mb_addr % 2 == 0) &&
      img->pending_skip_run == 0) {
    for (int i = 0; i < slice->max_part_nr; ++i) {
      BitstreamRecord *bs = slice->partArr[i].bitstream;
      bs->mb_start_byte_pos = bs->byte_pos;
      bs->mb_start_bits_to_go = bs->bits_to_go;
      bs->mb_start_pending_byte = bs->pending_byte;
      // With CABAC the stream position alone is not enough: the arithmetic coder's state has to
      // return with it.
      if (input->SymbolMode == 1)
        slice->partArr[i].saved_encoder_state = slice->partArr[i].encoder_state;
    }
    header_bits_snapshot = statistics->header_bits_cur;
  }

  mb->slice_number = img->slice_index;
  mb->sp_qs = img->qs_sp;

  if (input->RateControlEnable) {
    assign_mb_qp_rc(prev, mb, slice);
  } else {
    const int q = img->current_qp;
    if (prev >= 0) {
      const MacroblockRecord *p = &img->mb_data[prev];
      mb->prev_mb_qp = p->mb_qp;
      // The previous delta counts only within the same slice; at a slice start it is taken as 0.
      mb->prev_mb_qp_delta = p->slice_number == mb->slice_number ? p->mb_qp_delta : 0;
    } else {
      mb->prev_mb_qp = slice->slice_qp;
      mb->prev_mb_qp_delta = 0;
    }
    mb->mb_qp = q;
    // The delta is relative to the previous macroblock in coding order: QP 30 after 28 gives 2.
    // Without a predecessor there is nothing to differ from, and the other two cases force 0 as
    // well.
    if (prev < 0 || (input->MbInterlace != 0 && img->rc_mb_state != 0) || img->mb_data[prev].rc_keep_qp == 1)
      mb->mb_qp_delta = 0;
    else
      mb->mb_qp_delta = q - img->mb_data[prev].mb_qp;
    // Frame and field trials use separate slots so that neither overwrites the other: a field
    // macroblock with rc_mb_state 1 uses slot 3.
    const int idx = 2 * mb_field + img->rc_mb_state;
    rc_pair_delta_qp[idx] = mb->mb_qp_delta;
    rc_pair_qp[idx] = mb->mb_qp;
  }

  derive_chroma_qp(mb);
  // Adds the bit depth offset so that the scaled value starts at 0. An mb_qp of -12 with an offset
  // of 12 gives 0, which is the lossless condition when bypass is enabled.
  mb->scaled_qp[0] = mb->mb_qp + img->QpBdOffsetY;
  mb->scaled_qp[1] = mb->chroma_qp[0] + img->QpBdOffsetC;
  mb->scaled_qp[2] = mb->chroma_qp[1] + img->QpBdOffsetC;
  select_transform_functions(mb);

  if (input->LoopFilterParametersFlag) {
    mb->filter_disable_idc = img->disable_deblocking_filter_idc;
    mb->filter_alpha_c0_offset = img->slice_alpha_c0_offset;
    mb->filter_beta_offset = img->slice_beta_offset;
  } else {
    mb->filter_disable_idc = mb->filter_alpha_c0_offset = mb->filter_beta_offset = 0;
  }

  find_mb_neighbours(mb);
  if (input->SymbolMode == 1)
    cabac_link_neighbour_mbs(mb);

  // Clears motion left in the picture by earlier trials. Reference -1 marks a block as using no
  // reference until a mode is stored.
  for (int list = 0; list < 2; ++list)
    for (int j = img->blk4_y; j < img->blk4_y + 4; ++j)
      for (int i = img->blk4_x; i < img->blk4_x + 4; ++i) {
        enc_cur_picture->block_ref_idx[list][j][i] = -1;
        enc_cur_picture->block_mv[list][j][i][0] = 0;
        enc_cur_picture->block_mv[list][j][i][1] = 0;
        enc_cur_picture->block_ref_pic_ids[list][j][i] = -1;
      }

  mb->mb_type = 0;
  mb->nonzero_block_bits = 0;
  mb->cbp = 0;
  mb->chroma_intra_mode = 0;
  // Cleared because skip detection in B slices reads them; a leftover from the previous macroblock
  // would keep this one from being skipped.
  plane_cbp[1] = plane_cbp[2] = 0;
  best_plane_cbp[0] = best_plane_cbp[1] = 0;
  for (int k = 0; k < 3; ++k)
    mb->coded_block_flags[k] = mb->coded_block_flags_444[k] = 0;
  for (auto &l : mb->mvd)
    for (auto &r : l)
      for (auto &c : r)
        c[0] = c[1] = 0;
  // Mode 2 is DC, the value mode prediction assumes for a neighbour that is not coded with small
  // intra blocks.
  for (int k = 0; k < 16; ++k)
    mb->intra4x4_modes[k] = mb->intra8x8_modes[k] = 2;
  // Starts at slot 1: slot 0 is the total, which put_macroblock computes from the others.
  for (int k = 1; k < 9; ++k)
    mb->bit_counts[k] = 0;

  // Assumed intra while modes are being tried; in P and B slices put_macroblock replaces it with
  // the real outcome.
  if (input->UseConstrainedIntraPred)
    img->intra_block[mb_addr] = 1;

  // Full search keeps one flag per list and reference; clearing them makes the setup run again for
  // the new macroblock.
  if (input->SearchMode == 0 && search_setup_done != nullptr)
    for (int list = 0; list < 2; ++list)
      for (int r = 0; r < img->max_ref_pictures; ++r)
        search_setup_done[list][r] = 0;
}

// ---------------------------------------------------------------------------------------------------
// Macroblock layer.

namespace {

// Partition width and height in 4x4 blocks per mode 0-7.
constexpr int kBlockSize4x4[8][2] = {{4, 4}, {4, 4}, {4, 2}, {2, 4}, {2, 2}, {2, 1}, {1, 2}, {1, 1}};

// Chroma AC position codes in writing order (4:2:0, then the 4:2:2 order).
constexpr int kChromaAcCode420[8] = {4, 20, 5, 21, 36, 52, 37, 53};
// Each code is column times 16 plus row of the count table: 39 is column 2, row 7. Columns 0-1
// belong to the first component, 2-3 to the second, and chroma rows start at 4.
constexpr int kChromaAcCode422[16] = {4, 20, 5, 21, 6, 22, 7, 23, 36, 52, 37, 53, 38, 54, 39, 55};
// Block positions for the CABAC path, in the same order as the codes above but counted from 0
// within each component.
constexpr int kChromaSubX[16] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
constexpr int kChromaSubY420[8] = {0, 0, 1, 1, 0, 0, 1, 1};
constexpr int kChromaSubY422[16] = {0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3};

// CABAC block categories by colour plane.
constexpr int kCatI16Dc[3] = {0, 10, 16};
constexpr int kCatI16Ac[3] = {1, 11, 17};
constexpr int kCat4x4[3] = {5, 15, 21};
constexpr int kCat8x8[3] = {2, 12, 18};

bool b_slice() { return img->slice_type == B_SLICE; }

// Writes one element through a writer slot into the partition of its kind; returns its bits.
int write_element(ElementWriter fn, SyntaxElementRecord *se) {
  fn(se, partition_for(se->element_kind));
  return se->bit_length;
}

int write_ue(int kind, int value) {
  SyntaxElementRecord se{};
  se.element_kind = kind;
  se.first_value = value;
  put_ue_element(&se, partition_for(kind));
  return se.bit_length;
}

// Type 0 is always a skip in P slices. In B slices it is direct prediction, which counts as
// skipped only when no colour plane has coefficients.
bool is_skipped(const MacroblockRecord *mb) {
  return mb->mb_type == 0 && (!b_slice() || (mb->cbp == 0 && plane_cbp[1] == 0 && plane_cbp[2] == 0));
}

// Covers four luma rows plus the chroma rows below them: with two chroma 8x8 blocks that is rows 0
// to 5, both components side by side.
void clear_total_coeff(int mb_addr, int value) {
  int **t = img->total_coeff_table[mb_addr];
  const int rows = 4 + img->num_chroma_blk8x8;
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < rows; ++y)
      t[x][y] = value;
}

// Writes the residual pairs of one list with the CABAC residual writer, up to and including the
// terminating zero level.
int put_list_cabac(const int *levels, const int *runs, int max_pairs, int first_kind, int kind,
                   int category) {
  // The fast path is taken only while the real writer is installed, so that a recorder still sees
  // every pair. A negative result means the list was not written, and it then goes out pair by
  // pair.
  if (cabac_residual_writer == cabac_write_residual_block) {
    const int bits = cabac_write_residual_list(levels, runs, max_pairs, category, partition_for(first_kind),
                                               partition_for(kind));
    if (bits >= 0)
      return bits;
  }
  int bits = 0;
  // One step beyond max_pairs lets a full list send its terminating zero as well.
  for (int k = 0; k <= max_pairs; ++k) {
    SyntaxElementRecord se{};
    // The first pair can have another element kind than the rest, and with it another partition.
    se.element_kind = k == 0 ? first_kind : kind;
    se.first_value = levels[k];
    se.second_value = runs[k];
    se.context_index = category;
    DataPartitionRecord *dp = partition_for(se.element_kind);
    cabac_residual_writer(&se, dp);
    bits += se.bit_length;
    if (levels[k] == 0)
      break;
  }
  return bits;
}

// The lists of a run of blocks of one type: on one coder when the CABAC residual writer is in place and
// the first and later pairs share a partition, else block by block. img's block position and component
// are left at the last block's, as block-by-block writing leaves them.
int put_lists_cabac(const CabacListBlock *blocks, int n, int max_pairs, int first_kind, int kind, int category) {
  // At least one block is required, as the last one is read before any check.
  const CabacListBlock &last = blocks[n - 1];
  if (cabac_residual_writer == cabac_write_residual_block) {
    DataPartitionRecord *dp = partition_for(first_kind);
    if (dp == partition_for(kind)) {
      const int bits = cabac_write_residual_lists(blocks, n, max_pairs, category, dp);
      if (bits >= 0) {
        img->subblock_x = last.x;
        img->subblock_y = last.y;
        img->coef_ctx_comp = last.comp;
        return bits;
      }
    }
  }
  // Sets img's block position and component before each list, because the writer receives only the
  // element and takes its place from there.
  int bits = 0;
  for (int b = 0; b < n; ++b) {
    img->subblock_x = blocks[b].x;
    img->subblock_y = blocks[b].y;
    img->coef_ctx_comp = blocks[b].comp;
    bits += put_list_cabac(blocks[b].levels, blocks[b].runs, max_pairs, first_kind, kind, category);
  }
  return bits;
}

// Sample row of the current picture holding row j of the macroblock. While an MBAFF picture is coded
// a field macroblock's rows lie at its own position (16 top-field rows, then 16 bottom-field rows of the
// pair); they are interleaved only after the picture's last slice.
int pcm_row(const MacroblockRecord *, int j, int, int pel_y) { return pel_y + j; }

// Writes the samples of the current picture, not of the source, so they must already be stored in
// enc_cur_picture. All bits go to the partition of kind 7.
int put_pcm_samples(MacroblockRecord *mb) {
  DataPartitionRecord *dp = partition_for(7);
  // Raw samples cannot pass through the arithmetic coder. It is flushed first so that its bits
  // precede them, and then restarted on the same bitstream. The flush is booked as header bits.
  if (input->SymbolMode == 1) {
    const int before = cabac_bits_so_far(&dp->encoder_state);
    cabac_encoder_finish(&dp->encoder_state);
    mb->bit_counts[1] += cabac_bits_so_far(&dp->encoder_state) - before;
    cabac_encoder_begin(&dp->encoder_state, dp->bitstream->streamBuffer, dp->bitstream);
  }
  BitstreamRecord *bs = dp->bitstream;
  SyntaxElementRecord se{};
  se.element_kind = 2;
  int bits = 0;
  // Samples start on a byte boundary: with 3 bits free in the current byte, 3 zero bits are
  // written.
  if (bs->bits_to_go < 8) {
    se.bit_length = bs->bits_to_go;
    se.code_bits = 0;
    put_bits_forward(&se, bs);
    mb->bit_counts[1] += se.bit_length;
    bits += se.bit_length;
  }
  for (int j = 0; j < 16; ++j) {
    const imgpel *row = enc_cur_picture->luma_plane[pcm_row(mb, j, 16, img->mb_pel_y)];
    // At 8 bits a luma row takes 128 bits, so the luma part adds 2048.
    put_sample_bits(row + img->mb_pel_x, 16, img->BitDepthY, bs);
    mb->bit_counts[4] += 16 * img->BitDepthY;
    bits += 16 * img->BitDepthY;
  }
  if (img->chroma_format_idc != 0 && input->SeparateColourPlane == 0) {
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < img->MbHeightC; ++j) {
        const imgpel *row =
            enc_cur_picture->chroma_planes[c][pcm_row(mb, j, img->MbHeightC, img->mb_pel_c_y)];
        put_sample_bits(row + img->mb_pel_c_x, img->MbWidthC, img->BitDepthC, bs);
        mb->bit_counts[5] += img->MbWidthC * img->BitDepthC;
        bits += img->MbWidthC * img->BitDepthC;
      }
  }
  bs->has_data = 1;
  return bits;
}

} // namespace

// Turns the internal mode into the mb_type number of the slice type. In P slices the numbers are
// one higher than in CAVLC syntax, because 0 stands for skip; put_macroblock_layer subtracts it
// there.
int mb_type_code_value(MacroblockRecord *mb) {
  const int t = mb->mb_type;
  if (b_slice()) {
    static constexpr int kT[9] = {0, 4, 8, 6, 2, 10, 12, 14, 16};
    switch (t) {
    case 0:
      return 0;
    case 1:
      // A 16x16 partition gives 1, 2 or 3 for list 0, list 1 or both.
      return 1 + mb->b8pdir[0];
    case 2:
      // Blocks 0 and 3 lie in different halves for both 16x8 and 8x16, so their directions
      // describe the whole macroblock. List 0 then list 1 reads entry 1, giving 4 + 4 = 8 for 16x8
      // and 9 for 8x16.
      return kT[3 * mb->b8pdir[0] + mb->b8pdir[3]] + 4;
    case 3:
      return kT[3 * mb->b8pdir[0] + mb->b8pdir[3]] + 5;
    case P8x8:
      return 22;
    case I4MB:
    case I8MB:
      return 23;
    case I16MB:
      // The offset carries prediction mode and coded block pattern inside the type number, which
      // is why no separate pattern is sent for intra 16x16.
      return 23 + img->intra16_type_offset;
    case IPCM:
      return 48;
    default:
      return t;
    }
  }
  // SI slices: SI is mb_type 0 and the intra types follow from 1 on.
  const int o = img->slice_type == I_SLICE ? 0 : (img->slice_type == SI_SLICE ? 1 : 6);
  switch (t) {
  case SI4MB:
    return 0;
  case I4MB:
  case I8MB:
    return o;
  case I16MB:
    return o + img->intra16_type_offset;
  case IPCM:
    return o + 25;
  case P8x8:
    // Code 5 tells a CAVLC decoder that all reference indices are 0, so they need not be sent.
    return (input->SymbolMode == 0 && all_refs_zero()) ? 5 : 4;
  default:
    return t;
  }
}

int sub_mb_type_code_value(int b8mode, int b8pdir) {
  if (!b_slice())
    return b8mode - 4;
  static constexpr int kB[8] = {0, 0, 0, 0, 1, 4, 5, 10};
  static constexpr int kA[8] = {0, 0, 0, 0, 1, 2, 2, 1};
  // Combines sub-block shape and direction. Mode 5 with both lists gives 2 * 2 + 4 = 8, mode 7
  // with list 1 gives 1 + 10 = 11, and direct mode 0 stays 0.
  return kA[b8mode] * b8pdir + kB[b8mode];
}

// Tests list 0 of all sixteen 4x4 blocks in the current picture, so the references of the chosen
// mode must be stored there first.
int all_refs_zero() {
  int8_t **refs = enc_cur_picture->block_ref_idx[0];
  for (int j = img->blk4_y; j < img->blk4_y + 4; ++j)
    for (int i = img->blk4_x; i < img->blk4_x + 4; ++i)
      if (refs[j][i] != 0)
        return 0;
  return 1;
}

int put_intra4x4_modes(MacroblockRecord *mb) {
  mb->intra_coded = 1;
  int bits = 0;
  for (int i = 0; i < 16; ++i) {
    SyntaxElementRecord se{};
    se.element_kind = 4;
    se.first_value = mb->intra4x4_modes[i];
    se.context_index = i;
    bits += write_element(syntax_writer_table.intra_mode, &se);
  }
  mb->bit_counts[4] += bits;
  return bits;
}

int put_intra8x8_modes(MacroblockRecord *mb) {
  mb->intra_coded = 1;
  int bits = 0;
  // One mode per 8x8 block, kept at the index of its first 4x4 block: 0, 4, 8 and 12.
  for (int i = 0; i < 16; i += 4) {
    SyntaxElementRecord se{};
    se.element_kind = 4;
    se.first_value = mb->intra8x8_modes[i];
    se.context_index = i;
    bits += write_element(syntax_writer_table.intra_mode, &se);
  }
  mb->bit_counts[4] += bits;
  return bits;
}

int put_intra_chroma_mode(MacroblockRecord *mb) {
  SyntaxElementRecord se{};
  se.element_kind = 4;
  se.first_value = mb->chroma_intra_mode;
  const int bits = write_element(syntax_writer_table.chroma_mode, &se);
  mb->bit_counts[5] += bits;
  return bits;
}

int put_ref_idx(MacroblockRecord *mb, int /*unused*/, int x, int y, int is_list0, int ref) {
  SyntaxElementRecord se{};
  se.element_kind = 3;
  se.first_value = ref;
  se.second_value = is_list0 ? 0 : 1;
  // The writer gets no position argument; it can find the block only through these fields, so they
  // are set before the call.
  img->subblock_x = x;
  img->subblock_y = y;
  const int bits =
      write_element(syntax_writer_table.ref_idx_writers[mb->list_offset + (is_list0 ? 0 : 1)], &se);
  mb->bit_counts[2] += bits;
  return bits;
}

// Writes the vector differences of one partition. The corners are 4x4 positions within the
// macroblock and block_type sets the step: an 8x8 block of type 5 is walked in 2x1 steps and sends
// two vectors.
int put_partition_mvds(MacroblockRecord *mb, int x0, int y0, int x1, int y1, int ref, int list,
                       int block_type) {
  const int sw = kBlockSize4x4[block_type][0], sh = kBlockSize4x4[block_type][1];
  short ******mvs = img->searched_mvs;
  // Bidirectional 16x16 vectors from the joint search live in arrays of their own; using the
  // ordinary ones would send vectors that do not match the prediction.
  if (mb->bipred_me_mode != 0 && mb->b8pdir[0] == 2 && block_type == 1 && ref == 0)
    mvs = mb->bipred_me_mode == 1 ? img->bipred_mvs_a : img->bipred_mvs_b;
  int bits = 0;
  for (int j = y0; j < y1; j += sh)
    for (int i = x0; i < x1; i += sw) {
      img->subblock_x = i;
      img->subblock_y = j;
      for (int k = 0; k < 2; ++k) {
        const int d =
            mvs[j][i][list][ref][block_type][k] - img->mv_predictors[j][i][list][ref][block_type][k];
        // The difference is stored for all 4x4 blocks of the partition before it is written,
        // because later blocks derive their contexts from it.
        for (int jj = j; jj < j + sh; ++jj)
          for (int ii = i; ii < i + sw; ++ii)
            mb->mvd[list][jj][ii][k] = d;
        SyntaxElementRecord se{};
        se.element_kind = 5;
        se.first_value = d;
        // Packs list and component in one value: vertical in list 1 gives 3.
        se.second_value = list + 2 * k;
        bits += write_element(syntax_writer_table.mvd, &se);
      }
    }
  mb->bit_counts[2] += bits;
  return bits;
}

int put_mb_motion_info(MacroblockRecord *mb) {
  const int t = mb->mb_type;
  if (t == 0 || t == I4MB || t == I16MB || t == I8MB || t == IPCM || t == SI4MB)
    return 0;
  // P8x8 is walked in 8x8 steps here; the smaller shapes are handled per block in
  // put_partition_mvds.
  const int size_mode = t == P8x8 ? SMB8x8 : t;
  const int w = kBlockSize4x4[size_mode][0], h = kBlockSize4x4[size_mode][1];
  // Goes with type code 5 of mb_type_code_value: a P8x8 macroblock with all references 0 sends no
  // indices.
  const bool omit_refs = t == P8x8 && img->slice_type == P_SLICE && input->SymbolMode == 0 && all_refs_zero();
  int8_t ***refs = enc_cur_picture->block_ref_idx;
  int bits = 0;
  if (!omit_refs) {
    // The reference indices of both lists come before the first vector difference, hence two
    // separate passes.
    for (int list = 0; list < 2; ++list)
      for (int j = 0; j < 4; j += h)
        for (int i = 0; i < 4; i += w) {
          // Index of the 8x8 block holding the partition's corner: i = 2, j = 2 gives 3.
          const int q = j + i / 2;
          const int pdir = mb->b8pdir[q];
          const bool uses = list == 0 ? (pdir == 0 || pdir == 2) : (pdir == 1 || pdir == 2);
          // A block of mode 0 is direct; its motion is derived, so neither reference nor vector is
          // sent.
          if (uses && mb->b8mode[q] != 0)
            bits += put_ref_idx(mb, 0, i, j, list == 0, refs[list][img->blk4_y + j][img->blk4_x + i]);
        }
  }
  for (int list = 0; list < (b_slice() ? 2 : 1); ++list)
    for (int j = 0; j < 4; j += h)
      for (int i = 0; i < 4; i += w) {
        const int q = j + i / 2;
        const int pdir = mb->b8pdir[q];
        const bool uses = list == 0 ? (pdir == 0 || pdir == 2) : (pdir == 1 || pdir == 2);
        if (uses && mb->b8mode[q] != 0)
          bits += put_partition_mvds(mb, i, j, i + w, j + h, refs[list][img->blk4_y + j][img->blk4_x + i],
                                     list, mb->b8mode[q]);
      }
  return bits;
}

int put_cbp_and_qp_delta(MacroblockRecord *mb) {
  int bits = 0;
  // Intra 16x16 carries its pattern in mb_type, so pattern and transform flag are left out.
  if (mb->mb_type != I16MB) {
    SyntaxElementRecord se{};
    se.element_kind = 6;
    se.first_value = mb->cbp;
    DataPartitionRecord *dp = partition_for(6);
    syntax_writer_table.cbp(mb, &se, dp);
    mb->bit_counts[3] += se.bit_length;
    bits += se.bit_length;
    const int t = mb->mb_type;
    // The 8x8 transform must not cross a partition edge, so the flag is sent only if no partition
    // is smaller than 8x8. all_sub_8x8 is set by put_macroblock_layer before this call.
    const bool size_ok = t == 1 || t == 2 || t == 3 ||
                         (t == 0 && b_slice() && input->DirectInferenceFlag == 1) || mb->all_sub_8x8;
    const bool luma_coded = (mb->cbp & 15) != 0 || (plane_cbp[1] & 15) != 0 || (plane_cbp[2] & 15) != 0;
    // Without luma coefficients there is no transform to choose. Intra 4x4 and 8x8 sent the flag
    // earlier, ahead of their prediction modes.
    if (size_ok && t != I4MB && t != I8MB && luma_coded && input->Transform8x8Mode != 0) {
      SyntaxElementRecord tf{};
      tf.element_kind = 2;
      tf.first_value = mb->luma_transform_size_8x8_flag;
      syntax_writer_table.transform_flag(&tf, dp);
      mb->bit_counts[1] += tf.bit_length;
      bits += tf.bit_length;
    }
  }
  // A QP change matters only when a residual follows. Intra 16x16 sends it regardless, because its
  // DC block is always coded.
  if (mb->cbp != 0 || mb->mb_type == I16MB) {
    SyntaxElementRecord se{};
    se.element_kind = 15;
    se.first_value = mb->mb_qp_delta;
    const int b = write_element(syntax_writer_table.delta_qp, &se);
    mb->bit_counts[8] += b;
    bits += b;
  }
  return bits;
}

int put_block4x4_coeffs_cabac(MacroblockRecord *mb, int plane, int b8, int b4, int intra) {
  (void)mb;
  // Position in 4x4 units: b8 = 2, b4 = 3 gives x = 1, y = 3.
  img->subblock_x = (b4 % 2) + 2 * (b8 % 2);
  img->subblock_y = (b4 / 2) + 2 * (b8 / 2);
  img->coef_ctx_flag = intra;
  int **list = img->cofAC[4 * plane + b8][b4];
  return put_list_cabac(list[0], list[1], 16, intra ? 7 : 11, intra ? 9 : 13, kCat4x4[plane]);
}

int put_block8x8_coeffs_cabac(MacroblockRecord *mb, int plane, int b8, int intra) {
  (void)mb;
  img->subblock_x = 2 * (b8 % 2);
  img->subblock_y = 2 * (b8 / 2);
  img->coef_ctx_flag = intra;
  // An 8x8 block keeps its single list of up to 64 pairs in the slot of its first 4x4 block.
  int **list = img->cofAC[4 * plane + b8][0];
  return put_list_cabac(list[0], list[1], 64, intra ? 7 : 11, intra ? 9 : 13, kCat8x8[plane]);
}

int put_luma_coeffs_8x8(MacroblockRecord *mb, int plane, int b8, int b8mode, int transform_8x8) {
  if (b8mode == I8MB)
    assert(transform_8x8 == 1 && "transform_size_flag == 1");
  static constexpr int kType[3] = {LUMA, CB, CR};
  int bits = 0;
  if (transform_8x8) {
    if (input->SymbolMode == 1)
      return put_block8x8_coeffs_cabac(mb, plane, b8, b8mode == I8MB);
    // CAVLC has no 64-entry block: an 8x8 transform block goes out as four lists of up to 16
    // pairs, one per 4x4 slot.
    for (int b4 = 0; b4 < 4; ++b4)
      bits += writeCoeff4x4_CAVLC(mb, kType[plane], b8, b4, 0);
    return bits;
  }
  if (input->SymbolMode == 1) {
    const int intra = b8mode == IBLOCK;
    img->coef_ctx_flag = intra;
    // The four lists are gathered first so that put_lists_cabac can code them in one run.
    CabacListBlock blocks[4];
    for (int b4 = 0; b4 < 4; ++b4) {
      int **list = img->cofAC[4 * plane + b8][b4];
      blocks[b4] = {list[0], list[1], (b4 % 2) + 2 * (b8 % 2), (b4 / 2) + 2 * (b8 / 2), img->coef_ctx_comp};
    }
    return put_lists_cabac(blocks, 4, 16, intra ? 7 : 11, intra ? 9 : 13, kCat4x4[plane]);
  }
  for (int b4 = 0; b4 < 4; ++b4)
    bits += writeCoeff4x4_CAVLC(mb, kType[plane], b8, b4, 0);
  return bits;
}

int put_plane_coeffs(MacroblockRecord *mb, int plane, int cbp) {
  const int a = mb->mb_addr_self;
  // Counts are cleared first so that blocks left uncoded read as 0 to later neighbours. In 4:4:4
  // only this plane's four rows are cleared, since the planes written before it must keep theirs.
  if (img->chroma_format_idc == 3 && input->SeparateColourPlane == 0) {
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y)
        img->total_coeff_table[a][x][y + 4 * plane] = 0;
  } else {
    clear_total_coeff(a, 0);
  }
  const bool cabac = input->SymbolMode == 1;
  int bits = 0;
  if (mb->mb_type == I16MB) {
    static constexpr int kDcType[3] = {LUMA_INTRA16x16DC, CB_INTRA16x16DC, CR_INTRA16x16DC};
    static constexpr int kAcType[3] = {LUMA_INTRA16x16AC, CB_INTRA16x16AC, CR_INTRA16x16AC};
    if (cabac) {
      img->coef_ctx_flag = 1;
      img->subblock_x = img->subblock_y = 0;
      // The DC list is written even when it is empty; its terminating zero then stands alone.
      bits += put_list_cabac(img->cofDC[plane][0], img->cofDC[plane][1], 16, 7, 7, kCatI16Dc[plane]);
    } else {
      bits += writeCoeff4x4_CAVLC(mb, kDcType[plane], 0, 0, 0);
    }
    // AC lists hold at most 15 pairs because the DC coefficients are coded apart, and they are
    // present only when the luma part of the pattern is set.
    if ((cbp & 15) && cabac) {
      img->coef_ctx_flag = 1;
      CabacListBlock blocks[16];
      for (int b8 = 0; b8 < 4; ++b8)
        for (int b4 = 0; b4 < 4; ++b4) {
          int **list = img->cofAC[4 * plane + b8][b4];
          blocks[4 * b8 + b4] = {list[0], list[1], 2 * (b8 % 2) + b4 % 2, 2 * (b8 / 2) + b4 / 2,
                                 img->coef_ctx_comp};
        }
      bits += put_lists_cabac(blocks, 16, 15, 9, 9, kCatI16Ac[plane]);
    } else if (cbp & 15) {
      for (int b8 = 0; b8 < 4; ++b8)
        for (int b4 = 0; b4 < 4; ++b4)
          bits += writeCoeff4x4_CAVLC(mb, kAcType[plane], b8, b4, 0);
    }
  } else {
    for (int b8 = 0; b8 < 4; ++b8)
      if (cbp & (1 << b8))
        bits += put_luma_coeffs_8x8(mb, plane, b8, mb->b8mode[b8], mb->luma_transform_size_8x8_flag);
  }
  // The CAVLC block writer books its own bits; the CABAC ones are booked here.
  if (cabac)
    mb->bit_counts[plane == 0 ? 4 : plane + 5] += bits;
  return bits;
}

// The pattern holds the chroma state above its four luma bits: 0 none, 1 DC only, 2 DC and AC. A
// value of 47 is 15 + 2 * 16, so both parts follow. DC of both components precedes any AC.
int put_chroma_coeffs(MacroblockRecord *mb) {
  const bool cabac = input->SymbolMode == 1;
  const bool intra = is_intra_mode(mb->mb_type);
  int bits = 0, cabac_bits = 0;
  if (mb->cbp > 15 && cabac) {
    img->coef_ctx_flag = intra;
    CabacListBlock blocks[2];
    // DC lists have no block position of their own, so the current one is passed through and stays
    // unchanged.
    for (int k = 0; k < 2; ++k)
      blocks[k] = {img->cofDC[1 + k][0], img->cofDC[1 + k][1], img->subblock_x, img->subblock_y, k};
    cabac_bits += put_lists_cabac(blocks, 2, img->num_chroma_dc, intra ? 8 : 12, intra ? 8 : 12,
                                  img->chroma_format_idc == 1 ? 6 : 8);
  } else if (mb->cbp > 15) {
    for (int k = 0; k < 2; ++k)
      bits += writeCoeff4x4_CAVLC(mb, CHROMA_DC, 0, 0, k);
  }
  if (mb->cbp / 16 == 2) {
    const bool is420 = img->chroma_format_idc == 1;
    // The first half of the AC blocks belongs to the first component: with two chroma 8x8 blocks,
    // n = 0 to 3 is component 0 and 4 to 7 is component 1.
    const int cb_blocks = 2 * img->num_chroma_blk8x8;
    CabacListBlock blocks[16];
    int n = 0;
    for (int b8 = 4; b8 < 4 + img->num_chroma_blk8x8; ++b8)
      for (int b4 = 0; b4 < 4; ++b4, ++n) {
        if (cabac) {
          int **list = img->cofAC[b8][b4];
          blocks[n] = {list[0], list[1], kChromaSubX[n], is420 ? kChromaSubY420[n] : kChromaSubY422[n],
                       n >= cb_blocks ? 1 : 0};
        } else {
          bits +=
              writeCoeff4x4_CAVLC(mb, CHROMA_AC, b8, b4, is420 ? kChromaAcCode420[n] : kChromaAcCode422[n]);
        }
      }
    if (cabac) {
      img->coef_ctx_flag = intra;
      cabac_bits += put_lists_cabac(blocks, n, 15, intra ? 10 : 14, intra ? 10 : 14, 7);
    }
  }
  mb->bit_counts[5] += cabac_bits;
  return bits + cabac_bits;
}

// Writes the complete macroblock syntax in the order a decoder parses it and returns its bits;
// coeff_bits receives the part from the coded block pattern on. put_macroblock calls it with trial
// 0, which also updates state that later macroblocks read.
int put_macroblock_layer(MacroblockRecord *mb, int trial, int *coeff_bits) {
  const int addr = mb->mb_addr_self;
  const bool bs = b_slice();
  const bool cabac = input->SymbolMode == 1;
  const bool skip = is_skipped(mb);
  int bits = 0;
  *coeff_bits = 0;
  mb->intra_coded = is_intra_mode(mb->mb_type) ? 1 : 0;
  // A decoder's mvd of a block is 0 unless the block codes one for that list (skip, direct, intra and
  // unused lists included); the partitions written below set theirs. Earlier trials leave none behind.
  std::memset(mb->mvd, 0, sizeof mb->mvd);

  // The field flag is sent once per pair: with the top macroblock, or with the bottom one if the
  // top was skipped and carried none.
  bool write_field = false, top_skipped = false;
  if (img->MbaffFrameFlag) {
    if (addr % 2 == 0) {
      write_field = true;
    } else {
      const MacroblockRecord *top = &img->mb_data[addr - 1];
      write_field = top->mb_type == 0 && (!bs || top->cbp == 0);
      top_skipped = top->skip_flag != 0;
    }
  }

  auto put_field_flag = [&]() {
    SyntaxElementRecord se{};
    se.element_kind = 2;
    se.first_value = mb->mb_field_decoding_flag;
    const int b = write_element(syntax_writer_table.field_flag, &se);
    mb->bit_counts[1] += b;
    bits += b;
  };
  auto put_mb_type = [&](int value) {
    SyntaxElementRecord se{};
    se.element_kind = 2;
    se.first_value = value;
    const int b = write_element(syntax_writer_table.mb_type, &se);
    mb->bit_counts[1] += b;
    bits += b;
  };

  if (img->slice_type == I_SLICE || img->slice_type == SI_SLICE) {
    // SI slices have no skipped macroblocks: like I slices they start with mb_type.
    if (write_field)
      put_field_flag();
    put_mb_type(mb_type_code_value(mb));
  } else if (cabac) {
    // At this point a decoder does not know the pair's field flag and infers it from the
    // neighbouring pairs. The skip flag must use contexts linked under that same guess, so the
    // real flag is swapped out for the linking and put back.
    if (img->MbaffFrameFlag && (addr % 2 == 0 || top_skipped)) {
      const int real = mb->mb_field_decoding_flag;
      mb->mb_field_decoding_flag = neighbour_pair_field_flag(mb);
      cabac_link_neighbour_mbs(mb);
      mb->mb_field_decoding_flag = real;
    }
    SyntaxElementRecord se{};
    se.element_kind = 2;
    se.first_value = mb_type_code_value(mb);
    se.second_value = mb->cbp;
    cabac_write_skip_flag(&se, partition_for(2));
    mb->bit_counts[1] += se.bit_length;
    bits += se.bit_length;
    // Links again with the real flag, as all later elements use contexts based on it.
    cabac_link_neighbour_mbs(mb);
    if (img->MbaffFrameFlag && !skip && write_field)
      put_field_flag();
    if (mb->mb_type != 0 || (bs && (mb->cbp != 0 || plane_cbp[1] != 0 || plane_cbp[2] != 0)))
      put_mb_type(mb_type_code_value(mb));
  } else if (skip) {
    // CAVLC sends nothing for a skipped macroblock; it only lengthens the run, which is written
    // before the next coded macroblock or, at the end of the group, right here.
    ++img->pending_skip_run;
    mb->skip_flag = 1;
    clear_total_coeff(addr, 0);
    if (next_mb_in_group(addr) == -1 && img->pending_skip_run > 0) {
      const int b = write_ue(2, img->pending_skip_run);
      mb->bit_counts[1] += b;
      bits += b;
      img->pending_skip_run = 0;
    }
  } else {
    mb->skip_flag = 0;
    // The run is sent even when it is 0, because each coded macroblock in these slices is preceded
    // by one.
    const int b = write_ue(2, img->pending_skip_run);
    mb->bit_counts[1] += b;
    bits += b;
    img->pending_skip_run = 0;
    if (img->MbaffFrameFlag && write_field)
      put_field_flag();
    // Skip has no mb_type in CAVLC, so P numbers drop by one: an intra 4x4 macroblock sends 6 - 1
    // = 5. B numbers already start at direct = 0.
    put_mb_type(mb_type_code_value(mb) - (bs ? 0 : 1));
  }

  // Starts at 1, except for a direct macroblock that may use 4x4 motion; the P8x8 loop below
  // clears it if a block is split further.
  mb->all_sub_8x8 = (bs && mb->mb_type == 0 && input->DirectInferenceFlag == 0) ? 0 : 1;

  if (mb->mb_type == IPCM) {
    bits += put_pcm_samples(mb);
    // A decoder counts every block of an I_PCM macroblock as 16 coefficients for nC.
    if (trial == 0)
      clear_total_coeff(addr, 16);
    // Raw samples have no pattern, QP delta or coefficients, so coeff_bits stays 0.
    return bits;
  }

  if (mb->mb_type == P8x8) {
    // The types of all four blocks come first, since a decoder needs every shape before it can
    // read references and vectors.
    for (int q = 0; q < 4; ++q) {
      SyntaxElementRecord se{};
      se.element_kind = 2;
      se.first_value = sub_mb_type_code_value(mb->b8mode[q], mb->b8pdir[q]);
      const int b = write_element(syntax_writer_table.sub_type, &se);
      mb->bit_counts[1] += b;
      bits += b;
      if (!(mb->b8mode[q] == SMB8x8 || (mb->b8mode[q] == 0 && input->DirectInferenceFlag == 1)))
        mb->all_sub_8x8 = 0;
    }
    bits += put_mb_motion_info(mb);
  }

  // Sent ahead of the prediction modes because it tells the decoder whether sixteen or four of
  // them follow.
  if ((mb->mb_type == I4MB || mb->mb_type == I8MB) && input->Transform8x8Mode != 0) {
    SyntaxElementRecord se{};
    se.element_kind = 2;
    se.first_value = mb->luma_transform_size_8x8_flag;
    const int b = write_element(syntax_writer_table.transform_flag, &se);
    mb->bit_counts[1] += b;
    bits += b;
  }
  // An SI macroblock is predicted like intra 4x4 and sends the same prediction modes.
  if (mb->mb_type == I4MB || mb->mb_type == SI4MB)
    bits += put_intra4x4_modes(mb);
  else if (mb->mb_type == I8MB)
    bits += put_intra8x8_modes(mb);

  // In 4:4:4 and monochrome there is no separate chroma prediction, so no mode is sent, and a
  // final write resets the stored one to 0.
  if ((mb->intra_coded || mb->mb_type == SI4MB) &&
      (img->chroma_format_idc == 1 || img->chroma_format_idc == 2))
    bits += put_intra_chroma_mode(mb);
  else if (trial == 0)
    mb->chroma_intra_mode = 0;

  if (mb->mb_type != 0 && mb->mb_type != P8x8)
    bits += put_mb_motion_info(mb);

  if (skip)
    return bits;

  int cb = put_cbp_and_qp_delta(mb);
  cb += put_plane_coeffs(mb, 0, mb->cbp);
  if (img->chroma_format_idc != 0 && input->SeparateColourPlane == 0) {
    // In 4:4:4 the other two planes are coded like luma, under the same pattern.
    if (img->chroma_format_idc == 3) {
      cb += put_plane_coeffs(mb, 1, mb->cbp);
      cb += put_plane_coeffs(mb, 2, mb->cbp);
    } else {
      cb += put_chroma_coeffs(mb);
    }
  }
  *coeff_bits = cb;
  return bits + cb;
}

void put_end_of_slice_flag(int value) {
  DataPartitionRecord *dp = partition_for(2);
  dp->bitstream->has_data = 1;
  cabac_put_terminate_bin(&dp->encoder_state, value);
}

// Final write of the chosen mode, after all trials. It also updates what later macroblocks and
// rate control depend on: the intra map, coefficient counts, last QP delta and bit totals.
void put_macroblock(MacroblockRecord *mb, int write_end_flag) {
  const int t = mb->mb_type;
  const bool intra = is_intra_mode(t);
  // The real type replaces the provisional 1 of begin_macroblock, so that constrained intra
  // prediction does not use inter neighbours.
  if (input->UseConstrainedIntraPred && (img->slice_type == P_SLICE || img->slice_type == B_SLICE))
    img->intra_block[mb->mb_addr_self] = intra ? 1 : 0;
  if (mb->mb_addr_self == 0)
    intra_mb_count = 0;
  if (intra)
    ++intra_mb_count;
  // The flag closes the previous macroblock, so it is written just before the next one and left
  // out at the start of a slice.
  if (input->SymbolMode == 1 && write_end_flag && mb->mb_addr_self != img->currentSlice->first_mb_addr)
    put_end_of_slice_flag(0);

  // Nonzero only around this call, so that trial codings do not count as context usage.
  context_usage_increment = 1;
  int scratch = 0;
  put_macroblock_layer(mb, 0, &scratch);
  context_usage_increment = 0;

  const bool skipped = t == 0 && !(img->slice_type == B_SLICE && mb->cbp != 0);
  if (skipped)
    clear_total_coeff(mb->mb_addr_self, 0);
  const bool no_dquant =
      (t == 0 && img->slice_type != B_SLICE) || (img->slice_type == B_SLICE && t == 0 && mb->cbp == 0);
  last_dquant = no_dquant ? 0 : mb->mb_qp_delta;

  int *bc = mb->bit_counts;
  // In 4:4:4 the second and third planes book into slots 6 and 7; in the other formats chroma is
  // in slot 5.
  if (img->chroma_format_idc == 3 && input->SeparateColourPlane == 0)
    bc[0] = bc[1] + bc[2] + bc[3] + bc[4] + bc[6] + bc[7] + bc[8];
  else
    bc[0] = bc[1] + bc[2] + bc[3] + bc[4] + bc[5] + bc[8];

  if (input->RateControlEnable)
    tally_mb_bits_rc(mb, bc);
  ++img->coded_mb_count;
  statistics->header_bits_cur += bc[0];
}

// The limit is in bytes. A byte in progress counts as one, and a skip run longer than its free
// bits adds another: at byte 99 with 5 bits free, a 7-bit run gives 101 and exceeds a limit of
// 100. CABAC compares bits with eight times the limit.
int slice_size_exceeded(int skip_run_bits) {
  SliceRecord *slice = img->currentSlice;
  for (int i = 0; i < slice->max_part_nr; ++i) {
    DataPartitionRecord *dp = &slice->partArr[i];
    if (input->SymbolMode == 0) {
      const BitstreamRecord *bs = dp->bitstream;
      int bytes = bs->byte_pos;
      if (bs->bits_to_go < 8)
        ++bytes;
      if (skip_run_bits > bs->bits_to_go)
        ++bytes;
      if (bytes > input->SliceArgument)
        return 1;
    } else if (cabac_bits_so_far(&dp->encoder_state) > 8 * input->SliceArgument) {
      return 1;
    }
  }
  return 0;
}

// Called after a macroblock is written, to decide whether the slice ends and whether this
// macroblock must move to the next one. Recoding rewinds every partition to the restart point of
// begin_macroblock.
void finish_mb_slice_check(MacroblockRecord *mb, int *end_of_slice, int *recode_mb) {
  SliceRecord *slice = img->currentSlice;
  const int a = mb->mb_addr_self;
  const int prev = previous_mb_in_group(a);
  const bool first = a == 0 || prev < 0 || img->mb_data[prev].slice_number != mb->slice_number;
  const bool last_of_group = next_mb_in_group(a) == -1;
  int end = 0, recode = 0;

  switch (input->SliceMode) {
  case 0:
    ++slice->mbs_in_slice;
    end = (slice->mbs_in_slice == img->PicSizeInMbs || last_of_group) ? 1 : 0;
    break;
  case 1:
    ++slice->mbs_in_slice;
    end = (last_of_group || slice->mbs_in_slice >= input->SliceArgument) ? 1 : 0;
    break;
  case 2: {
    int skip_bits = 0;
    if (img->pending_skip_run > 0) {
      // A trial write of the pending run, undone at once. It goes back to where the run would be written,
      // not to the macroblock start: in an MBAFF pair that starts at the top macroblock, whose bits stay.
      DataPartitionRecord *dp = partition_for(2);
      BitstreamRecord *bs = dp->bitstream;
      const int byte_pos = bs->byte_pos, bits_to_go = bs->bits_to_go;
      const uint8_t pending_byte = bs->pending_byte;
      skip_bits = write_ue(2, img->pending_skip_run);
      // The position behind the trial run is kept: if the slice ends here, the run's bits are
      // already in the buffer and only the position has to move.
      bs->skip_run_byte_pos = bs->byte_pos;
      bs->skip_run_bits_to_go = bs->bits_to_go;
      bs->skip_run_pending_byte = bs->pending_byte;
      bs->byte_pos = byte_pos;
      bs->bits_to_go = bits_to_go;
      bs->pending_byte = pending_byte;
      skip_run_trial_flag = 1;
    }
    const int exceeded = slice_size_exceeded(skip_bits);
    // A macroblock that overflows the slice is taken out and coded again in a new one. The first
    // macroblock cannot move, since a fresh slice would overflow as well, so the slice ends with
    // it.
    if (!first && exceeded) {
      recode = 1;
      end = 1;
    } else if (img->pending_skip_run == 0) {
      skip_run_trial_flag = 0;
    }
    if (recode == 0 && last_of_group) {
      end = 1;
      if (img->pending_skip_run == 0)
        skip_run_trial_flag = 0;
    }
    if (first && exceeded)
      end = 1;
    if (recode == 0)
      ++slice->mbs_in_slice;
    break;
  }
  case 3:
    // Mode 3 leaves the decision to the slice's own callback; the first macroblock of a slice
    // again stays.
    if (a > 0 && !first && slice->slice_full_check()) {
      recode = 1;
      end = 1;
    } else if (last_of_group) {
      end = 1;
    }
    break;
  default:
    snprintf(message_buf, kMessageBufSize, "Slice Mode %d not supported", input->SliceMode);
    exit_with_error(message_buf, 600);
  }

  if (recode) {
    for (int i = 0; i < slice->max_part_nr; ++i) {
      DataPartitionRecord *dp = &slice->partArr[i];
      BitstreamRecord *bs = dp->bitstream;
      bs->byte_pos = bs->mb_start_byte_pos;
      bs->bits_to_go = bs->mb_start_bits_to_go;
      bs->pending_byte = bs->mb_start_pending_byte;
      if (input->SymbolMode == 1)
        dp->encoder_state = dp->saved_encoder_state;
    }
    statistics->header_bits_cur = header_bits_snapshot;
  }

  if (input->SymbolMode == 0 && end) {
    if (skip_run_trial_flag == 1) {
      // The macroblock sent back was the last of the run, so the run shrinks by one: a run of 4 is
      // written as 3, and a run of 1 leaves nothing to write.
      if (img->pending_skip_run > 0 && recode) {
        --img->pending_skip_run;
        if (img->pending_skip_run > 0)
          mb->bit_counts[1] += write_ue(2, img->pending_skip_run);
      } else {
        // The slice keeps all its macroblocks, so the trial run becomes final by moving the stream
        // behind it.
        BitstreamRecord *bs = partition_for(2)->bitstream;
        bs->byte_pos = bs->skip_run_byte_pos;
        bs->bits_to_go = bs->skip_run_bits_to_go;
        bs->pending_byte = bs->skip_run_pending_byte;
        skip_run_trial_flag = 0;
      }
      img->pending_skip_run = 0;
    }
    // These modes make no trial write, so a run still open at the slice end is written now.
    if ((input->SliceMode == 0 || input->SliceMode == 1) && img->pending_skip_run > 0) {
      mb->bit_counts[1] += write_ue(2, img->pending_skip_run);
      img->pending_skip_run = 0;
    }
  }
  *end_of_slice = end;
  *recode_mb = recode;
}

// Adds the macroblock's bits and mode to the totals of its slice type. Slot 0 must hold the total
// already, so this belongs after put_macroblock.
void accumulate_mb_statistics(MacroblockRecord *mb) {
  const int t = img->slice_type;
  const int *bc = mb->bit_counts;
  if (bc[0] > img->max_mb_bits)
    printf("Warning!!! Number of bits (%d) of macroblock_layer() data seems to exceed defined limit (%d).\n",
           bc[0], img->max_mb_bits);
  statistics->bits_mb_header[t] += bc[1];
  statistics->bits_cbp[t] += bc[3];
  statistics->bits_coeff_a[t] += bc[5];
  statistics->bits_coeff_b[0][t] += bc[4];
  statistics->bits_coeff_b[1][t] += bc[6];
  statistics->bits_coeff_b[2][t] += bc[7];
  statistics->bits_coeff_b[3][t] += bc[8];
  const int m = mb->mb_type;
  const bool luma_coded = (mb->cbp & 15) != 0;
  if (is_intra_mode(m)) {
    ++statistics->intra_chroma_mode_count[mb->chroma_intra_mode];
    if (luma_coded)
      ++statistics->mode_count_by_transform[mb->luma_transform_size_8x8_flag][t][m];
  }
  ++statistics->mode_count[t][m];
  statistics->mode_motion_bits[t][m] += bc[2];
  if (t != I_SLICE) {
    if (m == P8x8) {
      // A P8x8 macroblock is counted once as a whole and again for each of its four blocks by
      // sub-mode; mode 0 is direct and has a counter of its own.
      for (int q = 0; q < 4; ++q) {
        if (mb->b8mode[q] > 0)
          ++statistics->mode_count[t][mb->b8mode[q]];
        else
          ++statistics->b8_direct_count[t][mb->luma_transform_size_8x8_flag];
        if (mb->b8mode[q] == SMB8x8) {
          const bool t8 = (mb->luma_transform_size_8x8_flag && luma_coded) || input->Transform8x8Mode == 2;
          ++statistics->mode_count_by_transform[t8 ? 1 : 0][t][4];
        }
      }
    } else if (m >= 0 && m <= 3 && luma_coded) {
      ++statistics->mode_count_by_transform[mb->luma_transform_size_8x8_flag][t][m];
    }
  }
  if (t == P_SLICE || t == SP_SLICE) {
    // Sum and count together allow a mean QP over P and SP macroblocks.
    ++statistics->p_mb_count;
    statistics->p_mb_qp_sum += mb->mb_qp;
  }
}

int neighbour_pair_field_flag(MacroblockRecord *mb) {
  // The pairs to the left and above (the current pair's top macroblock is never consulted, even where the
  // CABAC neighbour links point a bottom frame macroblock's upper neighbour at it).
  if (mb->neighbour_avail[0])
    return img->mb_data[mb->neighbour_addr[0]].mb_field_decoding_flag;
  if (mb->neighbour_avail[1])
    return img->mb_data[mb->neighbour_addr[1]].mb_field_decoding_flag;
  // Without a neighbouring pair in the slice, the current pair is taken as frame coded.
  return 0;
}

} // namespace quelvo
