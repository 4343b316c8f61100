/*
 * Defines the global pointer to the active sequence parameter set, initially null.
 */
#include "bitstream/parsetcommon.h"

namespace quelvo {

SeqParameterSetRecord *active_sps = nullptr;

} // namespace quelvo
