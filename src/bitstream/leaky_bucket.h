// Leaky-bucket parameters: smallest buffer size and initial fullness per channel rate.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quelvo {

// Computes the buckets from frame_bits_array and writes LeakyBucketParamFile.
void init_buffer();
// Buckets for count pictures of the given bits at the rates Rmin (sorted ascending by the caller).
void compute_leaky_buckets(const int *bits, long count, unsigned long n, const uint32_t *rmin,
                           double frame_rate, int frame_skip, uint32_t *bmin, uint32_t *fmin);
int read_bucket_rates(unsigned long n, uint32_t *rates);
void sort_rates_ascending(unsigned long n, uint32_t *rates);
void write_bucket_params(unsigned long n, const uint32_t *rmin, const uint32_t *bmin, const uint32_t *fmin);
void put_be32(uint32_t value, FILE *f);

} // namespace quelvo
