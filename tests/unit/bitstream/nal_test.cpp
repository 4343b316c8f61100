// RBSP trailing bits, emulation prevention and NAL unit filling.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/nal.h"
#include "bitstream/nalu.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "control/report.h"
#include "global.h"
#include "test_support.h"

namespace quelvo {
namespace {

// Checks the path from raw payload to NAL unit: trailing bits, the escaping that keeps start codes
// out of the payload, and the header byte put in front. The fixture derives the picture padding
// before it creates the escape buffer, because the buffer's size depends on the picture
// dimensions, and releases the buffer after each test. escape() runs the escaper in place on a
// vector, and unescape() reverses it for the round-trip test.
class EscapeTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    test::derive_padding();
    create_escape_buffer();
  }
  void TearDown() override { release_escape_buffer(); }

  std::vector<uint8_t> escape(std::vector<uint8_t> in, int extra = 0) {
    int end = static_cast<int>(in.size());
    // Escaping happens in place, so the vector needs room to grow: at worst about one extra byte
    // per two payload bytes, plus the zero words that a positive extra asks for.
    in.resize(in.size() * 2 + 16);
    int out = escape_rbsp_payload(in.data(), 0, end, end + extra, static_cast<int>(in.size()));
    in.resize(static_cast<size_t>(out));
    return in;
  }
};

