// Placeholder until the rate measurement module lands: the edge-guided prediction that calls it needs a
// fully marked edge map, which no run produces.
#include "edge/edge_rate.h"

namespace quelvo {

int edge_intra_map_rate(MacroblockRecord *, int **, int, int) { return 0; }

} // namespace quelvo
