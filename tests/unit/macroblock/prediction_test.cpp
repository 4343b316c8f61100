// Prediction kernels: chroma motion compensation against the standard's chroma sample interpolation
// (positions left of and above the picture included), weighted combination, intra chroma predictions.
#include "macroblock/prediction.h"

#include "bitstream/parset.h"
#include "control/global_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "macroblock/macroblock.h"
#include "mb_fixture.h"

namespace quelvo {
namespace {

// Tests the prediction kernels by comparing their samples with references worked out here in plain
// arithmetic, or with values computed by hand. Plane supplies random samples with edge clamping,
// and MotionArray supplies the nested pointers through which the vector-driven routines read
// motion. The kernel tests pass their inputs as arguments, while the picture-neighbour,
// phase-plane and reuse tests go through globals such as img and listX. Those globals are pointed
// at locals of the test, so they must be set before the routine under test runs and cleared again
// before the locals disappear.
struct Plane {
  int w, h;
  std::vector<imgpel> s;
  std::vector<imgpel *> rows;
  // The seed fixes the content, so a failing case repeats with the same samples. rows holds
  // pointers into s, which means that a copied Plane would still read the samples of the original.
  Plane(int w_, int h_, unsigned seed) : w(w_), h(h_), s(size_t(w_ * h_)), rows(size_t(h_)) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    for (auto &v : s)
      v = imgpel(d(rng));
    for (int r = 0; r < h; ++r)
      rows[size_t(r)] = &s[size_t(r * w)];
  }
  // Clamps each coordinate on its own, which extends the border samples without limit: x = -3
  // reads column 0 and x = w + 5 reads column w - 1.
  int at(int x, int y) const {
    x = x < 0 ? 0 : (x >= w ? w - 1 : x);
    y = y < 0 ? 0 : (y >= h ? h - 1 : y);
    return s[size_t(y * w + x)];
  }
};

// A macroblock's motion array [row4][col4][list][ref][block type] of two references per list.
struct MotionArray {
  // Zero-initialised, so a vector the test never writes is (0, 0). The pointer levels below lead
  // into this same storage, hence a write to data is seen at once through top.
  short data[4][4][2][2][9][2] = {};
  short *l5[4][4][2][2][9];
  short **l4[4][4][2][2];
  short ***l3[4][4][2];
  short ****l2[4][4];
  short *****top[4];
  // Links the levels from the innermost outwards, so that top[a][b][l][r][t][k] is
  // data[a][b][l][r][t][k]. The pointers refer to this object, and a copy would still lead to the
  // storage of the first one.
  MotionArray() {
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        for (int l = 0; l < 2; ++l) {
          for (int r = 0; r < 2; ++r) {
            for (int t = 0; t < 9; ++t)
              l5[a][b][l][r][t] = data[a][b][l][r][t];
            l4[a][b][l][r] = l5[a][b][l][r];
          }
          l3[a][b][l] = l4[a][b][l];
        }
        l2[a][b] = l3[a][b];
      }
      top[a] = l2[a];
    }
  }
};

// 4:2:0 (format 1) or 4:2:2 (format 2) macroblocks.
void set_chroma_format(int format) {
  // The three fields are filled before set_chroma_mv_precision(), which takes no arguments and so
  // cannot be told the format directly.
  img->MbWidthC = 8;
  img->MbHeightC = format == 1 ? 8 : 16;
  img->chroma_format_idc = format;
  set_chroma_mv_precision();
}

