#include "control/availability.h"

#include <cstdio>

#include "configfile.h"
#include "control/errors.h"

namespace quelvo {

namespace {

[[noreturn]] void unavailable(const char *what) {
  std::snprintf(message_buf, sizeof message_buf, "%s is not available in this build", what);
  exit_with_error(message_buf, 500);
}

// True when some picture of the run would be a P, B or SP picture or field.
bool needs_inter_pictures() {
  const bool several_anchors = input->FramesToBeEncoded != 1;
  const bool every_anchor_intra =
      input->IntraPeriod == 1 || (input->IDRPeriod == 1 && input->AdaptiveIDRPeriod != 2);
  if (several_anchors && !every_anchor_intra)
    return true;
  if (several_anchors && input->NumberBFrames > 0)
    return true;
  // The bottom field of an intra frame is coded as a P (or B) field unless IntraBottom is set.
  return input->PicInterlace != 0 && input->IntraBottom == 0;
}

} // namespace

void refuse_unavailable_features() {
  if (input->Transform8x8Mode != 2)
    return;
  const bool inter = needs_inter_pictures();
  const bool explicit_gop = input->HierarchicalCoding == 3 && input->ExplicitHierarchyFormat[0] != '\0';
  if (inter && (input->NumberBFrames > 0 || explicit_gop))
    unavailable("B picture coding (NumberBFrames or a GOP description)");
  if (inter && input->WeightedPrediction != 0)
    unavailable("Weighted prediction estimation (WeightedPrediction)");
  if (input->RDOptimization == 3)
    unavailable("The error-robust mode decision (RDOptimization 3)");
  if (input->RestrictRefFrames)
    unavailable("Reference-age tracking (RestrictRefFrames)");
  if (input->RateControlEnable)
    unavailable("Rate control in the picture road (RateControlEnable)");
}

} // namespace quelvo
