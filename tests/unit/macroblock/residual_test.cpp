// Inter residual coding: the 8x8 and macroblock drop rules, lossless and P-skip macroblocks, on a zero-motion
// prediction from a reference picture.
#include "macroblock/residual.h"

#include <gtest/gtest.h>

#include <vector>

#include "bitstream/parset.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/prediction.h"
#include "macroblock/quant.h"
#include "macroblock/residual_reuse.h"
#include "macroblock/scaling_matrix.h"
#include "mb_fixture.h"
#include "picture/weighted_prediction.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

// A reference picture whose 16 phase planes are the integer plane (padded by 20), and zero motion.
struct InterFixture {
  test::MbFixture f;
  static constexpr int PW = 48 + 2 * IMG_PAD_SIZE;
  std::vector<imgpel> plane;
  std::vector<imgpel *> rows;
  imgpel **phase_rows[4][4];
  imgpel ***phase_cols[4];
  StorablePictureRecord ref{};
  StorablePictureRecord *list0[1];
  short mv_data[4][4][2][1][9][2] = {};
  short *l5[4][4][2][1][9];
  short **l4[4][4][2][1];
  short ***l3[4][4][2];
  short ****l2[4][4];
  short *****l1[4];
  int8_t ref_idx_data[2][12][12] = {};
  int8_t *ref_rows[2][12];
  int8_t **ref_lists[2];

  InterFixture() : plane(size_t(PW * PW), 128), rows(size_t(PW)) {
    for (int r = 0; r < PW; ++r)
      rows[size_t(r)] = &plane[size_t(r * PW)];
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b)
        phase_rows[a][b] = rows.data();
      phase_cols[a] = phase_rows[a];
    }
    ref.cur_plane_sub_pel = phase_cols;
    ref.luma_clip_x = ref.luma_clip_y = PW - 1;
    list0[0] = &ref;
    listX[0] = list0;
    listX[1] = list0;
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        for (int l = 0; l < 2; ++l) {
          for (int t = 0; t < 9; ++t)
            l5[a][b][l][0][t] = mv_data[a][b][l][0][t];
          l4[a][b][l][0] = l5[a][b][l][0];
          l3[a][b][l] = l4[a][b][l];
        }
        l2[a][b] = l3[a][b];
      }
      l1[a] = l2[a];
    }
    img->searched_mvs = l1;
    for (int l = 0; l < 2; ++l) {
      for (int r = 0; r < 12; ++r)
        ref_rows[l][r] = ref_idx_data[l][r];
      ref_lists[l] = ref_rows[l];
    }
    f.picture.block_ref_idx = ref_lists;
    img->slice_type = P_SLICE;
    build_level_offset_4x4();
    tq_luma4x4_fn = tq_luma4x4;
    f.mb.mb_type = P16x16;
    for (int b = 0; b < 4; ++b) {
      f.mb.b8mode[b] = 1;
      f.mb.b8pdir[b] = 0;
    }
    f.mb.scaled_qp[0] = 28;
  }
  ~InterFixture() {
    listX[0] = listX[1] = nullptr;
    tq_luma4x4_fn = nullptr;
  }
};

// Residual patterns of one 4x4 block at QP 28 with the inter offsets, and the coefficient cost they give:
// a flat 4 gives a DC level 1 (cost 3); rows 3 x [2 1 -1 -2] add a level at scan position 1; columns of
// that pattern a level at scan position 2.
enum Pattern { kNone, kRun1, kCost5, kCost6 };
int pattern_value(Pattern p, int i, int j) {
  static const int w[4] = {2, 1, -1, -2};
  switch (p) {
  case kRun1:
    return 3 * w[i];
  case kCost5:
    return 4 + 3 * w[j];
  case kCost6:
    return 4 + 3 * w[i];
  default:
    return 0;
  }
}

