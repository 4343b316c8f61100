// Start-up choice of the kernel table from the CPU's features.
#include "kernels/kernels.h"

namespace quelvo {

const KernelTable *select_kernels() {
  const KernelTable *table = avx2_kernels();
  if (table == nullptr)
    table = sse41_kernels();
  if (table == nullptr)
    table = &reference_kernels();
  active_kernels = table;
  return table;
}

const KernelTable *active_kernels = select_kernels();

} // namespace quelvo
