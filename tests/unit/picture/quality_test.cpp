/*
 * Checks the distortion figures measured for a coded picture and the rate-distortion choice
 * between two codings of it. The fixture allocates source and reconstruction planes; coded_picture
 * plants a known luma error, raises the counters and runs measure_picture_psnr, whose results land
 * in the global quality record. The running means there depend on the counters, so these must be
 * raised before measuring. The last two tests do not use the planes: they compare costs made of
 * distortion plus lambda times bits.
 */
#include "picture/quality.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../bitstream/test_support.h"
#include "configfile.h"
#include "control/encoder.h"
#include "control/memalloc.h"
#include "control/report.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

class PictureQuality : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    *quality = QualityStats{};
    for (int &n : pictures_by_type)
      n = 0;
    input->SourceWidth = 176;
    input->SourceHeight = 144;
    input->chroma_frame_width = 88;
    input->chroma_frame_height = 72;
    img->chroma_format_idc = 1;
    img->max_pel_value[0] = img->max_pel_value[1] = 255;
    // Source and reconstruction are expected to start with equal contents: coded_picture writes
    // luma relative to the source but leaves chroma alone, so the identical-picture test depends
    // on matching chroma.
    get_mem2Dpel(&source_luma, 144, 176);
    get_mem3Dpel(&source_chroma, 2, 72, 88);
    get_mem2Dpel(&rec_.luma_plane, 144, 176);
    get_mem3Dpel(&rec_.chroma_planes, 2, 72, 88);
    // Slot 0 and enc_cur_picture lead to the same record, so either way of reaching the picture
    // gives the same planes.
    slots_[0] = &rec_;
    enc_frame_picture = slots_;
    enc_cur_picture = &rec_;
  }
  void TearDown() override {
    free_mem2Dpel(source_luma);
    free_mem3Dpel(source_chroma, 2);
    free_mem2Dpel(rec_.luma_plane);
    free_mem3Dpel(rec_.chroma_planes, 2);
    // Otherwise these globals would point at freed planes or at rec_, which ends with the fixture.
    source_luma = nullptr;
    source_chroma = nullptr;
    enc_frame_picture = nullptr;
    enc_cur_picture = nullptr;
  }
  // Codes a picture of the given type whose reconstruction differs from the source by d in n luma samples.
  void coded_picture(int type, int n, int d) {
    // The first n samples in raster order get the error, so the luma SSE is n x d x d: 100 samples
    // off by 2 give 400. Rewriting the whole plane removes the error of an earlier call.
    for (int y = 0; y < 144; ++y)
      for (int x = 0; x < 176; ++x)
        rec_.luma_plane[y][x] = static_cast<imgpel>(source_luma[y][x] + (y * 176 + x < n ? d : 0));
    img->slice_type = type;
    // Both counts include this picture before it is measured, since the means divide by them:
    // after two pictures the average must be (first + second) / 2.
    ++pictures_by_type[type];
    ++quality->quality_frames;
    measure_picture_psnr();
    ++img->anchor_count;
  }
  StorablePictureRecord rec_{};
  StorablePictureRecord *slots_[6] = {};
};

TEST_F(PictureQuality, IdenticalPictureCountsTheSseAsOne) {
  coded_picture(I_SLICE, 0, 0);
  // An SSE of 0 would mean a division by zero in the PSNR, so 1 takes its place there: 10 x
  // log10(25344 x 65025) is about 92.17. The stored SSE stays 0.
  const float expected = static_cast<float>(10 * std::log10(176.0 * 144 * 255 * 255));
  EXPECT_FLOAT_EQ(quality->psnr_cur[0], expected);
  EXPECT_NEAR(quality->psnr_cur[0], 92.17, 0.01);
  EXPECT_FLOAT_EQ(quality->psnr_cur[1], static_cast<float>(10 * std::log10(88.0 * 72 * 255 * 255)));
  EXPECT_EQ(quality->sse_cur[0], 0.0f);
}

TEST_F(PictureQuality, EachPlaneTakesThePeakOfItsOwnBitDepth) {
  // Luma and chroma bit depths differ both ways; one error of 4 in each plane.
  const struct { int max_y, max_c; } depths[] = {{1023, 255}, {255, 1023}, {4095, 1023}};
  for (const auto &d : depths) {
    img->max_pel_value[0] = d.max_y;
    img->max_pel_value[1] = img->max_pel_value[2] = d.max_c;
    // The error is set from the source sample, not added to the last value, so it is still 4 in
    // the next round and the plane's SSE is 16. It survives coded_picture, which rewrites luma
    // alone.
    rec_.chroma_planes[0][3][3] = static_cast<imgpel>(source_chroma[0][3][3] + 4);
    rec_.chroma_planes[1][5][5] = static_cast<imgpel>(source_chroma[1][5][5] + 4);
    coded_picture(I_SLICE, 1, 4);
    const double luma = 176.0 * 144, chroma = 88.0 * 72;
    // With peaks 1023 and 255, luma comes to about 92.2 dB and chroma to about 74.1 dB; taking the
    // other plane's peak would move a result by some 12 dB.
    EXPECT_FLOAT_EQ(quality->psnr_cur[0], static_cast<float>(10 * std::log10(luma * d.max_y * d.max_y / 16)))
        << d.max_y << " " << d.max_c;
    for (int c = 1; c < 3; ++c)
      EXPECT_FLOAT_EQ(quality->psnr_cur[c],
                      static_cast<float>(10 * std::log10(chroma * d.max_c * d.max_c / 16)))
          << d.max_y << " " << d.max_c << " plane " << c;
  }
}

