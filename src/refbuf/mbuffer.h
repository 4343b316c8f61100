// Decoded picture buffer.
#pragma once

#include "global.h"

namespace quelvo {

// One coded or reference picture.
struct StorablePictureRecord {
  imgpel **luma_plane;     // [height][width]
  imgpel ***chroma_planes; // [2][chroma height][chroma width]; absent for 4:0:0
};

struct DecodedPictureBufferRecord {
  int ready; // buffer initialised
};

extern DecodedPictureBufferRecord *dpb;

void init_dpb();
void release_dpb();

// Writes every picture still held in the buffer to the reconstruction file (nothing when the
// buffer is empty or not set up).
void dpb_output_all();

} // namespace quelvo
