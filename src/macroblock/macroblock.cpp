// cabac: borrowed definitions of the neighbour access, until the macroblock module provides them.
#include "macroblock/macroblock.h"

namespace quelvo {

void (*neighbour_position_routine)(MacroblockRecord *mb, int xN, int yN, int kind,
                                   NeighbourPosition *out) = nullptr;

int last_dquant = 0;

namespace {
void to_blocks(NeighbourPosition *out) {
  if (!out->available)
    return;
  out->x_in_mb >>= 2;
  out->y_in_mb >>= 2;
  out->abs_x >>= 2;
  out->abs_y >>= 2;
}
} // namespace

void neighbour_block_luma(MacroblockRecord *mb, int xN, int yN, NeighbourPosition *out) {
  neighbour_position_routine(mb, xN, yN, 0, out);
  to_blocks(out);
}

void neighbour_block_chroma(MacroblockRecord *mb, int xN, int yN, NeighbourPosition *out) {
  neighbour_position_routine(mb, xN, yN, 1, out);
  to_blocks(out);
}

} // namespace quelvo
