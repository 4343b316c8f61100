// The motion-search fixture with the predictive engines set up, and a synthetic distortion: a bowl of
// cost around a target position that records every position it is asked for.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "motion/block_search.h"
#include "motion/epzs.h"
#include "motion/smp_umhex.h"
#include "motion/umhex.h"
#include "motion_fixture.h"

namespace quelvo::test {

struct Bowl {
  int tx = 0, ty = 0; // padded quarter-sample position of the minimum
  int slope = 10;
  int floor = 0;
  std::vector<std::pair<int, int>> calls;
};
inline Bowl bowl;

inline int bowl_cost(int x, int y) {
  return bowl.floor + bowl.slope * (std::abs(x - bowl.tx) + std::abs(y - bowl.ty));
}
inline int bowl_uni(const imgpel *, int, int, int64_t, int x, int y) {
  bowl.calls.push_back({x, y});
  return bowl_cost(x, y);
}
inline int bowl_bi(const imgpel *, int, int, int64_t, int, int, int xs, int ys) {
  bowl.calls.push_back({xs, ys});
  return bowl_cost(xs, ys);
}

class FastSearchTest : public MotionTest {
protected:
  void SetUp() override {
    MotionTest::SetUp();
    input->EPZSPattern = 2;
    input->EPZSDualRefinement = 3;
    input->EPZSFixedPredictors = 2;
    input->EPZSTemporal = 0;
    input->EPZSSpatialMem = 1;
    input->EPZSMinThresScale = 0;
    input->EPZSMedThresScale = 1;
    input->EPZSMaxThresScale = 2;
    input->EPZSSubPelThresScale = 2;
    input->EPZSSubPelGrid = 0;
    input->epzs_grid_shift = 0;
    input->EPZSSubPelME = 1;
    input->EPZSSubPelMEBiPred = 1;
    input->BitDepthLuma = input->BitDepthChroma = 8;
    input->ChromaMEWeight = 1;
    input->UMHexDSR = 1;
    input->UMHexScale = 3;
    input->QPPSlice = 28;
    input->NumberBFrames = 0;
    input->BiPredMESearchRange = 4;
    input->BiPredMERefinements = 0;
    input->BiPredMESubPel = 0;
    input->MbInterlace = 0;
    img->chroma_width = img->chroma_height = 0;
    for (int bt = 1; bt < 8; ++bt)
      input->block_type_by_size[input->block_size_4x4[bt][0] - 1][input->block_size_4x4[bt][1] - 1] = bt;
    cur_->pic_order_cnt = 0;
    // The searches called directly read the per-block settings of the search context.
    me_ctx.chroma_me_on = 0;
    me_ctx.use_hadamard_8x8 = 0;
  }
  void TearDown() override {
    release_engine();
    MotionTest::TearDown();
  }

  // Module tables and the engine of a search mode.
  void use_engine(int mode, int range = -1) {
    release_engine();
    reinit(mode, range);
    engine_ = mode;
    allocate_predictive_search(mode);
    if (mode == 1)
      set_umhex_block_thresholds();
    else if (mode == 3)
      prepare_epzs_colocated_mvs(epzs_colocated, listX);
  }
  void release_engine() {
    release_predictive_search(engine_);
    engine_ = 0;
  }

  // The synthetic distortion with its minimum at full-sample displacement (dx, dy) of the block at
  // picture position (px, py), in every stage.
  void use_bowl(int px, int py, int dx, int dy, int slope = 10, int floor = 0) {
    bowl = Bowl{4 * (px + dx) + 80, 4 * (py + dy) + 80, slope, floor, {}};
    for (int s = 0; s < 3; ++s) {
      me_dist_uni[s] = me_dist_uni_wp[s] = bowl_uni;
      me_dist_bi[s] = me_dist_bi_wp[s] = bowl_bi;
    }
  }
  // Positions asked for, relative to the block at (px, py), in quarter samples.
  std::vector<std::pair<int, int>> asked(int px, int py) const {
    std::vector<std::pair<int, int>> out;
    for (auto [x, y] : bowl.calls)
      out.push_back({x - 4 * px - 80, y - 4 * py - 80});
    return out;
  }

  // The engine's block search of every block type reaches the bowl's quarter-sample minimum (13, -7),
  // three samples and a quarter right and two and a quarter up of the block.
  void expect_every_block_type_reaches_the_minimum(int engine) {
    static const int zero_lambda[3] = {0, 0, 0};
    const struct {
      int bt, x, y;
    } blocks[] = {{1, 0, 0}, {2, 0, 8}, {3, 8, 0}, {4, 8, 8}, {5, 0, 4}, {6, 12, 0}, {7, 12, 4}};
    use_engine(engine);
    for (const auto &b : blocks) {
      SCOPED_TRACE(b.bt);
      set_mb(5);
      const int px = img->org_pel_x + b.x, py = img->org_pel_y + b.y;
      use_bowl(px, py, 3, -2, 10, 100000);
      bowl.tx += 1, bowl.ty += 1;
      EXPECT_EQ(estimate_block_motion(mb(), 0, 0, b.x, b.y, b.bt, input->SearchRange, zero_lambda), 100000);
      const short *v = img->searched_mvs[b.y / 4][b.x / 4][0][0][b.bt];
      EXPECT_EQ(v[0], 13);
      EXPECT_EQ(v[1], -7);
    }
  }

  int engine_ = 0;
};

} // namespace quelvo::test
