/*
 * Holds the coding state behind img and allocates and releases the buffers around it. init_img
 * derives sample depths, chroma geometry and picture sizes from input and the active parameter
 * set; init_global_buffers comes after it and builds on those sizes. The release routines walk the
 * same dimensions again, so the sizes in img must not change in between. release_global_buffers
 * also frees several tables that init_img made, such as the mode maps and macroblock records. A
 * failed allocation in the helpers here ends the run, so their callers do not test for null.
 */
#include "control/global_records.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/parset.h"
#include "bitstream/sei.h"
#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "decision/error_robust.h"
#include "decision/sim_decoders.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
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

namespace {
PictureCodingState img_state; // zero before init_img
int *quad_storage = nullptr;  // true start of img->quad
} // namespace

PictureCodingState *img = &img_state;

int *frame_last_P_no = nullptr;
int *field_last_P_no = nullptr;
int **mb_pos_table = nullptr;
int **interp_work_plane = nullptr;
// Frame-shaped planes that interleave_field_planes fills from two fields. They are allocated only
// when the active parameter set permits field coding.
imgpel **field_combine_luma = nullptr;
imgpel ***field_combine_chroma = nullptr;
int pad_luma_width = 0;
int pad_luma_width_m4 = 0;
int pad_luma_width_m8 = 0;
int pad_chroma_width = 0;

// This group is filled by set_chroma_mv_precision, which init_global_buffers calls only with
// ChromaMCBuffer on; otherwise the values stay 0.
int chroma_pad_x = 0;
int chroma_pad_y = 0;
uint8_t chroma_mv_mask_x = 0;
uint8_t chroma_mv_mask_y = 0;
int chroma_mv_shift_x = 0;
int chroma_mv_shift_y = 0;
int chroma_mv_shift_x_m2 = 0;
int chroma_mv_shift_y_m2 = 0;

namespace {

// Returns zero-filled memory owned by the caller, to be freed with std::free. A count of 0 is
// raised to 1 because calloc may return null for an empty request, which would look like a
// failure.
template <typename T> T *zeroed(size_t count, const char *what) {
  void *p = std::calloc(count ? count : 1, sizeof(T));
  if (!p)
    report_alloc_failure(what);
  return static_cast<T *>(p);
}

// Byte maps that hold -1 entries: a row-pointer array over one zeroed block, as get_mem2D builds.
int64_t get_mem2D_signed(int8_t ***out, int rows, int cols) {
  const char *what = "get_mem2D: array2D";
  // Tested before the casts, where a negative dimension would turn into a huge size_t.
  if (rows < 0 || cols < 0)
    report_alloc_failure(what);
  size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  int8_t **a = zeroed<int8_t *>(static_cast<size_t>(rows), what);
  // Slot 0 exists even for 0 rows, since zeroed allocates at least one entry. It owns the whole
  // block; the other rows merely point into it.
  a[0] = zeroed<int8_t>(n, what);
  for (int i = 1; i < rows; ++i)
    a[i] = a[i - 1] + cols;
  *out = a;
  return static_cast<int64_t>(n);
}

// Unlike release_mem_mv, this treats a null table as an error and ends the run, so callers must
// test optional maps first.
void free_mem2D_signed(int8_t **a) {
  if (!a || !a[0])
    exit_with_error("free_mem2D: trying to free unused memory", 100);
  std::free(a[0]);
  std::free(a);
}

// Builds d1 independent 2D maps, each with its own block, so free_mem3D_signed needs the same d1.
// A negative d1 gives an empty table.
int64_t get_mem3D_signed(int8_t ****out, int d1, int rows, int cols) {
  int8_t ***a = zeroed<int8_t **>(static_cast<size_t>(d1 < 0 ? 0 : d1), "get_mem3D: array3D");
  *out = a;
  int64_t bytes = 0;
  for (int i = 0; i < d1; ++i)
    bytes += get_mem2D_signed(&a[i], rows, cols);
  return bytes;
}

void free_mem3D_signed(int8_t ***a, int d1) {
  if (!a)
    exit_with_error("free_mem3D: trying to free unused memory", 100);
  for (int i = 0; i < d1; ++i)
    free_mem2D_signed(a[i]);
  std::free(a);
}

bool has_chroma() { return img->chroma_format_idc != 0; }

// Refuses a coded picture whose padded planes would not fit the int sizes of the arrays.
void check_picture_size(int64_t w, int64_t h) {
  // The padded luma plane must also fit as an array of int, as interp_work_plane needs. With
  // 4-byte ints the limit is 536870911 samples.
  const int64_t padded = (w + 2 * IMG_PAD_SIZE) * (h + 2 * IMG_PAD_SIZE);
  if (w <= 0 || h <= 0 || w > INT_MAX - 2 * IMG_PAD_SIZE || h > INT_MAX - 2 * IMG_PAD_SIZE ||
      padded > INT_MAX / static_cast<int64_t>(sizeof(int))) {
    char what[120];
    std::snprintf(what, sizeof what, "init_img: picture size %lldx%lld", static_cast<long long>(w),
                  static_cast<long long>(h));
    report_alloc_failure(what);
  }
}

// Computes the coded size, the source plus the cropping pad, and everything derived from it. It
// reads MbWidthC and MbHeightC, so the chroma step of init_img must come first.
void set_sizes() {
  const int frame_mbs_only = active_sps ? active_sps->frame_mbs_only_flag : 1;
  int64_t w = static_cast<int64_t>(input->SourceWidth) + img->crop_pad_right;
  int64_t h = static_cast<int64_t>(input->SourceHeight) + img->crop_pad_bottom;
  check_picture_size(w, h);
  img->luma_width = static_cast<int>(w);
  img->luma_height = static_cast<int>(h);
  img->luma_width_blk4 = img->luma_width / 4;
  img->luma_height_blk4 = img->luma_height / 4;
  img->luma_width_padded = img->luma_width + 2 * IMG_PAD_SIZE;
  img->luma_height_padded = img->luma_height + 2 * IMG_PAD_SIZE;
  // Without chroma MbWidthC is 0 and the division would fail. For 4:2:0 the divisor is 16 / 8 = 2,
  // so 176x144 luma gives 88x72 chroma.
  if (img->MbWidthC != 0) {
    img->chroma_width = img->luma_width / (16 / img->MbWidthC);
    img->chroma_height = img->luma_height / (16 / img->MbHeightC);
  } else {
    img->chroma_width = 0;
    img->chroma_height = 0;
  }
  img->chroma_height_frame = img->chroma_height;
  img->luma_sample_count = img->luma_width * img->luma_height;
  img->PicWidthInMbs = img->luma_width / 16;
  img->FrameHeightInMbs = img->luma_height / 16;
  img->FrameSizeInMbs = img->PicWidthInMbs * img->FrameHeightInMbs;
  // Where field coding is permitted, a map unit covers two macroblock rows: 68 rows give 34 units.
  img->PicHeightInMapUnits = frame_mbs_only ? img->FrameHeightInMbs : img->FrameHeightInMbs / 2;
  img->PicSizeInMbs = img->FrameSizeInMbs;
}

} // namespace

