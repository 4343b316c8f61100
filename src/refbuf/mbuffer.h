// Decoded picture buffer.
#pragma once

#include "global.h"

namespace quelvo {

// A picture of the buffer (only the sample planes the macroblock coding writes so far).
struct StorablePictureRecord {
  imgpel ***chroma_planes;     // [2][chroma height][chroma width]
  imgpel **plane_samples[3];   // per colour plane
  imgpel **cur_plane_samples;  // the plane being coded
};

// Writes every picture still held in the buffer to the reconstruction file (nothing when the
// buffer is empty or not set up).
void dpb_output_all();

}  // namespace quelvo
