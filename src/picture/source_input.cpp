#include "picture/source_input.h"

namespace quelvo {

imgpel **imgY_org = nullptr;
imgpel **imgUV_org[2] = {nullptr, nullptr};

} // namespace quelvo
