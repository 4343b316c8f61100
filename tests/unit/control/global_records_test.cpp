/*
 * Exercises the setup and release of the picture coding state: the level table row, the sizes
 * init_img derives, the buffers that options switch on, and small routines fed from the same
 * globals. The tests write a configuration into input and the active parameter sets through
 * RecordsSetup, run the setup, then read results back from img and other globals. The whole
 * process shares that state, so a reset comes before a setup, and buffers have to be released
 * before the next reset, which overwrites the pointers held in img. Tests that call init_img
 * directly also do their own releasing.
 */
#include "control/global_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/memalloc.h"
#include "decision/sim_decoders.h"
#include "motion/skip_direct.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "records_fixture.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

using testing_support::RecordsSetup;

// Resets the shared state before a test and afterwards releases only what init_all has set up. A
// flag goes up once its init call has returned, so a test that pairs setup and release by itself
// leaves both flags down and nothing is released twice.
class GlobalRecords : public ::testing::Test {
protected:
  void SetUp() override { setup_.reset(); }
  void TearDown() override {
    if (img_ready_)
      release_img_buffers();
    if (globals_ready_)
      release_global_buffers();
  }
  // init_img's buffers are released partly by release_global_buffers, so the two go together.
  void init_all() {
    init_img();
    img_ready_ = true;
    init_global_buffers();
    globals_ready_ = true;
  }
  RecordsSetup setup_;
  bool img_ready_ = false;
  bool globals_ready_ = false;
};

// Level index ------------------------------------------------------------------------------------

struct LevelRow {
  // The first three fields are the arguments of level_index_of in call order; row is the expected
  // result.
  int level_idc, profile_idc, set3, row;
};

// Level 11 needs more than level_idc: with profile 66 and set3 on it shares row 1 with level 9,
// while profile 77 with set3 off gives row 2. For profiles 100, 44 and 244 set3 does not pull it
// down to row 1. Level 42 splits by profile too, into row 13 for 77 and row 14 for 100 and 44.
TEST(LevelIndex, RowsOfTheLevelTables) {
  const LevelRow rows[] = {
      {10, 66, 0, 0},  {9, 100, 0, 1},   {11, 66, 1, 1},  {11, 77, 0, 2},  {11, 100, 1, 2}, {11, 100, 0, 2},
      {11, 44, 1, 2},  {11, 244, 1, 2},  {12, 66, 0, 3},  {13, 66, 0, 4},  {20, 66, 0, 5},  {21, 66, 0, 6},
      {22, 66, 0, 7},  {30, 66, 0, 8},   {31, 66, 0, 9},  {32, 66, 0, 10}, {40, 66, 0, 11}, {41, 66, 0, 12},
      {42, 77, 0, 13}, {42, 100, 0, 14}, {42, 44, 0, 14}, {50, 66, 0, 15}, {51, 66, 0, 16},
  };
  for (const LevelRow &r : rows) {
    EXPECT_EQ(level_index_of(r.level_idc, r.profile_idc, r.set3), r.row)
        << "level_idc " << r.level_idc << " profile " << r.profile_idc << " set3 " << r.set3;
  }
}

// The values lie below, between and above the known levels, and all give row 16, which is also the
// row of level 51. Comparing the whole of stderr means the warning must appear exactly once per
// call.
TEST(LevelIndex, UnknownLevelWarnsAndTakesLevel51) {
  for (int level : {0, 14, 52, 60}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(level_index_of(level, 100, 0), 16);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: unknown LevelIDC, using maximum level 5.1 \n");
  }
}

// reset makes setup_.sps the active set, so changing it here is enough for set_level_index to see
// it. The flag stays on for the second call; only the profile changes, and that alone moves level
// 11 from row 1 to row 2.
TEST_F(GlobalRecords, SetLevelIndexReadsTheActiveSequenceParameterSet) {
  setup_.sps.level_idc = 11;
  setup_.sps.profile_idc = 66;
  setup_.sps.constrained_set3_flag = 1;
  set_level_index();
  EXPECT_EQ(img->level_index, 1);
  setup_.sps.profile_idc = 100;
  set_level_index();
  EXPECT_EQ(img->level_index, 2);
}

