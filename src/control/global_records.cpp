#include "control/global_records.h"

namespace quelvo {

namespace {
PictureCodingState img_state; // zero before init_img
} // namespace

PictureCodingState *img = &img_state;
int **mb_pos_table = nullptr;

} // namespace quelvo
