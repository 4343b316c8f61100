// RBSP trailing bits, emulation prevention and the shared escape buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelvo {

struct BitstreamRecord;

extern uint8_t *NAL_Payload_buffer; // unescaped copy of the bytes being escaped
extern size_t NAL_Payload_buffer_size;

void put_rbsp_trailing_bits(BitstreamRecord *bitstream);
// Escapes buffer[begin, end) in place and, when min_end > end, appends cabac_zero_word groups; the result
// never reaches past capacity bytes of buffer. Returns the index one past the last byte written.
int escape_rbsp_payload(uint8_t *buffer, int begin, int end, int min_end, int capacity);
// Size of the escape buffer for the configured picture and slice sizes.
size_t escape_buffer_size();
void create_escape_buffer();
void release_escape_buffer();

} // namespace quelvo