// The standard's chroma sample interpolation: mvCX in 1/8 chroma samples horizontally; vertically 1/8 for
// 4:2:0 and 1/4 (fraction doubled) for 4:2:2.
int decoder_chroma_sample(const Plane &p, int x_c, int y_c, int mvx, int mvy, int format) {
  // floor rather than integer division, which would truncate towards zero: for x_c = 0 and mvx =
  // -1 the integer part is -1 and the fraction -1 + 8 = 7, never negative.
  const int x_int = int(std::floor((8.0 * x_c + mvx) / 8.0));
  const int x_frac = 8 * x_c + mvx - 8 * x_int;
  int y_int, y_frac;
  // The same mvy moves a different distance in each format. At y_c = 0, mvy = -1 gives row -1 in
  // both, with fraction 7 for 4:2:0 and 3 x 2 = 6 for 4:2:2.
  if (format == 1) {
    y_int = int(std::floor((8.0 * y_c + mvy) / 8.0));
    y_frac = 8 * y_c + mvy - 8 * y_int;
  } else {
    y_int = int(std::floor((4.0 * y_c + mvy) / 4.0));
    y_frac = (4 * y_c + mvy - 4 * y_int) * 2;
  }
  // The four corners are clamped separately, so a position beyond an edge reads the same edge
  // sample twice and the interpolation across that edge becomes flat.
  const int a = p.at(x_int, y_int), b = p.at(x_int + 1, y_int), c = p.at(x_int, y_int + 1),
            d = p.at(x_int + 1, y_int + 1);
  // The four weights add up to 64, so adding 32 and shifting by 6 rounds to nearest. With both
  // fractions 0 this is (64 a + 32) >> 6 = a.
  return ((8 - x_frac) * (8 - y_frac) * a + x_frac * (8 - y_frac) * b + (8 - x_frac) * y_frac * c +
          x_frac * y_frac * d + 32) >>
         6;
}

TEST(ChromaMc, NegativeAndOutsidePositionsInterpolateAsADecoder) {
  struct Case {
    int format;       // 1 4:2:0, 2 4:2:2
    int org_x, org_y; // chroma position of the macroblock
    int mvx, mvy;     // quarter luma samples
  };
  // The cases cover a small step over the top-left corner, blocks that straddle an edge and blocks
  // wholly outside. With org_x = 16 and mvx = -131 the first column lands at 16 - 16.375 = -0.375,
  // between columns -1 and 0; mvx = 400 moves 50 samples to the right in a plane 32 wide.
  const Case cases[] = {{1, 0, 0, -1, -1},   {1, 0, 0, -13, -27}, {1, 8, 8, -70, -90},   {1, 0, 8, 5, -3},
                        {1, 16, 0, -131, 7}, {2, 0, 0, -1, -1},   {2, 0, 0, -13, -27},   {2, 8, 16, -70, -90},
                        {2, 0, 16, 5, -3},   {2, 16, 0, -131, 6}, {1, 16, 16, 400, 400}, {2, 8, 0, 3, 1000}};
  for (const Case &k : cases) {
    const int mbw = 8, mbh = k.format == 1 ? 8 : 16;
    Plane plane(32, k.format == 1 ? 32 : 64, unsigned(k.mvx * 31 + k.mvy));
    short mv[4][4][2];
    for (int r = 0; r < 4; ++r)
      for (int q = 0; q < 4; ++q) {
        // x grows by one per column and y falls by one per row, so a kernel that used the vector
        // of a neighbouring luma block would take another fraction.
        mv[r][q][0] = short(k.mvx + q); // a different vector per luma block
        mv[r][q][1] = short(k.mvy - r);
      }
    for (int by = 0; by < mbh; by += 4)
      for (int bx = 0; bx < mbw; bx += 4) {
        imgpel dst[4][4];
        interp_chroma_block_kernel(dst, plane.rows.data(), plane.w, plane.h, k.org_x, k.org_y, bx, by, mv,
                                   mbw, mbh, 0);
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) {
            // Maps a chroma sample to the luma block that covers it. In 4:2:0 a vector serves 2x2
            // samples, so row 6, column 5 uses mv[3][2] and a 4x4 block mixes four vectors; in
            // 4:2:2 it serves 2 columns by 4 rows and the block mixes two.
            const short *v = mv[(by + i) / (mbh / 4)][(bx + j) / (mbw / 4)];
            EXPECT_EQ(dst[i][j],
                      decoder_chroma_sample(plane, k.org_x + bx + j, k.org_y + by + i, v[0], v[1], k.format))
                << "format " << k.format << " mv " << v[0] << "," << v[1] << " at " << by + i << ","
                << bx + j;
          }
      }
  }
}

