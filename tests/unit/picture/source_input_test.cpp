/*
 * Checks which source frame is picked for a picture and how its samples get from a raw planar file
 * into the luma and chroma planes. The fixture resets shared globals, writes a synthetic file
 * whose bytes follow from their offsets and opens it in p_in, so a wrong seek or plane order shows
 * up as a wrong sample. A reading test sets the format, writes the file and allocates the planes
 * before it calls ReadOneFrame. The index, unpacking and padding tests need no file and call their
 * functions directly.
 */
#include "picture/source_input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../bitstream/test_support.h"
#include "configfile.h"
#include "control/config_checks.h"
#include "control/encoder.h"
#include "control/memalloc.h"
#include "picture/gop.h"

namespace quelvo {
namespace {

// Byte at file offset o of the synthetic source: every offset gets a value that identifies it.
uint8_t byte_at(size_t o) { return static_cast<uint8_t>((o * 7 + o / 251) & 0xFF); }

class SourceInput : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    gop_start_number = 0;
    gop_start_frame_offset = 0;
    path_ = std::string(::testing::TempDir()) + "quelvo_source_" + std::to_string(getpid()) + ".yuv";
  }
  // Closing is skipped when no file was opened, and p_in goes back to -1 so that a later test
  // cannot close or read a stale descriptor.
  void TearDown() override {
    if (p_in >= 0)
      ::close(p_in);
    p_in = -1;
    std::remove(path_.c_str());
    free_planes();
  }
  // The ASSERT macros return from this helper alone, so a failed open marks the test as failed but
  // its body still runs on.
  void write_file(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
      data[i] = byte_at(i);
    FILE *f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, size, f);
    std::fclose(f);
    p_in = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(p_in, 0);
  }
  // The allocators take rows before columns. A chroma width of 0 leaves source_chroma unallocated,
  // which is how the monochrome and luma-only tests run.
  void alloc_planes(int w, int h, int cw, int ch) {
    get_mem2Dpel(&source_luma, h, w);
    if (cw > 0)
      get_mem3Dpel(&source_chroma, 2, ch, cw);
  }
  void free_planes() {
    if (source_luma)
      free_mem2Dpel(source_luma);
    if (source_chroma)
      free_mem3Dpel(source_chroma, 2);
    source_luma = nullptr;
    source_chroma = nullptr;
  }
  // The format lives in both input and img, and the two must agree. Any depth above 8 bits takes
  // 16 bits per sample on disk.
  void set_format(int yuv, int bit_depth) {
    input->YUVFormat = yuv;
    img->chroma_format_idc = yuv;
    img->BitDepthY = img->BitDepthC = bit_depth;
    img->pel_size_on_disk = bit_depth > 8 ? 16 : 8;
  }
  std::string path_;
};

struct FrameIndexCase {
  int anchor_count, gop_start, intra_delay, frame_skip, b_index, last_frame_number, frames, expected;
};

TEST_F(SourceInput, FrameIndexOfAnchorsAndBPictures) {
  const FrameIndexCase cases[] = {
      // IntraDelay 2: the first three anchors of a GOP read frames 2, 1, 0, then 3, 4.
      {0, 0, 2, 0, 0, 0, 100, 2},
      {1, 0, 2, 0, 0, 0, 100, 1},
      {2, 0, 2, 0, 0, 0, 100, 0},
      {3, 0, 2, 0, 0, 0, 100, 3},
      {4, 0, 2, 0, 0, 0, 100, 4},
      // FrameSkip 1: anchors at 0, 2, 4; the B picture after anchor 1 reads frame 1.
      {2, 0, 0, 1, 0, 0, 100, 4},
      {1, 0, 0, 1, 1, 0, 100, 1},
      {2, 0, 0, 1, 1, 0, 100, 3},
      // The last anchor of the run takes LastFrameNumber.
      {5, 0, 0, 0, 0, 17, 6, 17},
      {5, 0, 0, 0, 0, 17, 7, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "anchor " << c.anchor_count << " b " << c.b_index);
    img->anchor_count = c.anchor_count;
    img->anchor_frame_no = c.anchor_count;
    gop_start_number = c.gop_start;
    input->IntraDelay = c.intra_delay;
    input->FrameSkip = c.frame_skip;
    // A nonzero b_index marks a B picture and also turns B coding on for that row.
    input->NumberBFrames = c.b_index ? 1 : 0;
    input->LastFrameNumber = c.last_frame_number;
    input->FramesToBeEncoded = c.frames;
    img->b_picture_index = c.b_index;
    // Distance in source frames between neighbouring pictures when one B lies between two anchors:
    // FrameSkip 1 gives 1.0, so the B before anchor 2 reads 2 + 1 = 3.
    img->b_spacing = (c.frame_skip + 1) / 2.0;
    EXPECT_EQ(compute_input_frame_index(), c.expected);
    EXPECT_EQ(input_frame_no, c.expected);
  }
}

TEST_F(SourceInput, IdrGopRestartsTheOffset) {
  // IDRPeriod 3 with FrameSkip 1: at anchor 3 the GOP restarts; the skip total enters the offset.
  input->IDRPeriod = 3;
  input->EnableIDRGOP = 1;
  input->FrameSkip = 1;
  input->FramesToBeEncoded = 100;
  img->anchor_count = img->anchor_frame_no = 3;
  img->last_idr_number = 0;
  EXPECT_EQ(compute_input_frame_index(), 5);
  EXPECT_EQ(gop_start_number, 3);
  EXPECT_EQ(gop_start_frame_offset, 5);
  EXPECT_EQ(img->idr_gop_skip_total, 1);
  // The next anchor counts from the restart stored by the first call: 5 + (4 - 3) * 2 = 7. The two
  // calls must stay in this order.
  img->anchor_count = img->anchor_frame_no = 4;
  EXPECT_EQ(compute_input_frame_index(), 7);
}