TEST(Residual, DropRulesOfBlocksAndMacroblock) {
  struct Case {
    Pattern block[4]; // pattern of the top-left 4x4 block of each 8x8 block
    int expect_cbp;
  };
  const Case cases[] = {
      {{kRun1, kNone, kNone, kNone}, 0},   // cost 2: the 8x8 block is dropped
      {{kCost5, kNone, kNone, kNone}, 0},  // kept by the 8x8 rule, dropped by the macroblock rule (5 <= 5)
      {{kCost6, kNone, kNone, kNone}, 1},  // a kept block of cost 6 survives
      {{kCost5, kCost5, kNone, kNone}, 3}, // two kept blocks of cost 5 survive
      {{kRun1, kCost6, kRun1, kNone}, 2},
  };
  for (const Case &k : cases) {
    InterFixture fx;
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) {
        const int b8 = 2 * (j / 8) + i / 8;
        const bool first = (j % 8) < 4 && (i % 8) < 4;
        fx.f.src(0)[j][i] = imgpel(128 + (first ? pattern_value(k.block[b8], i % 4, j % 4) : 0));
      }
    code_luma_residual_mb(&fx.f.mb);
    EXPECT_EQ(fx.f.mb.cbp, k.expect_cbp);
    for (int b8 = 0; b8 < 4; ++b8) {
      const bool kept = (k.expect_cbp >> b8) & 1;
      EXPECT_EQ(img->cofAC[b8][0][0][0] != 0, kept) << "b8 " << b8;
      EXPECT_EQ((fx.f.mb.nonzero_block_bits >> (4 * (2 * (b8 / 2)) + 2 * (b8 % 2))) & 1, kept ? 1u : 0u);
      if (!kept) {
        for (int j = 0; j < 8; ++j)
          for (int i = 0; i < 8; ++i)
            EXPECT_EQ(fx.f.pic(0)[8 * (b8 / 2) + j][8 * (b8 % 2) + i], 128);
      }
    }
  }
}

TEST(Residual, LosslessIsNeverDroppedAndPSkipCodesNothing) {
  struct Case {
    bool lossless, p_skip;
  };
  for (const Case k : {Case{true, false}, Case{true, true}, Case{false, true}}) {
    InterFixture fx;
    if (k.lossless) {
      img->lossless_qpprime_y_zero_flag = 1;
      fx.f.mb.scaled_qp[0] = 0;
      tq_luma4x4_fn = tq_luma4x4_lossless;
    }
    if (k.p_skip) {
      for (int b = 0; b < 4; ++b)
        fx.f.mb.b8mode[b] = 0;
    }
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        fx.f.src(0)[j][i] = imgpel(128 + ((i * j) % 3) - 1);
    code_luma_residual_mb(&fx.f.mb);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(fx.f.pic(0)[j][i], k.lossless ? fx.f.src(0)[j][i] : 128);
    EXPECT_EQ(fx.f.mb.cbp != 0, k.lossless);
    EXPECT_EQ(lossless_dpcm_mode, 9);
  }
}

TEST(Residual, PredictionInfoByDirection) {
  InterFixture fx;
  img->slice_type = B_SLICE;
  fx.ref_idx_data[0][0][2] = 3;
  fx.ref_idx_data[1][0][2] = 5;
  struct Case {
    int pdir, refs[2], modes[2];
  };
  const Case cases[] = {
      {0, {3, 0}, {4, 0}}, {1, {0, 5}, {0, 4}}, {2, {3, 5}, {4, 4}}, {-1, {-1, -1}, {0, 0}}};
  for (const Case &k : cases) {
    fx.f.mb.b8pdir[1] = k.pdir;
    fx.f.mb.b8mode[1] = 4;
    int16_t pdir;
    int refs[2], modes[2];
    get_block8x8_prediction_info(&fx.f.mb, 1, &pdir, refs, modes);
    EXPECT_EQ(pdir, k.pdir);
    EXPECT_EQ(refs[0], k.refs[0]);
    EXPECT_EQ(refs[1], k.refs[1]);
    EXPECT_EQ(modes[0], k.modes[0]);
    EXPECT_EQ(modes[1], k.modes[1]);
  }
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

TEST(Residual, DirectBlocksWithoutInferenceArePredictedPer4x4) {
  for (int inference : {0, 1}) {
    InterFixture fx;
    SeqParameterSetRecord sps{};
    sps.direct_8x8_inference_flag = inference;
    active_sps = &sps;
    for (int r = 0; r < InterFixture::PW; ++r)
      for (int q = 0; q < InterFixture::PW; ++q)
        fx.rows[size_t(r)][q] = imgpel((7 * q + 13 * r) % 251);
    img->slice_type = B_SLICE;
    img->direct_without_residual = 1;
    fx.f.mb.mb_type = SKIP_MB;
    for (int b = 0; b < 4; ++b)
      fx.f.mb.b8mode[b] = 0;
    // Direct vectors (whole samples) differing per 4x4 block.
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) {
        fx.mv_data[a][b][0][0][0][0] = short(4 * (a - b));
        fx.mv_data[a][b][0][0][0][1] = short(4 * (b + 2 * a - 3));
      }
    code_luma_residual_mb(&fx.f.mb);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // Block of the vector: its own 4x4 block, or the top-left 4x4 block of its 8x8 block.
        const int a = inference ? 2 * (y / 8) : y / 4, b = inference ? 2 * (x / 8) : x / 4;
        const int vx = fx.mv_data[a][b][0][0][0][0] / 4, vy = fx.mv_data[a][b][0][0][0][1] / 4;
        ASSERT_EQ(img->mb_pred[0][y][x], fx.rows[size_t(IMG_PAD_SIZE + y + vy)][IMG_PAD_SIZE + x + vx])
            << "inference " << inference << " at " << y << "," << x;
      }
    EXPECT_EQ(fx.f.mb.cbp, 0);
    active_sps = nullptr;
  }
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

