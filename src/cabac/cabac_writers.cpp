#include "cabac/cabac_writers.h"

#include <cstdio>
#include <cstdlib>

#include "bitstream/vlc.h"
#include "cabac/cabac_tables.h"
#include "configfile.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/image.h"
#include "picture/slice.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

// last_index, coded_block_flag row, significance/last row, level row, max later-bin increment.
constexpr ResidualBlockType residual_block_types[22] = {
    {15, 0, 0, 0, 4},    {14, 1, 1, 1, 4},    {63, 2, 2, 2, 4},    {31, 2, 3, 3, 4},    {31, 3, 4, 3, 4},
    {15, 4, 5, 4, 4},    {3, 5, 6, 5, 3},     {14, 6, 7, 6, 4},    {7, 5, 6, 5, 3},     {15, 5, 6, 5, 3},
    {15, 10, 10, 10, 4}, {14, 11, 11, 11, 4}, {63, 12, 12, 12, 4}, {31, 12, 13, 13, 4}, {31, 13, 14, 13, 4},
    {15, 14, 15, 14, 4}, {15, 16, 16, 16, 4}, {14, 17, 17, 17, 4}, {63, 18, 18, 18, 4}, {31, 18, 19, 19, 4},
    {31, 19, 20, 19, 4}, {15, 20, 21, 20, 4}};

