// Whole-run benchmark: codes intra CIF (RD optimised CABAC, low-complexity CAVLC), intra 1920x1080, and
// IPPP and IBBP CIF with five references (fast full search and EPZS), and prints for each row the CPU
// time, pictures per second, peak memory and the time ratio against x264 --preset placebo --tune psnr
// --threads 1 on the same clip in the same run (for the intra rows also against x264 restricted to 8x8
// intra partitions). Without x264 the ratio columns stay empty. Then codes the CIF clip (textured, under
// global motion) as IPPP with each motion search and prints speed, bits and luma PSNR, so that the
// predictive searches can be held against the fast full search.
//
//   encode_bench [BUILD_DIR] [SOURCE_DIR] [REPEAT]
//
// With REPEAT > 1 every run (quelvo's and x264's) is made REPEAT times and the smallest CPU time kept,
// which steadies the figures on a busy machine.
//
// BUILD_DIR holds quelvo and make_clip (default: the directory of this program); SOURCE_DIR holds
// cfg/encoder.cfg (default: BUILD_DIR/..). Measure with a Release build.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    if (!std::freopen(log, "w", stdout) || !std::freopen("/dev/null", "w", stderr))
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
  // CPU time (user and system) of the run: steadier than the wall clock on a shared machine.
  auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          secs(usage.ru_utime) + secs(usage.ru_stime), usage.ru_maxrss};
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
  const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  // The fastest of `repeat` runs (peak memory of the last).
  auto best_of = [repeat](const std::vector<std::string> &args, const std::string &dir) {
    RunStats best = run(args, dir);
    for (int k = 1; k < repeat && best.status == 0; ++k) {
      RunStats r = run(args, dir);
      if (r.status != 0)
        return r;
      best.seconds = std::min(best.seconds, r.seconds);
      best.peak_kib = r.peak_kib;
    }
    return best;
  };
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
  const std::string x264 = "/usr/bin/x264";
  const bool have_x264 = access(x264.c_str(), X_OK) == 0;

  struct Row {
    const char *name;
    int width, height, frames;
    std::vector<std::string> keys;
    // x264 options beyond the placebo preset; restricted: the 8x8-intra-only comparison (intra rows).
    std::vector<std::string> x264_keys;
    bool restricted;
    int pictures = frames; // pictures the run codes (of the clip's frames)
  };
  const std::vector<std::string> intra = {"-p", "IntraPeriod=1"};
  const std::vector<std::string> inter = {"-p", "IntraPeriod=0", "-p", "NumberReferenceFrames=5", "-p",
                                          "RDOptimization=1", "-p", "SymbolMode=1"};
  // Ten anchors with two B pictures between each pair: 28 of the clip's 30 pictures.
  const std::vector<std::string> ibbp = {"-p", "NumberBFrames=2", "-p", "FrameSkip=2", "-p",
                                         "FramesToBeEncoded=10"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row rows[] = {
      {"intra CIF, RDO 1, CABAC", 352, 288, 30, with(intra, {"-p", "RDOptimization=1", "-p", "SymbolMode=1"}),
       {"--keyint", "1"}, true},
      {"intra CIF, RDO 0, CAVLC", 352, 288, 30, with(intra, {"-p", "RDOptimization=0", "-p", "SymbolMode=0"}),
       {"--keyint", "1", "--no-cabac"}, true},
      {"intra 1920x1080, RDO 1, CABAC", 1920, 1080, 5,
       with(intra, {"-p", "RDOptimization=1", "-p", "SymbolMode=1", "-p", "LevelIDC=40"}), {"--keyint", "1"},
       true},
      {"IPPP CIF, 5 refs, full search", 352, 288, 10, with(inter, {"-p", "SearchMode=0"}),
       {"--bframes", "0", "--ref", "5"}, false},
      {"IPPP CIF, 5 refs, EPZS", 352, 288, 10, with(inter, {"-p", "SearchMode=3"}),
       {"--bframes", "0", "--ref", "5"}, false},
      {"IBBP CIF, 5 refs, full search", 352, 288, 30, with(with(inter, ibbp), {"-p", "SearchMode=0"}),
       {"--bframes", "2", "--b-adapt", "0", "--ref", "5"}, false, 28},
      {"IBBP CIF, 5 refs, EPZS", 352, 288, 30, with(with(inter, ibbp), {"-p", "SearchMode=3"}),
       {"--bframes", "2", "--b-adapt", "0", "--ref", "5"}, false, 28},
  };

  std::printf("%-32s %8s %9s %12s %9s %9s %14s\n", "row", "cpu s", "pics/s", "peak memory", "x264", "x264 i8x8",
              "x264 peak");
  int failures = 0;
  for (const auto &row : rows) {
    const std::string w = std::to_string(row.width), h = std::to_string(row.height);
    const std::string frames = std::to_string(row.frames);
    const std::string clip = "clip_" + w + "x" + h + "_" + frames + ".yuv";
    if (access((dir + "/" + clip).c_str(), R_OK) != 0) {
      RunStats made = run({build + "/make_clip", dir + "/" + clip, w, h, frames}, dir);
      if (made.status != 0) {
        std::fprintf(stderr, "encode_bench: make_clip failed (%d)\n", made.status);
        return 1;
      }
    }
    std::vector<std::string> args = {build + "/quelvo", "-d", source + "/cfg/encoder.cfg", "-p",
                                     "InputFile=" + clip, "-p", "SourceWidth=" + w, "-p",
                                     "SourceHeight=" + h, "-p", "FramesToBeEncoded=" + frames};
    // The row's keys come last, so that they may code fewer anchors than the clip holds.
    args.insert(args.end(), row.keys.begin(), row.keys.end());
    RunStats r = best_of(args, dir);
    if (r.status != 0) {
      std::printf("%-32s failed with status %d\n", row.name, r.status);
      ++failures;
      continue;
    }
    // x264 at the same fixed QP on the same clip, one thread.
    long x264_peak = 0;
    auto x264_time = [&](std::vector<std::string> extra) -> double {
      if (!have_x264)
        return 0;
      std::vector<std::string> a = {x264, "--preset", "placebo", "--tune", "psnr", "--threads", "1",
                                    "--qp", "28", "--input-res", w + "x" + h, "--frames",
                                    std::to_string(row.pictures), "--quiet", "-o", "/dev/null"};
      a.insert(a.end(), extra.begin(), extra.end());
      a.push_back(clip);
      RunStats x = best_of(a, dir);
      if (x.status != 0)
        return 0;
      x264_peak = std::max(x264_peak, x.peak_kib);
      return x.seconds;
    };
    const double placebo = x264_time(row.x264_keys);
    const long placebo_peak = x264_peak;
    const double restricted =
        row.restricted ? x264_time(with(row.x264_keys, {"--partitions", "i8x8", "--8x8dct"})) : 0;
    auto ratio = [&](double t) { return t > 0 ? std::to_string(r.seconds / t).substr(0, 6) + "x" : std::string("-"); };
    std::printf("%-32s %8.2f %9.2f %8ld KiB %9s %9s %10ld KiB\n", row.name, r.seconds, row.pictures / r.seconds,
                r.peak_kib, ratio(placebo).c_str(), ratio(restricted).c_str(), placebo_peak);
  }

  // IPPP with each motion search, with the RD-optimised and the low-complexity decision (one reference).
  const std::string cif = "clip_352x288_30.yuv";
  const std::vector<std::string> common = {"-p", "InputFile=" + cif, "-p", "SourceWidth=352",
                                           "-p", "SourceHeight=288", "-p", "FramesToBeEncoded=30"};
  const struct {
    const char *name;
    const char *mode;
  } searches[] = {{"fast full search", "SearchMode=0"},
                  {"UMHEX", "SearchMode=1"},
                  {"simplified UMHEX", "SearchMode=2"},
                  {"EPZS", "SearchMode=3"}};
  for (const char *rdo : {"RDOptimization=1", "RDOptimization=0"}) {
    std::printf("\nIPPP, SearchRange 16, %-16s %9s %12s %12s %10s\n", rdo, "cpu s", "frames/s", "bits",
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
      std::printf("%-38s %9.2f %12.2f %12.0f %10.2f\n", m.name, r.seconds, 30 / r.seconds,
                  report_number(log, " Total bits"), report_number(log, " PSNR Y(dB)"));
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return failures ? 1 : 0;
}
