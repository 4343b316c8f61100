// Slice header and the slice_id of data partitions B and C.
#pragma once

namespace quelvo {

struct BitstreamRecord;

// The whole slice header (and partition A's slice_id) into the current slice's first partition.
int put_slice_header();
// slice_id of partition part (1 = B, 2 = C).
int put_partition_bc_header(int part);
int slice_type_to_syntax();
int put_ref_list_modification(BitstreamRecord *bitstream);
int put_prediction_weights(BitstreamRecord *bitstream);
int put_decoded_ref_marking(BitstreamRecord *bitstream);
// Bits of slice_group_change_cycle: the smallest v with 2^v x rate >= map units + rate.
int slice_group_change_cycle_bits(int pic_size_in_map_units, int change_rate);

} // namespace quelvo
