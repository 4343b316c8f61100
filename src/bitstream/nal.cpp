// RBSP trailing bits and emulation prevention.
#include "bitstream/nal.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/vlc.h"
#include "configfile.h"
#include "control/errors.h"
#include "control/report.h"
#include "global.h"

namespace quelvo {

uint8_t *NAL_Payload_buffer = nullptr;
size_t NAL_Payload_buffer_size = 0;

// Appends the stop bit and fills the byte with zeros. With 3 bits pending (bits_to_go 5) the 1
// lands on bit 4; on a byte boundary a whole 0x80 is added. The stream is byte aligned afterwards.
void put_rbsp_trailing_bits(BitstreamRecord *bitstream) {
  int k = bitstream->bits_to_go;
  if (bitstream->byte_pos >= bitstream->buffer_size) {
    snprintf(message_buf, kMessageBufSize, "Bitstream buffer of %d bytes is full, cannot write further bits",
             bitstream->buffer_size);
    exit_with_error(message_buf, 500);
  }
  bitstream->streamBuffer[bitstream->byte_pos++] =
      static_cast<uint8_t>(((bitstream->pending_byte * 2) + 1) << (k - 1));
  bitstream->bits_to_go = 8;
  bitstream->pending_byte = 0;
}

[[noreturn]] static void escape_overflow(int capacity) {
  snprintf(message_buf, kMessageBufSize, "Escaped NAL unit payload does not fit its buffer of %d bytes",
           capacity);
  exit_with_error(message_buf, 500);
}

// Copies the range to the shared buffer, then writes it back with a 0x03 inserted wherever two
// zero bytes precede a byte of 0 to 3: 00 00 01 becomes 00 00 03 01. The shared buffer must hold
// at least end bytes.
int escape_rbsp_payload(uint8_t *buffer, int begin, int end, int min_end, int capacity) {
  if (end > capacity)
    escape_overflow(capacity);
  if (end - begin > 0) {
    assert(NAL_Payload_buffer != nullptr && static_cast<size_t>(end) <= NAL_Payload_buffer_size);
    memcpy(NAL_Payload_buffer + begin, buffer + begin, static_cast<size_t>(end - begin));
  }
  // Writing runs ahead of reading once a byte is inserted, which is why the source has to be the
  // copy.
  int zeros = 0;
  int j = begin;
  for (int i = begin; i < end; ++i) {
    uint8_t b = NAL_Payload_buffer[i];
    if (zeros == 2 && (b & 0xFC) == 0) {
      if (j >= capacity)
        escape_overflow(capacity);
      buffer[j++] = 0x03;
      // The inserted byte breaks the run, so counting restarts and zeros never exceeds 2.
      zeros = 0;
    }
    if (j >= capacity)
      escape_overflow(capacity);
    buffer[j++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (min_end - end > 0) {
    // Rounds up to whole 3-byte groups: 7 missing bytes give 3 groups. The shortfall is measured
    // from end, before escaping, so inserted bytes do not reduce it.
    int groups = (min_end - end + 2) / 3;
    // Dividing the room left avoids an overflow that multiplying the group count could cause.
    if (groups > (capacity - j) / 3)
      escape_overflow(capacity);
    for (int g = 0; g < groups; ++g) {
      buffer[j++] = 0x00;
      buffer[j++] = 0x00;
      buffer[j++] = 0x03;
      statistics->bits_stuffing[img->slice_type] += 24;
    }
  }
  return j;
}

// Product in size_t; sets overflow instead of wrapping.
static size_t mul_checked(size_t a, size_t b, bool *overflow) {
  // The zero test also guards the division. The flag is never cleared here, so one check after a
  // chain of products is enough.
  if (a != 0 && b > SIZE_MAX / a) {
    *overflow = true;
    return 0;
  }
  return a * b;
}

// Takes the largest of a picture-based size, a slice-based size and MAXRBSPSIZE. Any overflow is
// reported as an allocation failure.
size_t escape_buffer_size() {
  size_t width = static_cast<size_t>(input->SourceWidth) + static_cast<size_t>(img->crop_pad_right);
  size_t height = static_cast<size_t>(input->SourceHeight) + static_cast<size_t>(img->crop_pad_bottom);
  bool overflow = false;
  size_t picture = mul_checked(mul_checked(width, height, &overflow), 5, &overflow);
  size_t mbs = width / 16 * (height / 16);
  size_t bit_depth_c = input->YUVFormat == 0 ? 0 : static_cast<size_t>(input->BitDepthChroma);
  size_t c = input->SeparateColourPlane ? 0 : 512;
  // At 8 bits with chroma this is 2048 + 4096 + 128 = 6272 per macroblock.
  size_t per_mb = 256 * static_cast<size_t>(input->BitDepthLuma) + bit_depth_c * c + 128;
  size_t partition;
  switch (input->SliceMode) {
  case 1:
    partition = mul_checked(per_mb, static_cast<size_t>(input->SliceArgument > 0 ? input->SliceArgument : 0),
                            &overflow);
    break;
  case 2:
    partition =
        imax<size_t>(2 * static_cast<size_t>(input->SliceArgument > 0 ? input->SliceArgument : 0), 764);
    break;
  default:
    partition = mul_checked(per_mb, mbs, &overflow);
    break;
  }
  // Checked before the 500 is added, so that the addition cannot wrap.
  if (overflow || partition > SIZE_MAX - 500)
    report_alloc_failure("create_escape_buffer: NAL_Payload_buffer");
  if (input->SliceMode != 2)
    partition += 500;
  return imax<size_t>(imax<size_t>(picture, partition), MAXRBSPSIZE);
}

// Releases the old buffer first, so it can be called again after the configured sizes change.
void create_escape_buffer() {
  release_escape_buffer();
  size_t size = escape_buffer_size();
  NAL_Payload_buffer = static_cast<uint8_t *>(calloc(size, 1));
  assert(NAL_Payload_buffer != nullptr && "NAL_Payload_buffer != NULL");
  NAL_Payload_buffer_size = size;
}

void release_escape_buffer() {
  free(NAL_Payload_buffer);
  NAL_Payload_buffer = nullptr;
  NAL_Payload_buffer_size = 0;
}

} // namespace quelvo
