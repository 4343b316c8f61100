/*
 * Checks the motion derived without a search: the P-skip vector and the temporal and spatial
 * direct modes. A test selects a macroblock, places neighbour motion in the current picture or
 * co-located motion in the co-located set, runs the derivation, and reads the result from the
 * searched vectors and the direct reference and direction arrays. Cases within a test share these
 * arrays, so each case has to reset or overwrite the inputs it depends on. The expected numbers
 * are written out by hand in the case tables.
 */
#include "motion/skip_direct.h"

#include <gtest/gtest.h>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "motion_fixture.h"
#include "picture/weighted_prediction.h"

namespace quelvo::test {
namespace {

// Adds to the base fixture what direct prediction reads: co-located motion, picture identifiers,
// scale factors, bi-prediction weights and a sequence parameter set. The globals involved are
// saved and put back.
class SkipDirect : public MotionTest {
protected:
  void SetUp() override {
    MotionTest::SetUp();
    colocated_ = alloc_colocated(kPic, kPic, 0);
    saved_colocated_ = cur_colocated;
    cur_colocated = colocated_;
    ColocatedMotionSet &s = colocated_->frame_set;
    for (int l = 0; l < 2; ++l)
      for (int y = 0; y < kPic / 4; ++y)
        for (int x = 0; x < kPic / 4; ++x) {
          // Blocks start as intra, with no reference in either list, and as moving, so a test gets
          // co-located motion only where it asks for it.
          s.ref_idx[l][y][x] = -1;
          s.ref_pic_id[l][y][x] = 0;
          s.mv[l][y][x][0] = s.mv[l][y][x][1] = 0;
          s.moving_block_map[y][x] = 1;
        }
    // Identifiers of the list 0 pictures. Temporal direct finds its reference by comparing them
    // with the co-located block's identifier, so 1001 leads to reference 1 and 555 to none.
    for (int k = 0; k < kRefs; ++k)
      cur_->list_pic_ids[0][0][k] = 1000 + k;
    img->slice_type = B_SLICE;
    img->num_ref_idx_l0_active = kRefs;
    // 256 stands for a factor of one, as the scaled vector is (factor * mv + 128) >> 8.
    for (int k = 0; k < 32; ++k)
      img->direct_scale_factor[0][k] = 256;
    get_mem4Dint(&weights_, 6, 32, 32, 3);
    saved_weights_ = bipred_weight;
    bipred_weight = weights_;
    sps_.chroma_format_idc = 1;
    saved_sps_ = active_sps;
    active_sps = &sps_;
  }
  // Own globals go back first and the base fixture is taken down last, since it frees the picture
  // and state used here.
  void TearDown() override {
    active_sps = saved_sps_;
    bipred_weight = saved_weights_;
    free_mem4Dint(weights_, 6, 32);
    cur_colocated = saved_colocated_;
    release_colocated(colocated_);
    MotionTest::TearDown();
  }
  // Co-located motion of every 4x4 block of the current macroblock.
  void colocated_all(int list, int ref, int64_t id, int mx, int my, int moving) {
    ColocatedMotionSet &s = colocated_->frame_set;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const int y = img->org_pel_y / 4 + j, x = img->org_pel_x / 4 + i;
        s.ref_idx[list][y][x] = int8_t(ref);
        s.ref_pic_id[list][y][x] = id;
        s.mv[list][y][x][0] = short(mx);
        s.mv[list][y][x][1] = short(my);
        s.moving_block_map[y][x] = uint8_t(moving);
      }
  }
  // i is the column and j the row of a 4x4 block inside the macroblock, whereas the arrays are
  // indexed by picture position, row first.
  int dir(int i, int j) const { return direct_block_dir[img->mb_pel_y / 4 + j][img->mb_pel_x / 4 + i]; }
  int dref(int list, int i, int j) const {
    return direct_block_refs[list][img->mb_pel_y / 4 + j][img->mb_pel_x / 4 + i];
  }
  // The last subscript, 0, is the mode slot in which the tests expect skip and direct vectors,
  // apart from the slots of the searched block types.
  const short *dmv(int list, int ref, int i, int j) const { return img->searched_mvs[j][i][list][ref][0]; }

