/*
 * Checks what storing a picture does to its fields: an interlaced frame is split into two field
 * pictures, and a second field is joined with the first into a frame. Samples, order counts, links
 * between the pictures, motion and reference identifiers are compared with their source. Motion
 * and the list_pic_ids tables are filled before store, since the block identifiers are resolved
 * from them there. Sub-sample planes are not made by storing; build_reference_planes makes them on
 * request.
 */
#include "refbuf_fixture.h"
#include "refbuf/subsample.h"

namespace quelvo::test {
namespace {

class FieldSplitTest : public RefbufTest {
protected:
  void SetUp() override {
    BufferShape s;
    s.width = 32;
    s.height = 32;
    s.frame_mbs_only = 0;
    set_up_buffer(s);
  }
  // Neighbouring rows differ by 64 in luma and 32 in chroma, so a row taken from the wrong parity
  // shows up. Different bases keep two fields apart.
  static void number_samples(StorablePictureRecord *p, int base) {
    for (int r = 0; r < p->luma_height; ++r)
      for (int c = 0; c < p->luma_width; ++c)
        p->luma_plane[r][c] = static_cast<imgpel>(base + 64 * r + c);
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < p->chroma_height; ++r)
        for (int c = 0; c < p->chroma_width; ++c)
          p->chroma_planes[k][r][c] = static_cast<imgpel>(base + 1000 * (k + 1) + 32 * r + c);
  }
};

// The second table places a field-coded macroblock pair in the frame's block rows. A pair covers
// eight rows, the upper macroblock the first four, so field row 4, the first row of the second
// pair, lands on frame row 8.
TEST(CornerMap, PairsOfBlockCoordinatesMapToTheOuterOne) {
  const int expect[8] = {0, 0, 3, 3, 4, 4, 7, 7};
  for (int v = 0; v < 8; ++v)
    EXPECT_EQ(corner_of(v), expect[v]);
  const int rows[8] = {0, 1, 2, 3, 8, 9, 10, 11};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(pair_layout_row(i), rows[i]);
}

// Two macroblock pairs side by side, both frame-coded. Field block (2, 2), for example, takes
// frame block (6, 3): horizontal vector 603, vertical -6 without halving, reference (6 + 3) % 2 =
// 1, so identifier 51 in the top field and 61 in the bottom field.
TEST_F(FieldSplitTest, StoredFrameIsSplitIntoItsFields) {
  StorablePictureRecord *f = make_picture(FRAME, 6, 0);
  f->top_field_order_cnt = 6;
  f->bottom_field_order_cnt = 7;
  number_samples(f, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      f->block_ref_idx[0][y][x] = static_cast<int8_t>((y + x) % 2);
      f->block_mv[0][y][x][0] = static_cast<short>(100 * y + x);
      f->block_mv[0][y][x][1] = static_cast<short>(-y);
    }
  f->block_ref_idx[0][6][0] = -1;
  for (int i = 0; i < 2; ++i) {
    f->list_pic_ids[0][0][i] = 40 + i; // own
    f->list_pic_ids[2][0][i] = 50 + i; // top
    f->list_pic_ids[3][0][i] = 60 + i; // bottom
  }
  store(f, 1);
  FrameStoreRecord *fs = dpb->fs[0];
  StorablePictureRecord *t = fs->top_picture, *b = fs->bottom_picture;
  ASSERT_NE(t, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(t->structure, TOP_FIELD);
  EXPECT_EQ(b->structure, BOTTOM_FIELD);
  for (int r = 0; r < 16; ++r) {
    EXPECT_EQ(t->luma_plane[r][5], f->luma_plane[2 * r][5]);
    EXPECT_EQ(b->luma_plane[r][5], f->luma_plane[2 * r + 1][5]);
  }
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(t->chroma_planes[1][r][3], f->chroma_planes[1][2 * r][3]);
    EXPECT_EQ(b->chroma_planes[0][r][3], f->chroma_planes[0][2 * r + 1][3]);
  }
  EXPECT_EQ(t->pic_order_cnt, 6);
  EXPECT_EQ(b->pic_order_cnt, 7);
  EXPECT_EQ(b->top_field_order_cnt, 6);
  EXPECT_EQ(t->bottom_field_order_cnt, 7);
  EXPECT_TRUE(t->ref_flag && b->ref_flag && t->from_frame_flag && b->from_frame_flag);
  EXPECT_EQ(f->top_field_pic, t);
  EXPECT_EQ(f->bottom_field_pic, b);
  EXPECT_EQ(t->bottom_field_pic, b);
  EXPECT_EQ(b->top_field_pic, t);
  EXPECT_EQ(t->owner_frame_pic, f);
  // Sub-sample planes wait until a field first enters a reference list; then they come from its own rows.
  EXPECT_EQ(t->imgY_sub, nullptr);
  EXPECT_EQ(b->imgY_sub, nullptr);
  build_reference_planes(t);
  build_reference_planes(b);
  ASSERT_NE(t->imgY_sub, nullptr);
  ASSERT_NE(b->imgY_sub, nullptr);
  // Plane [0][0] holds the samples themselves, shifted by the padding on each side.
  EXPECT_EQ(t->imgY_sub[0][0][IMG_PAD_SIZE + 2][IMG_PAD_SIZE + 3], t->luma_plane[2][3]);
  EXPECT_EQ(b->imgY_sub[0][0][IMG_PAD_SIZE + 2][IMG_PAD_SIZE + 3], b->luma_plane[2][3]);
  // Frame macroblocks: field block (i, x) takes frame block (2 c(i), c(x)); row 2 reads frame row 6.
  const int fy[4] = {0, 0, 6, 6}, fx[8] = {0, 0, 3, 3, 4, 4, 7, 7};
  for (int i = 0; i < 4; ++i)
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(t->block_mv[0][i][x][0], 100 * fy[i] + fx[x]);
      EXPECT_EQ(b->block_mv[0][i][x][1], -fy[i]);
      const int ref = f->block_ref_idx[0][fy[i]][fx[x]];
      EXPECT_EQ(t->block_ref_idx[0][i][x], ref);
      if (ref >= 0) {
        EXPECT_EQ(t->block_ref_frame_ids[0][i][x], 50 + ref);
        EXPECT_EQ(b->block_ref_frame_ids[0][i][x], 60 + ref);
      }
      EXPECT_EQ(t->field_motion_map[i][x], 0);
    }
  // The frame's own blocks use table 0 and no corner mapping: block (1, 2) has reference 1 and so
  // identifier 41.
  EXPECT_EQ(f->block_ref_frame_ids[0][1][2], 40 + f->block_ref_idx[0][1][2]);
  EXPECT_EQ(f->block_ref_frame_ids[0][6][0], -1);
}

