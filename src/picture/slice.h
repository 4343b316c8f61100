// Slice set-up and macroblock loop.
#pragma once

namespace quelvo {

struct SliceRecord;

void release_slice_record(SliceRecord *slice);

} // namespace quelvo
