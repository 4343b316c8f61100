// x86-64 row kernels: SSE4.1 and AVX2 versions of the reference kernels, compiled with per-function
// target attributes so that the rest of the program keeps the baseline instruction set. They are only
// installed after the CPU has been asked whether it supports them.
#include "kernels/kernels.h"
#include "kernels/transform4.h"
#include "kernels/transform8.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#define QUELVO_SSE41 __attribute__((target("sse4.1")))
#define QUELVO_AVX2 __attribute__((target("avx2")))

namespace quelvo {
namespace {

// ---------------------------------------------------------------- SSE4.1

// Lanes of 32 bits hold the SAD of up to 2^17 samples of 16 bits; longer rows are split.
constexpr int kSadChunk = 1 << 16;

QUELVO_SSE41 inline int64_t hsum_epu32(__m128i v) {
  const __m128i s = _mm_add_epi64(_mm_cvtepu32_epi64(v), _mm_cvtepu32_epi64(_mm_srli_si128(v, 8)));
  return _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_srli_si128(s, 8));
}

QUELVO_SSE41 inline __m128i absdiff_epu16(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}

QUELVO_SSE41 inline __m128i load8(const imgpel *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
QUELVO_SSE41 inline __m128i load4(const imgpel *p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// |o - r| of eight samples added to four 32-bit lanes.
QUELVO_SSE41 inline __m128i sad8(__m128i acc, __m128i o, __m128i r) {
  const __m128i d = absdiff_epu16(o, r);
  const __m128i zero = _mm_setzero_si128();
  return _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(d, zero), _mm_unpackhi_epi16(d, zero)));
}

QUELVO_SSE41 inline __m128i sad_row_lanes(__m128i acc, const imgpel *o, const imgpel *r, int n, int &i) {
  for (; i + 8 <= n; i += 8)
    acc = sad8(acc, load8(o + i), load8(r + i));
  if (i + 4 <= n) {
    acc = sad8(acc, load4(o + i), load4(r + i));
    i += 4;
  }
  return acc;
}

QUELVO_SSE41 int64_t sse41_sad_row(const imgpel *o, const imgpel *r, int n) {
  if (n > kSadChunk)
    return sse41_sad_row(o, r, kSadChunk) + sse41_sad_row(o + kSadChunk, r + kSadChunk, n - kSadChunk);
  int i = 0;
  int64_t sum = hsum_epu32(sad_row_lanes(_mm_setzero_si128(), o, r, n, i));
  for (; i < n; ++i)
    sum += std::abs(int(o[i]) - int(r[i]));
  return sum;
}

// (o - r)^2 of eight samples below 2^15 added to two 64-bit lanes (each madd lane, two squares, stays
// below 2^31).
QUELVO_SSE41 inline __m128i sse8(__m128i acc, __m128i o, __m128i r) {
  const __m128i d = _mm_sub_epi16(o, r);
  const __m128i q = _mm_madd_epi16(d, d);
  return _mm_add_epi64(acc, _mm_add_epi64(_mm_cvtepu32_epi64(q), _mm_cvtepu32_epi64(_mm_srli_si128(q, 8))));
}

QUELVO_SSE41 inline int64_t hsum_epi64(__m128i v) {
  return _mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_srli_si128(v, 8));
}

QUELVO_SSE41 int64_t sse41_sse_row(const imgpel *o, const imgpel *r, int n) {
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= n; i += 8)
    acc = sse8(acc, load8(o + i), load8(r + i));
  if (i + 4 <= n) {
    acc = sse8(acc, load4(o + i), load4(r + i));
    i += 4;
  }
  int64_t sum = hsum_epi64(acc);
  for (; i < n; ++i) {
    const int64_t d = int(o[i]) - int(r[i]);
    sum += d * d;
  }
  return sum;
}

// Block sums for the widths of the distortion routines with the row loop kept in registers; other
// widths go row by row.
template <int W>
QUELVO_SSE41 inline int64_t sad_block_w(const imgpel *o, const imgpel *r, int rstride, int h,
                                        int64_t budget) {
  __m128i acc = _mm_setzero_si128();
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += W, r += rstride) {
    if constexpr (W == 16) {
      acc = sad8(sad8(acc, load8(o), load8(r)), load8(o + 8), load8(r + 8));
    } else if constexpr (W == 8) {
      acc = sad8(acc, load8(o), load8(r));
    } else {
      acc = sad8(acc, load4(o), load4(r));
    }
    sum = hsum_epu32(acc);
    if (sum >= budget)
      break;
  }
  return sum;
}

template <int W>
QUELVO_SSE41 inline int64_t sse_block_w(const imgpel *o, const imgpel *r, int rstride, int h,
                                        int64_t budget) {
  __m128i acc = _mm_setzero_si128();
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += W, r += rstride) {
    if constexpr (W == 16) {
      acc = sse8(sse8(acc, load8(o), load8(r)), load8(o + 8), load8(r + 8));
    } else if constexpr (W == 8) {
      acc = sse8(acc, load8(o), load8(r));
    } else {
      acc = sse8(acc, load4(o), load4(r));
    }
    sum = hsum_epi64(acc);
    if (sum >= budget)
      break;
  }
  return sum;
}

QUELVO_SSE41 int64_t sse41_sad_block(const imgpel *o, const imgpel *r, int rstride, int w, int h,
                                     int64_t budget) {
  // 32-bit lanes: at most 16 rows of 16 samples of 16 bits per lane group.
  if (h <= 256) {
    if (w == 16)
      return sad_block_w<16>(o, r, rstride, h, budget);
    if (w == 8)
      return sad_block_w<8>(o, r, rstride, h, budget);
    if (w == 4)
      return sad_block_w<4>(o, r, rstride, h, budget);
  }
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, r += rstride) {
    sum += sse41_sad_row(o, r, w);
    if (sum >= budget)
      break;
  }
  return sum;
}

QUELVO_SSE41 int64_t sse41_sse_block(const imgpel *o, const imgpel *r, int rstride, int w, int h,
                                     int64_t budget) {
  if (w == 16)
    return sse_block_w<16>(o, r, rstride, h, budget);
  if (w == 8)
    return sse_block_w<8>(o, r, rstride, h, budget);
  if (w == 4)
    return sse_block_w<4>(o, r, rstride, h, budget);
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, r += rstride) {
    sum += sse41_sse_row(o, r, w);
    if (sum >= budget)
      break;
  }
  return sum;
}

QUELVO_SSE41 void sse41_diff_row(const imgpel *o, const imgpel *r, int n, int *d) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(o + i)));
    const __m128i b = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_sub_epi32(a, b));
  }
  for (; i < n; ++i)
    d[i] = int(o[i]) - int(r[i]);
}

// Two non-negative 32-bit values sum to at most 2^32 - 2: the unsigned minimum saturates exactly.
QUELVO_SSE41 void sse41_add_sat_row(const int32_t *a, const int32_t *b, int n, int32_t *d) {
  const __m128i cap = _mm_set1_epi32(INT32_MAX);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i s = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_min_epu32(s, cap));
  }
  for (; i < n; ++i) {
    const uint32_t s = uint32_t(a[i]) + uint32_t(b[i]);
    d[i] = int32_t(s > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : s);
  }
}

QUELVO_SSE41 void sse41_avg_row(const imgpel *a, const imgpel *b, int n, imgpel *out) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_avg_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))));
  if (i + 4 <= n) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i),
                     _mm_avg_epu16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + i)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + i))));
    i += 4;
  }
  for (; i < n; ++i)
    out[i] = imgpel((int(a[i]) + int(b[i]) + 1) >> 1);
}

QUELVO_SSE41 inline __m128i load4_epu16_epi32(const imgpel *p) { return _mm_cvtepu16_epi32(load4(p)); }

// Clip limits the saturating packs reproduce.
inline bool vector_range(const WeightParams &wp) { return wp.max >= 0 && wp.max <= 65535; }

inline bool fits16(int v) { return v >= -32768 && v <= 32767; }

// Weights, rounding and samples that fit in 16 signed bits: each product pair comes from one madd.
inline bool madd_weights(const WeightParams &wp) {
  return fits16(wp.w0) && fits16(wp.w1) && fits16(wp.round) && wp.max < 32768;
}

// clip(0, max, (v >> shift) + offset) of eight 32-bit values in two registers, stored as samples.
QUELVO_SSE41 inline void finish8(__m128i lo, __m128i hi, __m128i sh, __m128i off, __m128i mx, imgpel *out) {
  lo = _mm_add_epi32(_mm_sra_epi32(lo, sh), off);
  hi = _mm_add_epi32(_mm_sra_epi32(hi, sh), off);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_min_epu16(_mm_packus_epi32(lo, hi), mx));
}

// The same for four values, stored as four samples.
QUELVO_SSE41 inline void finish4(__m128i v, __m128i sh, __m128i off, __m128i mx, imgpel *out) {
  v = _mm_add_epi32(_mm_sra_epi32(v, sh), off);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_min_epu16(_mm_packus_epi32(v, v), mx));
}

QUELVO_SSE41 void sse41_weight_row(const imgpel *a, int n, const WeightParams &wp, imgpel *out) {
  const __m128i sh = _mm_cvtsi32_si128(wp.shift);
  const __m128i off = _mm_set1_epi32(wp.offset);
  const __m128i mx16 = _mm_set1_epi16(short(imin(wp.max, 65535)));
  int i = 0;
  if (madd_weights(wp) && vector_range(wp)) {
    // (a, 1) pairs times (w0, round).
    const __m128i wr = _mm_set1_epi32(int((uint32_t(uint16_t(wp.round)) << 16) | uint16_t(wp.w0)));
    const __m128i one = _mm_set1_epi16(1);
    for (; i + 8 <= n; i += 8) {
      const __m128i x = load8(a + i);
      finish8(_mm_madd_epi16(_mm_unpacklo_epi16(x, one), wr), _mm_madd_epi16(_mm_unpackhi_epi16(x, one), wr),
              sh, off, mx16, out + i);
    }
    if (i + 4 <= n) {
      finish4(_mm_madd_epi16(_mm_unpacklo_epi16(load4(a + i), one), wr), sh, off, mx16, out + i);
      i += 4;
    }
  } else if (vector_range(wp)) {
    const __m128i w0 = _mm_set1_epi32(wp.w0);
    const __m128i rnd = _mm_set1_epi32(wp.round);
    for (; i + 8 <= n; i += 8) {
      const __m128i lo = _mm_add_epi32(_mm_mullo_epi32(load4_epu16_epi32(a + i), w0), rnd);
      const __m128i hi = _mm_add_epi32(_mm_mullo_epi32(load4_epu16_epi32(a + i + 4), w0), rnd);
      finish8(lo, hi, sh, off, mx16, out + i);
    }
  }
  for (; i < n; ++i) {
    const int v = ((wp.w0 * int(a[i]) + wp.round) >> wp.shift) + wp.offset;
    out[i] = imgpel(iclip3(0, wp.max, v));
  }
}

QUELVO_SSE41 void sse41_weight_bi_row(const imgpel *a, const imgpel *b, int n, const WeightParams &wp,
                                      imgpel *out) {
  const __m128i sh = _mm_cvtsi32_si128(wp.shift);
  const __m128i off = _mm_set1_epi32(wp.offset);
  const __m128i mx16 = _mm_set1_epi16(short(imin(wp.max, 65535)));
  const __m128i rnd = _mm_set1_epi32(wp.round);
  int i = 0;
  if (madd_weights(wp) && vector_range(wp)) {
    // (a, b) pairs times (w0, w1).
    const __m128i ww = _mm_set1_epi32(int((uint32_t(uint16_t(wp.w1)) << 16) | uint16_t(wp.w0)));
    for (; i + 8 <= n; i += 8) {
      const __m128i x = load8(a + i), y = load8(b + i);
      finish8(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x, y), ww), rnd),
              _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x, y), ww), rnd), sh, off, mx16, out + i);
    }
    if (i + 4 <= n) {
      finish4(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(load4(a + i), load4(b + i)), ww), rnd), sh, off,
              mx16, out + i);
      i += 4;
    }
  } else if (vector_range(wp)) {
    const __m128i w0 = _mm_set1_epi32(wp.w0);
    const __m128i w1 = _mm_set1_epi32(wp.w1);
    for (; i + 8 <= n; i += 8) {
      const __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(load4_epu16_epi32(a + i), w0),
                                                     _mm_mullo_epi32(load4_epu16_epi32(b + i), w1)),
                                       rnd);
      const __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(load4_epu16_epi32(a + i + 4), w0),
                                                     _mm_mullo_epi32(load4_epu16_epi32(b + i + 4), w1)),
                                       rnd);
      finish8(lo, hi, sh, off, mx16, out + i);
    }
  }
  for (; i < n; ++i) {
    const int v = ((wp.w0 * int(a[i]) + wp.w1 * int(b[i]) + wp.round) >> wp.shift) + wp.offset;
    out[i] = imgpel(iclip3(0, wp.max, v));
  }
}

