// Motion search module: tables and motion-vector cost.
#pragma once

namespace quelvo {

extern int *mvbits; // signed Exp-Golomb code lengths, indexable by negative values

} // namespace quelvo
