// SEI messages: user data at stream start, sub-sequence layer characteristics and tone mapping.
#include "bitstream/sei.h"

#include <sys/time.h>

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "bitstream/nalu.h"
#include "bitstream/vlc.h"
#include "configfile.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

SeiMessageBuffer sei_message;
ToneMappingSei seiToneMapping;
// Set from the configuration, cleared when the file cannot be opened or once build_aggregated_sei
// has added the message.
bool tone_mapping_enabled = false;
bool subseq_layer_enabled = false;
SubseqLayerRate subseq_layer_rates[2];

namespace {

uint8_t *tone_mapping_buffer = nullptr; // payload record of the tone-mapping message

// Ends the program through exit_with_error, so callers can go on using a value after the check
// without an error path of their own.
[[noreturn]] void refuse_tone_map(const char *field, long long value, const char *why) {
  snprintf(message_buf, kMessageBufSize, "Tone mapping file %s: %s = %lld %s", input->ToneMappingFile, field,
           value, why);
  exit_with_error(message_buf, 300);
}

// Bits of a value of the given bit depth, rounded up to whole bytes.
int byte_rounded(int depth) { return ((depth + 7) >> 3) << 3; }

// Accepts 0 to 2^bits - 1, for example 0 to 255 for 8 bits. The test on bits keeps the shift
// inside the range of long long.
void check_fits_bits(const char *field, long long value, int bits) {
  if (value < 0 || (bits < 63 && value >= (1LL << bits)))
    refuse_tone_map(field, value, "does not fit its field");
}

// Runs after the whole file is read, because the allowed range of a table entry depends on the bit
// depths, which may come later in the file. A cancelling message is not checked further, since
// only its id and flag are written.
void check_tone_mapping() {
  ToneMappingSei &t = seiToneMapping;
  if (t.tone_map_cancel_flag)
    return;
  if (t.model_id > 3)
    refuse_tone_map("model_id", t.model_id, "is not 0 to 3");
  if (t.tone_map_repetition_period > 16384)
    refuse_tone_map("tone_map_repetition_period", t.tone_map_repetition_period, "exceeds 16384");
  if (t.model_id == 2 || t.model_id == 3) {
    int v = byte_rounded(t.coded_data_bit_depth);
    if (t.model_id == 2) {
      // Walks 2^sei_bit_depth entries, so the caller must already have limited the depth to
      // kToneMapMaxBitDepth.
      for (int i = 0; i < (1 << t.sei_bit_depth); ++i)
        check_fits_bits("start_of_coded_interval", t.start_of_coded_interval[i], v);
    } else {
      int w = byte_rounded(t.sei_bit_depth);
      for (int i = 0; i < t.num_pivots; ++i) {
        check_fits_bits("coded_pivot_value", t.coded_pivot_value[i], v);
        check_fits_bits("sei_pivot_value", t.sei_pivot_value[i], w);
      }
    }
  }
}

// Builds the scanf width from the buffer size, leaving one byte for the terminator: size 64 gives
// "%63s". A longer word is split, and its remainder is returned by the next read.
bool read_word(FILE *f, char *word, size_t size) {
  char fmt[16];
  snprintf(fmt, sizeof fmt, "%%%zus", size - 1);
  return fscanf(f, fmt, word) == 1;
}

unsigned long long read_unsigned(FILE *f, const char *field) {
  char word[64];
  if (!read_word(f, word, sizeof word))
    refuse_tone_map(field, 0, "has no value");
  char *end = nullptr;
  unsigned long long v = strtoull(word, &end, 10);
  // strtoull accepts a minus sign and wraps the value around, so a leading '-' has to be refused
  // separately. Any character left after the digits, as in "12x", is refused too.
  if (*end != '\0' || word[0] == '-')
    refuse_tone_map(field, 0, "is not an unsigned number");
  return v;
}

long long read_signed(FILE *f, const char *field) {
  char word[64];
  if (!read_word(f, word, sizeof word))
    refuse_tone_map(field, 0, "has no value");
  char *end = nullptr;
  long long v = strtoll(word, &end, 10);
  if (*end != '\0')
    refuse_tone_map(field, 0, "is not a number");
  return v;
}

// A number too large for long long is clamped by strtoll to its limit, which still fails this
// range check.
int read_int(FILE *f, const char *field) {
  long long v = read_signed(f, field);
  if (v < INT32_MIN || v > INT32_MAX)
    refuse_tone_map(field, v, "does not fit 32 bits");
  return static_cast<int>(v);
}

uint32_t read_u32(FILE *f, const char *field) {
  unsigned long long v = read_unsigned(f, field);
  if (v > UINT32_MAX)
    refuse_tone_map(field, static_cast<long long>(v), "does not fit 32 bits");
  return static_cast<uint32_t>(v);
}

} // namespace

