// Prediction samples: combination kernels over rows, bilinear chroma motion compensation, intra chroma.
#include "macroblock/prediction.h"

#include "motion/me_module.h"

#include <cstring>

#include <emmintrin.h>

#include "bitstream/parset.h"
#include "configfile.h"
#include "macroblock/macroblock.h"
#include "motion/distortion.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "picture/weighted_prediction.h"
#include "refbuf/mbuffer.h"
#include "refbuf/subsample.h"

namespace quelvo {

namespace {
// Clamps to 0..max. The argument is a signed int, because weighted sums and plane prediction can
// go below zero before the result is narrowed to imgpel.
inline int clip(int v, int max) { return v < 0 ? 0 : (v > max ? max : v); }
// Exact for 1, 2, 4 and 8; any other value yields 0, so the callers' scale factors must stay
// within that set.
inline int log2_of(int v) { return v == 8 ? 3 : (v == 4 ? 2 : (v == 2 ? 1 : 0)); }

// The mean of two rows of w samples (rounding up), eight at a time where the width allows.
inline void average_row(imgpel *dst, const imgpel *a, const imgpel *b, int w) {
  // Samples are 16 bits wide, so one 128-bit register holds eight. The loads and stores are
  // unaligned because rows may start at any column of a reference plane.
  int i = 0;
  for (; i + 8 <= w; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                     _mm_avg_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))));
  // Takes the columns left over, which is the whole row when w is 4. The rounding equals that of
  // _mm_avg_epu16, so the result does not depend on the width: 5 and 8 give 7 in either loop.
  for (; i < w; ++i)
    dst[i] = imgpel((a[i] + b[i] + 1) >> 1);
}
} // namespace

// All three blocks start at [0][0] and have rows 16 samples apart; columns from w on are left
// untouched.
void combine_average(imgpel (*dst)[16], const imgpel (*a)[16], const imgpel (*b)[16], int w, int h) {
  for (int j = 0; j < h; ++j)
    average_row(dst[j], a[j], b[j], w);
}

// One-list weighting: scale, round, shift, then add the offset and clamp. With weight 40, denom 5
// and offset 3, a sample of 100 gives (4000 + 16) >> 5 = 125, then 128. The offset is added after
// the shift, so it is in units of output samples.
void combine_weighted_uni(imgpel (*dst)[16], const imgpel (*a)[16], int weight, int offset, int denom,
                          int max, int w, int h) {
  // A denom of 0 means no shift and so no rounding; the test also keeps the shift count from
  // becoming -1.
  const int round = denom > 0 ? 1 << (denom - 1) : 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      dst[j][i] = imgpel(clip(((weight * a[j][i] + round) >> denom) + offset, max));
}

// Two-list weighting shifts by denom + 1, because the two weights together carry twice the scale
// of one. With both weights 32, denom 5, samples 100 and 103 and offsets 3 and 4, the result is
// (3200 + 3296 + 32) >> 6 = 102, plus (3 + 4 + 1) >> 1 = 4, so 106.
void combine_weighted_bi(imgpel (*dst)[16], const imgpel (*a)[16], const imgpel (*b)[16], int w0, int w1,
                         int o0, int o1, int denom, int max, int w, int h) {
  const int round = 1 << denom, offset = (o0 + o1 + 1) >> 1;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      dst[j][i] = imgpel(clip(((w0 * a[j][i] + w1 * b[j][i] + round) >> (denom + 1)) + offset, max));
}

// One bilinear sample at (X, Y), given in units of 1/e and 1/f sample; e and f must be powers of
// two for the shifts and masks to hold. This is the slow path that interp_chroma_block_kernel
// takes where columns may leave the plane.
int chroma_mc_sample(imgpel *const *plane, int width, int height, int X, int Y, int e, int f) {
  const int se = log2_of(e), sf = log2_of(f);
  // Arithmetic shifts floor negative positions; the masks give the non-negative fractions.
  const int xi = X >> se, yi = Y >> sf, dx = X & (e - 1), dy = Y & (f - 1);
  // Each of the two columns is clamped on its own, so outside the plane both land on the edge
  // sample and the fraction loses its effect. With e = 8 and X = -3, xi is -1 and dx is 5, but x0
  // and x1 are both 0. Rows work the same way.
  const int x0 = xi < 0 ? 0 : (xi > width - 1 ? width - 1 : xi);
  const int x1 = xi + 1 < 0 ? 0 : (xi + 1 > width - 1 ? width - 1 : xi + 1);
  const int y0 = yi < 0 ? 0 : (yi > height - 1 ? height - 1 : yi);
  const int y1 = yi + 1 < 0 ? 0 : (yi + 1 > height - 1 ? height - 1 : yi + 1);
  const int a = plane[y0][x0], b = plane[y0][x1], c = plane[y1][x0], d = plane[y1][x1];
  // The four weights add up to e * f, so the result stays within the range of the four samples and
  // needs no clip.
  return ((e - dx) * (f - dy) * a + dx * (f - dy) * b + (e - dx) * dy * c + dx * dy * d + (e * f) / 2) >>
         (se + sf);
}