QUELVO_SSE41 void sse41_diff_block(const imgpel *o, int ostride, const imgpel *r, int rstride, int n,
                                   int *d) {
  if (n == 4) {
    for (int row = 0; row < 4; ++row, o += ostride, r += rstride, d += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                       _mm_sub_epi32(load4_epu16_epi32(o), load4_epu16_epi32(r)));
    return;
  }
  for (int row = 0; row < n; ++row, o += ostride, r += rstride, d += n)
    sse41_diff_row(o, r, n, d);
}

QUELVO_SSE41 inline void transpose4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t1);
  r1 = _mm_unpackhi_epi64(t0, t1);
  r2 = _mm_unpacklo_epi64(t2, t3);
  r3 = _mm_unpackhi_epi64(t2, t3);
}

// Four-point butterflies across four registers (one coefficient of each column per lane).
QUELVO_SSE41 inline void wht4_vertical(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
  const __m128i s0 = _mm_add_epi32(r0, r3);
  const __m128i s1 = _mm_add_epi32(r1, r2);
  const __m128i s2 = _mm_sub_epi32(r1, r2);
  const __m128i s3 = _mm_sub_epi32(r0, r3);
  r0 = _mm_add_epi32(s0, s1);
  r2 = _mm_sub_epi32(s0, s1);
  r1 = _mm_add_epi32(s2, s3);
  r3 = _mm_sub_epi32(s3, s2);
}

QUELVO_SSE41 inline int hsum_epi32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

QUELVO_SSE41 int sse41_hadamard4x4(const int *d) {
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4));
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8));
  __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 12));
  wht4_vertical(r0, r1, r2, r3);
  transpose4(r0, r1, r2, r3);
  wht4_vertical(r0, r1, r2, r3);
  const __m128i s = _mm_add_epi32(_mm_add_epi32(_mm_abs_epi32(r0), _mm_abs_epi32(r1)),
                                  _mm_add_epi32(_mm_abs_epi32(r2), _mm_abs_epi32(r3)));
  return (hsum_epi32(s) + 1) >> 1;
}

// Eight-point transform down the columns of eight rows held as (left half, right half) pairs.
QUELVO_SSE41 inline void wht8_vertical_sse(__m128i *v) {
  __m128i t[8];
  for (int k = 0; k < 4; ++k) {
    t[k] = _mm_add_epi32(v[k], v[k + 4]);
    t[k + 4] = _mm_sub_epi32(v[k], v[k + 4]);
  }
  __m128i u[8];
  for (int h = 0; h < 8; h += 4) {
    u[h] = _mm_add_epi32(t[h], t[h + 2]);
    u[h + 1] = _mm_add_epi32(t[h + 1], t[h + 3]);
    u[h + 2] = _mm_sub_epi32(t[h], t[h + 2]);
    u[h + 3] = _mm_sub_epi32(t[h + 1], t[h + 3]);
  }
  for (int h = 0; h < 8; h += 2) {
    v[h] = _mm_add_epi32(u[h], u[h + 1]);
    v[h + 1] = _mm_sub_epi32(u[h], u[h + 1]);
  }
}

// The separable transform gives the same coefficients in either order of the two passes.
QUELVO_SSE41 int sse41_hadamard8x8(const int *d) {
  __m128i lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    lo[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8 * i));
    hi[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8 * i + 4));
  }
  wht8_vertical_sse(lo);
  wht8_vertical_sse(hi);
  // Transpose the 8x8 block: quadrant (rows 0-3 | 4-7) x (cols 0-3 | 4-7).
  transpose4(lo[0], lo[1], lo[2], lo[3]);
  transpose4(hi[0], hi[1], hi[2], hi[3]);
  transpose4(lo[4], lo[5], lo[6], lo[7]);
  transpose4(hi[4], hi[5], hi[6], hi[7]);
  __m128i a[8], b[8];
  for (int k = 0; k < 4; ++k) {
    a[k] = lo[k];     // new row k, columns 0-3 (old rows 0-3 of column k)
    b[k] = lo[k + 4]; // new row k, columns 4-7
    a[k + 4] = hi[k];
    b[k + 4] = hi[k + 4];
  }
  wht8_vertical_sse(a);
  wht8_vertical_sse(b);
  __m128i s = _mm_setzero_si128();
  for (int k = 0; k < 8; ++k)
    s = _mm_add_epi32(s, _mm_add_epi32(_mm_abs_epi32(a[k]), _mm_abs_epi32(b[k])));
  return (hsum_epi32(s) + 2) >> 2;
}

// The 4x4 block sums of one 16x16 candidate, eight samples (two blocks) per register half: rows of a
// block row add up in 16 bits (|d| of 12-bit samples, four rows) or, squared, in 32-bit pair sums.
template <bool Squared>
QUELVO_SSE41 void sse41_4x4_blocks_row(const imgpel *o, const imgpel *r, int rstride, int count, int32_t *out) {
  const __m128i ones = _mm_set1_epi16(1);
  for (int c = 0; c < count; ++c, ++r, out += 16)
    for (int by = 0; by < 4; ++by)
      for (int half = 0; half < 2; ++half) {
        __m128i acc = _mm_setzero_si128();
        for (int row = 4 * by; row < 4 * by + 4; ++row) {
          const __m128i a = load8(o + 16 * row + 8 * half), b = load8(r + size_t(row) * rstride + 8 * half);
          if (Squared) {
            const __m128i d = _mm_sub_epi16(a, b);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
          } else {
            acc = _mm_add_epi16(acc, absdiff_epu16(a, b));
          }
        }
        if (!Squared)
          acc = _mm_madd_epi16(acc, ones);
        const __m128i sums = _mm_hadd_epi32(acc, acc); // block 2 half, block 2 half + 1
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 4 * by + 2 * half), sums);
      }
}

// 8x8 transforms: the block as sixteen vectors of four 32-bit lanes (row j, half h at v[2 * j + h]);
// the butterflies run across vectors, one row or column per lane, between transposes.
typedef int v4si __attribute__((vector_size(16)));

QUELVO_SSE41 inline void transpose4(v4si &a, v4si &b, v4si &c, v4si &d) {
  const __m128i t0 = _mm_unpacklo_epi32(__m128i(a), __m128i(b)), t1 = _mm_unpacklo_epi32(__m128i(c), __m128i(d));
  const __m128i t2 = _mm_unpackhi_epi32(__m128i(a), __m128i(b)), t3 = _mm_unpackhi_epi32(__m128i(c), __m128i(d));
  a = v4si(_mm_unpacklo_epi64(t0, t1));
  b = v4si(_mm_unpackhi_epi64(t0, t1));
  c = v4si(_mm_unpacklo_epi64(t2, t3));
  d = v4si(_mm_unpackhi_epi64(t2, t3));
}

// v[2 * j + h] holds elements 4h .. 4h + 3 of row j; afterwards of column j.
QUELVO_SSE41 inline void transpose8x8(v4si *v) {
  for (int bj = 0; bj < 2; ++bj)
    for (int bi = 0; bi < 2; ++bi)
      transpose4(v[2 * (4 * bj) + bi], v[2 * (4 * bj + 1) + bi], v[2 * (4 * bj + 2) + bi],
                 v[2 * (4 * bj + 3) + bi]);
  for (int k = 0; k < 4; ++k)
    std::swap(v[2 * k + 1], v[2 * (4 + k)]);
}

template <void (*B)(const v4si *, v4si *)>
QUELVO_SSE41 void sse41_transform8x8(const int *src, int sstride, int *dst, int dstride) {
  v4si v[16], a[8], b[8];
  for (int j = 0; j < 8; ++j)
    for (int h = 0; h < 2; ++h)
      v[2 * j + h] = v4si(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + size_t(j) * sstride + 4 * h)));
  // Rows: the transposed block holds element i of every row in v[2 * i + h].
  transpose8x8(v);
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 8; ++i)
      a[i] = v[2 * i + h];
    B(a, b);
    for (int k = 0; k < 8; ++k)
      v[2 * k + h] = b[k];
  }
  // Columns: transposed back, v[2 * j + h] holds row j of the row results.
  transpose8x8(v);
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 8; ++j)
      a[j] = v[2 * j + h];
    B(a, b);
    for (int k = 0; k < 8; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + size_t(k) * dstride + 4 * h), __m128i(b[k]));
  }
}

// 4x4 transforms: one row or column of the block per lane, between transposes.
template <void (*B)(const v4si *, v4si *)>
QUELVO_SSE41 inline void sse41_block4x4(const int *src, int sstride, int *dst, int dstride) {
  v4si v[4], w[4];
  for (int j = 0; j < 4; ++j)
    v[j] = v4si(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + size_t(j) * sstride)));
  transpose4(v[0], v[1], v[2], v[3]); // v[i]: element i of every row
  B(v, w);                            // w[k]: coefficient k of every row
  transpose4(w[0], w[1], w[2], w[3]); // w[j]: row j of the row results
  B(w, v);                            // v[k]: row k of the result
  for (int k = 0; k < 4; ++k)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + size_t(k) * dstride), __m128i(v[k]));
}

template <void (*B)(const v4si *, v4si *)>
QUELVO_SSE41 void sse41_transform4x4(const int *src, int sstride, int *dst, int dstride, int w, int h) {
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4)
      sse41_block4x4<B>(src + size_t(y) * sstride + x, sstride, dst + size_t(y) * dstride + x, dstride);
}

// The shifts and the dequantisation rounding of a quantiser call.
struct QuantShifts {
  __m128i qbits, per, shift, round;
};

QUELVO_SSE41 inline QuantShifts quant_shifts(int n, const QuantBlockParams &q) {
  return {_mm_cvtsi32_si128(q.qbits), _mm_cvtsi32_si128(q.qp_per), _mm_cvtsi32_si128(n == 8 ? 6 : 4),
          _mm_set1_epi64x(n == 8 ? 32 : 8)};
}

// Quantisation and dequantisation of four coefficients: the 64-bit products of the even lanes and of
// the odd lanes, each brought back to its 32-bit slot (the low 32 bits, as the int cast keeps; the
// logical shifts give the low bits of the arithmetic ones). Returns the nonzero levels as four bits.
QUELVO_SSE41 inline int quant4(int *c, const int *scale, const int *offset, const int *inv,
                               const QuantShifts &s, int *levels) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
  const __m128i ac = _mm_abs_epi32(v); // |INT_MIN| reads as 2^31 unsigned
  const __m128i sc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(scale));
  const __m128i off = _mm_loadu_si128(reinterpret_cast<const __m128i *>(offset));
  const __m128i pe = _mm_add_epi64(_mm_mul_epu32(ac, sc), _mm_blend_epi16(off, zero, 0xCC));
  const __m128i po =
      _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(ac, 32), _mm_srli_epi64(sc, 32)), _mm_srli_epi64(off, 32));
  const __m128i a =
      _mm_blend_epi16(_mm_srl_epi64(pe, s.qbits), _mm_slli_epi64(_mm_srl_epi64(po, s.qbits), 32), 0xCC);
  const __m128i m = _mm_srai_epi32(v, 31);
  const __m128i level = _mm_sub_epi32(_mm_xor_si128(a, m), m);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(levels), level);
  const __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(inv));
  const __m128i de =
      _mm_srl_epi64(_mm_add_epi64(_mm_sll_epi64(_mm_mul_epi32(level, iv), s.per), s.round), s.shift);
  const __m128i dd = _mm_srl_epi64(
      _mm_add_epi64(_mm_sll_epi64(_mm_mul_epi32(_mm_srli_epi64(level, 32), _mm_srli_epi64(iv, 32)), s.per),
                    s.round),
      s.shift);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(c), _mm_blend_epi16(de, _mm_slli_epi64(dd, 32), 0xCC));
  return ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(level, zero))) & 15;
}

