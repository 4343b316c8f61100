// SEI messages: the user-data unit of the stream header and the per-picture message.
#pragma once

#include <cstdint>

namespace quelvo {

struct NalUnitRecord;
struct BitstreamRecord;

constexpr int MAXSEIMESSAGESIZE = 65496;
constexpr int SEI_MAX_ELEMENTS = 24;
constexpr int kToneMapMaxBitDepth = 12; // start_of_coded_interval holds 2^12 entries
constexpr int kToneMapMaxPivots = 4096;

enum SeiPayloadType {
  SEI_USER_DATA_UNREGISTERED = 5,
  SEI_SUB_SEQ_LAYER_CHARACTERISTICS = 11,
  SEI_TONE_MAPPING = 23
};

struct SeiMessageBuffer {
  int ready;        // closed and waiting to be written
  int message_size; // bytes used
  uint8_t *data;    // MAXSEIMESSAGESIZE bytes
};
extern SeiMessageBuffer sei_message;

struct ToneMappingSei {
  uint32_t tone_map_id;
  bool tone_map_cancel_flag;
  uint32_t tone_map_repetition_period;
  uint8_t coded_data_bit_depth;
  uint8_t sei_bit_depth;
  uint32_t model_id;
  int min_value;
  int max_value;
  int sigmoid_midpoint;
  int sigmoid_width;
  int start_of_coded_interval[1 << kToneMapMaxBitDepth];
  int num_pivots;
  int coded_pivot_value[kToneMapMaxPivots];
  int sei_pivot_value[kToneMapMaxPivots];
};
extern ToneMappingSei seiToneMapping;
extern bool tone_mapping_enabled;
extern bool subseq_layer_enabled;

struct SubseqLayerRate {
  uint16_t avg_bit_rate;
  uint16_t avg_frame_rate;
};
extern SubseqLayerRate subseq_layer_rates[2];

void InitSEIMessages();
void release_sei_messages();
void setup_subseq_layer_table();
void InitToneMapping();
// Reads ToneMappingFile into seiToneMapping; a missing file disables the payload.
void parse_tone_mapping_file(const char *name);
// Writes the tone-mapping payload, byte aligned; returns its size in bytes.
int tone_mapping_payload_write(BitstreamRecord *bitstream);

void reset_sei_message(SeiMessageBuffer *message);
void append_sei_payload(SeiMessageBuffer *message, const uint8_t *payload, int size, int payload_type);
void close_sei_message(SeiMessageBuffer *message);
void build_aggregated_sei();
int emit_sei_nalu(int bits);

int put_user_data_sei_rbsp(uint8_t *buffer);
NalUnitRecord *wrap_sei_nalu();

} // namespace quelvo