TEST(Residual, ChromaOfIntraAndPSkipMacroblocks) {
  struct Case {
    int mb_type;
    int residual; // added to the prediction in the source
    int expect_chroma_cbp;
  };
  const Case cases[] = {{I16MB, 0, 0}, {I16MB, 30, 1}, {SKIP_MB, 30, 0}};
  for (const Case &k : cases) {
    InterFixture fx;
    MacroblockRecord mbs[1] = {};
    img->mb_data = mbs;
    img->mb_addr = 0;
    std::vector<imgpel> chroma(size_t(48 * 48), 90);
    std::vector<imgpel *> crow(48);
    for (int r = 0; r < 48; ++r)
      crow[size_t(r)] = &chroma[size_t(r * 48)];
    imgpel **cplanes[2] = {crow.data(), crow.data()};
    fx.ref.chroma_planes = cplanes;
    fx.ref.chroma_width = fx.ref.chroma_height = 48;
    chroma_mc_routine = interp_chroma_block_bilinear;
    tq_cb_fn = tq_cr_fn = tq_chroma;
    img->slice_type = k.mb_type == SKIP_MB ? P_SLICE : I_SLICE;
    build_level_offset_4x4();
    fx.f.mb.mb_type = k.mb_type;
    fx.f.mb.chroma_qp[0] = fx.f.mb.chroma_qp[1] = 28;
    fx.f.mb.chroma_intra_mode = 2;
    for (int b = 0; b < 4; ++b) {
      fx.f.mb.b8pdir[b] = k.mb_type == SKIP_MB ? 0 : -1;
      fx.f.mb.b8mode[b] = 0;
    }
    for (int c = 1; c < 3; ++c)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          img->pred16x16_by_mode[c][2][j][i] = imgpel(100 + i);
          const int pred = k.mb_type == SKIP_MB ? 90 : 100 + i;
          fx.f.src(c)[j][i] = imgpel(pred + k.residual);
        }
    code_chroma_residual(&fx.f.mb);
    EXPECT_EQ(fx.f.mb.cbp >> 4, k.expect_chroma_cbp);
    for (int c = 1; c < 3; ++c)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          const int pred = k.mb_type == SKIP_MB ? 90 : 100 + i;
          EXPECT_EQ(img->mb_pred[c][j][i], pred);
          if (k.expect_chroma_cbp == 0)
            EXPECT_EQ(fx.f.pic(c)[j][i], pred);
          else
            EXPECT_NEAR(fx.f.pic(c)[j][i], pred + k.residual, 2);
        }
    chroma_mc_routine = nullptr;
    tq_cb_fn = tq_cr_fn = nullptr;
    img->mb_data = nullptr;
  }
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

