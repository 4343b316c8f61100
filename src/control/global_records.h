// Picture coding state and the global buffers: set-up and release.
#pragma once

#include "global.h"

namespace quelvo {} // namespace quelvo
