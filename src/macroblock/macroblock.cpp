#include "macroblock/macroblock.h"

namespace quelvo {

NeighbourPixelFn neighbour_position_routine = nullptr;
TqLuma4x4Fn tq_luma4x4_fn = nullptr;
TqLuma8x8Fn tq_luma8x8_fn = nullptr;
TqChromaFn tq_cb_fn = nullptr;
TqChromaFn tq_cr_fn = nullptr;
ChromaMcFn chroma_mc_routine = nullptr;
int plane_cbp[3];

} // namespace quelvo
