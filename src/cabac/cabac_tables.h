// Numeric tables of the CABAC coder (generated into cabac_tables.cpp).
#pragma once

#include <cstdint>

namespace quelvo {

// (m, n) initialisation pairs per ctxIdx 0..1023; model 0 is the I/SI table, models 1-3 the
// P/SP/B tables of cabac_init_idc 0-2. Rows without initialisation values hold (0, 0).
extern const int8_t cabac_init_mn[1024][4][2];

// LPS sub-range per state and quarter of the range, and the state transitions.
extern const uint8_t rangeTabLPS[64][4];
extern const uint8_t transIdxLPS[64];
extern const uint8_t transIdxMPS[64];

// Context increments of the 8x8 significance map ([0] frame, [1] field coded) and last flags,
// per scan position 0..62.
extern const uint8_t sig8x8_ctx_inc[2][63];
extern const uint8_t last8x8_ctx_inc[63];

} // namespace quelvo
