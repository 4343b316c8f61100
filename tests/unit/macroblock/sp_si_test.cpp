// SP and switching pictures: a switching block rebuilt from the stored SP levels reproduces the primary SP
// block whatever its own prediction, and switching pictures leave the level maps alone.
#include <gtest/gtest.h>

#include <random>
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
