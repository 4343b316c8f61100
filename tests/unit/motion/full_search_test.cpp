#include "control/global_records.h"
#include "motion/full_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "motion/distortion.h"
#include "motion_fixture.h"

namespace quelvo::test {
namespace {

class FullSearch : public MotionTest {
protected:
  void SetUp() override {
    MotionTest::SetUp();
    quad_.resize(2 * 256 + 1);
    for (int i = -256; i <= 256; ++i)
      quad_[i + 256] = i * i;
    img->quad = &quad_[256];
  }
  // The w x h source block at picture position (px, py), packed.
  void copy_block(int px, int py, int w, int h) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        block_[j * w + i] = source_[py + j][px + i];
  }
  // Distortion of the bi-prediction of the 16x16 block of the current macroblock from list 0
  // reference 0 at v0 and list 1 reference 0 at v1 (quarter samples).
  int bi_distortion(const short *v0, const short *v1) {
    copy_block(img->org_pel_x, img->org_pel_y, 16, 16);
    setup_bi_reference(0, 0, 0);
    me_ctx.bi_fixed_outside_flag = me_ctx.bi_searched_outside_flag = 1;
    const int x = 4 * img->org_pel_x + 80, y = 4 * img->org_pel_y + 80;
    return me_dist_bi[0](block_, 16, 16, INT_MAX, x + v0[0], y + v0[1], x + v1[0], y + v1[1]);
  }
  // The source is the average of list 0 reference 0 displaced by (ax, ay) and list 1 reference 0
  // displaced by (bx, by), full samples.
  void source_from_pair(int ax, int ay, int bx, int by) {
    imgpel **a = listX[0][0]->imgY_sub[0][0], **b = listX[1][0]->imgY_sub[0][0];
    for (int y = 0; y < kPic; ++y)
      for (int x = 0; x < kPic; ++x)
        source_[y][x] = imgpel((a[y + 20 + ay][x + 20 + ax] + b[y + 20 + by][x + 20 + bx] + 1) >> 1);
  }

