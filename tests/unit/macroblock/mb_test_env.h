// A small picture set up in the coding state for the macroblock tests: macroblock records, position
// table, nC table, coefficient lists and one data partition with a byte buffer, plus a bit reader.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"
#include "configfile.h"
#include "control/global_records.h"
#include "control/memalloc.h"
#include "global.h"
#include "picture/fmo.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "picture/slice.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace test {

// Constructing an object replaces the global coding state and destroying it puts the saved state
// back, so overlapping objects have to end in the reverse order of their creation. The globals and
// the slice hold pointers into its members, so it must not be copied or moved while in use.
class MbTestEnv {
public:
  // Sizes are in macroblocks. With mbaff the height has to be even, as addresses go in vertical
  // pairs: 3 x 4 macroblocks make 3 x 2 pairs.
  MbTestEnv(int width_mbs, int height_mbs, int chroma_format = 1, bool mbaff = false) {
    saved_img_ = *img;
    saved_input_ = *input;
    *img = PictureCodingState{};
    *input = ConfigParams{};
    input->ProfileIDC = 100;
    img->PicWidthInMbs = width_mbs;
    img->FrameHeightInMbs = height_mbs;
    img->PicSizeInMbs = img->FrameSizeInMbs = width_mbs * height_mbs;
    img->chroma_format_idc = chroma_format;
    img->MbWidthC = chroma_format == 0 ? 0 : (chroma_format == 3 ? 16 : 8);
    img->MbHeightC = chroma_format == 0 ? 0 : (chroma_format == 1 ? 8 : 16);
    img->plane_mb_size[0][0] = img->plane_mb_size[0][1] = 16;
    for (int p = 1; p < 3; ++p) {
      img->plane_mb_size[p][0] = img->MbWidthC;
      img->plane_mb_size[p][1] = img->MbHeightC;
    }
    img->num_chroma_blk8x8 = chroma_format == 0 ? 0 : (chroma_format == 1 ? 2 : (chroma_format == 2 ? 4 : 8));
    img->num_chroma_dc = chroma_format == 1 ? 4 : (chroma_format == 2 ? 8 : 0);
    img->BitDepthY = img->BitDepthC = 8;
    img->MbaffFrameFlag = mbaff ? 1 : 0;
    mb_position_routine = mbaff ? mb_position_mbaff : mb_position_frame;
    neighbour_position_routine = mbaff ? neighbour_pixel_mbaff : neighbour_pixel_frame;

    const int n = img->PicSizeInMbs;
    mbs_.assign(n, MacroblockRecord{});
    img->mb_data = mbs_.data();
    for (int a = 0; a < n; ++a)
      mbs_[a].mb_addr_self = a;
    // One entry more than there are macroblocks, so the address just past the last one also has a
    // position. In a 3 x 3 picture entry 9 is column 0, row 3.
    pos_.resize(2 * (n + 1));
    pos_rows_.resize(n + 1);
    for (int a = 0; a <= n; ++a) {
      pos_rows_[a] = &pos_[2 * a];
      pos_[2 * a] = a % width_mbs;
      pos_[2 * a + 1] = a / width_mbs;
    }
    saved_pos_ = mb_pos_table;
    mb_pos_table = pos_rows_.data();

    // Four entries are for luma and the others for chroma, giving 6 for 4:2:0 and 12 for 4:4:4.
    // The table is indexed by macroblock, then x, then this column.
    const int cols = 4 + img->num_chroma_blk8x8;
    tc_.assign(static_cast<size_t>(n) * 4 * cols, 0);
    tc_rows_.resize(static_cast<size_t>(n) * 4);
    tc_mbs_.resize(n);
    for (int a = 0; a < n; ++a) {
      for (int x = 0; x < 4; ++x)
        tc_rows_[4 * a + x] = &tc_[(static_cast<size_t>(a) * 4 + x) * cols];
      tc_mbs_[a] = &tc_rows_[4 * a];
    }
    img->total_coeff_table = tc_mbs_.data();

    const int blocks8 = 4 + (chroma_format == 3 ? 8 : img->num_chroma_blk8x8);
    ac_.assign(static_cast<size_t>(blocks8) * 4 * 2 * 65, 0);
    ac_l2_.resize(static_cast<size_t>(blocks8) * 4 * 2);
    ac_l1_.resize(static_cast<size_t>(blocks8) * 4);
    ac_l0_.resize(blocks8);
    // The pointer levels are flat vectors, sized in full before addresses into them are taken,
    // since growth would move them. Block 5, sub-block 2, array 1 has index 5 * 8 + 2 * 2 + 1 = 45
    // and starts at ac_[2925].
    for (int b = 0; b < blocks8 * 4 * 2; ++b)
      ac_l2_[b] = &ac_[static_cast<size_t>(b) * 65];
    for (int b = 0; b < blocks8 * 4; ++b)
      ac_l1_[b] = &ac_l2_[2 * b];
    for (int b = 0; b < blocks8; ++b)
      ac_l0_[b] = &ac_l1_[4 * b];
    img->cofAC = ac_l0_.data();
    dc_.assign(3 * 2 * 65, 0);
    dc_l1_.resize(6);
    dc_l0_.resize(3);
    for (int i = 0; i < 6; ++i)
      dc_l1_[i] = &dc_[i * 65];
    for (int i = 0; i < 3; ++i)
      dc_l0_[i] = &dc_l1_[2 * i];
    img->cofDC = dc_l0_.data();

    intra_block_.assign(n, 1);
    img->intra_block = intra_block_.data();

    // One slice group: every macroblock in group 0, in raster order.
    group_map_.assign(n, 0);
    saved_group_map_ = MBAmap;
    MBAmap = group_map_.data();

    buffer_.assign(1 << 16, 0);
    for (int p = 0; p < 3; ++p) {
      bs_[p] = BitstreamRecord{};
      bs_[p].bits_to_go = 8;
      // Each partition gets 16384 bytes of its own within the 65536-byte buffer, so partition 2
      // starts at byte 32768.
      bs_[p].streamBuffer = buffer_.data() + p * (1 << 14);
      bs_[p].buffer_size = 1 << 14;
      parts_[p].bitstream = &bs_[p];
    }
    slice_ = SliceRecord{};
    slice_.max_part_nr = 1;
    slice_.partArr = parts_;
    img->currentSlice = &slice_;
    saved_map_[0] = partition_map_by_mode[0];
    saved_map_[1] = partition_map_by_mode[1];
    partition_map_by_mode[0] = kSingle;
    partition_map_by_mode[1] = kPartitioned;
  }

