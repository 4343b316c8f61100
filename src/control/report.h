// Statistics of the run.
#pragma once

#include <cstdint>

namespace quelvo {

struct EncodingStatistics {
  int p_mb_count;
  int p_mb_qp_sum;
  int header_bits_cur;
  int b8_direct_count[5][2];
  int mode_count_by_transform[2][5][15];
  int intra_chroma_mode_count[4];
  int64_t mode_count[5][15];
  int64_t mode_motion_bits[5][15];
  int64_t bits_stuffing[5];
  int64_t bits_mb_header[5];
  int64_t bits_cbp[5];
  int64_t bits_coeff_a[5];
  int64_t bits_coeff_b[4][5];
};

extern EncodingStatistics *statistics;

} // namespace quelvo
