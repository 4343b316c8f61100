// Allocation and release of the parameter-set records.
#include "bitstream/parsetcommon.h"

#include <cassert>
#include <cstdlib>

#include "control/errors.h"

namespace quelvo {

SeqParameterSetRecord *AllocSPS() {
  auto *sps = static_cast<SeqParameterSetRecord *>(calloc(1, sizeof(SeqParameterSetRecord)));
  if (sps == nullptr)
    report_alloc_failure("AllocSPS: SPS");
  return sps;
}

PicParameterSetRecord *AllocPPS() {
  auto *pps = static_cast<PicParameterSetRecord *>(calloc(1, sizeof(PicParameterSetRecord)));
  if (pps == nullptr)
    report_alloc_failure("AllocPPS: PPS");
  return pps;
}

void discard_sps(SeqParameterSetRecord *sps) {
  assert(sps != nullptr && "sps != NULL");
  free(sps);
}

void discard_pps(PicParameterSetRecord *pps) {
  assert(pps != nullptr && "pps != NULL");
  free(pps->slice_group_id);
  free(pps);
}

} // namespace quelvo
