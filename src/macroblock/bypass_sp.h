// SP, SI and transform-bypass coding paths.
#pragma once

namespace quelvo {

struct MacroblockRecord;

int tq_luma4x4_lossless(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
int tq_luma16x16_lossless(MacroblockRecord *mb, int plane, int mode);
int tq_chroma_lossless(MacroblockRecord *mb, int component, int cbp_acc);
int tq_luma4x4_sp(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
int tq_luma4x4_si(MacroblockRecord *mb, int plane, int x, int y, int *cost, int intra);
int tq_chroma_sp(MacroblockRecord *mb, int component, int cbp_acc);
int tq_chroma_si(MacroblockRecord *mb, int component, int cbp_acc);

} // namespace quelvo
