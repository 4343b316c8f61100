// CAVLC residual block coding.
#include "macroblock/cavlc.h"

#include <cstdio>
#include <cstdlib>

#include "bitstream/cavlc_writers.h"
#include "configfile.h"
#include "control/errors.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/slice.h"

namespace quelvo {

namespace {

bool is_intra_type(int t) { return t == I4MB || t == I16MB || t == I8MB || t == IPCM; }

// Neighbour count rule shared by luma and chroma: adds the neighbour's count to sum when it counts.
void add_neighbour_count(MacroblockRecord *mb, const NeighbourPosition &n, int row_offset, int col_offset,
                         int *sum, int *count) {
  if (!n.available)
    return;
  // Such a neighbour still takes part with zero coefficients. With 5 on the other side the result
  // is (0 + 5 + 1) >> 1 = 3, while an unavailable neighbour would leave the 5 as it is.
  if (is_intra_type(mb->mb_type) && input->UseConstrainedIntraPred && img->currentSlice->max_part_nr > 1 &&
      img->intra_block[n.mb_address] == 0) {
    ++*count; // inter neighbour of an intra block under constrained intra prediction with partitions
    return;
  }
  *sum += img->total_coeff_table[n.mb_address][n.x_in_mb + col_offset][n.y_in_mb + row_offset];
  ++*count;
}

// Two counts give their mean rounded up, so 3 and 4 give 4; a single count is used unchanged.
int combine_counts(int sum, int count) {
  if (count == 2)
    return (sum + 1) >> 1;
  return sum; // one count, or 0 when none
}

DataPartitionRecord *partition_for(int kind) {
  return &img->currentSlice->partArr[partition_map_by_mode[input->PartitionMode][kind]];
}

} // namespace

// x and y count 4x4 blocks inside the macroblock, and kind picks the colour plane's rows in the
// count table: 0-3, 4-7 or 8-11. The left and upper counts are read back from that table, so
// earlier blocks must have stored theirs before this call.
int predict_total_coeff(MacroblockRecord *mb, int kind, int x, int y) {
  int row_offset;
  switch (kind) {
  case 0:
    row_offset = 0;
    break;
  case 3:
    row_offset = 4;
    break;
  case 8:
    row_offset = 8;
    break;
  default:
    exit_with_error("writeCoeff4x4_CAVLC: Invalid block type", 600);
  }
  NeighbourPosition a{}, b{};
  neighbour_block_luma(mb, 4 * x - 1, 4 * y, &a);
  neighbour_block_luma(mb, 4 * x, 4 * y - 1, &b);
  int sum = 0, count = 0;
  add_neighbour_count(mb, a, row_offset, 0, &sum, &count);
  add_neighbour_count(mb, b, row_offset, 0, &sum, &count);
  return combine_counts(sum, count);
}

int predict_total_coeff_chroma(MacroblockRecord *mb, int a, int b) {
  // In 4:4:4 the other two planes are coded with the luma rule through predict_total_coeff, so no
  // chroma prediction exists.
  if (img->chroma_format_idc == 3)
    return 0;
  // a holds the component in its upper part and the block column in its lowest bit; b is the block
  // row plus 4. The packed code 52 arrives as a = 3, b = 4, which is component 1, column 1, row 0.
  const int k = a / 2, c = a % 2, rr = b - 4;
  NeighbourPosition na{}, nb{};
  neighbour_block_chroma(mb, c == 1 ? 3 : -1, 4 * rr, &na);
  neighbour_block_chroma(mb, 4 * c, 4 * rr - 1, &nb);
  int sum = 0, count = 0;
  add_neighbour_count(mb, na, 4, 2 * k, &sum, &count);
  add_neighbour_count(mb, nb, 4, 2 * k, &sum, &count);
  return combine_counts(sum, count);
}

int writeCoeff4x4_CAVLC(MacroblockRecord *mb, int type, int b8, int b4, int extra) {
  const bool intra = is_intra_type(mb->mb_type);
  int *levels = nullptr, *runs = nullptr;
  int max_coeff = 16, kind = 0, count_slot = 4;
  int nc_kind = 0; // 0, 3, 8 luma-style rule; -1 chroma DC; 1 chroma AC rule
  bool store_count = true;
  // The block index pair becomes a 4x4 position in raster terms: b8 = 3, b4 = 1 gives x = 3, y =
  // 2.
  int x = 2 * (b8 % 2) + b4 % 2, y = 2 * (b8 / 2) + b4 / 2;
  switch (type) {
  case LUMA:
  case CB:
  case CR: {
    const int plane = type == LUMA ? 0 : (type == CB ? 1 : 2);
    levels = img->cofAC[b8 + 4 * plane][b4][0];
    runs = img->cofAC[b8 + 4 * plane][b4][1];
    kind = intra ? 9 : 13;
    count_slot = 4 + (plane == 0 ? 0 : plane + 1);
    nc_kind = plane == 0 ? 0 : (plane == 1 ? 3 : 8);
    break;
  }
  case LUMA_INTRA16x16DC:
  case CB_INTRA16x16DC:
  case CR_INTRA16x16DC: {
    const int plane = type == LUMA_INTRA16x16DC ? 0 : (type == CB_INTRA16x16DC ? 1 : 2);
    levels = img->cofDC[plane][0];
    runs = img->cofDC[plane][1];
    kind = 7;
    count_slot = 4 + (plane == 0 ? 0 : plane + 1);
    nc_kind = plane == 0 ? 0 : (plane == 1 ? 3 : 8);
    x = y = 0;
    // A decoder counts only the AC blocks of an intra 16x16 macroblock (all 0 when no AC is sent), so
    // the DC count must not reach the neighbours' nC.
    store_count = false;
    break;
  }
  case LUMA_INTRA16x16AC:
  case CB_INTRA16x16AC:
  case CR_INTRA16x16AC: {
    const int plane = type == LUMA_INTRA16x16AC ? 0 : (type == CB_INTRA16x16AC ? 1 : 2);
    levels = img->cofAC[b8 + 4 * plane][b4][0];
    runs = img->cofAC[b8 + 4 * plane][b4][1];
    max_coeff = 15;
    kind = 9;
    count_slot = 4 + (plane == 0 ? 0 : plane + 1);
    nc_kind = plane == 0 ? 0 : (plane == 1 ? 3 : 8);
    break;
  }
  case CHROMA_DC:
    levels = img->cofDC[extra + 1][0];
    runs = img->cofDC[extra + 1][1];
    max_coeff = img->num_chroma_dc;
    kind = intra ? 8 : 12;
    count_slot = 5;
    nc_kind = -1;
    break;
  case CHROMA_AC:
    levels = img->cofAC[b8][b4][0];
    runs = img->cofAC[b8][b4][1];
    max_coeff = 15;
    kind = intra ? 10 : 14;
    count_slot = 5;
    nc_kind = 1;
    break;
  default:
    exit_with_error("writeCoeff4x4_CAVLC: Invalid block type", 600);
  }

  // Count the block.
  int total_coeff = 0, total_zeros = 0, trailing_ones = 0, last = -1;
  // The list ends at its first zero level, and a full list needs that zero right after its last
  // pair. Any larger level resets the trailing-one counter, so 7, 1, -2, 1, -1 yields two trailing
  // ones; the count stops at 3 because more cannot be signalled.
  for (int i = 0; i <= max_coeff && levels[i] != 0; ++i) {
    ++total_coeff;
    total_zeros += runs[i];
    if (levels[i] == 1 || levels[i] == -1)
      trailing_ones = trailing_ones < 3 ? trailing_ones + 1 : 3;
    else
      trailing_ones = 0;
    last = i;
  }

  // nC from the neighbours; the block's count is kept for later blocks.
  int nc = 0;
  if (nc_kind == 1) {
    const int a = extra >> 4, b = extra & 15;
    nc = predict_total_coeff_chroma(mb, a, b);
    img->total_coeff_table[mb->mb_addr_self][a][b] = total_coeff;
  } else if (nc_kind >= 0) {
    nc = predict_total_coeff(mb, nc_kind, x, y);
    if (store_count)
      img->total_coeff_table[mb->mb_addr_self][x][y + (nc_kind == 0 ? 0 : (nc_kind == 3 ? 4 : 8))] =
          total_coeff;
  }

  DataPartitionRecord *dp = partition_for(kind);
  SyntaxElementRecord se{};
  se.element_kind = kind;
  int bits = 0;

  se.first_value = total_coeff;
  se.second_value = trailing_ones;
  if (nc_kind == -1) {
    bits += put_coeff_token_chroma_dc(&se, dp);
  } else {
    // bit_length carries the table choice into the writer here: nC 0-1, 2-3, 4-7 and 8 or more
    // select tables 0 to 3.
    se.bit_length = nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
    bits += put_coeff_token_luma(&se, dp);
  }

  if (total_coeff > 0) {
    // Trailing-one signs, highest frequency first.
    if (trailing_ones > 0) {
      int signs = 0;
      // The highest-frequency sign ends up in the most significant bit: a list ending in 1, -1
      // gives binary 10.
      for (int i = last; i > last - trailing_ones; --i) {
        if (levels[i] > 1 || levels[i] < -1) {
          printf("ERROR: level > 1\n");
          fflush(stdout);
          exit(-1);
        }
        signs = (signs << 1) | (levels[i] < 0 ? 1 : 0);
      }
      se.first_value = signs;
      se.second_value = trailing_ones;
      bits += put_fixed_length_element(&se, dp);
    }

    // Remaining levels with adaptive suffix length.
    static constexpr int kThreshold[7] = {0, 3, 6, 12, 24, 48, 32768};
    // Blocks with many coefficients and few trailing ones tend to hold large levels, so the suffix
    // starts at one bit instead of none.
    int k = (total_coeff > 10 && trailing_ones < 3) ? 1 : 0;
    bool first = true;
    for (int i = last - trailing_ones; i >= 0; --i) {
      const int level = levels[i];
      const int a = level < 0 ? -level : level;
      int coded = level;
      // With fewer than three trailing ones, the next level cannot be 1 or -1, since it would have
      // been counted among them. Its magnitude is therefore sent one lower: 2 becomes 1 and -3
      // becomes -2. After three trailing ones it may still be 1, so it goes out unchanged.
      if (first && trailing_ones < 3)
        coded = level > 0 ? level - 1 : level + 1;
      se.first_value = coded;
      if (k == 0)
        bits += put_level_suffix0(&se, dp, input->ProfileIDC);
      else
        bits += put_level_suffixn(&se, k, dp, input->ProfileIDC);
      // The suffix length adapts on the true magnitude, not on the reduced coded value, because a
      // decoder adapts on the restored level. A first level of 5 raises k from 0 to 1 here and the
      // next test lifts it to 2.
      if (a > kThreshold[k] && k < 6)
        ++k;
      if (first && a > 3)
        k = 2;
      first = false;
    }

    // A block filled to max_coeff has no room for zeros, so total_zeros is not sent. The table
    // depends on the coefficient count and is passed as count minus 1.
    if (total_coeff < max_coeff) {
      se.first_value = total_zeros;
      se.bit_length = total_coeff - 1;
      bits += nc_kind == -1 ? put_total_zeros_chroma_dc(&se, dp) : put_total_zeros_luma(&se, dp);
    }

    // Runs go out from the highest frequency down, and the run of entry 0 is never written because
    // it equals the zeros that remain. Runs 2, 0, 1 send 1 with three zeros left, then 0 with two
    // left, and the final 2 is implied.
    int zeros_left = total_zeros;
    for (int i = last; i > 0 && zeros_left > 0; --i) {
      se.first_value = runs[i];
      se.bit_length = zeros_left - 1 < 6 ? zeros_left - 1 : 6;
      bits += put_run_before(&se, dp);
      zeros_left -= runs[i];
    }
  }

  // The bits are booked here, in slot 4 for luma, 6 or 7 for the other planes and 5 for chroma;
  // callers must not add them again.
  mb->bit_counts[count_slot] += bits;
  return bits;
}

} // namespace quelvo