namespace {

// The block being collected by the residual writer: its nonzero levels and their scan positions, in
// increasing position.
int block_levels[64];
int block_positions[64];
int block_count = 0;
int block_next = 0;

inline MacroblockRecord *current_mb() { return &img->mb_data[img->mb_addr]; }
inline MotionInfoContextSet *motion_set() { return img->currentSlice->motion_contexts; }
inline TextureInfoContextSet *texture_set() { return img->currentSlice->texture_contexts; }

// Runs a writer body and books the bits it cost.
template <typename F> inline void measured(SyntaxElementRecord *se, DataPartitionRecord *dp, F &&body) {
  CabacEncoderState *state = &dp->encoder_state;
  const int before = cabac_bits_so_far(state);
  cabac_with_coder(state, body);
  se->bit_length = cabac_bits_so_far(state) - before;
  dp->bitstream->has_data = 1;
}

inline bool is_intra_mode(int mode) {
  return mode == I4MB || mode == I16MB || mode == I8MB || mode == IPCM || mode == SI4MB;
}

inline bool is_b_slice() { return img->slice_type == B_SLICE; }

// A macroblock layer starts with mb_skip_flag (P, SP, B) or mb_type (I, SI): the coded-block masks then
// start empty, so that blocks of an earlier trial of the same macroblock do not reach its neighbours.
inline void clear_coded_block_masks(MacroblockRecord *mb) {
  for (int c = 0; c < 3; ++c)
    mb->coded_block_flags[c] = mb->coded_block_flags_444[c] = 0;
}

inline bool coded_444() { return img->chroma_format_idc == 3 && input->SeparateColourPlane == 0; }

// Field-coded significance plane: field picture or field macroblock of an MBAFF frame.
inline int field_plane(const MacroblockRecord *mb) {
  return (img->structure != FRAME || (img->MbaffFrameFlag && mb->mb_field_decoding_flag)) ? 1 : 0;
}

// Bins of the I_16x16 part of mb_type after the leading 1 and the terminating 0: luma AC flag, chroma
// cbp and prediction mode. Bins 4 to 6 take their contexts by whether bin 3 (chroma coded) is set.
struct I16SuffixContexts {
  ContextVariable *ac, *chroma;
  ContextVariable *bin4_chroma, *bin5_chroma, *bin6_chroma; // bin 3 set
  ContextVariable *bin4_plain, *bin5_plain;                 // bin 3 clear
};

template <typename Coder> void put_i16_suffix(Coder &enc, int type, const I16SuffixContexts &c) {
  const int pred = type % 4;
  const int cbp_chroma = (type / 4) % 3;
  enc.put(type >= 12, c.ac);
  enc.put(cbp_chroma != 0, c.chroma);
  if (cbp_chroma != 0) {
    enc.put(cbp_chroma == 2, c.bin4_chroma);
    enc.put(pred >> 1, c.bin5_chroma);
    enc.put(pred & 1, c.bin6_chroma);
  } else {
    enc.put(pred >> 1, c.bin4_plain);
    enc.put(pred & 1, c.bin5_plain);
  }
}

[[noreturn]] void unsupported_mb_mode() {
  std::printf("Unsupported MB-MODE in writeMB_typeInfo_CABAC!\n");
  std::fflush(stdout);
  std::exit(1);
}

// Coded-block-flag bit of the block at (x, y) (4x4 units) of colour component c of macroblock n
// for the neighbour lookups; I_PCM counts as coded.
inline int neighbour_cbf_bit(const NeighbourPosition &p, int bit, int c, bool use_8x8_mask) {
  if (!p.available)
    return img->coef_ctx_flag;
  const MacroblockRecord &n = img->mb_data[p.mb_address];
  if (n.mb_type == IPCM)
    return 1;
  const uint64_t mask = use_8x8_mask ? n.coded_block_flags_444[c] : n.coded_block_flags[c];
  return static_cast<int>((mask >> bit) & 1);
}

inline NeighbourPosition mb_neighbour(const MacroblockRecord *n) {
  NeighbourPosition p{};
  if (n) {
    p.available = 1;
    p.mb_address = n->mb_addr_self;
  }
  return p;
}

// How the block writer treats each block type: the masks and neighbours of its coded_block_flag and
// where its significance and last increments come from.
enum class BlockShape : uint8_t { kWholeDc, kBlock4x4, kBlock8x8, kChromaDc, kChromaAc };
struct BlockWriting {
  uint8_t component; // colour component of the coded-block masks
  BlockShape shape;
  bool clears_444; // a 4x4 block clears its bits in the 8x8-transform mask
  bool index_incs; // significance and last increments equal the buffer index (all below 15)
};
constexpr BlockWriting block_writing(int type) {
  const int component = type >= 16 ? 2 : (type >= 10 ? 1 : 0);
  const int base = type >= 10 ? type - (type >= 16 ? 16 : 10) : type;
  BlockShape shape = BlockShape::kBlock4x4;
  if (type == 6 || type == 8 || type == 9)
    shape = BlockShape::kChromaDc;
  else if (type == 7)
    shape = BlockShape::kChromaAc;
  else if (base == 0)
    shape = BlockShape::kWholeDc;
  else if (base == 2)
    shape = BlockShape::kBlock8x8;
  const bool clears_444 = shape == BlockShape::kBlock4x4 && (type < 6 || type >= 10);
  const bool index_incs = residual_block_types[type].last_index <= 15 && type != 8;
  return {uint8_t(component), shape, clears_444, index_incs};
}
struct BlockWritingTable {
  BlockWriting v[kNumBlockCategories];
  constexpr BlockWritingTable() : v() {
    for (int t = 0; t < kNumBlockCategories; ++t)
      v[t] = block_writing(t);
  }
};
constexpr BlockWritingTable kBlockWriting;

// Block (xn, yn) (samples of plane kind 0 luma, 1 chroma) beside the current macroblock or inside it.
// Inside, the macroblock itself; across the left or upper edge of a frame picture (no MBAFF), the
// neighbour the macroblock's own links give, as the frame neighbour routine finds it; else that routine.
inline void locate_block(MacroblockRecord *mb, int kind, int xn, int yn, NeighbourPosition *p) {
  if (xn >= 0 && yn >= 0) {
    p->available = 1;
    p->mb_address = mb->mb_addr_self;
    p->x_in_mb = xn >> 2;
    p->y_in_mb = yn >> 2;
  } else if (neighbour_position_routine == neighbour_pixel_frame) {
    const int n = xn < 0 ? 0 : 1; // left (A) or upper (B): only one of xn, yn is negative here
    p->available = mb->neighbour_avail[n];
    p->mb_address = mb->neighbour_addr[n];
    p->x_in_mb = (xn & (img->plane_mb_size[kind][0] - 1)) >> 2;
    p->y_in_mb = (yn & (img->plane_mb_size[kind][1] - 1)) >> 2;
  } else if (kind != 0) {
    neighbour_block_chroma(mb, xn, yn, p);
  } else {
    neighbour_block_luma(mb, xn, yn, p);
  }
}

// Sets (or clears) the bits of the block at (x, y) (4x4 units; chroma component comp) in the macroblock's
// coded-block masks and, when the flag is coded, returns its context from the left (A) and upper (B)
// neighbouring blocks (else nullptr). The coder stays with the caller, so that its registers need not go
// through memory.
[[gnu::always_inline]] inline ContextVariable *coded_block_flag_context(MacroblockRecord *mb, int type,
                                                                     const BlockWriting &w, int coded,
                                                                     bool flag_coded, int x, int y, int comp) {
  const int c = w.component;
  const bool is_8x8 = w.shape == BlockShape::kBlock8x8;
  uint64_t bits;
  switch (w.shape) {
  case BlockShape::kChromaDc:
    bits = uint64_t{1} << (17 + comp);
    break;
  case BlockShape::kChromaAc:
    bits = uint64_t{1} << ((comp ? 35 : 19) + 4 * y + x);
    break;
  case BlockShape::kWholeDc: // luma (or 4:4:4 component) DC
    bits = 1;
    break;
  case BlockShape::kBlock8x8:
    bits = uint64_t{0x33} << (1 + 4 * y + x);
    break;
  default:
    bits = uint64_t{1} << (1 + 4 * y + x);
  }
  // Clearing first keeps an earlier trial of the same macroblock from leaving bits behind.
  mb->coded_block_flags[c] = (mb->coded_block_flags[c] & ~bits) | (coded ? bits : 0);
  if (is_8x8)
    mb->coded_block_flags_444[c] = (mb->coded_block_flags_444[c] & ~bits) | (coded ? bits : 0);
  else if (w.clears_444)
    mb->coded_block_flags_444[c] &= ~bits;
  if (!flag_coded)
    return nullptr; // a flag the syntax infers: only the masks change, the neighbours are not needed
  NeighbourPosition a{}, b{};
  int a_bit, b_bit;
  switch (w.shape) {
  case BlockShape::kChromaDc:
    a = mb_neighbour(mb->mb_left);
    b = mb_neighbour(mb->mb_up);
    a_bit = b_bit = 17 + comp;
    break;
  case BlockShape::kWholeDc:
    a = mb_neighbour(mb->mb_left);
    b = mb_neighbour(mb->mb_up);
    a_bit = b_bit = 0;
    break;
  case BlockShape::kChromaAc: {
    const int offset = comp ? 35 : 19;
    locate_block(mb, 1, 4 * x - 1, 4 * y, &a);
    locate_block(mb, 1, 4 * x, 4 * y - 1, &b);
    a_bit = offset + 4 * a.y_in_mb + a.x_in_mb;
    b_bit = offset + 4 * b.y_in_mb + b.x_in_mb;
    break;
  }
  default:
    locate_block(mb, 0, 4 * x - 1, 4 * y, &a);
    locate_block(mb, 0, 4 * x, 4 * y - 1, &b);
    a_bit = 1 + 4 * a.y_in_mb + a.x_in_mb;
    b_bit = 1 + 4 * b.y_in_mb + b.x_in_mb;
  }
  // An 8x8 block's flag depends on the neighbouring 8x8-transformed blocks only.
  const int inc = neighbour_cbf_bit(a, a_bit, c, is_8x8) + 2 * neighbour_cbf_bit(b, b_bit, c, is_8x8);
  return &texture_set()->coded_block_flag_contexts[residual_block_types[type].cbf_row][inc];
}

// Context increments of the significance and last flags by buffer index: 8x8 blocks by their tables,
// 4:2:2 chroma DC (type 8) i / 2 up to 2, every other block i up to 14.
constexpr uint8_t kIncHalved[8] = {0, 0, 1, 1, 2, 2, 2, 2};
struct PlainIncs {
  uint8_t v[64];
  constexpr PlainIncs() : v() {
    for (int i = 0; i < 64; ++i)
      v[i] = uint8_t(i < 14 ? i : 14);
  }
};
constexpr PlainIncs kIncPlain;

inline const uint8_t *sig_incs(int type, int plane) {
  switch (type) {
  case 2:
  case 12:
  case 18:
    return sig8x8_ctx_inc[plane];
  case 8:
    return kIncHalved;
  default:
    return kIncPlain.v; // 8x4 and 4x8 blocks (never produced) would need tables of their own
  }
}

inline const uint8_t *last_incs(int type) {
  switch (type) {
  case 2:
  case 12:
  case 18:
    return last8x8_ctx_inc;
  case 8:
    return kIncHalved;
  default:
    return kIncPlain.v;
  }
}

// Significance map and levels of a block from its nonzero levels and their buffer indices (increasing).
// kIndexIncs: the increments are the buffer indices themselves, so no table is read.
template <bool kIndexIncs, typename Coder>
[[gnu::always_inline]] inline void put_block_coefficients(MacroblockRecord *mb, int type, const int *levels, const int *positions,
                            int count, Coder &enc) {
  const ResidualBlockType &bt = residual_block_types[type];
  TextureInfoContextSet *t = texture_set();
  const int plane = field_plane(mb);
  ContextVariable *sig = t->significance_contexts[plane][bt.sig_row];
  ContextVariable *last = t->last_contexts[plane][bt.sig_row];
  const uint8_t *sig_inc = kIndexIncs ? nullptr : sig_incs(type, plane);
  const uint8_t *last_inc = kIndexIncs ? nullptr : last_incs(type);
  auto sig_at = [&](int i) { return kIndexIncs ? &sig[i] : &sig[sig_inc[i]]; };
  auto last_at = [&](int i) { return kIndexIncs ? &last[i] : &last[last_inc[i]]; };
  // Significance map: buffer indices 0 .. last_index - 1 up to the last nonzero level; a level at
  // last_index is inferred.
  int i = 0;
  for (int k = 0; k < count; ++k) {
    const int pos = positions[k];
    const int zeros_end = pos < bt.last_index ? pos : bt.last_index;
    for (; i < zeros_end; ++i)
      enc.put(0, sig_at(i));
    if (pos >= bt.last_index)
      break;
    enc.put(1, sig_at(pos));
    enc.put(k == count - 1, last_at(pos));
    i = pos + 1;
  }
  // Levels in reverse scan order.
  ContextVariable *first_ctx = t->level_first_contexts[bt.level_row];
  ContextVariable *later_ctx = t->level_later_contexts[bt.level_row];
  int ones = 1;
  int greater = 0;
  for (int k = count - 1; k >= 0; --k) {
    const int level = levels[k];
    const int magnitude = level < 0 ? -level : level;
    enc.put(magnitude > 1, &first_ctx[imin(ones, 4)]);
    if (magnitude > 1) {
      cabac_put_level_prefix(enc, magnitude - 2, &later_ctx[imin(greater, bt.max_later)]);
      ++greater;
      ones = 0;
    } else if (ones != 0) {
      ++ones;
    }
    enc.bypass(level < 0);
  }
}

// coded_block_flag (where the syntax has one) and the coefficients of the block at (x, y), component
// comp, with the coder of the caller.
template <typename Coder>
[[gnu::always_inline]] inline void code_block(Coder &enc, MacroblockRecord *mb, int type, const BlockWriting &w,
                                              bool flag_coded, const int *levels, const int *positions,
                                              int count, int x, int y, int comp) {
  const int coded = count > 0 ? 1 : 0;
  ContextVariable *flag_context = coded_block_flag_context(mb, type, w, coded, flag_coded, x, y, comp);
  if (flag_context != nullptr)
    enc.put(coded, flag_context);
  if (!coded)
    return;
  if (w.index_incs)
    put_block_coefficients<true>(mb, type, levels, positions, count, enc);
  else
    put_block_coefficients<false>(mb, type, levels, positions, count, enc);
}

inline bool block_flag_coded(const BlockWriting &w) { return !(w.shape == BlockShape::kBlock8x8 && !coded_444()); }

// One block at the position the caller left in img; returns the bits.
int write_block(int type, const int *levels, const int *positions, int count, DataPartitionRecord *dp) {
  MacroblockRecord *mb = current_mb();
  const BlockWriting &w = kBlockWriting.v[type];
  const bool flag_coded = block_flag_coded(w);
  SyntaxElementRecord se{};
  measured(&se, dp, [&](auto &enc) {
    code_block(enc, mb, type, w, flag_coded, levels, positions, count, img->subblock_x, img->subblock_y,
               img->coef_ctx_comp);
  });
  return se.bit_length;
}

// Nonzero levels of a (level, run) list and their buffer indices; the number of them, or -1 when the
// list has no terminating pair among its first max_pairs + 1.
inline int expand_list(const int *levels, const int *runs, int max_pairs, int last_index, int *out_levels,
                       int *out_positions) {
  int count = 0;
  for (int k = 0, next = 0; k <= max_pairs; ++k) {
    if (levels[k] == 0)
      return count;
    const int pos = next + runs[k];
    if (pos >= 0 && pos <= last_index) {
      out_levels[count] = levels[k];
      out_positions[count] = pos;
      ++count;
      next = pos + 1;
    }
  }
  return -1;
}

} // namespace

