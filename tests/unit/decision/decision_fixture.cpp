// The decision tests' picture and the recorders they set into the routine slots.
#include "decision_fixture.h"

#include <algorithm>

#include "bitstream/cavlc_writers.h"
#include "bitstream/vlc.h"
#include "cabac/cabac_writers.h"
#include "control/global_records.h"
#include "decision/fast_decision.h"
#include "decision/inter_partition.h"
#include "decision/intra8x8.h"
#include "decision/mode_decision.h"
#include "edge/edge_intra.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/cavlc.h"
#include "macroblock/intra16_choice.h"
#include "macroblock/rounding.h"
#include "macroblock/scaling_matrix.h"
#include "macroblock/transform.h"
#include "motion/skip_direct.h"
#include "picture/fmo.h"
#include "picture/image.h"
#include "picture/weighted_prediction.h"
#include "ratecontrol/rc_common.h"

namespace quelvo {

// Builds a small intra-slice picture for the decision tests, with hand-built picture state,
// planes, coding tables and a bit writer. DecisionFixture::build saves the shared globals and
// points them at fixture members, and release frees the allocations and puts the saved values
// back. The recorders set into the routine slots read their results from shim, so a test chooses
// bit counts and costs by writing to it after build. The reference 8x8 transforms and flat scale
// tables give tests values to compare with. A test calls build first, then start_mb for the
// macroblock it works on.
ShimControl shim;

// ---- 8x8 integer transforms of the standard (forward core and inverse without the final shift).
void reference_fwd8x8(int (*src)[16], int (*dst)[16], int row, int col) {
  // The row pass reads the whole source block into t before the column pass writes anything, so
  // src and dst may be the same array. row and col offset the block in both.
  int t[8][8];
  auto rows1d = [](const int *in, int *out) {
    // Sums of mirrored samples feed the even outputs and their differences the odd ones. A row of
    // eight ones gives a0..a3 = 2, b0 = b1 = 4, hence out[0] = 8 and zeros elsewhere; after both
    // passes a flat block of value v has 64 * v at its first coefficient.
    const int a0 = in[0] + in[7], a1 = in[1] + in[6], a2 = in[2] + in[5], a3 = in[3] + in[4];
    const int b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
    const int a4 = in[0] - in[7], a5 = in[1] - in[6], a6 = in[2] - in[5], a7 = in[3] - in[4];
    // x + (x >> 1) is the 1.5 weight in integers. The shift rounds down, so -3 gives -2 - 3 = -5;
    // regrouping the terms would change results for odd values.
    const int b4 = a5 + a6 + ((a4 >> 1) + a4), b5 = a4 - a7 - ((a6 >> 1) + a6);
    const int b6 = a4 + a7 - ((a5 >> 1) + a5), b7 = a5 - a6 + ((a7 >> 1) + a7);
    out[0] = b0 + b1;
    out[4] = b0 - b1;
    out[2] = b2 + (b3 >> 1);
    out[6] = (b2 >> 1) - b3;
    out[1] = b4 + (b7 >> 2);
    out[7] = (b4 >> 2) - b7;
    out[3] = b5 + (b6 >> 2);
    out[5] = b6 - (b5 >> 2);
  };
  for (int j = 0; j < 8; ++j) {
    int in[8];
    for (int i = 0; i < 8; ++i)
      in[i] = src[row + j][col + i];
    rows1d(in, t[j]);
  }
  for (int i = 0; i < 8; ++i) {
    int in[8], out[8];
    for (int j = 0; j < 8; ++j)
      in[j] = t[j][i];
    rows1d(in, out);
    for (int j = 0; j < 8; ++j)
      dst[row + j][col + i] = out[j];
  }
}

// Runs rows, then columns, through t like the forward transform, so it also works in place.
// Because the final shift is left out, a block holding just a first coefficient of 64 comes back
// as 64 at every sample, and the caller has to scale it down.
void reference_inv8x8(int (*src)[16], int (*dst)[16], int row, int col) {
  int t[8][8];
  auto inv1d = [](const int *in, int *out) {
    // The even inputs form b0, b2, b4 and b6 and the odd ones b1, b3, b5 and b7; each output pair
    // k and 7 - k is the sum and difference of one even and one odd term.
    const int a0 = in[0] + in[4], a4 = in[0] - in[4];
    const int a2 = (in[2] >> 1) - in[6], a6 = in[2] + (in[6] >> 1);
    const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    const int a1 = -in[3] + in[5] - in[7] - (in[7] >> 1);
    const int a3 = in[1] + in[7] - in[3] - (in[3] >> 1);
    const int a5 = -in[1] + in[7] + in[5] + (in[5] >> 1);
    const int a7 = in[3] + in[5] + in[1] + (in[1] >> 1);
    const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    out[0] = b0 + b7;
    out[1] = b2 + b5;
    out[2] = b4 + b3;
    out[3] = b6 + b1;
    out[4] = b6 - b1;
    out[5] = b4 - b3;
    out[6] = b2 - b5;
    out[7] = b0 - b7;
  };
  for (int j = 0; j < 8; ++j) {
    int in[8];
    for (int i = 0; i < 8; ++i)
      in[i] = src[row + j][col + i];
    inv1d(in, t[j]);
  }
  for (int i = 0; i < 8; ++i) {
    int in[8], out[8];
    for (int j = 0; j < 8; ++j)
      in[j] = t[j][i];
    inv1d(in, out);
    for (int j = 0; j < 8; ++j)
      dst[row + j][col + i] = out[j];
  }
}

// Fills the 8x8 quantiser and dequantiser tables for all three planes, intra and inter alike, with
// the same values. build calls it after create_level_scale_tables so that these values are the
// ones left in place.
void fill_flat_scale_tables() {
  static const int kQuant[6][6] = {
      {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
      {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
      {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
  static const int kDequant[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                     {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                     {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
  // Maps a coefficient position to one of six scale classes, which repeat every four positions in
  // x and y. For example (4, 1) falls in class 3 and (2, 2) in class 2.
  auto cls = [](int x, int y) {
    if (x % 4 == 0 && y % 4 == 0)
      return 0;
    if (x % 2 == 1 && y % 2 == 1)
      return 1;
    if (x % 4 == 2 && y % 4 == 2)
      return 2;
    if ((x % 4 == 0 && y % 2 == 1) || (x % 2 == 1 && y % 4 == 0))
      return 3;
    if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0))
      return 4;
    // What remains is one odd coordinate with the other equal to 2 modulo 4, such as (1, 2).
    return 5;
  };
  for (int p = 0; p < 3; ++p)
    for (int intra = 0; intra < 2; ++intra)
      for (int m = 0; m < 6; ++m)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            quant_scale_8x8[p][intra][m][y][x] = kQuant[m][cls(x, y)];
            // 16 is the weight of a flat scaling list, so the first coefficient at m = 0 gets 16 *
            // 20 = 320. The quantiser entry beside it carries no such factor.
            dequant_scale_8x8[p][intra][m][y][x] = 16 * kDequant[m][cls(x, y)];
          }
}

// ---- Link shims.
namespace {

// Neighbour lookup for a plain frame picture with 16x16 macroblocks; the fourth argument is
// ignored. Offsets may reach one macroblock away at most, from -16 to 31, since dc and dr are
// single steps. Availability follows from position alone: slices and macroblock types are not
// looked at.
void frame_neighbour(MacroblockRecord *mb, int xN, int yN, int, NeighbourPosition *out) {
  const int w = img->PicWidthInMbs;
  const int col = mb->mb_addr_self % w, row = mb->mb_addr_self / w;
  int dc = 0, dr = 0;
  if (xN < 0)
    dc = -1;
  else if (xN > 15)
    dc = 1;
  if (yN < 0)
    dr = -1;
  else if (yN > 15)
    dr = 1;
  // Cleared first so that each early return reports an unavailable neighbour; the other fields
  // then keep their old contents.
  out->available = 0;
  // Macroblocks below, or to the right in the same row, come later in coding order. The one above
  // right passes this test and is limited by the picture width next.
  if (dr > 0 || (dr == 0 && dc > 0))
    return;
  const int c = col + dc, r = row + dr;
  if (c < 0 || r < 0 || c >= w)
    return;
  const int addr = r * w + c;
  if (addr > mb->mb_addr_self)
    return;
  out->available = 1;
  out->mb_address = addr;
  // Wraps the offset into the neighbour: -1 becomes 15 and 16 becomes 0. In a picture two
  // macroblocks wide, macroblock 3 with xN = -1, yN = 0 finds macroblock 2 at x_in_mb = 15, abs_x
  // = 15, abs_y = 16.
  out->x_in_mb = (xN + 16) & 15;
  out->y_in_mb = (yN + 16) & 15;
  out->abs_x = c * 16 + out->x_in_mb;
  out->abs_y = r * 16 + out->y_in_mb;
}

// The slice's element writers for an intra slice of the given entropy coder.
void install_intra_writers(int symbol_mode) {
  // The table is global, so both branches set the same nine entries; otherwise a writer of the
  // other entropy coder could survive from an earlier build.
  SyntaxWriterTable &t = syntax_writer_table;
  if (symbol_mode == 0) {
    t.mb_type = put_ue_element;
    t.sub_type = put_ue_element;
    t.chroma_mode = put_ue_element;
    t.mvd = put_se_element;
    t.delta_qp = put_se_element;
    t.cbp = put_cbp_element;
    t.intra_mode = put_intra_pred_mode_element;
    t.field_flag = put_flag_bit;
    t.transform_flag = put_flag_bit;
  } else {
    t.mb_type = writeMB_typeInfo_CABAC;
    t.sub_type = cabac_write_sub_mb_type;
    t.intra_mode = cabac_write_intra_mode;
    t.mvd = cabac_write_mvd;
    t.cbp = cabac_write_cbp;
    t.delta_qp = cabac_write_dquant;
    t.chroma_mode = cabac_write_chroma_intra_mode;
    t.field_flag = cabac_write_field_flag;
    t.transform_flag = cabac_write_transform_size_flag;
  }
  // An intra slice codes no reference indices, so a test that does must set these writers itself.
  for (int l = 0; l < 6; ++l)
    t.ref_idx_writers[l] = nullptr;
}
// Layer recorder: counts the calls and reports (and writes, so that the snapshot has something to undo)
// the bits set for the macroblock's type.
int record_mb_layer(MacroblockRecord *mb, int, int *coeff_bits) {
  ++shim.mb_layer_calls;
  *coeff_bits = shim.mb_layer_coeff_bits;
  // Indexed by macroblock type, which lets a test give each candidate mode its own rate.
  const int bits = shim.mb_layer_bits_by_type[mb->mb_type];
  BitstreamRecord *bs = img->currentSlice->partArr[0].bitstream;
  // Appends one-bits to the first partition, highest bit first, flushing a byte whenever
  // bits_to_go reaches zero. Starting from an empty byte, 10 bits write one 0xFF and leave two
  // bits pending with bits_to_go = 6.
  for (int i = 0; i < bits; ++i) {
    bs->pending_byte = uint8_t((bs->pending_byte << 1) | 1);
    if (--bs->bits_to_go == 0) {
      bs->streamBuffer[bs->byte_pos++] = bs->pending_byte;
      bs->bits_to_go = 8;
      bs->pending_byte = 0;
    }
  }
  // The coefficient bits are handed back separately through coeff_bits and are neither added here
  // nor written to the stream.
  return bits;
}

// Intra 16x16 chooser recorder: the mode and cost set by the test.
double choose_set_intra16x16_mode(MacroblockRecord *, int *mode) {
  *mode = shim.i16_mode;
  // No samples are examined, so how Intra 16x16 compares with other modes depends on the cost in
  // shim.
  return shim.i16_cost;
}
} // namespace

// ---- The fixture.
namespace {
imgpel **source_luma_rows = nullptr;
}
// Returns the same source luma rows that build puts in imgY_org.
imgpel **imgY_org_frame_plane() { return source_luma_rows; }

// Each build needs a release before the next one: a second build would save the fixture's own
// settings as the originals. yuv is 0 for luma only, then 1, 2 and 3 for 4:2:0, 4:2:2 and 4:4:4.
// Settings assigned here, such as PartitionMode, override what a test set earlier, so tests change
// them afterwards.
void DecisionFixture::build(int mbs_x, int mbs_y, int symbol_mode, int bit_depth, int yuv) {
  saved_input_ = *input;
  saved_img_ = img;
  shim = ShimControl{};
  shim.cabac_coeff_bits = 8;
  state_ = std::make_unique<PictureCodingState>();
  img = state_.get();
  const int w = 16 * mbs_x, h = 16 * mbs_y;
  input->SymbolMode = symbol_mode;
  input->RDOptimization = 1;
  input->PartitionMode = 0;
  input->YUVFormat = yuv;
  input->SeparateColourPlane = 0;
  input->Transform8x8Mode = 2;
  input->WeightY = 1;
  input->WeightCb = 1;
  input->WeightCr = 1;
  img->slice_type = I_SLICE;
  img->luma_width = w;
  img->luma_height = h;
  img->PicWidthInMbs = mbs_x;
  img->FrameHeightInMbs = mbs_y;
  img->FrameSizeInMbs = img->PicSizeInMbs = mbs_x * mbs_y;
  img->BitDepthY = img->BitDepthC = bit_depth;
  // Six QP steps per extra bit of depth: 10-bit samples give an offset of 12.
  img->QpBdOffsetY = img->QpBdOffsetC = 6 * (bit_depth - 8);
  for (int p = 0; p < 3; ++p) {
    img->max_pel_value[p] = (1 << bit_depth) - 1;
    // Mid-grey: 128 at 8 bits, 512 at 10 bits.
    img->dc_pred_value[p] = 1 << (bit_depth - 1);
  }
  img->max_pel_value_cur = img->max_pel_value[0];
  img->dc_pred_value_cur = img->dc_pred_value[0];
  img->proc_chroma_format = img->chroma_format_idc = yuv;
  img->MbWidthC = yuv == 0 ? 0 : (yuv == 3 ? 16 : 8);
  img->MbHeightC = yuv == 0 ? 0 : (yuv == 1 ? 8 : 16);
  img->num_chroma_blk8x8 = yuv == 0 ? 0 : (yuv == 1 ? 2 : (yuv == 2 ? 4 : 8));
  sps_.chroma_format_idc = yuv;
  active_sps = &sps_;
  current_pps = &pps_;

  // Without chroma the planes shrink to a single sample rather than none, so the row pointers
  // taken below still have something to point at.
  const int wc = yuv == 0 ? 1 : (yuv == 3 ? w : w / 2), hc = yuv == 0 ? 1 : (yuv == 1 ? h / 2 : h);
  planes_.assign(6, {});
  rows_.assign(6, {});
  // Planes 0 to 2 are the source Y, Cb and Cr, and planes 3 to 5 the reconstruction in the same
  // order. The rows point into the vectors, which must therefore not be resized until the next
  // build.
  for (int k = 0; k < 6; ++k) {
    const int pw = (k % 3) == 0 ? w : wc, ph = (k % 3) == 0 ? h : hc;
    planes_[k].assign(size_t(pw) * ph, 0);
    for (int j = 0; j < ph; ++j)
      rows_[k].push_back(&planes_[k][size_t(j) * pw]);
  }
  source_luma_rows = rows_[0].data();
  imgY_org = rows_[0].data();
  imgUV_org[0] = rows_[1].data();
  imgUV_org[1] = rows_[2].data();
  pic_ = StorablePictureRecord{};
  pic_.luma_plane = rows_[3].data();
  // Static because pic_.chroma_planes keeps pointing at it after build returns.
  static imgpel **chroma[2];
  chroma[0] = rows_[4].data();
  chroma[1] = rows_[5].data();
  pic_.chroma_planes = chroma;
  for (int p = 0; p < 3; ++p)
    pic_.plane_samples[p] = rows_[3 + p].data();
  pic_.cur_plane_samples = pic_.plane_samples[0];
  get_mem3D(reinterpret_cast<uint8_t ****>(&ref_idx_), 2, h / 4, w / 4);
  get_mem3Dint64(&ref_ids_, 6, h / 4, w / 4);
  get_mem4Dshort(&mv_, 2, h / 4, w / 4, 2);
  pic_.block_ref_idx = ref_idx_;
  pic_.block_ref_pic_ids = ref_ids_;
  pic_.block_mv = mv_;
  enc_cur_picture = &pic_;

  map4_.assign(size_t(w / 4) * (h / 4), -1);
  map8_.assign(size_t(w / 4) * (h / 4), -1);
  map4_rows_.clear();
  map8_rows_.clear();
  for (int j = 0; j < h / 4; ++j) {
    map4_rows_.push_back(&map4_[size_t(j) * (w / 4)]);
    map8_rows_.push_back(&map8_[size_t(j) * (w / 4)]);
  }
  img->intra4x4_mode_map = map4_rows_.data();
  img->intra8x8_mode_map = map8_rows_.data();
  intra_block_.assign(size_t(img->FrameSizeInMbs), 1);
  img->intra_block = intra_block_.data();
  mbs_.assign(size_t(img->FrameSizeInMbs), MacroblockRecord{});
  // frame_neighbour derives the column and row from this address.
  for (int a = 0; a < img->FrameSizeInMbs; ++a)
    mbs_[a].mb_addr_self = a;
  img->mb_data = mbs_.data();
  // Macroblock positions (column, row) for the routines that look them up.
  pos_.resize(2 * size_t(img->FrameSizeInMbs + 1));
  pos_rows_.resize(size_t(img->FrameSizeInMbs + 1));
  // Runs one past the last macroblock, so the table also has an entry for the address equal to the
  // picture size.
  for (int a = 0; a <= img->FrameSizeInMbs; ++a) {
    pos_rows_[a] = &pos_[2 * size_t(a)];
    pos_[2 * size_t(a)] = a % mbs_x;
    pos_[2 * size_t(a) + 1] = a / mbs_x;
  }
  saved_pos_ = mb_pos_table;
  mb_pos_table = pos_rows_.data();
  mb_position_routine = mb_position_frame;
  img->plane_mb_size[0][0] = img->plane_mb_size[0][1] = 16;
  for (int p = 1; p < 3; ++p) {
    img->plane_mb_size[p][0] = img->MbWidthC;
    img->plane_mb_size[p][1] = img->MbHeightC;
  }
  // One slice group covering the picture.
  group_map_.assign(size_t(img->FrameSizeInMbs), 0);
  saved_group_map_ = MBAmap;
  MBAmap = group_map_.data();
  // Four luma 8x8 blocks plus the chroma ones per macroblock, for example 4 + 2 = 6 in 4:2:0.
  get_mem3Dint(&total_coeff_, img->FrameSizeInMbs, 4, 4 + img->num_chroma_blk8x8);
  img->total_coeff_table = total_coeff_;
  // The picture state's coefficient lists, in the layout the best-mode stores share (they are swapped).
  get_mem_ACcoeff(&cof_ac_);
  get_mem_DCcoeff(&cof_dc_);
  img->cofAC = cof_ac_;
  img->cofDC = cof_dc_;
  get_mem3Dint(&adj4_, 4, 16, 16);
  get_mem3Dint(&adj8_, 3, 16, 16);
  get_mem4Dint(&adj4_cr_, 2, 4, 16, 16);
  get_mem4Dint(&adj8_cr_, 2, 3, 16, 16);
  img->round_adj4x4 = adj4_;
  img->round_adj8x8 = adj8_;
  img->round_adj4x4_cr = adj4_cr_;
  img->round_adj8x8_cr = adj8_cr_;
  img->max_ref_pictures = 1;
  // The fourth dimension is the number of reference pictures and matches max_ref_pictures above.
  // The dimensions passed when freeing in release must match these.
  get_mem6Dshort(&searched_, 4, 4, 2, 1, 9, 2);
  get_mem6Dshort(&predictors_, 4, 4, 2, 1, 9, 2);
  img->searched_mvs = searched_;
  img->mv_predictors = predictors_;

  // QP / 6 and QP % 6 tables of the picture's depth.
  input->BitDepthLuma = input->BitDepthChroma = bit_depth;
  create_level_scale_tables();
  fill_flat_scale_tables();

  buffer_.assign(1 << 16, 0);
  // The bit writer has to be set up before the arithmetic coder, which starts on it.
  init_bitstream(&stream_, buffer_.data(), int(buffer_.size()));
  part_ = DataPartitionRecord{};
  part_.bitstream = &stream_;
  if (symbol_mode == 1)
    cabac_encoder_begin(&part_.encoder_state, buffer_.data(), &stream_);
  motion_ = create_contexts_MotionInfo();
  texture_ = create_contexts_TextureInfo();
  init_motion_contexts(motion_, I_SLICE, 0, 26);
  init_texture_contexts(texture_, I_SLICE, 0, 26);
  slice_ = SliceRecord{};
  slice_.partArr = &part_;
  slice_.motion_contexts = motion_;
  slice_.texture_contexts = texture_;
  img->currentSlice = &slice_;
  picture_ = Picture{};
  img->currentPicture = &picture_;
  // Created once and kept across builds, as release does not free it; its states are reset on
  // every build instead.
  if (edge_intra_contexts == nullptr)
    edge_intra_contexts = create_contexts_TextureInfo();
  init_texture_contexts(edge_intra_contexts, I_SLICE, 0, 26);
  tq_luma8x8_fn = tq_luma8x8;
  install_intra_writers(symbol_mode);
  trial_mb_layer_writer = record_mb_layer;
  intra16x16_mode_chooser = choose_set_intra16x16_mode;
  // Quantiser rounding offset tables of the picture's depth (all offsets zero until a test sets them).
  input->BitDepthLuma = input->BitDepthChroma = bit_depth;
  create_rounding_offset_tables();
  neighbour_position_routine = frame_neighbour;
  // The number of partitions a snapshot covers follows the settings at this moment, here
  // PartitionMode 0. A test that changes the mode needs its own snapshot, created after the
  // change.
  cs_mode_trial = init_coding_state();
}

// Frees with sizes and arrays read through img, so img may be switched back to the saved one only
// after the frees.
void DecisionFixture::release() {
  free_coding_state(cs_mode_trial);
  cs_mode_trial = nullptr;
  free_contexts_MotionInfo(motion_);
  free_contexts_TextureInfo(texture_);
  free_mem3D(reinterpret_cast<uint8_t ***>(ref_idx_), 2);
  free_mem3Dint64(ref_ids_, 6);
  free_mem4Dshort(mv_, 2, img->luma_height / 4);
  free_mem3Dint(total_coeff_, img->FrameSizeInMbs);
  release_mem_ACcoeff(img->cofAC); // the decision may have exchanged the arrays
  release_mem_DCcoeff(img->cofDC);
  free_mem3Dint(adj4_, 4);
  free_mem3Dint(adj8_, 3);
  free_mem4Dint(adj4_cr_, 2, 4);
  free_mem4Dint(adj8_cr_, 2, 3);
  free_mem6Dshort(searched_, 4, 4, 2, 1);
  free_mem6Dshort(predictors_, 4, 4, 2, 1);
  // These two slots go back to the encoder's own routines, not to whatever they held before build.
  trial_mb_layer_writer = put_macroblock_layer;
  intra16x16_mode_chooser = select_intra16x16_mode;
  release_rounding_offset_tables();
  release_level_scale_tables();
  MBAmap = saved_group_map_;
  // The parameter sets were the fixture's own: leave none active.
  active_sps = nullptr;
  current_pps = nullptr;
  mb_pos_table = saved_pos_;
  *input = saved_input_;
  // The fixture's picture state itself lives on in state_ until the next build replaces it.
  img = saved_img_;
  enc_cur_picture = nullptr;
}

// Moves the current position to macroblock a without clearing its record, so counters and flags
// from earlier use remain. With two macroblocks per row, a = 3 gives column 1, row 1, luma
// position (16, 16), 4x4 block position (4, 4) and, in 4:2:0, chroma position (8, 8). The returned
// pointer is valid until the next build.
MacroblockRecord *DecisionFixture::start_mb(int a) {
  MacroblockRecord *mb = &img->mb_data[a];
  img->mb_addr = a;
  img->mb_col = a % img->PicWidthInMbs;
  img->mb_row = a / img->PicWidthInMbs;
  img->mb_pel_x = img->org_pel_x = 16 * img->mb_col;
  img->mb_pel_y = img->org_pel_y = 16 * img->mb_row;
  img->mb_pel_c_x = img->org_pel_c_x = img->mb_col * img->MbWidthC;
  img->mb_pel_c_y = img->org_pel_c_y = img->mb_row * img->MbHeightC;
  img->blk4_x = 4 * img->mb_col;
  img->blk4_y = 4 * img->mb_row;
  return mb;
}

// Gives every QP and each of the six kinds the same mode lambda. The motion tables just have their
// pointers linked; their values are left as they are. Call it after build, which replaces the
// picture state that holds these pointers.
void DecisionFixture::install_lambdas(double mode_lambda) {
  for (int q = 0; q < 80; ++q) {
    lambda_row_[q] = mode_lambda;
    motion_rows_[q] = motion_row_[q];
    motion_fp_rows_[q] = motion_fp_row_[q];
  }
  for (int k = 0; k < 6; ++k) {
    lambda_kinds_[k] = lambda_row_;
    motion_kinds_[k] = motion_rows_;
    motion_fp_kinds_[k] = motion_fp_rows_;
  }
  img->lambda_mode = lambda_kinds_;
  img->lambda_motion = motion_kinds_;
  img->lambda_motion_fp = motion_fp_kinds_;
}

// Block sizes by partition type, in samples and in 4x4 units: type 2 is 16x8, or 4x2. Since
// release restores the saved input, this has to be repeated after each build that needs it.
void DecisionFixture::set_block_sizes() {
  const int sizes[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  for (int bt = 0; bt < 8; ++bt)
    for (int k = 0; k < 2; ++k) {
      input->block_size_pels[bt][k] = sizes[bt][k];
      input->block_size_4x4[bt][k] = sizes[bt][k] / 4;
    }
}

// Sets source luma alone; chroma keeps the zeros from build.
void DecisionFixture::fill_source(int value) {
  std::fill(planes_[0].begin(), planes_[0].end(), imgpel(value));
}
// Plane 3 is the reconstructed luma, from which intra prediction takes its neighbouring samples.
void DecisionFixture::fill_recon(int value) {
  std::fill(planes_[3].begin(), planes_[3].end(), imgpel(value));
}

} // namespace quelvo
