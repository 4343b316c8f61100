// The simulated decoders and the reference-age tracking: buffer sizes, reference slots, the sub-sample
// fetch against the encoder's own interpolation, block decoding, distortion, the winner store, loss
// draws, concealment and the per-picture update; the age map, the reliability test and the refresh map.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "control/memalloc.h"
#include "decision/error_robust.h"
#include "decision/sim_decoders.h"
#include "decision_fixture.h"
#include "picture/intra_refresh.h"
#include "refbuf/subsample.h"

namespace quelvo {
namespace {

constexpr int kDecoders = 2;
constexpr int kSlots = 3; // max_ref_pictures 2, plus one

// A 2 x 2 macroblock picture with two simulated decoders, two references and searched vectors for both.
class SimDecoderTest : public DecisionFixture {
protected:
  void SetUp() override {
    build(2, 2, 1, 8, 1);
    input->RDOptimization = 3;
    input->NumberOfDecoders = kDecoders;
    input->LossRateA = input->LossRateB = input->LossRateC = 0;
    input->SliceMode = input->PartitionMode = 0;
    input->NumberReferenceFrames = 2;
    img->max_ref_pictures = 2;
    img->num_ref_frames = img->ref_cycle = 2;
    img->slice_type = P_SLICE;
    img->nal_reference_idc = 1;
    // No reference picture stored yet: references fall back to slots 1 (ref 0) and 0 (ref 1); the
    // first store goes into slot 0.
    simdec_alloc_buffers(kDecoders, kSlots, 32, 32, 2, 2, 1);
    saved_mvs_ = img->searched_mvs;
    get_mem6Dshort(&mvs_, 4, 4, 2, 2, 9, 2);
    img->searched_mvs = mvs_;
    saved_frames_ = enc_frame_picture;
    frames_[0] = enc_cur_picture; // the coded picture is the only candidate
    enc_frame_picture = frames_;
    img->picture_candidate = 0;
  }
  void TearDown() override {
    enc_frame_picture = saved_frames_;
    img->searched_mvs = saved_mvs_;
    free_mem6Dshort(mvs_, 4, 4, 2, 2);
    simdec_free_buffers();
    simdec_store_observer = nullptr;
    DecisionFixture::TearDown();
  }
  // Fills a 32x32 plane with base + x + 2y.
  static void ramp(imgpel **p, int base) {
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        p[y][x] = imgpel(base + x + 2 * y);
  }
  static void fill(imgpel **p, int v) {
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        p[y][x] = imgpel(v);
  }
  void set_vectors(int ref, int type, short vx, short vy) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        img->searched_mvs[j][i][0][ref][type][0] = vx;
        img->searched_mvs[j][i][0][ref][type][1] = vy;
      }
  }
  void set_block_refs(int ref) {
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        enc_cur_picture->block_ref_idx[0][j][i] = int8_t(ref);
  }
  StorablePictureRecord *frames_[6] = {};
  StorablePictureRecord **saved_frames_ = nullptr;
  short ******saved_mvs_ = nullptr;
  short ******mvs_ = nullptr;
};

