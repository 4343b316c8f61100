/*
 * Encodes syntax elements with the CABAC writers into a memory buffer, then decodes the bytes with
 * an independent reference decoder and compares values, contexts, bin counts and coded-block
 * masks. The fixture owns the macroblocks, contexts, partition and output buffer and hooks them
 * into globals such as img, which the writers read. A typical test calls start_slice(), sets up
 * neighbours, picks a macroblock with at(), writes, and calls finish() for the decoder. Encoder
 * and decoder keep separate context sets that adapt bin by bin, so elements must be decoded in the
 * order they were written; one wrong context usually upsets what follows.
 */
#include "cabac/cabac_writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>
#include <vector>

#include "bitstream/vlc.h"
#include "cabac/cabac_tables.h"
#include "cabac_reference_coder.h"
#include "configfile.h"
#include "control/global_records.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "picture/slice.h"
#include "refbuf/mbuffer.h"

namespace quelvo {
namespace {

using testing_cabac::RefDecoder;

// The picture is 4 by 3 macroblocks, so macroblock 5 (column 1, row 1) has a left neighbour 4 and
// an upper neighbour 1, while macroblock 0 has none. The tests rely on these addresses.
constexpr int kWidthMbs = 4;
constexpr int kHeightMbs = 3;

// Neighbour location of a frame picture: left, above, above-left and above-right macroblocks of the
// same slice, in luma (kind 0) or 4:2:0/4:2:2 chroma (kind 1) samples.
void frame_neighbour(MacroblockRecord *mb, int xN, int yN, int kind, NeighbourPosition *out) {
  const int w = kind ? img->MbWidthC : 16;
  const int h = kind ? img->MbHeightC : 16;
  const int a = mb->mb_addr_self;
  const int col = a % img->PicWidthInMbs;
  const int row = a / img->PicWidthInMbs;
  int dc = 0, dr = 0;
  *out = NeighbourPosition{};
  // Positions below the macroblock, or to its right at or below its top row, come later in coding
  // order and stay unavailable. Above-right, with yN negative, passes this test.
  if (yN >= h || (xN >= w && yN >= 0))
    return;
  if (xN < 0)
    dc = -1;
  else if (xN >= w)
    dc = 1;
  if (yN < 0)
    dr = -1;
  const int c = col + dc, r = row + dr;
  // The column has to be checked before the address is formed: for macroblock 4 and xN = -1, c is
  // -1 and the address would come out as 3, the far end of the row above.
  if (c < 0 || c >= img->PicWidthInMbs || r < 0 || r >= kHeightMbs)
    return;
  const int n = r * img->PicWidthInMbs + c;
  // A macroblock of another slice counts as missing, just like one outside the picture, so tests
  // can cut off a neighbour by changing its slice number.
  if (img->mb_data[n].slice_number != mb->slice_number)
    return;
  out->available = 1;
  out->mb_address = n;
  // Adding the size before the modulo wraps a position into the neighbour: with w = 16, xN = -1
  // becomes 15 (its last column) and xN = 16 becomes 0.
  out->x_in_mb = (xN + w) % w;
  out->y_in_mb = (yN + h) % h;
  out->abs_x = c * w + out->x_in_mb;
  out->abs_y = r * h + out->y_in_mb;
}

// Contexts of the decoder side, indexed by the standard's ctxIdx.
struct StdContexts {
  ContextVariable c[1024];
  void init(int slice_type, int idc, int qp) {
    const int model = (slice_type == I_SLICE || slice_type == SI_SLICE) ? 0 : idc + 1;
    for (int i = 0; i < 1024; ++i)
      context_from_mn_at_qp(&c[i], {cabac_init_mn[i][model][0], cabac_init_mn[i][model][1]}, qp);
  }
};

// Owns everything the writers reach through globals. The vectors are sized once and must not be
// resized afterwards, because img, the slice, the partition and the reference rows hold raw
// pointers into them.
class CabacWriters : public ::testing::Test {
protected:
  std::vector<MacroblockRecord> mbs = std::vector<MacroblockRecord>(kWidthMbs * kHeightMbs);
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
  BitstreamRecord bs{};
  DataPartitionRecord dp{};
  SliceRecord slice{};
  MotionInfoContextSet motion{};
  TextureInfoContextSet texture{};
  StdContexts dec_ctx;
  // Reference indices for two lists, each 12 rows of 16 columns: one entry per 4x4 block of the 4
  // by 3 macroblock picture. They start at -1, no reference, so only entries a test sets can raise
  // a context.
  std::vector<int8_t> ref_idx_data = std::vector<int8_t>(2 * 16 * 12, -1);
  std::vector<int8_t *> ref_rows = std::vector<int8_t *>(2 * 12);
  int8_t **ref_lists[2];
  StorablePictureRecord picture{};
  // Both context sets are initialised from this qp and idc. A difference between encoder and
  // decoder here would make even the first bin unreliable.
  int qp = 30;
  int idc = 0;

  // Clears img first, then wires the fixture's storage into it and into the other globals. The
  // final start_slice() leaves the coder ready, so a test that forgets its own start still has
  // valid contexts.
  void SetUp() override {
    *img = PictureCodingState{};
    img->PicWidthInMbs = kWidthMbs;
    img->FrameSizeInMbs = img->PicSizeInMbs = kWidthMbs * kHeightMbs;
    img->MbWidthC = img->MbHeightC = 8;
    img->chroma_format_idc = 1;
    img->mb_data = mbs.data();
    img->currentSlice = &slice;
    slice.motion_contexts = &motion;
    slice.texture_contexts = &texture;
    slice.partArr = &dp;
    dp.bitstream = &bs;
    bs.streamBuffer = buffer.data();
    input->SeparateColourPlane = 0;
    neighbour_position_routine = frame_neighbour;
    // Builds the [list][row][column] access the picture record expects on top of the flat array:
    // row r of list l begins at entry (l * 12 + r) * 16.
    for (int l = 0; l < 2; ++l) {
      for (int r = 0; r < 12; ++r)
        ref_rows[l * 12 + r] = &ref_idx_data[(l * 12 + r) * 16];
      ref_lists[l] = &ref_rows[l * 12];
    }
    picture.block_ref_idx = ref_lists;
    enc_cur_picture = &picture;
    for (int i = 0; i < kWidthMbs * kHeightMbs; ++i)
      mbs[i].mb_addr_self = i;
    start_slice(I_SLICE);
  }
  // The globals point into this fixture, which is destroyed after each test, so they are cleared
  // here lest a later test follow dangling pointers.
  void TearDown() override {
    neighbour_position_routine = nullptr;
    enc_cur_picture = nullptr;
    *img = PictureCodingState{};
  }

  // Restarts encoder, bitstream and both context sets together, which keeps the two sides in step.
  // Macroblock records and the other img fields are left alone, so neighbour settings made before
  // the call survive it, and so do old masks.
  void start_slice(int type, int init_idc = 0) {
    img->slice_type = type;
    idc = init_idc;
    init_motion_contexts(&motion, type, idc, qp);
    init_texture_contexts(&texture, type, idc, qp);
    dec_ctx.init(type, idc, qp);
    // Resetting the record also drops its buffer pointer, so the pointer is set again before the
    // encoder starts on it.
    bs = BitstreamRecord{};
    bs.streamBuffer = buffer.data();
    cabac_encoder_begin(&dp.encoder_state, buffer.data(), &bs);
  }
  // Makes macroblock a current, linked to its neighbours.
  MacroblockRecord *at(int a) {
    // The links are worked out at the time of the call from the macroblocks' slice numbers. A test
    // that changes a slice number afterwards must call at() again to see the effect.
    img->mb_addr = a;
    cabac_link_neighbour_mbs(&mbs[a]);
    return &mbs[a];
  }
  // Writes a terminating bin of 1 and flushes, and only then reads byte_pos, since bits still held
  // in the coder are not yet in the buffer. Tests check that same bin with d.terminate() to show
  // that nothing was left over or read too far.
  RefDecoder finish() {
    cabac_put_terminate_bin(&dp.encoder_state, 1);
    cabac_encoder_finish(&dp.encoder_state);
    return RefDecoder(buffer.data(), static_cast<size_t>(bs.byte_pos));
  }
  // The meaning of the two values depends on the writer: for a residual pair they are level and
  // run, with the block type in ctx; for a vector difference they are the value and 2 * component
  // + list.
  SyntaxElementRecord element(int v1, int v2 = 0, int ctx = 0) {
    SyntaxElementRecord se{};
    se.first_value = v1;
    se.second_value = v2;
    se.context_index = ctx;
    return se;
  }
  // Context-coded bins are decoded through this helper, so the decoder's own context adapts with
  // each one. Bypass and terminating bins go to the decoder directly and touch no context.
  int bit(RefDecoder &d, int ctx_idx) { return d.decode(dec_ctx.c[ctx_idx]); }

