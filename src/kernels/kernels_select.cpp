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

// The reference table until the start-up choice below has run, so that a call made while other static
// objects are built still finds a table (with the same results).
constinit const KernelTable *active_kernels = &reference_kernel_table;

namespace {
const KernelTable *const chosen_at_start_up = select_kernels();
} // namespace

} // namespace quelvo