TEST(SimDecoderArithmetic, RemainderIsNeverNegative) {
  const struct {
    int a, m, expect;
  } cases[] = {{5, 3, 2}, {-1, 3, 2}, {-3, 3, 0}, {-7, 4, 1}, {0, 1, 0}, {-1, 1, 0}, {INT_MIN, 2, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(c.expect, simdec_mod(c.a, c.m)) << c.a << " mod " << c.m;
}

// The store slot advances with the reference pictures of the IDR period; a list-0 reference is read
// from the slot that holds that very picture, whatever the list order, and only a picture the ring no
// longer holds falls back to counting reference pictures back.
TEST_F(SimDecoderTest, ReferencesAreReadFromTheSlotThatHoldsThem) {
  StorablePictureRecord pics[5]{};
  for (int k = 0; k < 5; ++k)
    pics[k].frame_order_cnt = 2 * k;
  StorablePictureRecord *frames[6] = {};
  StorablePictureRecord **saved_frames = enc_frame_picture;
  StorablePictureRecord **saved_list = listX[0];
  const int saved_size = list_size[0];
  Picture *saved_picture = img->currentPicture;
  enc_frame_picture = frames;
  Picture idr{}, other{};
  idr.idr_flag = 1;
  img->picture_candidate = 0;
  // Codes picture k and returns the slot its decoded picture went to.
  static imgpel **last_stored = nullptr;
  simdec_store_observer = [](int, imgpel **stored) { last_stored = stored; };
  auto store = [&](int k, bool is_idr) {
    frames[0] = &pics[k];
    img->currentPicture = is_idr ? &idr : &other;
    img->slice_type = is_idr ? I_SLICE : P_SLICE;
    simdec_update_after_picture();
    for (int slot = 0; slot < kSlots; ++slot)
      if (sim_decoders->decref[kDecoders - 1][slot] == last_stored)
        return slot;
    return -1;
  };
  StorablePictureRecord *list[2] = {};
  listX[0] = list;
  list_size[0] = 2;
  EXPECT_EQ(0, store(0, true));
  EXPECT_EQ(1, store(2, false)); // picture 1 was no reference and never stored
  EXPECT_EQ(0, store(3, false)); // the ring of two turns over picture 0
  const struct {
    int first, second;
    int slot0, slot1;
  } lists[] = {{3, 2, 0, 1}, {2, 3, 1, 0}, {3, 0, 0, 1}};
  for (const auto &l : lists) {
    list[0] = &pics[l.first];
    list[1] = &pics[l.second];
    EXPECT_EQ(l.slot0, simdec_reference_slot(0)) << l.first << ", " << l.second;
    EXPECT_EQ(l.slot1, simdec_reference_slot(1)) << l.first << ", " << l.second;
  }
  // A new IDR period: the pictures of the last one are not found any more.
  EXPECT_EQ(0, store(4, true));
  list[0] = &pics[2];
  list_size[0] = 1;
  EXPECT_EQ(0, simdec_reference_slot(0));
  EXPECT_EQ(1, simdec_store_slot());
  list_size[0] = saved_size;
  listX[0] = saved_list;
  enc_frame_picture = saved_frames;
  img->currentPicture = saved_picture;
}

using SimDecoderDeathTest = SimDecoderTest;

TEST_F(SimDecoderDeathTest, ReferenceStoreSizeIsCheckedInSizeT) {
  EXPECT_EQ(size_t(30) * 17 * 1088 * 1920, simdec_reference_samples(30, 17, 1088, 1920));
  const struct {
    int d, slots, h, w;
  } refused[] = {{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {30, 17, -16, 1920}, {INT_MAX, 4, INT_MAX, 8}};
  for (const auto &c : refused)
    EXPECT_EXIT(simdec_reference_samples(c.d, c.slots, c.h, c.w), ::testing::ExitedWithCode(100),
                "init_global_buffers: decref")
        << c.d << " x " << c.slots << " x " << c.h << " x " << c.w;
}

// The decoders' fetch and the encoder's sub-sample planes (which the independent decoder checks) agree
// at every quarter position, also outside the picture, at both ends of the sample range.
TEST(SimDecoderSubpel, AgreesWithTheEncodersInterpolationEverywhere) {
  PictureCodingState state{};
  PictureCodingState *saved = img;
  img = &state;
  constexpr int w = 24, h = 16;
  for (int depth : {8, 10}) {
    img->BitDepthY = img->BitDepthC = depth;
    const int maxv = (1 << depth) - 1;
    std::mt19937 rng{unsigned(depth)};
    std::vector<imgpel> samples(size_t(w) * h);
    std::vector<imgpel *> rows;
    for (int y = 0; y < h; ++y)
      rows.push_back(&samples[size_t(y) * w]);
    for (auto &s : samples) // extremes stress the clipping of the half samples
      s = imgpel(rng() % 3 == 0 ? (rng() % 2) * maxv : int(rng() % unsigned(maxv + 1)));
    StorablePictureRecord p{};
    p.luma_width = w;
    p.luma_height = h;
    p.plane_samples[0] = p.cur_plane_samples = rows.data();
    get_mem4Dpel(&p.cur_plane_sub_pel, 4, 4, h + 2 * IMG_PAD_SIZE, w + 2 * IMG_PAD_SIZE);
    build_luma_subpel_planes(&p);
    for (int y = -4 * 6; y < 4 * (h + 6); ++y)
      for (int x = -4 * 6; x < 4 * (w + 6); ++x) {
        const int expect =
            p.cur_plane_sub_pel[y & 3][x & 3][(y >> 2) + IMG_PAD_SIZE][(x >> 2) + IMG_PAD_SIZE];
        ASSERT_EQ(expect, simdec_subpel_sample(rows.data(), w, h, x, y, maxv))
            << "depth " << depth << " at quarter position (" << x << ", " << y << ")";
      }
    free_mem4Dpel(p.cur_plane_sub_pel, 4, 4);
  }
  img = saved;
}

// Between samples 100 and 101 the quarter sample rounds up, as the standard averages.
TEST(SimDecoderSubpel, QuarterSampleAverageRoundsUp) {
  std::vector<imgpel> row = {100, 100, 100, 100, 101, 101, 101, 101};
  imgpel *rows[1] = {row.data()};
  EXPECT_EQ(101, simdec_subpel_sample(rows, 8, 1, 4 * 3 + 2, 0, 255)); // half sample
  EXPECT_EQ(101, simdec_subpel_sample(rows, 8, 1, 4 * 3 + 1, 0, 255)); // (100 + 101 + 1) / 2
  EXPECT_EQ(101, simdec_subpel_sample(rows, 8, 1, 4 * 3 + 3, 0, 255));
}

TEST_F(SimDecoderTest, BlocksDecodeFromTheirOwnReferenceWithTheirOwnVector) {
  enum Expect { ENCODER, SLOT1_RIGHT2, SLOT0_DOWN1 };
  const struct {
    const char *what;
    int slice_type, mb_type, b8mode, ref;
    int residual;
    Expect expect;
  } cases[] = {
      {"I picture copies the encoder", I_SLICE, I16MB, IBLOCK, 0, 5, ENCODER},
      {"skip predicts with the skip vector from reference 0", P_SLICE, SKIP_MB, 0, 0, 5, SLOT1_RIGHT2},
      {"16x16 from reference 1 with residual", P_SLICE, P16x16, 1, 1, 5, SLOT0_DOWN1},
      {"residual clipped at the top", P_SLICE, P16x16, 1, 1, 400, SLOT0_DOWN1},
      {"residual clipped at zero", P_SLICE, P16x16, 1, 1, -400, SLOT0_DOWN1},
      {"intra block in a P picture copies the encoder", P_SLICE, I16MB, IBLOCK, 0, 5, ENCODER},
      {"block mode 0 outside a skip copies the encoder", P_SLICE, P8x8, 0, 0, 5, ENCODER},
  };
  fill_recon(77);
  set_vectors(0, 0, 8, 0); // skip vector: two samples right
  set_vectors(1, 1, 0, 4); // 16x16 on reference 1: one sample down
  set_vectors(0, 1, 0, 0);
  for (int d = 0; d < kDecoders; ++d) {
    ramp(sim_decoders->decref[d][0], 10 * d);
    ramp(sim_decoders->decref[d][1], 100 + 10 * d);
  }
  for (const auto &c : cases) {
    img->slice_type = c.slice_type;
    start_mb(3); // bottom right: (16, 16)
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        sim_decoders->dec_mb_residual[j][i] = c.residual;
    for (int d = 0; d < kDecoders; ++d) {
      for (int b8 = 0; b8 < 4; ++b8)
        simdec_decode_block_8x8(d, c.mb_type, b8, c.b8mode, c.ref);
      for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) {
          int expect = 77;
          if (c.expect == SLOT1_RIGHT2)
            expect = 100 + 10 * d + imin(x + 2, 31) + 2 * y;
          else if (c.expect == SLOT0_DOWN1)
            expect = iclip3(0, 255, 10 * d + x + 2 * imin(y + 1, 31) + c.residual);
          ASSERT_EQ(expect, sim_decoders->dec_recon[d][y][x])
              << c.what << ", decoder " << d << " at " << x << ", " << y;
        }
    }
  }
}

// The distortion is the mean of the decoders' luma errors (integer division) plus the encoder's own
// chroma error; an 8x8 block is judged alone.
TEST_F(SimDecoderTest, DistortionAveragesTheDecodersAndAddsTheEncodersChroma) {
  MacroblockRecord *mb = start_mb(0);
  mb->mb_type = P16x16;
  for (int b8 = 0; b8 < 4; ++b8)
    mb->b8mode[b8] = 1;
  set_block_refs(0);
  set_vectors(0, 1, 0, 0);
  fill_source(100);
  fill_recon(100);
  std::memset(img->mb_pred, 0, sizeof img->mb_pred);
  for (auto &row : img->mb_pred[0])
    for (auto &s : row)
      s = 100;
  fill(sim_decoders->decref[0][1], 100); // decoder 0 holds the encoder's reference
  fill(sim_decoders->decref[1][1], 97);  // decoder 1 is 3 off everywhere
  for (int uv = 0; uv < 2; ++uv)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        imgUV_org[uv][j][i] = 60;
        enc_cur_picture->chroma_planes[uv][j][i] = 58;
      }
  simdec_residual_mb(-1);
  EXPECT_EQ((0 + 256 * 9) / 2 + 2 * 64 * 4, simdec_mb_distortion(mb));
  fill(sim_decoders->decref[1][1], 98); // 64 samples of error 2 over two decoders
  EXPECT_EQ(64 * 4 / 2, simdec_block_distortion_8x8(3, 1, 0));
  fill(sim_decoders->decref[1][1], 99);
  input->NumberOfDecoders = 1; // only decoder 0 counts
  EXPECT_EQ(0, simdec_block_distortion_8x8(3, 1, 0));
  input->NumberOfDecoders = kDecoders;
}

// A winner judged by the encoder's own distortion gets its decoder samples when it is stored; a later
// losing trial does not reach the decoded pictures, which take the winner and its mode once chosen.
TEST_F(SimDecoderTest, DecodedPicturesTakeTheWinnerNotTheLastTrial) {
  for (int live : {1, 3}) {
    input->RDOptimization = live;
    MacroblockRecord *mb = start_mb(1);
    mb->mb_type = P16x16;
    for (int b8 = 0; b8 < 4; ++b8)
      mb->b8mode[b8] = 1;
    set_block_refs(0);
    set_vectors(0, 1, 4, 0);
    for (int d = 0; d < kDecoders; ++d) {
      ramp(sim_decoders->decref[d][1], 20 * d);
      fill(sim_decoders->dec_mb_luma[d], 9);
    }
    for (auto &row : img->mb_pred[0])
      for (auto &s : row)
        s = 50;
    fill_recon(53);  // residual 3 everywhere
    if (live == 3) { // the trial's own cost already decoded it
      simdec_residual_mb(-1);
      for (int d = 0; d < kDecoders; ++d)
        simdec_decode_mb(d, mb);
    }
    simdec_keep_winner(mb, P16x16, 0);
    for (int d = 0; d < kDecoders; ++d)
      fill(sim_decoders->dec_recon[d], 250); // a losing trial
    simdec_commit_winner(P16x16);
    for (int d = 0; d < kDecoders; ++d)
      for (int y = 0; y < 16; ++y)
        for (int x = 16; x < 32; ++x)
          ASSERT_EQ(20 * d + imin(x + 1, 31) + 2 * y + 3, sim_decoders->dec_mb_luma[d][y][x])
              << "live level " << live << ", decoder " << d << " at " << x << ", " << y;
    EXPECT_EQ(P16x16, sim_decoders->dec_mb_flags[0][1]);
    EXPECT_EQ(9, sim_decoders->dec_mb_luma[0][0][0]); // other macroblocks untouched
  }
}

// With two decision passes the searches run again: a first-pass winner keeps the vectors and predictors
// its trial used, in the motion put in place and in the search results the writer codes from.
TEST_F(SimDecoderTest, AWinnersVectorsAndPredictorsOutliveLaterSearches) {
  free_coding_state(cs_mode_trial);
  alloc_rd_work_buffers();
  MacroblockRecord *mb = start_mb(3);
  mb->mb_type = P16x16;
  for (int b8 = 0; b8 < 4; ++b8) {
    mb->b8mode[b8] = 1;
    mb->b8pdir[b8] = 0;
  }
  set_block_refs(0);
  auto set_predictors = [](short x, short y) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        img->mv_predictors[j][i][0][0][1][0] = x;
        img->mv_predictors[j][i][0][0][1][1] = y;
      }
  };
  set_vectors(0, 1, 6, -3);
  set_predictors(3, 1);
  save_best_mb_parameters(mb, P16x16);
  set_vectors(0, 1, 40, 40); // the second pass's search
  set_predictors(9, 9);
  restore_best_mb_parameters(mb);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(6, enc_cur_picture->block_mv[0][4 + j][4 + i][0]);
      EXPECT_EQ(-3, enc_cur_picture->block_mv[0][4 + j][4 + i][1]);
      EXPECT_EQ(6, img->searched_mvs[j][i][0][0][1][0]);
      EXPECT_EQ(3, img->mv_predictors[j][i][0][0][1][0]);
      EXPECT_EQ(1, img->mv_predictors[j][i][0][0][1][1]);
    }
  free_rd_work_buffers();
  cs_mode_trial = init_coding_state();
}