  struct FreeMotion {
    void operator()(MotionInfoContextSet *m) const { free_contexts_MotionInfo(m); }
  };
  struct FreeTexture {
    void operator()(TextureInfoContextSet *t) const { free_contexts_TextureInfo(t); }
  };
  // The slice holds raw pointers to these sets. Ownership stays here, and a second start_cabac()
  // frees the earlier sets through the matching free routine.
  std::unique_ptr<MotionInfoContextSet, FreeMotion> motion_;
  std::unique_ptr<TextureInfoContextSet, FreeTexture> texture_;

  ~MbTestEnv() {
    // The destructor body runs before the members are destroyed, so these globals have let go of
    // the vectors before the storage goes away.
    MBAmap = saved_group_map_;
    *img = saved_img_;
    *input = saved_input_;
    mb_pos_table = saved_pos_;
    partition_map_by_mode[0] = saved_map_[0];
    partition_map_by_mode[1] = saved_map_[1];
  }

  // Real CABAC state for the slice: context sets initialised at QP 28 and every partition's coder started.
  void start_cabac() {
    // The slice type is read at this point, so a test has to set img->slice_type before the call.
    motion_.reset(create_contexts_MotionInfo());
    texture_.reset(create_contexts_TextureInfo());
    init_motion_contexts(motion_.get(), img->slice_type, 0, 28);
    init_texture_contexts(texture_.get(), img->slice_type, 0, 28);
    slice_.motion_contexts = motion_.get();
    slice_.texture_contexts = texture_.get();
    for (int p = 0; p < 3; ++p)
      cabac_encoder_begin(&parts_[p].encoder_state, bs_[p].streamBuffer, &bs_[p]);
  }

  MacroblockRecord *mb(int a) { return &mbs_[a]; }
  BitstreamRecord *bitstream(int p = 0) { return &bs_[p]; }
  DataPartitionRecord *partition(int p = 0) { return &parts_[p]; }
  SliceRecord *slice() { return &slice_; }

  // Bits written so far into partition p, as a string of '0' and '1'.
  std::string bits(int p = 0) const {
    std::string s;
    const BitstreamRecord &b = bs_[p];
    for (int i = 0; i < b.byte_pos; ++i)
      for (int k = 7; k >= 0; --k)
        s += ((b.streamBuffer[i] >> k) & 1) ? '1' : '0';
    // Bits of an unfinished byte sit at its low end. With bits_to_go = 5, three bits have been
    // written and a pending value of 5 adds 101; with 8 the loop does not run.
    for (int k = 7 - b.bits_to_go; k >= 0; --k)
      s += ((b.pending_byte >> k) & 1) ? '1' : '0';
    return s;
  }

