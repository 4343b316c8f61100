/*
 * Gives the CABAC contexts their starting states for a slice and, in the adaptive mode, chooses
 * cabac_init_idc from what earlier slices learned. Two visitors hold the mapping from context slot
 * to ctxIdx, and both initialisation and cost measurement go through them. For a slice,
 * pick_cabac_model_for_slice sets img->cabac_init_idc, the load routines initialise the contexts
 * from it, and after coding record_slice_cabac_model stores the cheapest model for a later slice.
 * create_context_memory has to run before models are recorded, since it also fills the probability
 * tables of the cost.
 */
#include "cabac/cabac_contexts.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "cabac/cabac_engine.h"
#include "cabac/cabac_tables.h"
#include "configfile.h"
#include "control/errors.h"
#include "global.h"
#include "picture/slice.h"

namespace quelvo {

TextureInfoContextSet *edge_intra_contexts = nullptr;

namespace {

// Model memory [coding][slice type][slice index], flattened.
std::vector<int> memory_initialized;
// The cabac_init_idc recorded for a cell; it counts only where memory_initialized is nonzero.
std::vector<int> memory_model;
// Cells per row of the model memory. Zero means that no memory exists, and picking, recording and
// frame/field syncing then leave the vectors alone.
int memory_slices = 0;
int memory_mbs_per_slice = 1;

double prob_zero[128]; // probability that a bin is 0 for the state index k
// Finite throughout, because the probabilities stay between 0.01875 and 0.98125.
double log2_prob[128];

// Slice types with a row in the model memory: P, B, I, SP (SI shares the I row).
constexpr int kMemorySliceTypes = 4;

inline int memory_row(int slice_type) { return slice_type == SI_SLICE ? I_SLICE : slice_type; }

// With 3 slices per row, coding 1, row 1 and slice 2 give (1 * 4 + 1) * 3 + 2 = 17 of 24 cells.
// memory_slices is the row stride, so changing it invalidates the stored cells.
inline size_t memory_index(int coding, int slice_type, int slice_index) {
  return (static_cast<size_t>(coding) * kMemorySliceTypes + static_cast<size_t>(memory_row(slice_type))) *
             static_cast<size_t>(memory_slices) +
         static_cast<size_t>(slice_index);
}

inline ContextInitPair pair_of(int ctx_idx, int model) {
  // An unused slot gets state 0 with valMPS 1 at any QP and in any model, which is the
  // equiprobable start.
  if (ctx_idx < 0)
    return {0, 64};
  return {cabac_init_mn[ctx_idx][model][0], cabac_init_mn[ctx_idx][model][1]};
}

// ctxIdx of the first context of each block category row (-1: row not used), and the number of
// contexts of the row in the standard.
struct RowMap {
  int base;
  int count;
};

// Rows 0-7 of the luma/chroma categories; rows 10-15 and 16-21 repeat rows 0-5.
constexpr RowMap kCodedBlockFlagRows[8] = {{85, 4}, {89, 4}, {1012, 4}, {-1, 0},
                                           {93, 4}, {97, 4}, {101, 4},  {-1, 0}};
constexpr RowMap kSigFrameRows[8] = {{105, 15}, {120, 14}, {402, 15}, {-1, 0},
                                     {-1, 0},   {134, 15}, {149, 3},  {152, 14}};
constexpr RowMap kSigFieldRows[8] = {{277, 15}, {292, 14}, {436, 15}, {-1, 0},
                                     {-1, 0},   {306, 15}, {321, 3},  {324, 14}};
// Row 2 has 9 last-flag contexts for 15 slots, so row_ctx returns -1 for its slots 9 to 14.
constexpr RowMap kLastFrameRows[8] = {{166, 15}, {181, 14}, {417, 9}, {-1, 0},
                                      {-1, 0},   {195, 15}, {210, 3}, {213, 14}};
constexpr RowMap kLastFieldRows[8] = {{338, 15}, {353, 14}, {451, 9}, {-1, 0},
                                      {-1, 0},   {367, 15}, {382, 3}, {385, 14}};
// Levels: first-bin contexts at base + 0..4, later-bin contexts at base + 5 .. base + 5 + later - 1.
struct LevelRowMap {
  int base;
  int later;
};
// Row 5 has four later-bin contexts, 262 to 265; a fifth would run into 266, the base of row 6.
constexpr LevelRowMap kLevelRows[8] = {{227, 5}, {237, 5}, {426, 5}, {-1, 0},
                                       {247, 5}, {257, 4}, {266, 5}, {-1, 0}};

// Row of rows 0-7 whose initial values a category row takes.
inline int source_row(int row) {
  // Rows 12 and 18, for example, both take the values of row 2, while rows 8 and 9 have no source.
  if (row >= 16)
    return row - 16;
  if (row >= 10)
    return row - 10;
  return row < 8 ? row : -1;
}

inline int row_ctx(const RowMap *rows, int row, int slot) {
  const int s = source_row(row);
  if (s < 0 || slot >= rows[s].count)
    return -1;
  return rows[s].base + slot;
}

// Calls f(context, ctxIdx) for every context of a motion set.
template <typename Set, typename F> void visit_motion(Set *set, F &&f) {
  // B row: 27-29 (first bin), 30-32 (later prefix bins and the first intra suffix bin), 24-26 (skip
  // flag), and 33-35 (the rest of the intra suffix) in slots 3, 10 and 11.
  static constexpr int kBRow[12] = {27, 28, 29, 33, 30, 31, 32, 24, 25, 26, 34, 35};
  // Slots without a ctxIdx are visited too, with -1, so that initialisation leaves no context of
  // the set unset. In row 0, slots 0-2 map to 3-5 and slots 4-8 to 6-10; in row 1, slots 0-2 map
  // to 11-13 and slots 4-10 to 14-20.
  for (int s = 0; s < 12; ++s) {
    f(set->mb_type_contexts[0][s], s <= 2 ? 3 + s : (s >= 4 && s <= 8 ? s + 2 : -1));
    f(set->mb_type_contexts[1][s], s <= 2 ? 11 + s : (s >= 4 && s <= 10 ? s + 10 : -1));
    f(set->mb_type_contexts[2][s], kBRow[s]);
  }
  for (int s = 0; s < 9; ++s) {
    f(set->sub_mb_type_contexts[0][s], s == 1 ? 21 : (s == 3 ? 22 : (s == 4 ? 23 : -1)));
    f(set->sub_mb_type_contexts[1][s], s <= 3 ? 36 + s : -1);
  }
  // Slots 0-4 belong to the horizontal component (ctxIdx 40-46), slots 5-9 to the vertical one
  // (47-53).
  static constexpr int kMvdFirst[10] = {40, -1, 41, 42, -1, 47, -1, 48, 49, -1};
  static constexpr int kMvdLater[10] = {43, 44, 45, 46, -1, 50, 51, 52, 53, -1};
  for (int s = 0; s < 10; ++s) {
    f(set->mvd_contexts[0][s], kMvdFirst[s]);
    f(set->mvd_contexts[1][s], kMvdLater[s]);
  }
  for (int s = 0; s < 6; ++s) {
    f(set->ref_idx_contexts[0][s], 54 + s);
    f(set->ref_idx_contexts[1][s], -1);
  }
  for (int s = 0; s < 4; ++s) {
    f(set->delta_qp_contexts[s], 60 + s);
    f(set->field_flag_contexts[s], s <= 2 ? 70 + s : -1);
  }
  for (int s = 0; s < 3; ++s)
    f(set->transform_size_contexts[s], 399 + s);
}

// Calls f(context, ctxIdx) for every context of a texture set.
template <typename Set, typename F> void visit_texture(Set *set, F &&f) {
  f(set->intra_pred_contexts[0], 68);
  f(set->intra_pred_contexts[1], 69);
  for (int s = 0; s < 4; ++s)
    f(set->chroma_pred_contexts[s], 64 + s);
  for (int r = 0; r < 3; ++r)
    for (int s = 0; s < 4; ++s)
      f(set->cbp_contexts[r][s], 73 + 4 * r + s);
  for (int row = 0; row < kNumBlockCategories; ++row) {
    for (int s = 0; s < 4; ++s)
      f(set->coded_block_flag_contexts[row][s], row_ctx(kCodedBlockFlagRows, row, s));
    // Significance and last flags have separate contexts for frame and field coding; the level
    // contexts below are shared by both.
    for (int s = 0; s < 15; ++s) {
      f(set->significance_contexts[0][row][s], row_ctx(kSigFrameRows, row, s));
      f(set->significance_contexts[1][row][s], row_ctx(kSigFieldRows, row, s));
      f(set->last_contexts[0][row][s], row_ctx(kLastFrameRows, row, s));
      f(set->last_contexts[1][row][s], row_ctx(kLastFieldRows, row, s));
    }
    const int src = source_row(row);
    const LevelRowMap lm = src < 0 ? LevelRowMap{-1, 0} : kLevelRows[src];
    // First-bin and later-bin contexts of a row are adjacent: row 0 has 227-231 and then 232-236.
    for (int s = 0; s < 5; ++s) {
      f(set->level_first_contexts[row][s], lm.base < 0 ? -1 : lm.base + s);
      f(set->level_later_contexts[row][s], lm.base < 0 || s >= lm.later ? -1 : lm.base + 5 + s);
    }
  }
}

inline int model_for(int slice_type, int cabac_init_idc) {
  return (slice_type == I_SLICE || slice_type == SI_SLICE) ? 0 : cabac_init_idc + 1;
}

// Derives the slice position from its first macroblock: at 40 macroblocks per slice, address 80
// gives 2. The clip maps positions past the end of the memory to the last cell.
int current_slice_index() {
  const SliceRecord *slice = img->currentSlice;
  const int first = slice ? slice->first_mb_addr : 0;
  const int i = first / memory_mbs_per_slice;
  return iclip3(0, memory_slices > 0 ? memory_slices - 1 : 0, i);
}

} // namespace

// The set comes back zeroed, so init_motion_contexts has to run before bins are coded with it. The
// caller owns it and gives it back through free_contexts_MotionInfo, which settles the undo log
// first.
MotionInfoContextSet *create_contexts_MotionInfo() {
  auto *set = static_cast<MotionInfoContextSet *>(std::calloc(1, sizeof(MotionInfoContextSet)));
  if (!set)
    report_alloc_failure("create_contexts_MotionInfo: enco_ctx");
  return set;
}

TextureInfoContextSet *create_contexts_TextureInfo() {
  auto *set = static_cast<TextureInfoContextSet *>(std::calloc(1, sizeof(TextureInfoContextSet)));
  if (!set)
    report_alloc_failure("create_contexts_TextureInfo: enco_ctx");
  return set;
}

// Freed contexts leave the undo log behind: waiting snapshot copies are written from them first.
void free_contexts_MotionInfo(MotionInfoContextSet *set) {
  context_undo_clear();
  std::free(set);
}

void free_contexts_TextureInfo(TextureInfoContextSet *set) {
  context_undo_clear();
  std::free(set);
}

void create_context_memory() {
  const int frame_mbs = imax(img->FrameSizeInMbs, 1);
  memory_mbs_per_slice =
      (input->SliceMode == 1 && input->SliceArgument > 0) ? input->SliceArgument : frame_mbs;
  // Rounds up so that a short last slice has its own cell: 99 macroblocks at 40 per slice make 3.
  memory_slices = (frame_mbs + memory_mbs_per_slice - 1) / memory_mbs_per_slice;
  const size_t n = static_cast<size_t>(2 * kMemorySliceTypes) * static_cast<size_t>(memory_slices);
  try {
    memory_initialized.assign(n, 0);
  } catch (const std::bad_alloc &) {
    report_alloc_failure("create_context_memory: initialized");
  }
  try {
    memory_model.assign(n, 0);
  } catch (const std::bad_alloc &) {
    report_alloc_failure("create_context_memory: model_number");
  }
  // The standard's LPS probabilities: 0.5 * a^s, a = (0.01875 / 0.5)^(1/63).
  const double a = std::pow(0.01875 / 0.5, 1.0 / 63.0);
  // The upper half comes first because the lower half mirrors it. Index 64 + s stands for state s
  // with valMPS 1, where 0 is the less probable symbol: 0.5 at index 64 and 0.01875 at 127, so
  // index 0 becomes 0.98125.
  for (int s = 0; s < 64; ++s)
    prob_zero[64 + s] = 0.5 * std::pow(a, s);
  for (int k = 0; k < 64; ++k)
    prob_zero[k] = 1.0 - prob_zero[127 - k];
  for (int k = 0; k < 128; ++k)
    log2_prob[k] = std::log2(prob_zero[k]);
}

void release_context_memory() {
  // Swapping with an empty vector gives the storage back, which clear() would not.
  std::vector<int>().swap(memory_initialized);
  std::vector<int>().swap(memory_model);
  memory_slices = 0;
  free_contexts_TextureInfo(edge_intra_contexts);
  edge_intra_contexts = nullptr;
}

void context_from_mn_at_qp(ContextVariable *context, ContextInitPair mn, int qp) {
  context_undo_clear(); // a write the undo log does not see
  // The clip keeps the state within 0 to 62, as 63 is reserved for the terminating bin. With m =
  // 20, n = -15 and QP 26, 520 >> 4 is 32 and pre is 17, which gives state 46 with valMPS 0.
  const int pre = iclip3(1, 126, ((imax(qp, 0) * mn.m) >> 4) + mn.n);
  if (pre <= 63) {
    context->pStateIdx = static_cast<uint16_t>(63 - pre);
    context->valMPS = 0;
  } else {
    context->pStateIdx = static_cast<uint16_t>(pre - 64);
    context->valMPS = 1;
  }
  // context_model_cost weighs a context by the bins counted from here on.
  context->usage_count = 0;
}

void cabac_context_from_mn(ContextVariable *context, ContextInitPair mn) {
  context_from_mn_at_qp(context, mn, img->currentSlice ? img->currentSlice->slice_qp : img->current_qp);
}

void init_motion_contexts(MotionInfoContextSet *set, int slice_type, int cabac_init_idc, int qp) {
  const int model = model_for(slice_type, cabac_init_idc);
  visit_motion(set, [&](ContextVariable &c, int idx) { context_from_mn_at_qp(&c, pair_of(idx, model), qp); });
}

void init_texture_contexts(TextureInfoContextSet *set, int slice_type, int cabac_init_idc, int qp) {
  const int model = model_for(slice_type, cabac_init_idc);
  visit_texture(set,
                [&](ContextVariable &c, int idx) { context_from_mn_at_qp(&c, pair_of(idx, model), qp); });
}

// Reads img->cabac_init_idc, so the model has to be picked before this runs.
void load_slice_context_models() {
  SliceRecord *slice = img->currentSlice;
  init_motion_contexts(slice->motion_contexts, img->slice_type, img->cabac_init_idc, slice->slice_qp);
  init_texture_contexts(slice->texture_contexts, img->slice_type, img->cabac_init_idc, slice->slice_qp);
}

void load_edge_intra_contexts() {
  // One set for the whole run, initialised again for every CABAC slice.
  if (!edge_intra_contexts)
    edge_intra_contexts = create_contexts_TextureInfo();
  init_texture_contexts(edge_intra_contexts, img->slice_type, img->cabac_init_idc,
                        img->currentSlice->slice_qp);
}

// In the adaptive mode the model recorded for this coding, slice type and position comes first,
// then that of the position before, then 0. The return value is the slice position, not the model.
int pick_cabac_model_for_slice() {
  const int i = current_slice_index();
  const int t = img->slice_type;
  if (t == I_SLICE || t == SI_SLICE) {
    img->cabac_init_idc = 0;
  } else if (input->ContextInitMethod == 0 || memory_slices == 0) {
    img->cabac_init_idc = input->ContextInitMethod == 0 ? input->FixedModelNumber : 0;
  } else {
    const int c = img->field_pass ? 1 : 0;
    if (memory_initialized[memory_index(c, t, i)])
      img->cabac_init_idc = memory_model[memory_index(c, t, i)];
    else if (i > 0 && memory_initialized[memory_index(c, t, i - 1)])
      img->cabac_init_idc = memory_model[memory_index(c, t, i - 1)];
    else
      img->cabac_init_idc = 0;
  }
  return i;
}

// Has to run while the slice's contexts still hold their final states and usage counts, before
// they are initialised again or freed.
void record_slice_cabac_model() {
  if (input->ContextInitMethod == 0 || memory_slices == 0)
    return;
  const SliceRecord *slice = img->currentSlice;
  const size_t at = memory_index(img->field_pass ? 1 : 0, img->slice_type, current_slice_index());
  int model = 0;
  find_best_cabac_model(&model, slice->motion_contexts, slice->texture_contexts);
  memory_initialized[at] = 1;
  memory_model[at] = model;
}

// Estimates the bits per bin, as a cross-entropy, when the statistics a context has learned are
// coded from the start state that mn gives. A context without counted bins costs nothing.
double context_model_cost(const ContextVariable *context, ContextInitPair mn) {
  if (context->usage_count <= 0)
    return 0.0;
  // The weight is capped at 1, which is reached at 32 counted bins.
  const double w = imin(1.0, context->usage_count / 32.0);
  const int k = iclip3(0, 127, ((imax(img->current_qp, 0) * mn.m) >> 4) + mn.n);
  // Joins state and symbol into one index: state 10 is 74 with valMPS 1 and 53 with valMPS 0. The
  // mirrored index 127 - d gives the probability of a 1.
  const int d = context->valMPS ? context->pStateIdx + 64 : 63 - context->pStateIdx;
  return -w * (prob_zero[d] * log2_prob[k] + prob_zero[127 - d] * log2_prob[127 - k]);
}

// Unused slots add the same cost to each candidate and so do not sway the choice. The strict
// comparison keeps the lower model number on a tie.
void find_best_cabac_model(int *model, const MotionInfoContextSet *motion,
                           const TextureInfoContextSet *texture) {
  const int candidates = (img->slice_type == I_SLICE || img->slice_type == SI_SLICE) ? 1 : 3;
  double best = 1e30;
  *model = 0;
  for (int candidate = 0; candidate < candidates; ++candidate) {
    const int table = model_for(img->slice_type, candidate);
    double total = 0.0;
    auto add = [&](const ContextVariable &c, int idx) {
      total += context_model_cost(&c, pair_of(idx, table));
    };
    visit_motion(motion, add);
    visit_texture(texture, add);
    if (total < best) {
      best = total;
      *model = candidate;
    }
  }
}

// Copies the records of the chosen coding over those of the other, flags included, so that a later
// picture can start from them in either coding. Two neighbouring frame cells correspond to one
// field cell.
void sync_frame_field_model_tables(int field_chosen) {
  if (memory_slices == 0)
    return;
  for (int t = 0; t < kMemorySliceTypes; ++t) {
    if (field_chosen) {
      for (int j = 0; j < memory_slices; ++j) {
        memory_initialized[memory_index(0, t, j)] = memory_initialized[memory_index(1, t, j / 2)];
        memory_model[memory_index(0, t, j)] = memory_model[memory_index(1, t, j / 2)];
      }
    } else {
      // With 5 cells, field cells 0, 1 and 2 take frame cells 0, 2 and 4. Field cells beyond those
      // keep their content.
      for (int j = 0; j < (memory_slices + 1) / 2; ++j) {
        memory_initialized[memory_index(1, t, j)] = memory_initialized[memory_index(0, t, 2 * j)];
        memory_model[memory_index(1, t, j)] = memory_model[memory_index(0, t, 2 * j)];
      }
    }
  }
}

int context_memory_slices() { return memory_slices; }

int context_memory_initialized(int coding, int slice_type, int slice_index) {
  return memory_initialized[memory_index(coding, slice_type, slice_index)];
}

int context_memory_model(int coding, int slice_type, int slice_index) {
  return memory_model[memory_index(coding, slice_type, slice_index)];
}

} // namespace quelvo