// Forms the 4x4 chroma block at (x, y) of the macroblock whose chroma origin is (org_x, org_y). mv
// is indexed by luma 4x4 row and column within the macroblock. Three paths give the same samples:
// one vector for the block, runs that share a vector, and single clamped samples near the left and
// right edges.
void interp_chroma_block_kernel(imgpel dst[4][4], imgpel *const *plane, int width, int height, int org_x,
                                int org_y, int x, int y, const short (*mv)[4][2], int mb_width_c,
                                int mb_height_c, int y_adjust) {
  // Chroma 8 samples wide gives e = 8 and 16 wide gives e = 4. Quarter-sample luma vectors
  // therefore need no scaling: at half the width the same number counts eighths of a chroma
  // sample.
  const int e = 64 / mb_width_c, f = 64 / mb_height_c;
  const int se = log2_of(e), sf = log2_of(f), round = (e * f) / 2;
  // Chroma samples per luma 4x4 block in each direction: 2 where chroma has half the luma size, 4
  // where it has the full size.
  const int rows_per_blk = mb_height_c / 4, cols_per_blk = mb_width_c / 4;
  const int row_shift = log2_of(rows_per_blk), col_shift = log2_of(cols_per_blk);
  auto clamp_row = [&](int r) { return plane[r < 0 ? 0 : (r > height - 1 ? height - 1 : r)]; };
  // One vector for the whole block (every partition of 8x8 samples or more): one set of weights, and the
  // integer positions step by one sample per row and column.
  const short *v0 = mv[y >> row_shift][x >> col_shift];
  // Compares every luma block the 4x4 chroma block covers with the first one. In 4:2:0, x = 4
  // covers columns 2 and 3, so four vectors are compared; in 4:4:4 there is a single one.
  bool one_vector = true;
  for (int r = y >> row_shift; r <= (y + 3) >> row_shift; ++r)
    for (int q = x >> col_shift; q <= (x + 3) >> col_shift; ++q)
      one_vector = one_vector && mv[r][q][0] == v0[0] && mv[r][q][1] == v0[1];
  if (one_vector) {
    // With org_x = 16, x = 4, e = 8 and a vector of 5, X is 5 + 160 = 165, which splits into
    // column 20 and fraction 5.
    const int X = v0[0] + e * (org_x + x), Y = v0[1] + f * (org_y + y) + y_adjust;
    const int xi = X >> se, yi = Y >> sf, dx = X & (e - 1), dy = Y & (f - 1);
    // The bilinear filter reads one column beyond the block, so columns xi to xi + 4 must exist.
    // Otherwise control drops to the run loop below, which can clamp columns.
    if (xi >= 0 && xi + 4 <= width - 1) {
      const int wa = (e - dx) * (f - dy), wb = dx * (f - dy), wc = (e - dx) * dy, wd = dx * dy;
      for (int i = 0; i < 4; ++i) {
        // Rows are clamped one at a time here, so a block above or below the plane can still use
        // this path; just the columns are bound by the test above.
        const imgpel *r0 = clamp_row(yi + i) + xi, *r1 = clamp_row(yi + i + 1) + xi;
        for (int k = 0; k < 4; ++k)
          dst[i][k] =
              imgpel((wa * r0[k] + wb * r0[k + 1] + wc * r1[k] + wd * r1[k + 1] + round) >> (se + sf));
      }
      return;
    }
  }
  // Samples of one row that share a luma block's vector share its fractions, and their integer columns
  // step by one: the weights are formed once per run, and runs inside the plane need no clamping.
  const int run = cols_per_blk < 4 ? cols_per_blk : 4;
  for (int i = 0; i < 4; ++i) {
    imgpel *out = dst[i];
    for (int j = 0; j < 4; j += run) {
      // The vector is looked up again for each row and run, since rows of one chroma block may
      // belong to different luma blocks.
      const short *v = mv[(y + i) >> row_shift][(x + j) >> col_shift];
      const int X = v[0] + e * (org_x + x + j), Y = v[1] + f * (org_y + y + i) + y_adjust;
      const int xi = X >> se, yi = Y >> sf, dx = X & (e - 1), dy = Y & (f - 1);
      // Column xi + run is the last one read. If a run touches either edge, its samples are formed
      // singly; adding e to X moves by one whole sample and keeps the fraction.
      if (xi < 0 || xi + run > width - 1) {
        for (int k = 0; k < run; ++k)
          out[j + k] = imgpel(chroma_mc_sample(plane, width, height, X + e * k, Y, e, f));
        continue;
      }
      const imgpel *r0 = clamp_row(yi) + xi, *r1 = clamp_row(yi + 1) + xi;
      const int wa = (e - dx) * (f - dy), wb = dx * (f - dy), wc = (e - dx) * dy, wd = dx * dy;
      for (int k = 0; k < run; ++k)
        out[j + k] = imgpel((wa * r0[k] + wb * r0[k + 1] + wc * r1[k] + wd * r1[k + 1] + round) >> (se + sf));
    }
  }
}

namespace {

// The bilinear chroma block of reference pic from the vectors of the luma blocks it covers.
void interp_chroma_block_of(imgpel dst[4][4], const StorablePictureRecord *pic, int x, int y,
                            const short (*vectors)[4][2], int c) {
  // A field macroblock of an MBAFF frame reads its reference field from the field lists: that picture
  // already holds the field's rows.
  const int adjust = img->chroma_format_idc == 1 ? pic->chroma_field_mv_adjust : 0;
  // The adjustment is in the vertical vector's own units, 1/f of a chroma sample, and is zero
  // unless the format is 4:2:0.
  interp_chroma_block_kernel(dst, pic->chroma_planes[c], pic->chroma_width, pic->chroma_height,
                             img->org_pel_c_x, img->org_pel_c_y, x, y, vectors, img->MbWidthC, img->MbHeightC,
                             adjust);
}

} // namespace

