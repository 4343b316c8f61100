// Sequence and picture parameter sets.
#pragma once

namespace quelvo {

struct PicParameterSetRecord {
  int weighted_pred_flag;
  int weighted_bipred_idc;
};

extern PicParameterSetRecord *current_pps;

} // namespace quelvo
