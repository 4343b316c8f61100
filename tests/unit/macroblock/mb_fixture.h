// Test harness for the macroblock transform routines: owns the working arrays, a small picture, a source
// picture, flat level-scale tables and the default rounding offsets.
#pragma once

#include <cstring>
#include <vector>

#include "configfile.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo::test {

// Standard 4x4 dequantisation base v and the encoder's forward factors, by QP modulo 6 and position class
// (0 both even, 1 both odd, 2 mixed).
constexpr int kV4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                           {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Each forward factor is close to the reciprocal of the kV4 entry in the same place. In class 0,
// 13107 * 10 = 131070, almost 2^17. In class 1 the product is near 2^17 * 16 / 25, as 5243 * 16 =
// 83888 shows, and in class 2 near 2^17 * 4 / 5, so the two tables must change together.
constexpr int kQ4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                           {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// Coordinates must not be negative, because -1 % 2 is -1 in C++ and an odd negative pair would
// fall into class 2. For example (1, 3) gives 1 and (1, 2) gives 2.
inline int class4(int x, int y) {
  return (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 == 1 && y % 2 == 1) ? 1 : 2;
}

// Fills the level-scale tables with the scaling weight w at every position (16 = flat).
inline void fill_scale_tables(int w) {
  for (int p = 0; p < 3; ++p)
    for (int intra = 0; intra < 2; ++intra)
      for (int m = 0; m < 6; ++m)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            // The forward scale falls as the weight grows, with the fraction cut off: w = 32 turns
            // 13107 into 6553. A weight of 0 would divide by zero.
            quant_scale_4x4[p][intra][m][y][x] = kQ4[m][class4(x, y)] * 16 / w;
            // The inverse scale keeps the factor 16 of a flat weight, so w = 16 stores 160 for a
            // base value of 10.
            dequant_scale_4x4[p][intra][m][y][x] = kV4[m][class4(x, y)] * w;
          }
}

// The global coding state points into this object's arrays, so the object has to stay alive and in
// place while the routines run. A copy would still hold pointers into the original.
struct MbFixture {
  static constexpr int W = 48, H = 48;
  int cof_data[12][4][2][65];
  int *cof_l2[12][4][2];
  int **cof_l1[12][4];
  int ***cof_l0[12];
  int dc_data[3][2][65];
  int *dc_l1[3][2];
  int **dc_l0[3];
  int adj_data[4][16][16];
  int *adj_rows[4][16];
  int **adj_planes[4];
  int adjc_data[2][4][16][16];
  int *adjc_rows[2][4][16];
  int **adjc_planes[2][4];
  int ***adjc_kind[2];
  std::vector<imgpel> pic_store, src_store;
  std::vector<imgpel *> pic_rows, src_rows;
  imgpel **pic_planes[3], **src_planes[3];
  imgpel **chroma_ptrs[2], **src_chroma_ptrs[2];
  StorablePictureRecord picture{};
  MacroblockRecord mb{};

  MbFixture() {
    std::memset(cof_data, 0, sizeof cof_data);
    for (int a = 0; a < 12; ++a) {
      for (int b = 0; b < 4; ++b) {
        for (int c = 0; c < 2; ++c)
          cof_l2[a][b][c] = cof_data[a][b][c];
        cof_l1[a][b] = cof_l2[a][b];
      }
      cof_l0[a] = cof_l1[a];
    }
    std::memset(dc_data, 0, sizeof dc_data);
    for (int a = 0; a < 3; ++a) {
      for (int c = 0; c < 2; ++c)
        dc_l1[a][c] = dc_data[a][c];
      dc_l0[a] = dc_l1[a];
    }
    std::memset(adj_data, 0, sizeof adj_data);
    std::memset(adjc_data, 0, sizeof adjc_data);
    for (int k = 0; k < 4; ++k) {
      for (int r = 0; r < 16; ++r)
        adj_rows[k][r] = adj_data[k][r];
      adj_planes[k] = adj_rows[k];
    }
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 4; ++k) {
        for (int r = 0; r < 16; ++r)
          adjc_rows[i][k][r] = adjc_data[i][k][r];
        adjc_planes[i][k] = adjc_rows[i][k];
      }
    }
    pic_store.assign(3 * W * H, 0);
    src_store.assign(3 * W * H, 0);
    pic_rows.resize(3 * H);
    src_rows.resize(3 * H);
    for (int p = 0; p < 3; ++p) {
      for (int r = 0; r < H; ++r) {
        // All three planes share one block of samples, each at the full 48 x 48 size. Row 2 of
        // plane 1 is row pointer 50 and starts at sample 2400.
        pic_rows[p * H + r] = &pic_store[(p * H + r) * W];
        src_rows[p * H + r] = &src_store[(p * H + r) * W];
      }
      pic_planes[p] = &pic_rows[p * H];
      src_planes[p] = &src_rows[p * H];
    }
    chroma_ptrs[0] = pic_planes[1];
    chroma_ptrs[1] = pic_planes[2];
    src_chroma_ptrs[0] = src_planes[1];
    src_chroma_ptrs[1] = src_planes[2];
    picture.chroma_planes = chroma_ptrs;
    for (int p = 0; p < 3; ++p)
      picture.plane_samples[p] = pic_planes[p];
    picture.cur_plane_samples = pic_planes[0];
    enc_cur_picture = &picture;
    imgY_org = src_planes[0];
    imgUV_org[0] = src_planes[1];
    imgUV_org[1] = src_planes[2];

    *img = PictureCodingState{};
    // The pointers are attached after the state is cleared above, since the reset would wipe them.
    img->cofAC = cof_l0;
    img->cofDC = dc_l0;
    img->round_adj4x4 = adj_planes;
    adjc_kind[0] = adjc_planes[0];
    adjc_kind[1] = adjc_planes[1];
    img->round_adj4x4_cr = adjc_kind;
    img->slice_type = I_SLICE;
    img->BitDepthY = img->BitDepthC = 8;
    img->max_pel_value_cur = 255;
    img->max_pel_value[0] = img->max_pel_value[1] = img->max_pel_value[2] = 255;
    img->MbWidthC = img->MbHeightC = 8;
    img->chroma_format_idc = 1;
    img->num_chroma_blk8x8 = 2;
    img->nal_reference_idc = 1;

    *input = ConfigParams{};
    input->BitDepthLuma = input->BitDepthChroma = 8;
    set_bit_depth(8);
    fill_scale_tables(16);
    mb = MacroblockRecord{};
  }
  ~MbFixture() { release_rounding_offset_tables(); }

  // Bit depth of every plane: sample maxima and the rounding tables (default offsets).
  void set_bit_depth(int depth) {
    img->BitDepthY = img->BitDepthC = depth;
    // Each bit above 8 extends the QP range by 6: depth 10 gives an offset of 12 and a sample
    // maximum of 1023.
    img->QpBdOffsetY = img->QpBdOffsetC = 6 * (depth - 8);
    img->max_pel_value_cur = (1 << depth) - 1;
    for (int p = 0; p < 3; ++p)
      img->max_pel_value[p] = (1 << depth) - 1;
    input->BitDepthLuma = input->BitDepthChroma = depth;
    // The constructor has already made a set of tables by the time a test calls this, so the old
    // set goes before a new one is made.
    release_rounding_offset_tables();
    create_rounding_offset_tables();
    load_rounding_offset_lists();
    build_level_offset_4x4();
  }

  imgpel **pic(int p) { return pic_planes[p]; }
  imgpel **src(int p) { return src_planes[p]; }
};

} // namespace quelvo::test
