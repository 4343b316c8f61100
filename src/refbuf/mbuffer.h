// Decoded picture buffer.
#pragma once

#include <cstdint>

namespace quelvo {

// cabac: borrowed minimal declaration of the storable picture, until the buffer module provides it.
struct StorablePictureRecord {
  int8_t ***block_ref_idx; // [list][4x4 row][4x4 column], -1 = none
};

// Writes every picture still held in the buffer to the reconstruction file (nothing when the
// buffer is empty or not set up).
void dpb_output_all();

} // namespace quelvo