TEST(InterPrediction, ExplicitWeightsAndOffsetsAtEveryBitDepth) {
  struct Case {
    int depth, slice_type, pdir, w0, w1, o0, o1;
  };
  const Case cases[] = {{8, P_SLICE, 0, 40, 0, 3, 0},
                        {10, P_SLICE, 0, 40, 0, 3, 0},
                        {8, B_SLICE, 2, 20, 50, -4, 7},
                        {12, B_SLICE, 2, 20, 50, -4, 7},
                        {8, B_SLICE, 1, 0, 64, 0, -2}};
  for (const Case &k : cases) {
    InterFixture fx;
    fx.f.set_bit_depth(k.depth);
    const int max = (1 << k.depth) - 1;
    for (int r = 0; r < InterFixture::PW; ++r)
      for (int q = 0; q < InterFixture::PW; ++q)
        fx.rows[size_t(r)][q] = imgpel((37 * q + 11 * r) % (max + 1));
    PicParameterSetRecord pps{};
    pps.weighted_pred_flag = 1;
    pps.weighted_bipred_idc = 1;
    current_pps = &pps;
    img->slice_type = k.slice_type;
    int w_data[6][1][3] = {}, o_data[6][1][3] = {}, bw_data[6][1][1][3] = {};
    int *w_rows[6][1], *o_rows[6][1], *bw_l2[6][1][1], **bw_l1[6][1];
    int **w_lists[6], **o_lists[6], ***bw_lists[6];
    for (int l = 0; l < 6; ++l) {
      w_rows[l][0] = w_data[l][0];
      o_rows[l][0] = o_data[l][0];
      bw_l2[l][0][0] = bw_data[l][0][0];
      bw_l1[l][0] = bw_l2[l][0];
      w_lists[l] = w_rows[l];
      o_lists[l] = o_rows[l];
      bw_lists[l] = bw_l1[l];
    }
    w_data[0][0][0] = bw_data[0][0][0][0] = k.w0;
    w_data[1][0][0] = bw_data[1][0][0][0] = k.w1;
    o_data[0][0][0] = k.o0;
    o_data[1][0][0] = k.o1;
    pred_weight = w_lists;
    pred_offset = o_lists;
    bipred_weight = bw_lists;
    // List 1 reads the same picture two samples to the right.
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        fx.mv_data[a][b][1][0][1][0] = 8;
    predict_luma_block(&fx.f.mb, 4, 8, 8, 4, k.pdir, 1, 1, 0, 0);
    const int os = 1 << (k.depth - 8);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 8; ++i) {
        const int a = fx.rows[size_t(IMG_PAD_SIZE + 8 + j)][IMG_PAD_SIZE + 4 + i];
        const int b = fx.rows[size_t(IMG_PAD_SIZE + 8 + j)][IMG_PAD_SIZE + 6 + i];
        int v;
        if (k.pdir == 2)
          v = ((k.w0 * a + k.w1 * b + 32) >> 6) + ((os * k.o0 + os * k.o1 + 1) >> 1);
        else if (k.pdir == 0)
          v = ((k.w0 * a + 16) >> 5) + os * k.o0;
        else
          v = ((k.w1 * b + 16) >> 5) + os * k.o1;
        v = v < 0 ? 0 : (v > max ? max : v);
        ASSERT_EQ(img->mb_pred[0][8 + j][4 + i], v) << "depth " << k.depth << " pdir " << k.pdir;
      }
    current_pps = nullptr;
    pred_weight = pred_offset = nullptr;
    bipred_weight = nullptr;
  }
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// Everything a luma 8x8 or chroma coding leaves behind, for comparing a put-back outcome with a fresh one.
struct CodedOutcome {
  int cost = 0, cbp = 0;
  uint64_t blk = 0, nonzero = 0;
  std::vector<int> lists, residual;
  std::vector<imgpel> samples;
  bool operator==(const CodedOutcome &) const = default;
};
void PrintTo(const CodedOutcome &o, std::ostream *os) {
  *os << "cost " << o.cost << " cbp " << o.cbp << " blk " << std::hex << o.blk << " nonzero " << o.nonzero
      << std::dec << " lists";
  for (int v : o.lists)
    *os << ' ' << v;
}

