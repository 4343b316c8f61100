// Block and edge rate measurement: the input rule, the edge-map rate against an independent coding of
// the same bins, the block rate's scan and pairs, the output files and every refused input.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "../decision/decision_fixture.h"
#include "decision/mode_decision.h"
#include "edge/rate_measure.h"
#include "macroblock/macroblock.h"

namespace quelvo {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(RateInputRule, ReadsValuesUntilOneCannotBeRead) {
  const struct {
    const char *text;
    int count;
    int expect_read;
    std::vector<int> values;
  } cases[] = {
      {"16, 1, -2,3 ,4", 5, 4, {16, 1, -2, 3, 0}}, // the comma must follow the value at once
      {"  +7,\n\t8, ", 3, 2, {7, 8, 0}},
      {"5;6", 2, 1, {5, 0}},
      {"1, x, 3", 3, 1, {1, 0, 0}},
      {"1,,2", 2, 1, {1, 0}},
      {"", 2, 0, {0, 0}},
      {"-", 1, 0, {0}},
      {"2147483647, -2147483648", 2, 2, {2147483647, -2147483647 - 1}},
      {"99999999999", 1, -1, {0}},
      {"2147483648", 1, -1, {0}},
  };
  for (const auto &c : cases) {
    std::FILE *f = std::tmpfile();
    std::fputs(c.text, f);
    std::rewind(f);
    std::vector<int> v(size_t(c.count), 99);
    EXPECT_EQ(c.expect_read, read_rule_values(f, v.data(), c.count)) << c.text;
    if (c.expect_read >= 0) {
      EXPECT_EQ(c.values, v) << c.text;
    }
    std::fclose(f);
  }
}

// Residual writer recorder: notes each (level, run) pair with its element kind and block type and
// reports 1 + |level| + run bits for it.
void record_residual_pair(SyntaxElementRecord *se, DataPartitionRecord *) {
  shim.residual_levels.push_back(se->first_value);
  shim.residual_runs.push_back(se->second_value);
  shim.residual_kinds.push_back(se->element_kind);
  shim.residual_types.push_back(se->context_index);
  se->bit_length = 1 + std::abs(se->first_value) + (se->first_value != 0 ? se->second_value : 0);
}

class RateMeasureTest : public DecisionFixture {
protected:
  void SetUp() override {
    DecisionFixture::SetUp();
    saved_residual_writer_ = cabac_residual_writer;
    cabac_residual_writer = record_residual_pair;
    dir_ = fs::temp_directory_path() / ("quelvo_rate_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    cabac_residual_writer = saved_residual_writer_;
    fs::current_path(old_);
    fs::remove_all(dir_);
    DecisionFixture::TearDown();
  }
  void (*saved_residual_writer_)(SyntaxElementRecord *, DataPartitionRecord *) = nullptr;
  void write(const char *name, const std::string &text) { std::ofstream(name) << text; }
  static std::string block_file(const std::vector<int> &levels) {
    std::string s = std::to_string(levels.size()) + ", ";
    for (int v : levels)
      s += std::to_string(v) + ", ";
    return s;
  }
  static std::string edge_file(const std::vector<int> &values) {
    std::string s;
    for (int v : values)
      s += std::to_string(v) + ", ";
    return s;
  }

  // A copy of the slice's coder writing into a copy of its buffer.
  struct CoderCopy {
    CabacEncoderState enc;
    BitstreamRecord bs;
    std::vector<uint8_t> scratch;
    explicit CoderCopy(const RateMeasureTest &t)
        : enc(t.part_.encoder_state), bs(t.stream_), scratch(t.buffer_) {
      enc.out_buffer = scratch.data();
      enc.out_bitstream = &bs;
      bs.streamBuffer = scratch.data();
    }
  };
  // Bits of coding map entries in the given order on copies of the edge contexts, from a copy of the
  // slice's coder; the contexts are advanced as the measurement advances them.
  int independent_rate(const std::vector<int> &entries, ContextVariable ctx[2]) {
    CoderCopy copy(*this);
    CabacEncoderState &enc = copy.enc;
    const int start = cabac_bits_so_far(&enc);
    for (int e : entries) {
      const int v = e - 1;
      if (v == -1) {
        cabac_put_bin(&enc, 1, &ctx[0]);
      } else {
        cabac_put_bin(&enc, 0, &ctx[0]);
        for (int b = 0; b < 3; ++b)
          cabac_put_bin(&enc, (v >> b) & 1, &ctx[1]);
      }
    }
    return cabac_bits_so_far(&enc) - start;
  }
  // The smaller of the column-by-column and row-by-row rates of the (n-1) x (n-1) part of the map.
  int expected_edge_rate(const std::vector<int> &values, int n) {
    std::vector<int> by_columns, by_rows;
    for (int c = 0; c < n - 1; ++c)
      for (int r = 0; r < n - 1; ++r)
        by_columns.push_back(values[size_t(r * n + c)]);
    for (int r = 0; r < n - 1; ++r)
      for (int c = 0; c < n - 1; ++c)
        by_rows.push_back(values[size_t(r * n + c)]);
    ContextVariable ctx[2] = {edge_intra_contexts->intra_pred_contexts[0],
                              edge_intra_contexts->intra_pred_contexts[1]};
    const int m = independent_rate(by_columns, ctx);
    const int t = independent_rate(by_rows, ctx);
    return m < t ? m : t;
  }
  // Block rate with the residual-writer shim's rule (1 + |level| + run per pair) over the zig-zag scan.
  static int expected_block_rate(const std::vector<int> &levels) {
    static const int kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    int block[16] = {};
    for (size_t i = 0; i < levels.size(); ++i)
      block[i] = levels[i];
    int bits = 0, run = 0;
    for (size_t j = 0; j < levels.size(); ++j) {
      const int v = block[kZigzag[j]];
      if (v == 0) {
        ++run;
        continue;
      }
      bits += 1 + std::abs(v) + run;
      run = 0;
    }
    return bits + 1;
  }

  fs::path dir_, old_;
};

TEST_F(RateMeasureTest, EdgeMapRateRestoresTheCoderAndKeepsTheEdgeAdaptation) {
  std::vector<int> rows(64, 0);
  for (int c = 0; c < 8; ++c)
    rows[size_t(c)] = 1;
  int m_rows[8][8], *map[8];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c)
      m_rows[r][c] = rows[size_t(r * 8 + c)];
    map[r] = m_rows[r];
  }
  std::vector<int> by_columns;
  for (int c = 0; c < 7; ++c)
    for (int r = 0; r < 7; ++r)
      by_columns.push_back(m_rows[r][c]);
  ContextVariable ctx[2] = {edge_intra_contexts->intra_pred_contexts[0],
                            edge_intra_contexts->intra_pred_contexts[1]};
  const int expect = independent_rate(by_columns, ctx);
  MacroblockRecord *mb = start_mb(0);
  const BitstreamRecord before = stream_;
  const CabacEncoderState enc_before = part_.encoder_state;
  EXPECT_EQ(expect, edge_intra_map_rate(mb, map, 7, 0));
  EXPECT_EQ(0, std::memcmp(&before, &stream_, sizeof before));
  EXPECT_EQ(0, std::memcmp(&enc_before, &part_.encoder_state, sizeof enc_before));
  EXPECT_EQ(ctx[0].pStateIdx, edge_intra_contexts->intra_pred_contexts[0].pStateIdx);
  EXPECT_EQ(ctx[1].pStateIdx, edge_intra_contexts->intra_pred_contexts[1].pStateIdx);
  EXPECT_EQ(1, mb->intra_coded);
}

