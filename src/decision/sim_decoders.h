// Simulated decoders of the error-robust decision.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct SimDecoderBuffers {
  int **dec_mb_residual;     // [16][16]
  imgpel ***dec_recon;       // [D][H][W]
  imgpel ****decref;         // [D][max_ref_pictures + 1][H][W]
  imgpel ***dec_mb_luma;     // [D][H][W]
  imgpel **dec_blk_residual; // [4][4]
  uint8_t **dec_loss_map;    // [FrameHeightInMbs][PicWidthInMbs]
  uint8_t **dec_mb_flags;    // [FrameHeightInMbs][PicWidthInMbs]
};

extern SimDecoderBuffers *sim_decoders;

// Brings the simulated decoders' pictures up to the coded picture.
void simdec_update_after_picture();

} // namespace quelvo