// The generator of the Overview, to count the draws the loss map took.
int generator_value_after(int draws) {
  uint32_t x = 1;
  int v = 0;
  for (int i = 0; i <= draws; ++i) {
    x = x * 214013u + 2531011u;
    v = int((x >> 16) & 32767);
  }
  return v;
}

TEST_F(SimDecoderTest, LossDrawsPerMacroblockOrPerSliceAndMapThePartitions) {
  const struct {
    int a, b, c, partition, slice_mode;
    int slices[4];
    int expect[4]; // -1: the same status as the macroblock before
    int draws;
  } cases[] = {
      {0, 0, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, 12},
      {0, 0, 100, 0, 0, {0, 0, 0, 0}, {1, 1, 1, 1}, 12},
      {0, 0, 100, 1, 0, {0, 0, 0, 0}, {3, 3, 3, 3}, 12},
      {0, 100, 0, 1, 0, {0, 0, 0, 0}, {2, 2, 2, 2}, 12},
      {0, 100, 100, 1, 0, {0, 0, 0, 0}, {5, 5, 5, 5}, 12},
      {100, 100, 100, 1, 0, {0, 0, 0, 0}, {1, 1, 1, 1}, 12},
      {0, 0, 100, 1, 1, {0, 0, 1, 1}, {3, 3, 3, 3}, 6},
      {30, 30, 30, 1, 1, {0, 0, 0, 1}, {-2, -1, -1, -2}, 6},
      {30, 30, 30, 1, 1, {0, 1, 2, 3}, {-2, -2, -2, -2}, 12},
  };
  for (const auto &c : cases) {
    input->LossRateA = c.a, input->LossRateB = c.b, input->LossRateC = c.c;
    input->PartitionMode = c.partition, input->SliceMode = c.slice_mode;
    for (int k = 0; k < 4; ++k)
      img->mb_data[k].slice_number = c.slices[k];
    random_seed(1);
    simdec_draw_loss_status(sim_decoders->dec_loss_map);
    for (int k = 0; k < 4; ++k) {
      const int got = sim_decoders->dec_loss_map[k / 2][k % 2];
      if (c.expect[k] == -1)
        EXPECT_EQ(sim_decoders->dec_loss_map[(k - 1) / 2][(k - 1) % 2], got) << "case " << &c - cases;
      else if (c.expect[k] >= 0)
        EXPECT_EQ(c.expect[k], got) << "case " << &c - cases << " macroblock " << k;
      else
        EXPECT_TRUE(got == 0 || got == 1 || got == 2 || got == 3 || got == 5) << got;
    }
    EXPECT_EQ(generator_value_after(c.draws), random_draw()) << "case " << &c - cases;
  }
}

