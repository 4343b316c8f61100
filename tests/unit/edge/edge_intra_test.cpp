// Edge threshold, edge maps and the intra 16x16 predictor.
#include "edge/edge_intra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../macroblock/mb_fixture.h"
#include "../macroblock/neighbour_stub.h"
#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"
#include "control/global_records.h"
#include "edge/rate_measure.h"
#include "picture/slice.h"
#include "picture/source_input.h"

namespace quelvo {
namespace {

// Owns the four maps as vectors of columns, indexed [x][y], and publishes them through the global
// pointers. The globals point into this object, so it must outlive each call that uses the maps,
// and only one may be live at a time.
struct Maps {
  int w, h;
  std::vector<std::vector<int>> cols[4];
  std::vector<int *> ptrs[4];
  Maps(int w_, int h_) : w(w_), h(h_) {
    // Columns and rows per map: two with one entry per sample, then one entry per 4x4 and per
    // 16x16 block. The division drops partial blocks, so a width of 40 gives 40 / 16 = 2
    // macroblock columns.
    const int dims[4][2] = {{w, h}, {w, h}, {w / 4, h / 4}, {w / 16, h / 16}};
    for (int m = 0; m < 4; ++m) {
      // The nonzero fill lets the threshold test see that the maps really are cleared.
      cols[m].assign(size_t(dims[m][0]), std::vector<int>(size_t(dims[m][1]), 7));
      for (auto &c : cols[m])
        ptrs[m].push_back(c.data());
    }
    edge_map_4x4 = ptrs[0].data();
    edge_map_16x16 = ptrs[1].data();
    edge_bitrate_4x4 = ptrs[2].data();
    edge_bitrate_16x16 = ptrs[3].data();
    edge_map_width = w;
    edge_map_height = h;
  }
  // The globals are reset before the vectors are freed, so no later test finds a dangling map.
  ~Maps() {
    edge_map_4x4 = edge_map_16x16 = edge_bitrate_4x4 = edge_bitrate_16x16 = nullptr;
    edge_map_width = edge_map_height = 0;
  }
};

TEST(EdgeThreshold, SmallPicturesAndTheOverwrittenDiagonal) {
  struct Case {
    int w, h;
    std::vector<int> samples; // row by row
    int expect;
  };
  // In the last case 19 agrees with m + 3 * sigma = 7.5 + 3 * 3.958 = 19.37, cut to an integer.
  // With sigma = 0 the case before it yields m itself.
  const Case cases[] = {
      {4, 4, std::vector<int>(16, 90), 0}, // flat: no difference at all
      {2, 1, {0, 5}, 0},                   // a single nonzero difference
      {2, 2, {10, 0, 0, 0}, 10},           // three equal differences: m = 10, sigma = 0
      // The anti-diagonal of row 1 replaces the diagonal of row 0: m = 7.5, Q = 47, sigma = sqrt(47 / 3).
      {2, 2, {10, 0, 3, 0}, 19},
  };
  for (const Case &k : cases) {
    test::MbFixture f;
    Maps maps(k.w, k.h);
    for (int y = 0; y < k.h; ++y)
      for (int x = 0; x < k.w; ++x)
        f.src(0)[y][x] = imgpel(k.samples[size_t(y * k.w + x)]);
    // The call takes no arguments; the size of the case reaches it through the globals that Maps
    // sets.
    EXPECT_EQ(compute_edge_threshold(), k.expect) << k.w << "x" << k.h;
    for (int m = 0; m < 4; ++m)
      for (const auto &c : maps.cols[m])
        for (int v : c)
          EXPECT_EQ(v, 0);
  }
}

TEST(EdgeMap, MissingNeighboursMarkTheirEntriesAndComparisonsAreStrict) {
  // Sample G[r][c] sits at e[2r][2c], and the odd positions between samples hold the comparisons.
  // Row 0 and column 0 of g are the neighbouring samples, which leaves 16x16 for the macroblock
  // itself.
  int g[17][17], e[34][34];
  for (int r = 0; r < 17; ++r)
    for (int c = 0; c < 17; ++c)
      g[r][c] = 100;
  g[5][5] = 110; // differences of exactly 10 around it
  edge_threshold = 10;
  edge_intra_build_edge_map(g, e, 1, 1, 1);
  int marked = 0;
  for (auto &row : e)
    for (int v : row)
      marked += v;
  // e has no initial values, so this sum also depends on the builder writing all 34 x 34 entries.
  EXPECT_EQ(marked, 0);
  edge_threshold = 9;
  edge_intra_build_edge_map(g, e, 1, 1, 1);
  EXPECT_EQ(e[11][10], 1); // G[5][5] - G[6][5]
  EXPECT_EQ(e[10][11], 1); // G[5][5] - G[5][6]
  EXPECT_EQ(e[11][11], 1); // G[5][5] - G[6][6]
  // No difference in g exceeds 10, so marks found from here on come from the missing neighbours
  // alone.
  edge_threshold = 1000;
  edge_intra_build_edge_map(g, e, 0, 0, 0);
  EXPECT_EQ(e[1][0] + e[0][1] + e[1][1], 3);
  for (int c = 1; c <= 16; ++c)
    EXPECT_EQ(e[1][2 * c], 1);
  for (int r = 1; r <= 16; ++r)
    EXPECT_EQ(e[2 * r][1], 1);
  // Entries that must stay clear: one beyond the last sample at e[32][32], one on a sample, and
  // one between G[2][3] and G[3][3], both inside the macroblock.
  EXPECT_EQ(e[33][33] + e[2][2] + e[5][6], 0);
}

struct PredFixture {
  test::MbFixture f;
  int pos[9][2];
  int *pos_rows[9];
  PredFixture(int mb_x, int mb_y, int depth) {
    f.set_bit_depth(depth);
    for (int a = 0; a < 9; ++a) {
      pos[a][0] = a % 3;
      pos[a][1] = a / 3;
      pos_rows[a] = pos[a];
    }
    mb_pos_table = pos_rows;
    test::g_mb_x = mb_x;
    test::g_mb_y = mb_y;
    neighbour_position_routine = test::grid_neighbours;
    f.mb.mb_addr_self = mb_y * 3 + mb_x;
    img->dc_pred_value_cur = 1 << (depth - 1);
    // The product term keeps the picture from being a pure plane, and the modulo keeps samples
    // within the bit depth: x = y = 47 gives 235 + 141 + 9 = 385, stored as 129 at 8 bits.
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x)
        f.pic(0)[y][x] = imgpel((x * 5 + y * 3 + (x * y) % 11) % (1 << depth));
    // 9999 lies above the 10-bit maximum of 1023, so a mode that was not predicted can be told
    // from one that was.
    for (int m = 0; m < 4; ++m)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          img->pred16x16_by_mode[0][m][y][x] = 9999;
    // A CABAC slice with one data partition, for the rate of the edge maps.
    input->SymbolMode = 1;
    input->PartitionMode = 0;
    motion = create_contexts_MotionInfo();
    texture = create_contexts_TextureInfo();
    init_motion_contexts(motion, I_SLICE, 0, 28);
    init_texture_contexts(texture, I_SLICE, 0, 28);
    // The edge contexts are allocated once and stay allocated across fixtures; initialising them
    // again below removes the adaptation left by an earlier test.
    if (edge_intra_contexts == nullptr)
      edge_intra_contexts = create_contexts_TextureInfo();
    init_texture_contexts(edge_intra_contexts, I_SLICE, 0, 28);
    buffer.assign(1 << 14, 0);
    init_bitstream(&stream, buffer.data(), int(buffer.size()));
    part.bitstream = &stream;
    cabac_encoder_begin(&part.encoder_state, buffer.data(), &stream);
    slice.max_part_nr = 1;
    slice.partArr = &part;
    slice.motion_contexts = motion;
    slice.texture_contexts = texture;
    img->currentSlice = &slice;
  }
  ~PredFixture() {
    img->currentSlice = nullptr;
    free_contexts_MotionInfo(motion);
    free_contexts_TextureInfo(texture);
    neighbour_position_routine = nullptr;
    mb_pos_table = nullptr;
  }
  std::vector<uint8_t> buffer;
  BitstreamRecord stream{};
  DataPartitionRecord part{};
  SliceRecord slice{};
  MotionInfoContextSet *motion = nullptr;
  TextureInfoContextSet *texture = nullptr;
};

// The standard's intra 16x16 plane prediction (8.3.3.4).
int std_plane(imgpel **p, int x0, int y0, int x, int y, int max) {
  // Offsets are relative to the macroblock's top-left sample. At i = 7 the term 6 - i is -1, so
  // both sums also read the corner sample.
  auto s = [&](int dx, int dy) { return int(p[y0 + dy][x0 + dx]); };
  int h = 0, v = 0;
  for (int i = 0; i <= 7; ++i) {
    h += (i + 1) * (s(8 + i, -1) - s(6 - i, -1));
    v += (i + 1) * (s(-1, 8 + i) - s(-1, 6 - i));
  }
  const int a = 16 * (s(-1, 15) + s(15, -1)), b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
  const int r = (a + b * (x - 7) + c * (y - 7) + 16) >> 5;
  return r < 0 ? 0 : (r > max ? max : r);
}

TEST(EdgeIntraPredict, StandardPredictionsAtPictureEdges) {
  struct Case {
    int mb_x, mb_y, depth;
    bool vertical, horizontal, plane;
  };
  const Case cases[] = {{1, 1, 8, true, true, true},
                        {0, 0, 8, false, false, false},
                        {1, 0, 8, false, true, false},
                        {0, 1, 8, true, false, false},
                        {2, 2, 10, true, true, true}};
  for (const Case &k : cases) {
    PredFixture pf(k.mb_x, k.mb_y, k.depth);
    Maps maps(48, 48);
    // Clears the fill value of 7, which would otherwise count as edge marks and could lead away
    // from the standard predictions.
    for (auto &c : maps.cols[1])
      std::fill(c.begin(), c.end(), 0);
    edge_intra_predict_16x16(&pf.f.mb, 0);
    EXPECT_EQ(mb_edge_pixel_count, 0);
    imgpel **p = pf.f.pic(0);
    const int x0 = 16 * k.mb_x, y0 = 16 * k.mb_y, max = (1 << k.depth) - 1;
    int su = 0, sl = 0;
    for (int i = 0; i < 16; ++i) {
      su += k.vertical ? p[y0 - 1][x0 + i] : 0;
      sl += k.horizontal ? p[y0 + i][x0 - 1] : 0;
    }
    // Rounded mean of 32 or 16 neighbours, or mid-range without any. With all neighbours at 100,
    // (3200 + 16) >> 5 and (1600 + 8) >> 4 both give 100.
    const int dc = k.vertical && k.horizontal ? (su + sl + 16) >> 5
                   : k.vertical               ? (su + 8) >> 4
                   : k.horizontal             ? (sl + 8) >> 4
                                              : 1 << (k.depth - 1);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(img->pred16x16_by_mode[0][2][y][x], dc);
        EXPECT_EQ(img->pred16x16_by_mode[0][0][y][x], k.vertical ? p[y0 - 1][x0 + x] : 9999);
        EXPECT_EQ(img->pred16x16_by_mode[0][1][y][x], k.horizontal ? p[y0 + y][x0 - 1] : 9999);
        EXPECT_EQ(img->pred16x16_by_mode[0][3][y][x], k.plane ? std_plane(p, x0, y0, x, y, max) : 9999);
      }
  }
}

