// The motion vectors an independent decoder reads from a stream: ffmpeg's decoding library (loaded at run
// time, so that the tests need no development headers) decodes the stream with vector export on and
// hands back, per picture, every partition's vector as the decoder applied it.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// One exported vector: the partition's size and centre in the picture, and its vector in quarter samples
// (list 0 for source -1, list 1 for source 1).
struct DecodedVector {
  int list;
  int w, h;
  int centre_x, centre_y;
  int mv_x, mv_y; // quarter samples
};

namespace detail {

// The library's exported-vector record (layout fixed by its public interface).
struct AvMotionVector {
  int32_t source;
  uint8_t w, h;
  int16_t src_x, src_y, dst_x, dst_y;
  uint64_t flags;
  int32_t motion_x, motion_y;
  uint16_t motion_scale;
};
struct AvFrameSideData {
  int type;
  uint8_t *data;
  size_t size;
};

} // namespace detail

// Decodes stream and returns the vectors of each decoded picture in output order; *why says what went
// wrong when the result is empty because the library could not be used.
inline std::vector<std::vector<DecodedVector>> decoded_vectors(const std::string &stream, std::string *why) {
  std::vector<std::vector<DecodedVector>> pictures;
  void *fmt = dlopen("libavformat.so.59", RTLD_NOW);
  void *codec = dlopen("libavcodec.so.59", RTLD_NOW);
  void *util = dlopen("libavutil.so.57", RTLD_NOW);
  if (!fmt || !codec || !util) {
    *why = "ffmpeg's libraries (libavformat 59, libavcodec 59, libavutil 57) cannot be loaded";
    return pictures;
  }
  using OpenInput = int (*)(void **, const char *, const void *, void **);
  using ReadFrame = int (*)(void *, void *);
  using CloseInput = void (*)(void **);
  using Alloc = void *(*)();
  using FreePtr = void (*)(void **);
  using Unref = void (*)(void *);
  using FindDecoder = const void *(*)(int);
  using AllocContext = void *(*)(const void *);
  using Open2 = int (*)(void *, const void *, void **);
  using Send = int (*)(void *, const void *);
  using Receive = int (*)(void *, void *);
  using SideData = detail::AvFrameSideData *(*)(const void *, int);
  using DictSet = int (*)(void **, const char *, const char *, int);
  using DictFree = void (*)(void **);
  auto open_input = reinterpret_cast<OpenInput>(dlsym(fmt, "avformat_open_input"));
  auto read_frame = reinterpret_cast<ReadFrame>(dlsym(fmt, "av_read_frame"));
  auto close_input = reinterpret_cast<CloseInput>(dlsym(fmt, "avformat_close_input"));
  auto packet_alloc = reinterpret_cast<Alloc>(dlsym(codec, "av_packet_alloc"));
  auto packet_free = reinterpret_cast<FreePtr>(dlsym(codec, "av_packet_free"));
  auto packet_unref = reinterpret_cast<Unref>(dlsym(codec, "av_packet_unref"));
  auto find_decoder = reinterpret_cast<FindDecoder>(dlsym(codec, "avcodec_find_decoder"));
  auto alloc_context = reinterpret_cast<AllocContext>(dlsym(codec, "avcodec_alloc_context3"));
  auto free_context = reinterpret_cast<FreePtr>(dlsym(codec, "avcodec_free_context"));
  auto open2 = reinterpret_cast<Open2>(dlsym(codec, "avcodec_open2"));
  auto send = reinterpret_cast<Send>(dlsym(codec, "avcodec_send_packet"));
  auto receive = reinterpret_cast<Receive>(dlsym(codec, "avcodec_receive_frame"));
  auto frame_alloc = reinterpret_cast<Alloc>(dlsym(util, "av_frame_alloc"));
  auto frame_free = reinterpret_cast<FreePtr>(dlsym(util, "av_frame_free"));
  auto frame_unref = reinterpret_cast<Unref>(dlsym(util, "av_frame_unref"));
  auto side_data = reinterpret_cast<SideData>(dlsym(util, "av_frame_get_side_data"));
  auto dict_set = reinterpret_cast<DictSet>(dlsym(util, "av_dict_set"));
  auto dict_free = reinterpret_cast<DictFree>(dlsym(util, "av_dict_free"));
  if (!open_input || !read_frame || !close_input || !packet_alloc || !packet_free || !packet_unref ||
      !find_decoder || !alloc_context || !free_context || !open2 || !send || !receive || !frame_alloc ||
      !frame_free || !frame_unref || !side_data || !dict_set || !dict_free) {
    *why = "a routine of ffmpeg's libraries is missing";
    return pictures;
  }
  constexpr int kH264 = 27;          // the library's identifier of the H.264 decoder
  constexpr int kMotionVectors = 8;  // its side-data kind of exported vectors
  void *input = nullptr;
  if (open_input(&input, stream.c_str(), nullptr, nullptr) != 0) {
    *why = "the stream cannot be opened";
    return pictures;
  }
  const void *decoder = find_decoder(kH264);
  void *ctx = decoder ? alloc_context(decoder) : nullptr;
  void *options = nullptr;
  dict_set(&options, "flags2", "+export_mvs", 0);
  if (!ctx || open2(ctx, decoder, &options) != 0) {
    dict_free(&options);
    close_input(&input);
    *why = "the decoder cannot be opened";
    return pictures;
  }
  dict_free(&options);
  void *packet = packet_alloc();
  void *frame = frame_alloc();
  auto drain = [&]() {
    while (receive(ctx, frame) == 0) {
      std::vector<DecodedVector> v;
      if (const detail::AvFrameSideData *sd = side_data(frame, kMotionVectors)) {
        const auto *mv = reinterpret_cast<const detail::AvMotionVector *>(sd->data);
        for (size_t i = 0; i < sd->size / sizeof(detail::AvMotionVector); ++i) {
          const int scale = mv[i].motion_scale ? mv[i].motion_scale : 1;
          v.push_back({mv[i].source < 0 ? 0 : 1, mv[i].w, mv[i].h, mv[i].dst_x, mv[i].dst_y,
                       mv[i].motion_x * 4 / scale, mv[i].motion_y * 4 / scale});
        }
      }
      pictures.push_back(std::move(v));
      frame_unref(frame);
    }
  };
  while (read_frame(input, packet) == 0) {
    send(ctx, packet);
    packet_unref(packet);
    drain();
  }
  send(ctx, nullptr);
  drain();
  frame_free(&frame);
  packet_free(&packet);
  free_context(&ctx);
  close_input(&input);
  return pictures;
}

} // namespace e2e
