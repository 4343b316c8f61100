#include "control/global_records.h"
#include "refbuf/subsample.h"

#include "motion/me_module.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "configfile.h"
#include "control/errors.h"
#include "control/memalloc.h"
#include "kernels/kernels.h"

namespace quelvo {


namespace {

// Unrounded horizontal 6-tap sums of the padded plane, kept between the horizontal and the centre
// stage; grows to the largest reference size once.
std::vector<int> horizontal_sums;

inline imgpel clip_sample(int v, int maxv) { return static_cast<imgpel>(v < 0 ? 0 : (v > maxv ? maxv : v)); }

int plane_max_value(const StorablePictureRecord *p) {
  const int depth = p->cur_plane_samples == p->plane_samples[0] ? img->BitDepthY : img->BitDepthC;
  return (1 << depth) - 1;
}

void average_rows(imgpel *dst, const imgpel *a, const imgpel *b, int n) {
  active_kernels->avg_row(a, b, n, dst);
}

// dst[c] = mean of a[c] and b[c + 1], the last column using b's last sample.
void average_rows_shifted(imgpel *dst, const imgpel *a, const imgpel *b, int n) {
  active_kernels->avg_row(a, b + 1, n - 1, dst);
  dst[n - 1] = static_cast<imgpel>((a[n - 1] + b[n - 1] + 1) >> 1);
}

// The byte copy of plane k's full-sample phase for the searches that read it (the fast full search and
// the predictive search's full-sample candidates), when every sample fits in 8 bits. The fast full
// search's kernel reads a few samples past a row, hence the slack.
void make_plane_bytes(StorablePictureRecord *p, int k) {
  if ((input->SearchMode != 0 && input->SearchMode != 3) || plane_max_value(p) > 255)
    return;
  const size_t pw = size_t(p->padded_luma_width), ph = size_t(p->padded_luma_height);
  auto *bytes = static_cast<uint8_t *>(std::malloc(pw * ph + 32));
  if (bytes == nullptr)
    report_alloc_failure("make_plane_bytes: plane_bytes");
  std::memset(bytes + pw * ph, 0, 32);
  imgpel **full = p->plane_sub_pel[k][0][0];
  int exact = 1;
  for (size_t y = 0; y < ph; ++y)
    exact &= active_kernels->narrow_row(full[y], int(pw), bytes + y * pw);
  if (!exact) {
    std::free(bytes);
    bytes = nullptr;
  }
  p->plane_bytes[k] = bytes;
}

// Phase plane sets of pictures that no longer need them, kept for the next picture of the same shape:
// the builders write every sample of a set, so a kept set serves as a new one without the zeroing of
// a fresh allocation. A fresh allocation first frees every kept set, so that the memory in use never
// exceeds what it would be if each set were freed at once. Kept until the program ends.
struct SpareSet {
  bool is_luma;
  imgpel ****luma;    // [4][4][rows][cols], or
  imgpel *****chroma; // [2][ny][nx][rows][cols]
  int ny, nx, rows, cols;
};
// A frame with its two fields, each with a luma and a chroma set.
constexpr int kMaxSpareSets = 6;
SpareSet spare_sets[kMaxSpareSets];
int spare_count = 0;

void free_set(const SpareSet &s) {
  if (s.is_luma)
    free_mem4Dpel(s.luma, 4, 4);
  else
    free_mem5Dpel(s.chroma, 2, s.ny, s.nx);
}

void keep_set(const SpareSet &s) {
  if (spare_count == kMaxSpareSets) {
    free_set(spare_sets[0]);
    for (int i = 1; i < spare_count; ++i)
      spare_sets[i - 1] = spare_sets[i];
    --spare_count;
  }
  spare_sets[spare_count++] = s;
}

// The kept set of the given shape (with null planes when there is none, after freeing every kept set).
SpareSet take_set(const SpareSet &shape) {
  for (int i = 0; i < spare_count; ++i) {
    const SpareSet s = spare_sets[i];
    if (s.is_luma == shape.is_luma && s.ny == shape.ny && s.nx == shape.nx && s.rows == shape.rows &&
        s.cols == shape.cols) {
      spare_sets[i] = spare_sets[--spare_count];
      return s;
    }
  }
  for (int i = 0; i < spare_count; ++i)
    free_set(spare_sets[i]);
  spare_count = 0;
  return {shape.is_luma, nullptr, nullptr, 0, 0, 0, 0};
}

// The shape of the luma set, and of the chroma set of ny x nx phases, of a picture of ph x pw padded
// luma samples: 8 x 8 phases of 4:2:0 planes, 4 x 8 of 4:2:2 planes, 4 x 4 of full-size planes.
SpareSet luma_shape(imgpel ****planes, int ph, int pw) { return {true, planes, nullptr, 4, 4, ph, pw}; }
SpareSet chroma_shape(imgpel *****planes, int ny, int nx, int ph, int pw) {
  return {false, nullptr, planes, ny, nx, ny == 8 ? ph / 2 : ph, nx == 8 ? pw / 2 : pw};
}

imgpel ****luma_set(int ph, int pw) {
  imgpel ****planes = take_set(luma_shape(nullptr, ph, pw)).luma;
  if (planes == nullptr)
    get_mem4Dpel(&planes, 4, 4, ph, pw);
  return planes;
}

imgpel *****chroma_set(int ny, int nx, int ph, int pw) {
  const SpareSet shape = chroma_shape(nullptr, ny, nx, ph, pw);
  imgpel *****planes = take_set(shape).chroma;
  if (planes == nullptr)
    get_mem5Dpel(&planes, 2, ny, nx, shape.rows, shape.cols);
  return planes;
}

} // namespace

void build_luma_subpel_planes(StorablePictureRecord *p) {
  const int w = p->luma_width, h = p->luma_height;
  const int pw = w + 2 * IMG_PAD_SIZE, ph = h + 2 * IMG_PAD_SIZE;
  const int maxv = plane_max_value(p);
  imgpel **src = p->cur_plane_samples;
  imgpel ****out = p->cur_plane_sub_pel;
  imgpel **full = out[0][0];

  // Full-sample plane with replicated borders.
  for (int r = 0; r < h; ++r) {
    imgpel *row = full[r + IMG_PAD_SIZE];
    for (int c = 0; c < IMG_PAD_SIZE; ++c)
      row[c] = src[r][0];
    std::memcpy(row + IMG_PAD_SIZE, src[r], sizeof(imgpel) * static_cast<size_t>(w));
    for (int c = 0; c < IMG_PAD_SIZE; ++c)
      row[IMG_PAD_SIZE + w + c] = src[r][w - 1];
  }
  for (int r = 0; r < IMG_PAD_SIZE; ++r) {
    std::memcpy(full[r], full[IMG_PAD_SIZE], sizeof(imgpel) * static_cast<size_t>(pw));
    std::memcpy(full[IMG_PAD_SIZE + h + r], full[IMG_PAD_SIZE + h - 1],
                sizeof(imgpel) * static_cast<size_t>(pw));
  }

  const size_t plane_size = static_cast<size_t>(pw) * static_cast<size_t>(ph);
  if (horizontal_sums.size() < plane_size)
    horizontal_sums.resize(plane_size);
  int *sums = horizontal_sums.data();
  const KernelTable &kernels = *active_kernels;

  // Horizontal half samples [0][2]; taps beyond the padded plane use its edge column.
  for (int r = 0; r < ph; ++r) {
    const imgpel *s = full[r];
    int *t = sums + static_cast<size_t>(r) * static_cast<size_t>(pw);
    auto tap = [&](int c) { return static_cast<int>(s[c < 0 ? 0 : (c >= pw ? pw - 1 : c)]); };
    auto edge_sum = [&](int c) {
      return (tap(c - 2) + tap(c + 3)) - 5 * (tap(c - 1) + tap(c + 2)) + 20 * (tap(c) + tap(c + 1));
    };
    imgpel *o = out[0][2][r];
    // Columns 2 to pw - 4 have all six taps inside the row.
    kernels.sixtap_h_row(s + 2, pw - 5, maxv, t + 2, o + 2);
    for (int c : {0, 1, pw - 3, pw - 2, pw - 1}) {
      t[c] = edge_sum(c);
      o[c] = clip_sample((t[c] + 16) >> 5, maxv);
    }
  }

  // Vertical half samples [2][0] from the full plane, centre [2][2] from the horizontal sums.
  for (int r = 0; r < ph; ++r) {
    int rr[6];
    for (int k = 0; k < 6; ++k) {
      const int v = r - 2 + k;
      rr[k] = v < 0 ? 0 : (v >= ph ? ph - 1 : v);
    }
    const imgpel *rows[6];
    const int *sum_rows[6];
    for (int j = 0; j < 6; ++j) {
      rows[j] = full[rr[j]];
      sum_rows[j] = sums + static_cast<size_t>(rr[j]) * static_cast<size_t>(pw);
    }
    kernels.sixtap_v_row(rows, pw, maxv, out[2][0][r]);
    kernels.sixtap_v_sum_row(sum_rows, pw, maxv, out[2][2][r]);
  }

  // Quarter samples: rounded means of two neighbouring full or half samples.
  for (int r = 0; r < ph; ++r) {
    const int rn = r + 1 < ph ? r + 1 : ph - 1;
    const imgpel *g = full[r], *hb = out[0][2][r], *hh = out[2][0][r], *hj = out[2][2][r];
    average_rows(out[0][1][r], g, hb, pw);
    average_rows(out[1][0][r], g, hh, pw);
    average_rows(out[1][1][r], hb, hh, pw);
    average_rows(out[1][2][r], hb, hj, pw);
    average_rows(out[2][1][r], hh, hj, pw);
    average_rows_shifted(out[0][3][r], hb, g, pw);
    average_rows_shifted(out[1][3][r], hb, hh, pw);
    average_rows_shifted(out[2][3][r], hj, hh, pw);
    average_rows(out[3][0][r], hh, full[rn], pw);
    average_rows(out[3][1][r], hh, out[0][2][rn], pw);
    average_rows(out[3][2][r], hj, out[0][2][rn], pw);
    // [3][3]: vertical half at column x + 1 with the horizontal half of the next row.
    average_rows_shifted(out[3][3][r], out[0][2][rn], hh, pw);
  }
}

void build_chroma_subpel_planes(StorablePictureRecord *p) {
  const int cw = p->chroma_width, ch = p->chroma_height;
  const bool yuv420 = img->chroma_format_idc == 1;
  const int by = yuv420 ? 10 : 20, bx = 10;
  const int ny = yuv420 ? 8 : 4, nx = 8;
  const int step_y = yuv420 ? 1 : 2;
  const int rows = ch + 2 * by, cols = cw + 2 * bx;
  for (int comp = 0; comp < 2; ++comp) {
    imgpel **src = p->chroma_planes[comp];
    imgpel ****set = p->imgUV_sub[comp];
    imgpel **base = set[0][0];
    for (int r = 0; r < rows; ++r) {
      const int sy = iclip3(0, ch - 1, r - by);
      imgpel *row = base[r];
      for (int c = 0; c < bx; ++c)
        row[c] = src[sy][0];
      std::memcpy(row + bx, src[sy], sizeof(imgpel) * static_cast<size_t>(cw));
      for (int c = 0; c < bx; ++c)
        row[bx + cw + c] = src[sy][cw - 1];
    }
    for (int j = 0; j < ny; ++j) {
      const int yf = j * step_y;
      for (int k = 0; k < nx; ++k) {
        if (j == 0 && k == 0)
          continue;
        const int xf = k;
        const int wa = (8 - xf) * (8 - yf), wb = xf * (8 - yf), wc = (8 - xf) * yf, wd = xf * yf;
        const int weights[4] = {wa, wb, wc, wd};
        for (int r = 0; r < rows; ++r) {
          const imgpel *a = base[r], *c2 = base[r + 1 < rows ? r + 1 : rows - 1];
          imgpel *o = set[j][k][r];
          active_kernels->bilinear_row(a, c2, cols - 1, weights, o);
          const int l = cols - 1;
          o[l] = static_cast<imgpel>((wa * a[l] + wb * a[l] + wc * c2[l] + wd * c2[l] + 32) >> 6);
        }
      }
    }
  }
}

void UnifiedOneForthPixPicture(StorablePictureRecord *p) {
  if (p->imgY_sub)
    return;
  const int pw = p->padded_luma_width, ph = p->padded_luma_height;
  p->imgY_sub = luma_set(ph, pw);
  p->plane_sub_pel[0] = p->imgY_sub;
  p->cur_plane_sub_pel = p->imgY_sub;
  const int fmt = img->chroma_format_idc;
  const bool has_chroma = fmt != 0 && p->chroma_planes;
  const bool chroma_planes =
      has_chroma && (input->ChromaMCBuffer || (fmt == 3 && !input->SeparateColourPlane));
  if (chroma_planes) {
    if (fmt == 1) {
      p->chroma_sub_ny = 8;
      p->chroma_sub_nx = 8;
      p->imgUV_sub = chroma_set(8, 8, ph, pw);
    } else if (fmt == 2) {
      p->chroma_sub_ny = 4;
      p->chroma_sub_nx = 8;
      p->imgUV_sub = chroma_set(4, 8, ph, pw);
    } else {
      p->chroma_sub_ny = 4;
      p->chroma_sub_nx = 4;
      p->imgUV_sub = chroma_set(4, 4, ph, pw);
      p->plane_sub_pel[1] = p->imgUV_sub[0];
      p->plane_sub_pel[2] = p->imgUV_sub[1];
    }
  }
  p->cur_plane_samples = p->luma_plane;
  p->cur_plane_sub_pel = p->imgY_sub;
  build_luma_subpel_planes(p);
  make_plane_bytes(p, 0);
  if (chroma_planes) {
    if (fmt == 3) {
      for (int k = 1; k <= 2; ++k) {
        p->cur_plane_samples = p->plane_samples[k];
        p->cur_plane_sub_pel = p->plane_sub_pel[k];
        build_luma_subpel_planes(p);
      }
      p->cur_plane_samples = p->luma_plane;
      p->cur_plane_sub_pel = p->imgY_sub;
    } else {
      build_chroma_subpel_planes(p);
    }
  }
}

void UnifiedOneForthPix_QZ(int k, StorablePictureRecord *p) {
  if (k == 0) {
    if (p->imgY_sub)
      return;
    const int pw = p->padded_luma_width, ph = p->padded_luma_height;
    p->imgY_sub = luma_set(ph, pw);
    p->imgUV_sub = chroma_set(4, 4, ph, pw);
    p->chroma_sub_ny = 4;
    p->chroma_sub_nx = 4;
    p->plane_samples[0] = p->luma_plane;
    p->plane_samples[1] = p->chroma_planes[0];
    p->plane_samples[2] = p->chroma_planes[1];
    p->plane_sub_pel[0] = p->imgY_sub;
    p->plane_sub_pel[1] = p->imgUV_sub[0];
    p->plane_sub_pel[2] = p->imgUV_sub[1];
  }
  p->cur_plane_samples = p->plane_samples[k];
  p->cur_plane_sub_pel = p->plane_sub_pel[k];
  build_luma_subpel_planes(p);
  make_plane_bytes(p, k);
  p->cur_plane_samples = p->luma_plane;
  p->cur_plane_sub_pel = p->imgY_sub;
}

void build_reference_planes(StorablePictureRecord *p) {
  if (p->imgY_sub)
    return;
  if (input->SeparateColourPlane) {
    for (int k = 0; k < 3; ++k)
      UnifiedOneForthPix_QZ(k, p);
  } else {
    UnifiedOneForthPixPicture(p);
  }
}

void release_subpel_planes(StorablePictureRecord *p) {
  const int ph = p->padded_luma_height, pw = p->padded_luma_width;
  if (p->imgY_sub)
    keep_set(luma_shape(p->imgY_sub, ph, pw));
  if (p->imgUV_sub)
    keep_set(chroma_shape(p->imgUV_sub, p->chroma_sub_ny, p->chroma_sub_nx, ph, pw));
  p->imgY_sub = nullptr;
  p->imgUV_sub = nullptr;
  p->chroma_sub_ny = p->chroma_sub_nx = 0;
  for (auto &s : p->plane_sub_pel)
    s = nullptr;
  for (uint8_t *&b : p->plane_bytes) {
    std::free(b);
    b = nullptr;
  }
  p->cur_plane_sub_pel = nullptr;
}

imgpel *get_subpel_line_fast(imgpel ****planes, int y, int x) { return subpel_line(planes, y, x); }

imgpel *get_subpel_line_clipped(imgpel ****planes, int y, int x) {
  const int row = iclip3(0, me_ctx.ref_max_y, y >> 2), col = iclip3(0, me_ctx.ref_max_x, x >> 2);
  return &planes[y & 3][x & 3][row][col];
}

imgpel *get_chroma_line_fast(imgpel ****planes, int y, int x) {
  return &planes[y & chroma_mv_mask_y][x & chroma_mv_mask_x][y >> chroma_mv_shift_y]
                [x >> chroma_mv_shift_x];
}

imgpel *get_chroma_line_clipped(imgpel ****planes, int y, int x) {
  const int row = iclip3(0, me_ctx.ref_max_y_cr, y >> chroma_mv_shift_y);
  const int col = iclip3(0, me_ctx.ref_max_x_cr, x >> chroma_mv_shift_x);
  return &planes[y & chroma_mv_mask_y][x & chroma_mv_mask_x][row][col];
}

} // namespace quelvo
