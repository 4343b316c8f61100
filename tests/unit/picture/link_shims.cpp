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

// Routines of other subsystems that the slice loop calls; the slice tests reach only the set-up.
#include "cabac/cabac_writers.h"
#include "decision/mode_decision.h"
#include "macroblock/macroblock.h"
#include "macroblock/rounding.h"
#include "motion/epzs.h"
#include "picture/slice.h"
#include "ratecontrol/rc_common.h"
#include "refbuf/colocated.h"

namespace quelvo {

__attribute__((weak)) void accumulate_mb_statistics(MacroblockRecord *) {}
__attribute__((weak)) void begin_macroblock(MacroblockRecord **, int, int) {}
__attribute__((weak)) void put_macroblock(MacroblockRecord *, int) {}
__attribute__((weak)) void put_end_of_slice_flag(int) {}
__attribute__((weak)) void finish_mb_slice_check(MacroblockRecord *, int *, int *) {}
__attribute__((weak)) void select_colour_plane(int) {}
__attribute__((weak)) void build_level_offset_4x4() {}
__attribute__((weak)) void build_level_offset_8x8() {}
__attribute__((weak)) void clear_nonzero_coeff_counts() {}
__attribute__((weak)) void count_slice_header_bits_rc(int) {}
__attribute__((weak)) void estimate_wp_params_p(int) {}
__attribute__((weak)) void estimate_wp_params_b() {}
__attribute__((weak)) MbModeDecisionFn mb_mode_decision_fn = nullptr;
__attribute__((weak)) RdMbRecord *current_rd_record = nullptr;
__attribute__((weak)) EpzsColocated *epzs_colocated = nullptr;
__attribute__((weak)) void prepare_epzs_colocated_mvs(EpzsColocated *, StorablePictureRecord **[kNumLists]) {}
__attribute__((weak)) ColocatedMotionRecord *cur_colocated = nullptr;
__attribute__((weak)) void fill_colocated_motion(ColocatedMotionRecord *,
                                                 StorablePictureRecord **[kNumLists]) {}
__attribute__((weak)) void fill_colocated_motion_QZ(ColocatedMotionRecord *,
                                                    StorablePictureRecord **[kNumLists]) {}
// Lists: the tests' buffers are empty, so both lists are empty.
__attribute__((weak)) void init_lists(int, int) { list_size[0] = list_size[1] = 0; }
__attribute__((weak)) void build_mbaff_field_lists() {}
__attribute__((weak)) void alloc_ref_pic_list_reordering_buffer(SliceRecord *) {}
__attribute__((weak)) void release_reordering_commands(SliceRecord *) {}
__attribute__((weak)) void cabac_reset_last_dquant() {}
__attribute__((weak)) void writeMB_typeInfo_CABAC(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_sub_mb_type(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_intra_mode(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_mvd(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_cbp(MacroblockRecord *, SyntaxElementRecord *, DataPartitionRecord *) {
}
__attribute__((weak)) void cabac_write_dquant(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_chroma_intra_mode(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_field_flag(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_transform_size_flag(SyntaxElementRecord *, DataPartitionRecord *) {}
__attribute__((weak)) void cabac_write_ref_idx(SyntaxElementRecord *, DataPartitionRecord *) {}

} // namespace quelvo

// Routines of other subsystems that the picture road calls; the tests reach only its own steps.
#include "decision/error_robust.h"
#include "decision/sim_decoders.h"
#include "edge/edge_intra.h"
#include "motion/search_module.h"

namespace quelvo {

__attribute__((weak)) StorablePictureRecord *alloc_storable_picture(int, int, int, int, int) {
  return nullptr;
}
__attribute__((weak)) void release_storable_picture(StorablePictureRecord *) {}
__attribute__((weak)) void store_coded_picture(StorablePictureRecord *) {}
__attribute__((weak)) void put_frame_over_top_field(StorablePictureRecord *) {}
__attribute__((weak)) int compute_edge_threshold() { return 0; }
__attribute__((weak)) int **edge_map_4x4 = nullptr;
__attribute__((weak)) int **edge_map_16x16 = nullptr;
__attribute__((weak)) int **edge_bitrate_4x4 = nullptr;
__attribute__((weak)) int **edge_bitrate_16x16 = nullptr;
__attribute__((weak)) int edge_threshold = 0;
__attribute__((weak)) void interleave_fields_into_frame() {}
__attribute__((weak)) MbPositionFn mb_position_routine = nullptr;
__attribute__((weak)) NeighbourPixelFn neighbour_position_routine = nullptr;
__attribute__((weak)) void mb_position_frame(int, int *, int *) {}
__attribute__((weak)) void mb_position_mbaff(int, int *, int *) {}
__attribute__((weak)) void neighbour_pixel_frame(MacroblockRecord *, int, int, int, NeighbourPosition *) {}
__attribute__((weak)) void neighbour_pixel_mbaff(MacroblockRecord *, int, int, int, NeighbourPosition *) {}
__attribute__((weak)) void merge_colour_plane_pictures() {}
__attribute__((weak)) int64_t picture_me_time_ms = 0;
__attribute__((weak)) int64_t total_time_ms = 0;
__attribute__((weak)) int redundant_key_flag = 0;
__attribute__((weak)) void print_first_frame_line(int64_t, int64_t) {}
__attribute__((weak)) void print_i_frame_line(int64_t, int64_t) {}
__attribute__((weak)) void print_p_frame_line(int64_t, int64_t) {}
__attribute__((weak)) void print_sp_frame_line(int64_t, int64_t) {}
__attribute__((weak)) void print_b_frame_line(int64_t, int64_t) {}
__attribute__((weak)) SimDecoderBuffers *sim_decoders = nullptr;
__attribute__((weak)) void simdec_update_after_picture() {}
__attribute__((weak)) void update_pixel_age_map() {}
__attribute__((weak)) int wp_needed_p(int) { return 0; }
__attribute__((weak)) int wp_needed_b(int) { return 0; }

} // namespace quelvo