// The level lists up to their terminators, the residual and the picture samples of planes first..last.
CodedOutcome outcome_of(test::MbFixture &f, int cost, int cbp, uint64_t blk, int first, int last) {
  CodedOutcome o;
  o.cost = cost;
  o.cbp = cbp;
  o.blk = blk;
  o.nonzero = f.mb.nonzero_block_bits;
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 4; ++b)
      for (int n = 0; n < 65; ++n) {
        o.lists.push_back(img->cofAC[a][b][0][n]);
        if (img->cofAC[a][b][0][n] == 0)
          break;
        o.lists.push_back(img->cofAC[a][b][1][n]);
      }
  for (int p = 1; p < 3; ++p)
    for (int n = 0; n < 65 && first > 0; ++n) {
      o.lists.push_back(img->cofDC[p][0][n]);
      if (img->cofDC[p][0][n] == 0)
        break;
      o.lists.push_back(img->cofDC[p][1][n]);
    }
  for (int p = first; p <= last; ++p)
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) {
        o.residual.push_back(img->mb_residual[p][j][i]);
        o.samples.push_back(f.pic(p)[j][i]);
        o.samples.push_back(img->mb_pred[p][j][i]);
      }
  return o;
}

// Quantiser tables of the 8x8 transform (any positive scales serve: both codings read the same ones).
void fill_scale_tables_8x8() {
  for (int p = 0; p < 3; ++p)
    for (int intra = 0; intra < 2; ++intra)
      for (int m = 0; m < 6; ++m)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            quant_scale_8x8[p][intra][m][y][x] = 13107 - 400 * m - 60 * (x + y);
            dequant_scale_8x8[p][intra][m][y][x] = 16 * (20 + 2 * m + (x + y) / 2);
          }
}

// What a second trial of the same macroblock changes before coding the block (or the chroma) again.
enum Change {
  kSame,
  kQp,
  kTransformSize,
  kOnePredictionSample,
  kFieldScan,
  kNextMacroblock,
  kMbAddress,
  kNoResidual
};

struct ReuseCase {
  Change change;
  bool luma_put_back, chroma_put_back; // the earlier outcome fits
};

const ReuseCase kReuseCases[] = {{kSame, true, true},           {kQp, false, false},
                                 {kTransformSize, false, true}, {kOnePredictionSample, false, false},
                                 {kFieldScan, false, false},    {kNextMacroblock, false, false},
                                 {kMbAddress, false, false},    {kNoResidual, false, false}};

// A textured reference (luma and chroma) and zero motion; P16x16 with list 0.
struct ReuseFixture : InterFixture {
  std::vector<imgpel> chroma = std::vector<imgpel>(size_t(48 * 48));
  std::vector<imgpel *> crow = std::vector<imgpel *>(48);
  imgpel **cplanes[2];
  MacroblockRecord mbs[2] = {};

  ReuseFixture() {
    for (int r = 0; r < PW; ++r)
      for (int q = 0; q < PW; ++q)
        rows[size_t(r)][q] = imgpel(60 + (7 * q + 13 * r + (q * r) % 17) % 120);
    for (int r = 0; r < 48; ++r) {
      crow[size_t(r)] = &chroma[size_t(r * 48)];
      for (int q = 0; q < 48; ++q)
        chroma[size_t(r * 48 + q)] = imgpel(70 + (11 * q + 5 * r + (q * r) % 13) % 90);
    }
    cplanes[0] = cplanes[1] = crow.data();
    ref.chroma_planes = cplanes;
    ref.chroma_width = ref.chroma_height = 48;
    chroma_mc_routine = interp_chroma_block_bilinear;
    tq_luma8x8_fn = tq_luma8x8;
    tq_cb_fn = tq_cr_fn = tq_chroma;
    img->mb_data = mbs;
    img->mb_addr = 0;
    f.mb.chroma_qp[0] = f.mb.chroma_qp[1] = 28;
    fill_scale_tables_8x8();
    create_level_scale_tables();
  }
  ~ReuseFixture() {
    release_level_scale_tables();
    end_inter_residual_reuse();
    chroma_mc_routine = nullptr;
    tq_luma8x8_fn = nullptr;
    tq_cb_fn = tq_cr_fn = nullptr;
    img->mb_data = nullptr;
  }

  // The source: the prediction plus a texture of its own of amplitude a (4: every block codes levels, 0:
  // none, the blocks are dropped); `shift` moves four luma samples of block 1 and one of Cb.
  void set_source(int shift, int a) {
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        f.src(0)[j][i] =
            imgpel(rows[size_t(IMG_PAD_SIZE + j)][IMG_PAD_SIZE + i] + a * ((5 * i + 3 * j) % 23) - 11 * a);
    for (int c = 1; c < 3; ++c)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
          f.src(c)[j][i] = imgpel(chroma[size_t(j * 48 + i)] + a * ((3 * i + 7 * j + 5 * c) % 19) - 9 * a);
    for (int j = 2; j < 4; ++j)
      for (int i = 9; i < 11; ++i)
        f.src(0)[j][i] = imgpel(f.src(0)[j][i] + shift);
    f.src(1)[2][5] = imgpel(f.src(1)[2][5] + shift);
  }