  std::vector<int> quad_;
  imgpel block_[768] = {};
};

const int kZeroLambda[3] = {0, 0, 0};

// Each entry of the fast full search tables equals the distortion of its block at its position: SAD,
// or the squared error for every other full-sample metric (SATD included). Windows inside the picture
// and windows that reach beyond the padded reference at a corner (the block at the clamped position);
// 8-bit samples read from the reference picture's byte copy or (without one) copied per window, and
// 10-bit samples.
TEST_F(FullSearch, FastFullTablesHoldEveryBlockTypeAtEveryPosition) {
  const struct {
    int metric, mb, range, depth;
    bool picture_bytes; // 8-bit: the reference keeps its byte copy
  } cases[] = {{0, 5, 3, 8, true},    {1, 5, 3, 8, true},  {2, 5, 3, 8, true},   {0, 0, 24, 8, true},
               {1, 0, 24, 8, true},   {0, 15, 23, 8, true}, {0, 6, 9, 8, true},  {0, 0, 24, 8, false},
               {0, 15, 23, 8, false}, {0, 5, 3, 10, false}, {0, 0, 24, 10, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "metric " << c.metric << " mb " << c.mb << " range " << c.range
                                    << " depth " << c.depth << " picture bytes " << c.picture_bytes);
    input->MEDistortionFPel = c.metric;
    img->BitDepthY = c.depth;
    img->max_pel_value[0] = img->max_pel_value_cur = (1 << c.depth) - 1;
    if (c.depth != 8) { // reference 0 spread over the whole sample range
      release_storable_picture(refs_[0]);
      refs_[0] = alloc_storable_picture(FRAME, kPic, kPic, 0, 0);
      for (int y = 0; y < kPic; ++y)
        for (int x = 0; x < kPic; ++x)
          refs_[0]->luma_plane[y][x] = imgpel(texture(x, y, 0) << (c.depth - 8) | (x & 3));
      UnifiedOneForthPixPicture(refs_[0]);
      lists_[0][0] = refs_[0];
    }
    ASSERT_EQ(refs_[0]->plane_bytes[0] != nullptr, c.depth == 8);
    uint8_t *bytes = refs_[0]->plane_bytes[0];
    if (!c.picture_bytes)
      refs_[0]->plane_bytes[0] = nullptr;
    reinit(0, c.range);
    source_from(0, 3, -2);
    set_mb(c.mb);
    clear_motion();
    fill_fast_full_sad_tables(mb(), 0, 0);
    refs_[0]->plane_bytes[0] = bytes;
    ASSERT_EQ(search_setup_done[0][0], 1);
    const int cx = search_center_x[0][0], cy = search_center_y[0][0];
    EXPECT_EQ(cx, img->org_pel_x);
    EXPECT_EQ(cy, img->org_pel_y);
    const MeDistortionFn measure = c.metric == 0 ? me_sad_uni : me_sse_uni;
    me_ctx.ref_outside_flag = 1;
    for (int bt = 1; bt <= 7; ++bt) {
      const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
      for (int by = 0; by < 16; by += h)
        for (int bx = 0; bx < 16; bx += w) {
          copy_block(img->org_pel_x + bx, img->org_pel_y + by, w, h);
          const int block = bx / 4 + 4 * (by / 4);
          for (int dy = -c.range; dy <= c.range; ++dy)
            for (int dx = -c.range; dx <= c.range; ++dx) {
              const int x = cx + bx + dx, y = cy + by + dy;
              ASSERT_EQ(fast_full_table_value(0, 0, bt, block, fast_full_table_index(0, 0, dx, dy)),
                        measure(block_, h, w, INT_MAX, 4 * x + 80, 4 * y + 80))
                  << "bt " << bt << " block " << bx << "," << by << " offset " << dx << "," << dy;
            }
        }
    }
  }
}

// 8-bit video at the extremes of the 16-bit tables: a source of 255 over a reference of 0 gives every
// 16x16 block the largest SAD, 255 * 256, and the fast full search still finds the full search's
// vector and cost for every block type, with and without the zero vector of the low-complexity mode
// (there without motion-vector costs: only the full search takes the zero-vector bonus).
TEST_F(FullSearch, FastFullLargestEightBitDistortions) {
  make_flat_reference(0, 0);
  for (int y = 0; y < kPic; ++y)
    for (int x = 0; x < kPic; ++x)
      source_[y][x] = (x + y) % 7 == 0 ? 254 : 255; // near-flat: positions differ by a few units
  for (int rdo : {0, 1}) {
    input->RDOptimization = rdo;
    reinit(0, 4);
    set_mb(5);
    clear_motion();
    fill_fast_full_sad_tables(mb(), 0, 0);
    int largest = 0;
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx)
        largest = std::max(largest, fast_full_table_value(0, 0, 1, 0, fast_full_table_index(0, 0, dx, dy)));
    EXPECT_GE(largest, 255 * 256 - 40);
    EXPECT_LE(largest, 255 * 256);
    for (int bt = 1; bt <= 7; ++bt)
      for (int lambda : {0, rdo == 0 ? 0 : 4 << 16}) {
        SCOPED_TRACE(testing::Message() << "rdo " << rdo << " bt " << bt << " lambda " << lambda);
        const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
        const int px = img->org_pel_x + 16 - w, py = img->org_pel_y + 16 - h; // the last block
        int fx = 99, fy = 99;
        const int fast =
            fast_full_integer_search(nullptr, 0, 0, px, py, bt, 5, -3, &fx, &fy, 4, INT_MAX, lambda);
        copy_block(px, py, w, h);
        int mx = search_center_x[0][0] - img->org_pel_x, my = search_center_y[0][0] - img->org_pel_y;
        const int full = full_integer_search(block_, 0, 0, px, py, bt, 5, -3, &mx, &my, 4, INT_MAX, lambda);
        ASSERT_EQ(fast, full);
        ASSERT_EQ(fx, mx);
        ASSERT_EQ(fy, my);
      }
  }
}

// Of equal costs the position earlier in the spiral wins, wherever it lies in the window: with a
// reference of period 5 across, the source matches it at every fifth offset.
TEST_F(FullSearch, FastFullEqualCostsGoToTheEarlierSpiralPosition) {
  release_storable_picture(refs_[0]);
  refs_[0] = alloc_storable_picture(FRAME, kPic, kPic, 0, 0);
  for (int y = 0; y < kPic; ++y)
    for (int x = 0; x < kPic; ++x)
      refs_[0]->luma_plane[y][x] = texture(x % 5, y, 0);
  UnifiedOneForthPixPicture(refs_[0]);
  lists_[0][0] = refs_[0];
  const struct {
    int shift, range, want; // source shift (full samples), block range, expected vector
  } cases[] = {{2, 8, 2}, {-2, 8, -2}, {3, 8, -2}, {-3, 8, 2}, {0, 8, 0}, {4, 3, -1}, {4, 8, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << " range " << c.range);
    reinit(0, 8);
    source_from(0, 4 * c.shift, 0);
    set_mb(5);
    clear_motion();
    int mx = 99, my = 99;
    const int cost = fast_full_integer_search(nullptr, 0, 0, img->org_pel_x, img->org_pel_y, 1, 0, 0, &mx,
                                              &my, c.range, INT_MAX, 0);
    EXPECT_EQ(cost, 0);
    EXPECT_EQ(mx, c.want);
    EXPECT_EQ(my, 0);
  }
}

