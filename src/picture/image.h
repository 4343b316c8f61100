// Picture coding road.
#pragma once

namespace quelvo {

struct StorablePictureRecord;

extern StorablePictureRecord *enc_cur_picture;
extern StorablePictureRecord *enc_frame_picture[6];
extern StorablePictureRecord *enc_picture_QZ[3]; // one picture per colour plane with separate planes

} // namespace quelvo
