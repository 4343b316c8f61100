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

} // namespace quelvo
