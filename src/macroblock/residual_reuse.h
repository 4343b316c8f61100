// Inter residual outcomes kept across the trials of one macroblock's mode decision. Many trials predict an
// 8x8 luma block, or the whole chroma, with exactly the samples and parameters of an earlier trial of the
// same macroblock; the coding is then the same, so its outcome is put back instead of coded again.
// Covered: 4:2:0 and 4:2:2 coding with the normal transform routines, outside SP and SI slices, without
// adaptive rounding and without the transform bypass.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

// Opens the keeps for the trials of the current macroblock (earlier outcomes no longer fit) and closes
// them; outside this window every coding is fresh.
void begin_inter_residual_reuse();
void end_inter_residual_reuse();

// Everything the coding of a block reads besides the prediction samples and the fixed run settings.
struct ResidualKey {
  int mb_addr, field, field_scan, slice_type;
  int qp[2];   // luma: scaled QP and transform size; chroma: the two chroma QPs
  int variant; // luma: block; chroma: the CAVLC level cap
  const void *source[2], *picture[2];
  int org_y, org_x, pel_y, pel_x;
  bool operator==(const ResidualKey &) const = default;
};

// What the coding of luma 8x8 block b8 does to the pattern bits besides its samples and level lists.
struct Luma8x8Effect {
  int cost = 0;             // coefficient cost returned
  bool dropped = false;     // the block's levels were dropped by the coefficient-cost rule
  int cbp_set = 0;          // bits or-ed into the caller's cbp before the drop
  uint64_t blk_set = 0;     // bits or-ed into the caller's 4x4 pattern before the drop
  uint64_t nonzero_set = 0; // bits or-ed into the macroblock's non-zero bits
  int lists = 0;            // the level lists written: 1 (the 8x8 list) or 4
};

// Whether the keeps serve a luma 8x8 block coding with residual under the current settings.
bool luma8x8_reuse_applies(const MacroblockRecord *mb);
ResidualKey luma8x8_key(const MacroblockRecord *mb, int b8);
// Puts back the kept outcome of block b8 whose key and prediction (img->mb_pred[0]) match and returns its
// coefficient cost, or returns -1 when none matches.
int put_back_luma8x8(const ResidualKey &key, MacroblockRecord *mb, int *cbp, uint64_t *cbp_blk, int b8);
// Keeps the outcome of the fresh coding of block b8 just finished.
void keep_luma8x8(const ResidualKey &key, int b8, const Luma8x8Effect &effect);

// The same for the chroma residual (both components) of an inter macroblock coded with residual.
bool chroma_reuse_applies(const MacroblockRecord *mb);
ResidualKey chroma_key(const MacroblockRecord *mb);
// Puts back a matching kept outcome (levels, samples, pattern and non-zero bits); false when none matches.
bool put_back_chroma(const ResidualKey &key, MacroblockRecord *mb);
// Keeps the outcome of the fresh chroma coding just finished; pattern is what it added to mb->cbp.
void keep_chroma(const ResidualKey &key, int pattern);

} // namespace quelvo