// Level index ---------------------------------------------------------------------------------------

int level_index_of(int level_idc, int profile_idc, int constrained_set3_flag) {
  // Maps a level to its index in the level tables. Level 1b sits between 1 and 1.1, which is why
  // level 9 gives 1 and level 11 normally gives 2.
  const bool high = profile_idc >= 100 || profile_idc == 44;
  switch (level_idc) {
  case 10:
    return 0;
  case 9:
    return 1;
  // The high profiles signal level 1b as 9, so 11 is level 1.1 for them whatever the flag says.
  case 11:
    return (!high && constrained_set3_flag) ? 1 : 2;
  case 12:
    return 3;
  case 13:
    return 4;
  case 20:
    return 5;
  case 21:
    return 6;
  case 22:
    return 7;
  case 30:
    return 8;
  case 31:
    return 9;
  case 32:
    return 10;
  case 40:
    return 11;
  case 41:
    return 12;
  case 42:
    // Level 4.2 has two entries, with a separate one for the high profiles.
    return high ? 14 : 13;
  case 50:
    return 15;
  case 51:
    return 16;
  default:
    // An unknown level is not fatal: it gets the index of level 5.1 after the warning.
    std::fprintf(stderr, "Warning: unknown LevelIDC, using maximum level 5.1 \n");
    return 16;
  }
}

void set_level_index() {
  img->level_index =
      level_index_of(active_sps->level_idc, active_sps->profile_idc, active_sps->constrained_set3_flag);
}

// The shift takes the whole samples from a chroma vector and the mask takes the fraction. In 4:2:0
// a component of 13 splits into 13 >> 3 = 1 sample and 13 & 7 = 5 eighths. 4:2:2 halves chroma
// horizontally only, so its vertical values are those of quarter samples, as in 4:4:4.
void set_chroma_mv_precision() {
  switch (img->chroma_format_idc) {
  case 1:
    chroma_pad_x = 10, chroma_pad_y = 10;
    chroma_mv_mask_x = 7, chroma_mv_mask_y = 7;
    chroma_mv_shift_x = 3, chroma_mv_shift_y = 3;
    break;
  case 2:
    chroma_pad_x = 10, chroma_pad_y = 20;
    chroma_mv_mask_x = 7, chroma_mv_mask_y = 3;
    chroma_mv_shift_x = 3, chroma_mv_shift_y = 2;
    break;
  default:
    chroma_pad_x = 20, chroma_pad_y = 20;
    chroma_mv_mask_x = 3, chroma_mv_mask_y = 3;
    chroma_mv_shift_x = 2, chroma_mv_shift_y = 2;
    break;
  }
  // What the shift exceeds the quarter-sample shift by: 1 in a halved direction, 0 in a full one.
  chroma_mv_shift_x_m2 = chroma_mv_shift_x - 2;
  chroma_mv_shift_y_m2 = chroma_mv_shift_y - 2;
}

// Motion-vector and coefficient arrays -------------------------------------------------------------

int64_t get_mem_mv(short *******mv) {
  // Builds a [4][4][2][refs][9][2] table in which each level has its own allocation, so releasing
  // it means walking all the levels.
  const char *what = "get_mem_mv: mv";
  const int refs = img->max_ref_pictures;
  short ******a = zeroed<short *****>(4, what);
  *mv = a;
  for (int y = 0; y < 4; ++y) {
    a[y] = zeroed<short ****>(4, what);
    for (int x = 0; x < 4; ++x) {
      a[y][x] = zeroed<short ***>(2, what);
      for (int l = 0; l < 2; ++l) {
        a[y][x][l] = zeroed<short **>(static_cast<size_t>(refs), what);
        for (int r = 0; r < refs; ++r) {
          a[y][x][l][r] = zeroed<short *>(9, what);
          for (int bt = 0; bt < 9; ++bt)
            a[y][x][l][r][bt] = zeroed<short>(2, what);
        }
      }
    }
  }
  // Counts the vector data alone, not the pointer tables: 4 reference pictures and 2-byte shorts
  // give 4608 bytes.
  return static_cast<int64_t>(4 * 4 * 2) * refs * 9 * 2 * static_cast<int64_t>(sizeof(short));
}

