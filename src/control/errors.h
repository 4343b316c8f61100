// The common error exit and the allocation-failure report.
#pragma once

namespace quelvo {

constexpr int kMessageBufSize = 300;
extern char message_buf[kMessageBufSize];

// Writes the text to stderr, outputs the pictures left in the decoded picture buffer and ends the
// process with code (the shell sees code & 255). An error raised while that output runs prints its
// own text and ends the process with the first error's code.
[[noreturn]] void exit_with_error(const char *text, int code);

// "Could not allocate memory: %s", code 100.
[[noreturn]] void report_alloc_failure(const char *what);

} // namespace quelvo
