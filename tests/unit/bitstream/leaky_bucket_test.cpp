// Leaky-bucket parameter file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bitstream/leaky_bucket.h"
#include "configfile.h"
#include "control/encoder.h"
#include "global.h"
#include "test_support.h"

namespace quelvo {
namespace {

// Checks the parameter file that init_buffer() writes from a list of picture sizes in bits. The
// fixture resets the shared global state and points the file names into a scratch directory; run()
// then publishes the sizes, calls init_buffer() and decodes the file into Bucket values for
// comparison. The tests that expect the process to exit call init_buffer() directly, since run()
// would go on to read the file.
struct Bucket {
  uint32_t r, b, f;
  bool operator==(const Bucket &o) const { return r == o.r && b == o.b && f == o.f; }
};

class LeakyBucketTest : public ::testing::Test {
protected:
  std::string dir;
  // Backs frame_bits_array, which is a bare pointer into this vector, so it must outlive the
  // init_buffer() call; TearDown() clears the pointer before the vector goes away.
  std::vector<int> bits;
  void SetUp() override {
    test::reset_bitstream_state();
    dir = test::scratch_dir("leaky");
    snprintf(input->LeakyBucketParamFile, kConfigStringSize, "%s/leaky.bin", dir.c_str());
    snprintf(input->LeakyBucketRateFile, kConfigStringSize, "%s/none.txt", dir.c_str());
    input->NumberofLeakyBuckets = 2;
    input->Verbose = 1;
    img->frame_rate_hz = 30;
  }
  void TearDown() override {
    frame_bits_array = nullptr;
    frame_bits_count = 0;
  }
  std::vector<Bucket> run(std::vector<int> pictures) {
    bits = std::move(pictures);
    frame_bits_array = bits.empty() ? nullptr : bits.data();
    frame_bits_count = static_cast<long>(bits.size());
    init_buffer();
    std::vector<uint8_t> d = test::read_bytes(input->LeakyBucketParamFile);
    auto be = [&](size_t at) {
      return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
    };
    // Layout: a 4-byte big-endian bucket count, then three 4-byte fields per bucket, so two
    // buckets take 4 + 12 * 2 = 28 bytes.
    EXPECT_EQ(d.size(), 4 + 12 * static_cast<size_t>(input->NumberofLeakyBuckets));
    EXPECT_EQ(be(0), static_cast<uint32_t>(input->NumberofLeakyBuckets));
    std::vector<Bucket> out;
    for (size_t i = 0; 4 + 12 * i + 12 <= d.size(); ++i)
      out.push_back({be(4 + 12 * i), be(8 + 12 * i), be(12 + 12 * i)});
    return out;
  }
  void rate_file(const std::string &text) {
    snprintf(input->LeakyBucketRateFile, kConfigStringSize, "%s/rates.txt", dir.c_str());
    std::ofstream(input->LeakyBucketRateFile) << text;
  }
};

TEST_F(LeakyBucketTest, DerivedRates) {
  std::vector<Bucket> b = run({1000, 3000, 1000});
  ASSERT_EQ(b.size(), 2u);
  // 5000 bits over 3 pictures truncate to 1666 per picture, and 1666 * 30 Hz = 49980. The last
  // field matches 1000 + 3000 - 1666 = 2334. The second bucket has 2082 bits per picture, a
  // quarter more: 2082 * 30 = 62460 and 4000 - 2082 = 1918.
  EXPECT_EQ(b[0], (Bucket{49980, 3000, 2334}));
  EXPECT_EQ(b[1], (Bucket{62460, 3000, 1918}));
}

TEST_F(LeakyBucketTest, RateFileInAnyOrder) {
  rate_file("62460\n49980\n");
  std::vector<Bucket> descending = run({1000, 3000, 1000});
  // Only two buckets are configured, so the third rate, 777, must have no effect.
  rate_file("49980 62460 777");
  EXPECT_EQ(run({1000, 3000, 1000}), descending);
  EXPECT_EQ(descending[0], (Bucket{49980, 3000, 2334}));
}

TEST_F(LeakyBucketTest, ShortRateFileFallsBackToDerivedRates) {
  // One rate for two buckets: the whole file is dropped, so 12345 must not turn up as the first
  // rate.
  rate_file("12345\n");
  testing::internal::CaptureStdout();
  std::vector<Bucket> b = run({1000, 3000, 1000});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Leaky BucketRateFile does not have valid entries."), std::string::npos);
  EXPECT_EQ(b[0].r, 49980u);
}

TEST_F(LeakyBucketTest, LargeTotalsDoNotOverflow) {
  // Twenty pictures of 120 million bits: the total and the largest buffer (20 x average) pass 2^31.
  std::vector<Bucket> b = run(std::vector<int>(20, 120000000));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (Bucket{3600000000u, 120000000u, 120000000u}));
  EXPECT_EQ(b[1], (Bucket{UINT32_MAX, 120000000u, 120000000u})); // 4.5e9 held at the field's limit
}

TEST_F(LeakyBucketTest, NoPictureWritesZeroBuckets) {
  std::vector<Bucket> b = run({});
  ASSERT_EQ(b.size(), 2u);
  for (const Bucket &x : b) {
    EXPECT_EQ(x.b, 0u);
    EXPECT_EQ(x.f, 0u);
  }
}

TEST_F(LeakyBucketTest, UnwritableParameterFileEndsTheRun) {
  input->LeakyBucketParamFile[0] = '\0';
  bits = {1000};
  frame_bits_array = bits.data();
  frame_bits_count = 1;
  EXPECT_EXIT(init_buffer(), testing::ExitedWithCode(1), "Error open file lk");
}

TEST_F(LeakyBucketTest, ParameterFileThatCannotBeWrittenEndsTheRunWith500) {
  // Opens, but every byte is refused: nothing may be reported as written.
  snprintf(input->LeakyBucketParamFile, kConfigStringSize, "/dev/full");
  bits = {1000, 3000};
  frame_bits_array = bits.data();
  frame_bits_count = 2;
  // An exit status keeps only its low 8 bits, so exit code 500 is seen as 244.
  EXPECT_EXIT(init_buffer(), testing::ExitedWithCode(500 & 255), "Error writing file /dev/full\n");
}

} // namespace
} // namespace quelvo
