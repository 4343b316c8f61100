// The 4x4 integer transform butterflies of the standard, over int for the reference and over vectors of
// 32-bit lanes (one row or column per lane) for the vectorised versions, as in transform8.h.
#pragma once

namespace quelvo {

// Forward butterfly of one row or column p[0..3] into o[0..3].
template <typename V> [[gnu::always_inline]] inline void fwd4_butterfly(const V *p, V *o) {
  const V s03 = p[0] + p[3], d03 = p[0] - p[3];
  const V s12 = p[1] + p[2], d12 = p[1] - p[2];
  o[0] = s03 + s12;
  o[1] = d03 + d03 + d12;
  o[2] = s03 - s12;
  o[3] = d03 - d12 - d12;
}

// Inverse butterfly of one row or column p[0..3] into o[0..3] (without the final scaling).
template <typename V> [[gnu::always_inline]] inline void inv4_butterfly(const V *p, V *o) {
  const V e = p[0] + p[2], f = p[0] - p[2];
  const V g = (p[1] >> 1) - p[3], h = p[1] + (p[3] >> 1);
  o[0] = e + h;
  o[1] = f + g;
  o[2] = f - g;
  o[3] = e - h;
}

// The 4x4 Walsh-Hadamard transform of d, rows first, each coefficient >> kShift (t may be d).
template <int kShift> inline void wht4x4(const int (*d)[4], int (*t)[4]) {
  int m[4][4];
  for (int j = 0; j < 4; ++j) {
    const int s01 = d[j][0] + d[j][1], d01 = d[j][0] - d[j][1];
    const int s23 = d[j][2] + d[j][3], d23 = d[j][2] - d[j][3];
    m[j][0] = s01 + s23;
    m[j][1] = s01 - s23;
    m[j][2] = d01 - d23;
    m[j][3] = d01 + d23;
  }
  for (int i = 0; i < 4; ++i) {
    const int s01 = m[0][i] + m[1][i], d01 = m[0][i] - m[1][i];
    const int s23 = m[2][i] + m[3][i], d23 = m[2][i] - m[3][i];
    t[0][i] = (s01 + s23) >> kShift;
    t[1][i] = (s01 - s23) >> kShift;
    t[2][i] = (d01 - d23) >> kShift;
    t[3][i] = (d01 + d23) >> kShift;
  }
}
inline void wht4x4_half(const int (*d)[4], int (*t)[4]) { wht4x4<1>(d, t); }

} // namespace quelvo
