// Refusal, at start-up, of configurations whose pictures need coding tools this build lacks.
#pragma once

namespace quelvo {

// Ends the run with code 500 and a message naming the missing tool when the configuration would
// code pictures with it. Runs that allow intra 4x4 end at the first intra 4x4 decision of the
// first picture, before any such tool is used, and pass.
void refuse_unavailable_features();

} // namespace quelvo
