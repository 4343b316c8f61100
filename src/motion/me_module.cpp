#include "motion/me_module.h"

namespace quelvo {

int *mvbits = nullptr;

} // namespace quelvo
