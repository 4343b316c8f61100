// Micro-benchmark of the row kernels: every table this CPU runs against the reference, in operations
// (rows or transforms) per second, at the row lengths of the distortion routines.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernels/kernels.h"

using namespace quelvo;

namespace {

volatile int64_t sink;

constexpr int kRows = 1024 + 16; // distinct rows cycled through, so that the data stay in cache
constexpr int kStride = 64;

template <typename F> double ops_per_second(F &&op, int64_t iterations) {
  const auto start = std::chrono::steady_clock::now();
  int64_t acc = 0;
  for (int64_t i = 0; i < iterations; ++i)
    acc += op(int(i % kRows));
  const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
  sink = acc;
  return double(iterations) / t.count();
}

} // namespace

int main(int argc, char **argv) {
  const int64_t iterations = argc > 1 ? std::atoll(argv[1]) : 20000000;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> sample(0, 1023); // 10-bit samples
  std::vector<imgpel> a(size_t(kRows) * kStride), b(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = imgpel(sample(rng));
    b[i] = imgpel(sample(rng));
  }
  std::vector<int> d(size_t(kRows) * kStride);
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = int(a[i]) - int(b[i]);
  imgpel out[kStride];
  int diff[kStride];
  const WeightParams wp{37, 27, 32, 6, -3, 1023};

  std::vector<const KernelTable *> tables{&reference_kernels()};
  if (const KernelTable *k = sse41_kernels())
    tables.push_back(k);
  if (const KernelTable *k = avx2_kernels())
    tables.push_back(k);
  std::printf("active table: %s, %lld operations per measurement\n", active_kernels->name,
              (long long)iterations);
  std::printf("%-14s %4s", "kernel", "n");
  for (const KernelTable *k : tables)
    std::printf(" %16s", k->name);
  std::printf("  (million operations per second; speed-up over reference)\n");

  int64_t divisor = 1; // operations per measurement: iterations / divisor
  auto report = [&](const char *name, int n, auto make_op) {
    std::printf("%-14s %4d", name, n);
    double base = 0;
    for (const KernelTable *k : tables) {
      const double r = ops_per_second(make_op(*k), iterations / divisor);
      if (k == tables[0])
        base = r;
      std::printf(" %9.1f x%5.2f", r / 1e6, r / base);
    }
    std::printf("\n");
  };

  for (int n : {4, 8, 16}) {
    report("sad_row", n, [&](const KernelTable &k) {
      return [&, n](int r) { return k.sad_row(&a[size_t(r) * kStride], &b[size_t(r) * kStride], n); };
    });
    report("sse_row", n, [&](const KernelTable &k) {
      return [&, n](int r) { return k.sse_row(&a[size_t(r) * kStride], &b[size_t(r) * kStride], n); };
    });
    report("diff_row", n, [&](const KernelTable &k) {
      return [&, n](int r) {
        k.diff_row(&a[size_t(r) * kStride], &b[size_t(r) * kStride], n, diff);
        return int64_t(diff[0]);
      };
    });
    report("avg_row", n, [&](const KernelTable &k) {
      return [&, n](int r) {
        k.avg_row(&a[size_t(r) * kStride], &b[size_t(r) * kStride], n, out);
        return int64_t(out[0]);
      };
    });
    report("weight_row", n, [&](const KernelTable &k) {
      return [&, n](int r) {
        k.weight_row(&a[size_t(r) * kStride], n, wp, out);
        return int64_t(out[0]);
      };
    });
    report("weight_bi_row", n, [&](const KernelTable &k) {
      return [&, n](int r) {
        k.weight_bi_row(&a[size_t(r) * kStride], &b[size_t(r) * kStride], n, wp, out);
        return int64_t(out[0]);
      };
    });
  }
  for (int w : {4, 8, 16}) {
    report("sad_block 16h", w, [&](const KernelTable &k) {
      return [&, w](int r) {
        return k.sad_block(&a[size_t(r % 64) * kStride], &b[size_t(r % 1024) * kStride], kStride, w, 16,
                           INT64_MAX);
      };
    });
    report("sse_block 16h", w, [&](const KernelTable &k) {
      return [&, w](int r) {
        return k.sse_block(&a[size_t(r % 64) * kStride], &b[size_t(r % 1024) * kStride], kStride, w, 16,
                           INT64_MAX);
      };
    });
  }
  // The fast full search's 4x4 block sums of 16x16 candidates: one, and a window row of 33 (range 16).
  static int32_t sums[16 * 33];
  for (int count : {1, 33}) {
    report("sad_4x4_blocks", count, [&](const KernelTable &k) {
      return [&, count](int r) {
        k.sad_4x4_blocks_row(&a[size_t(r % 64) * kStride], &b[size_t(r % 1024) * kStride], kStride, count, sums);
        return int64_t(sums[0]);
      };
    });
    report("sse_4x4_blocks", count, [&](const KernelTable &k) {
      return [&, count](int r) {
        k.sse_4x4_blocks_row(&a[size_t(r % 64) * kStride], &b[size_t(r % 1024) * kStride], kStride, count, sums);
        return int64_t(sums[0]);
      };
    });
  }
  report("diff_block", 4, [&](const KernelTable &k) {
    return [&](int r) {
      k.diff_block(&a[size_t(r % 64) * kStride], 4, &b[size_t(r % 1024) * kStride], kStride, 4, diff);
      return int64_t(diff[0]);
    };
  });
  report("diff_block", 8, [&](const KernelTable &k) {
    return [&](int r) {
      k.diff_block(&a[size_t(r % 64) * kStride], 8, &b[size_t(r % 1024) * kStride], kStride, 8, diff);
      return int64_t(diff[0]);
    };
  });
  report("hadamard4x4", 16, [&](const KernelTable &k) {
    return [&](int r) { return int64_t(k.hadamard4x4(&d[size_t(r) * kStride])); };
  });
  report("hadamard8x8", 64, [&](const KernelTable &k) {
    return [&](int r) { return int64_t(k.hadamard8x8(&d[size_t(r) * kStride])); };
  });
  // The sub-sample planes of a CIF reference picture: rows of its padded width (392), the six-tap middle
  // of a row (387) and a 4:2:0 chroma row (195), at a 32nd of the operations.
  divisor = 32;
  static int sums_out[2048];
  static imgpel plane_out[2048];
  report("sixtap_h_row", 387, [&](const KernelTable &k) {
    return [&](int r) {
      k.sixtap_h_row(&a[size_t(r % 64) * kStride + 2], 387, 1023, sums_out, plane_out);
      return int64_t(plane_out[0]);
    };
  });
  report("sixtap_v_row", 392, [&](const KernelTable &k) {
    return [&](int r) {
      const imgpel *rows[6];
      for (int j = 0; j < 6; ++j)
        rows[j] = &a[size_t((r + j) % 64) * kStride];
      k.sixtap_v_row(rows, 392, 1023, plane_out);
      return int64_t(plane_out[0]);
    };
  });
  report("sixtap_v_sum", 392, [&](const KernelTable &k) {
    return [&](int r) {
      const int *rows[6];
      for (int j = 0; j < 6; ++j)
        rows[j] = &d[size_t((r + j) % 64) * kStride];
      k.sixtap_v_sum_row(rows, 392, 1023, plane_out);
      return int64_t(plane_out[0]);
    };
  });
  const int weights[4] = {15, 9, 25, 15};
  report("bilinear_row", 195, [&](const KernelTable &k) {
    return [&](int r) {
      k.bilinear_row(&a[size_t(r % 64) * kStride], &b[size_t(r % 64) * kStride], 195, weights, plane_out);
      return int64_t(plane_out[0]);
    };
  });
  return 0;
}
