// The common error exit and the allocation-failure report.
#pragma once

#include <cstdio>

namespace quelvo {

constexpr int kMessageBufSize = 300;
extern char message_buf[kMessageBufSize];

// Writes the text to stderr, outputs the pictures left in the decoded picture buffer and ends the
// process with code (the shell sees code & 255). An error raised while that output runs prints its
// own text and ends the process with the first error's code.
[[noreturn]] void exit_with_error(const char *text, int code);

// The buffer output that the error exit runs (dpb_output_all); tests may point it elsewhere.
extern void (*error_exit_flush)();

// Closes a file the run has written; when a write or the close failed, ends the run through the error
// exit with "Error writing file %s" naming it, code 500.
void close_written_file(std::FILE *f, const char *name);

// "Could not allocate memory: %s", code 100.
[[noreturn]] void report_alloc_failure(const char *what);

} // namespace quelvo