// The fast full search gives the full search's vector and cost for every block of every type: block
// predictors near and far from the window centre, motion-vector costs from none to dominant (so that
// whole rows and columns of the window are out of reach), the whole window and a block range inside it,
// windows inside the picture and at its corner.
TEST_F(FullSearch, FastFullAgreesWithTheFullSearch) {
  reinit(0, 6);
  source_from(0, 4 * 2 + 1, -4 * 3);
  const struct {
    int pred_x, pred_y; // quarter samples
  } preds[] = {{0, 0}, {9, -13}, {-40, 22}, {100, -100}};
  for (int addr : {5, 0})
    for (int lambda : {0, 1 << 16, 5 << 16, 40 << 16, 400 << 16})
      for (const auto &p : preds)
        for (int range : {6, 3}) {
          set_mb(addr);
          clear_motion();
          for (int bt = 1; bt <= 7; ++bt) {
            const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
            for (int by = 0; by < 16; by += h)
              for (int bx = 0; bx < 16; bx += w) {
                SCOPED_TRACE(testing::Message() << "mb " << addr << " lambda " << lambda << " pred "
                                                << p.pred_x << "," << p.pred_y << " range " << range << " bt "
                                                << bt << " block " << bx << "," << by);
                const int px = img->org_pel_x + bx, py = img->org_pel_y + by;
                int fx = 99, fy = 99;
                const int fast = fast_full_integer_search(nullptr, 0, 0, px, py, bt, p.pred_x, p.pred_y, &fx,
                                                          &fy, range, INT_MAX, lambda);
                copy_block(px, py, w, h);
                int mx = search_center_x[0][0] - img->org_pel_x, my = search_center_y[0][0] - img->org_pel_y;
                const int full = full_integer_search(block_, 0, 0, px, py, bt, p.pred_x, p.pred_y, &mx, &my,
                                                     range, INT_MAX, lambda);
                ASSERT_EQ(fast, full);
                ASSERT_EQ(fx, mx);
                ASSERT_EQ(fy, my);
              }
          }
        }
}

// In the low-complexity mode the zero vector, measured first, wins every tie; otherwise the window
// centre (first in the spiral) does.
TEST_F(FullSearch, FastFullTiesGoToTheZeroVectorInLowComplexityMode) {
  make_flat_reference(0, 90);
  for (int rdo : {0, 1}) {
    input->RDOptimization = rdo;
    reinit(0, 4);
    set_mb(5);
    clear_motion();
    for (const auto &p : {std::pair{-1, 0}, std::pair{0, -1}, std::pair{4, -1}})
      put(0, img->blk4_x + p.first, img->blk4_y + p.second, 0, 8, -8);
    int mx = 99, my = 99;
    const int cost = fast_full_integer_search(nullptr, 0, 0, img->org_pel_x, img->org_pel_y, 1, 8, -8, &mx,
                                              &my, 4, INT_MAX, 0);
    EXPECT_EQ(cost, 0);
    EXPECT_EQ(mx, rdo == 0 ? 0 : 2) << rdo;
    EXPECT_EQ(my, rdo == 0 ? 0 : -2) << rdo;
    EXPECT_EQ(pos_00[0][0] >= 0, rdo == 0);
  }
}

// The fast full search's window is fixed per macroblock by the 16x16 predictor; a block search with a
// smaller range visits only the first entries of its spiral.
TEST_F(FullSearch, FastFullSmallerRangeUsesTheInnerWindow) {
  reinit(0, 4);
  source_from(0, 4 * 3, 0);
  set_mb(5);
  const int lambda = 0;
  int mx = 0, my = 0;
  EXPECT_EQ(fast_full_integer_search(nullptr, 0, 0, img->org_pel_x, img->org_pel_y, 1, 0, 0, &mx, &my, 4,
                                     INT_MAX, lambda),
            0);
  EXPECT_EQ(mx, 3);
  EXPECT_GT(fast_full_integer_search(nullptr, 0, 0, img->org_pel_x, img->org_pel_y, 1, 0, 0, &mx, &my, 2,
                                     INT_MAX, lambda),
            0);
  EXPECT_LE(std::abs(mx), 2);
}

