/*
 * Assigns every macroblock of a picture to a slice group and tracks, for each group, which
 * macroblock comes next. fmo_setup_picture first fills a map with one entry per map unit, from the
 * layout chosen in the picture parameter set, then spreads it to one entry per macroblock. The
 * lookups and scans read that second map. After setup the group positions are -1, so
 * fmo_reset_group_starts has to run before advance_group_position and the position queries mean
 * anything. The state is global, so one picture is handled at a time.
 */
#include "picture/fmo.h"

#include <cstdio>
#include <cstdlib>

#include "bitstream/parsetcommon.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

uint8_t *MapUnitToSliceGroupMap = nullptr;
uint8_t *MBAmap = nullptr;
int PicSizeInMapUnits = 0;

namespace {

// Next macroblock of each group; -1 means none is left, or that the starts have not been set since
// the last setup.
int group_positions[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

[[noreturn]] void fmo_check_failed(const char *what) {
  std::snprintf(message_buf, kMessageBufSize, "Assertion failed: %s (fmo)", what);
  exit_with_error(message_buf, -1);
}

uint8_t *realloc_map(uint8_t *map, int count, const char *format) {
  // The size is at least 1 because realloc with size 0 may return null, which would be taken here
  // for a failed allocation.
  void *p = std::realloc(map, static_cast<size_t>(imax(count, 1)));
  if (!p) {
    std::printf(format, count);
    std::fflush(stdout);
    std::exit(-1);
  }
  return static_cast<uint8_t *>(p);
}

// Repeats the groups' runs in order until the map is full. With two groups and run_length_minus1
// of 2 and 1 the map reads 0 0 0 1 1 0 0 0 1 1; the i + j bound cuts the last run at the map's
// end.
void map_interleaved(const PicParameterSetRecord *pps, int n) {
  int i = 0;
  do {
    for (int g = 0; g < n && i < PicSizeInMapUnits; i += pps->run_length_minus1[g++] + 1)
      for (int j = 0; j <= pps->run_length_minus1[g] && i + j < PicSizeInMapUnits; ++j)
        MapUnitToSliceGroupMap[i + j] = static_cast<uint8_t>(g);
  } while (i < PicSizeInMapUnits);
}

// Shifts the group sequence by half the group count on each row. With n = 2 and w = 4, row 0 is 0
// 1 0 1 and row 1 is 1 0 1 0.
void map_dispersed(int n, int w) {
  for (int i = 0; i < PicSizeInMapUnits; ++i)
    MapUnitToSliceGroupMap[i] = static_cast<uint8_t>(((i % w) + (((i / w) * n) / 2)) % n);
}

void map_foreground(const PicParameterSetRecord *pps, int n, int w) {
  for (int i = 0; i < PicSizeInMapUnits; ++i)
    MapUnitToSliceGroupMap[i] = static_cast<uint8_t>(n - 1);
  // Rectangles are painted from the highest group down, so the lower group wins where they
  // overlap; units in no rectangle keep the background group n - 1.
  for (int g = n - 2; g >= 0; --g) {
    const int y0 = pps->top_left[g] / w, x0 = pps->top_left[g] % w;
    const int y1 = pps->bottom_right[g] / w, x1 = pps->bottom_right[g] % w;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        MapUnitToSliceGroupMap[y * w + x] = static_cast<uint8_t>(g);
  }
}

// Units of slice group 0 for the evolving types 3 to 5.
int units_in_group0(const PicParameterSetRecord *pps, const PictureCodingState *state) {
  const long long u =
      static_cast<long long>(state->slice_group_change_cycle) * (pps->slice_group_change_rate_minus1 + 1);
  // The clamp also lets the loop in map_box_out end, since that loop counts claimed units and
  // cannot claim more than the map holds.
  return static_cast<int>(u < PicSizeInMapUnits ? u : PicSizeInMapUnits);
}

// Grows group 0 as a spiral from the middle: clockwise when dir is 0 (left, up, right, down),
// counter-clockwise when it is 1. The value 2 marks units not yet claimed, and those left over
// become group 1.
void map_box_out(const PicParameterSetRecord *pps, const PictureCodingState *state, int w, int h) {
  const int dir = pps->slice_group_change_direction_flag;
  const int units = units_in_group0(pps, state);
  for (int i = 0; i < PicSizeInMapUnits; ++i)
    MapUnitToSliceGroupMap[i] = 2;
  int x = (w - dir) / 2, y = (h - dir) / 2;
  int left = x, top = y, right = x, bottom = y;
  int xdir = dir - 1, ydir = dir;
  for (int k = 0; k < units;) {
    const bool vacant = MapUnitToSliceGroupMap[y * w + x] == 2;
    if (vacant)
      MapUnitToSliceGroupMap[y * w + x] = 0;
    // On reaching an edge of the box, that edge moves out by one, clamped to the picture, and the
    // walk turns.
    if (xdir == -1 && x == left) {
      left = imax(left - 1, 0);
      x = left;
      xdir = 0;
      ydir = 2 * dir - 1;
    } else if (xdir == 1 && x == right) {
      right = imin(right + 1, w - 1);
      x = right;
      xdir = 0;
      ydir = 1 - 2 * dir;
    } else if (ydir == -1 && y == top) {
      top = imax(top - 1, 0);
      y = top;
      xdir = 1 - 2 * dir;
      ydir = 0;
    } else if (ydir == 1 && y == bottom) {
      bottom = imin(bottom + 1, h - 1);
      y = bottom;
      xdir = 2 * dir - 1;
      ydir = 0;
    } else {
      x += xdir;
      y += ydir;
    }
    // Clamped edges can lead the walk over units it already owns, so only newly claimed ones
    // count.
    k += vacant ? 1 : 0;
  }
  for (int i = 0; i < PicSizeInMapUnits; ++i)
    if (MapUnitToSliceGroupMap[i] == 2)
      MapUnitToSliceGroupMap[i] = 1;
}

// Size of the leading part of the scan. With 99 units, 30 of them in group 0 and the direction
// flag set, it is 69: units 0 to 68 go to group 1 and 69 to 98 to group 0.
int upper_left_size(const PicParameterSetRecord *pps, const PictureCodingState *state) {
  const int units = units_in_group0(pps, state);
  return pps->slice_group_change_direction_flag ? PicSizeInMapUnits - units : units;
}

void map_raster(const PicParameterSetRecord *pps, const PictureCodingState *state) {
  const int dir = pps->slice_group_change_direction_flag;
  const int s = upper_left_size(pps, state);
  for (int i = 0; i < PicSizeInMapUnits; ++i)
    MapUnitToSliceGroupMap[i] = static_cast<uint8_t>(i < s ? dir : 1 - dir);
}

// Same split as map_raster, but k counts down the columns, so the border between the groups is
// vertical.
void map_wipe(const PicParameterSetRecord *pps, const PictureCodingState *state, int w, int h) {
  const int dir = pps->slice_group_change_direction_flag;
  const int s = upper_left_size(pps, state);
  int k = 0;
  for (int j = 0; j < w; ++j)
    for (int i = 0; i < h; ++i)
      MapUnitToSliceGroupMap[i * w + j] = static_cast<uint8_t>(k++ < s ? dir : 1 - dir);
}

void map_explicit(const PicParameterSetRecord *pps) {
  for (int i = 0; i < PicSizeInMapUnits; ++i)
    MapUnitToSliceGroupMap[i] = pps->slice_group_id[i];
}

} // namespace

void build_map_unit_group_map(PicParameterSetRecord *pps, PictureCodingState *state) {
  const int w = state->PicWidthInMbs, h = state->PicHeightInMapUnits;
  PicSizeInMapUnits = h * w;
  // Type 6 copies one stored group id per map unit, so the two counts must match.
  if (pps->slice_group_map_type == 6 && pps->pic_size_in_map_units_minus1 + 1 != PicSizeInMapUnits)
    exit_with_error("wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6", 500);
  MapUnitToSliceGroupMap = realloc_map(MapUnitToSliceGroupMap, PicSizeInMapUnits,
                                       "cannot allocated %d bytes for MapUnitToSliceGroupMap, exit\n");
  const int n = pps->num_slice_groups_minus1 + 1;
  if (pps->num_slice_groups_minus1 == 0) {
    for (int i = 0; i < PicSizeInMapUnits; ++i)
      MapUnitToSliceGroupMap[i] = 0;
    return;
  }
  switch (pps->slice_group_map_type) {
  case 0:
    map_interleaved(pps, n);
    break;
  case 1:
    map_dispersed(n, w);
    break;
  case 2:
    map_foreground(pps, n, w);
    break;
  case 3:
    map_box_out(pps, state, w, h);
    break;
  case 4:
    map_raster(pps, state);
    break;
  case 5:
    map_wipe(pps, state, w, h);
    break;
  case 6:
    map_explicit(pps);
    break;
  default:
    std::printf("Illegal slice_group_map_type %d , exit \n", pps->slice_group_map_type);
    std::fflush(stdout);
    std::exit(-1);
  }
}

void derive_mb_to_group_map(SeqParameterSetRecord *sps, PictureCodingState *state) {
  const int count = state->PicSizeInMbs;
  MBAmap = realloc_map(MBAmap, count, "cannot allocated %d bytes for MBAmap, exit\n");
  const int w = state->PicWidthInMbs;
  if (sps->frame_mbs_only_flag || state->field_pass) {
    for (int i = 0; i < count; ++i)
      MBAmap[i] = MapUnitToSliceGroupMap[i];
  } else if (sps->mb_adaptive_frame_field_flag) {
    // Macroblocks 2k and 2k + 1 form a pair and share map unit k.
    for (int i = 0; i < count; ++i)
      MBAmap[i] = MapUnitToSliceGroupMap[i / 2];
  } else {
    // One map unit covers two vertically adjacent macroblocks. With w = 11, macroblocks 27 and 38
    // (column 5 of rows 2 and 3) both read unit 16.
    for (int i = 0; i < count; ++i)
      MBAmap[i] = MapUnitToSliceGroupMap[(i / (2 * w)) * w + (i % w)];
  }
}

void fmo_setup_picture(PictureCodingState *state, PicParameterSetRecord *pps, SeqParameterSetRecord *sps) {
  for (int &p : group_positions)
    p = -1;
  build_map_unit_group_map(pps, state);
  derive_mb_to_group_map(sps, state);
}

void fmo_reset_group_starts() {
  if (!MBAmap)
    fmo_check_failed("MBAmap != NULL");
  for (int g = 0; g < 8; ++g)
    group_positions[g] = first_mb_of_group(g);
}

int fmo_picture_end() { return 0; }

void release_fmo_maps() {
  std::free(MapUnitToSliceGroupMap);
  std::free(MBAmap);
  // Null pointers make the next setup allocate afresh and the MBAmap checks fail until then.
  MapUnitToSliceGroupMap = MBAmap = nullptr;
}

int slice_group_of_mb(int mb) {
  if (mb >= img->PicSizeInMbs)
    fmo_check_failed("mb < (int)img->PicSizeInMbs");
  if (!MBAmap)
    fmo_check_failed("MBAmap != NULL");
  return MBAmap[mb];
}

int next_mb_in_group(int mb) {
  const int g = slice_group_of_mb(mb);
  for (int i = mb + 1; i < img->PicSizeInMbs; ++i)
    if (MBAmap[i] == g)
      return i;
  return -1;
}

int previous_mb_in_group(int mb) {
  const int g = slice_group_of_mb(mb);
  for (int i = mb - 1; i >= 0; --i)
    if (MBAmap[i] == g)
      return i;
  return -1;
}

// Returns -1 for a group without macroblocks, which group_done then reports as finished from the
// start.
int first_mb_of_group(int group) {
  for (int i = 0; i < img->PicSizeInMbs; ++i)
    if (MBAmap[i] == group)
      return i;
  return -1;
}

int last_mb_of_group(int group) {
  for (int i = img->PicSizeInMbs - 1; i >= 0; --i)
    if (MBAmap[i] == group)
      return i;
  return -1;
}

void advance_group_position(int mb) {
  // Tested here because slice_group_of_mb checks only the upper bound.
  if (mb < 0)
    fmo_check_failed("mb >= 0");
  // For the map 0 0 1 0, advancing past macroblock 1 sets group 0 to 3, and advancing past 3 sets
  // it to -1.
  group_positions[slice_group_of_mb(mb)] = next_mb_in_group(mb);
}

int group_position(int group) { return group_positions[group]; }

int group_done(int group) { return group_positions[group] < 0 ? 1 : 0; }

} // namespace quelvo