QUELVO_SSE41 uint64_t sse41_quant_nxn(int *c, int cstride, int n, const QuantBlockParams &q, int *levels) {
  const QuantShifts s = quant_shifts(n, q);
  uint64_t nonzero = 0;
  for (int j = 0; j < n; ++j)
    for (int h = 0; h < n; h += 4) {
      const int k = j * n + h;
      nonzero |=
          uint64_t(quant4(c + size_t(j) * cstride + h, q.scale + k, q.offset + k, q.inv + k, s, levels + k))
          << k;
    }
  return nonzero;
}

// pred + ((res + 32) >> 6) of four samples as 32-bit lanes.
QUELVO_SSE41 inline __m128i recon4(const int *res, const imgpel *pred) {
  const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(res));
  return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(r, _mm_set1_epi32(32)), 6), load4_epu16_epi32(pred));
}

// The unsigned saturating pack clips below 0 and above 65535, the minimum above max.
QUELVO_SSE41 inline void sse41_recon_row(const int *res, const imgpel *pred, int n, int max, imgpel *dst) {
  const __m128i mx = _mm_set1_epi16(short(max));
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(dst + i),
        _mm_min_epu16(_mm_packus_epi32(recon4(res + i, pred + i), recon4(res + i + 4, pred + i + 4)), mx));
  if (i + 4 <= n) {
    const __m128i v = recon4(res + i, pred + i);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_min_epu16(_mm_packus_epi32(v, v), mx));
    i += 4;
  }
  for (; i < n; ++i)
    dst[i] = imgpel(iclip3(0, max, int(pred[i]) + ((res[i] + 32) >> 6)));
}

QUELVO_SSE41 void sse41_recon_block(const int *res, const imgpel *pred, int w, int h, int max,
                                    imgpel *const *dst, int dx) {
  for (int j = 0; j < h; ++j, res += 16, pred += 16)
    sse41_recon_row(res, pred, w, max, dst[j] + dx);
}

template <int W>
QUELVO_SSE41 inline int64_t sse_rows_w(const imgpel *const *o, int ox, const imgpel *const *r, int rx,
                                       int h) {
  __m128i acc = _mm_setzero_si128();
  for (int j = 0; j < h; ++j) {
    const imgpel *a = o[j] + ox, *b = r[j] + rx;
    if constexpr (W == 16)
      acc = sse8(sse8(acc, load8(a), load8(b)), load8(a + 8), load8(b + 8));
    else if constexpr (W == 8)
      acc = sse8(acc, load8(a), load8(b));
    else
      acc = sse8(acc, load4(a), load4(b));
  }
  return hsum_epi64(acc);
}

QUELVO_SSE41 int64_t sse41_sse_rows(const imgpel *const *o, int ox, const imgpel *const *r, int rx, int w,
                                    int h) {
  if (w == 16)
    return sse_rows_w<16>(o, ox, r, rx, h);
  if (w == 8)
    return sse_rows_w<8>(o, ox, r, rx, h);
  if (w == 4)
    return sse_rows_w<4>(o, ox, r, rx, h);
  int64_t sum = 0;
  for (int j = 0; j < h; ++j)
    sum += sse41_sse_row(o[j] + ox, r[j] + rx, w);
  return sum;
}

// The copy to bytes: samples above 255 saturate (and make the copy inexact).
QUELVO_SSE41 int sse41_narrow_row(const imgpel *s, int n, uint8_t *d) {
  const __m128i cap = _mm_set1_epi16(255);
  __m128i seen = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = load8(s + i), b = load8(s + i + 8);
    seen = _mm_or_si128(seen, _mm_or_si128(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                     _mm_packus_epi16(_mm_min_epu16(a, cap), _mm_min_epu16(b, cap)));
  }
  int exact = _mm_testz_si128(seen, _mm_set1_epi16(short(0xff00)));
  for (; i < n; ++i) {
    exact &= s[i] <= 255;
    d[i] = uint8_t(s[i] < 255 ? s[i] : 255);
  }
  return exact;
}

// Eight candidates at a time: mpsadbw gives the SADs of one 4-sample source row at eight consecutive
// offsets; four rows of a block add up in 16 bits (at most 16 * 255).
QUELVO_SSE41 void sse41_sad_4x4_blocks_u8(const uint8_t *o, const uint8_t *r, int rstride, int count,
                                          uint16_t *out, size_t ostride) {
  for (int by = 0; by < 4; ++by) { // the block row's source rows stay in registers
    __m128i src[4];
    for (int j = 0; j < 4; ++j)
      src[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(o + 16 * (4 * by + j)));
    for (int c = 0; c < count; c += 8) {
      __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
      for (int j = 0; j < 4; ++j) {
        const uint8_t *p = r + size_t(4 * by + j) * rstride + c;
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
        // Immediate: source block in bits 1-0, reference offset of 4 in bit 2.
        acc[0] = _mm_add_epi16(acc[0], _mm_mpsadbw_epu8(a0, src[j], 0x0));
        acc[1] = _mm_add_epi16(acc[1], _mm_mpsadbw_epu8(a0, src[j], 0x5));
        acc[2] = _mm_add_epi16(acc[2], _mm_mpsadbw_epu8(a1, src[j], 0x2));
        acc[3] = _mm_add_epi16(acc[3], _mm_mpsadbw_epu8(a1, src[j], 0x7));
      }
      for (int bx = 0; bx < 4; ++bx)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (4 * by + bx) * ostride + c), acc[bx]);
    }
  }
}

QUELVO_SSE41 void sse41_add_sat_row_u16(const uint16_t *a, const uint16_t *b, int n, uint16_t *d) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                     _mm_adds_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))));
  for (; i < n; ++i) {
    const int s = int(a[i]) + int(b[i]);
    d[i] = uint16_t(s > 65535 ? 65535 : s);
  }
}

// The threshold of a 16-bit scan: below zero no entry qualifies; from 65535 on every one does.
inline uint16_t u16_threshold(int32_t t) { return uint16_t(t < 65535 ? t : 65535); }

// Two bits per 16-bit entry at most t (as movemask_epi8 gives them): v <= t exactly where v - t saturates
// to zero.
QUELVO_SSE41 inline unsigned at_most_u16(const uint16_t *p, __m128i t) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(v, t), _mm_setzero_si128())));
}

// The last few entries of a row one by one (a window row of 2 r + 1 entries leaves one after the
// vectors): the column of the first at most t, or w.
constexpr int kScalarTail = 3;
inline int first_at_most_tail(const uint16_t *p, int i, int w, uint16_t t) {
  for (; i < w; ++i)
    if (p[i] <= t)
      return i;
  return w;
}

// Eight entries at a time from the starting column of each row; the hits past the row's end are dropped.
QUELVO_SSE41 int sse41_first_at_most_u16(const uint16_t *v, size_t pitch, int w, int h, int from, int32_t t) {
  if (t < 0)
    return w * h;
  const uint16_t t16 = u16_threshold(t);
  const __m128i tv = _mm_set1_epi16(short(t16));
  for (int row = from / w, col = from % w; row < h; ++row, col = 0) {
    const uint16_t *p = v + size_t(row) * pitch;
    int i = col;
    for (; i + kScalarTail < w; i += 8) {
      unsigned hits = at_most_u16(p + i, tv);
      if (w - i < 8)
        hits &= (1u << (2 * (w - i))) - 1;
      if (hits != 0)
        return row * w + i + __builtin_ctz(hits) / 2;
    }
    if (const int c = first_at_most_tail(p, i, w, t16); c < w)
      return row * w + c;
  }
  return w * h;
}

// Four entries at a time from the starting column of each row; the hits past the row's end are dropped.
QUELVO_SSE41 int sse41_first_at_most(const int32_t *v, size_t pitch, int w, int h, int from, int32_t t) {
  const __m128i tv = _mm_set1_epi32(t);
  for (int row = from / w, col = from % w; row < h; ++row, col = 0) {
    const int32_t *p = v + size_t(row) * pitch;
    for (int i = col; i < w; i += 4) {
      const __m128i above = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), tv);
      unsigned hits = ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(above))) & 0xfu;
      if (w - i < 4)
        hits &= (1u << (w - i)) - 1;
      if (hits != 0)
        return row * w + i + __builtin_ctz(hits);
    }
  }
  return w * h;
}

// sad_block against averaged rows: widths 16, 8 and 4 in registers, other widths through a row of averages.
template <int W>
QUELVO_SSE41 inline int64_t sad_avg_block_w(const imgpel *o, const imgpel *a, const imgpel *b, int rstride,
                                            int h, int64_t budget) {
  __m128i acc = _mm_setzero_si128();
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += W, a += rstride, b += rstride) {
    if constexpr (W == 16) {
      acc = sad8(sad8(acc, load8(o), _mm_avg_epu16(load8(a), load8(b))), load8(o + 8),
                 _mm_avg_epu16(load8(a + 8), load8(b + 8)));
    } else if constexpr (W == 8) {
      acc = sad8(acc, load8(o), _mm_avg_epu16(load8(a), load8(b)));
    } else {
      acc = sad8(acc, load4(o), _mm_avg_epu16(load4(a), load4(b)));
    }
    sum = hsum_epu32(acc);
    if (sum >= budget)
      break;
  }
  return sum;
}

QUELVO_SSE41 int64_t sse41_sad_avg_block(const imgpel *o, const imgpel *a, const imgpel *b, int rstride, int w,
                                         int h, int64_t budget) {
  if (h <= 256) {
    if (w == 16)
      return sad_avg_block_w<16>(o, a, b, rstride, h, budget);
    if (w == 8)
      return sad_avg_block_w<8>(o, a, b, rstride, h, budget);
    if (w == 4)
      return sad_avg_block_w<4>(o, a, b, rstride, h, budget);
  }
  constexpr int kPiece = 64;
  imgpel avg[kPiece];
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, a += rstride, b += rstride) {
    for (int i = 0; i < w; i += kPiece) {
      const int n = imin(kPiece, w - i);
      sse41_avg_row(a + i, b + i, n, avg);
      sum += sse41_sad_row(o + i, avg, n);
    }
    if (sum >= budget)
      break;
  }
  return sum;
}

// The 4x4 Walsh-Hadamard transform of four rows in registers, each coefficient >> 1; the result comes
// transposed, which neither the sums nor the DC at lane 0 of r0 see.
QUELVO_SSE41 inline void wht4x4_half_sse(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
  wht4_vertical(r0, r1, r2, r3);
  transpose4(r0, r1, r2, r3);
  wht4_vertical(r0, r1, r2, r3);
  r0 = _mm_srai_epi32(r0, 1);
  r1 = _mm_srai_epi32(r1, 1);
  r2 = _mm_srai_epi32(r2, 1);
  r3 = _mm_srai_epi32(r3, 1);
}

QUELVO_SSE41 inline __m128i abs_sum4(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  return _mm_add_epi32(_mm_add_epi32(_mm_abs_epi32(r0), _mm_abs_epi32(r1)),
                       _mm_add_epi32(_mm_abs_epi32(r2), _mm_abs_epi32(r3)));
}

// The Walsh-Hadamard sum of the sixteen DCs (each >> 1 already), each coefficient >> 1.
QUELVO_SSE41 inline int64_t dc_wht_sum(const int (*dc)[4]) {
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dc[0]));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dc[1]));
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dc[2]));
  __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dc[3]));
  wht4x4_half_sse(r0, r1, r2, r3);
  return hsum_epi32(abs_sum4(r0, r1, r2, r3));
}

