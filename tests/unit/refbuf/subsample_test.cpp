/*
 * Checks the interpolated sample planes of reference pictures against formulas coded separately
 * here, and the pointer getters and SAD search that read those planes. A typical test shapes the
 * global buffer, makes and paints a picture, builds its planes and compares them by vertical
 * phase, horizontal phase, row and column, where row and column count from the corner of the
 * padding. Options such as ChromaMCBuffer must be set after set_up_buffer, which clears them, and
 * before the planes are built. Tests that change active_kernels, SearchMode, pad_luma_width or
 * max_pel_value_cur put the old value back at the end, since these outlive a test.
 */
#include <algorithm>
#include <random>

#include "control/global_records.h"
#include "kernels/kernels.h"
#include "motion/distortion.h"
#include "motion/me_module.h"
#include "refbuf/subsample.h"
#include "refbuf_fixture.h"

namespace quelvo::test {
namespace {

// Quarter-sample luma values computed directly from the interpolation formulas of the standard,
// reading the picture with clamped coordinates.
class DirectLuma {
public:
  // Keeps the row pointers without copying samples, so the plane must stay allocated and unchanged
  // while the object is used.
  DirectLuma(imgpel **src, int w, int h, int maxv) : src_(src), w_(w), h_(h), maxv_(maxv) {}

  // Value at the full sample (x, y) plus xf / 4 across and yf / 4 down; x and y may lie outside
  // the picture. Phases with an odd xf or yf are the rounded-up mean of two neighbouring full or
  // half samples. For example yf = 1, xf = 3 selects case 7, the mean of the half sample b on this
  // row and m one column to the right.
  int at(int x, int y, int xf, int yf) const {
    const int G = full(x, y);
    const int b = half_h(x, y), h = half_v(x, y), j = centre(x, y);
    const int s = half_h(x, y + 1), m = half_v(x + 1, y);
    auto avg = [](int a, int c) { return (a + c + 1) >> 1; };
    switch (yf * 4 + xf) {
    case 0:
      return G;
    case 1:
      return avg(G, b); // a
    case 2:
      return b;
    case 3:
      return avg(full(x + 1, y), b); // c
    case 4:
      return avg(G, h); // d
    case 5:
      return avg(b, h); // e
    case 6:
      return avg(b, j); // f
    case 7:
      return avg(b, m); // g
    case 8:
      return h;
    case 9:
      return avg(h, j); // i
    case 10:
      return j;
    case 11:
      return avg(j, m); // k
    case 12:
      return avg(full(x, y + 1), h); // n
    case 13:
      return avg(h, s); // p
    case 14:
      return avg(j, s); // q
    default:
      return avg(m, s); // r
    }
  }

private:
  // Clamping the coordinates gives the same values as a picture whose border samples are repeated
  // without end, which is what the padded planes are compared with.
  int full(int x, int y) const { return src_[iclip3(0, h_ - 1, y)][iclip3(0, w_ - 1, x)]; }
  int clip(int v) const { return iclip3(0, maxv_, v); }
  int tap6(int e, int f, int g, int h, int i, int j) const { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }
  // The sum is left unrounded and unclipped because centre filters it a second time. With 8-bit
  // samples it ranges from -10 * 255 = -2550 to 42 * 255 = 10710.
  int b1(int x, int y) const {
    return tap6(full(x - 2, y), full(x - 1, y), full(x, y), full(x + 1, y), full(x + 2, y), full(x + 3, y));
  }
  // The taps add up to 32, hence the rounding by 16 and the shift by 5. Sums below zero or above
  // the peak are possible next to edges and are clipped here.
  int half_h(int x, int y) const { return clip((b1(x, y) + 16) >> 5); }
  int half_v(int x, int y) const {
    return clip(
        (tap6(full(x, y - 2), full(x, y - 1), full(x, y), full(x, y + 1), full(x, y + 2), full(x, y + 3)) +
         16) >>
        5);
  }
  // Two passes scale by 32 * 32 = 1024, so rounding and clipping happen once, after the second
  // pass; rounding the row sums first would change the result. At 14 bits the largest magnitude is
  // 16383 * (42 * 42 + 10 * 10), about 30.5 million, which fits an int.
  int centre(int x, int y) const {
    return clip(
        (tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3)) + 512) >> 10);
  }
  imgpel **src_;
  int w_, h_, maxv_;
};