void cabac_reset_last_dquant() { last_dquant = 0; }

void cabac_link_neighbour_mbs(MacroblockRecord *mb) {
  NeighbourPosition up{}, left{};
  neighbour_position_routine(mb, 0, -1, 0, &up);
  neighbour_position_routine(mb, -1, 0, 0, &left);
  mb->mb_up = up.available ? &img->mb_data[up.mb_address] : nullptr;
  mb->mb_left = left.available ? &img->mb_data[left.mb_address] : nullptr;
}

// --- binarisations ---

template <typename Coder>
[[gnu::always_inline]] inline void cabac_put_unary(Coder &enc, int value, ContextVariable *contexts, int step) {
  if (value == 0) {
    enc.put(0, contexts);
    return;
  }
  enc.put(1, contexts);
  for (int i = 1; i < value; ++i)
    enc.put(1, contexts + step);
  enc.put(0, contexts + step);
}

template <typename Coder>
[[gnu::always_inline]] inline void cabac_put_truncated_unary(Coder &enc, int value, ContextVariable *contexts, int step, int max) {
  if (value == 0) {
    if (max > 0)
      enc.put(0, contexts);
    return;
  }
  enc.put(1, contexts);
  for (int i = 1; i < value; ++i)
    enc.put(1, contexts + step);
  if (value < max)
    enc.put(0, contexts + step);
}