// Reads "name = value" entries into seiToneMapping. A file that cannot be opened only turns the
// message off, while a bad value ends the program. If a name occurs twice, the later entry
// overwrites the earlier one.
void parse_tone_mapping_file(const char *name) {
  printf("Parsing Tone mapping cfg file %s ..........\n\n", name);
  FILE *f = fopen(name, "r");
  if (f == nullptr) {
    fprintf(stderr, "Tone mapping config file %s is not found, disable tone mapping SEI\n", name);
    tone_mapping_enabled = false;
    return;
  }
  ToneMappingSei &t = seiToneMapping;
  char word[1024];
  while (read_word(f, word, sizeof word)) {
    // The position of each name is the case number in the switch below, so both must be changed
    // together, along with the loop bound of 14.
    static const char *const kFields[] = {"tone_map_id",
                                          "tone_map_cancel_flag",
                                          "tone_map_repetition_period",
                                          "coded_data_bit_depth",
                                          "sei_bit_depth",
                                          "model_id",
                                          "min_value",
                                          "max_value",
                                          "sigmoid_midpoint",
                                          "sigmoid_width",
                                          "num_pivots",
                                          "start_of_coded_interval",
                                          "coded_pivot_value",
                                          "sei_pivot_value"};
    int field = -1;
    for (int i = 0; i < 14; ++i)
      if (strcmp(word, kFields[i]) == 0)
        field = i;
    // An unknown word drops the rest of its line, which lets the file carry remarks. fgets returns
    // null only when nothing is left to read, and parsing then stops.
    if (field < 0) {
      char rest[1024];
      if (fgets(rest, sizeof rest, f) == nullptr)
        break;
      continue;
    }
    // The '=' must stand between blanks. "model_id=2" arrives as one unknown word, and its line is
    // skipped.
    char eq[16];
    if (!read_word(f, eq, sizeof eq) || strcmp(eq, "=") != 0)
      refuse_tone_map(word, 0, "is not followed by '='");
    switch (field) {
    case 0:
      t.tone_map_id = read_u32(f, word);
      // The largest 32-bit value is refused because exp_golomb_code adds 1 to it, and 2^32 needs
      // 32 suffix bits where its assert allows 31.
      if (t.tone_map_id == UINT32_MAX)
        refuse_tone_map(word, t.tone_map_id, "exceeds 4294967294");
      break;
    case 1:
      t.tone_map_cancel_flag = read_unsigned(f, word) != 0;
      break;
    case 2:
      t.tone_map_repetition_period = read_u32(f, word);
      break;
    case 3: {
      unsigned long long v = read_unsigned(f, word);
      if (v < 8 || v > 14)
        refuse_tone_map(word, static_cast<long long>(v), "is not 8 to 14");
      t.coded_data_bit_depth = static_cast<uint8_t>(v);
      break;
    }
    case 4: {
      unsigned long long v = read_unsigned(f, word);
      if (v < 1 || v > 16)
        refuse_tone_map(word, static_cast<long long>(v), "is not 1 to 16");
      t.sei_bit_depth = static_cast<uint8_t>(v);
      break;
    }
    case 5:
      // Stored without a range check; check_tone_mapping refuses values above 3 once the file has
      // been read.
      t.model_id = read_u32(f, word);
      break;
    case 6:
      t.min_value = read_int(f, word);
      if (t.min_value < 0)
        refuse_tone_map(word, t.min_value, "does not fit its unsigned 32-bit field");
      break;
    case 7:
      t.max_value = read_int(f, word);
      if (t.max_value < 0)
        refuse_tone_map(word, t.max_value, "does not fit its unsigned 32-bit field");
      break;
    case 8:
      t.sigmoid_midpoint = read_int(f, word);
      if (t.sigmoid_midpoint < 0)
        refuse_tone_map(word, t.sigmoid_midpoint, "does not fit its unsigned 32-bit field");
      break;
    case 9:
      t.sigmoid_width = read_int(f, word);
      if (t.sigmoid_width < 0)
        refuse_tone_map(word, t.sigmoid_width, "does not fit its unsigned 32-bit field");
      break;
    case 10: {
      int v = read_int(f, word);
      // Checked before it is stored, because the pivot loops here, in check_tone_mapping and in
      // the writer all run up to num_pivots.
      if (v < 0 || v > kToneMapMaxPivots)
        refuse_tone_map(word, v, "is not 0 to 4096");
      t.num_pivots = v;
      break;
    }
    case 11:
      // The number of values read is 2^sei_bit_depth, so sei_bit_depth must come earlier in the
      // file; depth 10 reads 1024 values. The depth is checked here because 16 is accepted for it
      // above, and the loop would then run past the table.
      if (t.sei_bit_depth > kToneMapMaxBitDepth)
        refuse_tone_map("sei_bit_depth", t.sei_bit_depth,
                        "exceeds 12, the largest depth of start_of_coded_interval");
      for (int i = 0; i < (1 << t.sei_bit_depth); ++i)
        t.start_of_coded_interval[i] = read_int(f, word);
      break;
    case 12:
      // num_pivots must come earlier in the file. While it is still 0, this loop reads nothing and
      // the values are taken as unknown words.
      for (int i = 0; i < t.num_pivots; ++i)
        t.coded_pivot_value[i] = read_int(f, word);
      break;
    case 13:
      for (int i = 0; i < t.num_pivots; ++i)
        t.sei_pivot_value[i] = read_int(f, word);
      break;
    default:
      break;
    }
  }
  fclose(f);
  // Repeats the depth limit for a file that sets sei_bit_depth after the table or has no table at
  // all. It has to come before check_tone_mapping, which indexes the table up to 2^sei_bit_depth.
  if (!t.tone_map_cancel_flag && t.model_id == 2 && t.sei_bit_depth > kToneMapMaxBitDepth)
    refuse_tone_map("sei_bit_depth", t.sei_bit_depth,
                    "exceeds 12, the largest depth of start_of_coded_interval");
  check_tone_mapping();
}

