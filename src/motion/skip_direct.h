// Skip and direct motion (borrowed declarations of the motion subsystem).
#pragma once

#include <cstdint>

namespace quelvo {

extern int8_t ***direct_block_refs; // [2][luma_height/4][luma_width/4]
extern int8_t **direct_block_dir;   // [luma_height/4][luma_width/4]

// Partition costs of the bi-predictive combinations.
int bipred_partition_cost(int mode, int partition, int ref0, int ref1, int vector_set);
int bipred_searched_partition_cost(int mode, int partition, int ref0, int ref1);

} // namespace quelvo
