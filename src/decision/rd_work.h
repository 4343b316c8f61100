// RD work buffers and best-mode storage.
#pragma once

namespace quelvo {

void alloc_rd_work_buffers();
void free_rd_work_buffers();

// ratecontrol: borrowed declaration of the best-mode store, until the decision module provides it; only
// the fields the rate control writes.
struct RdMbRecord {
  int mb_qp;
  int scaled_qp[3];
  int mb_qp_delta;
  int rc_keep_qp;
};
extern RdMbRecord *current_rd_record; // chosen by the slice loop; none outside MBAFF pictures

} // namespace quelvo