// init_img sizes ---------------------------------------------------------------------------------

struct SizeRow {
  const char *name;
  // Inputs for one configuration. The pads are written to img rather than input, and init_img adds
  // them to the source size.
  int width, height, yuv, depth_y, depth_c, pad_right, pad_bottom;
  // expected
  int luma_width, chroma_width, chroma_height, mbs_wide, mbs_high, mb_w_c, mb_h_c, blk8x8, chroma_dc,
      pel_size, max_mb_bits, qp_offset_y, qp_offset_c, dquant_max, bitdepth_c;
};

// Worked values behind the table: max_mb_bits is 128 plus the bits of all samples in a macroblock,
// so 8-bit 4:2:0 gives 128 + 256 * 8 + 2 * 64 * 8 = 3200. A QP offset is 6 per bit above 8, so
// 10-bit gives 12, and dquant_max grows by half the luma offset, 25 + 6 = 31. The cropping row
// pads 180x136 to 192x144, which is 12 by 9 macroblocks. The deeper of luma and chroma sets
// pel_size, except in 4:0:0, where chroma depth is ignored.
TEST_F(GlobalRecords, InitImgDerivedSizesPerChromaFormatAndBitDepth) {
  const SizeRow rows[] = {
      {"qcif 4:2:0 8-bit", 176, 144, 1, 8, 8, 0, 0, 176, 88, 72, 11, 9, 8, 8, 2, 4, 8, 3200, 0, 0, 25, 8},
      {"qcif 4:0:0 8-bit", 176, 144, 0,  8, 8, 0, 0, 176, 0, 0, 11, 9, 0, 0, 0, 0, 8,
       128 + 256 * 8,      0,   0,   25, 0},
      {"4:0:0 ignores a deep chroma setting",
       176,
       144,
       0,
       8,
       12,
       0,
       0,
       176,
       0,
       0,
       11,
       9,
       0,
       0,
       0,
       0,
       8,
       2176,
       0,
       0,
       25,
       0},
      {"qcif 4:2:2 8-bit", 176, 144, 2, 8, 8, 0, 0, 176, 88, 144, 11, 9, 8, 16, 4, 8, 8, 4224, 0, 0, 25, 8},
      {"qcif 4:4:4 10-bit",
       176,
       144,
       3,
       10,
       10,
       0,
       0,
       176,
       176,
       144,
       11,
       9,
       16,
       16,
       8,
       16,
       16,
       7808,
       12,
       12,
       31,
       10},
      {"4:2:0 8-bit luma 10-bit chroma",
       176,
       144,
       1,
       8,
       10,
       0,
       0,
       176,
       88,
       72,
       11,
       9,
       8,
       8,
       2,
       4,
       16,
       3456,
       0,
       12,
       25,
       10},
      {"cropping pads", 180, 136, 1, 8, 8, 12, 8, 192, 96, 72, 12, 9, 8, 8, 2, 4, 8, 3200, 0, 0, 25, 8},
  };
  for (const SizeRow &r : rows) {
    SCOPED_TRACE(r.name);
    // Every row starts from a clean state, since settings and pads of the previous row would
    // otherwise carry over. The previous row's buffers are already released at this point, so
    // overwriting img loses nothing.
    setup_.reset();
    input->SourceWidth = r.width;
    input->SourceHeight = r.height;
    input->YUVFormat = r.yuv;
    input->BitDepthLuma = r.depth_y;
    input->BitDepthChroma = r.depth_c;
    img->crop_pad_right = r.pad_right;
    img->crop_pad_bottom = r.pad_bottom;
    init_img();
    EXPECT_EQ(img->luma_width, r.luma_width);
    EXPECT_EQ(img->luma_height, r.height + r.pad_bottom);
    EXPECT_EQ(img->chroma_width, r.chroma_width);
    EXPECT_EQ(img->chroma_height, r.chroma_height);
    EXPECT_EQ(img->chroma_height_frame, r.chroma_height);
    EXPECT_EQ(img->PicWidthInMbs, r.mbs_wide);
    EXPECT_EQ(img->FrameHeightInMbs, r.mbs_high);
    EXPECT_EQ(img->FrameSizeInMbs, r.mbs_wide * r.mbs_high);
    EXPECT_EQ(img->PicSizeInMbs, r.mbs_wide * r.mbs_high);
    EXPECT_EQ(img->luma_sample_count, r.luma_width * (r.height + r.pad_bottom));
    EXPECT_EQ(img->luma_width_padded, r.luma_width + 40);
    EXPECT_EQ(img->MbWidthC, r.mb_w_c);
    EXPECT_EQ(img->MbHeightC, r.mb_h_c);
    EXPECT_EQ(img->plane_mb_size[1][0], r.mb_w_c);
    EXPECT_EQ(img->plane_mb_size[2][1], r.mb_h_c);
    EXPECT_EQ(img->num_chroma_blk8x8, r.blk8x8);
    EXPECT_EQ(img->num_chroma_dc, r.chroma_dc);
    EXPECT_EQ(img->pel_size_on_disk, r.pel_size);
    EXPECT_EQ(img->max_mb_bits, r.max_mb_bits);
    EXPECT_EQ(img->QpBdOffsetY, r.qp_offset_y);
    EXPECT_EQ(img->QpBdOffsetC, r.qp_offset_c);
    EXPECT_EQ(img->dquant_max, r.dquant_max);
    // The negative range reaches one step further than the positive one: with dquant_max 25 this
    // is 26.
    EXPECT_EQ(img->dquant_min_abs, r.dquant_max + 1);
    EXPECT_EQ(img->BitDepthC, r.bitdepth_c);
    EXPECT_EQ(img->max_pel_value[0], (1 << r.depth_y) - 1);
    // Half of the sample range, 128 for 8-bit luma and 512 for 10-bit.
    EXPECT_EQ(img->dc_pred_value[0], 1 << (r.depth_y - 1));
    // With 4:0:0 BitDepthC is 0 and the chroma maximum has to be 0 as well, hence the separate
    // case.
    EXPECT_EQ(img->max_pel_value[1], r.bitdepth_c ? (1 << r.bitdepth_c) - 1 : 0);
    EXPECT_EQ(img->bitdepth_lambda_shift, 2 * (r.depth_y - 8));
    release_img_buffers();
    init_global_buffers(); // the global buffers of every shape set up and released again
    release_global_buffers();
  }
}

