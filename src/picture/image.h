// Picture coding road.
#pragma once

namespace quelvo {

struct StorablePictureRecord;

extern StorablePictureRecord *enc_cur_picture;

} // namespace quelvo
