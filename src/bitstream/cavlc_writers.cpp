// CAVLC residual element writers.
#include "bitstream/cavlc_writers.h"

#include <cstdio>
#include <cstdlib>

#include "global.h"

namespace quelvo {

namespace {

// Appends the low len bits of code (len at most 31) through the bit writer.
void write_bits(BitstreamRecord *bs, int len, uint32_t code) {
  SyntaxElementRecord piece{};
  piece.bit_length = len;
  piece.code_bits = static_cast<int>(code);
  put_bits_msb_first(&piece, bs);
}

int emit(SyntaxElementRecord *se, DataPartitionRecord *dp, int len, int code) {
  se->bit_length = len;
  se->code_bits = code;
  write_bits(dp->bitstream, len, static_cast<uint32_t>(code));
  if (se->element_kind != 0)
    dp->bitstream->has_data = 1;
  return len;
}

// Writes a level code with level_prefix >= 15 (escape) for the offset e above the last regular code.
int put_level_escape(SyntaxElementRecord *se, DataPartitionRecord *dp, int level_code, int e, int profile) {
  if (e < 4096)
    return emit(se, dp, 28, 4096 | e);
  int p = 16;
  while (static_cast<int64_t>(e) >= (int64_t{1} << (p - 2)) - 4096)
    ++p;
  if (!(profile >= 100 || profile == 44)) {
    se->code_info = level_code;
    se->bit_length = kLevelNotCodable;
    return kLevelNotCodable;
  }
  const int64_t suffix = e - ((int64_t{1} << (p - 3)) - 4096);
  const int len = 2 * p - 2;
  se->bit_length = len;
  se->code_bits = static_cast<int>(suffix);
  write_bits(dp->bitstream, p + 1, 1); // p zero bits and the one
  write_bits(dp->bitstream, p - 3, static_cast<uint32_t>(suffix));
  if (se->element_kind != 0)
    dp->bitstream->has_data = 1;
  return len;
}

int level_code_of(int level) {
  const int a = level < 0 ? -level : level;
  return 2 * (a - 1) + (level < 0 ? 1 : 0);
}

} // namespace

int put_coeff_token_luma(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int tc = se->first_value, t1 = se->second_value, vlc = se->bit_length;
  if (vlc == 3)
    return emit(se, dp, 6, tc > 0 ? ((tc - 1) << 2) | t1 : 3);
  const int len =
      (vlc >= 0 && vlc < 3 && tc >= 0 && tc <= 16 && t1 >= 0 && t1 < 4) ? coeff_token_len[vlc][t1][tc] : 0;
  if (len == 0) {
    printf("ERROR: (numcoeff,trailingones) not valid: vlc=%d (%d, %d)\n", vlc, tc, t1);
    fflush(stdout);
    exit(-1);
  }
  return emit(se, dp, len, coeff_token_code[vlc][t1][tc]);
}

int put_coeff_token_chroma_dc(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int tc = se->first_value, t1 = se->second_value, row = img->chroma_format_idc - 1;
  const int len = (row >= 0 && row < 3 && tc >= 0 && tc <= 16 && t1 >= 0 && t1 < 4)
                      ? coeff_token_chroma_dc_len[row][t1][tc]
                      : 0;
  if (len == 0) {
    printf("ERROR: (numcoeff,trailingones) not valid: (%d, %d)\n", tc, t1);
    fflush(stdout);
    exit(-1);
  }
  return emit(se, dp, len, coeff_token_chroma_dc_code[row][t1][tc]);
}

int put_fixed_length_element(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  se->code_info = se->first_value;
  return emit(se, dp, se->second_value, se->first_value);
}

int put_level_suffix0(SyntaxElementRecord *se, DataPartitionRecord *dp, int profile) {
  const int level_code = level_code_of(se->first_value);
  if (level_code < 14)
    return emit(se, dp, level_code + 1, 1);
  if (level_code < 30)
    return emit(se, dp, 19, 0x10 | (level_code - 14));
  return put_level_escape(se, dp, level_code, level_code - 30, profile);
}

int put_level_suffixn(SyntaxElementRecord *se, int suffix_length, DataPartitionRecord *dp, int profile) {
  const int level_code = level_code_of(se->first_value);
  const int n = suffix_length;
  if (level_code < (15 << n)) {
    const int prefix = level_code >> n;
    return emit(se, dp, prefix + 1 + n, (1 << n) | (level_code & ((1 << n) - 1)));
  }
  return put_level_escape(se, dp, level_code, level_code - (15 << n), profile);
}

int put_total_zeros_luma(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int tz = se->first_value, row = se->bit_length;
  const int len = (row >= 0 && row < 15 && tz >= 0 && tz < 16) ? total_zeros_len[row][tz] : 0;
  if (len == 0) {
    printf("ERROR: (TotalZeros) not valid: (%d)\n", tz);
    fflush(stdout);
    exit(-1);
  }
  return emit(se, dp, len, total_zeros_code[row][tz]);
}

int put_total_zeros_chroma_dc(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int tz = se->first_value, row = se->bit_length, fmt = img->chroma_format_idc - 1;
  const int len = (fmt >= 0 && fmt < 3 && row >= 0 && row < 15 && tz >= 0 && tz < 16)
                      ? total_zeros_chroma_dc_len[fmt][row][tz]
                      : 0;
  if (len == 0) {
    printf("ERROR: (TotalZeros) not valid: (%d)\n", tz);
    fflush(stdout);
    exit(-1);
  }
  return emit(se, dp, len, total_zeros_chroma_dc_code[fmt][row][tz]);
}

int put_run_before(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int run = se->first_value, row = se->bit_length;
  const int len = (row >= 0 && row < 15 && run >= 0 && run < 16) ? run_before_len[row][run] : 0;
  if (len == 0) {
    printf("ERROR: (run) not valid: (%d)\n", run);
    fflush(stdout);
    exit(-1);
  }
  return emit(se, dp, len, run_before_code[row][run]);
}

} // namespace quelvo
