// Whole-run benchmark: codes a CIF clip of 30 frames with the shipped configuration, RD optimised and
// low-complexity intra variants, an IPPP run with five references and an IBBP run, and prints frames per
// second and peak memory of each run; then codes the clip (textured, under global motion) as IPPP with
// each motion search and prints speed, bits and luma PSNR, so that the predictive searches can be held
// against the fast full search.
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
#include <cstring>
#include <string>
#include <vector>

namespace {

struct RunStats {
  int status;
  double seconds;
  long peak_kib;
};

RunStats run(const std::vector<std::string> &args, const std::string &dir, const char *log = "/dev/null") {
  timeval t0{}, t1{};
  gettimeofday(&t0, nullptr);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    if (!std::freopen(log, "w", stdout))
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

// The number after the label in a final-report line of the log (0 when missing).
double report_number(const std::string &path, const char *label) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr)
    return 0;
  char line[512];
  double v = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, label, std::strlen(label)) == 0) {
      const char *colon = std::strchr(line, ':');
      v = colon != nullptr ? std::atof(colon + 1) : 0;
    }
  std::fclose(f);
  return v;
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
    int pictures = frames; // pictures the run codes
  } variants[] = {
      {"shipped cfg/encoder.cfg", {}},
      {"RDOptimization 1, CABAC", {"-p", "RDOptimization=1", "-p", "SymbolMode=1"}},
      {"RDOptimization 0, CAVLC", {"-p", "RDOptimization=0", "-p", "SymbolMode=0"}},
      {"IPPP, 5 refs, RDO 1, CABAC",
       {"-p", "IntraPeriod=0", "-p", "NumberReferenceFrames=5", "-p", "RDOptimization=1", "-p",
        "SymbolMode=1", "-p", "ProfileIDC=100", "-p", "Transform8x8Mode=2"}},
      // Ten anchors with two B pictures between each pair: 28 of the clip's pictures.
      {"IBBP, RDO 1, CABAC",
       {"-p", "IntraPeriod=0", "-p", "NumberBFrames=2", "-p", "FrameSkip=2", "-p", "FramesToBeEncoded=10",
        "-p", "NumberReferenceFrames=2", "-p", "RDOptimization=1", "-p", "SymbolMode=1", "-p",
        "ProfileIDC=100", "-p", "Transform8x8Mode=2"},
       28},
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
    std::printf("%-28s %10.2f %12.2f %11ld KiB\n", v.name, r.seconds, v.pictures / r.seconds, r.peak_kib);
  }

  // IPPP with each motion search, with the RD-optimised and the low-complexity decision (one reference).
  const struct {
    const char *name;
    const char *mode;
  } searches[] = {{"fast full search", "SearchMode=0"},
                  {"UMHEX", "SearchMode=1"},
                  {"simplified UMHEX", "SearchMode=2"},
                  {"EPZS", "SearchMode=3"}};
  for (const char *rdo : {"RDOptimization=1", "RDOptimization=0"}) {
    std::printf("\nIPPP, SearchRange 16, %-16s %9s %12s %12s %10s\n", rdo, "seconds", "frames/s", "bits",
                "PSNR Y");
    for (const auto &m : searches) {
      std::vector<std::string> args = {build + "/quelvo", "-d", source + "/cfg/encoder.cfg"};
      args.insert(args.end(), common.begin(), common.end());
      const std::vector<std::string> keys = {"-p", "IntraPeriod=0", "-p", "SearchRange=16",
                                             "-p", m.mode,          "-p", rdo};
      args.insert(args.end(), keys.begin(), keys.end());
      const std::string log = dir + "/search.log";
      RunStats r = run(args, dir, log.c_str());
      if (r.status != 0) {
        std::printf("%-38s failed with status %d\n", m.name, r.status);
        ++failures;
        continue;
      }
      std::printf("%-38s %9.2f %12.2f %12.0f %10.2f\n", m.name, r.seconds, frames / r.seconds,
                  report_number(log, " Total bits"), report_number(log, " PSNR Y(dB)"));
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return failures ? 1 : 0;
}