// 16x16, reference 0, P slice, low-complexity mode: the zero vector's cost is reduced by
// (lambda * 16) >> 16 in the full search and by (me_lambda_fp[1] * 16) >> 16 in the half-sample stage.
TEST_F(FullSearch, ZeroVectorBonusOnlyWhereItApplies) {
  make_flat_reference(0, 90);
  reinit(-1, 2);
  set_mb(5);
  copy_block(img->org_pel_x, img->org_pel_y, 16, 16);
  const int lambda = 3 << 16;
  const struct {
    int rdo, slice, bt, ref;
    bool bonus;
  } cases[] = {{0, P_SLICE, 1, 0, true},  {1, P_SLICE, 1, 0, false}, {0, B_SLICE, 1, 0, false},
               {0, P_SLICE, 2, 0, false}, {0, SP_SLICE, 1, 0, true}, {0, P_SLICE, 1, 1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rdo << " " << c.slice << " " << c.bt << " " << c.ref);
    input->RDOptimization = c.rdo;
    img->slice_type = c.slice;
    make_flat_reference(c.ref, 90);
    const int w = input->block_size_pels[c.bt][0], h = input->block_size_pels[c.bt][1];
    copy_block(img->org_pel_x, img->org_pel_y, w, h);
    int mx = 0, my = 0;
    const int full = full_integer_search(block_, c.ref, 0, img->org_pel_x, img->org_pel_y, c.bt, 0, 0, &mx,
                                         &my, 2, INT_MAX, lambda);
    // The zero vector with a zero predictor costs two one-bit codes.
    EXPECT_EQ(full, 3 * 2 - (c.bonus ? 3 * 16 : 0));
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(my, 0);
    const int fp[3] = {lambda, lambda, lambda};
    int qx = 0, qy = 0;
    subpel_cost_reuse_hp = subpel_cost_reuse_qp = 0;
    spiral_subpel_search(block_, c.ref, 0, img->org_pel_x, img->org_pel_y, c.bt, 0, 0, &qx, &qy, 9, 9,
                         INT_MAX, fp);
    EXPECT_EQ(qx, 0);
    EXPECT_EQ(qy, 0);
  }
}

// With cost reuse the refinement starts from the given cost and does not measure the centre again.
TEST_F(FullSearch, RefinementStartsFromTheReusedCost) {
  reinit(-1, 2);
  source_from(0, 2, 1);
  set_mb(5);
  copy_block(img->org_pel_x, img->org_pel_y, 16, 16);
  const int fp[3] = {0, 0, 0};
  for (int reuse : {0, 1}) {
    subpel_cost_reuse_hp = subpel_cost_reuse_qp = reuse;
    int mx = 0, my = 0;
    // Reused, a start cost of 0 (though the centre's distortion is not 0) is never beaten; otherwise
    // the caller passes INT_MAX and the centre is measured.
    const int cost = spiral_subpel_search(block_, 0, 0, img->org_pel_x, img->org_pel_y, 1, 0, 0, &mx, &my, 9,
                                          9, reuse ? 0 : INT_MAX, fp);
    if (reuse) {
      EXPECT_EQ(cost, 0);
      EXPECT_EQ(mx, 0);
      EXPECT_EQ(my, 0);
    } else {
      EXPECT_EQ(cost, 0);
      EXPECT_EQ(mx, 2);
      EXPECT_EQ(my, 1);
    }
  }
}

// With the list-0 vector held, the bi-predictive search finds the list-1 displacement.
TEST_F(FullSearch, BipredSearchFindsTheOtherVector) {
  reinit(-1, 6);
  img->slice_type = B_SLICE;
  set_mb(5);
  const struct { int ax, ay, bx, by; } cases[] = {{2, -1, -3, 2}, {0, 0, 4, 4}, {-5, 3, 1, -6}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ax << "," << c.ay << " " << c.bx << "," << c.by);
    source_from_pair(c.ax, c.ay, c.bx, c.by);
    copy_block(img->org_pel_x, img->org_pel_y, 16, 16);
    int mx = 0, my = 0;
    const int cost = full_bipred_integer_search(block_, 0, 0, img->org_pel_x, img->org_pel_y, 1, 0, 0, 0, 0,
                                                &mx, &my, c.ax, c.ay, 6, INT_MAX, 0);
    EXPECT_EQ(cost, 0);
    EXPECT_EQ(mx, c.bx);
    EXPECT_EQ(my, c.by);
    // The same from list 1: list 1 held, list 0 searched.
    mx = my = 0;
    EXPECT_EQ(full_bipred_integer_search(block_, 0, 1, img->org_pel_x, img->org_pel_y, 1, 0, 0, 0, 0, &mx,
                                         &my, c.bx, c.by, 6, INT_MAX, 0),
              0);
    EXPECT_EQ(mx, c.ax);
    EXPECT_EQ(my, c.ay);
  }
}