// Undoes emulation prevention: drops each 03 that follows two zero bytes.
std::vector<uint8_t> unescape(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros == 2 && b == 3) {
      // The dropped 03 also ends the zero run, so 00 00 03 00 00 03 00 00 gives back six zeros.
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A 03 goes in when two zeros are followed by a byte of 0 to 3, and the count then restarts. Four
// zeros thus become 00 00 03 00 00, while 00 00 04 is left alone.
TEST_F(EscapeTest, ByteCases) {
  const struct {
    std::vector<uint8_t> in, out;
  } cases[] = {
      {{0, 0, 0, 1}, {0, 0, 3, 0, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 3}, {0, 0, 3, 3}},
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 2}, {0, 0, 3, 2}},
      {{5, 0, 0}, {5, 0, 0}}, // a zero run at the end stays unescaped
      {{0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0, 0}},
      {{0, 1, 0, 0, 1}, {0, 1, 0, 0, 3, 1}},
      {{}, {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(escape(c.in), c.out);
}

TEST_F(EscapeTest, NoForbiddenPatternAndUnescapingRestores) {
  std::mt19937 gen(12345);
  for (int trial = 0; trial < 2000; ++trial) {
    std::uniform_int_distribution<int> len(0, 64), pick(0, 9);
    std::vector<uint8_t> in(static_cast<size_t>(len(gen)));
    for (auto &b : in) {
      int p = pick(gen);
      // Picks 0 to 5 and 6, 7, 8 give 0 and 1, 2, 3; pick 9 gives 0x80. Six bytes in ten are zero
      // on average, so runs that need escaping are frequent.
      b = static_cast<uint8_t>(p < 5 ? 0 : (p < 9 ? p - 5 : 0x80)); // mostly 00..03
    }
    std::vector<uint8_t> out = escape(in);
    for (size_t i = 2; i < out.size(); ++i) {
      // The limit is 2 and not 3, because 00 00 03 is what a correct escape looks like.
      ASSERT_FALSE(out[i - 2] == 0 && out[i - 1] == 0 && out[i] <= 2) << "forbidden 00 00 0x at " << i;
      if (i + 1 < out.size() && out[i - 2] == 0 && out[i - 1] == 0 && out[i] == 3) {
        ASSERT_LE(out[i + 1], 3) << "an emulation byte only guards 00..03";
      }
    }
    EXPECT_EQ(unescape(out), in);
  }
}

TEST_F(EscapeTest, CabacZeroWordsAppended) {
  img->slice_type = I_SLICE;
  EXPECT_EQ(escape({1, 2}, 4), (std::vector<uint8_t>{1, 2, 0, 0, 3, 0, 0, 3}));
  // Two appended 00 00 03 words are 6 bytes, or 48 bits. The calls below, with a minimum at or
  // under the payload size, append nothing and leave the count alone.
  EXPECT_EQ(statistics->bits_stuffing[I_SLICE], 48);
  EXPECT_EQ(escape({1, 2}, 0), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(escape({1, 2}, -3), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(statistics->bits_stuffing[I_SLICE], 48);
}

TEST_F(EscapeTest, NeverWritesPastCapacity) {
  std::vector<uint8_t> buf = {0, 0, 0, 0, 0xEE};
  // Four zeros escape to five bytes, one more than the capacity.
  EXPECT_EXIT(escape_rbsp_payload(buf.data(), 0, 4, 0, 4), testing::ExitedWithCode(500 & 255),
              "does not fit its buffer of 4 bytes");
  std::vector<uint8_t> fits = {1, 2, 3, 4};
  // Nothing here needs escaping and the payload fits; it is the minimum of 7 that asks for a zero
  // word, taking 4 + 3 bytes past the capacity of 5.
  EXPECT_EXIT(escape_rbsp_payload(fits.data(), 0, 4, 7, 5), testing::ExitedWithCode(500 & 255),
              "buffer of 5");
}

TEST(EscapeBuffer, HoldsAWholeParameterSetForTinyPictures) {
  test::reset_bitstream_state();
  input->SourceWidth = 16;
  input->SourceHeight = 16;
  test::derive_padding();
  EXPECT_GE(escape_buffer_size(), static_cast<size_t>(MAXRBSPSIZE));
  // the largest partition: one slice over the picture, all macroblocks raw
  input->SourceWidth = 1920;
  input->SourceHeight = 1080;
  input->BitDepthLuma = input->BitDepthChroma = 14;
  test::derive_padding();
  // One macroblock counts 3584 + 7168 + 128 = 10880. The 68 rows cover 1088 lines, since 1080 is
  // not a multiple of 16.
  size_t partition = (256 * 14 + 14 * 512 + 128) * static_cast<size_t>(120 * 68) + 500;
  EXPECT_GE(escape_buffer_size(), partition);
  input->SliceMode = 1;
  input->SliceArgument = 100000; // more macroblocks than the picture: the partition is sized by the argument
  EXPECT_GE(escape_buffer_size(), (256 * 14 + 14 * 512 + 128) * static_cast<size_t>(100000) + 500);
}

TEST(TrailingBits, StopBitAndAlignment) {
  uint8_t buf[4] = {};
  BitstreamRecord bs;
  init_bitstream(&bs, buf, 4);
  put_un_header(3, "n", 5, &bs);
  put_rbsp_trailing_bits(&bs);
  // The bits 101, the stop bit 1 and four zeros make 1011 0000. On an aligned position the stop
  // bit opens a new byte, 0x80; after seven ones it completes 0xFF with no zeros to add.
  EXPECT_EQ(buf[0], 0xB0);
  EXPECT_EQ(bs.byte_pos, 1);
  EXPECT_EQ(bs.bits_to_go, 8);
  put_rbsp_trailing_bits(&bs);
  EXPECT_EQ(buf[1], 0x80);
  put_un_header(7, "n", 0x7F, &bs);
  put_rbsp_trailing_bits(&bs);
  EXPECT_EQ(buf[2], 0xFF);
}

class NaluTest : public EscapeTest {};

TEST_F(NaluTest, FillWritesHeaderAndEscapedPayload) {
  std::vector<uint8_t> rbsp = {0x42, 0, 0, 1, 0x80};
  NalUnitRecord *unit = AllocNALU(MAXRBSPSIZE);
  fill_nalu_from_rbsp(rbsp.data(), unit, 5, NALU_TYPE_SPS, NALU_PRIORITY_HIGHEST, 0, 1);
  EXPECT_EQ(unit->startcodeprefix_len, 4);
  // One header byte, five payload bytes and one 03 before the 01. The header 0x67 is priority 3
  // shifted left by 5, or 0x60, plus type 7.
  EXPECT_EQ(unit->len, 7);
  EXPECT_EQ(std::vector<uint8_t>(unit->buf, unit->buf + unit->len),
            (std::vector<uint8_t>{0x67, 0x42, 0, 0, 3, 1, 0x80}));
  fill_nalu_from_rbsp(rbsp.data(), unit, 5, NALU_TYPE_SEI, NALU_PRIORITY_DISPOSABLE, 0, 0);
  EXPECT_EQ(unit->buf[0], 0x06);
  EXPECT_EQ(unit->startcodeprefix_len, 3);
  release_nalu(unit);
  release_nalu(nullptr);
}

TEST_F(NaluTest, RbspSizeLimit) {
  std::vector<uint8_t> rbsp(MAXRBSPSIZE, 0x11);
  NalUnitRecord *unit = AllocNALU(MAXRBSPSIZE);
  fill_nalu_from_rbsp(rbsp.data(), unit, MAXRBSPSIZE - 1, NALU_TYPE_SEI, 0, 0, 1);
  // The largest payload accepted, with nothing to escape, fills the unit exactly once the header
  // byte is added.
  EXPECT_EQ(unit->len, MAXRBSPSIZE);
  EXPECT_DEATH(fill_nalu_from_rbsp(rbsp.data(), unit, MAXRBSPSIZE, NALU_TYPE_SEI, 0, 0, 1),
               "rbsp_size < MAXRBSPSIZE");
  EXPECT_DEATH(fill_nalu_from_rbsp(rbsp.data(), unit, 4, 11, 0, 0, 1), "nal_unit_type > 0");
  EXPECT_DEATH(fill_nalu_from_rbsp(rbsp.data(), unit, 4, 6, 4, 0, 1), "nal_reference_idc <=3");
  // An escaped payload that outgrows the unit is refused, never written past it.
  std::vector<uint8_t> zeros(MAXRBSPSIZE - 1, 0);
  EXPECT_EXIT(fill_nalu_from_rbsp(zeros.data(), unit, MAXRBSPSIZE - 1, NALU_TYPE_SEI, 0, 0, 1),
              testing::ExitedWithCode(500 & 255), "does not fit");
  release_nalu(unit);
}

} // namespace
} // namespace quelvo