TEST(EdgeIntraPredict, EdgeGuidedBranchOnlyForFullyMarkedMacroblocksInsideTheMap) {
  struct Case {
    int map_w, map_h; // the edge maps may be smaller than the coded picture
    bool expect_guided;
  };
  // Macroblock (2, 2) covers samples 32 to 47 each way. A map 40 wide holds only 8 * 16 = 128 of
  // them and one 44 high 16 * 12 = 192, so neither reaches the 256 marks needed.
  const Case cases[] = {{48, 48, true}, {40, 48, false}, {48, 44, false}};
  for (const Case &k : cases) {
    PredFixture pf(2, 2, 8);
    Maps maps(k.map_w, k.map_h);
    for (int x = 0; x < k.map_w; ++x)
      for (int y = 0; y < k.map_h; ++y)
        maps.cols[1][size_t(x)][size_t(y)] = 1 + (x + y) % 32;
    edge_threshold = 5;
    edge_intra_predict_16x16(&pf.f.mb, 0);
    imgpel **p = pf.f.pic(0);
    if (k.expect_guided) {
      EXPECT_EQ(mb_edge_pixel_count, 256);
      // Min of the CABAC rates of the edge map and of its transpose, plus one.
      int grid[17][17], e_map[34][34], t_map[34][34];
      edge_intra_build_sample_grid(grid, 2, 2, 1, 1, 1);
      edge_intra_build_edge_map(grid, e_map, 1, 1, 1);
      int *e_rows[34], *t_rows[34];
      for (int i = 0; i < 34; ++i) {
        for (int j = 0; j < 34; ++j)
          t_map[j][i] = e_map[i][j];
        e_rows[i] = e_map[i];
        t_rows[i] = t_map[i];
      }
      // The rate codes the leading 31 x 31 entries column by column, so the transpose gives the
      // row-by-row rate. Each call adapts the shared edge contexts, so swapping the two can change
      // both results.
      const int r_e = edge_intra_map_rate(&pf.f.mb, e_rows, 31, 2);
      const int r_t = edge_intra_map_rate(&pf.f.mb, t_rows, 31, 2);
      EXPECT_GT(r_e, 0);
      EXPECT_EQ(maps.cols[3][2][2], std::min(r_e, r_t) + 1);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          // Recomputes the mark stored at this sample. Marks 1 to 15 pick the left column
          // downwards, 16 the corner and 17 to 32 the row above: x = y = 0 gives 1 and p[32][31],
          // x = 15, y = 0 gives 16 and the corner, x = y = 15 gives 31 and p[31][46].
          const int v = 1 + (32 + x + 32 + y) % 32;
          const int expect = v <= 15 ? p[32 + v - 1][31] : v == 16 ? p[31][31] : p[31][32 + v - 17];
          ASSERT_EQ(img->pred16x16_by_mode[0][3][y][x], expect) << v;
        }
    } else {
      // A partly covered macroblock falls back to the standard plane prediction, checked here on
      // its first sample.
      EXPECT_LT(mb_edge_pixel_count, 256);
      EXPECT_EQ(img->pred16x16_by_mode[0][3][0][0], std_plane(p, 32, 32, 0, 0, 255));
    }
  }
}

} // namespace
} // namespace quelvo