TEST_F(PictureQuality, MonochromeReportsZeroChroma) {
  img->chroma_format_idc = 0;
  // Ten samples off by 3 give an SSE of 90. The missing chroma must report 0, not the high value
  // of an error-free plane.
  coded_picture(I_SLICE, 10, 3);
  EXPECT_FLOAT_EQ(quality->sse_cur[0], 90.0f);
  EXPECT_EQ(quality->psnr_cur[1], 0.0f);
  EXPECT_EQ(quality->psnr_cur[2], 0.0f);
}

TEST_F(PictureQuality, OnlyTheSourceAreaIsMeasured) {
  // A padded reconstruction beyond the source area does not count.
  input->SourceWidth = 170;
  for (int y = 0; y < 144; ++y)
    rec_.luma_plane[y][175] = 200;
  // This variant stores the plain SSE in psnr_cur. Column 175 lies beyond the width of 170, so
  // luma stays 0.
  measure_picture_sse();
  EXPECT_EQ(quality->psnr_cur[0], 0.0f);
  // Column 169 is the last one inside, and the chroma sample is the last of its 88 x 72 plane, so
  // both count: 7 x 7 = 49 and 2 x 2 = 4.
  rec_.luma_plane[5][169] = 7;
  rec_.chroma_planes[1][71][87] = 2;
  measure_picture_sse();
  EXPECT_EQ(quality->psnr_cur[0], 49.0f);
  EXPECT_EQ(quality->psnr_cur[2], 4.0f);
}

TEST_F(PictureQuality, RunningMeansOverAllAndPerType) {
  coded_picture(I_SLICE, 100, 2); // SSE 400
  const float first = quality->psnr_cur[0];
  EXPECT_FLOAT_EQ(quality->psnr_first[0], first);
  EXPECT_FLOAT_EQ(quality->psnr_by_type_y[I_SLICE], first);
  coded_picture(P_SLICE, 100, 4); // SSE 1600
  const float second = quality->psnr_cur[0];
  EXPECT_FLOAT_EQ(quality->psnr_avg[0], (first + second) / 2);
  // (400 + 1600) / 2 = 1000: despite its name, sse_sum holds a mean.
  EXPECT_FLOAT_EQ(quality->sse_sum[0], 1000.0f);
  EXPECT_FLOAT_EQ(quality->psnr_by_type_y[P_SLICE], second);
  coded_picture(P_SLICE, 100, 2);
  // The third picture has SSE 400 again, so its PSNR equals first, and the P mean covers just the
  // two P pictures.
  EXPECT_FLOAT_EQ(quality->psnr_by_type_y[P_SLICE], (second + first) / 2);
  EXPECT_FLOAT_EQ(quality->psnr_by_type_y[I_SLICE], first);
  EXPECT_FLOAT_EQ(quality->psnr_first[0], first);
}

TEST_F(PictureQuality, UncountedTypeLeavesItsMeanAlone) {
  coded_picture(I_SLICE, 0, 0);
  // A bottom field turned from I into P is measured as P before any P picture was counted.
  img->slice_type = P_SLICE;
  // The total goes up but pictures_by_type does not, so the P count is still 0 and must not be
  // used as a divisor.
  ++quality->quality_frames;
  measure_picture_psnr();
  EXPECT_EQ(quality->psnr_by_type_y[P_SLICE], 0.0f);
  EXPECT_FALSE(std::isnan(quality->psnr_avg[0]));
}

// The first candidate is fixed at distortion 1000 and 100 bits, so the second wins once d2_gain
// exceeds 10 x lambda.
struct DecideCase {
  int qp, slice_type, b_frames;
  float d2_gain; // distortion saved by the second candidate for 10 more bits
  int expected;
};

TEST_F(PictureQuality, RdPictureLambdaByQpAndType) {
  // 10 bits cost 10 x lambda: QP 19 -> 27.7 (0.55), QP 20 -> 43.2 (0.68), doubled for B with B frames.
  const DecideCase cases[] = {
      {19, P_SLICE, 0, 30, 1},  {19, P_SLICE, 0, 27, 0},  {20, P_SLICE, 0, 40, 0},
      {20, P_SLICE, 0, 44, 1},  {20, B_SLICE, 1, 60, 0},  {20, B_SLICE, 0, 60, 1},
      {20, SP_SLICE, 1, 80, 0}, {20, SP_SLICE, 1, 90, 1}, {20, I_SLICE, 1, 60, 1},
  };
  for (const auto &c : cases) {
    Picture a{}, b{};
    a.distortion_y = 1000;
    a.bits = 100;
    b.distortion_y = 1000 - c.d2_gain;
    b.bits = 110;
    img->slice_type = c.slice_type;
    input->NumberBFrames = c.b_frames;
    EXPECT_EQ(decide_between_pictures(&a, &b, c.qp), c.expected) << c.qp << " " << c.d2_gain;
  }
}

// With lambda 2.0 the second and third calls compare 120 with 120, as 100 + 2 x 10 equals 98 + 2 x
// 11, so distortion decides. When that is equal too, the first stays.
TEST_F(PictureQuality, TiesKeepTheFirstUnlessDistortionIsLower) {
  EXPECT_EQ(rd_cost_prefers_second(100, 100, 10, 10, 2.0), 0);
  EXPECT_EQ(rd_cost_prefers_second(100, 98, 10, 11, 2.0), 1); // equal cost, lower distortion
  EXPECT_EQ(rd_cost_prefers_second(98, 100, 11, 10, 2.0), 0); // equal cost, higher distortion
  EXPECT_EQ(rd_cost_prefers_second(100, 99, 10, 10, 2.0), 1);
}

} // namespace
} // namespace quelvo
