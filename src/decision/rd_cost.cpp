// Trial coding of one macroblock mode: J = D + lambda * R, with the trial write undone through a
// coding-state snapshot.
#include "decision/rd_cost.h"
#include "macroblock/intra16_choice.h"
#include "macroblock/prediction.h"
#include "macroblock/residual.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "control/errors.h"
#include "decision/inter_partition.h"
#include "decision/intra16.h"
#include "decision/intra8x8.h"
#include "decision/mode_decision.h"
#include "decision/rd_work.h"
#include "decision/sim_decoders.h"
#include "edge/edge_intra.h"
#include "global.h"
#include "macroblock/bypass_sp.h"
#include "macroblock/macroblock.h"
#include "macroblock/transform.h"
#include "motion/skip_direct.h"
#include "picture/fmo.h"
#include "picture/image.h"
#include "picture/slice.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_common.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

int (*trial_mb_layer_writer)(MacroblockRecord *, int, int *) = put_macroblock_layer;

CodingState *cs_mode_trial = nullptr;
CodingState *cs_mb_start = nullptr;
CodingState *cs_block8x8 = nullptr;

int best_i16_mode = 0;
int new_intra4x4_mb = 0;
int new_intra4x4_rate_mb = 0;
int new_intra16x16_mb = 0;
int new_intra16x16_rate_mb = 0;

static_assert(sizeof(MotionInfoContextSet) % sizeof(ContextVariable) == 0);
static_assert(sizeof(TextureInfoContextSet) % sizeof(ContextVariable) == 0);
static_assert(sizeof(MacroblockRecord::bit_counts) <= sizeof(CodingState::mb_counters));

namespace {

// The record and its parts in one owner each, so that a failed allocation leaks nothing and release is
// a single path.
struct CodingStateStorage {
  CodingState cs{};
  std::unique_ptr<CabacEncoderState[]> encenv;
  std::unique_ptr<BitstreamRecord[]> bitstream;
  std::unique_ptr<uint8_t[]> motion;
  std::unique_ptr<uint8_t[]> texture;
  std::unique_ptr<ContextUndoEntry[]> redo;
};

// Redo entries of a waiting save; a save whose dropped entries are more writes its full copies instead.
constexpr size_t kRedoCapacity = 4096;

// Entries of the context undo log. A macroblock's trial chain rarely logs more than a few thousand bins;
// a longer chain starts the log over and its restores unpack the full copies instead.
constexpr size_t kContextUndoCapacity = size_t(1) << 16;
static_assert(kContextUndoCapacity >= 2 * kCabacCoderMaxBins);
std::unique_ptr<ContextUndoEntry[]> &context_undo_storage() {
  static std::unique_ptr<ContextUndoEntry[]> log;
  return log;
}

// Every coding state of the run; there are only a few, created at start-up.
std::vector<std::unique_ptr<CodingStateStorage>> &coding_states() {
  static std::vector<std::unique_ptr<CodingStateStorage>> states;
  return states;
}

// Zeroed array of n records; a failed allocation ends the run through the allocation-failure report.
template <typename T> std::unique_ptr<T[]> zeroed(size_t n, const char *what) {
  try {
    return std::make_unique<T[]>(n);
  } catch (const std::bad_alloc &) {
    report_alloc_failure(what);
  }
}

int coded_partitions(const CodingState *cs) {
  const Picture *pic = img->currentPicture;
  return (pic != nullptr && pic->idr_flag) ? 1 : cs->partition_count;
}

} // namespace

// A context is 8 bytes: usage_count, then pStateIdx (16 bits) and valMPS (8 bits) in the upper word. The
// loops read and write whole upper words (eight contexts per SSE2 step); usage_count is never touched.
static_assert(sizeof(ContextVariable) == 8 && offsetof(ContextVariable, pStateIdx) == 4 &&
              offsetof(ContextVariable, valMPS) == 6);

namespace {

inline uint8_t pack_one(const unsigned char *context) {
  uint32_t upper;
  std::memcpy(&upper, context + 4, 4);
  return uint8_t(((upper & 0x3F) << 1) | ((upper >> 16) & 1));
}

inline void unpack_one(uint8_t v, unsigned char *context) {
  const uint32_t upper = uint32_t(v >> 1) | (uint32_t(v & 1) << 16);
  std::memcpy(context + 4, &upper, 4);
}

} // namespace

void pack_contexts(const ContextVariable *ctx, int count, uint8_t *out) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(ctx);
  int i = 0;
#if defined(__SSE2__)
  // Eight contexts per step: the upper words moved down, state and symbol folded into one value per
  // 32-bit lane, then narrowed to bytes.
  const __m128i state_mask = _mm_set1_epi32(0x3F), one = _mm_set1_epi32(1);
  auto fold = [&](const unsigned char *at) {
    const __m128i u = _mm_srli_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), 32);
    return _mm_or_si128(_mm_slli_epi32(_mm_and_si128(u, state_mask), 1),
                        _mm_and_si128(_mm_srli_epi32(u, 16), one));
  };
  for (; i + 8 <= count; i += 8) {
    const unsigned char *at = bytes + 8 * size_t(i);
    const __m128i lo = _mm_packs_epi32(fold(at), fold(at + 16));
    const __m128i hi = _mm_packs_epi32(fold(at + 32), fold(at + 48));
    const __m128i words = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(words, words));
  }
#endif
  for (; i < count; ++i)
    out[i] = pack_one(bytes + 8 * size_t(i));
}

void unpack_contexts(const uint8_t *in, int count, ContextVariable *ctx) {
  unsigned char *bytes = reinterpret_cast<unsigned char *>(ctx);
  int i = 0;
#if defined(__SSE2__)
  // Eight contexts per step: the bytes widened to 32-bit upper words, merged under the kept usage counts.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(1);
  const __m128i keep_low = _mm_set_epi32(0, -1, 0, -1);
  auto merge = [&](unsigned char *at, __m128i pair) {
    __m128i *p = reinterpret_cast<__m128i *>(at);
    _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(p), keep_low), pair));
  };
  auto upper_words = [&](__m128i w) {
    return _mm_or_si128(_mm_srli_epi32(w, 1), _mm_slli_epi32(_mm_and_si128(w, one), 16));
  };
  for (; i + 8 <= count; i += 8) {
    unsigned char *at = bytes + 8 * size_t(i);
    const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i)), zero);
    const __m128i u0 = upper_words(_mm_unpacklo_epi16(b, zero)),
                  u1 = upper_words(_mm_unpackhi_epi16(b, zero));
    merge(at, _mm_unpacklo_epi32(zero, u0));
    merge(at + 16, _mm_unpackhi_epi32(zero, u0));
    merge(at + 32, _mm_unpacklo_epi32(zero, u1));
    merge(at + 48, _mm_unpackhi_epi32(zero, u1));
  }