  // Decoders written from the standard's binarisations (Tables 9-36 to 9-38) and context rules.
  int decode_i16_suffix(RefDecoder &d, int ac_ctx, int chroma_ctx, int b4_set, int b5_set, int b6_set,
                        int b4_clear, int b5_clear) {
    // The bins are AC coded, chroma coded, an optional second chroma bin, then two bins of
    // prediction mode. That optional bin shifts the later ones by a position, which is why the
    // caller passes separate contexts for the two cases.
    const int ac = bit(d, ac_ctx);
    const int chroma_coded = bit(d, chroma_ctx);
    int chroma = 0, pred;
    if (chroma_coded) {
      chroma = 1 + bit(d, b4_set);
      pred = bit(d, b5_set) << 1;
      pred |= bit(d, b6_set);
    } else {
      pred = bit(d, b4_clear) << 1;
      pred |= bit(d, b5_clear);
    }
    // For example, AC coded, chroma 1 and prediction mode 2 give 2 + 4 + 12 = 18, and the callers
    // add 1 to reach type 19.
    return pred + 4 * chroma + 12 * ac; // mb_type - 1 of I_16x16
  }
  int decode_mb_type_i(RefDecoder &d, int inc) {
    if (!bit(d, 3 + inc))
      return 0;
    // I_PCM is told apart by a terminating bin, which uses no context and sits between the first
    // bin and the rest. The types therefore come out as 0, then 1 to 24, then 25.
    if (d.terminate())
      return 25;
    return 1 + decode_i16_suffix(d, 6, 7, 8, 9, 10, 9, 10);
  }
  int decode_intra_suffix_p_b(RefDecoder &d, int offset, int pcm) {
    if (!bit(d, offset))
      return 0;
    if (d.terminate())
      return pcm;
    return 1 + decode_i16_suffix(d, offset + 1, offset + 2, offset + 2, offset + 3, offset + 3, offset + 3,
                                 offset + 3);
  }
  int decode_mb_type_p(RefDecoder &d) {
    // After a leading 0, bins 00 give 1, 01 give 4, 10 give 3 and 11 give 2. Types start at 1
    // because 0 stands for skip, which has its own flag.
    if (bit(d, 14) == 0) {
      const int b1 = bit(d, 15);
      const int b2 = bit(d, b1 ? 17 : 16);
      return b1 ? (b2 ? 2 : 3) : (b2 ? 4 : 1);
    }
    // Context 17 is shared: it also codes the third prefix bin above when the second bin is 1, so
    // both uses must adapt the same variable.
    const int s = decode_intra_suffix_p_b(d, 17, 25);
    return 6 + s; // I_NxN 6, I_16x16 7 .. 30, I_PCM 31
  }
  // A prefix tree covering 0 to 48 without gaps: 0, 1 to 2, 3 to 10, 11, 12 to 19, 20 to 21, 22,
  // and 23 to 48 for the intra types. Bins from the fourth on use context 32.
  int decode_mb_type_b(RefDecoder &d, int inc) {
    if (!bit(d, 27 + inc))
      return 0;
    // The third bin: ctxIdx 32 after a second bin 0 (B_L0/B_L1_16x16), 31 after a 1.
    const int b1 = bit(d, 30);
    const int b2 = bit(d, b1 ? 31 : 32);
    if (!b1)
      return 1 + b2;
    auto bits = [&](int n) {
      int v = 0;
      for (int i = 0; i < n; ++i)
        v = (v << 1) | bit(d, 32);
      return v;
    };
    // For example, type 5 is 1, 1, 0 followed by 010, that is 3 + 2.
    if (!b2)
      return 3 + bits(3); // 110xxx
    if (!bit(d, 32))
      return 12 + bits(3); // 1110xxx
    // Four ones have been read by now. The next two bins select 20 or 21 (00, with one more bin),
    // intra (01), 11 (10) or 22 (11).
    const int b45 = bits(2);
    if (b45 == 0)
      return 20 + bits(1); // 111100x
    if (b45 == 1)
      return 23 + decode_intra_suffix_p_b(d, 32, 25); // 111101 and the intra suffix
    return b45 == 2 ? 11 : 22;
  }
  // The codes are 1 for 0, 00 for 1, 011 for 2 and 010 for 3; the last bin is inverted against the
  // numbering.
  int decode_sub_p(RefDecoder &d) {
    if (bit(d, 21))
      return 0;
    if (!bit(d, 22))
      return 1;
    return bit(d, 23) ? 2 : 3;
  }
  // Codes grow from one to six bins over the 13 types. Context 39 takes the bin after 10 and the
  // bins from the fourth on, while the third bin after 11 has context 38 to itself.
  int decode_sub_b(RefDecoder &d) {
    if (!bit(d, 36))
      return 0;
    const int b1 = bit(d, 37);
    if (!b1)
      return 1 + bit(d, 39);
    auto bits = [&](int n) {
      int v = 0;
      for (int i = 0; i < n; ++i)
        v = (v << 1) | bit(d, 39);
      return v;
    };
    if (!bit(d, 38))
      return 3 + bits(2); // 110xx
    if (!bit(d, 39))
      return 7 + bits(2); // 1110xx
    return 11 + bits(1);  // 1111x
  }
  // UEGk of the standard with signedValFlag 1 (mvd, k = 3, uCoff 9) or 0 (levels: k = 0, uCoff 14,
  // prefix contexts chosen by the caller).
  unsigned decode_exp_golomb(RefDecoder &d, int k) {
    // Each leading 1 adds the current 2^k and widens the remainder by a bit. With k = 3, the value
    // 10 is read as 1 (adds 8, k becomes 4), 0, then 0010, giving 8 + 2.
    unsigned v = 0;
    while (d.bypass()) {
      v += 1u << k;
      ++k;
    }
    while (k--)
      v += static_cast<unsigned>(d.bypass()) << k;
    return v;
  }
  // The decoder does not look at neighbours: first_inc is the increment the test expects the
  // writer to have used for the first bin. Horizontal and vertical components have separate
  // context ranges, from 40 and 47.
  int decode_mvd(RefDecoder &d, int comp, int first_inc) {
    const int base = comp ? 47 : 40;
    if (!bit(d, base + first_inc))
      return 0;
    int magnitude = 1;
    static constexpr int kInc[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    // The prefix is cut off at nine ones, so a magnitude of 9 or more has no closing 0 and goes
    // straight to the suffix. Reading another regular bin there would lose synchronisation.
    while (magnitude < 9 && bit(d, base + kInc[magnitude - 1]))
      ++magnitude;
    // A magnitude of 17 is nine ones plus a suffix of 8; zero returned earlier because it carries
    // neither suffix nor sign.
    if (magnitude == 9)
      magnitude += static_cast<int>(decode_exp_golomb(d, 3));
    return d.bypass() ? -magnitude : magnitude;
  }
  // One residual block of the given block type, decoded as the standard reads it; cbf_inc is the
  // expected coded_block_flag context increment (-1: the flag is not coded).
  std::vector<int> decode_block(RefDecoder &d, int type, int cbf_inc, int field) {
    // Per block type: the standard's ctxBlockCat rule (0-5 as for luma) and ctxIdx bases of the
    // coded_block_flag, significance (frame, field), last (frame, field) and level contexts.
    struct Bases {
      int rule, cbf, sig[2], last[2], level;
    };
    static constexpr Bases kLuma[6] = {
        {0, 85, {105, 277}, {166, 338}, 227},   {1, 89, {120, 292}, {181, 353}, 237},
        {5, 1012, {402, 436}, {417, 451}, 426}, {2, 93, {134, 306}, {195, 367}, 247},
        {3, 97, {149, 321}, {210, 382}, 257},   {4, 101, {152, 324}, {213, 385}, 266}};
    // Second and third colour components (ctxBlockCat 6-9 and 10-13): DC, AC, 8x8, 4x4.
    static constexpr Bases kCb[4] = {{0, 460, {484, 776}, {572, 864}, 952},
                                     {1, 464, {499, 791}, {587, 879}, 962},
                                     {5, 1016, {660, 675}, {690, 699}, 708},
                                     {2, 468, {513, 805}, {601, 893}, 972}};
    static constexpr Bases kCr[4] = {{0, 472, {528, 820}, {616, 908}, 982},
                                     {1, 476, {543, 835}, {631, 923}, 992},
                                     {5, 1020, {718, 733}, {748, 757}, 766},
                                     {2, 480, {557, 849}, {645, 937}, 1002}};
    // Maps a block type to its row in kLuma. Types 3 and 4 have no row, and calling with them
    // would index at -1. Chroma DC types share a row because only their coefficient counts differ.
    static constexpr int kLumaRow[10] = {0, 1, 2, -1, -1, 3, 4, 5, 4, 4};
    static constexpr int kCompRow[6] = {0, 1, 2, -1, -1, 3};
    static constexpr int kCount[10] = {16, 15, 64, 32, 32, 16, 4, 15, 8, 16};
    // Types 10 to 15 and 16 to 21 repeat types 0 to 5 for the second and third colour components,
    // so counts come from the base type and context bases from kCb or kCr.
    const int base_type = type < 10 ? type : (type < 16 ? type - 10 : type - 16);
    const Bases &bb = type < 10 ? kLuma[kLumaRow[type]] : (type < 16 ? kCb : kCr)[kCompRow[base_type]];
    const int cat = bb.rule;
    const int n = kCount[base_type];
    // The eight DC coefficients of 4:2:2 share three significance contexts in pairs: positions 0
    // to 6 give increments 0, 0, 1, 1, 2, 2, 2. With four coefficients each position has its own.
    const int num_c8x8 = type == 8 ? 2 : 1;
    std::vector<int> coeff(n, 0);
    // An increment of -1 means the flag is absent from the stream, and the block is then taken as
    // coded. A flag of 0 ends the block with no further bins.
    if (cbf_inc >= 0 && !bit(d, bb.cbf + cbf_inc))
      return coeff;
    std::vector<int> sig(n, 0);
    int i = 0;
    // The last position never has flags of its own. If the loop runs out without a last flag of 1,
    // the block must end there, so its coefficient is inferred as significant below.
    for (; i < n - 1; ++i) {
      const int inc = cat == 5 ? sig8x8_ctx_inc[field][i] : (cat == 3 ? std::min(i / num_c8x8, 2) : i);
      if (bit(d, bb.sig[field] + inc)) {
        sig[i] = 1;
        const int linc = cat == 5 ? last8x8_ctx_inc[i] : (cat == 3 ? std::min(i / num_c8x8, 2) : i);
        if (bit(d, bb.last[field] + linc))
          break;
      }
    }
    if (i == n - 1)
      sig[n - 1] = 1;
    int eq1 = 0, gt1 = 0;
    // Levels come in reverse scan order, highest position first. The counts of ones and of larger
    // magnitudes seen so far choose the contexts, so the direction matters to more than placement.
    for (int k = n - 1; k >= 0; --k) {
      if (!sig[k])
        continue;
      int v = 0;
      // While only ones have been seen the increment climbs 1, 2, 3, 4 and stays at 4. Once any
      // magnitude above 1 has appeared it is 0 for the rest of the block.
      if (bit(d, bb.level + (gt1 != 0 ? 0 : std::min(4, 1 + eq1)))) {
        v = 1;
        // Later prefix bins use a second group of contexts five places on, chosen by the number of
        // larger magnitudes; chroma DC has one context fewer in this group.
        const int later = bb.level + 5 + std::min(4 - (cat == 3 ? 1 : 0), gt1);
        // The prefix stops at 14 ones, after which a k = 0 suffix follows. A magnitude of 15 is
        // thus 14 ones and a suffix of 0; the 1 added below accounts for zero never being coded as
        // a level.
        while (v < 14 && bit(d, later))
          ++v;
        if (v == 14)
          v += static_cast<int>(decode_exp_golomb(d, 0));
      }
      const int magnitude = v + 1;
      if (magnitude == 1)
        ++eq1;
      else
        ++gt1;
      coeff[k] = d.bypass() ? -magnitude : magnitude;
    }
    return coeff;
  }
  // Writes a block given by its coefficients (buffer order) as (level, run) pairs, one by one or, with
  // as_list, as one list.
  bool as_list = false;
  // The run is the number of zeros before a level, so {0, 3, 0, 0, -1} becomes (3, 1), (-1, 2) and
  // a terminating level of 0. Trailing zeros produce no pair. The return value is the bit length
  // reported for the whole block.
  int write_block(int type, const std::vector<int> &coeff) {
    if (as_list) {
      std::vector<int> levels, runs;
      int zeros = 0;
      for (int c : coeff) {
        if (c == 0) {
          ++zeros;
          continue;
        }
        levels.push_back(c);
        runs.push_back(zeros);
        zeros = 0;
      }
      const int max_pairs = static_cast<int>(coeff.size());
      // One entry more than the possible pairs guarantees a terminating zero level even when every
      // coefficient is nonzero.
      levels.resize(size_t(max_pairs) + 1, 0);
      runs.resize(size_t(max_pairs) + 1, 0);
      return cabac_write_residual_list(levels.data(), runs.data(), max_pairs, type, &dp, &dp);
    }
    int run = 0;
    for (int c : coeff) {
      if (c == 0) {
        ++run;
        continue;
      }
      SyntaxElementRecord se = element(c, run, type);
      cabac_write_residual_block(&se, &dp);
      // A pair with a level is expected to report no bits; the length of the block comes with the
      // terminating pair.
      EXPECT_EQ(se.bit_length, 0);
      run = 0;
    }
    SyntaxElementRecord end = element(0, 0, type);
    cabac_write_residual_block(&end, &dp);
    return end.bit_length;
  }

  // The unary values of ref_idx and mb_qp_delta: bin 0 on ctx0, bin 1 on ctx1, later on ctx2.
  int decode_unary3(RefDecoder &d, int ctx0, int ctx1, int ctx2) {
    // A value of 3 is read as 1 on ctx0, 1 on ctx1, 1 on ctx2 and a closing 0 on ctx2. The code
    // has no upper limit, so a stream out of step shows up as a wrong or very long value.
    if (!bit(d, ctx0))
      return 0;
    int v = 1;
    while (bit(d, v == 1 ? ctx1 : ctx2))
      ++v;
    return v;
  }
};

// Macroblock 6 has 5 to its left and 2 above. Only the intra 16x16 one counts, so the expected
// increment is 1. The slice restarts for each value, so every type is checked from freshly
// initialised contexts.
TEST_F(CabacWriters, MbTypeISliceDecodesBack) {
  for (int v = 0; v <= 25; ++v) {
    start_slice(I_SLICE);
    // Left neighbour intra 16x16 (counts), upper I_NxN (does not).
    mbs[5].mb_type = I16MB;
    mbs[2].mb_type = I8MB;
    MacroblockRecord *mb = at(6);
    (void)mb;
    SyntaxElementRecord se = element(v);
    writeMB_typeInfo_CABAC(&se, &dp);
    EXPECT_EQ(se.context_index, 1);
    RefDecoder d = finish();
    EXPECT_EQ(decode_mb_type_i(d, 1), v) << v;
    EXPECT_EQ(d.terminate(), 1);
  }
}

TEST_F(CabacWriters, MbTypePSliceDecodesBack) {
  for (int v = 1; v <= 31; ++v) {
    // Cycling the index through 0 to 2 covers the three inter initialisation tables on both sides.
    start_slice(P_SLICE, v % 3);
    at(0);
    SyntaxElementRecord se = element(v);
    writeMB_typeInfo_CABAC(&se, &dp);
    RefDecoder d = finish();
    // Types 4 and 5 share one bin string, so a written 5 reads back as 4.
    const int want = v == 5 ? 4 : v;
    EXPECT_EQ(decode_mb_type_p(d), want) << v;
    EXPECT_EQ(d.terminate(), 1);
  }
}

TEST_F(CabacWriters, MbTypeBSliceDecodesBack) {
  // Covers the whole B range including the 26 intra types from 23. The left neighbour's type 3
  // counts and the direct one above does not, which gives increment 1.
  for (int v = 0; v <= 48; ++v) {
    start_slice(B_SLICE, 2 - v % 3);
    mbs[1].mb_type = 0; // upper neighbour direct: does not count
    mbs[4].mb_type = 3;
    at(5);
    SyntaxElementRecord se = element(v);
    writeMB_typeInfo_CABAC(&se, &dp);
    EXPECT_EQ(se.context_index, 1);
    RefDecoder d = finish();
    EXPECT_EQ(decode_mb_type_b(d, 1), v) << v;
    EXPECT_EQ(d.terminate(), 1);
  }
}

TEST_F(CabacWriters, UnsupportedMbTypeEndsTheRun) {
  start_slice(P_SLICE);
  at(0);
  // The statement under test runs in a child process, so neither the exit nor the redirected
  // output descriptor reaches the remaining tests.
  SyntaxElementRecord se = element(-1);
  // The message goes to the standard output; the death test reads it from the error stream.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        writeMB_typeInfo_CABAC(&se, &dp);
      },
      ::testing::ExitedWithCode(1), "Unsupported MB-MODE in writeMB_typeInfo_CABAC!");
}

TEST_F(CabacWriters, SubMbTypesDecodeBack) {
  for (int slice_type : {P_SLICE, B_SLICE}) {
    start_slice(slice_type, 1);
    at(0);
    const int count = slice_type == P_SLICE ? 4 : 13;
    // The values are written into one slice, so later ones are coded with contexts already adapted
    // by earlier ones, on both sides.
    for (int v = 0; v < count; ++v) {
      SyntaxElementRecord se = element(v);
      cabac_write_sub_mb_type(&se, &dp);
      // Accepts a length of 0: an arithmetic coder may absorb a likely bin without putting out a
      // whole bit.
      EXPECT_GT(se.bit_length + 1, 0);
    }
    RefDecoder d = finish();
    for (int v = 0; v < count; ++v)
      EXPECT_EQ(slice_type == P_SLICE ? decode_sub_p(d) : decode_sub_b(d), v);
    EXPECT_EQ(d.terminate(), 1);
  }
}

TEST_F(CabacWriters, MvdDecodesBackWithNeighbourSums) {
  start_slice(P_SLICE, 0);
  // Left neighbour 4x4 column 3 holds the MVDs that set the first bin's context.
  MacroblockRecord &left = mbs[4];
  struct Case {
    int neighbour, inc;
  };
  // The cases sit on the edges of the context rule: a sum below 3 gives 0, 3 to 32 gives 1, above
  // 32 gives 2. The -300 shows that magnitudes are summed, not signed values.
  const Case sums[] = {{0, 0}, {2, 0}, {3, 1}, {32, 1}, {33, 2}, {-300, 2}};
  std::vector<int> values;
  for (int v = -140; v <= 140; v += 7)
    values.push_back(v);
  // Values around 8 and 9 cross from prefix only to prefix plus suffix, and 16 to 17 is where the
  // suffix first needs a longer code. The largest one exercises a long suffix.
  for (int v : {0, 1, -1, 8, 9, -9, 10, 16, 17, 24, 25, 2000, -65536})
    values.push_back(v);
  std::vector<int> incs;
  for (const Case &c : sums) {
    for (int v : values) {
      for (int comp = 0; comp < 2; ++comp) {
        // Row 2, column 3 of the left macroblock touches subblock (0, 2) of macroblock 5. The
        // block above holds no difference, so this single value is the whole sum.
        left.mvd[1][2][3][comp] = c.neighbour;
        at(5);
        img->subblock_x = 0;
        img->subblock_y = 2;
        SyntaxElementRecord se = element(v, 2 * comp + 1);
        cabac_write_mvd(&se, &dp);
        EXPECT_EQ(se.context_index, c.inc);
        incs.push_back(c.inc);
      }
    }
  }
  RefDecoder d = finish();
  size_t n = 0;
  for (size_t s = 0; s < std::size(sums); ++s)
    for (int v : values)
      for (int comp = 0; comp < 2; ++comp)
        ASSERT_EQ(decode_mvd(d, comp, incs[n++]), v) << v;
  EXPECT_EQ(d.terminate(), 1);
}

TEST_F(CabacWriters, MvdNineWritesPrefixSuffixAndSign) {
  start_slice(P_SLICE, 0);
  at(0);
  CabacEncoderState before = dp.encoder_state;
  SyntaxElementRecord se = element(9, 0);
  cabac_write_mvd(&se, &dp);
  // 9 regular bins, then the k = 3 suffix of 0 (four bypass bins) and the sign.
  EXPECT_EQ(dp.encoder_state.bin_count - before.bin_count, 9 + 4 + 1);
  // A zero costs just its first bin, with no suffix and no sign. Second value 2 selects the
  // vertical component of list 0.
  SyntaxElementRecord zero = element(0, 2);
  const int bins = dp.encoder_state.bin_count;
  cabac_write_mvd(&zero, &dp);
  EXPECT_EQ(dp.encoder_state.bin_count - bins, 1);
}

TEST_F(CabacWriters, RefIdxAndDquantDecodeBack) {
  start_slice(B_SLICE, 1);
  // Left neighbour: list 1 reference 2 at the block left of (0, 1); upper neighbour: reference 0.
  mbs[4].mb_type = 1;
  // Row 5 is 4 * 1 + 1 and column 3 the last of macroblock 4, so this entry lies directly left of
  // subblock (0, 1) in macroblock 5. A reference above 0 there adds 1 to the context.
  ref_lists[1][5][3] = 2;
  mbs[1].mb_type = 1;
  ref_lists[1][3][4] = 0;
  at(5);
  img->subblock_x = 0;
  img->subblock_y = 1;
  for (int r = 0; r < 16; ++r) {
    SyntaxElementRecord se = element(r, 1);
    cabac_write_ref_idx(&se, &dp);
    EXPECT_EQ(se.context_index, 1);
  }
  // A direct neighbour does not count in B slices.
  mbs[4].mb_type = 0;
  SyntaxElementRecord se = element(3, 1);
  cabac_write_ref_idx(&se, &dp);
  EXPECT_EQ(se.context_index, 0);
  mbs[5].prev_mb_qp_delta = 0;
  // Spans the full range of deltas. The previous delta is 0, so each first bin uses the first
  // context whatever was written just before.
  for (int v = -26; v <= 25; ++v) {
    SyntaxElementRecord q = element(v);
    cabac_write_dquant(&q, &dp);
    EXPECT_EQ(q.context_index, 0);
  }
  RefDecoder d = finish();
  for (int r = 0; r < 16; ++r)
    EXPECT_EQ(decode_unary3(d, 54 + 1, 58, 59), r);
  EXPECT_EQ(decode_unary3(d, 54, 58, 59), 3);
  for (int v = -26; v <= 25; ++v) {
    // Signed deltas are interleaved into unary values: 1, 2, 3, 4 stand for 1, -1, 2, -2. Odd
    // values are positive, so 25 maps to 49 and -26 to 52.
    const int mapped = decode_unary3(d, 60, 62, 63);
    EXPECT_EQ(mapped & 1 ? (mapped + 1) / 2 : -(mapped / 2), v);
  }
  EXPECT_EQ(d.terminate(), 1);
}

TEST_F(CabacWriters, DquantContextFollowsPreviousDelta) {
  start_slice(I_SLICE);
  MacroblockRecord *first = at(0);
  first->prev_mb_qp_delta = 0;
  SyntaxElementRecord a = element(2);
  cabac_write_dquant(&a, &dp);
  EXPECT_EQ(a.context_index, 0);
  MacroblockRecord *second = at(1);
  second->prev_mb_qp_delta = 2; // the first macroblock's delta
  SyntaxElementRecord b = element(0);
  cabac_write_dquant(&b, &dp);
  EXPECT_EQ(b.context_index, 1);
  // last_dquant holds the previous macroblock's delta that chose the context, not the 0 just
  // written. It is global state, so it must be reset before coding that should not depend on
  // earlier macroblocks.
  EXPECT_EQ(last_dquant, 2);
  cabac_reset_last_dquant();
  EXPECT_EQ(last_dquant, 0);
}

std::vector<int> random_block(std::mt19937 &rng, int n) {
  std::vector<int> c(n, 0);
  // The density makes a coefficient nonzero with a chance of 1, 3, 5 or 7 in 8, giving blocks from
  // nearly empty to nearly full. An all-zero block is possible and callers must allow for it.
  const int density = rng() % 4;
  for (int i = 0; i < n; ++i) {
    if (static_cast<int>(rng() % 8) > density * 2)
      continue;
    const int kind = rng() % 10;
    // Most magnitudes are 1; the others are 2 to 5, 12 to 17 and 1 to 3000. The range 12 to 17
    // straddles 15, where the level code gains its suffix.
    int m = kind < 6 ? 1 : (kind < 8 ? 2 + rng() % 4 : (kind == 8 ? 12 + rng() % 6 : 1 + rng() % 3000));
    c[i] = rng() & 1 ? -m : m;
  }
  return c;
}

TEST_F(CabacWriters, ResidualBlocksDecodeBack) {
  struct TypeCase {
    int type, count;
  };
  const TypeCase types[] = {{0, 16}, {1, 15}, {2, 64}, {5, 16}, {6, 4}, {7, 15}, {8, 8}};
  // Bit 0 selects field or frame contexts and bit 1 whole lists or single pairs, so the four
  // passes cover every combination.
  for (int field = 0; field < 4; ++field) {
    as_list = field >= 2; // pairs one by one, then whole lists
    for (const TypeCase &t : types) {
      for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed * 977 + t.type);
        start_slice(P_SLICE, seed % 3);
        img->structure = field & 1 ? TOP_FIELD : FRAME;
        // The eight-coefficient chroma DC type belongs to 4:2:2, so the format and the chroma
        // height are switched together for it.
        img->chroma_format_idc = t.type == 8 ? 2 : 1;
        img->MbHeightC = t.type == 8 ? 16 : 8;
        MacroblockRecord *mb = at(0);
        *mb = MacroblockRecord{};
        img->coef_ctx_flag = seed & 1; // intra macroblock: unavailable neighbours count as coded
        std::vector<std::vector<int>> blocks;
        for (int b = 0; b < 6; ++b) {
          blocks.push_back(random_block(rng, t.count));
          if (b == 5 && t.type != 2) // an 8x8 block outside 4:4:4 is written only when coded
            blocks.back().assign(t.count, 0);
          // Without a coded flag an 8x8 block cannot say that it is empty. An empty random block
          // therefore gets a 1 at the last position, which makes it valid to write.
          if (t.type == 2 &&
              std::all_of(blocks.back().begin(), blocks.back().end(), [](int v) { return v == 0; }))
            blocks.back()[63] = 1;
          if (b == 4) { // only the last coefficient: every significance flag 0, the last inferred
            blocks.back().assign(t.count, 0);
            blocks.back().back() = -3;
          }
          write_block(t.type, blocks.back());
        }
        RefDecoder d = finish();
        for (const auto &want : blocks) {
          // Block (0, 0) each time: both neighbours outside the picture.
          const int inc = t.type == 2 ? -1 : 3 * static_cast<int>(seed & 1);
          ASSERT_EQ(decode_block(d, t.type, inc, field & 1), want)
              << "type " << t.type << " seed " << seed << " list " << as_list;
        }
        EXPECT_EQ(d.terminate(), 1);
      }
    }
  }
}

