// CABAC writers of the macroblock-level syntax elements: binarisation, context choice from the
// neighbouring macroblocks, bins coded with the data partition's arithmetic encoder.
#pragma once

#include "cabac/cabac_contexts.h"
#include "cabac/cabac_engine.h"

namespace quelvo {

struct SyntaxElementRecord;
struct DataPartitionRecord;
struct MacroblockRecord;

// Writers of the syntax-element writer table. Each codes into the partition's encoder, sets its
// has_data and leaves the bits it cost in the element's bit_length.
void cabac_write_field_flag(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_skip_flag(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_transform_size_flag(SyntaxElementRecord *se, DataPartitionRecord *dp);
void writeMB_typeInfo_CABAC(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_sub_mb_type(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_intra_mode(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_chroma_intra_mode(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_cbp(MacroblockRecord *mb, SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_dquant(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_ref_idx(SyntaxElementRecord *se, DataPartitionRecord *dp);
void cabac_write_mvd(SyntaxElementRecord *se, DataPartitionRecord *dp);
// Collects (level, run) pairs of one block (context_index = block type); the pair with level 0
// writes the block.
void cabac_write_residual_block(SyntaxElementRecord *se, DataPartitionRecord *dp);
// The same for a whole list of (level, run) pairs ending with level 0 (at most max_pairs before it),
// without the collecting: the block goes to first_dp when the list is empty, else to later_dp (the
// partitions of the first and of the later pairs). Returns the bits, or -1 without writing anything
// when the list has no terminating pair.
int cabac_write_residual_list(const int *levels, const int *runs, int max_pairs, int type,
                              DataPartitionRecord *first_dp, DataPartitionRecord *later_dp);
// One block of a run of lists: its (level, run) pairs, its position in 4x4 units and its chroma component.
struct CabacListBlock {
  const int *levels;
  const int *runs;
  int x, y, comp;
};
// Blocks of a run one call writes at most, and the nonzero levels all of them hold at most.
inline constexpr int kCabacMaxListBlocks = 16;
inline constexpr int kCabacListRoom = 256;
// The lists of n blocks of one type, one after another on one coder, all into dp (the caller's partition
// of both the first and the later pairs). The bins, contexts and bits are those of cabac_write_residual_list
// on each block in turn. Returns the bits of them all, or -1 without writing anything when a list has no
// terminating pair.
int cabac_write_residual_lists(const CabacListBlock *blocks, int n, int max_pairs, int type,
                               DataPartitionRecord *dp);

// One luma coded_block_pattern bit of 8x8 block b8; cbp_so_far holds the bits of the macroblock's
// blocks before b8. Returns the bits it cost.
int cabac_write_cbp_luma_bit(MacroblockRecord *mb, int b8, int bit, int cbp_so_far, DataPartitionRecord *dp);

// mb_up and mb_left from the neighbour lookups (0, -1) and (-1, 0).
void cabac_link_neighbour_mbs(MacroblockRecord *mb);
void cabac_reset_last_dquant();

// Binarisations (for either coder).
template <typename Coder> void cabac_put_unary(Coder &enc, int value, ContextVariable *contexts, int step);
template <typename Coder>
void cabac_put_truncated_unary(Coder &enc, int value, ContextVariable *contexts, int step, int max);
template <typename Coder> void cabac_put_exp_golomb_bypass(Coder &enc, unsigned value, int k);
// Unary prefix of coeff_abs_level_minus1 - 1 (at most 13 ones) on one context, Exp-Golomb suffix.
template <typename Coder> void cabac_put_level_prefix(Coder &enc, int value, ContextVariable *context);
// The mvd prefix bins after the first (value = |mvd| - 1): contexts[0..3] for bins 1, 2, 3 and 4 on,
// then the k-th order Exp-Golomb suffix.
template <typename Coder> void cabac_put_mvd_bins(Coder &enc, int value, ContextVariable *contexts, int k);

// Block-type constants of the residual writer.
struct ResidualBlockType {
  int last_index; // highest coded buffer index
  int cbf_row;    // coded_block_flag row (-1 for block types with no flag of their own)
  int sig_row;    // significance and last row
  int level_row;  // level rows
  int max_later;  // highest later-bin context increment
};
extern const ResidualBlockType residual_block_types[22];

} // namespace quelvo
