// Context initialisation at negative slice QPs (bit depths above 8): the slice QP enters the product
// with m clipped to [0, 51], so every context starts as it would at QP 0. The cases are chosen where an
// unclipped product would give another state.
#include <gtest/gtest.h>

#include "cabac/cabac_contexts.h"
#include "configfile.h"
#include "global.h"
#include "picture/slice.h"

namespace quelvo {
namespace {

TEST(CabacContextsNegativeQp, ProductUsesTheClippedSliceQp) {
  // state and MPS as the standard gives them; the comment says what the unclipped QP would give.
  const struct {
    int m, n, qp, state, mps;
  } cases[] = {
      {-3, 71, -12, 7, 1},    // unclipped: 73, state 9
      {-3, 71, -6, 7, 1},     // unclipped: 72, state 8
      {-23, 112, -6, 48, 1},  // unclipped: 120, state 56
      {-24, 115, -18, 51, 1}, // unclipped: 142 clipped to 126, state 62
      {20, 40, -6, 23, 0},    // unclipped: 32, state 31
      {9, 65, -12, 1, 1},     // unclipped: 58, state 5 with MPS 0
  };
  for (const auto &c : cases) {
    ContextVariable v{3, 0, 0};
    context_from_mn_at_qp(&v, {c.m, c.n}, c.qp);
    EXPECT_EQ(v.pStateIdx, c.state) << c.m << " " << c.n << " at QP " << c.qp;
    EXPECT_EQ(v.valMPS, c.mps) << c.m << " " << c.n << " at QP " << c.qp;
  }
}

// A whole I slice loaded at slice QP -12 starts every context where a slice at QP 0 starts it, and the
// coefficient level context of ctxIdx 227 (m -3, n 71) takes state 7 with MPS 1.
TEST(CabacContextsNegativeQp, SliceAtNegativeQpLoadsTheQpZeroStates) {
  PictureCodingState saved_img = *img;
  ConfigParams saved_input = *input;
  *img = PictureCodingState{};
  img->FrameSizeInMbs = 6;
  img->slice_type = I_SLICE;
  input->SliceMode = 0;
  input->ContextInitMethod = 0;
  SliceRecord slice{};
  MotionInfoContextSet motion{};
  TextureInfoContextSet texture{};
  slice.motion_contexts = &motion;
  slice.texture_contexts = &texture;
  img->currentSlice = &slice;
  create_context_memory();

  MotionInfoContextSet motion_qp0{};
  TextureInfoContextSet texture_qp0{};
  init_motion_contexts(&motion_qp0, I_SLICE, 0, 0);
  init_texture_contexts(&texture_qp0, I_SLICE, 0, 0);
  slice.slice_qp = -12;
  img->current_qp = -12;
  load_slice_context_models();

  EXPECT_EQ(texture.level_first_contexts[0][0].pStateIdx, 7);
  EXPECT_EQ(texture.level_first_contexts[0][0].valMPS, 1);
  auto same = [](const auto &a, const auto &b, const char *what) {
    const auto *x = reinterpret_cast<const ContextVariable *>(&a);
    const auto *y = reinterpret_cast<const ContextVariable *>(&b);
    const size_t n = sizeof(a) / sizeof(ContextVariable);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(x[i].pStateIdx, y[i].pStateIdx) << what << " context " << i;
      EXPECT_EQ(x[i].valMPS, y[i].valMPS) << what << " context " << i;
    }
  };
  same(motion, motion_qp0, "motion");
  same(texture, texture_qp0, "texture");

  release_context_memory();
  *img = saved_img;
  *input = saved_input;
}

} // namespace
} // namespace quelvo
