// Picture numbering in display order and the QP of each picture type.
#pragma once

namespace quelvo {

// Numbering, QP, intra-update row and per-picture SEI of a frame.
void start_frame_picture();
// The same for a field; the caller sets the field parity in img->structure (1 top, 2 bottom).
void start_field_picture();
// Sets the picture type with its rate-control QP bounds.
void assign_picture_type(int slice_type);

// QP of the current picture from the configuration, for the current display_frame_no and type.
void set_picture_qp();

} // namespace quelvo
