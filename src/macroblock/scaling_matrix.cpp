// Scaling lists from the matrix file, their checks and the level-scale tables built from them.
#include "macroblock/scaling_matrix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bitstream/parset.h"
#include "configfile.h"
#include "control/configure.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

// generated tables (tools/gen_bitstream_tables.py scaling)
const int16_t kZigzag4x4[16] = {
    0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15,
};
const int16_t kZigzag8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
const int16_t kDefault4x4Intra[16] = {
    6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42,
};
const int16_t kDefault4x4Inter[16] = {
    10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34,
};
const int16_t kDefault8x8Intra[64] = {
    6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29, 13, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42,
};
const int16_t kDefault8x8Inter[64] = {
    9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25, 15, 17, 19, 21, 22, 24,
    25, 27, 17, 19, 21, 22, 24, 25, 27, 28, 19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25,
    27, 28, 30, 32, 22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35,
};
// 8x8 dequantisation base values by QP modulo 6 and position class.
const int kDequantCoef8Class[6][6] = {
    {20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43},
};
// end of generated tables

const char *const matrix_names_4x4[6] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                                         "INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV"};
const char *const matrix_names_8x8[6] = {"INTRA8X8_LUMA",    "INTER8X8_LUMA",    "INTRA8X8_CHROMAU",
                                         "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV"};

int16_t qmatrix_input_4x4[6][16];
int16_t qmatrix_input_8x8[6][64];
int qmatrix_read_4x4[6];
int qmatrix_read_8x8[6];
int16_t scaling_list_4x4[6][16];
int16_t scaling_list_8x8[6][64];
int use_default_4x4[6];
int use_default_8x8[6];

int quant_scale_4x4[3][2][6][4][4];
int dequant_scale_4x4[3][2][6][4][4];
int quant_scale_8x8[3][2][6][8][8];
int dequant_scale_8x8[3][2][6][8][8];
int *qp_per_matrix = nullptr;
int *qp_mod_matrix = nullptr;
int qp_matrix_size = 0;

