// SEI messages: payload framing, user data, tone mapping and the per-picture message.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "bitstream/nalu.h"
#include "bitstream/sei.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "global.h"
#include "test_support.h"

namespace quelvo {
namespace {

// Checks the SEI messages from single payloads up to the NAL unit in the output file. SetUp
// prepares the configuration, the padding and the escape buffer before InitSEIMessages(), and
// TearDown releases both allocations. Tests either append a payload to the global sei_message
// themselves, or change input, initialise again and let build_aggregated_sei() collect what the
// picture needs. A message becomes ready once it is closed, and emit_sei_nalu() then writes it and
// adds its size to the bit count passed in.
class SeiTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    test::derive_padding();
    create_escape_buffer();
    InitSEIMessages();
  }
  void TearDown() override {
    release_sei_messages();
    release_escape_buffer();
  }
  std::string tone_file(const std::string &text) {
    std::string path = test::scratch_dir("tone") + "/tone.cfg";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test hands the path to the parser. Each call overwrites the previous text.
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(SeiTest, PayloadSizeBytes) {
  const struct {
    int size;
    std::vector<uint8_t> size_bytes;
  } cases[] = {{0, {0}},         {254, {254}},       {255, {0xFF, 0}},
               {256, {0xFF, 1}}, {509, {0xFF, 254}}, {510, {0xFF, 0xFF, 0}}};
  for (const auto &c : cases) {
    reset_sei_message(&sei_message);
    std::vector<uint8_t> payload(static_cast<size_t>(c.size), 0xAB);
    // The size is written as one 0xFF for each full 255 and then the remainder, which is present
    // even when zero: 510 = 255 + 255 + 0 gives FF FF 00. The type byte stands in front.
    append_sei_payload(&sei_message, payload.data(), c.size, SEI_TONE_MAPPING);
    ASSERT_EQ(sei_message.message_size, 1 + static_cast<int>(c.size_bytes.size()) + c.size) << c.size;
    EXPECT_EQ(sei_message.data[0], SEI_TONE_MAPPING);
    EXPECT_EQ(std::vector<uint8_t>(sei_message.data + 1, sei_message.data + 1 + c.size_bytes.size()),
              c.size_bytes)
        << c.size;
    close_sei_message(&sei_message);
    EXPECT_EQ(sei_message.data[sei_message.message_size - 1], 0x80);
    EXPECT_EQ(sei_message.ready, 1);
  }
  EXPECT_DEATH(append_sei_payload(&sei_message, nullptr, 0, 24), "payload_type >= 0");
}

TEST_F(SeiTest, UserDataPayloadSizeAndText) {
  uint8_t rbsp[MAXRBSPSIZE];
  int bytes = put_user_data_sei_rbsp(rbsp);
  EXPECT_EQ(rbsp[0], 5);
  // The 17 is made of 16 identifier bytes in front of the text and a zero byte behind it. The text
  // therefore starts at 2 + 16 = 18.
  EXPECT_EQ(rbsp[1], 30); // "Empty Message" + 17
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rbsp + 2 + 8), 8), "RandomMS");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rbsp + 18)), "Empty Message");
  EXPECT_EQ(bytes, 2 + 30 + 1);
  EXPECT_EQ(rbsp[bytes - 1], 0x80);
  std::string text(kConfigStringSize - 1, 'x'); // the longest text the key holds
  snprintf(input->SEIMessageText, kConfigStringSize, "%s", text.c_str());
  bytes = put_user_data_sei_rbsp(rbsp);
  // Even the longest text keeps the payload size below 255, so it still fits one size byte.
  EXPECT_EQ(rbsp[1], kConfigStringSize - 1 + 17);
  EXPECT_EQ(rbsp[2 + 16 + kConfigStringSize - 1], 0);
  EXPECT_EQ(bytes, 2 + kConfigStringSize - 1 + 17 + 1);
}

TEST_F(SeiTest, ToneMappingModelZeroPayload) {
  input->ToneMappingSEIPresentFlag = 1;
  std::string path = tone_file("# model 0\ntone_map_id = 3\ntone_map_cancel_flag = 0\n"
                               "tone_map_repetition_period = 1\ncoded_data_bit_depth = 10\n"
                               "sei_bit_depth = 8\nmodel_id = 0\nmin_value = 16\nmax_value = 235\n"
                               "comment words are skipped\n");
  snprintf(input->ToneMappingFile, kConfigStringSize, "%s", path.c_str());
  // SetUp has already initialised once, before the file was named, so the new settings need a
  // second call.
  InitSEIMessages();
  ASSERT_TRUE(tone_mapping_enabled);
  EXPECT_EQ(seiToneMapping.tone_map_id, 3u);
  EXPECT_EQ(seiToneMapping.coded_data_bit_depth, 10);
  EXPECT_EQ(seiToneMapping.max_value, 235);
  img->anchor_count = 0;
  build_aggregated_sei();
  ASSERT_EQ(sei_message.ready, 1);
  // type 23, size, then ue(3) u(1) ue(1) u(8) u(8) ue(0) u(32) u(32), aligned: 4+1+3+8+8+1+64 = 89 bits -> 12
  // bytes
  EXPECT_EQ(sei_message.data[0], 23);
  EXPECT_EQ(sei_message.data[1], 12);
  EXPECT_EQ(sei_message.message_size, 2 + 12 + 1);
  EXPECT_EQ(sei_message.data[2], 0x21); // 00100 0 01: id 3, not cancelled, period 1 begins
  EXPECT_FALSE(tone_mapping_enabled);   // only the first picture carries it
}

