#include "picture/loopFilter.h"

#include <gtest/gtest.h>

#include <vector>

#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

// The threshold tables against a few entries of the standard's Tables 8-16 and 8-17.
TEST(LoopFilterTables, SpotEntriesAndShape) {
  EXPECT_EQ(ALPHA_TABLE[15], 0);
  EXPECT_EQ(ALPHA_TABLE[16], 4);
  EXPECT_EQ(ALPHA_TABLE[51], 255);
  EXPECT_EQ(BETA_TABLE[16], 2);
  EXPECT_EQ(BETA_TABLE[51], 18);
  EXPECT_EQ(CLIP_TAB[51][1], 13);
  EXPECT_EQ(CLIP_TAB[51][2], 17);
  EXPECT_EQ(CLIP_TAB[51][3], 25);
  for (int i = 0; i < 52; ++i) {
    EXPECT_EQ(CLIP_TAB[i][0], 0);
    EXPECT_EQ(CLIP_TAB[i][4], CLIP_TAB[i][3]);
    EXPECT_LE(CLIP_TAB[i][1], CLIP_TAB[i][2]);
    EXPECT_LE(CLIP_TAB[i][2], CLIP_TAB[i][3]);
    if (i > 0) {
      EXPECT_GE(ALPHA_TABLE[i], ALPHA_TABLE[i - 1]);
      EXPECT_GE(BETA_TABLE[i], BETA_TABLE[i - 1]);
      EXPECT_GE(CLIP_TAB[i][3], CLIP_TAB[i - 1][3]);
    }
  }
}

