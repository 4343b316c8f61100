// Self-contained adaptive arithmetic codec: 32-bit interval, byte-wise output, fixed and counted
// (adaptive) bit and symbol models, and saving/loading of a finished code.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quelvo {

struct AcCodec {
  uint8_t *buffer;        // code bytes in use: the caller's buffer or the owned one
  uint8_t *owned_buffer;  // buffer allocated by the codec, or nullptr
  uint8_t *code_position; // encoding: next byte to write; decoding: last byte read
  uint32_t low;           // interval base (encoder)
  uint32_t code;          // code value relative to the interval base (decoder)
  uint32_t range;         // interval length, at least 2^24 between operations
  uint32_t capacity;      // stated buffer size in bytes, 0 for none
  int mode;               // 0 idle, 1 encoding, 2 decoding
};

struct AcFixedBitModel {
  uint32_t zero_probability; // probability of a 0 bit, 13-bit fixed point
};

struct AcCountedBitModel {
  uint32_t refresh_period;
  uint32_t bits_to_refresh;
  uint32_t zero_probability;
  uint32_t zero_count;
  uint32_t bit_total;
};

struct AcFixedSymbolModel {
  uint32_t *cumulative; // n 15-bit cumulative values, followed by the lookup table if any
  uint32_t *lookup;
  uint32_t symbols;
  uint32_t last;
  uint32_t lookup_size;
  uint32_t lookup_shift;
};

struct AcCountedSymbolModel {
  uint32_t *cumulative; // n cumulative values, then n counts, then the lookup table if any
  uint32_t *counts;
  uint32_t *lookup;
  uint32_t count_total;
  uint32_t refresh_period;
  uint32_t symbols_to_refresh;
  uint32_t symbols;
  uint32_t last;
  uint32_t lookup_size;
  uint32_t lookup_shift;
};

[[noreturn]] void ac_fatal_error(const char *message);

void ac_codec_init_empty(AcCodec *c);
void ac_codec_init_with_buffer(AcCodec *c, uint32_t capacity, uint8_t *user_buffer);
void ac_codec_release(AcCodec *c);
void ac_codec_attach_buffer(AcCodec *c, uint32_t capacity, uint8_t *user_buffer);
void ac_codec_begin_encode(AcCodec *c);
uint32_t ac_codec_end_encode(AcCodec *c);
uint32_t ac_codec_save_code(AcCodec *c, FILE *out);
void ac_codec_begin_decode(AcCodec *c);
void ac_codec_end_decode(AcCodec *c);
void ac_codec_load_code(AcCodec *c, FILE *in);

void ac_codec_put_fair_bit(AcCodec *c, unsigned bit);
unsigned ac_codec_get_fair_bit(AcCodec *c);
void ac_codec_put_raw_bits(AcCodec *c, uint32_t value, unsigned n);
uint32_t ac_codec_get_raw_bits(AcCodec *c, unsigned n);
void ac_codec_put_fixed_bit(AcCodec *c, unsigned bit, const AcFixedBitModel *m);
unsigned ac_codec_get_fixed_bit(AcCodec *c, const AcFixedBitModel *m);
void ac_codec_put_counted_bit(AcCodec *c, unsigned bit, AcCountedBitModel *m);
unsigned ac_codec_get_counted_bit(AcCodec *c, AcCountedBitModel *m);
void ac_codec_put_fixed_symbol(AcCodec *c, uint32_t symbol, const AcFixedSymbolModel *m);
uint32_t ac_codec_get_fixed_symbol(AcCodec *c, const AcFixedSymbolModel *m);
void ac_codec_put_counted_symbol(AcCodec *c, uint32_t symbol, AcCountedSymbolModel *m);
uint32_t ac_codec_get_counted_symbol(AcCodec *c, AcCountedSymbolModel *m);

void ac_fixed_bit_model_init(AcFixedBitModel *m);
void ac_fixed_bit_model_set(AcFixedBitModel *m, double zero_probability);
void ac_counted_bit_model_init(AcCountedBitModel *m);
void ac_counted_bit_model_reset(AcCountedBitModel *m);
void ac_counted_bit_model_refresh(AcCountedBitModel *m);
void ac_fixed_symbol_model_init(AcFixedSymbolModel *m);
void ac_fixed_symbol_model_release(AcFixedSymbolModel *m);
void ac_fixed_symbol_model_set(AcFixedSymbolModel *m, uint32_t symbols, const double *probability);
void ac_counted_symbol_model_init(AcCountedSymbolModel *m);
void ac_counted_symbol_model_init_with_symbols(AcCountedSymbolModel *m, uint32_t symbols);
void ac_counted_symbol_model_release(AcCountedSymbolModel *m);
void ac_counted_symbol_model_set_symbols(AcCountedSymbolModel *m, uint32_t symbols);
void ac_counted_symbol_model_reset(AcCountedSymbolModel *m);
void ac_counted_symbol_model_refresh(AcCountedSymbolModel *m, bool from_encoder);

} // namespace quelvo
