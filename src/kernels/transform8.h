// The 8x8 integer transform butterflies of the standard, over any type with +, - and arithmetic >>:
// int for the reference, vectors of 32-bit lanes (one row or column per lane) for the vectorised
// versions, so that every version runs the same arithmetic.
#pragma once

namespace quelvo {

// Forward butterfly of one row or column p[0..7] into o[0..7].
template <typename V> [[gnu::always_inline]] inline void fwd8_butterfly(const V *p, V *o) {
  const V s07 = p[0] + p[7], s16 = p[1] + p[6], s25 = p[2] + p[5], s34 = p[3] + p[4];
  const V d07 = p[0] - p[7], d16 = p[1] - p[6], d25 = p[2] - p[5], d34 = p[3] - p[4];
  const V e0 = s07 + s34, e1 = s16 + s25, e2 = s07 - s34, e3 = s16 - s25;
  const V e4 = d16 + d25 + d07 + (d07 >> 1);
  const V e5 = d07 - d34 - d25 - (d25 >> 1);
  const V e6 = d07 + d34 - d16 - (d16 >> 1);
  const V e7 = d16 - d25 + d34 + (d34 >> 1);
  o[0] = e0 + e1;
  o[1] = e4 + (e7 >> 2);
  o[2] = e2 + (e3 >> 1);
  o[3] = e5 + (e6 >> 2);
  o[4] = e0 - e1;
  o[5] = e6 - (e5 >> 2);
  o[6] = (e2 >> 1) - e3;
  o[7] = (e4 >> 2) - e7;
}

// Inverse butterfly of one row or column d[0..7] into o[0..7].
template <typename V> [[gnu::always_inline]] inline void inv8_butterfly(const V *d, V *o) {
  const V a0 = d[0] + d[4], a4 = d[0] - d[4];
  const V a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const V b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const V a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const V a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const V a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const V a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const V b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const V b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  o[0] = b0 + b7;
  o[1] = b2 + b5;
  o[2] = b4 + b3;
  o[3] = b6 + b1;
  o[4] = b6 - b1;
  o[5] = b4 - b3;
  o[6] = b2 - b5;
  o[7] = b0 - b7;
}

} // namespace quelvo