// A whole list goes to the partition of its terminating pair: the first pair's when the block is empty,
// the later pairs' otherwise; a list without a terminating pair writes nothing.
TEST_F(CabacWriters, ResidualListPicksThePartitionOfItsTerminatingPair) {
  start_slice(P_SLICE);
  MacroblockRecord *mb = at(0);
  *mb = MacroblockRecord{};
  std::vector<uint8_t> other_buffer(256);
  BitstreamRecord other_bs{};
  DataPartitionRecord other{};
  other.bitstream = &other_bs;
  cabac_encoder_begin(&other.encoder_state, other_buffer.data(), &other_bs);
  // The first level is already 0, so the first pair is the terminating one and the list goes to
  // the first partition passed. The test below with a leading 2 ends at the second pair and goes
  // to the other one.
  const int empty[17] = {0}, runs[17] = {0};
  const int bins_before = other.encoder_state.bin_count;
  EXPECT_GE(cabac_write_residual_list(empty, runs, 16, 5, &other, &dp), 0);
  EXPECT_EQ(other.encoder_state.bin_count, bins_before + 1); // the coded_block_flag alone
  EXPECT_EQ(other_bs.has_data, 1);
  const int one[17] = {2}, dp_bins = dp.encoder_state.bin_count;
  EXPECT_GT(cabac_write_residual_list(one, runs, 16, 5, &other, &dp), 0);
  EXPECT_EQ(other.encoder_state.bin_count, bins_before + 1);
  EXPECT_GT(dp.encoder_state.bin_count, dp_bins);
  // All 17 entries are nonzero, so no terminator is found in the 16 pairs plus one. The unchanged
  // bin count and low register show that the list is rejected before the coder is touched.
  int full[17];
  std::fill(full, full + 17, 1);
  const CabacEncoderState before = dp.encoder_state;
  EXPECT_EQ(cabac_write_residual_list(full, runs, 16, 5, &other, &dp), -1);
  EXPECT_EQ(dp.encoder_state.bin_count, before.bin_count);
  EXPECT_EQ(dp.encoder_state.low, before.low);
}