enum Pattern { kRandomExtremes, kStepEdge, kFlat };

// The seed fixes the samples: std::mt19937 is fully specified by the C++ standard, and only its
// raw output is used, so a failure repeats with the same picture.
void paint(imgpel **plane, int w, int h, int maxv, Pattern pattern, unsigned seed) {
  std::mt19937 rng(seed);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      int v = 0;
      switch (pattern) {
      case kRandomExtremes: {
        // Of the ten values of k, three give 0, three give the peak and four a value from the
        // whole range. The many extremes next to each other push the six-tap sums past both
        // clipping limits.
        const unsigned k = rng() % 10;
        v = k < 3 ? 0 : (k < 6 ? maxv : static_cast<int>(rng() % static_cast<unsigned>(maxv + 1)));
        break;
      }
      case kStepEdge:
        // The comparison of the two conditions acts as an exclusive or: the top right and bottom
        // left quadrants get the peak, the other two get 0, so there are edges in both directions.
        v = (c >= w / 2) != (r >= h / 2) ? maxv : 0;
        break;
      case kFlat:
        v = maxv / 3;
        break;
      }
      plane[r][c] = static_cast<imgpel>(v);
    }
}

struct SubpelCase {
  int bit_depth;
  Pattern pattern;
};

class LumaSubpelTest : public RefbufTest, public testing::WithParamInterface<SubpelCase> {};

TEST_P(LumaSubpelTest, EveryPhaseMatchesTheDirectFormulaOverThePaddedPlane) {
  const SubpelCase c = GetParam();
  BufferShape s;
  s.width = 32;
  s.height = 16;
  s.bit_depth = c.bit_depth;
  set_up_buffer(s);
  const int maxv = (1 << c.bit_depth) - 1;
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  paint(p->luma_plane, p->luma_width, p->luma_height, maxv, c.pattern,
        7u + static_cast<unsigned>(c.bit_depth));
  UnifiedOneForthPixPicture(p);
  ASSERT_NE(p->imgY_sub, nullptr);
  // The per-plane table must hold the very same pointer as imgY_sub, not a second copy of the
  // planes.
  EXPECT_EQ(p->plane_sub_pel[0], p->imgY_sub);
  // set_up_buffer leaves ChromaMCBuffer at 0, so no chroma planes are expected for this 4:2:0
  // picture.
  EXPECT_EQ(p->imgUV_sub, nullptr);
  const DirectLuma direct(p->luma_plane, p->luma_width, p->luma_height, maxv);
  int mismatches = 0;
  for (int yf = 0; yf < 4; ++yf)
    for (int xf = 0; xf < 4; ++xf)
      for (int r = 0; r < p->padded_luma_height; ++r)
        for (int col = 0; col < p->padded_luma_width; ++col) {
          // Plane column 0 lies IMG_PAD_SIZE samples left of the picture, so the subtraction
          // yields negative coordinates in the border, which DirectLuma clamps.
          const int want = direct.at(col - IMG_PAD_SIZE, r - IMG_PAD_SIZE, xf, yf);
          if (p->imgY_sub[yf][xf][r][col] != want && ++mismatches < 5)
            ADD_FAILURE() << "phase [" << yf << "][" << xf << "] at (" << r << ", " << col
                          << "): " << p->imgY_sub[yf][xf][r][col] << " != " << want;
        }
  EXPECT_EQ(mismatches, 0);
  // A flat picture must come out unchanged in each phase because the taps add up to 32: 12 bits
  // give 4095 / 3 = 1365, and (32 * 1365 + 16) >> 5 is 1365 again. This check does not depend on
  // DirectLuma.
  if (c.pattern == kFlat) {
    for (int yf = 0; yf < 4; ++yf)
      for (int xf = 0; xf < 4; ++xf)
        EXPECT_EQ(p->imgY_sub[yf][xf][30][30], maxv / 3);
  }
  release_storable_picture(p);
}

