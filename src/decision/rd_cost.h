// RD cost of a macroblock mode and the coding-state snapshots that undo a trial write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"

namespace quelvo {

struct MacroblockRecord;
struct ModeDecisionParams;

constexpr int kMotionContextCount = int(sizeof(MotionInfoContextSet) / sizeof(ContextVariable));
constexpr int kTextureContextCount = int(sizeof(TextureInfoContextSet) / sizeof(ContextVariable));

// Everything a trial write changes. The context sets are held compactly, one byte per context
// (probability state and most probable symbol); usage counts change only while the chosen macroblock is
// finally written, never between a save and its restore, so they need no copy.
struct CodingState {
  int partition_count;        // 3 with PartitionMode, else 1
  CabacEncoderState *encenv;  // [partition_count], only with SymbolMode 1
  BitstreamRecord *bitstream; // [partition_count]; positions only, not the buffer contents
  int entropy_mode;           // SymbolMode at creation
  uint8_t *motion_ctx_copy;   // [kMotionContextCount], only with SymbolMode 1
  uint8_t *texture_ctx_copy;  // [kTextureContextCount], only with SymbolMode 1
  int mb_counters[11];        // the macroblock's bit counters
  int mvd[2][4][4][2];
  uint64_t cbf[3];
  uint64_t cbf_444[3];
  int picture_bins; // the picture's CABAC bin count (an I_PCM trial flushes the coder)
  // Where the context undo log stood at the save; a restore undoes the entries after it when the log
  // still holds them unchanged, and unpacks the copies above otherwise.
  size_t undo_position;
  uint32_t undo_epoch;
  bool undo_lost; // a restore to an earlier position dropped entries after this save
  const void *undo_slice;
  // The copies above are written only when the log is about to lose what the save needs (a clear, or a
  // restore to an earlier position); until then the save is the log position alone.
  bool copy_pending;
  // A waiting save whose entries a restore to an earlier position dropped keeps, instead of the full
  // copies, the contexts those entries touched as they stood at the save ([redo_count], in order): the
  // save is then the state at undo_position with these applied.
  bool redo;
  ContextUndoEntry *redo_entries; // [kRedoCapacity], only with SymbolMode 1
  size_t redo_count;
  bool forgotten; // dropped by forget_macroblock_saves and not saved since
};

extern CodingState *cs_mode_trial; // around every trial write and at macroblock start
extern CodingState *cs_mb_start;   // around the P8x8 decisions
extern CodingState *cs_block8x8;   // inside the P8x8 decision per 8x8 block
// At the start of a macroblock's RD decision the three saves above are dead: each is saved again
// before it is restored. Their waiting copies are dropped instead of written; a restore before the
// next save is a fault (asserted).
void forget_macroblock_saves();

// Results of the last winning trials.
extern int best_i16_mode;
extern int new_intra4x4_mb;
extern int new_intra4x4_rate_mb;
extern int new_intra16x16_mb;
extern int new_intra16x16_rate_mb;
extern int mb_edge_pixel_count;

CodingState *init_coding_state();
void free_coding_state(CodingState *cs);
void save_coding_state(MacroblockRecord *mb, CodingState *cs);
void restore_coding_state(MacroblockRecord *mb, CodingState *cs);
void restore_cm_coding_state();

// Packs and unpacks a context array (state << 1 | MPS per byte).
void pack_contexts(const ContextVariable *ctx, int count, uint8_t *out);
void unpack_contexts(const uint8_t *in, int count, ContextVariable *ctx);

int rd_cost_macroblock_mode(MacroblockRecord *mb, double lambda, int mode, double *rd_cost, double *min_rate,
                            int i16mode);
// Keeps the intra 8x8 luma decision of the macroblock across its chroma intra modes from begin to end
// (one macroblock decision; 4:2:0 and 4:2:2 only, where the luma decision ignores the chroma mode).
// Copies n bytes of a decision outcome kept across chroma modes: state into kept (to_kept) or back.
void copy_kept_outcome(bool to_kept, void *state, void *kept, size_t n);
// The same for a level list and its run list, up to and including the level list's terminating zero.
void copy_kept_list(bool to_kept, int *const state[2], int kept[2][65]);
// Keep the chroma residual of an intra chroma mode across the intra luma trials of the current
// macroblock (4:2:0, 4:2:2); code_intra_chroma_residual codes it or puts the kept one back.
// Leave out the I_PCM trials of the current macroblock's further chroma modes but the last one
// (final_chroma_mode), which cannot win once one has been made.
void begin_ipcm_repeats(int final_chroma_mode);
void end_ipcm_repeats();
void begin_intra_chroma_reuse();
void end_intra_chroma_reuse();
void code_intra_chroma_residual(MacroblockRecord *mb);
void begin_intra8x8_reuse();
void end_intra8x8_reuse();
void rd_decide_with_transform_size(int mode, MacroblockRecord *mb, ModeDecisionParams params, double *rd_cost,
                                   double *min_rate, int i16mode, short bslice, short *early_skip);

// The I_PCM trial: copies the source samples of the macroblock into the reconstruction and marks every
// block of its coefficient-count row as full.
void code_ipcm_trial(MacroblockRecord *mb);

// Positive entries of an edge map ([x][y], edge_map_width x edge_map_height) in the size x size square at
// (x0, y0); entries outside the map count as not marked.
int count_edge_marks(int **map, int x0, int y0, int size);

// Length of the ue(v) code of value.
int ue_code_length(int value);

// Writer of a trial macroblock layer (put_macroblock_layer; a test may install a recorder).
extern int (*trial_mb_layer_writer)(MacroblockRecord *mb, int trial, int *coeff_bits);

} // namespace quelvo
