// Leaky-bucket parameters.
#pragma once

namespace quelvo {

// Computes the leaky-bucket parameters and writes them to LeakyBucketParamFile.
void init_buffer();

} // namespace quelvo
