// CAVLC residual element writers (coeff_token, trailing-one signs, levels, total_zeros, run_before)
// and their code tables.
#pragma once

#include "bitstream/vlc.h"

namespace quelvo {

// Code tables: a length of 0 marks a combination that cannot be coded.
// coeff_token [nC class 0-2][TrailingOnes][TotalCoeff].
extern const int coeff_token_len[3][4][17];
extern const int coeff_token_code[3][4][17];
// Chroma DC coeff_token [chroma_format_idc - 1][TrailingOnes][TotalCoeff]; row 2 repeats nC class 0.
extern const int coeff_token_chroma_dc_len[3][4][17];
extern const int coeff_token_chroma_dc_code[3][4][17];
// total_zeros of 4x4 blocks [TotalCoeff - 1][total_zeros].
extern const int total_zeros_len[15][16];
extern const int total_zeros_code[15][16];
// Chroma DC total_zeros [chroma_format_idc - 1][TotalCoeff - 1][total_zeros]; row 2 repeats the 4x4 table.
extern const int total_zeros_chroma_dc_len[3][15][16];
extern const int total_zeros_chroma_dc_code[3][15][16];
// run_before [min(zerosLeft, 7) - 1][run_before].
extern const int run_before_len[15][16];
extern const int run_before_code[15][16];
// coded_block_pattern to codeNum, [cbp][0 intra, 1 inter]: chroma formats 1 and 2, and 0 and 3.
extern const int cbp_code_num_chroma[48][2];
extern const int cbp_code_num_mono[16][2];

// Length reported by the level writers for a level that the profile cannot code.
constexpr int kLevelNotCodable = 65535;

int put_coeff_token_luma(SyntaxElementRecord *se, DataPartitionRecord *dp);
int put_coeff_token_chroma_dc(SyntaxElementRecord *se, DataPartitionRecord *dp);
int put_fixed_length_element(SyntaxElementRecord *se, DataPartitionRecord *dp);
int put_level_suffix0(SyntaxElementRecord *se, DataPartitionRecord *dp, int profile);
int put_level_suffixn(SyntaxElementRecord *se, int suffix_length, DataPartitionRecord *dp, int profile);
int put_total_zeros_luma(SyntaxElementRecord *se, DataPartitionRecord *dp);
int put_total_zeros_chroma_dc(SyntaxElementRecord *se, DataPartitionRecord *dp);
int put_run_before(SyntaxElementRecord *se, DataPartitionRecord *dp);

} // namespace quelvo
