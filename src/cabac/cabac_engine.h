// Binary arithmetic encoder of CABAC: regular, bypass and terminating bins, flush, bit and bin counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelvo {

struct BitstreamRecord;
struct ContextVariable;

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
  uint64_t serial; // order of appending, over the whole run
  uint32_t upper;  // the context's state and symbol word
};
extern ContextUndoEntry *context_undo_log;
extern size_t context_undo_size;
extern size_t context_undo_capacity;
extern uint64_t context_undo_serial;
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

void cabac_encoder_begin(CabacEncoderState *state, uint8_t *buffer, BitstreamRecord *bitstream);
void cabac_put_bin(CabacEncoderState *state, int bin, ContextVariable *context);
void cabac_put_bypass_bin(CabacEncoderState *state, int bin);
void cabac_put_terminate_bin(CabacEncoderState *state, int bin);
// Flushes the coder with the stop bit and byte alignment; returns the alignment zero bits written,
// which the caller counts as stuffing.
int cabac_encoder_finish(CabacEncoderState *state);
int cabac_bits_so_far(const CabacEncoderState *state);

void cabac_bin_counter_reset();
int cabac_bin_counter_get();

} // namespace quelvo
