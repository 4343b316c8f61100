// EPZS search: start-up tables, the integer searches over predictors and patterns, the sub-sample
// refinement and the settings report.
#include "motion/epzs.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "macroblock/macroblock.h"
#include "motion/distortion.h"
#include "motion/full_search.h"
#include "motion/me_module.h"

namespace quelvo {

// Finds motion vectors by testing likely candidates and then walking a small point pattern from
// the best one, instead of scanning the whole window. init_epzs_search has to run first: it builds
// the thresholds, patterns, windows and stores that the searches read, and release_epzs_search
// frees them. The integer searches measure candidates through EpzsSearch and quit once the cost is
// low enough; epzs_integer_search also leaves costs and vectors behind for later blocks. The
// sub-sample searches then refine a vector in a half- and a quarter-sample stage. This state is
// global, so two integer searches must not run at the same time.
int epzs_min_thres[8];
int epzs_med_thres[8];
int epzs_max_thres[8];
int epzs_subpel_thres[8];
// Shift from grid units to quarter samples, set to 2 minus the grid shift. At 2 the grid is full
// samples, so the grid vector (3, -1) is (12, -4) in quarter samples.
int epzs_pattern_shift = 2;
int epzs_window_levels = 0;
int epzs_predictor_capacity = 0;
EpzsPattern *epzs_diamond = nullptr, *epzs_square = nullptr, *epzs_ext_diamond = nullptr,
            *epzs_large_diamond = nullptr, *epzs_sbp_large_diamond = nullptr, *epzs_pmvfast = nullptr;
// These two point at patterns owned by the pointers above, so they are reset on release and not
// freed.
EpzsPattern *epzs_search_pattern = nullptr, *epzs_dual_pattern = nullptr;
EpzsPattern *epzs_window = nullptr, *epzs_window_ext = nullptr, *epzs_predictors = nullptr;
// Indexed by list index, block type - 1 and 4x4 column of the picture. An entry holds the lowest
// cost stored for the block last searched there.
int ***epzs_distortion = nullptr;
int epzs_map_size = 0;
// A map cell counts as visited when it equals this stamp, so raising the stamp forgets the old
// visits without clearing the map.
uint32_t epzs_visit_stamp = 0;

namespace {

// Indexed by block type, with entry 0 as filler. init_epzs_search scales these by the settings,
// bit depth and chroma share.
constexpr int kBaseMin[8] = {0, 64, 32, 32, 16, 8, 8, 4};
constexpr int kBaseMed[8] = {0, 256, 128, 128, 64, 32, 32, 16};
constexpr int kBaseMax[8] = {0, 768, 384, 384, 192, 96, 96, 48};
// For a block type, the larger type whose vector at the same place serves as a predictor: 2 and 3
// look at 1, 4 at 2, 5 and 6 at 4, and 7 at 5.
constexpr int kUplayerType[8] = {1, 1, 1, 1, 2, 4, 4, 5};
// Thresholds stay below this bound so that the stop criterion (9 m + 2 med) cannot overflow.
constexpr int64_t kThresholdLimit = INT_MAX / 16;

// Points are x, y in quarter samples, then the index and count of the points to test after a move
// there. If (4, 0) wins, the next round tests indices 0, 1 and 2, leaving out (-4, 0), which would
// lead back to the old centre.
constexpr EpzsPoint kDiamond[] = {{0, 4, 3, 3}, {4, 0, 0, 3}, {0, -4, 1, 3}, {-4, 0, 2, 3}};
constexpr EpzsPoint kSquare[] = {{0, 4, 7, 3},  {4, 4, 7, 5},   {4, 0, 1, 3},  {4, -4, 1, 5},
                                 {0, -4, 3, 3}, {-4, -4, 3, 5}, {-4, 0, 5, 3}, {-4, 4, 5, 5}};
constexpr EpzsPoint kExtDiamond[] = {{-4, 4, 10, 5}, {0, 8, 10, 8},  {0, 4, 10, 7}, {4, 4, 1, 5},
                                     {8, 0, 1, 8},   {4, 0, 1, 7},   {4, -4, 4, 5}, {0, -8, 4, 8},
                                     {0, -4, 4, 7},  {-4, -4, 7, 5}, {-8, 0, 7, 8}, {-4, 0, 7, 7}};
constexpr EpzsPoint kLargeDiamond[] = {{0, 8, 6, 5},  {4, 4, 0, 3},   {8, 0, 0, 5},  {4, -4, 2, 3},
                                       {0, -8, 2, 5}, {-4, -4, 4, 3}, {-8, 0, 4, 5}, {-4, 4, 6, 3}};
// A next_count of 12 retests the whole pattern after a move, wherever it starts; points measured
// before are dropped by the visited map.
constexpr EpzsPoint kSbpLargeDiamond[] = {{0, 8, 6, 12},  {4, 4, 0, 12},   {8, 0, 0, 12},  {4, -4, 2, 12},
                                          {0, -8, 2, 12}, {-4, -4, 4, 12}, {-8, 0, 4, 12}, {-4, 4, 6, 12},
                                          {0, 2, 6, 12},  {2, 0, 0, 12},   {0, -2, 2, 12}, {-2, 0, 4, 12}};

// One stamp per grid position around the search centre, shared by the integer searches and sized
// in init_epzs_search for the larger of their ranges.
std::vector<uint32_t> visited_map;
// Spatial memory: [list index][reference][block type - 1][row in macroblock][4x4 column][x, y].
short ******spatial_mem = nullptr;
// Size of the reference dimension of spatial_mem. It is kept because freeing needs the same
// dimension and because reads and writes check ref against it.
int spatial_refs = 0;
int distortion_cols = 0;

// The caller owns the result and returns it through free_pattern. A count of 0, as for windows
// without levels, still allocates one point, because calloc of zero bytes may return null and
// would look like a failure.
EpzsPattern *alloc_pattern(int count) {
  auto *p = static_cast<EpzsPattern *>(std::calloc(1, sizeof(EpzsPattern)));
  if (p == nullptr)
    report_alloc_failure("alloc_EPZSpattern: s");
  p->points = static_cast<EpzsPoint *>(std::calloc(size_t(imax(count, 1)), sizeof(EpzsPoint)));
  if (p->points == nullptr)
    report_alloc_failure("alloc_EPZSpattern: s");
  p->point_count = count;
  return p;
}

// Takes the pointer by reference and clears it, so a repeated call returns at once.
void free_pattern(EpzsPattern *&p) {
  if (p == nullptr)
    return;
  std::free(p->points);
  std::free(p);
  p = nullptr;
}

template <size_t N>
EpzsPattern *install_pattern(const EpzsPoint (&pts)[N], int stop, int next_last, EpzsPattern *next) {
  EpzsPattern *p = alloc_pattern(int(N));
  for (size_t i = 0; i < N; ++i) {
    // Scales the table from quarter samples to grid units: with a shift of 2, an offset of 8
    // becomes 2 and -4 becomes -1.
    p->points[i] = pts[i];
    p->points[i].x >>= epzs_pattern_shift;
    p->points[i].y >>= epzs_pattern_shift;
  }
  p->stop_search = stop;
  p->next_last = next_last;
  // Without a successor the pattern names itself, because pattern_search reads next_pattern and
  // its next_last even in the round that ends the search.
  p->next_pattern = next != nullptr ? next : p;
  return p;
}

// Returns the current pointers, so the patterns must be installed before this is called. Index 0
// and unknown values give the small diamond.
EpzsPattern *pattern_by_index(int i) {
  switch (i) {
  case 1:
    return epzs_square;
  case 2:
    return epzs_ext_diamond;
  case 3:
    return epzs_large_diamond;
  case 4:
    return epzs_sbp_large_diamond;
  case 5:
    return epzs_pmvfast;
  default:
    return epzs_diamond;
  }
}

// The product is formed in 64 bits before the clamp; a negative scale gives a threshold of 0.
int scaled_threshold(int scale, int v) {
  const int64_t t = int64_t(scale) * v;
  return int(iclip3<int64_t>(0, kThresholdLimit, t));
}

void build_windows(int range) {
  const int g = input->epzs_grid_shift;
  const int levels = epzs_window_levels;
  epzs_window = alloc_pattern(8 * levels);
  epzs_window_ext = alloc_pattern(20 * levels);
  int n = 0, m = 0;
  // Counting k down puts the smallest ring first. A range of 32 on the full-sample grid has 4
  // levels with d = 4, 8, 16 and 32. The extended offset of the last ring is 48, beyond the range,
  // and the search drops such points with its window test.
  for (int k = levels - 1; k >= 0; --k) {
    const int d = (range << g) >> k;
    // The extended offsets lie half-way beyond the ring; d is already in grid units.
    const int e = (3 * d + 1) >> 1;
    const int ring[8][2] = {{d, 0}, {d, d}, {0, d}, {-d, d}, {-d, 0}, {-d, -d}, {0, -d}, {d, -d}};
    const int ext[12][2] = {{e, -d}, {e, 0},  {e, d},   {d, e},   {0, e},  {-d, e},
                            {-e, d}, {-e, 0}, {-e, -d}, {-d, -e}, {0, -e}, {d, -e}};
    for (const auto &p : ring) {
      epzs_window->points[n++] = {p[0], p[1], 0, 0};
      // The extended window repeats the 8 ring points and adds 12 more, which gives the 20 per
      // level allocated above.
      epzs_window_ext->points[m++] = {p[0], p[1], 0, 0};
    }
    for (const auto &p : ext)
      epzs_window_ext->points[m++] = {p[0], p[1], 0, 0};
  }
}

inline int saturate_int(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

// The searched block as 8-bit samples (packed, stride its width).
alignas(32) uint8_t orig_bytes[256];

// Copies the n samples of the block into orig_bytes when the plane being coded has samples of at most 8
// bits (the reference then has) and the block's fit: true when the SAD may read the copy.
bool block_as_bytes(const KernelTable &k, const imgpel *orig, int n) {
  // The depth test comes first, so deeper samples are not narrowed at all. On false the content of
  // orig_bytes must not be used.
  return img->max_pel_value_cur <= 255 && k.narrow_row(orig, n, orig_bytes) != 0;
}

// ---------------------------------------------------------------------------------------------------
// One integer search: its inputs, the best and second-best candidates and the measuring routine.
struct EpzsSearch {
  // Filled by an integer search before its first measurement; the optional pointers start as null
  // and switch on the faster SAD paths in measure.
  const imgpel *orig;
  int w, h, px, py, bt;
  int pred_x, pred_y; // quarter samples
  int lambda;
  int s;             // epzs_pattern_shift: grid units to quarter samples
  int cx, cy, range; // centre and window in grid units
  int window_outside; // 1: a candidate may reach outside the reference (tested per candidate)
  bool bi;
  MeDistortionFn dist;
  bool luma_sad; // dist is me_sad_uni over luma only: measured inline
  const KernelTable *kernels;
  // Full-sample grid with luma_sad: the block's full-sample samples of the reference at vector (0, 0),
  // read straight while the reference is not clipped.
  const imgpel *full_base;
  int stride;
  // The block as 8-bit samples when it and the reference fit in 8 bits (else nullptr).
  const uint8_t *orig8;
  // With full_base and orig8: the same samples in the reference's byte copy when it has one.
  const uint8_t *full_bytes;
  // The visited map around the centre and its half side.
  uint32_t *map_centre;
  int map_side, map_half;
  bool map_covers_window;
  int fixed_qx, fixed_qy; // absolute quarter-sample position of the held block (bi-predictive)
  // Vector cost of the held block, added to each candidate so that totals cover both vectors; it
  // stays 0 with one reference.
  int64_t fixed_cost;
  // The me_ctx flag that measure updates: ref_outside_flag for one reference,
  // bi_searched_outside_flag for two.
  int *outside_flag;
  int64_t best, second;
  int best_x, best_y, second_x, second_y;
  // Set once offer has accepted a candidate as best or second best; the dual refinement needs it,
  // as the second best is otherwise just the centre.
  bool second_flag;

  // |v| <= r for r >= 0 (search ranges and the map's half side are), as one unsigned comparison.
  static bool within(int v, int r) { return unsigned(v + r) <= unsigned(2 * r); }
  // Both edges belong to the window: with cx 10 and range 4, x from 6 to 14 passes.
  bool in_window(int x, int y) const { return within(x - cx, range) && within(y - cy, range); }
  bool inside_map(int x, int y) const { return within(x - cx, map_half) && within(y - cy, map_half); }
  // Marks (x, y) of the map visited; false when it already was.
  bool mark(int x, int y) const {
    // Offsets from the centre can be negative, so the index is signed and counts from the map's
    // middle cell. The point must lie inside the map; callers check this or rely on
    // map_covers_window.
    uint32_t &c = map_centre[ptrdiff_t(y - cy) * map_side + (x - cx)];
    if (c == epzs_visit_stamp)
      return false;
    c = epzs_visit_stamp;
    return true;
  }
  // Marks (x, y) visited; false when it already was. Points beyond the map count as unvisited.
  bool visit(int x, int y) const { return !inside_map(x, y) || mark(x, y); }
  // The same for a point of the window (which the map mostly covers).
  bool visit_in_window(int x, int y) const { return map_covers_window ? mark(x, y) : visit(x, y); }
  // Vectors are costed in quarter samples against the predictor: with s = 2, x = 3 and pred_x = 10
  // the horizontal difference is 2.
  int64_t motion_cost(int x, int y) const {
    return int64_t(mv_cost(lambda, (x << s) - pred_x, (y << s) - pred_y)) + fixed_cost;
  }
  // Motion cost plus distortion; the routine may stop once the sum can no longer beat limit. Points
  // outside the window are measured only with window_outside set (then every point takes the outside
  // test; inside a window clear of the picture's edges no point needs it).
  [[gnu::always_inline]] int64_t measure(int x, int y, int64_t limit) const {
    // Position relative to the unpadded picture, as the edge test needs it. The + 80 in the calls
    // below moves it into the padded reference.
    const int qx = 4 * px + (x << s), qy = 4 * py + (y << s);
    if (window_outside)
      *outside_flag =
          (qx < 0 || qy < 0 || qx > 4 * (me_ctx.me_ref_width - w) || qy > 4 * (me_ctx.me_ref_height - h)) ? 1
                                                                                                          : 0;
    // The vector cost is needed first, because it decides how much distortion the candidate may
    // still have.
    const int64_t mc = motion_cost(x, y);
    const int64_t budget = distortion_budget(limit, mc);
    int d;
    if (bi)
      d = me_ctx.me_dist_bi_current(orig, h, w, budget, fixed_qx, fixed_qy, qx + 80, qy + 80);
    else if (full_base != nullptr && !me_ctx.ref_outside_flag) {
      // Grid units are full samples here, so a vector is a plain offset from the base pointer.
      // Both sample forms use the same stride.
      const ptrdiff_t at = ptrdiff_t(y) * stride + x;
      d = saturate_int(full_bytes != nullptr ? kernels->sad_block_bytes(orig8, full_bytes + at, stride, w, h, budget)
                       : orig8 != nullptr    ? kernels->sad_block_u8(orig8, full_base + at, stride, w, h, budget)
                                             : kernels->sad_block(orig, full_base + at, stride, w, h, budget));
    }
    else if (luma_sad)
      d = orig8 != nullptr ? me_sad_luma(*kernels, orig8, h, w, budget, qx + 80, qy + 80)
                           : me_sad_luma(*kernels, orig, h, w, budget, qx + 80, qy + 80);
    else
      d = dist(orig, h, w, budget, qx + 80, qy + 80);
    return mc + d;
  }
  // A predictor: measured once, kept as best or second best.
  [[gnu::always_inline]] void offer(int x, int y) {
    // The limit is the second-best cost and not the best, since a candidate that beats only the
    // second is still kept for the dual refinement.
    const int64_t cost = measure(x, y, second);
    if (cost < best) {
      // The old best moves to second place before it is overwritten; the reverse order would lose
      // it.
      second = best, second_x = best_x, second_y = best_y;
      best = cost, best_x = x, best_y = y;
      second_flag = true;
    } else if (cost < second) {
      second = cost, second_x = x, second_y = y;
      second_flag = true;
    }
  }
  bool near_centre(int x, int y) const {
    // The limit equals two full samples on each grid: 2 units when s is 2, 8 units when s is 0.
    // The zero vector counts as near wherever the centre is.
    const int lim = 2 << (2 - s);
    return (x == 0 && y == 0) || (iabs(x - cx) < lim && iabs(y - cy) < lim);
  }
  // The refinement pattern of a search that did not stop at its predictors.
  EpzsPattern *refinement_pattern(int ref, int64_t stop) const {
    if (input->EPZSPattern == 0)
      return epzs_diamond;
    // A cost not far above the stop level gets a small pattern. With a medium threshold of 256 and
    // a stop of 352 the bound is 384 + 352 = 736.
    if (best < (3 * int64_t(epzs_med_thres[bt]) >> 1) + stop)
      return near_centre(best_x, best_y) ? epzs_diamond : epzs_square;
    // The configured pattern goes to block types below 6 on the first reference and to type 1 on
    // any reference; other searches use the square.
    return (bt < 6 && (ref == 0 || bt == 1)) ? epzs_search_pattern : epzs_square;
  }
  // The pattern of the dual refinement around the second best.
  EpzsPattern *dual_pattern() const {
    // A best at zero or at the centre suggests little motion, so a small pattern around the second
    // best is enough.
    if ((best_x == 0 && best_y == 0) || (best_x == cx && best_y == cy))
      return near_centre(second_x, second_y) ? epzs_diamond : epzs_square;
    return epzs_dual_pattern;
  }
  // Pattern search from (x0, y0): points replace the best only when strictly cheaper.
  void pattern_search(EpzsPattern *pattern, int x0, int y0) {
    // Walks a pattern while it finds improvements, then hands over to its successor until a
    // pattern with stop_search set has finished. The patterns installed here have next_last 1, so
    // a successor gets a single pass without moving on.
    EpzsPattern *cur = pattern;
    int last = 0;
    int ox = x0, oy = y0;
    int start = 0, count = cur->point_count;
    for (;;) {
      int best_point = -1;
      const int points = cur->point_count;
      // The walk through the points is circular: start 3 and count 3 in a pattern of 4 test the
      // indices 3, 0 and 1.
      int idx = start % points;
      for (int n = 0; n < count; ++n, idx = idx + 1 == points ? 0 : idx + 1) {
        const int x = ox + cur->points[idx].x, y = oy + cur->points[idx].y;
        // The window test must come first, because visit_in_window may index the map unchecked. A
        // point visited before has already been compared with the best, so skipping it loses
        // nothing.
        if (!in_window(x, y) || !visit_in_window(x, y))
          continue;
        const int64_t cost = measure(x, y, best);
        if (cost < best) {
          best = cost, best_x = x, best_y = y;
          best_point = idx;
        }
      }
      // After a gain the pattern is recentred and only the points named by the winner are tested.
      // This repeats until a round brings no gain.
      if (last == 0 && best_point >= 0) {
        ox = best_x, oy = best_y;
        start = cur->points[best_point].next_start;
        count = cur->points[best_point].next_count;
        continue;
      }
      // Read before cur moves on, since the flag belongs to the pattern just finished.
      const int stop = cur->stop_search;
      cur = cur->next_pattern;
      last = cur->next_last;
      if (stop)
        break;
      // The successor starts from the overall best. In a dual search that found nothing better,
      // this is the earlier best and not the starting point.
      ox = best_x, oy = best_y;
      start = 0, count = cur->point_count;
    }
  }
};

// Multiplies by a scale in which 256 means 1 and rounds to grid units in the same shift. With v =
// 10, factor 256 and shift 10, (2560 + 512) >> 10 gives 3, the rounded value of 2.5 full samples.
inline int scale_component(int v, int factor, int shift) {
  return (v * factor + (1 << (shift - 1))) >> shift;
}

// A neighbour's reference and vector after the MBAFF frame/field conversion, and the vector scaled to
// the searched reference in grid units.
struct EpzsNeighbour {
  int available;
  int ref;
  int v[2];
};

EpzsNeighbour epzs_neighbour(MacroblockRecord *mb, int xn, int yn, int8_t **ref_idx, short ***mvs, int L,
                             int ref, int s, bool block_unavailable) {
  // An unavailable neighbour keeps reference -1 and a zero vector, which callers tell apart from
  // real data by available and ref.
  EpzsNeighbour n{0, -1, {0, 0}};
  if (block_unavailable)
    return n;
  NeighbourPosition p;
  neighbour_block_luma(mb, xn, yn, &p);
  if (!p.available)
    return n;
  n.available = 1;
  int r = ref_idx[p.abs_y][p.abs_x];
  const short *v = mvs[p.abs_y][p.abs_x];
  int vshift = s + 8;
  if (img->MbaffFrameFlag) {
    const int cur_field = mb->mb_field_decoding_flag;
    const int nb_field = img->mb_data[p.mb_address].mb_field_decoding_flag;
    // A field macroblock next to a frame one doubles the neighbour's reference index and halves
    // its vertical vector through one more shift. The test keeps a negative reference unchanged.
    if (cur_field && !nb_field) {
      if (r >= 0)
        r *= 2;
      vshift = s + 9;
    } else if (!cur_field && nb_field) {
      // The reverse case halves the index and doubles the vertical vector; shifting -1 right
      // leaves -1, so a missing reference stays missing.
      r >>= 1;
      vshift = s + 7;
    }
  }
  n.ref = r;
  // A negative reference has no factor; entry 0 stands in (its stored vector is normally zero).
  const int factor =
      epzs_scale[L][iclip3(0, kEpzsScaleEntries - 1, ref)][iclip3(0, kEpzsScaleEntries - 1, r)];
  // Frame/field conversion affects rows only, so the horizontal part keeps the plain shift.
  n.v[0] = scale_component(v[0], factor, s + 8);
  n.v[1] = scale_component(v[1], factor, vshift);
  return n;
}

// The predictors of one search in the points of p; the count and the capacity are kept here (in
// registers, not reloaded after every stored point) and the count written back by done().
struct PredictorList {
  // Additions beyond the capacity are dropped. Duplicates may enter, as the visited map filters
  // them out when the list is measured.
  EpzsPattern *p;
  int capacity;
  int count = 0;
  void clear() { count = 0; }
  void add(int x, int y) {
    if (count < capacity)
      p->points[count++] = {x, y, 0, 0};
  }
  void done() { p->point_count = count; }
  // The searches offer the zero vector on its own, so zero results from the other sources would
  // just use up room.
  void add_nonzero(int x, int y) {
    if (x != 0 || y != 0)
      add(x, y);
  }
};

// Does no checks: the caller must know that the store exists, that ref is below spatial_refs and
// that row and column are in range.
short *spatial_at(int L, int ref, int bt, int row, int col) { return spatial_mem[L][ref][bt - 1][row][col]; }

// The C neighbour lies inside the macroblock in a part not searched yet.
bool c_not_yet_searched(int x, int y, int w) {
  // In the macroblock's top row the neighbour lies in the row of macroblocks above.
  if (y <= 0)
    return false;
  // A lower partition 16 wide looks into the macroblock to the right, which comes later. In the
  // left half at y = 4 or 12, a block ending at x = 8 looks into a right quadrant still to be
  // searched: the 4x4 block at (4, 4) needs (8, 3). At y = 8 that quadrant is done, so the answer
  // is false.
  if (x < 8)
    return (y == 8 && w == 16) || (y != 8 && x + w == 8);
  return x + w == 16;
}

// Offsets 2 and 4 select the top and bottom field vectors and other values the frame's; null means
// no temporal predictors.
short ****colocated_set(int list_offset) {
  if (epzs_colocated == nullptr)
    return nullptr;
  if (list_offset == 2)
    return epzs_colocated->top_set;
  if (list_offset == 4)
    return epzs_colocated->bottom_set;
  return epzs_colocated->frame_set;
}

// Stage table of the sub-sample refinement: centre, the cross, then the four diagonals (the tenth
// entry repeats the sixth).
constexpr int kSubpelTable[10][2] = {{0, 0},  {-2, 0}, {0, 2},  {2, 0},   {0, -2},
                                     {-2, 2}, {2, 2},  {2, -2}, {-2, -2}, {-2, 2}};

// Diagonal entries to measure given the best and second-best cross indices (0 centre, 1-4 the cross).
int diagonals_for(int a, int b, bool quarter, int out[4]) {
  // Sorting the pair lets the cases below ignore which one was the best.
  if (a > b)
    std::swap(a, b);
  // Both indices are 0 when no cross point was kept as best or second best. The half-sample stage
  // then skips the diagonals, while the quarter-sample stage tests all four.
  if (a == 0 && b == 0) {
    if (!quarter)
      return 0;
    out[0] = 5, out[1] = 6, out[2] = 7, out[3] = 8;
    return 4;
  }
  if (a == 0) {
    // Gives the two diagonals beside the cross point b. For b = 1 at (-2, 0) these are entries 8
    // and 5, at (-2, -2) and (-2, 2).
    static const int next[5][2] = {{0, 0}, {8, 5}, {5, 6}, {6, 7}, {7, 8}};
    out[0] = next[b][0], out[1] = next[b][1];
    return 2;
  }
  // Indices 1 and 3, or 2 and 4, lie on opposite sides of the centre and give no common direction,
  // so no diagonal can be ruled out.
  if (b - a == 2) {
    out[0] = 5, out[1] = 6, out[2] = 7, out[3] = 8;
    return 4;
  }
  // Adjacent: left+down, down+right, right+up, up+left.
  out[0] = (a == 1 && b == 4) ? 8 : 4 + a;
  return 1;
}

// Carries the best cost from the half-sample to the quarter-sample stage, with best_i as an index
// into kSubpelTable for the current stage.
struct SubpelStage {
  int64_t best;
  int best_i;
};

} // namespace

int epzs_levels_for_range(int range) {
  // The loop finds the base-2 logarithm of the squared range, rounded down. For 32 that is 10,
  // which gives 11 / 2 - 1 = 4 levels; for 1 it is 0, and the final maximum turns -1 into 0. The
  // bound on k keeps the shift within 64 bits.
  const int64_t rr = int64_t(range) * range;
  int count = 0;
  for (int k = 1; k < 62 && (int64_t(1) << k) <= rr; ++k)
    ++count;
  return imax((count + 1) / 2 - 1, 0);
}

// Returns the approximate number of bytes taken, cut at INT_MAX. The order inside matters: the
// pattern shift, the level count and the column count are each set before the code that reads
// them.
int init_epzs_search() {
  int64_t bytes = 0;
  const int g = input->epzs_grid_shift;
  epzs_pattern_shift = 2 - g;
  const int range = imax(input->SearchRange, 0);

  // Thresholds.
  double c = 0.0;
  // Chroma distortion is part of the measured cost when enabled, so the thresholds grow with its
  // share. For 8-bit samples, weight 1 and chroma of half width and height, c is 0.25 and a base
  // of 256 becomes 64 + 256 = 320.
  if (input->ChromaMEEnable && img->luma_width > 0 && img->luma_height > 0)
    c = double(1 << imax(input->BitDepthChroma - 8, 0)) * input->ChromaMEWeight *
        (double(img->chroma_width) * img->chroma_height) / (double(img->luma_width) * img->luma_height);
  // Each bit beyond 8 doubles the thresholds, as sample differences double too: 10-bit luma gives
  // a factor of 4.
  const int luma_factor = 1 << imax(input->BitDepthLuma - 8, 0);
  auto v = [&](int base) { return int(c * base + 0.5) + luma_factor * base; };
  for (int t = 0; t < 8; ++t) {
    epzs_min_thres[t] = scaled_threshold(input->EPZSMinThresScale, v(kBaseMin[t]));
    epzs_med_thres[t] = scaled_threshold(input->EPZSMedThresScale, v(kBaseMed[t]));
    epzs_max_thres[t] = scaled_threshold(input->EPZSMaxThresScale, v(kBaseMax[t]));
    epzs_subpel_thres[t] = scaled_threshold(input->EPZSSubPelThresScale, v(kBaseMed[t]));
  }

  // Patterns.
  epzs_diamond = install_pattern(kDiamond, 1, 1, nullptr);
  epzs_square = install_pattern(kSquare, 1, 1, nullptr);
  epzs_ext_diamond = install_pattern(kExtDiamond, 1, 1, nullptr);
  epzs_large_diamond = install_pattern(kLargeDiamond, 1, 1, nullptr);
  epzs_sbp_large_diamond = install_pattern(kSbpLargeDiamond, 0, 1, epzs_diamond);
  epzs_pmvfast = install_pattern(kLargeDiamond, 0, 1, epzs_diamond);
  // The selection copies pointers, so it must follow all the installs.
  epzs_search_pattern = pattern_by_index(input->EPZSPattern);
  // The dual setting is one higher than the pattern index, since 0 switches the refinement off: 2
  // selects the square, 1 the diamond.
  epzs_dual_pattern =
      input->EPZSDualRefinement >= 2 ? pattern_by_index(input->EPZSDualRefinement - 1) : epzs_diamond;

  // Windows and the predictor list.
  epzs_window_levels = epzs_levels_for_range(range);
  build_windows(range);
  // Matches what epzs_integer_search can add: 5 for zero and the neighbours, 5 from other block
  // types and references, 3 spatial, 9 temporal and up to 20 per window level. With both options
  // at 1 and 4 levels this is 102. A new source of predictors needs more room here, or the last
  // ones are dropped.
  epzs_predictor_capacity =
      3 * (3 * input->EPZSTemporal + input->EPZSSpatialMem) + 10 + 20 * epzs_window_levels;
  epzs_predictors = alloc_pattern(epzs_predictor_capacity);
  bytes +=
      int64_t(sizeof(EpzsPoint)) * (12 * 3 + 8 * 3 + 4 + 28 * epzs_window_levels + epzs_predictor_capacity);

  // Stores.
  distortion_cols = imax(img->luma_width / 4, 1);
  bytes += get_mem3Dint(&epzs_distortion, 6, 7, distortion_cols);
  // The map serves both integer searches, so it takes the larger range. A range of 16 gives a side
  // of 33, or 66 with a grid shift of 1, which is then raised to 67.
  const int map_range =
      input->BiPredMotionEstimation ? imax(range, imax(input->BiPredMESearchRange, 0)) : range;
  epzs_map_size = (2 * map_range + 1) << g;
  // The map is centred on the search centre, so it needs an odd side.
  if (epzs_map_size % 2 == 0)
    ++epzs_map_size;
  // Cells start at 0 and the first search uses stamp 1, so a fresh map reads as unvisited.
  visited_map.assign(size_t(epzs_map_size) * size_t(epzs_map_size), 0u);
  bytes += int64_t(visited_map.size() * sizeof(uint32_t));
  epzs_visit_stamp = 0;
  if (input->EPZSSpatialMem) {
    // Field macroblocks and field pictures index up to twice as many references.
    spatial_refs = imax(1, 2 * img->max_ref_pictures);
    // The row dimension is 4, a single row of macroblocks, which later rows overwrite.
    bytes += get_mem6Dshort(&spatial_mem, 6, spatial_refs, 7, 4, distortion_cols, 2);
  }
  if (input->EPZSTemporal) {
    epzs_colocated = alloc_EPZScolocated(img->luma_height, img->luma_width, input->MbInterlace ? 1 : 0);
    const int rows = img->luma_height / 4, cols = img->luma_width / 4;
    bytes += int64_t(2) * rows * cols * 2 * int64_t(sizeof(short)) * (input->MbInterlace ? 2 : 1);
  }
  return int(imin<int64_t>(bytes, INT_MAX));
}

void release_epzs_search() {
  free_pattern(epzs_diamond);
  free_pattern(epzs_square);
  free_pattern(epzs_ext_diamond);
  free_pattern(epzs_large_diamond);
  free_pattern(epzs_sbp_large_diamond);
  free_pattern(epzs_pmvfast);
  free_pattern(epzs_window);
  free_pattern(epzs_window_ext);
  free_pattern(epzs_predictors);
  // Their targets were freed above, so these must not keep the old addresses.
  epzs_search_pattern = epzs_dual_pattern = nullptr;
  if (epzs_distortion != nullptr) {
    free_mem3Dint(epzs_distortion, 6);
    epzs_distortion = nullptr;
  }
  visited_map.clear();
  visited_map.shrink_to_fit();
  if (spatial_mem != nullptr) {
    // The dimensions must equal those of the allocation, hence the saved spatial_refs.
    free_mem6Dshort(spatial_mem, 6, spatial_refs, 7, 4);
    spatial_mem = nullptr;
  }
  destroy_EPZScolocated(epzs_colocated);
  epzs_colocated = nullptr;
}

namespace {

// Starts a search call: a new visit stamp (the map is cleared only when the stamp wraps).
void next_visit_stamp() {
  // The stamp is unsigned and wraps to 0, the value of a cleared cell. Old stamps could then match
  // new ones, so the map is cleared and counting restarts at 1.
  if (++epzs_visit_stamp == 0) {
    std::fill(visited_map.begin(), visited_map.end(), 0u);
    epzs_visit_stamp = 1;
  }
}

// Starts a search's visits: a new stamp and the map centred on the search centre.
void start_visits(EpzsSearch &S) {
  next_visit_stamp();
  S.map_side = epzs_map_size;
  S.map_half = epzs_map_size / 2;
  // Points at the middle cell so that signed offsets reach the whole map: with side 33 the half is
  // 16 and the cell is 16 * 33 + 16 = 544.
  S.map_centre = visited_map.data() + size_t(S.map_half) * size_t(epzs_map_size) + size_t(S.map_half);
  // When the range fits in the map, window points can skip the map's bounds test.
  S.map_covers_window = S.range <= S.map_half;
}

void store_spatial(int L, int ref, int bt, int y, int px, int x, int vy) {
  // References beyond the store are left out silently; the reading side makes the same test.
  if (spatial_mem == nullptr || ref >= spatial_refs)
    return;
  // The row is taken within the macroblock and the column within the picture, so a later block
  // finds its left and upper neighbours here.
  short *m = spatial_at(L, ref, bt, (y / 4) & 3, iclip3(0, distortion_cols - 1, px / 4));
  m[0] = short(iclip3(-32768, 32767, x));
  m[1] = short(iclip3(-32768, 32767, vy));
}

} // namespace

// Searches one reference from the centre given in mv_x and mv_y, in grid units, and returns the
// best vector there and its cost as the result. Early exits are tried first and the costlier
// stages follow only while the cost stays high, so the order of stages is part of the speed.
// References should be searched from 0 upwards, because reference 0 restarts the stored cost that
// later ones compare with.
int epzs_integer_search(MacroblockRecord *mb, const imgpel *orig, int ref, int list, int list_offset,
                        int8_t **ref_idx, short ***mvs, int px, int py, int bt, const short pred[2],
                        int *mv_x, int *mv_y, int range, int /*min_cost*/, int lambda) {
  // Must come first, as the code below reads the reference's planes and size from me_ctx.
  const int weighted = setup_uni_reference(list, ref);
  const int L = list + list_offset;
  const int s = epzs_pattern_shift, g = input->epzs_grid_shift;
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int x = px - img->org_pel_x, y = py - img->org_pel_y;
  const bool frame_picture = img->structure == FRAME;
  // Costs for this list and block type, one per 4x4 column of the picture.
  int *stored = epzs_distortion[L][bt - 1];
  const int col = iclip3(0, distortion_cols - 1, px / 4);

  EpzsSearch S{};
  S.orig = orig, S.w = w, S.h = h, S.px = px, S.py = py, S.bt = bt;
  S.pred_x = pred[0], S.pred_y = pred[1], S.lambda = lambda, S.s = s;
  S.cx = *mv_x, S.cy = *mv_y, S.range = range;
  // Entry 0 is the metric of the integer stage; epzs_subpel_search takes entries 1 and 2.
  S.dist = (weighted ? me_dist_uni_wp : me_dist_uni)[0];
  S.luma_sad = S.dist == me_sad_uni && me_sad_is_luma_only();
  S.kernels = active_kernels;
  // Only on the full-sample grid does a vector address the unshifted plane directly; finer grids
  // go through the phase planes.
  if (S.luma_sad && s == 2) {
    S.stride = pad_luma_width;
    S.full_base = me_ctx.me_ref_luma[0][0][0] + ptrdiff_t(py + IMG_PAD_SIZE) * S.stride + px + IMG_PAD_SIZE;
  }
  if (S.luma_sad && block_as_bytes(*S.kernels, orig, w * h))
    S.orig8 = orig_bytes;
  if (S.full_base != nullptr && S.orig8 != nullptr) {
    // The byte copy is used only when its row length equals S.stride, because both forms share the
    // offsets computed in measure.
    const StorablePictureRecord *p = listX[L][ref];
    const uint8_t *bytes = plane_bytes_for(p, me_ctx.me_ref_luma);
    if (bytes != nullptr && p->padded_luma_width == S.stride)
      S.full_bytes = bytes + ptrdiff_t(py + IMG_PAD_SIZE) * S.stride + px + IMG_PAD_SIZE;
  }
  S.outside_flag = &me_ctx.ref_outside_flag;
  start_visits(S);
  // The centre is measured below without a visit test, so it is marked here to keep the candidate
  // list from measuring it again.
  S.visit(S.cx, S.cy);

  // The window flag: the centre in absolute grid units against the picture.
  const int ax = (px << g) + S.cx, ay = (py << g) + S.cy;
  // Compares the whole window with the picture, so a window clear of the edges needs no test per
  // candidate. With ax = 64, range 32, width 176 and a block 16 wide on the full-sample grid, 64
  // lies between 32 and 128 and the horizontal test stays clear.
  S.window_outside = (ax <= range || ax >= ((me_ctx.me_ref_width - w) << g) - range || ay <= range ||
                      ay >= ((me_ctx.me_ref_height - h) << g) - range)
                         ? 1
                         : 0;
  // Set here because measure leaves the flag alone when window_outside is 0, and an earlier search
  // may have left another value.
  me_ctx.ref_outside_flag = S.window_outside;
  S.best = S.measure(S.cx, S.cy, INT_MAX);
  S.best_x = S.cx, S.best_y = S.cy;
  S.second = INT_MAX, S.second_x = S.cx, S.second_y = S.cy;
  S.second_flag = false;

  auto finish = [&](bool store_cost) {
    // Reference 0 overwrites the column, dropping the value of the block above; later references
    // can only lower it. The entry thus follows the best reference so far.
    if (store_cost && (ref == 0 || S.best < stored[col]))
      stored[col] = int(imin<int64_t>(S.best, INT_MAX));
    store_spatial(L, ref, bt, y, px, S.best_x, S.best_y);
    *mv_x = S.best_x, *mv_y = S.best_y;
    return int(imin<int64_t>(S.best, INT_MAX));
  };

  // An earlier reference already does well and beats this one's centre. With a threshold of 256, a
  // stored cost of 200 and a centre cost of 300, the search ends here and the stored cost stays.
  if (ref > 0 && frame_picture && stored[col] < epzs_med_thres[bt] && stored[col] < S.best)
    return finish(false);
  // A centre this cheap is accepted without looking at any neighbour.
  if (S.best <= epzs_med_thres[bt])
    return finish(true);

  // Neighbours.
  const bool c_blocked = c_not_yet_searched(x, y, w);
  const EpzsNeighbour a = epzs_neighbour(mb, x - 1, y, ref_idx, mvs, L, ref, s, false);
  const EpzsNeighbour b = epzs_neighbour(mb, x, y - 1, ref_idx, mvs, L, ref, s, false);
  const EpzsNeighbour c = epzs_neighbour(mb, x + w, y - 1, ref_idx, mvs, L, ref, s, c_blocked);
  const EpzsNeighbour d = epzs_neighbour(mb, x - 1, y - 1, ref_idx, mvs, L, ref, s, false);
  const bool last_col = img->org_pel_x + 16 >= img->luma_width;
  const bool last_row = img->org_pel_y + 16 >= img->luma_height;
  // False where the column to the right falls outside the picture, and for some blocks of the left
  // half in the last macroblock column; used to limit the temporal predictors.
  const bool right = !(last_col && (x + w == 16 || (x < 8 && y != 0 && y != 8 && x + w == 8)));
  const bool below = !(last_row && y + h == 16);

  // Stop criterion.
  const int wc = w / 4;
  int64_t m = INT_MAX;
  // Neighbour costs show what is reachable in this area. For reference 0, stored[col] still
  // belongs to the block above, since finish has not replaced it yet.
  if (a.available && col - wc >= 0)
    m = imin<int64_t>(m, stored[col - wc]);
  if (b.available)
    m = imin<int64_t>(m, stored[col]);
  if (c.available && col + wc < distortion_cols)
    m = imin<int64_t>(m, stored[col + wc]);
  // Keeps m between the thresholds. With 64, 256 and 768, a lowest neighbour cost of 500 gives a
  // stop of (4500 + 512) >> 3 = 626. A cost of 100 is raised to 256 and gives 352; without
  // neighbours m is 768 and the stop 928.
  m = imin<int64_t>(epzs_max_thres[bt], imax<int64_t>(epzs_min_thres[bt], m));
  m = imax<int64_t>(m, epzs_med_thres[bt]);
  const int64_t stop = (9 * m + 2 * epzs_med_thres[bt]) >> 3;

  // Predictors.
  PredictorList P{epzs_predictors, epzs_predictor_capacity};
  P.clear();
  P.add(0, 0);
  const int off = 3 << g;
  // A missing neighbour is replaced by a point three full samples from zero, in a different
  // direction for each of the four, so that the list still spreads out.
  P.add(a.available ? a.v[0] : off, a.available ? a.v[1] : 0);
  P.add(b.available ? b.v[0] : 0, b.available ? b.v[1] : off);
  P.add(c.available ? c.v[0] : -off, c.available ? c.v[1] : 0);
  P.add(d.available ? d.v[0] : 0, d.available ? d.v[1] : -off);

  if (spatial_mem != nullptr && ref < spatial_refs) {
    const int row = y / 4, hc = h / 4;
    if (col - wc >= 0) {
      const short *v = spatial_at(L, ref, bt, row, col - wc);
      P.add_nonzero(v[0], v[1]);
    }
    // In the macroblock's top row the index wraps to the bottom of the store, which still holds
    // the row of macroblocks above. For a block 8 high, row 0 reads row 2, and row 2 reads row 0.
    const int above_row = row - hc >= 0 ? row - hc : 4 - hc;
    const short *v = spatial_at(L, ref, bt, above_row, col);
    P.add_nonzero(v[0], v[1]);
    if (col + wc < distortion_cols) {
      const short *u = spatial_at(L, ref, bt, above_row, col + wc);
      P.add_nonzero(u[0], u[1]);
    }
  }

  short ****set = input->EPZSTemporal ? colocated_set(list_offset) : nullptr;
  if (set != nullptr) {
    // Field sets have half the rows of the frame.
    const int rows = list_offset == 0 ? epzs_colocated->height / 4 : epzs_colocated->height / 8;
    const int cols = epzs_colocated->width / 4;
    const int r0 = py / 4, c0 = px / 4;
    const int factor = epzs_scale[L][iclip3(0, kEpzsScaleEntries - 1, ref)][0];
    auto temporal = [&](int r, int cc) {
      // Positions outside the co-located picture are skipped, so the calls below need not check
      // the borders.
      if (r < 0 || cc < 0 || r >= rows || cc >= cols)
        return;
      const short *v = set[list][r][cc];
      P.add_nonzero(scale_component(v[0], factor, s + 8), scale_component(v[1], factor, s + 8));
    };
    temporal(r0, c0);
    // The co-located vector itself is offered whenever a set exists; its surroundings are added
    // only while the cost is above the stop level and for the first two references.
    if (stop < S.best && ref < 2) {
      const int hc = h / 4;
      if (a.available) {
        temporal(r0, c0 - 1);
        if (b.available)
          temporal(r0 - 1, c0 - 1);
        if (below)
          temporal(r0 + hc, c0 - 1);
      }
      if (b.available)
        temporal(r0 - 1, c0);
      if (right) {
        temporal(r0, c0 + wc);
        if (b.available)
          temporal(r0 - 1, c0 + wc);
        if (below)
          temporal(r0 + hc, c0 + wc);
      }
      if (below)
        temporal(r0 + hc, c0);
    }
  }

  const bool field_like = !frame_picture || list_offset != 0;
  const bool p_slice = img->slice_type == P_SLICE || img->slice_type == SP_SLICE;
  // The window points are costly, so they are limited to low references, mostly larger blocks and
  // unmet stop levels. Setting 1 allows them in P and SP slices, setting 2 in other slices too.
  if (stop < S.best && ((ref < 2 && bt < 5) || (field_like && ref < 3)) &&
      (input->EPZSFixedPredictors == 2 || (input->EPZSFixedPredictors == 1 && p_slice))) {
    // When none of the four neighbours has a reference there is no hint of the motion, so large
    // blocks get the denser window.
    const bool ext =
        bt < 5 && a.ref < 0 && b.ref < 0 && c.ref < 0 && d.ref < 0 && (field_like ? ref <= 1 : ref == 0);
    const EpzsPattern *win = ext ? epzs_window_ext : epzs_window;
    for (int i = 0; i < win->point_count; ++i)
      P.add(S.cx + win->points[i].x, S.cy + win->points[i].y);
  }

  // Takes vectors already found at this position for other block types and references. The first
  // macroblock is left out.
  if ((ref == 0 || stop < S.best) && img->mb_addr != 0) {
    short ****smv = img->searched_mvs[y / 4][x / 4];
    // Rounds to the nearest grid unit: with s = 2, 5 becomes 1 and 6 becomes 2. The case s = 0 is
    // separate because its rounding term would need a negative shift.
    auto to_grid = [s](int v) { return s == 0 ? v : (v + (1 << (s - 1))) >> s; };
    const short *u = smv[list][ref][kUplayerType[bt]];
    P.add_nonzero(to_grid(u[0]), to_grid(u[1]));
    if (ref > 0 && (bt < 5 || !frame_picture)) {
      const int rr = iclip3(0, kEpzsScaleEntries - 1, ref);
      // The same block's vectors for the previous and the first reference are scaled by the
      // reference distances before they serve here.
      const short *p1 = smv[list][ref - 1][bt];
      const int f1 = epzs_scale[L][rr][rr - 1];
      P.add_nonzero(scale_component(p1[0], f1, s + 8), scale_component(p1[1], f1, s + 8));
      const short *p0 = smv[list][0][bt];
      const int f0 = epzs_scale[L][rr][0];
      P.add_nonzero(scale_component(p0[0], f0, s + 8), scale_component(p0[1], f0, s + 8));
    }
    if (bt != 1) {
      const short *v = smv[list][ref][1];
      P.add_nonzero(to_grid(v[0]), to_grid(v[1]));
    }
    if (bt != 4) {
      const short *v = smv[list][ref][4];
      P.add_nonzero(to_grid(v[0]), to_grid(v[1]));
    }
  }

  P.done();
  for (int i = 0; i < P.count; ++i) {
    const int px_ = P.p->points[i].x, py_ = P.p->points[i].y;
    // The window test precedes the visit, both to keep the map index valid and to avoid marking
    // points that are not measured.
    if (S.in_window(px_, py_) && S.visit_in_window(px_, py_))
      S.offer(px_, py_);
  }
  if (S.best <= stop)
    return finish(true);

  EpzsPattern *pattern = S.refinement_pattern(ref, stop);
  S.pattern_search(pattern, S.best_x, S.best_y);

  // Gives up on this reference when an earlier one is far cheaper: under a quarter of the best
  // cost, or under a third when it also meets the stop level. With a stored 200, a best of 700 and
  // a stop of 352 the second rule applies, since 600 < 700.
  auto reference_test = [&]() {
    if (ref == 0 || !frame_picture)
      return false;
    const int64_t c0 = stored[col];
    return 4 * c0 < S.best || (3 * c0 < S.best && c0 <= stop);
  };
  if (reference_test())
    return finish(false);

  const bool not_p = !p_slice;
  // The second walk is for costs that are still high. Outside P and SP slices it is limited to
  // block types up to 4.
  if (S.second_flag && !(not_p && bt > 4) && S.best > stop && input->EPZSDualRefinement > 0) {
    // Both walks share the visited map and the overall best, so this one measures new points only
    // and can only improve the result.
    S.pattern_search(S.dual_pattern(), S.second_x, S.second_y);
    if (reference_test())
      return finish(false);
  }
  return finish(true);
}

// Searches one vector while the other block stays at (fixed_x, fixed_y); pred belongs to the held
// vector and pred2 to the searched one. It follows the course of epzs_integer_search with fewer
// predictors, and neither reads nor writes the stored costs and spatial vectors.
int epzs_bipred_integer_search(MacroblockRecord *mb, const imgpel *orig, int ref, int list, int list_offset,
                               int8_t **ref_idx, short ***mvs, int px, int py, int bt, const short pred[2],
                               const short pred2[2], int *mv_x, int *mv_y, int fixed_x, int fixed_y,
                               int range, int /*min_cost*/, int lambda) {
  setup_bi_reference(list, ref, 0);
  const int L = list + list_offset;
  const int s = epzs_pattern_shift;
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int x = px - img->org_pel_x, y = py - img->org_pel_y;

  EpzsSearch S{};
  S.orig = orig, S.w = w, S.h = h, S.px = px, S.py = py, S.bt = bt;
  S.pred_x = pred2[0], S.pred_y = pred2[1], S.lambda = lambda, S.s = s;
  S.cx = *mv_x, S.cy = *mv_y, S.range = range;
  S.bi = true;
  S.fixed_qx = 4 * px + (fixed_x << s) + 80, S.fixed_qy = 4 * py + (fixed_y << s) + 80;
  // The held vector does not change during the search, so its cost is computed once and added by
  // motion_cost.
  S.fixed_cost = mv_cost(lambda, (fixed_x << s) - pred[0], (fixed_y << s) - pred[1]);
  S.outside_flag = &me_ctx.bi_searched_outside_flag;
  {
    const int fqx = 4 * px + (fixed_x << s), fqy = 4 * py + (fixed_y << s);
    // The held block's flag is set once for the same reason; measure updates just the searched
    // block's flag.
    me_ctx.bi_fixed_outside_flag =
        (fqx < 0 || fqy < 0 || fqx > 4 * (me_ctx.me_ref_width - w) || fqy > 4 * (me_ctx.me_ref_height - h))
            ? 1
            : 0;
  }
  start_visits(S);
  S.visit(S.cx, S.cy);
  S.window_outside = 1; // per-candidate test
  S.best = S.measure(S.cx, S.cy, INT_MAX);
  S.best_x = S.cx, S.best_y = S.cy;
  S.second = INT_MAX, S.second_x = S.cx, S.second_y = S.cy;
  S.second_flag = false;

  if (S.best > epzs_med_thres[bt]) {
    // Equals the stop level of epzs_integer_search when m is the medium threshold: 256 gives 352.
    const int64_t stop = (11 * int64_t(epzs_med_thres[bt])) >> 3;
    const int g = input->epzs_grid_shift, off = 3 << g;
    const bool c_blocked = c_not_yet_searched(x, y, w);
    const EpzsNeighbour a = epzs_neighbour(mb, x - 1, y, ref_idx, mvs, L, ref, s, false);
    const EpzsNeighbour b = epzs_neighbour(mb, x, y - 1, ref_idx, mvs, L, ref, s, false);
    const EpzsNeighbour c = epzs_neighbour(mb, x + w, y - 1, ref_idx, mvs, L, ref, s, c_blocked);
    const EpzsNeighbour d = epzs_neighbour(mb, x - 1, y - 1, ref_idx, mvs, L, ref, s, false);
    // (0, 0) is measured even outside the window, but marked only inside it.
    if (S.in_window(0, 0)) {
      if (S.visit(0, 0))
        S.offer(0, 0);
    } else {
      S.offer(0, 0);
    }
    const int cand[4][2] = {{a.available ? a.v[0] : off, a.available ? a.v[1] : 0},
                            {b.available ? b.v[0] : 0, b.available ? b.v[1] : off},
                            {c.available ? c.v[0] : -off, c.available ? c.v[1] : 0},
                            {d.available ? d.v[0] : 0, d.available ? d.v[1] : -off}};
    for (const auto &p : cand)
      if (S.in_window(p[0], p[1]) && S.visit_in_window(p[0], p[1]))
        S.offer(p[0], p[1]);
    if (S.best > stop) {
      EpzsPattern *pattern = S.refinement_pattern(ref, stop);
      S.pattern_search(pattern, S.best_x, S.best_y);
      // Only the block type is tested here, with no look at the slice type.
      if (S.second_flag && bt <= 4 && S.best > stop && input->EPZSDualRefinement > 0) {
        S.pattern_search(S.dual_pattern(), S.second_x, S.second_y);
      }
    }
  }
  *mv_x = S.best_x, *mv_y = S.best_y;
  return int(imin<int64_t>(S.best, INT_MAX));
}

namespace {

// One stage (half or quarter samples) of the cross-and-diagonal refinement. measure(i) returns the cost
// of table entry i (budget limit); returns false when the search ends at once (threshold return).
template <typename Measure>
bool subpel_stage(SubpelStage &st, int first, bool quarter, bool at_predictor, bool threshold_return,
                  int thres, Measure measure) {
  // With first = 1 the centre is not measured, and the cost already in st stands for it. The cross
  // points are ranked first, because the two best indices decide which diagonals are worth
  // measuring.
  int64_t second = INT_MAX;
  int second_i = 0;
  // A point at or above the second best changes neither, so its measure may stop at that bound.
  for (int i = first; i <= 4; ++i) {
    const int64_t cost = measure(i, second);
    if (cost < st.best) {
      second = st.best, second_i = st.best_i;
      st.best = cost, st.best_i = i;
    } else if (cost < second) {
      second = cost, second_i = i;
    }
  }
  // No cross point beat a centre that is also the predictor, so the diagonals are skipped.
  // Returning false ends the whole refinement; true still allows the next stage.
  if (st.best_i == 0 && at_predictor) {
    if (threshold_return && st.best < thres)
      return false;
    return true;
  }
  int diag[4];
  const int n = diagonals_for(st.best_i, second_i, quarter, diag);
  for (int k = 0; k < n; ++k) {
    // The second best no longer matters, so the limit is the best cost itself.
    const int64_t cost = measure(diag[k], st.best);
    if (cost < st.best) {
      st.best = cost;
      st.best_i = diag[k];
    }
  }
  return true;
}

// Inside means lo <= cx < hi_x, and likewise for cy. The callers' bounds allow for the step: half
// samples use 2 and w4 + 159, quarter samples 1 and w4 + 160. In both cases the outermost
// candidates lie at 0 and w4 + 160.
inline int subpel_outside(int cx, int cy, int lo, int hi_x, int hi_y) {
  return (lo <= cx && cx < hi_x && lo <= cy && cy < hi_y) ? 0 : 1;
}

} // namespace

// Refines the vector in mv_x and mv_y, given and returned in quarter samples; min_cost is the cost
// at the start. The search ranges in the parameter list are not used.
int epzs_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt, const short pred[2],
                       int *mv_x, int *mv_y, int, int, int min_cost, const int *me_lambda_fp) {
  const int weighted = setup_uni_reference(list, ref);
  const MeDistortionFn *table = weighted ? me_dist_uni_wp : me_dist_uni;
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  const int w4 = 4 * (me_ctx.me_ref_width - w), h4 = 4 * (me_ctx.me_ref_height - h);
  const KernelTable &kernels = *active_kernels;
  // The copy is made once and serves both stages.
  const bool orig_is_bytes = block_as_bytes(kernels, orig, w * h);
  SubpelStage st{min_cost, 0};
  for (int stage = 1; stage <= 2; ++stage) {
    const bool quarter = stage == 2;
    const int step = quarter ? 1 : 2;
    // Recomputed for each stage, because the half-sample stage may have moved the vector.
    const int cx = *mv_x + 80 + 4 * px, cy = *mv_y + 80 + 4 * py;
    me_ctx.ref_outside_flag = quarter ? subpel_outside(cx, cy, 1, w4 + 160, h4 + 160)
                                      : subpel_outside(cx, cy, 2, w4 + 159, h4 + 159);
    // The stages can differ in metric and Lagrange factor. Unless the cost is to be reused, the
    // half-sample result is dropped and the centre measured again.
    if (quarter && subpel_cost_reuse_qp == 0)
      st.best = INT_MAX;
    st.best_i = 0;
    const int lambda = me_lambda_fp[stage];
    const MeDistortionFn dist = table[stage];
    const bool luma_sad = dist == me_sad_uni && me_sad_is_luma_only();
    const bool bytes = luma_sad && orig_is_bytes;
    auto measure = [&](int i, int64_t limit) __attribute__((always_inline)) {
      // The table is in steps of 2, so half samples give offsets of 2 and quarter samples offsets
      // of 1; the division is exact.
      const int dx = kSubpelTable[i][0] * step / 2, dy = kSubpelTable[i][1] * step / 2;
      const int64_t mc = mv_cost(lambda, *mv_x + dx - pred[0], *mv_y + dy - pred[1]);
      const int64_t budget = distortion_budget(limit, mc);
      if (bytes)
        return mc + me_sad_luma(kernels, orig_bytes, h, w, budget, cx + dx, cy + dy);
      return mc + (luma_sad ? me_sad_luma(kernels, orig, h, w, budget, cx + dx, cy + dy)
                            : dist(orig, h, w, budget, cx + dx, cy + dy));
    };
    // The reuse flag doubles as the first table index: 1 skips the centre and trusts the cost in
    // st.
    const int first = quarter ? subpel_cost_reuse_qp : subpel_cost_reuse_hp;
    const bool at_pred = *mv_x == pred[0] && *mv_y == pred[1];
    // The result is tested only after the vector update, which adds zero on an early end because
    // best_i is then 0.
    const bool go_on = subpel_stage(st, first, quarter, at_pred, true, epzs_subpel_thres[bt], measure);
    *mv_x += kSubpelTable[st.best_i][0] * step / 2;
    *mv_y += kSubpelTable[st.best_i][1] * step / 2;
    if (!go_on)
      break;
  }
  return int(imin<int64_t>(st.best, INT_MAX));
}

// Refines the searched vector with the other one held, both in quarter samples. Unlike the search
// with one reference, it has no early end by threshold.
int epzs_bipred_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                              const short pred2[2], int *mv_x, int *mv_y, int fixed_x, int fixed_y, int, int,
                              int min_cost, const int *me_lambda_fp) {
  const int w = input->block_size_pels[bt][0], h = input->block_size_pels[bt][1];
  SubpelStage st{min_cost, 0};
  const int fx = fixed_x + 80 + 4 * px, fy = fixed_y + 80 + 4 * py;
  for (int stage = 1; stage <= 2; ++stage) {
    // Repeated per stage, as the metric read from me_ctx below depends on the stage.
    setup_bi_reference(list, ref, stage);
    const int w4 = 4 * (me_ctx.me_ref_width - w), h4 = 4 * (me_ctx.me_ref_height - h);
    const bool quarter = stage == 2;
    const int step = quarter ? 1 : 2;
    const int cx = *mv_x + 80 + 4 * px, cy = *mv_y + 80 + 4 * py;
    const int lo = quarter ? 1 : 2, hx = quarter ? w4 + 160 : w4 + 159, hy = quarter ? h4 + 160 : h4 + 159;
    me_ctx.bi_searched_outside_flag = subpel_outside(cx, cy, lo, hx, hy);
    // The held block does not move, but its flag is set with the same bounds as the searched one.
    me_ctx.bi_fixed_outside_flag = subpel_outside(fx, fy, lo, hx, hy);
    if (quarter && subpel_cost_reuse_qp == 0)
      st.best = INT_MAX;
    st.best_i = 0;
    const int lambda = me_lambda_fp[stage];
    const MeBiDistortionFn dist = me_ctx.me_dist_bi_current;
    auto measure = [&](int i, int64_t limit) {
      const int dx = kSubpelTable[i][0] * step / 2, dy = kSubpelTable[i][1] * step / 2;
      const int64_t mc = mv_cost(lambda, *mv_x + dx - pred2[0], *mv_y + dy - pred2[1]);
      return mc + dist(orig, h, w, distortion_budget(limit, mc), fx, fy, cx + dx, cy + dy);
    };
    // A min_cost of INT_MAX means that no cost is known for the start, so the centre is measured
    // even when reuse is on.
    const int first = quarter ? subpel_cost_reuse_qp : (subpel_cost_reuse_hp && min_cost != INT_MAX ? 1 : 0);
    const bool at_pred = *mv_x == pred2[0] && *mv_y == pred2[1];
    subpel_stage(st, first, quarter, at_pred, false, 0, measure);
    *mv_x += kSubpelTable[st.best_i][0] * step / 2;
    *mv_y += kSubpelTable[st.best_i][1] * step / 2;
  }
  return int(imin<int64_t>(st.best, INT_MAX));
}

