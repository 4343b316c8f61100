// Helpers for end-to-end runs of the real binary in a scratch directory.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int status = -1; // exit status as the shell sees it (code & 255)
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs a shell command line in dir, capturing stdout and stderr.
inline RunResult run_in(const std::string &dir, const std::string &cmdline) {
  RunResult r;
  std::string out = dir + "/.stdout", err = dir + "/.stderr";
  std::string full = "cd " + shell_quote(dir) + " && " + cmdline + " >" + shell_quote(out) + " 2>" +
                     shell_quote(err) + " </dev/null";
  int st = std::system(full.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// A fresh scratch directory for one test.
class Scratch {
public:
  explicit Scratch(const std::string &name) {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/quelvo-e2e-" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char *d = ::mkdtemp(buf.data());
    dir_ = d ? d : "";
  }
  ~Scratch() {
    if (!dir_.empty() && !std::getenv("QUELVO_KEEP_SCRATCH"))
      std::system(("rm -rf " + shell_quote(dir_)).c_str());
  }
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void write(const std::string &name, const std::string &data) const { write_file(path(name), data); }
  std::string read(const std::string &name) const { return read_file(path(name)); }
  bool exists(const std::string &name) const { return file_exists(path(name)); }

  // Runs the encoder with the given arguments.
  RunResult encoder(const std::vector<std::string> &args) const {
    std::string cmd = shell_quote(QUELVO_BIN);
    for (const auto &a : args)
      cmd += " " + shell_quote(a);
    return run_in(dir_, cmd);
  }
  // Writes a clip with the project's generator.
  bool clip(const std::string &name, int w, int h, int frames, int yuv_format = 1, int depth = 8,
            int seed = 1) const {
    std::string cmd = shell_quote(QUELVO_CLIP_BIN) + " " + shell_quote(name) + " " + std::to_string(w) + " " +
                      std::to_string(h) + " " + std::to_string(frames) + " " + std::to_string(yuv_format) +
                      " " + std::to_string(depth) + " " + std::to_string(seed);
    return run_in(dir_, cmd).status == 0;
  }

private:
  std::string dir_;
};

// True when ffmpeg can be run (E2E_REQUIRE_FFMPEG of decoder.h fails or skips the rows otherwise).
inline bool have_ffmpeg() {
  static int have = -1;
  if (have < 0)
    have = std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
  return have == 1;
}

} // namespace e2e
