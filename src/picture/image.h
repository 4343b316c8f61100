// Picture coding road.
#pragma once

#include "refbuf/mbuffer.h"

namespace quelvo {

// cabac: borrowed declaration until the picture module provides it. The storable picture being coded.
extern StorablePictureRecord *enc_cur_picture;

} // namespace quelvo