template <typename Coder>
[[gnu::always_inline]] inline void cabac_put_exp_golomb_bypass(Coder &enc, unsigned value, int k) {
  // The unary prefix of ones, then the 0 and the k-bit suffix as one (k + 1)-bit group.
  int ones = 0;
  while (value >= (1u << k)) {
    value -= 1u << k;
    ++k;
    ++ones;
  }
  enc.bypass_bits((1u << ones) - 1, ones);
  enc.bypass_bits(value, k + 1);
}

template <typename Coder>
[[gnu::always_inline]] inline void cabac_put_level_prefix(Coder &enc, int value, ContextVariable *context) {
  constexpr int kMaxOnes = 13;
  const int ones = imin(value, kMaxOnes);
  for (int i = 0; i < ones; ++i)
    enc.put(1, context);
  if (value < kMaxOnes)
    enc.put(0, context);
  else
    cabac_put_exp_golomb_bypass(enc, static_cast<unsigned>(value - kMaxOnes), 0);
}

template <typename Coder>
[[gnu::always_inline]] inline void cabac_put_mvd_bins(Coder &enc, int value, ContextVariable *contexts, int k) {
  constexpr int kMaxOnes = 8; // uCoff 9 minus the first bin
  const int ones = imin(value, kMaxOnes);
  for (int i = 0; i < ones; ++i)
    enc.put(1, &contexts[imin(i, 3)]);
  if (value < kMaxOnes)
    enc.put(0, &contexts[imin(ones, 3)]);
  else
    cabac_put_exp_golomb_bypass(enc, static_cast<unsigned>(value - kMaxOnes), k);
}

