// Binary arithmetic encoder of CABAC: regular, bypass and terminating bins, flush, bit and bin counts.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cabac/cabac_contexts.h"
#include "cabac/cabac_tables.h"

namespace quelvo {

struct BitstreamRecord;

// Encoder of one data partition. The low register keeps the 16-bit chunk being built in bits 10-25;
// finished chunks wait in chunk_register, and 0xFFFF chunks are held back until it is known whether a
// carry reaches them. Copied by value for coding-state snapshots; owns no memory.
struct CabacEncoderState {
  uint32_t low;
  uint32_t range;
  uint32_t chunk_register;
  int bits_left;
  int outstanding_chunks;
  int chunk_bytes; // bytes held in chunk_register minus 1
  uint8_t *out_buffer;
  BitstreamRecord *out_bitstream;
  int bin_count;
  int bin_bytes;
};

// Bins of the current picture's slices.
extern int picture_bin_count;
// Added to a context's usage_count at each regular bin: 1 while the chosen macroblock is written, else 0.
extern int context_usage_increment;

// Undo log of the regular bins: each entry holds a context as it was before a bin changed it, so that a
// coding-state restore can undo just the contexts a trial touched. Logging is on while the log exists;
// a full log starts over under a new epoch (which invalidates every position taken before).
struct ContextUndoEntry {
  ContextVariable *context;
  uint32_t upper; // the context's state and symbol word
};
extern ContextUndoEntry *context_undo_log;
extern size_t context_undo_size;
extern size_t context_undo_capacity;
extern uint32_t context_undo_epoch;
// Snapshots whose context copies still wait in the log, and the routine that writes their copies out
// while the log still holds what they need (installed by the coding-state snapshots).
extern int context_undo_pending;
extern void (*context_undo_write_pending)();
// Forgets the log: every context is taken as it stands now. Call it before a context write the log
// does not see, so that waiting copies are written out from the contexts as the log knows them.
inline void context_undo_clear() {
  if (context_undo_pending > 0 && context_undo_write_pending != nullptr)
    context_undo_write_pending();
  context_undo_size = 0;
  ++context_undo_epoch;
}

// The rare steps of the coder: a finished 16-bit chunk leaves the low register, and a carry out of the
// low register reaches the chunks already finished. The coder keeps low, bits_left and bin_count in
// registers: they go in by value and come back as the step leaves them, so that the coder's address
// never leaves the writer and its registers need not go through memory around every context store.
struct CabacCoderRegisters {
  uint32_t low;
  int bits_left;
  int bin_count;
};
CabacCoderRegisters cabac_emit_chunk_from(CabacEncoderState *state, CabacCoderRegisters r);
CabacCoderRegisters cabac_propagate_carry_from(CabacEncoderState *state, CabacCoderRegisters r);

// Regular bins one coder writes at most: a residual block codes up to 1023 (coded_block_flag, 63
// significance and 63 last flags, 64 levels of up to 14 bins), every other writer far fewer. A coder
// starts with this much room in the undo log, so that its bins need no check of the log's end.
inline constexpr size_t kCabacCoderMaxBins = 2048;
// Where a coder's entries go while no undo log exists.
extern ContextUndoEntry context_undo_sink[kCabacCoderMaxBins];

// A context's state word after an MPS (row 0) or an LPS (row 1) from state pStateIdx: the next
// pStateIdx in bits 0-15 and, in bit 16, whether valMPS flips (an LPS in state 0). The coder stores
// it, with the old valMPS added in, over pStateIdx, valMPS and the padding byte after them.
struct CabacNextWordTable {
  uint32_t v[2][64];
};
extern const CabacNextWordTable kCabacNextWord;
static_assert(std::endian::native == std::endian::little && offsetof(ContextVariable, pStateIdx) == 4 &&
                  offsetof(ContextVariable, valMPS) == 6 && sizeof(ContextVariable) == 8,
              "the coder reads and writes a context's state word as bytes 4-7");

int cabac_bits_so_far(const CabacEncoderState *state);

// A run of bins of one writer on an encoder state. The registers of the coder and the undo log position
// are copied into the coder when it starts and go back to the state and the globals when it ends (the
// rare steps take and return the registers they change), so that a bin reads and writes no global and
// no state behind a pointer; its routines are always inlined, so that the registers stay in registers.
// The entries of one coder (at most kCabacCoderMaxBins) stay in the log or the sink until it ends. Nothing
// else may code on the state, or look at it, while a coder on it lives. The counting coder adds the
// usage increment to each context it codes on; trials, where the increment is 0, use the other.
template <bool kCountUsage> class CabacBinCoderT {
public:
  explicit CabacBinCoderT(CabacEncoderState *state)
      : s_(state), low_(state->low), range_(state->range), bits_left_(state->bits_left),
        bins_(state->bin_count), entry_(first_entry()), usage_(context_usage_increment) {}
  [[gnu::always_inline]] ~CabacBinCoderT() { sync(); }
  CabacBinCoderT(const CabacBinCoderT &) = delete;
  CabacBinCoderT &operator=(const CabacBinCoderT &) = delete;

  // One regular bin on context c. The MPS and LPS outcomes are selected by masks rather than a branch:
  // which one a bin takes is as good as random, and a mispredicted branch costs more than both paths.
  [[gnu::always_inline]] void put(int bin, ContextVariable *c) {
    unsigned char *word = reinterpret_cast<unsigned char *>(c) + 4; // pStateIdx, valMPS, padding
    uint32_t upper;
    std::memcpy(&upper, word, 4);
    const unsigned state = c->pStateIdx;
    const uint32_t r_lps = rangeTabLPS[state][(range_ >> 6) & 3];
    ++bins_;
    ContextUndoEntry &e = *entry_++;
    e.context = c;
    e.upper = upper;
    if constexpr (kCountUsage)
      c->usage_count += usage_;
    const uint32_t r_mps = range_ - r_lps;
    const uint32_t lps = (bin != 0 ? 1u : 0u) ^ c->valMPS; // valMPS is 0 or 1
    const uint32_t take_lps = 0u - lps;
    const uint32_t sub_range = r_mps ^ ((r_mps ^ r_lps) & take_lps);
    const uint32_t next = kCabacNextWord.v[lps][state] ^ (upper & 0x00FF0000u);
    std::memcpy(word, &next, 4);
    low_ += (r_mps << bits_left_) & take_lps;
    if (low_ >= kCarryBit)
      carry();
    // Renormalisation: the shifts that bring the sub-range back to at least 256 (none after most MPS).
    const int shift = __builtin_clz(sub_range) - 23;
    range_ = sub_range << shift;
    bits_left_ -= shift;
    if (bits_left_ <= 0)
      emit();
  }

  [[gnu::always_inline]] void bypass(int bin) {
    --bits_left_;
    ++bins_;
    if (bin) {
      low_ += range_ << bits_left_;
      if (low_ >= kCarryBit)
        carry();
    }
    if (bits_left_ == 0)
      emit();
  }

  [[gnu::always_inline]] void terminate(int bin) {
    range_ -= 2;
    ++bins_;
    if (bin) {
      low_ += range_ << bits_left_;
      if (low_ >= kCarryBit)
        carry();
      range_ = 256;
      bits_left_ -= 7;
      if (bits_left_ <= 0)
        emit();
      return;
    }
    if (range_ >= 256)
      return;
    range_ <<= 1;
    if (--bits_left_ == 0)
      emit();
  }

  // n bypass bins (n <= 32), the bits of value from bit n - 1 down. Bins up to the next finished chunk
  // add up to one addition with at most one carry, which is what the bins one by one would leave.
  [[gnu::always_inline]] void bypass_bits(uint32_t value, int n) {
    while (n > 0) {
      const int m = n < bits_left_ ? n : bits_left_;
      n -= m;
      const uint32_t part = (value >> n) & ((uint32_t{2} << (m - 1)) - 1);
      bits_left_ -= m;
      bins_ += m;
      if (part != 0) {
        low_ += (range_ * part) << bits_left_;
        if (low_ >= kCarryBit)
          carry();
      }
      if (bits_left_ == 0)
        emit();
    }
  }

  // Bits written so far, as cabac_bits_so_far would give them after the coder ends.
  // The state holds every register of the count but bits_left.
  [[gnu::always_inline]] int bits_so_far() const { return cabac_bits_so_far(s_) + s_->bits_left - bits_left_; }

  // Starts the next writer's run of bins on the same coder: the undo log gets the room of one coder
  // again, as a new coder would take it (the log started over when it lacks that room).
  [[gnu::always_inline]] void next_run() {
    if (context_undo_log == nullptr) {
      assert(entry_ <= context_undo_sink + kCabacCoderMaxBins);
      entry_ = context_undo_sink;
      return;
    }
    context_undo_size = static_cast<size_t>(entry_ - context_undo_log);
    assert(context_undo_size <= context_undo_capacity);
    entry_ = first_entry();
  }

private:
  static constexpr uint32_t kCarryBit = 1u << 26;

  [[gnu::always_inline]] void sync() {
    s_->low = low_;
    s_->range = range_;
    s_->bits_left = bits_left_;
    s_->bin_count = bins_;
    if (context_undo_log != nullptr) {
      context_undo_size = static_cast<size_t>(entry_ - context_undo_log);
      assert(context_undo_size <= context_undo_capacity);
    } else {
      assert(entry_ <= context_undo_sink + kCabacCoderMaxBins);
      entry_ = context_undo_sink;
    }
  }
  void emit() { take(cabac_emit_chunk_from(s_, {low_, bits_left_, bins_})); }
  void carry() { take(cabac_propagate_carry_from(s_, {low_, bits_left_, bins_})); }
  void take(CabacCoderRegisters r) {
    low_ = r.low;
    bits_left_ = r.bits_left;
    bins_ = r.bin_count;
  }
  // The log position the coder appends at, the log started over when it lacks the room of one coder.
  static ContextUndoEntry *first_entry() {
    if (context_undo_log == nullptr)
      return context_undo_sink;
    if (context_undo_capacity - context_undo_size < kCabacCoderMaxBins)
      context_undo_clear();
    return context_undo_log + context_undo_size;
  }

  CabacEncoderState *s_;
  uint32_t low_, range_;
  int bits_left_, bins_;
  ContextUndoEntry *entry_; // next entry of the undo log (or of the sink)
  int usage_;
};

void cabac_encoder_begin(CabacEncoderState *state, uint8_t *buffer, BitstreamRecord *bitstream);
using CabacBinCoder = CabacBinCoderT<false>;
using CabacCountingBinCoder = CabacBinCoderT<true>;

// Runs body(coder) with the coder the usage increment calls for.
template <typename F> inline void cabac_with_coder(CabacEncoderState *state, F &&body) {
  if (context_usage_increment != 0) {
    CabacCountingBinCoder coder(state);
    body(coder);
  } else {
    CabacBinCoder coder(state);
    body(coder);
  }
}

inline void cabac_put_bin(CabacEncoderState *state, int bin, ContextVariable *context) {
  cabac_with_coder(state, [&](auto &coder) { coder.put(bin, context); });
}
inline void cabac_put_bypass_bin(CabacEncoderState *state, int bin) {
  cabac_with_coder(state, [&](auto &coder) { coder.bypass(bin); });
}
inline void cabac_put_terminate_bin(CabacEncoderState *state, int bin) {
  cabac_with_coder(state, [&](auto &coder) { coder.terminate(bin); });
}
// Flushes the coder with the stop bit and byte alignment; returns the alignment zero bits written,
// which the caller counts as stuffing.
int cabac_encoder_finish(CabacEncoderState *state);

void cabac_bin_counter_reset();
int cabac_bin_counter_get();

} // namespace quelvo
