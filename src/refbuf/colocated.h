// Co-located motion for direct prediction.
#pragma once

#include <cstdint>

#include "refbuf/mbuffer.h"

namespace quelvo {

// Motion of the co-located picture per 4x4 block.
struct ColocatedMotionSet {
  int8_t ***ref_idx;          // [2][rows][cols], -1 = none
  int64_t ***ref_pic_id;      // [2][rows][cols]
  short ****mv;               // [2][rows][cols][2]
  uint8_t **moving_block_map; // [rows][cols]
};

struct ColocatedMotionRecord {
  int mbaff_pairs;
  int width;
  int height;
  ColocatedMotionSet frame_set;  // height/4 rows
  ColocatedMotionSet top_set;    // height/8 rows, MBAFF only
  ColocatedMotionSet bottom_set; // height/8 rows, MBAFF only
  uint8_t is_long_term;
};

extern ColocatedMotionRecord *cur_colocated;
extern ColocatedMotionRecord *plane_colocated[3];

ColocatedMotionRecord *alloc_colocated(int width, int height, int mbaff_pairs);
void release_colocated(ColocatedMotionRecord *p);
void fill_colocated_motion(ColocatedMotionRecord *p, StorablePictureRecord **lists[kNumLists]);
void fill_colocated_motion_QZ(ColocatedMotionRecord *p, StorablePictureRecord **lists[kNumLists]);

// Moving-block rule of spatial direct prediction: 0 only for a short-term co-located block that is
// (nearly) still with reference index 0.
int colocated_block_moving(int ref0, const short *mv0, int ref1, const short *mv1, int long_term);

// POC of the picture being coded: FrameOrderCnt of a frame, the field's own POC of a field.
int current_picture_poc();

// DistScaleFactor of a reference pair (POCs poc0, poc1) for a picture of POC cur_poc, as temporal direct
// prediction and implicit weights use it; false when the pair's POC distance td is 0.
bool dist_scale_factor(int cur_poc, int poc0, int poc1, int *factor);

} // namespace quelvo
