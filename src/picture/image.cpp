#include "picture/image.h"

namespace quelvo {

StorablePictureRecord *enc_cur_picture = nullptr;
imgpel **imgY_org = nullptr;
imgpel ***imgUV_org = nullptr;

} // namespace quelvo
