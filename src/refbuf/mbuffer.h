// Decoded picture buffer.
#pragma once

// Borrowed by the decision subsystem: the storable picture of the reference buffer.
#include <cstdint>

#include "global.h"

namespace quelvo {

constexpr int kMaxListSize = 33; // entries of a reference list
constexpr int kNumLists = 6;     // lists 0 and 1 and the four MBAFF field lists

// Motion of one colour plane (separate colour planes only).
struct PlaneMotion {
  int8_t ***block_ref_idx;        // [2][h/4][w/4]
  int64_t ***block_ref_pic_ids;   // [6][h/4][w/4]
  int64_t ***block_ref_frame_ids; // [6][h/4][w/4]
  short ****block_mv;             // [2][h/4][w/4][2]
};

// One coded or reference picture.
struct StorablePictureRecord {
  int structure;
  int pic_order_cnt;
  int top_field_order_cnt;
  int bottom_field_order_cnt;
  int frame_order_cnt;
  int64_t list_pic_ids[4][kNumLists][kMaxListSize]; // own, frame, top, bottom
  int frame_num;
  int PicNum;
  int LongTermPicNum;
  int long_term_frame_idx;
  int long_term_flag;
  int ref_flag;
  int output_done;
  int luma_width, luma_height;
  int chroma_width, chroma_height;
  int padded_luma_width, padded_luma_height;
  int luma_clip_x, luma_clip_y;
  int chroma_clip_x, chroma_clip_y;
  int chroma_field_mv_adjust;
  int from_frame_flag;
  int mbaff_flag;
  imgpel **luma_plane;
  imgpel ****imgY_sub;   // [4][4][padded h][padded w]
  imgpel *****imgUV_sub; // [2][ny][nx][rows][cols]
  imgpel ***chroma_planes;
  uint8_t *mb_field;
  int8_t ***block_ref_idx;
  int64_t ***block_ref_pic_ids;
  int64_t ***block_ref_frame_ids;
  short ****block_mv;
  uint8_t **field_motion_map;
  StorablePictureRecord *top_field_pic;
  StorablePictureRecord *bottom_field_pic;
  StorablePictureRecord *owner_frame_pic;
  int chroma_format_idc;
  int frame_mbs_only_flag;
  int frame_cropping_flag;
  int frame_cropping_rect_left_offset;
  int frame_cropping_rect_right_offset;
  int frame_cropping_rect_top_offset;
  int frame_cropping_rect_bottom_offset;
  imgpel **plane_samples[3];
  imgpel ****plane_sub_pel[3];
  PlaneMotion plane_motion[3];
  imgpel **cur_plane_samples;
  imgpel ****cur_plane_sub_pel;
  int mb_count;
  int has_plane_motion;
  int chroma_sub_ny, chroma_sub_nx; // phase counts of imgUV_sub (0 when absent)
};

extern StorablePictureRecord **listX[kNumLists];
extern int list_size[kNumLists];

}  // namespace quelvo

namespace quelvo {

// Writes every picture still held in the buffer to the reconstruction file (nothing when the
// buffer is empty or not set up).
void dpb_output_all();

}  // namespace quelvo
