// Frame and field split and join in the picture buffer.
#pragma once

#include "refbuf/mbuffer.h"

namespace quelvo {

// Corner map of 4x4 block coordinates used by the direct 8x8 inference (0,1 -> 0; 2,3 -> 3; ...).
constexpr int corner_of(int v) { return (v & 2) ? (v | 1) : (v & ~1); }

// Frame block row holding field block row i of the top field (the bottom field adds 4) in the
// macroblock-pair layout.
constexpr int pair_layout_row(int i) { return 8 * (i / 4) + i % 4; }

void split_frame_into_fields(FrameStoreRecord *fs);
void join_fields_into_frame_samples(FrameStoreRecord *fs);
void join_fields_into_frame(FrameStoreRecord *fs);
void set_field_reference_ids(StorablePictureRecord *p);

} // namespace quelvo