INSTANTIATE_TEST_SUITE_P(BitDepths, LumaSubpelTest,
                         testing::Values(SubpelCase{8, kRandomExtremes}, SubpelCase{9, kRandomExtremes},
                                         SubpelCase{10, kRandomExtremes}, SubpelCase{12, kRandomExtremes},
                                         SubpelCase{8, kStepEdge}, SubpelCase{10, kStepEdge},
                                         SubpelCase{12, kFlat}));

TEST_F(RefbufTest, HalfSampleBetweenTheFirstColumnsUsesTheBorderCopies) {
  BufferShape s;
  s.bit_depth = 10;
  set_up_buffer(s);
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  const int row[4] = {1023, 1023, 0, 0}; // G, H, I, J
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      p->luma_plane[r][c] = static_cast<imgpel>(c < 4 ? row[c] : 0);
  UnifiedOneForthPixPicture(p);
  // For the half sample between columns 0 and 1 the taps fall on columns -2 to 3, and the first
  // three all read G: G - 5G + 20G = 16G. The sum is 36 * 1023 = 36828, which rounds to 1151 and
  // so has to be clipped.
  const int S = 16 * row[0] + 20 * row[1] - 5 * row[2] + row[3];
  // 10-bit half samples clip to 1023.
  ASSERT_GT((S + 16) >> 5, 1023);
  EXPECT_EQ(p->imgY_sub[0][2][IMG_PAD_SIZE + 5][IMG_PAD_SIZE], 1023);
  // One column further only the leftmost tap is a border copy: S = G - 5G + 20H + 20I - 5J + 0.
  const int S2 = row[0] - 5 * row[0] + 20 * row[1] + 20 * row[2] - 5 * row[3];
  // Here S2 is 16 * 1023 = 16368, and (16368 + 16) >> 5 = 512, a value inside the range that
  // clipping leaves alone.
  EXPECT_EQ(p->imgY_sub[0][2][IMG_PAD_SIZE + 5][IMG_PAD_SIZE + 1], iclip3(0, 1023, (S2 + 16) >> 5));
  release_storable_picture(p);
}

