#include "control/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quelvo {
namespace {

int flush_calls = 0;

// A buffer output that fails with an error of its own.
void failing_flush() {
  ++flush_calls;
  exit_with_error("output failed during flush", 150);
}

void counting_flush() {
  ++flush_calls;
  std::fprintf(stderr, "flush %d\n", flush_calls);
}

TEST(ErrorExitDeathTest, FlushesTheBufferOnceAndEndsWithTheCode) {
  EXPECT_EXIT(
      {
        error_exit_flush = counting_flush;
        exit_with_error("first failure", 500);
      },
      testing::ExitedWithCode(500 & 255), "first failure\nflush 1\n");
}

TEST(ErrorExitDeathTest, ErrorDuringFlushKeepsTheFirstCodeWithoutRecursion) {
  // The nested error prints its text; the buffer output does not run again and the first code wins.
  EXPECT_EXIT(
      {
        error_exit_flush = failing_flush;
        exit_with_error("first failure", 300);
      },
      testing::ExitedWithCode(300 & 255), "^first failure\noutput failed during flush\n$");
}

TEST(ErrorExitDeathTest, FileWhoseWritesFailEndsTheRunNamingIt) {
  // The write itself succeeds into the stream's buffer; the failure shows at the close.
  EXPECT_EXIT(
      {
        error_exit_flush = counting_flush;
        std::FILE *f = std::fopen("/dev/full", "w");
        if (f == nullptr)
          std::exit(2);
        std::fprintf(f, "row\n");
        close_written_file(f, "/dev/full");
        std::exit(0);
      },
      testing::ExitedWithCode(500 & 255), "^Error writing file /dev/full\nflush 1\n$");
}

TEST(ErrorExitDeathTest, WrittenFileClosesQuietly) {
  std::FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "row\n");
  close_written_file(f, "tmp"); // returns
}

TEST(ErrorExitDeathTest, AllocationFailureReportsCode100) {
  EXPECT_EXIT(report_alloc_failure("init_img: img->quad"), testing::ExitedWithCode(100),
              "Could not allocate memory: init_img: img->quad\n");
}

} // namespace
} // namespace quelvo
