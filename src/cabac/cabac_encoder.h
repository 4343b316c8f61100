// Binary arithmetic encoder.
#pragma once

#include <cstdint>

#include "bitstream/vlc.h"

namespace quelvo {

struct CabacEncoderState {
  uint32_t low;
  uint32_t range;
  uint32_t chunk_register;
  int bits_left;
  int outstanding_chunks;
  int chunk_bytes;
  uint8_t *out_buffer;
  BitstreamRecord *out_bitstream;
  int bin_count;
  int bin_bytes;
};

// Added to a context's usage count per regular bin: 1 during the final write of a macroblock.
extern int context_usage_increment;

void cabac_encoder_begin(CabacEncoderState *state, uint8_t *buffer, BitstreamRecord *bitstream);
void cabac_put_terminate_bin(CabacEncoderState *state, int bin);
void cabac_encoder_finish(CabacEncoderState *state);
int cabac_bits_so_far(CabacEncoderState *state);

} // namespace quelvo
