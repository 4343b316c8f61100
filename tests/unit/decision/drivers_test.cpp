// The decision drivers on intra macroblocks: the RD driver keeps the cheapest trial and puts it in
// place, reaches the hand-over wherever intra 4x4 is allowed, and the low-complexity driver's tie rules;
// edge marks outside the maps; rounding-offset updates.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "control/memalloc.h"
#include "decision/error_robust.h"
#include "decision/fast_decision.h"
#include "decision/intra8x8.h"
#include "decision/mode_decision.h"
#include "decision/sim_decoders.h"
#include "decision_fixture.h"
#include "edge/edge_intra.h"
#include "macroblock/rounding.h"

namespace quelvo {
namespace {

namespace fs = std::filesystem;

// Replaces tq_luma16x16_fn for these tests. It ignores its arguments and copies the source of the
// current macroblock, so an intra 16x16 trial has no luma distortion, and only shim.i16_cbp,
// returned as the pattern, can be varied.
int recon_is_source(MacroblockRecord *, int, int) {
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      enc_cur_picture->luma_plane[img->mb_pel_y + j][img->mb_pel_x + i] =
          imgY_org[img->org_pel_y + j][img->org_pel_x + i];
  return shim.i16_cbp;
}

// Prices a mode element at 1 bit when it says "predicted" (-1) and at 4 bits otherwise.
void mode_bits_writer(SyntaxElementRecord *se, DataPartitionRecord *) {
  se->bit_length = se->first_value == -1 ? 1 : 4;
}

// Runs the drivers with real RD work buffers at QP 28 and a mode lambda of 2. The installed
// function pointers fix what an intra 16x16 reconstruction and a mode element yield, leaving the
// shim's bit counts and costs to steer the choice.
class DriverTest : public DecisionFixture {
protected:
  void SetUp() override {
    DecisionFixture::SetUp();
    // The base fixture's trial state goes before the RD work buffers are allocated. TearDown
    // mirrors this: it frees those buffers, then creates a fresh state for the base release.
    free_coding_state(cs_mode_trial);
    input->EnableIPCM = 1;
    alloc_rd_work_buffers();
    tq_luma16x16_fn = recon_is_source;
    syntax_writer_table.intra_mode = mode_bits_writer;
    install_lambdas(2.0);
    img->current_qp = 28;
    fill_source(128);
  }
  void TearDown() override {
    free_rd_work_buffers();
    cs_mode_trial = init_coding_state();
    DecisionFixture::TearDown();
  }
};

TEST_F(DriverTest, RdDriverKeepsTheCheapestIntraTrial) {
  // Intra prediction without neighbours gives 128 at 8 bits, which equals the flat source. No
  // trial has distortion, so the reported bits decide: 50 beats 100, 40 beats 50, and the 60 to 60
  // tie stays with I16MB.
  const struct {
    int bits_i16, bits_i8, bits_pcm;
    int expect;
  } cases[] = {{100, 50, 5000, I8MB},
               {40, 50, 5000, I16MB},
               {5000, 5000, 4000, IPCM}, // an I_PCM layer is never shorter than its 2048 sample bits
               {60, 60, 5000, I16MB}};
  for (const auto &c : cases) {
    shim.mb_layer_bits_by_type[I16MB] = c.bits_i16;
    shim.mb_layer_bits_by_type[I8MB] = c.bits_i8;
    shim.mb_layer_bits_by_type[IPCM] = c.bits_pcm;
    MacroblockRecord *mb = start_mb(0);
    mb->mb_qp = 28;
    mb->scaled_qp[0] = 28;
    // Clears the samples left by the previous case, so that finding 128 below proves this run
    // wrote the winner into the picture.
    fill_recon(0);
    choose_mb_mode_rdo_high(mb);
    EXPECT_EQ(c.expect, mb->mb_type) << c.bits_i16 << " " << c.bits_i8 << " " << c.bits_pcm;
    EXPECT_EQ(c.expect == I8MB ? 1 : 0, mb->luma_transform_size_8x8_flag);
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(128, enc_cur_picture->luma_plane[j][i]);
    if (c.expect == I8MB) {
      // Every 8x8 block predicts DC from the missing neighbours: the mode element says "predicted".
      for (int b8 = 0; b8 < 4; ++b8)
        EXPECT_EQ(-1, mb->intra4x4_modes[4 * b8]);
      EXPECT_EQ(2, img->intra4x4_mode_map[0][0]);
      EXPECT_EQ(2, img->intra8x8_mode_map[3][3]);
    }
  }
}

TEST_F(DriverTest, IntraFourByFourEndsTheRunThroughTheMeasurement) {
  // The files are opened by relative name, so the test works in its own directory. The process id
  // keeps parallel runs apart.
  const fs::path dir = fs::temp_directory_path() / ("quelvo_handover_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  std::ofstream("coeff_input_block.txt") << "16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ";
  std::ofstream("coeff_input_edges.txt") << std::string(64 * 3, ' ');
  for (int t8 : {0, 1}) {
    input->Transform8x8Mode = t8;
    MacroblockRecord *mb = start_mb(0);
    // The exit happens in a child process, so the test itself survives and only the child's stdout
    // is redirected. Mode "w" truncates the file, so the second round can't read the first round's
    // text.
    EXPECT_EXIT(
        {
          std::freopen("console.txt", "w", stdout);
          choose_mb_mode_rdo_high(mb);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream f("console.txt");
    std::string line;
    std::getline(f, line);
    // rfind with position 0 returns 0 only when the line starts with the text.
    EXPECT_EQ(0u, line.rfind("Rate for block : ", 0)) << line;
  }
  // The working directory is left before it is deleted.
  fs::current_path(old);
  fs::remove_all(dir);
}

TEST_F(DriverTest, LowComplexityTiesGoToIntra8x8AndAgainstIntra16x16) {
  input->RDOptimization = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      imgY_org[y][x] = imgpel(100 + ((x * 5 + y * 3) & 31));
  // The intra 8x8 cost of this macroblock, measured on the same state.
  MacroblockRecord *mb = start_mb(0);
  mb->mb_qp = 28;
  mb->scaled_qp[0] = 28;
  double cost8 = 0;
  // The lambda and QP must match those the driver will use, otherwise cost8 would not be an exact
  // tie. The cases then bracket it by one on each side.
  choose_intra8x8_mb_modes(mb, 2.0, &cost8);
  const struct {
    double i16_cost;
    int expect;
  } cases[] = {{cost8, I8MB}, {cost8 - 1, I16MB}, {cost8 + 1, I8MB}};
  for (const auto &c : cases) {
    shim.i16_cost = c.i16_cost;
    mb = start_mb(0);
    fill_recon(0);
    choose_mb_mode_low(mb);
    EXPECT_EQ(c.expect, best_mode) << c.i16_cost << " against " << cost8;
    EXPECT_EQ(c.expect == I8MB ? 1 : 0, mb->luma_transform_size_8x8_flag);
    // When intra 8x8 wins, its modes must also stand in the 4x4 mode array.
    if (c.expect == I8MB) {
      for (int k = 0; k < 16; ++k)
        EXPECT_EQ(mb->intra8x8_modes[k], mb->intra4x4_modes[k]);
    }
  }
}

// The error-robust driver on a forced-intra macroblock of a P slice: with restricted references it
// judges twice, first by the encoder's own distortion, then by the decoders' (equal here, intra blocks
// being the encoder's own samples). The first pass's winner stays with its own mode, and the decoders'
// pictures take its samples, not those of the last trial (I_PCM, the source itself).
TEST_F(DriverTest, ErrorRobustSecondPassKeepsTheFirstPassWinner) {
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      imgY_org[y][x] = imgpel(100 + ((x * 5 + y * 3) & 7));
  // I8MB wins on rate alone: 50 bits against 5000 for two trials that reproduce the source
  // exactly.
  shim.mb_layer_bits_by_type[I16MB] = 5000;
  shim.mb_layer_bits_by_type[I8MB] = 50;
  shim.mb_layer_bits_by_type[IPCM] = 5000;
  img->slice_type = P_SLICE;
  // With line update on and row 0 due, macroblock 0 is coded intra although the slice is P.
  input->MbLineIntraUpdate = 1;
  img->intra_update_row = 0;
  img->intra_update_row_prev = -1;
  input->NumberOfDecoders = 2;
  simdec_alloc_buffers(2, 2, 32, 32, 2, 2, 0);
  get_mem2D(&restrict_ref_block_map, 4, 4);
  for (int passes : {1, 2}) {
    input->RDOptimization = 3;
    input->RestrictRefFrames = passes == 2 ? 1 : 0;
    MacroblockRecord *mb = start_mb(0);
    mb->mb_qp = 28;
    mb->scaled_qp[0] = 28;
    fill_recon(0);
    choose_mb_mode_rdo_loss(mb);
    EXPECT_EQ(I8MB, mb->mb_type) << passes << " passes";
    // The option must read 3 again after either number of passes, since the next macroblock
    // depends on it.
    EXPECT_EQ(3, input->RDOptimization);
    EXPECT_EQ(I8MB, sim_decoders->dec_mb_flags[0][0]);
    bool differs_from_source = false;
    for (int d = 0; d < 2; ++d)
      for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) {
          ASSERT_EQ(enc_cur_picture->luma_plane[j][i], sim_decoders->dec_mb_luma[d][j][i]) << passes << " passes";
          differs_from_source = differs_from_source || imgY_org[j][i] != enc_cur_picture->luma_plane[j][i];
        }
    // If the winner equalled the source, the comparison above could not tell its samples from
    // those of the I_PCM trial.
    EXPECT_TRUE(differs_from_source);
  }
  free_mem2D(restrict_ref_block_map);
  restrict_ref_block_map = nullptr;
  simdec_free_buffers();
}

TEST_F(DriverTest, EdgeMarksOutsideTheMapsCountAsUnmarked) {
  int cols[8][8], *map[8];
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 8; ++y)
      cols[x][y] = 1;
    map[x] = cols[x];
  }
  edge_map_width = 8;
  edge_map_height = 8;
  // Every mark is 1, so the count is the area inside the 8x8 map: size 4 at (6, 6) overlaps 2 x 2
  // = 4, and x0 = -2 leaves 2 x 4 = 8.
  const struct {
    int x0, y0, size, expect;
  } cases[] = {{0, 0, 4, 16}, {4, 4, 4, 16}, {6, 6, 4, 4}, {8, 0, 4, 0}, {-2, 0, 4, 8}, {0, 0, 16, 64}};
  for (const auto &c : cases)
    EXPECT_EQ(c.expect, count_edge_marks(map, c.x0, c.y0, c.size)) << c.x0 << "," << c.y0;
  edge_map_width = edge_map_height = 0;
}

TEST_F(DriverTest, RoundingOffsetsStayWithinRangeAndFixedRoundingUsesOneSet) {
  // Adaptive rounding has to be on before the fixture is built, so everything is released and
  // rebuilt in the order SetUp uses.
  free_rd_work_buffers();
  cs_mode_trial = init_coding_state();
  release();
  input->AdaptiveRounding = 1;
  build(2, 2, 1, 8);
  free_coding_state(cs_mode_trial);
  input->AdaptiveRounding = 1;
  alloc_rd_work_buffers();
  MacroblockRecord *mb = start_mb(0);
  mb->mb_qp = 30;
  for (int fixed : {0, 1}) {
    input->AdaptRoundingFixed = fixed;
    // Fixed rounding keeps its offsets in set 0; otherwise the set is the macroblock's QP, 30.
    const int set = fixed ? 0 : 30;
    int16_t *list = offset_lists_4x4(set, 0); // intra 4x4 list of I slices
    for (int k = 0; k < 16; ++k)
      list[k] = int16_t(k == 0 ? 1020 : (k == 1 ? 3 : 500));
    // Each of the sixteen 4x4 blocks contributes +1 at position 0, -1 at position 1 and 0
    // elsewhere, giving totals of +16, -16 and 0.
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c)
        arnd_intra4x4[r][c] = (r & 3) * 4 + (c & 3) == 0 ? 1 : ((r & 3) * 4 + (c & 3) == 1 ? -1 : 0);
    update_rounding_offsets_for_mode(mb, I16MB, 0);
    EXPECT_EQ(1024, list[0]); // 1020 + 16 clipped to 1024
    EXPECT_EQ(0, list[1]);    // 3 - 16 clipped to 0
    EXPECT_EQ(500, list[2]);
  }
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// Three by three macroblocks give number 4 neighbours on all sides.
class BorderVetoTest : public DecisionFixture {
protected:
  void SetUp() override { build(3, 3, 1, 8); }
};

TEST_F(BorderVetoTest, IntraModesAreVetoedWhenTheRateTermIsSmallAgainstTheBorderDifference) {
  fill_source(50);
  fill_recon(48); // every border sample differs by 2: 32 samples, d = 64
  // The expected limit is six times the difference: 6 x 64 = 384 still vetoes and 385 does not.
  // Macroblocks 8 and 0 lie on the picture's rim and count no difference, so only a rate term of 0
  // vetoes there.
  const struct {
    int mb;
    double rate_term;
    short expect;
  } cases[] = {{4, 384, 1}, {4, 385, 0}, {4, 0, 1}, {8, 1, 0}, {8, 0, 1}, {0, 0.5, 0}};
  for (const auto &c : cases) {
    MacroblockRecord *mb = start_mb(c.mb);
    // Column 0 has no left neighbour and row 0 none above.
    mb->mb_left = c.mb % 3 ? &img->mb_data[c.mb - 1] : nullptr;
    mb->mb_up = c.mb >= 3 ? &img->mb_data[c.mb - 3] : nullptr;
    short veto = 0;
    decide_intra_skip_by_borders(mb, &veto, c.rate_term);
    EXPECT_EQ(c.expect, veto) << "macroblock " << c.mb << " rate term " << c.rate_term;
  }
}

} // namespace
} // namespace quelvo
