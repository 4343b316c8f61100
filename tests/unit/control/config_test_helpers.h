// Shared helpers of the configuration tests: a scratch working directory and Configure calls.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "configfile.h"
#include "control/config_checks.h"
#include "control/configure.h"

namespace quelvo::testing_config {

// Exit status as the operating system reports it.
inline int status_of(int code) { return code & 255; }

// Escapes a literal text for the death-test regular expression.
inline std::string re_escape(const std::string &s) {
  std::string r;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      r += '\\';
    r += c;
  }
  return r;
}

// A temporary working directory for one test; the previous one is restored afterwards, and the
// files that Configure leaves open are closed.
class ConfigScratch : public ::testing::Test {
protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/quelvo-config-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    close_files();
    const int back = old_cwd_.empty() ? 0 : chdir(old_cwd_.c_str());
    EXPECT_EQ(back, 0);
    const int removed = dir_.empty() ? 0 : std::system(("rm -rf '" + dir_ + "'").c_str());
    EXPECT_EQ(removed, 0);
  }
  static void close_files() {
    if (p_in >= 0)
      close(p_in);
    if (recon_fd >= 0)
      close(recon_fd);
    p_in = recon_fd = -1;
  }

  static void write(const std::string &name, const std::string &data) {
    std::ofstream out(name, std::ios::binary);
    out << data;
  }
  // A source of frames pictures of w x h samples in 4:2:0 (or another format) at one byte per sample.
  static void write_source(const std::string &name, int w, int h, int frames, int yuv_format = 1,
                           int bytes_per_sample = 1, int header = 0) {
    static const int cw[4] = {0, 8, 8, 16}, ch[4] = {0, 8, 16, 16};
    size_t per_picture = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw[yuv_format] * w / 16) *
                                                          static_cast<size_t>(ch[yuv_format] * h / 16);
    write(name, std::string(header + per_picture * bytes_per_sample * frames, '\x40'));
  }

  // Runs Configure with the given arguments (the program name is added).
  static void configure(const std::vector<std::string> &args) {
    std::vector<std::string> storage;
    storage.push_back("quelvo");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    Configure(static_cast<int>(storage.size()), argv.data());
  }
  // Configure with the standard output swallowed (for death tests, which check the error stream).
  static void configure_muted(const std::vector<std::string> &args) {
    ::testing::internal::CaptureStdout();
    configure(args);
  }
  // The death-test pattern for a message that ends the error stream, on a line of its own.
  static std::string last_line_re(const std::string &message) {
    return (message.empty() || message[0] != '\n' ? "(^|\n)" : "") + re_escape(message) + "\n$";
  }
  // Configure with encoder.cfg and one -p string per assignment, console output captured.
  static void configure_quiet(const std::vector<std::string> &assignments) {
    std::vector<std::string> args;
    for (const auto &a : assignments) {
      args.push_back("-p");
      args.push_back(a);
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    configure(args);
    last_stdout_ = ::testing::internal::GetCapturedStdout();
    last_stderr_ = ::testing::internal::GetCapturedStderr();
  }

  static inline std::string last_stdout_, last_stderr_;

private:
  std::string old_cwd_, dir_;
};

} // namespace quelvo::testing_config
