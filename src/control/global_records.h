// Picture coding state and the global buffers: set-up and release.
#pragma once

#include "global.h"

namespace quelvo {

// Borrowed declarations for the picture road (made by the global buffer set-up).
extern imgpel **field_combine_luma;    // [luma_height][luma_width]
extern imgpel ***field_combine_chroma; // [2][chroma_height][chroma_width]
// Copies the two coded fields into field_combine_luma / field_combine_chroma.
void interleave_fields_into_frame();
void clear_nonzero_coeff_counts();

} // namespace quelvo