// Writes the fields of seiToneMapping in bitstream order and returns the payload size in bytes.
// When the cancel flag is set, only the id and the flag are written.
int tone_mapping_payload_write(BitstreamRecord *bs) {
  const ToneMappingSei &t = seiToneMapping;
  // Uses the 32-bit unsigned writer because the id may go up to 4294967294, beyond what the int
  // version can take.
  put_ue_header_u32("SEI: tone_map_id", t.tone_map_id, bs);
  put_u1_header("SEI: tone_map_cancel_flag", t.tone_map_cancel_flag ? 1 : 0, bs);
  if (!t.tone_map_cancel_flag) {
    put_ue_header_u32("SEI: tone_map_repetition_period", t.tone_map_repetition_period, bs);
    put_un_header(8, "SEI: coded_data_bit_depth", t.coded_data_bit_depth, bs);
    put_un_header(8, "SEI: sei_bit_depth", t.sei_bit_depth, bs);
    put_ue_header_u32("SEI: model_id", t.model_id, bs);
    switch (t.model_id) {
    case 0:
      put_un_header(32, "SEI: min_value", t.min_value, bs);
      put_un_header(32, "SEI: max_value", t.max_value, bs);
      break;
    case 1:
      put_un_header(32, "SEI: sigmoid_midpoint", t.sigmoid_midpoint, bs);
      put_un_header(32, "SEI: sigmoid_width", t.sigmoid_width, bs);
      break;
    case 2: {
      // Entries take whole bytes: a coded depth of 8 gives 8-bit entries, a depth of 10 gives
      // 16-bit ones. check_tone_mapping tests the values against the same widths.
      int v = byte_rounded(t.coded_data_bit_depth);
      for (int i = 0; i < (1 << t.sei_bit_depth); ++i)
        put_un_header(v, "SEI: start_of_coded_interval", t.start_of_coded_interval[i], bs);
      break;
    }
    case 3: {
      int v = byte_rounded(t.coded_data_bit_depth);
      int w = byte_rounded(t.sei_bit_depth);
      put_un_header(16, "SEI: num_pivots", t.num_pivots, bs);
      for (int i = 0; i < t.num_pivots; ++i) {
        put_un_header(v, "SEI: coded_pivot_value", t.coded_pivot_value[i], bs);
        put_un_header(w, "SEI: sei_pivot_value", t.sei_pivot_value[i], bs);
      }
      break;
    }
    default:
      break;
    }
  }
  // byte_pos counts finished bytes only, so the last byte must be filled before the size is
  // returned. A cancelling message with id 0 is the bits 1 and 1, then a 1 and five zeros: one
  // byte, 0xE0.
  if (bs->bits_to_go != 8) {
    put_u1_header("SEI: bit_equal_to_one", 1, bs);
    while (bs->bits_to_go != 8)
      put_u1_header("SEI: bit_equal_to_zero", 0, bs);
  }
  return bs->byte_pos;
}