// --- element writers ---

void cabac_write_field_flag(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const MacroblockRecord *mb = current_mb();
  int inc = 0;
  for (int n = 0; n < 2; ++n) // left pair (A), upper pair (B)
    if (mb->neighbour_avail[n] && img->mb_data[mb->neighbour_addr[n]].mb_field_decoding_flag)
      ++inc;
  se->context_index = inc;
  measured(se, dp,
           [&](auto &enc) { enc.put(se->first_value != 0, &motion_set()->field_flag_contexts[inc]); });
}

void cabac_write_skip_flag(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  MacroblockRecord *mb = current_mb();
  const int inc = (mb->mb_left && !mb->mb_left->skip_flag) + (mb->mb_up && !mb->mb_up->skip_flag);
  int skip;
  ContextVariable *ctx;
  if (is_b_slice()) {
    skip = se->first_value == 0 && se->second_value == 0;
    ctx = &motion_set()->mb_type_contexts[2][7 + inc];
  } else {
    skip = se->first_value == 0;
    ctx = &motion_set()->mb_type_contexts[1][inc];
  }
  se->context_index = inc;
  clear_coded_block_masks(mb);
  measured(se, dp, [&](auto &enc) { enc.put(skip, ctx); });
  mb->skip_flag = skip;
  se->first_value = 1 - skip;
}

void cabac_write_transform_size_flag(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const MacroblockRecord *mb = current_mb();
  const int inc = (mb->mb_left && mb->mb_left->luma_transform_size_8x8_flag) +
                  (mb->mb_up && mb->mb_up->luma_transform_size_8x8_flag);
  se->context_index = inc;
  measured(se, dp, [&](auto &enc) {
    enc.put(mb->luma_transform_size_8x8_flag != 0, &motion_set()->transform_size_contexts[inc]);
  });
}

void writeMB_typeInfo_CABAC(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  MacroblockRecord *mb = current_mb();
  clear_coded_block_masks(mb);
  ContextVariable(*rows)[12] = motion_set()->mb_type_contexts;
  const int value = se->first_value;
  if (img->slice_type == I_SLICE || img->slice_type == SI_SLICE) {
    auto cond = [](const MacroblockRecord *n) {
      return n && n->mb_type != I4MB && n->mb_type != I8MB; // I_NxN neighbours do not count
    };
    const int inc = cond(mb->mb_left) + cond(mb->mb_up);
    se->context_index = inc;
    measured(se, dp, [&](auto &enc) {
      ContextVariable *r = rows[0];
      if (value == 0) {
        enc.put(0, &r[inc]);
        return;
      }
      enc.put(1, &r[inc]);
      enc.terminate(value == 25);
      if (value != 25)
        put_i16_suffix(enc, value - 1, {&r[4], &r[5], &r[6], &r[7], &r[8], &r[7], &r[8]});
    });
    return;
  }
  if (img->slice_type == B_SLICE) {
    if (value < 0 || value > 48)
      unsupported_mb_mode();
    auto cond = [](const MacroblockRecord *n) { return n && n->mb_type != 0; };
    const int inc = cond(mb->mb_left) + cond(mb->mb_up);
    se->context_index = inc;
    measured(se, dp, [&](auto &enc) {
      ContextVariable *r = rows[2];
      if (value == 0) {
        enc.put(0, &r[inc]);
        return;
      }
      enc.put(1, &r[inc]);
      // The third bin uses ctxIdx 32 after a second bin 0 and 31 after a 1; later bins use 32.
      if (value <= 2) { // B_L0_16x16 100, B_L1_16x16 101
        enc.put(0, &r[4]);
        enc.put(value - 1, &r[6]);
        return;
      }
      enc.put(1, &r[4]);
      // The bins after "11", most significant first: 3-10 are 0 and value - 3 in three bits, 11 is
      // 1110, 12-21 are 1 and value - 12 in four bits, 22 is 1111, the intra prefix 1101.
      int tail, tail_len = 4;
      if (value <= 10) {
        tail = value - 3;
      } else if (value == 11) {
        tail = 0xE;
      } else if (value <= 21) {
        tail = 0x10 + (value - 12);
        tail_len = 5;
      } else if (value == 22) {
        tail = 0xF;
      } else {
        tail = 0xD;
      }
      for (int i = tail_len - 1; i >= 0; --i)
        enc.put((tail >> i) & 1, i == tail_len - 1 ? &r[5] : &r[6]);
      if (value < 23)
        return;
      // Intra suffix: ctxIdx 32, then 33, 34, 34, 35, 35.
      if (value == 23) {
        enc.put(0, &r[6]);
        return;
      }
      enc.put(1, &r[6]);
      enc.terminate(value == 48);
      if (value != 48)
        put_i16_suffix(enc, value - 24, {&r[3], &r[10], &r[10], &r[11], &r[11], &r[11], &r[11]});
    });
    return;
  }
  // P and SP slices.
  if (value < 1 || value > 31)
    unsupported_mb_mode();
  se->context_index = 0;
  measured(se, dp, [&](auto &enc) {
    ContextVariable *p = rows[1];
    if (value <= 5) {
      enc.put(0, &p[4]);
      switch (value) {
      case 1: // 000
        enc.put(0, &p[5]);
        enc.put(0, &p[6]);
        break;
      case 2: // 011
        enc.put(1, &p[5]);
        enc.put(1, &p[7]);
        break;
      case 3: // 010
        enc.put(1, &p[5]);
        enc.put(0, &p[7]);
        break;
      default: // P_8x8 001
        enc.put(0, &p[5]);
        enc.put(1, &p[6]);
        break;
      }
      return;
    }
    enc.put(1, &p[4]);
    if (value == 6) {
      enc.put(0, &p[7]);
      return;
    }
    enc.put(1, &p[7]);
    enc.terminate(value == 31);
    if (value != 31)
      put_i16_suffix(enc, value - 7, {&p[8], &p[9], &p[9], &p[10], &p[10], &p[10], &p[10]});
  });
}

