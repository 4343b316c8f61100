/*
 * Checks how motion from the co-located picture, entry 0 of list 1, is gathered into a record for
 * direct prediction, and how temporal scale factors are derived for the list 0 entries. A test
 * writes reference indices and vectors into pictures, stores them when split or joined fields are
 * needed, fills listX and then the record, and reads the results back. The lists, the structure
 * and order counts in img, and the direct mode flag are inputs of the fill, so they are set before
 * it. Pictures that never enter the buffer are released by the test.
 */
#include "refbuf/colocated.h"
#include "refbuf_fixture.h"

namespace quelvo::test {
namespace {

// Corner of the 8x8 block that direct 8x8 inference reads for 4x4 block coordinate v.
int corner(int v) { return 4 * (v / 4) + (v % 4 < 2 ? 0 : 3); }

class ColocatedTest : public RefbufTest {
protected:
  ColocatedMotionRecord *rec = nullptr;
  void TearDown() override {
    // Released here and not in the tests, so a failed ASSERT after the allocation does not leak
    // the record.
    release_colocated(rec);
    RefbufTest::TearDown();
  }
  void set_lists(std::vector<StorablePictureRecord *> l0, std::vector<StorablePictureRecord *> l1) {
    // Clears the sizes of the MBAFF lists 2 to 5 as well, so build_mbaff_field_lists must run
    // after this call. Pointers beyond the new sizes stay in listX.
    for (int l = 0; l < kNumLists; ++l)
      list_size[l] = 0;
    for (size_t i = 0; i < l0.size(); ++i)
      listX[0][i] = l0[i];
    for (size_t i = 0; i < l1.size(); ++i)
      listX[1][i] = l1[i];
    list_size[0] = static_cast<int>(l0.size());
    list_size[1] = static_cast<int>(l1.size());
  }
  static void set_motion(StorablePictureRecord *p, int y, int x, int ref0, int mvx, int mvy) {
    p->block_ref_idx[0][y][x] = static_cast<int8_t>(ref0);
    p->block_mv[0][y][x][0] = static_cast<short>(mvx);
    p->block_mv[0][y][x][1] = static_cast<short>(mvy);
  }
};

struct InferenceCase {
  const char *name;
  int inference;
};

class CornerMapTest : public ColocatedTest, public testing::WithParamInterface<InferenceCase> {};

// Each block gets a distinct vector and identifier, so the result tells which block was read.
// Block (y 1, x 2) reads corner (0, 3) with inference on: vector (30, 0), identifier 103. With
// inference off it reads itself: (20, 1) and 110.
TEST_P(CornerMapTest, BlocksTakeTheMotionOfTheirCorner) {
  BufferShape s;
  s.width = 32;
  s.height = 32;
  set_up_buffer(s);
  sps.direct_8x8_inference_flag = GetParam().inference;
  img->structure = FRAME;
  img->direct_spatial_mv_pred_flag = 1;
  StorablePictureRecord *h = make_picture(FRAME, 4, 0);
  h->ref_flag = 1;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      set_motion(h, y, x, 0, 10 * x, y);
      h->block_ref_frame_ids[0][y][x] = 100 + 8 * y + x;
    }
  set_lists({h}, {h});
  rec = alloc_colocated(32, 32, 0);
  fill_colocated_motion(rec, listX);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int sy = GetParam().inference ? corner(y) : y, sx = GetParam().inference ? corner(x) : x;
      EXPECT_EQ(rec->frame_set.mv[0][y][x][0], 10 * sx) << y << "," << x;
      EXPECT_EQ(rec->frame_set.mv[0][y][x][1], sy) << y << "," << x;
      EXPECT_EQ(rec->frame_set.ref_pic_id[0][y][x], 100 + 8 * sy + sx);
      // Still blocks: vector components within [-1, 1] with reference 0.
      EXPECT_EQ(rec->frame_set.moving_block_map[y][x], (10 * sx <= 1 && sy <= 1) ? 0 : 1);
    }
  release_storable_picture(h);
}

INSTANTIATE_TEST_SUITE_P(Inference, CornerMapTest,
                         testing::Values(InferenceCase{"On", 1}, InferenceCase{"Off", 0}),
                         [](const testing::TestParamInfo<InferenceCase> &i) {
                           return std::string(i.param.name);
                         });

struct MovingCase {
  int ref0, mv0x, mv0y, ref1, mv1x, mv1y, long_term;
  int moving;
};