// Uses 10-bit luma so that the tables with negative indices have a range to show: QpBdOffsetY
// becomes 12 and sample differences run from -1023 to 1023.
TEST_F(GlobalRecords, InitImgTablesAndMaps) {
  input->BitDepthLuma = 10;
  init_all();
  // Squares addressed by the signed difference, over the whole sample range.
  EXPECT_EQ(img->quad[0], 0);
  EXPECT_EQ(img->quad[-1023], 1023 * 1023);
  EXPECT_EQ(img->quad[1023], 1023 * 1023);
  EXPECT_EQ(img->quad[-5], 25);
  // Lambda tables cover QP -QpBdOffsetY .. 51 for every kind.
  for (int kind = 0; kind < kLambdaKinds; ++kind) {
    // Touches both ends and the middle of each QP range. The writes matter more than the values: a
    // table that is too short or wrongly offset would be written out of bounds.
    for (int qp : {-12, 0, 51}) {
      img->lambda_mode[kind][qp] = qp;
      img->lambda_motion[kind][qp][2] = qp;
      img->lambda_motion_fp[kind][qp][2] = qp;
    }
  }
  // The rows lie back to back: QP 51 of one kind is followed directly by QP -12 of the next, which
  // makes 12 + 52 = 64 entries per row.
  EXPECT_EQ(&img->lambda_mode[1][-12] - &img->lambda_mode[0][51], 1);
  // Intra mode maps are 4x4-block sized and start at -1.
  EXPECT_EQ(img->intra4x4_mode_map[143 / 4][175 / 4], -1);
  EXPECT_EQ(img->intra8x8_mode_map[0][0], -1);
  // Macroblock positions.
  EXPECT_EQ(mb_pos_table[12][0], 1);
  EXPECT_EQ(mb_pos_table[12][1], 1);
  // Number 99 is one past the last macroblock of the 11 by 9 picture, so the table has to hold an
  // extra entry that points to the start of row 9.
  EXPECT_EQ(mb_pos_table[99][0], 0);
  EXPECT_EQ(mb_pos_table[99][1], 9);
  EXPECT_EQ(img->cur_pred, img->mb_pred[0]);
  EXPECT_EQ(img->cur_residual, img->mb_residual[0]);
  EXPECT_EQ(img->num_picture_passes, 1);
  // 176 samples plus 40 of padding is 216; the other two are the same width less 4 and less 8.
  EXPECT_EQ(pad_luma_width, 216);
  EXPECT_EQ(pad_luma_width_m4, 212);
  EXPECT_EQ(pad_luma_width_m8, 208);
}

