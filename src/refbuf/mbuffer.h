// Decoded picture buffer.
#pragma once

namespace quelvo {

// Writes every picture still held in the buffer to the reconstruction file (nothing when the
// buffer is empty or not set up).
void dpb_output_all();

}  // namespace quelvo