// The search's SAD reads a quarter-sample phase of interpolated planes through the two full- or
// half-sample phases it is the mean of: at every phase, block size and budget, and at positions up to
// the plane's last row and column, it equals the SAD against the phase plane itself.
TEST_F(RefbufTest, SearchSadOfQuarterPhasesEqualsThePhasePlanes) {
  BufferShape s;
  s.width = 32;
  s.height = 16;
  s.bit_depth = 10;
  set_up_buffer(s);
  const int maxv = (1 << s.bit_depth) - 1;
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  paint(p->luma_plane, p->luma_width, p->luma_height, maxv, kRandomExtremes, 11);
  UnifiedOneForthPixPicture(p);
  // me_sad_uni receives neither a plane nor a stride, so the reference it reads is described
  // through these globals and me_ctx.
  const int saved_pad = pad_luma_width, saved_max = img->max_pel_value_cur;
  pad_luma_width = p->padded_luma_width;
  img->max_pel_value_cur = maxv;
  me_ctx = MeSearchContext{};
  me_ctx.me_ref_luma = p->imgY_sub;
  me_ctx.me_ref_width = short(p->luma_width);
  me_ctx.me_ref_height = short(p->luma_height);
  me_ctx.quarter_phases_averaged = 1;
  std::mt19937 rng(3);
  imgpel orig[256];
  for (imgpel &v : orig)
    v = imgpel(rng() % unsigned(maxv + 1));
  const int pw = p->padded_luma_width, ph = p->padded_luma_height;
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  for (const auto &sz : sizes) {
    const int w = sz[0], h = sz[1];
    // The last entries put the block flush with the lower and right ends of the plane. Phase 3 is
    // the hard case there, since its formula uses the full sample or half sample one step further
    // on, which lies beyond the last column or row.
    const int rows[] = {0, 1, ph / 2, ph - h - 2, ph - h - 1, ph - h};
    const int cols[] = {0, 1, pw / 2, pw - w - 2, pw - w - 1, pw - w};
    for (int fy = 0; fy < 4; ++fy)
      for (int fx = 0; fx < 4; ++fx)
        for (int row : rows)
          for (int col : cols) {
            // The SAD against the phase plane, and the sums after each row for the budgets.
            std::vector<int64_t> after_row;
            // Running totals are kept per row so that a budget can be set to an exact partial sum;
            // the smallest block has four rows, so after_row[1] exists.
            int64_t sum = 0;
            for (int j = 0; j < h; ++j) {
              for (int i = 0; i < w; ++i)
                sum += std::abs(int(orig[j * w + i]) - int(p->imgY_sub[fy][fx][row + j][col + i]));
              after_row.push_back(sum);
            }
            // Search positions count quarter samples from the corner of the padded plane: column 5
            // with phase 3 is x = 23.
            const int x = 4 * col + fx, y = 4 * row + fy;
            SCOPED_TRACE(testing::Message()
                         << w << "x" << h << " phase " << fy << "," << fx << " at " << row << "," << col);
            // INT_MAX is out of reach, as a 16x16 block at 10 bits sums to at most 256 * 1023 =
            // 261888, so this call has to cover the whole block.
            EXPECT_EQ(me_sad_uni(orig, h, w, INT_MAX, x, y), sum);
            // A budget reached after the second row stops there.
            EXPECT_EQ(me_sad_uni(orig, h, w, after_row[1], x, y), after_row[1]);
          }
  }
  // me_ctx still points at the planes of p, so it is cleared before the picture is released.
  me_ctx = MeSearchContext{};
  pad_luma_width = saved_pad;
  img->max_pel_value_cur = saved_max;
  release_storable_picture(p);
}

// Bilinear chroma value at chroma position (x + xf/8, y + yf/8), clamped coordinates.
int direct_chroma(imgpel **src, int w, int h, int x, int y, int xf, int yf) {
  auto at = [&](int xx, int yy) { return static_cast<int>(src[iclip3(0, h - 1, yy)][iclip3(0, w - 1, xx)]); };
  // The four weights add up to 64, hence + 32 and >> 6. With xf = 2 and yf = 4 they are 24, 8, 24
  // and 8.
  return ((8 - xf) * (8 - yf) * at(x, y) + xf * (8 - yf) * at(x + 1, y) + (8 - xf) * yf * at(x, y + 1) +
          xf * yf * at(x + 1, y + 1) + 32) >>
         6;
}

struct ChromaCase {
  int chroma_format;
  int bit_depth;
};

class ChromaSubpelTest : public RefbufTest, public testing::WithParamInterface<ChromaCase> {};

