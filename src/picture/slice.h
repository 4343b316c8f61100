// Slice records (borrowed declaration: only the fields the bitstream writers use).
#pragma once

namespace quelvo {

struct BitstreamRecord;

// One data partition of a slice.
struct DataPartitionRecord {
  BitstreamRecord *bitstream;
};

} // namespace quelvo
