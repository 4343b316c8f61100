// Edge threshold, edge maps and the edge-guided intra 16x16 prediction.
#include "edge/edge_intra.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "configfile.h"
#include "control/global_records.h"
#include "edge/rate_measure.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

int **edge_map_4x4 = nullptr;
int **edge_map_16x16 = nullptr;
int **edge_bitrate_4x4 = nullptr;
int **edge_bitrate_16x16 = nullptr;
int edge_map_width = 0;
int edge_map_height = 0;
int edge_threshold = 0;
int mb_edge_pixel_count = 0;
int blk_edge_pixel_count = 0;

namespace {

void clear_map(int **map, int columns, int rows) {
  if (!map)
    return;
  for (int x = 0; x < columns; ++x)
    std::memset(map[x], 0, sizeof(int) * size_t(rows));
}

} // namespace

int compute_edge_threshold() {
  const int w = edge_map_width, h = edge_map_height;
  clear_map(edge_map_4x4, w, h);
  clear_map(edge_map_16x16, w, h);
  clear_map(edge_bitrate_4x4, w / 4, h / 4);
  clear_map(edge_bitrate_16x16, w / 16, h / 16);
  if (w <= 0 || h <= 0)
    return 0;
  // The differences live on a grid of 2h rows by 2w columns: even row 2y holds the horizontal ones of
  // source row y at odd columns; odd row 2y + 1 holds the vertical ones (even columns) and, at odd
  // columns, the anti-diagonal s[y + 1][x] - s[y][x + 1], which replaces the down-right diagonal
  // s[y][x] - s[y + 1][x + 1] once row y + 1 is reached. The mean counts the diagonal as it stood when
  // row y was visited; the spread runs over the final grid in row order. Both are formed from the
  // source directly, in the grid's order, so no grid is stored.
  imgpel **s = imgY_org;
  // The sum of the nonzero differences is an integer far below 2^53: summed exactly in 64 bits (zeros
  // add nothing), it is the sum the differences one by one in double would give.
  int64_t total = 0;
  long long n = 0;
  auto count_row = [&](const imgpel *row, const imgpel *other, int dx, int len) {
    int64_t t = 0;
    long long k = 0;
    for (int x = 0; x < len; ++x) {
      const int e = int(row[x]) - int(other[x + dx]);
      t += e;
      k += e != 0 ? 1 : 0;
    }
    total += t;
    n += k;
  };
  for (int y = 0; y < h; ++y) {
    const imgpel *row = s[y];
    if (y + 1 < h) {
      count_row(row, s[y + 1], 0, w);     // below
      count_row(row, s[y + 1], 1, w - 1); // below right
    }
    count_row(row, row, 1, w - 1); // right
  }
  const double sum = double(total);
  // The spread divides by N - 1: with fewer than two nonzero differences the picture has no edges.
  if (n < 2)
    return 0;
  const double mean = sum / double(n);
  double q = 0;
  auto spread = [&](int e) {
    if (e > 0)
      q += (e - mean) * (e - mean);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x + 1 < w; ++x)
      spread(s[y][x] - s[y][x + 1]);
    if (y + 1 < h)
      for (int x = 0; x < w; ++x) {
        spread(s[y][x] - s[y + 1][x]);
        if (x + 1 < w)
          spread(s[y + 1][x] - s[y][x + 1]);
      }
  }
  const double sigma = std::sqrt(q / double(n - 1));
  return int(std::floor(mean + 3.0 * sigma));
}

