// Flexible macroblock ordering: map units and macroblocks to slice groups, and the group queries.
#pragma once

#include <cstdint>

namespace quelvo {

struct PictureCodingState;
struct PicParameterSetRecord;
struct SeqParameterSetRecord;

extern uint8_t *MapUnitToSliceGroupMap; // [PicSizeInMapUnits]
extern uint8_t *MBAmap;                 // [PicSizeInMbs]
extern int PicSizeInMapUnits;

void fmo_setup_picture(PictureCodingState *state, PicParameterSetRecord *pps, SeqParameterSetRecord *sps);
void build_map_unit_group_map(PicParameterSetRecord *pps, PictureCodingState *state);
void derive_mb_to_group_map(SeqParameterSetRecord *sps, PictureCodingState *state);
void fmo_reset_group_starts();
int fmo_picture_end();
void release_fmo_maps();

int slice_group_of_mb(int mb);
int next_mb_in_group(int mb);
int previous_mb_in_group(int mb);
int first_mb_of_group(int group);
int last_mb_of_group(int group);
void advance_group_position(int mb);
int group_position(int group);
int group_done(int group);

} // namespace quelvo