  void apply(Change change) {
    switch (change) {
    case kQp:
      f.mb.scaled_qp[0] = 30;
      f.mb.chroma_qp[1] = 30;
      break;
    case kTransformSize:
      f.mb.luma_transform_size_8x8_flag ^= 1;
      break;
    case kOnePredictionSample:
      rows[size_t(IMG_PAD_SIZE + 3)][IMG_PAD_SIZE + 13] += 9;
      chroma[size_t(3 * 48 + 6)] += 9;
      begin_prediction_reuse(); // the chroma prediction is formed again from the changed reference
      break;
    case kFieldScan:
      f.mb.field_scan = 1;
      break;
    case kNextMacroblock:
      begin_inter_residual_reuse();
      break;
    case kMbAddress:
      img->mb_addr = 1;
      break;
    case kNoResidual:
      img->direct_without_residual = 1;
      break;
    case kSame:
      break;
    }
  }

  // What the coding may leave alone holds stale values, as it does between trials.
  void stale_state() {
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 4; ++b)
        for (int n = 0; n < 65; ++n)
          img->cofAC[a][b][0][n] = img->cofAC[a][b][1][n] = 7;
    for (int p = 0; p < 3; ++p) {
      for (int n = 0; n < 65; ++n)
        img->cofDC[p][0][n] = img->cofDC[p][1][n] = 5;
      for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) {
          img->mb_residual[p][j][i] = 3;
          f.pic(p)[j][i] = 1;
        }
    }
    f.mb.nonzero_block_bits = 0xAAAAAAAAAAAA0000; // chroma bits to clear, none of the luma ones
    f.mb.cbp = 0;
  }
};

// Luma 8x8 block 1 (chroma: both components) of a second trial of a macroblock. With `first_trial` the
// macroblock coded it once before, from the unchanged settings; the source then moves by one sample.
// The source is not part of the key (it is the macroblock's own, fixed across its trials), so the moved
// samples tell a put-back outcome from a fresh one.
CodedOutcome second_trial(const ReuseCase &k, int t8, int a, bool luma, bool first_trial, int shift) {
  ReuseFixture fx;
  fx.f.mb.luma_transform_size_8x8_flag = t8;
  fx.set_source(0, a);
  auto code = [&]() {
    fx.stale_state();
    int cbp = 1 << 1, cost = 0;
    uint64_t blk = 0;
    if (luma)
      cost = code_luma_residual_8x8(&fx.f.mb, &cbp, &blk, 1, 0, 1, 0, 0, 0);
    else
      code_chroma_residual(&fx.f.mb);
    return outcome_of(fx.f, cost, luma ? cbp : fx.f.mb.cbp, blk, luma ? 0 : 1, luma ? 0 : 2);
  };
  begin_inter_residual_reuse();
  if (first_trial)
    code();
  fx.set_source(shift, a);
  fx.apply(k.change);
  CodedOutcome o = code();
  img->direct_without_residual = 0;
  return o;
}

TEST(ResidualReuse, OutcomeIsPutBackOnlyForTheSameTrial) {
  for (const ReuseCase &k : kReuseCases)
    for (int t8 : {1, 0})
      for (int a : {4, 0})
        for (bool luma : {true, false}) {
          SCOPED_TRACE(testing::Message() << "change " << k.change << " transform 8x8 " << t8 << " amplitude "
                                          << a << " luma " << luma);
          const CodedOutcome after_first = second_trial(k, t8, a, luma, true, 60);
          const CodedOutcome moved = second_trial(k, t8, a, luma, false, 60);
          const CodedOutcome unmoved = second_trial(k, t8, a, luma, false, 0);
          if (k.change != kNoResidual) {
            ASSERT_NE(moved, unmoved) << "the moved source samples change nothing";
          }
          if (luma ? k.luma_put_back : k.chroma_put_back)
            EXPECT_EQ(after_first, unmoved);
          else
            EXPECT_EQ(after_first, moved);
        }
}

} // namespace
} // namespace quelvo