TEST_F(SimDecoderTest, ConcealmentFollowsThePictureAndMacroblockKind) {
  enum Action { KEEP, COPY, GREY, MOTION };
  const struct {
    int slice_type, flag, status;
    Action expect;
  } cases[] = {
      {I_SLICE, I16MB, 1, GREY},   {I_SLICE, I16MB, 2, GREY},   {I_SLICE, I16MB, 3, KEEP},
      {I_SLICE, I16MB, 5, GREY},   {P_SLICE, SKIP_MB, 1, COPY}, {P_SLICE, SKIP_MB, 2, COPY},
      {P_SLICE, SKIP_MB, 3, COPY}, {P_SLICE, SKIP_MB, 5, COPY}, {P_SLICE, P16x16, 1, COPY},
      {P_SLICE, P16x8, 2, KEEP},   {P_SLICE, P8x16, 3, MOTION}, {P_SLICE, P8x8, 5, MOTION},
      {P_SLICE, I4MB, 1, COPY},    {P_SLICE, I8MB, 2, COPY},    {P_SLICE, I16MB, 3, KEEP},
      {P_SLICE, IPCM, 5, COPY},    {P_SLICE, P16x16, 0, KEEP},  {B_SLICE, P16x16, 3, KEEP},
  };
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) {
      enc_cur_picture->block_mv[0][j][i][0] = 4; // one sample right
      enc_cur_picture->block_mv[0][j][i][1] = 0;
    }
  img->nal_reference_idc = 0; // a B picture that is no reference conceals as "any other" picture
  for (const auto &c : cases) {
    img->slice_type = c.slice_type;
    ramp(sim_decoders->decref[0][1], 40); // the previous picture
    fill(sim_decoders->dec_mb_luma[0], 200);
    sim_decoders->dec_mb_flags[1][0] = uint8_t(c.flag);
    simdec_conceal_mb(0, 0, 1, c.status);
    for (int y = 16; y < 32; ++y)
      for (int x = 0; x < 16; ++x) {
        int expect = 200;
        if (c.expect == COPY)
          expect = 40 + x + 2 * y;
        else if (c.expect == GREY)
          expect = 127;
        else if (c.expect == MOTION)
          expect = 40 + x + 1 + 2 * y;
        ASSERT_EQ(expect, sim_decoders->dec_mb_luma[0][y][x])
            << "slice type " << c.slice_type << ", mode " << c.flag << ", status " << c.status;
      }
    EXPECT_EQ(200, sim_decoders->dec_mb_luma[0][0][0]); // other macroblocks untouched
  }
}

