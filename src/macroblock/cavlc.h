// CAVLC coding of one residual block and the nC prediction from neighbouring blocks.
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

// Writes the (level, run) list of one block; extra is the chroma component for CHROMA_DC and the
// position code 16 * (2 * component + column) + 4 + row for CHROMA_AC. Returns the bits written.
int writeCoeff4x4_CAVLC(MacroblockRecord *mb, int type, int b8, int b4, int extra);
// nC of the 4x4 block at (x, y) of plane kind 0 (luma), 3 (Cb) or 8 (Cr).
int predict_total_coeff(MacroblockRecord *mb, int kind, int x, int y);
// nC of a chroma AC block, a = 2 * component + column, b = 4 + row.
int predict_total_coeff_chroma(MacroblockRecord *mb, int a, int b);

} // namespace quelvo
