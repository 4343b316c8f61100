// Annex B and RTP files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "bitstream/nalu.h"
#include "bitstream/parset.h"
#include "bitstream/rtp.h"
#include "configfile.h"
#include "control/report.h"
#include "test_support.h"

namespace quelvo {
namespace {

// Builds small NAL units with known bytes, writes them as an Annex B or RTP file, then reads the
// file back and compares it byte by byte. Refused input is run in a child process, because the
// writers end the process on failure. The last tests drive the whole header sequence, which needs
// the parameter sets and the escape buffer set up before the output is opened, and the stream
// finished before the file is read.
NalUnitRecord *make_unit(int len, int type, int idc, int start) {
  NalUnitRecord *u = AllocNALU(len + 1);
  u->len = len;
  u->nal_unit_type = type;
  u->nal_reference_idc = idc;
  u->startcodeprefix_len = start;
  // Byte 0 is left for the writer, which builds the header there from type and priority; the
  // payload counts up from 1, wrapping at 256.
  for (int i = 1; i < len; ++i)
    u->buf[i] = static_cast<uint8_t>(i);
  return u;
}

TEST(AnnexB, StartCodesAndBits) {
  std::string file = test::scratch_dir("annexb") + "/s.264";
  annexb_open_stream(file.c_str());
  NalUnitRecord *a = make_unit(10, 7, 3, 4);
  NalUnitRecord *b = make_unit(10, 1, 2, 3);
  // The returned bits include the start code: (4 + 10) * 8 = 112, and (3 + 10) * 8 = 104 for the
  // short one.
  EXPECT_EQ(annexb_emit_nalu(a), 112);
  EXPECT_EQ(annexb_emit_nalu(b), 104);
  annexb_close_stream();
  std::vector<uint8_t> bytes = test::read_bytes(file);
  std::vector<uint8_t> expected = {0, 0, 0, 1, 0x67};
  for (int i = 1; i < 10; ++i)
    expected.push_back(static_cast<uint8_t>(i));
  expected.insert(expected.end(), {0, 0, 1, 0x41});
  for (int i = 1; i < 10; ++i)
    expected.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(bytes, expected);
  release_nalu(a);
  release_nalu(b);
}

TEST(AnnexB, UnopenableFileEndsTheRun) {
  EXPECT_EXIT(annexb_open_stream("/nonexistent-dir/x.264"), testing::ExitedWithCode(255), "");
}

// The first byte is widened before the shift, as a set top bit would not fit a signed int.
uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

TEST(Rtp, PacketRecordsAndMarkerBit) {
  std::string file = test::scratch_dir("rtp") + "/s.rtp";
  rtp_open_stream(file.c_str());
  NalUnitRecord *a = make_unit(10, 7, 3, 4);
  NalUnitRecord *b = make_unit(10, 1, 0, 3);
  // Only the unit's 10 bytes are counted here, not the 20 bytes of record and packet header around
  // them.
  EXPECT_EQ(RTPWriteNALU(a), 80);
  rtp_advance_timestamp(7); // the first call ignores its frame number: timestamp 0, previous 0
  rtp_advance_timestamp(9); // +9000
  EXPECT_EQ(RTPWriteNALU(b), 80);
  rtp_close_stream();
  std::vector<uint8_t> d = test::read_bytes(file);
  // Each record is 8 bytes of prefix, a 12-byte RTP header and the 10-byte unit. The prefix length
  // covers the last two, 22, and is little-endian, unlike the RTP fields.
  ASSERT_EQ(d.size(), 2u * (8 + 12 + 10));
  for (int rec = 0; rec < 2; ++rec) {
    const uint8_t *r = d.data() + rec * 30;
    EXPECT_EQ(r[0] | (r[1] << 8) | (r[2] << 16) | (r[3] << 24), 22); // little-endian packet length
    EXPECT_EQ(be32(r + 4), 0xFFFFFFFFu);
    const uint8_t *p = r + 8;
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], rec == 0 ? 0xE9 : 0x69); // marker only with the 4-byte start code
    EXPECT_EQ((p[2] << 8) | p[3], rec);      // sequence number
    EXPECT_EQ(be32(p + 4), rec == 0 ? 0u : 9000u);
    EXPECT_EQ(be32(p + 8), 0x12345678u);
    EXPECT_EQ(p[12], rec == 0 ? 0x67 : 0x01);
    EXPECT_EQ(p[21], 9);
  }
  release_nalu(a);
  release_nalu(b);
}

