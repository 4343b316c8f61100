// RD work buffers and best-mode storage.
#pragma once

namespace quelvo {

void alloc_rd_work_buffers();
void free_rd_work_buffers();

} // namespace quelvo
