/*
 * Checks the picture-level steps of the encoder: sending slice partitions as NAL units, choosing
 * between frame and field coding, deciding on an IDR picture, and interleaving the rows of field
 * macroblock pairs. The fixture replaces the output hook nalu_output_fn, so each unit the emitter
 * produces lands in the file-scope list emitted instead of a stream. The emission tests first
 * build a picture whose slices, partitions and bitstreams point into the fixture's own vectors,
 * then run the emitter and read the list. The other tests set fields of the shared img and input,
 * or of local pictures, and check the result directly.
 */
#include "picture/image.h"

#include <gtest/gtest.h>

#include <vector>

#include "../bitstream/test_support.h"
#include "bitstream/annexb.h"
#include "bitstream/nalu.h"
#include "configfile.h"
#include "control/encoder.h"
#include "control/memalloc.h"
#include "control/report.h"
#include "macroblock/macroblock.h"
#include "picture/slice.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

struct EmittedUnit {
  int start_code, type, ref_idc, len;
};
std::vector<EmittedUnit> emitted;

// Returns the size in bits with the start code included, because the emitter adds it to the
// statistics: 4 bytes behind a 4-byte start code count as 64 bits.
int capture_nalu(NalUnitRecord *unit) {
  emitted.push_back({unit->startcodeprefix_len, unit->nal_unit_type, unit->nal_reference_idc, unit->len});
  return 8 * (unit->len + unit->startcodeprefix_len);
}

class PictureRoad : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    img->BitDepthY = img->BitDepthC = 8;
    img->FrameSizeInMbs = img->PicSizeInMbs = 4;
    // The list is at file scope and outlives each test, so units of an earlier test would
    // otherwise be counted here.
    emitted.clear();
    saved_output_ = nalu_output_fn;
    nalu_output_fn = capture_nalu;
    gop_start_number = 0;
  }
  void TearDown() override {
    nalu_output_fn = saved_output_;
    // img outlives the fixture, so it must not keep pointers into the fixture's picture and
    // slices.
    img->currentPicture = nullptr;
    img->currentSlice = nullptr;
  }
  // A picture of slices starting at the given addresses, each with max_part partitions of 3 bytes.
  void make_picture(const std::vector<int> &firsts, int max_part) {
    pic_ = Picture{};
    // The three vectors get their full size before any address is taken. Growing one later would
    // leave partArr, bitstream and the slice pointers dangling.
    slices_.assign(firsts.size(), SliceRecord{});
    parts_.assign(firsts.size() * 3, DataPartitionRecord{});
    streams_.assign(firsts.size() * 3, BitstreamRecord{});
    for (size_t s = 0; s < firsts.size(); ++s) {
      slices_[s].first_mb_addr = firsts[s];
      slices_[s].max_part_nr = max_part;
      // Three partitions are reserved per slice whatever max_part is, so slice 1 starts at
      // parts_[3].
      slices_[s].partArr = &parts_[3 * s];
      for (int p = 0; p < 3; ++p) {
        BitstreamRecord &bs = streams_[3 * s + p];
        // All bitstreams share bytes_, as the tests check lengths and headers but not payload
        // contents. The position set afterwards marks its first three bytes as written.
        init_bitstream(&bs, bytes_, sizeof bytes_);
        bs.byte_pos = 3;
        bs.has_data = 1;
        parts_[3 * s + p].bitstream = &bs;
      }
      pic_.slices[s] = &slices_[s];
    }
    pic_.slice_count = static_cast<int>(firsts.size());
  }
  Picture pic_{};
  std::vector<SliceRecord> slices_;
  std::vector<DataPartitionRecord> parts_;
  std::vector<BitstreamRecord> streams_;
  uint8_t bytes_[16] = {1, 2, 3};
  NaluOutputFn saved_output_ = nullptr;
};

