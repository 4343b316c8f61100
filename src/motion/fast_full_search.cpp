// Fast full search: one pass over the window per macroblock, list and reference.
#include "motion/fast_full_search.h"
#include "control/global_records.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "configfile.h"
#include "control/errors.h"
#include "kernels/kernels.h"
#include "macroblock/macroblock.h"
#include "motion/block_search.h"
#include "motion/full_search.h"
#include "motion/me_module.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "picture/weighted_prediction.h"
#include "refbuf/mbuffer.h"
#include "refbuf/subsample.h"

namespace quelvo {

int ****BlockSAD = nullptr;
int **search_setup_done = nullptr;
int **search_center_x = nullptr;
int **search_center_y = nullptr;
int **pos_00 = nullptr;
int **max_search_range = nullptr;

namespace {

constexpr int kBlockTypes = 8; // index 0 unused
constexpr int kBlocks = 16;

int ref_count = 0;         // max_ref_pictures at allocation
int **sad_storage[2] = {}; // contiguous values of each list and reference
// 8-bit video: the same tables in 16 bits (a 16x16 SAD of bytes is at most 65280), in use for (list, ref)
// while narrow_tables[list][ref] is set; the kernels read up to 15 entries past the last row.
uint16_t **sad16_storage[2] = {};
int **narrow_tables = nullptr;
constexpr size_t kScanSlack = 16;
imgpel mb_orig[768];       // the macroblock's source: luma 16x16, Cb at 256, Cr at 512

// The spiral index of every table position (the search's tie-break: of equal costs the position earlier
// in the spiral wins), for the two half-widths in use (SearchRange and SearchRange / 2); and the 4x4
// kernel's output for one window row.
struct RasterOrder {
  int range = -1;
  std::vector<int> spiral_index; // INT_MAX in the padding of each row
};
RasterOrder raster_orders[2];
std::vector<int32_t> window_row_sums;
// The vector last found in the tables of each list and reference ([2 * ref + list], as offsets from the
// window centre): the next block of the macroblock visits it first.
std::vector<int> last_found_dx, last_found_dy;

// 8-bit video: the macroblock's source luma and the reference rows of the window as bytes, for the byte
// SAD kernel; window rows are window8_stride apart.
uint8_t mb_orig8[256];
std::vector<uint8_t> window8;
int window8_stride = 0;

// Bit t of types_formed[list][ref]: block type t of the tables is formed for the current macroblock.
// Type 7 comes with the set-up; the larger ones are summed when a search first reads them, so that no
// sum is formed that no search reads.
int **types_formed = nullptr;

template <typename T> T *zeroed(size_t count, const char *what) {
  if (count == 0 || count > SIZE_MAX / sizeof(T))
    report_alloc_failure(what);
  void *p = std::calloc(count, sizeof(T));
  if (p == nullptr)
    report_alloc_failure(what);
  return static_cast<T *>(p);
}

// A [2][refs] int table.
int **table2(int refs, const char *what) {
  int **t = zeroed<int *>(2, what);
  int *rows = zeroed<int>(2 * size_t(refs), what);
  t[0] = rows;
  t[1] = rows + refs;
  return t;
}

void free_table2(int **&t) {
  if (t != nullptr) {
    std::free(t[0]);
    std::free(t);
    t = nullptr;
  }
}

inline int saturate(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

inline size_t window_positions(int range) {
  const size_t side = 2 * size_t(imax(range, 0)) + 1;
  return side * side;
}

// Entries of one table: the window's rows, each fast_full_table_pitch entries long.
inline size_t table_entries(int range) {
  return size_t(fast_full_table_pitch(range)) * (2 * size_t(imax(range, 0)) + 1);
}

} // namespace

int fast_full_table_pitch(int range) {
  // Room after the last position of a row for the eight-wide stores of the vector kernels.
  const int side = 2 * imax(range, 0) + 1;
  return (side + 7 + 7) & ~7;
}

int fast_full_table_index(int list, int ref, int dx, int dy) {
  const int range = max_search_range[list][ref];
  return (dy + range) * fast_full_table_pitch(range) + dx + range;
}

void InitializeFastFullIntegerSearch() {
  ref_count = imax(img->max_ref_pictures, 1);
  const char *what = "InitializeFastFullIntegerSearch: BlockSAD";
  BlockSAD = zeroed<int ***>(2, what);
  for (int list = 0; list < 2; ++list) {
    BlockSAD[list] = zeroed<int **>(size_t(ref_count), what);
    sad_storage[list] = zeroed<int *>(size_t(ref_count), what);
    sad16_storage[list] = zeroed<uint16_t *>(size_t(ref_count), what);
    for (int ref = 0; ref < ref_count; ++ref) {
      const int range =
          (ref == 0 || input->RestrictSearchRange == 2) ? input->SearchRange : input->SearchRange / 2;
      const size_t n = table_entries(range);
      if (n > SIZE_MAX / (kBlockTypes * kBlocks * sizeof(int)))
        report_alloc_failure(what);
      sad_storage[list][ref] = zeroed<int>(kBlockTypes * kBlocks * n, what);
      sad16_storage[list][ref] = zeroed<uint16_t>(kBlockTypes * kBlocks * n + kScanSlack, what);
      BlockSAD[list][ref] = zeroed<int *>(kBlockTypes * kBlocks, what);
      for (int i = 0; i < kBlockTypes * kBlocks; ++i)
        BlockSAD[list][ref][i] = sad_storage[list][ref] + size_t(i) * n;
    }
  }
  search_setup_done = table2(ref_count, "InitializeFastFullIntegerSearch: search_setup_done");
  search_center_x = table2(ref_count, "InitializeFastFullIntegerSearch: search_center_x");
  search_center_y = table2(ref_count, "InitializeFastFullIntegerSearch: search_center_y");
  pos_00 = table2(ref_count, "InitializeFastFullIntegerSearch: pos_00");
  max_search_range = table2(ref_count, "InitializeFastFullIntegerSearch: max_search_range");
  types_formed = table2(ref_count, "InitializeFastFullIntegerSearch: BlockSAD");
  narrow_tables = table2(ref_count, "InitializeFastFullIntegerSearch: BlockSAD");
  for (int list = 0; list < 2; ++list)
    for (int ref = 0; ref < ref_count; ++ref)
      max_search_range[list][ref] =
          (ref == 0 || input->RestrictSearchRange == 2) ? input->SearchRange : input->SearchRange / 2;
  const int ranges[2] = {imax(input->SearchRange, 0), imax(input->SearchRange, 0) / 2};
  for (int k = 0; k < 2; ++k) {
    RasterOrder &o = raster_orders[k];
    o.range = ranges[k];
    const int side = 2 * o.range + 1, pitch = fast_full_table_pitch(o.range);
    o.spiral_index.assign(size_t(pitch) * side, INT_MAX);
    const int n = imin(side * side, spiral_search_count);
    for (int i = 0; i < n; ++i)
      o.spiral_index[size_t(spiral_search_y[i] + o.range) * pitch + size_t(spiral_search_x[i] + o.range)] = i;
  }
  window_row_sums.assign(size_t(2 * ranges[0] + 1) * kBlocks, 0);
  last_found_dx.assign(2 * size_t(ref_count), 0);
  last_found_dy.assign(2 * size_t(ref_count), 0);
  // The kernel reads a row up to its candidates rounded up to 8, plus 23 samples.
  window8_stride = fast_full_table_pitch(ranges[0]) + 24;
  window8.assign(size_t(window8_stride) * (2 * size_t(ranges[0]) + 16), 0);
}

void reset_fast_full_search_setup() {
  if (search_setup_done == nullptr)
    return;
  for (int list = 0; list < 2; ++list)
    for (int ref = 0; ref < ref_count; ++ref)
      search_setup_done[list][ref] = 0;
}

void release_fast_full_search() {
  if (BlockSAD != nullptr) {
    for (int list = 0; list < 2; ++list) {
      for (int ref = 0; ref < ref_count; ++ref) {
        std::free(BlockSAD[list][ref]);
        std::free(sad_storage[list][ref]);
        std::free(sad16_storage[list][ref]);
      }
      std::free(BlockSAD[list]);
      std::free(sad_storage[list]);
      std::free(sad16_storage[list]);
      sad_storage[list] = nullptr;
      sad16_storage[list] = nullptr;
    }
    std::free(BlockSAD);
    BlockSAD = nullptr;
  }
  free_table2(search_setup_done);
  free_table2(search_center_x);
  free_table2(search_center_y);
  free_table2(pos_00);
  free_table2(max_search_range);
  free_table2(types_formed);
  free_table2(narrow_tables);
  ref_count = 0;
  for (RasterOrder &o : raster_orders)
    o = RasterOrder{};
  std::vector<int32_t>().swap(window_row_sums);
  std::vector<int>().swap(last_found_dx);
  std::vector<int>().swap(last_found_dy);
  std::vector<uint8_t>().swap(window8);
  window8_stride = 0;
}

namespace {

// Per-4x4 sums of one plane area: BW x BH samples per 4x4 block, 4 x 4 blocks, source packed with
// stride 4 BW; out[block] += the sum of |d| (squared: d * d) over the block. The differences are formed
// in plain arithmetic (equal to the byte_abs and quad tables) over rows of fixed length, so that the
// loops vectorise.
template <int BW, int BH, bool Squared>
void add_block_sums(const imgpel *src, const imgpel *ref, int rstride, const WeightParams *wp, int64_t *out) {
  constexpr int kWidth = 4 * BW;
  imgpel tmp[kWidth];
  for (int by = 0; by < 4; ++by) {
    int64_t acc[4] = {0, 0, 0, 0};
    for (int row = by * BH; row < (by + 1) * BH; ++row) {
      const imgpel *r = ref + size_t(row) * rstride;
      if (wp != nullptr) {
        active_kernels->weight_row(r, kWidth, *wp, tmp);
        r = tmp;
      }
      const imgpel *s = src + row * kWidth;
      int d[kWidth];
      for (int k = 0; k < kWidth; ++k) {
        const int v = int(r[k]) - int(s[k]);
        d[k] = Squared ? v * v : (v < 0 ? -v : v);
      }
      for (int b = 0; b < 4; ++b) {
        int sum = 0; // at most 4 squared 14-bit differences
        for (int k = 0; k < BW; ++k)
          sum += d[b * BW + k];
        acc[b] += sum;
      }
    }
    for (int b = 0; b < 4; ++b)
      out[4 * by + b] += acc[b];
  }
}

using BlockSumsFn = void (*)(const imgpel *, const imgpel *, int, const WeightParams *, int64_t *);

// The routine for a plane whose 4x4 blocks cover bw x bh samples.
BlockSumsFn block_sums_for(int bw, int bh, bool squared) {
  if (bw == 2 && bh == 2)
    return squared ? add_block_sums<2, 2, true> : add_block_sums<2, 2, false>;
  if (bw == 2 && bh == 4)
    return squared ? add_block_sums<2, 4, true> : add_block_sums<2, 4, false>;
  return squared ? add_block_sums<4, 4, true> : add_block_sums<4, 4, false>;
}

} // namespace

namespace {

// The table of block type bt, block k of (list, ref) in 16 bits.
inline uint16_t *table16(int list, int ref, int bt, int k) {
  return sad16_storage[list][ref] + size_t(bt * kBlocks + k) * table_entries(max_search_range[list][ref]);
}

// Forms block type bt of the tables of (list, ref), and the types it is summed from.
void form_block_type(int list, int ref, int bt) {
  int &formed = types_formed[list][ref];
  if (formed & (1 << bt))
    return;
  static const int kParts[8] = {0, 2, 4, 4, 5, 7, 7, 7}; // the type each is summed from
  if (bt != 7)
    form_block_type(list, ref, kParts[bt]);
  // d = a + b saturated (every table entry is a sum of distortions, never negative).
  int **t = BlockSAD[list][ref];
  const int n = int(table_entries(max_search_range[list][ref]));
  const bool narrow = narrow_tables[list][ref] != 0;
  auto add = [&](int type, int k, int from, int a, int b) {
    if (narrow)
      active_kernels->add_sat_row_u16(table16(list, ref, from, a), table16(list, ref, from, b), n,
                                      table16(list, ref, type, k));
    else
      active_kernels->add_sat_row(t[from * kBlocks + a], t[from * kBlocks + b], n, t[type * kBlocks + k]);
  };
  switch (bt) {
  case 1: // two 16x8
    add(1, 0, 2, 0, 8);
    break;
  case 2: // two 8x8 side by side
    for (int k : {0, 8})
      add(2, k, 4, k, k + 2);
    break;
  case 3: // two 8x8 one above the other
    for (int k : {0, 2})
      add(3, k, 4, k, k + 8);
    break;
  case 4: // two 8x4
    for (int k : {0, 2, 8, 10})
      add(4, k, 5, k, k + 4);
    break;
  case 5: // two horizontally adjacent 4x4
    for (int k : {0, 2, 4, 6, 8, 10, 12, 14})
      add(5, k, 7, k, k + 1);
    break;
  case 6: // two vertically adjacent 4x4
    for (int k : {0, 1, 2, 3, 8, 9, 10, 11})
      add(6, k, 7, k, k + 4);
    break;
  default:
    break;
  }
  formed |= 1 << bt;
}

const RasterOrder *raster_order_of(int range) {
  for (const RasterOrder &o : raster_orders)
    if (o.range == range)
      return &o;
  return nullptr;
}

} // namespace

void sum_block_sads_to_larger_partitions(int list, int ref, int positions) {
  (void)positions; // the window of (list, ref)
  for (int bt = 1; bt <= 6; ++bt)
    form_block_type(list, ref, bt);
}

namespace {

// A candidate's column and row in the padded full-sample reference; a window that may leave the picture
// reads the block at the clamped position (as the clipped line access does).
inline int padded_column(int x, bool may_leave) {
  return may_leave ? iclip3(0, me_ctx.ref_max_x, x + 20) : x + 20;
}
inline int padded_row(int y, bool may_leave) {
  return may_leave ? iclip3(0, me_ctx.ref_max_y, y + 20) : y + 20;
}

// A window row whose candidates read the same reference rows as the row above takes its 4x4 sums; the
// blocks' tables lie `entries` apart from `to` on.
template <typename T> void repeat_row_above(T *to, size_t entries, size_t at, int pitch, int side) {
  for (int b = 0; b < kBlocks; ++b)
    std::memcpy(to + b * entries + at, to + b * entries + at - pitch, sizeof(T) * size_t(side));
}

// The 4x4 SADs of the window, in the 16-bit tables from `to` on, from byte copies of the source and of
// the reference, when every sample involved fits in 8 bits; false (nothing filled) otherwise. The
// reference's bytes are the picture's copy of the plane (plane_bytes, rows `stride` apart) or else the
// window's rows copied here. Rows and columns of the window outside the padded reference take the sums
// of the clamped position, as in the sample path.
bool fill_4x4_sads_8bit(uint16_t *to, const uint8_t *plane_bytes, int stride, int range, int cx, int cy,
                        bool may_leave) {
  const KernelTable &k = *active_kernels;
  if (!k.narrow_row(mb_orig, 256, mb_orig8))
    return false;
  const auto clamp_x = [&](int x) { return padded_column(x, may_leave); };
  const auto clamp_y = [&](int y) { return padded_row(y, may_leave); };
  const int x_lo = clamp_x(cx - range), x_hi = clamp_x(cx + range);
  const int y_lo = clamp_y(cy - range), y_hi = clamp_y(cy + range);
  const uint8_t *bytes = nullptr; // the reference at (x_lo, y_lo)
  if (plane_bytes != nullptr) {
    bytes = plane_bytes + size_t(y_lo) * stride + x_lo;
  } else {
    imgpel **plane = me_ctx.me_ref_luma[0][0];
    for (int y = y_lo; y <= y_hi + 15; ++y)
      if (!k.narrow_row(&plane[y][x_lo], x_hi - x_lo + 16, &window8[size_t(y - y_lo) * window8_stride]))
        return false;
    bytes = window8.data();
    stride = window8_stride;
  }

  const int side = 2 * range + 1, pitch = fast_full_table_pitch(range);
  const size_t entries = size_t(pitch) * side; // the distance between two blocks' tables
  const int j_lo = x_lo - (cx - range + 20), j_hi = x_hi - (cx - range + 20); // unclamped columns
  int row_done = -1;
  for (int dy = -range; dy <= range; ++dy) {
    const int row = clamp_y(cy + dy);
    const size_t at = size_t(dy + range) * pitch;
    if (row == row_done) {
      repeat_row_above(to, entries, at, pitch, side);
      continue;
    }
    row_done = row;
    k.sad_4x4_blocks_u8(mb_orig8, bytes + size_t(row - y_lo) * stride, stride, x_hi - x_lo + 1, to + at + j_lo,
                        entries);
    if (j_lo > 0 || j_hi < side - 1)
      for (int b = 0; b < kBlocks; ++b) {
        uint16_t *t = to + b * entries + at;
        for (int j = 0; j < j_lo; ++j)
          t[j] = t[j_lo];
        for (int j = j_hi + 1; j < side; ++j)
          t[j] = t[j_hi];
      }
  }
  return true;
}

// The picture's byte copy of the plane being searched in (list, ref) and its row stride; nullptr when it
// has none.
const uint8_t *plane_bytes_of(const MacroblockRecord *mb, int list, int ref, int *stride) {
  const StorablePictureRecord *p = listX[list + mb->list_offset][ref];
  *stride = p->padded_luma_width;
  return plane_bytes_for(p, me_ctx.me_ref_luma);
}

// The set-up of (list, ref): the 4x4 distortions of the window; the larger block types follow when a
// search reads them.
void fill_4x4_tables(MacroblockRecord *mb, int ref, int list) {
  const int range = max_search_range[list][ref];
  const int weighted = setup_uni_reference(list, ref);

  // Window centre from the 16x16 predictor.
  short pred[2];
  predict_block_mv(mb, pred, enc_cur_picture->block_ref_idx[list], enc_cur_picture->block_mv[list], ref, 0, 0,
                   16, 16);
  const int *lv = level_mv_limits[img->level_index];
  int cx = pred[0] / 4, cy = pred[1] / 4;
  if (input->RDOptimization == 0) {
    cx = iclip3(-range, range, cx);
    cy = iclip3(-range, range, cy);
  }
  cx = iclip3(range - 2047, 2047 - range, cx) + img->org_pel_x;
  cy = iclip3(lv[0] + range, lv[1] - range, cy) + img->org_pel_y;
  search_center_x[list][ref] = cx;
  search_center_y[list][ref] = cy;

  // The macroblock's source samples.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      mb_orig[16 * y + x] = imgY_org[img->org_pel_y + y][img->org_pel_x + x];
  const bool chroma = me_ctx.chroma_me_on && img->MbWidthC != 0;
  if (chroma)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < img->MbHeightC; ++y)
        for (int x = 0; x < img->MbWidthC; ++x)
          mb_orig[256 * (c + 1) + img->MbWidthC * y + x] =
              imgUV_org[c][img->org_pel_c_y + y][img->org_pel_c_x + x];

