// Slice record and data partitions.
#pragma once

#include "bitstream/vlc.h"
#include "cabac/cabac_encoder.h"

namespace quelvo {

struct DataPartitionRecord {
  BitstreamRecord *bitstream;
  CabacEncoderState encoder_state;
  CabacEncoderState saved_encoder_state;
};

struct SliceRecord {
  int slice_qp;
  int first_mb_addr;
  int max_part_nr;
  int mbs_in_slice;
  int (*slice_full_check)();
  DataPartitionRecord *partArr;
};

// Element kind to partArr index, per PartitionMode.
extern const int *partition_map_by_mode[2];

} // namespace quelvo
