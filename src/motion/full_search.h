// Full and fast full search.
#pragma once

namespace quelvo {

extern int **search_setup_done; // [2][max_ref_pictures]: the tables are filled for this macroblock

} // namespace quelvo