// Fills the table with 7 first, because freshly set up memory could be zero already and would hide
// a clear that skips entries. The second dimension is 4 luma rows plus num_chroma_blk8x8, here 4 +
// 2 = 6.
TEST_F(GlobalRecords, NonzeroCountsAreClearedForThePicture) {
  init_all();
  for (int mb = 0; mb < img->FrameSizeInMbs; ++mb)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4 + img->num_chroma_blk8x8; ++y)
        img->total_coeff_table[mb][x][y] = 7;
  clear_nonzero_coeff_counts();
  for (int mb = 0; mb < img->FrameSizeInMbs; ++mb)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4 + img->num_chroma_blk8x8; ++y)
        ASSERT_EQ(img->total_coeff_table[mb][x][y], 0);
}

TEST_F(GlobalRecords, MotionVectorArraysHoldEveryReferencePicture) {
  setup_.sps.frame_mbs_only_flag = 0; // field references double the count
  setup_.sps.num_ref_frames = 2;
  input->BiPredMotionEstimation = 1;
  init_all();
  // Two reference frames count as four pictures once fields can be referenced, so index 3 below is
  // the last valid reference.
  EXPECT_EQ(img->max_ref_pictures, 4);
  for (short ******mv : {img->mv_predictors, img->searched_mvs, img->bipred_mvs_a, img->bipred_mvs_b}) {
    ASSERT_NE(mv, nullptr);
    EXPECT_EQ(mv[3][3][1][3][8][1], 0);
    mv[3][3][1][3][8][1] = -4;
  }
  // Index 64 is the 65th entry, so a list has room for one more than the 64 coefficients of an 8x8
  // block.
  EXPECT_EQ(img->cofAC[4 + img->num_chroma_blk8x8 - 1][3][1][64], 0);
  EXPECT_EQ(img->cofDC[2][1][64], 0);
}

// Every optional buffer, set up and released (the sanitizer build checks for leaks).
struct OptionRow {
  const char *name;
  // Runs after reset and before init_img, so it only has to state how the row differs from the
  // default configuration.
  void (*apply)(RecordsSetup &);
};

