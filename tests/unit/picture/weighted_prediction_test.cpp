#include "picture/weighted_prediction.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <vector>

#include "bitstream/parset.h"
#include "configfile.h"
#include "control/memalloc.h"
#include "global.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

TEST(WeightedPrediction, LumaWeightFromDc) {
  const struct {
    double cur, ref;
    int weight;
  } rows[] = {
      {100, 200, 16},   // reference twice as bright
      {200, 100, 64},   // half as bright
      {100, 0, 32},     // black reference keeps the default
      {1000, 100, 127}, // would need 320: clipped
      {100, 300, 11},   // 10.67 rounds up
      {100, 100, 32},
  };
  for (const auto &r : rows)
    EXPECT_EQ(wp_luma_weight(r.cur, r.ref), r.weight) << r.cur << " / " << r.ref;
}

// Offsets are sent at 8-bit precision: at 10 bits a per-sample difference of 40 is an offset of 10.
TEST(WeightedPrediction, LumaOffsetAtEightBitPrecision) {
  const int n = 100;
  const struct {
    double per_sample; // (DC_cur - DC_ref) / n
    int depth, offset;
  } rows[] = {
      {10, 8, 10},   {-10, 8, -9},  {40, 10, 10},     {42, 10, 11},
      {-40, 10, -9}, {200, 8, 127}, {-600, 10, -128}, {0.4, 8, 0},
  };
  for (const auto &r : rows)
    EXPECT_EQ(wp_luma_offset(1000 + r.per_sample * n, 1000, n, r.depth), r.offset)
        << r.per_sample << " at " << r.depth << " bits";
}

TEST(WeightedPrediction, ImplicitWeights) {
  const struct {
    int cur, poc0, poc1, long_term0, long_term1, w0, w1;
  } rows[] = {
      {2, 0, 4, 0, 0, 32, 32},                           // midway: tb 1, td 2 in frame units
      {1, 0, 4, 0, 0, 48, 16},                           // tb 1, td 4: DistScaleFactor 64
      {3, 0, 4, 0, 0, 16, 48},  {2, 4, 4, 0, 0, 32, 32}, // td 0
      {1, 0, 4, 1, 0, 32, 32},                           // long-term list-0 reference
      {1, 0, 4, 0, 1, 32, 32},                           // long-term list-1 reference
      {0, 8, 9, 0, 0, 32, 32},                           // w1 far below -64
      {6, 0, 4, 0, 0, -32, 96},                          // extrapolation: DistScaleFactor 384
      {10, 0, 4, 0, 0, 32, 32},                          // w1 160 is above 128
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto &r = rows[i];
    StorablePictureRecord p0{}, p1{};
    p0.pic_order_cnt = r.poc0;
    p1.pic_order_cnt = r.poc1;
    p0.long_term_flag = r.long_term0;
    p1.long_term_flag = r.long_term1;
    int w0 = 0, w1 = 0;
    implicit_bipred_weights(r.cur, &p0, &p1, &w0, &w1);
    EXPECT_EQ(w0, r.w0) << "row " << i;
    EXPECT_EQ(w1, r.w1) << "row " << i;
  }
}

// Slice tables from hand-built reference pictures of known DC.
class WeightedTables : public testing::Test {
protected:
  static constexpr int kW = 16, kH = 16, kPadded = kW + 2 * IMG_PAD_SIZE;

  struct Ref {
    StorablePictureRecord pic{};
    std::vector<imgpel> samples;
    std::vector<imgpel *> rows;
    imgpel **phase_x[1];
    imgpel ***phase_y[1];
  };