// Has the ChromaMcFn signature, so it can be placed in chroma_mc_routine. It has no macroblock
// argument and takes the list offset from img->mb_addr, which must already point to the macroblock
// being predicted.
void interp_chroma_block_bilinear(imgpel dst[4][4], int x, int y, short ******mv, int list, int ref,
                                  int block_type, int c) {
  const MacroblockRecord *mb = &img->mb_data[img->mb_addr];
  // Only the vectors of the luma blocks this chroma block covers are read.
  const int rows_per_blk = img->MbHeightC / 4, cols_per_blk = img->MbWidthC / 4;
  // Entries outside the covered luma blocks stay uninitialised. The kernel must read exactly the
  // range filled here, so the two index ranges have to change together.
  short vectors[4][4][2];
  for (int r = y / rows_per_blk; r <= (y + 3) / rows_per_blk; ++r)
    for (int q = x / cols_per_blk; q <= (x + 3) / cols_per_blk; ++q) {
      const short *v = mv[r][q][list][ref][block_type];
      vectors[r][q][0] = v[0];
      vectors[r][q][1] = v[1];
    }
  interp_chroma_block_of(dst, listX[mb->list_offset + list][ref], x, y, vectors, c);
}

// Alternative to the bilinear routine with the same signature: it copies samples from the
// reference's interpolated chroma planes instead of filtering them here.
void fetch_chroma_block_subpel(imgpel dst[4][4], int x, int y, short ******mv, int list, int ref,
                               int block_type, int c) {
  const MacroblockRecord *mb = &img->mb_data[img->mb_addr];
  StorablePictureRecord *pic = listX[mb->list_offset + list][ref];
  // Shift from whole chroma samples to vector units: quarters for a 16-sample dimension, eighths
  // for an 8-sample one.
  const int sx = img->MbWidthC == 16 ? 2 : 3, sy = img->MbHeightC == 16 ? 2 : 3;
  const int rows_per_blk = img->MbHeightC / 4, cols_per_blk = img->MbWidthC / 4;
  const int adjust = img->chroma_format_idc == 1 ? pic->chroma_field_mv_adjust : 0;
  // The clip limits are passed through the shared me_ctx, not as arguments, so they must describe
  // this reference before any line is fetched.
  me_ctx.ref_max_x_cr = pic->chroma_clip_x;
  me_ctx.ref_max_y_cr = pic->chroma_clip_y;
  imgpel ****planes = pic->imgUV_sub[c];
  // Samples are taken in pairs because, with chroma 8 samples wide, two neighbouring columns are
  // the most that share one luma block's vector.
  for (int i = 0; i < 4; ++i)
    for (int xp = x; xp < x + 4; xp += 2) {
      const short *v = mv[(y + i) / rows_per_blk][xp / cols_per_blk][list][ref][block_type];
      // The padding term is in vector units too: 4 * IMG_PAD_SIZE is IMG_PAD_SIZE samples at
      // quarter precision and half as many at eighth precision.
      const int py = ((img->org_pel_c_y + y + i) << sy) + v[1] + 4 * IMG_PAD_SIZE + adjust;
      const int px = ((img->org_pel_c_x + xp) << sx) + v[0] + 4 * IMG_PAD_SIZE;
      const imgpel *line = get_chroma_line_clipped(planes, py, px);
      dst[i][xp - x] = line[0];
      dst[i][xp - x + 1] = line[1];
    }
}

