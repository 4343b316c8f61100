// Refusal of what this build lacks: at start-up for configurations whose pictures need missing coding
// tools, and for each routine of a module not built yet.
#pragma once

namespace quelvo {

// Ends the run through the error exit with code 500 and "<what> is not available in this build": the
// one refusal of everything this build does not hold yet.
[[noreturn]] void not_available(const char *what);

// Ends the run with code 500 and a message naming the missing tool when the configuration would
// code pictures with it. Runs that allow intra 4x4 end at the first intra 4x4 decision of the
// first picture, before any such tool is used, and pass.
void refuse_unavailable_features();

} // namespace quelvo
