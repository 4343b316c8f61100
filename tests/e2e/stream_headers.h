// Stream inspection shared by the header tests: ffmpeg's trace_headers output split into NAL units, the
// NAL units of an Annex B file, and RTP packet files turned into Annex B. GoogleTest, the standard library
// and POSIX only (no binary to run), so the unit tests use it as well as the end-to-end runs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// One NAL unit as traced: its title ("Sequence Parameter Set", ...) and its fields in order.
struct TracedUnit {
  std::string title;
  std::vector<std::pair<std::string, long long>> fields;
  // The value of the occurrence-th field of that name; a unit without it fails the test.
  long long get(const std::string &name, int occurrence = 0) const {
    for (const auto &f : fields)
      if (f.first == name && occurrence-- == 0)
        return f.second;
    ADD_FAILURE() << title << ": no field " << name;
    return -999999;
  }
  bool has(const std::string &name) const {
    for (const auto &f : fields)
      if (f.first == name)
        return true;
    return false;
  }
};

struct TracedStream {
  std::vector<TracedUnit> units; // the units of the packets, in stream order (extradata dropped)
  std::string log;               // ffmpeg's whole output
  std::vector<const TracedUnit *> titled(const std::string &prefix) const {
    std::vector<const TracedUnit *> out;
    for (const auto &u : units)
      if (u.title.rfind(prefix, 0) == 0)
        out.push_back(&u);
    return out;
  }
};

inline std::string quote_for_shell(const std::string &s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Splits trace_headers output into units. The parameter sets appear twice, once as extradata and once in
// the packet; only the packet's units are kept, so every unit of the stream appears once.
inline std::vector<TracedUnit> parse_trace(const std::string &text) {
  std::vector<TracedUnit> units;
  std::istringstream in(text);
  std::string line, title;
  bool in_extradata = false;
  // Field lines look like: "[trace_headers @ 0x...] 8           profile_idc       01100100 = 100"
  while (std::getline(in, line)) {
    auto at = line.find("[trace_headers @");
    if (at == std::string::npos)
      continue;
    auto close = line.find(']', at);
    if (close == std::string::npos || close + 2 > line.size())
      continue;
    std::string rest = line.substr(close + 2);
    if (rest == "Extradata") {
      in_extradata = true;
      continue;
    }
    if (rest.rfind("Packet", 0) == 0) {
      in_extradata = false;
      continue;
    }
    if (in_extradata)
      continue;
    std::istringstream words(rest);
    std::string pos, name, bits, eq;
    long long value;
    if (!(words >> pos) || pos.find_first_not_of("0123456789") != std::string::npos) {
      title = rest; // a unit's title, or a sub-title inside it (an SEI payload)
      continue;
    }
    if (!(words >> name >> bits >> eq >> value) || eq != "=")
      continue;
    if (pos == "0" && name == "forbidden_zero_bit")
      units.push_back(TracedUnit{title, {}});
    if (!units.empty())
      units.back().fields.emplace_back(name, value);
  }
  return units;
}

// Traces an Annex B file. The raw H.264 demuxer is named (a stream of headers alone is detected with a
// low score), initial packets without a key frame are kept and the transport-stream muxer takes them
// without picture dimensions, so a stream that ends after its headers is traced up to its SEI.
inline TracedStream trace_stream(const std::string &path) {
  TracedStream t;
  std::string cmd = "ffmpeg -hide_banner -nostdin -f h264 -i " + quote_for_shell(path) +
                    " -map 0:v -c:v copy -copyinkf -bsf:v trace_headers -f mpegts -y /dev/null 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p))
    t.log += buf;
  if (p)
    pclose(p);
  t.units = parse_trace(t.log);
  return t;
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One NAL unit of an Annex B stream: the length of its start code and its bytes (header byte first,
// still escaped).
struct AnnexBUnit {
  int start_code_len = 0;
  std::vector<uint8_t> bytes;
  int type() const { return bytes.empty() ? -1 : bytes[0] & 0x1F; }
  int ref_idc() const { return bytes.empty() ? -1 : (bytes[0] >> 5) & 3; }
};

// Splits an Annex B stream at its start codes (00 00 01, or 00 00 00 01 for a 4-byte code). Bytes
// before the first start code are dropped.
inline std::vector<AnnexBUnit> split_annexb(const std::vector<uint8_t> &data) {
  std::vector<size_t> codes; // positions of the 00 00 01 of every start code
  for (size_t k = 0; k + 2 < data.size(); ++k)
    if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
      codes.push_back(k);
  std::vector<AnnexBUnit> units;
  for (size_t c = 0; c < codes.size(); ++c) {
    size_t begin = codes[c] + 3;
    size_t end = c + 1 < codes.size() ? codes[c + 1] : data.size();
    if (c + 1 < codes.size() && end > begin && data[end - 1] == 0)
      --end; // the zero byte of the next unit's 4-byte start code
    AnnexBUnit u;
    u.start_code_len = codes[c] > 0 && data[codes[c] - 1] == 0 ? 4 : 3;
    u.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(begin),
                   data.begin() + static_cast<std::ptrdiff_t>(end));
    units.push_back(std::move(u));
  }
  return units;
}

// The RBSP of a unit: its bytes after the header byte with the emulation-prevention bytes removed.
inline std::vector<uint8_t> unit_rbsp(const AnnexBUnit &u) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 1; i < u.bytes.size(); ++i) {
    uint8_t b = u.bytes[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// One RTP packet of an RTP packet file.
struct RtpPacket {
  int marker = 0;
  int payload_type = 0;
  unsigned sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint8_t> payload; // the NAL unit, header byte first
};

// Reads the records of an RTP packet file (32-bit little-endian packet length, the int -1, the packet).
// False when a record is malformed or the file ends inside one.
inline bool read_rtp_packets(const std::string &path, std::vector<RtpPacket> *packets) {
  std::vector<uint8_t> data = read_bytes(path);
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    uint32_t len = data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16) | (uint32_t(data[pos + 3]) << 24);
    if (data[pos + 4] != 0xFF || data[pos + 5] != 0xFF || data[pos + 6] != 0xFF || data[pos + 7] != 0xFF)
      return false;
    pos += 8;
    if (len < 12 || pos + len > data.size())
      return false;
    const uint8_t *p = &data[pos];
    if (p[0] != 0x80)
      return false;
    RtpPacket r;
    r.marker = p[1] >> 7;
    r.payload_type = p[1] & 0x7F;
    r.sequence_number = (p[2] << 8) | p[3];
    r.timestamp = (uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    r.ssrc = (uint32_t(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
    r.payload.assign(p + 12, p + len);
    packets->push_back(std::move(r));
    pos += len;
  }
  return pos == data.size();
}

// Turns an RTP packet file into an Annex B stream (a 4-byte start code when the marker bit is set).
inline bool rtp_to_annexb(const std::string &rtp, const std::string &annexb) {
  std::vector<RtpPacket> packets;
  if (!read_rtp_packets(rtp, &packets))
    return false;
  std::ofstream out(annexb, std::ios::binary);
  for (const auto &p : packets) {
    if (p.payload_type != 105)
      return false;
    if (p.marker)
      out.put(0);
    out.put(0).put(0).put(1);
    out.write(reinterpret_cast<const char *>(p.payload.data()),
              static_cast<std::streamsize>(p.payload.size()));
  }
  return static_cast<bool>(out);
}

} // namespace e2e