QUELVO_SSE41 int64_t sse41_satd16x16_half(const imgpel *const *o, int ox, const imgpel *pred) {
  int64_t sum = 0;
  int dc[4][4];
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      __m128i r[4];
      for (int j = 0; j < 4; ++j)
        r[j] = _mm_sub_epi32(load4_epu16_epi32(o[4 * by + j] + ox + 4 * bx),
                             load4_epu16_epi32(pred + 16 * (4 * by + j) + 4 * bx));
      wht4x4_half_sse(r[0], r[1], r[2], r[3]);
      const int t00 = _mm_cvtsi128_si32(r[0]);
      sum += hsum_epi32(abs_sum4(r[0], r[1], r[2], r[3])) - std::abs(t00);
      dc[by][bx] = t00 >> 1;
    }
  return sum + dc_wht_sum(dc);
}

// Sixteen (or eight, the upper half zero) prediction samples of at most 255 narrowed to bytes: the
// reference a, or the rounded mean of a and b.
QUELVO_SSE41 inline __m128i narrow_bytes(const imgpel *p, bool eight) {
  return _mm_packus_epi16(load8(p), eight ? _mm_setzero_si128() : load8(p + 8));
}
template <bool Avg> QUELVO_SSE41 inline __m128i pred_bytes(const imgpel *a, const imgpel *b, bool eight) {
  if constexpr (Avg)
    return _mm_avg_epu8(narrow_bytes(a, eight), narrow_bytes(b, eight));
  else
    return narrow_bytes(a, eight);
}

// sad_block_u8 and sad_avg_block_u8 row by row: the prediction row narrowed to bytes (saturating, exact
// for samples of at most 255) against the block row.
template <bool Avg>
QUELVO_SSE41 int64_t sad_block_u8_rows(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride, int w,
                                       int h, int64_t budget) {
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, a += rstride, b += Avg ? rstride : 0) {
    int i = 0;
    for (; i + 16 <= w; i += 16) {
      const __m128i s = _mm_sad_epu8(pred_bytes<Avg>(a + i, b + i, false),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(o + i)));
      sum += _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
    }
    for (; i + 8 <= w; i += 8)
      sum += _mm_cvtsi128_si64(_mm_sad_epu8(pred_bytes<Avg>(a + i, b + i, true),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(o + i))));
    for (; i < w; ++i)
      sum += std::abs(int(o[i]) - (Avg ? (int(a[i]) + int(b[i]) + 1) >> 1 : int(a[i])));
    if (sum >= budget)
      break;
  }
  return sum;
}

QUELVO_SSE41 int64_t sse41_sad_block_u8(const uint8_t *o, const imgpel *r, int rstride, int w, int h,
                                        int64_t budget) {
  return sad_block_u8_rows<false>(o, r, nullptr, rstride, w, h, budget);
}
QUELVO_SSE41 int64_t sse41_sad_avg_block_u8(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride,
                                            int w, int h, int64_t budget) {
  return sad_block_u8_rows<true>(o, a, b, rstride, w, h, budget);
}

// Four bytes at p in the low lane.
QUELVO_SSE41 inline __m128i load4_bytes(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// sad_block_bytes row by row.
QUELVO_SSE41 int64_t sse41_sad_block_bytes(const uint8_t *o, const uint8_t *r, int rstride, int w, int h,
                                           int64_t budget) {
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += w, r += rstride) {
    int i = 0;
    for (; i + 16 <= w; i += 16) {
      const __m128i s = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(o + i)));
      sum += _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
    }
    for (; i + 8 <= w; i += 8)
      sum += _mm_cvtsi128_si64(_mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + i)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(o + i))));
    for (; i + 4 <= w; i += 4)
      sum += _mm_cvtsi128_si64(_mm_sad_epu8(load4_bytes(r + i), load4_bytes(o + i)));
    for (; i < w; ++i)
      sum += std::abs(int(o[i]) - int(r[i]));
    if (sum >= budget)
      break;
  }
  return sum;
}

// Sub-sample planes of reference pictures. The six-tap filter (v0 + v5) - 5 (v1 + v4) + 20 (v2 + v3)
// of eight positions from its pair sums p0 = v0 + v5, p1 = v1 + v4, p2 = v2 + v3 in 16-bit lanes (each
// below 2^15 for samples of up to 14 bits), as the 32-bit sums of positions 0-3 (lo) and 4-7 (hi):
// p0 - 5 p1 by madd of the pairs (p0, p1) with (1, -5), 20 p2 by madd of (p2, p2) with (10, 10).
QUELVO_SSE41 inline void sixtap_pair_sums(__m128i p0, __m128i p1, __m128i p2, __m128i &lo, __m128i &hi) {
  const __m128i k01 = _mm_set1_epi32(int32_t(0xfffb0001u)), k22 = _mm_set1_epi16(10);
  lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(p0, p1), k01),
                     _mm_madd_epi16(_mm_unpacklo_epi16(p2, p2), k22));
  hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(p0, p1), k01),
                     _mm_madd_epi16(_mm_unpackhi_epi16(p2, p2), k22));
}

// clip(0, max, (v + round) >> shift) of the eight 32-bit sums lo, hi (the pack saturates below 0).
template <int Shift>
QUELVO_SSE41 inline __m128i round_clip_epi32(__m128i lo, __m128i hi, __m128i round, __m128i max) {
  return _mm_min_epu16(_mm_packus_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), Shift),
                                        _mm_srai_epi32(_mm_add_epi32(hi, round), Shift)),
                       max);
}

QUELVO_SSE41 void sse41_sixtap_h_row(const imgpel *s, int n, int max, int *t, imgpel *half) {
  const __m128i vmax = _mm_set1_epi16(short(max)), round = _mm_set1_epi32(16);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const imgpel *q = s + i;
    __m128i lo, hi;
    sixtap_pair_sums(_mm_add_epi16(load8(q - 2), load8(q + 3)), _mm_add_epi16(load8(q - 1), load8(q + 2)),
                     _mm_add_epi16(load8(q), load8(q + 1)), lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(t + i), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(t + i + 4), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(half + i), round_clip_epi32<5>(lo, hi, round, vmax));
  }
  reference_kernel_table.sixtap_h_row(s + i, n - i, max, t + i, half + i);
}

QUELVO_SSE41 void sse41_sixtap_v_row(const imgpel *const *r, int n, int max, imgpel *out) {
  const __m128i vmax = _mm_set1_epi16(short(max)), round = _mm_set1_epi32(16);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i lo, hi;
    sixtap_pair_sums(_mm_add_epi16(load8(r[0] + i), load8(r[5] + i)),
                     _mm_add_epi16(load8(r[1] + i), load8(r[4] + i)),
                     _mm_add_epi16(load8(r[2] + i), load8(r[3] + i)), lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), round_clip_epi32<5>(lo, hi, round, vmax));
  }
  const imgpel *rest[6] = {r[0] + i, r[1] + i, r[2] + i, r[3] + i, r[4] + i, r[5] + i};
  reference_kernel_table.sixtap_v_row(rest, n - i, max, out + i);
}

// p0 - 5 p1 + 20 p2 in 32-bit lanes (the sums of 14-bit samples' horizontal sums stay below 2^31).
QUELVO_SSE41 inline __m128i sixtap_epi32(__m128i p0, __m128i p1, __m128i p2) {
  const __m128i p1x5 = _mm_add_epi32(p1, _mm_slli_epi32(p1, 2));
  const __m128i p2x20 = _mm_slli_epi32(_mm_add_epi32(p2, _mm_slli_epi32(p2, 2)), 2);
  return _mm_add_epi32(_mm_sub_epi32(p0, p1x5), p2x20);
}

QUELVO_SSE41 inline __m128i load_sum_pair(const int *a, const int *b, int i) {
  return _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
}

QUELVO_SSE41 inline __m128i sixtap_sums4(const int *const *t, int i) {
  return sixtap_epi32(load_sum_pair(t[0], t[5], i), load_sum_pair(t[1], t[4], i),
                      load_sum_pair(t[2], t[3], i));
}

QUELVO_SSE41 void sse41_sixtap_v_sum_row(const int *const *t, int n, int max, imgpel *out) {
  const __m128i vmax = _mm_set1_epi16(short(max)), round = _mm_set1_epi32(512);
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     round_clip_epi32<10>(sixtap_sums4(t, i), sixtap_sums4(t, i + 4), round, vmax));
  const int *rest[6] = {t[0] + i, t[1] + i, t[2] + i, t[3] + i, t[4] + i, t[5] + i};
  reference_kernel_table.sixtap_v_sum_row(rest, n - i, max, out + i);
}

// Weights (w[0], w[1]) and (w[2], w[3]) as madd pairs.
inline int32_t weight_pair(int w0, int w1) { return int32_t(uint32_t(w0 & 0xffff) | uint32_t(w1) << 16); }

QUELVO_SSE41 void sse41_bilinear_row(const imgpel *a, const imgpel *b, int n, const int *w, imgpel *out) {
  const __m128i wa = _mm_set1_epi32(weight_pair(w[0], w[1])), wb = _mm_set1_epi32(weight_pair(w[2], w[3]));
  const __m128i round = _mm_set1_epi32(32);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a0 = load8(a + i), a1 = load8(a + i + 1), b0 = load8(b + i), b1 = load8(b + i + 1);
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a0, a1), wa),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(b0, b1), wb));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a0, a1), wa),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(b0, b1), wb));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_packus_epi32(_mm_srli_epi32(_mm_add_epi32(lo, round), 6),
                                      _mm_srli_epi32(_mm_add_epi32(hi, round), 6)));
  }
  reference_kernel_table.bilinear_row(a + i, b + i, n - i, w, out + i);
}

constexpr KernelTable kSse41 = {
    "sse4.1",        sse41_sad_row,    sse41_sse_row,       sse41_diff_row,
    sse41_avg_row,   sse41_weight_row, sse41_weight_bi_row, sse41_sad_block,
    sse41_sse_block, sse41_diff_block, sse41_hadamard4x4,   sse41_hadamard8x8,
    sse41_4x4_blocks_row<false>, sse41_4x4_blocks_row<true>, sse41_transform8x8<fwd8_butterfly<v4si>>,
    sse41_transform8x8<inv8_butterfly<v4si>>, sse41_add_sat_row,
    // the fast full search over 8-bit samples
    sse41_narrow_row, sse41_first_at_most,
    // sub-sample and bi-predictive search
    sse41_sad_avg_block,
    // transforms, quantisation, reconstruction, SSE
    sse41_transform4x4<fwd4_butterfly<v4si>>, sse41_transform4x4<inv4_butterfly<v4si>>, sse41_quant_nxn,
    sse41_recon_block, sse41_sse_rows,
    // the intra 16x16 mode choice
    sse41_satd16x16_half,
    // the predictive search over 8-bit samples
    sse41_sad_block_u8, sse41_sad_avg_block_u8,
    // the fast full search's 16-bit tables
    sse41_sad_4x4_blocks_u8, sse41_add_sat_row_u16, sse41_first_at_most_u16,
    // sub-sample planes of reference pictures
    sse41_sixtap_h_row, sse41_sixtap_v_row, sse41_sixtap_v_sum_row, sse41_bilinear_row,
    // the predictive search's full-sample candidates in byte reference planes
    sse41_sad_block_bytes,
};

// ---------------------------------------------------------------- AVX2

// Calls an SSE4.1 (legacy-encoded) kernel from AVX2 code with the upper register halves cleared first:
// the compiler does not do it on such calls, and legacy instructions after dirty upper halves run
// many times slower.
template <typename F, typename... A> QUELVO_AVX2 inline auto sse_tail(F f, A... a) {
  _mm256_zeroupper();
  return f(a...);
}

QUELVO_AVX2 inline __m256i absdiff_epu16_256(__m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a));
}

QUELVO_AVX2 int64_t avx2_sad_row(const imgpel *o, const imgpel *r, int n) {
  if (n < 16)
    return sse_tail(sse41_sad_row, o, r, n);
  const __m256i zero = _mm256_setzero_si256();
  int64_t sum = 0;
  int i = 0;
  while (n - i >= 16) {
    const int end = i + imin(n - i, kSadChunk);
    __m256i acc = zero;
    for (; i + 16 <= end; i += 16) {
      const __m256i d = absdiff_epu16_256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(o + i)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + i)));
      acc = _mm256_add_epi32(
          acc, _mm256_add_epi32(_mm256_unpacklo_epi16(d, zero), _mm256_unpackhi_epi16(d, zero)));
    }
    sum += hsum_epu32(_mm256_castsi256_si128(acc)) + hsum_epu32(_mm256_extracti128_si256(acc, 1));
  }
  return sum + sse_tail(sse41_sad_row, o + i, r + i, n - i);
}

