// Rate-control common state (borrowed declarations for the slice loop).
#pragma once

namespace quelvo {

void count_slice_header_bits_rc(int bits);

} // namespace quelvo