// Entries other than 0 and 1 are coded by the low three bits of entry - 1, for every int entry: the extremes
// of the int range cost what the entries with the same low bits cost.
TEST_F(RateMeasureTest, EdgeEntriesAtTheIntExtremesAreCodedByTheirLowBits) {
  const int extreme[4] = {INT_MIN, INT_MAX, -7, 9}, same_bits[4] = {8, 7, 1, 1};
  int m_rows[8][8], *map[8];
  std::vector<int> by_columns;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c)
      m_rows[r][c] = extreme[(r + c) % 4];
    map[r] = m_rows[r];
  }
  for (int c = 0; c < 7; ++c)
    for (int r = 0; r < 7; ++r)
      by_columns.push_back(same_bits[(r + c) % 4]);
  ContextVariable ctx[2] = {edge_intra_contexts->intra_pred_contexts[0],
                            edge_intra_contexts->intra_pred_contexts[1]};
  const int expect = independent_rate(by_columns, ctx);
  EXPECT_EQ(expect, edge_intra_map_rate(start_mb(0), map, 7, 0));
  EXPECT_EQ(ctx[1].pStateIdx, edge_intra_contexts->intra_pred_contexts[1].pStateIdx);
}

TEST_F(RateMeasureTest, BlockRateScansAndPairsTheLevels) {
  const struct {
    std::vector<int> levels;
    int pairs;
  } cases[] = {
      {std::vector<int>(16, 0), 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 17},
      {{0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3}, 3},
      {{0, 5, 0, -1}, 2}, // N = 4 scans four zig-zag positions: raster entry 3 is scan position 6
  };
  for (const auto &c : cases) {
    MacroblockRecord *mb = start_mb(0);
    mb->bit_counts[4] = 0;
    shim.residual_levels.clear();
    shim.residual_runs.clear();
    shim.residual_kinds.clear();
    shim.residual_types.clear();
    const int bits = edge_intra_block_rate(mb, 0, c.levels.data(), int(c.levels.size()), 4, 8);
    EXPECT_EQ(expected_block_rate(c.levels), bits);
    EXPECT_EQ(bits, mb->bit_counts[4]);
    ASSERT_EQ(size_t(c.pairs), shim.residual_levels.size());
    EXPECT_EQ(0, shim.residual_levels.back());
    for (size_t i = 0; i < shim.residual_kinds.size(); ++i) {
      EXPECT_EQ(i == 0 ? 7 : 9, shim.residual_kinds[i]);
      EXPECT_EQ(5, shim.residual_types[i]);
    }
    EXPECT_EQ(1, img->subblock_x);
    EXPECT_EQ(2, img->subblock_y);
  }
}