#endif
  for (; i < count; ++i)
    unpack_one(in[i], bytes + 8 * size_t(i));
}

CodingState *init_coding_state() {
  std::unique_ptr<CodingStateStorage> owner;
  try {
    owner = std::make_unique<CodingStateStorage>();
  } catch (const std::bad_alloc &) {
    report_alloc_failure("init_coding_state: cs");
  }
  CodingStateStorage *st = owner.get();
  CodingState *cs = &st->cs;
  cs->partition_count = input->PartitionMode != 0 ? 3 : 1;
  cs->entropy_mode = input->SymbolMode;
  const size_t n = size_t(cs->partition_count);
  if (cs->entropy_mode == 1) {
    st->encenv = zeroed<CabacEncoderState>(n, "init_coding_state: cs->encenv");
    cs->encenv = st->encenv.get();
  }
  st->bitstream = zeroed<BitstreamRecord>(n, "init_coding_state: cs->bitstream");
  cs->bitstream = st->bitstream.get();
  if (cs->entropy_mode == 1) {
    st->motion = zeroed<uint8_t>(size_t(kMotionContextCount), "init_coding_state: cs->mot_ctx");
    st->texture = zeroed<uint8_t>(size_t(kTextureContextCount), "init_coding_state: cs->tex_ctx");
    cs->motion_ctx_copy = st->motion.get();
    cs->texture_ctx_copy = st->texture.get();
    st->redo = zeroed<ContextUndoEntry>(kRedoCapacity, "init_coding_state: cs->redo");
    cs->redo_entries = st->redo.get();
    // Only RD-optimised decisions restore; without them the log would only cost time.
    auto &log = context_undo_storage();
    if (!log && input->RDOptimization != 0) {
      log = zeroed<ContextUndoEntry>(kContextUndoCapacity, "init_coding_state: context undo log");
      context_undo_log = log.get();
      context_undo_capacity = kContextUndoCapacity;
      context_undo_clear();
    }
  }
  coding_states().push_back(std::move(owner));
  return cs;
}

void free_coding_state(CodingState *cs) {
  if (cs == nullptr)
    return;
  auto &states = coding_states();
  for (auto it = states.begin(); it != states.end(); ++it)
    if (&(*it)->cs == cs) {
      if (cs->copy_pending)
        --context_undo_pending;
      states.erase(it);
      if (states.empty()) {
        context_undo_log = nullptr;
        context_undo_capacity = 0;
        context_undo_clear();
        context_undo_storage().reset();
      }
      return;
    }
}

namespace {

// Index of a context in the slice's motion or texture set (texture indices after the motion ones), or
// -1 for a context of another set.
struct SliceContextIndex {
  uintptr_t motion, texture;
  explicit SliceContextIndex(const SliceRecord *slice)
      : motion(reinterpret_cast<uintptr_t>(slice->motion_contexts)),
        texture(reinterpret_cast<uintptr_t>(slice->texture_contexts)) {}
  ptrdiff_t operator()(const ContextVariable *c) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(c);
    if (at - texture < uintptr_t(kTextureContextCount) * sizeof(ContextVariable))
      return kMotionContextCount + ptrdiff_t((at - texture) / sizeof(ContextVariable));
    if (at - motion < uintptr_t(kMotionContextCount) * sizeof(ContextVariable))
      return ptrdiff_t((at - motion) / sizeof(ContextVariable));
    return -1;
  }
};

inline uint8_t pack_upper(uint32_t upper) {
  unsigned char word[8] = {};
  std::memcpy(word + 4, &upper, 4);
  return pack_one(word);
}

inline uint8_t &copy_byte(CodingState *cs, ptrdiff_t index) {
  return index < kMotionContextCount ? cs->motion_ctx_copy[index]
                                     : cs->texture_ctx_copy[index - kMotionContextCount];
}

// The full copies of a save from the slice's contexts as they stand.
void pack_slice_contexts(const SliceRecord *slice, CodingState *cs) {
  pack_contexts(reinterpret_cast<const ContextVariable *>(slice->motion_contexts), kMotionContextCount,
                cs->motion_ctx_copy);
  pack_contexts(reinterpret_cast<const ContextVariable *>(slice->texture_contexts), kTextureContextCount,
                cs->texture_ctx_copy);
}

void drop_pending(CodingState *cs) {
  cs->copy_pending = false;
  cs->redo = false;
  --context_undo_pending;
}

// Writes the packed copies of a waiting save: the slice's contexts as they stand, with the log entries
// since the save undone on the copy (newest first, so each context ends at its value at the save), and
// the save's redo entries applied after.
void write_pending_copy(CodingState *cs) {
  auto *slice = static_cast<const SliceRecord *>(cs->undo_slice);
  const SliceContextIndex index(slice);
  pack_slice_contexts(slice, cs);
  const ContextUndoEntry *const log = context_undo_log;
  for (size_t i = context_undo_size; i > cs->undo_position; --i) {
    const ptrdiff_t k = index(log[i - 1].context);
    if (k >= 0) // entries of other context sets: not in the copies
      copy_byte(cs, k) = pack_upper(log[i - 1].upper);
  }
  if (cs->redo)
    for (size_t i = 0; i < cs->redo_count; ++i)
      copy_byte(cs, index(cs->redo_entries[i].context)) = pack_upper(cs->redo_entries[i].upper);
  drop_pending(cs);
}

void forget_save(CodingState *cs) {
  if (cs == nullptr)
    return;
  if (cs->copy_pending)
    drop_pending(cs);
  cs->forgotten = true;
}