// Random vectors, one per luma block or one for the whole macroblock, near and across every edge of the
// plane and inside it: every sample of every 4x4 block as the decoder forms it.
TEST(ChromaMc, RandomVectorsPerLumaBlockInterpolateAsADecoder) {
  std::mt19937 rng(99);
  for (int format : {1, 2}) {
    const int mbw = 8, mbh = format == 1 ? 8 : 16;
    Plane plane(48, format == 1 ? 48 : 96, unsigned(format));
    // Both formats allow macroblock positions 0 to 5 in each direction. A component of 120 is 15
    // chroma samples, or 30 rows vertically in 4:2:2, enough to leave the plane from the outer
    // macroblocks while the inner ones also stay inside.
    std::uniform_int_distribution<int> vec(-120, 120), mbx(0, plane.w / mbw - 1), mby(0, plane.h / mbh - 1);
    for (int trial = 0; trial < 300; ++trial) {
      short mv[4][4][2];
      const short one[2] = {short(vec(rng)), short(vec(rng))};
      for (int r = 0; r < 4; ++r)
        for (int q = 0; q < 4; ++q) {
          // Odd trials draw a vector for each luma block and even trials share one, so both a
          // uniform macroblock and one that changes vector inside a 4x4 block are exercised.
          mv[r][q][0] = trial % 2 ? short(vec(rng)) : one[0];
          mv[r][q][1] = trial % 2 ? short(vec(rng)) : one[1];
        }
      const int org_x = mbw * mbx(rng), org_y = mbh * mby(rng);
      for (int by = 0; by < mbh; by += 4)
        for (int bx = 0; bx < mbw; bx += 4) {
          imgpel dst[4][4];
          interp_chroma_block_kernel(dst, plane.rows.data(), plane.w, plane.h, org_x, org_y, bx, by, mv, mbw,
                                     mbh, 0);
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
              const short *v = mv[(by + i) / (mbh / 4)][(bx + j) / (mbw / 4)];
              ASSERT_EQ(dst[i][j],
                        decoder_chroma_sample(plane, org_x + bx + j, org_y + by + i, v[0], v[1], format))
                  << "format " << format << " trial " << trial << " at " << by + i << "," << bx + j;
            }
        }
    }
  }
}

TEST(ChromaMc, QuarterSampleDirectionsFloorNegativePositions) {
  // 4:4:4 chroma (e = f = 4): X = -5 lies between -2 (clamped to 0) and -1 (clamped to 0) with fraction 3;
  // X = -1 gives integer -1 and fraction 3, never a negative fraction.
  Plane plane(16, 16, 7);
  // The upper values test the far edge: X = 61 has integer part 15 and fraction 1, so its right
  // neighbour 16 clamps back to 15, while 64 and 70 start outside the 16-sample row.
  for (int X : {-9, -5, -4, -1, 0, 3, 61, 64, 70})
    for (int Y : {-7, -1, 0, 2, 63, 66}) {
      const int xi = int(std::floor(X / 4.0)), yi = int(std::floor(Y / 4.0));
      const int dx = X - 4 * xi, dy = Y - 4 * yi;
      // With quarter fractions the weights total 16, hence the rounding term 8 and the shift by 4.
      const int expect = ((4 - dx) * (4 - dy) * plane.at(xi, yi) + dx * (4 - dy) * plane.at(xi + 1, yi) +
                          (4 - dx) * dy * plane.at(xi, yi + 1) + dx * dy * plane.at(xi + 1, yi + 1) + 8) >>
                         4;
      EXPECT_EQ(chroma_mc_sample(plane.rows.data(), 16, 16, X, Y, 4, 4), expect) << X << "," << Y;
    }
}