// Needs the buffer from InitSEIMessages. With ready at 0, emit_sei_nalu sends nothing until
// close_sei_message has run.
void reset_sei_message(SeiMessageBuffer *message) {
  memset(message->data, 0, MAXSEIMESSAGESIZE);
  message->message_size = 0;
  message->ready = 0;
}

// Appends one payload after those already in the message. The type takes a single byte, and the
// size is a run of 0xFF bytes followed by the remainder. An 8-byte payload asks for 11 bytes of
// room: type, size, data and the closing byte.
void append_sei_payload(SeiMessageBuffer *message, const uint8_t *payload, int size, int payload_type) {
  assert(payload_type >= 0 && payload_type < SEI_MAX_ELEMENTS &&
         "payload_type >= 0 && payload_type < SEI_MAX_ELEMENTS");
  // type byte, size bytes, payload, and room for the closing byte
  if (size < 0 || 1 + size / 255 + 1 + size + 1 > MAXSEIMESSAGESIZE - message->message_size) {
    snprintf(message_buf, kMessageBufSize, "SEI payload of %d bytes does not fit the SEI message", size);
    exit_with_error(message_buf, 500);
  }
  uint8_t *p = message->data + message->message_size;
  *p++ = static_cast<uint8_t>(payload_type);
  // Size 600 becomes FF FF 5A, that is 255 + 255 + 90. An exact multiple still needs its last
  // byte, so 255 becomes FF 00.
  for (int n = size; n >= 255; n -= 255)
    *p++ = 0xFF;
  *p++ = static_cast<uint8_t>(size % 255);
  // memcpy may not be given a null pointer even for zero bytes, so an empty payload skips it.
  if (size > 0)
    memcpy(p, payload, static_cast<size_t>(size));
  p += size;
  message->message_size = static_cast<int>(p - message->data);
}

