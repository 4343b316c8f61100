// Annex B byte-stream output and the writing of the stream headers through the NAL output slot.
#include "bitstream/annexb.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "bitstream/nalu.h"
#include "bitstream/parset.h"
#include "bitstream/rtp.h"
#include "bitstream/sei.h"
#include "configfile.h"
#include "control/errors.h"
#include "control/report.h"

namespace quelvo {

NaluOutputFn nalu_output_fn = nullptr;

static FILE *annexb_file = nullptr;

void annexb_open_stream(const char *name) {
  annexb_file = fopen(name, "wb");
  if (annexb_file == nullptr) {
    printf("Fatal: cannot open Annex B bytestream file '%s', exit (-1)\n", name);
    exit(-1);
  }
}

void annexb_close_stream() {
  if (annexb_file == nullptr)
    return;
  if (fclose(annexb_file) != 0) {
    annexb_file = nullptr;
    printf("Fatal: cannot close Annex B bytestream file, exit (-1)\n");
    exit(-1);
  }
  annexb_file = nullptr;
}

int annexb_emit_nalu(NalUnitRecord *unit) {
  assert(unit != nullptr && "n != NULL");
  assert(unit->forbidden_bit == 0 && "n->forbidden_bit == 0");
  assert(annexb_file != nullptr && "f != NULL");
  assert((unit->startcodeprefix_len == 3 || unit->startcodeprefix_len == 4) &&
         "n->startcodeprefix_len == 3 || n->startcodeprefix_len == 4");
  int bits = 0;
  if (unit->startcodeprefix_len == 4) {
    putc(0, annexb_file);
    bits += 8;
  }
  putc(0, annexb_file);
  putc(0, annexb_file);
  putc(1, annexb_file);
  bits += 24;
  unit->buf[0] =
      static_cast<uint8_t>((unit->forbidden_bit << 7) | (unit->nal_reference_idc << 5) | unit->nal_unit_type);
  // The unit is flushed at once, so a full device is caught here rather than lost at the close.
  if (fwrite(unit->buf, 1, static_cast<size_t>(unit->len), annexb_file) != static_cast<size_t>(unit->len) ||
      fflush(annexb_file) != 0) {
    printf("Fatal: cannot write %d bytes to bitstream file, exit (-1)\n", unit->len);
    exit(-1);
  }
  return bits + unit->len * 8;
}

static int write_unit(NalUnitRecord *unit) {
  int bits = nalu_output_fn(unit);
  release_nalu(unit);
  return bits;
}

// SPS, the PPS(s) and, when asked, the user-data SEI.
static int write_stream_headers() {
  int bits = write_unit(wrap_sps_nalu());
  int pps_count = input->GenerateMultiplePPS ? 3 : 1;
  for (int id = 0; id < pps_count; ++id)
    bits += write_unit(wrap_pps_nalu(id));
  if (input->GenerateSEIMessage)
    bits += write_unit(wrap_sei_nalu());
  statistics->param_set_bits_cur = bits;
  return bits;
}

[[noreturn]] static void unsupported_mode() {
  snprintf(message_buf, kMessageBufSize, "Output File Mode %d not supported", input->OutFileMode);
  exit_with_error(message_buf, 1);
}

int open_output_and_write_headers() {
  switch (input->OutFileMode) {
  case 0:
    annexb_open_stream(input->OutputFile);
    nalu_output_fn = annexb_emit_nalu;
    break;
  case 1:
    rtp_open_stream(input->OutputFile);
    nalu_output_fn = RTPWriteNALU;
    break;
  default:
    unsupported_mode();
  }
  return write_stream_headers();
}

int resend_headers() { return write_stream_headers(); }

int emit_pps_nalu(int bits, int id) { return bits + write_unit(wrap_pps_nalu(id)); }

void finish_output_stream() {
  switch (input->OutFileMode) {
  case 0:
    annexb_close_stream();
    break;
  case 1:
    rtp_close_stream();
    break;
  default:
    unsupported_mode();
  }
}

} // namespace quelvo