QUELVO_AVX2 int64_t avx2_sse_row(const imgpel *o, const imgpel *r, int n) {
  if (n < 16)
    return sse_tail(sse41_sse_row, o, r, n);
  __m256i acc = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i d = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(o + i)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + i)));
    const __m256i q = _mm256_madd_epi16(d, d);
    acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(q)),
                                                 _mm256_cvtepu32_epi64(_mm256_extracti128_si256(q, 1))));
  }
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_srli_si128(s, 8)) +
         sse_tail(sse41_sse_row, o + i, r + i, n - i);
}

QUELVO_AVX2 void avx2_diff_row(const imgpel *o, const imgpel *r, int n, int *d) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(o + i)));
    const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), _mm256_sub_epi32(a, b));
  }
  sse_tail(sse41_diff_row, o + i, r + i, n - i, d + i);
}

QUELVO_AVX2 void avx2_add_sat_row(const int32_t *a, const int32_t *b, int n, int32_t *d) {
  const __m256i cap = _mm256_set1_epi32(INT32_MAX);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i s = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), _mm256_min_epu32(s, cap));
  }
  sse_tail(sse41_add_sat_row, a + i, b + i, n - i, d + i);
}

QUELVO_AVX2 void avx2_avg_row(const imgpel *a, const imgpel *b, int n, imgpel *out) {
  int i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_avg_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i))));
  sse_tail(sse41_avg_row, a + i, b + i, n - i, out + i);
}

// clip(0, max, (v >> shift) + offset) of sixteen 32-bit values in two registers (samples 0-3 and 8-11
// in lo, 4-7 and 12-15 in hi, as unpacking leaves them), stored as samples.
QUELVO_AVX2 inline void finish16(__m256i lo, __m256i hi, __m128i sh, __m256i off, __m256i mx, imgpel *out) {
  lo = _mm256_add_epi32(_mm256_sra_epi32(lo, sh), off);
  hi = _mm256_add_epi32(_mm256_sra_epi32(hi, sh), off);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_min_epu16(_mm256_packus_epi32(lo, hi), mx));
}

QUELVO_AVX2 inline __m256i load16(const imgpel *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

QUELVO_AVX2 void avx2_weight_row(const imgpel *a, int n, const WeightParams &wp, imgpel *out) {
  int i = 0;
  if (madd_weights(wp) && vector_range(wp)) {
    const __m128i sh = _mm_cvtsi32_si128(wp.shift);
    const __m256i off = _mm256_set1_epi32(wp.offset);
    const __m256i mx = _mm256_set1_epi16(short(wp.max));
    const __m256i wr = _mm256_set1_epi32(int((uint32_t(uint16_t(wp.round)) << 16) | uint16_t(wp.w0)));
    const __m256i one = _mm256_set1_epi16(1);
    for (; i + 16 <= n; i += 16) {
      const __m256i x = load16(a + i);
      finish16(_mm256_madd_epi16(_mm256_unpacklo_epi16(x, one), wr),
               _mm256_madd_epi16(_mm256_unpackhi_epi16(x, one), wr), sh, off, mx, out + i);
    }
  }
  sse_tail(sse41_weight_row, a + i, n - i, wp, out + i);
}

QUELVO_AVX2 void avx2_weight_bi_row(const imgpel *a, const imgpel *b, int n, const WeightParams &wp,
                                    imgpel *out) {
  int i = 0;
  if (madd_weights(wp) && vector_range(wp)) {
    const __m128i sh = _mm_cvtsi32_si128(wp.shift);
    const __m256i off = _mm256_set1_epi32(wp.offset);
    const __m256i mx = _mm256_set1_epi16(short(wp.max));
    const __m256i rnd = _mm256_set1_epi32(wp.round);
    const __m256i ww = _mm256_set1_epi32(int((uint32_t(uint16_t(wp.w1)) << 16) | uint16_t(wp.w0)));
    for (; i + 16 <= n; i += 16) {
      const __m256i x = load16(a + i), y = load16(b + i);
      finish16(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(x, y), ww), rnd),
               _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(x, y), ww), rnd), sh, off, mx,
               out + i);
    }
  }
  sse_tail(sse41_weight_bi_row, a + i, b + i, n - i, wp, out + i);
}

// Checks the sums of four consecutive rows (lanes 0-3) against the budget in row order: returns true with
// sum the total up to the first row at which it reaches budget (b, clamped to 32 bits), else adds all
// four rows to sum. Totals stay below 2^31 for the block sizes that come here.
QUELVO_AVX2 inline bool four_rows_reach(__m128i rows, int32_t &sum, int32_t b) {
  __m128i p = _mm_add_epi32(rows, _mm_slli_si128(rows, 4));
  p = _mm_add_epi32(_mm_add_epi32(p, _mm_slli_si128(p, 8)), _mm_set1_epi32(sum));
  const int below = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(b), p)));
  if (below == 0xF) {
    sum = _mm_extract_epi32(p, 3);
    return false;
  }
  alignas(16) int32_t prefix[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(prefix), p);
  sum = prefix[__builtin_ctz(~below)];
  return true;
}

// Eight samples at a in the low half, eight at b in the high half.
QUELVO_AVX2 inline __m256i rows2(const imgpel *a, const imgpel *b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load8(a)), load8(b), 1);
}

// |x - y| summed in pairs of samples.
QUELVO_AVX2 inline __m256i sad_pairs(__m256i x, __m256i y, __m256i ones) {
  return _mm256_madd_epi16(absdiff_epu16_256(x, y), ones);
}

// Reference vector k of four rows of W samples, rows rstride apart: row k (W 16), rows 2k and 2k + 1
// (W 8), all four rows (W 4, k 0).
template <int W> QUELVO_AVX2 inline __m256i ref_rows(const imgpel *r, int rstride, int k) {
  if constexpr (W == 16) {
    return load16(r + size_t(k) * rstride);
  } else if constexpr (W == 8) {
    return rows2(r + size_t(2 * k) * rstride, r + size_t(2 * k + 1) * rstride);
  } else {
    const __m128i r01 = _mm_unpacklo_epi64(load4(r), load4(r + rstride));
    const __m128i r23 = _mm_unpacklo_epi64(load4(r + 2 * size_t(rstride)), load4(r + 3 * size_t(rstride)));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(r01), r23, 1);
  }
}

// The same of the rounded means of a and b (Avg) or of a alone.
template <int W, bool Avg>
QUELVO_AVX2 inline __m256i pred_rows(const imgpel *a, const imgpel *b, int rstride, int k) {
  if constexpr (Avg)
    return _mm256_avg_epu16(ref_rows<W>(a, rstride, k), ref_rows<W>(b, rstride, k));
  else
    return ref_rows<W>(a, rstride, k);
}

// Row sums of four rows of W samples (o packed, prediction rows rstride apart) in lanes 0-3, for W 16, 8
// or 4.
template <int W, bool Avg>
QUELVO_AVX2 inline __m128i four_row_sads(const imgpel *o, const imgpel *a, const imgpel *b, int rstride) {
  const __m256i ones = _mm256_set1_epi16(1);
  if constexpr (W == 16) {
    __m256i s[4];
    for (int k = 0; k < 4; ++k)
      s[k] = sad_pairs(load16(o + 16 * k), pred_rows<W, Avg>(a, b, rstride, k), ones);
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  } else if constexpr (W == 8) {
    const __m256i s01 = sad_pairs(load16(o), pred_rows<W, Avg>(a, b, rstride, 0), ones);
    const __m256i s23 = sad_pairs(load16(o + 16), pred_rows<W, Avg>(a, b, rstride, 1), ones);
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(s01, s23), _mm256_setzero_si256());
    return _mm_unpacklo_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  } else {
    const __m256i s = sad_pairs(load16(o), pred_rows<W, Avg>(a, b, rstride, 0), ones);
    const __m256i h = _mm256_hadd_epi32(s, s);
    return _mm_unpacklo_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  }
}

// Four rows at a time with the budget tested after every row of the four; rows left over take the
// SSE4.1 form with the remaining budget. Samples of up to 15 bits (the differences go through signed
// 16-bit multiply-adds).
template <int W, bool Avg>
QUELVO_AVX2 int64_t avx2_sad_block_w(const imgpel *o, const imgpel *a, const imgpel *b, int rstride, int h,
                                     int64_t budget) {
  const int32_t limit = budget > INT32_MAX ? INT32_MAX : (budget < INT32_MIN ? INT32_MIN : int32_t(budget));
  int32_t sum = 0;
  int row = 0;
  for (; row + 4 <= h; row += 4, o += 4 * W, a += 4 * size_t(rstride), b += Avg ? 4 * size_t(rstride) : 0)
    if (four_rows_reach(four_row_sads<W, Avg>(o, a, b, rstride), sum, limit))
      return sum;
  if (row == h)
    return sum;
  if constexpr (Avg)
    return sum + sse_tail(sse41_sad_avg_block, o, a, b, rstride, W, h - row, budget - sum);
  else
    return sum + sse_tail(sse41_sad_block, o, a, rstride, W, h - row, budget - sum);
}

// Widths 16, 8 and 4 four rows at a time; other widths take the SSE4.1 forms.
QUELVO_AVX2 int64_t avx2_sad_block(const imgpel *o, const imgpel *r, int rstride, int w, int h,
                                   int64_t budget) {
  if (h <= 256) {
    if (w == 16)
      return avx2_sad_block_w<16, false>(o, r, nullptr, rstride, h, budget);
    if (w == 8)
      return avx2_sad_block_w<8, false>(o, r, nullptr, rstride, h, budget);
    if (w == 4)
      return avx2_sad_block_w<4, false>(o, r, nullptr, rstride, h, budget);
  }
  return sse_tail(sse41_sad_block, o, r, rstride, w, h, budget);
}

QUELVO_AVX2 int64_t avx2_sad_avg_block(const imgpel *o, const imgpel *a, const imgpel *b, int rstride, int w,
                                       int h, int64_t budget) {
  if (h <= 256) {
    if (w == 16)
      return avx2_sad_block_w<16, true>(o, a, b, rstride, h, budget);
    if (w == 8)
      return avx2_sad_block_w<8, true>(o, a, b, rstride, h, budget);
    if (w == 4)
      return avx2_sad_block_w<4, true>(o, a, b, rstride, h, budget);
  }
  return sse_tail(sse41_sad_avg_block, o, a, b, rstride, w, h, budget);
}

// Row sums of four rows of W (16, 8 or 4) reference samples of at most 255 (rows rstride apart)
// against four packed rows of W bytes at o, in lanes 0-3.
// Two rows of 16 prediction samples of at most 255 as bytes, the rows' halves interleaved by lane as
// the pack leaves them: reference rows a and a + rstride, or the rounded means of those of a and b.
template <bool Avg> QUELVO_AVX2 inline __m256i two_rows_bytes(const imgpel *a, const imgpel *b, int rstride) {
  const __m256i pa = _mm256_packus_epi16(load16(a), load16(a + rstride));
  if constexpr (Avg)
    return _mm256_avg_epu8(pa, _mm256_packus_epi16(load16(b), load16(b + rstride)));
  else
    return pa;
}
// Four rows of 8 prediction samples as bytes, rows 0 and 2 in the low lane, 1 and 3 in the high one.
QUELVO_AVX2 inline __m256i narrow_rows8(const imgpel *p, int rs) {
  return _mm256_packus_epi16(rows2(p, p + rs), rows2(p + 2 * size_t(rs), p + 3 * size_t(rs)));
}
template <bool Avg>
QUELVO_AVX2 inline __m256i four_rows8_bytes(const imgpel *a, const imgpel *b, int rstride) {
  if constexpr (Avg)
    return _mm256_avg_epu8(narrow_rows8(a, rstride), narrow_rows8(b, rstride));
  else
    return narrow_rows8(a, rstride);
}
// Four rows of 4 prediction samples as bytes in row order.
QUELVO_AVX2 inline __m128i narrow_rows4(const imgpel *p, int rs) {
  return _mm_packus_epi16(_mm_unpacklo_epi64(load4(p), load4(p + rs)),
                          _mm_unpacklo_epi64(load4(p + 2 * size_t(rs)), load4(p + 3 * size_t(rs))));
}
template <bool Avg>
QUELVO_AVX2 inline __m128i four_rows4_bytes(const imgpel *a, const imgpel *b, int rstride) {
  if constexpr (Avg)
    return _mm_avg_epu8(narrow_rows4(a, rstride), narrow_rows4(b, rstride));
  else
    return narrow_rows4(a, rstride);
}

