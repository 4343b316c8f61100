#include "control/encoder.h"

#include "control/configure.h"

namespace quelvo {

// Placeholder until the main loop lands: builds and checks the configuration only.
int encoder_main(int argc, char **argv) {
  Configure(argc, argv);
  return 0;
}

}  // namespace quelvo