void cabac_write_sub_mb_type(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int value = se->first_value;
  measured(se, dp, [&](auto &enc) {
    if (!is_b_slice()) {
      ContextVariable *r = motion_set()->sub_mb_type_contexts[0];
      // 0: 1, 1: 00, 2: 011, 3: 010
      if (value == 0) {
        enc.put(1, &r[1]);
        return;
      }
      enc.put(0, &r[1]);
      if (value == 1) {
        enc.put(0, &r[3]);
        return;
      }
      enc.put(1, &r[3]);
      enc.put(value == 2, &r[4]);
      return;
    }
    ContextVariable *r = motion_set()->sub_mb_type_contexts[1];
    if (value == 0) {
      enc.put(0, &r[0]);
      return;
    }
    enc.put(1, &r[0]);
    if (value <= 2) { // 10x
      enc.put(0, &r[1]);
      enc.put(value - 1, &r[3]);
      return;
    }
    enc.put(1, &r[1]);
    if (value <= 6) { // 110xx
      enc.put(0, &r[2]);
      enc.put((value - 3) >> 1, &r[3]);
      enc.put((value - 3) & 1, &r[3]);
      return;
    }
    enc.put(1, &r[2]);
    if (value <= 10) { // 1110xx
      enc.put(0, &r[3]);
      enc.put((value - 7) >> 1, &r[3]);
      enc.put((value - 7) & 1, &r[3]);
      return;
    }
    enc.put(1, &r[3]); // 1111x
    enc.put(value - 11, &r[3]);
  });
}

void cabac_write_intra_mode(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int value = se->first_value;
  measured(se, dp, [&](auto &enc) {
    ContextVariable *c = texture_set()->intra_pred_contexts;
    if (value == -1) {
      enc.put(1, &c[0]);
      return;
    }
    enc.put(0, &c[0]);
    for (int i = 0; i < 3; ++i)
      enc.put((value >> i) & 1, &c[1]);
  });
}

void cabac_write_chroma_intra_mode(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const MacroblockRecord *mb = current_mb();
  auto cond = [](const MacroblockRecord *n) {
    return n && is_intra_mode(n->mb_type) && n->mb_type != IPCM && n->chroma_intra_mode != 0;
  };
  const int inc = cond(mb->mb_left) + cond(mb->mb_up);
  const int value = se->first_value;
  se->context_index = inc;
  measured(se, dp, [&](auto &enc) {
    ContextVariable *c = texture_set()->chroma_pred_contexts;
    enc.put(value != 0, &c[inc]);
    if (value != 0)
      cabac_put_truncated_unary(enc, value - 1, &c[3], 0, 2);
  });
}

