// Inter partitions and the P8x8 sub-macroblock decision (declarations the intra decision calls).
#pragma once

namespace quelvo {

struct MacroblockRecord;

// Sets mb_type, the sub-modes, directions and references of the macroblock for mode.
void SetModesAndRefframeForBlocks(MacroblockRecord *mb, int mode);
void apply_p8x8_partition_result(MacroblockRecord *mb);
// Puts the motion of the 4x4-transform P8x8 result back into the picture.
void restore_p8x8_motion_tr4x4(MacroblockRecord *mb);

} // namespace quelvo
