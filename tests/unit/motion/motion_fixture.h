// A small coding state for the motion-search tests: a 64x64 luma-only picture of 4x4 macroblocks,
// smooth reference pictures with their sub-sample planes, the current picture's motion arrays and
// a frame neighbour lookup.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "configfile.h"
#include "control/global_records.h"
#include "control/memalloc.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "motion/block_search.h"
#include "motion/fast_full_search.h"
#include "motion/full_search.h"
#include "motion/me_module.h"
#include "motion/skip_direct.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"
#include "refbuf/subsample.h"

namespace quelvo::test {

constexpr int kPic = 64;
constexpr int kMbs = kPic / 16;
constexpr int kRefs = 2;

// Frame neighbour lookup over the raster macroblock order.
inline void frame_neighbour(MacroblockRecord *mb, int xN, int yN, int, NeighbourPosition *out) {
  // Positions are relative to the macroblock's top-left sample. For macroblock 5, (-1, 0) leads to
  // macroblock 4, sample (15, 0), at picture position (15, 16); (16, -1) leads to macroblock 2 at
  // (32, 15).
  const int col = mb->mb_addr_self % kMbs, row = mb->mb_addr_self / kMbs;
  *out = NeighbourPosition{0, 0, 0, 0, 0, 0};
  int nc = col, nr = row;
  // Below, and to the right on the same rows, lie macroblocks that come later in raster order, so
  // they stay unavailable; above right passes.
  if (yN > 15 || (xN > 15 && yN >= 0))
    return;
  if (xN < 0)
    nc = col - 1;
  else if (xN > 15)
    nc = col + 1;
  if (yN < 0)
    nr = row - 1;
  if (nc < 0 || nc >= kMbs || nr < 0)
    return;
  out->available = 1;
  out->mb_address = nr * kMbs + nc;
  // Adding 16 before the modulo keeps the operand non-negative for offsets down to -16: -1 becomes
  // 15 and 16 becomes 0.
  out->x_in_mb = (xN + 16) % 16;
  out->y_in_mb = (yN + 16) % 16;
  out->abs_x = nc * 16 + out->x_in_mb;
  out->abs_y = nr * 16 + out->y_in_mb;
}

// Smooth, non-periodic texture: hashed noise under a 5x5 box filter, so that every displacement
// within the search windows has a unique best match and its sub-sample neighbours are near it.
inline int noise(int x, int y, int seed) {
  // The offsets keep the coordinates positive for the slightly negative positions that the box
  // filter reads at the picture edge. Unsigned arithmetic makes the overflow well defined and the
  // picture the same in each run.
  uint32_t h =
      uint32_t(x + 1000) * 73856093u ^ uint32_t(y + 1000) * 19349663u ^ uint32_t(seed + 7) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return int(h & 255);
}
inline imgpel texture(int x, int y, int seed) {
  int s = 0;
  for (int j = -2; j <= 2; ++j)
    for (int i = -2; i <= 2; ++i)
      s += noise(x + i, y + j, seed);
  // Adding 12 rounds the mean of 25 samples to the nearest integer. The largest sum, 6375, still
  // gives 255.
  return imgpel((s + 12) / 25);
}

// Owns the pictures and arrays and points the encoder's globals at them for the length of one
// test. A derived fixture calls this SetUp before its own steps and this TearDown after them,
// because its steps use the objects created here.
class MotionTest : public testing::Test {
protected:
  void SetUp() override {
    saved_input_ = *input;
    saved_img_ = img;
    state_ = PictureCodingState{};
    img = &state_;
    img->luma_width = img->luma_height = kPic;
    img->luma_width_blk4 = img->luma_height_blk4 = kPic / 4;
    // The extra 40 samples are a border of 20 on either side, the same 20 that source_from skips
    // with its offset of 80 quarter samples.
    pad_luma_width = kPic + 40;
    img->PicWidthInMbs = kMbs;
    img->FrameHeightInMbs = kMbs;
    img->FrameSizeInMbs = img->PicSizeInMbs = kMbs * kMbs;
    img->BitDepthY = 8;
    img->max_pel_value[0] = img->max_pel_value_cur = 255;
    img->max_ref_pictures = kRefs;
    img->level_index = 9;
    img->slice_type = P_SLICE;
    input->SearchRange = 6;
    input->RestrictSearchRange = 2;
    input->SearchMode = 0;
    input->RDOptimization = 1;
    input->ChromaMEEnable = 0;
    input->DisableSubpelME = 0;
    input->Transform8x8Mode = 0;
    input->BiPredMotionEstimation = 0;
    input->MEDistortionFPel = input->MEDistortionHPel = input->MEDistortionQPel = 0;
    input->UseWeightedReferenceME = 0;
    input->SeparateColourPlane = 0;
    // Indexed by block type, width first. Type 2, for example, is 16x8 samples and therefore 4x2
    // in units of 4x4 blocks.
    const int sizes[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (int bt = 0; bt < 8; ++bt)
      for (int k = 0; k < 2; ++k) {
        input->block_size_pels[bt][k] = sizes[bt][k];
        input->block_size_4x4[bt][k] = sizes[bt][k] / 4;
      }
    neighbour_position_routine = frame_neighbour;
    mbs_.assign(kMbs * kMbs, MacroblockRecord{});
    for (int i = 0; i < kMbs * kMbs; ++i)
      mbs_[i].mb_addr_self = i;
    // The pointer refers to the vector's storage, so mbs_ must not be resized after this.
    img->mb_data = mbs_.data();
    get_mem_mv(&img->mv_predictors);
    get_mem_mv(&img->searched_mvs);
    get_mem_mv(&img->bipred_mvs_a);
    get_mem_mv(&img->bipred_mvs_b);
    // Table sizes and metrics depend on the input settings and on the state's reference count and
    // sample maximum, so those have to be filled in before this call.
    Init_Motion_Search_Module();

    cur_ = alloc_storable_picture(FRAME, kPic, kPic, 0, 0);
    enc_cur_picture = cur_;
    clear_motion();
    for (int r = 0; r < kRefs; ++r) {
      refs_[r] = alloc_storable_picture(FRAME, kPic, kPic, 0, 0);
      for (int y = 0; y < kPic; ++y)
        for (int x = 0; x < kPic; ++x)
          refs_[r]->luma_plane[y][x] = texture(x, y, r);
      // The sub-sample planes are built from the luma samples, so the texture has to be complete
      // first.
      UnifiedOneForthPixPicture(refs_[r]);
      // List 1 holds the same pictures in reverse order: index 0 is reference 1. Both lists share
      // the pictures, which refs_ owns.
      lists_[0][r] = lists_[1][kRefs - 1 - r] = refs_[r];
    }
    saved_lists_[0] = listX[0], saved_lists_[1] = listX[1];
    listX[0] = lists_[0];
    listX[1] = lists_[1];
    list_size[0] = list_size[1] = kRefs;
    get_mem2Dpel(&source_, kPic, kPic);
    // The search reads the source view of the macroblock (frame or field), as the encoder sets it.
    saved_source_ = source_luma;
    saved_view_ = imgY_org;
    source_luma = imgY_org = source_;
    direct_refs_ = alloc_int8_3d(2, kPic / 4, kPic / 4, "test");
    direct_dir_ = alloc_int8_3d(1, kPic / 4, kPic / 4, "test");
    direct_block_refs = direct_refs_;
    direct_block_dir = direct_dir_[0];
    // Macroblock 5 lies at column 1, row 1, so its left, upper and upper-right neighbours all
    // exist.
    set_mb(5);
  }

  // The lists are switched back before the pictures behind them are released. img must still point
  // to state_ while the vector arrays are freed through it, which is why it is restored last.
  void TearDown() override {
    direct_block_refs = nullptr;
    direct_block_dir = nullptr;
    free_int8_3d(direct_refs_);
    free_int8_3d(direct_dir_);
    source_luma = saved_source_;
    imgY_org = saved_view_;
    free_mem2Dpel(source_);
    listX[0] = saved_lists_[0], listX[1] = saved_lists_[1];
    list_size[0] = list_size[1] = 0;
    for (auto *r : refs_)
      release_storable_picture(r);
    enc_cur_picture = nullptr;
    release_storable_picture(cur_);
    release_motion_search_tables();
    release_mem_mv(img->mv_predictors);
    release_mem_mv(img->searched_mvs);
    release_mem_mv(img->bipred_mvs_a);
    release_mem_mv(img->bipred_mvs_b);
    neighbour_position_routine = nullptr;
    *input = saved_input_;
    img = saved_img_;
  }

  // Makes macroblock addr the current one.
  void set_mb(int addr) {
    img->mb_addr = addr;
    // Address 5 gives column 1, row 1, sample position (16, 16) and 4x4 position (4, 4).
    img->mb_col = addr % kMbs, img->mb_row = addr / kMbs;
    img->mb_pel_x = img->org_pel_x = 16 * img->mb_col;
    img->mb_pel_y = img->org_pel_y = 16 * img->mb_row;
    img->blk4_x = img->org_pel_x / 4, img->blk4_y = img->org_pel_y / 4;
    // The flags are kept per list and reference and must start at zero for the new macroblock. The
    // pointer can be null, hence the test.
    if (search_setup_done != nullptr)
      for (int l = 0; l < 2; ++l)
        for (int r = 0; r < kRefs; ++r)
          search_setup_done[l][r] = 0;
  }
  MacroblockRecord *mb() { return &mbs_[img->mb_addr]; }

  // Reference -1 marks a list as unused, so after this no block offers motion to a predictor until
  // put() places some.
  void clear_motion() {
    for (int l = 0; l < 2; ++l)
      for (int y = 0; y < kPic / 4; ++y)
        for (int x = 0; x < kPic / 4; ++x) {
          cur_->block_ref_idx[l][y][x] = -1;
          cur_->block_mv[l][y][x][0] = cur_->block_mv[l][y][x][1] = 0;
        }
  }
  // Motion of the current picture's 4x4 block at absolute 4x4 position (bx, by).
  void put(int list, int bx, int by, int ref, int mx, int my) {
    cur_->block_ref_idx[list][by][bx] = int8_t(ref);
    cur_->block_mv[list][by][bx][0] = short(mx);
    cur_->block_mv[list][by][bx][1] = short(my);
  }

  // The source equals reference r displaced by (dx, dy) quarter samples.
  void source_from(int r, int dx, int dy) {
    imgpel ****p = refs_[r]->imgY_sub;
    for (int y = 0; y < kPic; ++y)
      for (int x = 0; x < kPic; ++x) {
        // The offset 80 is the 20-sample border in quarter units, and it keeps the subscripts
        // non-negative for displacements down to -80. For x = y = 16 and (4, -4), qx is 148 and qy
        // 140: phase 0, column 37, row 35, which is one sample right and one up.
        const int qy = 4 * y + 80 + dy, qx = 4 * x + 80 + dx;
        source_[y][x] = p[qy & 3][qx & 3][qy >> 2][qx >> 2];
      }
  }

  // The module's tables for another search mode and search range.
  void reinit(int mode, int range = -1) {
    // The old tables go first, because initialising again replaces the pointers to them. A
    // negative range keeps the current search range.
    release_motion_search_tables();
    input->SearchMode = mode;
    if (range >= 0)
      input->SearchRange = range;
    Init_Motion_Search_Module();
  }

  // Reference r and the source become flat pictures of value v.
  void make_flat_reference(int r, imgpel v) {
    // Both lists held the released picture, so both entries are redirected below. With source and
    // reference equal everywhere, vectors into this reference all match equally well and only
    // their rate can separate them.
    release_storable_picture(refs_[r]);
    refs_[r] = alloc_storable_picture(FRAME, kPic, kPic, 0, 0);
    for (int y = 0; y < kPic; ++y)
      for (int x = 0; x < kPic; ++x)
        refs_[r]->luma_plane[y][x] = v, source_[y][x] = v;
    UnifiedOneForthPixPicture(refs_[r]);
    lists_[0][r] = lists_[1][kRefs - 1 - r] = refs_[r];
  }

  PictureCodingState state_{};
  std::vector<MacroblockRecord> mbs_;
  StorablePictureRecord *cur_ = nullptr;
  StorablePictureRecord *refs_[kRefs] = {};
  // Storage behind listX during a test; the entries are borrowed from refs_.
  StorablePictureRecord *lists_[2][kRefs] = {};
  imgpel **source_ = nullptr;
  int8_t ***direct_refs_ = nullptr;
  int8_t ***direct_dir_ = nullptr;

private:
  ConfigParams saved_input_{};
  PictureCodingState *saved_img_ = nullptr;
  StorablePictureRecord **saved_lists_[2] = {};
  imgpel **saved_source_ = nullptr;
  imgpel **saved_view_ = nullptr;
};

} // namespace quelvo::test
