// Portable row kernels: the definition every vectorised version must reproduce.
#include <cstdlib>
#include <limits>

#include "kernels/kernels.h"
#include "kernels/transform4.h"
#include "kernels/transform8.h"

namespace quelvo {
namespace {

// Both samples widen to int before the subtraction, so a difference below zero does not wrap as
// unsigned 16-bit arithmetic would.
int64_t ref_sad_row(const imgpel *o, const imgpel *r, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i)
    sum += std::abs(int(o[i]) - int(r[i]));
  return sum;
}

int64_t ref_sse_row(const imgpel *o, const imgpel *r, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    // The difference is held in 64 bits because the square of a full 16-bit difference, 65535 *
    // 65535, no longer fits an int.
    const int64_t d = int(o[i]) - int(r[i]);
    sum += d * d;
  }
  return sum;
}

void ref_diff_row(const imgpel *o, const imgpel *r, int n, int *d) {
  for (int i = 0; i < n; ++i)
    d[i] = int(o[i]) - int(r[i]);
}

// d[i] = min(a[i] + b[i], the largest T), for the 32-bit and the 16-bit distortion tables.
template <typename T> void ref_add_sat_row(const T *a, const T *b, int n, T *d) {
  constexpr int64_t kMax = std::numeric_limits<T>::max();
  for (int i = 0; i < n; ++i) {
    // The addition happens in 64 bits, so it cannot overflow before the comparison. For uint16_t
    // entries, 65000 + 1000 gives 65535; for int32_t, INT32_MAX + 1 stays at INT32_MAX.
    const int64_t s = int64_t(a[i]) + b[i];
    d[i] = s > kMax ? T(kMax) : T(s);
  }
}

void ref_avg_row(const imgpel *a, const imgpel *b, int n, imgpel *out) {
  for (int i = 0; i < n; ++i)
    out[i] = imgpel((int(a[i]) + int(b[i]) + 1) >> 1);
}

void ref_weight_row(const imgpel *a, int n, const WeightParams &wp, imgpel *out) {
  for (int i = 0; i < n; ++i) {
    // The offset is added after the shift and so is not scaled down. With w0 = 3, a = 10, round =
    // 2, shift = 2 and offset = -1 the value is (32 >> 2) - 1 = 7. It stays a signed int until the
    // clip, because a negative value narrowed straight to imgpel would wrap to a large sample.
    const int v = ((wp.w0 * int(a[i]) + wp.round) >> wp.shift) + wp.offset;
    out[i] = imgpel(iclip3(0, wp.max, v));
  }
}

void ref_weight_bi_row(const imgpel *a, const imgpel *b, int n, const WeightParams &wp, imgpel *out) {
  for (int i = 0; i < n; ++i) {
    const int v = ((wp.w0 * int(a[i]) + wp.w1 * int(b[i]) + wp.round) >> wp.shift) + wp.offset;
    out[i] = imgpel(iclip3(0, wp.max, v));
  }
}

int64_t ref_sad_block(const imgpel *o, const imgpel *r, int rstride, int w, int h, int64_t budget) {
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, r += rstride) {
    sum += ref_sad_row(o, r, w);
    // The budget is tested between rows only, so the result is the exact SAD when it is below
    // budget and otherwise a partial sum that is at least budget. With budget 100 and row sums 60,
    // 50, 70 the result is 110. Other versions must stop at the same row to return the same
    // number.
    if (sum >= budget)
      break;
  }
  return sum;
}

int64_t ref_sse_block(const imgpel *o, const imgpel *r, int rstride, int w, int h, int64_t budget) {
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, r += rstride) {
    sum += ref_sse_row(o, r, w);
    if (sum >= budget)
      break;
  }
  return sum;
}

void ref_diff_block(const imgpel *o, int ostride, const imgpel *r, int rstride, int n, int *d) {
  for (int row = 0; row < n; ++row, o += ostride, r += rstride, d += n)
    ref_diff_row(o, r, n, d);
}

