// SP and switching pictures: a switching block rebuilt from the stored SP levels reproduces the primary SP
// block whatever its own prediction, switching pictures leave the level maps alone, and every block the
// SP and SI routines reconstruct equals what a decoder rebuilds from the prediction and the coded levels.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "macroblock/bypass_sp.h"
#include "mb_fixture.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"

namespace quelvo {
namespace {

using test::MbFixture;

struct LevelMaps {
  std::vector<int> store;
  std::vector<int *> rows;
  int **planes[3];
  LevelMaps() : store(3 * 48 * 48, 0), rows(3 * 48) {
    for (int p = 0; p < 3; ++p) {
      for (int r = 0; r < 48; ++r)
        rows[size_t(p * 48 + r)] = &store[size_t((p * 48 + r) * 48)];
      planes[p] = &rows[size_t(p * 48)];
    }
    sp_level_map = planes[0];
    sp_level_map_uv = &planes[1];
  }
  ~LevelMaps() {
    sp_level_map = nullptr;
    sp_level_map_uv = nullptr;
  }
};

void random_pred(int plane, unsigned seed, int w, int h, bool with_residual) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255), r(-40, 40);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      img->mb_pred[plane][j][i] = imgpel(d(rng));
      if (with_residual) {
        int s = img->mb_pred[plane][j][i] + r(rng);
        s = s < 0 ? 0 : (s > 255 ? 255 : s);
        img->mb_residual[plane][j][i] = s - img->mb_pred[plane][j][i];
      }
    }
}