  const int width = me_ctx.me_ref_width, height = me_ctx.me_ref_height;
  const bool may_leave = cx < range || cx > width - 17 - range || cy < range || cy > height - 17 - range;
  const int side = 2 * range + 1, pitch = fast_full_table_pitch(range);
  const int n = imin(side * side, spiral_search_count);

  // Table index of the zero vector.
  pos_00[list][ref] = -1;
  if (input->RDOptimization == 0) {
    const int zx = img->org_pel_x - cx, zy = img->org_pel_y - cy;
    if (iabs(zx) <= range && iabs(zy) <= range)
      pos_00[list][ref] = (zy + range) * pitch + zx + range;
  }

  const bool squared = input->MEDistortionFPel != 0;
  int **t = BlockSAD[list][ref];
  int *const *to = &t[7 * kBlocks];
  types_formed[list][ref] = 1 << 7;
  search_setup_done[list][ref] = 1;
  narrow_tables[list][ref] = 0;
  int stride = 0;
  const uint8_t *bytes = plane_bytes_of(mb, list, ref, &stride);
  if (!weighted && !chroma && !squared && n == side * side && img->max_pel_value_cur <= 255 &&
      fill_4x4_sads_8bit(table16(list, ref, 7, 0), bytes, stride, range, cx, cy, may_leave)) {
    narrow_tables[list][ref] = 1;
    return;
  }
  if (!weighted && !chroma && n == side * side) {
    // Each window row in one kernel call over its candidates. A candidate outside the picture reads the
    // block at its clamped position (as the clipped line access does), so it takes that candidate's sums.
    const auto kernel = squared ? active_kernels->sse_4x4_blocks_row : active_kernels->sad_4x4_blocks_row;
    const auto clamp_x = [&](int x) { return padded_column(x, may_leave); };
    const int x_lo = clamp_x(cx - range), x_hi = clamp_x(cx + range);
    int row_done = -1;
    for (int dy = -range; dy <= range; ++dy) {
      const int row = padded_row(cy + dy, may_leave);
      const size_t at = size_t(dy + range) * pitch;
      if (row == row_done) {
        repeat_row_above(to[0], size_t(pitch) * side, at, pitch, side);
        continue;
      }
      kernel(mb_orig, &me_ctx.me_ref_luma[0][0][row][x_lo], pad_luma_width, x_hi - x_lo + 1,
             window_row_sums.data());
      row_done = row;
      for (int dx = 0; dx < side; ++dx) {
        const int32_t *sums = &window_row_sums[size_t(clamp_x(cx - range + dx) - x_lo) * kBlocks];
        for (int k = 0; k < kBlocks; ++k)
          to[k][at + dx] = sums[k];
      }
    }
    return;
  }
  const BlockSumsFn luma_sums = block_sums_for(4, 4, squared);
  const BlockSumsFn chroma_sums = block_sums_for(img->MbWidthC / 4, img->MbHeightC / 4, squared);
  WeightParams wp[3] = {};
  for (int p = 0; p < 3; ++p) {
    wp[p].w0 = p == 0 ? me_ctx.me_wp_weight : me_ctx.me_wp_weight_chroma[p - 1];
    wp[p].offset = p == 0 ? me_ctx.me_wp_offset : me_ctx.me_wp_offset_chroma[p - 1];
    wp[p].round = p == 0 ? luma_weight_round : chroma_weight_round;
    wp[p].shift = p == 0 ? luma_log_weight_denom : chroma_log_weight_denom;
    wp[p].max = p == 0 ? img->max_pel_value_cur : img->max_pel_value[p];
  }
  for (int i = 0; i < n; ++i) {
    const int x = cx + spiral_search_x[i], y = cy + spiral_search_y[i];
    me_ctx.ref_outside_flag = may_leave && (x < 0 || x > width - 17 || y < 0 || y > height - 17) ? 1 : 0;
    int64_t sums[kBlocks] = {};
    const imgpel *r = (me_ctx.ref_outside_flag ? get_luma_line_clip_fn : get_luma_line_fn)(
        me_ctx.me_ref_luma, 4 * y + 80, 4 * x + 80);
    luma_sums(mb_orig, r, pad_luma_width, weighted ? &wp[0] : nullptr, sums);
    if (chroma) {
      for (int c = 0; c < 2; ++c) {
        const imgpel *rc = (me_ctx.ref_outside_flag ? get_chroma_line_clip_fn : get_chroma_line_fn)(
            me_ctx.me_ref_chroma[c], 4 * y + 80, 4 * x + 80);
        chroma_sums(mb_orig + 256 * (c + 1), rc, pad_chroma_width, weighted ? &wp[c + 1] : nullptr, sums);
      }
    }
    const size_t at = size_t(spiral_search_y[i] + range) * pitch + size_t(spiral_search_x[i] + range);
    for (int k = 0; k < kBlocks; ++k)
      to[k][at] = saturate(sums[k]);
  }
}

} // namespace

void fill_fast_full_sad_tables(MacroblockRecord *mb, int ref, int list) {
  fill_4x4_tables(mb, ref, list);
  sum_block_sads_to_larger_partitions(list, ref, int(window_positions(max_search_range[list][ref])));
}

namespace {

// The least (cost, rank) of the block's square of the window: table (the block's values, rows pitch
// apart) and rank (the spiral index of each entry) start at the square's corner, r is its half-width
// and (cx, cy) the window centre relative to the macroblock. best, best_rank and the vector come in as
// the starting candidate and go out as the answer. The order of the visits does not change the answer:
// the window centre, the position nearest the block's own predictor and the vector the previous block
// found go first, so that the scan starts from a low best cost; then the kernel finds, of the rest, the
// next position whose distortion alone does not exceed the best cost.
template <typename T>
void scan_square(const T *square, const int *square_rank, int pitch, int r, int cx, int cy, int pred_x,
                 int pred_y, int lambda, int last_dx, int last_dy,
                 int (*first_at_most)(const T *, size_t, int, int, int, int32_t), int64_t &best, int &best_rank,
                 int &best_dx, int &best_dy) {
  const int len = 2 * r + 1, cells = len * len;
  // Inlined at each call: the scan calls it for every hit.
  auto visit = [&](int dx, int dy) __attribute__((always_inline)) {
    const size_t at = size_t(dy + r) * pitch + size_t(dx + r);
    const int64_t cost =
        int64_t(mv_cost(lambda, 4 * (cx + dx) - pred_x, 4 * (cy + dy) - pred_y)) + square[at];
    if (cost < best || (cost == best && square_rank[at] < best_rank)) {
      best = cost;
      best_rank = square_rank[at];
      best_dx = dx;
      best_dy = dy;
    }
  };
  visit(0, 0);
  visit(iclip3(-r, r, pred_x / 4 - cx), iclip3(-r, r, pred_y / 4 - cy));
  visit(iclip3(-r, r, last_dx), iclip3(-r, r, last_dy));
  for (int k = first_at_most(square, pitch, len, len, 0, int32_t(best)); k < cells;
       k = first_at_most(square, pitch, len, len, k + 1, int32_t(best)))
    visit(k % len - r, k / len - r);
}

} // namespace

int fast_full_table_value(int list, int ref, int bt, int block, int index) {
  return narrow_tables[list][ref] ? table16(list, ref, bt, block)[index]
                                  : BlockSAD[list][ref][bt * kBlocks + block][index];
}

// The spiral search's answer from a raster scan: the smallest cost below the starting best, of equal
// costs the one earliest in the spiral (rank); the zero vector of the low-complexity mode and the
// starting budget hold rank -1, so that no equal cost displaces them.
int fast_full_integer_search(const imgpel *, int ref, int list, int px, int py, int bt, int pred_x,
                             int pred_y, int *mv_x, int *mv_y, int range, int min_cost, int lambda) {
  MacroblockRecord *mb = &img->mb_data[img->mb_addr];
  int &last_dx = last_found_dx[2 * size_t(ref) + list], &last_dy = last_found_dy[2 * size_t(ref) + list];
  if (!search_setup_done[list][ref]) {
    fill_4x4_tables(mb, ref, list);
    last_dx = last_dy = 0;
  }
  form_block_type(list, ref, bt);
  const int block = (px - img->org_pel_x) / 4 + 4 * ((py - img->org_pel_y) / 4);
  const int cx = search_center_x[list][ref] - img->org_pel_x,
            cy = search_center_y[list][ref] - img->org_pel_y;
  const int window = max_search_range[list][ref];
  const int pitch = fast_full_table_pitch(window);
  const int *rank = raster_order_of(window)->spiral_index.data();

  int64_t best = min_cost;
  int best_rank = -1, best_dx = 0, best_dy = 0;
  if (input->RDOptimization == 0 && pos_00[list][ref] >= 0) {
    const int64_t c = int64_t(mv_cost(lambda, -pred_x, -pred_y)) +
                      fast_full_table_value(list, ref, bt, block, pos_00[list][ref]);
    if (c < min_cost) {
      best = c;
      best_dx = pos_00[list][ref] % pitch - window;
      best_dy = pos_00[list][ref] / pitch - window;
    }
  }
  // The block's range selects the inner square of the window (the first entries of the spiral).
  const int r = iclip3(0, window, range);
  const size_t corner = size_t(window - r) * pitch + size_t(window - r);
  if (narrow_tables[list][ref])
    scan_square(table16(list, ref, bt, block) + corner, rank + corner, pitch, r, cx, cy, pred_x, pred_y, lambda,
                last_dx, last_dy, active_kernels->first_at_most_u16, best, best_rank, best_dx, best_dy);
  else
    scan_square<int32_t>(BlockSAD[list][ref][bt * kBlocks + block] + corner, rank + corner, pitch, r, cx, cy,
                         pred_x, pred_y, lambda, last_dx, last_dy, active_kernels->first_at_most, best,
                         best_rank, best_dx, best_dy);
  last_dx = best_dx;
  last_dy = best_dy;
  *mv_x = cx + best_dx;
  *mv_y = cy + best_dy;
  return best > INT_MAX ? INT_MAX : int(best);
}

} // namespace quelvo