std::vector<std::pair<int, imgpel>> stores_seen;
void record_store(int d, imgpel **stored) { stores_seen.emplace_back(d, stored[5][7]); }

TEST_F(SimDecoderTest, UpdateStoresEachDecodersPictureButNotAfterBPictures) {
  simdec_store_observer = record_store;
  const struct {
    int slice_type, candidate;
    bool stored;
  } cases[] = {{P_SLICE, 0, true}, {I_SLICE, 2, true}, {B_SLICE, 0, false}};
  for (const auto &c : cases) {
    stores_seen.clear();
    img->slice_type = c.slice_type;
    img->picture_candidate = c.candidate;
    const int slot = simdec_store_slot();
    for (int d = 0; d < kDecoders; ++d) {
      fill(sim_decoders->decref[d][slot], 1);
      for (int pass = 0; pass < 3; ++pass)
        fill(sim_decoders->dec_pass_luma[pass][d], 10 * pass + d);
    }
    simdec_update_after_picture();
    ASSERT_EQ(c.stored ? size_t(kDecoders) : 0u, stores_seen.size()) << c.slice_type;
    for (int d = 0; d < kDecoders; ++d) {
      const int expect = c.stored ? 10 * c.candidate + d : 1;
      EXPECT_EQ(expect, sim_decoders->decref[d][slot][31][31]) << c.slice_type;
      if (c.stored) {
        EXPECT_EQ(std::make_pair(d, imgpel(expect)), stores_seen[size_t(d)]);
      }
    }
  }
}