// A small picture of w x h macroblocks with its macroblock records and motion arrays.
class Deblocking : public ::testing::Test {
protected:
  void build(int w, int h, int bit_depth = 8, bool mbaff = false, int chroma_format = 1) {
    *img = PictureCodingState{};
    img->PicWidthInMbs = w;
    img->FrameHeightInMbs = h;
    img->PicSizeInMbs = img->FrameSizeInMbs = w * h;
    img->MbaffFrameFlag = mbaff ? 1 : 0;
    img->chroma_format_idc = chroma_format;
    img->MbWidthC = chroma_format == 3 ? 16 : 8;
    img->MbHeightC = chroma_format == 1 ? 8 : 16;
    const int cw = img->MbWidthC, ch = img->MbHeightC;
    img->BitDepthY = img->BitDepthC = bit_depth;
    img->max_pel_value[0] = img->max_pel_value[1] = img->max_pel_value[2] = (1 << bit_depth) - 1;
    img->luma_width = 16 * w;
    img->luma_height = 16 * h;
    img->chroma_width = cw * w;
    img->chroma_height = ch * h;
    img->slice_type = P_SLICE;
    mbs_.assign(static_cast<size_t>(w * h), MacroblockRecord{});
    for (auto &mb : mbs_) {
      mb.mb_type = P16x16;
      mb.mb_qp = 30;
      mb.chroma_qp[0] = mb.chroma_qp[1] = 29;
      mb.neighbour_avail[0] = mb.neighbour_avail[1] = 1;
    }
    img->mb_data = mbs_.data();
    luma_store_.assign(static_cast<size_t>(16 * w * 16 * h), 0);
    luma_rows_.clear();
    for (int y = 0; y < 16 * h; ++y)
      luma_rows_.push_back(&luma_store_[static_cast<size_t>(y) * 16 * w]);
    for (int uv = 0; uv < 2; ++uv) {
      chroma_store_[uv].assign(static_cast<size_t>(cw * w * ch * h), 0);
      chroma_rows_[uv].clear();
      for (int y = 0; y < ch * h; ++y)
        chroma_rows_[uv].push_back(&chroma_store_[uv][static_cast<size_t>(y) * cw * w]);
      chroma_planes_[uv] = chroma_rows_[uv].data();
    }
    // Motion: every 4x4 block refers to picture id 10 in list 0 with a zero vector.
    const int bw = 4 * w, bh = 4 * h;
    ref_idx_.assign(static_cast<size_t>(2 * bw * bh), -1);
    ids_.assign(static_cast<size_t>(2 * bw * bh), 0);
    mv_.assign(static_cast<size_t>(2 * bw * bh * 2), 0);
    for (int l = 0; l < 2; ++l) {
      ref_rows_[l].clear();
      id_rows_[l].clear();
      mv_rows_[l].clear();
      mv_cells_[l].clear();
      for (int y = 0; y < bh; ++y) {
        ref_rows_[l].push_back(&ref_idx_[static_cast<size_t>((l * bh + y) * bw)]);
        id_rows_[l].push_back(&ids_[static_cast<size_t>((l * bh + y) * bw)]);
      }
      for (int i = 0; i < bh * bw; ++i)
        mv_cells_[l].push_back(&mv_[static_cast<size_t>((l * bh * bw + i) * 2)]);
      for (int y = 0; y < bh; ++y)
        mv_rows_[l].push_back(&mv_cells_[l][static_cast<size_t>(y * bw)]);
      ref_planes_[l] = ref_rows_[l].data();
      id_planes_[l] = id_rows_[l].data();
      mv_planes_[l] = mv_rows_[l].data();
    }
    pic_ = StorablePictureRecord{};
    pic_.block_ref_idx = ref_planes_;
    pic_.block_ref_pic_ids = id_planes_;
    pic_.block_mv = mv_planes_;
    enc_cur_picture = &pic_;
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x)
        set_motion(x, y, 0, 0, 10, 0, 0);
  }
  void TearDown() override { enc_cur_picture = nullptr; }
  void set_motion(int bx, int by, int list, int ref, int64_t id, int mvx, int mvy) {
    ref_planes_[list][by][bx] = static_cast<int8_t>(ref);
    id_planes_[list][by][bx] = id;
    mv_planes_[list][by][bx][0] = static_cast<short>(mvx);
    mv_planes_[list][by][bx][1] = static_cast<short>(mvy);
  }
  void fill_luma(int x0, int y0, int w, int h, int v) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        luma_rows_[y][x] = static_cast<imgpel>(v);
  }
  void fill_chroma(int x0, int y0, int w, int h, int v) {
    for (int uv = 0; uv < 2; ++uv)
      for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
          chroma_rows_[uv][y][x] = static_cast<imgpel>(v);
  }
  std::vector<int> luma_row(int y, int x0, int n) {
    std::vector<int> r;
    for (int x = x0; x < x0 + n; ++x)
      r.push_back(luma_rows_[y][x]);
    return r;
  }
  std::vector<int> strengths(int addr, int dir, int edge) {
    uint8_t s[16];
    const int mvlimit =
        (img->structure != FRAME || (img->MbaffFrameFlag && mbs_[addr].mb_field_decoding_flag)) ? 2 : 4;
    edge_strength_fn = img->MbaffFrameFlag ? edge_strength_mbaff : edge_strength_frame;
    img->in_deblocking = 1;
    edge_strength_fn(s, img, addr, dir, edge, mvlimit);
    img->in_deblocking = 0;
    return std::vector<int>(s, s + 16);
  }
  void run() { deblock_picture_mbs(img, luma_rows_.data(), chroma_planes_); }

  std::vector<MacroblockRecord> mbs_;
  std::vector<imgpel> luma_store_, chroma_store_[2];
  std::vector<imgpel *> luma_rows_, chroma_rows_[2];
  imgpel **chroma_planes_[2] = {};
  std::vector<int8_t> ref_idx_;
  std::vector<int64_t> ids_;
  std::vector<short> mv_;
  std::vector<int8_t *> ref_rows_[2];
  std::vector<int64_t *> id_rows_[2];
  std::vector<short *> mv_cells_[2];
  std::vector<short **> mv_rows_[2];
  int8_t **ref_planes_[2] = {};
  int64_t **id_planes_[2] = {};
  short ***mv_planes_[2] = {};
  StorablePictureRecord pic_{};
};

std::vector<int> all(int v) { return std::vector<int>(16, v); }

