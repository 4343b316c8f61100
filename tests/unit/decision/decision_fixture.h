// A small picture (2 x 2 macroblocks by default) with every buffer the decision routines touch, one
// CABAC or CAVLC slice with one data partition, and the controls of the link shims.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"
#include "configfile.h"
#include "control/memalloc.h"
#include "decision/rd_cost.h"
#include "decision/rd_work.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// Controls and records of the link shims.
struct ShimControl {
  int mb_layer_bits_by_type[15] = {}; // bits put_macroblock_layer reports per mb_type
  int mb_layer_coeff_bits = 0;
  int mb_layer_calls = 0;
  int i16_mode = 2;                 // mode select_intra16x16_mode picks
  double i16_cost = 100;            // and its cost
  int i16_recon_delta = 0;          // tq_luma16x16 writes source + delta
  int i16_cbp = 0;                  // pattern tq_luma16x16 returns
  std::vector<int> residual_levels; // levels seen by the residual-block writer
  std::vector<int> residual_runs;
  std::vector<int> residual_kinds;
  std::vector<int> residual_types;
  int cabac_coeff_bits = 0;   // bits put_block8x8_coeffs_cabac reports
  int decision_calls[4] = {}; // low, high, fast, loss
};
extern ShimControl shim;

// Standard 8x8 integer transforms used by the tests' link shims.
void reference_fwd8x8(int (*src)[16], int (*dst)[16], int row, int col);
void reference_inv8x8(int (*src)[16], int (*dst)[16], int row, int col);
// Flat level-scale tables (all weights 16) for plane 0..2.
void fill_flat_scale_tables();
// The luma source rows of the fixture (plane 0 when made current).
imgpel **imgY_org_frame_plane();

class DecisionFixture : public ::testing::Test {
protected:
  void SetUp() override { build(2, 2, 1, 8); }
  void TearDown() override { release(); }

  void build(int mbs_x, int mbs_y, int symbol_mode, int bit_depth, int yuv = 0);
  void release();
  // Puts the macroblock at address a in place as the current one.
  MacroblockRecord *start_mb(int a);
  void fill_source(int value);
  void fill_recon(int value);
  // Lagrange tables of every slice kind and QP: md_lambda mode_lambda, motion multipliers 0.
  void install_lambdas(double mode_lambda);
  // The block sizes of the configuration (16x16 ... 4x4, block type 0 as 16x16).
  static void set_block_sizes();
  double lambda_row_[80] = {}, *lambda_kinds_[6] = {};
  double motion_row_[80][3] = {}, *motion_rows_[80] = {}, **motion_kinds_[6] = {};
  int motion_fp_row_[80][3] = {}, *motion_fp_rows_[80] = {}, **motion_fp_kinds_[6] = {};

  ConfigParams saved_input_{};
  PictureCodingState *saved_img_ = nullptr;
  std::unique_ptr<PictureCodingState> state_;
  std::vector<MacroblockRecord> mbs_;
  std::vector<std::vector<imgpel>> planes_; // source Y, U, V; recon Y, U, V
  std::vector<std::vector<imgpel *>> rows_;
  std::vector<int8_t> map4_, map8_;
  std::vector<int8_t *> map4_rows_, map8_rows_;
  std::vector<int> intra_block_;
  std::vector<uint8_t> group_map_;
  uint8_t *saved_group_map_ = nullptr;
  std::vector<int> pos_;
  std::vector<int *> pos_rows_;
  int **saved_pos_ = nullptr;
  StorablePictureRecord pic_{};
  int8_t ***ref_idx_ = nullptr;
  int64_t ***ref_ids_ = nullptr;
  short ****mv_ = nullptr;
  Picture picture_{};
  SliceRecord slice_{};
  DataPartitionRecord part_{};
  BitstreamRecord stream_{};
  std::vector<uint8_t> buffer_;
  MotionInfoContextSet *motion_ = nullptr;
  TextureInfoContextSet *texture_ = nullptr;
  SeqParameterSetRecord sps_{};
  PicParameterSetRecord pps_{};
  int ***total_coeff_ = nullptr;
  int ****cof_ac_ = nullptr;
  int ***cof_dc_ = nullptr;
  int ***adj4_ = nullptr, ***adj8_ = nullptr;
  int ****adj4_cr_ = nullptr, ****adj8_cr_ = nullptr;
  short ******searched_ = nullptr;
  short ******predictors_ = nullptr;
};

} // namespace quelvo