TEST_F(SimDecoderTest, PassesKeepOnePictureEach) {
  for (int pass = 0; pass < 3; ++pass) {
    for (int d = 0; d < kDecoders; ++d)
      fill(sim_decoders->dec_mb_luma[d], 30 + pass + d);
    simdec_end_of_pass(pass);
  }
  for (int pass = 0; pass < 3; ++pass)
    for (int d = 0; d < kDecoders; ++d)
      EXPECT_EQ(30 + pass + d, sim_decoders->dec_pass_luma[pass][d][17][3]);
}

// ---- Reference ages.

class AgeMapTest : public SimDecoderTest {
protected:
  void SetUp() override {
    SimDecoderTest::SetUp();
    input->RestrictRefFrames = 1;
    get_mem2D(&restrict_ref_sample_map, 32, 32);
    get_mem2D(&restrict_ref_block_map, 4, 4);
  }
  void TearDown() override {
    free_mem2D(restrict_ref_sample_map);
    free_mem2D(restrict_ref_block_map);
    restrict_ref_sample_map = restrict_ref_block_map = nullptr;
    SimDecoderTest::TearDown();
  }
  void ages(int v) {
    for (int y = 0; y < 32; ++y)
      std::memset(restrict_ref_sample_map[y], v, 32);
  }
};