TEST_F(Deblocking, StrengthOfIntraAndSwitchingEdges) {
  build(2, 2);
  mbs_[1].mb_type = I16MB;
  EXPECT_EQ(strengths(1, 0, 0), all(4)); // macroblock edge
  EXPECT_EQ(strengths(1, 0, 8), all(3)); // internal edge
  EXPECT_EQ(strengths(3, 1, 0), all(4)); // horizontal macroblock edge in a frame
  img->structure = TOP_FIELD;
  EXPECT_EQ(strengths(3, 1, 0), all(3)); // ... in a field
  EXPECT_EQ(strengths(1, 0, 0), all(4));
  img->structure = FRAME;
  mbs_[1].mb_type = P16x16;
  img->slice_type = SP_SLICE;
  EXPECT_EQ(strengths(1, 0, 0), all(4));
  EXPECT_EQ(strengths(1, 1, 4), all(3));
}

TEST_F(Deblocking, StrengthOfInterEdges) {
  build(2, 1);
  EXPECT_EQ(strengths(1, 0, 0), all(0));
  // Coefficients in block column 3, row 1 of MB 0: the second segment of the MB edge.
  mbs_[0].nonzero_block_bits = 1u << (4 * 1 + 3);
  EXPECT_EQ(strengths(1, 0, 0), (std::vector<int>{0, 0, 0, 0, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  mbs_[0].nonzero_block_bits = 0;
  // Another reference picture in row 2; a horizontal difference of 4 in row 3, of 3 in row 0.
  set_motion(4, 2, 0, 1, 12, 0, 0);
  set_motion(4, 3, 0, 0, 10, 4, 0);
  set_motion(3, 0, 0, 0, 10, 0, 0);
  set_motion(4, 0, 0, 0, 10, -3, 3);
  EXPECT_EQ(strengths(1, 0, 0), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
  // Vertical difference 3: below the frame limit 4, at the field limit 2 it counts.
  img->structure = TOP_FIELD;
  EXPECT_EQ(strengths(1, 0, 0), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST_F(Deblocking, StrengthOfBiPredictiveBlocks) {
  build(2, 1);
  // Q block (4, 0): list 0 -> 10, list 1 -> 20; P block (3, 0) the same pictures in the other lists.
  set_motion(4, 0, 0, 0, 10, 8, 0);
  set_motion(4, 0, 1, 0, 20, -8, 0);
  set_motion(3, 0, 0, 0, 20, -8, 0);
  set_motion(3, 0, 1, 0, 10, 8, 0);
  EXPECT_EQ(strengths(1, 0, 0)[0], 0); // vectors paired by picture
  set_motion(3, 0, 1, 0, 10, 12, 0);
  EXPECT_EQ(strengths(1, 0, 0)[0], 1);
  // Both lists of both blocks refer to one picture: either pairing may match.
  set_motion(4, 0, 1, 0, 10, -8, 0);
  set_motion(3, 0, 0, 0, 10, -8, 0);
  set_motion(3, 0, 1, 0, 10, 8, 0);
  EXPECT_EQ(strengths(1, 0, 0)[0], 0);
  set_motion(3, 0, 1, 0, 10, 0, 0);
  EXPECT_EQ(strengths(1, 0, 0)[0], 1);
  // A list used by one block only: different references.
  set_motion(3, 0, 1, -1, 0, 0, 0);
  EXPECT_EQ(strengths(1, 0, 0)[0], 1);
}

// One vertical macroblock edge at x = 16 between a flat 70 and a flat 76 (times the bit-depth scale).
TEST_F(Deblocking, NormalFilterAt8And10Bits) {
  struct Case {
    int bit_depth;
    std::vector<int> expected;
  };
  const Case cases[] = {{8, {70, 70, 71, 72, 74, 75, 76, 76}},
                        {10, {280, 280, 284, 286, 298, 300, 304, 304}}};
  for (const auto &c : cases) {
    build(2, 1, c.bit_depth);
    const int s = 1 << (c.bit_depth - 8);
    fill_luma(0, 0, 16, 16, 70 * s);
    fill_luma(16, 0, 16, 16, 76 * s);
    mbs_[0].nonzero_block_bits = 0xFFFF; // strength 2
    run();
    for (int y = 0; y < 16; ++y)
      EXPECT_EQ(luma_row(y, 12, 8), c.expected) << "bit depth " << c.bit_depth << " row " << y;
  }
}

TEST_F(Deblocking, StrongFilterOfIntraEdge) {
  build(2, 1);
  for (auto &mb : mbs_)
    mb.mb_type = I16MB;
  fill_luma(0, 0, 16, 16, 70);
  fill_luma(16, 0, 16, 16, 76);
  fill_chroma(0, 0, 8, 8, 70);
  fill_chroma(8, 0, 8, 8, 76);
  run();
  EXPECT_EQ(luma_row(7, 12, 8), (std::vector<int>{70, 71, 72, 72, 74, 75, 75, 76}));
  for (int uv = 0; uv < 2; ++uv) {
    EXPECT_EQ(chroma_rows_[uv][3][6], 70);
    EXPECT_EQ(chroma_rows_[uv][3][7], 72);
    EXPECT_EQ(chroma_rows_[uv][3][8], 75);
    EXPECT_EQ(chroma_rows_[uv][3][9], 76);
  }
}

TEST_F(Deblocking, LowQpAndDisabledFilterChangeNothing) {
  struct Case {
    int qp, idc, left_avail;
    bool changes;
  };
  const Case cases[] = {
      {15, 0, 1, false}, {30, 1, 1, false}, {30, 2, 0, false}, {30, 2, 1, true}, {30, 0, 0, true}};
  for (const auto &c : cases) {
    build(2, 1);
    for (auto &mb : mbs_) {
      mb.mb_type = I16MB;
      mb.mb_qp = c.qp;
      mb.filter_disable_idc = c.idc;
      mb.neighbour_avail[0] = c.left_avail;
    }
    fill_luma(0, 0, 16, 16, 70);
    fill_luma(16, 0, 16, 16, 76);
    run();
    EXPECT_EQ(luma_row(0, 15, 1)[0] != 70, c.changes) << c.qp << " " << c.idc;
  }
}

TEST_F(Deblocking, EightByEightTransformSkipsOddLumaEdges) {
  for (int flag = 0; flag < 2; ++flag) {
    build(1, 1);
    mbs_[0].mb_type = flag ? I8MB : I16MB;
    mbs_[0].luma_transform_size_8x8_flag = flag;
    fill_luma(0, 0, 4, 16, 70); // a step at x = 4
    fill_luma(4, 0, 12, 16, 76);
    run();
    EXPECT_EQ(luma_row(0, 3, 1)[0] != 70, flag == 0) << flag;
  }
  mbs_[0].mb_type = I8MB;
  mbs_[0].luma_transform_size_8x8_flag = 0;
  EXPECT_EXIT(run(), testing::ExitedWithCode(255), "luma_transform_size_8x8_flag");
}

TEST_F(Deblocking, ChromaEdgesFollowTheChromaTable) {
  // 4:2:2 with the 8x8 transform: luma edge 1 (row 4) is skipped, its chroma edge (chroma row 4) is not.
  build(1, 1, 8, false, 2);
  mbs_[0].mb_type = P16x16;
  mbs_[0].luma_transform_size_8x8_flag = 1;
  mbs_[0].nonzero_block_bits = 0xFFFF; // strength 2 on every internal edge
  fill_luma(0, 0, 16, 4, 70);
  fill_luma(0, 4, 16, 12, 76);
  fill_chroma(0, 0, 8, 4, 70);
  fill_chroma(0, 4, 8, 12, 76);
  run();
  EXPECT_EQ(luma_rows_[3][5], 70);
  EXPECT_EQ(chroma_rows_[0][3][5], 72); // tC = tC0 + 1 = 2: delta 2
  EXPECT_EQ(chroma_rows_[1][4][5], 74);
  // 4:4:4: the chroma planes are filtered like luma, with the luma edge mask.
  build(1, 1, 8, false, 3);
  mbs_[0].mb_type = I16MB;
  fill_chroma(0, 0, 4, 16, 70);
  fill_chroma(4, 0, 12, 16, 76);
  run();
  EXPECT_EQ(chroma_rows_[0][0][2], 71); // p1 changes: luma-style filter
  EXPECT_EQ(chroma_rows_[0][0][3], 72);
  EXPECT_EQ(chroma_rows_[1][9][4], 74);
}

TEST_F(Deblocking, PcmChromaUsesTheChromaQpOfQpZero) {
  // Chroma offset 6: I_PCM chroma QP 6, the intra neighbour at QPY 30 has chroma QP 34; the average
  // 20 gives alpha 7, enough for a step of 6. With chroma QP 0 the average 17 gives alpha 4.
  build(2, 1);
  img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = 6;
  mbs_[0].mb_type = IPCM;
  mbs_[1].mb_type = I16MB;
  mbs_[1].chroma_qp[0] = mbs_[1].chroma_qp[1] = chroma_qp_of_luma_qp(30, 6, 0);
  EXPECT_EQ(mbs_[1].chroma_qp[0], 34);
  fill_chroma(0, 0, 8, 8, 70);
  fill_chroma(8, 0, 8, 8, 76);
  run();
  EXPECT_EQ(mbs_[0].mb_qp, 0);
  EXPECT_EQ(mbs_[0].chroma_qp[0], 6);
  EXPECT_EQ(chroma_rows_[0][0][7], 72);
  EXPECT_EQ(chroma_rows_[1][0][8], 75);
}

// The edge between an I_PCM macroblock (left) and an intra macroblock at QPY q: the I_PCM side counts as
// qPp = 0 for luma and as the chroma QP of QPY 0 (qPI = Clip3(-QpBdOffsetC, 51, offset)) for chroma, at
// every bit depth, so that qPav = (0 + q + 1) >> 1. (A decoder that took QP'Y 0, i.e. QPY -12 at 10 bits,
// would leave every 10-bit edge below unfiltered.) Flat sides of 70 and 72 (scaled to the bit depth).
TEST_F(Deblocking, IpcmEdgeThresholdsFollowQpY0AtEveryBitDepth) {
  struct Case {
    int bit_depth, qp_q, chroma_offset;
    std::vector<int> luma; // row 0, x 12 to 19
    int chroma_p0, chroma_q0;
  };
  const Case cases[] = {
      // qPav 20: alpha 7 (strong filter for a step of 2), chroma qPav (0 + 36 + 1) >> 1 = 18: alpha 5.
      {8, 40, 0, {70, 70, 71, 71, 71, 72, 72, 72}, 71, 72},
      {10, 40, 0, {280, 281, 282, 283, 285, 286, 287, 288}, 282, 286},
      // qPav 18: alpha 5 at 8 bits, 20 at 10 bits, too small for the strong filter; chroma qPav 17.
      {10, 35, 0, {280, 280, 280, 282, 286, 288, 288, 288}, 282, 286},
      // qPav 15: alpha 0.
      {10, 30, 0, {280, 280, 280, 280, 288, 288, 288, 288}, 280, 288},
      // Chroma offset -5: I_PCM chroma QP -5 at 10 bits (qPav 14, no chroma filtering), 0 at 8 bits
      // (qPav 17: alpha 4, filtered).
      {10, 40, -5, {280, 281, 282, 283, 285, 286, 287, 288}, 280, 288},
      {8, 40, -5, {70, 70, 71, 71, 71, 72, 72, 72}, 71, 72},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "bit depth " << c.bit_depth << " QP " << c.qp_q << " offset "
                                      << c.chroma_offset);
    build(2, 1, c.bit_depth);
    img->QpBdOffsetY = img->QpBdOffsetC = 6 * (c.bit_depth - 8);
    img->chroma_qp_offset[0] = img->chroma_qp_offset[1] = c.chroma_offset;
    mbs_[0].mb_type = IPCM;
    mbs_[0].mb_qp = c.qp_q; // the QP predictor an I_PCM macroblock carries; the filter ignores it
    mbs_[1].mb_type = I16MB;
    mbs_[1].mb_qp = c.qp_q;
    for (MacroblockRecord &mb : mbs_)
      mb.chroma_qp[0] = mb.chroma_qp[1] = chroma_qp_of_luma_qp(c.qp_q, c.chroma_offset, img->QpBdOffsetC);
    const int s = 1 << (c.bit_depth - 8);
    fill_luma(0, 0, 16, 16, 70 * s);
    fill_luma(16, 0, 16, 16, 72 * s);
    fill_chroma(0, 0, 8, 8, 70 * s);
    fill_chroma(8, 0, 8, 8, 72 * s);
    run();
    EXPECT_EQ(luma_row(0, 12, 8), c.luma);
    EXPECT_EQ(luma_row(15, 12, 8), c.luma);
    for (int uv = 0; uv < 2; ++uv) {
      EXPECT_EQ(chroma_rows_[uv][0][7], c.chroma_p0) << "plane " << uv + 1;
      EXPECT_EQ(chroma_rows_[uv][7][8], c.chroma_q0) << "plane " << uv + 1;
    }
  }
}

TEST_F(Deblocking, ChromaQpMapping) {
  EXPECT_EQ(chroma_qp_of_luma_qp(29, 0, 0), 29);
  EXPECT_EQ(chroma_qp_of_luma_qp(30, 0, 0), 29);
  EXPECT_EQ(chroma_qp_of_luma_qp(51, 0, 0), 39);
  EXPECT_EQ(chroma_qp_of_luma_qp(45, 12, 0), 39);
  EXPECT_EQ(chroma_qp_of_luma_qp(0, -12, 12), -12);
  EXPECT_EQ(chroma_qp_of_luma_qp(-10, -12, 12), -12);
}

// MBAFF: one column of two pairs, a field pair above a frame pair. Every macroblock holds its own
// 16 rows (MB 0 rows 0-15, MB 1 rows 16-31, ...), as before the field pairs are interleaved.
TEST_F(Deblocking, MbaffFrameMacroblockUnderFieldPairIsFilteredTwice) {
  build(1, 4, 8, true);
  for (auto &mb : mbs_)
    mb.mb_type = I16MB;
  mbs_[0].mb_field_decoding_flag = mbs_[1].mb_field_decoding_flag = 1;
  fill_luma(0, 0, 16, 16, 70);  // top field macroblock
  fill_luma(0, 16, 16, 16, 90); // bottom field macroblock
  for (int y = 32; y < 64; ++y)
    fill_luma(0, y, 16, 1, y % 2 ? 96 : 76);
  EXPECT_EQ(strengths(2, 1, 0), all(3)); // not both frame macroblocks
  run();
  EXPECT_EQ(luma_rows_[13][5], 70);
  EXPECT_EQ(luma_rows_[14][5], 71);
  EXPECT_EQ(luma_rows_[15][5], 72);
  EXPECT_EQ(luma_rows_[30][5], 91);
  EXPECT_EQ(luma_rows_[31][5], 92);
  const int frame_rows[6] = {74, 94, 74, 94, 76, 96}; // rows 0-5 of MB 2
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(luma_rows_[32 + k][5], frame_rows[k]) << k;
}

TEST_F(Deblocking, MbaffLeftEdgeAgainstFieldPairPerRow) {
  // Two pairs side by side: a field pair (MBs 0, 1) left of a frame pair (MBs 2, 3).
  build(2, 2, 8, true);
  mbs_[0].mb_field_decoding_flag = mbs_[1].mb_field_decoding_flag = 1;
  EXPECT_EQ(strengths(2, 0, 0), all(1)); // mixed edge without coefficients
  // Coefficients in block (row 0, column 3) of the bottom field MB: frame rows 1, 3, 5, 7 of MB 2.
  mbs_[1].nonzero_block_bits = 1u << 3;
  EXPECT_EQ(strengths(2, 0, 0), (std::vector<int>{1, 2, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1}));
  // The bottom frame MB reaches field rows 8-15: block rows 2 and 3.
  EXPECT_EQ(strengths(3, 0, 0), all(1));
  EXPECT_EQ(strengths(2, 0, 4), all(0));
}

} // namespace
} // namespace quelvo