void print_epzs_settings(FILE *file, int layout) {
  // The order must match pattern_by_index, so that the report names the pattern in use.
  static const char *const patterns[6] = {"Diamond",           "Square", "Extended Diamond", "Large Diamond",
                                          "SBP Large Diamond", "PMVFAST"};
  // Shifted by one against the list above, because 0 means that the dual refinement is off.
  static const char *const dual[7] = {"Disabled",      "Diamond",           "Square", "Extended Diamond",
                                      "Large Diamond", "SBP Large Diamond", "PMVFAST"};
  static const char *const fixed[3] = {"Disabled", "All P", "All P + B"};
  static const char *const onoff[2] = {"Disabled", "Enabled"};
  // Clamps the setting to the table, so a value out of range prints the nearest name: 9 in a list
  // of six shows the last one.
  auto pick = [](const char *const *names, int n, int v) { return names[iclip3(0, n - 1, v)]; };
  // Labels padded to the layout's column.
  const char *pad = layout == 1 ? "" : "     ";
  std::fprintf(file, " EPZS Pattern                 %s: %s\n", pad, pick(patterns, 6, input->EPZSPattern));
  std::fprintf(file, " EPZS Dual Pattern            %s: %s\n", pad, pick(dual, 7, input->EPZSDualRefinement));
  std::fprintf(file, " EPZS Fixed Predictors        %s: %s\n", pad,
               pick(fixed, 3, input->EPZSFixedPredictors));
  std::fprintf(file, " EPZS Temporal Predictors     %s: %s\n", pad, pick(onoff, 2, input->EPZSTemporal));
  std::fprintf(file, " EPZS Spatial Predictors      %s: %s\n", pad, pick(onoff, 2, input->EPZSSpatialMem));
  // Prints the scaled values in the order medium, minimum, maximum, so init_epzs_search must have
  // run before.
  std::fprintf(file, " EPZS Thresholds (16x16)      %s: (%d %d %d)\n", pad, epzs_med_thres[1],
               epzs_min_thres[1], epzs_max_thres[1]);
  std::fprintf(file, " EPZS Subpel ME               %s: %s\n", pad, pick(onoff, 2, input->EPZSSubPelME));
  std::fprintf(file, " EPZS Subpel ME BiPred        %s: %s\n", pad,
               pick(onoff, 2, input->EPZSSubPelMEBiPred));
}

} // namespace quelvo
