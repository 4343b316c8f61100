// Picture coding road.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

struct SliceRecord;
struct StorablePictureRecord;

// One coded-picture candidate.
struct Picture {
  int slice_count;
  int idr_flag;
  int bits;
  SliceRecord *slices[MAXSLICEPERPICTURE];
  float distortion_y;
  float distortion_u;
  float distortion_v;
};

// Codes the current picture; returns 1 when anchor_count differs from gop_start_number, else 0.
int code_one_frame();

extern Picture **frame_pic;                       // [num_picture_passes] frame candidates
extern Picture **field_pic;                       // [2] top and bottom field candidates
extern Picture *sp_si_frame_pic;                  // the extra SI pass
extern StorablePictureRecord **enc_frame_picture; // [6]
extern StorablePictureRecord **enc_field_picture; // [2]
extern StorablePictureRecord *enc_cur_picture;
extern imgpel **key_picture_planes[3]; // copy of the last key picture (redundant pictures)
extern int intra_mb_count;             // intra macroblocks of the pass being coded
extern int sp_switching_indicator;     // a switching SP picture is being coded

} // namespace quelvo
