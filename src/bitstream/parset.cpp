#include "bitstream/parset.h"

namespace quelvo {

PicParameterSetRecord *current_pps = nullptr;

} // namespace quelvo