// Writes the copies of every waiting save.
void write_all_pending_copies() {
  for (auto &st : coding_states())
    if (st->cs.copy_pending)
      write_pending_copy(&st->cs);
}

// A waiting save at a position above the restore's, caught when the undo has brought the contexts back
// to it: it keeps the contexts of the entries between the two positions as they are now and becomes a
// redo save on the restore's position (or writes its full copies when they are too many).
void keep_as_redo(CodingState *cs, size_t pos, const SliceContextIndex &index) {
  const size_t n = cs->undo_position - pos;
  if (n > kRedoCapacity) {
    auto *slice = static_cast<const SliceRecord *>(cs->undo_slice);
    pack_slice_contexts(slice, cs);
    drop_pending(cs);
    return;
  }
  size_t count = 0;
  for (const ContextUndoEntry *e = context_undo_log + pos, *end = context_undo_log + cs->undo_position;
       e != end; ++e)
    if (index(e->context) >= 0) {
      ContextUndoEntry &r = cs->redo_entries[count++];
      r.context = e->context;
      std::memcpy(&r.upper, reinterpret_cast<const unsigned char *>(e->context) + 4, 4);
    }
  cs->redo_count = count;
  cs->redo = true;
  cs->undo_position = pos;
}

} // namespace

void save_coding_state(MacroblockRecord *mb, CodingState *cs) {
  if (input->RDOptimization == 0)
    return;
  cs->forgotten = false;
  SliceRecord *slice = img->currentSlice;
  const int n = coded_partitions(cs);
  for (int i = 0; i < n; ++i) {
    DataPartitionRecord &dp = slice->partArr[i];
    if (cs->entropy_mode == 1)
      cs->encenv[i] = dp.encoder_state;
    cs->bitstream[i] = *dp.bitstream;
  }
  if (cs->entropy_mode == 1) {
    if (context_undo_log != nullptr) {
      context_undo_write_pending = write_all_pending_copies;
      if (!cs->copy_pending)
        ++context_undo_pending;
      cs->copy_pending = true;
      cs->redo = false;
    } else {
      pack_slice_contexts(slice, cs);
    }
    cs->picture_bins = picture_bin_count;
    cs->undo_position = context_undo_size;
    cs->undo_epoch = context_undo_epoch;
    cs->undo_lost = false;
    cs->undo_slice = slice;
  }
  std::memcpy(cs->mb_counters, mb->bit_counts, sizeof mb->bit_counts);
  std::memcpy(cs->mvd, mb->mvd, sizeof cs->mvd);
  std::memcpy(cs->cbf, mb->coded_block_flags, sizeof cs->cbf);
  if (img->chroma_format_idc == 3 && input->SeparateColourPlane == 0)
    std::memcpy(cs->cbf_444, mb->coded_block_flags_444, sizeof cs->cbf_444);
}

namespace {

// Brings the slice's contexts back to the save through the undo log, when the log still holds every
// bin since that save: same epoch, same slice, and no restore to an earlier position since (which drops
// the entries after it). Returns false when the full copies must be unpacked instead.
bool undo_contexts(const CodingState *cs, const SliceRecord *slice) {
  const size_t pos = cs->undo_position;
  if (context_undo_log == nullptr || cs->undo_epoch != context_undo_epoch || cs->undo_slice != slice ||
      cs->undo_lost || pos > context_undo_size)
    return false;
  const auto motion = reinterpret_cast<uintptr_t>(slice->motion_contexts);
  const auto texture = reinterpret_cast<uintptr_t>(slice->texture_contexts);
  const uintptr_t motion_bytes = uintptr_t(kMotionContextCount) * sizeof(ContextVariable);
  const uintptr_t texture_bytes = uintptr_t(kTextureContextCount) * sizeof(ContextVariable);
  // Waiting saves above the position lose their entries to the bins that follow the restore. Redo saves
  // (and saves of another slice) write their copies now, while the log still holds what they need; the
  // others are caught on the way down, highest first.
  constexpr size_t kMaxCaught = 8;
  CodingState *caught[kMaxCaught];
  size_t caught_count = 0;
  for (auto &st : coding_states()) {
    CodingState *w = &st->cs;
    if (!w->copy_pending || w->undo_position <= pos)
      continue;
    if (w->redo || w->undo_slice != slice || caught_count == kMaxCaught) {
      write_pending_copy(w);
      continue;
    }
    size_t k = caught_count++;
    for (; k > 0 && caught[k - 1]->undo_position < w->undo_position; --k)
      caught[k] = caught[k - 1];
    caught[k] = w;
  }
  const SliceContextIndex index(slice);
  bool foreign = false;
  // The log base in a local: the context stores below could otherwise alias it.
  const ContextUndoEntry *const log = context_undo_log;
  const ContextUndoEntry *e = log + context_undo_size;
  for (size_t k = 0;; ++k) {
    const ContextUndoEntry *const stop = log + (k < caught_count ? caught[k]->undo_position : pos);
    while (e != stop) {
      --e;
      const auto at = reinterpret_cast<uintptr_t>(e->context);
      if (at - texture < texture_bytes || at - motion < motion_bytes) {
        const uint32_t upper = e->upper;
        std::memcpy(reinterpret_cast<unsigned char *>(e->context) + 4, &upper, 4);
      } else {
        foreign = true; // a context outside the slice's sets: left as it is, as the full copy would
      }
    }
    if (k == caught_count)
      break;
    keep_as_redo(caught[k], pos, index); // the contexts stand at its save now
  }
  context_undo_size = pos;
  for (auto &st : coding_states())
    if (st->cs.undo_position > pos)
      st->cs.undo_lost = true;
  // The entries of such a context are gone, so no earlier position may trust the log any more.
  if (foreign)
    context_undo_clear();
  return true;
}

// The slice's contexts from the save's full copies; the log starts over.
void unpack_full_copies(CodingState *cs, SliceRecord *slice) {
  write_all_pending_copies();
  unpack_contexts(cs->motion_ctx_copy, kMotionContextCount,
                  reinterpret_cast<ContextVariable *>(slice->motion_contexts));
  unpack_contexts(cs->texture_ctx_copy, kTextureContextCount,
                  reinterpret_cast<ContextVariable *>(slice->texture_contexts));
  context_undo_clear();
}

// A redo save after its contexts came back to its position: its entries are applied, each logged like a
// bin, and the save stands at the new end of the log. Without room in the log (or when the undo had to
// write the save's copies out) the full copies serve.
void apply_redo(CodingState *cs, SliceRecord *slice) {
  if (!cs->copy_pending || context_undo_capacity - context_undo_size < cs->redo_count) {
    if (cs->copy_pending)
      write_pending_copy(cs);
    unpack_full_copies(cs, slice);
    return;
  }
  ContextUndoEntry *e = context_undo_log + context_undo_size;
  for (size_t i = 0; i < cs->redo_count; ++i, ++e) {
    const ContextUndoEntry &r = cs->redo_entries[i];
    unsigned char *at = reinterpret_cast<unsigned char *>(r.context) + 4;
    e->context = r.context;
    std::memcpy(&e->upper, at, 4);
    std::memcpy(at, &r.upper, 4);
  }
  context_undo_size = static_cast<size_t>(e - context_undo_log);
  cs->redo = false;
  cs->undo_position = context_undo_size;
}

} // namespace

