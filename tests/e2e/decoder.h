// The independent decoders of the end-to-end rows: ffmpeg (and, for the streams it can read, openh264)
// decodes a stream, the frames are compared byte for byte with the encoder's reconstruction file, and a
// mismatch names the first differing frame, plane and macroblock with ffmpeg's QP and type for it.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"
#include "stream_headers.h"

namespace e2e {

struct VideoFormat {
  int width = 176;
  int height = 144;
  int yuv_format = 1; // 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bit_depth = 8;  // luma and chroma alike

  int chroma_width() const { return yuv_format == 0 ? 0 : (yuv_format == 3 ? width : width / 2); }
  int chroma_height() const { return yuv_format == 0 ? 0 : (yuv_format == 1 ? height / 2 : height); }
  int bytes_per_sample() const { return bit_depth > 8 ? 2 : 1; }
  size_t frame_bytes() const {
    return static_cast<size_t>(width * height + 2 * chroma_width() * chroma_height()) * bytes_per_sample();
  }
  std::string pix_fmt() const {
    static const char *base[4] = {"gray", "yuv420p", "yuv422p", "yuv444p"};
    std::string f = base[yuv_format];
    if (bit_depth > 8)
      f += std::to_string(bit_depth) + "le";
    return f;
  }
};

// Command-line assignments of a clip's format (size, chroma format, bit depths), then each "Key=value" of
// keys as a further -p assignment.
inline std::vector<std::string> format_args(const VideoFormat &fmt,
                                            const std::vector<std::string> &keys = {}) {
  std::vector<std::string> args = {"-p", "SourceWidth=" + std::to_string(fmt.width),
                                   "-p", "SourceHeight=" + std::to_string(fmt.height),
                                   "-p", "YUVFormat=" + std::to_string(fmt.yuv_format),
                                   "-p", "BitDepthLuma=" + std::to_string(fmt.bit_depth),
                                   "-p", "BitDepthChroma=" + std::to_string(fmt.bit_depth)};
  for (const auto &k : keys) {
    args.push_back("-p");
    args.push_back(k);
  }
  return args;
}

// Decodes stream (relative to the scratch directory) into raw frames; returns ffmpeg's status and
// leaves its messages in log.
inline int decode_stream(const Scratch &s, const std::string &stream, const std::string &out,
                         const VideoFormat &fmt, std::string *log = nullptr) {
  // ffmpeg outputs 4:0:0 streams as 4:2:0 with neutral chroma; its conversion to a grey format would
  // rescale the samples, so decode natively and keep the luma planes.
  const bool mono = fmt.yuv_format == 0;
  std::string pix = fmt.pix_fmt();
  if (mono)
    pix = fmt.bit_depth > 8 ? "yuv420p" + std::to_string(fmt.bit_depth) + "le" : "yuv420p";
  const std::string target = mono ? out + ".420" : out;
  RunResult r = run_in(s.dir(), "ffmpeg -hide_banner -loglevel error -xerror -y -i " + shell_quote(stream) +
                                    " -f rawvideo -pix_fmt " + pix + " " + shell_quote(target));
  if (log)
    *log = r.err;
  if (mono && r.status == 0) {
    const std::string all = s.read(target);
    const size_t luma = static_cast<size_t>(fmt.width) * fmt.height * fmt.bytes_per_sample();
    const size_t frame = luma + 2 * (luma / 4);
    std::string y;
    for (size_t pos = 0; pos + frame <= all.size(); pos += frame)
      y.append(all, pos, luma);
    s.write(out, y);
  }
  return r.status;
}

// Where two raw videos first differ.
struct DifferenceAt {
  bool found = false;
  size_t frame = 0;
  int plane = 0;
  size_t mb_x = 0, mb_y = 0;
};

// Empty when the two raw videos are equal; otherwise where they first differ (frame, plane,
// macroblock and sample), also left in at when given.
inline std::string first_difference(const std::string &a, const std::string &b, const VideoFormat &fmt,
                                    DifferenceAt *at = nullptr) {
  const size_t fb = fmt.frame_bytes();
  std::ostringstream msg;
  if (a.size() != b.size()) {
    msg << "sizes differ: " << a.size() << " bytes (" << a.size() / fb << " frames) against " << b.size()
        << " bytes (" << b.size() / fb << " frames); ";
  }
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i])
      continue;
    size_t frame = i / fb, off = (i % fb) / fmt.bytes_per_sample();
    int plane = 0;
    size_t luma = static_cast<size_t>(fmt.width) * fmt.height;
    size_t chroma = static_cast<size_t>(fmt.chroma_width()) * fmt.chroma_height();
    int w = fmt.width, mbw = 16, mbh = 16;
    if (off >= luma) {
      off -= luma;
      plane = 1;
      if (off >= chroma) {
        off -= chroma;
        plane = 2;
      }
      w = fmt.chroma_width();
      mbw = fmt.yuv_format == 3 ? 16 : 8;
      mbh = fmt.yuv_format == 1 ? 8 : 16;
    }
    size_t x = off % w, y = off / w;
    if (at)
      *at = {true, frame, plane, x / mbw, y / mbh};
    msg << "first difference in frame " << frame << ", plane " << plane << ", macroblock (" << x / mbw << ", "
        << y / mbh << "), sample (" << x << ", " << y << ")";
    return msg.str();
  }
  return a.size() == b.size() ? "" : msg.str();
}

