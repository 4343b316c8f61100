// CABAC syntax-element writers.
#pragma once

#include "bitstream/vlc.h"
#include "picture/slice.h"

namespace quelvo {

struct MacroblockRecord;

void cabac_link_neighbour_mbs(MacroblockRecord *mb);
void cabac_write_skip_flag(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_residual_block(SyntaxElementRecord *se, DataPartitionRecord *dp);

} // namespace quelvo