  // Sets the (level, run) list of a block; a 0 level ends it.
  static void set_list(int *levels, int *runs, const std::vector<int> &coef_in_scan_order) {
    // Each run counts the zeros in front of its level. The input 0, 3, 0, 0, -1, 0 gives levels 3,
    // -1, 0 and runs 1, 2, 0, and the zeros after the last level leave no trace.
    int run = 0, n = 0;
    for (int c : coef_in_scan_order) {
      if (c == 0) {
        ++run;
        continue;
      }
      levels[n] = c;
      runs[n] = run;
      ++n;
      run = 0;
    }
    // Both arrays need one entry beyond the number of nonzero coefficients. An empty or all-zero
    // input writes just this end mark at index 0.
    levels[n] = 0;
    runs[n] = 0;
  }

  std::vector<int> intra_block_;

  std::vector<uint8_t> group_map_;

  uint8_t *saved_group_map_ = nullptr;

private:
  static constexpr int kSingle[18] = {0};
  static constexpr int kPartitioned[18] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0};
  PictureCodingState saved_img_;
  ConfigParams saved_input_;
  int **saved_pos_;
  const int *saved_map_[2];
  std::vector<MacroblockRecord> mbs_;
  std::vector<int> pos_;
  std::vector<int *> pos_rows_;
  std::vector<int> tc_;
  std::vector<int *> tc_rows_;
  std::vector<int **> tc_mbs_;
  std::vector<int> ac_;
  std::vector<int *> ac_l2_;
  std::vector<int **> ac_l1_;
  std::vector<int ***> ac_l0_;
  std::vector<int> dc_;
  std::vector<int *> dc_l1_;
  std::vector<int **> dc_l0_;
  std::vector<uint8_t> buffer_;
  BitstreamRecord bs_[3];
  DataPartitionRecord parts_[3];
  SliceRecord slice_;
};

void install_cavlc_writers(const int list_sizes[6]);