// ffmpeg's view of one macroblock of a decoded frame (its -debug qp and mb_type maps: the QP and the
// type letters), with the row of the map it stands in; empty when the maps cannot be read.
inline std::string ffmpeg_macroblock_view(const Scratch &s, const std::string &stream,
                                          const DifferenceAt &at) {
  const RunResult r = run_in(s.dir(), "ffmpeg -hide_banner -threads 1 -debug mb_type+qp -i " +
                                          shell_quote(stream) + " -f null -");
  // The maps of the decode proper follow the stream mapping (those before it come from probing).
  const std::string log = r.err;
  const size_t start = log.rfind("Stream mapping:");
  if (start == std::string::npos)
    return "";
  std::istringstream lines(log.substr(start));
  long frame = -1;
  size_t row = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at_text = line.find("] ");
    if (line.rfind("[h264", 0) != 0 || at_text == std::string::npos)
      continue;
    const std::string text = line.substr(at_text + 2);
    if (text.rfind("New frame", 0) == 0) {
      ++frame;
      row = 0;
      continue;
    }
    if (frame != static_cast<long>(at.frame) || text.empty() ||
        !std::isdigit(static_cast<unsigned char>(text[0])))
      continue;
    if (row++ != at.mb_y)
      continue;
    std::istringstream tokens(text);
    std::string token;
    for (size_t x = 0; x <= at.mb_x && tokens >> token; ++x)
      if (x == at.mb_x)
        return "; ffmpeg's QP and type of that macroblock: " + token + " (its row: " + text + ")";
    return "";
  }
  return "";
}

// PSNR of each plane of one frame pair, as the encoder reports it: an SSE of 0 counts as 1.
inline std::vector<double> frame_psnr(const std::string &src, const std::string &rec, size_t frame,
                                      const VideoFormat &fmt) {
  const int bps = fmt.bytes_per_sample();
  const double maxv = (1 << fmt.bit_depth) - 1;
  size_t base = frame * fmt.frame_bytes();
  std::vector<double> out;
  size_t sizes[3] = {static_cast<size_t>(fmt.width) * fmt.height,
                     static_cast<size_t>(fmt.chroma_width()) * fmt.chroma_height(),
                     static_cast<size_t>(fmt.chroma_width()) * fmt.chroma_height()};
  size_t pos = base;
  for (int p = 0; p < 3; ++p) {
    if (sizes[p] == 0) {
      out.push_back(0.0);
      continue;
    }
    long long sse = 0;
    for (size_t i = 0; i < sizes[p]; ++i, pos += bps) {
      int va = static_cast<unsigned char>(src[pos]), vb = static_cast<unsigned char>(rec[pos]);
      if (bps == 2) {
        va |= static_cast<unsigned char>(src[pos + 1]) << 8;
        vb |= static_cast<unsigned char>(rec[pos + 1]) << 8;
      }
      sse += static_cast<long long>(va - vb) * (va - vb);
    }
    out.push_back(10.0 * std::log10(maxv * maxv * static_cast<double>(sizes[p]) / (sse ? sse : 1)));
  }
  return out;
}

// Header fields as ffmpeg's trace_headers prints them: every NAL unit's fields in stream order, as
// (name, value) pairs; a field that occurs several times keeps every value in the vector. The per-unit
// view is trace_stream of stream_headers.h.
struct TracedHeaders {
  std::vector<std::pair<std::string, long long>> fields;
  std::string log;
  // Values of a field name (exact match, such as "profile_idc" or "seq_scaling_list_present_flag[0]").
  std::vector<long long> values(const std::string &name) const {
    std::vector<long long> v;
    for (const auto &f : fields)
      if (f.first == name)
        v.push_back(f.second);
    return v;
  }
};

// stream is relative to the scratch directory (or an absolute path).
inline TracedHeaders trace_headers(const Scratch &s, const std::string &stream) {
  TracedStream ts = trace_stream(!stream.empty() && stream[0] == '/' ? stream : s.path(stream));
  TracedHeaders t;
  t.log = std::move(ts.log);
  for (auto &u : ts.units)
    for (auto &f : u.fields)
      t.fields.push_back(std::move(f));
  return t;
}

// True when a missing decoder must fail the decoder rows rather than skip them: under CI (environment
// variable CI set) or in a build configured to require the decoders.
inline bool decoders_required() { return QUELVO_DECODERS_REQUIRED != 0 || std::getenv("CI") != nullptr; }

// The second decoder's program, or empty when this build has none.
inline std::string second_decoder_program() { return QUELVO_OPENH264_BIN; }

