// Integer transforms, quantisation and reconstruction.
#pragma once

namespace quelvo {

struct MacroblockRecord;

int tq_luma4x4(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
int tq_luma16x16(MacroblockRecord *mb, int plane, int mode);
int tq_chroma(MacroblockRecord *mb, int component, int cbp_acc);

} // namespace quelvo
