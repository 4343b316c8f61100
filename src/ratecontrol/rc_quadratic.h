// Quadratic rate-control model.
#pragma once

namespace quelvo {

void setup_rc_sequence();
void plan_rc_gop();

} // namespace quelvo