// Row sums of four rows of W (16, 8 or 4) prediction samples against four packed rows of W bytes at o,
// in lanes 0-3.
template <int W, bool Avg>
QUELVO_AVX2 inline __m128i four_row_sads_u8(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride) {
  const auto *ov = reinterpret_cast<const __m256i *>(o);
  if constexpr (W == 16) {
    // 64-bit sums of the row halves (the permutation restores row order), rows 0 and 1, then 2 and 3,
    // added pairwise twice.
    const __m256i s01 = _mm256_sad_epu8(_mm256_permute4x64_epi64(two_rows_bytes<Avg>(a, b, rstride), 0xD8),
                                        _mm256_loadu_si256(ov));
    const size_t two = 2 * size_t(rstride);
    const __m256i s23 = _mm256_sad_epu8(
        _mm256_permute4x64_epi64(two_rows_bytes<Avg>(a + two, Avg ? b + two : b, rstride), 0xD8),
        _mm256_loadu_si256(ov + 1));
    const __m256i h = _mm256_hadd_epi32(s01, s23);
    const __m256i q = _mm256_hadd_epi32(h, h);
    return _mm_unpacklo_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  } else if constexpr (W == 8) {
    const __m256i s = _mm256_sad_epu8(_mm256_permute4x64_epi64(four_rows8_bytes<Avg>(a, b, rstride), 0xD8),
                                      _mm256_loadu_si256(ov));
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm256_castsi256_si128(s)),
                                           _mm_castsi128_ps(_mm256_extracti128_si256(s, 1)),
                                           _MM_SHUFFLE(2, 0, 2, 0)));
  } else {
    const __m128i rb = four_rows4_bytes<Avg>(a, b, rstride);
    const __m128i ob = _mm_loadu_si128(reinterpret_cast<const __m128i *>(o));
    const __m128i d = _mm_sub_epi8(_mm_max_epu8(rb, ob), _mm_min_epu8(rb, ob));
    return _mm_madd_epi16(_mm_maddubs_epi16(d, _mm_set1_epi8(1)), _mm_set1_epi16(1));
  }
}

template <int W, bool Avg>
QUELVO_AVX2 int64_t avx2_sad_block_u8_w(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride,
                                        int h, int64_t budget) {
  const int32_t limit = budget > INT32_MAX ? INT32_MAX : (budget < INT32_MIN ? INT32_MIN : int32_t(budget));
  int32_t sum = 0;
  int row = 0;
  for (; row + 4 <= h; row += 4, o += 4 * W, a += 4 * size_t(rstride), b += Avg ? 4 * size_t(rstride) : 0)
    if (four_rows_reach(four_row_sads_u8<W, Avg>(o, a, b, rstride), sum, limit))
      return sum;
  if (row == h)
    return sum;
  return sum + sse_tail(sad_block_u8_rows<Avg>, o, a, b, rstride, W, h - row, budget - sum);
}

// Widths 16, 8 and 4 four rows at a time (32-bit sums: at most 256 rows); others take the SSE4.1 form.
template <bool Avg>
QUELVO_AVX2 int64_t avx2_sad_block_u8_any(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride,
                                          int w, int h, int64_t budget) {
  if (h <= 256) {
    if (w == 16)
      return avx2_sad_block_u8_w<16, Avg>(o, a, b, rstride, h, budget);
    if (w == 8)
      return avx2_sad_block_u8_w<8, Avg>(o, a, b, rstride, h, budget);
    if (w == 4)
      return avx2_sad_block_u8_w<4, Avg>(o, a, b, rstride, h, budget);
  }
  return sse_tail(sad_block_u8_rows<Avg>, o, a, b, rstride, w, h, budget);
}

QUELVO_AVX2 int64_t avx2_sad_block_u8(const uint8_t *o, const imgpel *r, int rstride, int w, int h,
                                      int64_t budget) {
  return avx2_sad_block_u8_any<false>(o, r, r, rstride, w, h, budget);
}
QUELVO_AVX2 int64_t avx2_sad_avg_block_u8(const uint8_t *o, const imgpel *a, const imgpel *b, int rstride,
                                          int w, int h, int64_t budget) {
  return avx2_sad_block_u8_any<true>(o, a, b, rstride, w, h, budget);
}

// Sixteen bytes at a in the low lane, sixteen at b in the high one.
QUELVO_AVX2 inline __m256i two_byte_rows(const uint8_t *a, const uint8_t *b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(b)), 1);
}
// Four rows of 8 bytes, rows rs apart, in row order.
QUELVO_AVX2 inline __m256i four_byte_rows8(const uint8_t *p, size_t rs) {
  const auto row = [p](size_t j) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + j)); };
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(row(0), row(rs))),
                                 _mm_unpacklo_epi64(row(2 * rs), row(3 * rs)), 1);
}

// Row sums of four rows of W (16, 8 or 4) reference bytes (rows rstride apart) against four packed
// rows of W bytes at o, in lanes 0-3.
template <int W> QUELVO_AVX2 inline __m128i four_row_sads_bytes(const uint8_t *o, const uint8_t *r, int rstride) {
  const auto *ov = reinterpret_cast<const __m256i *>(o);
  const size_t rs = size_t(rstride);
  if constexpr (W == 16) {
    // Rows 0 and 1, then 2 and 3, one per lane: 64-bit sums of the row halves added pairwise twice.
    const __m256i s01 = _mm256_sad_epu8(two_byte_rows(r, r + rs), _mm256_loadu_si256(ov));
    const __m256i s23 = _mm256_sad_epu8(two_byte_rows(r + 2 * rs, r + 3 * rs), _mm256_loadu_si256(ov + 1));
    const __m256i h = _mm256_hadd_epi32(s01, s23);
    const __m256i q = _mm256_hadd_epi32(h, h);
    return _mm_unpacklo_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  } else if constexpr (W == 8) {
    const __m256i s = _mm256_sad_epu8(four_byte_rows8(r, rs), _mm256_loadu_si256(ov));
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm256_castsi256_si128(s)),
                                           _mm_castsi128_ps(_mm256_extracti128_si256(s, 1)),
                                           _MM_SHUFFLE(2, 0, 2, 0)));
  } else {
    const __m128i rb = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4_bytes(r), load4_bytes(r + rs)),
                                          _mm_unpacklo_epi32(load4_bytes(r + 2 * rs), load4_bytes(r + 3 * rs)));
    const __m128i ob = _mm_loadu_si128(reinterpret_cast<const __m128i *>(o));
    const __m128i d = _mm_sub_epi8(_mm_max_epu8(rb, ob), _mm_min_epu8(rb, ob));
    return _mm_madd_epi16(_mm_maddubs_epi16(d, _mm_set1_epi8(1)), _mm_set1_epi16(1));
  }
}

template <int W>
QUELVO_AVX2 int64_t avx2_sad_block_bytes_w(const uint8_t *o, const uint8_t *r, int rstride, int h,
                                           int64_t budget) {
  const int32_t limit = budget > INT32_MAX ? INT32_MAX : (budget < INT32_MIN ? INT32_MIN : int32_t(budget));
  int32_t sum = 0;
  int row = 0;
  for (; row + 4 <= h; row += 4, o += 4 * W, r += 4 * size_t(rstride))
    if (four_rows_reach(four_row_sads_bytes<W>(o, r, rstride), sum, limit))
      return sum;
  if (row == h)
    return sum;
  return sum + sse_tail(sse41_sad_block_bytes, o, r, rstride, W, h - row, budget - sum);
}

// Widths 16, 8 and 4 four rows at a time (32-bit sums: at most 256 rows); others take the SSE4.1 form.
QUELVO_AVX2 int64_t avx2_sad_block_bytes(const uint8_t *o, const uint8_t *r, int rstride, int w, int h,
                                         int64_t budget) {
  if (h <= 256) {
    if (w == 16)
      return avx2_sad_block_bytes_w<16>(o, r, rstride, h, budget);
    if (w == 8)
      return avx2_sad_block_bytes_w<8>(o, r, rstride, h, budget);
    if (w == 4)
      return avx2_sad_block_bytes_w<4>(o, r, rstride, h, budget);
  }
  return sse_tail(sse41_sad_block_bytes, o, r, rstride, w, h, budget);
}

QUELVO_AVX2 int64_t avx2_sse_block(const imgpel *o, const imgpel *r, int rstride, int w, int h,
                                   int64_t budget) {
  if (w != 16)
    return sse_tail(sse41_sse_block, o, r, rstride, w, h, budget);
  __m256i acc = _mm256_setzero_si256();
  int64_t sum = 0;
  for (int row = 0; row < h; ++row, o += 16, r += rstride) {
    const __m256i d = _mm256_sub_epi16(load16(o), load16(r));
    const __m256i q = _mm256_madd_epi16(d, d);
    acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(q)),
                                                 _mm256_cvtepu32_epi64(_mm256_extracti128_si256(q, 1))));
    sum = hsum_epi64(_mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
    if (sum >= budget)
      break;
  }
  return sum;
}

QUELVO_AVX2 void avx2_diff_block(const imgpel *o, int ostride, const imgpel *r, int rstride, int n, int *d) {
  if (n != 8)
    return sse_tail(sse41_diff_block, o, ostride, r, rstride, n, d);
  for (int row = 0; row < 8; ++row, o += ostride, r += rstride, d += 8) {
    const __m256i a = _mm256_cvtepu16_epi32(load8(o));
    const __m256i b = _mm256_cvtepu16_epi32(load8(r));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), _mm256_sub_epi32(a, b));
  }
}

QUELVO_AVX2 inline void wht8_vertical_avx2(__m256i *v) {
  __m256i t[8];
  for (int k = 0; k < 4; ++k) {
    t[k] = _mm256_add_epi32(v[k], v[k + 4]);
    t[k + 4] = _mm256_sub_epi32(v[k], v[k + 4]);
  }
  __m256i u[8];
  for (int h = 0; h < 8; h += 4) {
    u[h] = _mm256_add_epi32(t[h], t[h + 2]);
    u[h + 1] = _mm256_add_epi32(t[h + 1], t[h + 3]);
    u[h + 2] = _mm256_sub_epi32(t[h], t[h + 2]);
    u[h + 3] = _mm256_sub_epi32(t[h + 1], t[h + 3]);
  }
  for (int h = 0; h < 8; h += 2) {
    v[h] = _mm256_add_epi32(u[h], u[h + 1]);
    v[h + 1] = _mm256_sub_epi32(u[h], u[h + 1]);
  }
}

QUELVO_AVX2 inline void transpose8(__m256i *r) {
  __m256i t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
    t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
    u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
    u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
    u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
    r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
  }
}

QUELVO_AVX2 int avx2_hadamard8x8(const int *d) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + 8 * i));
  wht8_vertical_avx2(r);
  transpose8(r);
  wht8_vertical_avx2(r);
  __m256i s = _mm256_setzero_si256();
  for (int k = 0; k < 8; ++k)
    s = _mm256_add_epi32(s, _mm256_abs_epi32(r[k]));
  const __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return (hsum_epi32(h) + 2) >> 2;
}