// Calls of the CABAC residual writer recorded by its stand-in (1 bit each).
struct CabacResidualCall {
  int kind, level, run, category, subblock_x, subblock_y, ctx_flag, ctx_comp;
};
extern std::vector<CabacResidualCall> cabac_residual_calls;
} // namespace test
// Records the CABAC residual pairs the layer writes, in place of the real writer.
void record_cabac_residual(SyntaxElementRecord *se, DataPartitionRecord *dp);
namespace test {

// The picture being coded (samples, field flags, motion) and the per-macroblock motion arrays.
class PictureFixture {
public:
  // Reads the picture size from img and hooks its arrays into it, so an MbTestEnv has to exist
  // first and this object has to be destroyed before it.
  PictureFixture() {
    const int w = 16 * img->PicWidthInMbs, h = 16 * img->FrameHeightInMbs;
    const int cw = img->MbWidthC * img->PicWidthInMbs, ch = img->MbHeightC * img->FrameHeightInMbs;
    get_mem2Dpel(&pic_.luma_plane, h, w);
    if (cw > 0)
      get_mem3Dpel(&pic_.chroma_planes, 2, ch, cw);
    chroma_ = cw > 0;
    field_.assign(img->PicSizeInMbs, 0);
    pic_.mb_field = field_.data();
    h4_ = h / 4;
    w4_ = w / 4;
    refs_.assign(2 * h4_ * w4_, -1);
    ref_rows_.resize(2 * h4_);
    ref_lists_.resize(2);
    ids_.assign(6 * h4_ * w4_, -1);
    id_rows_.resize(6 * h4_);
    id_lists_.resize(6);
    mv_.assign(2 * h4_ * w4_ * 2, 0);
    mv_cells_.resize(2 * h4_ * w4_);
    mv_rows_.resize(2 * h4_);
    mv_lists_.resize(2);
    for (int l = 0; l < 6; ++l) {
      for (int j = 0; j < h4_; ++j) {
        id_rows_[l * h4_ + j] = &ids_[(l * h4_ + j) * w4_];
        // Reference ids have six lists but reference indices and vectors have two, so going on for
        // l >= 2 would run past their storage.
        if (l < 2) {
          ref_rows_[l * h4_ + j] = &refs_[(l * h4_ + j) * w4_];
          // Vectors have one more pointer level, for the two components. On a 12 x 12 grid of
          // blocks, list 1, row 2, column 3 is cell 171 and its pair starts at mv_[342].
          for (int i = 0; i < w4_; ++i)
            mv_cells_[(l * h4_ + j) * w4_ + i] = &mv_[((l * h4_ + j) * w4_ + i) * 2];
          mv_rows_[l * h4_ + j] = &mv_cells_[(l * h4_ + j) * w4_];
        }
      }
      id_lists_[l] = &id_rows_[l * h4_];
      if (l < 2) {
        ref_lists_[l] = &ref_rows_[l * h4_];
        mv_lists_[l] = &mv_rows_[l * h4_];
      }
    }
    pic_.block_ref_idx = ref_lists_.data();
    pic_.block_ref_pic_ids = id_lists_.data();
    pic_.block_mv = mv_lists_.data();
    saved_pic_ = enc_cur_picture;
    enc_cur_picture = &pic_;
    // Addresses of the four img fields let one loop save, allocate and install each array. The
    // destructor lists them in the same order so that each field gets its own old value back.
    short *******slots[4] = {&img->searched_mvs, &img->mv_predictors, &img->bipred_mvs_a, &img->bipred_mvs_b};
    for (int k = 0; k < 4; ++k) {
      saved_mvs_[k] = *slots[k];
      get_mem6Dshort(&mvs_[k], 4, 4, 2, 4, 9, 2);
      *slots[k] = mvs_[k];
    }
  }
  ~PictureFixture() {
    free_mem2Dpel(pic_.luma_plane);
    if (chroma_)
      free_mem3Dpel(pic_.chroma_planes, 2);
    short *******slots[4] = {&img->searched_mvs, &img->mv_predictors, &img->bipred_mvs_a, &img->bipred_mvs_b};
    for (int k = 0; k < 4; ++k) {
      free_mem6Dshort(mvs_[k], 4, 4, 2, 4);
      *slots[k] = saved_mvs_[k];
    }
    enc_cur_picture = saved_pic_;
  }
  StorablePictureRecord *pic() { return &pic_; }
  // Sets the list-l reference index of every 4x4 block of the macroblock at block position (bx, by).
  void set_refs(int list, int bx, int by, int w, int h, int ref) {
    // Here w and h count 4x4 blocks too, so a whole macroblock is 4 by 4. The rectangle must lie
    // inside the picture, as no bound is checked.
    for (int j = by; j < by + h; ++j)
      for (int i = bx; i < bx + w; ++i)
        pic_.block_ref_idx[list][j][i] = static_cast<int8_t>(ref);
  }

private:
  StorablePictureRecord pic_{};
  StorablePictureRecord *saved_pic_;
  short ******mvs_[4] = {};
  short ******saved_mvs_[4] = {};
  bool chroma_ = false;
  int h4_ = 0, w4_ = 0;
  std::vector<uint8_t> field_;
  std::vector<int8_t> refs_;
  std::vector<int8_t *> ref_rows_;
  std::vector<int8_t **> ref_lists_;
  std::vector<int64_t> ids_;
  std::vector<int64_t *> id_rows_;
  std::vector<int64_t **> id_lists_;
  std::vector<int16_t> mv_;
  std::vector<int16_t *> mv_cells_;
  std::vector<int16_t **> mv_rows_;
  std::vector<int16_t ***> mv_lists_;
};

// Reads a string of '0'/'1' bits.
class BitReader {
public:
  explicit BitReader(std::string bits) : bits_(std::move(bits)) {}
  // Past the end it gives -1, which is neither bit value; ue() needs that to leave its loop on
  // exhausted input.
  int bit() { return pos_ < bits_.size() ? bits_[pos_++] - '0' : -1; }
  int bits(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i)
      v = (v << 1) | bit();
    return v;
  }
  bool at_end() const { return pos_ >= bits_.size(); }
  size_t pos() const { return pos_; }
  std::string next(size_t n) const { return bits_.substr(pos_, n); }
  void skip(size_t n) { pos_ += n; }
  // Unsigned Exp-Golomb: the loop also consumes the 1 that ends the zeros. For 00101 there are two
  // zeros, then the bits 01, so the value is 3 + 1 = 4.
  int ue() {
    int zeros = 0;
    while (bit() == 0)
      ++zeros;
    return (1 << zeros) - 1 + bits(zeros);
  }
  // Odd codes map to positive values and even ones to zero or negative: 1, 2, 3, 4 become 1, -1,
  // 2, -2.
  int se() {
    const int k = ue();
    return (k % 2) ? (k + 1) / 2 : -(k / 2);
  }

private:
  std::string bits_;
  size_t pos_ = 0;
};

} // namespace test
} // namespace quelvo