// Takes the reference count from img again, so max_ref_pictures must still hold the value used for
// the allocation. Null is accepted.
void release_mem_mv(short ******mv) {
  if (!mv)
    return;
  const int refs = img->max_ref_pictures;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int l = 0; l < 2; ++l) {
        for (int r = 0; r < refs; ++r) {
          for (int bt = 0; bt < 9; ++bt)
            std::free(mv[y][x][l][r][bt]);
          std::free(mv[y][x][l][r]);
        }
        std::free(mv[y][x][l]);
      }
      std::free(mv[y][x]);
    }
    std::free(mv[y]);
  }
  std::free(mv);
}

int64_t get_mem_ACcoeff(int *****cofAC) {
  const char *what = "get_mem_ACcoeff: cofAC";
  // Four luma 8x8 blocks plus the chroma ones, so num_chroma_blk8x8 must be set first. 4:2:0 gives
  // 4 + 2 = 6.
  const int blocks = 4 + img->num_chroma_blk8x8;
  int ****a = zeroed<int ***>(static_cast<size_t>(blocks), what);
  *cofAC = a;
  for (int b = 0; b < blocks; ++b) {
    a[b] = zeroed<int **>(4, what);
    for (int k = 0; k < 4; ++k) {
      a[b][k] = zeroed<int *>(2, what);
      for (int j = 0; j < 2; ++j)
        a[b][k][j] = zeroed<int>(65, what);
    }
  }
  return static_cast<int64_t>(blocks) * 4 * 2 * 65 * static_cast<int64_t>(sizeof(int));
}

void release_mem_ACcoeff(int ****cofAC) {
  if (!cofAC)
    return;
  // Must give the same count as at allocation; a changed chroma format would leak blocks or run
  // past the table.
  const int blocks = 4 + img->num_chroma_blk8x8;
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 2; ++j)
        std::free(cofAC[b][k][j]);
      std::free(cofAC[b][k]);
    }
    std::free(cofAC[b]);
  }
  std::free(cofAC);
}

// The dimensions are fixed, so unlike the AC table neither this nor its release depends on the
// chroma format.
int64_t get_mem_DCcoeff(int ****cofDC) {
  const char *what = "get_mem_DCcoeff: cofDC";
  int ***a = zeroed<int **>(3, what);
  *cofDC = a;
  for (int k = 0; k < 3; ++k) {
    a[k] = zeroed<int *>(2, what);
    for (int j = 0; j < 2; ++j)
      a[k][j] = zeroed<int>(65, what);
  }
  return 3 * 2 * 65 * static_cast<int64_t>(sizeof(int));
}

void release_mem_DCcoeff(int ***cofDC) {
  if (!cofDC)
    return;
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 2; ++j)
      std::free(cofDC[k][j]);
    std::free(cofDC[k]);
  }
  std::free(cofDC);
}

int **calloc_int_rows(int rows, int cols) {
  // A table that could not be made would be dereferenced later: refuse it like every other allocation.
  int **t = zeroed<int *>(rows > 0 ? static_cast<size_t>(rows) : 0, "calloc_int_rows: rows");
  // Rows are separate blocks, not slices of one, so free_int_rows has to be told the same row
  // count. A count of zero or less gives a valid table without rows.
  for (int i = 0; i < rows; ++i)
    t[i] = zeroed<int>(cols > 0 ? static_cast<size_t>(cols) : 0, "calloc_int_rows: row");
  return t;
}

void free_int_rows(int **table, int rows) {
  if (!table)
    return;
  for (int i = 0; i < rows; ++i)
    std::free(table[i]);
  std::free(table);
}

Picture *malloc_picture() { return zeroed<Picture>(1, "malloc_picture: Picture structure"); }

void free_picture(Picture *pic) {
  if (!pic)
    return;
  // The picture owns its slice records, so they are released before the structure that points to
  // them.
  for (SliceRecord *&slice : pic->slices) {
    if (slice)
      release_slice_record(slice);
    slice = nullptr;
  }
  std::free(pic);
}

// init_img ----------------------------------------------------------------------------------------