// The block rate through the real CABAC residual writer, against the bins of the same 4x4 luma block
// coded here on copies of the coder and the contexts: coded_block_flag on the context the standard's
// neighbour rule gives (an unavailable neighbour of an intra macroblock counts as coded), the significance
// map, the levels (first bin, the later bins up to 14, the 0th-order Exp-Golomb suffix) and the signs.
TEST_F(RateMeasureTest, BlockRateThroughTheCabacWriterEqualsAnIndependentCoding) {
  cabac_residual_writer = saved_residual_writer_;
  static const int kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  const struct {
    int mb, bx, by; // macroblock address and the block's luma offset in it
    std::vector<int> levels;
    int cbf_inc; // condTermFlagA + 2 x condTermFlagB
  } cases[] = {
      {0, 0, 0, {3, -1, 0, 1, 0, 0, 2}, 3}, // both neighbours outside the picture
      {0, 4, 0, {1, 1, -1, 1}, 2},          // A inside, not coded; B outside
      {0, 0, 4, {-20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
      {0, 4, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0},
      {0, 0, 0, std::vector<int>(16, 0), 3},      // only the flag
      {1, 0, 8, {2, 2, 2, 2, 1, 1, 1, 40, 1}, 0}, // A in macroblock 0, not coded
  };
  for (const auto &c : cases) {
    MacroblockRecord *mb = start_mb(c.mb);
    for (auto &flags : mb->coded_block_flags)
      flags = 0;
    img->mb_data[0].coded_block_flags[0] = 0;
    TextureInfoContextSet ctx = *img->currentSlice->texture_contexts;
    CoderCopy copy(*this);
    CabacEncoderState &enc = copy.enc;
    const int start = cabac_bits_so_far(&enc);

    const int bits = edge_intra_block_rate(mb, 0, c.levels.data(), int(c.levels.size()), c.bx, c.by);

    // Luma 4x4 rows of the context sets: coded_block_flag 4, significance and last 5, levels 4.
    std::vector<int> scan; // levels in scan order
    for (size_t j = 0; j < c.levels.size(); ++j)
      scan.push_back(kZigzag[j] < int(c.levels.size()) ? c.levels[size_t(kZigzag[j])] : 0);
    int count = 0;
    for (int v : scan)
      count += v != 0;
    cabac_put_bin(&enc, count > 0, &ctx.coded_block_flag_contexts[4][c.cbf_inc]);
    for (size_t i = 0, left = size_t(count); i < 15 && left > 0; ++i) {
      const int v = i < scan.size() ? scan[i] : 0;
      cabac_put_bin(&enc, v != 0, &ctx.significance_contexts[0][5][i]);
      if (v != 0)
        cabac_put_bin(&enc, --left == 0, &ctx.last_contexts[0][5][i]);
    }
    int eq1 = 0, gt1 = 0;
    for (size_t i = scan.size(); i-- > 0;) {
      const int v = scan[i], u = std::abs(v) - 1;
      if (v == 0)
        continue;
      cabac_put_bin(&enc, u > 0, &ctx.level_first_contexts[4][gt1 ? 0 : std::min(4, 1 + eq1)]);
      if (u > 0) {
        for (int k = 1; k < std::min(u, 14); ++k)
          cabac_put_bin(&enc, 1, &ctx.level_later_contexts[4][std::min(4, gt1)]);
        if (u < 14)
          cabac_put_bin(&enc, 0, &ctx.level_later_contexts[4][std::min(4, gt1)]);
        else {
          int suffix = u - 14, k = 0;
          for (; suffix >= (1 << k); suffix -= 1 << k, ++k)
            cabac_put_bypass_bin(&enc, 1);
          cabac_put_bypass_bin(&enc, 0);
          while (k-- > 0)
            cabac_put_bypass_bin(&enc, (suffix >> k) & 1);
        }
        ++gt1;
      } else {
        ++eq1;
      }
      cabac_put_bypass_bin(&enc, v < 0);
    }
    EXPECT_EQ(cabac_bits_so_far(&enc) - start, bits)
        << "macroblock " << c.mb << " block " << c.bx << "," << c.by;
    EXPECT_EQ((mb->coded_block_flags[0] >> (1 + 4 * (c.by / 4) + c.bx / 4)) & 1, uint64_t(count > 0));
  }
}

TEST_F(RateMeasureTest, MeasurementWritesBothRatesAndEndsWithStatusZero) {
  const struct {
    std::string block;
    std::vector<int> levels; // as the measurement reads them
    std::vector<int> edges;
    int n;
  } cases[] = {
      {block_file(std::vector<int>(16, 0)), std::vector<int>(16, 0), std::vector<int>(64, 0), 8},
      {block_file({3, -1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {3, -1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       [] {
         std::vector<int> v(64, 0);
         for (int c = 0; c < 8; ++c)
           v[size_t(c)] = 1;
         return v;
       }(),
       8},
      {"16, 1, 2, x, 5", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<int>(64, 1), 8},
      {"4, 1, 1, 1, 1", {1, 1, 1, 1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 4},
  };
  for (const auto &c : cases) {
    write("coeff_input_block.txt", c.block);
    write("coeff_input_edges.txt", edge_file(c.edges));
    fs::remove("rate_output_edges.txt");
    fs::remove("rate_output_block.txt");
    MacroblockRecord *mb = start_mb(0);
    const int edge_rate = expected_edge_rate(c.edges, c.n);
    const int block_rate = expected_block_rate(c.levels);
    EXPECT_EXIT(
        {
          std::freopen("console.txt", "w", stdout);
          edge_intra_rate_dump(mb, 0, 16, 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(std::to_string(edge_rate), slurp("rate_output_edges.txt")) << c.block;
    EXPECT_EQ(std::to_string(block_rate), slurp("rate_output_block.txt")) << c.block;
    EXPECT_EQ("Rate for block : " + std::to_string(block_rate), slurp("console.txt"));
  }
}

TEST_F(RateMeasureTest, RefusedInputsEndWithCode500NamingTheFile) {
  const std::string good_edges = edge_file(std::vector<int>(64, 0));
  const struct {
    const char *block; // nullptr: no file
    const char *edges; // nullptr: no file
    bool blocked_output;
    const char *message;
  } cases[] = {
      {nullptr, good_edges.c_str(), false, "coeff_input_block.txt"},
      {"0, ", good_edges.c_str(), false, "coeff_input_block.txt"},
      {"17, 1", good_edges.c_str(), false, "coeff_input_block.txt"},
      {"x", good_edges.c_str(), false, "coeff_input_block.txt"},
      {"-3, 1", good_edges.c_str(), false, "coeff_input_block.txt"},
      {"2, 1, 32768", good_edges.c_str(), false, "coeff_input_block.txt"},
      {"2, -32769, 0", good_edges.c_str(), false, "coeff_input_block.txt"},
      {"2, 1, 0", nullptr, false, "coeff_input_edges.txt"},
      {"2, 1, 0", "1, 99999999999", false, "coeff_input_edges.txt"},
      {"2, 1, 0", good_edges.c_str(), true, "rate_output_edges.txt"},
  };
  for (const auto &c : cases) {
    fs::remove("coeff_input_block.txt");
    fs::remove("coeff_input_edges.txt");
    fs::remove_all("rate_output_edges.txt");
    if (c.block)
      write("coeff_input_block.txt", c.block);
    if (c.edges)
      write("coeff_input_edges.txt", c.edges);
    if (c.blocked_output)
      fs::create_directory("rate_output_edges.txt");
    MacroblockRecord *mb = start_mb(0);
    EXPECT_EXIT(edge_intra_rate_dump(mb, 0, 0, 0), ::testing::ExitedWithCode(500 & 255), c.message)
        << (c.block ? c.block : "(no block file)");
  }
}

TEST_F(RateMeasureTest, ExtremeLevelsOfTheBitDepthAreAccepted) {
  write("coeff_input_block.txt", "2, -32768, 32767");
  write("coeff_input_edges.txt", edge_file(std::vector<int>(4, 0)));
  MacroblockRecord *mb = start_mb(0);
  EXPECT_EXIT(
      {
        std::freopen("console.txt", "w", stdout);
        edge_intra_rate_dump(mb, 0, 0, 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RateMeasureTest, CavlcHandOverEndsWithCode500NamingSymbolMode) {
  release();
  build(2, 2, 0, 8);
  write("coeff_input_block.txt", block_file(std::vector<int>(16, 0)));
  write("coeff_input_edges.txt", edge_file(std::vector<int>(64, 0)));
  MacroblockRecord *mb = start_mb(0);
  EXPECT_EXIT(edge_intra_rate_dump(mb, 0, 0, 0), ::testing::ExitedWithCode(500 & 255), "SymbolMode");
}

TEST_F(RateMeasureTest, EndOfRunWritesTheTotals) {
  new_intra_rate_total = 0;
  testing::internal::CaptureStdout();
  write_edge_intra_totals();
  EXPECT_EQ("Number of new intra 4x4 block: 0\nNumber of new intra 16x16 block: 0\nTotal edge rate: 0\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ("0", slurp("edge_output_tamsel.txt"));
}

} // namespace
} // namespace quelvo
