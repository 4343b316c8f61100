// Picture numbering and QP per picture type.
#pragma once

namespace quelvo {

// Sets the picture type with its rate-control QP bounds.
void assign_picture_type(int slice_type);

} // namespace quelvo
