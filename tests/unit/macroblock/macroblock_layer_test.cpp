// macroblock_layer() element sequences written with CAVLC, read back element by element.
#include <gtest/gtest.h>

#include <vector>

#include "cavlc_ref_decoder.h"
#include "control/report.h"
#include "macroblock/cavlc.h"
#include "macroblock/macroblock.h"
#include "cabac/cabac_writers.h"
#include "mb_test_env.h"

namespace quelvo {
namespace {

using test::BitReader;
using test::MbTestEnv;
using test::PictureFixture;

// A picture of w x h macroblocks with CAVLC writers and three references in each list.
struct LayerEnv {
  LayerEnv(int w, int h, int slice_type, int chroma_format = 1) : env(w, h, chroma_format) {
    img->slice_type = slice_type;
    const int sizes[6] = {3, 3, 3, 3, 3, 3};
    test::install_cavlc_writers(sizes);
    img->pending_skip_run = 0;
  }
  MacroblockRecord *mb(int a) {
    MacroblockRecord *m = env.mb(a);
    img->mb_addr = a;
    set_mb_coordinates(a);
    find_mb_neighbours(m);
    return m;
  }
  MbTestEnv env;
  PictureFixture pic;
};

void expect_empty_blocks(BitReader &r, int n, int max_coeff) {
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(test::read_cavlc_block(r, 0, max_coeff), std::vector<int>(max_coeff, 0));
}

TEST(MbTypeCodes, BSliceTable) {
  MbTestEnv env(1, 1);
  img->slice_type = B_SLICE;
  MacroblockRecord *mb = env.mb(0);
  // mb_type of B slices: 16x16 L0, L1, Bi are 1, 2, 3; 16x8 / 8x16 pairs by (first, second) direction.
  const int pair16x8[3][3] = {{4, 8, 12}, {10, 6, 14}, {16, 18, 20}};
  for (int d0 = 0; d0 < 3; ++d0) {
    mb->mb_type = P16x16;
    mb->b8pdir[0] = d0;
    EXPECT_EQ(mb_type_code_value(mb), 1 + d0);
    for (int d1 = 0; d1 < 3; ++d1) {
      mb->b8pdir[0] = mb->b8pdir[1] = d0;
      mb->b8pdir[2] = mb->b8pdir[3] = d1;
      mb->mb_type = P16x8;
      EXPECT_EQ(mb_type_code_value(mb), pair16x8[d0][d1]) << d0 << d1;
      mb->mb_type = P8x16;
      mb->b8pdir[1] = mb->b8pdir[3] = d1;
      mb->b8pdir[2] = d0;
      EXPECT_EQ(mb_type_code_value(mb), pair16x8[d0][d1] + 1) << d0 << d1;
    }
  }
  mb->mb_type = P8x8;
  EXPECT_EQ(mb_type_code_value(mb), 22);
  mb->mb_type = I4MB;
  EXPECT_EQ(mb_type_code_value(mb), 23);
  mb->mb_type = IPCM;
  EXPECT_EQ(mb_type_code_value(mb), 48);
  img->intra16_type_offset = 1 + 2 + 4 * 1 + 12;
  mb->mb_type = I16MB;
  EXPECT_EQ(mb_type_code_value(mb), 23 + 19);
}

TEST(MbTypeCodes, SubMbTypes) {
  MbTestEnv env(1, 1);
  img->slice_type = P_SLICE;
  for (int m = 4; m <= 7; ++m)
    EXPECT_EQ(sub_mb_type_code_value(m, 0), m - 4);
  img->slice_type = B_SLICE;
  // B sub_mb_type: direct 0; 8x8 1-3; 8x4 4 (L0), 6 (L1), 8 (Bi); 4x8 5, 7, 9; 4x4 10, 11, 12.
  const int expected[4][3] = {{1, 2, 3}, {4, 6, 8}, {5, 7, 9}, {10, 11, 12}};
  EXPECT_EQ(sub_mb_type_code_value(0, 2), 0);
  for (int m = 4; m <= 7; ++m)
    for (int d = 0; d < 3; ++d)
      EXPECT_EQ(sub_mb_type_code_value(m, d), expected[m - 4][d]);
}

TEST(MbTypeCodes, IAndPSlices) {
  LayerEnv L(1, 1, I_SLICE);
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = I4MB;
  EXPECT_EQ(mb_type_code_value(mb), 0);
  mb->mb_type = IPCM;
  EXPECT_EQ(mb_type_code_value(mb), 25);
  img->slice_type = P_SLICE;
  EXPECT_EQ(mb_type_code_value(mb), 31);
  mb->mb_type = P8x16;
  EXPECT_EQ(mb_type_code_value(mb), 3);
  mb->mb_type = P8x8;
  L.pic.set_refs(0, 0, 0, 4, 4, 0);
  EXPECT_EQ(mb_type_code_value(mb), 5); // P_8x8ref0 with CAVLC
  input->SymbolMode = 1;
  EXPECT_EQ(mb_type_code_value(mb), 4);
  input->SymbolMode = 0;
  L.pic.set_refs(0, 2, 2, 1, 1, 1);
  EXPECT_EQ(mb_type_code_value(mb), 4);
}

TEST(MacroblockLayer, P16x16WithResidual) {
  LayerEnv L(2, 1, P_SLICE);
  MacroblockRecord *mb = L.mb(1);
  mb->mb_type = P16x16;
  for (int q = 0; q < 4; ++q) {
    mb->b8mode[q] = P16x16;
    mb->b8pdir[q] = 0;
  }
  L.pic.set_refs(0, 4, 0, 4, 4, 1);
  img->searched_mvs[0][0][0][1][1][0] = 7;
  img->searched_mvs[0][0][0][1][1][1] = -1;
  img->mv_predictors[0][0][0][1][1][0] = 4;
  img->mv_predictors[0][0][0][1][1][1] = 1;
  mb->cbp = 1 + 16; // luma 8x8 block 0, chroma DC
  mb->mb_qp_delta = -2;
  MbTestEnv::set_list(img->cofAC[0][1][0], img->cofAC[0][1][1], {0, 3, -1});
  MbTestEnv::set_list(img->cofDC[1][0], img->cofDC[1][1], {2});
  int coeff_bits = 0;
  const int bits = put_macroblock_layer(mb, 0, &coeff_bits);

  BitReader r(L.env.bits());
  EXPECT_EQ(r.ue(), 0); // mb_skip_run
  EXPECT_EQ(r.ue(), 0); // P_L0_16x16
  EXPECT_EQ(r.ue(), 1); // ref_idx_l0 (three references)
  EXPECT_EQ(r.se(), 3); // mvd_l0 x
  EXPECT_EQ(r.se(), -2);
  EXPECT_EQ(r.ue(), 32); // coded_block_pattern 17 (inter)
  EXPECT_EQ(r.se(), -2); // mb_qp_delta
  expect_empty_blocks(r, 1, 16);
  EXPECT_EQ(test::read_cavlc_block(r, 0, 16),
            std::vector<int>({0, 3, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  expect_empty_blocks(r, 2, 16);
  EXPECT_EQ(test::read_cavlc_block(r, -1, 4), std::vector<int>({2, 0, 0, 0}));
  EXPECT_EQ(test::read_cavlc_block(r, -1, 4), std::vector<int>(4, 0));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(bits, static_cast<int>(L.env.bits().size()));
  EXPECT_EQ(mb->bit_counts[1] + mb->bit_counts[2] + mb->bit_counts[3] + mb->bit_counts[4] +
                mb->bit_counts[5] + mb->bit_counts[8],
            bits);
  EXPECT_EQ(coeff_bits, bits - mb->bit_counts[1] - mb->bit_counts[2]);
  EXPECT_EQ(mb->mvd[0][3][3][0], 3);
  EXPECT_EQ(mb->mvd[0][2][1][1], -2);
}

TEST(MacroblockLayer, SkipRuns) {
  // Two skipped macroblocks then a coded one: mb_skip_run 2 before it.
  {
    LayerEnv L(3, 1, P_SLICE);
    int cb;
    for (int a = 0; a < 2; ++a) {
      MacroblockRecord *mb = L.mb(a);
      mb->mb_type = 0;
      img->total_coeff_table[a][1][1] = 5;
      put_macroblock_layer(mb, 0, &cb);
      EXPECT_EQ(mb->skip_flag, 1);
      EXPECT_EQ(img->total_coeff_table[a][1][1], 0);
    }
    EXPECT_EQ(L.env.bits(), "");
    EXPECT_EQ(img->pending_skip_run, 2);
    MacroblockRecord *mb = L.mb(2);
    mb->mb_type = P16x16;
    L.pic.set_refs(0, 8, 0, 4, 4, 0);
    put_macroblock_layer(mb, 0, &cb);
    BitReader r(L.env.bits());
    EXPECT_EQ(r.ue(), 2);
    EXPECT_EQ(r.ue(), 0);
    EXPECT_EQ(img->pending_skip_run, 0);
  }
  // Every macroblock skipped: one mb_skip_run at the last macroblock of the group.
  {
    LayerEnv L(3, 1, P_SLICE);
    int cb;
    for (int a = 0; a < 3; ++a) {
      MacroblockRecord *mb = L.mb(a);
      mb->mb_type = 0;
      put_macroblock_layer(mb, 0, &cb);
      if (a < 2) {
        EXPECT_EQ(L.env.bits(), "");
      }
    }
    BitReader r(L.env.bits());
    EXPECT_EQ(r.ue(), 3);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(img->pending_skip_run, 0);
  }
}

TEST(MacroblockLayer, BDirectWithAndWithoutResidual) {
  LayerEnv L(2, 1, B_SLICE);
  int cb;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = 0;
  mb->cbp = 0;
  put_macroblock_layer(mb, 0, &cb);
  EXPECT_EQ(img->pending_skip_run, 1); // B_Skip
  for (int inference : {1, 0}) {
    LayerEnv L2(2, 1, B_SLICE);
    input->Transform8x8Mode = 1;
    input->DirectInferenceFlag = inference;
    mb = L2.mb(1);
    mb->mb_type = 0;
    mb->cbp = 2;
    mb->luma_transform_size_8x8_flag = 1;
    mb->mb_qp_delta = 1;
    put_macroblock_layer(mb, 0, &cb);
    BitReader r(L2.env.bits());
    EXPECT_EQ(r.ue(), 0); // mb_skip_run
    EXPECT_EQ(r.ue(), 0); // B_Direct_16x16
    EXPECT_EQ(r.ue(), 3); // coded_block_pattern 2 (inter)
    if (inference) {
      EXPECT_EQ(r.bit(), 1); // transform_size_8x8_flag
    }
    EXPECT_EQ(r.se(), 1);
    expect_empty_blocks(r, 4, 16);
    EXPECT_TRUE(r.at_end()) << "direct_8x8_inference_flag " << inference;
    EXPECT_EQ(mb->all_sub_8x8, inference);
  }
}

TEST(MacroblockLayer, P8x8SubTypesAndRefZero) {
  for (int ref : {0, 2}) {
    LayerEnv L(1, 1, P_SLICE);
    MacroblockRecord *mb = L.mb(0);
    mb->mb_type = P8x8;
    const int modes[4] = {SMB8x8, SMB8x4, SMB4x8, SMB4x4};
    for (int q = 0; q < 4; ++q) {
      mb->b8mode[q] = modes[q];
      mb->b8pdir[q] = 0;
    }
    L.pic.set_refs(0, 0, 0, 4, 4, ref);
    // One vector per sub-block: value 1 + 4x4 block index in x, 0 in y.
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        for (int t = 4; t <= 7; ++t)
          img->searched_mvs[j][i][0][ref][t][0] = static_cast<short>(1 + 4 * j + i);
    int cb;
    put_macroblock_layer(mb, 0, &cb);
    BitReader r(L.env.bits());
    EXPECT_EQ(r.ue(), 0);
    EXPECT_EQ(r.ue(), ref == 0 ? 4 : 3); // P_8x8ref0 or P_8x8
    for (int q = 0; q < 4; ++q)
      EXPECT_EQ(r.ue(), q);
    if (ref != 0) {
      for (int q = 0; q < 4; ++q)
        EXPECT_EQ(r.ue(), ref);
    }
    // Quadrant 0: one 8x8; 1: two 8x4; 2: two 4x8; 3: four 4x4.
    const int first_blocks[] = {0, 2, 6, 8, 9, 10, 11, 14, 15};
    for (int b : first_blocks) {
      EXPECT_EQ(r.se(), 1 + b);
      EXPECT_EQ(r.se(), 0);
    }
    EXPECT_EQ(r.ue(), 0); // cbp 0
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(mb->all_sub_8x8, 0);
  }
}

TEST(MacroblockLayer, Intra4x4WithTransformFlag) {
  LayerEnv L(1, 1, I_SLICE);
  input->Transform8x8Mode = 1;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = I4MB;
  for (int i = 0; i < 16; ++i)
    mb->intra4x4_modes[i] = static_cast<int8_t>(i % 3 == 0 ? -1 : i % 8);
  mb->chroma_intra_mode = 3;
  mb->cbp = 47;
  for (int b8 = 0; b8 < 4; ++b8)
    mb->b8mode[b8] = IBLOCK;
  int cb;
  put_macroblock_layer(mb, 0, &cb);
  BitReader r(L.env.bits());
  EXPECT_EQ(r.ue(), 0);  // I_NxN
  EXPECT_EQ(r.bit(), 0); // transform_size_8x8_flag
  for (int i = 0; i < 16; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(r.bit(), 1);
    } else {
      EXPECT_EQ(r.bit(), 0);
      EXPECT_EQ(r.bits(3), i % 8);
    }
  }
  EXPECT_EQ(r.ue(), 3); // intra_chroma_pred_mode
  EXPECT_EQ(r.ue(), 0); // cbp 47 (intra) is codeNum 0
  EXPECT_EQ(r.se(), 0);
  expect_empty_blocks(r, 16, 16);
  EXPECT_EQ(test::read_cavlc_block(r, -1, 4), std::vector<int>(4, 0));
  EXPECT_EQ(test::read_cavlc_block(r, -1, 4), std::vector<int>(4, 0));
  expect_empty_blocks(r, 8, 15);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(mb->intra_coded, 1);
}

TEST(MacroblockLayer, Intra16x16DcThenAc) {
  for (int ac : {0, 1}) {
    LayerEnv L(1, 1, I_SLICE);
    MacroblockRecord *mb = L.mb(0);
    mb->mb_type = I16MB;
    img->intra16_type_offset = 1 + 2 + 12 * ac; // DC prediction, no chroma
    mb->cbp = ac ? 15 : 0;
    mb->mb_qp_delta = 3;
    mb->chroma_intra_mode = 1;
    MbTestEnv::set_list(img->cofDC[0][0], img->cofDC[0][1], {5, 0, 1});
    MbTestEnv::set_list(img->cofAC[3][3][0], img->cofAC[3][3][1], {0, 0, 2});
    int cb;
    put_macroblock_layer(mb, 0, &cb);
    BitReader r(L.env.bits());
    EXPECT_EQ(r.ue(), 3 + 12 * ac);
    EXPECT_EQ(r.ue(), 1); // intra_chroma_pred_mode
    EXPECT_EQ(r.se(), 3); // mb_qp_delta, always sent for intra 16x16
    EXPECT_EQ(test::read_cavlc_block(r, 0, 16),
              std::vector<int>({5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    if (ac) {
      expect_empty_blocks(r, 15, 15);
      EXPECT_EQ(test::read_cavlc_block(r, 0, 15),
                std::vector<int>({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_TRUE(r.at_end());
  }
}

TEST(MacroblockLayer, PcmSamplesAndNcCounts) {
  LayerEnv L(1, 1, I_SLICE);
  img->BitDepthY = img->BitDepthC = 10;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = IPCM;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      L.pic.pic()->luma_plane[j][i] = static_cast<imgpel>((37 * j + 11 * i) & 1023);
  for (int c = 0; c < 2; ++c)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        L.pic.pic()->chroma_planes[c][j][i] = static_cast<imgpel>(900 + 10 * c + j + i);
  int cb;
  put_macroblock_layer(mb, 0, &cb);
  BitReader r(L.env.bits());
  EXPECT_EQ(r.ue(), 25); // I_PCM
  while (r.pos() % 8 != 0)
    EXPECT_EQ(r.bit(), 0); // pcm_alignment_zero_bit
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(r.bits(10), (37 * j + 11 * i) & 1023);
  for (int c = 0; c < 2; ++c)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        ASSERT_EQ(r.bits(10), 900 + 10 * c + j + i);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(mb->bit_counts[4], 2560);
  EXPECT_EQ(mb->bit_counts[5], 1280);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 6; ++y)
      EXPECT_EQ(img->total_coeff_table[0][x][y], 16);
}

// A block next to an I_PCM macroblock predicts nC from 16 coefficients, as a decoder does.
TEST(MacroblockLayer, BlockNextToPcmPredictsSixteen) {
  LayerEnv L(2, 1, I_SLICE);
  MacroblockRecord *pcm = L.mb(0);
  pcm->mb_type = IPCM;
  int cb;
  put_macroblock_layer(pcm, 0, &cb);
  MacroblockRecord *mb = L.mb(1);
  mb->mb_type = I4MB;
  EXPECT_EQ(predict_total_coeff(mb, 0, 0, 0), 16);
  EXPECT_EQ(predict_total_coeff_chroma(mb, 0, 4), 16);
}

TEST(SliceEnd, ModesZeroAndOne) {
  for (int mode : {0, 1}) {
    LayerEnv L(4, 1, P_SLICE);
    input->SliceMode = mode;
    input->SliceArgument = 2;
    int ends[4];
    for (int a = 0; a < 4; ++a) {
      int end = 0, recode = 0;
      MacroblockRecord *mb = L.mb(a);
      finish_mb_slice_check(mb, &end, &recode);
      EXPECT_EQ(recode, 0);
      ends[a] = end;
      if (end)
        L.env.slice()->mbs_in_slice = 0;
    }
    if (mode == 0) {
      EXPECT_EQ(ends[0] + ends[1] + ends[2] * 2 + ends[3] * 4, 4);
    } else {
      EXPECT_EQ(ends[1] + ends[3], 2);
    }
  }
}

TEST(SliceEnd, PendingSkipRunWrittenAtSliceEnd) {
  LayerEnv L(4, 1, P_SLICE);
  input->SliceMode = 1;
  input->SliceArgument = 2;
  int cb, end = 0, recode = 0;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = 0;
  put_macroblock_layer(mb, 0, &cb);
  finish_mb_slice_check(mb, &end, &recode);
  mb = L.mb(1);
  mb->mb_type = 0;
  put_macroblock_layer(mb, 0, &cb);
  finish_mb_slice_check(mb, &end, &recode);
  EXPECT_EQ(end, 1);
  BitReader r(L.env.bits());
  EXPECT_EQ(r.ue(), 2);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(img->pending_skip_run, 0);
}

TEST(SliceEnd, FirstMacroblockStaysWhenTooLarge) {
  LayerEnv L(3, 1, P_SLICE);
  input->SliceMode = 2;
  input->SliceArgument = 1;
  L.env.bitstream()->byte_pos = 5; // already over the limit
  int end = 0, recode = 0;
  MacroblockRecord *mb = L.mb(0);
  finish_mb_slice_check(mb, &end, &recode);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(recode, 0);
  EXPECT_EQ(L.env.slice()->mbs_in_slice, 1);
  mb = L.mb(1);
  L.env.bitstream()->mb_start_byte_pos = 3;
  finish_mb_slice_check(mb, &end, &recode);
  EXPECT_EQ(recode, 1);
  EXPECT_EQ(L.env.bitstream()->byte_pos, 3); // put back to the macroblock start
}

TEST(SliceEnd, SkipRunExcludesTheMacroblockThatMoves) {
  LayerEnv L(5, 1, P_SLICE);
  input->SliceMode = 2;
  input->SliceArgument = 2;
  // The slice so far: one byte and five pending bits, so runs 1 and 2 (3 bits) fit and run 3 (5 bits)
  // does not.
  BitstreamRecord *bs = L.env.bitstream();
  bs->streamBuffer[0] = 0xA5;
  bs->byte_pos = 1;
  bs->bits_to_go = 3;
  bs->pending_byte = 0x15;
  bs->mb_start_byte_pos = bs->byte_pos;
  bs->mb_start_bits_to_go = bs->bits_to_go;
  bs->mb_start_pending_byte = bs->pending_byte;
  L.env.mb(0)->slice_number = 0; // macroblock 0 is in the slice
  int cb, end = 0, recode = 0;
  for (int a = 1; a <= 3; ++a) {
    MacroblockRecord *mb = L.mb(a);
    mb->mb_type = 0;
    put_macroblock_layer(mb, 0, &cb);
    finish_mb_slice_check(mb, &end, &recode);
    if (a < 3) {
      EXPECT_EQ(end, 0);
      EXPECT_EQ(recode, 0);
    }
  }
  EXPECT_EQ(recode, 1);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(L.env.bits(), "10100101"
                          "10101"
                          "011"); // the old slice's run holds macroblocks 1 and 2
  EXPECT_EQ(img->pending_skip_run, 0);
}

TEST(SliceEndDeath, UnknownSliceMode) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  LayerEnv L(1, 1, P_SLICE);
  input->SliceMode = 7;
  int end, recode;
  MacroblockRecord *mb = L.mb(0);
  EXPECT_EXIT(finish_mb_slice_check(mb, &end, &recode), testing::ExitedWithCode(600 & 255),
              "Slice Mode 7 not supported");
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// Chroma of 4:2:2: both DC blocks, then the AC blocks of Cb and Cr in block order, each read with the
// nC a decoder derives from the blocks already read.
TEST(MacroblockLayerChroma, Order422) {
  LayerEnv L(1, 1, P_SLICE, 2);
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = P16x16;
  for (int q = 0; q < 4; ++q)
    mb->b8mode[q] = P16x16;
  L.pic.set_refs(0, 0, 0, 4, 4, 0);
  mb->cbp = 32;
  MbTestEnv::set_list(img->cofDC[1][0], img->cofDC[1][1], {1, 0, 0, 0, 0, 0, 0, 2});
  MbTestEnv::set_list(img->cofDC[2][0], img->cofDC[2][1], {0, -3});
  // Block n (writing order) gets n % 5 + 1 coefficients of value n + 1.
  for (int n = 0; n < 16; ++n) {
    std::vector<int> coefs(n % 5 + 1, n + 1);
    MbTestEnv::set_list(img->cofAC[4 + n / 4][n % 4][0], img->cofAC[4 + n / 4][n % 4][1], coefs);
  }
  int cb;
  put_macroblock_layer(mb, 0, &cb);
  BitReader r(L.env.bits());
  r.ue(); // mb_skip_run
  r.ue(); // mb_type
  r.ue(); // ref_idx
  r.se();
  r.se();
  EXPECT_EQ(r.ue(), 6); // cbp 32 (inter) is codeNum 6
  r.se();               // mb_qp_delta
  EXPECT_EQ(test::read_cavlc_block(r, -2, 8), std::vector<int>({1, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(test::read_cavlc_block(r, -2, 8), std::vector<int>({0, -3, 0, 0, 0, 0, 0, 0}));
  int counts[2][2][4] = {}; // [component][column][row]
  for (int n = 0; n < 16; ++n) {
    const int k = n / 8, c = n % 2, row = (n % 8) / 2;
    const bool has_a = c == 1, has_b = row > 0;
    const int na = has_a ? counts[k][0][row] : 0, nb = has_b ? counts[k][c][row - 1] : 0;
    const int nc = (has_a && has_b) ? (na + nb + 1) >> 1 : na + nb;
    std::vector<int> expected(15, 0);
    for (int i = 0; i < n % 5 + 1; ++i)
      expected[i] = n + 1;
    EXPECT_EQ(test::read_cavlc_block(r, nc, 15), expected) << "block " << n;
    counts[k][c][row] = n % 5 + 1;
  }
  EXPECT_TRUE(r.at_end());
}

// A field macroblock of an MBAFF pair sends the rows it was reconstructed into: while the picture is
// coded, the bottom field macroblock's rows lie below the top one's (rows 16-31 of the pair), and the
// two fields are interleaved only after the last slice.
TEST(MacroblockLayerPcm, MbaffFieldRows) {
  MbTestEnv env(1, 2, 0, true);
  img->slice_type = I_SLICE;
  const int sizes[6] = {1, 1, 1, 1, 1, 1};
  test::install_cavlc_writers(sizes);
  PictureFixture pic;
  for (int j = 0; j < 32; ++j)
    for (int i = 0; i < 16; ++i)
      pic.pic()->luma_plane[j][i] = static_cast<imgpel>(j);
  MacroblockRecord *mb = env.mb(1);
  env.mb(0)->mb_field_decoding_flag = mb->mb_field_decoding_flag = 1;
  env.mb(0)->mb_type = I4MB; // the top macroblock was not skipped: no field flag for the bottom one
  img->mb_addr = 1;
  set_mb_coordinates(1);
  find_mb_neighbours(mb);
  mb->mb_type = IPCM;
  int cb;
  put_macroblock_layer(mb, 0, &cb);
  BitReader r(env.bits());
  EXPECT_EQ(r.ue(), 25);
  while (r.pos() % 8 != 0)
    r.bit();
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(r.bits(8), 16 + j);
  EXPECT_TRUE(r.at_end());
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// SI slices: no mb_skip_run; SI is mb_type 0, the intra types start at 1; an SI macroblock sends its
// intra 4x4 modes and the chroma mode.
TEST(MacroblockLayerSi, MbTypesAndPrediction) {
  LayerEnv L(1, 1, SI_SLICE);
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = I4MB;
  EXPECT_EQ(mb_type_code_value(mb), 1);
  mb->mb_type = IPCM;
  EXPECT_EQ(mb_type_code_value(mb), 26);
  img->intra16_type_offset = 4;
  mb->mb_type = I16MB;
  EXPECT_EQ(mb_type_code_value(mb), 5);
  mb->mb_type = SI4MB;
  EXPECT_EQ(mb_type_code_value(mb), 0);
  for (int i = 0; i < 16; ++i)
    mb->intra4x4_modes[i] = -1;
  mb->chroma_intra_mode = 2;
  mb->cbp = 0;
  int cb;
  put_macroblock_layer(mb, 0, &cb);
  BitReader r(L.env.bits());
  EXPECT_EQ(r.ue(), 0); // mb_type SI, no mb_skip_run before it
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(r.bit(), 1);
  EXPECT_EQ(r.ue(), 2); // intra_chroma_pred_mode
  EXPECT_EQ(r.ue(), 3); // cbp 0 with the intra mapping
  EXPECT_TRUE(r.at_end());
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

TEST(PutMacroblock, TotalsAndPersistentState) {
  LayerEnv L(2, 1, P_SLICE);
  statistics->header_bits_cur = 0;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = I4MB;
  for (int i = 0; i < 16; ++i)
    mb->intra4x4_modes[i] = -1;
  mb->cbp = 0;
  mb->mb_qp_delta = 2;
  input->UseConstrainedIntraPred = 1;
  L.env.intra_block_[0] = 0;
  img->coded_mb_count = 0;
  put_macroblock(mb, 1);
  const int total = static_cast<int>(L.env.bits().size());
  EXPECT_EQ(mb->bit_counts[0], total);
  EXPECT_EQ(statistics->header_bits_cur, total);
  EXPECT_EQ(img->coded_mb_count, 1);
  EXPECT_EQ(intra_mb_count, 1);
  EXPECT_EQ(last_dquant, 2);
  EXPECT_EQ(L.env.intra_block_[0], 1);
  // A P skip sets last_dquant to 0, clears its nC counts and is not intra.
  MacroblockRecord *skip = L.mb(1);
  skip->mb_type = 0;
  skip->mb_qp_delta = 5;
  img->total_coeff_table[1][2][2] = 9;
  put_macroblock(skip, 1);
  EXPECT_EQ(last_dquant, 0);
  EXPECT_EQ(img->total_coeff_table[1][2][2], 0);
  EXPECT_EQ(L.env.intra_block_[1], 0);
  EXPECT_EQ(intra_mb_count, 1);
  statistics->header_bits_cur = 0;
}

TEST(MbStatistics, CountsAndWarning) {
  LayerEnv L(1, 1, P_SLICE);
  EncodingStatistics saved = *statistics;
  *statistics = EncodingStatistics{};
  img->max_mb_bits = 10;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = P8x8;
  mb->b8mode[0] = 0;
  mb->b8mode[1] = SMB8x8;
  mb->b8mode[2] = SMB4x4;
  mb->b8mode[3] = SMB8x8;
  mb->cbp = 3;
  mb->mb_qp = 33;
  for (int k = 0; k < 9; ++k)
    mb->bit_counts[k] = k + 1;
  mb->bit_counts[0] = 11;
  testing::internal::CaptureStdout();
  accumulate_mb_statistics(mb);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "Warning!!! Number of bits (11) of macroblock_layer() data seems to exceed defined limit (10).\n");
  EXPECT_EQ(statistics->bits_mb_header[P_SLICE], 2);
  EXPECT_EQ(statistics->bits_cbp[P_SLICE], 4);
  EXPECT_EQ(statistics->bits_coeff_a[P_SLICE], 6);
  EXPECT_EQ(statistics->bits_coeff_b[0][P_SLICE], 5);
  EXPECT_EQ(statistics->bits_coeff_b[3][P_SLICE], 9);
  EXPECT_EQ(statistics->mode_count[P_SLICE][P8x8], 1);
  EXPECT_EQ(statistics->mode_count[P_SLICE][SMB8x8], 2);
  EXPECT_EQ(statistics->mode_count[P_SLICE][SMB4x4], 1);
  EXPECT_EQ(statistics->b8_direct_count[P_SLICE][0], 1);
  EXPECT_EQ(statistics->mode_count_by_transform[0][P_SLICE][4], 2);
  EXPECT_EQ(statistics->mode_motion_bits[P_SLICE][P8x8], 3);
  EXPECT_EQ(statistics->p_mb_count, 1);
  EXPECT_EQ(statistics->p_mb_qp_sum, 33);
  *statistics = saved;
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

using test::cabac_residual_calls;

// With CABAC each residual list goes to the residual writer pair by pair, up to its terminating zero,
// with the block category, position and context flags of the block.
TEST(MacroblockLayerCabac, ResidualCallsOfIntra16x16And420Chroma) {
  LayerEnv L(1, 1, I_SLICE);
  input->SymbolMode = 1;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = I16MB;
  mb->cbp = 15 + 32;
  MbTestEnv::set_list(img->cofDC[0][0], img->cofDC[0][1], {4, 0, -1});
  for (int b8 = 0; b8 < 6; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      MbTestEnv::set_list(img->cofAC[b8][b4][0], img->cofAC[b8][b4][1], {});
  MbTestEnv::set_list(img->cofAC[1][2][0], img->cofAC[1][2][1], {0, 2});
  MbTestEnv::set_list(img->cofDC[1][0], img->cofDC[1][1], {1, 1, 1, 1});
  MbTestEnv::set_list(img->cofDC[2][0], img->cofDC[2][1], {});
  MbTestEnv::set_list(img->cofAC[5][3][0], img->cofAC[5][3][1], {-1});
  cabac_residual_calls.clear();
  L.env.start_cabac();
  cabac_residual_writer = record_cabac_residual;
  int cb;
  put_macroblock_layer(mb, 0, &cb);
  cabac_residual_writer = cabac_write_residual_block;
  const auto &c = cabac_residual_calls;
  // DC: two levels and the end; sixteen AC lists (one with a level); chroma DC 5 + 1 calls; eight AC lists.
  ASSERT_EQ(c.size(), 3u + 16u + 1u + 5u + 1u + 8u + 1u);
  EXPECT_EQ(c[0].kind, 7);
  EXPECT_EQ(c[0].category, 0);
  EXPECT_EQ(c[0].level, 4);
  EXPECT_EQ(c[1].run, 1);
  EXPECT_EQ(c[2].level, 0);
  // AC list of 8x8 block 1, 4x4 block 2: column 2, row 1; the sixth AC list.
  const auto &ac = c[3 + 6];
  EXPECT_EQ(ac.kind, 9);
  EXPECT_EQ(ac.category, 1);
  EXPECT_EQ(ac.level, 2);
  EXPECT_EQ(ac.run, 1);
  EXPECT_EQ(ac.subblock_x, 2);
  EXPECT_EQ(ac.subblock_y, 1);
  EXPECT_EQ(ac.ctx_flag, 1);
  const size_t dc = 3 + 16 + 1;
  EXPECT_EQ(c[dc].kind, 8);
  EXPECT_EQ(c[dc].category, 6);
  EXPECT_EQ(c[dc].ctx_comp, 0);
  EXPECT_EQ(c[dc + 5].ctx_comp, 1);
  EXPECT_EQ(c[dc + 5].level, 0);
  // Chroma AC: Cr block (column 1, row 1) is the eighth list and has one level.
  const size_t cac = dc + 6;
  EXPECT_EQ(c[cac].kind, 10);
  EXPECT_EQ(c[cac].category, 7);
  EXPECT_EQ(c[cac].ctx_comp, 0);
  EXPECT_EQ(c[cac + 4].ctx_comp, 1);
  EXPECT_EQ(c[cac + 7].level, -1);
  EXPECT_EQ(c[cac + 7].subblock_x, 1);
  EXPECT_EQ(c[cac + 7].subblock_y, 1);
  EXPECT_EQ(c[cac + 8].level, 0);
  EXPECT_EQ(mb->bit_counts[4], 3 + 17);
  EXPECT_EQ(mb->bit_counts[5], 1 + 6 + 9); // intra_chroma_pred_mode (one bit from the stand-in) and the lists
}

TEST(MacroblockLayerCabac, InterBlocksFirstPairKind) {
  LayerEnv L(1, 1, P_SLICE);
  input->SymbolMode = 1;
  MacroblockRecord *mb = L.mb(0);
  mb->mb_type = P16x16;
  for (int q = 0; q < 4; ++q)
    mb->b8mode[q] = P16x16;
  L.pic.set_refs(0, 0, 0, 4, 4, 0);
  mb->cbp = 8;
  for (int b4 = 0; b4 < 4; ++b4)
    MbTestEnv::set_list(img->cofAC[3][b4][0], img->cofAC[3][b4][1], {1, 1});
  cabac_residual_calls.clear();
  L.env.start_cabac();
  cabac_residual_writer = record_cabac_residual;
  int cb;
  put_macroblock_layer(mb, 0, &cb);
  ASSERT_EQ(cabac_residual_calls.size(), 12u);
  EXPECT_EQ(cabac_residual_calls[0].kind, 11);
  EXPECT_EQ(cabac_residual_calls[1].kind, 13);
  EXPECT_EQ(cabac_residual_calls[0].category, 5);
  EXPECT_EQ(cabac_residual_calls[9].subblock_x, 3);
  EXPECT_EQ(cabac_residual_calls[9].subblock_y, 3);
  // With the 8x8 transform the whole list of the 8x8 block is one call sequence.
  mb->luma_transform_size_8x8_flag = 1;
  cabac_residual_calls.clear();
  put_macroblock_layer(mb, 0, &cb);
  cabac_residual_writer = cabac_write_residual_block;
  ASSERT_EQ(cabac_residual_calls.size(), 3u);
  EXPECT_EQ(cabac_residual_calls[0].category, 2);
  EXPECT_EQ(cabac_residual_calls[0].subblock_x, 2);
  EXPECT_EQ(cabac_residual_calls[0].subblock_y, 2);
}

} // namespace
} // namespace quelvo