void init_img() {
  // 1. Sample format of luma.
  img->chroma_format_idc = input->YUVFormat;
  img->BitDepthY = input->BitDepthLuma;
  // Squared errors grow by 2 bits for each extra bit of depth: 10-bit luma gives a shift of 4.
  img->bitdepth_lambda_shift = 2 * (img->BitDepthY - 8);
  // Six more QP steps for each bit above 8, so 12 for 10-bit luma.
  img->QpBdOffsetY = 6 * (img->BitDepthY - 8);
  // The middle of the sample range: 128 for 8 bits, 512 for 10 bits.
  img->dc_pred_value[0] = 1 << (img->BitDepthY - 1);
  img->dc_pred_value_cur = img->dc_pred_value[0];
  img->max_pel_value[0] = (1 << img->BitDepthY) - 1;
  img->max_pel_value_cur = img->max_pel_value[0];
  img->plane_mb_size[0][0] = img->plane_mb_size[0][1] = 16;
  img->rc_qp_min = input->RCMinQPPSlice;
  img->rc_qp_max = input->RCMaxQPPSlice;
  // Both point into arrays inside the state itself and are not freed. They start on plane 0.
  img->cur_residual = img->mb_residual[0];
  img->cur_pred = img->mb_pred[0];

  // 2. Chroma.
  if (has_chroma()) {
    // Indexed by chroma_format_idc; entry 0 is not reached here because has_chroma is false for
    // it.
    static constexpr int kMbWidthC[4] = {0, 8, 8, 16};
    static constexpr int kMbHeightC[4] = {0, 8, 16, 16};
    img->BitDepthC = input->BitDepthChroma;
    img->dc_pred_value[1] = img->dc_pred_value[2] = 1 << (img->BitDepthC - 1);
    img->max_pel_value[1] = img->max_pel_value[2] = (1 << img->BitDepthC) - 1;
    // Gives 2, 4 and 8 blocks for formats 1, 2 and 3. The coefficient tables below are sized from
    // it.
    img->num_chroma_blk8x8 = (1 << img->chroma_format_idc) & ~1;
    img->num_chroma_dc = 2 * img->num_chroma_blk8x8;
    img->MbWidthC = kMbWidthC[img->chroma_format_idc];
    img->MbHeightC = kMbHeightC[img->chroma_format_idc];
    for (int p = 1; p < 3; ++p) {
      img->plane_mb_size[p][0] = img->MbWidthC;
      img->plane_mb_size[p][1] = img->MbHeightC;
    }
    img->QpBdOffsetC = 6 * (img->BitDepthC - 8);
    // Without a current picture parameter set the offsets default to 0.
    img->chroma_qp_offset[0] = current_pps ? current_pps->chroma_qp_index_offset : 0;
    img->chroma_qp_offset[1] = current_pps ? current_pps->second_chroma_qp_index_offset : 0;
  } else {
    // Everything about chroma is set to 0, which set_sizes and the sizing of the coefficient
    // tables rely on.
    img->BitDepthC = 0;
    img->dc_pred_value[1] = img->dc_pred_value[2] = 0;
    img->max_pel_value[1] = img->max_pel_value[2] = 0;
    img->num_chroma_blk8x8 = img->num_chroma_dc = 0;
    img->MbWidthC = img->MbHeightC = 0;
    for (int p = 1; p < 3; ++p)
      img->plane_mb_size[p][0] = img->plane_mb_size[p][1] = 0;
    img->QpBdOffsetC = 0;
    img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = 0;
  }

  // 3. Derived limits and counters.
  const int disk_depth = imax(img->BitDepthY, has_chroma() ? img->BitDepthC : 0);
  // The deeper component decides for the whole file: 8-bit luma with 10-bit chroma is stored as 16
  // bits.
  img->pel_size_on_disk = disk_depth > 8 ? 16 : 8;
  // For 8-bit 4:2:0 this is 128 + 2 * (128 * 8 + 8 * 8 * 8) = 3200 bits.
  img->max_mb_bits = 128 + 2 * (128 * img->BitDepthY + img->MbWidthC * img->MbHeightC * img->BitDepthC);
  // The permitted QP change in a macroblock is asymmetric: -26 to 25 at 8 bits, -32 to 31 at 10
  // bits.
  img->dquant_max = img->QpBdOffsetY / 2 + 25;
  img->dquant_min_abs = img->dquant_max + 1;
  img->num_ref_frames = active_sps->num_ref_frames;
  // Each reference frame can serve as two fields when field coding is permitted, so the count
  // doubles. The vector tables below are dimensioned by it.
  img->max_ref_pictures = active_sps->frame_mbs_only_flag ? img->num_ref_frames : 2 * img->num_ref_frames;
  img->ref_cycle = input->NumberReferenceFrames;
  img->last_intra_number = img->last_intra_output = img->last_idr_number = 0;
  img->prev_was_reference = img->frames_since_idr = img->idr_gop_skip_total = 0;
  img->in_deblocking = 0;
  img->frame_rate_hz = static_cast<float>(input->FrameRate);

  // 4. Motion vectors and coefficient lists.
  get_mem_mv(&img->mv_predictors);
  get_mem_mv(&img->searched_mvs);
  // These two stay null when the option is off, and release_img_buffers tests for that.
  if (input->BiPredMotionEstimation) {
    get_mem_mv(&img->bipred_mvs_a);
    get_mem_mv(&img->bipred_mvs_b);
  }
  get_mem_ACcoeff(&img->cofAC);
  get_mem_DCcoeff(&img->cofDC);

  // 5. Adaptive rounding.
  if (input->AdaptiveRounding) {
    get_mem3Dint(&img->round_adj4x4, 4, 16, 16);
    get_mem3Dint(&img->round_adj8x8, 3, 16, 16);
    if (has_chroma()) {
      get_mem4Dint(&img->round_adj4x4_cr, 2, 4, img->MbHeightC, img->MbWidthC);
      get_mem4Dint(&img->round_adj8x8_cr, 2, 3, img->MbHeightC, img->MbWidthC);
    }
  }

  // 6. Squares for the SSE, addressed by the signed difference.
  const int m = imax(img->max_pel_value[0], img->max_pel_value[1]);
  // quad points m + 1 entries into the storage, so negative differences index it directly. With
  // 8-bit samples there are 512 entries and quad starts at 256, which places the differences -255
  // to 255 at entries 1 to 511.
  quad_storage = zeroed<int>(2 * static_cast<size_t>(m) + 2, "init_img: img->quad");
  img->quad = quad_storage + m + 1;
  for (int i = -m; i <= m; ++i)
    img->quad[i] = i * i;

  // 7. Sizes.
  set_sizes();

  // 8. Macroblock records.
  const size_t mbs = static_cast<size_t>(img->FrameSizeInMbs);
  // With separate colour planes each plane owns its records and mb_data starts out null, so
  // release_global_buffers must not free through mb_data in that mode.
  if (input->SeparateColourPlane) {
    for (auto &plane : img->mb_data_QZ)
      plane = zeroed<MacroblockRecord>(mbs, "init_img: img->mb_data_QZ");
    img->mb_data = nullptr;
  } else {
    img->mb_data = zeroed<MacroblockRecord>(mbs, "init_img: img->mb_data");
  }

  // 9. Per-macroblock flags and costs.
  if (input->UseConstrainedIntraPred)
    img->intra_block = zeroed<int>(mbs, "init_img: img->intra_block");
  if (input->CtxAdptLagrangeMult == 1)
    img->mb16x16_cost_frame = zeroed<double>(mbs, "init mb16x16_cost_frame");

  // 10. Intra mode maps.
  get_mem2D_signed(&img->intra4x4_mode_map, img->luma_height_blk4, img->luma_width_blk4);
  get_mem2D_signed(&img->intra8x8_mode_map, img->luma_height_blk4, img->luma_width_blk4);
  // Zeroed memory would not do here, because 0 is a valid intra prediction mode; -1 marks a block
  // without one. A byte-wise fill works because the entries are int8_t.
  for (int y = 0; y < img->luma_height_blk4; ++y) {
    std::memset(img->intra4x4_mode_map[y], -1, static_cast<size_t>(img->luma_width_blk4));
    std::memset(img->intra8x8_mode_map[y], -1, static_cast<size_t>(img->luma_width_blk4));
  }

  // 11. Nonzero-coefficient counts and the lambda tables.
  get_mem3Dint(&img->total_coeff_table, img->FrameSizeInMbs, 4, 4 + img->num_chroma_blk8x8);
  // One row per QP from -QpBdOffsetY to 51: 52 rows for 8 bits, 52 + 12 = 64 for 10 bits. The
  // offset passed along accounts for the negative QPs.
  const int qp_rows = 52 + img->QpBdOffsetY;
  get_mem2Ddb_offset(&img->lambda_mode, kLambdaKinds, qp_rows, img->QpBdOffsetY);
  get_mem3Ddb_offset(&img->lambda_motion, kLambdaKinds, qp_rows, 3, img->QpBdOffsetY);
  get_mem3Dint_offset(&img->lambda_motion_fp, kLambdaKinds, qp_rows, 3, img->QpBdOffsetY);
  if (input->CtxAdptLagrangeMult == 1)
    get_mem2Ddb_offset(&img->lambda_ctx_factor, kLambdaKinds, qp_rows, img->QpBdOffsetY);

  // 12.
  clear_nonzero_coeff_counts();
  img->b_picture_index = 0;
  img->gop_levels = input->NumberBFrames != 0 ? 1 : 0;
  img->intra_update_row = 0;

  // 13.
  RandomIntraInit(img->PicWidthInMbs, img->FrameHeightInMbs, input->RandomIntraMBRefresh);
  InitSEIMessages();

  // 14. Deblocking parameters of the live configuration.
  if (input->LoopFilterParametersFlag) {
    // The configuration gives the offsets in half units, as the stream carries them. They are
    // doubled in place, so running init_img twice on one configuration would double them again.
    input->LoopFilterAlphaC0Offset *= 2;
    input->LoopFilterBetaOffset *= 2;
  } else {
    // Without the flag, configured filter values are discarded: the filter is on, with zero
    // offsets.
    input->LoopFilterDisable = 0;
    input->LoopFilterAlphaC0Offset = 0;
    input->LoopFilterBetaOffset = 0;
  }

  // 15.
  img->proc_chroma_format = input->SeparateColourPlane ? 0 : input->YUVFormat;
  // init_global_buffers allocates one Picture for each pass.
  img->num_picture_passes = input->RDPictureDecision ? 3 : 1;
}