TEST_F(SeiTest, ToneMappingModelThreePivotWidths) {
  input->ToneMappingSEIPresentFlag = 1;
  std::string path = tone_file("tone_map_id = 0\ncoded_data_bit_depth = 10\nsei_bit_depth = 8\nmodel_id = 3\n"
                               "num_pivots = 2\ncoded_pivot_value = 100 900\nsei_pivot_value = 20 200\n");
  snprintf(input->ToneMappingFile, kConfigStringSize, "%s", path.c_str());
  InitSEIMessages();
  uint8_t buf[MAXSEIMESSAGESIZE];
  BitstreamRecord bs;
  init_bitstream(&bs, buf, MAXSEIMESSAGESIZE);
  // ue(0) u(1) ue(0) u(8) u(8) ue(3) u(16) then 2 x (16 + 8): 1+1+1+8+8+5+16+48 = 88 bits
  EXPECT_EQ(tone_mapping_payload_write(&bs), 11);
  EXPECT_EQ((buf[5] << 8) | buf[6], 100); // after 24 bits of header and the 16-bit count
  EXPECT_EQ(buf[7], 20);
  EXPECT_EQ((buf[8] << 8) | buf[9], 900);
  EXPECT_EQ(buf[10], 200);
}

TEST_F(SeiTest, ToneMappingFileOutsideLimitsIsRefused) {
  input->ToneMappingSEIPresentFlag = 1;
  const struct {
    const char *text, *named;
  } cases[] = {
      {"sei_bit_depth = 13\nmodel_id = 2\nstart_of_coded_interval = 1\n", "sei_bit_depth = 13"},
      {"sei_bit_depth = 17\n", "sei_bit_depth = 17"},
      {"sei_bit_depth = 264\n", "sei_bit_depth = 264"}, // would wrap to 8 in its byte
      {"coded_data_bit_depth = 7\n", "coded_data_bit_depth = 7"},
      {"coded_data_bit_depth = 266\n", "coded_data_bit_depth = 266"},
      {"num_pivots = 4097\n", "num_pivots = 4097"},
      {"num_pivots = -1\n", "num_pivots = -1"},
      {"model_id = 4\n", "model_id = 4"},
      {"coded_data_bit_depth = 8\nsei_bit_depth = 8\nmodel_id = 3\nnum_pivots = 1\ncoded_pivot_value = 256\n"
       "sei_pivot_value = 1\n",
       "coded_pivot_value = 256"},
      {"tone_map_repetition_period = 16385\n", "tone_map_repetition_period = 16385"},
      {"tone_map_id = 4294967295\n", "tone_map_id = 4294967295"},
      {"min_value = -1\n", "min_value = -1"},
  };
  for (const auto &c : cases) {
    std::string path = tone_file(c.text);
    snprintf(input->ToneMappingFile, kConfigStringSize, "%s", path.c_str());
    // The message has to quote the value as it stood in the file, so the range check comes before
    // narrowing to a byte. Otherwise 266 would become 266 - 256 = 10, a depth that other tests use
    // as valid.
    EXPECT_EXIT(InitSEIMessages(), testing::ExitedWithCode(300 & 255), c.named) << c.text;
  }
}

TEST_F(SeiTest, MissingToneMappingFileDisablesThePayload) {
  input->ToneMappingSEIPresentFlag = 1;
  snprintf(input->ToneMappingFile, kConfigStringSize, "/nonexistent/tone.cfg");
  InitSEIMessages();
  EXPECT_FALSE(tone_mapping_enabled);
  build_aggregated_sei();
  EXPECT_EQ(sei_message.ready, 0);
  // With no message ready the bit count of 7 comes back unchanged.
  EXPECT_EQ(emit_sei_nalu(7), 7);
}

TEST_F(SeiTest, LayerCharacteristicsOnFirstAnchorOnlyAndNotForB) {
  input->NumberFramesInEnhancementLayerSubSequence = 1;
  InitSEIMessages();
  img->anchor_count = 0;
  build_aggregated_sei();
  ASSERT_EQ(sei_message.ready, 1);
  EXPECT_EQ(sei_message.data[0], 11);
  EXPECT_EQ(sei_message.data[1], 8);
  EXPECT_EQ(sei_message.message_size, 2 + 8 + 1);
  img->slice_type = B_SLICE;
  EXPECT_EQ(emit_sei_nalu(0), 0);
  std::string file = test::scratch_dir("sei") + "/s.264";
  annexb_open_stream(file.c_str());
  // The stream must be open and the output function set before emit_sei_nalu() writes a unit.
  nalu_output_fn = annexb_emit_nalu;
  img->slice_type = I_SLICE;
  // header byte, 11 message bytes with three emulation bytes among its eight zeros, 4-byte start code
  EXPECT_EQ(emit_sei_nalu(10), 10 + (1 + 11 + 3) * 8 + 32);
  annexb_close_stream();
  std::vector<uint8_t> bytes = test::read_bytes(file);
  ASSERT_GE(bytes.size(), 6u);
  // The four start code bytes come first, so index 4 is the NAL header, with type 6 for SEI.
  EXPECT_EQ(bytes[4], 0x06);
  build_aggregated_sei(); // second picture: nothing
  EXPECT_EQ(sei_message.ready, 0);
}

} // namespace
} // namespace quelvo
