#include "picture/image.h"

namespace quelvo {

StorablePictureRecord *enc_cur_picture = nullptr;
int sp_switching_indicator = 0;

} // namespace quelvo