// Butterflies over rows 0/3 and 1/2 of each column, then over the columns of each row.
int ref_hadamard4x4(const int *d) {
  // The coefficients leave the butterflies in no particular frequency order, which is harmless
  // because only the sum of their magnitudes is used. A block of sixteen ones has a single nonzero
  // coefficient, 16, and returns (16 + 1) >> 1 = 8.
  int m[16];
  for (int j = 0; j < 4; ++j) {
    const int s0 = d[j] + d[12 + j];
    const int s1 = d[4 + j] + d[8 + j];
    const int s2 = d[4 + j] - d[8 + j];
    const int s3 = d[j] - d[12 + j];
    m[j] = s0 + s1;
    m[8 + j] = s0 - s1;
    m[4 + j] = s2 + s3;
    m[12 + j] = s3 - s2;
  }
  int sum = 0;
  for (int i = 0; i < 4; ++i) {
    const int *row = m + 4 * i;
    const int s0 = row[0] + row[3];
    const int s1 = row[1] + row[2];
    const int s2 = row[1] - row[2];
    const int s3 = row[0] - row[3];
    sum += std::abs(s0 + s1) + std::abs(s0 - s1) + std::abs(s2 + s3) + std::abs(s3 - s2);
  }
  return (sum + 1) >> 1;
}

// One 8-point Walsh-Hadamard transform in three butterfly stages, v[k * step] in place.
void wht8(int *v, int step) {
  // The stages pair entries 4 apart, then 2 apart, then adjacent ones. The first two go through t
  // and u, so v can be overwritten in the last stage without losing an input. A step of 1 walks a
  // row of the 8x8 block, a step of 8 a column.
  int t[8];
  for (int k = 0; k < 4; ++k) {
    t[k] = v[k * step] + v[(k + 4) * step];
    t[k + 4] = v[k * step] - v[(k + 4) * step];
  }
  int u[8];
  for (int h = 0; h < 8; h += 4) {
    u[h] = t[h] + t[h + 2];
    u[h + 1] = t[h + 1] + t[h + 3];
    u[h + 2] = t[h] - t[h + 2];
    u[h + 3] = t[h + 1] - t[h + 3];
  }
  for (int h = 0; h < 8; h += 2) {
    v[h * step] = u[h] + u[h + 1];
    v[(h + 1) * step] = u[h] - u[h + 1];
  }
}

int ref_hadamard8x8(const int *d) {
  // wht8 works in place, so the transform runs on a copy and the caller's residual stays intact.
  int m[64];
  for (int i = 0; i < 64; ++i)
    m[i] = d[i];
  for (int i = 0; i < 8; ++i)
    wht8(m + 8 * i, 1); // rows
  for (int j = 0; j < 8; ++j)
    wht8(m + j, 8); // columns
  int sum = 0;
  for (int i = 0; i < 64; ++i)
    sum += std::abs(m[i]);
  return (sum + 2) >> 2;
}

template <bool Squared>
void ref_4x4_blocks_row(const imgpel *o, const imgpel *r, int rstride, int count, int32_t *out) {
  for (int c = 0; c < count; ++c, out += 16)
    for (int k = 0; k < 16; ++k) {
      // k numbers the 4x4 blocks in raster order: k = 6 gives bx = 8 and by = 4.
      const int bx = 4 * (k % 4), by = 4 * (k / 4);
      int32_t sum = 0;
      for (int j = by; j < by + 4; ++j)
        for (int i = bx; i < bx + 4; ++i) {
          // The candidate index c moves the reference only; the original block stays fixed.
          // Sixteen squared differences of 12-bit samples add up to at most 16 * 4095 * 4095 =
          // 268304400, which fits the 32-bit sum.
          const int d = int(o[16 * j + i]) - int(r[size_t(j) * rstride + c + i]);
          sum += Squared ? d * d : std::abs(d);
        }
      out[k] = sum;
    }
}
int ref_narrow_row(const imgpel *s, int n, uint8_t *d) {
  // The flag is gathered without leaving the loop early, because d must be filled for all n
  // samples even when the copy is not exact. A sample of 255 keeps the flag at 1; 256 is stored as
  // 255 and clears it.
  int exact = 1;
  for (int i = 0; i < n; ++i) {
    exact &= s[i] <= 255;
    d[i] = uint8_t(s[i] < 255 ? s[i] : 255);
  }
  return exact;
}