TEST(Combine, AveragingAndExplicitWeights) {
  imgpel a[16][16] = {}, b[16][16] = {}, d[16][16] = {};
  a[0][0] = 10;
  b[0][0] = 11;
  a[0][1] = 255;
  b[0][1] = 0;
  // Two columns by one row. The rounding goes up: (10 + 11 + 1) >> 1 = 11 and (255 + 0 + 1) >> 1 =
  // 128.
  combine_average(d, a, b, 2, 1);
  EXPECT_EQ(d[0][0], 11);
  EXPECT_EQ(d[0][1], 128);
  struct Uni {
    int sample, weight, offset, denom, max, expect;
  };
  const Uni uni[] = {{77, 32, 0, 5, 255, 77}, {77, 1, 0, 0, 255, 77},       {200, 64, 10, 5, 255, 255},
                     {50, -32, 0, 5, 255, 0}, {1000, 32, 3, 5, 1023, 1003}, {3, 3, 0, 1, 255, 5}};
  // The expected value is ((sample x weight + 2^(denom - 1)) >> denom) + offset, clipped to
  // 0..max, without a rounding term when denom is 0. For the third row (12800 + 16) >> 5 = 400,
  // plus 10 clips to 255; for the last (9 + 1) >> 1 = 5.
  for (const Uni &u : uni) {
    a[0][0] = imgpel(u.sample);
    combine_weighted_uni(d, a, u.weight, u.offset, u.denom, u.max, 1, 1);
    EXPECT_EQ(d[0][0], u.expect) << u.sample << " w " << u.weight;
  }
  struct Bi {
    int a, b, w0, w1, o0, o1, denom, expect;
  };
  // ((w0 a + w1 b + 2^d) >> (d + 1)) + ((o0 + o1 + 1) >> 1); with d = 0 the rounding term is 1.
  const Bi bi[] = {{10, 11, 32, 32, 0, 0, 5, 11},
                   {10, 11, 1, 1, 0, 0, 0, 11},
                   {100, 50, 48, 16, 1, 2, 5, 90},
                   {0, 0, 32, 32, -5, -6, 5, 0}};
  // Third row: (4800 + 800 + 32) >> 6 = 88, and the offsets add (1 + 2 + 1) >> 1 = 2, which gives
  // 90. In the fourth the offsets give -5 and the result clips to 0.
  for (const Bi &k : bi) {
    a[0][0] = imgpel(k.a);
    b[0][0] = imgpel(k.b);
    combine_weighted_bi(d, a, b, k.w0, k.w1, k.o0, k.o1, k.denom, 255, 1, 1);
    EXPECT_EQ(d[0][0], k.expect);
  }
}

TEST(IntraChroma, PlanePredictionReproducesALinearRamp) {
  struct Case {
    int w, h, gx, gy;
  };
  // The slopes are small enough that the ramps stay between 89 and 155, neighbours included, so no
  // clipping disturbs the exact comparison below.
  const Case cases[] = {{8, 8, 2, 3}, {8, 16, -1, 2}, {16, 16, 1, -2}, {8, 8, 0, 0}};
  for (const Case &k : cases) {
    // The ramp is also defined at -1, which lets one formula supply the row above, the column to
    // the left, the corner and the expected block.
    auto p = [&](int x, int y) { return 120 + k.gx * x + k.gy * y; };
    imgpel up[16], left[16];
    for (int i = 0; i < k.w; ++i)
      up[i] = imgpel(p(i, -1));
    for (int j = 0; j < k.h; ++j)
      left[j] = imgpel(p(-1, j));
    imgpel out[4][16][16];
    int formed[4];
    intra_chroma_predict_kernel(up, left, imgpel(p(-1, -1)), {1, 1, 1, 1}, k.w, k.h, 128, 255, out, formed);
    EXPECT_EQ(formed[3], 1);
    for (int y = 0; y < k.h; ++y)
      for (int x = 0; x < k.w; ++x)
        ASSERT_EQ(out[3][y][x], p(x, y)) << k.w << "x" << k.h;
  }
  // Steep ramps clip to the sample range at both ends.
  for (int g : {100, -100}) {
    // The bases put the far corner outside the 10-bit range: p(7, 7) is 300 + 1400 = 1700 for the
    // rising ramp and 900 - 1400 = -500 for the falling one.
    const int base = g > 0 ? 300 : 900;
    auto p = [&](int x, int y) { return base + g * x + g * y; };
    imgpel up[8], left[8];
    for (int i = 0; i < 8; ++i)
      up[i] = imgpel(p(i, -1)), left[i] = imgpel(p(-1, i));
    imgpel out[4][16][16];
    int formed[4];
    intra_chroma_predict_kernel(up, left, imgpel(p(-1, -1)), {1, 1, 1, 1}, 8, 8, 512, 1023, out, formed);
    EXPECT_EQ(out[3][7][7], g > 0 ? 1023 : 0);
    // A steep slope is not reproduced exactly. For g = 100 the H.264 plane formula gives a slope
    // of 3188/32 instead of 3200/32, so the first sample becomes 302 rather than 300; the
    // tolerance allows for that.
    EXPECT_NEAR(out[3][0][0], p(0, 0), 4);
  }
}