// Frees the vector, coefficient, rounding and square tables of init_img. max_ref_pictures and
// num_chroma_blk8x8 must still be as they were then.
void release_img_buffers() {
  release_sei_messages();
  release_mem_mv(img->mv_predictors);
  release_mem_mv(img->searched_mvs);
  img->mv_predictors = img->searched_mvs = nullptr;
  if (img->bipred_mvs_a)
    release_mem_mv(img->bipred_mvs_a);
  if (img->bipred_mvs_b)
    release_mem_mv(img->bipred_mvs_b);
  img->bipred_mvs_a = img->bipred_mvs_b = nullptr;
  release_mem_ACcoeff(img->cofAC);
  release_mem_DCcoeff(img->cofDC);
  img->cofAC = nullptr;
  img->cofDC = nullptr;
  // The rounding tables exist only with AdaptiveRounding, and their chroma part only with chroma,
  // so each pointer is tested by itself.
  if (img->round_adj4x4)
    free_mem3Dint(img->round_adj4x4, 4);
  if (img->round_adj8x8)
    free_mem3Dint(img->round_adj8x8, 3);
  if (img->round_adj4x4_cr)
    free_mem4Dint(img->round_adj4x4_cr, 2, 4);
  if (img->round_adj8x8_cr)
    free_mem4Dint(img->round_adj8x8_cr, 2, 3);
  img->round_adj4x4 = img->round_adj8x8 = nullptr;
  img->round_adj4x4_cr = img->round_adj8x8_cr = nullptr;
  // The block is freed through its true start; img->quad points into its middle and cannot be
  // passed to free.
  std::free(quad_storage);
  quad_storage = nullptr;
  img->quad = nullptr;
}

