// CABAC context sets, their initialisation from (m, n) pairs and the adaptive choice of cabac_init_idc.
#pragma once

#include <cstdint>

namespace quelvo {

// One adaptive probability model.
struct ContextVariable {
  int usage_count; // bins coded with it while macroblocks are finally written
  uint16_t pStateIdx;
  uint8_t valMPS;
};

// Contexts of mode and motion information. Slot to ctxIdx: see the initialisation in cabac_contexts.cpp.
struct MotionInfoContextSet {
  ContextVariable mb_type_contexts[3][12];
  ContextVariable sub_mb_type_contexts[2][9];
  ContextVariable mvd_contexts[2][10];
  ContextVariable ref_idx_contexts[2][6];
  ContextVariable delta_qp_contexts[4];
  ContextVariable field_flag_contexts[4];
  ContextVariable transform_size_contexts[3];
};

constexpr int kNumBlockCategories = 22;

// Contexts of intra modes, coded_block_pattern and residual data, by block category row.
struct TextureInfoContextSet {
  ContextVariable intra_pred_contexts[2];
  ContextVariable chroma_pred_contexts[4];
  ContextVariable cbp_contexts[3][4];
  ContextVariable coded_block_flag_contexts[kNumBlockCategories][4];
  ContextVariable significance_contexts[2][kNumBlockCategories][15]; // [0] frame, [1] field coded
  ContextVariable last_contexts[2][kNumBlockCategories][15];
  ContextVariable level_first_contexts[kNumBlockCategories][5];
  ContextVariable level_later_contexts[kNumBlockCategories][5];
};

// (m, n) initialisation pair.
struct ContextInitPair {
  int m;
  int n;
};

// The texture set of the edge-intra rate measurement; created once, initialised for every CABAC slice.
extern TextureInfoContextSet *edge_intra_contexts;

MotionInfoContextSet *create_contexts_MotionInfo();
TextureInfoContextSet *create_contexts_TextureInfo();
void free_contexts_MotionInfo(MotionInfoContextSet *set);
void free_contexts_TextureInfo(TextureInfoContextSet *set);

// Model memory of the adaptive choice and the probability tables of the cost; run-long.
void create_context_memory();
void release_context_memory();

// One context from (m, n) at the current slice's QP.
void cabac_context_from_mn(ContextVariable *context, ContextInitPair mn);
// The same at an explicit QP.
void context_from_mn_at_qp(ContextVariable *context, ContextInitPair mn, int qp);

// Both sets of a slice at QP qp: model 0 (I tables) for I and SI slices, else model cabac_init_idc + 1.
void init_motion_contexts(MotionInfoContextSet *set, int slice_type, int cabac_init_idc, int qp);
void init_texture_contexts(TextureInfoContextSet *set, int slice_type, int cabac_init_idc, int qp);

// Slice-level routines working on img and the current slice.
void load_slice_context_models();
void load_edge_intra_contexts();
int pick_cabac_model_for_slice();
void record_slice_cabac_model();
void find_best_cabac_model(int *model, const MotionInfoContextSet *motion,
                           const TextureInfoContextSet *texture);
double context_model_cost(const ContextVariable *context, ContextInitPair mn);
void sync_frame_field_model_tables(int field_chosen);

// Read access to the model memory (slice index i of coding c and slice type t), for checks.
int context_memory_slices();
int context_memory_initialized(int coding, int slice_type, int slice_index);
int context_memory_model(int coding, int slice_type, int slice_index);

} // namespace quelvo