TEST(IntraChroma, DcRulesAtPictureEdges) {
  imgpel up[8] = {10, 10, 10, 10, 50, 50, 50, 50};
  imgpel left[16] = {20, 20, 20, 20, 60, 60, 60, 60, 90, 90, 90, 90, 30, 30, 30, 30};
  struct Case {
    int h;
    ChromaNeighbourInfo av;
    int expect[8]; // DC of each 4x4 block
    int formed[4];
  };
  const Case cases[] = {
      {8, {0, 0, 0, 0}, {128, 128, 128, 128}, {1, 0, 0, 0}},
      {8, {0, 1, 1, 0}, {20, 20, 60, 60}, {1, 1, 0, 0}}, // left only: the top-right block uses the left
      {8, {1, 0, 0, 0}, {10, 50, 10, 50}, {1, 0, 1, 0}},
      {8, {1, 1, 1, 1}, {15, 50, 60, 55}, {1, 1, 1, 1}},
      {16, {1, 1, 1, 1}, {15, 50, 60, 55, 90, 70, 30, 40}, {1, 1, 1, 1}},
      {16, {1, 1, 0, 0}, {15, 50, 10, 50, 10, 50, 10, 50}, {1, 0, 1, 0}},
  };
  // With all neighbours present the first block averages above and left, (10 + 20) / 2 = 15, the
  // top-right block takes only the row above (50), and the bottom-left block only the left column
  // (60). The bottom-right block averages 50 and 60 to 55. In the 8x16 case the third row of
  // blocks gives 90 and (50 + 90) / 2 = 70.
  for (const Case &k : cases) {
    imgpel out[4][16][16];
    int formed[4];
    intra_chroma_predict_kernel(up, left, 0, k.av, 8, k.h, 128, 255, out, formed);
    // Blocks are numbered in raster order, two per row, giving 4 for height 8 and 8 for height 16.
    // The first sample of each stands for its block.
    for (int b = 0; b < 2 * (k.h / 4); ++b)
      EXPECT_EQ(out[0][4 * (b / 2)][4 * (b % 2)], k.expect[b]) << "block " << b;
    for (int m = 0; m < 4; ++m)
      EXPECT_EQ(formed[m], k.formed[m]);
  }
}

// A 3x3-macroblock picture: the neighbour of a sample is available when it lies inside the picture.
int g_mb_x, g_mb_y;
// Stands in for the neighbour lookup, with the current macroblock taken from g_mb_x and g_mb_y; a
// non-zero kind selects 8x8 chroma macroblocks. Positions inside the current macroblock count as
// unavailable. The address is filled in regardless and means something only when available is set:
// from macroblock (1, 1), chroma offset (-1, 0) becomes (7, 8) and address 3.
void test_neighbours(MacroblockRecord *, int xN, int yN, int kind, NeighbourPosition *out) {
  const int w = kind ? 8 : 16, h = kind ? 8 : 16;
  const int ax = g_mb_x * w + xN, ay = g_mb_y * h + yN;
  out->available = ax >= 0 && ay >= 0 && ax < 3 * w && ay < 3 * h && (yN < 0 || xN < 0);
  out->mb_address = (ay / h) * 3 + ax / w;
  out->abs_x = ax;
  out->abs_y = ay;
}