int cabac_write_cbp_luma_bit(MacroblockRecord *mb, int b8, int bit, int cbp_so_far, DataPartitionRecord *dp) {
  CabacEncoderState *state = &dp->encoder_state;
  const int before = cabac_bits_so_far(state);
  const int x = (b8 & 1) * 8;
  const int y = (b8 >> 1) * 8;
  // condN: the neighbouring 8x8 block is available, not I_PCM, and has no coded coefficients.
  auto cond = [&](int xn, int yn) {
    NeighbourPosition p{};
    neighbour_position_routine(mb, xn, yn, 0, &p);
    if (!p.available)
      return 0;
    const int b8n = (p.y_in_mb >> 3) * 2 + (p.x_in_mb >> 3);
    if (p.mb_address == mb->mb_addr_self)
      return ((cbp_so_far >> b8n) & 1) == 0 ? 1 : 0;
    const MacroblockRecord &n = img->mb_data[p.mb_address];
    if (n.mb_type == IPCM)
      return 0;
    return ((n.cbp >> b8n) & 1) == 0 ? 1 : 0;
  };
  const int inc = cond(x - 1, y) + 2 * cond(x, y - 1);
  cabac_put_bin(state, bit != 0, &texture_set()->cbp_contexts[0][inc]);
  dp->bitstream->has_data = 1;
  return cabac_bits_so_far(state) - before;
}

void cabac_write_cbp(MacroblockRecord *mb, SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int cbp = se->first_value;
  int bits = 0;
  int so_far = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int bit = (cbp >> b8) & 1;
    bits += cabac_write_cbp_luma_bit(mb, b8, bit, so_far, dp);
    so_far |= bit << b8;
  }
  if (img->chroma_format_idc == 1 || img->chroma_format_idc == 2) {
    CabacEncoderState *state = &dp->encoder_state;
    const int before = cabac_bits_so_far(state);
    ContextVariable(*rows)[4] = texture_set()->cbp_contexts;
    auto cond = [](const MacroblockRecord *n, int second) {
      if (!n)
        return 0;
      if (n->mb_type == IPCM)
        return 1;
      const int chroma = n->cbp >> 4;
      return second ? (chroma == 2 ? 1 : 0) : (chroma != 0 ? 1 : 0);
    };
    const int inc = cond(mb->mb_left, 0) + 2 * cond(mb->mb_up, 0);
    cabac_put_bin(state, cbp > 15, &rows[1][inc]);
    if (cbp > 15) {
      const int inc2 = cond(mb->mb_left, 1) + 2 * cond(mb->mb_up, 1);
      cabac_put_bin(state, cbp >= 32, &rows[2][inc2]);
    }
    bits += cabac_bits_so_far(state) - before;
  }
  se->bit_length = bits;
  dp->bitstream->has_data = 1;
}

void cabac_write_dquant(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const MacroblockRecord *mb = current_mb();
  const int v = se->first_value;
  const int mapped = v > 0 ? 2 * v - 1 : -2 * v;
  const int inc = mb->prev_mb_qp_delta != 0 ? 1 : 0;
  se->context_index = inc;
  measured(se, dp, [&](auto &enc) {
    ContextVariable *c = motion_set()->delta_qp_contexts;
    if (mapped == 0) {
      enc.put(0, &c[inc]);
      return;
    }
    enc.put(1, &c[inc]);
    cabac_put_unary(enc, mapped - 1, &c[2], 1);
  });
  last_dquant = mb->prev_mb_qp_delta;
}

void cabac_write_ref_idx(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  MacroblockRecord *mb = current_mb();
  const int list = se->second_value;
  const int ref = se->first_value;
  const int x = img->subblock_x * 4;
  const int y = img->subblock_y * 4;
  const bool cur_frame_in_mbaff = img->MbaffFrameFlag && !mb->mb_field_decoding_flag;
  auto cond = [&](int xn, int yn) {
    NeighbourPosition p{};
    neighbour_block_luma(mb, xn, yn, &p);
    if (!p.available)
      return 0;
    const MacroblockRecord &n = img->mb_data[p.mb_address];
    if (is_b_slice()) {
      const int b8n = (p.y_in_mb >> 1) * 2 + (p.x_in_mb >> 1);
      if (n.mb_type == 0 || (n.mb_type == P8x8 && n.b8mode[b8n] == 0))
        return 0;
    }
    const int r = enc_cur_picture->block_ref_idx[list][p.abs_y][p.abs_x];
    const int threshold = (cur_frame_in_mbaff && n.mb_field_decoding_flag) ? 1 : 0;
    return r > threshold ? 1 : 0;
  };
  const int inc = cond(x - 1, y) + 2 * cond(x, y - 1);
  se->context_index = inc;
  measured(se, dp, [&](auto &enc) {
    ContextVariable *c = motion_set()->ref_idx_contexts[0];
    if (ref == 0) {
      enc.put(0, &c[inc]);
      return;
    }
    enc.put(1, &c[inc]);
    cabac_put_unary(enc, ref - 1, &c[4], 1);
  });
}

