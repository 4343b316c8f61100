// Generation and writing of the sequence and picture parameter sets.
#pragma once

#include <cstdint>

#include "bitstream/parsetcommon.h"

namespace quelvo {

struct BitstreamRecord;
struct NalUnitRecord;

constexpr int kMaxPps = 256;
extern PicParameterSetRecord *pps_slots[kMaxPps];
extern SeqParameterSetRecord *active_sps;
extern PicParameterSetRecord *current_pps;

void setup_parameter_sets();
void derive_sps_fields(SeqParameterSetRecord *sps);
void derive_vui_fields(SeqParameterSetRecord *sps);
void GeneratePictureParameterSet(PicParameterSetRecord *pps, SeqParameterSetRecord *sps, int id,
                                 int weighted_pred_flag, int weighted_bipred_idc, int chroma_qp_index_offset,
                                 int second_chroma_qp_index_offset);
// Frames the level's decoded picture buffer holds for the set's picture size.
int level_dpb_frames(const SeqParameterSetRecord *sps);

// RBSP writers into a caller buffer of MAXRBSPSIZE bytes; return the bytes written.
int put_sps_rbsp(SeqParameterSetRecord *sps, uint8_t *buffer);
int put_pps_rbsp(PicParameterSetRecord *pps, uint8_t *buffer);
int put_vui_syntax(BitstreamRecord *bitstream, SeqParameterSetRecord *sps);
int put_hrd_syntax(HrdParameters *hrd, BitstreamRecord *bitstream);
int put_scaling_list(const int16_t *list, int16_t *effective_list, int size, int *use_default_flag,
                     BitstreamRecord *bitstream);

NalUnitRecord *wrap_sps_nalu();
NalUnitRecord *wrap_pps_nalu(int id);
void discard_parameter_sets();

} // namespace quelvo