void forget_macroblock_saves() {
  forget_save(cs_mode_trial);
  forget_save(cs_mb_start);
  forget_save(cs_block8x8);
}

void restore_coding_state(MacroblockRecord *mb, CodingState *cs) {
  if (input->RDOptimization == 0)
    return;
  assert(!cs->forgotten && "a macroblock save restored before it was saved again");
  SliceRecord *slice = img->currentSlice;
  const int n = coded_partitions(cs);
  for (int i = 0; i < n; ++i) {
    DataPartitionRecord &dp = slice->partArr[i];
    if (cs->entropy_mode == 1)
      dp.encoder_state = cs->encenv[i];
    *dp.bitstream = cs->bitstream[i];
  }
  if (cs->entropy_mode == 1) {
    const bool redo = cs->redo;
    if (!undo_contexts(cs, slice)) {
      // A waiting save always finds its entries in the log; the others write their copies before the
      // unpacking below changes the contexts behind the log's back.
      assert(!cs->copy_pending && "a waiting coding-state save lost its log entries");
      unpack_full_copies(cs, slice);
    } else if (redo) {
      apply_redo(cs, slice);
    }
    picture_bin_count = cs->picture_bins;
  }
  std::memcpy(mb->bit_counts, cs->mb_counters, sizeof mb->bit_counts);
  std::memcpy(mb->mvd, cs->mvd, sizeof cs->mvd);
  std::memcpy(mb->coded_block_flags, cs->cbf, sizeof cs->cbf);
  if (img->chroma_format_idc == 3 && input->SeparateColourPlane == 0)
    std::memcpy(mb->coded_block_flags_444, cs->cbf_444, sizeof cs->cbf_444);
}

void restore_cm_coding_state() { restore_coding_state(&img->mb_data[img->mb_addr], cs_mode_trial); }

int count_edge_marks(int **map, int x0, int y0, int size) {
  int count = 0;
  for (int y = y0; y < y0 + size; ++y)
    for (int x = x0; x < x0 + size; ++x)
      count += (x >= 0 && y >= 0 && x < edge_map_width && y < edge_map_height && map[x][y] > 0) ? 1 : 0;
  return count;
}

int ue_code_length(int value) {
  int len = 1;
  for (unsigned v = unsigned(value) + 1; v > 1; v >>= 1)
    len += 2;
  return len;
}

void code_ipcm_trial(MacroblockRecord *mb) {
  imgpel **rec = enc_cur_picture->luma_plane;
  for (int j = 0; j < 16; ++j)
    std::memcpy(&rec[img->mb_pel_y + j][img->mb_pel_x], &imgY_org[img->org_pel_y + j][img->org_pel_x],
                16 * sizeof(imgpel));
  if (img->proc_chroma_format != 0 && input->SeparateColourPlane == 0) {
    for (int uv = 0; uv < 2; ++uv) {
      imgpel **rc = enc_cur_picture->chroma_planes[uv];
      for (int j = 0; j < img->MbHeightC; ++j)
        std::memcpy(&rc[img->mb_pel_c_y + j][img->mb_pel_c_x],
                    &imgUV_org[uv][img->org_pel_c_y + j][img->org_pel_c_x],
                    size_t(img->MbWidthC) * sizeof(imgpel));
    }
  }
  const int cols = 4 + img->num_chroma_blk8x8;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < cols; ++c)
      img->total_coeff_table[mb->mb_addr_self][r][c] = 16;
}

namespace {

// Vertical motion-vector range of the level (quarter samples), by level_index.
int level_mv_range_y(int level_index) {
  if (level_index <= 1)
    return 256;
  if (level_index <= 5)
    return 512;
  if (level_index <= 8)
    return 1024;
  return 2048;
}

bool lossless_mb(const MacroblockRecord *mb) {
  return mb->scaled_qp[0] == 0 && img->lossless_qpprime_y_zero_flag == 1;
}

bool all_residual_zero(const MacroblockRecord *mb) {
  if ((mb->cbp & 15) != 0)
    return false;
  if (img->chroma_format_idc == 3 && input->SeparateColourPlane == 0)
    return plane_cbp[1] == 0 && plane_cbp[2] == 0;
  return true;
}

void clear_rounding_accumulators() {
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 16; ++j)
      std::memset(img->round_adj4x4[k][j], 0, 16 * sizeof(int));
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 16; ++j)
      std::memset(img->round_adj8x8[k][j], 0, 16 * sizeof(int));
  if (img->proc_chroma_format != 0) {
    for (int uv = 0; uv < 2; ++uv) {
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < img->MbHeightC; ++j)
          std::memset(img->round_adj4x4_cr[uv][k][j], 0, size_t(img->MbWidthC) * sizeof(int));
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < img->MbHeightC; ++j)
          std::memset(img->round_adj8x8_cr[uv][k][j], 0, size_t(img->MbWidthC) * sizeof(int));
    }
  }
}

imgpel rc_prediction[16][16];

