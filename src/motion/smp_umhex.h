// Simplified UMHEX search: the UMHEX patterns in a fixed order under a few thresholds scaled per block
// type, a spiral sub-sample refinement for 16x16 blocks and a cross refinement for the others.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

extern uint16_t smp_cross_threshold_16x16;
extern uint16_t smp_cross_threshold;
extern uint16_t smp_converge_threshold;
extern uint16_t smp_subpel_skip_threshold;
extern uint16_t smp_subpel_stop_threshold;
extern const int smp_threshold_shift[8];
extern short smp_umhex_uplayer_mv[2];
extern uint8_t *smp_umhex_flag_intra;

void init_smp_umhex_thresholds();
int smpUMHEX_get_mem();
void release_smp_umhex_memory();

void smp_umhex_block_setup(int ref, int list, int by, int bx, int bt, short ******searched_mvs);
// Centre and result in full samples relative to (px, py).
int smp_umhex_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                             const short pred[2], int *mv_x, int *mv_y, int range, int min_cost, int lambda);
// Vector in/out in quarter samples.
int smp_umhex_subpel_search_large(const imgpel *orig, int ref, int list, int px, int py, int bt,
                                  const short pred[2], int *mv_x, int *mv_y, int n_half, int n_quarter,
                                  int min_cost, int lambda);
int smp_umhex_subpel_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                            const short pred[2], int *mv_x, int *mv_y, int min_cost, int lambda);
int smp_umhex_bipred_integer_search(const imgpel *orig, int ref, int list, int px, int py, int bt,
                                    const short pred[2], const short pred2[2], int *mv_x, int *mv_y,
                                    int fixed_x, int fixed_y, int range, int min_cost, int lambda);

} // namespace quelvo
