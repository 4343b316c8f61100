// Picture coding road.
#pragma once

namespace quelvo {

// One coded picture candidate (the fields the reference picture buffer reads).
struct Picture {
  int idr_flag;
};

} // namespace quelvo
