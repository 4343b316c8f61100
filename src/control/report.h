// Run statistics (borrowed declaration: only the fields the bitstream layer uses).
#pragma once

#include <cstdint>

namespace quelvo {

struct EncodingStatistics {
  int64_t bits_stuffing[5]; // by slice type
  int param_set_bits_total;
  int param_set_bits_cur;
};

extern EncodingStatistics *statistics;

} // namespace quelvo