// Source planes -----------------------------------------------------------------------------------

int64_t alloc_original_planes() {
  // The frame planes come first because the field views further down are made from them.
  int64_t bytes = 0;
  const int w = img->luma_width, h = img->luma_height;
  if (input->SeparateColourPlane) {
    for (auto &plane : source_planes_QZ)
      bytes += get_mem2Dpel(&plane, h, w);
  } else {
    bytes += get_mem2Dpel(&source_luma, h, w);
  }
  if (has_chroma())
    bytes += get_mem3Dpel(&source_chroma, 2, img->chroma_height, img->chroma_width);
  if (!active_sps->frame_mbs_only_flag) {
    // With separate colour planes the field views are made of the three coded planes.
    imgpel **luma = input->SeparateColourPlane ? source_planes_QZ[0] : source_luma;
    bytes += init_top_bot_planes(luma, h, &source_luma_top, &source_luma_bot);
    if (has_chroma()) {
      for (int k = 0; k < 2; ++k) {
        // Plane 0 is luma, so chroma component k is coded plane k + 1.
        imgpel **plane = input->SeparateColourPlane ? source_planes_QZ[k + 1] : source_chroma[k];
        bytes += init_top_bot_planes(plane, img->chroma_height, &imgUV_org_top[k], &imgUV_org_bot[k]);
      }
    }
  }
  return bytes;
}

void release_original_planes() {
  // Decided by the pointers and not by the configuration, so one routine serves all the layouts
  // that alloc_original_planes can produce. The field views go before the planes they were made
  // from.
  if (source_luma_top)
    release_top_bot_planes(source_luma_top, source_luma_bot);
  source_luma_top = source_luma_bot = nullptr;
  for (int k = 0; k < 2; ++k) {
    if (imgUV_org_top[k])
      release_top_bot_planes(imgUV_org_top[k], imgUV_org_bot[k]);
    imgUV_org_top[k] = imgUV_org_bot[k] = nullptr;
  }
  for (auto &plane : source_planes_QZ) {
    if (plane)
      free_mem2Dpel(plane);
    plane = nullptr;
  }
  if (source_luma)
    free_mem2Dpel(source_luma);
  source_luma = nullptr;
  if (source_chroma)
    free_mem3Dpel(source_chroma, 2);
  source_chroma = nullptr;
}

// init_global_buffers -----------------------------------------------------------------------------

