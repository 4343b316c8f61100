// RTP packet records: 12-byte RTP header plus the NAL unit, framed by length and a -1 word.
#include "bitstream/rtp.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/nalu.h"
#include "control/errors.h"

namespace quelvo {

// Being 16 bits wide, it wraps from 65535 to 0 without extra code.
uint16_t rtp_sequence_counter = 0;
uint32_t rtp_current_timestamp = 0;
// The value -1 means that rtp_advance_timestamp has not run since the stream was opened.
int rtp_previous_tr = -1;

static FILE *rtp_file = nullptr;

void rtp_open_stream(const char *name) {
  rtp_file = fopen(name, "wb");
  if (rtp_file == nullptr) {
    printf("Fatal: cannot open bitstream file '%s', exit (-1)\n", name);
    exit(-1);
  }
  rtp_sequence_counter = 0;
  rtp_current_timestamp = 0;
  rtp_previous_tr = -1;
}

void rtp_close_stream() {
  if (rtp_file == nullptr)
    return;
  // The last packets may still be buffered: a failing close means they were not written.
  const bool write_failed = ferror(rtp_file) != 0;
  // ferror has to be read before this call, because the stream may not be touched after fclose.
  // Clearing the pointer afterwards makes a second close return early.
  const bool close_failed = fclose(rtp_file) != 0;
  rtp_file = nullptr;
  if (write_failed || close_failed) {
    printf("Fatal: cannot close bitstream file, exit (-1)\n");
    exit(-1);
  }
}

// Shifts the highest wanted byte out first: 0x1234 with bytes = 2 is shifted by 8, giving 0x12,
// then by 0, giving 0x34.
static void put_be(uint8_t *dst, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    dst[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// The packet buffer must hold paylen + 12 bytes. The assert on paylen allows at most 65495, so the
// result is at most 65507 bytes and fits MAXRTPPACKETSIZE.
int rtp_pack_header_and_payload(RtpPacket *p) {
  assert(p->v == 2);
  assert(p->p == 0);
  assert(p->x == 0);
  assert(p->cc == 0);
  assert(p->m == 0 || p->m == 1);
  assert(p->pt < 128);
  assert(p->payload != nullptr);
  assert(p->paylen < 65536 - 40);
  assert(p->packet != nullptr);
  p->packet[0] = static_cast<uint8_t>((p->v << 6) | (p->p << 5) | (p->x << 4) | p->cc);
  // The marker takes the top bit and the payload type the lower seven, so m = 1 with pt = 105
  // gives 0xE9.
  p->packet[1] = static_cast<uint8_t>((p->m << 7) | p->pt);
  put_be(p->packet + 2, static_cast<uint32_t>(p->sequence_number) & 0xFFFF, 2);
  put_be(p->packet + 4, p->timestamp, 4);
  put_be(p->packet + 8, p->ssrc, 4);
  memcpy(p->packet + 12, p->payload, static_cast<size_t>(p->paylen));
  p->packet_length = p->paylen + 12;
  return 0;
}

// The stored length covers header and payload but not the eight framing bytes. A 112-byte packet
// is preceded by 70 00 00 00 FF FF FF FF.
int rtp_write_packet_record(RtpPacket *p) {
  assert(rtp_file != nullptr);
  assert(p != nullptr);
  uint8_t head[8];
  uint32_t len = static_cast<uint32_t>(p->packet_length);
  for (int i = 0; i < 4; ++i)
    head[i] = static_cast<uint8_t>(len >> (8 * i)); // little-endian length
  memset(head + 4, 0xFF, 4);                        // the int -1
  if (fwrite(head, 4, 1, rtp_file) != 1 || fwrite(head + 4, 4, 1, rtp_file) != 1 ||
      fwrite(p->packet, static_cast<size_t>(p->packet_length), 1, rtp_file) != 1) {
    printf("Cannot write %d bytes of RTP packet to outfile, exit\n", p->packet_length);
    exit(-1);
  }
  return 0;
}

// Returns the size of the NAL unit in bits, without RTP header or framing. The unit stays with the
// caller; only its first byte is rewritten.
int RTPWriteNALU(NalUnitRecord *unit) {
  assert(rtp_file != nullptr);
  assert(unit != nullptr);
  if (unit->len >= kMaxRtpNaluLen) {
    printf("Cannot write a NAL unit of %d bytes as an RTP packet (limit %d bytes), exit\n", unit->len,
           kMaxRtpNaluLen - 1);
    exit(-1);
  }
  // Rebuilds the NAL header from the separate fields, before the payload is copied:
  // nal_reference_idc 3 and nal_unit_type 5 give 0x65.
  unit->buf[0] =
      static_cast<uint8_t>((unit->forbidden_bit << 7) | (unit->nal_reference_idc << 5) | unit->nal_unit_type);

  auto *p = static_cast<RtpPacket *>(calloc(1, sizeof(RtpPacket)));
  if (p == nullptr)
    report_alloc_failure("RTPWriteNALU-1");
  p->packet = static_cast<uint8_t *>(calloc(MAXRTPPACKETSIZE, 1));
  if (p->packet == nullptr)
    report_alloc_failure("RTPWriteNALU-2");
  p->payload = static_cast<uint8_t *>(calloc(MAXRTPPACKETSIZE, 1));
  if (p->payload == nullptr)
    report_alloc_failure("RTPWriteNALU-3");

  p->v = 2;
  p->p = 0;
  p->x = 0;
  p->cc = 0;
  p->m = unit->startcodeprefix_len == 4 ? 1 : 0;
  p->pt = 105;
  p->sequence_number = rtp_sequence_counter++;
  p->timestamp = rtp_current_timestamp;
  p->ssrc = 0x12345678;
  p->paylen = unit->len;
  memcpy(p->payload, unit->buf, static_cast<size_t>(unit->len));

  rtp_pack_header_and_payload(p);
  rtp_write_packet_record(p);

  free(p->payload);
  free(p->packet);
  free(p);
  return unit->len * 8;
}

// The first call after opening only starts the clock at 0, whatever tr is. Later calls add 1000
// per step of tr.
void rtp_advance_timestamp(int tr) {
  if (rtp_previous_tr == -1) {
    rtp_current_timestamp = 0;
    rtp_previous_tr = 0;
    return;
  }
  int delta = tr - rtp_previous_tr;
  // A drop of more than 10 counts as a wrap of tr at 256: from 250 to 4 the delta is -246,
  // corrected to 10. A smaller drop stays negative and moves the timestamp back.
  if (delta < -10)
    delta += 256;
  rtp_current_timestamp += static_cast<uint32_t>(delta * 1000);
  rtp_previous_tr = tr;
}

} // namespace quelvo
