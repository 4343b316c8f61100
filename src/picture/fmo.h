// Flexible macroblock ordering.
#pragma once

namespace quelvo {

void release_fmo_maps();

} // namespace quelvo
