// Intra 16x16 prediction-mode choice by distortion.
#pragma once

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// Per-macroblock decision parameters, passed by value.
struct ModeDecisionParams {
  double md_lambda;       // mode-decision Lagrange multiplier
  double me_lambda[3];    // motion multipliers: full, half and quarter sample
  int me_lambda_fp[3];    // the same in 16.16 fixed point
  short mode_enabled[15]; // per mode number
  short list_offset[2];   // reference lists used as list 0 and list 1
  short field_mb;         // MBAFF field macroblock
};

// Distortions of a 16x16 prediction against the source rows at (org_pel_y, org_pel_x).
int intra16x16_satd_cost(imgpel **source, imgpel (*pred)[16]);
int block16x16_sad(imgpel **source, imgpel (*pred)[16]);
int block16x16_sse(imgpel **source, imgpel (*pred)[16]); // saturates at INT_MAX

// Chooses the intra 16x16 mode (0 vertical, 1 horizontal, 2 DC, 3 plane) of the predictions in
// pred16x16_by_mode by MDDistortion; returns the smallest distortion (1e30 when none was tried) and the mode
// in *mode (2 when none beats DC).
double select_intra16x16_mode(MacroblockRecord *mb, int *mode);
// The chooser the decision drivers call (select_intra16x16_mode; a test may install a recorder).
extern double (*intra16x16_mode_chooser)(MacroblockRecord *mb, int *mode);

// Chooses the chroma intra mode of the faster drivers: distortion of the predictions in pred16x16_by_mode
// plus (int)(mvbits[mode] x me_lambda[2]); sets chroma_intra_mode.
void select_chroma_intra_mode(MacroblockRecord *mb, ModeDecisionParams params);

} // namespace quelvo