TEST_P(ChromaSubpelTest, PhasesMatchTheBilinearFormula) {
  const ChromaCase c = GetParam();
  BufferShape s;
  s.width = 32;
  s.height = 32;
  s.chroma_format = c.chroma_format;
  s.bit_depth = c.bit_depth;
  set_up_buffer(s);
  input->ChromaMCBuffer = 1;
  const int maxv = (1 << c.bit_depth) - 1;
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  // The two components get different patterns, so planes built from the wrong component would not
  // match.
  paint(p->chroma_planes[0], p->chroma_width, p->chroma_height, maxv, kRandomExtremes, 3);
  paint(p->chroma_planes[1], p->chroma_width, p->chroma_height, maxv, kStepEdge, 4);
  UnifiedOneForthPixPicture(p);
  ASSERT_NE(p->imgUV_sub, nullptr);
  const bool yuv420 = c.chroma_format == 1;
  // In 4:2:0 chroma is halved vertically and has eight phases of an eighth sample. In 4:2:2 it
  // keeps the luma height and has four quarter-sample phases, so phase j stands for 2j eighths in
  // the formula and the border is 20 rows instead of 10.
  const int ny = yuv420 ? 8 : 4, step_y = yuv420 ? 1 : 2, by = yuv420 ? 10 : 20, bx = 10;
  const int rows = p->chroma_height + 2 * by, cols = p->chroma_width + 2 * bx;
  EXPECT_EQ(rows, yuv420 ? p->padded_luma_height / 2 : p->padded_luma_height);
  EXPECT_EQ(cols, p->padded_luma_width / 2);
  int mismatches = 0;
  // The comparison stops one short of the last row and column, whose lower or right neighbour
  // would lie outside the plane.
  for (int comp = 0; comp < 2; ++comp)
    for (int j = 0; j < ny; ++j)
      for (int k = 0; k < 8; ++k)
        for (int r = 0; r < rows - 1; ++r)
          for (int col = 0; col < cols - 1; ++col) {
            const int want = direct_chroma(p->chroma_planes[comp], p->chroma_width, p->chroma_height,
                                           col - bx, r - by, k, j * step_y);
            if (p->imgUV_sub[comp][j][k][r][col] != want && ++mismatches < 5)
              ADD_FAILURE() << "comp " << comp << " phase [" << j << "][" << k << "] at (" << r << ", " << col
                            << ")";
          }
  EXPECT_EQ(mismatches, 0);
  // The chroma getter picks phase and row by the chroma masks and shifts.
  const int y = (5 << chroma_mv_shift_y) + 3, x = (7 << chroma_mv_shift_x) + 5;
  EXPECT_EQ(get_chroma_line_fast(p->imgUV_sub[0], y, x), &p->imgUV_sub[0][3][5][5][7]);
  me_ctx.ref_max_x_cr = p->chroma_clip_x;
  me_ctx.ref_max_y_cr = p->chroma_clip_y;
  EXPECT_EQ(get_chroma_line_clipped(p->imgUV_sub[0], y, x), &p->imgUV_sub[0][3][5][5][7]);
  // Only the sample position is clamped; the phase still comes from the raw coordinate. With mask
  // 7, -9 gives phase 7, with mask 3 phase 3, both on row 0, while 100000 is a multiple of 8 and
  // gives phase 0 in the last column.
  EXPECT_EQ(get_chroma_line_clipped(p->imgUV_sub[0], -9, 100000),
            &p->imgUV_sub[0][(-9) & chroma_mv_mask_y][0][0][p->chroma_clip_x]);
  release_storable_picture(p);
}

INSTANTIATE_TEST_SUITE_P(Formats, ChromaSubpelTest,
                         testing::Values(ChromaCase{1, 8}, ChromaCase{1, 10}, ChromaCase{2, 8},
                                         ChromaCase{2, 12}));

// Calls f(row, n) for every row of a picture's sub-sample planes: the 16 luma phases, then the chroma
// phases when kept.
template <typename F> void for_each_plane_row(const StorablePictureRecord *p, F f) {
  const int pw = p->padded_luma_width, ph = p->padded_luma_height;
  for (int yf = 0; yf < 4; ++yf)
    for (int xf = 0; xf < 4; ++xf)
      for (int r = 0; r < ph; ++r)
        f(p->imgY_sub[yf][xf][r], pw);
  if (p->imgUV_sub) {
    // Eight phases mean that chroma is halved in that direction, so its padded size is half the
    // luma one; with four phases it equals the luma size.
    const int rows = p->chroma_sub_ny == 8 ? ph / 2 : ph, cols = p->chroma_sub_nx == 8 ? pw / 2 : pw;
    for (int comp = 0; comp < 2; ++comp)
      for (int j = 0; j < p->chroma_sub_ny; ++j)
        for (int k = 0; k < p->chroma_sub_nx; ++k)
          for (int r = 0; r < rows; ++r)
            f(p->imgUV_sub[comp][j][k][r], cols);
  }
}