// Each row goes through reset, apply, setup, a few probes and release. The probes write to the
// last element of a buffer where possible, so that one which is too small is touched beyond its
// end.
TEST_F(GlobalRecords, OptionalBuffersAreSetUpAndReleased) {
  const OptionRow rows[] = {
      {"interlaced", [](RecordsSetup &s) { input->PicInterlace = 1, s.sps.frame_mbs_only_flag = 0; }},
      {"interlaced 4:0:0",
       [](RecordsSetup &s) { input->PicInterlace = 1, input->YUVFormat = 0, s.sps.frame_mbs_only_flag = 0; }},
      {"separate colour planes",
       [](RecordsSetup &s) {
         input->YUVFormat = 3, input->SeparateColourPlane = 1, s.sps.frame_mbs_only_flag = 0;
       }},
      {"SP pictures", [](RecordsSetup &) { input->SPPicturePeriodicity = 2; }},
      {"weighted prediction", [](RecordsSetup &) { input->WeightedPrediction = 1; }},
      {"B pictures", [](RecordsSetup &) { input->NumberBFrames = 1; }},
      {"simulated decoders", [](RecordsSetup &) { input->RDOptimization = 3, input->NumberOfDecoders = 2; }},
      {"restricted references", [](RecordsSetup &) { input->RestrictRefFrames = 1; }},
      {"redundant pictures", [](RecordsSetup &) { input->UseRedundantPicture = 1; }},
      {"adaptive rounding", [](RecordsSetup &) { input->AdaptiveRounding = 1; }},
      {"adaptive rounding 4:0:0", [](RecordsSetup &) { input->AdaptiveRounding = 1, input->YUVFormat = 0; }},
      {"context-adaptive lambda", [](RecordsSetup &) { input->CtxAdptLagrangeMult = 1; }},
      {"constrained intra", [](RecordsSetup &) { input->UseConstrainedIntraPred = 1; }},
      {"RD picture decision", [](RecordsSetup &) { input->RDPictureDecision = 1; }},
      {"chroma MC buffer", [](RecordsSetup &) { input->ChromaMCBuffer = 1; }},
  };
  for (const OptionRow &r : rows) {
    SCOPED_TRACE(r.name);
    setup_.reset();
    r.apply(setup_);
    init_img();
    init_global_buffers();
    const int h = img->luma_height, w = img->luma_width;
    if (input->PicInterlace) {
      ASSERT_NE(field_pic, nullptr);
      ASSERT_NE(field_combine_luma, nullptr);
      field_combine_luma[h - 1][w - 1] = 1;
      ASSERT_NE(source_luma_bot, nullptr);
      // Field views share the frame's rows: the bottom field starts at frame row 1, and row 1 of
      // the top field is frame row 2.
      EXPECT_EQ(source_luma_bot[0], source_luma[1]);
      if (img->chroma_format_idc) {
        EXPECT_EQ(imgUV_org_top[1][1], source_chroma[1][2]);
      }
    }
    if (input->SeparateColourPlane) {
      ASSERT_NE(img->mb_data_QZ[2], nullptr);
      // Macroblock data is kept per plane in this mode, so the common array stays null. Each plane
      // is then coded like luma alone, which is why the processed chroma format is 0.
      EXPECT_EQ(img->mb_data, nullptr);
      EXPECT_EQ(img->proc_chroma_format, 0);
      EXPECT_EQ(source_luma_top[1], source_planes_QZ[0][2]);
    } else {
      ASSERT_NE(img->mb_data, nullptr);
    }
    if (input->RDOptimization == 3) {
      ASSERT_NE(sim_decoders, nullptr);
      // Decoder 1 is the last of the two configured. Index max_ref_pictures is one past the
      // ordinary references, so each decoder needs that extra picture.
      sim_decoders->decref[1][img->max_ref_pictures][h - 1][w - 1] = 1;
      sim_decoders->dec_mb_flags[img->FrameHeightInMbs - 1][img->PicWidthInMbs - 1] = 1;
    }
    if (input->NumberBFrames) {
      ASSERT_NE(direct_block_refs, nullptr);
      direct_block_refs[1][h / 4 - 1][w / 4 - 1] = -1;
      direct_block_dir[h / 4 - 1][w / 4 - 1] = -1;
    }
    if (input->RDPictureDecision) {
      EXPECT_EQ(img->num_picture_passes, 3);
    }
    // The 4:0:0 row sets AdaptiveRounding too but has no chroma, so the chroma array may only be
    // touched when the format has any.
    if (input->AdaptiveRounding && img->chroma_format_idc)
      img->round_adj8x8_cr[1][2][7][7] = 1;
    ASSERT_NE(frame_pic, nullptr);
    EXPECT_EQ(frame_pic[img->num_picture_passes - 1]->slice_count, 0);
    release_img_buffers();
    release_global_buffers();
    // Release has to leave null pointers behind, not only free the memory.
    EXPECT_EQ(frame_pic, nullptr);
    EXPECT_EQ(img->quad, nullptr);
    EXPECT_EQ(source_luma_top, nullptr);
  }
}