TEST(IntraChroma, PredictAllUsesThePictureNeighbours) {
  struct Case {
    int mb_x, mb_y, constrained, left_intra;
    int up, left, corner;
  };
  // The last case has the left macroblock inside the picture but not intra coded. Under
  // constrained intra prediction that removes the left neighbour only, while the row above and the
  // corner remain usable.
  const Case cases[] = {{0, 0, 0, 1, 0, 0, 0},
                        {1, 0, 0, 1, 0, 1, 0},
                        {0, 1, 0, 1, 1, 0, 0},
                        {1, 1, 0, 1, 1, 1, 1},
                        {1, 1, 1, 0, 1, 0, 1}};
  for (const Case &k : cases) {
    test::MbFixture f;
    int intra[9];
    for (int &v : intra)
      v = 1;
    // Sets the flag of the macroblock to the left. For macroblock (0, 0) that index would be -1,
    // so it is held at 0.
    intra[k.mb_y * 3 + k.mb_x - 1 < 0 ? 0 : k.mb_y * 3 + k.mb_x - 1] = k.left_intra;
    img->intra_block = intra;
    input->UseConstrainedIntraPred = k.constrained;
    img->dc_pred_value[1] = 128;
    // Cb lies in 40..46 and Cr in 80..86, so mixed-up components show, and neither range contains
    // the marker 7 or the default 128 used below.
    for (int c = 1; c < 3; ++c)
      for (int j = 0; j < 48; ++j)
        for (int i = 0; i < 48; ++i)
          f.pic(c)[j][i] = imgpel(c * 40 + (i + j) % 7);
    g_mb_x = k.mb_x;
    g_mb_y = k.mb_y;
    neighbour_position_routine = test_neighbours;
    for (int c = 1; c < 3; ++c)
      for (int m = 0; m < 4; ++m)
        img->pred16x16_by_mode[c][m][0][0] = 7;
    // Starting from -1 makes a flag that the routine leaves unwritten fail the comparison, even
    // where 0 is expected.
    int up = -1, left = -1, corner = -1;
    intra_chroma_predict_all(&f.mb, &up, &left, &corner);
    EXPECT_EQ(up, k.up);
    EXPECT_EQ(left, k.left);
    EXPECT_EQ(corner, k.corner);
    for (int c = 1; c < 3; ++c) {
      if (!k.up && !k.left) {
        EXPECT_EQ(img->pred16x16_by_mode[c][0][0][0], 128);
      }
      if (k.up) {
        // Vertical prediction repeats the row just above the macroblock: for macroblock (1, 1),
        // column 3 comes from picture row 7, column 11.
        EXPECT_EQ(img->pred16x16_by_mode[c][2][0][3], f.pic(c)[8 * k.mb_y - 1][8 * k.mb_x + 3]);
      }
      if (k.left) {
        EXPECT_EQ(img->pred16x16_by_mode[c][1][5][0], f.pic(c)[8 * k.mb_y + 5][8 * k.mb_x - 1]);
      } else {
        EXPECT_EQ(img->pred16x16_by_mode[c][1][0][0], 7); // not formed
      }
    }
    // Both globals outlive the iteration, and intra is a local of the loop body, so the pointer
    // must not survive it.
    neighbour_position_routine = nullptr;
    img->intra_block = nullptr;
  }
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// Phase planes of a padded chroma plane built from the bilinear sample: fetching from them must give the
// bilinear prediction.
TEST(ChromaMc, PhasePlanesGiveTheBilinearPrediction) {
  for (int format : {1, 2}) {
    test::MbFixture f;
    set_chroma_format(format);
    const int e = 8, fy = format == 1 ? 8 : 4;
    // Turns the luma padding into chroma samples: half of IMG_PAD_SIZE horizontally and for 4:2:0
    // vertically, but the full amount for the rows of 4:2:2, which are as dense as luma rows.
    const int pad_x = 4 * IMG_PAD_SIZE / e, pad_y = 4 * IMG_PAD_SIZE / fy;
    Plane plane(24, format == 1 ? 24 : 48, unsigned(format));
    const int pw = plane.w + 2 * pad_x, ph = plane.h + 2 * pad_y;
    // One padded plane for each of the e x fy fractional phases, all in a single block. rows, cols
    // and phases only point into it, so they must not be used after it is gone.
    std::vector<imgpel> store(size_t(e * fy * pw * ph));
    std::vector<imgpel *> rows(size_t(e * fy * ph));
    std::vector<imgpel **> cols(size_t(e * fy), nullptr);
    std::vector<imgpel ***> phases{size_t(fy), nullptr};
    for (int dy = 0; dy < fy; ++dy) {
      for (int dx = 0; dx < e; ++dx) {
        const size_t k = size_t(dy * e + dx);
        for (int r = 0; r < ph; ++r) {
          rows[k * size_t(ph) + size_t(r)] = &store[(k * size_t(ph) + size_t(r)) * size_t(pw)];
          // Stored column pad_x corresponds to picture column 0. Subtracting the padding and
          // scaling by e gives the position in fraction units: q = pad_x - 1 with dx = 3 means X =
          // -8 + 3 = -5.
          for (int q = 0; q < pw; ++q)
            rows[k * size_t(ph) + size_t(r)][q] = imgpel(chroma_mc_sample(
                plane.rows.data(), plane.w, plane.h, (q - pad_x) * e + dx, (r - pad_y) * fy + dy, e, fy));
        }
        cols[k] = &rows[k * size_t(ph)];
      }
      // Completes the lookup phases[dy][dx][row][column], the vertical phase first.
      phases[size_t(dy)] = &cols[size_t(dy * e)];
    }
    imgpel ****uv_sub[2] = {phases.data(), phases.data()};
    StorablePictureRecord ref{};
    ref.imgUV_sub = uv_sub;
    ref.chroma_clip_x = pw - 1;
    ref.chroma_clip_y = ph - 1;
    // The full-sample planes are those of the fixture, not plane, so the expected content reaches
    // the routine only through imgUV_sub.
    ref.chroma_planes = f.chroma_ptrs;
    ref.chroma_width = plane.w;
    ref.chroma_height = plane.h;
    StorablePictureRecord *list[1] = {&ref};
    listX[0] = list;
    MacroblockRecord mbs[1] = {};
    img->mb_data = mbs;
    img->mb_addr = 0;
    img->org_pel_c_x = 8;
    img->org_pel_c_y = format == 1 ? 8 : 16;
    MotionArray motion;
    auto &data = motion.data;
    short ******l1 = motion.top;
    // Negative vectors must select a phase by flooring as well: -37 is -5 x 8 + 3, so the fetch
    // needs horizontal phase 3, five columns to the left.
    for (int mvx : {-37, -8, 0, 5, 21})
      for (int mvy : {-29, -3, 0, 6, 17}) {
        short mv[4][4][2];
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) {
            // The same vectors go into the motion array, at list 0, reference 0, block type 1, and
            // into mv, so that the fetch and the bilinear kernel work from equal input.
            data[a][b][0][0][1][0] = short(mvx + b);
            data[a][b][0][0][1][1] = short(mvy - a);
            mv[a][b][0] = data[a][b][0][0][1][0];
            mv[a][b][1] = data[a][b][0][0][1][1];
          }
        for (int by = 0; by < img->MbHeightC; by += 4)
          for (int bx = 0; bx < 8; bx += 4) {
            imgpel got[4][4], want[4][4];
            fetch_chroma_block_subpel(got, bx, by, l1, 0, 0, 1, 0);
            interp_chroma_block_kernel(want, plane.rows.data(), plane.w, plane.h, img->org_pel_c_x,
                                       img->org_pel_c_y, bx, by, mv, 8, img->MbHeightC, 0);
            for (int i = 0; i < 4; ++i)
              for (int j = 0; j < 4; ++j)
                ASSERT_EQ(got[i][j], want[i][j]) << format << " " << mvx << "," << mvy;
          }
      }
    listX[0] = nullptr;
    img->mb_data = nullptr;
  }
}

