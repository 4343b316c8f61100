/*
 * Holds the less frequent steps of the arithmetic encoder, its start and flush, and the globals
 * that the inline coder shares. When the low register has a chunk ready or overflows, the coder
 * hands its registers over here, and chunks pass through chunk_register into the byte buffer,
 * advancing the bitstream's byte_pos. The newest chunk stays in the register because a carry may
 * still change it. A state has to be begun before use and finished after a terminating bin of 1.
 */
#include "cabac/cabac_engine.h"

#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_tables.h"

#include <cstring>

namespace quelvo {

int picture_bin_count = 0;
int context_usage_increment = 0;
ContextUndoEntry *context_undo_log = nullptr;
size_t context_undo_size = 0;
size_t context_undo_capacity = 0;
uint32_t context_undo_epoch = 0;
int context_undo_pending = 0;
void (*context_undo_write_pending)() = nullptr;
ContextUndoEntry context_undo_sink[kCabacCoderMaxBins];

namespace {

constexpr uint32_t kCarryBit = 1u << 26;

// Writes the pending bytes of the chunk register, most significant first.
inline void store_register(CabacEncoderState *s) {
  int &pos = s->out_bitstream->byte_pos;
  while (s->chunk_bytes >= 0) {
    s->out_buffer[pos++] = static_cast<uint8_t>(s->chunk_register >> (8 * s->chunk_bytes));
    --s->chunk_bytes;
  }
  s->chunk_register = 0;
  // Moves groups of eight bins into bin_bytes; the total, bin_count + 8 * bin_bytes, stays the
  // same.
  s->bin_bytes += s->bin_count >> 3;
  s->bin_count &= 7;
}

inline void append_chunk(CabacEncoderState *s, uint32_t chunk) {
  // chunk_bytes is -1, 1 or 3 here, and 3 means that two chunks fill the register.
  if (s->chunk_bytes > 2)
    store_register(s);
  s->chunk_register = (s->chunk_register << 16) + chunk;
  s->chunk_bytes += 2;
}

inline void emit_chunk(CabacEncoderState *s) {
  const uint32_t c = (s->low >> 10) & 0xFFFF;
  s->low = (s->low & 0x3FF) << 16;
  // Renormalisation can take bits_left below zero; adding 16 keeps the deficit, so -4 becomes 12.
  s->bits_left += 16;
  // A carry would run straight through 0xFFFF, so such chunks are only counted until a later chunk
  // or a carry settles them.
  if (c == 0xFFFF) {
    ++s->outstanding_chunks;
    return;
  }
  for (; s->outstanding_chunks > 0; --s->outstanding_chunks)
    append_chunk(s, 0xFFFF);
  append_chunk(s, c);
}

inline void propagate_carry(CabacEncoderState *s) {
  if (s->low < kCarryBit)
    return;
  // The newest chunk in the register has to take the carry before the zeros are appended behind
  // it: 0x12AB with one held chunk becomes 0x12AC, 0x0000.
  ++s->chunk_register;
  for (; s->outstanding_chunks > 0; --s->outstanding_chunks)
    append_chunk(s, 0x0000);
  s->low -= kCarryBit;
}

inline void put_byte(CabacEncoderState *s, uint32_t byte) {
  s->out_buffer[s->out_bitstream->byte_pos++] = static_cast<uint8_t>(byte);
}

} // namespace

void cabac_encoder_begin(CabacEncoderState *state, uint8_t *buffer, BitstreamRecord *bitstream) {
  state->low = 0;
  state->range = 510;
  state->chunk_register = 0;
  // One more than a chunk's 16 bits, because the first code bit is always 0 and is not written.
  state->bits_left = 17;
  state->outstanding_chunks = 0;
  state->chunk_bytes = -1;
  state->out_buffer = buffer;
  state->out_bitstream = bitstream;
  state->bin_count = 0;
  state->bin_bytes = 0;
}

const CabacNextWordTable kCabacNextWord = [] {
  CabacNextWordTable t{};
  for (int k = 0; k < 64; ++k) {
    t.v[0][k] = transIdxMPS[k];
    // The coder XORs bit 16 with the old valMPS, so an LPS in state 0 turns valMPS 1 into 0.
    t.v[1][k] = transIdxLPS[k] | (k == 0 ? 1u << 16 : 0u);
  }
  return t;
}();

namespace {

template <typename Step> inline CabacCoderRegisters step_from(CabacEncoderState *s, CabacCoderRegisters r, Step step) {
  s->low = r.low;
  s->bits_left = r.bits_left;
  s->bin_count = r.bin_count;
  step(s);
  return {s->low, s->bits_left, s->bin_count};
}

} // namespace

CabacCoderRegisters cabac_emit_chunk_from(CabacEncoderState *state, CabacCoderRegisters r) {
  return step_from(state, r, emit_chunk);
}
CabacCoderRegisters cabac_propagate_carry_from(CabacEncoderState *state, CabacCoderRegisters r) {
  return step_from(state, r, propagate_carry);
}

int cabac_encoder_finish(CabacEncoderState *state) {
  const int k = 16 - state->bits_left; // bits already shifted into the current chunk
  picture_bin_count += state->bin_count + 8 * state->bin_bytes;
  // No further carry can come, so held chunks go out unchanged, ahead of the window's bytes.
  for (; state->outstanding_chunks > 0; --state->outstanding_chunks)
    append_chunk(state, 0xFFFF);
  store_register(state);
  // The k + 2 highest bits of the window (low bits 25 downward), the stop bit, zeros to the byte end.
  const uint32_t window = (state->low >> 10) & 0xFFFF;
  int zeros;
  if (k <= 5) {
    const int n = k + 2;
    put_byte(state, (((window >> (16 - n)) << 1 | 1) << (7 - n)) & 0xFF);
    zeros = 5 - k;
  } else if (k <= 13) {
    // For k = 10 this writes one whole byte, then 4 bits, the stop bit and 3 zeros.
    const int n = k + 2 - 8; // bits of the second byte taken from the window
    put_byte(state, window >> 8);
    put_byte(state, ((((window >> (8 - n)) & ((1u << n) - 1)) << 1 | 1) << (7 - n)) & 0xFF);
    zeros = 13 - k;
  } else {
    const int n = k + 2 - 16; // bits below the window, 0 or 1
    put_byte(state, window >> 8);
    put_byte(state, window & 0xFF);
    const uint32_t below = (state->low >> (10 - n)) & ((1u << n) - 1);
    put_byte(state, ((below << 1 | 1) << (7 - n)) & 0xFF);
    zeros = 21 - k;
  }
  state->bits_left = 8;
  return zeros;
}

// Counts stored, held and registered bytes plus the bits in the low register. With byte_pos 0, one
// chunk registered and bits_left 16, this is (0 + 0 + 1) * 8 + 24 - 16 = 16. Bytes that stood in
// the stream before the encoder began are included.
int cabac_bits_so_far(const CabacEncoderState *state) {
  return (state->out_bitstream->byte_pos + 2 * state->outstanding_chunks + state->chunk_bytes) * 8 + 24 -
         state->bits_left;
}

void cabac_bin_counter_reset() { picture_bin_count = 0; }

int cabac_bin_counter_get() { return picture_bin_count; }

} // namespace quelvo