// A run of blocks on one coder leaves what the lists block by block leave: the same bytes, coder
// registers, contexts, coded-block masks, undo log and bits, also where the run's bins outgrow the room
// of one coder (the log starts over mid-run, the sink is reused). A list without its terminating pair
// writes nothing.
TEST_F(CabacWriters, ResidualRunEqualsItsListsOneByOne) {
  struct RunCase {
    int type, max_pairs, n; // the writers' runs: 4x4 of an 8x8, I_16x16 AC, chroma DC and AC, 8x8
  };
  const RunCase cases[] = {{5, 16, 4}, {1, 15, 16}, {6, 4, 2}, {8, 8, 2}, {7, 15, 8}, {7, 15, 16}, {2, 64, 4}};
  struct Outcome {
    std::vector<uint8_t> bytes;
    CabacEncoderState state;
    std::vector<uint8_t> contexts;
    uint64_t masks[3], masks_444[3];
    size_t undo_size;
    uint32_t undo_epoch;
    int bits;
  };
  // Each logged pass starts with 500 entries already counted, so the log fills early in a long
  // run. The vector must outlive the calls because the writers reach it through a global pointer.
  std::vector<ContextUndoEntry> log(3000);
  for (int with_log = 0; with_log < 2; ++with_log)
    for (const RunCase &t : cases)
      for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed * 131 + t.type);
        const int size = residual_block_types[t.type].last_index + 1;
        std::vector<std::vector<int>> levels(t.n), runs(t.n);
        std::vector<CabacListBlock> blocks(t.n);
        for (int b = 0; b < t.n; ++b) {
          std::vector<int> c = random_block(rng, size);
          if (seed % 4 == 0) // large levels: a 16-block run then needs more bins than one coder's room
            for (int &v : c)
              v = v == 0 ? 2900 : v;
          // Zero filling one entry beyond the pairs supplies the terminator, even for a full
          // block.
          levels[b].assign(size_t(t.max_pairs) + 1, 0);
          runs[b].assign(size_t(t.max_pairs) + 1, 0);
          int k = 0, zeros = 0;
          for (int v : c) {
            if (v == 0) {
              ++zeros;
              continue;
            }
            levels[b][k] = v;
            runs[b][k++] = zeros;
            zeros = 0;
          }
          // Sixteen luma blocks go through one 8x8 quarter after another: block 6 lands at x = 0 +
          // 2 = 2 and y = 1. Chroma AC blocks go in rows of two, with the first half of the run
          // for one component and the second half for the other.
          const int x = t.type == 7 ? b % 2 : (b % 2) + 2 * ((b / 4) % 2);
          const int y = t.type == 7 ? (b / 2) % 4 : (b / 2) % 2 + 2 * (b / 8);
          blocks[b] = {levels[b].data(), runs[b].data(), x, y, t.type == 7 ? b / (t.n / 2) : b};
        }
        // Codes the same blocks from the same starting state, either as one run or list by list,
        // and copies out the results. The copies are essential, since the second call reuses the
        // buffer, contexts and macroblock.
        auto code = [&](bool as_run) {
          start_slice(P_SLICE, seed % 3);
          img->chroma_format_idc = t.type == 8 || t.n == 16 ? 2 : 1;
          img->MbHeightC = img->chroma_format_idc == 2 ? 16 : 8;
          MacroblockRecord *mb = at(kWidthMbs + 1); // neighbours on both sides
          *mb = MacroblockRecord{};
          // Clearing the record also wipes its address and neighbour links. Both are restored, as
          // the neighbour routine works from the address and would otherwise treat this as
          // macroblock 0.
          mb->mb_addr_self = kWidthMbs + 1;
          cabac_link_neighbour_mbs(mb);
          img->coef_ctx_flag = seed & 1;
          if (with_log) {
            context_undo_log = log.data();
            context_undo_capacity = log.size();
            context_undo_size = 500;
          }
          context_undo_epoch = 7;
          Outcome o{};
          if (as_run) {
            o.bits = cabac_write_residual_lists(blocks.data(), t.n, t.max_pairs, t.type, &dp);
          } else {
            for (const CabacListBlock &b : blocks) {
              img->subblock_x = b.x;
              img->subblock_y = b.y;
              img->coef_ctx_comp = b.comp;
              o.bits += cabac_write_residual_list(b.levels, b.runs, t.max_pairs, t.type, &dp, &dp);
            }
          }
          o.undo_size = context_undo_size;
          o.undo_epoch = context_undo_epoch;
          // The log belongs to the test, so the global pointer is cleared after saving the
          // counters; other tests then run without logging.
          context_undo_log = nullptr;
          context_undo_capacity = context_undo_size = 0;
          // The coder is deliberately not flushed: only bytes already put out are compared here,
          // and the pending bits are covered by comparing its registers.
          o.bytes.assign(buffer.begin(), buffer.begin() + bs.byte_pos);
          o.state = dp.encoder_state;
          const auto *raw = reinterpret_cast<const uint8_t *>(&texture);
          o.contexts.assign(raw, raw + sizeof texture);
          for (int c = 0; c < 3; ++c) {
            o.masks[c] = mb->coded_block_flags[c];
            o.masks_444[c] = mb->coded_block_flags_444[c];
          }
          return o;
        };
        // Two full encodings from identical starts. Any difference in contexts, masks or pending
        // state would fail even if the bytes so far happened to agree.
        const Outcome one_by_one = code(false), run = code(true);
        SCOPED_TRACE(testing::Message() << "type " << t.type << " n " << t.n << " seed " << seed << " log "
                                        << with_log);
        EXPECT_GT(run.bits, 0);
        EXPECT_EQ(run.bits, one_by_one.bits);
        EXPECT_EQ(run.bytes, one_by_one.bytes);
        EXPECT_EQ(run.state.low, one_by_one.state.low);
        EXPECT_EQ(run.state.range, one_by_one.state.range);
        EXPECT_EQ(run.state.bits_left, one_by_one.state.bits_left);
        EXPECT_EQ(run.state.bin_count, one_by_one.state.bin_count);
        EXPECT_EQ(run.state.outstanding_chunks, one_by_one.state.outstanding_chunks);
        EXPECT_TRUE(run.contexts == one_by_one.contexts);
        EXPECT_EQ(run.undo_size, one_by_one.undo_size);
        EXPECT_EQ(run.undo_epoch, one_by_one.undo_epoch);
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(run.masks[c], one_by_one.masks[c]);
          EXPECT_EQ(run.masks_444[c], one_by_one.masks_444[c]);
        }
      }
  // The last block's list lacks its terminating pair: nothing is written, not even the earlier blocks.
  start_slice(P_SLICE);
  at(0);
  int full[17], empty[17] = {0}, zero_runs[17] = {0};
  std::fill(full, full + 17, 1);
  // The first block is valid and on its own would write a flag. An unchanged coder and mask
  // therefore show that the lists are checked for terminators before the first block is written.
  const CabacListBlock bad[2] = {{empty, zero_runs, 0, 0, 0}, {full, zero_runs, 1, 0, 0}};
  const CabacEncoderState before = dp.encoder_state;
  EXPECT_EQ(cabac_write_residual_lists(bad, 2, 16, 5, &dp), -1);
  EXPECT_EQ(dp.encoder_state.bin_count, before.bin_count);
  EXPECT_EQ(dp.encoder_state.low, before.low);
  EXPECT_EQ(mbs[0].coded_block_flags[0], 0u);
}

