// RD picture variants: up to two more frame codings with another QP, weighting or picture type.
#pragma once

namespace quelvo {

void try_picture_variants();

} // namespace quelvo