int64_t init_global_buffers() {
  // Sums the sizes reported by the allocators. Blocks obtained directly through zeroed, such as
  // the Picture structures, are not included.
  int64_t bytes = 0;
  const int w = img->luma_width, h = img->luma_height;
  const int frame_mbs_only = active_sps->frame_mbs_only_flag;
  const size_t refs = static_cast<size_t>(img->max_ref_pictures);

  // The field table has twice as many entries as the frame table and stays null when field coding
  // is not permitted.
  frame_last_P_no = zeroed<int>(2 * refs, "init_global_buffers: last_P_no");
  if (!frame_mbs_only)
    field_last_P_no = zeroed<int>(4 * refs, "init_global_buffers: last_P_no");

  enc_frame_picture = zeroed<StorablePictureRecord *>(6, "init_global_buffers: *enc_frame_picture");
  enc_field_picture = zeroed<StorablePictureRecord *>(2, "init_global_buffers: *enc_field_picture");

  frame_pic =
      zeroed<Picture *>(static_cast<size_t>(img->num_picture_passes), "init_global_buffers: *frame_pic");
  for (int i = 0; i < img->num_picture_passes; ++i)
    frame_pic[i] = malloc_picture();

  if (input->SI_FRAMES || input->SPPicturePeriodicity) {
    si_frame_indicator = 0;
    sp_output_count = 0;
    // Also marks that the two level maps exist: release_global_buffers tests this pointer alone
    // for all three.
    sp_si_frame_pic = malloc_picture();
    bytes += get_mem2Dint(&sp_level_map, h, w);
    // Both chroma maps have the full luma size, whatever the chroma format.
    bytes += get_mem3Dint(&sp_level_map_uv, 2, h, w);
  }

  if (input->PicInterlace) {
    field_pic = zeroed<Picture *>(2, "init_global_buffers: *field_pic");
    for (int i = 0; i < 2; ++i)
      field_pic[i] = malloc_picture();
  }

  bytes += alloc_original_planes();

  // Column and row of each macroblock address. With 11 macroblocks per row, address 25 gives
  // column 3, row 2. The extra entry covers the address just past the last macroblock: 99
  // macroblocks put it at column 0, row 9.
  bytes += get_mem2Dint(&mb_pos_table, img->FrameSizeInMbs + 1, 2);
  for (int i = 0; i <= img->FrameSizeInMbs; ++i) {
    mb_pos_table[i][0] = i % img->PicWidthInMbs;
    mb_pos_table[i][1] = i / img->PicWidthInMbs;
  }

  // The three tables are created together, so the release tests pred_weight for all of them.
  if (input->WeightedPrediction || input->WeightedBiprediction || input->GenerateMultiplePPS) {
    bytes += get_mem3Dint(&pred_weight, 6, 32, 3);
    bytes += get_mem3Dint(&pred_offset, 6, 32, 3);
    bytes += get_mem4Dint(&bipred_weight, 6, 32, 32, 3);
  }

  if (input->NumberBFrames != 0 || input->BReferencePictures > 0) {
    bytes += get_mem3D_signed(&direct_block_refs, 2, img->luma_height_blk4, img->luma_width_blk4);
    bytes += get_mem2D_signed(&direct_block_dir, img->luma_height_blk4, img->luma_width_blk4);
  }

  if (input->RDOptimization == 3)
    bytes += simdec_alloc_buffers(input->NumberOfDecoders, img->max_ref_pictures + 1, h, w,
                                  img->FrameHeightInMbs, img->PicWidthInMbs, input->RDPictureDecision);

  if (input->RestrictRefFrames) {
    // One map has an entry per sample, the other an entry per 8x8 block.
    bytes += get_mem2D(&restrict_ref_sample_map, h, w);
    bytes += get_mem2D(&restrict_ref_block_map, h / 8, w / 8);
  }

  if (!frame_mbs_only) {
    bytes += get_mem2Dpel(&field_combine_luma, h, w);
    if (has_chroma())
      bytes += get_mem3Dpel(&field_combine_chroma, 2, img->chroma_height, img->chroma_width);
  }

  bytes += allocate_predictive_search(input->SearchMode);

  if (input->RateControlEnable)
    create_rc_states();

  if (input->UseRedundantPicture) {
    bytes += get_mem2Dpel(&key_picture_planes[0], h, w);
    bytes += get_mem2Dpel(&key_picture_planes[1], img->chroma_height, img->chroma_width);
    bytes += get_mem2Dpel(&key_picture_planes[2], img->chroma_height, img->chroma_width);
  }

  // The padded luma area as ints, which is the size that check_picture_size bounds.
  bytes += get_mem2Dint(&interp_work_plane, h + 2 * IMG_PAD_SIZE, w + 2 * IMG_PAD_SIZE);

  // Has to run before pad_chroma_width is computed, because it sets chroma_pad_x. When it is
  // skipped, the pad is 0 and the padded chroma width equals the plain one.
  if (input->ChromaMCBuffer)
    set_chroma_mv_precision();

  pad_luma_width = w + 2 * IMG_PAD_SIZE;
  pad_luma_width_m4 = pad_luma_width - 4;
  pad_luma_width_m8 = pad_luma_width - 8;
  pad_chroma_width = img->chroma_width + 2 * chroma_pad_x;
  return bytes;
}