std::vector<imgpel> plane_samples_of(const StorablePictureRecord *p) {
  // Rows are appended in a fixed order, so equal indices in two such copies refer to the same
  // phase, row and column.
  std::vector<imgpel> all;
  for_each_plane_row(p, [&](const imgpel *row, int n) { all.insert(all.end(), row, row + n); });
  return all;
}

struct KernelPlaneCase {
  int chroma_format;
  int bit_depth;
  int width, height; // luma
};

class KernelPlanesTest : public RefbufTest, public testing::WithParamInterface<KernelPlaneCase> {};

// The planes of a random picture of odd size built with the reference kernels follow the formulas,
// and every vectorised kernel table builds the same planes sample for sample (its row tails included).
TEST_P(KernelPlanesTest, VectorisedKernelsBuildTheReferencePlanes) {
  const KernelPlaneCase c = GetParam();
  BufferShape s;
  s.chroma_format = c.chroma_format;
  s.bit_depth = c.bit_depth;
  // The buffer keeps its default 16x16 size, because set_up_buffer works in whole macroblocks. The
  // odd-sized picture is allocated directly instead of through make_picture.
  set_up_buffer(s);
  input->ChromaMCBuffer = 1;
  const int maxv = (1 << c.bit_depth) - 1;
  const int cw = c.chroma_format == 3 ? c.width : c.width / 2;
  const int ch = c.chroma_format == 1 ? c.height / 2 : c.height;
  StorablePictureRecord *p = alloc_storable_picture(FRAME, c.width, c.height, cw, ch);
  paint(p->luma_plane, c.width, c.height, maxv, kRandomExtremes, 21u + unsigned(c.bit_depth));
  if (c.chroma_format != 0) {
    paint(p->chroma_planes[0], cw, ch, maxv, kRandomExtremes, 22);
    paint(p->chroma_planes[1], cw, ch, maxv, kRandomExtremes, 23);
  }
  const KernelTable *saved = active_kernels;
  active_kernels = &reference_kernels();
  UnifiedOneForthPixPicture(p);
  // A copy is needed, since the planes of p are overwritten and rebuilt for each further kernel
  // table.
  const std::vector<imgpel> want = plane_samples_of(p);
  const DirectLuma direct(p->luma_plane, c.width, c.height, maxv);
  int mismatches = 0;
  for (int yf = 0; yf < 4; ++yf)
    for (int xf = 0; xf < 4; ++xf)
      for (int r = 0; r < p->padded_luma_height; ++r)
        for (int col = 0; col < p->padded_luma_width; ++col)
          if (p->imgY_sub[yf][xf][r][col] != direct.at(col - IMG_PAD_SIZE, r - IMG_PAD_SIZE, xf, yf) &&
              ++mismatches < 5)
            ADD_FAILURE() << "reference phase [" << yf << "][" << xf << "] at (" << r << ", " << col << ")";
  // Only 4:2:0 and 4:2:2 chroma is bilinear; 4:4:4 chroma goes through the luma filter and has its
  // own test below.
  if (c.chroma_format == 1 || c.chroma_format == 2) {
    const int by = c.chroma_format == 1 ? 10 : 20, step_y = c.chroma_format == 1 ? 1 : 2;
    for (int j = 0; j < p->chroma_sub_ny; ++j)
      for (int k = 0; k < 8; ++k)
        for (int r = 0; r < ch + 2 * by - 1; ++r)
          for (int col = 0; col < cw + 19; ++col)
            if (p->imgUV_sub[1][j][k][r][col] !=
                    direct_chroma(p->chroma_planes[1], cw, ch, col - 10, r - by, k, j * step_y) &&
                ++mismatches < 5)
              ADD_FAILURE() << "reference chroma phase [" << j << "][" << k << "] at (" << r << ", " << col
                            << ")";
  }
  EXPECT_EQ(mismatches, 0);
  // A kernel set that is not available is returned as null and skipped.
  for (const KernelTable *t : {sse41_kernels(), avx2_kernels()}) {
    if (t == nullptr)
      continue;
    // Released planes may serve the next build: a sample it does not write keeps this value, which no
    // depth reaches.
    for_each_plane_row(p, [](imgpel *row, int n) { std::fill(row, row + n, imgpel(0xffff)); });
    release_subpel_planes(p);
    active_kernels = t;
    UnifiedOneForthPixPicture(p);
    const std::vector<imgpel> got = plane_samples_of(p);
    ASSERT_EQ(got.size(), want.size());
    size_t differing = 0, first = 0;
    // Walking backwards leaves the lowest differing index in first. The test happens before the
    // decrement, so the unsigned index is never used after passing zero.
    for (size_t i = got.size(); i-- > 0;)
      if (got[i] != want[i]) {
        ++differing;
        first = i;
      }
    EXPECT_EQ(differing, 0u) << t->name << ": first at sample " << first << " of " << got.size();
  }
  active_kernels = saved;
  release_storable_picture(p);
}