TEST_F(CabacWriters, FourFourFourComponentBlocksUseTheirOwnContexts) {
  // Each group of three is one block shape for the three colour components. Interleaving them in
  // one slice means that a component using another's contexts would disturb adaptation and break
  // the decoding.
  const int types[] = {5, 15, 21, 0, 10, 16, 1, 11, 17, 2, 12, 18};
  const int sizes[] = {16, 16, 16, 16, 16, 16, 15, 15, 15, 64, 64, 64};
  for (int field = 0; field < 2; ++field) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      std::mt19937 rng(seed * 131);
      start_slice(I_SLICE);
      img->chroma_format_idc = 3;
      img->MbWidthC = img->MbHeightC = 16;
      img->structure = field ? BOTTOM_FIELD : FRAME;
      at(0);
      img->coef_ctx_flag = 1;
      std::vector<std::pair<int, std::vector<int>>> written;
      // Repeating the sequence checks the contexts after adaptation as well as in their initial
      // state.
      for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < std::size(types); ++k) {
          std::vector<int> c = random_block(rng, sizes[k]);
          write_block(types[k], c);
          written.push_back({types[k], c});
        }
      }
      RefDecoder d = finish();
      for (const auto &w : written)
        ASSERT_EQ(decode_block(d, w.first, 3, field), w.second) << "type " << w.first << " seed " << seed;
      EXPECT_EQ(d.terminate(), 1);
    }
  }
}