TEST_F(AgeMapTest, AgesResetAfterIntraAndSaturateElsewhere) {
  ages(0);
  img->slice_type = I_SLICE;
  update_pixel_age_map();
  EXPECT_EQ(1, restrict_ref_sample_map[31][31]);
  img->slice_type = P_SLICE;
  for (int y = 0; y < 4; ++y)
    std::memset(restrict_ref_block_map[y], 0, 4);
  restrict_ref_block_map[2][1] = 1; // samples (8..15, 16..23)
  for (int k = 0; k < 5; ++k)
    update_pixel_age_map();
  EXPECT_EQ(3, restrict_ref_sample_map[0][0]); // NumberReferenceFrames + 1
  EXPECT_EQ(1, restrict_ref_sample_map[16][8]);
  EXPECT_EQ(1, restrict_ref_sample_map[23][15]);
  EXPECT_EQ(3, restrict_ref_sample_map[24][15]);
  // Pictures that are no references leave every age as it is.
  img->nal_reference_idc = 0;
  img->slice_type = I_SLICE;
  update_pixel_age_map();
  EXPECT_EQ(3, restrict_ref_sample_map[0][0]);
  img->slice_type = P_SLICE;
  ages(1);
  update_pixel_age_map();
  EXPECT_EQ(1, restrict_ref_sample_map[31][31]);
}

