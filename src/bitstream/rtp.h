// RTP packet file output.
#pragma once

#include <cstdint>

namespace quelvo {

struct NalUnitRecord;

constexpr int MAXRTPPAYLOADLEN = 65536 - 40;
// Size of both buffers in RTPWriteNALU; the largest NAL unit accepted there, 64999 bytes, needs
// 65011 with its header.
constexpr int MAXRTPPACKETSIZE = 65536 - 28;
constexpr int kMaxRtpNaluLen = 65000; // a NAL unit must be shorter

struct RtpPacket {
  int v;
  int p;
  int x;
  int cc;
  int m;
  int pt;
  // Only the low 16 bits reach the header.
  int sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t *payload;
  int paylen;
  // Receives header and payload joined, so it needs paylen + 12 bytes.
  uint8_t *packet;
  int packet_length;
};

extern uint16_t rtp_sequence_counter;
extern uint32_t rtp_current_timestamp;
extern int rtp_previous_tr;

void rtp_open_stream(const char *name);
void rtp_close_stream();
int RTPWriteNALU(NalUnitRecord *unit);
int rtp_pack_header_and_payload(RtpPacket *p);
int rtp_write_packet_record(RtpPacket *p);
void rtp_advance_timestamp(int tr);

} // namespace quelvo