// The 4x4 block sums of 16x16 candidates, a whole 16-sample row per register. The source rows are loaded
// once for all candidates of the call.
template <bool Squared>
QUELVO_AVX2 void avx2_4x4_blocks_row(const imgpel *o, const imgpel *r, int rstride, int count, int32_t *out) {
  __m256i src[16];
  for (int row = 0; row < 16; ++row)
    src[row] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(o + 16 * row));
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  for (int c = 0; c < count; ++c, ++r, out += 16)
    for (int by = 0; by < 4; by += 2) {
      __m256i acc[2];
      for (int half = 0; half < 2; ++half) {
        acc[half] = _mm256_setzero_si256();
        for (int row = 4 * (by + half); row < 4 * (by + half) + 4; ++row) {
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + size_t(row) * rstride));
          if (Squared) {
            const __m256i d = _mm256_sub_epi16(src[row], b);
            acc[half] = _mm256_add_epi32(acc[half], _mm256_madd_epi16(d, d));
          } else {
            acc[half] = _mm256_add_epi16(acc[half], absdiff_epu16_256(src[row], b));
          }
        }
        if (!Squared)
          acc[half] = _mm256_madd_epi16(acc[half], ones);
      }
      // Per 128-bit lane: the lane's two blocks of block row by, then of by + 1; one permutation puts
      // the eight blocks of the two block rows in order.
      const __m256i sums = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(acc[0], acc[1]), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * by), sums);
    }
}

// 8x8 transforms with one row or column of eight 32-bit lanes per vector.
typedef int v8si __attribute__((vector_size(32)));

QUELVO_AVX2 inline void transpose8x8_256(v8si *v) {
  __m256i t[8], u[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_epi32(__m256i(v[2 * k]), __m256i(v[2 * k + 1]));
    t[2 * k + 1] = _mm256_unpackhi_epi32(__m256i(v[2 * k]), __m256i(v[2 * k + 1]));
  }
  for (int k = 0; k < 2; ++k) {
    u[4 * k] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    v[k] = v8si(_mm256_permute2x128_si256(u[k], u[4 + k], 0x20));
    v[4 + k] = v8si(_mm256_permute2x128_si256(u[k], u[4 + k], 0x31));
  }
}

template <void (*B)(const v8si *, v8si *)>
QUELVO_AVX2 void avx2_transform8x8(const int *src, int sstride, int *dst, int dstride) {
  v8si v[8], w[8];
  for (int j = 0; j < 8; ++j)
    v[j] = v8si(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + size_t(j) * sstride)));
  transpose8x8_256(v); // v[i]: element i of every row
  B(v, w);             // w[k]: coefficient k of every row
  transpose8x8_256(w); // w[j]: row j of the row results
  B(w, v);             // v[k]: row k of the result
  for (int k = 0; k < 8; ++k)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + size_t(k) * dstride), __m256i(v[k]));
}

// 4x4 transforms of two side-by-side blocks at once: each 128-bit half holds a row of one block, and the
// in-lane unpacks transpose both blocks together.
QUELVO_AVX2 inline void transpose4_pair(v8si *v) {
  const __m256i t0 = _mm256_unpacklo_epi32(__m256i(v[0]), __m256i(v[1]));
  const __m256i t1 = _mm256_unpacklo_epi32(__m256i(v[2]), __m256i(v[3]));
  const __m256i t2 = _mm256_unpackhi_epi32(__m256i(v[0]), __m256i(v[1]));
  const __m256i t3 = _mm256_unpackhi_epi32(__m256i(v[2]), __m256i(v[3]));
  v[0] = v8si(_mm256_unpacklo_epi64(t0, t1));
  v[1] = v8si(_mm256_unpackhi_epi64(t0, t1));
  v[2] = v8si(_mm256_unpacklo_epi64(t2, t3));
  v[3] = v8si(_mm256_unpackhi_epi64(t2, t3));
}

template <void (*B)(const v8si *, v8si *), void (*B4)(const v4si *, v4si *)>
QUELVO_AVX2 void avx2_transform4x4(const int *src, int sstride, int *dst, int dstride, int w, int h) {
  for (int y = 0; y < h; y += 4) {
    const int *s = src + size_t(y) * sstride;
    int *d = dst + size_t(y) * dstride;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      v8si v[4], t[4];
      for (int j = 0; j < 4; ++j)
        v[j] = v8si(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + size_t(j) * sstride + x)));
      transpose4_pair(v);
      B(v, t);
      transpose4_pair(t);
      B(t, v);
      for (int k = 0; k < 4; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + size_t(k) * dstride + x), __m256i(v[k]));
    }
    if (x < w)
      sse_tail(sse41_transform4x4<B4>, s + x, sstride, d + x, dstride, w - x, 4);
  }
}

// Quantisation and dequantisation of eight coefficients, as quant4 does four.
QUELVO_AVX2 inline int quant8(__m256i v, const int *scale, const int *offset, const int *inv,
                              const QuantShifts &s, int *levels, __m256i &dq) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ac = _mm256_abs_epi32(v);
  const __m256i sc = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(scale));
  const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(offset));
  const __m256i pe = _mm256_add_epi64(_mm256_mul_epu32(ac, sc), _mm256_blend_epi32(off, zero, 0xAA));
  const __m256i po = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(ac, 32), _mm256_srli_epi64(sc, 32)),
                                      _mm256_srli_epi64(off, 32));
  const __m256i a = _mm256_blend_epi32(_mm256_srl_epi64(pe, s.qbits),
                                       _mm256_slli_epi64(_mm256_srl_epi64(po, s.qbits), 32), 0xAA);
  const __m256i m = _mm256_srai_epi32(v, 31);
  const __m256i level = _mm256_sub_epi32(_mm256_xor_si256(a, m), m);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(levels), level);
  const __m256i iv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(inv));
  const __m256i round = _mm256_broadcastq_epi64(s.round);
  const __m256i de = _mm256_srl_epi64(
      _mm256_add_epi64(_mm256_sll_epi64(_mm256_mul_epi32(level, iv), s.per), round), s.shift);
  const __m256i dd = _mm256_srl_epi64(
      _mm256_add_epi64(
          _mm256_sll_epi64(_mm256_mul_epi32(_mm256_srli_epi64(level, 32), _mm256_srli_epi64(iv, 32)), s.per),
          round),
      s.shift);
  dq = _mm256_blend_epi32(de, _mm256_slli_epi64(dd, 32), 0xAA);
  return ~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(level, zero))) & 255;
}

// A row of eight per register for 8x8 blocks, two rows of four for 4x4 blocks.
QUELVO_AVX2 uint64_t avx2_quant_nxn(int *c, int cstride, int n, const QuantBlockParams &q, int *levels) {
  const QuantShifts s = quant_shifts(n, q);
  uint64_t nonzero = 0;
  __m256i dq;
  if (n == 8) {
    for (int j = 0; j < 8; ++j) {
      int *row = c + size_t(j) * cstride;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row));
      nonzero |= uint64_t(quant8(v, q.scale + 8 * j, q.offset + 8 * j, q.inv + 8 * j, s, levels + 8 * j, dq))
                 << (8 * j);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(row), dq);
    }
    return nonzero;
  }
  for (int j = 0; j < n; j += 2) {
    int *r0 = c + size_t(j) * cstride, *r1 = r0 + cstride;
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1)), 1);
    nonzero |= uint64_t(quant8(v, q.scale + 4 * j, q.offset + 4 * j, q.inv + 4 * j, s, levels + 4 * j, dq))
               << (4 * j);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(r0), _mm256_castsi256_si128(dq));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(r1), _mm256_extracti128_si256(dq, 1));
  }
  return nonzero;
}

// Sixteen samples per step; the pack works per 128-bit half, one permutation restores the order.
QUELVO_AVX2 inline void avx2_recon_row(const int *res, const imgpel *pred, int n, int max, imgpel *dst) {
  const __m256i mx = _mm256_set1_epi16(short(max)), r32 = _mm256_set1_epi32(32);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i lo = _mm256_add_epi32(
        _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(res + i)), r32), 6),
        _mm256_cvtepu16_epi32(load8(pred + i)));
    const __m256i hi = _mm256_add_epi32(
        _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(res + i + 8)), r32), 6),
        _mm256_cvtepu16_epi32(load8(pred + i + 8)));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_min_epu16(packed, mx));
  }
  if (i + 8 <= n) {
    // Eight samples (the rows of 8x8 blocks and of 4:2:0 chroma) without leaving AVX2.
    const __m256i v = _mm256_add_epi32(
        _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(res + i)), r32), 6),
        _mm256_cvtepu16_epi32(load8(pred + i)));
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_min_epu16(packed, _mm256_castsi256_si128(mx)));
    i += 8;
  }
  for (; i < n; ++i)
    dst[i] = imgpel(iclip3(0, max, int(pred[i]) + ((res[i] + 32) >> 6)));
}

// Widths of 8 and 16 in AVX2 registers; other widths take the SSE4.1 form.
QUELVO_AVX2 void avx2_recon_block(const int *res, const imgpel *pred, int w, int h, int max,
                                  imgpel *const *dst, int dx) {
  if (w != 8 && w != 16)
    return sse_tail(sse41_recon_block, res, pred, w, h, max, dst, dx);
  for (int j = 0; j < h; ++j, res += 16, pred += 16)
    avx2_recon_row(res, pred, w, max, dst[j] + dx);
}

// Two rows of eight samples in one register.
QUELVO_AVX2 inline __m256i load8_pair(const imgpel *a, const imgpel *b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load8(a)), load8(b), 1);
}

// Rows of sixteen samples, or pairs of rows of eight, per register.
QUELVO_AVX2 int64_t avx2_sse_rows(const imgpel *const *o, int ox, const imgpel *const *r, int rx, int w,
                                  int h) {
  const bool pairs = w == 8 && h % 2 == 0;
  if (w != 16 && !pairs)
    return sse_tail(sse41_sse_rows, o, ox, r, rx, w, h);
  __m256i acc = _mm256_setzero_si256();
  for (int j = 0; j < h; j += pairs ? 2 : 1) {
    const __m256i d =
        pairs ? _mm256_sub_epi16(load8_pair(o[j] + ox, o[j + 1] + ox), load8_pair(r[j] + rx, r[j + 1] + rx))
              : _mm256_sub_epi16(load16(o[j] + ox), load16(r[j] + rx));
    const __m256i q = _mm256_madd_epi16(d, d);
    acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(q)),
                                                 _mm256_cvtepu32_epi64(_mm256_extracti128_si256(q, 1))));
  }
  return hsum_epi64(_mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
}

QUELVO_AVX2 int avx2_narrow_row(const imgpel *s, int n, uint8_t *d) {
  const __m256i cap = _mm256_set1_epi16(255);
  __m256i seen = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = load16(s + i), b = load16(s + i + 16);
    seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
    // The pack interleaves the 128-bit lanes; the permutation restores the sample order.
    const __m256i packed = _mm256_packus_epi16(_mm256_min_epu16(a, cap), _mm256_min_epu16(b, cap));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  const int exact = _mm256_testz_si256(seen, _mm256_set1_epi16(short(0xff00)));
  return sse_tail(sse41_narrow_row, s + i, n - i, d + i) & exact;
}

// Eight candidates at a time, two blocks per register: the low lane holds reference samples c .. c + 15
// for blocks 0 and 1 of a block row, the high lane samples c + 8 .. c + 23 for blocks 2 and 3.
QUELVO_AVX2 void avx2_sad_4x4_blocks_u8(const uint8_t *o, const uint8_t *r, int rstride, int count,
                                        uint16_t *out, size_t ostride) {
  for (int by = 0; by < 4; ++by) { // the block row's source rows stay in registers
    __m256i src[4];
    for (int j = 0; j < 4; ++j)
      src[j] = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(o + 16 * (4 * by + j))));
    for (int c = 0; c < count; c += 8) {
      __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256(); // blocks 0 | 2, 1 | 3
      for (int j = 0; j < 4; ++j) {
        const uint8_t *p = r + size_t(4 * by + j) * rstride + c;
        // Samples 0-15 in the low lane, 8-23 in the high lane.
        const __m256i a =
            _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), 0x94);
        // Immediate per lane: source block in bits 1-0 (high lane 4-3), reference offset 4 in bit 2 (5).
        even = _mm256_add_epi16(even, _mm256_mpsadbw_epu8(a, src[j], 0x10));
        odd = _mm256_add_epi16(odd, _mm256_mpsadbw_epu8(a, src[j], 0x3D));
      }
      uint16_t *row = out + 4 * by * ostride + c;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row), _mm256_castsi256_si128(even));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row + ostride), _mm256_castsi256_si128(odd));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 2 * ostride), _mm256_extracti128_si256(even, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 3 * ostride), _mm256_extracti128_si256(odd, 1));
    }
  }
}