// A decoder of SP and SI blocks, written from the decoding equations: it sees only the prediction, the
// coded level lists and QP/QS, and rebuilds the samples in its own picture.
namespace refdec {

using test::class4;
using test::kQ4; // LevelScale2 of the requantisation
using test::kV4; // dequantisation base v; LevelScale4x4 = 16 v without scaling matrices

// Scan position -> raster index (y * 4 + x).
constexpr int kFrameScan[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr int kFieldScan[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr int kNorm[3] = {16, 25, 20}; // A of the SP scaling

int qpc_of(int qp, int offset) {
  static const int kAbove29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                   36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  int qpi = qp + offset;
  qpi = qpi < 0 ? 0 : (qpi > 51 ? 51 : qpi);
  return qpi < 30 ? qpi : kAbove29[qpi - 30];
}

using Blk = int64_t[4][4];

void levels_to_block(const int *levels, const int *runs, bool field, int first, Blk c) {
  for (int k = 0; k < 16; ++k)
    c[k / 4][k % 4] = 0;
  const int *scan = field ? kFieldScan : kFrameScan;
  int pos = first - 1;
  for (int n = 0; levels[n] != 0; ++n) {
    pos += runs[n] + 1;
    c[scan[pos] / 4][scan[pos] % 4] = levels[n];
  }
}

// c = T p T' with the core matrix rows (1 1 1 1) (2 1 -1 -2) (1 -1 -1 1) (1 -2 2 -1).
void forward(const int p[4][4], Blk c) {
  static const int T[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      int64_t v = 0;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
          v += T[i][a] * p[a][b] * T[j][b];
      c[i][j] = v;
    }
}

int64_t sgn(int64_t v) { return v < 0 ? -1 : 1; }
int64_t absv(int64_t v) { return v < 0 ? -v : v; }

// Requantisation under QS: Sign(x) ((|x| LevelScale2 + 2^(14 + QS/6)) >> (15 + QS/6)); dc: one more bit.
int64_t requant(int64_t x, int qs, int cls, bool dc) {
  const int sh = 15 + qs / 6 + (dc ? 1 : 0);
  return sgn(x) * ((absv(x) * kQ4[qs % 6][cls] + (int64_t(1) << (sh - 1))) >> sh);
}
// The SP dequantisation of a coded level under QP: ((c LevelScale A) << QP/6) >> 6; chroma DC >> 5.
int64_t sp_dequant(int64_t c, int qp, int cls, bool dc) {
  return ((c * kV4[qp % 6][cls] * (dc ? 16 : kNorm[cls])) << (qp / 6)) >> (dc ? 5 : 6);
}
// Scaling of a 4x4 coefficient in the residual decoding with qP.
int64_t scale4x4(int64_t c, int qp, int cls) {
  const int64_t ls = 16 * kV4[qp % 6][cls];
  if (qp >= 24)
    return (c * ls) << (qp / 6 - 4);
  return (c * ls + (int64_t(1) << (3 - qp / 6))) >> (4 - qp / 6);
}

// Inverse transform (rows, then columns), (h + 32) >> 6 and Clip1 into out.
void inverse_into(Blk d, imgpel **out, int row, int col) {
  int64_t f[4][4], h[4][4];
  for (int i = 0; i < 4; ++i) {
    const int64_t e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
    const int64_t e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3, f[i][1] = e1 + e2, f[i][2] = e1 - e2, f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int64_t g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int64_t g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3, h[1][j] = g1 + g2, h[2][j] = g1 - g2, h[3][j] = g0 - g3;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const int64_t r = (h[i][j] + 32) >> 6;
      out[row + i][col + j] = imgpel(r < 0 ? 0 : (r > 255 ? 255 : r));
    }
}

// Coefficient (i, j) of a block after the SP (switching false) or SI/switching (true) step; the result is
// the level that the QS residual decoding scales.
int64_t sp_coefficient(int64_t cr, int64_t cpred, int qp, int qs, int cls, bool switching, bool dc) {
  if (switching)
    return cr + requant(cpred, qs, cls, dc);
  return requant(cpred + sp_dequant(cr, qp, cls, dc), qs, cls, dc);
}

// One luma 4x4 block: pred is the 4x4 prediction, levels/runs its list; returns the QS levels.
void luma_block(const int pred[4][4], const int *levels, const int *runs, bool field, int qp, int qs,
                bool switching, imgpel **out, int row, int col, Blk qs_levels) {
  Blk cr, cp, d;
  levels_to_block(levels, runs, field, 0, cr);
  forward(pred, cp);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      qs_levels[i][j] = sp_coefficient(cr[i][j], cp[i][j], qp, qs, class4(j, i), switching, false);
      d[i][j] = scale4x4(qs_levels[i][j], qs, class4(j, i));
    }
  inverse_into(d, out, row, col);
}

// One 4:2:0 chroma component: pred is 8x8; dc the list of the 2x2 DC levels, ac[4] the block lists in
// raster order (field scan for field macroblocks); qpc/qsc the chroma QP and QS.
void chroma(const int pred[8][8], const int *dc_levels, const int *dc_runs, int *const *ac_levels,
            int *const *ac_runs, bool field, int qpc, int qsc, bool switching, imgpel **out, int row, int col) {
  Blk cp[4], cr[4];
  for (int b = 0; b < 4; ++b) {
    int p[4][4];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        p[i][j] = pred[4 * (b / 2) + i][4 * (b % 2) + j];
    forward(p, cp[b]);
    levels_to_block(ac_levels[b], ac_runs[b], field, 1, cr[b]);
  }
  // DC: dcp = A P A with P the 2x2 array of the prediction DCs (raster), the coded 2x2 in raster order.
  int64_t dcr[4] = {0, 0, 0, 0};
  for (int n = 0, pos = -1; dc_levels[n] != 0; ++n) {
    pos += dc_runs[n] + 1;
    dcr[pos] = dc_levels[n];
  }
  const int64_t P[4] = {cp[0][0][0], cp[1][0][0], cp[2][0][0], cp[3][0][0]};
  const int64_t dcp[4] = {P[0] + P[1] + P[2] + P[3], P[0] - P[1] + P[2] - P[3], P[0] + P[1] - P[2] - P[3],
                          P[0] - P[1] - P[2] + P[3]};
  int64_t c[4];
  for (int k = 0; k < 4; ++k)
    c[k] = sp_coefficient(dcr[k], dcp[k], qpc, qsc, 0, switching, true);
  const int64_t f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                        c[0] - c[1] - c[2] + c[3]};
  for (int b = 0; b < 4; ++b) {
    Blk d;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        d[i][j] = scale4x4(sp_coefficient(cr[b][i][j], cp[b][i][j], qpc, qsc, class4(j, i), switching, false),
                           qsc, class4(j, i));
    d[0][0] = ((f[b] * 16 * kV4[qsc % 6][0]) << (qsc / 6)) >> 5;
    inverse_into(d, out, row + 4 * (b / 2), col + 4 * (b % 2));
  }
}

} // namespace refdec

struct QpCase {
  int qp, qs;
};
const QpCase kQps[] = {{28, 28}, {20, 32}, {36, 18}, {51, 0}, {0, 51}, {12, 25}};

