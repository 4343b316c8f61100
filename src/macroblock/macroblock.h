// Macroblock record (borrowed declaration: only the fields the bitstream writers use).
#pragma once

namespace quelvo {

struct MacroblockRecord {
  int mb_type;
};

} // namespace quelvo