// The macroblock's chroma 4x4 predictions through the reuse of list predictions: trials that change one
// luma block's vector, the list, the reference or the block type, and new macroblocks whose reference
// samples and position change, must each give the bilinear prediction of their own vectors.
TEST(ChromaMc, ReusedListPredictionsFollowVectorsReferencesAndMacroblocks) {
  for (int format : {1, 2}) {
    test::MbFixture f;
    set_chroma_format(format);
    chroma_mc_routine = interp_chroma_block_bilinear;
    // Kept so that it can be put back after the trials. The expected samples further down use
    // plain copies and averages, with no explicit weights.
    PicParameterSetRecord *saved_pps = current_pps;
    current_pps = nullptr;
    const int pw = 32, ph = format == 1 ? 32 : 64;
    // Reference (list, index) with its two chroma components.
    std::vector<Plane> planes;
    planes.reserve(8);
    for (unsigned k = 0; k < 8; ++k)
      planes.emplace_back(pw, ph, 40 + k + 8 * unsigned(format));
    imgpel **comps[4][2];
    StorablePictureRecord refs[4]{};
    StorablePictureRecord *lists[2][2];
    // Reference k is entry k % 2 of list k / 2 and owns planes 2k and 2k + 1. Each plane has its
    // own seed, so a prediction taken from the wrong list, index or component differs.
    for (int k = 0; k < 4; ++k) {
      comps[k][0] = planes[size_t(2 * k)].rows.data();
      comps[k][1] = planes[size_t(2 * k + 1)].rows.data();
      refs[k].chroma_planes = comps[k];
      refs[k].chroma_width = pw;
      refs[k].chroma_height = ph;
      lists[k / 2][k % 2] = &refs[k];
    }
    listX[0] = lists[0];
    listX[1] = lists[1];
    MacroblockRecord mbs[1] = {};
    img->mb_data = mbs;
    img->mb_addr = 0;
    MotionArray motion;
    auto &data = motion.data;
    img->searched_mvs = motion.top;
    std::mt19937 rng(unsigned(7 + format));
    // Few vector values, so that trials repeat earlier predictions and differ from them by one vector.
    const short kValues[4] = {-13, 0, 6, 19};
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    int checked = 0;
    for (int step = 0; step < 600; ++step) {
      // begin_prediction_reuse() has to come with the change of samples: predictions kept from the
      // previous macroblock would otherwise answer for vectors that now point at other content.
      // This happens at steps 0, 150, 300 and 450.
      if (step % 150 == 0) {
        // A new macroblock: another position, and the reference samples changed in between.
        begin_prediction_reuse();
        img->org_pel_c_x = 8 * pick(3);
        img->org_pel_c_y = img->MbHeightC * pick(3);
        // No sample keeps its value here: s x 7 + step + 3 equals s modulo 256 only if 6 s + step
        // + 3 is a multiple of 256, and at these even steps that sum is odd.
        for (auto &p : planes)
          for (auto &s : p.s)
            s = imgpel((s * 7 + step + 3) & 255);
      }
      // Changes at most one component of one vector per step. It uses only block types 1 and 4,
      // the two that the prediction below asks for, so a change may hit a vector in use or leave
      // the prediction as it was.
      data[pick(4)][pick(4)][pick(2)][pick(2)][pick(2) ? 1 : 4][pick(2)] = kValues[pick(4)];
      const int pdir = pick(3), c = pick(2), mode[2] = {pick(2) ? 1 : 4, pick(2) ? 1 : 4},
                ref[2] = {pick(2), pick(2)};
      for (int by = 0; by < img->MbHeightC; by += 4)
        for (int bx = 0; bx < 8; bx += 4) {
          predict_chroma_4x4_direct(&mbs[0], c, bx, by, pdir, mode[0], mode[1], ref[0], ref[1]);
          imgpel want[2][4][4];
          // Both lists are predicted whatever pdir says; the comparison below picks one of them or
          // averages the two.
          for (int l = 0; l < 2; ++l) {
            short mv[4][4][2];
            for (int a = 0; a < 4; ++a)
              for (int b = 0; b < 4; ++b)
                for (int k = 0; k < 2; ++k)
                  mv[a][b][k] = data[a][b][l][ref[l]][mode[l]][k];
            // Finds the plane through the layout set up above: list 1, reference 0, component 1 is
            // plane 2 x 2 + 1 = 5.
            const Plane &p = planes[size_t(2 * (2 * l + ref[l]) + c)];
            interp_chroma_block_kernel(want[l], comps[2 * l + ref[l]][c], p.w, p.h, img->org_pel_c_x,
                                       img->org_pel_c_y, bx, by, mv, 8, img->MbHeightC, 0);
          }
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
              // pdir 0 and 1 name a single list, and 2 averages both with rounding up, for example
              // (10 + 13 + 1) >> 1 = 12.
              const int w = pdir == 2 ? (want[0][i][j] + want[1][i][j] + 1) >> 1 : want[pdir][i][j];
              ASSERT_EQ(img->mb_pred[c + 1][by + i][bx + j], w)
                  << "format " << format << " step " << step << " block " << bx << "," << by;
              ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
    current_pps = saved_pps;
    // The lists, mbs and motion are locals of this iteration, so the globals must let go of them
    // before the next format builds its own.
    listX[0] = listX[1] = nullptr;
    img->mb_data = nullptr;
    img->searched_mvs = nullptr;
  }
}

} // namespace
} // namespace quelvo