class MovingBlockTest : public testing::TestWithParam<MovingCase> {};

TEST_P(MovingBlockTest, StillShortTermBlocksAreNotMoving) {
  const MovingCase c = GetParam();
  const short mv0[2] = {static_cast<short>(c.mv0x), static_cast<short>(c.mv0y)};
  const short mv1[2] = {static_cast<short>(c.mv1x), static_cast<short>(c.mv1y)};
  EXPECT_EQ(colocated_block_moving(c.ref0, mv0, c.ref1, mv1, c.long_term), c.moving);
}

// List 1 decides only when the list 0 reference is negative: in {-1, 9, 9, 0, 0, 0} the vector (9,
// 9) is ignored and the block is still. A reference index of 1, a component of 2 or -2, no
// reference in either list, or a long-term picture makes the block moving.
INSTANTIATE_TEST_SUITE_P(
    Rule, MovingBlockTest,
    testing::Values(MovingCase{0, 1, -1, -1, 0, 0, 0, 0}, MovingCase{0, 2, 0, -1, 0, 0, 0, 1},
                    MovingCase{0, 0, -2, -1, 0, 0, 0, 1}, MovingCase{0, 1, -1, -1, 0, 0, 1, 1},
                    MovingCase{1, 0, 0, -1, 0, 0, 0, 1}, MovingCase{-1, 9, 9, 0, 0, 0, 0, 0},
                    MovingCase{-1, 0, 0, 0, -1, 2, 0, 1}, MovingCase{-1, 0, 0, 1, 0, 0, 0, 1},
                    MovingCase{-1, 0, 0, -1, 0, 0, 0, 1}, MovingCase{0, 0, 0, 0, 0, 0, 1, 1}));

struct ScaleCase {
  const char *name;
  int cur_poc;
  std::vector<int> list0_pocs;
  int list1_poc;
  int long_term_entry; // index of a long-term list 0 entry, -1 none
  std::vector<int> factors;
};

class ScaleFactorTest : public ColocatedTest, public testing::WithParamInterface<ScaleCase> {};

// A direct_spatial_mv_pred_flag of 0 selects temporal direct mode, which needs the factors. They
// are read from direct_scale_factor[0], one per list 0 entry and in list order.
TEST_P(ScaleFactorTest, DistScaleFactorPerListZeroReference) {
  const ScaleCase &c = GetParam();
  img->structure = FRAME;
  img->direct_spatial_mv_pred_flag = 0;
  img->CurrPicOrderCnt = img->FrameOrderCnt = c.cur_poc;
  std::vector<StorablePictureRecord *> l0;
  for (int poc : c.list0_pocs)
    l0.push_back(make_picture(FRAME, poc, 0));
  if (c.long_term_entry >= 0)
    l0[c.long_term_entry]->long_term_flag = 1;
  StorablePictureRecord *h = make_picture(FRAME, c.list1_poc, 0);
  set_lists(l0, {h});
  rec = alloc_colocated(16, 16, 0);
  fill_colocated_motion(rec, listX);
  std::vector<int> got(img->direct_scale_factor[0], img->direct_scale_factor[0] + l0.size());
  EXPECT_EQ(got, c.factors);
  for (auto *p : l0)
    release_storable_picture(p);
  release_storable_picture(h);
}

// tb is the current POC minus the list 0 POC, td the list 1 POC minus the list 0 POC; 9999 marks
// an entry that is not scaled. In LongTerm the second entry has tb 1 and td 3: tx = 16385 / 3 =
// 5461, (5461 + 32) >> 6 = 85.
INSTANTIATE_TEST_SUITE_P(
    Factors, ScaleFactorTest,
    testing::Values(
        // tb 2, td 4: tx = 16386 / 4 = 4096, (2 x 4096 + 32) >> 6 = 128.
        ScaleCase{"Midway", 2, {0}, 4, -1, {128}},
        // A list 0 reference with the POC of list 1 entry 0 (td 0) is not scaled; tb 6, td 4 gives 384.
        ScaleCase{"TdZero", 6, {4, 0}, 4, -1, {9999, 384}},
        // tb -2: (-8192 + 32) >> 6 = -128 (the shift rounds down).
        ScaleCase{"Backward", 2, {4}, 8, -1, {-128}},
        // tb clips to 127 and -128; the factor to 1023 and -1024.
        ScaleCase{"ClipHigh", 300, {0}, 1, -1, {1023}}, ScaleCase{"ClipLow", -300, {0}, 1, -1, {-1024}},
        // td clips to 127: tx = (16384 + 63) / 127 = 129, (129 + 32) >> 6 = 2.
        ScaleCase{"TdClip", 1, {0}, 200, -1, {2}},
        // A long-term list 0 reference takes the co-located vector unscaled.
        ScaleCase{"LongTerm", 2, {0, 1}, 4, 0, {9999, 85}}),
    [](const testing::TestParamInfo<ScaleCase> &i) { return std::string(i.param.name); });

