// Scaling matrices.
#pragma once

namespace quelvo {

void setup_scaling_matrices();
void release_level_scale_tables();

} // namespace quelvo