// Undoes init_global_buffers and part of init_img. It needs the active parameter set, the
// configuration and the sizes in img unchanged since the allocation.
void release_global_buffers() {
  const int frame_mbs_only = active_sps->frame_mbs_only_flag;
  std::free(frame_last_P_no);
  std::free(field_last_P_no);
  frame_last_P_no = field_last_P_no = nullptr;
  std::free(enc_frame_picture);
  enc_frame_picture = nullptr;
  // The pictures are counted by num_picture_passes, as at allocation. free_picture also releases
  // their slice records.
  if (frame_pic) {
    for (int i = 0; i < img->num_picture_passes; ++i)
      free_picture(frame_pic[i]);
    std::free(frame_pic);
    frame_pic = nullptr;
  }
  std::free(enc_field_picture);
  enc_field_picture = nullptr;
  if (field_pic) {
    for (int i = 0; i < 2; ++i)
      free_picture(field_pic[i]);
    std::free(field_pic);
    field_pic = nullptr;
  }
  if (sp_si_frame_pic) {
    free_picture(sp_si_frame_pic);
    sp_si_frame_pic = nullptr;
    free_mem2Dint(sp_level_map);
    free_mem3Dint(sp_level_map_uv, 2);
    sp_level_map = nullptr;
    sp_level_map_uv = nullptr;
  }
  release_original_planes();
  free_mem2Dint(mb_pos_table);
  mb_pos_table = nullptr;
  release_level_scale_tables();
  release_rounding_offset_tables();
  if (pred_weight) {
    free_mem3Dint(pred_weight, 6);
    free_mem3Dint(pred_offset, 6);
    free_mem4Dint(bipred_weight, 6, 32);
    pred_weight = pred_offset = nullptr;
    bipred_weight = nullptr;
  }
  // direct_block_dir is allocated under the same condition, so one test covers both; the free
  // routines would end the run on null.
  if (direct_block_refs) {
    free_mem3D_signed(direct_block_refs, 2);
    free_mem2D_signed(direct_block_dir);
    direct_block_refs = nullptr;
    direct_block_dir = nullptr;
  }
  free_mem2Dint(interp_work_plane);
  interp_work_plane = nullptr;
  // No null test here: init_img allocates both maps unconditionally.
  free_mem2D_signed(img->intra4x4_mode_map);
  free_mem2D_signed(img->intra8x8_mode_map);
  img->intra4x4_mode_map = img->intra8x8_mode_map = nullptr;
  // With separate colour planes mb_data points at one of the plane arrays, which are freed below.
  if (!input->SeparateColourPlane)
    std::free(img->mb_data);
  img->mb_data = nullptr;
  for (auto &plane : img->mb_data_QZ) {
    std::free(plane);
    plane = nullptr;
  }
  std::free(img->intra_block);
  img->intra_block = nullptr;
  std::free(img->mb16x16_cost_frame);
  img->mb16x16_cost_frame = nullptr;
  simdec_free_buffers();
  if (restrict_ref_sample_map) {
    free_mem2D(restrict_ref_sample_map);
    free_mem2D(restrict_ref_block_map);
    restrict_ref_sample_map = restrict_ref_block_map = nullptr;
  }
  // The planes exist only when field coding is permitted, and the chroma one only with chroma.
  if (!frame_mbs_only) {
    if (field_combine_luma)
      free_mem2Dpel(field_combine_luma);
    if (field_combine_chroma)
      free_mem3Dpel(field_combine_chroma, 2);
    field_combine_luma = nullptr;
    field_combine_chroma = nullptr;
  }
  free_mem3Dint(img->total_coeff_table, img->FrameSizeInMbs);
  img->total_coeff_table = nullptr;
  // Repeats the row count of init_img, which the three-dimensional tables need to find their
  // blocks.
  const int qp_rows = 52 + img->QpBdOffsetY;
  free_mem2Ddb_offset(img->lambda_mode, img->QpBdOffsetY);
  free_mem3Ddb_offset(img->lambda_motion, kLambdaKinds, qp_rows, img->QpBdOffsetY);
  free_mem3Dint_offset(img->lambda_motion_fp, kLambdaKinds, qp_rows, img->QpBdOffsetY);
  img->lambda_mode = nullptr;
  img->lambda_motion = nullptr;
  img->lambda_motion_fp = nullptr;
  if (img->lambda_ctx_factor)
    free_mem2Ddb_offset(img->lambda_ctx_factor, img->QpBdOffsetY);
  img->lambda_ctx_factor = nullptr;
  release_predictive_search(input->SearchMode);
  if (input->RateControlEnable)
    release_rc_states();
  // The three planes are allocated together, so the first stands for all of them.
  if (key_picture_planes[0]) {
    for (auto &plane : key_picture_planes) {
      free_mem2Dpel(plane);
      plane = nullptr;
    }
  }
}

// Small routines ----------------------------------------------------------------------------------

void clear_nonzero_coeff_counts() {
  // A single memset covers the 4 rows of a macroblock, which relies on them lying back to back.
  // For 4:2:0 with 4-byte ints that is 4 * 6 * 4 = 96 bytes. Only the macroblocks of the current
  // picture size are cleared, not the whole frame table.
  const size_t per_mb = 4 * static_cast<size_t>(4 + img->num_chroma_blk8x8) * sizeof(int);
  for (int i = 0; i < img->PicSizeInMbs; ++i)
    std::memset(img->total_coeff_table[i][0], 0, per_mb);
}

// Weaves two fields into the frame buffers: field row i goes to frame row 2i for the top field and
// 2i + 1 for the bottom. In a 288-row frame, row 143 of the fields fills rows 286 and 287. The
// destination exists only when field coding is permitted.
void interleave_field_planes(imgpel **top_luma, imgpel **bot_luma, imgpel ***top_chroma,
                             imgpel ***bot_chroma) {
  const size_t luma_row = static_cast<size_t>(img->luma_width) * sizeof(imgpel);
  for (int i = 0; i < img->luma_height / 2; ++i) {
    std::memcpy(field_combine_luma[2 * i], top_luma[i], luma_row);
    std::memcpy(field_combine_luma[2 * i + 1], bot_luma[i], luma_row);
  }
  // field_combine_chroma is not allocated without chroma.
  if (!has_chroma())
    return;
  const size_t chroma_row = static_cast<size_t>(img->chroma_width) * sizeof(imgpel);
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < img->chroma_height / 2; ++i) {
      std::memcpy(field_combine_chroma[k][2 * i], top_chroma[k][i], chroma_row);
      std::memcpy(field_combine_chroma[k][2 * i + 1], bot_chroma[k][i], chroma_row);
    }
  }
}

// Expects both coded fields to be present, the top one at index 0 and the bottom one at index 1.
void interleave_fields_into_frame() {
  StorablePictureRecord *top = enc_field_picture[0];
  StorablePictureRecord *bot = enc_field_picture[1];
  interleave_field_planes(top->luma_plane, bot->luma_plane, top->chroma_planes, bot->chroma_planes);
}

// Compares distortion plus lambda times rate and returns 1 when the first cost is higher or equal.
// Mind the argument order: r2 comes before r1. With d1 100, r1 10, d2 90, r2 14 and lambda 2, the
// costs are 120 and 118, so the result is 1.
int rd_cost_not_lower(float d1, float d2, int r2, int r1, double lambda) {
  return (d1 + lambda * r1 >= d2 + lambda * r2) ? 1 : 0;
}

} // namespace quelvo