// The iterative bi-predictive search of the block search: its pair is never worse than the pair it
// starts from (the one-list vector and the other list's predictor), and with refinement off its
// vectors stay in full samples.
TEST_F(FullSearch, IterativeBipredIsNotWorseThanItsStart) {
  img->slice_type = B_SLICE;
  input->BiPredMotionEstimation = 1;
  input->BiPredMESearchRange = 6;
  const struct {
    int refinements, subpel, disable_subpel;
    int ax, ay, bx, by;
  } cases[] = {
      {0, 0, 0, 2, -1, -3, 2}, {2, 1, 0, 2, -1, -3, 2}, {3, 2, 0, -4, 2, 3, 3}, {1, 2, 1, 1, 1, -2, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "refinements " << c.refinements << " subpel " << c.subpel
                                    << " disable " << c.disable_subpel);
    input->BiPredMERefinements = c.refinements;
    input->BiPredMESubPel = c.subpel;
    input->DisableSubpelME = c.disable_subpel;
    reinit(0, 6);
    source_from_pair(c.ax, c.ay, c.bx, c.by);
    set_mb(5);
    clear_motion();
    estimate_block_motion(mb(), 0, 0, 0, 0, 1, 6, kZeroLambda);
    const short *one = img->searched_mvs[0][0][0][0][1];
    const short start0[2] = {short(4 * ((one[0] + 2) >> 2)), short(4 * ((one[1] + 2) >> 2))};
    const short start1[2] = {0, 0}; // the list-1 predictor: no neighbours carry list-1 motion
    const short *p0 = img->bipred_mvs_b[0][0][0][0][1], *p1 = img->bipred_mvs_b[0][0][1][0][1];
    EXPECT_LE(bi_distortion(p0, p1), bi_distortion(start0, start1));
    // The source is an exact pair: the search recovers it.
    EXPECT_EQ(bi_distortion(p0, p1), 0);
    EXPECT_EQ(p0[0], 4 * c.ax);
    EXPECT_EQ(p0[1], 4 * c.ay);
    EXPECT_EQ(p1[0], 4 * c.bx);
    EXPECT_EQ(p1[1], 4 * c.by);
    if (c.refinements == 0 && c.subpel == 0) {
      // One iteration: list 0 held at its start, list 1 searched.
      EXPECT_EQ(p0[0], start0[0]);
      EXPECT_EQ(p0[1], start0[1]);
    }
    if (c.disable_subpel) {
      EXPECT_EQ(p0[0] % 4, 0);
      EXPECT_EQ(p0[1] % 4, 0);
      EXPECT_EQ(p1[0] % 4, 0);
      EXPECT_EQ(p1[1] % 4, 0);
    }
    // The whole 16x16 block holds the pair.
    EXPECT_EQ(img->bipred_mvs_b[3][3][0][0][1][0], p0[0]);
    EXPECT_EQ(img->bipred_mvs_b[3][3][1][0][1][1], p1[1]);
  }
}

} // namespace
} // namespace quelvo::test

