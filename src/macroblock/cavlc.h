// CAVLC coding of one residual block (borrowed declarations of the macroblock subsystem).
#pragma once

namespace quelvo {

struct MacroblockRecord;

// Block types of writeCoeff4x4_CAVLC.
enum CavlcBlockType {
  LUMA = 0,
  LUMA_INTRA16x16DC = 1,
  LUMA_INTRA16x16AC = 2,
  CB = 3,
  CB_INTRA16x16DC = 4,
  CB_INTRA16x16AC = 5,
  CHROMA_DC = 6,
  CHROMA_AC = 7,
  CR = 8,
  CR_INTRA16x16DC = 9,
  CR_INTRA16x16AC = 10
};

// Writes the (level, run) list of one block; returns the bits written.
int writeCoeff4x4_CAVLC(MacroblockRecord *mb, int type, int b8, int b4, int extra);

} // namespace quelvo
