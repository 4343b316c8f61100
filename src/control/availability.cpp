#include "control/availability.h"

#include <cstdio>

#include "configfile.h"
#include "control/errors.h"

namespace quelvo {

namespace {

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

void not_available(const char *what) {
  std::snprintf(message_buf, sizeof message_buf, "%s is not available in this build", what);
  exit_with_error(message_buf, 500);
}

void refuse_unavailable_features() {
  if (input->Transform8x8Mode != 2)
    return;
  const bool inter = needs_inter_pictures();
  const bool explicit_gop = input->HierarchicalCoding == 3 && input->ExplicitHierarchyFormat[0] != '\0';
  if (inter && (input->NumberBFrames > 0 || explicit_gop))
    not_available("B picture coding (NumberBFrames or a GOP description)");
  if (inter && input->WeightedPrediction != 0)
    not_available("Weighted prediction estimation (WeightedPrediction)");
  if (inter && (input->SearchMode == 1 || input->SearchMode == 2 || input->SearchMode == 3)) {
    static const char *kEngines[4] = {"", "UMHEX motion search (SearchMode 1)",
                                      "Simplified UMHEX motion search (SearchMode 2)",
                                      "EPZS motion search (SearchMode 3)"};
    not_available(kEngines[input->SearchMode]);
  }
  if (input->RDOptimization == 3)
    not_available("The error-robust mode decision (RDOptimization 3)");
  if (input->RestrictRefFrames)
    not_available("Reference-age tracking (RestrictRefFrames)");
  if (input->RateControlEnable)
    not_available("Rate control in the picture road (RateControlEnable)");
}

} // namespace quelvo
