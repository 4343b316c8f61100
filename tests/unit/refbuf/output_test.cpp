/*
 * Checks the bytes that reach the reconstruction file: cropping, plane order, sample size, the
 * padding of lone fields and the moment a picture is written. OutputTest shapes the buffer and
 * opens the file; a test then calls write_out_picture() directly, sends pictures through the
 * pairing store that joins undelayed fields, or stores them and flushes with dpb_output_all(). The
 * file grows with each write inside a test. A picture given to write_out_picture() stays with the
 * caller, which has to release it.
 */
#include "refbuf_fixture.h"

#include "control/errors.h"

namespace quelvo::test {
namespace {

class OutputTest : public RefbufTest {
protected:
  void shape_to(int w, int h, int fmt, int depth, int frame_mbs_only = 1) {
    BufferShape s;
    s.width = w;
    s.height = h;
    s.chroma_format = fmt;
    s.bit_depth = depth;
    s.frame_mbs_only = frame_mbs_only;
    set_up_buffer(s);
    open_recon();
  }
  // Luma sample (r, c) = r * 7 + c; Cb = 1000 + r * 5 + c; Cr = 2000 + r * 3 + c (within the bit depth).
  static void pattern(StorablePictureRecord *p, int mask) {
    // The planes start at different values and climb by different steps per row, so a swapped
    // plane or a shifted row shows up. At 8 bits the mask turns the chroma starts 1000 and 2000
    // into 232 and 208.
    for (int r = 0; r < p->luma_height; ++r)
      for (int c = 0; c < p->luma_width; ++c)
        p->luma_plane[r][c] = static_cast<imgpel>((r * 7 + c) & mask);
    if (p->chroma_planes)
      for (int r = 0; r < p->chroma_height; ++r)
        for (int c = 0; c < p->chroma_width; ++c) {
          p->chroma_planes[0][r][c] = static_cast<imgpel>((1000 + r * 5 + c) & mask);
          p->chroma_planes[1][r][c] = static_cast<imgpel>((2000 + r * 3 + c) & mask);
        }
  }
};

struct CropCase {
  const char *name;
  int width, height, fmt, depth;
  int left, right, top, bottom; // cropping offsets as coded
  int rgb;
};

class CropTest : public OutputTest, public testing::WithParamInterface<CropCase> {};

TEST_P(CropTest, PlanesAreCroppedPackedAndOrdered) {
  const CropCase &c = GetParam();
  shape_to(c.width, c.height, c.fmt, c.depth);
  input->RGBInput = c.rgb;
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  const int mask = (1 << c.depth) - 1;
  pattern(p, mask);
  p->frame_cropping_flag = c.left || c.right || c.top || c.bottom;
  p->frame_cropping_rect_left_offset = c.left;
  p->frame_cropping_rect_right_offset = c.right;
  p->frame_cropping_rect_top_offset = c.top;
  p->frame_cropping_rect_bottom_offset = c.bottom;
  write_out_picture(p, recon_fd);
  // Coded offsets count chroma samples, so luma scales them by the subsampling, indexed by chroma
  // format: gray, 4:2:0, 4:2:2, 4:4:4. In AllEdges422, left 1 and right 2 remove 2 and 4 luma
  // columns, while top 3 and bottom 1 remove the same rows from luma and chroma.
  const int sub_w[4] = {1, 2, 2, 1}, sub_h[4] = {1, 2, 1, 1};
  const int bps = c.depth > 8 ? 2 : 1;
  // Expected bytes straight from the crop rule.
  std::vector<unsigned char> expect;
  auto put_plane = [&](imgpel **plane, int w, int h, int l, int r, int t, int b) {
    for (int y = t; y < h - b; ++y)
      for (int x = l; x < w - r; ++x) {
        expect.push_back(static_cast<unsigned char>(plane[y][x] & 0xff));
        if (bps == 2)
          expect.push_back(static_cast<unsigned char>(plane[y][x] >> 8));
      }
  };
  auto luma = [&] {
    put_plane(p->luma_plane, p->luma_width, p->luma_height, c.left * sub_w[c.fmt], c.right * sub_w[c.fmt],
              c.top * sub_h[c.fmt], c.bottom * sub_h[c.fmt]);
  };
  auto chroma = [&](int k) {
    put_plane(p->chroma_planes[k], p->chroma_width, p->chroma_height, c.left, c.right, c.top, c.bottom);
  };
  if (c.fmt == 0) {
    luma();
  } else if (c.fmt == 3 && c.rgb) {
    // In 4:4:4 with RGBInput the third plane goes first, which yields R, G, B from planes held as
    // G, B, R. Other formats keep the usual order even with the flag set.
    chroma(1);
    luma();
    chroma(0);
  } else {
    luma();
    chroma(0);
    chroma(1);
  }
  EXPECT_EQ(read_recon(), expect);
  release_storable_picture(p);
}

INSTANTIATE_TEST_SUITE_P(Formats, CropTest,
                         testing::Values(CropCase{"Qcif420", 176, 144, 1, 8, 0, 0, 0, 0, 0},
                                         CropCase{"Bottom4", 176, 144, 1, 8, 0, 0, 0, 4, 0},
                                         CropCase{"AllEdges422", 48, 32, 2, 8, 1, 2, 3, 1, 0},
                                         CropCase{"TenBit444", 32, 16, 3, 10, 2, 1, 1, 2, 0},
                                         CropCase{"Rgb444", 32, 16, 3, 8, 0, 0, 0, 0, 1},
                                         CropCase{"Rgb444TwelveBit", 16, 16, 3, 12, 1, 0, 0, 1, 1},
                                         CropCase{"Gray", 32, 32, 0, 8, 1, 1, 2, 2, 0},
                                         CropCase{"Rgb420IgnoresRgbOrder", 16, 16, 1, 8, 0, 0, 0, 0, 1}),
                         [](const testing::TestParamInfo<CropCase> &i) { return std::string(i.param.name); });

// A full QCIF frame takes 176 * 144 * 3 / 2 = 38016 bytes. A bottom offset of 4 removes 8 luma
// rows and 4 rows per chroma plane, leaving 136 and 68; the second write is appended to the first.
TEST_F(OutputTest, QcifFrameSizesAndCropRows) {
  shape_to(176, 144, 1, 8);
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  write_out_picture(p, recon_fd);
  EXPECT_EQ(read_recon().size(), 38016u);
  p->frame_cropping_flag = 1;
  p->frame_cropping_rect_bottom_offset = 4;
  write_out_picture(p, recon_fd);
  EXPECT_EQ(read_recon().size(), 38016u + 176u * 136u + 2u * 88u * 68u);
  release_storable_picture(p);
}

// The CropTest cases are progressive, so their rule has no factor for interlaced streams; the
// doubling of vertical units is covered here.
TEST_F(OutputTest, InterlacedCropUnitsDoubleVertically) {
  shape_to(16, 64, 1, 8, 0);
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  p->frame_cropping_flag = 1;
  p->frame_cropping_rect_top_offset = 1;
  write_out_picture(p, recon_fd);
  // 4 luma rows (1 x SubHeightC 2 x 2) and 2 chroma rows go.
  EXPECT_EQ(read_recon().size(), 16u * 60u + 2u * 8u * 30u);
  release_storable_picture(p);
}

TEST_F(OutputTest, TenBitSamplesAreWrittenLowByteFirst) {
  shape_to(16, 16, 1, 10);
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  // The value needs more than 8 bits, so both the byte order and the content of the second byte
  // are checked.
  p->luma_plane[0][0] = 0x3a5;
  write_out_picture(p, recon_fd);
  const auto bytes = read_recon();
  ASSERT_EQ(bytes.size(), frame_bytes());
  EXPECT_EQ(bytes[0], 0xa5);
  EXPECT_EQ(bytes[1], 0x03);
  release_storable_picture(p);
}

struct LoneFieldCase {
  const char *name;
  int structure;
  int depth;
  int in_buffer; // 1: a non-reference field waiting in the buffer; 0: in the output pairing store
};

class LoneFieldTest : public OutputTest, public testing::WithParamInterface<LoneFieldCase> {};

// Rows of the missing field are filled with the mid value, 128 at 8 bits and 512 at 10 bits.
// Whether the field waits in the buffer or in the pairing store, nothing may be written before the
// flush, since a partner could still arrive.
TEST_P(LoneFieldTest, IsWrittenAsAFrameWithABlankPartner) {
  const LoneFieldCase &c = GetParam();
  shape_to(16, 32, 1, c.depth, 0);
  StorablePictureRecord *f = make_picture(c.structure, 4, 0, 77);
  if (c.structure == BOTTOM_FIELD) {
    f->frame_cropping_flag = 1;
    f->frame_cropping_rect_bottom_offset = 1;
  }
  if (c.in_buffer)
    store(f, 0);
  else
    emit_undelayed_picture(f, recon_fd);
  EXPECT_TRUE(read_recon().empty());
  dpb_output_all();
  const auto bytes = read_recon();
  const int bps = c.depth > 8 ? 2 : 1;
  const int mid = 1 << (c.depth - 1);
  // A bottom field keeps its cropping: 4 luma rows and 2 chroma rows less.
  const int rows = c.structure == BOTTOM_FIELD ? 28 : 32;
  ASSERT_EQ(bytes.size(), static_cast<size_t>((16 * rows + 2 * 8 * (rows / 2)) * bps));
  auto sample = [&](int r) { return bps == 1 ? bytes[r * 16] : bytes[r * 32] | (bytes[r * 32 + 1] << 8); };
  const int own = c.structure == TOP_FIELD ? 0 : 1;
  for (int r = 0; r < rows; ++r)
    EXPECT_EQ(sample(r), (r & 1) == own ? 77 : mid) << "row " << r;
  // Chroma rows of the blank field hold the chroma mid value.
  const size_t chroma_at = static_cast<size_t>(16 * rows * bps);
  // Chroma rows alternate like luma rows, so a lone top field leaves row 1 blank and a lone bottom
  // field row 0. At 10 bits the check covers the low byte of 512, which is 0.
  const int blank_chroma_row = 1 - own;
  EXPECT_EQ(bytes[chroma_at + static_cast<size_t>(blank_chroma_row * 8 * bps)],
            bps == 1 ? mid : (mid & 0xff));
}

INSTANTIATE_TEST_SUITE_P(Fields, LoneFieldTest,
                         testing::Values(LoneFieldCase{"TopInBuffer", TOP_FIELD, 8, 1},
                                         LoneFieldCase{"BottomInBuffer", BOTTOM_FIELD, 8, 1},
                                         LoneFieldCase{"TopInPairingStore", TOP_FIELD, 8, 0},
                                         LoneFieldCase{"BottomInPairingStore10Bit", BOTTOM_FIELD, 10, 0}),
                         [](const testing::TestParamInfo<LoneFieldCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(OutputTest, UndelayedFieldsPairIntoOneFrame) {
  shape_to(16, 32, 1, 8, 0);
  emit_undelayed_picture(make_picture(TOP_FIELD, 2, 0, 11), recon_fd);
  EXPECT_TRUE(read_recon().empty());
  emit_undelayed_picture(make_picture(BOTTOM_FIELD, 3, 0, 22), recon_fd);
  const auto bytes = read_recon();
  ASSERT_EQ(bytes.size(), frame_bytes());
  EXPECT_EQ(bytes[0], 11);
  EXPECT_EQ(bytes[16], 22);
  // The store has to be empty again after the pair was written, or the next undelayed field would
  // meet fields that are already in the file.
  EXPECT_EQ(out_pairing_store->is_used, 0);
}

// The waiting field is written as a frame of its own ahead of the stored one; left until later, it
// would follow a picture with a higher POC.
TEST_F(OutputTest, PairingStoreIsWrittenBeforeTheNextStoredFrame) {
  shape_to(16, 32, 1, 8, 0);
  emit_undelayed_picture(make_picture(TOP_FIELD, 0, 0, 11), recon_fd);
  store(make_picture(FRAME, 4, 1, 44), 0);
  dpb_output_all();
  EXPECT_EQ(recon_tags(), (std::vector<int>{11, 44}));
}

// The overflow path writes the frame at once and discards the waiting field, so tag 11 never
// reaches the file, unlike in the test above.
TEST_F(OutputTest, OverflowDropsWhatThePairingStoreHolds) {
  shape_to(16, 32, 1, 8, 0);
  emit_undelayed_picture(make_picture(TOP_FIELD, 0, 0, 11), recon_fd);
  testing::internal::CaptureStdout();
  emit_picture_dpb_overflow(make_picture(FRAME, 4, 1, 44), recon_fd);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning!!! Frame can't fit in DPB. Displayed out of sequence.\n");
  EXPECT_EQ(recon_tags(), (std::vector<int>{44}));
}

TEST_F(OutputTest, NoDescriptorWritesNothing) {
  shape_to(16, 16, 1, 8);
  close_recon_file();
  store_frame(0, 0, 0);
  dpb_output_all();
  EXPECT_TRUE(read_recon().empty());
  EXPECT_EQ(recon_fd, -1);
}

using OutputDeathTest = OutputTest;

TEST_F(OutputDeathTest, ErrorExitFlushesTheBufferToTheFile) {
  shape_to(16, 32, 1, 8, 0);
  store_frame(0, 0, 1);
  store_frame(8, 1, 1);
  store_frame(4, 2, 0);
  store(make_picture(TOP_FIELD, 12, 2, 12), 0);
  emit_undelayed_picture(make_picture(TOP_FIELD, 2, 2, 2), recon_fd);
  EXPECT_TRUE(read_recon().empty());
  // The flush runs in the child process, which inherits the open file. The parent reads the result
  // from that file, while its own buffer still holds the pictures.
  EXPECT_EXIT(exit_with_error("stopped here", 500), testing::ExitedWithCode(500 & 255), "stopped here");
  // The exiting process wrote every picture: the field waiting for its partner goes out before the
  // first stored frame, the stored pictures in POC order, the lone stored field padded.
  EXPECT_EQ(recon_tags(), (std::vector<int>{2, 0, 4, 8, 12}));
}

TEST_F(OutputDeathTest, FailedWriteEndsWith500NamingTheFile) {
  shape_to(16, 16, 1, 8);
  close_recon_file();
  // /dev/full opens normally but fails writes as if the device had no space left, which reaches
  // the error path without filling a disk. ReconFile is set to a different name to show where the
  // message takes it from.
  recon_fd = open("/dev/full", O_WRONLY);
  ASSERT_NE(recon_fd, -1);
  std::snprintf(input->ReconFile, sizeof input->ReconFile, "%s", "full.yuv");
  StorablePictureRecord *p = make_picture(FRAME, 0, 0);
  EXPECT_EXIT(write_out_picture(p, recon_fd), testing::ExitedWithCode(500 & 255),
              "Error writing reconstruction file full.yuv");
  release_storable_picture(p);
}

} // namespace
} // namespace quelvo::test

namespace quelvo::test {
namespace {

TEST_F(OutputTest, PaddingALoneReferenceFieldKeepsItsStorePoc) {
  shape_to(16, 32, 1, 8, 0);
  store(make_picture(TOP_FIELD, 6, 0, 66), 1);
  FrameStoreRecord *fs = dpb->fs[0];
  // Writing the lone top field adds a blank bottom field, so is_used goes from 1 to 3 while the
  // store stays in the buffer. The POC must remain 6, that of the coded field.
  emit_stored_frame(fs, recon_fd);
  EXPECT_EQ(fs->output_done, 1);
  EXPECT_EQ(fs->is_used, 3);
  EXPECT_EQ(fs->pic_order_cnt, 6);
  EXPECT_EQ(recon_tags(), (std::vector<int>{66}));
  // The blank partner is no reference: the field lists still see only the coded field.
  img->frame_num = 1;
  img->structure = TOP_FIELD;
  init_lists(P_SLICE, TOP_FIELD);
  // Had the blank field been marked as a reference, it would appear here as a second entry.
  ASSERT_EQ(list_size[0], 1);
  EXPECT_EQ(listX[0][0], fs->top_picture);
}

} // namespace
} // namespace quelvo::test
