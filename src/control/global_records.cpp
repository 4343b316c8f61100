#include "global.h"

namespace quelvo {

namespace {
PictureCodingState img_record;
} // namespace

PictureCodingState *img = &img_record;

} // namespace quelvo