// One old sample at (20, 20) of an otherwise old-enough reference: which vectors read it.
TEST_F(AgeMapTest, ReliabilityTestsTheSamplesTheInterpolationReads) {
  const struct {
    const char *what;
    int mode, partition;
    short vx, vy;
    int expect;
  } cases[] = {
      {"integer vector onto the sample", P16x16, 0, 0, 0, 0},
      {"integer vector beside it", P16x16, 0, 4 * 12, 0, 1},
      // The 8x8 block (16..23, 16..23) moved by whole samples plus a fraction.
      {"horizontal half, the sample two columns left of the area", SMB8x8, 0, 4 * 6 + 2, 0, 0},
      {"horizontal half, three columns left", SMB8x8, 0, 4 * 7 + 2, 0, 1},
      {"horizontal half, the sample three columns right", SMB8x8, 0, 4 * -6 + 2, 0, 0},
      {"horizontal half, four columns right", SMB8x8, 0, 4 * -7 + 2, 0, 1},
      {"vertical half, the sample three rows below", SMB8x8, 0, 0, 4 * -6 + 2, 0},
      {"vertical half, three rows above", SMB8x8, 0, 0, 4 * 7 + 2, 1},
      {"centre reaches the corner of the 6x6 square", SMB8x8, 0, 4 * 6 + 2, 4 * 6 + 2, 0},
      {"diagonal quarter reads its row and column, not the square", SMB8x8, 0, 4 * 6 + 1, 4 * 6 + 1, 1},
      {"diagonal quarter with fy 3 reads the row below", SMB8x8, 0, 4 * 6 + 1, 4 * -4 + 3, 0},
      {"diagonal quarter with fy 1 reads its own row", SMB8x8, 0, 4 * 6 + 1, 4 * -4 + 1, 1},
      {"16x8 upper partition covers it", P16x8, 0, 0, 0, 0},
      {"16x8 lower partition does not", P16x8, 1, 0, 0, 1},
      {"8x16 left partition covers it", P8x16, 0, 0, 0, 0},
      {"8x16 right partition does not", P8x16, 1, 0, 0, 1},
      {"sub-block 3 does not", SMB8x8, 3, 0, 0, 1},
  };
  start_mb(3); // samples 16..31
  ages(3);
  restrict_ref_sample_map[20][20] = 1;
  for (const auto &c : cases) {
    for (int ref = 0; ref < 2; ++ref)
      set_vectors(ref, c.mode, c.vx, c.vy);
    EXPECT_EQ(c.expect, check_ref_block_reliable(c.partition, 0, 1, c.mode)) << c.what;
    EXPECT_EQ(1, check_ref_block_reliable(c.partition, 0, 0, c.mode)) << c.what << ": age 1 serves ref 0";
  }
}

TEST_F(AgeMapTest, RefreshMarksFollowTheDecisionLevel) {
  const struct {
    int restrict_level, rdo, intra, flag, mb_type;
    int expect; // -1: nothing written
  } cases[] = {
      {1, 1, 1, 0, P16x16, 1}, {1, 0, 0, 1, I16MB, 0}, {1, 3, 0, 0, I16MB, 1},
      {1, 3, 0, 0, I4MB, 1},   {1, 3, 0, 1, I16MB, 0}, {1, 3, 0, 0, I8MB, 0},
      {1, 2, 1, 1, I16MB, -1}, {2, 1, 0, 0, I16MB, 1}, {2, 3, 1, 1, IPCM, 0},
  };
  MacroblockRecord *mb = start_mb(2); // block map rows 2 and 3, columns 0 and 1
  for (const auto &c : cases) {
    for (int y = 0; y < 4; ++y)
      std::memset(restrict_ref_block_map[y], 7, 4);
    input->RestrictRefFrames = c.restrict_level;
    input->RDOptimization = c.rdo;
    mb->mb_type = c.mb_type;
    update_intra_refresh_map(c.intra, c.flag, mb);
    const int expect = c.expect < 0 ? 7 : c.expect;
    for (int j = 2; j < 4; ++j)
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(expect, restrict_ref_block_map[j][i]) << "case " << &c - cases;
    EXPECT_EQ(7, restrict_ref_block_map[1][0]);
    EXPECT_EQ(7, restrict_ref_block_map[2][2]);
  }
}

} // namespace
} // namespace quelvo