TEST_F(SourceInput, ReadsTheFrameAtItsOffset) {
  // 176 x 144 4:2:0 8-bit: F = 38016; header 100 and StartFrame 2 put frame 3 at byte 190180.
  set_format(1, 8);
  input->InputHeaderLength = 100;
  input->StartFrame = 2;
  // Six frames are just enough: StartFrame 2 plus frame 3 is index 5, the last one in the file.
  write_file(100 + 6 * 38016);
  alloc_planes(176, 144, 88, 72);
  ReadOneFrame(3, 100, 176, 144, 88, 72);
  EXPECT_EQ(source_luma[0][0], byte_at(190180));
  EXPECT_EQ(source_luma[143][175], byte_at(190180 + 176 * 144 - 1));
  EXPECT_EQ(source_chroma[0][0][0], byte_at(190180 + 176 * 144));
  EXPECT_EQ(source_chroma[1][71][87], byte_at(190180 + 38016 - 1));
}

TEST_F(SourceInput, MonochromeReadsOnlyLuma) {
  set_format(0, 8);
  write_file(3 * 16 * 16);
  alloc_planes(16, 16, 0, 0);
  ReadOneFrame(1, 0, 16, 16, 0, 0);
  // Without chroma a frame is 256 bytes, so frame 1 covers bytes 256 to 511. Counting 4:2:0 chroma
  // would have moved its start to 384.
  EXPECT_EQ(source_luma[0][0], byte_at(256));
  EXPECT_EQ(source_luma[15][15], byte_at(511));
}

TEST_F(SourceInput, TenBitSamplesAreLittleEndianAndClipped) {
  set_format(1, 10);
  const int w = 16, h = 16;
  std::vector<uint8_t> bytes(2 * w * h);
  std::vector<int> values(w * h);
  for (int i = 0; i < w * h; ++i) {
    values[i] = (i * 37) % 1100; // some above 1023
    bytes[2 * i] = static_cast<uint8_t>(values[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
  }
  alloc_planes(w, h, 0, 0);
  // Two bytes per sample and a maximum of 1023. Sample 28 is 1036, stored as bytes 12 and 4, and
  // must come out as 1023.
  unpack_source_samples(source_luma, bytes.data(), w, h, 2, 1023);
  for (int i = 0; i < w * h; ++i)
    ASSERT_EQ(source_luma[i / w][i % w], values[i] > 1023 ? 1023 : values[i]) << i;
}

TEST_F(SourceInput, RgbPlanesMapToGreenBlueRed) {
  set_format(3, 8);
  input->RGBInput = 1;
  const int w = 16, h = 16, plane = w * h;
  write_file(2 * 3 * plane);
  alloc_planes(w, h, w, h);
  ReadOneFrame(1, 0, w, h, w, h);
  // The file holds R, G, B planes of 256 bytes each, so frame 1 starts at 768 with G at 1024 and B
  // at 1280. Luma takes the second plane.
  const size_t frame = 3 * plane;
  EXPECT_EQ(source_luma[0][0], byte_at(frame + plane));            // G
  EXPECT_EQ(source_chroma[0][0][0], byte_at(frame + 2 * plane));   // B
  EXPECT_EQ(source_chroma[1][0][0], byte_at(frame));               // R
  EXPECT_EQ(source_chroma[1][15][15], byte_at(frame + plane - 1)); // last R sample
}

TEST_F(SourceInput, WideSamplesStopTheRun) {
  alloc_planes(16, 16, 0, 0);
  uint8_t bytes[3 * 256] = {};
  // The death test runs the call in a child process. An exit status keeps its low eight bits, so
  // 500 arrives as 244.
  EXPECT_EXIT(unpack_source_samples(source_luma, bytes, 16, 16, 3, 255), testing::ExitedWithCode(500 & 255),
              "higher bit depth than imgpel");
}

TEST_F(SourceInput, PaddingRepeatsTheLastColumnAndRow) {
  set_format(1, 8);
  alloc_planes(192, 160, 96, 80);
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 180; ++x)
      source_luma[y][x] = static_cast<imgpel>((x + 3 * y) & 0xFF);
  for (int uv = 0; uv < 2; ++uv)
    for (int y = 0; y < 75; ++y)
      for (int x = 0; x < 90; ++x)
        source_chroma[uv][y][x] = static_cast<imgpel>((x * 5 + y + uv) & 0xFF);
  // The luma sizes go in as padded width, source height, source width, padded height, while the
  // chroma sizes go in as source pair, then padded pair.
  pad_source_picture(192, 150, 180, 160, 90, 75, 96, 80);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 192; ++x) {
      // Clamping both coordinates gives the expected sample for the right, bottom and corner areas
      // alike: (191, 159) repeats (179, 149), which holds 626 & 0xFF = 114.
      const int sx = x < 180 ? x : 179, sy = y < 150 ? y : 149;
      ASSERT_EQ(source_luma[y][x], (sx + 3 * sy) & 0xFF) << x << "," << y;
    }
  for (int uv = 0; uv < 2; ++uv)
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 96; ++x) {
        const int sx = x < 90 ? x : 89, sy = y < 75 ? y : 74;
        ASSERT_EQ(source_chroma[uv][y][x], (sx * 5 + sy + uv) & 0xFF);
      }
}

} // namespace
} // namespace quelvo
