#include "refbuf/mbuffer.h"

namespace quelvo {

StorablePictureRecord **listX[kNumLists];
int list_size[kNumLists];

// The buffer is not set up yet in this build: nothing to output.
void dpb_output_all() {}

} // namespace quelvo
