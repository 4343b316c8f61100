/*
 * Formats the refusal text into the shared message_buf, then hands it to the error exit with code
 * 500.
 */
#include "control/availability.h"

#include <cstdio>

#include "configfile.h"
#include "control/errors.h"

namespace quelvo {

void not_available(const char *what) {
  std::snprintf(message_buf, sizeof message_buf, "%s is not available in this build", what);
  exit_with_error(message_buf, 500);
}

void refuse_unavailable_features() {
  if (input->Transform8x8Mode != 2)
    return;
}

} // namespace quelvo