namespace {

// A list holds a value outside 1..255 (found while reading, before narrowing).
int out_of_range_4x4[6];
int out_of_range_8x8[6];

// Forward factors, 4x4: both coordinates even, both odd, other.
constexpr int kQuantCoef4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                   {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// Dequantisation base values, 4x4: both even, both odd, other.
constexpr int kDequantCoef4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                     {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Forward factors, 8x8, by position class.
constexpr int kQuantCoef8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

int class4(int i, int j) {
  if (i % 2 == 0 && j % 2 == 0)
    return 0;
  if (i % 2 == 1 && j % 2 == 1)
    return 1;
  return 2;
}

int class8(int i, int j) {
  if (i % 4 == 0 && j % 4 == 0)
    return 0;
  if (i % 2 == 1 && j % 2 == 1)
    return 1;
  if (i % 4 == 2 && j % 4 == 2)
    return 2;
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
    return 3;
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
    return 4;
  return 5;
}

int list_flag(int i) {
  const int flags[12] = {
      input->ScalingListPresentFlag0, input->ScalingListPresentFlag1,  input->ScalingListPresentFlag2,
      input->ScalingListPresentFlag3, input->ScalingListPresentFlag4,  input->ScalingListPresentFlag5,
      input->ScalingListPresentFlag6, input->ScalingListPresentFlag7,  input->ScalingListPresentFlag8,
      input->ScalingListPresentFlag9, input->ScalingListPresentFlag10, input->ScalingListPresentFlag11};
  return flags[i];
}

bool is_intra_4x4(int i) { return i < 3; }
bool is_intra_8x8(int k) { return k % 2 == 0; }

void default_4x4(int i) {
  memcpy(qmatrix_input_4x4[i], is_intra_4x4(i) ? kDefault4x4Intra : kDefault4x4Inter, sizeof(int16_t) * 16);
}

void default_8x8(int k) {
  memcpy(qmatrix_input_8x8[k], is_intra_8x8(k) ? kDefault8x8Intra : kDefault8x8Inter, sizeof(int16_t) * 64);
}

// Splits text into at most kMaxMatrixTokens tokens (pointers into text); refuses more.
int split_tokens(char *text, char **tokens) {
  int count = 0;
  char *p = text;
  bool in_token = false;
  bool in_quotes = false;
  auto start_token = [&](char *at) {
    if (count >= kMaxMatrixTokens) {
      snprintf(message_buf, kMessageBufSize, " Parsing error in matrix file %s: more than %d tokens.",
               input->QmatrixFile, kMaxMatrixTokens);
      exit_with_error(message_buf, 300);
    }
    tokens[count++] = at;
    in_token = true;
  };
  while (*p != '\0') {
    char c = *p;
    if (c == '\r') {
      memmove(p, p + 1, strlen(p + 1) + 1); // drop carriage returns
      continue;
    }
    if (c == '#') {
      *p = '\0';
      ++p;
      while (*p != '\0' && *p != '\n')
        ++p;
      in_token = false;
      continue;
    }
    if (c == '\n') {
      *p++ = '\0';
      in_token = false;
      in_quotes = false;
      continue;
    }
    if (c == '"') {
      *p++ = '\0';
      in_quotes = !in_quotes;
      in_token = false;
      if (in_quotes)
        start_token(p);
      continue;
    }
    if (!in_quotes && (c == ' ' || c == '\t' || c == ',')) {
      *p++ = '\0';
      in_token = false;
      continue;
    }
    if (in_quotes && c == ',') {
      *p++ = '\0';
      in_token = false;
      continue;
    }
    if (!in_token)
      start_token(p);
    ++p;
  }
  return count;
}

bool parse_long(const char *token, long *value) {
  if (*token == '\0')
    return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(token, &end, 10);
  if (*end != '\0' || errno == ERANGE)
    return false;
  *value = v;
  return true;
}

} // namespace

int find_matrix_slot(const char *name, int *is_8x8) {
  for (int i = 0; i < 6; ++i) {
    if (strcmp(name, matrix_names_4x4[i]) == 0) {
      *is_8x8 = 0;
      return i;
    }
    if (strcmp(name, matrix_names_8x8[i]) == 0) {
      *is_8x8 = 1;
      return i;
    }
  }
  return -1;
}

void read_matrix_items(char *text) {
  static char *tokens[kMaxMatrixTokens];
  int count = split_tokens(text, tokens);
  int i = 0;
  while (i < count) {
    int is_8x8 = 0;
    int slot = find_matrix_slot(tokens[i], &is_8x8);
    if (slot < 0) {
      snprintf(message_buf, kMessageBufSize,
               " Parsing error in config file: Parameter Name '%s' not recognized.", tokens[i]);
      exit_with_error(message_buf, 300);
    }
    if (i + 1 >= count || strcmp(tokens[i + 1], "=") != 0) {
      snprintf(message_buf, kMessageBufSize,
               " Parsing error in config file: '=' expected as the second token in each item.");
      exit_with_error(message_buf, 300);
    }
    int n = is_8x8 ? 64 : 16;
    int16_t *list = is_8x8 ? qmatrix_input_8x8[slot] : qmatrix_input_4x4[slot];
    int *out_of_range = is_8x8 ? &out_of_range_8x8[slot] : &out_of_range_4x4[slot];
    *out_of_range = 0;
    for (int j = 0; j < n; ++j) {
      int t = i + 2 + j;
      if (t >= count) {
        snprintf(message_buf, kMessageBufSize,
                 " Parsing error: the file ends after %d of the %d values of %s.", j, n, tokens[i]);
        exit_with_error(message_buf, 300);
      }
      long v;
      if (!parse_long(tokens[t], &v)) {
        snprintf(message_buf, kMessageBufSize,
                 " Parsing error: Expected numerical value for Parameter of %s, found '%s'.", tokens[i],
                 tokens[t]);
        exit_with_error(message_buf, 300);
      }
      if (v < 1 || v > 255)
        *out_of_range = 1;
      list[j] = static_cast<int16_t>(iclip3<long>(0, 255, v));
    }
    if (is_8x8)
      qmatrix_read_8x8[slot] = 1;
    else
      qmatrix_read_4x4[slot] = 1;
    printf(".");
    i += 2 + n;
  }
}

void check_matrix_values() {
  for (int i = 0; i < 6; ++i) {
    if (list_flag(i) == 0)
      continue;
    if (!qmatrix_read_4x4[i]) {
      printf("\n%s matrix definition not found. Setting default values.", matrix_names_4x4[i]);
      default_4x4(i);
      continue;
    }
    bool bad = out_of_range_4x4[i] != 0;
    for (int j = 0; j < 16 && !bad; ++j)
      bad = qmatrix_input_4x4[i][j] < 1 || qmatrix_input_4x4[i][j] > 255;
    if (bad) {
      printf("\n%s value exceed range. (Value must be 1 to 255)\n", matrix_names_4x4[i]);
      printf("Setting default values for this matrix.");
      default_4x4(i);
      out_of_range_4x4[i] = 0;
    }
  }
  for (int k = 0; k < 6; ++k) {
    if (list_flag(k + 6) == 0)
      continue;
    if (!qmatrix_read_8x8[k]) {
      printf("\n%s matrix definition not found. Setting default values.", matrix_names_8x8[k]);
      default_8x8(k);
      continue;
    }
    bool bad = out_of_range_8x8[k] != 0;
    for (int j = 0; j < 64 && !bad; ++j)
      bad = qmatrix_input_8x8[k][j] < 1 || qmatrix_input_8x8[k][j] > 255;
    if (bad) {
      printf("\n%s value exceed range. (Value must be 1 to 255)\n", matrix_names_8x8[k]);
      printf("Setting default values for this matrix.");
      default_8x8(k);
      out_of_range_8x8[k] = 0;
    }
  }
}

void create_level_scale_tables() {
  release_level_scale_tables();
  int depth = imax(input->BitDepthLuma, input->BitDepthChroma);
  qp_matrix_size = 6 * depth + 4; // QP 0 .. 6 x depth + 3
  qp_per_matrix = static_cast<int *>(calloc(static_cast<size_t>(qp_matrix_size), sizeof(int)));
  qp_mod_matrix = static_cast<int *>(calloc(static_cast<size_t>(qp_matrix_size), sizeof(int)));
  if (qp_per_matrix == nullptr || qp_mod_matrix == nullptr)
    report_alloc_failure("init_global_buffers: qp_per_matrix");
  for (int i = 0; i < qp_matrix_size; ++i) {
    qp_per_matrix[i] = i / 6;
    qp_mod_matrix[i] = i % 6;
  }
}

void release_level_scale_tables() {
  free(qp_per_matrix);
  free(qp_mod_matrix);
  qp_per_matrix = qp_mod_matrix = nullptr;
  qp_matrix_size = 0;
}

void setup_scaling_matrices() {
  create_level_scale_tables();
  for (int i = 0; i < 6; ++i) {
    default_4x4(i);
    default_8x8(i);
    qmatrix_read_4x4[i] = qmatrix_read_8x8[i] = 0;
    out_of_range_4x4[i] = out_of_range_8x8[i] = 0;
  }
  if (input->ScalingMatrixPresentFlag) {
    printf("Parsing QMatrix file %s ", input->QmatrixFile);
    // The configuration reader's file rules (size limit, messages) apply to the matrix file too.
    std::unique_ptr<char[]> text = GetConfigFileContent(input->QmatrixFile);
    if (text) {
      read_matrix_items(text.get());
    } else {
      printf("\nError: %s\nProceeding with default values for all matrices.", message_buf);
    }
    check_matrix_values();
    printf("\n");
  }
  for (int i = 0; i < 6; ++i)
    use_default_4x4[i] = use_default_8x8[i] = 0;
}

void build_level_scale_4x4() {
  const SeqParameterSetRecord *sps = active_sps;
  const PicParameterSetRecord *pps = current_pps;
  if (!sps->seq_scaling_matrix_present_flag && !pps->pic_scaling_matrix_present_flag) {
    for (int plane = 0; plane < 3; ++plane)
      for (int intra = 0; intra < 2; ++intra)
        for (int m = 0; m < 6; ++m)
          for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
              quant_scale_4x4[plane][intra][m][r][c] = kQuantCoef4[m][class4(r, c)];
              dequant_scale_4x4[plane][intra][m][r][c] = kDequantCoef4[m][class4(r, c)] * 16;
            }
    return;
  }
  int present[6];
  for (int i = 0; i < 6; ++i) {
    present[i] = sps->seq_scaling_matrix_present_flag ? sps->seq_scaling_list_present_flag[i] : 0;
    if (pps->pic_scaling_matrix_present_flag) {
      if (i == 0 || i == 3)
        present[i] = present[i] || pps->pic_scaling_list_present_flag[i];
      else
        present[i] = pps->pic_scaling_list_present_flag[i];
    }
  }
  const int16_t *weights[6];
  for (int i = 0; i < 6; ++i) {
    const int16_t *def = is_intra_4x4(i) ? kDefault4x4Intra : kDefault4x4Inter;
    bool first = i == 0 || i == 3;
    if (!present[i])
      weights[i] = first ? def : weights[i - 1];
    else
      weights[i] = use_default_4x4[i] ? def : scaling_list_4x4[i];
  }
  for (int plane = 0; plane < 3; ++plane)
    for (int intra = 0; intra < 2; ++intra) {
      const int16_t *w = weights[(intra ? 0 : 3) + plane];
      for (int m = 0; m < 6; ++m)
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) {
            int weight = w[r * 4 + c];
            quant_scale_4x4[plane][intra][m][r][c] = kQuantCoef4[m][class4(r, c)] * 16 / weight;
            dequant_scale_4x4[plane][intra][m][r][c] = weight * kDequantCoef4[m][class4(r, c)];
          }
    }
}

