// Flexible macroblock ordering: slice-group queries.
#pragma once

namespace quelvo {

int next_mb_in_group(int mb);
int previous_mb_in_group(int mb);
int last_mb_of_group(int g);
int slice_group_of_mb(int mb);

} // namespace quelvo
