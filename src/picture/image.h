// Picture coding road (borrowed declarations of the picture subsystem).
#pragma once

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

extern StorablePictureRecord *enc_cur_picture; // the picture being coded
extern int sp_switching_indicator;             // a switching SP picture is being coded
extern int si_frame_indicator;                 // an SI picture is being coded

} // namespace quelvo