  void SetUp() override {
    saved_img_ = img;
    saved_input_ = *input;
    saved_pps_ = current_pps;
    saved_sps_ = active_sps;
    img = &state_;
    *input = ConfigParams{};
    current_pps = &pps_;
    active_sps = &sps_;
    img->luma_width = kW;
    img->luma_height = kH;
    img->luma_sample_count = kW * kH;
    img->BitDepthY = 8;
    source_.assign(kW * kH, 100);
    for (int y = 0; y < kH; ++y)
      source_rows_[y] = &source_[y * kW];
    saved_org_ = imgY_org;
    imgY_org = source_rows_;
    get_mem3Dint(&pred_weight, 6, 32, 3);
    get_mem3Dint(&pred_offset, 6, 32, 3);
    get_mem4Dint(&bipred_weight, 6, 32, 32, 3);
    for (int l = 0; l < kNumLists; ++l) {
      saved_lists_[l] = listX[l];
      saved_sizes_[l] = list_size[l];
      listX[l] = lists_[l];
      list_size[l] = 0;
    }
  }
  void TearDown() override {
    free_mem3Dint(pred_weight, 6);
    free_mem3Dint(pred_offset, 6);
    free_mem4Dint(bipred_weight, 6, 32);
    pred_weight = pred_offset = nullptr;
    bipred_weight = nullptr;
    for (int l = 0; l < kNumLists; ++l) {
      listX[l] = saved_lists_[l];
      list_size[l] = saved_sizes_[l];
    }
    imgY_org = saved_org_;
    img = saved_img_;
    *input = saved_input_;
    current_pps = saved_pps_;
    active_sps = saved_sps_;
  }
  // A reference of flat luma `level` inside its padding (the padding holds a different value, which
  // the DC must skip).
  StorablePictureRecord *make_ref(int level, int poc) {
    refs_.emplace_back();
    Ref &r = refs_.back();
    r.samples.assign(kPadded * kPadded, 255);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        r.samples[(y + IMG_PAD_SIZE) * kPadded + x + IMG_PAD_SIZE] = imgpel(level);
    for (int y = 0; y < kPadded; ++y)
      r.rows.push_back(&r.samples[y * kPadded]);
    r.phase_x[0] = r.rows.data();
    r.phase_y[0] = r.phase_x;
    r.pic.imgY_sub = r.phase_y;
    r.pic.pic_order_cnt = poc;
    return &r.pic;
  }
  void put(int list, std::vector<StorablePictureRecord *> pics) {
    for (size_t i = 0; i < pics.size(); ++i)
      listX[list][i] = pics[i];
    list_size[list] = static_cast<int>(pics.size());
  }

  PictureCodingState state_{};
  PictureCodingState *saved_img_ = nullptr;
  ConfigParams saved_input_{};
  PicParameterSetRecord pps_{}, *saved_pps_ = nullptr;
  SeqParameterSetRecord sps_{}, *saved_sps_ = nullptr;
  std::vector<imgpel> source_;
  imgpel *source_rows_[kH];
  imgpel **saved_org_ = nullptr;
  std::list<Ref> refs_;
  StorablePictureRecord *lists_[kNumLists][kMaxListSize] = {};
  StorablePictureRecord **saved_lists_[kNumLists];
  int saved_sizes_[kNumLists];
};

TEST_F(WeightedTables, ExplicitPWeightsAndOffsets) {
  put(0, {make_ref(200, 0), make_ref(50, 2), make_ref(100, 4)});
  estimate_wp_params_p(0);
  EXPECT_EQ(pred_weight[0][0][0], 16);
  EXPECT_EQ(pred_weight[0][1][0], 64);
  EXPECT_EQ(pred_weight[0][2][0], 32);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(pred_offset[0][r][0], 0);
    EXPECT_EQ(pred_weight[0][r][1], 32); // chroma is never estimated
    EXPECT_EQ(pred_offset[0][r][2], 0);
  }
  estimate_wp_params_p(1);
  EXPECT_EQ(pred_weight[0][0][0], 32);
  EXPECT_EQ(pred_offset[0][0][0], -99); // -100 + 0.5 truncated
  EXPECT_EQ(pred_offset[0][1][0], 50);
  EXPECT_EQ(pred_offset[0][2][0], 0);
  EXPECT_EQ(luma_log_weight_denom, 5);
  EXPECT_EQ(chroma_weight_round, 16);

  // The need check leaves the tables alone and looks at weights, then at offsets beyond its threshold.
  put(0, {make_ref(100, 0)});
  estimate_wp_params_p(0);
  EXPECT_EQ(wp_needed_p(0), 0);
  put(0, {make_ref(99, 0)});
  EXPECT_EQ(wp_needed_p(1), 1);
  input->RDPSliceBTest = 1;
  sps_.profile_idc = 100;
  EXPECT_EQ(wp_needed_p(1), 0); // offset 1 does not count with the B test
  put(0, {make_ref(97, 0)});
  EXPECT_EQ(wp_needed_p(1), 1);
  EXPECT_EQ(pred_weight[0][0][0], 32);
}

