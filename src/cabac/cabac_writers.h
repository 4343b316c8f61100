// CABAC syntax-element writers (borrowed declaration of the CABAC subsystem).
#pragma once

namespace quelvo {

struct SyntaxElementRecord;
struct DataPartitionRecord;

// Collects (level, run) pairs of one block (context_index = block type); the pair with level 0
// writes the block.
void cabac_write_residual_block(SyntaxElementRecord *se, DataPartitionRecord *dp);

} // namespace quelvo