// Edge rate of an intra 4x4 macroblock and of an intra 16x16 plane macroblock.
void add_edge_rates(int mode, int i16mode, int *rate, int *coeff_bits) {
  if (edge_map_4x4 == nullptr || edge_map_16x16 == nullptr)
    return;
  const int x0 = img->mb_pel_x, y0 = img->mb_pel_y;
  if (mode == I4MB) {
    for (int b = 0; b < 16; ++b) {
      const int bx = x0 + (b & 3) * 4, by = y0 + (b >> 2) * 4;
      const int row = by / 4, col = bx / 4;
      const int blk_mode = img->intra4x4_mode_map[row][col];
      const int bits =
          (col < edge_map_width / 4 && row < edge_map_height / 4) ? edge_bitrate_4x4[col][row] : 0;
      if (blk_mode == 8 && bits > 0 && count_edge_marks(edge_map_4x4, bx, by, 4) == 16) {
        *rate += bits;
        *coeff_bits += bits;
        new_intra4x4_rate_mb += bits;
        ++new_intra4x4_mb;
      }
    }
  } else if (mode == I16MB && i16mode == 3) {
    mb_edge_pixel_count = count_edge_marks(edge_map_16x16, x0, y0, 16);
    const int col = x0 / 16, row = y0 / 16;
    if (mb_edge_pixel_count == 256 && col < edge_map_width / 16 && row < edge_map_height / 16) {
      const int bits = edge_bitrate_16x16[col][row];
      *rate += bits;
      *coeff_bits += bits;
      new_intra16x16_rate_mb += bits;
      ++new_intra16x16_mb;
    }
  }
}

} // namespace

namespace {

// The intra 8x8 luma decision of one macroblock, kept across its chroma intra modes. With 4:2:0 and
// 4:2:2 the luma decision reads only the luma source, the neighbouring macroblocks and the coding state
// that every trial restores, never the chroma mode, so each further chroma mode takes the kept outcome:
// the luma levels, reconstruction, prediction and residual, the modes and the flags the decision wrote.
struct Intra8x8Outcome {
  bool enabled = false;
  bool valid = false;
  int mb_addr, field, qp;
  double lambda;
  int cbp;
  double cost;
  uint64_t nonzero_bits, cbf, cbf_444;
  int dpcm_mode;
  int8_t modes[4];
  int8_t mode_map[4][4];
  int total_coeff[4][4];
  imgpel rec[16][16];
  imgpel pred[16][16];
  int residual[16][16];
  int adjust[16][16];
  int lists[4][4][2][65];
};
Intra8x8Outcome intra8x8_kept;

} // namespace

void copy_kept_outcome(bool to_kept, void *state, void *kept, size_t n) {
  if (to_kept)
    std::memcpy(kept, state, n);
  else
    std::memcpy(state, kept, n);
}

namespace {

// The first n ints of src into dst, four at a time with an overlapping last step (lists are short: a
// call into the library would cost more than the copy).
inline void copy_ints(int *dst, const int *src, int n) {
  if (n < 4) {
    for (int i = 0; i < n; ++i)
      dst[i] = src[i];
    return;
  }
  for (int i = 0; i + 4 < n; i += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 4),
                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 4)));
}

} // namespace

void copy_kept_list(bool to_kept, int *const state[2], int kept[2][65]) {
  const int *from = to_kept ? state[0] : kept[0];
  // Length up to the terminating zero (a full list of 64 has its terminator at 64), four at a time.
  int n = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; n < 64; n += 4) {
    const int zeros = _mm_movemask_ps(_mm_castsi128_ps(
        _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + n)), zero)));
    if (zeros != 0) {
      n += __builtin_ctz(unsigned(zeros));
      break;
    }
  }
  const int count = n + 1;
  if (to_kept) {
    copy_ints(kept[0], state[0], count);
    copy_ints(kept[1], state[1], count);
  } else {
    copy_ints(state[0], kept[0], count);
    copy_ints(state[1], kept[1], count);
  }
}

namespace {

// Luma bits (4x4 blocks 0 to 15) of the coded_block_flag masks.
constexpr uint64_t kLumaCbfBits = uint64_t(0xFFFF) << 1;

bool intra8x8_kept_fits(const MacroblockRecord *mb, double lambda) {
  const Intra8x8Outcome &k = intra8x8_kept;
  return k.enabled && k.valid && k.mb_addr == img->mb_addr && k.field == mb->mb_field_decoding_flag &&
         k.qp == mb->mb_qp && k.lambda == lambda;
}

// Copies the outcome between the macroblock's state and the kept record (to_kept: state into record).
void transfer_intra8x8_outcome(MacroblockRecord *mb, bool to_kept) {
  Intra8x8Outcome &k = intra8x8_kept;
  auto move = [to_kept](void *state, void *kept, size_t n) { copy_kept_outcome(to_kept, state, kept, n); };
  for (int b8 = 0; b8 < 4; ++b8) {
    move(&mb->intra8x8_modes[4 * b8], &k.modes[b8], 1);
    for (int l = 0; l < 4; ++l)
      copy_kept_list(to_kept, img->cofAC[b8][l], k.lists[b8][l]);
  }
  for (int j = 0; j < 4; ++j)
    move(&img->intra8x8_mode_map[img->blk4_y + j][img->blk4_x], k.mode_map[j], sizeof k.mode_map[j]);
  int **totals = img->total_coeff_table[img->mb_addr];
  for (int x = 0; x < 4; ++x)
    move(totals[x], k.total_coeff[x], sizeof k.total_coeff[x]);
  imgpel **rec = enc_cur_picture->cur_plane_samples;
  for (int j = 0; j < 16; ++j) {
    move(&rec[img->mb_pel_y + j][img->mb_pel_x], k.rec[j], sizeof k.rec[j]);
    if (img->adaptive_rounding_on)
      move(img->round_adj8x8[1][j], k.adjust[j], sizeof k.adjust[j]);
  }
  move(img->mb_pred[0], k.pred, sizeof k.pred);
  move(img->mb_residual[0], k.residual, sizeof k.residual);
  if (to_kept) {
    k.nonzero_bits = mb->nonzero_block_bits;
    k.cbf = mb->coded_block_flags[0] & kLumaCbfBits;
    k.cbf_444 = mb->coded_block_flags_444[0] & kLumaCbfBits;
    k.dpcm_mode = lossless_dpcm_mode;
  } else {
    mb->nonzero_block_bits = k.nonzero_bits;
    mb->coded_block_flags[0] = (mb->coded_block_flags[0] & ~kLumaCbfBits) | k.cbf;
    mb->coded_block_flags_444[0] = (mb->coded_block_flags_444[0] & ~kLumaCbfBits) | k.cbf_444;
    lossless_dpcm_mode = k.dpcm_mode;
    plane_cbp[1] = plane_cbp[2] = 0;
  }
}

int decide_intra8x8_luma(MacroblockRecord *mb, double lambda, double *cost) {
  Intra8x8Outcome &k = intra8x8_kept;
  if (intra8x8_kept_fits(mb, lambda)) {
    transfer_intra8x8_outcome(mb, false);
    *cost = k.cost;
    return k.cbp;
  }
  const int cbp = choose_intra8x8_mb_modes(mb, lambda, cost);
  if (k.enabled) {
    transfer_intra8x8_outcome(mb, true);
    k.valid = true;
    k.mb_addr = img->mb_addr;
    k.field = mb->mb_field_decoding_flag;
    k.qp = mb->mb_qp;
    k.lambda = lambda;
    k.cbp = cbp;
    k.cost = *cost;
  }
  return cbp;
}

} // namespace