void cabac_write_mvd(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  MacroblockRecord *mb = current_mb();
  const int list = se->second_value & 1;
  const int comp = se->second_value >> 1;
  const int value = se->first_value;
  const int x = img->subblock_x * 4;
  const int y = img->subblock_y * 4;
  auto abs_mvd = [&](int xn, int yn) {
    NeighbourPosition p{};
    neighbour_block_luma(mb, xn, yn, &p);
    if (!p.available)
      return 0;
    const MacroblockRecord &n = img->mb_data[p.mb_address];
    int a = n.mvd[list][p.y_in_mb][p.x_in_mb][comp];
    a = a < 0 ? -a : a;
    if (comp == 1 && img->MbaffFrameFlag) {
      if (!mb->mb_field_decoding_flag && n.mb_field_decoding_flag)
        a *= 2;
      else if (mb->mb_field_decoding_flag && !n.mb_field_decoding_flag)
        a /= 2;
    }
    return a;
  };
  const int sum = abs_mvd(x - 1, y) + abs_mvd(x, y - 1);
  const int inc = sum < 3 ? 0 : (sum <= 32 ? 1 : 2);
  static constexpr int kFirstSlot[3] = {0, 2, 3};
  se->context_index = inc;
  measured(se, dp, [&](auto &enc) {
    MotionInfoContextSet *m = motion_set();
    const int magnitude = value < 0 ? -value : value;
    enc.put(magnitude != 0, &m->mvd_contexts[0][5 * comp + kFirstSlot[inc]]);
    if (magnitude == 0)
      return;
    cabac_put_mvd_bins(enc, magnitude - 1, &m->mvd_contexts[1][5 * comp], 3);
    enc.bypass(value < 0);
  });
}

void cabac_write_residual_block(SyntaxElementRecord *se, DataPartitionRecord *dp) {
  const int type = se->context_index;
  const int level = se->first_value;
  if (level != 0) {
    const int pos = block_next + se->second_value;
    if (pos >= 0 && pos <= residual_block_types[type].last_index) {
      block_levels[block_count] = level;
      block_positions[block_count] = pos;
      ++block_count;
      block_next = pos + 1;
    }
    se->bit_length = 0;
    return;
  }
  se->bit_length = write_block(type, block_levels, block_positions, block_count, dp);
  block_count = 0;
  block_next = 0;
}

int cabac_write_residual_list(const int *levels, const int *runs, int max_pairs, int type,
                              DataPartitionRecord *first_dp, DataPartitionRecord *later_dp) {
  int block_levels[64], block_positions[64]; // positions rise strictly within 0..63
  const int count = expand_list(levels, runs, max_pairs, residual_block_types[type].last_index, block_levels,
                                block_positions);
  if (count < 0)
    return -1;
  return write_block(type, block_levels, block_positions, count, levels[0] == 0 ? first_dp : later_dp);
}

int cabac_write_residual_lists(const CabacListBlock *blocks, int n, int max_pairs, int type,
                               DataPartitionRecord *dp) {
  assert(n >= 1 && n <= kCabacMaxListBlocks);
  const int last_index = residual_block_types[type].last_index;
  assert(n * (last_index + 1) <= kCabacListRoom);
  int run_levels[kCabacListRoom], run_positions[kCabacListRoom];
  int start[kCabacMaxListBlocks + 1];
  start[0] = 0;
  for (int b = 0; b < n; ++b) {
    const int count = expand_list(blocks[b].levels, blocks[b].runs, max_pairs, last_index,
                                  run_levels + start[b], run_positions + start[b]);
    if (count < 0)
      return -1;
    start[b + 1] = start[b] + count;
  }
  MacroblockRecord *mb = current_mb();
  const BlockWriting &w = kBlockWriting.v[type];
  const bool flag_coded = block_flag_coded(w);
  int bits = 0;
  cabac_with_coder(&dp->encoder_state, [&](auto &enc) {
    const int before = enc.bits_so_far();
    for (int b = 0; b < n; ++b) {
      if (b > 0)
        enc.next_run();
      const CabacListBlock &blk = blocks[b];
      code_block(enc, mb, type, w, flag_coded, run_levels + start[b], run_positions + start[b],
                 start[b + 1] - start[b], blk.x, blk.y, blk.comp);
    }
    bits = enc.bits_so_far() - before;
  });
  dp->bitstream->has_data = 1;
  return bits;
}

// The binarisations for both coders.
#define QUELVO_BINARISATIONS(Coder)                                                                          \
  template void cabac_put_unary(Coder &, int, ContextVariable *, int);                                       \
  template void cabac_put_truncated_unary(Coder &, int, ContextVariable *, int, int);                        \
  template void cabac_put_exp_golomb_bypass(Coder &, unsigned, int);                                         \
  template void cabac_put_level_prefix(Coder &, int, ContextVariable *);                                     \
  template void cabac_put_mvd_bins(Coder &, int, ContextVariable *, int);
QUELVO_BINARISATIONS(CabacBinCoder)
QUELVO_BINARISATIONS(CabacCountingBinCoder)
#undef QUELVO_BINARISATIONS

} // namespace quelvo