class ColocatedFieldTest : public ColocatedTest {
protected:
  void SetUp() override {
    BufferShape s;
    s.width = 16;
    s.height = 32;
    s.frame_mbs_only = 0;
    set_up_buffer(s);
  }
};

// Storing the frame splits it into fields, so motion and identifier tables are filled first. The
// vertical component -3 becomes -1, rounded towards zero where a shift would give -2; the
// horizontal 4 is unchanged. List 1 holds the bottom field, yet the current top field gets top
// identifiers.
TEST_F(ColocatedFieldTest, FieldPictureHalvesFrameMotionOfTheSameParityField) {
  StorablePictureRecord *f = make_picture(FRAME, 0, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x)
      set_motion(f, y, x, 0, 4, -3);
  f->list_pic_ids[2][0][0] = 20; // top table
  f->list_pic_ids[3][0][0] = 31; // bottom table
  store(f, 1);
  FrameStoreRecord *fs = dpb->fs[0];
  ASSERT_NE(fs->bottom_picture, nullptr);
  img->structure = TOP_FIELD;
  img->CurrPicOrderCnt = img->FrameOrderCnt = 4;
  img->direct_spatial_mv_pred_flag = 0;
  set_lists({fs->top_picture}, {fs->bottom_picture});
  rec = alloc_colocated(16, 32, 0);
  fill_colocated_motion(rec, listX);
  EXPECT_EQ(rec->frame_set.mv[0][0][0][1], -1);
  EXPECT_EQ(rec->frame_set.mv[0][0][0][0], 4);
  // The same-parity field of the frame supplies the identifiers: the top table.
  EXPECT_EQ(rec->frame_set.ref_pic_id[0][3][2], 20);
}

// Storing the second field joins the pair into the frame used as co-located picture. With field
// POCs 0 and 1, a current POC of -2 is 2 and 3 away, so the top field's 3 doubles to 6; POC 8 is 8
// and 7 away, so the bottom field's 5 gives 10.
TEST_F(ColocatedFieldTest, FramePictureDoublesFieldMotionOfTheCloserField) {
  StorablePictureRecord *t = make_picture(TOP_FIELD, 0, 0);
  StorablePictureRecord *b = make_picture(BOTTOM_FIELD, 1, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      set_motion(t, y, x, 0, 1, 3);
      set_motion(b, y, x, 0, 2, 5);
    }
  store(t, 1);
  store(b, 1);
  StorablePictureRecord *h = dpb->fs[0]->frame_picture;
  ASSERT_NE(h, nullptr);
  img->structure = FRAME;
  img->direct_spatial_mv_pred_flag = 0;
  rec = alloc_colocated(16, 32, 0);
  struct Closer {
    int cur_poc;
    int mvy; // doubled vertical vector of the closer field
  };
  // POC 0 is nearer the top field; POC 8 the bottom field; equal distance goes to the bottom field.
  for (Closer c : {Closer{-2, 6}, Closer{8, 10}}) {
    img->CurrPicOrderCnt = img->FrameOrderCnt = c.cur_poc;
    set_lists({h}, {h});
    fill_colocated_motion(rec, listX);
    EXPECT_EQ(rec->frame_set.mv[0][0][0][1], c.mvy);
    EXPECT_EQ(rec->frame_set.mv[0][7][3][1], c.mvy);
  }
  // Sets the frame's field order counts to 0 and 2, so that the current POC 1 lies at distance 1
  // from both.
  h->top_field_order_cnt = 0;
  h->bottom_field_order_cnt = 2;
  img->CurrPicOrderCnt = img->FrameOrderCnt = 1;
  fill_colocated_motion(rec, listX);
  EXPECT_EQ(rec->frame_set.mv[0][0][0][1], 10);
}

