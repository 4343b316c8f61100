// RD picture variants: up to two more frame codings with another QP, weighting or picture type.
#pragma once

namespace quelvo {

void try_picture_variants();

// Whether a variant's QP can be coded at the luma bit depth ([-QpBdOffsetY, 51]); a variant whose QP
// step leaves that range is skipped.
bool variant_qp_codable(int qp, int qp_bd_offset_y);

} // namespace quelvo