void begin_intra8x8_reuse() {
  intra8x8_kept.valid = false;
  intra8x8_kept.enabled = (active_sps->chroma_format_idc == 1 || active_sps->chroma_format_idc == 2) &&
                          input->SeparateColourPlane == 0;
}

void end_intra8x8_reuse() { intra8x8_kept.enabled = intra8x8_kept.valid = false; }

namespace {

// The chroma residual of one intra chroma mode, kept across the intra luma trials of that mode (4:2:0,
// 4:2:2): it reads the chroma source, the mode's prediction and the chroma QPs, never the luma
// decision. Kept: levels, prediction, residual, reconstruction, rounding adjustments and pattern.
struct IntraChromaOutcome {
  bool enabled = false;
  bool valid = false;
  int mb_addr, field, qp, chroma_qp[2], chroma_mode;
  int pattern;                           // the chroma part of the coded block pattern
  uint64_t nonzero_set, nonzero_cleared; // what the coding sets in, and clears from, the non-zero bits
  imgpel rec[2][16][8];
  imgpel pred[2][16][8];
  int residual[2][16][8];
  int adjust[2][16][8];
  int dc_lists[2][2][65];
  int ac_lists[4][4][2][65];
};
IntraChromaOutcome intra_chroma_kept;

bool intra_chroma_kept_fits(const MacroblockRecord *mb) {
  const IntraChromaOutcome &k = intra_chroma_kept;
  return k.enabled && k.valid && k.mb_addr == img->mb_addr && k.field == mb->mb_field_decoding_flag &&
         k.qp == mb->mb_qp && k.chroma_qp[0] == mb->chroma_qp[0] && k.chroma_qp[1] == mb->chroma_qp[1] &&
         k.chroma_mode == mb->chroma_intra_mode;
}

void transfer_intra_chroma_outcome(bool to_kept) {
  IntraChromaOutcome &k = intra_chroma_kept;
  auto move = [to_kept](void *state, void *kept, size_t n) { copy_kept_outcome(to_kept, state, kept, n); };
  const size_t row = size_t(img->MbWidthC) * sizeof(imgpel);
  for (int c = 0; c < 2; ++c) {
    copy_kept_list(to_kept, img->cofDC[1 + c], k.dc_lists[c]);
    imgpel **pic = enc_cur_picture->chroma_planes[c];
    for (int j = 0; j < img->MbHeightC; ++j) {
      move(&pic[img->mb_pel_c_y + j][img->mb_pel_c_x], k.rec[c][j], row);
      if (img->adaptive_rounding_on)
        move(img->round_adj4x4_cr[1][c][j], k.adjust[c][j], size_t(img->MbWidthC) * sizeof(int));
    }
    for (int j = 0; j < img->MbHeightC; ++j) {
      move(img->mb_pred[1 + c][j], k.pred[c][j], row);
      move(img->mb_residual[1 + c][j], k.residual[c][j], size_t(img->MbWidthC) * sizeof(int));
    }
  }
  for (int b8 = 0; b8 < img->num_chroma_blk8x8; ++b8)
    for (int b4 = 0; b4 < 4; ++b4)
      copy_kept_list(to_kept, img->cofAC[4 + b8][b4], k.ac_lists[b8][b4]);
}

// The non-zero bits the chroma coding leaves, from its levels: a component with DC levels marks all
// its blocks, one without any level is cleared, otherwise each block with AC levels is marked.
void note_chroma_nonzero_bits(IntraChromaOutcome *k) {
  const int nblk = 2 * img->num_chroma_blk8x8; // 4x4 blocks per component
  k->nonzero_set = k->nonzero_cleared = 0;
  for (int c = 0; c < 2; ++c) {
    const uint64_t comp_bits = ((uint64_t(1) << nblk) - 1) << (16 + c * nblk);
    if (k->dc_lists[c][0][0] != 0) {
      k->nonzero_set |= comp_bits;
      continue;
    }
    uint64_t ac = 0;
    const int list_base = c * (img->num_chroma_blk8x8 / 2);
    for (int b = 0; b < nblk; ++b)
      if (k->ac_lists[list_base + b / 4][b % 4][0][0] != 0)
        ac |= uint64_t(1) << (16 + c * nblk + b);
    if (ac == 0)
      k->nonzero_cleared |= comp_bits;
    k->nonzero_set |= ac;
  }
}

} // namespace

void begin_intra_chroma_reuse() {
  intra_chroma_kept.valid = false;
  intra_chroma_kept.enabled = (active_sps->chroma_format_idc == 1 || active_sps->chroma_format_idc == 2) &&
                              input->SeparateColourPlane == 0 && img->slice_type != SP_SLICE &&
                              img->slice_type != SI_SLICE && tq_cb_fn == tq_chroma && tq_cr_fn == tq_chroma;
}

