#include "picture/weighted_prediction.h"

namespace quelvo {

int ***pred_weight = nullptr;
int ***pred_offset = nullptr;
int ****bipred_weight = nullptr;
int luma_log_weight_denom = 5;
int chroma_log_weight_denom = 5;

} // namespace quelvo