// Adds the stop bit and seven zero bits as one byte. There is no bounds check here, as
// append_sei_payload keeps a byte free for it.
void close_sei_message(SeiMessageBuffer *message) {
  message->data[message->message_size++] = 0x80;
  message->ready = 1;
}

void setup_subseq_layer_table() {
  subseq_layer_enabled = true;
  subseq_layer_rates[0] = SubseqLayerRate{0, 0};
  subseq_layer_rates[1] = SubseqLayerRate{0, 0};
}

void InitToneMapping() {
  // Set before parsing, because parse_tone_mapping_file clears it again when the file cannot be
  // opened.
  tone_mapping_enabled = input->ToneMappingSEIPresentFlag != 0;
  // Fields the file does not mention therefore stay 0, also when this runs a second time.
  memset(&seiToneMapping, 0, sizeof seiToneMapping);
  if (tone_mapping_buffer == nullptr) {
    tone_mapping_buffer = static_cast<uint8_t *>(calloc(MAXSEIMESSAGESIZE, 1));
    if (tone_mapping_buffer == nullptr)
      report_alloc_failure("InitToneMapping: seiToneMapping.data->streamBuffer");
  }
  if (tone_mapping_enabled)
    parse_tone_mapping_file(input->ToneMappingFile);
}

// May be called again: buffers already allocated are kept, while sizes and flags start afresh.
void InitSEIMessages() {
  if (sei_message.data == nullptr) {
    sei_message.data = static_cast<uint8_t *>(calloc(MAXSEIMESSAGESIZE, 1));
    if (sei_message.data == nullptr)
      report_alloc_failure("InitSEIMessages: sei_message[i].data");
  }
  sei_message.message_size = 0;
  sei_message.ready = 0;
  subseq_layer_enabled = false;
  if (input->NumberFramesInEnhancementLayerSubSequence > 0)
    setup_subseq_layer_table();
  InitToneMapping();
}

// Clearing the pointers makes a second release harmless and lets a later InitSEIMessages allocate
// new buffers.
void release_sei_messages() {
  free(sei_message.data);
  sei_message.data = nullptr;
  free(tone_mapping_buffer);
  tone_mapping_buffer = nullptr;
}

// Assembles the pending payloads into sei_message in the order reset, append, close. Each source
// clears its enable flag once added, so it appears in one build only. When nothing is pending,
// ready stays 0 and emit_sei_nalu sends nothing.
void build_aggregated_sei() {
  reset_sei_message(&sei_message);
  bool appended = false;
  if (subseq_layer_enabled && img->anchor_count == 0) {
    uint8_t payload[8];
    for (int layer = 0; layer < 2; ++layer) {
      // Each rate is stored as two bytes, low byte first: 0x1234 becomes 34 12. Layer 0 fills
      // bytes 0 to 3, layer 1 bytes 4 to 7.
      payload[layer * 4 + 0] = static_cast<uint8_t>(subseq_layer_rates[layer].avg_bit_rate & 0xFF);
      payload[layer * 4 + 1] = static_cast<uint8_t>(subseq_layer_rates[layer].avg_bit_rate >> 8);
      payload[layer * 4 + 2] = static_cast<uint8_t>(subseq_layer_rates[layer].avg_frame_rate & 0xFF);
      payload[layer * 4 + 3] = static_cast<uint8_t>(subseq_layer_rates[layer].avg_frame_rate >> 8);
    }
    append_sei_payload(&sei_message, payload, 8, SEI_SUB_SEQ_LAYER_CHARACTERISTICS);
    subseq_layer_enabled = false;
    appended = true;
  }
  if (tone_mapping_enabled) {
    BitstreamRecord bs;
    init_bitstream(&bs, tone_mapping_buffer, MAXSEIMESSAGESIZE);
    int size = tone_mapping_payload_write(&bs);
    append_sei_payload(&sei_message, tone_mapping_buffer, size, SEI_TONE_MAPPING);
    // append_sei_payload has copied the bytes by now, so the work buffer can be wiped.
    memset(tone_mapping_buffer, 0, MAXSEIMESSAGESIZE);
    tone_mapping_enabled = false;
    appended = true;
  }
  if (appended)
    close_sei_message(&sei_message);
}