// Fills out[mode] for each intra chroma mode whose neighbours exist and reports which in
// formed[mode]. Blocks of modes that are not formed keep their earlier contents, so callers must
// check formed before using them.
void intra_chroma_predict_kernel(const imgpel *up, const imgpel *left, imgpel corner,
                                 const ChromaNeighbourInfo &av, int width, int height, int dc_value, int max,
                                 imgpel (*out)[16][16], int formed[4]) {
  static const uint8_t kRules420[4] = {0, 1, 2, 3};
  static const uint8_t kRules422[8] = {0, 1, 2, 3, 2, 3, 2, 3};
  static const uint8_t kRules444[16] = {0, 1, 2, 3, 1, 1, 3, 3, 2, 3, 2, 3, 3, 3, 3, 3};
  // Height is tested first because 4:2:0 and 4:2:2 share the width of 8. The chosen entry for
  // block k selects the case of the switch below.
  const uint8_t *rules = height == 8 ? kRules420 : (width == 8 ? kRules422 : kRules444);
  const int nblk = (width / 4) * (height / 4);
  // DC per 4x4 block; blocks in the chroma block order (raster over 4-sample columns).
  for (int k = 0; k < nblk; ++k) {
    // In 4:2:2 there are two blocks per row, so k = 5 lies at bx = 4, by = 8.
    const int bx = 4 * (k % (width / 4)), by = 4 * (k / (width / 4));
    int s_up = 0, s_left = 0;
    for (int i = 0; i < 4; ++i) {
      if (av.up)
        s_up += up[bx + i];
      if (av.left_upper || av.left_lower)
        s_left += left[by + i];
    }
    const bool lu = av.left_upper, ll = av.left_lower, u = av.up;
    int v = dc_value;
    switch (rules[k]) {
    case 0:
      // Both edges average eight samples, one edge averages four, and dc_value stands in when
      // neither exists. Sums of 400 above and 440 to the left give (840 + 4) >> 3 = 105.
      v = (u && lu) ? (s_up + s_left + 4) >> 3 : u ? (s_up + 2) >> 2 : lu ? (s_left + 2) >> 2 : dc_value;
      break;
    case 1:
      // The upper edge wins even when the left one is available too; the left edge is a fallback.
      v = u ? (s_up + 2) >> 2 : lu ? (s_left + 2) >> 2 : dc_value;
      break;
    case 2:
      // Mirror of case 1: the left edge wins and the upper one is the fallback.
      v = ll ? (s_left + 2) >> 2 : u ? (s_up + 2) >> 2 : dc_value;
      break;
    default:
      v = (u && ll) ? (s_up + s_left + 4) >> 3 : u ? (s_up + 2) >> 2 : ll ? (s_left + 2) >> 2 : dc_value;
      break;
    }
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        out[0][by + j][bx + i] = imgpel(v);
  }
  // DC is formed without any neighbour. Horizontal needs both halves of the left edge, and plane
  // needs both edges and the corner.
  formed[0] = 1;
  formed[1] = av.left_upper && av.left_lower;
  formed[2] = av.up;
  formed[3] = av.up && av.left_upper && av.left_lower && av.corner;
  if (formed[1])
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i)
        out[1][j][i] = left[j];
  if (formed[2])
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i)
        out[2][j][i] = up[i];
  if (formed[3]) {
    // Plane prediction; index -1 of either edge is the corner sample.
    auto upper = [&](int i) { return i < 0 ? int(corner) : int(up[i]); };
    auto lefts = [&](int j) { return j < 0 ? int(corner) : int(left[j]); };
    // Moves the centre of the gradient sums from the middle of 8 samples to the middle of 16.
    const int xcf = width == 16 ? 4 : 0, ycf = height == 16 ? 4 : 0;
    // Gradients: differences of samples mirrored about the edge's centre, weighted by distance.
    // For width 8 the last pair is up[7] and index -1, the corner. An edge rising by 1 per sample
    // gives 1*2 + 2*4 + 3*6 + 4*8 = 60.
    int hs = 0, vs = 0;
    for (int x = 0; x <= 3 + xcf; ++x)
      hs += (x + 1) * (upper(4 + xcf + x) - upper(2 + xcf - x));
    for (int y = 0; y <= 3 + ycf; ++y)
      vs += (y + 1) * (lefts(4 + ycf + y) - lefts(2 + ycf - y));
    const int a = 16 * (left[height - 1] + up[width - 1]);
    // The factor is 34 for a size of 8 and 5 for 16, which makes up for the larger sums of the
    // longer edge. The sum 60 from width 8 gives b = (2040 + 32) >> 6 = 32, exactly one sample
    // step per column after the final shift by 5.
    const int b = ((34 - 29 * (width == 16)) * hs + 32) >> 6;
    const int c = ((34 - 29 * (height == 16)) * vs + 32) >> 6;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        out[3][y][x] = imgpel(clip((a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5, max));
  }
}

// Reports which chroma neighbours intra prediction may use. It goes through
// neighbour_position_routine, so frame and MBAFF neighbour rules both apply as selected for the
// picture.
ChromaNeighbourInfo chroma_intra_availability(MacroblockRecord *mb) {
  const int height = img->MbHeightC;
  // Entry 0 is the corner at row -1 and entry j + 1 is row j, hence 17 entries for up to 16 rows.
  NeighbourPosition left[17], up;
  for (int j = -1; j < height; ++j)
    neighbour_position_routine(mb, -1, j, 1, &left[j + 1]);
  neighbour_position_routine(mb, 0, -1, 1, &up);
  ChromaNeighbourInfo av{};
  // Without constrained intra prediction the neighbour's coding type does not matter, and the
  // first left row answers for both halves.
  if (!input->UseConstrainedIntraPred) {
    av.up = up.available;
    av.left_upper = av.left_lower = left[1].available;
    av.corner = left[0].available;
  } else {
    // Under constrained intra prediction a neighbour must also be intra coded. Availability is
    // tested first, so the address of an unavailable neighbour is not used as an index.
    av.up = up.available && img->intra_block[up.mb_address];
    av.corner = left[0].available && img->intra_block[left[0].mb_address];
    // Both halves start as usable, and a single row without an available intra neighbour clears
    // its half. The rows are tested one by one because in MBAFF the left column can belong to two
    // macroblocks.
    av.left_upper = av.left_lower = 1;
    for (int j = 0; j < height; ++j) {
      const int ok = left[j + 1].available && img->intra_block[left[j + 1].mb_address];
      (j < height / 2 ? av.left_upper : av.left_lower) &= ok;
    }
  }
  return av;
}