TEST(SpSi, SwitchingLumaBlocksReproduceThePrimaryBlock) {
  for (const QpCase &k : kQps) {
    MbFixture f;
    LevelMaps maps;
    img->slice_type = SP_SLICE;
    f.mb.mb_qp = k.qp;
    f.mb.sp_qs = img->qs_sp = k.qs;
    random_pred(0, unsigned(k.qp * 100 + k.qs), 16, 16, true);
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) {
        int cost = 0;
        if ((x + y) % 8 == 0)
          tq_luma4x4_sp(&f.mb, 0, x, y, &cost, 0);
        else
          tq_sp_prediction_4x4(&f.mb, 0, x, y);
      }
    imgpel primary[16][16];
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        primary[j][i] = f.pic(0)[j][i];
    const std::vector<int> stored = maps.store;

    si_frame_indicator = 1;
    random_pred(0, unsigned(k.qp * 7 + 3), 16, 16, false);
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) {
        int cost = 0;
        tq_luma4x4_si(&f.mb, 0, x, y, &cost, 0);
        tq_luma4x4_sp(&f.mb, 0, x, y, &cost, 0); // writes no levels while switching
        tq_luma4x4_si(&f.mb, 0, x, y, &cost, 0);
      }
    si_frame_indicator = 0;
    EXPECT_EQ(maps.store, stored);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(f.pic(0)[j][i], primary[j][i]) << k.qp << "/" << k.qs;
  }
}

TEST(SpSi, SwitchingChromaReproducesThePrimaryComponent) {
  for (const QpCase &k : kQps) {
    for (int c = 0; c < 2; ++c) {
      MbFixture f;
      LevelMaps maps;
      img->slice_type = SP_SLICE;
      img->chroma_qp_offset[c] = c ? -2 : 3;
      f.mb.mb_qp = k.qp;
      f.mb.sp_qs = img->qs_sp = k.qs;
      random_pred(1 + c, unsigned(k.qp + k.qs * 3 + c), 8, 8, true);
      tq_chroma_sp(&f.mb, c, 0);
      imgpel primary[8][8];
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
          primary[j][i] = f.pic(1 + c)[j][i];
      sp_switching_indicator = 1;
      random_pred(1 + c, unsigned(k.qp * 5 + 11 + c), 8, 8, false);
      tq_chroma_si(&f.mb, c, 0);
      sp_switching_indicator = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
          ASSERT_EQ(f.pic(1 + c)[j][i], primary[j][i]) << k.qp << "/" << k.qs;
    }
  }
}


// A picture of the decoder, of the fixture's size, starting equal to the encoder's.
struct DecodedPicture {
  std::vector<imgpel> store;
  std::vector<imgpel *> rows[3];
  explicit DecodedPicture(MbFixture &f) : store(3 * MbFixture::W * MbFixture::H) {
    for (int p = 0; p < 3; ++p)
      for (int r = 0; r < MbFixture::H; ++r) {
        imgpel *row = &store[size_t((p * MbFixture::H + r) * MbFixture::W)];
        for (int c = 0; c < MbFixture::W; ++c)
          row[c] = f.pic(p)[r][c];
        rows[p].push_back(row);
      }
  }
  imgpel **plane(int p) { return rows[p].data(); }
};

void fill_random(MbFixture &f, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < MbFixture::H; ++r)
      for (int c = 0; c < MbFixture::W; ++c)
        f.pic(p)[r][c] = imgpel(d(rng));
}

void pred_block(int plane, int y, int x, int out[4][4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      out[i][j] = img->mb_pred[plane][y + i][x + j];
}

// Decodes luma 4x4 block (x, y) of the macroblock from its coded list (empty when coded is false) and
// checks the decoder's samples against the encoder's and, for primary SP blocks, the stored levels.
void check_luma_block(MbFixture &f, DecodedPicture &dec, int x, int y, bool coded, bool switching,
                      const std::string &what) {
  static const int kNone[1] = {0};
  const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
  int pred[4][4];
  pred_block(0, y, x, pred);
  refdec::Blk qs_levels;
  const int qs = switching ? img->qs_sp : f.mb.sp_qs;
  refdec::luma_block(pred, coded ? img->cofAC[b8][b4][0] : kNone, coded ? img->cofAC[b8][b4][1] : kNone,
                     f.mb.field_scan != 0, f.mb.mb_qp, qs, switching, dec.plane(0), img->mb_pel_y + y,
                     img->mb_pel_x + x, qs_levels);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const int r = img->mb_pel_y + y + i, c = img->mb_pel_x + x + j;
      ASSERT_EQ(f.pic(0)[r][c], dec.plane(0)[r][c]) << what << " block " << x << "," << y;
      if (!switching) {
        ASSERT_EQ(sp_level_map[r][c], qs_levels[i][j]) << what << " stored level, block " << x << "," << y;
      }
    }
}