TEST_F(CabacWriters, AcBlockCodesFourteenFlagsAndInfersTheLast) {
  start_slice(I_SLICE);
  at(0);
  img->coef_ctx_flag = 1;
  std::vector<int> only_last(15, 0);
  only_last[14] = 1; // scan position 15
  const int before = dp.encoder_state.bin_count;
  write_block(1, only_last);
  // coded_block_flag, 14 significance flags (indices 0-13), no last flag, one level bin, the sign.
  EXPECT_EQ(dp.encoder_state.bin_count - before, 1 + 14 + 1 + 1);
  // Index 13 is the last position with flags of its own. A last flag of 1 there ends the map, so
  // nothing may be inferred for index 14.
  std::vector<int> at13(15, 0);
  at13[13] = 2;
  write_block(7, at13);
  RefDecoder d = finish();
  EXPECT_EQ(decode_block(d, 1, 3, 0), only_last);
  EXPECT_EQ(decode_block(d, 7, 3, 0), at13);
}

TEST_F(CabacWriters, LumaBlockWithOnlyPositionFifteen) {
  start_slice(I_SLICE);
  at(0);
  std::vector<int> c(16, 0);
  c[15] = 15; // 14 prefix ones in total and the k = 0 suffix of 0
  const int before = dp.encoder_state.bin_count;
  write_block(5, c);
  // The bins are one coded flag, 15 significance flags of 0, 14 prefix ones, one suffix bin and
  // the sign, 32 in all. Position 15 itself costs no flag.
  EXPECT_EQ(dp.encoder_state.bin_count - before, 1 + 15 + 14 + 1 + 1);
  RefDecoder d = finish();
  EXPECT_EQ(decode_block(d, 5, 0, 0), c);
}

TEST_F(CabacWriters, ChromaDcPositionsZeroAndThree) {
  start_slice(I_SLICE);
  at(0);
  std::vector<int> c = {4, 0, 0, -1};
  const int before = dp.encoder_state.bin_count;
  // Levels are coded from the end: the -1 first, with one bin and a sign, then the 4 as 1, 1, 1, 0
  // and a sign. The count below adds up to 11 bins.
  write_block(6, c);
  // flag; sig 1 and last 0 at 0; sig 0 at 1 and 2; position 3 inferred; two levels (2 + 2 + sign, 1 + sign).
  EXPECT_EQ(dp.encoder_state.bin_count - before, 1 + 2 + 2 + (1 + 1) + (1 + 3 + 1));
  RefDecoder d = finish();
  EXPECT_EQ(decode_block(d, 6, 0, 0), c);
}

