/*
 * Ends the run on an error: the text goes to stderr, the buffered pictures are flushed and the
 * process exits with the code. The other two functions build their text in the shared message_buf
 * and leave through exit_with_error.
 */
#include "control/errors.h"

#include <cstdio>
#include <cstdlib>

#include "refbuf/mbuffer.h"

namespace quelvo {

char message_buf[kMessageBufSize];
void (*error_exit_flush)() = dpb_output_all;

namespace {
int first_error_code = 0;
bool flushing = false;
} // namespace

void exit_with_error(const char *text, int code) {
  std::fprintf(stderr, "%s\n", text);
  if (flushing) {
    // An error inside the buffer flush: keep the code of the error that started it.
    std::fflush(nullptr);
    std::exit(first_error_code);
  }
  // Set before the flush, so that an error raised inside it takes the branch above instead of
  // flushing again.
  flushing = true;
  first_error_code = code;
  error_exit_flush();
  std::fflush(nullptr);
  std::exit(code);
}

void close_written_file(std::FILE *f, const char *name) {
  // Read before fclose, after which the stream may no longer be touched.
  const bool write_failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || write_failed) {
    std::snprintf(message_buf, sizeof message_buf, "Error writing file %s", name);
    exit_with_error(message_buf, 500);
  }
}

void report_alloc_failure(const char *what) {
  std::snprintf(message_buf, sizeof message_buf, "Could not allocate memory: %s", what);
  exit_with_error(message_buf, 100);
}

} // namespace quelvo
