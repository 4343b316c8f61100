// Block and edge rate measurement with the CABAC engine.
#include "edge/rate_measure.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"
#include "cabac/cabac_writers.h"
#include "configfile.h"
#include "control/errors.h"
#include "decision/mode_decision.h"
#include "decision/rd_cost.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "macroblock/quant_tables.h"
#include "picture/slice.h"

namespace quelvo {

namespace {

// This limit sizes the level and pair arrays and is also the largest count the block file may
// state.
constexpr int kMaxLevels = 16;
constexpr int kMaxMapSide = 8; // trunc(2 * sqrt(16))

const char *const kBlockInput = "coeff_input_block.txt";
const char *const kEdgeInput = "coeff_input_edges.txt";

[[noreturn]] void measurement_error(const char *what, const char *file) {
  std::snprintf(message_buf, sizeof message_buf, "Rate measurement: %s \"%s\"", what, file);
  exit_with_error(message_buf, 500);
}

// Any nonzero PartitionMode selects row 1 of the map, so the same element kind can land in another
// partition.
DataPartitionRecord *partition_of(int kind) {
  return &img->currentSlice->partArr[partition_map_by_mode[input->PartitionMode ? 1 : 0][kind]];
}

// The snapshot of the map rate, made once for the run.
CodingState *map_rate_snapshot() {
  static CodingState *cs = nullptr;
  // The null test comes first so that the first call does not read fields through a null pointer.
  // Later calls reuse the snapshot until the entropy mode or the partition count (3 or 1) no
  // longer matches the input.
  if (cs == nullptr || cs->entropy_mode != input->SymbolMode ||
      cs->partition_count != (input->PartitionMode != 0 ? 3 : 1)) {
    free_coding_state(cs);
    cs = init_coding_state();
  }
  return cs;
}

void write_number_file(const char *name, int value) {
  std::FILE *f = std::fopen(name, "w");
  if (f == nullptr)
    measurement_error("cannot create", name);
  const bool ok = std::fprintf(f, "%d", value) >= 0;
  // The close stands first in the condition so that it also runs after a failed print, and because
  // buffered output may only fail when it is flushed here.
  if (std::fclose(f) != 0 || !ok)
    measurement_error("cannot write", name);
}

} // namespace

// Returns how many values were parsed, or -1 when one does not fit an int; entries not reached
// stay 0. With count 3, the text "3, -2 x" fills 3, -2, 0 and returns 2, because x is not a digit.
int read_rule_values(std::FILE *f, int *values, int count) {
  for (int i = 0; i < count; ++i)
    values[i] = 0;
  for (int i = 0; i < count; ++i) {
    int c;
    do
      c = std::fgetc(f);
    while (c != EOF && std::isspace(c));
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      c = std::fgetc(f);
    }
    if (c == EOF || !std::isdigit(c))
      return i;
    int64_t v = 0;
    bool too_large = false;
    for (; c != EOF && std::isdigit(c); c = std::fgetc(f)) {
      v = v * 10 + (c - '0');
      // Clamping at 2147483648 keeps the next multiplication by ten within 64 bits however many
      // digits follow. That magnitude itself is accepted only with a minus sign, as the smallest
      // int.
      if (v > int64_t(INT32_MAX) + 1)
        too_large = true, v = int64_t(INT32_MAX) + 1;
    }
    if (too_large || (!negative && v > INT32_MAX))
      return -1;
    values[i] = int(negative ? -v : v);
    // One comma directly after the digits is consumed as the separator; any other character goes
    // back to the stream for the next read.
    if (c != ',' && c != EOF)
      std::ungetc(c, f);
    do
      c = std::fgetc(f);
    while (c != EOF && std::isspace(c));
    if (c != EOF)
      std::ungetc(c, f);
  }
  return count;
}