void end_intra_chroma_reuse() { intra_chroma_kept.enabled = intra_chroma_kept.valid = false; }

namespace {

// I_PCM codes no chroma prediction mode, and every trial starts from the same restored coding state:
// under each further chroma mode its trial costs exactly what the first one did, against a best cost
// that has only come down since, so it cannot win. Those repeats are left out, except under the last
// chroma mode, whose trial leaves the state that the macroblock's final trial always left.
struct IpcmTrialSeen {
  bool enabled = false;
  bool valid = false;
  int mb_addr, field, qp;
  double lambda;
  int final_chroma_mode;
};
IpcmTrialSeen ipcm_seen;

bool ipcm_repeat_cannot_win(const MacroblockRecord *mb, double lambda) {
  const IpcmTrialSeen &k = ipcm_seen;
  return k.enabled && k.valid && k.mb_addr == img->mb_addr && k.field == mb->mb_field_decoding_flag &&
         k.qp == mb->mb_qp && k.lambda == lambda && mb->chroma_intra_mode != k.final_chroma_mode;
}

void note_ipcm_trial(const MacroblockRecord *mb, double lambda) {
  IpcmTrialSeen &k = ipcm_seen;
  k.valid = k.enabled;
  k.mb_addr = img->mb_addr;
  k.field = mb->mb_field_decoding_flag;
  k.qp = mb->mb_qp;
  k.lambda = lambda;
}

} // namespace

void begin_ipcm_repeats(int final_chroma_mode) {
  ipcm_seen.valid = false;
  // The simulated decoders' distortion of a trial is not the plain I_PCM distortion: no shortcut there.
  ipcm_seen.enabled = input->RDOptimization != 3;
  ipcm_seen.final_chroma_mode = final_chroma_mode;
}

void end_ipcm_repeats() { ipcm_seen.enabled = ipcm_seen.valid = false; }

void code_intra_chroma_residual(MacroblockRecord *mb) {
  IntraChromaOutcome &k = intra_chroma_kept;
  if (intra_chroma_kept_fits(mb)) {
    transfer_intra_chroma_outcome(false);
    mb->nonzero_block_bits = (mb->nonzero_block_bits & ~k.nonzero_cleared) | k.nonzero_set;
    mb->cbp += k.pattern;
    return;
  }
  const int luma_cbp = mb->cbp;
  code_chroma_residual(mb);
  if (!k.enabled)
    return;
  transfer_intra_chroma_outcome(true);
  note_chroma_nonzero_bits(&k);
  k.valid = true;
  k.mb_addr = img->mb_addr;
  k.field = mb->mb_field_decoding_flag;
  k.qp = mb->mb_qp;
  k.chroma_qp[0] = mb->chroma_qp[0];
  k.chroma_qp[1] = mb->chroma_qp[1];
  k.chroma_mode = mb->chroma_intra_mode;
  k.pattern = mb->cbp - luma_cbp;
}

