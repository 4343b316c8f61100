// Deterministic test clip generator: textured planar video that moves by whole and fractional
// sample offsets, with a little noise.
//
//   make_clip OUT WIDTH HEIGHT FRAMES [YUVFORMAT=1] [BITDEPTH=8] [SEED=1]
//
// YUVFORMAT 0 is 4:0:0, 1 is 4:2:0, 2 is 4:2:2, 3 is 4:4:4. Samples above 8 bits are written as
// two bytes, little-endian.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

uint32_t rng_state;
uint32_t next_rand() {
  rng_state = rng_state * 1664525u + 1013904223u;
  return rng_state >> 8;
}

// Smooth texture with edges: two sine gratings, a checker pattern and a diagonal ramp.
double texture(double x, double y, int plane) {
  double v = 0.5 + 0.18 * std::sin(x * 0.21 + plane) * std::cos(y * 0.17) + 0.12 * std::sin((x + y) * 0.05);
  int cx = static_cast<int>(std::floor(x / 12.0)), cy = static_cast<int>(std::floor(y / 10.0));
  if (((cx + cy) & 1) == 0)
    v += 0.1;
  v += 0.001 * std::fmod(x * 3 + y * 2, 97.0);
  return v;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: make_clip OUT WIDTH HEIGHT FRAMES [YUVFORMAT] [BITDEPTH] [SEED]\n");
    return 2;
  }
  const char *out = argv[1];
  int width = std::atoi(argv[2]), height = std::atoi(argv[3]), frames = std::atoi(argv[4]);
  int format = argc > 5 ? std::atoi(argv[5]) : 1;
  int depth = argc > 6 ? std::atoi(argv[6]) : 8;
  rng_state = argc > 7 ? static_cast<uint32_t>(std::atoi(argv[7])) : 1u;
  if (width <= 0 || height <= 0 || frames < 0 || format < 0 || format > 3 || depth < 8 || depth > 14) {
    std::fprintf(stderr, "make_clip: bad arguments\n");
    return 2;
  }
  FILE *f = std::fopen(out, "wb");
  if (!f) {
    std::fprintf(stderr, "make_clip: cannot write %s\n", out);
    return 1;
  }
  const int sx = (format == 1 || format == 2) ? 2 : 1, sy = format == 1 ? 2 : 1;
  const int maxv = (1 << depth) - 1;
  const bool wide = depth > 8;
  std::vector<uint8_t> row;
  for (int t = 0; t < frames; ++t) {
    // Whole-sample pan on even frames, quarter/half-sample pan in between.
    double dx = 1.0 * t + (t % 2 ? 0.25 : 0.0), dy = 0.5 * t;
    for (int plane = 0; plane < (format == 0 ? 1 : 3); ++plane) {
      int w = plane ? width / sx : width, h = plane ? height / sy : height;
      double scale_x = plane ? sx : 1, scale_y = plane ? sy : 1;
      row.assign(static_cast<size_t>(w) * (wide ? 2 : 1), 0);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          double v = texture(x * scale_x + dx, y * scale_y + dy, plane);
          // A small object moving faster than the background.
          double ox = x * scale_x - (20 + 3 * t), oy = y * scale_y - (16 + 2 * t);
          if (ox * ox + oy * oy < 100)
            v = 0.85 - 0.002 * (ox + oy);
          int s = static_cast<int>(v * maxv) + static_cast<int>(next_rand() % 5) - 2;
          s = s < 0 ? 0 : (s > maxv ? maxv : s);
          if (wide) {
            row[2 * x] = static_cast<uint8_t>(s & 255);
            row[2 * x + 1] = static_cast<uint8_t>(s >> 8);
          } else {
            row[x] = static_cast<uint8_t>(s);
          }
        }
        std::fwrite(row.data(), 1, row.size(), f);
      }
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
