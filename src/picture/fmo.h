// Flexible macroblock ordering.
#pragma once

namespace quelvo {

void release_fmo_maps();

// Borrowed by the macroblock subsystem.
int next_mb_in_group(int mb);
int previous_mb_in_group(int mb);

} // namespace quelvo
