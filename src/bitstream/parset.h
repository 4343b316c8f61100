// Sequence and picture parameter sets.
#pragma once

namespace quelvo {

struct SeqParameterSetRecord {
  int direct_8x8_inference_flag;
};

struct PicParameterSetRecord {
  int weighted_pred_flag;
  int weighted_bipred_idc;
};

extern SeqParameterSetRecord *active_sps;
extern PicParameterSetRecord *current_pps;

} // namespace quelvo