// Forms the intra chroma modes of both components from the current reconstruction in
// enc_cur_picture, so the neighbouring macroblocks must be reconstructed already. The results stay
// in img->pred16x16_by_mode[1] and [2], where the block predictors below pick them up by
// chroma_intra_mode.
void intra_chroma_predict_all(MacroblockRecord *mb, int *up_available, int *left_available,
                              int *corner_available) {
  const int width = img->MbWidthC, height = img->MbHeightC;
  NeighbourPosition left[17], up;
  for (int j = -1; j < height; ++j)
    neighbour_position_routine(mb, -1, j, 1, &left[j + 1]);
  neighbour_position_routine(mb, 0, -1, 1, &up);
  const ChromaNeighbourInfo av = chroma_intra_availability(mb);
  int formed[4] = {1, 0, 0, 0};
  for (int c = 0; c < 2; ++c) {
    imgpel **pic = enc_cur_picture->chroma_planes[c];
    // Edges start as zeros, so samples of a neighbour that is not fetched still have a defined
    // value when they reach the kernel.
    imgpel upper[16] = {}, lefts[16] = {}, cv = 0;
    if (av.up)
      for (int i = 0; i < width; ++i)
        upper[i] = pic[up.abs_y][up.abs_x + i];
    if (av.left_upper || av.left_lower)
      for (int j = 0; j < height; ++j)
        lefts[j] = pic[left[j + 1].abs_y][left[j + 1].abs_x];
    if (av.corner)
      cv = pic[left[0].abs_y][left[0].abs_x];
    // Both components share one availability, so formed has the same contents after either pass
    // and can be used for the mode choice below.
    intra_chroma_predict_kernel(upper, lefts, cv, av, width, height, img->dc_pred_value[1],
                                img->max_pel_value[1], img->pred16x16_by_mode[1 + c], formed);
  }
  // Each output pointer may be null when the caller does not need that flag.
  if (up_available)
    *up_available = av.up;
  // The left edge counts as available only if both of its halves are.
  if (left_available)
    *left_available = av.left_upper && av.left_lower;
  if (corner_available)
    *corner_available = av.corner;

  // Without RD optimisation the chroma mode is chosen here by the distortion of its prediction.
  if (input->RDOptimization != 0)
    return;
  const bool dc_only =
      input->ChromaIntraDisable == 1 && !(img->slice_type == I_SLICE && input->IntraDisableInterOnly);
  int best = 0, best_cost = 0;
  for (int m = 0; m < 4; ++m) {
    // Modes that were not formed hold old samples and must not compete. DC is formed in every
    // case, so a candidate remains.
    if ((dc_only && m > 0) || !formed[m])
      continue;
    int cost = 0;
    for (int c = 0; c < 2; ++c)
      for (int by = 0; by < height; by += 4)
        for (int bx = 0; bx < width; bx += 4) {
          int d[16];
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
              d[4 * j + i] = int(imgUV_org[c][img->org_pel_c_y + by + j][img->org_pel_c_x + bx + i]) -
                             int(img->pred16x16_by_mode[1 + c][m][by + j][bx + i]);
          cost += residual4x4_cost(d);
        }
    // Mode 0 sets the first cost, and the strict comparison keeps the lower mode number on a tie.
    // The cost is the sum over both components.
    if (m == 0 || cost < best_cost) {
      best = m;
      best_cost = cost;
    }
  }
  mb->chroma_intra_mode = best;
}

bool weighted_prediction_active() {
  if (!current_pps)
    return false;
  if (img->slice_type == P_SLICE || img->slice_type == SP_SLICE)
    return current_pps->weighted_pred_flag != 0;
  if (img->slice_type == B_SLICE)
    return current_pps->weighted_bipred_idc != 0;
  return false;
}

