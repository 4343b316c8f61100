// Scaling lists and the level-scale tables of quantisation and reconstruction.
#pragma once

#include <cstdint>

namespace quelvo {

constexpr int kMaxMatrixTokens = 1000;

// Scans as raster positions of scan index, and the default lists in raster order.
extern const int16_t kZigzag4x4[16];
extern const int16_t kZigzag8x8[64];
extern const int16_t kDefault4x4Intra[16];
extern const int16_t kDefault4x4Inter[16];
extern const int16_t kDefault8x8Intra[64];
extern const int16_t kDefault8x8Inter[64];
extern const int kDequantCoef8Class[6][6]; // 8x8 dequantisation base values by QP % 6 and class
extern const char *const matrix_names_4x4[6];
extern const char *const matrix_names_8x8[6];

// Lists read from QmatrixFile or defaulted (raster order), with their read flags.
extern int16_t qmatrix_input_4x4[6][16];
extern int16_t qmatrix_input_8x8[6][64];
extern int qmatrix_read_4x4[6];
extern int qmatrix_read_8x8[6];
// Lists as the decoder reconstructs them from the parameter sets, and their use-default flags.
extern int16_t scaling_list_4x4[6][16];
extern int16_t scaling_list_8x8[6][64];
extern int use_default_4x4[6];
extern int use_default_8x8[6];

// [plane][0 inter, 1 intra][QP % 6][row][column]
extern int quant_scale_4x4[3][2][6][4][4];
extern int dequant_scale_4x4[3][2][6][4][4];
extern int quant_scale_8x8[3][2][6][8][8];
extern int dequant_scale_8x8[3][2][6][8][8];
extern int *qp_per_matrix; // QP / 6
extern int *qp_mod_matrix; // QP % 6
extern int qp_matrix_size; // entries of the two tables above

void setup_scaling_matrices();
void create_level_scale_tables();
void release_level_scale_tables();
// Parses the text of a matrix file (modified in place).
void read_matrix_items(char *text);
void check_matrix_values();
void build_level_scale_4x4();
void build_level_scale_8x8();
int find_matrix_slot(const char *name, int *is_8x8);

} // namespace quelvo
