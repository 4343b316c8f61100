// Scan tables from the standard's data, for the decision tests (weak: the library's own tables win).
// Generated once from scans_and_matrices.txt.
#include <cstdint>

namespace quelvo {


} // namespace quelvo