// Decodes stream with the second decoder (libopenh264) into raw 8-bit 4:2:0 frames; returns its status
// and leaves its messages in log.
inline int decode_stream_second(const Scratch &s, const std::string &stream, const std::string &out,
                                std::string *log = nullptr) {
  RunResult r = run_in(s.dir(), shell_quote(second_decoder_program()) + " " + shell_quote(stream) + " " +
                                    shell_quote(out));
  if (log)
    *log = r.err;
  return r.status;
}

// The run went through a stand-in of a missing module: it says so, or it ends without the final report
// that every coded run prints. A decoder row that reaches one fails.
inline bool stand_in_reached(const RunResult &r) {
  return (r.err + r.out).find("not available in this build") != std::string::npos ||
         r.out.find(" PSNR Y(dB)") == std::string::npos;
}

// What a decoder row asks of a coded stream, besides the decode itself.
struct Judgement {
  double psnr_floor_luma = 30.0;   // every frame's luma PSNR against the source must reach this
  double psnr_floor_chroma = 30.0; // and every chroma plane's
  bool progressive = true;         // frame pictures only (no field or MBAFF coding)
  std::string no_second_decoder;   // when set, why the second decoder cannot judge this row
  bool lossless = false;           // the reconstruction must equal the source
  std::string no_decoder;          // when set, why no decoder at hand can judge the stream (the
                                   // reconstruction is still held to the source)
};

// The judgement of one decoder row: ffmpeg -xerror decodes the stream to exactly the reconstruction,
// every plane of every reconstructed frame is close to its source (frame i of the reconstruction is
// frame i of the source), and 8-bit 4:2:0 progressive streams decode identically in the second decoder
// unless the row says why it cannot judge them (openh264 has no interlace, 4:0:0, 4:2:2, 4:4:4 or high
// bit depth, and refuses CAVLC level_prefix above 15).
// Returns an empty string when all holds, else what failed.
inline std::string judge_stream(const Scratch &s, const std::string &stream, const std::string &recon,
                                const std::string &source, const VideoFormat &fmt, const Judgement &j = {}) {
  std::ostringstream why;
  std::string log;
  const std::string rec = s.read(recon), src = s.read(source);
  if (rec.empty())
    return "the reconstruction is empty";
  if (j.no_decoder.empty()) {
    if (decode_stream(s, stream, recon + ".ffmpeg", fmt, &log) != 0)
      return "ffmpeg -xerror refused the stream: " + log;
    DifferenceAt at;
    const std::string diff = first_difference(s.read(recon + ".ffmpeg"), rec, fmt, &at);
    if (!diff.empty())
      return "ffmpeg's decode differs from the reconstruction: " + diff +
             (at.found ? ffmpeg_macroblock_view(s, stream, at) : "");
  }
  if (j.no_decoder.empty() && fmt.yuv_format == 1 && fmt.bit_depth == 8 && j.progressive &&
      j.no_second_decoder.empty()) {
    if (second_decoder_program().empty()) {
      if (decoders_required())
        return "the second decoder (libopenh264) was not built, and decoders are required";
    } else {
      if (decode_stream_second(s, stream, recon + ".openh264", &log) != 0)
        return "the second decoder refused the stream: " + log;
      const std::string d2 = first_difference(s.read(recon + ".openh264"), rec, fmt);
      if (!d2.empty())
        return "the second decoder's decode differs from the reconstruction: " + d2;
    }
  }
  const size_t frames = rec.size() / fmt.frame_bytes();
  if (src.size() < rec.size())
    return "the reconstruction holds more frames than the source";
  if (j.lossless) {
    const std::string d = first_difference(src.substr(0, rec.size()), rec, fmt);
    if (!d.empty())
      return "lossless reconstruction differs from the source: " + d;
  }
  const int planes = fmt.yuv_format == 0 ? 1 : 3;
  for (size_t f = 0; f < frames; ++f) {
    const std::vector<double> psnr = frame_psnr(src, rec, f, fmt);
    for (int p = 0; p < planes; ++p) {
      const double floor = p == 0 ? j.psnr_floor_luma : j.psnr_floor_chroma;
      if (psnr[size_t(p)] < floor)
        why << "frame " << f << " plane " << p << " PSNR " << psnr[size_t(p)] << " dB is below the floor "
            << floor << " dB; ";
    }
  }
  return why.str();
}

} // namespace e2e

// Ends a decoder row when ffmpeg cannot be run: a failure where decoders are required (CI), a skip with
// the reason elsewhere.
#define E2E_REQUIRE_FFMPEG()                                                                                 \
  do {                                                                                                       \
    if (!e2e::have_ffmpeg()) {                                                                               \
      if (e2e::decoders_required())                                                                          \
        FAIL() << "ffmpeg is not installed, and the decoder rows require it";                                \
      GTEST_SKIP() << "ffmpeg is not installed";                                                             \
    }                                                                                                        \
  } while (0)