void check_chroma(MbFixture &f, DecodedPicture &dec, int c, bool switching, const std::string &what) {
  const int plane = 1 + c;
  int pred[8][8];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      pred[i][j] = img->mb_pred[plane][i][j];
  int *ac_levels[4], *ac_runs[4];
  for (int b = 0; b < 4; ++b) {
    ac_levels[b] = img->cofAC[4 + c][b][0];
    ac_runs[b] = img->cofAC[4 + c][b][1];
  }
  const int qs = switching ? img->qs_sp : f.mb.sp_qs;
  refdec::chroma(pred, img->cofDC[plane][0], img->cofDC[plane][1], ac_levels, ac_runs, f.mb.field_scan != 0,
                 refdec::qpc_of(f.mb.mb_qp, img->chroma_qp_offset[c]), refdec::qpc_of(qs, img->chroma_qp_offset[c]),
                 switching, dec.plane(plane), img->mb_pel_c_y, img->mb_pel_c_x);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      const int r = img->mb_pel_c_y + i, col = img->mb_pel_c_x + j;
      ASSERT_EQ(f.pic(plane)[r][col], dec.plane(plane)[r][col]) << what << " component " << c << " " << j << "," << i;
    }
}

struct DecoderCase {
  int qp, qs;
  bool field_scan;
  int cb_offset, cr_offset;
};
// QP = QS, QS above and below QP, the extremes, chroma offsets that move QPc across the table's bend.
const DecoderCase kDecoderCases[] = {{28, 28, false, 0, 0},  {20, 32, false, 3, -2}, {36, 18, true, -4, 5},
                                     {51, 0, false, 0, 0},   {0, 51, true, 12, -12}, {12, 25, false, 2, 7},
                                     {40, 40, false, -12, 12}, {33, 27, false, 0, 0}};

std::string name_of(const DecoderCase &k, const char *what) {
  return std::string(what) + " QP " + std::to_string(k.qp) + " QS " + std::to_string(k.qs) +
         (k.field_scan ? " field" : "");
}

// An SP slice with the case's QP, QS and scan; the picture around the macroblock at (16, 16) is random.
void set_up_sp(MbFixture &f, const DecoderCase &k, unsigned seed) {
  fill_random(f, seed);
  img->slice_type = SP_SLICE;
  img->mb_pel_x = img->mb_pel_y = 16;
  img->mb_pel_c_x = img->mb_pel_c_y = 8;
  img->chroma_qp_offset[0] = k.cb_offset;
  img->chroma_qp_offset[1] = k.cr_offset;
  f.mb.mb_qp = k.qp;
  f.mb.sp_qs = img->qs_sp = k.qs;
  f.mb.field_scan = k.field_scan ? 1 : 0;
}

// Primary SP macroblock, then a switching one with another prediction: luma (coded blocks and blocks
// rebuilt from the prediction alone) and both chroma components, each compared with the decoder.
TEST(SpSi, SpAndSwitchingBlocksDecodeToTheEncodersSamples) {
  for (const DecoderCase &k : kDecoderCases) {
    MbFixture f;
    LevelMaps maps;
    set_up_sp(f, k, unsigned(k.qp * 64 + k.qs));
    DecodedPicture dec(f);
    random_pred(0, unsigned(k.qp * 100 + k.qs), 16, 16, true);
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) {
        const bool coded = (x + y) % 8 == 0;
        int cost = 0;
        if (coded)
          tq_luma4x4_sp(&f.mb, 0, x, y, &cost, 0);
        else
          tq_sp_prediction_4x4(&f.mb, 0, x, y);
        check_luma_block(f, dec, x, y, coded, false, name_of(k, "SP luma"));
      }
    for (int c = 0; c < 2; ++c) {
      random_pred(1 + c, unsigned(k.qp + k.qs * 3 + c), 8, 8, true);
      tq_chroma_sp(&f.mb, c, 0);
      check_chroma(f, dec, c, false, name_of(k, "SP chroma"));
    }

    si_frame_indicator = 1;
    random_pred(0, unsigned(k.qp * 7 + 3), 16, 16, false);
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) {
        int cost = 0;
        tq_luma4x4_si(&f.mb, 0, x, y, &cost, 0);
        check_luma_block(f, dec, x, y, true, true, name_of(k, "switching luma"));
      }
    si_frame_indicator = 0;
    sp_switching_indicator = 1;
    for (int c = 0; c < 2; ++c) {
      random_pred(1 + c, unsigned(k.qp * 5 + 11 + c), 8, 8, false);
      tq_chroma_si(&f.mb, c, 0);
      check_chroma(f, dec, c, true, name_of(k, "switching chroma"));
    }
    sp_switching_indicator = 0;
  }
}