TEST_F(PictureRoad, StartCodesAndTypesOfPartitions) {
  input->PartitionMode = 1;
  img->nal_reference_idc = 1;
  make_picture({0, 2}, 3);
  statistics->bits_total = 0;
  emit_picture_nalus(&pic_);
  ASSERT_EQ(emitted.size(), 6u);
  // Only the first unit of the picture carries the four-byte start code; the second slice does not
  // get one of its own.
  const int start[6] = {4, 3, 3, 3, 3, 3};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(emitted[i].start_code, start[i]) << i;
    // The type depends on the partition's place in its slice: 2, 3, 4 for the first slice, then 2,
    // 3, 4 again.
    EXPECT_EQ(emitted[i].type, 2 + i % 3) << i;
    EXPECT_EQ(emitted[i].ref_idc, 2);
    EXPECT_EQ(emitted[i].len, 4); // the header byte and three payload bytes
  }
  // Six units of 4 bytes make 24, the start codes 4 + 15 = 19, so 43 bytes or 344 bits.
  EXPECT_EQ(statistics->bits_total, 8 * (4 * 6 + 4 + 5 * 3));
  // A partition without data is not sent.
  emitted.clear();
  // Stream 1 is the second partition of slice 0, so one of the six units drops out.
  streams_[1].has_data = 0;
  emit_picture_nalus(&pic_);
  EXPECT_EQ(emitted.size(), 5u);
}

TEST_F(PictureRoad, IdrAndNonReferenceSlices) {
  input->PartitionMode = 0;
  make_picture({0, 3}, 1);
  pic_.idr_flag = 1;
  emit_picture_nalus(&pic_);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].type, NALU_TYPE_IDR);
  EXPECT_EQ(emitted[0].ref_idc, 3);
  EXPECT_EQ(emitted[1].start_code, 3);
  emitted.clear();
  pic_.idr_flag = 0;
  img->nal_reference_idc = 0;
  emit_picture_nalus(&pic_);
  EXPECT_EQ(emitted[0].type, NALU_TYPE_SLICE);
  EXPECT_EQ(emitted[0].ref_idc, 0);
}

TEST_F(PictureRoad, UnalignedPartitionIsAnInternalError) {
  make_picture({0}, 1);
  // Five free bits mean a partly filled byte, which cannot be sent as whole payload bytes. The
  // exit happens in a child process, so the test run itself goes on.
  streams_[0].bits_to_go = 5;
  EXPECT_EXIT(emit_picture_nalus(&pic_), testing::ExitedWithCode(255), "bits_to_go == 8");
}

TEST_F(PictureRoad, FrameOrFieldTiesGoToTheFields) {
  Picture top{}, frame{}, bottom{};
  img->current_qp = 24;
  img->bitdepth_lambda_shift = 0;
  // lambda = 0.68 x 2^4 = 10.88: frame D 1000 + 10.88 x 100 against fields 1000 + 10.88 x (40 + 60).
  frame.distortion_y = 1000;
  frame.bits = 100;
  // Luma and chroma distortion are split here to show that both count: 600 + 400 equals the
  // frame's 1000.
  top.distortion_y = 600;
  top.distortion_u = 400;
  top.bits = 40;
  bottom.bits = 60;
  EXPECT_EQ(choose_frame_or_field(&top, &frame, &bottom), 1);
  // One more bit costs 10.88, so the fields reach 2098.88 against 2088 and the frame wins.
  bottom.bits = 61;
  EXPECT_EQ(choose_frame_or_field(&top, &frame, &bottom), 0);
  // 11 more bits of the fields are paid for by 120 less distortion (11 x 10.88 = 119.7).
  top.distortion_y = 480;
  // The fields now cost 880 + 10.88 x 111 = 2087.68, just under the frame's 2088.
  top.bits = 51;
  bottom.bits = 60;
  EXPECT_EQ(choose_frame_or_field(&top, &frame, &bottom), 1);
}

// One row of inputs for the IDR decision, with the flag expected from it in the last field.
struct IdrCase {
  int idr_period, adaptive, anchor, last_idr, last_intra, gop_start, anchor_count, type, structure, expected;
};

