// The second decoder of the end-to-end rows: decodes an Annex B stream with libopenh264 and writes the
// frames in output order as raw 8-bit 4:2:0 planes (cropped to the display size).
//   openh264_decode IN.264 OUT.yuv
// Status 0 when every NAL unit decoded without error; 1 with a message on stderr otherwise.
#include <wels/codec_api.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Output {
  std::FILE *file = nullptr;
  int frames = 0;
};

// Appends one decoded picture (Y, then U, then V) to the output.
bool write_picture(Output &out, unsigned char *const planes[3], const SBufferInfo &info) {
  const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? b.iWidth / 2 : b.iWidth, h = p ? b.iHeight / 2 : b.iHeight;
    const int stride = b.iStride[p ? 1 : 0];
    for (int y = 0; y < h; ++y)
      if (std::fwrite(planes[p] + static_cast<size_t>(y) * stride, 1, static_cast<size_t>(w), out.file) !=
          static_cast<size_t>(w))
        return false;
  }
  ++out.frames;
  return true;
}

// Start offsets of the NAL units (at their start codes) of an Annex B stream.
std::vector<size_t> nal_starts(const std::vector<unsigned char> &s) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      at.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  return at;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: openh264_decode IN.264 OUT.yuv\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "openh264_decode: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> stream((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
  Output out;
  out.file = std::fopen(argv[2], "wb");
  if (!out.file) {
    std::fprintf(stderr, "openh264_decode: cannot open %s for writing\n", argv[2]);
    return 1;
  }

  ISVCDecoder *dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || !dec) {
    std::fprintf(stderr, "openh264_decode: cannot create the decoder\n");
    return 1;
  }
  int quiet = WELS_LOG_QUIET;
  dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param = {};
  param.eEcActiveIdc = ERROR_CON_DISABLE; // a damaged picture must fail, not be concealed
  param.sVideoProperty.size = sizeof(param.sVideoProperty);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (dec->Initialize(&param) != 0) {
    std::fprintf(stderr, "openh264_decode: cannot initialise the decoder\n");
    return 1;
  }

  int status = 0;
  const std::vector<size_t> starts = nal_starts(stream);
  for (size_t n = 0; n < starts.size() && status == 0; ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
    unsigned char *planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info = {};
    const DECODING_STATE st =
        dec->DecodeFrameNoDelay(stream.data() + starts[n], static_cast<int>(end - starts[n]), planes, &info);
    if (st != dsErrorFree) {
      std::fprintf(stderr, "openh264_decode: NAL unit %zu at byte %zu: decoding state 0x%x\n", n, starts[n],
                   static_cast<unsigned>(st));
      status = 1;
    } else if (info.iBufferStatus == 1 && !write_picture(out, planes, info)) {
      std::fprintf(stderr, "openh264_decode: cannot write %s\n", argv[2]);
      status = 1;
    }
  }
  // Pictures still held for output order.
  int end_of_stream = 1;
  dec->SetOption(DECODER_OPTION_END_OF_STREAM, &end_of_stream);
  for (int remaining = 0; status == 0;) {
    dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining <= 0)
      break;
    unsigned char *planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info = {};
    if (dec->FlushFrame(planes, &info) != dsErrorFree) {
      std::fprintf(stderr, "openh264_decode: flushing the last pictures failed\n");
      status = 1;
    } else if (info.iBufferStatus != 1) {
      break;
    } else if (!write_picture(out, planes, info)) {
      std::fprintf(stderr, "openh264_decode: cannot write %s\n", argv[2]);
      status = 1;
    }
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  if (std::fclose(out.file) != 0 && status == 0) {
    std::fprintf(stderr, "openh264_decode: cannot write %s\n", argv[2]);
    status = 1;
  }
  if (status == 0 && out.frames == 0) {
    std::fprintf(stderr, "openh264_decode: no picture decoded from %s\n", argv[1]);
    status = 1;
  }
  return status;
}
