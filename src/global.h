// Types, limits and small helpers shared by every subsystem.
#pragma once

#include <cstdint>

namespace quelvo {

using imgpel = uint16_t; // one sample, any bit depth from 8 to 12

// Slice types as stored and used as array indices.
enum SliceType { P_SLICE = 0, B_SLICE = 1, I_SLICE = 2, SP_SLICE = 3, SI_SLICE = 4 };
constexpr int kNumSliceTypes = 5;

// Picture structures.
enum PictureStructure { FRAME = 0, TOP_FIELD = 1, BOTTOM_FIELD = 2 };

// Macroblock modes (mb_type of a macroblock record and index of per-mode tables).
enum MbMode {
  SKIP_MB = 0, // P skip or B direct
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
constexpr int IMG_PAD_SIZE = 20; // samples of padding on each side of a reference plane

template <typename T> constexpr T imin(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T imax(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T iabs(T a) { return a < 0 ? -a : a; }
template <typename T> constexpr T iclip3(T low, T high, T x) { return x < low ? low : (x > high ? high : x); }
constexpr int rshift_rnd(int x, int a) { return a > 0 ? ((x + (1 << (a - 1))) >> a) : (x << (-a)); }

struct Picture;
struct MmcoCommand;

// Per-run picture coding state (reached through img).
struct PictureCodingState {
  // refbuf: fields read or written by the reference picture buffer.
  int structure;  // 0 frame, 1 top field, 2 bottom field
  int slice_type; // 0 P, 1 B, 2 I, 3 SP, 4 SI
  int frame_num;
  int nal_reference_idc;
  int adaptive_ref_pic_buffering_flag;
  int no_output_of_prior_pics_flag;
  int long_term_reference_flag;
  MmcoCommand *mmco_list;
  int TopFieldOrderCnt;
  int BottomFieldOrderCnt;
  int FrameOrderCnt;
  int CurrPicOrderCnt;
  int num_ref_frames;
  int num_ref_idx_l0_active;
  int num_ref_idx_l1_active;
  Picture *currentPicture;
  int MbaffFrameFlag;
  int direct_spatial_mv_pred_flag;
  int pel_size_on_disk; // 8 or 16
  int BitDepthY;
  int BitDepthC;
  int chroma_format_idc;
  int colour_plane_id;
  int PicWidthInMbs;
  int FrameHeightInMbs;
  int MbWidthC;
  int MbHeightC;
  int chroma_pad_x;
  int chroma_pad_y;
  uint8_t chroma_mv_mask_x;
  uint8_t chroma_mv_mask_y;
  int chroma_mv_shift_x;
  int chroma_mv_shift_y;
  int direct_scale_factor[6][32];
  // end refbuf
};

extern PictureCodingState *img;

} // namespace quelvo