void intra16x16_standard_predictions(const int *u, const int *l, int p, int up, int left, int plane,
                                     int dc_value, int max, unsigned short (*out)[16][16]) {
  if (up)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        out[0][y][x] = imgpel(u[x]);
  if (left)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        out[1][y][x] = imgpel(l[y]);
  int su = 0, sl = 0;
  for (int i = 0; i < 16; ++i) {
    su += up ? u[i] : 0;
    sl += left ? l[i] : 0;
  }
  const int dc = (up && left) ? (su + sl + 16) >> 5 : up ? (su + 8) >> 4 : left ? (sl + 8) >> 4 : dc_value;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      out[2][y][x] = imgpel(dc);
  if (plane) {
    auto uu = [&](int i) { return i < 0 ? p : u[i]; };
    auto ll = [&](int i) { return i < 0 ? p : l[i]; };
    int hs = 0, vs = 0;
    for (int i = 1; i <= 8; ++i) {
      hs += i * (uu(7 + i) - uu(7 - i));
      vs += i * (ll(7 + i) - ll(7 - i));
    }
    const int b = (5 * hs + 32) >> 6, c = (5 * vs + 32) >> 6, a = 16 * (l[15] + u[15]);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int v = (a + b * (x - 7) + c * (y - 7) + 16) >> 5;
        out[3][y][x] = imgpel(v < 0 ? 0 : (v > max ? max : v));
      }
  }
}

void edge_intra_build_sample_grid(int (*g)[17], int mb_x, int mb_y, int up, int left, int up_left) {
  constexpr int kMissing = 10000;
  imgpel **src = imgY_org, **rec = enc_cur_picture->cur_plane_samples;
  const int x0 = 16 * mb_x, y0 = 16 * mb_y;
  for (int r = 1; r <= 16; ++r)
    for (int c = 1; c <= 16; ++c)
      g[r][c] = src[y0 + r - 1][x0 + c - 1];
  g[0][0] = up_left ? rec[y0 - 1][x0 - 1] : kMissing;
  for (int c = 1; c <= 16; ++c)
    g[0][c] = up ? rec[y0 - 1][x0 + c - 1] : kMissing;
  for (int r = 1; r <= 16; ++r)
    g[r][0] = left ? rec[y0 + r - 1][x0 - 1] : kMissing;
}

void edge_intra_build_edge_map(int (*g)[17], int (*e)[34], int up, int left, int up_left) {
  const long long t2 = 1LL * edge_threshold * edge_threshold;
  auto mark = [&](int d) { return t2 < 1LL * d * d ? 1 : 0; };
  for (int r = 0; r < 34; ++r)
    for (int c = 0; c < 34; ++c)
      e[r][c] = 0;
  if (up_left) {
    e[1][0] = mark(g[0][0] - g[1][0]);
    e[0][1] = mark(g[0][0] - g[0][1]);
    e[1][1] = mark(g[0][0] - g[1][1]);
  } else {
    e[1][0] = e[0][1] = e[1][1] = 1;
  }
  for (int c = 1; c <= 16; ++c) {
    e[1][2 * c] = up ? mark(g[0][c] - g[1][c]) : 1;
    if (c <= 15) {
      e[0][2 * c + 1] = up ? mark(g[0][c] - g[0][c + 1]) : 1;
      e[1][2 * c + 1] = up ? mark(g[0][c] - g[1][c + 1]) : 1;
    }
  }
  for (int r = 1; r <= 16; ++r) {
    e[2 * r][1] = left ? mark(g[r][0] - g[r][1]) : 1;
    if (r <= 15) {
      e[2 * r + 1][0] = left ? mark(g[r][0] - g[r + 1][0]) : 1;
      e[2 * r + 1][1] = left ? mark(g[r][0] - g[r + 1][1]) : 1;
    }
  }
  for (int r = 1; r <= 16; ++r)
    for (int c = 1; c <= 16; ++c) {
      if (r < 16)
        e[2 * r + 1][2 * c] = mark(g[r][c] - g[r + 1][c]);
      if (c < 16)
        e[2 * r][2 * c + 1] = mark(g[r][c] - g[r][c + 1]);
      if (r < 16 && c < 16)
        e[2 * r + 1][2 * c + 1] = mark(g[r][c] - g[r + 1][c + 1]);
    }
}