void ref_sad_4x4_blocks_u8(const uint8_t *o, const uint8_t *r, int rstride, int count, uint16_t *out,
                           size_t ostride) {
  // Results are grouped by block, with the candidates of one block side by side, whereas
  // ref_4x4_blocks_row groups the sixteen blocks of one candidate. A 4x4 SAD of bytes is at most
  // 16 * 255 = 4080, so the narrowing to 16 bits loses nothing.
  for (int k = 0; k < 16; ++k) {
    const int bx = 4 * (k % 4), by = 4 * (k / 4);
    for (int c = 0; c < count; ++c) {
      int sum = 0;
      for (int j = by; j < by + 4; ++j)
        for (int i = bx; i < bx + 4; ++i)
          sum += std::abs(int(o[16 * j + i]) - int(r[size_t(j) * rstride + c + i]));
      out[k * ostride + c] = uint16_t(sum);
    }
  }
}

// The scan of the 32-bit and the 16-bit tables.
template <typename T> int ref_first_at_most(const T *v, size_t pitch, int w, int h, int from, int32_t t) {
  // k counts entries of the rectangle without the gap between rows, so it is split into row and
  // column before pitch applies: with w = 5, k = 7 reads v[pitch + 2]. A start at or beyond w * h
  // reads nothing and returns w * h.
  for (int k = from; k < w * h; ++k)
    if (int64_t(v[size_t(k / w) * pitch + k % w]) <= t)
      return k;
  return w * h;
}


// Rows, then columns, of an N x N block through the butterfly B.
template <int N, void (*B)(const int *, int *)>
void ref_transform(const int *src, int sstride, int *dst, int dstride) {
  // All rows are transformed into t before the first write to dst, which is what allows dst to be
  // src. The column pass needs c and o because B works on contiguous values.
  int t[N][N], c[N], o[N];
  for (int j = 0; j < N; ++j)
    B(src + size_t(j) * sstride, t[j]);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j)
      c[j] = t[j][i];
    B(c, o);
    for (int j = 0; j < N; ++j)
      dst[size_t(j) * dstride + i] = o[j];
  }
}

template <void (*B)(const int *, int *)>
constexpr void (*ref_transform8x8)(const int *, int, int *, int) = ref_transform<8, B>;

template <void (*B)(const int *, int *)>
void ref_transform4x4(const int *src, int sstride, int *dst, int dstride, int w, int h) {
  // Each block reads and writes only its own 4x4 area, so the region can be transformed in place
  // when both strides are equal. The loops step by whole blocks: a w of 6 would touch 8 columns.
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4)
      ref_transform<4, B>(src + size_t(y) * sstride + x, sstride, dst + size_t(y) * dstride + x, dstride);
}

uint64_t ref_quant_nxn(int *c, int cstride, int n, const QuantBlockParams &q, int *levels) {
  const int round = n == 8 ? 32 : 8, shift = n == 8 ? 6 : 4;
  uint64_t nonzero = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int k = j * n + i;
      int &v = c[size_t(j) * cstride + i];
      // The magnitude is quantised and the sign put back afterwards, so positive and negative
      // values round alike; shifting a negative product would round away from zero. For v = -10,
      // scale 100, offset 300 and qbits 8, (1000 + 300) >> 8 = 5 and the level is -5.
      const int64_t a = (int64_t(v < 0 ? -int64_t(v) : v) * q.scale[k] + q.offset[k]) >> q.qbits;
      const int level = v < 0 ? -int(a) : int(a);
      levels[k] = level;
      if (level != 0)
        nonzero |= uint64_t(1) << k;
      // This overwrites the coefficient through the reference v, so its sign and magnitude must
      // have been used by now. Continuing with level -5, inv 16, qp_per 1 and n = 4: (-160 + 8) >>
      // 4 = -10.
      v = int(((int64_t(level) * q.inv[k] << q.qp_per) + round) >> shift);
    }
  return nonzero;
}