TEST_F(RefbufTest, ProgressiveFramesHaveNoFields) {
  StorablePictureRecord *f = make_picture(FRAME, 0, 0);
  // Starts at 1 so that the zeros checked below prove that storing writes the map.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      f->field_motion_map[y][x] = 1;
  store(f, 1);
  EXPECT_EQ(dpb->fs[0]->top_picture, nullptr);
  EXPECT_EQ(f->top_field_pic, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(f->field_motion_map[y][x], 0);
}

TEST_F(FieldSplitTest, MbaffFieldPairsSplitInThePairLayout) {
  StorablePictureRecord *f = make_picture(FRAME, 0, 0);
  f->mbaff_flag = 1;
  // Left pair field-coded, right pair frame-coded.
  f->mb_field[0] = f->mb_field[1] = 1;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      f->block_ref_idx[0][y][x] = 0;
      f->block_mv[0][y][x][0] = static_cast<short>(10 * y + x);
    }
  f->list_pic_ids[0][2][0] = 21; // own table, upper field macroblock list 0
  f->list_pic_ids[0][4][0] = 41; // lower
  f->list_pic_ids[1][2][0] = 22; // frame table
  store(f, 1);
  StorablePictureRecord *t = dpb->fs[0]->top_picture, *b = dpb->fs[0]->bottom_picture;
  // In a field-coded pair the upper macroblock already holds the top field and the lower one the
  // bottom field, so rows are copied without corner mapping: row 3 of the bottom field comes from
  // frame row 7, vector 71. Column 5 lies in the frame-coded pair.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t->block_mv[0][i][1][0], 10 * i + 1);
    EXPECT_EQ(b->block_mv[0][i][1][0], 10 * (i + 4) + 1);
    EXPECT_EQ(t->field_motion_map[i][1], 1);
    EXPECT_EQ(t->field_motion_map[i][5], 0);
    EXPECT_EQ(t->block_ref_frame_ids[0][i][1], 21);
    EXPECT_EQ(b->block_ref_frame_ids[0][i][1], 41);
  }
  EXPECT_EQ(f->field_motion_map[5][2], 1);
  EXPECT_EQ(f->field_motion_map[5][4], 0);
  // A field macroblock keeps two identifiers in the frame: index 2 has the one from its own table,
  // index 0 the one from the frame table.
  EXPECT_EQ(f->block_ref_frame_ids[2][1][0], 21);
  EXPECT_EQ(f->block_ref_frame_ids[0][1][0], 22);
}