void edge_intra_predict_16x16(MacroblockRecord *mb, int plane) {
  NeighbourPosition left[17], up;
  for (int j = -1; j < 16; ++j)
    neighbour_position_routine(mb, -1, j, 0, &left[j + 1]);
  neighbour_position_routine(mb, 0, -1, 0, &up);
  const NeighbourPosition &corner = left[0];
  int up_ok, left_ok, corner_ok;
  if (!input->UseConstrainedIntraPred) {
    up_ok = up.available;
    left_ok = left[1].available;
    corner_ok = corner.available;
  } else {
    up_ok = up.available && img->intra_block[up.mb_address];
    corner_ok = corner.available && img->intra_block[corner.mb_address];
    left_ok = 1;
    for (int j = 1; j <= 16; ++j)
      left_ok &= left[j].available && img->intra_block[left[j].mb_address];
  }
  imgpel **rec = enc_cur_picture->cur_plane_samples;
  int u[16] = {}, l[16] = {}, p = 0;
  if (up_ok)
    for (int i = 0; i < 16; ++i)
      u[i] = rec[up.abs_y][up.abs_x + i];
  if (left_ok)
    for (int j = 0; j < 16; ++j)
      l[j] = rec[left[j + 1].abs_y][left[j + 1].abs_x];
  if (corner_ok)
    p = rec[corner.abs_y][corner.abs_x];

  const int mb_x = mb_pos_table[mb->mb_addr_self][0], mb_y = mb_pos_table[mb->mb_addr_self][1];
  int count = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      const int x = 16 * mb_x + c, y = 16 * mb_y + r;
      // Samples beyond the map (a macroblock reaching past the source picture) count as not marked.
      if (x < edge_map_width && y < edge_map_height && edge_map_16x16 && edge_map_16x16[x][y] > 0)
        ++count;
    }
  mb_edge_pixel_count = count;

  const bool full = count == 256;
  const bool plane_pred = up_ok && left_ok && !full && corner_ok;
  intra16x16_standard_predictions(u, l, p, up_ok, left_ok, plane_pred, img->dc_pred_value_cur,
                                  img->max_pel_value_cur, img->pred16x16_by_mode[plane]);
  if (!up_ok || !left_ok || !full)
    return;

  // Edge-guided plane prediction.
  int grid[17][17], e_map[34][34], t_map[34][34];
  edge_intra_build_sample_grid(grid, mb_x, mb_y, up_ok, left_ok, corner_ok);
  edge_intra_build_edge_map(grid, e_map, up_ok, left_ok, corner_ok);
  for (int i = 0; i < 34; ++i)
    for (int j = 0; j < 34; ++j)
      t_map[j][i] = e_map[i][j];
  int *e_rows[34], *t_rows[34];
  for (int i = 0; i < 34; ++i) {
    e_rows[i] = e_map[i];
    t_rows[i] = t_map[i];
  }
  const int r_e = edge_intra_map_rate(mb, e_rows, 31, 2), r_t = edge_intra_map_rate(mb, t_rows, 31, 2);
  edge_bitrate_16x16[mb_x][mb_y] = (r_e < r_t ? r_e : r_t) + 1;
  imgpel(*out)[16] = img->pred16x16_by_mode[plane][3];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int v = edge_map_16x16[16 * mb_x + x][16 * mb_y + y];
      int px, py;
      if (v >= 1 && v <= 15) {
        px = 16 * mb_x - 1;
        py = 16 * mb_y + v - 1;
      } else if (v == 16) {
        px = 16 * mb_x - 1;
        py = 16 * mb_y - 1;
      } else {
        // 17..32 the upper row; larger values are outside the map's range and take its last sample.
        px = 16 * mb_x + (v > 32 ? 15 : v - 17);
        py = 16 * mb_y - 1;
      }
      out[y][x] = rec[py][px];
    }
}

} // namespace quelvo