void ref_recon_block(const int *res, const imgpel *pred, int w, int h, int max, imgpel *const *dst, int dx) {
  // The + 32 and >> 6 are the final rounding the inverse transforms leave out. A prediction of 250
  // with a residual value of 640 gives 250 + 10 = 260, clipped to 255 when max is 255.
  for (int j = 0; j < h; ++j, res += 16, pred += 16)
    for (int i = 0; i < w; ++i)
      dst[j][dx + i] = imgpel(iclip3(0, max, int(pred[i]) + ((res[i] + 32) >> 6)));
}

int64_t ref_sse_rows(const imgpel *const *o, int ox, const imgpel *const *r, int rx, int w, int h) {
  int64_t sum = 0;
  for (int j = 0; j < h; ++j)
    sum += ref_sse_row(o[j] + ox, r[j] + rx, w);
  return sum;
}

// The block SAD against a or the rounded mean of a and b, the block and the reference given as samples
// or as bytes.
template <bool Avg, typename S, typename R = imgpel>
int64_t ref_sad_pred_block(const S *o, const R *a, const R *b, int rstride, int w, int h, int64_t budget) {
  // Without Avg the values of b are not used, but the pointer still advances with a, so the
  // single-reference callers pass the same reference twice.
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, a += rstride, b += rstride) {
    for (int i = 0; i < w; ++i)
      sum += std::abs(int(o[i]) - (Avg ? (int(a[i]) + int(b[i]) + 1) >> 1 : int(a[i])));
    if (sum >= budget)
      break;
  }
  return sum;
}

int64_t ref_satd16x16_half(const imgpel *const *o, int ox, const imgpel *pred) {
  int64_t sum = 0;
  int dc[4][4];
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      int d[4][4], t[4][4];
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          d[j][i] = int(o[4 * by + j][ox + 4 * bx + i]) - int(pred[16 * (4 * by + j) + 4 * bx + i]);
      wht4x4_half(d, t);
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          if (i != 0 || j != 0)
            sum += std::abs(t[j][i]);
      // The DC is left out of the sum above and halved once more before the second transform. For
      // a constant residual of 4, each t[0][0] is 32 and each dc entry 16; the second transform
      // then yields one nonzero value, 256 >> 1 = 128, which is the whole result.
      dc[by][bx] = t[0][0] >> 1;
    }
  int t[4][4];
  wht4x4_half(dc, t);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      sum += std::abs(t[j][i]);
  return sum;
}

int64_t ref_sad_avg_block(const imgpel *o, const imgpel *a, const imgpel *b, int rstride, int w, int h,
                          int64_t budget) {
  return ref_sad_pred_block<true>(o, a, b, rstride, w, h, budget);
}
int64_t ref_sad_block_u8(const uint8_t *o, const imgpel *r, int rstride, int w, int h, int64_t budget) {
  return ref_sad_pred_block<false>(o, r, r, rstride, w, h, budget);
}
int64_t ref_sad_avg_block_u8(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride, int w, int h,
                             int64_t budget) {
  return ref_sad_pred_block<true>(o, a, b, rstride, w, h, budget);
}
int64_t ref_sad_block_bytes(const uint8_t *o, const uint8_t *r, int rstride, int w, int h, int64_t budget) {
  return ref_sad_pred_block<false>(o, r, r, rstride, w, h, budget);
}

