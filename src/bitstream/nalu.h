// NAL unit records and wrapping of an RBSP into a NAL unit.
#pragma once

#include <cstdint>

namespace quelvo {

enum NalUnitType {
  NALU_TYPE_SLICE = 1,
  NALU_TYPE_DPA = 2,
  NALU_TYPE_DPB = 3,
  NALU_TYPE_DPC = 4,
  NALU_TYPE_IDR = 5,
  NALU_TYPE_SEI = 6,
  NALU_TYPE_SPS = 7,
  NALU_TYPE_PPS = 8,
  NALU_TYPE_AUD = 9,
  NALU_TYPE_EOSEQ = 10
};

enum NalRefIdc {
  NALU_PRIORITY_DISPOSABLE = 0,
  NALU_PRIORITY_LOW = 1,
  NALU_PRIORITY_HIGH = 2,
  NALU_PRIORITY_HIGHEST = 3
};

struct NalUnitRecord {
  int startcodeprefix_len; // 3 or 4
  int len;                 // bytes in buf, header byte included
  int capacity;            // bytes allocated for buf
  int nal_unit_type;
  int nal_reference_idc;
  int forbidden_bit;
  uint8_t *buf;
};

NalUnitRecord *AllocNALU(int capacity);
void release_nalu(NalUnitRecord *unit);
void fill_nalu_from_rbsp(const uint8_t *rbsp, NalUnitRecord *unit, int rbsp_size, int nal_unit_type,
                         int nal_reference_idc, int min_size, int long_start_code);

} // namespace quelvo
