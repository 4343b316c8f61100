// Leaky-bucket parameter file of the coded pictures.
#include "bitstream/leaky_bucket.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "configfile.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

// Writes the most significant byte first whatever the host's byte order: 0x01020304 goes out as 01
// 02 03 04.
void put_be32(uint32_t value, FILE *f) {
  for (int i = 3; i >= 0; --i)
    putc(static_cast<int>((value >> (8 * i)) & 0xFF), f);
}

// Returns 1 when all n rates were read and 0 otherwise. On a bad entry the earlier ones are
// already stored, so after 0 the caller has to fill the whole array itself.
int read_bucket_rates(unsigned long n, uint32_t *rates) {
  FILE *f = fopen(input->LeakyBucketRateFile, "r");
  if (f == nullptr) {
    printf(" LeakyBucketRate File does not exist. Using rate calculated from avg. rate \n");
    return 0;
  }
  for (unsigned long i = 0; i < n; ++i) {
    unsigned long v;
    // The value is range checked before the cast, as unsigned long can be wider than the 32-bit
    // field.
    if (fscanf(f, "%lu", &v) != 1 || v > UINT32_MAX) {
      printf(" Leaky BucketRateFile does not have valid entries.\n Using rate calculated from avg. rate \n");
      fclose(f);
      return 0;
    }
    rates[i] = static_cast<uint32_t>(v);
  }
  fclose(f);
  return 1;
}

void sort_rates_ascending(unsigned long n, uint32_t *rates) { std::sort(rates, rates + n); }

// Writes the bucket count followed by one rate, buffer size and fullness triple per bucket, 4 + 12
// x n bytes in all. An empty file name is handled like a failed open and ends the run.
void write_bucket_params(unsigned long n, const uint32_t *rmin, const uint32_t *bmin, const uint32_t *fmin) {
  FILE *f = input->LeakyBucketParamFile[0] != '\0' ? fopen(input->LeakyBucketParamFile, "wb") : nullptr;
  if (f == nullptr) {
    snprintf(message_buf, kMessageBufSize, "Error open file lk %s  \n", input->LeakyBucketParamFile);
    exit_with_error(message_buf, 1);
  }
  put_be32(static_cast<uint32_t>(n), f);
  if (input->Verbose != 0)
    printf(" Number Leaky Buckets: %ld \n     Rmin     Bmin     Fmin \n", static_cast<long>(n));
  for (unsigned long i = 0; i < n; ++i) {
    put_be32(rmin[i], f);
    put_be32(bmin[i], f);
    put_be32(fmin[i], f);
    if (input->Verbose != 0)
      printf(" %8ld %8ld %8ld \n", static_cast<long>(rmin[i]), static_cast<long>(bmin[i]),
             static_cast<long>(fmin[i]));
  }
  close_written_file(f, input->LeakyBucketParamFile);
}

