// Stand-ins for globals and routines that other subsystems define; the library's own definitions win.
#include <cstdio>
#include <cstdlib>

#include "control/encoder.h"
#include "control/global_records.h"
#include "control/report.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

__attribute__((weak)) int gop_start_number = 0;
__attribute__((weak)) int read_frame_no = 0;
__attribute__((weak)) int pictures_by_type[5] = {0, 0, 0, 0, 0};
__attribute__((weak)) QualityStats quality_test_storage;
__attribute__((weak)) QualityStats *quality = &quality_test_storage;
__attribute__((weak)) imgpel **field_combine_luma = nullptr;
__attribute__((weak)) imgpel ***field_combine_chroma = nullptr;
__attribute__((weak)) StorablePictureRecord *enc_cur_picture = nullptr;
__attribute__((weak)) StorablePictureRecord **enc_frame_picture = nullptr;

// The real routine finishes the stream and the reports; the tests only need the early end itself.
__attribute__((weak)) void exit_on_input_end() {
  std::fprintf(stderr, "early end of the source\n");
  std::exit(-1);
}

} // namespace quelvo

#include "picture/weighted_prediction.h"
#include "refbuf/lists.h"

namespace quelvo {

__attribute__((weak)) int redundant_copy_flag = 0;
__attribute__((weak)) int redundant_key_distance = 0;
__attribute__((weak)) int ***pred_weight = nullptr;
__attribute__((weak)) int ***pred_offset = nullptr;
__attribute__((weak)) int sp_switching_indicator = 0;
__attribute__((weak)) StorablePictureRecord **listX[kNumLists] = {};
__attribute__((weak)) int list_size[kNumLists] = {};

__attribute__((weak)) void apply_ref_list_reordering(StorablePictureRecord **, int *size,
                                                     int num_ref_idx_lX_active_minus1, const int *,
                                                     const int *, const int *) {
  *size = num_ref_idx_lX_active_minus1 + 1;
}

} // namespace quelvo

namespace quelvo {

__attribute__((weak)) DecodedPictureBufferRecord dpb_test_storage;
__attribute__((weak)) DecodedPictureBufferRecord *dpb = &dpb_test_storage;
__attribute__((weak)) int code_one_frame() { return 0; }
__attribute__((weak)) void write_frame_stats_row() {}

} // namespace quelvo
