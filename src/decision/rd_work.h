// RD work buffers and best-mode storage (borrowed declarations for the slice loop).
#pragma once

namespace quelvo {

// Best mode of one macroblock; only the leading cost is read outside the decision.
struct RdMbRecord {
  double min_rdcost;
};

void alloc_rd_work_buffers();
void free_rd_work_buffers();

} // namespace quelvo
