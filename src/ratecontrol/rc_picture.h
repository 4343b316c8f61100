// The rate-control calls of the picture road: one routine per point of a picture's coding where the
// rate control takes part. Each does nothing unless rate control runs an update rule (RCUpdateMode <= 3).
#pragma once

#include <cstdint>

namespace quelvo {

// True when the rate control plans pictures (RateControlEnable with RCUpdateMode 0 to 3).
bool rc_runs();

// The picture is about to be coded as a field pair (1) or as a frame (0).
void rc_mark_field_pair(int field_pair);
// The frame/field choice of a picture-adaptive picture: 1 when the frame won.
void rc_mark_frame_chosen(int frame_won);
// After the chosen picture's NAL units are written: its bits into the model's complexities.
void rc_after_picture_output(int64_t picture_bits);
// The mean macroblock QP of the coded picture, taken as the previous picture's QP in basic-unit mode.
void rc_take_average_picture_qp(int avg_qp);
// The picture's bits into the buffer, the bounds and the model fit; bits_total is the run's counter.
void rc_after_picture_bits(int64_t picture_bits, int64_t bits_total);

} // namespace quelvo