// Returns bits plus what the output function reports, or bits unchanged if no message is ready or
// the slice is a B slice. In the B case the message stays ready for a later call.
int emit_sei_nalu(int bits) {
  if (!sei_message.ready || img->slice_type == B_SLICE)
    return bits;
  NalUnitRecord *unit = AllocNALU(MAXRBSPSIZE);
  fill_nalu_from_rbsp(sei_message.data, unit, sei_message.message_size, NALU_TYPE_SEI,
                      NALU_PRIORITY_DISPOSABLE, 0, 1);
  bits += nalu_output_fn(unit);
  release_nalu(unit);
  return bits;
}

// Writes a user data message with type, size, a 16-byte identifier, the text and a zero byte, and
// returns its length in bytes. The buffer must hold MAXRBSPSIZE bytes.
int put_user_data_sei_rbsp(uint8_t *buffer) {
  assert(buffer != nullptr && "rbsp != NULL");
  BitstreamRecord bs;
  init_bitstream(&bs, buffer, MAXRBSPSIZE);
  const char *text = input->SEIMessageText[0] != '\0' ? input->SEIMessageText : "Empty Message";
  int len = static_cast<int>(strnlen(text, kConfigStringSize));
  put_un_header(8, "SEI: last_payload_type_byte", SEI_USER_DATA_UNREGISTERED, &bs);
  // The 17 extra bytes are the 16 of the identifier and the zero after the text. "Empty Message"
  // has 13 characters, so its size is 30.
  int size = len + 17;
  for (int n = size; n >= 255; n -= 255)
    put_un_header(8, "SEI: ff_byte", 0xFF, &bs);
  put_un_header(8, "SEI: last_payload_size_byte", size % 255, &bs);

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // tm_gmtoff counts seconds east of UTC, so the sign is turned: one hour east, 3600, gives -60.
  int minutes_west = static_cast<int>(-local.tm_gmtoff / 60);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Only the low 32 bits of the millisecond count are kept, so it wraps after about 49.7 days. As
  // the time enters the identifier, output differs between runs with the same input.
  uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 +
                                      static_cast<uint64_t>(tv.tv_usec) / 1000);
  put_un_header(32, "SEI: uuid_iso_iec_11578", minutes_west, &bs);
  put_un_header(32, "SEI: uuid_iso_iec_11578", static_cast<int>(ms), &bs);
  put_un_header(32, "SEI: uuid_iso_iec_11578", ('R' << 24) | ('a' << 16) | ('n' << 8) | 'd', &bs);
  put_un_header(32, "SEI: uuid_iso_iec_11578", ('o' << 24) | ('m' << 16) | ('M' << 8) | 'S', &bs);
  for (int i = 0; i < len; ++i)
    put_un_header(8, "SEI: user_data_payload_byte", static_cast<unsigned char>(text[i]), &bs);
  put_un_header(8, "SEI: user_data_payload_byte", 0, &bs);
  put_rbsp_trailing_bits(&bs);
  return bs.byte_pos;
}

// The caller takes over the returned unit and has to release it, as emit_sei_nalu does with its
// own. The static buffer is shared by all calls, so two threads must not run this at once.
NalUnitRecord *wrap_sei_nalu() {
  static uint8_t rbsp[MAXRBSPSIZE];
  int size = put_user_data_sei_rbsp(rbsp);
  NalUnitRecord *unit = AllocNALU(MAXRBSPSIZE);
  fill_nalu_from_rbsp(rbsp, unit, size, NALU_TYPE_SEI, NALU_PRIORITY_DISPOSABLE, 0, 1);
  return unit;
}

} // namespace quelvo