// The widths leave row tails for vector code: 37 plus 40 columns of padding is 77, which is 4 * 16
// + 13. The 1x5 picture is narrower than the filter, so its horizontal taps all read the same
// column.
INSTANTIATE_TEST_SUITE_P(OddSizes, KernelPlanesTest,
                         testing::Values(KernelPlaneCase{1, 8, 37, 23}, KernelPlaneCase{1, 10, 53, 17},
                                         KernelPlaneCase{2, 12, 19, 7}, KernelPlaneCase{3, 12, 5, 7},
                                         KernelPlaneCase{0, 14, 1, 5}, KernelPlaneCase{1, 14, 45, 11},
                                         KernelPlaneCase{3, 8, 67, 9}));

TEST_F(RefbufTest, Chroma444UsesTheLumaFilterOnEachPlane) {
  BufferShape s;
  s.chroma_format = 3;
  s.bit_depth = 10;
  set_up_buffer(s);
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  paint(p->chroma_planes[1], 16, 16, 1023, kRandomExtremes, 9);
  UnifiedOneForthPixPicture(p);
  ASSERT_NE(p->imgUV_sub, nullptr);
  EXPECT_EQ(p->plane_sub_pel[2], p->imgUV_sub[1]);
  const DirectLuma direct(p->chroma_planes[1], 16, 16, 1023);
  // 56 is 16 samples plus a border of 20 on both sides; the strides of 5 and 3 take a sample of
  // positions from the border and the interior.
  for (int yf = 0; yf < 4; ++yf)
    for (int xf = 0; xf < 4; ++xf)
      for (int r = 0; r < 56; r += 5)
        for (int col = 0; col < 56; col += 3)
          ASSERT_EQ(p->imgUV_sub[1][yf][xf][r][col], direct.at(col - 20, r - 20, xf, yf));
  // Building the chroma planes must leave the current plane pointer on luma.
  EXPECT_EQ(p->cur_plane_samples, p->luma_plane);
  release_storable_picture(p);
}

TEST_F(RefbufTest, SeparateColourPlanesGetOneSetEach) {
  BufferShape s;
  s.chroma_format = 3;
  set_up_buffer(s);
  input->SeparateColourPlane = 1;
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  paint(p->chroma_planes[0], 16, 16, 255, kStepEdge, 1);
  // With separate colour planes each call builds the set of one plane, and set 1 belongs to
  // chroma_planes[0], the only plane painted here.
  for (int k = 0; k < 3; ++k)
    UnifiedOneForthPix_QZ(k, p);
  const DirectLuma direct(p->chroma_planes[0], 16, 16, 255);
  // Plane position [27][26] is picture row 7, column 6 after the border of 20. The step edges lie
  // at 8, so the taps reach across them in both directions.
  for (int yf = 0; yf < 4; ++yf)
    for (int xf = 0; xf < 4; ++xf)
      EXPECT_EQ(p->plane_sub_pel[1][yf][xf][27][26], direct.at(6, 7, xf, yf));
  release_storable_picture(p);
}