// Symbol -1 costs one bin; any other costs four: a 0, then its low three bits, lowest first,
// sharing one context. For example, 6 is sent as 0, 0, 1, 1.
void edge_intra_put_edge_symbol(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  CabacEncoderState *enc = &dp->encoder_state;
  ContextVariable *ctx = edge_intra_contexts->intra_pred_contexts;
  const int before = cabac_bits_so_far(enc);
  const int v = se->first_value;
  if (v == -1) {
    cabac_put_bin(enc, 1, &ctx[0]);
  } else {
    cabac_put_bin(enc, 0, &ctx[0]);
    cabac_put_bin(enc, v & 1, &ctx[1]);
    cabac_put_bin(enc, (v >> 1) & 1, &ctx[1]);
    cabac_put_bin(enc, (v >> 2) & 1, &ctx[1]);
  }
  se->bit_length = cabac_bits_so_far(enc) - before;
  dp->bitstream->has_data = 1;
}

// Codes the entries for real between a save and a restore of the coding state and sums the bits.
// The inner loop walks down a column, so passing the transposed map measures the other scan order.
// The map needs at least index + count rows and columns.
int edge_intra_map_rate(MacroblockRecord *mb, int **map, int count, int index) {
  CodingState *cs = map_rate_snapshot();
  save_coding_state(mb, cs);
  mb->intra_coded = 1;
  DataPartitionRecord *dp = partition_of(SE_INTRAPREDMODE);
  int bits = 0;
  for (int c = 0; c < count; ++c)
    for (int r = 0; r < count; ++r) {
      SyntaxElementRecord se{};
      se.element_kind = SE_INTRAPREDMODE;
      // The symbol is entry - 1; only its low three bits are coded beyond the no-edge symbol -1, so it is
      // formed without overflow for every int entry.
      const int e = map[index + r][index + c];
      // Entry 0 gives -1, entry 1 gives 0, and entry 9 also gives 0 because only three bits are
      // kept.
      se.first_value = e == 0 ? -1 : static_cast<int>((static_cast<uint32_t>(e) - 1u) & 7u);
      edge_intra_put_edge_symbol(&se, dp);
      bits += se.bit_length;
    }
  restore_coding_state(mb, cs);
  return bits;
}

// Lays the levels out four to a row, turns the first n scan positions into level and run pairs,
// and codes them. No snapshot is taken, so the coder state and the macroblock's bit counters stay
// changed afterwards.
int edge_intra_block_rate(MacroblockRecord *mb, int plane, const int *levels, int n, int bx, int by) {
  int block[4][4] = {};
  for (int i = 0; i < n; ++i)
    block[i / 4][i % 4] = levels[i];
  int pair_level[kMaxLevels + 1], pair_run[kMaxLevels + 1];
  int pairs = 0, run = 0;
  const uint8_t(*scan)[2] = mb->field_scan ? field_scan_4x4 : zigzag_scan_4x4;
  for (int j = 0; j < n; ++j) {
    // A scan entry holds the column first and the row second, hence the swapped indices.
    const int v = block[scan[j][1]][scan[j][0]];
    if (v == 0) {
      ++run;
      continue;
    }
    pair_level[pairs] = v;
    pair_run[pairs] = run;
    ++pairs;
    run = 0;
  }
  // A zero level ends the list, which is why the arrays have one spare entry. Scanned levels 7, 0,
  // 0, -2, 0 become (7, 0), (-2, 2), (0, 0); the trailing zero's run is dropped. An all-zero block
  // yields just this end pair.
  pair_level[pairs] = 0;
  pair_run[pairs] = 0;
  ++pairs;

  img->subblock_x = (bx >> 2) & 3;
  img->subblock_y = (by >> 2) & 3;
  img->coef_ctx_flag = 1;
  // Both tables are indexed by plane, which must therefore be 0 to 2.
  static const int kBlockType[3] = {5, 15, 21};
  static const int kCounter[3] = {4, 6, 7};
  int bits = 0;
  for (int p = 0; p < pairs; ++p) {
    SyntaxElementRecord se{};
    se.element_kind = p == 0 ? SE_LUM_DC_INTRA : SE_LUM_AC_INTRA;
    se.first_value = pair_level[p];
    se.second_value = pair_run[p];
    se.context_index = kBlockType[plane];
    cabac_residual_writer(&se, partition_of(se.element_kind));
    mb->bit_counts[kCounter[plane]] += se.bit_length;
    bits += se.bit_length;
    if (pair_level[p] == 0)
      break;
  }
  return bits;
}

