// Intra 16x16 mode choice by distortion.
#include "macroblock/intra16_choice.h"

#include <gtest/gtest.h>

#include "macroblock/prediction.h"
#include "mb_fixture.h"
#include "motion/me_module.h"
#include "neighbour_stub.h"

namespace quelvo {
namespace {

TEST(Intra16Distortion, SatdSadSse) {
  test::MbFixture f;
  imgpel pred[16][16];
  for (int d : {0, 1, -3, 40}) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        pred[y][x] = imgpel(100);
        f.src(0)[y][x] = imgpel(100 + d);
      }
    EXPECT_EQ(intra16x16_satd_cost(f.src(0), pred), 32 * std::abs(d));
    EXPECT_EQ(block16x16_sad(f.src(0), pred), 256 * std::abs(d));
    EXPECT_EQ(block16x16_sse(f.src(0), pred), 256 * d * d);
  }
  // 12-bit extremes: the sum of squares does not fit 32 bits and saturates.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      pred[y][x] = 0;
      f.src(0)[y][x] = 4095;
    }
  EXPECT_EQ(block16x16_sse(f.src(0), pred), 2147483647);
}

struct ChoiceCase {
  int mb_x, mb_y, slice_type, par_disable, plane_disable, inter_only;
  int cost[4]; // flat distortion (sum of |d|) per mode
  int expect_mode;
  double expect_best;
};

TEST(Intra16Choice, AllowedAndAvailableModes) {
  const ChoiceCase cases[] = {
      {0, 0, I_SLICE, 0, 0, 0, {1, 1, 9, 1}, 2, 9 * 256}, // no neighbours: DC only
      {1, 1, I_SLICE, 0, 0, 0, {5, 4, 9, 3}, 3, 3 * 256},
      {1, 1, I_SLICE, 0, 0, 0, {4, 4, 9, 4}, 0, 4 * 256}, // ties keep the lower mode
      {1, 1, P_SLICE, 1, 1, 0, {1, 1, 9, 1}, 2, 9 * 256}, // only DC left in a P slice
      {1, 1, I_SLICE, 1, 1, 1, {3, 1, 9, 2}, 1, 1 * 256}, // all four stay allowed in an I slice
      {1, 0, I_SLICE, 0, 0, 0, {1, 2, 9, 1}, 1, 2 * 256}, // top row: horizontal and DC
      {0, 1, I_SLICE, 0, 0, 0, {2, 1, 9, 1}, 0, 2 * 256}, // left column: vertical and DC
  };
  for (const ChoiceCase &k : cases) {
    test::MbFixture f;
    test::g_mb_x = k.mb_x;
    test::g_mb_y = k.mb_y;
    neighbour_position_routine = test::grid_neighbours;
    img->slice_type = k.slice_type;
    input->Intra16x16ParDisable = k.par_disable;
    input->Intra16x16PlaneDisable = k.plane_disable;
    input->IntraDisableInterOnly = k.inter_only;
    input->MDDistortion = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        f.src(0)[y][x] = 100;
        for (int m = 0; m < 4; ++m)
          img->pred16x16_by_mode[0][m][y][x] = imgpel(100 + k.cost[m]);
      }
    int mode = -1;
    EXPECT_EQ(select_intra16x16_mode(&f.mb, &mode), k.expect_best);
    EXPECT_EQ(mode, k.expect_mode);
    neighbour_position_routine = nullptr;
  }
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// Chroma source equal to one of the predictions of the middle macroblock; mvbits as the mode rate.
struct ChromaChoiceCase {
  int mb_x, mb_y, source_mode, chroma_disable, rd_opt;
  double lambda;
  int rate[4];
  int expect;
};

void set_up_chroma(test::MbFixture &f, const ChromaChoiceCase &k) {
  test::g_mb_x = k.mb_x;
  test::g_mb_y = k.mb_y;
  neighbour_position_routine = test::grid_neighbours;
  input->RDOptimization = k.rd_opt;
  input->ChromaIntraDisable = k.chroma_disable;
  img->dc_pred_value[1] = 128;
  img->org_pel_c_x = 8 * k.mb_x;
  img->org_pel_c_y = 8 * k.mb_y;
  for (int c = 1; c < 3; ++c)
    for (int j = 0; j < 24; ++j)
      for (int i = 0; i < 24; ++i)
        f.pic(c)[j][i] = imgpel(60 + 7 * c + ((3 * i + 5 * j) % 17) * 4);
}

TEST(ChromaChoice, WithoutRdOptimisationTheClosestPredictionWins) {
  const ChromaChoiceCase cases[] = {
      {1, 1, 1, 0, 0, 0, {}, 1}, {1, 1, 2, 0, 0, 0, {}, 2},
      {1, 1, 3, 0, 0, 0, {}, 3}, {1, 1, 2, 1, 0, 0, {}, 0}, // chroma intra modes disabled: DC only
      {0, 0, 0, 0, 0, 0, {}, 0},                            // no neighbours
  };
  for (const ChromaChoiceCase &k : cases) {
    test::MbFixture f;
    set_up_chroma(f, k);
    intra_chroma_predict_all(&f.mb, nullptr, nullptr, nullptr); // forms the predictions
    for (int c = 1; c < 3; ++c)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
          f.src(c)[8 * k.mb_y + j][8 * k.mb_x + i] = img->pred16x16_by_mode[c][k.source_mode][j][i];
    f.mb.chroma_intra_mode = -1;
    intra_chroma_predict_all(&f.mb, nullptr, nullptr, nullptr);
    EXPECT_EQ(f.mb.chroma_intra_mode, k.expect) << "source mode " << k.source_mode;
    neighbour_position_routine = nullptr;
  }
}

TEST(ChromaChoice, FastDecisionAddsTheModeRate) {
  const ChromaChoiceCase cases[] = {
      {1, 1, 2, 0, 1, 0.0, {1, 1, 1, 1}, 2},
      {1, 1, 2, 0, 1, 1e6, {3, 1, 2, 2}, 1}, // the rate dominates: the cheapest mode wins over a perfect one
      {1, 1, 0, 0, 1, 1e6, {1, 1, 1, 1}, 0},
      {0, 0, 2, 0, 1, 0.0, {5, 1, 1, 1}, 0}, // nothing but DC is possible
  };
  for (const ChromaChoiceCase &k : cases) {
    test::MbFixture f;
    set_up_chroma(f, k);
    intra_chroma_predict_all(&f.mb, nullptr, nullptr, nullptr);
    for (int c = 1; c < 3; ++c)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
          f.src(c)[8 * k.mb_y + j][8 * k.mb_x + i] = img->pred16x16_by_mode[c][k.source_mode][j][i];
    int rates[4] = {k.rate[0], k.rate[1], k.rate[2], k.rate[3]};
    mvbits = rates;
    ModeDecisionParams params{};
    params.me_lambda[2] = k.lambda;
    select_chroma_intra_mode(&f.mb, params);
    EXPECT_EQ(f.mb.chroma_intra_mode, k.expect);
    mvbits = nullptr;
    neighbour_position_routine = nullptr;
  }
}

} // namespace
} // namespace quelvo