// Zero vectors with reference 0 would count as still, so the moving result can come only from the
// long-term mark. Clearing the flag and filling the same record again turns the block still.
TEST_F(ColocatedFieldTest, LongTermColocatedPictureMovesEveryBlock) {
  StorablePictureRecord *f = make_picture(FRAME, 0, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x)
      set_motion(f, y, x, 0, 0, 0);
  img->long_term_reference_flag = 1;
  store(f, 1, 1);
  img->structure = FRAME;
  img->direct_spatial_mv_pred_flag = 1;
  set_lists({f}, {f});
  rec = alloc_colocated(16, 32, 0);
  fill_colocated_motion(rec, listX);
  EXPECT_EQ(rec->is_long_term, 1);
  EXPECT_EQ(rec->frame_set.moving_block_map[0][0], 1);
  f->long_term_flag = 0;
  fill_colocated_motion(rec, listX);
  EXPECT_EQ(rec->frame_set.moving_block_map[0][0], 0);
}

// The single macroblock pair is field-coded: frame block rows 0 to 3 belong to the top field and
// rows 4 to 7 to the bottom field. The field lists are built from lists 0 and 1, hence after
// set_lists and before the fill.
TEST_F(ColocatedFieldTest, MbaffFieldSetsComeFromTheFieldsOfTheColocatedFrame) {
  StorablePictureRecord *f = make_picture(FRAME, 0, 0);
  f->mbaff_flag = 1;
  f->mb_field[0] = 1;
  f->mb_field[1] = 1;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x)
      set_motion(f, y, x, 0, y, 4 * y + 1);
  store(f, 1);
  img->structure = FRAME;
  img->MbaffFrameFlag = 1;
  img->direct_spatial_mv_pred_flag = 0;
  img->CurrPicOrderCnt = img->FrameOrderCnt = 2;
  set_lists({f}, {f});
  build_mbaff_field_lists();
  rec = alloc_colocated(16, 32, 1);
  fill_colocated_motion(rec, listX);
  // Field block row 1: the top set from the upper macroblock (frame row 1 -> corner row 0), the bottom
  // set from the lower one (frame row 4 + 0); field motion: vertical vectors unscaled.
  EXPECT_EQ(rec->top_set.mv[0][1][1][0], 0);
  EXPECT_EQ(rec->bottom_set.mv[0][1][1][0], 4);
  // Row 2 maps to corner row 3 of the lower macroblock, which is frame row 7.
  EXPECT_EQ(rec->bottom_set.mv[0][2][1][1], 4 * 7 + 1);
  img->MbaffFrameFlag = 0;
}

} // namespace
} // namespace quelvo::test

namespace quelvo::test {
namespace {

TEST_F(ColocatedTest, SeparateColourPlanesReadTheMotionOfTheCurrentPlane) {
  BufferShape s;
  s.chroma_format = 3;
  set_up_buffer(s);
  // Set before make_picture, because the pictures made from here on must carry motion for each
  // colour plane.
  input->SeparateColourPlane = 1;
  img->structure = FRAME;
  img->direct_spatial_mv_pred_flag = 1;
  StorablePictureRecord *h = make_picture(FRAME, 0, 0);
  ASSERT_TRUE(h->has_plane_motion);
  // Plane 2 copies the motion of a picture coded for that plane.
  StorablePictureRecord *plane2 = make_picture(FRAME, 0, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      set_motion(plane2, y, x, 0, 5, -7);
  plane2->block_ref_frame_ids[0][0][0] = 123;
  copy_plane_motion_QZ(2, h, plane2);
  EXPECT_EQ(h->plane_motion[2].block_mv[0][3][3][1], -7);
  EXPECT_EQ(h->plane_motion[2].block_ref_frame_ids[0][0][0], 123);
  set_lists({h}, {h});
  rec = alloc_colocated(16, 16, 0);
  img->colour_plane_id = 2;
  fill_colocated_motion_QZ(rec, listX);
  EXPECT_EQ(rec->frame_set.mv[0][1][1][0], 5);
  // Identifier 123 was written at block (0, 0) only; block (1, 1) shows it because it takes the
  // motion of its corner.
  EXPECT_EQ(rec->frame_set.ref_pic_id[0][1][1], 123);
  EXPECT_EQ(rec->frame_set.moving_block_map[1][1], 1);
  img->colour_plane_id = 0;
  fill_colocated_motion_QZ(rec, listX);
  EXPECT_EQ(rec->frame_set.mv[0][1][1][0], 0);
  EXPECT_EQ(rec->frame_set.ref_idx[0][1][1], 0); // planes allocate zeroed motion
  release_storable_picture(h);
  release_storable_picture(plane2);
}

} // namespace
} // namespace quelvo::test
