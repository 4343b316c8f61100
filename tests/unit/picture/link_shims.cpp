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
