/*
 * Gives the bitstream tests a known starting state and a few file helpers. reset_bitstream_state()
 * runs first, since it clears the coding state; a test then adjusts input, and derive_padding()
 * works out the padding from the sizes set by then. The file helpers keep no state.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "bitstream/parset.h"
#include "control/config_checks.h"
#include "control/encoder.h"
#include "control/report.h"

namespace quelvo {

namespace test {

void reset_bitstream_state() {
  for (ConfigKeyEntry *e = config_key_table; e->name != nullptr; ++e) {
    // The table writes the staging copy; move each default into the live copy at the same offset.
    auto offset = static_cast<char *>(e->target) - reinterpret_cast<char *>(&config_staging);
    void *live = reinterpret_cast<char *>(&config_live) + offset;
    if (e->type == 0)
      *static_cast<int *>(live) = static_cast<int>(e->default_value);
    else if (e->type == 2)
      *static_cast<double *>(live) = e->default_value;
    else if (e->type == 1)
      static_cast<char *>(live)[0] = '\0';
  }
  *img = PictureCodingState{};
  *statistics = EncodingStatistics{};
  img->frame_rate_hz = static_cast<float>(input->FrameRate);
  img->num_ref_frames_in_pic_order_cnt_cycle = 1;
  img->offset_for_ref_frame[0] = 2;
  // A negative setting has no fixed length to offer, so the field width falls back to its minimum,
  // 0.
  log2_max_frame_num_minus4 = input->Log2MaxFNumMinus4 < 0 ? 0 : input->Log2MaxFNumMinus4;
  log2_max_pic_order_cnt_lsb_minus4 = input->Log2MaxPOCLsbMinus4 < 0 ? 0 : input->Log2MaxPOCLsbMinus4;
}

void derive_padding() {
  img->crop_pad_right = input->SourceWidth % 16 ? 16 - input->SourceWidth % 16 : 0;
  // Interlaced coding needs whole macroblock pairs: 144 rows leave 16 over 32 and are padded by 16
  // to 160.
  int multiple = (input->PicInterlace || input->MbInterlace) ? 32 : 16;
  img->crop_pad_bottom = input->SourceHeight % multiple ? multiple - input->SourceHeight % multiple : 0;
}

std::string scratch_dir(const std::string &name) {
  // The process id keeps test programs that run side by side out of each other's directories.
  std::string dir =
      std::string(::testing::TempDir()) + "quelvo_bitstream_" + name + "_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace test
} // namespace quelvo
