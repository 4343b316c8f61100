// Bit writer records and syntax-element records.
#pragma once

#include <cstdint>

namespace quelvo {

// Bit writer of one data partition or RBSP.
struct BitstreamRecord {
  int byte_pos;
  int bits_to_go;
  int mb_start_byte_pos;
  int mb_start_bits_to_go;
  int skip_run_byte_pos;
  int skip_run_bits_to_go;
  int has_data;
  uint8_t pending_byte;
  uint8_t mb_start_pending_byte;
  uint8_t skip_run_pending_byte;
  uint8_t *streamBuffer;
};

// One syntax element on its way to a writer.
struct SyntaxElementRecord {
  int element_kind;
  int first_value;
  int second_value;
  int bit_length;
  int code_info;
  int code_bits;
  int context_index;
  void (*map_routine)(int value1, int value2, int *length, int *info);
};

struct MacroblockRecord;
struct DataPartitionRecord;

using ElementWriterFn = void (*)(SyntaxElementRecord *se, DataPartitionRecord *dp);
using CbpWriterFn = void (*)(MacroblockRecord *mb, SyntaxElementRecord *se, DataPartitionRecord *dp);

// Writers of the macroblock-level elements, filled per slice for CAVLC or CABAC.
struct SyntaxWriterTable {
  ElementWriterFn mvd;
  ElementWriterFn field_flag;
  ElementWriterFn delta_qp;
  ElementWriterFn transform_flag;
  ElementWriterFn chroma_mode;
  CbpWriterFn cbp;
  ElementWriterFn mb_type;
  ElementWriterFn ref_idx_writers[6];
  ElementWriterFn intra_mode;
  ElementWriterFn sub_type;
};

extern SyntaxWriterTable syntax_writer_table;

void put_ue_element(SyntaxElementRecord *se, DataPartitionRecord *dp);
void put_bits_forward(SyntaxElementRecord *se, BitstreamRecord *bitstream);

} // namespace quelvo