// The byte copy of the full-sample plane: made for the searches that read it (the fast full search,
// mode 0, and the predictive search, mode 3) of 8-bit video, equal to the padded plane; absent for
// the other modes and for deeper video, even when its samples stay below 256.
TEST_F(RefbufTest, BytePlaneForTheSearchesThatReadIt) {
  struct Case {
    int mode, depth, peak;
    bool made;
  };
  // The rows with depth 10 and peak 255 show that the bit depth decides, not the sample values
  // found in the picture.
  const Case cases[] = {{0, 8, 255, true},    {3, 8, 255, true},    {1, 8, 255, false}, {2, 8, 255, false},
                        {3, 10, 255, false},  {3, 10, 1023, false}, {0, 10, 1023, false}};
  const int mode = input->SearchMode;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " depth " << c.depth << " peak " << c.peak);
    BufferShape s;
    s.bit_depth = c.depth;
    set_up_buffer(s);
    input->SearchMode = c.mode;
    StorablePictureRecord *p = make_picture(FRAME, 0, 0);
    paint(p->luma_plane, 16, 16, c.peak, kRandomExtremes, 4);
    UnifiedOneForthPixPicture(p);
    ASSERT_EQ(p->plane_bytes[0] != nullptr, c.made);
    if (c.made) {
      // The byte plane is one flat array with the padded width as its stride and no gap between
      // rows.
      const int pw = p->padded_luma_width;
      for (int y = 0; y < p->padded_luma_height; ++y)
        for (int x = 0; x < pw; ++x)
          ASSERT_EQ(p->plane_bytes[0][size_t(y) * pw + x], p->imgY_sub[0][0][y][x]) << y << "," << x;
    }
    release_storable_picture(p);
  }
  input->SearchMode = mode;
}

TEST_F(RefbufTest, FastAndClippedLumaGettersAgreeInsideThePaddedPlane) {
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  paint(p->luma_plane, 16, 16, 255, kRandomExtremes, 5);
  UnifiedOneForthPixPicture(p);
  // The clipped getter takes its limits from me_ctx, which must therefore match this picture
  // first.
  me_ctx.ref_max_x = p->luma_clip_x;
  me_ctx.ref_max_y = p->luma_clip_y;
  // The upper bounds are phase 3 of the last row and column. Steps of 3 and 5 share no factor with
  // 4, so the walk passes through all phases.
  for (int y = 0; y <= 4 * p->luma_clip_y + 3; y += 3)
    for (int x = 0; x <= 4 * p->luma_clip_x + 3; x += 5) {
      imgpel *fast = get_subpel_line_fast(p->imgY_sub, y, x);
      ASSERT_EQ(fast, get_subpel_line_clipped(p->imgY_sub, y, x));
      ASSERT_EQ(fast, &p->imgY_sub[y & 3][x & 3][y >> 2][x >> 2]);
    }
  // Outside the plane the clipped getter stays on its edge: x = -4 is phase 0, x = -5 phase 3.
  EXPECT_EQ(get_subpel_line_clipped(p->imgY_sub, 6, -4), &p->imgY_sub[2][0][1][0]);
  // -5 & 3 is 3, while -5 >> 2 is -2 and is clamped to column 0; y = 6 is row 1, phase 2.
  EXPECT_EQ(get_subpel_line_clipped(p->imgY_sub, 6, -5), &p->imgY_sub[2][3][1][0]);
  // 100000 is a multiple of 4, so its phase is 0 and its row is clamped to the last one; x = 9 is
  // column 2, phase 1.
  EXPECT_EQ(get_subpel_line_clipped(p->imgY_sub, 100000, 9), &p->imgY_sub[0][1][p->luma_clip_y][2]);
  release_storable_picture(p);
}

} // namespace
} // namespace quelvo::test
