// Decoded picture buffer: storable pictures, frame stores, storage and output in POC order.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

constexpr int kMaxListSize = 33; // entries of a reference list
constexpr int kNumLists = 6;     // lists 0 and 1 and the four MBAFF field lists

// Motion of one colour plane (separate colour planes only).
struct SeqParameterSetRecord;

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
  // The byte copy of the full-sample phase of plane_sub_pel[k] (padded rows, padded_luma_width apart)
  // for the fast full and the predictive search, made with the sub-sample planes of 8-bit video;
  // nullptr otherwise.
  uint8_t *plane_bytes[3];
  // Bookkeeping of the allocation: size of mb_field and whether plane_motion exists.
  int mb_count;
  int has_plane_motion;
  int chroma_sub_ny, chroma_sub_nx; // phase counts of imgUV_sub (0 when absent)
};

// One buffer entry: a frame, a field pair or a single field.
struct FrameStoreRecord {
  int is_used; // bit 0 top, bit 1 bottom present; 3 frame or both
  int ref_mask;
  int long_term_mask;
  int orig_ref_mask;
  int frame_num;
  int FrameNumWrap;
  int long_term_frame_idx;
  int output_done;
  int pic_order_cnt;
  StorablePictureRecord *frame_picture;
  StorablePictureRecord *top_picture;
  StorablePictureRecord *bottom_picture;
};

struct DecodedPictureBufferRecord {
  FrameStoreRecord **fs;
  FrameStoreRecord **fs_ref;
  FrameStoreRecord **fs_ltref;
  int capacity;
  int used_count;
  int short_term_count;
  int long_term_count;
  int prev_output_poc;
  int max_lt_frame_idx;
  int ready;
  FrameStoreRecord *last_field_store;
};

extern DecodedPictureBufferRecord *dpb;
extern StorablePictureRecord **listX[kNumLists];
extern int list_size[kNumLists];

// Zeroed int8 array [d1][rows][cols] (pointer arrays over one block); failure reports `what`.
int8_t ***alloc_int8_3d(int d1, int rows, int cols, const char *what);
void free_int8_3d(int8_t ***a);

// Storable pictures.
StorablePictureRecord *alloc_storable_picture(int structure, int luma_width, int luma_height,
                                              int chroma_width, int chroma_height);
void release_storable_picture(StorablePictureRecord *p);
void copy_plane_motion_QZ(int plane, StorablePictureRecord *dst, StorablePictureRecord *src);

// Frame stores.
FrameStoreRecord *alloc_frame_store();
void release_frame_store(FrameStoreRecord *fs);

// Buffer size in frames from the active sequence parameter set's level and picture size.
int dpb_size_for_level();
// Frames the level of sps holds at its picture size (at most 16).
int dpb_frames_for_sps(const SeqParameterSetRecord *sps);

void init_dpb();
void store_coded_picture(StorablePictureRecord *p);
void put_frame_over_top_field(StorablePictureRecord *p);
// Flush at the end of a run and from the error exit: every picture still held, then a field
// waiting in the output pairing store, goes to the reconstruction file.
void dpb_output_all();
void release_dpb();

// Operations shared with the marking.
void fs_drop_reference(FrameStoreRecord *fs);
void fs_drop_long_term(FrameStoreRecord *fs);
void rebuild_short_term_index();
void rebuild_long_term_index();
void dpb_remove_frame_store(int pos);
int dpb_remove_one_unused();
// Smallest waiting POC and its position (-1 when none waits).
void dpb_find_smallest_poc(int *poc, int *pos);
void dpb_output_smallest_poc();
// Flush of the buffer alone (IDR marking, operation 5).
void dpb_flush_buffer();
int fs_is_reference(const FrameStoreRecord *fs);

// Number of frames a frame store entry of the buffer may hold as references: max(num_ref_frames, 1).
int max_reference_frames();

} // namespace quelvo
