// Bit writer, Exp-Golomb mappings and the element writers of the macroblock layer.
#include "bitstream/vlc.h"

#include "bitstream/cavlc_writers.h"

#include <cassert>
#include <cstdio>

#include "bitstream/parset.h"
#include "control/errors.h"
#include "control/report.h"
#include "global.h"
#include "macroblock/macroblock.h"

namespace quelvo {

const int partition_map_single[SE_MAX_ELEMENTS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const int partition_map_dp[SE_MAX_ELEMENTS] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0};
const int *partition_map_by_mode[2] = {partition_map_single, partition_map_single};

SyntaxWriterTable syntax_writer_table;

namespace {


// Called when a finished byte finds no room. Bytes already stored stay as they are, and the
// program ends.
[[noreturn]] void buffer_full(const BitstreamRecord *bitstream) {
  snprintf(message_buf, kMessageBufSize, "Bitstream buffer of %d bytes is full, cannot write further bits",
           bitstream->buffer_size);
  exit_with_error(message_buf, 500);
}

// Expects a pending byte with all eight bits in place. The bounds check comes before the store, so
// nothing is written past buffer_size.
inline void store_pending(BitstreamRecord *bitstream) {
  if (bitstream->byte_pos >= bitstream->buffer_size)
    buffer_full(bitstream);
  bitstream->streamBuffer[bitstream->byte_pos++] = bitstream->pending_byte;
  bitstream->bits_to_go = 8;
  bitstream->pending_byte = 0;
}

// Writes the low len bits (len <= 64) of pattern, most significant first, as many at a time as the pending
// byte takes.
inline void write_bits(uint64_t pattern, int len, BitstreamRecord *bitstream) {
  // With 3 bits free and len = 10, the first pass takes the top 3 bits and stores the byte, and
  // the second takes the other 7 and leaves 1 free. As take is at least 1, the shift of pattern
  // stays below 64.
  while (len > 0) {
    int take = len < bitstream->bits_to_go ? len : bitstream->bits_to_go;
    len -= take;
    unsigned chunk = static_cast<unsigned>((pattern >> len) & ((1u << take) - 1));
    bitstream->pending_byte = static_cast<uint8_t>((bitstream->pending_byte << take) | chunk);
    bitstream->bits_to_go -= take;
    if (bitstream->bits_to_go == 0)
      store_pending(bitstream);
  }
}

inline void write_element(SyntaxElementRecord *se, BitstreamRecord *bitstream) {
  if (se->bit_length <= 0)
    return;
  // Codes longer than 32 bits carry zeros above the 32 bits of code_bits.
  write_bits(static_cast<uint32_t>(se->code_bits), se->bit_length > 64 ? 64 : se->bit_length, bitstream);
}

// Builds the Exp-Golomb pattern from bit_length and code_info.
inline void build_pattern(SyntaxElementRecord *se) {
  // For a code of 2m + 1 bits this is m. The mask keeps code_info within the suffix: length 5 and
  // info 1 give 4 | 1 = 5, written as 00101.
  int suffix_len = se->bit_length >> 1;
  assert(suffix_len < 32);
  uint32_t one = 1u << suffix_len;
  se->code_bits = static_cast<int>(one | (static_cast<uint32_t>(se->code_info) & (one - 1)));
}

inline BitstreamRecord *stream_of(DataPartitionRecord *dp) { return dp->bitstream; }

// Header elements leave has_data alone, so a partition holding nothing but headers does not count
// as having data.
inline void mark_data(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  if (se->element_kind != SE_HEADER)
    dp->bitstream->has_data = 1;
}

} // namespace

// Clears the whole record and starts an empty byte. The buffer itself is neither cleared nor
// copied, so it must outlive the bitstream.
void init_bitstream(BitstreamRecord *bitstream, uint8_t *buffer, int size) {
  *bitstream = BitstreamRecord{};
  bitstream->bits_to_go = 8;
  bitstream->mb_start_bits_to_go = 8;
  bitstream->skip_run_bits_to_go = 8;
  bitstream->streamBuffer = buffer;
  bitstream->buffer_size = size;
}

// Gives the whole code as one pattern, with no separate info part. For v = 4, n is 5 and m is 2:
// five bits, 00101. The value 4294967295 is not allowed, as it would need m = 32.
void exp_golomb_code(uint32_t v, int *len, uint64_t *pattern) {
  uint64_t n = static_cast<uint64_t>(v) + 1;
  int m = 0;
  while ((n >> (m + 1)) != 0)
    ++m;
  assert(m < 32 && "suffix_len<32");
  *len = 2 * m + 1;
  *pattern = n; // m zero bits, a one bit, then the m info bits
}

void map_ue_code(int value, int, int *len, int *info) {
  // A negative code number is a caller's fault; coding it would never end (the shift below keeps -1).
  if (value < 0) {
    std::snprintf(message_buf, sizeof message_buf, "ue(v) code number %d is negative", value);
    exit_with_error(message_buf, 500);
  }
  // Counts how often value + 1 can be halved before reaching 1. For value 4 that is m = 2, giving
  // length 5 and info 5 - 4 = 1.
  int m = 0;
  int nn = (value + 1) >> 1;
  while (nn) {
    nn >>= 1;
    ++m;
  }
  *len = 2 * m + 1;
  *info = value + 1 - (1 << m);
}

void map_se_code(int value, int, int *len, int *info) {
  // Negating in unsigned arithmetic avoids the overflow that -value would have for the smallest
  // int.
  unsigned absv = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  int m = 0;
  unsigned n = absv;
  // m is the number of bits in the absolute value, and the lowest info bit holds the sign. Value 3
  // gives length 5 and info 2, value -3 the same length and info 3, and 0 gives the single bit 1.
  while (n) {
    n >>= 1;
    ++m;
  }
  *len = 2 * m + 1;
  *info = static_cast<int>(2 * absv + (value <= 0 ? 1 : 0) - (1u << m));
}

// Translates a coded block pattern into its ue(v) code number; column 0 is for intra, 1 for inter.
// Formats 1 and 2 have 48 patterns, since chroma adds to the 16 luma ones. With no active
// parameter set, format 1 is assumed.
static int cbp_code_number(int cbp, int column) {
  int fmt = active_sps ? active_sps->chroma_format_idc : 1;
  if (fmt == 1 || fmt == 2) {
    assert(cbp >= 0 && cbp < 48);
    return cbp_code_num_chroma[cbp][column];
  }
  assert(cbp >= 0 && cbp < 16);
  return cbp_code_num_mono[cbp][column];
}

void map_cbp_intra_code(int cbp, int, int *len, int *info) {
  map_ue_code(cbp_code_number(cbp, 0), 0, len, info);
}
void map_cbp_inter_code(int cbp, int, int *len, int *info) {
  map_ue_code(cbp_code_number(cbp, 1), 0, len, info);
}

// n must be even, since the sign goes into the lowest info bit. For n = 2 the length is 3 and info
// is 0, or 1 for a negative level.
static void levrun_length(int n, int sign, int *len, int *info) {
  int m = 0;
  int i = n >> 1;
  for (int k = 0; k < 16 && i; ++k) {
    i >>= 1;
    ++m;
  }
  *len = 2 * m + 1;
  *info = n - (1 << m) + sign;
}

// Run must be 0 to 3. Common pairs come from the table; larger levels use the escape formula,
// whose results start at 8, above the table's highest n of 6. Level 3 with run 0 gives (3 - 2) * 8
// = 8.
void map_levrun_chroma_dc2x2(int level, int run, int *len, int *info) {
  static const int kMaxLevel[4] = {2, 1, 0, 0};
  static const int kTable[2][2] = {{1, 5}, {3, 0}};
  // Level 0 is the one-bit code. Info may stay unset, because build_pattern masks it away for
  // length 1.
  if (level == 0) {
    *len = 1;
    return;
  }
  int sign = level < 0 ? 1 : 0;
  int levabs = iabs(level);
  int n;
  if (levabs <= kMaxLevel[run])
    n = kTable[levabs - 1][run] + 1;
  else
    n = (levabs - kMaxLevel[run]) * 8 + run * 2;
  levrun_length(n, sign, len, info);
}

// Works like the chroma version for runs 0 to 15, with escape values from 32 upwards. Level 5 with
// run 0 is above the table limit of 4, so n = (5 - 4) * 32 = 32 and the length is 11.
void map_levrun_intra4x4(int level, int run, int *len, int *info) {
  static const int kMaxLevel[16] = {4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  static const int kTable[4][16] = {{1, 3, 5, 9, 11, 13, 21, 23, 25, 27}, {7, 17, 19}, {15}, {29}};
  if (level == 0) {
    *len = 1;
    return;
  }
  int sign = level < 0 ? 1 : 0;
  int levabs = iabs(level);
  int n;
  if (levabs <= kMaxLevel[run])
    n = kTable[levabs - 1][run] + 1;
  else
    n = (levabs - kMaxLevel[run]) * 32 + run * 2;
  levrun_length(n, sign, len, info);
}

void put_bits_msb_first(SyntaxElementRecord *se, BitstreamRecord *bitstream) { write_element(se, bitstream); }

int put_element_bits(SyntaxElementRecord *se, BitstreamRecord *bitstream) {
  write_element(se, bitstream);
  return se->bit_length;
}

void put_bits_forward(SyntaxElementRecord *se, BitstreamRecord *bitstream) { write_element(se, bitstream); }

void put_sample_bits(const uint16_t *samples, int n, int depth, BitstreamRecord *bitstream) {
  // On a byte boundary, 8-bit samples can be stored directly without the pending byte. bits_to_go
  // stays 8 throughout, so the stream is still aligned afterwards.
  if (depth == 8 && bitstream->bits_to_go == 8) {
    for (int i = 0; i < n; ++i) {
      if (bitstream->byte_pos >= bitstream->buffer_size)
        buffer_full(bitstream);
      bitstream->streamBuffer[bitstream->byte_pos++] = static_cast<uint8_t>(samples[i]);
    }
    return;
  }
  for (int i = 0; i < n; ++i)
    write_bits(samples[i], depth, bitstream);
}

// Does nothing on a byte boundary. With 3 bits free it appends 111, stores the byte and counts 3
// stuffing bits for the current slice type.
void pad_byte_with_ones(BitstreamRecord *bitstream) {
  if (bitstream->bits_to_go >= 8)
    return;
  int fill = bitstream->bits_to_go;
  bitstream->pending_byte = static_cast<uint8_t>((bitstream->pending_byte << fill) | ((1 << fill) - 1));
  store_pending(bitstream);
  statistics->bits_stuffing[img->slice_type] += fill;
}

int put_ue_header(const char *, int value, BitstreamRecord *bitstream) {
  assert(bitstream->streamBuffer != nullptr && "bitstream->streamBuffer != NULL");
  SyntaxElementRecord se{};
  map_ue_code(value, 0, &se.bit_length, &se.code_info);
  build_pattern(&se);
  write_element(&se, bitstream);
  return se.bit_length;
}

// Covers values above the int range, with codes of up to 63 bits, which is why the pattern is 64
// bits wide.
int put_ue_header_u32(const char *, uint32_t value, BitstreamRecord *bitstream) {
  assert(bitstream->streamBuffer != nullptr && "bitstream->streamBuffer != NULL");
  int len;
  uint64_t pattern;
  exp_golomb_code(value, &len, &pattern);
  write_bits(pattern, len, bitstream);
  return len;
}

int put_se_header(const char *, int value, BitstreamRecord *bitstream) {
  assert(bitstream->streamBuffer != nullptr && "bitstream->streamBuffer != NULL");
  SyntaxElementRecord se{};
  map_se_code(value, 0, &se.bit_length, &se.code_info);
  build_pattern(&se);
  write_element(&se, bitstream);
  return se.bit_length;
}

int put_u1_header(const char *, int value, BitstreamRecord *bitstream) {
  assert(bitstream->streamBuffer != nullptr && "bitstream->streamBuffer != NULL");
  write_bits(static_cast<uint64_t>(value & 1), 1, bitstream);
  return 1;
}

// Writes the low n bits, so a negative value goes out in two's complement: -60 with n = 32 becomes
// FF FF FF C4.
int put_un_header(int n, const char *, int value, BitstreamRecord *bitstream) {
  assert(bitstream->streamBuffer != nullptr && "bitstream->streamBuffer != NULL");
  assert(n >= 0 && n <= 32);
  write_bits(static_cast<uint32_t>(value), n, bitstream);
  return n;
}

void put_ue_element(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  map_ue_code(se->first_value, 0, &se->bit_length, &se->code_info);
  build_pattern(se);
  write_element(se, stream_of(dp));
  mark_data(se, dp);
}

void put_se_element(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  map_se_code(se->first_value, 0, &se->bit_length, &se->code_info);
  build_pattern(se);
  write_element(se, stream_of(dp));
  mark_data(se, dp);
}

// Writes the bit without calling mark_data, so has_data keeps its value.
void put_flag_bit(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  se->bit_length = 1;
  se->code_bits = se->first_value & 1;
  write_element(se, stream_of(dp));
}

void put_inverted_flag_bit(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  se->bit_length = 1;
  se->code_bits = (se->first_value & 1) ^ 1;
  write_element(se, stream_of(dp));
}

// Zero length tells callers that add up bit_length that no bits were spent.
void put_nothing(SyntaxElementRecord *se, DataPartitionRecord *) { se->bit_length = 0; }

static void put_cbp_code(int intra_column, SyntaxElementRecord *se, BitstreamRecord *bitstream) {
  if (intra_column)
    map_cbp_intra_code(se->first_value, 0, &se->bit_length, &se->code_info);
  else
    map_cbp_inter_code(se->first_value, 0, &se->bit_length, &se->code_info);
  build_pattern(se);
  write_element(se, bitstream);
}

void put_cbp_element(MacroblockRecord *mb, SyntaxElementRecord *se, DataPartitionRecord *dp) {
  // Other macroblock types, intra or not, use the inter column of the code table.
  int intra = mb->mb_type == I4MB || mb->mb_type == SI4MB || mb->mb_type == I8MB;
  put_cbp_code(intra, se, stream_of(dp));
  mark_data(se, dp);
}

void put_intra_pred_mode_element(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  // A first_value of -1 is sent as the single bit 1. Other modes take four bits, and the mask
  // leaves the leading one 0, so the decoder can tell them apart: mode 5 is 0101.
  if (se->first_value == -1) {
    se->bit_length = 1;
    se->code_bits = 1;
  } else {
    se->bit_length = 4;
    se->code_bits = se->first_value & 7;
  }
  write_element(se, stream_of(dp));
  mark_data(se, dp);
}

// map_routine must be set beforehand. It fills bit_length and code_info from the two values, for
// the level and run mappings as level and run, and build_pattern depends on both results.
int put_mapped_element(SyntaxElementRecord *se, BitstreamRecord *bitstream) {
  se->map_routine(se->first_value, se->second_value, &se->bit_length, &se->code_info);
  build_pattern(se);
  write_element(se, bitstream);
  return se->bit_length;
}

} // namespace quelvo
