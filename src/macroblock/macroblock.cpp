#include "macroblock/macroblock.h"

namespace quelvo {

NeighbourPixelFn neighbour_position_routine = nullptr;

} // namespace quelvo