TEST_F(PictureRoad, IdrRule) {
  const IdrCase cases[] = {
      {0, 0, 0, 0, 0, 0, 0, I_SLICE, FRAME, 1},        // first picture
      {0, 0, 5, 0, 0, 0, 5, I_SLICE, FRAME, 0},        // no period: only the first
      {4, 0, 8, 4, 0, 0, 8, I_SLICE, FRAME, 1},        // period hit
      {4, 0, 8, 4, 0, 0, 8, P_SLICE, FRAME, 0},        // not intra
      {4, 0, 9, 4, 0, 0, 9, I_SLICE, FRAME, 0},        // off the period
      {4, 1, 9, 4, 5, 0, 9, I_SLICE, FRAME, 1},        // counted from the last intra picture
      {4, 2, 8, 4, 0, 0, 8, I_SLICE, FRAME, 0},        // adaptive 2: only the first
      {4, 0, 8, 4, 0, 7, 7, P_SLICE, FRAME, 1},        // start of an IDR GOP
      {0, 0, 0, 0, 0, 0, 0, I_SLICE, BOTTOM_FIELD, 0}, // never the bottom field
  };
  // Each row sets every input again, so no row depends on the one before. In the sixth row 9 - 5
  // hits the period of 4, while 9 - 4 from the last IDR picture would miss it.
  for (const auto &c : cases) {
    input->IDRPeriod = c.idr_period;
    input->AdaptiveIDRPeriod = c.adaptive;
    img->anchor_frame_no = c.anchor;
    img->last_idr_number = c.last_idr;
    img->last_intra_number = c.last_intra;
    gop_start_number = c.gop_start;
    img->anchor_count = c.anchor_count;
    img->slice_type = c.type;
    img->structure = c.structure;
    EXPECT_EQ(picture_idr_flag(), c.expected) << c.idr_period << " " << c.anchor;
  }
}

TEST_F(PictureRoad, FieldPairsAreInterleavedAfterFiltering) {
  // Two pairs side by side: a field pair (MBs 0, 1) and a frame pair (MBs 2, 3), 4:2:0.
  StorablePictureRecord p{};
  get_mem2Dpel(&p.luma_plane, 32, 32);
  get_mem3Dpel(&p.chroma_planes, 2, 16, 16);
  std::vector<MacroblockRecord> mbs(4);
  mbs[0].mb_field_decoding_flag = mbs[1].mb_field_decoding_flag = 1;
  // img only borrows the records of this local vector, so the pointer is cleared before the test
  // ends.
  img->mb_data = mbs.data();
  img->PicWidthInMbs = 2;
  img->FrameSizeInMbs = 4;
  img->chroma_format_idc = 1;
  img->MbWidthC = img->MbHeightC = 8;
  // Each sample holds its own row number, so a value read after the call tells which row it came
  // from.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      p.luma_plane[y][x] = static_cast<imgpel>(y);
  for (int uv = 0; uv < 2; ++uv)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        p.chroma_planes[uv][y][x] = static_cast<imgpel>(100 * uv + y);
  enc_cur_picture = &p;
  interleave_field_mb_pairs();
  for (int k = 0; k < 16; ++k) {
    // Columns 0 to 15 belong to the field pair. With k = 5, row 10 must hold 5 and row 11 must
    // hold 21.
    EXPECT_EQ(p.luma_plane[2 * k][3], k);           // top field row k
    EXPECT_EQ(p.luma_plane[2 * k + 1][15], 16 + k); // bottom field row k
    EXPECT_EQ(p.luma_plane[2 * k][20], 2 * k);      // the frame pair stays
  }
  for (int k = 0; k < 8; ++k) {
    // The offset of 100 tells the second chroma plane from the first. Columns 0 to 7 are the field
    // pair and column 9 lies in the frame pair.
    EXPECT_EQ(p.chroma_planes[1][2 * k][2], 100 + k);
    EXPECT_EQ(p.chroma_planes[0][2 * k + 1][7], 8 + k);
    EXPECT_EQ(p.chroma_planes[0][2 * k + 1][9], 2 * k + 1);
  }
  // The global pointer refers to a local picture, so it must be reset before that picture goes
  // away.
  enc_cur_picture = nullptr;
  img->mb_data = nullptr;
  free_mem2Dpel(p.luma_plane);
  free_mem3Dpel(p.chroma_planes, 2);
}

} // namespace
} // namespace quelvo
