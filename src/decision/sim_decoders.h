// Simulated decoders of the error-robust decision: each holds its own decoded picture and reference
// pictures, reconstructs the macroblock trials from them and loses packets at random between pictures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global.h"

namespace quelvo {

struct MacroblockRecord;

struct SimDecoderBuffers {
  int **dec_mb_residual;     // [16][16]
  imgpel ***dec_recon;       // [D][H][W]
  imgpel ****decref;         // [D][max_ref_pictures + 1][H][W]
  imgpel ***dec_mb_luma;     // [D][H][W]
  imgpel **dec_blk_residual; // [4][4]
  uint8_t **dec_loss_map;    // [FrameHeightInMbs][PicWidthInMbs]
  uint8_t **dec_mb_flags;    // [FrameHeightInMbs][PicWidthInMbs]
  // The winning trial's macroblock in every decoder, kept until the decision ends.
  imgpel ***dec_best_mb; // [D][16][16]
  // Every decoder's picture after each RD picture variant (only with RDPictureDecision).
  imgpel ****dec_pass_luma; // [3][D][H][W]
};

extern SimDecoderBuffers *sim_decoders;

// Remainder of a by m in [0, m - 1], also for negative a (m > 0).
int simdec_mod(int a, int m);

// Allocation of the buffers at start-up; returns the bytes taken. A size that does not fit ends the run
// with "init_global_buffers: decref" (code 100).
int64_t simdec_alloc_buffers(int decoders, int ref_slots, int height, int width, int mb_rows, int mb_cols,
                             int picture_variants);
void simdec_free_buffers();
// Samples of the reference store, decoders x slots x height x width, refusing a product that overflows.
size_t simdec_reference_samples(int decoders, int ref_slots, int height, int width);

// Reference slots of the ring: the store slot advances with every reference picture stored since the
// last IDR picture; list-0 reference ref is the slot holding that picture (found by its order count),
// or, for a picture the ring no longer holds, the one ref + 1 reference pictures back.
int simdec_store_slot();
int simdec_reference_slot(int ref);
// Empties the ring (start-up) with the given number of slots.
void simdec_reset_reference_slots(int slots);

// Luma sample of an unpadded plane at quarter-sample position (x, y), as the standard interpolates.
int simdec_subpel_sample(imgpel **plane, int width, int height, int x, int y, int max_value);
// 4x4 prediction of block (bx, by) of the picture displaced by (vx, vy), into dec_blk_residual.
void simdec_predict_4x4(imgpel **ref, int bx, int by, int vx, int vy);

// Residual of the trial (encoder reconstruction minus prediction) into dec_mb_residual; mode >= 0 takes
// the intra 16x16 prediction of that mode, -1 the current prediction.
void simdec_residual_8x8(int b8, int mode);
void simdec_residual_mb(int mode);
// The residual of a macroblock trial of the given mode: intra 16x16 against prediction i16mode, P8x8
// against the prediction of its result record, every other mode against the current prediction.
void simdec_residual_of_trial(MacroblockRecord *mb, int mode, int i16mode);
// The trial's reconstruction in decoder d, into dec_recon[d].
void simdec_decode_block_8x8(int d, int mb_type, int b8, int b8mode, int b8ref);
void simdec_decode_mb(int d, MacroblockRecord *mb);

// Distortion of the trial over the decoders: the mean luma error of the macroblock plus the encoder's
// own chroma error; and the mean luma error of one 8x8 block decoded with (b8mode, b8ref).
int64_t simdec_mb_distortion(MacroblockRecord *mb);
int64_t simdec_block_distortion_8x8(int b8, int b8mode, int b8ref);

// Best-mode store: keep the winning trial's decoder samples (reconstructing them when the trial was
// judged by the encoder's own distortion), and write them into the decoded pictures once chosen.
void simdec_keep_winner(MacroblockRecord *mb, int mode, int i16mode);
void simdec_commit_winner(int mode);

// End of a coding pass of the picture (pass 0 and the RD picture variants 1 and 2).
void simdec_end_of_pass(int pass);

// Per-picture update: losses drawn, lost macroblocks concealed, the picture stored as newest reference.
void simdec_draw_loss_status(uint8_t **map);
void simdec_conceal_mb(int d, int mx, int my, int status);
void simdec_conceal_picture(int d);
void simdec_store_decoded_frame(int d);
void simdec_update_after_picture();

// Test seam: called with each decoder's reference picture just stored; never set by the program.
extern void (*simdec_store_observer)(int decoder, imgpel **stored);

} // namespace quelvo
