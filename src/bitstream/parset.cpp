#include "bitstream/parset.h"

namespace quelvo {

SeqParameterSetRecord *active_sps = nullptr;
PicParameterSetRecord *current_pps = nullptr;

} // namespace quelvo