// In MBAFF frames a field macroblock's reference refIdx takes the explicit weights of frame entry
// refIdx >> 1, and its implicit weights come from the field POCs.
TEST_F(WeightedTables, MbaffFieldListsFollowTheFrameEntries) {
  img->MbaffFrameFlag = 1;
  pps_.weighted_bipred_idc = 1;
  put(0, {make_ref(200, 0), make_ref(50, 4)});
  put(1, {make_ref(100, 8)});
  put(2, {make_ref(100, 0), make_ref(100, 1), make_ref(100, 4), make_ref(100, 5)});
  put(3, {make_ref(100, 8), make_ref(100, 9)});
  put(4, {make_ref(100, 1), make_ref(100, 0), make_ref(100, 5), make_ref(100, 4)});
  put(5, {make_ref(100, 9), make_ref(100, 8)});
  estimate_wp_params_b();
  const int frame_l0[2] = {16, 64};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(pred_weight[2][r][0], frame_l0[r >> 1]) << r;
    EXPECT_EQ(pred_weight[4][r][0], frame_l0[r >> 1]) << r;
    EXPECT_EQ(bipred_weight[2][r][1][0], frame_l0[r >> 1]) << r;
    EXPECT_EQ(bipred_weight[3][r][1][0], 32) << r;
  }
  EXPECT_EQ(bipred_weight[0][1][0][0], 64);
  EXPECT_EQ(bipred_weight[1][1][0][0], 32);

  pps_.weighted_bipred_idc = 2;
  img->structure = FRAME;
  img->FrameOrderCnt = img->TopFieldOrderCnt = 6;
  img->BottomFieldOrderCnt = 7;
  estimate_wp_params_b();
  EXPECT_EQ(pred_weight[0][0][0], 32); // implicit mode leaves the explicit tables at their defaults
  // Frame: POC 6 between 0 and 8: tb 6, td 8 -> DistScaleFactor 192, w1 48.
  EXPECT_EQ(bipred_weight[0][0][0][0], 16);
  EXPECT_EQ(bipred_weight[1][0][0][0], 48);
  // Top field MB, list 2 entry 1 is POC 1 against list 3 entry 0 POC 8: tb 5, td 7:
  // DistScaleFactor (5 x 2341 + 32) >> 6 = 183.
  EXPECT_EQ(bipred_weight[3][1][0][0], 45);
  EXPECT_EQ(bipred_weight[2][1][0][0], 19);
  // Bottom field MB (POC 7), list 4 entry 0 POC 1 against list 5 entry 0 POC 9: tb 6, td 8.
  EXPECT_EQ(bipred_weight[5][0][0][0], 48);
  EXPECT_EQ(bipred_weight[4][0][0][0], 16);
}

// wp_needed_b counts only the first BList0References / BList1References entries.
TEST_F(WeightedTables, BNeedLooksAtTheUsedEntries) {
  put(0, {make_ref(100, 0), make_ref(200, 2)});
  put(1, {make_ref(100, 8)});
  EXPECT_EQ(wp_needed_b(0), 1);
  input->BList0References = 1;
  EXPECT_EQ(wp_needed_b(0), 0);
  EXPECT_EQ(pred_weight[0][1][0], 16); // the estimate is stored all the same
  EXPECT_EQ(bipred_weight[0][1][0][0], 16);
  EXPECT_EQ(wp_needed_b(1), 0);
}

} // namespace
} // namespace quelvo