TEST_F(CabacWriters, CodedBlockFlagContextFromNeighbours) {
  start_slice(P_SLICE, 0);
  // Current macroblock 5; left 4 has its 4x4 block (3, 1) coded, upper 1 is I_PCM.
  mbs[4].coded_block_flags[0] = uint64_t{1} << (1 + 4 * 1 + 3);
  mbs[1].mb_type = IPCM;
  MacroblockRecord *mb = at(5);
  img->coef_ctx_flag = 0;
  img->subblock_x = 0;
  img->subblock_y = 1;
  write_block(5, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // A coded, B not the I_PCM row
  EXPECT_EQ(mb->coded_block_flags[0], uint64_t{1} << (1 + 4 * 1 + 0));
  img->subblock_y = 0;
  // An empty block sets no bit, so the mask still holds only block (0, 1). The flag itself is
  // still coded, with increment 2 from the I_PCM macroblock above.
  write_block(5, std::vector<int>(16, 0)); // A: left block (3, 0) not coded; B: I_PCM
  EXPECT_EQ(mb->coded_block_flags[0], uint64_t{1} << (1 + 4 * 1 + 0));
  img->subblock_x = 1;
  img->subblock_y = 1;
  write_block(5, std::vector<int>(16, 0)); // A: block (0, 1) of this macroblock (coded); B: (1, 0) not
  // Chroma DC of Cr with the left macroblock unavailable in another slice: coef_ctx_flag decides.
  mbs[4].slice_number = 1;
  // The links must be rebuilt after the slice number changes, or the left macroblock would still
  // count as available.
  at(5);
  img->coef_ctx_comp = 1;
  img->coef_ctx_flag = 1;
  write_block(6, {1, 0, 0, 0});
  // Bit 18 records the DC block of chroma component 1; the other mask bits set so far must not be
  // mistaken for it.
  EXPECT_TRUE((mb->coded_block_flags[0] >> 18) & 1);
  // Chroma AC of Cb at (0, 0): left unavailable (coef_ctx_flag 1), upper I_PCM.
  img->coef_ctx_comp = 0;
  img->subblock_x = 0;
  img->subblock_y = 0;
  write_block(7, std::vector<int>(15, 0));
  RefDecoder d = finish();
  std::vector<int> first(16, 0);
  first[1] = 1;
  EXPECT_EQ(decode_block(d, 5, 1 + 0, 0), first);
  EXPECT_EQ(decode_block(d, 5, 0 + 2, 0), std::vector<int>(16, 0));
  EXPECT_EQ(decode_block(d, 5, 1 + 0, 0), std::vector<int>(16, 0));
  EXPECT_EQ(decode_block(d, 6, 1 + 2, 0), std::vector<int>({1, 0, 0, 0}));
  EXPECT_EQ(decode_block(d, 7, 1 + 2, 0), std::vector<int>(15, 0));
  EXPECT_EQ(d.terminate(), 1);
}

// In a frame picture the coded_block_flag neighbours across a macroblock's left and upper edges come
// from the macroblock's own links (find_mb_neighbours): every block of every shape, on the edges and
// inside, next to coded, uncoded, I_PCM, missing and other-slice neighbours, gets the context the
// neighbour routine gives, and the same masks.
TEST_F(CabacWriters, FramePictureLinksGiveTheNeighbourRoutinesContexts) {
  struct Block {
    int type, count, x, y, comp;
  };
  struct FormatCase {
    int chroma_format_idc, mb_height_c;
    std::vector<int> types;
  };
  // The types are chosen per chroma format: 4:2:0 and 4:2:2 differ in chroma DC size and chroma
  // block rows, and 4:4:4 codes the other components with luma-like shapes.
  const FormatCase formats[] = {{1, 8, {0, 1, 5, 6, 7}}, {2, 16, {5, 7, 8}}, {3, 16, {2, 5, 12, 15, 18, 21}}};
  const int kSize = kWidthMbs * kHeightMbs;
  std::vector<int> pos_data(2 * (kSize + 1));
  std::vector<int *> pos_rows(kSize + 1);
  for (int a = 0; a <= kSize; ++a) {
    pos_rows[a] = &pos_data[2 * a];
    pos_rows[a][0] = a % kWidthMbs;
    pos_rows[a][1] = a / kWidthMbs;
  }
  // The position table is global, so the caller's pointer is kept and put back at the end, before
  // the local rows go away.
  int **saved_pos = mb_pos_table;
  mb_pos_table = pos_rows.data();
  for (const FormatCase &f : formats) {
    std::vector<Block> blocks;
    for (int type : f.types) {
      const bool chroma_ac = type == 7, dc = type == 0 || type == 6 || type == 8;
      const int count = type == 2 || type == 12 || type == 18 ? 64 : (type == 1 || type == 7 ? 15 : 16);
      // Eight by eight blocks are placed every two 4x4 units, so their positions are 0 and 2 in
      // each direction.
      const int step = count == 64 ? 2 : 1;
      for (int comp = 0; comp < (chroma_ac || type == 6 || type == 8 ? 2 : 1); ++comp)
        for (int y = 0; y < (dc ? 1 : (chroma_ac ? f.mb_height_c / 4 : 4)); y += step)
          for (int x = 0; x < (dc ? 1 : (chroma_ac ? 2 : 4)); x += step)
            blocks.push_back({type, type == 8 ? 8 : (type == 6 ? 4 : count), x, y, comp});
    }
    auto run = [&](bool links) {
      start_slice(P_SLICE);
      img->chroma_format_idc = f.chroma_format_idc;
      img->MbHeightC = f.mb_height_c;
      img->MbWidthC = f.chroma_format_idc == 3 ? 16 : 8;
      img->plane_mb_size[0][0] = img->plane_mb_size[0][1] = 16;
      img->plane_mb_size[1][0] = img->MbWidthC;
      img->plane_mb_size[1][1] = img->MbHeightC;
      // The generators are created inside the lambda with fixed seeds, so both passes see the same
      // masks and levels and can differ only through the way neighbours are found.
      std::mt19937_64 rng(11);
      for (int a = 0; a < kSize; ++a) {
        mbs[a] = MacroblockRecord{};
        mbs[a].mb_addr_self = a;
        // Macroblock 6 is alone in its slice and 9 is I_PCM. Macroblock 7 thus has a foreign left
        // neighbour, and 10 has I_PCM on the left and a foreign macroblock above.
        mbs[a].slice_number = a == 6 ? 1 : 0;
        mbs[a].mb_type = a == 9 ? IPCM : P16x16;
        for (int c = 0; c < 3; ++c) {
          mbs[a].coded_block_flags[c] = rng();
          mbs[a].coded_block_flags_444[c] = rng();
        }
      }
      neighbour_position_routine = links ? neighbour_pixel_frame : frame_neighbour;
      std::mt19937 levels_rng(5);
      for (int a : {0, 1, 4, 5, 7, 10, 11}) { // corner, top row, left column, inside, beside slice 1 and I_PCM
        MacroblockRecord *mb = at(a);
        // Fills the macroblock's own links before its first block is written; the other pass
        // leaves this out and depends on the neighbour routine.
        if (links)
          find_mb_neighbours(mb);
        img->coef_ctx_flag = a & 1;
        for (const Block &b : blocks) {
          img->subblock_x = b.x;
          img->subblock_y = b.y;
          img->coef_ctx_comp = b.comp;
          write_block(b.type, random_block(levels_rng, b.count));
        }
      }
      finish();
      // Bytes are widened to 64 bits so that the stream and the masks can be compared as one
      // vector.
      std::vector<uint64_t> state(buffer.begin(), buffer.begin() + bs.byte_pos);
      for (int a = 0; a < kSize; ++a)
        for (int c = 0; c < 3; ++c) {
          state.push_back(mbs[a].coded_block_flags[c]);
          state.push_back(mbs[a].coded_block_flags_444[c]);
        }
      return state;
    };
    const std::vector<uint64_t> by_routine = run(false);
    EXPECT_EQ(run(true), by_routine) << "chroma_format_idc " << f.chroma_format_idc;
  }
  mb_pos_table = saved_pos;
}

TEST_F(CabacWriters, LumaEightByEightFlagOnlyIn444) {
  start_slice(I_SLICE);
  at(0);
  std::vector<int> c(64, 0);
  c[10] = 1;
  img->subblock_x = 2;
  img->subblock_y = 2;
  write_block(2, c);
  // An 8x8 block marks the four 4x4 blocks it covers. 0x33 has bits 0, 1, 4 and 5 set, which is
  // two columns in two rows, and the shift of 11 puts its corner at (2, 2).
  EXPECT_EQ(mbs[0].coded_block_flags[0], uint64_t{0x33} << (1 + 4 * 2 + 2));
  img->chroma_format_idc = 3;
  img->coef_ctx_flag = 1;
  img->subblock_x = 0;
  img->subblock_y = 0;
  write_block(2, c);
  RefDecoder d = finish();
  // The first block was written in 4:2:0 and is read without a flag. The second, in 4:4:4, has
  // one, with both missing neighbours counted as coded.
  EXPECT_EQ(decode_block(d, 2, -1, 0), c);
  EXPECT_EQ(decode_block(d, 2, 3, 0), c);
  EXPECT_EQ(d.terminate(), 1);
}

TEST_F(CabacWriters, SkipFlagStoresSkipAndFeedsTheNextContext) {
  start_slice(P_SLICE, 1);
  MacroblockRecord *first = at(0);
  // A first value of 0 means skipped, but the coded bin is its opposite: the decoder below reads 1
  // for a skipped macroblock. The context counts neighbours that exist and are not skipped.
  SyntaxElementRecord se = element(0); // P skip
  cabac_write_skip_flag(&se, &dp);
  EXPECT_EQ(first->skip_flag, 1);
  EXPECT_EQ(se.first_value, 0);
  EXPECT_EQ(se.context_index, 0);
  MacroblockRecord *second = at(1);
  SyntaxElementRecord coded = element(1);
  cabac_write_skip_flag(&coded, &dp);
  EXPECT_EQ(second->skip_flag, 0);
  EXPECT_EQ(coded.first_value, 1);
  EXPECT_EQ(coded.context_index, 0); // left neighbour skipped
  at(2);
  SyntaxElementRecord third = element(0);
  cabac_write_skip_flag(&third, &dp);
  EXPECT_EQ(third.context_index, 1);
  RefDecoder d = finish();
  EXPECT_EQ(bit(d, 11 + 0), 1);
  EXPECT_EQ(bit(d, 11 + 0), 0);
  EXPECT_EQ(bit(d, 11 + 1), 1);
  EXPECT_EQ(d.terminate(), 1);
}

TEST_F(CabacWriters, BSkipNeedsNoResidual) {
  start_slice(B_SLICE, 0);
  mbs[0].skip_flag = 0;
  at(1);
  // In B slices a first value of 0 is also direct mode, so the second value, the coded block
  // pattern, decides: 5 leaves residual to send and is not a skip, while 0 is.
  SyntaxElementRecord direct_with_cbp = element(0, 5);
  cabac_write_skip_flag(&direct_with_cbp, &dp);
  EXPECT_EQ(mbs[1].skip_flag, 0);
  EXPECT_EQ(direct_with_cbp.context_index, 1);
  at(2);
  SyntaxElementRecord skip = element(0, 0);
  cabac_write_skip_flag(&skip, &dp);
  EXPECT_EQ(mbs[2].skip_flag, 1);
  RefDecoder d = finish();
  EXPECT_EQ(bit(d, 24 + 1), 0);
  // Macroblock 1 was stored as not skipped, so it raises the context of macroblock 2. That makes
  // the stored skip_flag part of the test, not just the bin.
  EXPECT_EQ(bit(d, 24 + 1), 1);
}

TEST_F(CabacWriters, FlagsAndIntraModesDecodeBack) {
  start_slice(I_SLICE);
  // MBAFF-style pair neighbours for the field flag: left pair field-coded, upper pair frame-coded.
  mbs[4].mb_field_decoding_flag = 1;
  mbs[5].neighbour_avail[0] = mbs[5].neighbour_avail[1] = 1;
  mbs[5].neighbour_addr[0] = 4;
  mbs[5].neighbour_addr[1] = 1;
  mbs[4].luma_transform_size_8x8_flag = 1;
  mbs[1].luma_transform_size_8x8_flag = 1;
  mbs[4].mb_type = I16MB;
  mbs[4].chroma_intra_mode = 2;
  mbs[1].mb_type = IPCM;
  mbs[1].chroma_intra_mode = 3; // I_PCM never counts
  MacroblockRecord *mb = at(5);
  // A first value of 7 reads back as a bin of 1, so any nonzero value is meant to count as set.
  // Only the left pair is field coded, hence increment 1.
  SyntaxElementRecord field = element(7);
  cabac_write_field_flag(&field, &dp);
  EXPECT_EQ(field.context_index, 1);
  mb->luma_transform_size_8x8_flag = 1;
  SyntaxElementRecord t8 = element(1);
  cabac_write_transform_size_flag(&t8, &dp);
  EXPECT_EQ(t8.context_index, 2);
  // Mode -1 stands for the predicted mode and is a single bin of 1. Modes 0 to 7 are a 0 followed
  // by three bins.
  for (int m = -1; m < 8; ++m) {
    SyntaxElementRecord se = element(m);
    cabac_write_intra_mode(&se, &dp);
    EXPECT_EQ(se.bit_length >= 0, true);
  }
  for (int c = 0; c < 4; ++c) {
    SyntaxElementRecord se = element(c);
    cabac_write_chroma_intra_mode(&se, &dp);
    EXPECT_EQ(se.context_index, 1);
  }
  RefDecoder d = finish();
  EXPECT_EQ(bit(d, 70 + 1), 1);
  EXPECT_EQ(bit(d, 399 + 2), 1);
  for (int m = -1; m < 8; ++m) {
    if (bit(d, 68)) {
      EXPECT_EQ(m, -1);
      continue;
    }
    int v = 0;
    // The three bins come lowest bit first: mode 6 is read as 0, 1, 1.
    for (int i = 0; i < 3; ++i)
      v |= bit(d, 69) << i;
    EXPECT_EQ(v, m);
  }
  for (int c = 0; c < 4; ++c) {
    int v = bit(d, 64 + 1);
    // Truncated unary with a maximum of 3, so mode 3 is three ones with no closing 0. Bins after
    // the first share context 67.
    while (v > 0 && v < 3 && bit(d, 67))
      ++v;
    EXPECT_EQ(v, c);
  }
  EXPECT_EQ(d.terminate(), 1);
}

TEST_F(CabacWriters, CodedBlockPatternDecodesBack) {
  start_slice(P_SLICE, 2);
  // Left neighbour: luma blocks 1 and 3 coded, chroma 2; upper neighbour skipped (cbp 0).
  mbs[4].mb_type = 1;
  // 0x2A is 0x0A for luma blocks 1 and 3, the two touching the current macroblock, plus 2 << 4 for
  // chroma.
  mbs[4].cbp = 0x2A;
  mbs[1].mb_type = 0;
  mbs[1].cbp = 0;
  // The 48 patterns are 16 luma combinations times three chroma values.
  for (int cbp = 0; cbp < 48; ++cbp) {
    MacroblockRecord *mb = at(5);
    SyntaxElementRecord se = element(cbp);
    cabac_write_cbp(mb, &se, &dp);
  }
  RefDecoder d = finish();
  for (int cbp = 0; cbp < 48; ++cbp) {
    int luma = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
      // condN = 1 when the neighbouring 8x8 block has no coded coefficients.
      const int a = (b8 & 1) ? !((luma >> (b8 - 1)) & 1) : !((0x2A >> (b8 + 1)) & 1);
      // Blocks 2 and 3 look up at blocks 0 and 1 of the pattern being decoded, so the bins depend
      // on each other in order. The skipped macroblock above has no coefficients, so blocks 0 and
      // 1 get 1 here; block 0 uses context 73 + 0 + 2 = 75.
      const int b = (b8 & 2) ? !((luma >> (b8 - 2)) & 1) : 1;
      luma |= bit(d, 73 + a + 2 * b) << b8;
    }
    int chroma = bit(d, 77 + 1 + 0); // left chroma 2, upper skipped
    // The second chroma bin is read only after a first bin of 1. Its increment tests for
    // neighbours with chroma exactly 2, which holds for the left one.
    if (chroma)
      chroma += bit(d, 81 + 1);
    EXPECT_EQ(luma | chroma << 4, cbp);
  }
  EXPECT_EQ(d.terminate(), 1);
}