// Does not return: it reads both input files, writes both rates and ends the process, with
// failures leaving through the error exit.
void edge_intra_rate_dump(MacroblockRecord *mb, int plane, int x, int y) {
  if (input->SymbolMode != 1)
    exit_with_error("The rate measurement at the first intra 4x4 block needs CABAC contexts: set SymbolMode "
                    "to 1 (CABAC), or Transform8x8Mode to 2 to code without intra 4x4",
                    500);

  // Block file: N, then N levels.
  std::FILE *f = std::fopen(kBlockInput, "r");
  if (f == nullptr)
    measurement_error("cannot open", kBlockInput);
  int count = 0;
  const int got_count = read_rule_values(f, &count, 1);
  if (got_count != 1 || count < 1 || count > kMaxLevels) {
    std::fclose(f);
    measurement_error("block count N must be 1 to 16 in", kBlockInput);
  }
  int levels[kMaxLevels] = {};
  const int got_levels = read_rule_values(f, levels, count);
  const bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  if (read_failed)
    measurement_error("cannot read", kBlockInput);
  // At 8 bits the limit is 32768, so levels from -32768 to 32767 pass. A file with fewer levels
  // than stated is accepted, the rest being 0.
  const int64_t level_limit = int64_t(1) << (7 + img->BitDepthY);
  for (int i = 0; i < count; ++i)
    if (got_levels < 0 || levels[i] < -level_limit || levels[i] > level_limit - 1)
      measurement_error("coefficient level outside the range of the bit depth in", kBlockInput);

  // Truncation gives side 2 for 1 level, 4 for 5 and 8 for 16, so n * n never exceeds the array.
  const int n = int(2.0 * std::sqrt(double(count)));
  int values[kMaxMapSide * kMaxMapSide] = {};
  f = std::fopen(kEdgeInput, "r");
  if (f == nullptr)
    measurement_error("cannot open", kEdgeInput);
  const int got_edges = read_rule_values(f, values, n * n);
  const bool edge_read_failed = std::ferror(f) != 0;
  std::fclose(f);
  if (edge_read_failed)
    measurement_error("cannot read", kEdgeInput);
  if (got_edges < 0)
    measurement_error("edge value outside the int range in", kEdgeInput);
  int m_rows[kMaxMapSide][kMaxMapSide] = {}, t_rows[kMaxMapSide][kMaxMapSide] = {};
  int *m_map[kMaxMapSide], *t_map[kMaxMapSide];
  for (int i = 0; i < n * n; ++i) {
    m_rows[i / n][i % n] = values[i];
    t_rows[i % n][i / n] = values[i];
  }
  for (int i = 0; i < kMaxMapSide; ++i) {
    m_map[i] = m_rows[i];
    t_map[i] = t_rows[i];
  }
  // Only the first n - 1 rows and columns are coded, 7 by 7 for side 8. Both edge rates are taken
  // before the block rate, which leaves the coder state altered.
  const int rate_m = edge_intra_map_rate(mb, m_map, n - 1, 0);
  const int rate_t = edge_intra_map_rate(mb, t_map, n - 1, 0);
  write_number_file("rate_output_edges.txt", rate_m < rate_t ? rate_m : rate_t);

  const int rate_b = edge_intra_block_rate(mb, plane, levels, count, x & 15, y & 15);
  write_number_file("rate_output_block.txt", rate_b);
  std::printf("Rate for block : %d", rate_b);
  std::exit(0);
}

void write_edge_intra_totals() {
  std::printf("Number of new intra 4x4 block: %d\n", new_intra4x4_count);
  std::printf("Number of new intra 16x16 block: %d\n", new_intra16x16_count);
  std::printf("Total edge rate: %d\n", new_intra_rate_total);
  std::FILE *f = std::fopen("edge_output_tamsel.txt", "w");
  // Unlike the measurement files, a failure to create this one only warns, since the totals are
  // already printed.
  if (f == nullptr) {
    std::fprintf(stderr, "Warning: could not create edge_output_tamsel.txt\n");
    return;
  }
  std::fprintf(f, "%d", new_intra_rate_total);
  close_written_file(f, "edge_output_tamsel.txt");
}

} // namespace quelvo
