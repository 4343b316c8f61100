// Flexible macroblock ordering: slice-group queries (borrowed declarations of the picture subsystem).
#pragma once

namespace quelvo {

int previous_mb_in_group(int mb);

} // namespace quelvo