// Setup writes the doubled offsets back into input, 3 to 6 and -2 to -4, while the disable flag
// passes through unchanged.
TEST_F(GlobalRecords, LoopFilterOffsetsAreDoubledOrCleared) {
  input->LoopFilterParametersFlag = 1;
  input->LoopFilterDisable = 1;
  input->LoopFilterAlphaC0Offset = 3;
  input->LoopFilterBetaOffset = -2;
  init_all();
  EXPECT_EQ(input->LoopFilterDisable, 1);
  EXPECT_EQ(input->LoopFilterAlphaC0Offset, 6);
  EXPECT_EQ(input->LoopFilterBetaOffset, -4);
}

// The same settings as in the test above, minus LoopFilterParametersFlag; the disable value is
// cleared together with the offsets.
TEST_F(GlobalRecords, LoopFilterParametersClearedWithoutTheFlag) {
  input->LoopFilterDisable = 1;
  input->LoopFilterAlphaC0Offset = 3;
  input->LoopFilterBetaOffset = -2;
  init_all();
  EXPECT_EQ(input->LoopFilterDisable, 0);
  EXPECT_EQ(input->LoopFilterAlphaC0Offset, 0);
  EXPECT_EQ(input->LoopFilterBetaOffset, 0);
}

TEST(GlobalRecordsDeathTest, PictureTooLargeForTheArraysIsRefused) {
  RecordsSetup setup;
  // Each product is too large for a 32-bit int, although every single side fits. 65536 * 65536 is
  // 2^32, which would wrap to 0 in 32 bits and pass for a tiny picture.
  const int sizes[][2] = {{2147483600, 16}, {65536, 65536}, {16, 2147483647}};
  for (const auto &s : sizes) {
    EXPECT_EXIT(
        {
          setup.reset();
          input->SourceWidth = s[0];
          input->SourceHeight = s[1];
          init_img();
        },
        ::testing::ExitedWithCode(100), "Could not allocate memory: init_img: picture size");
  }
}

// Small routines ---------------------------------------------------------------------------------

TEST(RdCostNotLower, ComparesTheTwoCostsWithTiesNotLower) {
  // The fields follow the argument order of rd_cost_not_lower, where r2 comes before r1. The
  // expected result is 1 when d1 + lambda * r1 >= d2 + lambda * r2.
  struct Row {
    float d1, d2;
    int r2, r1;
    double lambda;
    int expected;
  };
  const Row rows[] = {
      {10, 10, 5, 5, 1.0, 1},                        // equal costs
      {10, 20, 0, 0, 1.0, 0},                        // first distortion lower
      {20, 10, 0, 0, 1.0, 1},                        // second distortion lower
      {0, 0, 5, 10, 1.0, 1},                         // rate of the first candidate is the fourth argument
      {0, 0, 10, 5, 1.0, 0},  {0, 5, 0, 10, 0.4, 0}, // 0 + 4 < 5 + 0
      {0, 5, 0, 10, 0.5, 1},                         // 0 + 5 >= 5 + 0
  };
  for (const Row &r : rows)
    EXPECT_EQ(rd_cost_not_lower(r.d1, r.d2, r.r2, r.r1, r.lambda), r.expected);
}