int rd_cost_macroblock_mode(MacroblockRecord *mb, double lambda, int mode, double *rd_cost, double *min_rate,
                            int i16mode) {
  const int prev_addr = previous_mb_in_group(img->mb_addr);
  const MacroblockRecord *prev = prev_addr >= 0 ? &img->mb_data[prev_addr] : nullptr;
  const bool bslice = img->slice_type == B_SLICE;
  const bool run_counting = img->slice_type != I_SLICE && input->SymbolMode != 1;

  if (mode == IPCM && ipcm_repeat_cannot_win(mb, lambda))
    return 0;
  SetModesAndRefframeForBlocks(mb, mode);

  if (mode == SKIP_MB && bslice) {
    // Direct is unusable where any 4x4 block has no direct prediction.
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        if (direct_block_dir[img->blk4_y + j][img->blk4_x + i] < 0)
          return 0;
  }
  if (img->MbaffFrameFlag && !mb->mb_field_decoding_flag && img->slice_type == P_SLICE && mode == SKIP_MB) {
    const short *mv = img->searched_mvs[0][0][0][0][0];
    const int range_y = level_mv_range_y(img->level_index);
    if (mv[0] < -8192 || mv[0] > 8191 || mv[1] < -range_y || mv[1] > range_y - 1)
      return 0;
  }

  if (img->adaptive_rounding_on)
    clear_rounding_accumulators();

  double i8_cost = 0;
  if (mode == P8x8) {
    apply_p8x8_partition_result(mb);
  } else if (mode == I4MB) {
    double cost4 = 0;
    mb->cbp = decide_intra4x4_mb_modes(mb, lambda, &cost4);
  } else if (mode == I16MB) {
    decide_intra16x16_mode(mb, &i16mode);
  } else if (mode == I8MB) {
    mb->luma_transform_size_8x8_flag = 1; // an intra 8x8 macroblock always uses the 8x8 transform
    mb->cbp = decide_intra8x8_luma(mb, lambda, &i8_cost);
  } else if (mode == IPCM) {
    code_ipcm_trial(mb);
  } else if (mode < P8x8) {
    code_luma_residual_mb(mb);
    if (mode == SKIP_MB && mb->cbp != 0 && !(bslice && img->direct_without_residual != 1))
      return 0;
    // A residual-free direct or skip macroblock codes no transform flag: with Transform8x8Mode 1 the
    // 4x4 trial codes the same macroblock, with 2 (no such trial) the flag is cleared so it can win.
    if (mode == SKIP_MB && all_residual_zero(mb) && mb->luma_transform_size_8x8_flag == 1) {
      if (input->Transform8x8Mode != 2)
        return 0;
      mb->luma_transform_size_8x8_flag = 0;
    }
  }

  // The simulated decoders take the trial's residual.
  const bool simulated = input->RDOptimization == 3 && !bslice;
  if (simulated)
    simdec_residual_of_trial(mb, mode, i16mode);

  if (input->RateControlEnable) {
    if (mode == I16MB)
      std::memcpy(rc_prediction, img->pred16x16_by_mode[0][i16mode], sizeof rc_prediction);
    else
      std::memcpy(rc_prediction, img->mb_pred[0], sizeof rc_prediction);
  }

  img->intra16_type_offset = 0;
  if (img->proc_chroma_format != 0 && img->chroma_format_idc != 3 && mode != IPCM) {
    if (mode == I16MB || mode == I8MB)
      code_intra_chroma_residual(mb);
    else
      code_chroma_residual(mb);
  }
  // The I16MB type offset carries the prediction mode and the pattern in every chroma format.
  if (mode == I16MB)
    img->intra16_type_offset = i16mode + 4 * ((mb->cbp >> 4) & 3) + ((mb->cbp & 15) != 0 ? 13 : 1);

  const int64_t distortion = simulated ? simdec_mb_distortion(mb) : mb_distortion_fn(mb);

  save_coding_state(mb, cs_mode_trial);
  int rate = 0, coeff_bits = 0;
  const bool coded = mb->mb_type != 0 || (bslice && mb->cbp != 0);
  // The cost is at least the distortion plus half a bit (an I_PCM macroblock: plus its samples' bits):
  // a trial whose distortion already reaches the best cost loses whatever its rate, and its layer is not
  // written. CABAC only: the CAVLC writers leave coefficient counts behind that later trials read, the
  // CABAC writers nothing the restore misses.
  double least_rate = 0.5;
  if (mode == IPCM) {
    least_rate = 256.0 * img->BitDepthY;
    if (img->chroma_format_idc != 0 && input->SeparateColourPlane == 0)
      least_rate += 2.0 * img->MbWidthC * img->MbHeightC * img->BitDepthC;
  }
  const bool cannot_win = input->SymbolMode == 1 && double(distortion) + lambda * least_rate >= *rd_cost;
  if (cannot_win) {
    // (not written: its cost below is taken as the best cost, which it cannot beat)
  } else if (!run_counting) {
    rate = trial_mb_layer_writer(mb, 1, &coeff_bits);
  } else if (coded) {
    const int run = img->pending_skip_run;
    rate = trial_mb_layer_writer(mb, 1, &coeff_bits) - ue_code_length(run);
    img->pending_skip_run = run;
  } else {
    rate = ue_code_length(img->pending_skip_run + 1) - ue_code_length(img->pending_skip_run);
    coeff_bits = 0;
  }
  add_edge_rates(mode, i16mode, &rate, &coeff_bits);
  if (!cannot_win)
    restore_coding_state(mb, cs_mode_trial); // nothing to take back otherwise

  const double cost = cannot_win ? *rd_cost : double(distortion) + lambda * std::max(double(rate), 0.5);
  if (mode == IPCM)
    note_ipcm_trial(mb, lambda);
  if (cost >= *rd_cost || (lossless_mb(mb) && distortion != 0)) {
    if (mode == I4MB)
      new_intra4x4_mb = 0;
    if (mode == I16MB)
      mb_edge_pixel_count = 0;
    return 0;
  }
  if (img->MbaffFrameFlag && mode == SKIP_MB && !(bslice && mb->cbp != 0) && (img->mb_addr & 1) && prev &&
      prev->mb_type == 0 && !(bslice && prev->cbp != 0)) {
    if (neighbour_pair_field_flag(mb) != mb->mb_field_decoding_flag)
      return 0;
  }
  *rd_cost = cost;
  *min_rate = lambda * double(coeff_bits);
  if (mode == I16MB)
    best_i16_mode = i16mode;
  return 1;
}

namespace {

bool allows_8x8(int mode, const ModeDecisionParams &params, short bslice) {
  if (mode >= 1 && mode <= 3)
    return true;
  if (mode == P8x8 && params.mode_enabled[4])
    return true;
  return mode == SKIP_MB && bslice && active_sps->direct_8x8_inference_flag;
}

bool is_intra_mode(int mode) { return mode == I4MB || mode == I16MB || mode == I8MB || mode == IPCM; }

} // namespace

void rd_decide_with_transform_size(int mode, MacroblockRecord *mb, ModeDecisionParams params, double *rd_cost,
                                   double *min_rate, int i16mode, short bslice, short *early_skip) {
  img->direct_without_residual = 0;
  // Inter modes are tried under the first chroma mode only. The modes and references of a trial not
  // made are not set: the next trial sets its own before reading them, and the winner's are put back.
  if (input->FastCrIntraDecision == 0 && mb->chroma_intra_mode != 0 && !is_intra_mode(mode)) {
    mb->luma_transform_size_8x8_flag = 0;
    return;
  }
  // (rd_cost_macroblock_mode sets the trial's modes and references)
  mb->luma_transform_size_8x8_flag =
      (input->Transform8x8Mode == 2 && !is_intra_mode(mode) && allows_8x8(mode, params, bslice)) ? 1 : 0;
  for (;;) {
    if (rd_cost_macroblock_mode(mb, params.md_lambda, mode, rd_cost, min_rate, i16mode)) {
      if (input->RateControlEnable)
        store_mb_residual_for_mad(img->org_pel_x, img->org_pel_y, rc_prediction);
      save_best_mb_parameters(mb, mode);
      if (input->RDOptimization == 2 && mode == SKIP_MB && input->EarlySkipEnable && mb->cbp == 0)
        *early_skip = 1;
    }
    if (input->Transform8x8Mode != 1)
      break;
    if (mb->luma_transform_size_8x8_flag == 0 && !is_intra_mode(mode) && allows_8x8(mode, params, bslice)) {
      mb->luma_transform_size_8x8_flag = 1;
      continue;
    }
    mb->luma_transform_size_8x8_flag = 0;
    break;
  }

  if (bslice && mode == SKIP_MB && *early_skip == 0 && params.mode_enabled[0] && mb->cbp != 0 &&
      (mb->cbp & 15) != 15 && input->DisableBSkipRDO == 0 && !lossless_mb(mb)) {
    img->direct_without_residual = 1;
    if (rd_cost_macroblock_mode(mb, params.md_lambda, SKIP_MB, rd_cost, min_rate, i16mode)) {
      if (input->RateControlEnable)
        store_mb_residual_for_mad(img->org_pel_x, img->org_pel_y, rc_prediction);
      save_best_mb_parameters(mb, SKIP_MB);
    }
  }
}

} // namespace quelvo