  ColocatedMotionRecord *colocated_ = nullptr;
  ColocatedMotionRecord *saved_colocated_ = nullptr;
  int ****weights_ = nullptr;
  int ****saved_weights_ = nullptr;
  SeqParameterSetRecord sps_{};
  SeqParameterSetRecord *saved_sps_ = nullptr;
};

struct SkipNb {
  int available; // placed in the picture arrays, else left unavailable by the macroblock position
  int ref, mx, my;
};

// The skip vector is zero if A or B is missing, or if one of them has reference 0 and a zero
// vector; otherwise it is the normal prediction for reference 0. Macroblock 1 has nothing above it
// and macroblock 4 nothing to its left. The median case takes 4 from {4, 8, -1} and 3 from {-2, 6,
// 3}; in the last case only B uses reference 0, so its vector is taken as it is.
TEST_F(SkipDirect, PSkipVector) {
  const struct {
    const char *name;
    int mb_addr;
    SkipNb a, b, c;
    int want_x, want_y;
  } cases[] = {
      {"A at reference 0 with zero motion", 5, {1, 0, 0, 0}, {1, 0, 7, 7}, {1, 0, 7, 7}, 0, 0},
      {"B at reference 0 with zero motion", 5, {1, 0, 7, 7}, {1, 0, 0, 0}, {1, 0, 7, 7}, 0, 0},
      {"A at reference 1, B unavailable", 1, {1, 1, 5, 5}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
      {"A unavailable", 4, {0, 0, 0, 0}, {1, 0, 3, 3}, {1, 0, 3, 3}, 0, 0},
      {"median prediction", 5, {1, 0, 4, -2}, {1, 0, 8, 6}, {1, 0, -1, 3}, 4, 3},
      {"A at reference 1 with zero motion is not a zero case",
       5,
       {1, 1, 0, 0},
       {1, 0, 8, 6},
       {1, 1, 2, 2},
       8,
       6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_mb(c.mb_addr);
    // Neighbour motion of the previous case would otherwise remain in the picture.
    clear_motion();
    // A touches the macroblock's top-left 4x4 block from the left, B from above, and C lies just
    // past the right end of the row above.
    if (c.a.available)
      put(0, img->blk4_x - 1, img->blk4_y, c.a.ref, c.a.mx, c.a.my);
    if (c.b.available)
      put(0, img->blk4_x, img->blk4_y - 1, c.b.ref, c.b.mx, c.b.my);
    if (c.c.available)
      put(0, img->blk4_x + 4, img->blk4_y - 1, c.c.ref, c.c.mx, c.c.my);
    derive_pskip_mv(mb());
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(img->searched_mvs[j][i][0][0][0][0], c.want_x);
        EXPECT_EQ(img->searched_mvs[j][i][0][0][0][1], c.want_y);
      }
  }
}

// List 0 gets the scaled co-located vector and list 1 that result minus the original. Half
// distance: (128 * 7 + 128) >> 8 = 4 and 4 - 7 = -3; for y, (128 * -5 + 128) >> 8 = -2 and -2 + 5
// = 3. The factor 9999 is a marker that leaves the vector unscaled and makes list 1 zero. In the
// last case 2047 doubles to 4094, beyond the vertical range, and direct is refused with -1.
TEST_F(SkipDirect, TemporalDirect) {
  img->direct_spatial_mv_pred_flag = 0;
  const struct {
    const char *name;
    int list, ref;     // co-located motion (list -1: intra)
    int64_t id;        // co-located reference picture
    int mx, my, scale; // co-located vector, scale factor of the found reference
    int wdir, wref0, wref1;
    int w0x, w0y, w1x, w1y;
  } cases[] = {
      {"intra co-located block", -1, 0, 0, 0, 0, 256, 2, 0, 0, 0, 0, 0, 0},
      {"half distance", 0, 0, 1001, 7, -5, 128, 2, 1, 0, 4, -2, -3, 3},
      {"list 1 when list 0 is unused", 1, 0, 1000, 8, 12, 64, 2, 0, 0, 2, 3, -6, -9},
      {"no scaling", 0, 0, 1000, 9, -3, 9999, 2, 0, 0, 9, -3, 0, 0},
      {"reference not among the active ones", 0, 0, 555, 9, 9, 256, -1, -1, -1, 0, 0, 0, 0},
      {"vector beyond the level limit", 0, 0, 1000, 0, 2047, 512, -1, -1, -1, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_mb(5);
    // Both lists return to intra first, as the co-located set keeps the previous case's motion and
    // list 0 would win over list 1.
    colocated_all(0, -1, 0, 0, 0, 1);
    colocated_all(1, -1, 0, 0, 0, 1);
    if (c.list >= 0)
      colocated_all(c.list, c.ref, c.id, c.mx, c.my, 1);
    for (int k = 0; k < kRefs; ++k)
      img->direct_scale_factor[0][k] = c.scale;
    derive_direct_mvs(mb());
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dir(i, j), c.wdir);
        EXPECT_EQ(dref(0, i, j), c.wref0);
        EXPECT_EQ(dref(1, i, j), c.wref1);
        // Refused blocks have reference -1, which cannot serve as a subscript, so vectors are
        // compared only for valid ones.
        if (c.wdir == 2) {
          EXPECT_EQ(dmv(0, c.wref0, i, j)[0], c.w0x);
          EXPECT_EQ(dmv(0, c.wref0, i, j)[1], c.w0y);
          EXPECT_EQ(dmv(1, 0, i, j)[0], c.w1x);
          EXPECT_EQ(dmv(1, 0, i, j)[1], c.w1y);
        }
      }
  }
}

// The sum of the two weights decides: 160 and -129 are refused, 127 is accepted. A chroma sum of
// 132 refuses direct with chroma format 1 but is ignored with format 0, where there is no chroma.
TEST_F(SkipDirect, ExplicitWeightsOutOfRangeForbidDirect) {
  img->direct_spatial_mv_pred_flag = 0;
  // The slice's picture parameter set selects explicit weighted bi-prediction.
  PicParameterSetRecord pps{};
  pps.weighted_bipred_idc = 1;
  PicParameterSetRecord *saved_pps = current_pps;
  current_pps = &pps;
  set_mb(5);
  // Identifier 1000 leads to reference 0 in list 0, so the weights consulted are those of the
  // reference pair (0, 0) set in the loop.
  colocated_all(0, 0, 1000, 4, 4, 1);
  const struct {
    int w0, w1, chroma_w0, chroma_format;
    int want_dir;
  } cases[] = {{100, 60, 32, 1, -1},
               {64, 63, 32, 1, 2},
               {-100, -29, 32, 1, -1},
               {32, 32, 100, 1, -1},
               {32, 32, 100, 0, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w0 << "+" << c.w1 << " chroma " << c.chroma_w0);
    sps_.chroma_format_idc = c.chroma_format;
    bipred_weight[0][0][0][0] = c.w0;
    bipred_weight[1][0][0][0] = c.w1;
    for (int comp = 1; comp < 3; ++comp) {
      bipred_weight[0][0][0][comp] = c.chroma_w0;
      bipred_weight[1][0][0][comp] = 32;
    }
    derive_direct_mvs(mb());
    EXPECT_EQ(dir(0, 0), c.want_dir);
    EXPECT_EQ(dir(3, 3), c.want_dir);
  }
  // pps lives on this function's stack, so the global must stop pointing to it before the return.
  // The EXPECT checks do not leave the function early, so this line is reached.
  current_pps = saved_pps;
}

// Each list takes the smallest non-negative reference among A, B and C and predicts a vector for
// it; a list without one gets -1, and if both lack one, both use reference 0 with zero vectors.
// With list 0 references 0, 1, 0 the result is reference 0 and the median (3, 2). With list 1
// references 1, 1, 0 only C matches, so its (2, -4) is taken directly.
TEST_F(SkipDirect, SpatialDirect) {
  img->direct_spatial_mv_pred_flag = 1;
  struct Nb {
    // A negative reference leaves that list unused for the neighbour; mx and my serve both lists.
    int set, ref0, ref1, mx, my;
  };
  constexpr Nb kNoNb{0, 0, 0, 0, 0};
  const struct {
    const char *name;
    int mb_addr;
    Nb a, b, c;
    // With 0, the co-located block counts as still: vectors of reference 0 become zero, while a
    // list using reference 1 keeps its prediction, as the last case shows with (6, 2).
    int moving;
    int wdir, wref0, wref1;
    int w0x, w0y, w1x, w1y;
  } cases[] = {
      {"no neighbours", 0, kNoNb, kNoNb, kNoNb, 1, 2, 0, 0, 0, 0, 0, 0},
      {"only list 0 used", 5, {1, 0, -1, 6, 2}, {1, 1, -1, 3, 3}, {1, 0, -1, 2, -4}, 1, 0, 0, -1, 3, 2, 0, 0},
      {"only list 1 used",
       5,
       {1, -1, 1, 6, 2},
       {1, -1, 1, 3, 3},
       {1, -1, 0, 2, -4},
       1,
       1,
       -1,
       0,
       0,
       0,
       2,
       -4},
      {"smallest non-negative reference per list",
       5,
       {1, 1, 1, 6, 2},
       {1, 0, 1, 3, 3},
       {1, 1, 0, 2, -4},
       1,
       2,
       0,
       0,
       3,
       3,
       2,
       -4},
      {"still co-located block zeroes reference-0 vectors",
       5,
       {1, 0, 0, 6, 2},
       {1, 0, 0, 6, 2},
       {1, 0, 0, 6, 2},
       0,
       2,
       0,
       0,
       0,
       0,
       0,
       0},
      {"still co-located block keeps other references",
       5,
       {1, 1, 0, 6, 2},
       {1, 1, 0, 6, 2},
       {1, 1, 0, 6, 2},
       0,
       2,
       1,
       0,
       6,
       2,
       0,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_mb(c.mb_addr);
    clear_motion();
    // The co-located block has reference 0 and a zero vector throughout, so only the moving flag
    // differs between cases.
    colocated_all(0, 0, 1000, 0, 0, c.moving);
    const int bx = img->blk4_x, by = img->blk4_y;
    auto place = [&](const Nb &n, int x, int y) {
      if (!n.set)
        return;
      put(0, x, y, n.ref0, n.ref0 >= 0 ? n.mx : 0, n.ref0 >= 0 ? n.my : 0);
      put(1, x, y, n.ref1, n.ref1 >= 0 ? n.mx : 0, n.ref1 >= 0 ? n.my : 0);
    };
    place(c.a, bx - 1, by);
    place(c.b, bx, by - 1);
    place(c.c, bx + 4, by - 1);
    derive_direct_mvs(mb());
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dir(i, j), c.wdir);
        EXPECT_EQ(dref(0, i, j), c.wref0);
        EXPECT_EQ(dref(1, i, j), c.wref1);
        // An unused list has reference -1; its slot for reference 0 is read instead and is
        // expected to hold a zero vector.
        const short *v0 = dmv(0, imax(c.wref0, 0), i, j), *v1 = dmv(1, imax(c.wref1, 0), i, j);
        EXPECT_EQ(v0[0], c.w0x);
        EXPECT_EQ(v0[1], c.w0y);
        EXPECT_EQ(v1[0], c.w1x);
        EXPECT_EQ(v1[1], c.w1y);
      }
  }
}

} // namespace
} // namespace quelvo::test