inline int sixtap(int v0, int v1, int v2, int v3, int v4, int v5) {
  // The weights add up to 32, so a flat area of 100 gives 3200 and (3200 + 16) >> 5 restores 100.
  return (v0 + v5) - 5 * (v1 + v4) + 20 * (v2 + v3);
}

void ref_sixtap_h_row(const imgpel *s, int n, int max, int *t, imgpel *half) {
  for (int i = 0; i < n; ++i) {
    // The unrounded, unclipped sum is kept in t beside the finished half sample, so that a
    // vertical pass over such rows rounds only once.
    t[i] = sixtap(s[i - 2], s[i - 1], s[i], s[i + 1], s[i + 2], s[i + 3]);
    half[i] = imgpel(iclip3(0, max, (t[i] + 16) >> 5));
  }
}

void ref_sixtap_v_row(const imgpel *const *r, int n, int max, imgpel *out) {
  for (int i = 0; i < n; ++i)
    out[i] = imgpel(iclip3(0, max, (sixtap(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i]) + 16) >> 5));
}

void ref_sixtap_v_sum_row(const int *const *t, int n, int max, imgpel *out) {
  // Two filter passes scale by 32 * 32 = 1024, hence the shift by 10 with 512 for rounding: flat
  // samples of 100 give sums of 3200, then 102400, and 100 again.
  for (int i = 0; i < n; ++i)
    out[i] =
        imgpel(iclip3(0, max, (sixtap(t[0][i], t[1][i], t[2][i], t[3][i], t[4][i], t[5][i]) + 512) >> 10));
}

void ref_bilinear_row(const imgpel *a, const imgpel *b, int n, const int *w, imgpel *out) {
  // No clip is needed: with non-negative weights that add up to 64 the result cannot exceed the
  // largest input. Index n of both rows is read even when its weight is 0.
  for (int i = 0; i < n; ++i)
    out[i] = imgpel((w[0] * a[i] + w[1] * a[i + 1] + w[2] * b[i] + w[3] * b[i + 1] + 32) >> 6);
}

} // namespace

// The entries are matched to the members of KernelTable by position alone. Several neighbours
// share a signature, such as the SAD and SSE forms or the forward and inverse transforms, so a
// swapped pair would compile and give wrong results. A new member needs its entry at the same
// place here.
const KernelTable reference_kernel_table = {
    "reference",           ref_sad_row,   ref_sse_row,   ref_diff_row,   ref_avg_row,     ref_weight_row,
    ref_weight_bi_row,     ref_sad_block, ref_sse_block, ref_diff_block, ref_hadamard4x4, ref_hadamard8x8,
    ref_4x4_blocks_row<false>, ref_4x4_blocks_row<true>, ref_transform8x8<fwd8_butterfly<int>>,
    ref_transform8x8<inv8_butterfly<int>>, ref_add_sat_row<int32_t>,
    // the fast full search over 8-bit samples
    ref_narrow_row, ref_first_at_most<int32_t>,
    // sub-sample and bi-predictive search
    ref_sad_avg_block,
    // transforms, quantisation, reconstruction, SSE
    ref_transform4x4<fwd4_butterfly<int>>, ref_transform4x4<inv4_butterfly<int>>, ref_quant_nxn, ref_recon_block,
    ref_sse_rows,
    // the intra 16x16 mode choice
    ref_satd16x16_half,
    // the predictive search over 8-bit samples
    ref_sad_block_u8, ref_sad_avg_block_u8,
    // the fast full search's 16-bit tables
    ref_sad_4x4_blocks_u8, ref_add_sat_row<uint16_t>, ref_first_at_most<uint16_t>,
    // sub-sample planes of reference pictures
    ref_sixtap_h_row, ref_sixtap_v_row, ref_sixtap_v_sum_row, ref_bilinear_row,
    // the predictive search's full-sample candidates in byte reference planes
    ref_sad_block_bytes,
};

const KernelTable &reference_kernels() { return reference_kernel_table; }

} // namespace quelvo