// A mask is always (1 << shift) - 1: shift 3 goes with mask 7 and shift 2 with mask 3. A halved
// chroma direction has shift 3 and pad 10, a full one shift 2 and pad 20; format 0 takes the full
// values. Only chroma_format_idc is read, so no buffers are set up.
TEST_F(GlobalRecords, ChromaMotionVectorPrecisionByFormat) {
  struct Row {
    int format, pad_x, pad_y, mask_x, mask_y, shift_x, shift_y;
  };
  const Row rows[] = {
      {1, 10, 10, 7, 7, 3, 3}, {2, 10, 20, 7, 3, 3, 2}, {3, 20, 20, 3, 3, 2, 2}, {0, 20, 20, 3, 3, 2, 2}};
  for (const Row &r : rows) {
    img->chroma_format_idc = r.format;
    set_chroma_mv_precision();
    EXPECT_EQ(chroma_pad_x, r.pad_x);
    EXPECT_EQ(chroma_pad_y, r.pad_y);
    EXPECT_EQ(chroma_mv_mask_x, r.mask_x);
    EXPECT_EQ(chroma_mv_mask_y, r.mask_y);
    EXPECT_EQ(chroma_mv_shift_x, r.shift_x);
    EXPECT_EQ(chroma_mv_shift_y, r.shift_y);
    EXPECT_EQ(chroma_mv_shift_x_m2, r.shift_x - 2);
    EXPECT_EQ(chroma_mv_shift_y_m2, r.shift_y - 2);
  }
}

TEST_F(GlobalRecords, FieldsInterleaveIntoTheFramePlanes) {
  setup_.sps.frame_mbs_only_flag = 0;
  input->PicInterlace = 1;
  input->SourceWidth = 32;
  input->SourceHeight = 32;
  init_all();
  const int w = img->luma_width, h = img->luma_height, cw = img->chroma_width, ch = img->chroma_height;
  // Index 0 is the top field and index 1 the bottom one. The 1000 added for the bottom field keeps
  // its samples apart from the top field's, so a row taken from the wrong field cannot match.
  imgpel **luma[2];
  imgpel ***chroma[2];
  for (int f = 0; f < 2; ++f) {
    get_mem2Dpel(&luma[f], h / 2, w);
    get_mem3Dpel(&chroma[f], 2, ch / 2, cw);
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w; ++x)
        luma[f][y][x] = static_cast<imgpel>(1000 * f + 10 * y + x);
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < ch / 2; ++y)
        for (int x = 0; x < cw; ++x)
          chroma[f][k][y][x] = static_cast<imgpel>(5000 + 1000 * f + 100 * k + 10 * y + x);
  }
  StorablePictureRecord top{}, bottom{};
  top.luma_plane = luma[0];
  top.chroma_planes = chroma[0];
  bottom.luma_plane = luma[1];
  bottom.chroma_planes = chroma[1];
  enc_field_picture[0] = &top;
  enc_field_picture[1] = &bottom;
  interleave_fields_into_frame();
  // The two records are locals of this test, so the global pointers are cleared before they go out
  // of scope.
  enc_field_picture[0] = enc_field_picture[1] = nullptr;
  // Even frame rows come from the top field and odd ones from the bottom: frame row 5 is row 2 of
  // field 1.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(field_combine_luma[y][x], luma[y % 2][y / 2][x]) << y << "," << x;
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x)
        ASSERT_EQ(field_combine_chroma[k][y][x], chroma[y % 2][k][y / 2][x]);
  for (int f = 0; f < 2; ++f) {
    free_mem2Dpel(luma[f]);
    free_mem3Dpel(chroma[f], 2);
  }
}

TEST(CallocIntRows, ZeroedRowsOfTheGivenShape) {
  int **t = calloc_int_rows(5, 3);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(t[i][j], 0);
  t[4][2] = 9;
  // The row count has to match the one given at allocation.
  free_int_rows(t, 5);
}

} // namespace
} // namespace quelvo
