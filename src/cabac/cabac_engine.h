// Binary arithmetic encoder of CABAC: regular, bypass and terminating bins, flush, bit and bin counts.
#pragma once

#include <cstdint>

namespace quelvo {

struct BitstreamRecord;
struct ContextVariable;

// Encoder of one data partition. The low register keeps the 16-bit chunk being built in bits 10-25;
// finished chunks wait in chunk_register, and 0xFFFF chunks are held back until it is known whether a
// carry reaches them. Copied by value for coding-state snapshots; owns no memory.
struct CabacEncoderState {
  uint32_t low;
  uint32_t range;
  uint32_t chunk_register;
  int bits_left;
  int outstanding_chunks;
  int chunk_bytes; // bytes held in chunk_register minus 1
  uint8_t *out_buffer;
  BitstreamRecord *out_bitstream;
  int bin_count;
  int bin_bytes;
};

// Bins of the current picture's slices.
extern int picture_bin_count;
// Added to a context's usage_count at each regular bin: 1 while the chosen macroblock is written, else 0.
extern int context_usage_increment;

void cabac_encoder_begin(CabacEncoderState *state, uint8_t *buffer, BitstreamRecord *bitstream);
void cabac_put_bin(CabacEncoderState *state, int bin, ContextVariable *context);
void cabac_put_bypass_bin(CabacEncoderState *state, int bin);
void cabac_put_terminate_bin(CabacEncoderState *state, int bin);
// Flushes the coder with the stop bit and byte alignment; returns the alignment zero bits written,
// which the caller counts as stuffing.
int cabac_encoder_finish(CabacEncoderState *state);
int cabac_bits_so_far(const CabacEncoderState *state);

void cabac_bin_counter_reset();
int cabac_bin_counter_get();

} // namespace quelvo
