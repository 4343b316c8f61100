// Whole-run benchmark: codes a CIF clip of 30 frames with the shipped configuration, RD optimised and
// low-complexity intra variants and an IPPP run with five references, and prints frames per second and
// peak memory of each run.
//
//   encode_bench [BUILD_DIR] [SOURCE_DIR]
//
// BUILD_DIR holds quelvo and make_clip (default: the directory of this program); SOURCE_DIR holds
// cfg/encoder.cfg (default: BUILD_DIR/..). Measure with a Release build.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct RunStats {
  int status;
  double seconds;
  long peak_kib;
};

RunStats run(const std::vector<std::string> &args, const std::string &dir) {
  timeval t0{}, t1{};
  gettimeofday(&t0, nullptr);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    if (!std::freopen("/dev/null", "w", stdout))
      _exit(127);
    std::vector<char *> argv;
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  gettimeofday(&t1, nullptr);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          double(t1.tv_sec - t0.tv_sec) + double(t1.tv_usec - t0.tv_usec) / 1e6, usage.ru_maxrss};
}

} // namespace

int main(int argc, char **argv) {
  std::string self = argv[0];
  std::string build = argc > 1 ? argv[1] : self.substr(0, self.find_last_of('/') + 1);
  if (build.empty())
    build = ".";
  std::string source = argc > 2 ? argv[2] : build + "/..";
  // The runs execute inside a scratch directory: make both paths absolute.
  char resolved[4096];
  if (realpath(build.c_str(), resolved))
    build = resolved;
  if (realpath(source.c_str(), resolved))
    source = resolved;
  char tmpl[] = "/tmp/quelvo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const int frames = 30;
  RunStats clip = run({build + "/make_clip", dir + "/cif.yuv", "352", "288", std::to_string(frames)}, dir);
  if (clip.status != 0) {
    std::fprintf(stderr, "encode_bench: make_clip failed (%d)\n", clip.status);
    return 1;
  }
  const std::vector<std::string> common = {
      "-p", "InputFile=cif.yuv", "-p", "SourceWidth=352",
      "-p", "SourceHeight=288",  "-p", "FramesToBeEncoded=" + std::to_string(frames)};
  struct Variant {
    const char *name;
    std::vector<std::string> keys;
  } variants[] = {
      {"shipped cfg/encoder.cfg", {}},
      {"RDOptimization 1, CABAC", {"-p", "RDOptimization=1", "-p", "SymbolMode=1"}},
      {"RDOptimization 0, CAVLC", {"-p", "RDOptimization=0", "-p", "SymbolMode=0"}},
      {"IPPP, 5 refs, RDO 1, CABAC",
       {"-p", "IntraPeriod=0", "-p", "NumberReferenceFrames=5", "-p", "RDOptimization=1", "-p", "SymbolMode=1",
        "-p", "ProfileIDC=100", "-p", "Transform8x8Mode=2"}},
  };
  std::printf("%-28s %10s %12s %14s\n", "configuration", "seconds", "frames/s", "peak memory");
  int failures = 0;
  for (const auto &v : variants) {
    std::vector<std::string> args = {build + "/quelvo", "-d", source + "/cfg/encoder.cfg"};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), v.keys.begin(), v.keys.end());
    RunStats r = run(args, dir);
    if (r.status != 0) {
      std::printf("%-28s failed with status %d\n", v.name, r.status);
      ++failures;
      continue;
    }
    std::printf("%-28s %10.2f %12.2f %11ld KiB\n", v.name, r.seconds, frames / r.seconds, r.peak_kib);
  }
  std::system(("rm -rf " + dir).c_str());
  return failures ? 1 : 0;
}
