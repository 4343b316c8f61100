// Types, limits and small helpers shared by every subsystem.
#pragma once

#include <cstdint>

namespace quelvo {

using imgpel = uint16_t;  // one sample, any bit depth from 8 to 12

// Slice types as stored and used as array indices.
enum SliceType { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };
constexpr int kNumSliceTypes = 5;

// Picture structures.
enum PictureStructure { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };

// Macroblock modes (mb_type of a macroblock record and index of per-mode tables).
enum MbMode {
  SKIP_MB = 0,  // P skip or B direct
  P16x16 = 1,
  P16x8 = 2,
  P8x16 = 3,
  SMB8x8 = 4,
  SMB8x4 = 5,
  SMB4x8 = 6,
  SMB4x4 = 7,
  P8x8 = 8,
  I4MB = 9,
  I16MB = 10,
  IBLOCK = 11,
  SI4MB = 12,
  I8MB = 13,
  IPCM = 14,
  MAXMODE = 15
};

constexpr int MAXSLICEPERPICTURE = 100;
constexpr int MAXRBSPSIZE = 64000;
constexpr int IMG_PAD_SIZE = 20;  // samples of padding on each side of a reference plane

// ---- config: temporary block until the picture-coding record of the core lands ----
// Only the two fields the configuration checks write; the full record replaces this block.
struct PictureCodingState {
  int crop_pad_right;   // columns added to the source to reach whole macroblocks
  int crop_pad_bottom;  // rows added (whole macroblock pairs when interlaced)
};
extern PictureCodingState *img;
// ---- end of the config block ----

template <typename T> constexpr T imin(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T imax(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T iabs(T a) { return a < 0 ? -a : a; }
template <typename T> constexpr T iclip3(T low, T high, T x) { return x < low ? low : (x > high ? high : x); }
constexpr int rshift_rnd(int x, int a) { return a > 0 ? ((x + (1 << (a - 1))) >> a) : (x << (-a)); }

}  // namespace quelvo