QUELVO_AVX2 void avx2_add_sat_row_u16(const uint16_t *a, const uint16_t *b, int n, uint16_t *d) {
  int i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i),
                        _mm256_adds_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i))));
  sse_tail(sse41_add_sat_row_u16, a + i, b + i, n - i, d + i);
}

// at_most_u16 over sixteen entries.
QUELVO_AVX2 inline unsigned at_most_u16x16(const uint16_t *p, __m256i t) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  return unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_subs_epu16(v, t), _mm256_setzero_si256())));
}

QUELVO_AVX2 int avx2_first_at_most_u16(const uint16_t *v, size_t pitch, int w, int h, int from, int32_t t) {
  if (t < 0)
    return w * h;
  const uint16_t t16 = u16_threshold(t);
  const __m256i tv = _mm256_set1_epi16(short(t16));
  for (int row = from / w, col = from % w; row < h; ++row, col = 0) {
    const uint16_t *p = v + size_t(row) * pitch;
    int i = col;
    for (; i + 32 <= w; i += 32) { // two vectors per test while a row has 32 entries left
      const uint64_t hits = at_most_u16x16(p + i, tv) | uint64_t(at_most_u16x16(p + i + 16, tv)) << 32;
      if (hits != 0)
        return row * w + i + __builtin_ctzll(hits) / 2;
    }
    for (; i + kScalarTail < w; i += 16) {
      unsigned hits = at_most_u16x16(p + i, tv);
      if (w - i < 16)
        hits &= (1u << (2 * (w - i))) - 1;
      if (hits != 0)
        return row * w + i + __builtin_ctz(hits) / 2;
    }
    if (const int c = first_at_most_tail(p, i, w, t16); c < w)
      return row * w + c;
  }
  return w * h;
}

QUELVO_AVX2 int avx2_first_at_most(const int32_t *v, size_t pitch, int w, int h, int from, int32_t t) {
  const __m256i tv = _mm256_set1_epi32(t);
  for (int row = from / w, col = from % w; row < h; ++row, col = 0) {
    const int32_t *p = v + size_t(row) * pitch;
    int i = col;
    for (; i + 16 <= w; i += 16) { // two vectors per test while a row has 16 entries left
      const __m256i *q = reinterpret_cast<const __m256i *>(p + i);
      const __m256i lo = _mm256_cmpgt_epi32(_mm256_loadu_si256(q), tv);
      const __m256i hi = _mm256_cmpgt_epi32(_mm256_loadu_si256(q + 1), tv);
      const unsigned above = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(lo))) |
                             unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(hi))) << 8;
      if (above != 0xffffu)
        return row * w + i + __builtin_ctz(~above);
    }
    for (; i < w; i += 8) {
      const __m256i above =
          _mm256_cmpgt_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i)), tv);
      unsigned hits = ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(above))) & 0xffu;
      if (w - i < 8)
        hits &= (1u << (w - i)) - 1;
      if (hits != 0)
        return row * w + i + __builtin_ctz(hits);
    }
  }
  return w * h;
}

// wht4_vertical on two side-by-side blocks (one per 128-bit half).
QUELVO_AVX2 inline void wht4_vertical_pair(v8si *r) {
  const v8si s0 = r[0] + r[3], s1 = r[1] + r[2], s2 = r[1] - r[2], s3 = r[0] - r[3];
  r[0] = s0 + s1;
  r[2] = s0 - s1;
  r[1] = s2 + s3;
  r[3] = s3 - s2;
}

// Two side-by-side 4x4 blocks at once (one per 128-bit half), as sse41_satd16x16_half does them.
QUELVO_AVX2 int64_t avx2_satd16x16_half(const imgpel *const *o, int ox, const imgpel *pred) {
  int64_t sum = 0;
  int dc[4][4];
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; bx += 2) {
      v8si v[4];
      for (int j = 0; j < 4; ++j) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(o[4 * by + j] + ox + 4 * bx));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pred + 16 * (4 * by + j) + 4 * bx));
        v[j] = v8si(_mm256_sub_epi32(_mm256_cvtepu16_epi32(a), _mm256_cvtepu16_epi32(b)));
      }
      wht4_vertical_pair(v);
      transpose4_pair(v);
      wht4_vertical_pair(v);
      __m256i acc = _mm256_setzero_si256();
      for (int j = 0; j < 4; ++j) {
        v[j] = v8si(_mm256_srai_epi32(__m256i(v[j]), 1));
        acc = _mm256_add_epi32(acc, _mm256_abs_epi32(__m256i(v[j])));
      }
      const int t0 = _mm256_extract_epi32(__m256i(v[0]), 0), t1 = _mm256_extract_epi32(__m256i(v[0]), 4);
      const __m128i folded = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      sum += hsum_epi32(folded) - std::abs(t0) - std::abs(t1);
      dc[by][bx] = t0 >> 1;
      dc[by][bx + 1] = t1 >> 1;
    }
  return sum + dc_wht_sum(dc);
}

// Sub-sample planes of reference pictures: sixteen positions at a time, as the SSE4.1 versions do
// eight. The in-lane unpacks leave positions 0-3 and 8-11 in lo, 4-7 and 12-15 in hi, which the
// in-lane pack puts back in order.
QUELVO_AVX2 inline void sixtap_pair_sums_256(__m256i p0, __m256i p1, __m256i p2, __m256i &lo, __m256i &hi) {
  const __m256i k01 = _mm256_set1_epi32(int32_t(0xfffb0001u)), k22 = _mm256_set1_epi16(10);
  lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(p0, p1), k01),
                        _mm256_madd_epi16(_mm256_unpacklo_epi16(p2, p2), k22));
  hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(p0, p1), k01),
                        _mm256_madd_epi16(_mm256_unpackhi_epi16(p2, p2), k22));
}

template <int Shift>
QUELVO_AVX2 inline __m256i round_clip_epi32_256(__m256i lo, __m256i hi, __m256i round, __m256i max) {
  return _mm256_min_epu16(_mm256_packus_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, round), Shift),
                                              _mm256_srai_epi32(_mm256_add_epi32(hi, round), Shift)),
                          max);
}

QUELVO_AVX2 void avx2_sixtap_h_row(const imgpel *s, int n, int max, int *t, imgpel *half) {
  const __m256i vmax = _mm256_set1_epi16(short(max)), round = _mm256_set1_epi32(16);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const imgpel *q = s + i;
    __m256i lo, hi;
    sixtap_pair_sums_256(_mm256_add_epi16(load16(q - 2), load16(q + 3)),
                         _mm256_add_epi16(load16(q - 1), load16(q + 2)),
                         _mm256_add_epi16(load16(q), load16(q + 1)), lo, hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + i + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(half + i), round_clip_epi32_256<5>(lo, hi, round, vmax));
  }
  sse_tail(sse41_sixtap_h_row, s + i, n - i, max, t + i, half + i);
}

QUELVO_AVX2 void avx2_sixtap_v_row(const imgpel *const *r, int n, int max, imgpel *out) {
  const __m256i vmax = _mm256_set1_epi16(short(max)), round = _mm256_set1_epi32(16);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i lo, hi;
    sixtap_pair_sums_256(_mm256_add_epi16(load16(r[0] + i), load16(r[5] + i)),
                         _mm256_add_epi16(load16(r[1] + i), load16(r[4] + i)),
                         _mm256_add_epi16(load16(r[2] + i), load16(r[3] + i)), lo, hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), round_clip_epi32_256<5>(lo, hi, round, vmax));
  }
  const imgpel *rest[6] = {r[0] + i, r[1] + i, r[2] + i, r[3] + i, r[4] + i, r[5] + i};
  sse_tail(sse41_sixtap_v_row, rest, n - i, max, out + i);
}

QUELVO_AVX2 inline __m256i load_sum_pair_256(const int *a, const int *b, int i) {
  return _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)));
}

QUELVO_AVX2 inline __m256i sixtap_sums8(const int *const *t, int i) {
  const __m256i p0 = load_sum_pair_256(t[0], t[5], i), p1 = load_sum_pair_256(t[1], t[4], i),
                p2 = load_sum_pair_256(t[2], t[3], i);
  const __m256i p1x5 = _mm256_add_epi32(p1, _mm256_slli_epi32(p1, 2));
  const __m256i p2x20 = _mm256_slli_epi32(_mm256_add_epi32(p2, _mm256_slli_epi32(p2, 2)), 2);
  return _mm256_add_epi32(_mm256_sub_epi32(p0, p1x5), p2x20);
}

QUELVO_AVX2 void avx2_sixtap_v_sum_row(const int *const *t, int n, int max, imgpel *out) {
  const __m256i vmax = _mm256_set1_epi16(short(max)), round = _mm256_set1_epi32(512);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    // The pack interleaves the lanes of positions 0-7 and 8-15; the permute restores their order.
    const __m256i v = round_clip_epi32_256<10>(sixtap_sums8(t, i), sixtap_sums8(t, i + 8), round, vmax);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_permute4x64_epi64(v, 0xd8));
  }
  const int *rest[6] = {t[0] + i, t[1] + i, t[2] + i, t[3] + i, t[4] + i, t[5] + i};
  sse_tail(sse41_sixtap_v_sum_row, rest, n - i, max, out + i);
}

QUELVO_AVX2 void avx2_bilinear_row(const imgpel *a, const imgpel *b, int n, const int *w, imgpel *out) {
  const __m256i wa = _mm256_set1_epi32(weight_pair(w[0], w[1])),
                wb = _mm256_set1_epi32(weight_pair(w[2], w[3]));
  const __m256i round = _mm256_set1_epi32(32);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a0 = load16(a + i), a1 = load16(a + i + 1), b0 = load16(b + i), b1 = load16(b + i + 1);
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a0, a1), wa),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(b0, b1), wb));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a0, a1), wa),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(b0, b1), wb));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_packus_epi32(_mm256_srli_epi32(_mm256_add_epi32(lo, round), 6),
                                            _mm256_srli_epi32(_mm256_add_epi32(hi, round), 6)));
  }
  sse_tail(sse41_bilinear_row, a + i, b + i, n - i, w, out + i);
}

constexpr KernelTable kAvx2 = {
    "avx2",         avx2_sad_row,    avx2_sse_row,       avx2_diff_row,
    avx2_avg_row,   avx2_weight_row, avx2_weight_bi_row, avx2_sad_block,
    avx2_sse_block, avx2_diff_block, sse41_hadamard4x4,  avx2_hadamard8x8,
    avx2_4x4_blocks_row<false>, avx2_4x4_blocks_row<true>, avx2_transform8x8<fwd8_butterfly<v8si>>,
    avx2_transform8x8<inv8_butterfly<v8si>>, avx2_add_sat_row,
    // the fast full search over 8-bit samples
    avx2_narrow_row, avx2_first_at_most,
    // sub-sample and bi-predictive search
    avx2_sad_avg_block,
    // transforms, quantisation, reconstruction, SSE
    avx2_transform4x4<fwd4_butterfly<v8si>, fwd4_butterfly<v4si>>,
    avx2_transform4x4<inv4_butterfly<v8si>, inv4_butterfly<v4si>>, avx2_quant_nxn, avx2_recon_block, avx2_sse_rows,
    // the intra 16x16 mode choice
    avx2_satd16x16_half,
    // the predictive search over 8-bit samples
    avx2_sad_block_u8, avx2_sad_avg_block_u8,
    // the fast full search's 16-bit tables
    avx2_sad_4x4_blocks_u8, avx2_add_sat_row_u16, avx2_first_at_most_u16,
    // sub-sample planes of reference pictures
    avx2_sixtap_h_row, avx2_sixtap_v_row, avx2_sixtap_v_sum_row, avx2_bilinear_row,
    // the predictive search's full-sample candidates in byte reference planes
    avx2_sad_block_bytes,
};

} // namespace

const KernelTable *sse41_kernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1") ? &kSse41 : nullptr;
}

const KernelTable *avx2_kernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1") ? &kAvx2 : nullptr;
}

} // namespace quelvo

#else

namespace quelvo {
const KernelTable *sse41_kernels() { return nullptr; }
const KernelTable *avx2_kernels() { return nullptr; }
} // namespace quelvo

#endif
