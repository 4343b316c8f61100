// Motion search module: start-up tables, routine slots and their release.
#include "motion/me_module.h"

#include <cmath>
#include <cstdlib>

#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "motion/distortion.h"
#include "motion/epzs.h"
#include "motion/fast_full_search.h"
#include "motion/smp_umhex.h"
#include "motion/umhex.h"
#include "refbuf/subsample.h"

namespace quelvo {

// Init_Motion_Search_Module fills the tables below and release_motion_search_tables frees them.
// Entry k of the four spiral arrays describes one position, and entry 0 is the centre, which the
// searches rely on when no candidate wins.
short *spiral_search_x = nullptr;
short *spiral_search_y = nullptr;
short *spiral_hpel_search_x = nullptr;
short *spiral_hpel_search_y = nullptr;
int spiral_search_count = 0;
int *mvbits = nullptr;
int mv_code_limit = 0;
int *refbits = nullptr;
int refbits_count = 0;
int *byte_abs = nullptr;
int byte_abs_range = 0;
int ****partition_motion_cost = nullptr;

// The full-sample minimum is one sample tighter than the quarter-sample one: -256 / 4 is -64, but
// the row says -63. One pair cannot be derived from the other by scaling.
const int level_mv_limits[kLevelRows][4] = {
    {-63, 63, -256, 255},     {-63, 63, -256, 255},     {-127, 127, -512, 511},   {-127, 127, -512, 511},
    {-127, 127, -512, 511},   {-127, 127, -512, 511},   {-255, 255, -1024, 1023}, {-255, 255, -1024, 1023},
    {-255, 255, -1024, 1023}, {-511, 511, -2048, 2047}, {-511, 511, -2048, 2047}, {-511, 511, -2048, 2047},
    {-511, 511, -2048, 2047}, {-511, 511, -2048, 2047}, {-511, 511, -2048, 2047}, {-511, 511, -2048, 2047},
    {-511, 511, -2048, 2047},
};

MeDistortionFn me_dist_uni[3];
MeDistortionFn me_dist_uni_wp[3];
MeBiDistortionFn me_dist_bi[3];
MeBiDistortionFn me_dist_bi_wp[3];
int subpel_cost_reuse_hp = 0;
int subpel_cost_reuse_qp = 0;
LineGetterFn get_luma_line_fn = nullptr;
LineGetterFn get_luma_line_clip_fn = nullptr;
LineGetterFn get_chroma_line_fn = nullptr;
LineGetterFn get_chroma_line_clip_fn = nullptr;
MeSearchContext me_ctx;

namespace {

// Zeroed array of count elements of the given size; the run ends with the allocation report when the
// size overflows or the memory is not there.
template <typename T> T *alloc_zeroed(size_t count, const char *what) {
  // The division tests the byte size without multiplying it out, so the test itself cannot
  // overflow. A count of 0 is reported as a failure too.
  if (count == 0 || count > SIZE_MAX / sizeof(T))
    report_alloc_failure(what);
  void *p = std::calloc(count, sizeof(T));
  if (p == nullptr)
    report_alloc_failure(what);
  return static_cast<T *>(p);
}

// Rings of the spiral: the search range, at least ring 1; UMHEX's 5x5 square reads rings 1 and 2
// whatever the range.
int spiral_rings(int range) { return imax(range, input->SearchMode == 1 ? 2 : 1); }

// (2 * rings + 1)^2 entries.
size_t spiral_entries(int range) {
  // Range 0 still gets ring 1 and so 9 entries; with SearchMode 1 it gets two rings and 25.
  const size_t side = 2 * size_t(spiral_rings(range)) + 1;
  if (side > SIZE_MAX / side)
    report_alloc_failure("Init_Motion_Search_Module: spiral_search_x");
  return side * side;
}

void fill_spiral(int range) {
  int k = 0;
  spiral_search_x[0] = spiral_search_y[0] = 0;
  spiral_hpel_search_x[0] = spiral_hpel_search_y[0] = 0;
  ++k;
  auto put = [&k](int x, int y) {
    spiral_search_x[k] = short(x);
    spiral_search_y[k] = short(y);
    spiral_hpel_search_x[k] = short(2 * x);
    spiral_hpel_search_y[k] = short(2 * y);
    ++k;
  };
  // Ring j adds 8 * j entries: top and bottom rows without corners, then left and right columns
  // with them. Ring 1 runs (0,-1), (0,1), (-1,-1), (1,-1), (-1,0), (1,0), (-1,1), (1,1). After
  // ring j the tables hold (2 * j + 1)^2 entries, the count spiral_positions builds on.
  for (int j = 1; j <= spiral_rings(range); ++j) {
    for (int x = -(j - 1); x <= j - 1; ++x) {
      put(x, -j);
      put(x, j);
    }
    for (int y = -j; y <= j; ++y) {
      put(-j, y);
      put(j, y);
    }
  }
}

// 0 selects SAD, 1 SSE and any other value SATD; the three selectors below map the same way.
MeDistortionFn uni_by_metric(int metric) {
  return metric == 0 ? me_sad_uni : metric == 1 ? me_sse_uni : me_satd_uni;
}
MeDistortionFn uni_wp_by_metric(int metric) {
  return metric == 0 ? me_sad_weighted : metric == 1 ? me_sse_weighted : me_satd_weighted;
}
MeBiDistortionFn bi_by_metric(int metric) {
  return metric == 0 ? me_sad_bi : metric == 1 ? me_sse_bi : me_satd_bi;
}
MeBiDistortionFn bi_wp_by_metric(int metric) {
  return metric == 0 ? me_sad_bi_weighted : metric == 1 ? me_sse_bi_weighted : me_satd_bi_weighted;
}

} // namespace

void Init_Motion_Search_Module() {
  const int search_range = imax(input->SearchRange, 0);
  const size_t n = spiral_entries(search_range);
  // Lengths of the largest difference the searches form and of the largest reference index.
  const int f = int(std::ceil(std::log(8.0 * search_range + 13.0) / std::log(2.0) + 1e-10));
  // The small term keeps rounding error from pushing an exact power of two down one exponent: for
  // 16, d must be 4, not 3.
  const int d =
      int(std::floor(std::log(double(imax(16, img->max_ref_pictures + 1))) / std::log(2.0) + 1e-10));
  if (f + 1 > 30 || d + 1 > 30)
    report_alloc_failure("Init_Motion_Search_Module: mvbits");
  // For a search range of 16, f is ceil(log2(141)) = 8, so the table covers -511 to 511; d = 4
  // gives 31 reference lengths.
  mv_code_limit = (1 << (f + 1)) - 1;
  refbits_count = (1 << (d + 1)) - 1;
  const int64_t max_pel = imax(img->max_pel_value[0], img->max_pel_value[1]);
  if (max_pel < 0 || 64 * (max_pel + 1) > INT_MAX)
    report_alloc_failure("Init_Motion_Search_Module: byte_abs");
  // 8-bit video gives 64 * 256 = 16384 entries, usable from -8191 to 8191.
  byte_abs_range = int(64 * (max_pel + 1));

  spiral_search_count = int(n);
  spiral_search_x = alloc_zeroed<short>(n, "Init_Motion_Search_Module: spiral_search_x");
  spiral_search_y = alloc_zeroed<short>(n, "Init_Motion_Search_Module: spiral_search_y");
  spiral_hpel_search_x = alloc_zeroed<short>(n, "Init_Motion_Search_Module: spiral_hpel_search_x");
  spiral_hpel_search_y = alloc_zeroed<short>(n, "Init_Motion_Search_Module: spiral_hpel_search_y");
  mvbits = alloc_zeroed<int>(2 * size_t(mv_code_limit) + 1, "Init_Motion_Search_Module: mvbits");
  refbits = alloc_zeroed<int>(size_t(refbits_count), "Init_Motion_Search_Module: refbits");
  byte_abs = alloc_zeroed<int>(size_t(byte_abs_range), "Init_Motion_Search_Module: byte_abs");

  if (img->max_ref_pictures != 0)
    get_mem4Dint(&partition_motion_cost, 8, 2, img->max_ref_pictures, 4);

  // From here both pointers address the middle so that negative indices work. The release takes
  // the same offsets off before free, so mv_code_limit and byte_abs_range must not change in
  // between.
  mvbits += mv_code_limit;
  byte_abs += byte_abs_range / 2;

  mvbits[0] = 1;
  // Group k holds the magnitudes with k binary digits and costs 2 * k + 1 bits for either sign: 5
  // lies in group 3 and takes 7 bits. The last group ends exactly at mv_code_limit.
  for (int k = 1; k <= f + 1; ++k)
    for (int v = 1 << (k - 1); v <= (1 << k) - 1; ++v)
      mvbits[v] = mvbits[-v] = 2 * k + 1;
  refbits[0] = 1;
  // Unsigned groups start one lower: indices 1 and 2 take 3 bits, 3 to 6 take 5.
  for (int k = 1; k <= d; ++k)
    for (int i = (1 << k) - 1; i <= (1 << (k + 1)) - 2; ++i)
      refbits[i] = 2 * k + 1;
  for (int i = 1; i < byte_abs_range / 2; ++i)
    byte_abs[i] = byte_abs[-i] = i;
  fill_spiral(search_range);

  // A cost carries over only between stages that use the same metric, and not when ChromaMEEnable
  // is 1.
  subpel_cost_reuse_hp = input->ChromaMEEnable != 1 && input->MEDistortionFPel == input->MEDistortionHPel;
  subpel_cost_reuse_qp = input->ChromaMEEnable != 1 && input->MEDistortionHPel == input->MEDistortionQPel;

  const int metric[3] = {input->MEDistortionFPel, input->MEDistortionHPel, input->MEDistortionQPel};
  for (int s = 0; s < 3; ++s) {
    me_dist_uni[s] = uni_by_metric(metric[s]);
    me_dist_uni_wp[s] = uni_wp_by_metric(metric[s]);
    me_dist_bi[s] = bi_by_metric(metric[s]);
    me_dist_bi_wp[s] = bi_wp_by_metric(metric[s]);
  }

  get_luma_line_fn = get_subpel_line_fast;
  get_luma_line_clip_fn = get_subpel_line_clipped;
  get_chroma_line_fn = get_chroma_line_fast;
  get_chroma_line_clip_fn = get_chroma_line_clipped;

  if (input->SearchMode == 0)
    InitializeFastFullIntegerSearch();
}

void release_motion_search_tables() {
  if (mvbits != nullptr)
    mvbits -= mv_code_limit;
  if (byte_abs != nullptr)
    byte_abs -= byte_abs_range / 2;
  std::free(spiral_search_x);
  std::free(spiral_search_y);
  std::free(spiral_hpel_search_x);
  std::free(spiral_hpel_search_y);
  std::free(mvbits);
  std::free(refbits);
  std::free(byte_abs);
  spiral_search_x = spiral_search_y = spiral_hpel_search_x = spiral_hpel_search_y = nullptr;
  mvbits = refbits = byte_abs = nullptr;
  spiral_search_count = 0;
  if (partition_motion_cost != nullptr) {
    free_mem4Dint(partition_motion_cost, 8, 2);
    partition_motion_cost = nullptr;
  }
  // SearchMode must still be what it was at start-up, so that this release matches the
  // initialisation.
  if (input->SearchMode == 0)
    release_fast_full_search();
}

// Needs the picture size that a setup call left in me_ctx. The bounds are strict: width 176, block
// width 16 and range 16 accept cx from 17 to 142.
int window_outside(int cx, int cy, int w, int h, int range) {
  const bool inside = range < cx && cx < me_ctx.me_ref_width - w - range - 1 && range < cy &&
                      cy < me_ctx.me_ref_height - h - range - 1;
  return inside ? 0 : 1;
}

// Init_Motion_Search_Module does not call this; pass the same mode to release_predictive_search
// later, since each mode has its own release routine.
int allocate_predictive_search(int mode) {
  switch (mode) {
  case 1:
    return UMHEX_get_mem();
  case 2:
    init_smp_umhex_thresholds();
    return smpUMHEX_get_mem();
  case 3:
    return init_epzs_search();
  default:
    return 0;
  }
}

void release_predictive_search(int mode) {
  switch (mode) {
  case 1:
    release_umhex_memory();
    break;
  case 2:
    release_smp_umhex_memory();
    break;
  case 3:
    release_epzs_search();
    break;
  default:
    break;
  }
}

} // namespace quelvo