// For each rate, finds the smallest buffer and initial fullness that carry the pictures. With
// pictures of 100 and 300 bits and 200 bits arriving per picture, the first pass gives a buffer of
// 300 and the second a fullness of 200.
void compute_leaky_buckets(const int *bits, long count, unsigned long n, const uint32_t *rmin,
                           double frame_rate, int frame_skip, uint32_t *bmin, uint32_t *fmin) {
  if (count <= 0) {
    // No picture: nothing needs buffering.
    for (unsigned long i = 0; i < n; ++i)
      bmin[i] = fmin[i] = 0;
    return;
  }
  int64_t total = 0;
  for (long k = 0; k < count; ++k)
    total += bits[k];
  uint32_t avg_rate = static_cast<uint32_t>(static_cast<double>(total) / static_cast<double>(count));
  // The first pass starts from a full buffer of 20 average pictures, a reference level against
  // which the deepest drop is measured.
  int64_t max_buffer = static_cast<int64_t>(avg_rate) * 20;
  // One extra entry, since each step writes the level of the following picture.
  std::vector<int64_t> level(static_cast<size_t>(count) + 1);
  long lowest = 0; // picture of the lowest level; kept from the previous bucket
  for (unsigned long i = 0; i < n; ++i) {
    // Bits arriving per coded picture: 300000 bit/s at 30 Hz with one skipped frame gives 2 x
    // 300000 / 30 = 20000.
    int64_t rate =
        frame_rate > 0 ? static_cast<int64_t>(static_cast<double>(frame_skip + 1) * rmin[i] / frame_rate) : 0;
    level[0] = max_buffer;
    int64_t min_b = max_buffer;
    for (long k = 0; k < count; ++k) {
      level[k] -= bits[k];
      if (level[k] < min_b) {
        min_b = level[k];
        lowest = k;
      }
      // The cap keeps the buffer from gaining more than it can hold.
      level[k + 1] = std::min(level[k] + rate, max_buffer);
    }
    // The deepest drop below full is the needed size. It may exceed max_buffer, as the level is
    // allowed to go negative.
    int64_t b = max_buffer - min_b;
    bmin[i] = static_cast<uint32_t>(std::clamp<int64_t>(b, 0, UINT32_MAX));
    int64_t fullness = bits[0];
    level[0] = fullness;
    // The second pass starts with just the first picture's bits and adds every shortfall to the
    // initial fullness. It ends at the lowest picture, or once the level passes the buffer size.
    for (long k = 0; k <= lowest; ++k) {
      level[k] -= bits[k];
      if (level[k] < 0) {
        fullness += -level[k];
        level[k] = 0;
      }
      level[k + 1] = level[k] + rate;
      if (level[k + 1] > b)
        break;
    }
    fmin[i] = static_cast<uint32_t>(std::clamp<int64_t>(fullness, 0, UINT32_MAX));
  }
}

// Prints the summary, picks the rates, computes the buckets and writes them.
void init_buffer() {
  if (input->Verbose == 1)
    printf("-------------------------------------------------------------------------------\n");
  else if (input->Verbose == 2)
    printf(
        "------------------------------------------------------------------------------------------------\n");
  else
    printf("-------------------------------------------------------------------------------\n"
           "\nEncoding. Please Wait.\n\n");
  printf(" Total Frames:  %ld (%d) \n", frame_bits_count, input->FramesToBeEncoded);

  unsigned long n =
      input->NumberofLeakyBuckets > 0 ? static_cast<unsigned long>(input->NumberofLeakyBuckets) : 0;
  std::vector<uint32_t> rmin(n), bmin(n), fmin(n);
  // Without a recorded picture the count is 0, which keeps the bits array from being read and
  // yields zero sizes.
  long count = frame_bits_count > 0 && frame_bits_array != nullptr ? frame_bits_count : 0;

  int64_t total = 0;
  for (long k = 0; k < count; ++k)
    total += frame_bits_array[k];
  uint32_t avg_rate =
      count > 0 ? static_cast<uint32_t>(static_cast<double>(total) / static_cast<double>(count)) : 0;
  double frame_rate = img->frame_rate_hz;
  int skip = input->FrameSkip;

  if (!read_bucket_rates(n, rmin.data())) {
    // Rates above the 32 bits of the file field are held at its largest value.
    auto clamp_u32 = [](double v) {
      return v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v > 0 ? v : 0);
    };
    uint64_t step = static_cast<uint64_t>(skip + 1);
    // Fallback rates start at the average and grow by a quarter of it. With 40000 bits per
    // picture, 30 Hz and one skipped frame they run 600000, 750000, 900000.
    if (n > 0)
      rmin[0] = clamp_u32(static_cast<double>(static_cast<uint64_t>(avg_rate * frame_rate) / step));
    for (unsigned long i = 1; i < n; ++i)
      rmin[i] = clamp_u32(rmin[i - 1] + (avg_rate / 4) * frame_rate / static_cast<double>(step));
  }
  sort_rates_ascending(n, rmin.data());
  compute_leaky_buckets(frame_bits_array, count, n, rmin.data(), frame_rate, skip, bmin.data(), fmin.data());
  write_bucket_params(n, rmin.data(), bmin.data(), fmin.data());
}

} // namespace quelvo
