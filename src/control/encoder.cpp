#include "control/encoder.h"

namespace quelvo {

int encoder_main(int, char **) { return 0; }

} // namespace quelvo