namespace {

// The motion array of a prediction: the iterative bi-predictive sets replace searched_mvs for the 16x16
// bi-predictive block they were searched for.
short ******motion_array(const MacroblockRecord *mb, int pdir, int m0, int m1, int ref0, int ref1) {
  // The test covers the sole case the iterative sets apply to: bi-prediction, reference 0 in both
  // lists and block type 1. Callers compare the returned pointer with searched_mvs to see which
  // was chosen.
  if (mb->bipred_me_mode != 0 && pdir == 2 && ref0 == 0 && ref1 == 0 && m0 == 1 && m1 == 1)
    return mb->bipred_me_mode == 1 ? img->bipred_mvs_a : img->bipred_mvs_b;
  return img->searched_mvs;
}

// Rows of a reference block: in place in a phase plane (lines, from row r0 and column c0) or in a
// block of 16-sample rows.
struct BlockRows {
  // A null lines pointer means the samples are in block. Neither pointer is owned, so the rows are
  // valid only as long as the reference planes and the caller's scratch block.
  imgpel *const *lines;
  int r0, c0;
  const imgpel (*block)[16];
  const imgpel *row(int j) const { return lines != nullptr ? lines[r0 + j] + c0 : block[j]; }
};

// The w x h block at quarter-sample position (px, py) of a set of phase planes. Rows whose start lies
// inside the clip limits are read in place from their phase plane (plane_w x plane_h samples, rows
// plane_w apart), quarter-sample phases formed into tmp from the two phases they are the mean of; rows
// of a clipped block are gathered into tmp.
BlockRows ref_block_rows(imgpel ****planes, int plane_w, int plane_h, int px, int py, int w, int h,
                         imgpel (*tmp)[16]) {
  // The low two bits select the phase and the rest the whole sample: px = 165 is column 41, phase
  // 1.
  const int row = py >> 2, col = px >> 2;
  // Both the first and last row are tested, but only the first column, so a row read in place may
  // run up to w - 1 samples past ref_max_x. The planes must hold that many samples beyond the
  // limit.
  const bool inside = row >= 0 && row + h - 1 <= me_ctx.ref_max_y && col >= 0 && col <= me_ctx.ref_max_x;
  const imgpel *a, *b;
  // When this returns true, a and b point to the first rows of two phases whose mean is the wanted
  // quarter-sample phase.
  if (inside && quarter_phase_sources(planes, px, py, w, h, plane_w, plane_h, &a, &b)) {
    for (int j = 0; j < h; ++j, a += plane_w, b += plane_w)
      average_row(tmp[j], a, b, w);
    return {nullptr, 0, 0, tmp};
  }
  if (inside)
    return {planes[py & 3][px & 3], row, col, nullptr};
  // One row down is four quarter-sample units, hence py + 4 * j; each row is clipped separately.
  for (int j = 0; j < h; ++j)
    std::memcpy(tmp[j], get_subpel_line_clipped(planes, py + 4 * j, px), size_t(w) * sizeof(imgpel));
  return {nullptr, 0, 0, tmp};
}

// Fetches the list blocks of a prediction and combines them into dst.
void predict_block(const MacroblockRecord *mb, short ******mv, int plane, int x, int y, int w, int h,
                   int pdir, const int modes[2], const int refs[2], int org_x, int org_y, int max, int denom,
                   imgpel (*dst)[16]) {
  imgpel a[16][16], b[16][16];
  imgpel(*blk[2])[16] = {a, b};
  BlockRows rows[2] = {};
  for (int l = 0; l < 2; ++l) {
    if (!(pdir == l || pdir == 2))
      continue;
    StorablePictureRecord *ref = listX[mb->list_offset + l][refs[l]];
    // ref_block_rows reads these limits from me_ctx. The second list overwrites them, so each
    // list's block has to be located before the next one is set up.
    me_ctx.ref_max_x = ref->luma_clip_x;
    me_ctx.ref_max_y = ref->luma_clip_y;
    // One vector, from the block's top left 4x4 position, serves the whole w x h block; callers
    // must split regions whose vectors differ.
    const short *v = mv[y / 4][x / 4][l][refs[l]][modes[l]];
    const int px = 4 * (org_x + x) + 4 * IMG_PAD_SIZE + v[0], py = 4 * (org_y + y) + 4 * IMG_PAD_SIZE + v[1];
    // Planes 1 and 2 are read with luma dimensions and quarter-sample vectors, so this path needs
    // chroma planes of luma size.
    rows[l] = ref_block_rows(plane == 0 ? ref->cur_plane_sub_pel : ref->plane_sub_pel[plane],
                             ref->padded_luma_width, ref->padded_luma_height, px, py, w, h, blk[l]);
  }
  // Without weighting, the rows go straight from the reference planes or scratch blocks into dst,
  // with no copy in between.
  if (!weighted_prediction_active()) {
    if (pdir == 2) {
      for (int j = 0; j < h; ++j)
        average_row(&dst[y + j][x], rows[0].row(j), rows[1].row(j), w);
    } else {
      const BlockRows &r = rows[pdir];
      for (int j = 0; j < h; ++j)
        std::memcpy(&dst[y + j][x], r.row(j), size_t(w) * sizeof(imgpel));
    }
    return;
  }
  // The weighted combinations read the list blocks from a and b.
  for (int l = 0; l < 2; ++l)
    if ((pdir == l || pdir == 2) && rows[l].lines != nullptr)
      for (int j = 0; j < h; ++j)
        std::memcpy(blk[l][j], rows[l].row(j), size_t(w) * sizeof(imgpel));
  imgpel out[16][16];
  // The weight and offset tables use the plane number as component index. The list offset selects
  // the frame or field entries, matching the reference lists used above.
  const int lo = mb->list_offset, comp = plane;
  // Offsets are sent at 8-bit precision and scaled to the sample depth.
  const int os = 1 << ((plane == 0 ? img->BitDepthY : img->BitDepthC) - 8);
  if (pdir == 2) {
    // The weight of each list depends on both references, while each offset depends on its own
    // list's reference alone.
    combine_weighted_bi(out, a, b, bipred_weight[lo + 0][refs[0]][refs[1]][comp],
                        bipred_weight[lo + 1][refs[0]][refs[1]][comp],
                        os * pred_offset[lo + 0][refs[0]][comp], os * pred_offset[lo + 1][refs[1]][comp],
                        denom, max, w, h);
  } else {
    combine_weighted_uni(out, blk[pdir], pred_weight[lo + pdir][refs[pdir]][comp],
                         os * pred_offset[lo + pdir][refs[pdir]][comp], denom, max, w, h);
  }
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      dst[y + j][x + i] = out[j][i];
}

} // namespace

