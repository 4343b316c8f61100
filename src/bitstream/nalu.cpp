// NAL unit records: allocation, release and filling from an RBSP.
#include "bitstream/nalu.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "bitstream/nal.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

// Returns a zeroed unit that the caller frees with release_nalu. A capacity of 0 or less still
// gets one byte, so buf is not null.
NalUnitRecord *AllocNALU(int capacity) {
  auto *unit = static_cast<NalUnitRecord *>(calloc(1, sizeof(NalUnitRecord)));
  if (unit == nullptr)
    report_alloc_failure("AllocNALU: n");
  unit->capacity = capacity;
  unit->buf = static_cast<uint8_t *>(calloc(static_cast<size_t>(capacity > 0 ? capacity : 1), 1));
  if (unit->buf == nullptr) {
    // The record is given back before the failure is reported.
    free(unit);
    report_alloc_failure("AllocNALU: n->buf");
  }
  return unit;
}

void release_nalu(NalUnitRecord *unit) {
  if (unit == nullptr)
    return;
  free(unit->buf);
  free(unit);
}

// Builds the header byte and the escaped payload in unit->buf. The shared escape buffer must exist
// by then. Only the start code's length is recorded; its bytes are not stored.
void fill_nalu_from_rbsp(const uint8_t *rbsp, NalUnitRecord *unit, int rbsp_size, int nal_unit_type,
                         int nal_reference_idc, int min_size, int long_start_code) {
  assert(unit != nullptr && "nalu != NULL");
  assert(nal_reference_idc <= 3 && nal_reference_idc >= 0 &&
         "nal_reference_idc <=3 && nal_reference_idc >=0");
  assert(nal_unit_type > 0 && nal_unit_type <= 10 && "nal_unit_type > 0 && nal_unit_type <= 10");
  assert(rbsp_size < MAXRBSPSIZE && "rbsp_size < MAXRBSPSIZE");
  assert(rbsp_size + 1 <= unit->capacity);

  unit->forbidden_bit = 0;
  unit->nal_unit_type = nal_unit_type;
  unit->nal_reference_idc = nal_reference_idc;
  unit->startcodeprefix_len = long_start_code ? 4 : 3;
  // A reference value of 3 with type 7 gives 0x60 | 0x07 = 0x67.
  unit->buf[0] = static_cast<uint8_t>((unit->forbidden_bit << 7) | (nal_reference_idc << 5) | nal_unit_type);
  memcpy(unit->buf + 1, rbsp, static_cast<size_t>(rbsp_size));
  // The payload starts after the header byte, so the capacity passed is one less and min_size does
  // not count that byte. The header is added back in len.
  int end = escape_rbsp_payload(unit->buf + 1, 0, rbsp_size, min_size, unit->capacity - 1);
  unit->len = end + 1;
}

} // namespace quelvo