TEST_F(FieldSplitTest, JoinedFieldsMakeAFrameInThePairLayout) {
  StorablePictureRecord *t = make_picture(TOP_FIELD, 4, 2);
  StorablePictureRecord *b = make_picture(BOTTOM_FIELD, 3, 2);
  number_samples(t, 0);
  number_samples(b, 5);
  for (int i = 0; i < 4; ++i)
    for (int x = 0; x < 8; ++x) {
      t->block_ref_idx[0][i][x] = 1;
      b->block_ref_idx[0][i][x] = 0;
      t->block_mv[0][i][x][1] = static_cast<short>(i);
      b->block_mv[0][i][x][1] = static_cast<short>(-i);
    }
  // Own identifiers per field list entry (2 x POC + parity) and the frame table.
  const int64_t own_t[4] = {8, 9, 4, 5}, own_b[4] = {9, 8, 5, 4};
  for (int i = 0; i < 4; ++i) {
    t->list_pic_ids[0][0][i] = own_t[i];
    b->list_pic_ids[0][0][i] = own_b[i];
    t->list_pic_ids[1][0][i] = 100 + i;
    b->list_pic_ids[1][0][i] = 200 + i;
  }
  // Four field entries in list 0 give the two frame entries checked below; list 1 has none.
  list_size[0] = 4;
  list_size[1] = 0;
  store(t, 1);
  store(b, 1);
  StorablePictureRecord *f = dpb->fs[0]->frame_picture;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->luma_height, 32);
  for (int r = 0; r < 16; ++r) {
    EXPECT_EQ(f->luma_plane[2 * r][7], t->luma_plane[r][7]);
    EXPECT_EQ(f->luma_plane[2 * r + 1][7], b->luma_plane[r][7]);
  }
  EXPECT_EQ(f->chroma_planes[1][5][2], b->chroma_planes[1][2][2]);
  // The joined frame takes the smaller of the field POCs 4 and 3, and the top field's
  // frame_order_cnt is updated to it as well.
  EXPECT_EQ(f->pic_order_cnt, 3);
  EXPECT_EQ(f->frame_order_cnt, 3);
  EXPECT_EQ(t->frame_order_cnt, 3);
  EXPECT_EQ(f->imgY_sub, nullptr); // made when the frame first enters a reference list
  build_reference_planes(f);
  ASSERT_NE(f->imgY_sub, nullptr);
  EXPECT_EQ(f->imgY_sub[0][0][IMG_PAD_SIZE + 5][IMG_PAD_SIZE + 7], f->luma_plane[5][7]);
  // Frame identifiers of list entries i: the smaller of the fields' entries 2i, parity bit cleared.
  EXPECT_EQ(f->list_pic_ids[0][0][0], 8);
  EXPECT_EQ(f->list_pic_ids[0][0][1], 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f->block_mv[0][i][3][1], i);
    EXPECT_EQ(f->block_mv[0][i + 4][3][1], -i);
    EXPECT_EQ(f->field_motion_map[i][3], 1);
    // Frame blocks look up the frame table of the field they came from: 100 + 1 for the top, 200 +
    // 0 for the bottom. In the own tables both references name the same field, 9, through
    // different indices.
    EXPECT_EQ(f->block_ref_frame_ids[0][i][3], 101);
    EXPECT_EQ(f->block_ref_frame_ids[0][i + 4][3], 200);
    EXPECT_EQ(t->block_ref_frame_ids[0][i][3], 9);
    EXPECT_EQ(b->block_ref_frame_ids[0][i][3], 9);
  }
}

// No second field arrives, so identifiers and the field motion map must already be complete after
// the first store. Blocks without a reference get -1.
TEST_F(FieldSplitTest, LoneFieldGetsItsIdentifiersAndFieldMotion) {
  StorablePictureRecord *t = make_picture(TOP_FIELD, 0, 0);
  t->block_ref_idx[1][2][3] = 1;
  t->list_pic_ids[0][1][1] = 77;
  store(t, 1);
  EXPECT_EQ(t->block_ref_frame_ids[1][2][3], 77);
  EXPECT_EQ(t->block_ref_frame_ids[1][0][0], -1);
  EXPECT_EQ(t->field_motion_map[3][7], 1);
}

} // namespace
} // namespace quelvo::test
