// The rate-control calls of the picture road.

#include "ratecontrol/rc_picture.h"

#include <climits>

#include "configfile.h"
#include "global.h"
#include "ratecontrol/rc_common.h"
#include "ratecontrol/rc_quadratic.h"

namespace quelvo {

namespace {

// Clamps instead of wrapping: 3000000000 bits become 2147483647.
int saturated_bits(int64_t bits) { return static_cast<int>(iclip3<int64_t>(INT_MIN, INT_MAX, bits)); }

} // namespace

// Stricter than the activity test of the common state: control must also be enabled and the state
// allocated, so callers may dereference rc_common.
bool rc_runs() { return input->RateControlEnable != 0 && input->RCUpdateMode <= 3 && rc_common != nullptr; }

void rc_mark_field_pair(int field_pair) {
  if (rc_runs())
    rc_common->rc_field_pair = field_pair;
}

void rc_mark_frame_chosen(int frame_won) {
  if (rc_runs())
    rc_common->rc_frame_chosen = frame_won;
}

void rc_after_picture_output(int64_t picture_bits) {
  if (rc_runs())
    rc_picture_end_fn(rc_model, saturated_bits(picture_bits));
}

// B pictures leave the mean of the last non-B picture in place.
void rc_take_average_picture_qp(int avg_qp) {
  if (rc_runs() && img->slice_type != B_SLICE && input->BasicUnit < img->FrameSizeInMbs)
    rc_model->frame_mean_qp = avg_qp;
}

void rc_after_picture_bits(int64_t picture_bits, int64_t bits_total) {
  if (!rc_runs())
    return;
  int64_t bits = picture_bits;
  // Interlaced runs count from the total the model recorded at its previous count.
  if (img->anchor_frame_no != 0 && (input->PicInterlace != 0 || input->MbInterlace != 0)) {
    // A running total of 50000 after a recorded 42000 counts 8000 bits. The recorded total must
    // advance each time, or bits would be counted twice.
    bits = bits_total - rc_model->prev_bits_total;
    rc_model->prev_bits_total = bits_total;
  }
  rc_bits_update_fn(saturated_bits(bits));
}

} // namespace quelvo
