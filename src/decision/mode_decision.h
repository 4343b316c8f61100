// Mode-decision frame.
#pragma once

namespace quelvo {

// Per-macroblock decision parameters (only the members the macroblock coding reads so far).
struct ModeDecisionParams {
  double me_lambda[3]; // motion Lagrange multipliers for full-, half- and quarter-sample distortion
};

} // namespace quelvo