namespace quelvo::test {
namespace {

// 4:2:0 pictures with chroma sub-sample planes: chroma enters the searches.
class ChromaSearch : public MotionTest {
protected:
  static constexpr int kC = kPic / 2;
  void SetUp() override {
    MotionTest::SetUp();
    img->chroma_format_idc = 1;
    img->MbWidthC = img->MbHeightC = 8;
    img->chroma_width = img->chroma_height = kC;
    chroma_pad_x = chroma_pad_y = 10;
    chroma_mv_mask_x = chroma_mv_mask_y = 7;
    chroma_mv_shift_x = chroma_mv_shift_y = 3;
    pad_chroma_width = kC + 20;
    img->BitDepthC = 8;
    img->max_pel_value[1] = img->max_pel_value[2] = 255;
    input->ChromaMCBuffer = 1;
    input->ChromaMEWeight = 1;
    for (int r = 0; r < kRefs; ++r) {
      release_storable_picture(refs_[r]);
      refs_[r] = alloc_storable_picture(FRAME, kPic, kPic, kC, kC);
      for (int y = 0; y < kPic; ++y)
        for (int x = 0; x < kPic; ++x)
          refs_[r]->luma_plane[y][x] = texture(x, y, r);
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < kC; ++y)
          for (int x = 0; x < kC; ++x)
            refs_[r]->chroma_planes[c][y][x] = texture(x, y, 10 + 3 * r + c);
      UnifiedOneForthPixPicture(refs_[r]);
      lists_[0][r] = lists_[1][kRefs - 1 - r] = refs_[r];
    }
    get_mem3Dpel(&chroma_, 2, kC, kC);
    saved_chroma_ = source_chroma;
    source_chroma = chroma_;
    for (int c = 0; c < 2; ++c) {
      saved_chroma_view_[c] = imgUV_org[c];
      imgUV_org[c] = chroma_[c];
    }
  }
  void TearDown() override {
    source_chroma = saved_chroma_;
    for (int c = 0; c < 2; ++c)
      imgUV_org[c] = saved_chroma_view_[c];
    free_mem3Dpel(chroma_, 2);
    MotionTest::TearDown();
  }
  // Source luma and chroma from reference r displaced by (dx, dy) luma quarter samples.
  void source_with_chroma(int r, int dx, int dy) {
    source_from(r, dx, dy);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < kC; ++y)
        for (int x = 0; x < kC; ++x) {
          const int qx = 8 * x + 80 + dx, qy = 8 * y + 80 + dy;
          chroma_[c][y][x] = refs_[r]->imgUV_sub[c][qy & 7][qx & 7][qy >> 3][qx >> 3];
        }
  }
  imgpel ***chroma_ = nullptr;
  imgpel ***saved_chroma_ = nullptr;
  imgpel **saved_chroma_view_[2] = {};
};

const int kNoLambda[3] = {0, 0, 0};

TEST_F(ChromaSearch, FastFullTablesAddTheChromaAreas) {
  input->ChromaMEEnable = 1;
  reinit(0, 3);
  source_with_chroma(0, 5, -6);
  set_mb(5);
  img->org_pel_c_x = img->org_pel_x / 2, img->org_pel_c_y = img->org_pel_y / 2;
  me_ctx.chroma_me_on = 1;
  fill_fast_full_sad_tables(mb(), 0, 0);
  me_ctx.ref_outside_flag = 1;
  imgpel block[768];
  for (int bt : {1, 4, 7}) {
    const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
    const int bx = 16 - w, by = 16 - h; // the last block of the macroblock
    const int px = img->org_pel_x + bx, py = img->org_pel_y + by;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        block[j * w + i] = source_[py + j][px + i];
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < h / 2; ++j)
        for (int i = 0; i < w / 2; ++i)
          block[256 * (c + 1) + j * (w / 2) + i] = chroma_[c][py / 2 + j][px / 2 + i];
    const int k = bx / 4 + 4 * (by / 4);
    for (int i = 0; i < 49; ++i) {
      const int x = search_center_x[0][0] + bx + spiral_search_x[i];
      const int y = search_center_y[0][0] + by + spiral_search_y[i];
      ASSERT_EQ(fast_full_table_value(0, 0, bt, k,
                                      fast_full_table_index(0, 0, spiral_search_x[i], spiral_search_y[i])),
                me_sad_uni(block, h, w, INT_MAX, 4 * x + 80, 4 * y + 80))
          << bt << " " << i;
    }
  }
}

TEST_F(ChromaSearch, DisplacementFoundWithChromaInEveryStage) {
  input->ChromaMEEnable = 2;
  for (int mode : {0, -1}) {
    reinit(mode, 4);
    for (int phase : {0, 5, 10, 15}) {
      const int dx = -4 + phase % 4, dy = 4 * 2 + phase / 4;
      source_with_chroma(1, dx, dy);
      set_mb(0); // at the corner: windows leave the picture
      img->org_pel_c_x = img->org_pel_c_y = 0;
      for (int bt : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " phase " << phase << " bt " << bt);
        EXPECT_EQ(estimate_block_motion(mb(), 1, 0, 0, 0, bt, 4, kNoLambda), 0);
        const short *v = img->searched_mvs[0][0][0][1][bt];
        EXPECT_EQ(v[0], dx);
        EXPECT_EQ(v[1], dy);
      }
    }
  }
}

} // namespace
} // namespace quelvo::test
