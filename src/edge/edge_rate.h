// Edge-map rate measurement.
#pragma once

namespace quelvo {

struct MacroblockRecord;

// Bits of coding the count x count part of an edge map (rows [row][column]) starting at [index][index].
int edge_intra_map_rate(MacroblockRecord *mb, int **map, int count, int index);

} // namespace quelvo
