// Decoded picture buffer.
#pragma once

namespace quelvo {

// Writes every picture still held in the buffer to the reconstruction file (nothing when the
// buffer is empty or not set up).
void dpb_output_all();

} // namespace quelvo

// Borrowed by the macroblock subsystem: the fields of a stored picture it reads and writes.
#include <cstdint>

#include "global.h"

namespace quelvo {

struct StorablePictureRecord {
  imgpel **luma_plane;
  imgpel ***chroma_planes;
  uint8_t *mb_field;
  int8_t ***block_ref_idx;      // [2][height/4][width/4]
  int64_t ***block_ref_pic_ids; // [6][height/4][width/4]
  int16_t ****block_mv;         // [2][height/4][width/4][2]
};

void release_storable_picture(StorablePictureRecord *picture);
void copy_plane_motion_QZ(int plane, StorablePictureRecord *dst, StorablePictureRecord *src);

} // namespace quelvo
