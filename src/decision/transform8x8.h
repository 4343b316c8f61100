// Intra 8x8 decision and the 8x8 transform path.
#pragma once

namespace quelvo {

struct MacroblockRecord;

int tq_luma8x8(MacroblockRecord *mb, int plane, int b8, int *cost, int intra);
int tq_luma8x8_lossless(MacroblockRecord *mb, int plane, int b8, int *cost, int intra);

} // namespace quelvo
