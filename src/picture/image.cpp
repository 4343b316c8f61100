// cabac: borrowed definition until the picture module provides it.
#include "picture/image.h"

namespace quelvo {

StorablePictureRecord *enc_cur_picture = nullptr;

} // namespace quelvo