TEST(Rtp, TimestampSteps) {
  // Restores the state before a first call, so that earlier tests cannot shift the result.
  rtp_previous_tr = -1;
  rtp_advance_timestamp(100);
  EXPECT_EQ(rtp_current_timestamp, 0u);
  rtp_advance_timestamp(254);
  uint32_t t = rtp_current_timestamp;
  rtp_advance_timestamp(255);
  EXPECT_EQ(rtp_current_timestamp - t, 1000u);
  rtp_advance_timestamp(0); // wrap: 0 - 255 + 256
  EXPECT_EQ(rtp_current_timestamp - t, 2000u);
  rtp_advance_timestamp(-5); // back by 5, not below -10
  // The step is -5 * 1000. Both sides are unsigned and wrap modulo 2^32, so a timestamp that moved
  // back still compares equal.
  EXPECT_EQ(rtp_current_timestamp - t, uint32_t(2000 - 5000));
}

TEST(Rtp, LongUnitEndsWithMessage) {
  std::string file = test::scratch_dir("rtp_long") + "/s.rtp";
  rtp_open_stream(file.c_str());
  // 64999 bytes is the longest unit accepted; one byte more ends the run.
  NalUnitRecord *ok = make_unit(64999, 1, 0, 3);
  EXPECT_EQ(RTPWriteNALU(ok), 64999 * 8);
  NalUnitRecord *big = make_unit(65000, 1, 0, 3);
  EXPECT_EXIT(RTPWriteNALU(big), testing::ExitedWithCode(255), "");
  rtp_close_stream();
  release_nalu(ok);
  release_nalu(big);
}

TEST(Rtp, LongUnitMessageOnStandardOutput) {
  // Run in a child whose standard output goes to a file.
  std::string dir = test::scratch_dir("rtp_msg");
  std::string out = dir + "/stdout.txt";
  EXPECT_EXIT(
      {
        if (freopen(out.c_str(), "w", stdout) == nullptr)
          _exit(3);
        rtp_open_stream((dir + "/s.rtp").c_str());
        NalUnitRecord *big = make_unit(70000, 1, 0, 3);
        RTPWriteNALU(big);
      },
      testing::ExitedWithCode(255), "");
  std::vector<uint8_t> text = test::read_bytes(out);
  std::string s(text.begin(), text.end());
  EXPECT_NE(s.find("70000 bytes"), std::string::npos) << s;
  EXPECT_NE(s.find("exit"), std::string::npos) << s;
}

TEST(Output, HeadersInOrderWithTheirBits) {
  test::reset_bitstream_state();
  test::derive_padding();
  create_escape_buffer();
  input->GenerateMultiplePPS = 1;
  input->GenerateSEIMessage = 1;
  std::string file = test::scratch_dir("headers") + "/s.264";
  snprintf(input->OutputFile, kConfigStringSize, "%s", file.c_str());
  setup_parameter_sets();
  int bits = open_output_and_write_headers();
  EXPECT_EQ(statistics->param_set_bits_cur, bits);
  int more = resend_headers();
  EXPECT_EQ(more, bits);
  // The function returns its first argument plus the bits written, so the 5 passed in is taken off
  // again.
  int pps = emit_pps_nalu(5, 2) - 5;
  finish_output_stream();
  std::vector<uint8_t> d = test::read_bytes(file);
  EXPECT_EQ(static_cast<int>(d.size()) * 8, 2 * bits + pps);
  std::vector<int> types;
  // Escaping keeps 00 00 00 01 out of payloads, so a match is a real start code. The low five bits
  // of the next byte are the type: one 7, three 8s and a 6 per header set, then the single extra
  // 8.
  for (size_t i = 0; i + 4 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1)
      types.push_back(d[i + 4] & 0x1F);
  EXPECT_EQ(types, (std::vector<int>{7, 8, 8, 8, 6, 7, 8, 8, 8, 6, 8}));
  discard_parameter_sets();
  release_escape_buffer();
}

TEST(Output, UnsupportedModeIsRefused) {
  test::reset_bitstream_state();
  input->OutFileMode = 2;
  EXPECT_EXIT(finish_output_stream(), testing::ExitedWithCode(1), "Output File Mode 2 not supported");
  EXPECT_EXIT(open_output_and_write_headers(), testing::ExitedWithCode(1),
              "Output File Mode 2 not supported");
}

} // namespace
} // namespace quelvo
