// x86-64 row kernels: SSE4.1 and AVX2 versions of the reference kernels, compiled with per-function
// target attributes so that the rest of the program keeps the baseline instruction set. They are only
// installed after the CPU has been asked whether it supports them.
#include "kernels/kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdlib>

#define QUELVO_SSE41 __attribute__((target("sse4.1")))
#define QUELVO_AVX2 __attribute__((target("avx2")))

namespace quelvo {
namespace {

// ---------------------------------------------------------------- SSE4.1

// Samples a SAD lane may take before its 32-bit sum is moved to 64 bits (2048 * 65535 / 4 < 2^31).
constexpr int kSadChunk = 2048;

QUELVO_SSE41 inline int64_t hsum_epu32(__m128i v) {
  const __m128i lo = _mm_cvtepu32_epi64(v);
  const __m128i hi = _mm_cvtepu32_epi64(_mm_srli_si128(v, 8));
  const __m128i s = _mm_add_epi64(lo, hi);
  return _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_srli_si128(s, 8));
}

QUELVO_SSE41 inline __m128i absdiff_epu16(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}

QUELVO_SSE41 int64_t sse41_sad_row(const imgpel *o, const imgpel *r, int n) {
  const __m128i zero = _mm_setzero_si128();
  int64_t sum = 0;
  int i = 0;
  while (n - i >= 4) {
    const int end = i + imin(n - i, kSadChunk);
    __m128i acc = zero;
    for (; i + 8 <= end; i += 8) {
      const __m128i d = absdiff_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(o + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i)));
      acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(d, zero), _mm_unpackhi_epi16(d, zero)));
    }
    if (i + 4 <= end) {
      const __m128i d = absdiff_epu16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(o + i)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + i)));
      acc = _mm_add_epi32(acc, _mm_unpacklo_epi16(d, zero));
      i += 4;
    }
    sum += hsum_epu32(acc);
  }
  for (; i < n; ++i)
    sum += std::abs(int(o[i]) - int(r[i]));
  return sum;
}

// Squares of differences of samples below 2^15: each madd lane (two squares) stays below 2^31.
QUELVO_SSE41 int64_t sse41_sse_row(const imgpel *o, const imgpel *r, int n) {
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(o + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i)));
    const __m128i q = _mm_madd_epi16(d, d);
    acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_cvtepu32_epi64(q), _mm_cvtepu32_epi64(_mm_srli_si128(q, 8))));
  }
  if (i + 4 <= n) {
    const __m128i d = _mm_sub_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(o + i)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + i)));
    const __m128i q = _mm_madd_epi16(d, d);
    acc = _mm_add_epi64(acc, _mm_cvtepu32_epi64(q));
    i += 4;
  }
  int64_t sum = _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_srli_si128(acc, 8));
  for (; i < n; ++i) {
    const int64_t d = int(o[i]) - int(r[i]);
    sum += d * d;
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

QUELVO_SSE41 inline __m128i load4_epu16_epi32(const imgpel *p) {
  return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

QUELVO_SSE41 void sse41_weight_row(const imgpel *a, int n, const WeightParams &wp, imgpel *out) {
  const __m128i w0 = _mm_set1_epi32(wp.w0);
  const __m128i rnd = _mm_set1_epi32(wp.round);
  const __m128i sh = _mm_cvtsi32_si128(wp.shift);
  const __m128i off = _mm_set1_epi32(wp.offset);
  const __m128i mx = _mm_set1_epi32(wp.max);
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_add_epi32(_mm_mullo_epi32(load4_epu16_epi32(a + i), w0), rnd);
    v = _mm_add_epi32(_mm_sra_epi32(v, sh), off);
    v = _mm_min_epi32(_mm_max_epi32(v, zero), mx);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi32(v, v));
  }
  for (; i < n; ++i) {
    const int v = ((wp.w0 * int(a[i]) + wp.round) >> wp.shift) + wp.offset;
    out[i] = imgpel(iclip3(0, wp.max, v));
  }
}