TEST_F(CabacWriters, IPcmEndsWithTerminatingBin) {
  start_slice(I_SLICE);
  at(0);
  SyntaxElementRecord se = element(25);
  writeMB_typeInfo_CABAC(&se, &dp);
  EXPECT_EQ(dp.encoder_state.bin_count, 2); // bin 1 then terminate 1
  // Flushes directly, because the macroblock type has already written the terminating bin and
  // finish() would add another.
  cabac_encoder_finish(&dp.encoder_state);
  RefDecoder d(buffer.data(), static_cast<size_t>(bs.byte_pos));
  EXPECT_EQ(bit(d, 3), 1);
  EXPECT_EQ(d.terminate(), 1);
}

TEST_F(CabacWriters, WritersMeasureTheirBits) {
  start_slice(P_SLICE, 0);
  at(0);
  bs.has_data = 0;
  int total = 0;
  const int start = cabac_bits_so_far(&dp.encoder_state);
  for (int v = -40; v <= 40; ++v) {
    SyntaxElementRecord se = element(v, 1);
    cabac_write_mvd(&se, &dp);
    total += se.bit_length;
  }
  // Single lengths may be 0, but as each call reports the growth of the same running total, their
  // sum must equal the overall growth with no rounding loss.
  EXPECT_EQ(total, cabac_bits_so_far(&dp.encoder_state) - start);
  EXPECT_GT(total, 0);
  EXPECT_EQ(bs.has_data, 1);
}

TEST_F(CabacWriters, LinkNeighboursFollowsAvailability) {
  mbs[5].slice_number = mbs[4].slice_number = 0;
  mbs[1].slice_number = 1;
  MacroblockRecord *mb = at(5);
  // Macroblock 4 shares the slice and is linked; macroblock 1 lies in another slice and is treated
  // like one outside the picture, giving a null link.
  EXPECT_EQ(mb->mb_left, &mbs[4]);
  EXPECT_EQ(mb->mb_up, nullptr);
  mb = at(0);
  EXPECT_EQ(mb->mb_left, nullptr);
  EXPECT_EQ(mb->mb_up, nullptr);
}

TEST_F(CabacWriters, NewLayerStartsWithEmptyCodedBlockMasks) {
  start_slice(P_SLICE, 0);
  MacroblockRecord *mb = at(0);
  img->coef_ctx_flag = 1;
  // Leaves a coded bit in the mask, as a trial encoding of the same macroblock would. If it
  // survived into the final write, later blocks would take it for a coded neighbour.
  write_block(0, std::vector<int>(16, 1)); // a trial as intra 16x16
  EXPECT_EQ(mb->coded_block_flags[0] & 1, 1u);
  SyntaxElementRecord skip = element(0);
  cabac_write_skip_flag(&skip, &dp); // the final write: skipped
  EXPECT_EQ(mb->coded_block_flags[0], 0u);
  start_slice(I_SLICE);
  mb = at(0);
  write_block(6, {1, 0, 0, 0});
  SyntaxElementRecord type = element(1);
  writeMB_typeInfo_CABAC(&type, &dp);
  EXPECT_EQ(mb->coded_block_flags[0], 0u);
}

TEST_F(CabacWriters, MbaffScalesVerticalMvdAndReferenceThreshold) {
  start_slice(P_SLICE, 0);
  img->MbaffFrameFlag = 1;
  // Left neighbour is a field macroblock: its vertical MVD counts double for a frame macroblock,
  // and its reference index must exceed 1.
  mbs[4].mb_field_decoding_flag = 1;
  mbs[4].mb_type = 1;
  mbs[4].mvd[0][0][3][1] = 10;
  mbs[4].mvd[0][0][3][0] = 10;
  ref_lists[0][4][3] = 1;
  MacroblockRecord *mb = at(5);
  mb->mb_field_decoding_flag = 0;
  img->subblock_x = img->subblock_y = 0;
  SyntaxElementRecord v = element(1, 2); // vertical, list 0: sum 20
  cabac_write_mvd(&v, &dp);
  // Doubling takes the left value from 10 to 20, still within 3 to 32 and so increment 1; the 17
  // below becomes 34 and crosses into 2.
  EXPECT_EQ(v.context_index, 1);
  mbs[4].mvd[0][0][3][1] = 17; // 34 > 32
  cabac_write_mvd(&v, &dp);
  EXPECT_EQ(v.context_index, 2);
  SyntaxElementRecord h = element(1, 0); // horizontal is not scaled: 10
  cabac_write_mvd(&h, &dp);
  EXPECT_EQ(h.context_index, 1);
  SyntaxElementRecord r = element(0, 0);
  cabac_write_ref_idx(&r, &dp);
  EXPECT_EQ(r.context_index, 0); // reference 1 of a field neighbour is reference 0 of the frame
  ref_lists[0][4][3] = 2;
  cabac_write_ref_idx(&r, &dp);
  EXPECT_EQ(r.context_index, 1);
  // A field macroblock halves a frame neighbour's vertical MVD.
  mbs[4].mb_field_decoding_flag = 0;
  mb->mb_field_decoding_flag = 1;
  // Halved, 5 becomes 2, below the threshold of 3, so the increment is 0; unscaled it would have
  // been 1.
  mbs[4].mvd[0][0][3][1] = 5;
  cabac_write_mvd(&v, &dp);
  EXPECT_EQ(v.context_index, 0);
  ref_lists[0][4][3] = 1;
  cabac_write_ref_idx(&r, &dp);
  // For a field macroblock beside a frame one the threshold stays at 0, so reference 1 counts here
  // although the same index did not count in the opposite case above.
  EXPECT_EQ(r.context_index, 1);
}

} // namespace
} // namespace quelvo