void build_level_scale_8x8() {
  const SeqParameterSetRecord *sps = active_sps;
  const PicParameterSetRecord *pps = current_pps;
  int planes = sps->chroma_format_idc == 3 ? 3 : 1;
  if (!sps->seq_scaling_matrix_present_flag && !pps->pic_scaling_matrix_present_flag) {
    for (int plane = 0; plane < planes; ++plane)
      for (int intra = 0; intra < 2; ++intra)
        for (int m = 0; m < 6; ++m)
          for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
              quant_scale_8x8[plane][intra][m][r][c] = kQuantCoef8[m][class8(r, c)];
              dequant_scale_8x8[plane][intra][m][r][c] = kDequantCoef8Class[m][class8(r, c)] * 16;
            }
    return;
  }
  int present[6];
  for (int k = 0; k < 6; ++k) {
    present[k] = sps->seq_scaling_matrix_present_flag ? sps->seq_scaling_list_present_flag[k + 6] : 0;
    if (pps->pic_scaling_matrix_present_flag) {
      if (k < 2)
        present[k] = present[k] || pps->pic_scaling_list_present_flag[k + 6];
      else
        present[k] = pps->pic_scaling_list_present_flag[k + 6];
    }
  }
  const int16_t *weights[6];
  for (int k = 0; k < 6; ++k) {
    const int16_t *def = is_intra_8x8(k) ? kDefault8x8Intra : kDefault8x8Inter;
    if (!present[k])
      weights[k] = k < 2 ? def : weights[k - 2];
    else
      weights[k] = use_default_8x8[k] ? def : scaling_list_8x8[k];
  }
  for (int plane = 0; plane < planes; ++plane)
    for (int intra = 0; intra < 2; ++intra) {
      const int16_t *w = weights[plane * 2 + (intra ? 0 : 1)];
      for (int m = 0; m < 6; ++m)
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            int weight = w[r * 8 + c];
            quant_scale_8x8[plane][intra][m][r][c] = kQuantCoef8[m][class8(r, c)] * 16 / weight;
            dequant_scale_8x8[plane][intra][m][r][c] = weight * kDequantCoef8Class[m][class8(r, c)];
          }
    }
}

} // namespace quelvo
