// Picture coding road.
#pragma once

#include "global.h"

namespace quelvo {

struct StorablePictureRecord;

extern StorablePictureRecord *enc_cur_picture; // the picture being coded
extern int sp_switching_indicator;             // a switching SP picture is being coded

} // namespace quelvo
