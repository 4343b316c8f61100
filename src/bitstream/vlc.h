// Bit writer, header writers (ue, se, u(1), u(n)), element writers and the syntax-element writer table.
#pragma once

#include <cstdint>

#include "cabac/cabac_engine.h"

namespace quelvo {

struct MacroblockRecord;

// Bits of one data partition, parameter-set RBSP or SEI payload, written most significant bit first.
struct BitstreamRecord {
  int byte_pos;            // complete bytes stored in streamBuffer
  int bits_to_go;          // free bit positions in pending_byte; 8 means empty
  int mb_start_byte_pos;   // snapshot taken at macroblock start
  int mb_start_bits_to_go; //
  int skip_run_byte_pos;   // snapshot after a pending mb_skip_run was written
  int skip_run_bits_to_go; //
  int has_data;            // an element of a kind other than header was written
  uint8_t pending_byte;
  uint8_t mb_start_pending_byte;
  uint8_t skip_run_pending_byte;
  uint8_t *streamBuffer; // owned by the record's creator
  int buffer_size;       // bytes of streamBuffer; a store beyond it ends the run
};

// One data partition of a slice: its bits and the arithmetic encoder that writes into them.
struct DataPartitionRecord {
  BitstreamRecord *bitstream;
  CabacEncoderState encoder_state;
  CabacEncoderState saved_encoder_state; // taken at macroblock start when slices end by size
};

// Sets up an empty stream over a caller-owned buffer of size bytes.
void init_bitstream(BitstreamRecord *bitstream, uint8_t *buffer, int size);

using MapRoutine = void (*)(int value1, int value2, int *len, int *info);

// One syntax element on its way to a writer.
struct SyntaxElementRecord {
  int element_kind;
  int first_value;
  int second_value;
  int bit_length;
  int code_info;
  int code_bits;
  int context_index;
  MapRoutine map_routine;
};

// Element kinds (select the data partition).
enum ElementKind {
  SE_HEADER = 0,
  SE_PTYPE = 1,
  SE_MBTYPE = 2,
  SE_REFFRAME = 3,
  SE_INTRAPREDMODE = 4,
  SE_MVD = 5,
  SE_CBP = 6,
  SE_LUM_DC_INTRA = 7,
  SE_CHR_DC_INTRA = 8,
  SE_LUM_AC_INTRA = 9,
  SE_CHR_AC_INTRA = 10,
  SE_LUM_DC_INTER = 11,
  SE_CHR_DC_INTER = 12,
  SE_LUM_AC_INTER = 13,
  SE_CHR_AC_INTER = 14,
  SE_DELTA_QUANT = 15,
  SE_BFRAME = 16,
  SE_EOS = 17,
  SE_MAX_ELEMENTS = 18
};

extern const int partition_map_single[SE_MAX_ELEMENTS];
extern const int partition_map_dp[SE_MAX_ELEMENTS];
// Entry 0 the single map; entry 1 set per slice to the data-partitioning or the single map.
extern const int *partition_map_by_mode[2];

using ElementWriter = void (*)(SyntaxElementRecord *se, DataPartitionRecord *dp);
using CbpWriter = void (*)(MacroblockRecord *mb, SyntaxElementRecord *se, DataPartitionRecord *dp);

// Writer routines of the macroblock layer, filled per slice by the entropy mode.
struct SyntaxWriterTable {
  ElementWriter mvd;
  ElementWriter field_flag;
  ElementWriter delta_qp;
  ElementWriter transform_flag;
  ElementWriter chroma_mode;
  CbpWriter cbp;
  ElementWriter mb_type;
  ElementWriter ref_idx_writers[6];
  ElementWriter intra_mode;
  ElementWriter sub_type;
};
extern SyntaxWriterTable syntax_writer_table;

// Raw writers.
void put_bits_msb_first(SyntaxElementRecord *se, BitstreamRecord *bitstream);
int put_element_bits(SyntaxElementRecord *se, BitstreamRecord *bitstream);
void put_bits_forward(SyntaxElementRecord *se, BitstreamRecord *bitstream);
// Writes n samples of depth bits each, most significant bit first (whole bytes at once for 8-bit
// samples on a byte boundary).
void put_sample_bits(const uint16_t *samples, int n, int depth, BitstreamRecord *bitstream);
void pad_byte_with_ones(BitstreamRecord *bitstream);

// Header writers: return the bits written.
int put_ue_header(const char *label, int value, BitstreamRecord *bitstream);
int put_se_header(const char *label, int value, BitstreamRecord *bitstream);
int put_u1_header(const char *label, int value, BitstreamRecord *bitstream);
int put_un_header(int n, const char *label, int value, BitstreamRecord *bitstream);
// ue(v) of an unsigned 32-bit value (header fields whose range reaches 2^32 - 2).
int put_ue_header_u32(const char *label, uint32_t value, BitstreamRecord *bitstream);

// Element writers.
void put_ue_element(SyntaxElementRecord *se, DataPartitionRecord *dp);
void put_se_element(SyntaxElementRecord *se, DataPartitionRecord *dp);
void put_flag_bit(SyntaxElementRecord *se, DataPartitionRecord *dp);
void put_inverted_flag_bit(SyntaxElementRecord *se, DataPartitionRecord *dp);
void put_nothing(SyntaxElementRecord *se, DataPartitionRecord *dp);
void put_cbp_element(MacroblockRecord *mb, SyntaxElementRecord *se, DataPartitionRecord *dp);
void put_intra_pred_mode_element(SyntaxElementRecord *se, DataPartitionRecord *dp);
int put_mapped_element(SyntaxElementRecord *se, BitstreamRecord *bitstream);

// Mappings: value(s) in, code length and information part out.
void map_ue_code(int value, int unused, int *len, int *info);
void map_se_code(int value, int unused, int *len, int *info);
void map_cbp_intra_code(int cbp, int unused, int *len, int *info);
void map_cbp_inter_code(int cbp, int unused, int *len, int *info);
void map_levrun_chroma_dc2x2(int level, int run, int *len, int *info);
void map_levrun_intra4x4(int level, int run, int *len, int *info);

// Exp-Golomb code of code number v as (length, pattern); v up to 2^32 - 2.
void exp_golomb_code(uint32_t v, int *len, uint64_t *pattern);

} // namespace quelvo
