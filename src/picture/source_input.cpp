#include "picture/source_input.h"

#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

imgpel **imgY_org = nullptr;
imgpel **imgUV_org[2] = {nullptr, nullptr};

void make_plane_current(int k) {
  enc_cur_picture->cur_plane_samples = enc_cur_picture->plane_samples[k];
  enc_cur_picture->cur_plane_sub_pel = enc_cur_picture->plane_sub_pel[k];
  img->max_pel_value_cur = img->max_pel_value[k];
  img->dc_pred_value_cur = img->dc_pred_value[k];
  img->cur_residual = img->mb_residual[k];
  img->cur_pred = img->mb_pred[k];
}

} // namespace quelvo