// Predicts a luma block at offset (x, y) of the macroblock into img->mb_pred[0]. The mode
// arguments are block types that index the vector array, and those of a list that pdir does not
// use are ignored.
void predict_luma_block(MacroblockRecord *mb, int x, int y, int w, int h, int pdir, int l0_mode, int l1_mode,
                        int l0_ref, int l1_ref) {
  int modes[2] = {l0_mode, l1_mode}, refs[2] = {l0_ref, l1_ref};
  short ******mv = motion_array(mb, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
  if (mv != img->searched_mvs)
    modes[0] = modes[1] = 1, refs[0] = refs[1] = 0;
  predict_block(mb, mv, 0, x, y, w, h, pdir, modes, refs, img->org_pel_x, img->org_pel_y,
                img->max_pel_value_cur, luma_log_weight_denom, img->mb_pred[0]);
}

// Bi-prediction where the caller names the iterative set: nonzero takes bipred_mvs_a, zero
// bipred_mvs_b. mb->bipred_me_mode is not consulted, so a set can be tried before it is stored in
// the macroblock.
void predict_luma_bi_direct(MacroblockRecord *mb, int x, int y, int w, int h, int l0_mode, int l1_mode,
                            int l0_ref, int l1_ref, int set) {
  const int modes[2] = {l0_mode, l1_mode}, refs[2] = {l0_ref, l1_ref};
  predict_block(mb, set ? img->bipred_mvs_a : img->bipred_mvs_b, 0, x, y, w, h, 2, modes, refs,
                img->org_pel_x, img->org_pel_y, img->max_pel_value_cur, luma_log_weight_denom,
                img->mb_pred[0]);
}

// Chroma block of any size for component c, written to img->mb_pred[c + 1]. Inter blocks use the
// same quarter-sample path as luma, whereas predict_chroma_4x4_direct goes through
// chroma_mc_routine.
void predict_chroma_block(MacroblockRecord *mb, int c, int x, int y, int w, int h, int pdir, int l0_mode,
                          int l1_mode, int l0_ref, int l1_ref) {
  // A negative direction means intra: the block is copied from the stored prediction, so
  // intra_chroma_predict_all must have run for this macroblock and chroma_intra_mode must name a
  // formed mode.
  if (pdir < 0) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        img->mb_pred[c + 1][y + j][x + i] =
            img->pred16x16_by_mode[c + 1][mb->chroma_intra_mode][y + j][x + i];
    return;
  }
  int modes[2] = {l0_mode, l1_mode}, refs[2] = {l0_ref, l1_ref};
  short ******mv = motion_array(mb, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
  if (mv != img->searched_mvs)
    modes[0] = modes[1] = 1, refs[0] = refs[1] = 0;
  predict_block(mb, mv, c + 1, x, y, w, h, pdir, modes, refs, img->org_pel_c_x, img->org_pel_c_y,
                img->max_pel_value[1], chroma_log_weight_denom, img->mb_pred[c + 1]);
}

namespace {

// List predictions of the macroblock's 4:2:0 and 4:2:2 chroma 4x4 blocks kept for its later RD trials: an
// entry holds the unweighted prediction of one list, keyed on the reference picture and the vectors of
// the luma blocks the chroma block covers (block position, component and list select the slot). Entries
// of an earlier macroblock are stale through the generation counter.
struct ChromaReuseEntry {
  // An entry is valid only while this equals chroma_reuse_generation. Zero marks an unused entry,
  // as the counter does not stay at 0.
  unsigned generation;
  // Compared by address and not owned. Keying on the picture instead of the reference index lets
  // two indices of the same picture share an entry.
  const StorablePictureRecord *pic;
  // Four vectors in 4:2:0, where a chroma block covers 2x2 luma blocks; two in 4:2:2, with the
  // remaining pairs zero.
  short v[4][2];
  imgpel t[4][4];
};
constexpr int kChromaReuseWays = 4;
struct ChromaReuseSlot {
  ChromaReuseEntry e[kChromaReuseWays];
  // Way to overwrite next. Replacement is round robin, so the oldest stored prediction goes first,
  // whether or not it was used lately.
  int next;
};
// Indexed by component, chroma block and list. Eight blocks are enough for 4:2:2, which has two
// columns and four rows; 4:2:0 uses the first four.
ChromaReuseSlot chroma_reuse[2][8][2];
// Starts at 1 because static entries begin with generation 0, so nothing matches before it has
// been stored.
unsigned chroma_reuse_generation = 1;

// The list prediction of chroma block (x, y) of component c, reused when this macroblock formed it before.
void chroma_list_prediction(imgpel t[4][4], const MacroblockRecord *mb, int c, int x, int y, short ******mv,
                            int l, int ref, int mode) {
  // Chroma rows per luma 4x4 block row: 2 (4:2:0, 8 rows) or 4 (4:2:2, 16 rows), as a shift.
  const int rows_shift = img->MbHeightC == 8 ? 1 : 2;
  // Luma rows and columns covered. For y = 4 this is rows 2 to 3 in 4:2:0 but just row 1 in 4:2:2;
  // x = 4 covers columns 2 and 3 in both.
  const int r0 = y >> rows_shift, r1 = (y + 3) >> rows_shift, q0 = x / 2;
  // Zeroed because the lookup compares the whole array with memcmp, and in 4:2:2 the last two
  // vectors are not filled.
  short v[4][2] = {};
  int n = 0;
  for (int r = r0; r <= r1; ++r)
    for (int q = q0; q <= q0 + 1; ++q, ++n) {
      const short *s = mv[r][q][l][ref][mode];
      v[n][0] = s[0];
      v[n][1] = s[1];
    }
  const StorablePictureRecord *pic = listX[mb->list_offset + l][ref];
  ChromaReuseSlot &slot = chroma_reuse[c][(y / 4) * 2 + x / 4][l];
  // A hit needs the current generation, the same picture and identical vectors. The block type is
  // not part of the key, so trials with different partitions share a prediction when their vectors
  // agree.
  for (ChromaReuseEntry &e : slot.e)
    if (e.generation == chroma_reuse_generation && e.pic == pic && std::memcmp(e.v, v, sizeof v) == 0) {
      std::memcpy(t, e.t, sizeof e.t);
      return;
    }
  if (chroma_mc_routine == interp_chroma_block_bilinear) {
    // The bilinear routine from the vectors just read.
    short vectors[4][4][2];
    // The vectors are unpacked in the same row and column order in which they were read, so n
    // matches again.
    n = 0;
    for (int r = r0; r <= r1; ++r)
      for (int q = q0; q <= q0 + 1; ++q, ++n) {
        vectors[r][q][0] = v[n][0];
        vectors[r][q][1] = v[n][1];
      }
    interp_chroma_block_of(t, pic, x, y, vectors, c);
  } else {
    chroma_mc_routine(t, x, y, mv, l, ref, mode, c);
  }
  ChromaReuseEntry &e = slot.e[slot.next];
  slot.next = (slot.next + 1) % kChromaReuseWays;
  e.generation = chroma_reuse_generation;
  e.pic = pic;
  std::memcpy(e.v, v, sizeof v);
  std::memcpy(e.t, t, sizeof e.t);
}

} // namespace

// Must be called before the trials of each new macroblock: slots are keyed by block position
// within the macroblock, not by its address, so old entries could otherwise match. Raising the
// counter drops them all without touching the table.
void begin_prediction_reuse() {
  // When the counter wraps to 0, entries from long ago could match again, so all are reset to 0
  // and counting restarts at 1.
  if (++chroma_reuse_generation == 0) {
    for (auto &per_c : chroma_reuse)
      for (auto &per_blk : per_c)
        for (ChromaReuseSlot &slot : per_blk)
          for (ChromaReuseEntry &e : slot.e)
            e.generation = 0;
    chroma_reuse_generation = 1;
  }
}

// Predicts one 4x4 chroma block in 4:2:0 or 4:2:2 through the reuse table. Weighting is applied
// after the lookup, so a stored list prediction serves both one-list and two-list trials.
void predict_chroma_4x4_direct(MacroblockRecord *mb, int c, int x, int y, int pdir, int l0_mode, int l1_mode,
                               int l0_ref, int l1_ref) {
  imgpel(*dst)[16] = img->mb_pred[c + 1];
  if (pdir < 0) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        dst[y + j][x + i] = img->pred16x16_by_mode[c + 1][mb->chroma_intra_mode][y + j][x + i];
    return;
  }
  int modes[2] = {l0_mode, l1_mode}, refs[2] = {l0_ref, l1_ref};
  short ******mv = motion_array(mb, pdir, l0_mode, l1_mode, l0_ref, l1_ref);
  if (mv != img->searched_mvs)
    modes[0] = modes[1] = 1, refs[0] = refs[1] = 0;
  imgpel t[2][4][4];
  for (int l = 0; l < 2; ++l)
    if (pdir == l || pdir == 2)
      chroma_list_prediction(t[l], mb, c, x, y, mv, l, refs[l], modes[l]);
  if (!weighted_prediction_active()) {
    if (pdir == 2) {
      // Four 16-bit samples fill the 64 bits loaded and stored here; the mean rounds up as in
      // average_row.
      for (int j = 0; j < 4; ++j)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(&dst[y + j][x]),
                         _mm_avg_epu16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(t[0][j])),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i *>(t[1][j]))));
    } else {
      for (int j = 0; j < 4; ++j)
        std::memcpy(&dst[y + j][x], t[pdir][j], sizeof t[pdir][j]);
    }
    return;
  }
  // The weighting kernels expect rows 16 samples apart, so the packed 4x4 blocks are spread into
  // such buffers first.
  imgpel a[16][16], b[16][16], out[16][16];
  imgpel(*blk[2])[16] = {a, b};
  for (int l = 0; l < 2; ++l)
    if (pdir == l || pdir == 2)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          blk[l][j][i] = t[l][j][i];
  // At a chroma depth of 10 bits, os is 4, so a transmitted offset of 3 becomes 12; at 8 bits it
  // is used as sent.
  const int lo = mb->list_offset, comp = c + 1, max = img->max_pel_value[1], os = 1 << (img->BitDepthC - 8);
  if (pdir == 2) {
    combine_weighted_bi(out, a, b, bipred_weight[lo][refs[0]][refs[1]][comp],
                        bipred_weight[lo + 1][refs[0]][refs[1]][comp], os * pred_offset[lo][refs[0]][comp],
                        os * pred_offset[lo + 1][refs[1]][comp], chroma_log_weight_denom, max, 4, 4);
  } else {
    combine_weighted_uni(out, blk[pdir], pred_weight[lo + pdir][refs[pdir]][comp],
                         os * pred_offset[lo + pdir][refs[pdir]][comp], chroma_log_weight_denom, max, 4, 4);
  }
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      dst[y + j][x + i] = out[j][i];
}

} // namespace quelvo
