// Picture coding road.
#pragma once

#include <cstdint>

#include "bitstream/header.h"
#include "global.h"

namespace quelvo {

struct SliceRecord;
struct BitstreamRecord;
struct StorablePictureRecord;

// Codes the current picture; returns 1 when anchor_count differs from gop_start_number, else 0.
int code_one_frame();
void code_frame_pass(Picture *pic, int pass);
void code_field_pair(Picture *top, Picture *bottom);
// 1 when the field pair is the better coding of the picture.
int choose_frame_or_field(Picture *top, Picture *frame, Picture *bottom);
void encode_picture_slices(Picture *pic);
void setup_frame_picture(int slot);
void take_sps_cropping_into_picture(StorablePictureRecord *p);
void emit_picture_nalus(Picture *pic);
void emit_partition_nalu(int part, BitstreamRecord *bitstream);
void finish_frame_choice(float d_y, float d_u, float d_v);
void field_pair_distortion(float *d_y, float *d_u, float *d_v);
void interleave_field_mb_pairs();
// Whether the picture being coded is an IDR picture (rule of the picture pass).
int picture_idr_flag();

extern Picture **frame_pic;                       // [num_picture_passes] frame candidates
extern Picture **field_pic;                       // [2] top and bottom field candidates
extern Picture *sp_si_frame_pic;                  // the extra SI pass
extern StorablePictureRecord **enc_frame_picture; // [6]
extern StorablePictureRecord **enc_field_picture; // [2]
extern StorablePictureRecord *enc_cur_picture;
extern StorablePictureRecord *enc_picture_QZ[3]; // the plane pictures of a frame with separate colour planes
extern imgpel **key_picture_planes[3];           // copy of the last key picture (redundant pictures)
extern int intra_mb_count;                       // intra macroblocks of the pass being coded
extern int mbaff_frame_pass;                     // a frame pass of a run with MbInterlace != 0 is coding
extern int poc2_last_input_frame;                // POC type 2 order check
extern int poc2_nonref_run;

} // namespace quelvo
