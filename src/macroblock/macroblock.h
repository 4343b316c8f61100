// Macroblock coding.
#pragma once

namespace quelvo {

// One macroblock of the picture.
struct MacroblockRecord {
  int slice_number;
  int mb_qp_delta;
  int mb_qp;
};

} // namespace quelvo