QUELVO_SSE41 void sse41_weight_bi_row(const imgpel *a, const imgpel *b, int n, const WeightParams &wp,
                                      imgpel *out) {
  const __m128i w0 = _mm_set1_epi32(wp.w0);
  const __m128i w1 = _mm_set1_epi32(wp.w1);
  const __m128i rnd = _mm_set1_epi32(wp.round);
  const __m128i sh = _mm_cvtsi32_si128(wp.shift);
  const __m128i off = _mm_set1_epi32(wp.offset);
  const __m128i mx = _mm_set1_epi32(wp.max);
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_add_epi32(_mm_mullo_epi32(load4_epu16_epi32(a + i), w0),
                              _mm_mullo_epi32(load4_epu16_epi32(b + i), w1));
    v = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(v, rnd), sh), off);
    v = _mm_min_epi32(_mm_max_epi32(v, zero), mx);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi32(v, v));
  }
  for (; i < n; ++i) {
    const int v = ((wp.w0 * int(a[i]) + wp.w1 * int(b[i]) + wp.round) >> wp.shift) + wp.offset;
    out[i] = imgpel(iclip3(0, wp.max, v));
  }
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

constexpr KernelTable kSse41 = {
    "sse4.1",         sse41_sad_row,       sse41_sse_row,     sse41_diff_row,    sse41_avg_row,
    sse41_weight_row, sse41_weight_bi_row, sse41_hadamard4x4, sse41_hadamard8x8,
};

// ---------------------------------------------------------------- AVX2

QUELVO_AVX2 inline __m256i absdiff_epu16_256(__m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a));
}

QUELVO_AVX2 int64_t avx2_sad_row(const imgpel *o, const imgpel *r, int n) {
  if (n < 16)
    return sse41_sad_row(o, r, n);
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
  return sum + sse41_sad_row(o + i, r + i, n - i);
}

QUELVO_AVX2 int64_t avx2_sse_row(const imgpel *o, const imgpel *r, int n) {
  if (n < 16)
    return sse41_sse_row(o, r, n);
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
  return _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_srli_si128(s, 8)) + sse41_sse_row(o + i, r + i, n - i);
}

QUELVO_AVX2 void avx2_diff_row(const imgpel *o, const imgpel *r, int n, int *d) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(o + i)));
    const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), _mm256_sub_epi32(a, b));
  }
  sse41_diff_row(o + i, r + i, n - i, d + i);
}

QUELVO_AVX2 void avx2_avg_row(const imgpel *a, const imgpel *b, int n, imgpel *out) {
  int i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_avg_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i))));
  sse41_avg_row(a + i, b + i, n - i, out + i);
}

QUELVO_AVX2 inline void store8_epi32_as_epu16(imgpel *out, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

QUELVO_AVX2 void avx2_weight_row(const imgpel *a, int n, const WeightParams &wp, imgpel *out) {
  const __m256i w0 = _mm256_set1_epi32(wp.w0);
  const __m256i rnd = _mm256_set1_epi32(wp.round);
  const __m128i sh = _mm_cvtsi32_si128(wp.shift);
  const __m256i off = _mm256_set1_epi32(wp.offset);
  const __m256i mx = _mm256_set1_epi32(wp.max);
  const __m256i zero = _mm256_setzero_si256();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)));
    __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(x, w0), rnd);
    v = _mm256_add_epi32(_mm256_sra_epi32(v, sh), off);
    store8_epi32_as_epu16(out + i, _mm256_min_epi32(_mm256_max_epi32(v, zero), mx));
  }
  sse41_weight_row(a + i, n - i, wp, out + i);
}

QUELVO_AVX2 void avx2_weight_bi_row(const imgpel *a, const imgpel *b, int n, const WeightParams &wp,
                                    imgpel *out) {
  const __m256i w0 = _mm256_set1_epi32(wp.w0);
  const __m256i w1 = _mm256_set1_epi32(wp.w1);
  const __m256i rnd = _mm256_set1_epi32(wp.round);
  const __m128i sh = _mm_cvtsi32_si128(wp.shift);
  const __m256i off = _mm256_set1_epi32(wp.offset);
  const __m256i mx = _mm256_set1_epi32(wp.max);
  const __m256i zero = _mm256_setzero_si256();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)));
    const __m256i y = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
    __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(x, w0), _mm256_mullo_epi32(y, w1));
    v = _mm256_add_epi32(_mm256_sra_epi32(_mm256_add_epi32(v, rnd), sh), off);
    store8_epi32_as_epu16(out + i, _mm256_min_epi32(_mm256_max_epi32(v, zero), mx));
  }
  sse41_weight_bi_row(a + i, b + i, n - i, wp, out + i);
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

constexpr KernelTable kAvx2 = {
    "avx2",          avx2_sad_row,       avx2_sse_row,      avx2_diff_row,    avx2_avg_row,
    avx2_weight_row, avx2_weight_bi_row, sse41_hadamard4x4, avx2_hadamard8x8,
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