// Intra 4x4 prediction of the samples above and left: mode 0 vertical, 1 horizontal, 2 DC.
void intra4x4(imgpel **pic, int row, int col, int mode, int out[4][4]) {
  int dc = 4;
  for (int n = 0; n < 4; ++n)
    dc += pic[row - 1][col + n] + pic[row + n][col - 1];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      out[i][j] = mode == 0 ? pic[row - 1][col + j] : mode == 1 ? pic[row + i][col - 1] : dc >> 3;
}

// An SI macroblock predicts each 4x4 block from the samples already rebuilt; the encoder predicts from
// its picture and the decoder from its own, block by block in decoding order, and both must agree and
// reproduce the primary SP macroblock whose levels were stored.
TEST(SpSi, SiIntraMacroblockDecodesToThePrimarySamples) {
  for (const DecoderCase &k : kDecoderCases) {
    MbFixture f;
    LevelMaps maps;
    set_up_sp(f, k, unsigned(k.qp * 31 + k.qs));
    random_pred(0, unsigned(k.qp * 100 + k.qs), 16, 16, true);
    for (int y = 0; y < 16; y += 4)
      for (int x = 0; x < 16; x += 4) {
        int cost = 0;
        tq_luma4x4_sp(&f.mb, 0, x, y, &cost, 0);
      }
    std::vector<imgpel> primary;
    for (int r = 16; r < 32; ++r)
      for (int c = 16; c < 32; ++c)
        primary.push_back(f.pic(0)[r][c]);
    // The switching picture starts from the same surroundings, its macroblock not yet rebuilt.
    std::mt19937 rng(unsigned(k.qs * 13 + 1));
    for (int r = 16; r < 32; ++r)
      for (int c = 16; c < 32; ++c)
        f.pic(0)[r][c] = imgpel(rng() % 256);
    DecodedPicture dec(f);

    si_frame_indicator = 1;
    for (int blk = 0; blk < 16; ++blk) {
      const int x = 8 * ((blk / 4) % 2) + 4 * (blk % 2), y = 8 * (blk / 8) + 4 * ((blk / 2) % 2);
      const int mode = blk % 3;
      int p[4][4];
      intra4x4(f.pic(0), 16 + y, 16 + x, mode, p);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          img->mb_pred[0][y + i][x + j] = imgpel(p[i][j]);
      int cost = 0;
      tq_luma4x4_si(&f.mb, 0, x, y, &cost, 0);

      const int b8 = 2 * (y / 8) + x / 8, b4 = 2 * ((y / 4) % 2) + (x / 4) % 2;
      int dp[4][4];
      intra4x4(dec.plane(0), 16 + y, 16 + x, mode, dp);
      refdec::Blk levels;
      refdec::luma_block(dp, img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], k.field_scan, k.qp, k.qs, true,
                         dec.plane(0), 16 + y, 16 + x, levels);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          ASSERT_EQ(f.pic(0)[16 + y + i][16 + x + j], dec.plane(0)[16 + y + i][16 + x + j])
              << name_of(k, "SI intra") << " block " << blk;
    }
    si_frame_indicator = 0;
    for (int r = 16, n = 0; r < 32; ++r)
      for (int c = 16; c < 32; ++c, ++n)
        ASSERT_EQ(dec.plane(0)[r][c], primary[size_t(n)]) << name_of(k, "SI intra") << " " << c << "," << r;
  }
}

TEST(SpSi, LevelRunLengths) {
  struct Case {
    int level, run, intra4x4, chroma_dc;
  };
  // Intra 4x4: (1, 0) is code number 2 -> 3 bits; (5, 0) escapes to (5 - 4) x 32 = 32 -> 11 bits.
  // (1, 2): intra 4x4 code number 6 -> 5 bits; chroma DC escapes to (1 - 0) x 8 + 4 = 12 -> 7 bits.
  const Case cases[] = {{0, 0, 1, 1}, {1, 0, 3, 3}, {-1, 0, 3, 3}, {5, 0, 11, 9}, {1, 2, 5, 7}, {2, 1, 9, 7}};
  for (const Case &k : cases) {
    EXPECT_EQ(levrun_length_intra4x4(k.level, k.run), k.intra4x4) << k.level << "," << k.run;
    EXPECT_EQ(levrun_length_chroma_dc2x2(k.level, k.run), k.chroma_dc) << k.level << "," << k.run;
  }
}

} // namespace
} // namespace quelvo
