// RD work buffers and best-mode storage.
#pragma once

namespace quelvo {

void alloc_rd_work_buffers();
void free_rd_work_buffers();

// Best mode of one macroblock (the fields read outside the decision).
struct RdMbRecord {
  double min_rdcost;
  int mb_qp;
  int scaled_qp[3];
  int mb_qp_delta;
  int rc_keep_qp;
};
extern RdMbRecord *current_rd_record; // the store the decision routine fills

} // namespace quelvo
