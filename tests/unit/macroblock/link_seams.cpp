// Stand-in element writers that the macroblock layer tests set into the writer table, and a recorder
// for the CABAC residual writer slot.
#include "bitstream/cavlc_writers.h"
#include "bitstream/vlc.h"
#include "cabac/cabac_engine.h"
#include "cabac/cabac_writers.h"
#include "control/global_records.h"
#include "control/report.h"
#include "global.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/macroblock.h"
#include "macroblock/prediction.h"
#include "macroblock/transform.h"
#include "mb_test_env.h"
#include "motion/full_search.h"
#include "picture/fmo.h"
#include "picture/image.h"
#include "picture/intra_refresh.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_common.h"
#include "ratecontrol/rc_quadratic.h"
#include "refbuf/colocated.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

void seam_write(BitstreamRecord *bs, int len, unsigned code) {
  for (int i = len - 1; i >= 0; --i) {
    // bits_to_go is the number of free bits in pending_byte, 8 when it is empty. Writing 101 into
    // an empty byte leaves pending_byte at 5 and bits_to_go at 5. An unfinished byte stays there
    // for the next call and is not yet in streamBuffer.
    bs->pending_byte = static_cast<uint8_t>((bs->pending_byte << 1) | ((code >> i) & 1));
    if (--bs->bits_to_go == 0) {
      bs->streamBuffer[bs->byte_pos++] = bs->pending_byte;
      bs->bits_to_go = 8;
      bs->pending_byte = 0;
    }
  }
}

// Exp-Golomb code: m is the position of the highest set bit of v + 1, and writing v + 1 in 2m + 1
// bits puts m zeros in front of it. For v = 4, v + 1 is 5 and m is 2, which gives 00101.
int seam_ue(BitstreamRecord *bs, unsigned v) {
  int m = 0;
  while (((v + 1) >> (m + 1)) != 0)
    ++m;
  seam_write(bs, 2 * m + 1, v + 1);
  return 2 * m + 1;
}
} // namespace

// Stand-ins for the CAVLC element writers (ue, se, flag, cbp, intra mode), enough for the layer tests.
void seam_put_se(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int v = se->first_value;
  // Signed values alternate on the unsigned codes: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
  se->bit_length = seam_ue(dp->bitstream, v > 0 ? 2u * v - 1 : static_cast<unsigned>(-2 * v));
}
void seam_put_flag(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  seam_write(dp->bitstream, 1, se->first_value & 1);
  se->bit_length = 1;
}
void seam_put_inverted_flag(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  seam_write(dp->bitstream, 1, (se->first_value & 1) ^ 1);
  se->bit_length = 1;
}
void seam_put_intra_mode(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  // -1 stands for the predicted mode and costs a single 1 bit. Otherwise the mask keeps three
  // bits, so the first of the four is the 0 flag: mode 5 gives 0101.
  if (se->first_value == -1) {
    seam_write(dp->bitstream, 1, 1);
    se->bit_length = 1;
  } else {
    seam_write(dp->bitstream, 4, se->first_value & 7);
    se->bit_length = 4;
  }
}
void seam_put_cbp(MacroblockRecord *mb, SyntaxElementRecord *se, DataPartitionRecord *dp) {
  // Column 0 is the intra mapping, but only for these types; I16MB falls to column 1 like the
  // inter types.
  const int col = (mb->mb_type == I4MB || mb->mb_type == SI4MB || mb->mb_type == I8MB) ? 0 : 1;
  // Formats 0 and 3 use the 16-entry mapping, so first_value must be below 16 there and below 48
  // otherwise.
  const bool with_chroma = img->chroma_format_idc == 1 || img->chroma_format_idc == 2;
  const int code =
      with_chroma ? cbp_code_num_chroma[se->first_value][col] : cbp_code_num_mono[se->first_value][col];
  se->bit_length = seam_ue(dp->bitstream, static_cast<unsigned>(code));
}

namespace test {
// Grows with each recorded call and is not emptied here, so a test that counts calls has to clear
// it first.
std::vector<CabacResidualCall> cabac_residual_calls;

// Fills the writer table with the CAVLC stand-ins above; ref_idx slots by the list sizes given.
void install_cavlc_writers(const int list_sizes[6]) {
  syntax_writer_table.mvd = seam_put_se;
  syntax_writer_table.field_flag = seam_put_flag;
  syntax_writer_table.delta_qp = seam_put_se;
  syntax_writer_table.transform_flag = seam_put_flag;
  syntax_writer_table.chroma_mode = put_ue_element;
  syntax_writer_table.cbp = seam_put_cbp;
  syntax_writer_table.mb_type = put_ue_element;
  syntax_writer_table.intra_mode = seam_put_intra_mode;
  syntax_writer_table.sub_type = put_ue_element;
  // A list of one needs no bits, as the index can only be 0. A list of two takes one inverted bit,
  // so index 0 is written as 1. An empty list has a null slot, which must not be called.
  for (int l = 0; l < 6; ++l)
    syntax_writer_table.ref_idx_writers[l] =
        list_sizes[l] == 0   ? nullptr
        : list_sizes[l] == 1 ? [](SyntaxElementRecord *e, DataPartitionRecord *) { e->bit_length = 0; }
        : list_sizes[l] == 2 ? seam_put_inverted_flag
                             : put_ue_element;
}
} // namespace test

void record_cabac_residual(SyntaxElementRecord *se, DataPartitionRecord *) {
  // Copies the img fields now, because they are global and change from block to block.
  test::cabac_residual_calls.push_back({se->element_kind, se->first_value, se->second_value,
                                        se->context_index, img->subblock_x, img->subblock_y,
                                        img->coef_ctx_flag, img->coef_ctx_comp});
  // A nominal length, so each recorded element counts as one bit for the caller.
  se->bit_length = 1;
}



} // namespace quelvo
