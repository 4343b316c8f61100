/*
 * Turns symbols into one arithmetic-coded byte string and back, using fixed or adaptive models,
 * and can store that string in a file behind a length prefix. Encoding narrows the interval from
 * low to low + range in proportion to a model's probabilities; decoding compares code, the
 * received value relative to low, with the same split points. Both then shift bytes until range is
 * back at kMinLength or more. A codec needs a buffer first, then begin, coding steps and end, with
 * mode guarding those transitions. Both sides must make matching calls with models in equal
 * states.
 */
#include "edge/ac_codec.h"

#include <cstdlib>

namespace quelvo {

namespace {

// A step thus starts with range at 1 << 24 or more, so dividing it by the 13-bit or 15-bit
// probability scale leaves a non-zero unit.
constexpr uint32_t kMinLength = 1u << 24; // renormalise below this interval length
constexpr uint32_t kMaxCapacity = 1u << 24;
constexpr uint32_t kMaxSymbols = 2048;

// Index of p inside the codec's buffer.
inline uint32_t offset_of(const AcCodec *c, const uint8_t *p) { return static_cast<uint32_t>(p - c->buffer); }

inline void write_byte(AcCodec *c, uint8_t value) {
  if (offset_of(c, c->code_position) >= c->capacity)
    ac_fatal_error("code buffer overflow");
  *c->code_position++ = value;
}

// A wrapped addition to low: the bytes already written absorb the carry.
inline void propagate_carry(AcCodec *c) {
  // Adding one to the number already written: trailing 0xFF bytes turn to 0 and the first other
  // byte takes the carry, so 12 FF FF becomes 13 00 00.
  uint8_t *p = c->code_position;
  while (p != c->buffer) {
    --p;
    if (*p == 0xFF) {
      *p = 0;
    } else {
      ++*p;
      return;
    }
  }
}

// The body runs before the test, so callers must check that range is below kMinLength. A range of
// 1 << 15 takes two rounds, hence two bytes.
inline void renorm_encoder(AcCodec *c) {
  do {
    write_byte(c, static_cast<uint8_t>(c->low >> 24));
    c->low <<= 8;
  } while ((c->range <<= 8) < kMinLength);
}

inline void add_low(AcCodec *c, uint32_t x) {
  uint32_t old = c->low;
  c->low += x;
  // Unsigned addition wraps, so a sum below the old value means a carry out of bit 31.
  if (c->low < old)
    propagate_carry(c);
}

// The decoder reads zero bytes beyond the buffer's stated size.
inline uint8_t read_byte(const AcCodec *c, const uint8_t *p) {
  return offset_of(c, p) < c->capacity ? *p : 0;
}

// Mirrors renorm_encoder byte for byte. code_position stays on the last byte consumed, so it
// advances before the read.
inline void renorm_decoder(AcCodec *c) {
  do {
    ++c->code_position;
    c->code = (c->code << 8) | read_byte(c, c->code_position);
  } while ((c->range <<= 8) < kMinLength);
}

inline void finish_encode_step(AcCodec *c) {
  if (c->range < kMinLength)
    renorm_encoder(c);
}

inline void finish_decode_step(AcCodec *c) {
  if (c->range < kMinLength)
    renorm_decoder(c);
}

// Sizes the decoder's lookup table and returns its length in words; up to 16 symbols plain
// bisection is used and there is no table. For 100 symbols b ends at 5, giving size 32, shift 10
// and 34 words.
uint32_t lookup_bits_for(uint32_t symbols, uint32_t *size, uint32_t *shift) {
  if (symbols <= 16) {
    *size = 0;
    *shift = 0;
    return 0;
  }
  uint32_t b = 3;
  while ((1u << (b + 2)) < symbols)
    ++b;
  *size = 1u << b;
  *shift = 15 - b;
  // The two extra words cover lookup[0] and the entry after index size. The scaled code value can
  // slightly exceed 32767 because range >> 15 drops a remainder, so the index can equal size and
  // the decoder reads index + 1 as well.
  return *size + 2;
}

// Entry i + 1 of the table holds the largest symbol s with (cumulative[s] >> shift) <= i.
void build_lookup(const uint32_t *cumulative, uint32_t symbols, uint32_t *lookup, uint32_t size,
                  uint32_t shift) {
  lookup[0] = 0;
  uint32_t next = 0;
  // cumulative[0] is 0, so the inner loop doesn't run for j = 0 and j - 1 can't wrap.
  for (uint32_t j = 0; j < symbols; ++j) {
    uint32_t t = cumulative[j] >> shift;
    while (next < t && next <= size)
      lookup[1 + next++] = j - 1;
  }
  while (next <= size)
    lookup[1 + next++] = symbols - 1;
}

// Replaces a symbol model's storage: words_per_symbol arrays of n words, then the lookup table.
uint32_t *realloc_symbol_storage(uint32_t *old, uint32_t symbols, size_t words_per_symbol,
                                 uint32_t *lookup_size, uint32_t *lookup_shift) {
  // One block holds all arrays of a model with cumulative at its start, so freeing that pointer
  // frees everything, and the caller must reset its other pointers into the block. Old contents
  // are not carried over.
  std::free(old);
  uint32_t table = lookup_bits_for(symbols, lookup_size, lookup_shift);
  void *p = std::calloc(words_per_symbol * symbols + table, sizeof(uint32_t));
  if (!p)
    ac_fatal_error("cannot assign model memory");
  return static_cast<uint32_t *>(p);
}

// Symbol decoding shared by the fixed and the counted models.
uint32_t decode_symbol(AcCodec *c, const uint32_t *cumulative, const uint32_t *lookup, uint32_t symbols,
                       uint32_t last, uint32_t lookup_shift) {
  // The undivided range is kept because the last symbol's interval reaches up to it, including the
  // remainder lost by the shift.
  uint32_t r = c->range;
  c->range >>= 15;
  uint32_t s, x, y;
  if (lookup) {
    // The table narrows the search to symbols from lookup[i] up to and including lookup[i + 1];
    // bisection then finds the largest s with cumulative[s] <= d.
    uint32_t d = c->code / c->range;
    uint32_t i = d >> lookup_shift;
    s = lookup[i];
    uint32_t u = lookup[i + 1] + 1;
    while (u > s + 1) {
      uint32_t m = (s + u) >> 1;
      if (d < cumulative[m])
        u = m;
      else
        s = m;
    }
    x = cumulative[s] * c->range;
    y = s == last ? r : cumulative[s + 1] * c->range;
  } else {
    // Without a table, bisection compares code with scaled bounds directly, avoiding the division.
    // x and y follow the bounds of s and u, and m stays below symbols, so no entry past the end is
    // read.
    s = 0;
    x = 0;
    uint32_t u = symbols;
    y = r;
    uint32_t m = u >> 1;
    do {
      uint32_t z = cumulative[m] * c->range;
      if (c->code < z) {
        u = m;
        y = z;
      } else {
        s = m;
        x = z;
      }
      m = (s + u) >> 1;
    } while (m != s);
  }
  c->code -= x;
  c->range = y - x;
  finish_decode_step(c);
  return s;
}

void encode_symbol(AcCodec *c, uint32_t symbol, const uint32_t *cumulative, uint32_t last) {
  uint32_t x;
  // The last symbol has no cumulative[symbol + 1] entry; it takes all that is left of range, as
  // decode_symbol assumes with its saved r.
  if (symbol == last) {
    x = (c->range >> 15) * cumulative[last];
    add_low(c, x);
    c->range -= x;
  } else {
    c->range >>= 15;
    x = c->range * cumulative[symbol];
    add_low(c, x);
    c->range = c->range * cumulative[symbol + 1] - x;
  }
  finish_encode_step(c);
}

void check_symbol_count(uint32_t symbols) {
  if (symbols < 2 || symbols > kMaxSymbols)
    ac_fatal_error("invalid number of data symbols");
}

} // namespace

// Does not return, so the checks that call it need no error path of their own.
void ac_fatal_error(const char *message) {
  std::fprintf(stderr, "\n\n -> Arithmetic coding error: %s\n Execution terminated!\n", message);
  std::exit(1);
}

// Must run before the other calls on a codec, since they read mode and free owned_buffer.
void ac_codec_init_empty(AcCodec *c) {
  c->mode = 0;
  c->capacity = 0;
  c->buffer = nullptr;
  c->owned_buffer = nullptr;
  c->code_position = nullptr;
  c->low = c->code = 0;
  c->range = 0;
}

void ac_codec_init_with_buffer(AcCodec *c, uint32_t capacity, uint8_t *user_buffer) {
  ac_codec_init_empty(c);
  ac_codec_attach_buffer(c, capacity, user_buffer);
}

void ac_codec_release(AcCodec *c) {
  std::free(c->owned_buffer);
  // A caller's buffer stays attached; only the codec's own memory is freed and forgotten.
  if (c->buffer == c->owned_buffer) {
    c->buffer = nullptr;
    c->capacity = 0;
  }
  c->owned_buffer = nullptr;
}

// A caller's buffer is borrowed and not freed here, and attaching one drops the owned buffer. With
// a null user_buffer the codec allocates; growing discards the old contents.
void ac_codec_attach_buffer(AcCodec *c, uint32_t capacity, uint8_t *user_buffer) {
  if (capacity < 16 || capacity > kMaxCapacity)
    ac_fatal_error("invalid codec buffer size");
  if (c->mode != 0)
    ac_fatal_error("cannot set buffer while encoding or decoding");
  if (user_buffer) {
    c->capacity = capacity;
    c->buffer = user_buffer;
    std::free(c->owned_buffer);
    c->owned_buffer = nullptr;
    return;
  }
  // Without a buffer of its own the codec always takes one; an owned buffer only grows.
  if (c->owned_buffer && capacity <= c->capacity)
    return;
  std::free(c->owned_buffer);
  c->owned_buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity) + 16));
  if (!c->owned_buffer)
    ac_fatal_error("cannot assign memory for compressed data buffer");
  c->buffer = c->owned_buffer;
  c->capacity = capacity;
}

void ac_codec_begin_encode(AcCodec *c) {
  if (c->mode != 0)
    ac_fatal_error("cannot start encoder");
  if (c->capacity == 0)
    ac_fatal_error("no code buffer set");
  c->mode = 1;
  c->low = 0;
  c->range = 0xFFFFFFFFu;
  c->code_position = c->buffer;
}

uint32_t ac_codec_end_encode(AcCodec *c) {
  if (c->mode != 1)
    ac_fatal_error("invalid to stop encoder");
  c->mode = 0;
  uint32_t old = c->low;
  // Picks a value inside the final interval that stays inside whatever bytes follow it. With range
  // above 1 << 25 one byte is enough; otherwise the smaller range of 1 << 15 makes renorm_encoder
  // write two.
  if (c->range > (1u << 25)) {
    c->low += 1u << 24;
    c->range = 1u << 23;
  } else {
    c->low += 1u << 23;
    c->range = 1u << 15;
  }
  if (c->low < old)
    propagate_carry(c);
  renorm_encoder(c);
  uint32_t bytes = offset_of(c, c->code_position);
  if (bytes > c->capacity)
    ac_fatal_error("code buffer overflow");
  return bytes;
}

uint32_t ac_codec_save_code(AcCodec *c, FILE *out) {
  uint32_t count = ac_codec_end_encode(c);
  uint32_t n = count, written = 0;
  // The length goes first in 7-bit groups, lowest first, with the top bit set when more follow:
  // 300 is written as AC 02. The return value includes these prefix bytes.
  do {
    uint8_t b = static_cast<uint8_t>(n & 0x7F);
    n >>= 7;
    if (n)
      b |= 0x80;
    if (std::putc(b, out) == EOF)
      ac_fatal_error("cannot write compressed data to file");
    ++written;
  } while (n);
  if (count && std::fwrite(c->buffer, 1, count, out) != count)
    ac_fatal_error("cannot write compressed data to file");
  return count + written;
}

void ac_codec_begin_decode(AcCodec *c) {
  if (c->mode != 0)
    ac_fatal_error("cannot start decoder");
  if (c->capacity == 0)
    ac_fatal_error("no code buffer set");
  c->mode = 2;
  c->range = 0xFFFFFFFFu;
  c->code = 0;
  for (int i = 0; i < 4; ++i)
    c->code = (c->code << 8) | read_byte(c, c->buffer + i);
  // The first four bytes are now in code, so the position rests on the fourth and renorm_decoder
  // goes on with the fifth.
  c->code_position = c->buffer + 3;
}

void ac_codec_end_decode(AcCodec *c) {
  if (c->mode != 2)
    ac_fatal_error("invalid to stop decoder");
  c->mode = 0;
}

// Reads what ac_codec_save_code wrote and leaves the codec decoding. A buffer must already be
// attached that holds the whole string; the length is checked against capacity before any data is
// read.
void ac_codec_load_code(AcCodec *c, FILE *in) {
  // A 32-bit count needs at most five base-128 groups.
  uint64_t count = 0;
  int shift = 0;
  for (int i = 0;; ++i) {
    if (i == 5)
      ac_fatal_error("code buffer overflow");
    int b = std::getc(in);
    if (b == EOF)
      ac_fatal_error("cannot read code from file");
    count |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (!(b & 0x80))
      break;
  }
  if (count > c->capacity)
    ac_fatal_error("code buffer overflow");
  if (count && std::fread(c->buffer, 1, count, in) != count)
    ac_fatal_error("cannot read code from file");
  ac_codec_begin_decode(c);
}

void ac_codec_put_fair_bit(AcCodec *c, unsigned bit) {
  c->range >>= 1;
  if (bit)
    add_low(c, c->range);
  finish_encode_step(c);
}

unsigned ac_codec_get_fair_bit(AcCodec *c) {
  c->range >>= 1;
  unsigned bit = c->code >= c->range;
  if (bit)
    c->code -= c->range;
  finish_decode_step(c);
  return bit;
}

// Splits range into 1 << n equal parts without a model. value must be below 1 << n, and n at most
// 24 so that the divided range can't become zero.
void ac_codec_put_raw_bits(AcCodec *c, uint32_t value, unsigned n) {
  c->range >>= n;
  add_low(c, value * c->range);
  finish_encode_step(c);
}

uint32_t ac_codec_get_raw_bits(AcCodec *c, unsigned n) {
  c->range >>= n;
  uint32_t value = c->code / c->range;
  c->code -= value * c->range;
  finish_decode_step(c);
  return value;
}

namespace {

inline void encode_bit(AcCodec *c, unsigned bit, uint32_t zero_probability) {
  // zero_probability counts in units of 1/8192. Bit 0 takes the lower part of the interval and bit
  // 1 the rest, including the remainder of the division.
  uint32_t x = (c->range >> 13) * zero_probability;
  if (bit == 0) {
    c->range = x;
  } else {
    add_low(c, x);
    c->range -= x;
  }
  finish_encode_step(c);
}

inline unsigned decode_bit(AcCodec *c, uint32_t zero_probability) {
  uint32_t x = (c->range >> 13) * zero_probability;
  unsigned bit;
  if (c->code < x) {
    bit = 0;
    c->range = x;
  } else {
    bit = 1;
    c->code -= x;
    c->range -= x;
  }
  finish_decode_step(c);
  return bit;
}

// Runs after the bit is coded, because the decoder knows the bit only then; both sides thus
// refresh at the same point.
inline void count_bit(AcCountedBitModel *m, unsigned bit) {
  if (bit == 0)
    ++m->zero_count;
  if (--m->bits_to_refresh == 0)
    ac_counted_bit_model_refresh(m);
}

} // namespace

void ac_codec_put_fixed_bit(AcCodec *c, unsigned bit, const AcFixedBitModel *m) {
  encode_bit(c, bit, m->zero_probability);
}

unsigned ac_codec_get_fixed_bit(AcCodec *c, const AcFixedBitModel *m) {
  return decode_bit(c, m->zero_probability);
}

void ac_codec_put_counted_bit(AcCodec *c, unsigned bit, AcCountedBitModel *m) {
  encode_bit(c, bit, m->zero_probability);
  count_bit(m, bit);
}

unsigned ac_codec_get_counted_bit(AcCodec *c, AcCountedBitModel *m) {
  unsigned bit = decode_bit(c, m->zero_probability);
  count_bit(m, bit);
  return bit;
}

void ac_codec_put_fixed_symbol(AcCodec *c, uint32_t symbol, const AcFixedSymbolModel *m) {
  encode_symbol(c, symbol, m->cumulative, m->last);
}

uint32_t ac_codec_get_fixed_symbol(AcCodec *c, const AcFixedSymbolModel *m) {
  return decode_symbol(c, m->cumulative, m->lookup, m->symbols, m->last, m->lookup_shift);
}

void ac_codec_put_counted_symbol(AcCodec *c, uint32_t symbol, AcCountedSymbolModel *m) {
  encode_symbol(c, symbol, m->cumulative, m->last);
  // Counting follows coding so that the decoder, which learns the symbol last, can keep identical
  // counts.
  ++m->counts[symbol];
  if (--m->symbols_to_refresh == 0)
    ac_counted_symbol_model_refresh(m, true);
}

uint32_t ac_codec_get_counted_symbol(AcCodec *c, AcCountedSymbolModel *m) {
  uint32_t s = decode_symbol(c, m->cumulative, m->lookup, m->symbols, m->last, m->lookup_shift);
  ++m->counts[s];
  if (--m->symbols_to_refresh == 0)
    ac_counted_symbol_model_refresh(m, false);
  return s;
}

void ac_fixed_bit_model_init(AcFixedBitModel *m) { m->zero_probability = 4096; }

void ac_fixed_bit_model_set(AcFixedBitModel *m, double p) {
  if (p < 0.0001 || p > 0.9999)
    ac_fatal_error("invalid bit probability");
  // Scaled to 13 bits with the fraction dropped: 0.25 becomes 2048.
  m->zero_probability = static_cast<uint32_t>(p * 8192);
}

void ac_counted_bit_model_init(AcCountedBitModel *m) { ac_counted_bit_model_reset(m); }

void ac_counted_bit_model_reset(AcCountedBitModel *m) {
  m->refresh_period = 4;
  m->bits_to_refresh = 4;
  m->zero_probability = 4096;
  // Starts as if one 0 and one 1 had been seen, so neither count is zero.
  m->zero_count = 1;
  m->bit_total = 2;
}

void ac_counted_bit_model_refresh(AcCountedBitModel *m) {
  m->bit_total += m->refresh_period;
  // Halving lets old bits fade. A total of at most 8192 also keeps zero_probability at 1 or more
  // while zero_count is at least 1.
  if (m->bit_total > 8192) {
    m->bit_total = (m->bit_total + 1) >> 1;
    m->zero_count = (m->zero_count + 1) >> 1;
    // Rounding up can make the counts equal, as 8193 of 8194 both give 4097, which would leave bit
    // 1 almost no interval.
    if (m->zero_count == m->bit_total)
      ++m->bit_total;
  }
  // After a reset and four bits with three zeros, 4 of 6 gives 5461, about two thirds of 8192.
  m->zero_probability = ((0x80000000u / m->bit_total) * m->zero_count) >> 18;
  // The period grows by a quarter, 4, 5, 6, 7, 8, 10 and so on up to 64: quick learning first,
  // fewer updates later.
  m->refresh_period = (m->refresh_period * 5) >> 2;
  if (m->refresh_period > 64)
    m->refresh_period = 64;
  m->bits_to_refresh = m->refresh_period;
}

void ac_fixed_symbol_model_init(AcFixedSymbolModel *m) {
  m->cumulative = nullptr;
  m->lookup = nullptr;
  m->symbols = 0;
  m->last = 0;
  m->lookup_size = 0;
  m->lookup_shift = 0;
}

void ac_fixed_symbol_model_release(AcFixedSymbolModel *m) {
  std::free(m->cumulative);
  ac_fixed_symbol_model_init(m);
}

// The model must have been initialised, as its old count and storage are read. Storage is replaced
// only when the symbol count changes; a null probability means a uniform distribution.
void ac_fixed_symbol_model_set(AcFixedSymbolModel *m, uint32_t symbols, const double *probability) {
  check_symbol_count(symbols);
  if (symbols != m->symbols) {
    m->symbols = symbols;
    m->last = symbols - 1;
    m->cumulative = realloc_symbol_storage(m->cumulative, symbols, 1, &m->lookup_size, &m->lookup_shift);
    m->lookup = m->lookup_size ? m->cumulative + symbols : nullptr;
  }
  double sum = 0.0, uniform = 1.0 / symbols;
  for (uint32_t k = 0; k < symbols; ++k) {
    double p = probability ? probability[k] : uniform;
    if (p < 0.0001 || p > 0.9999)
      ac_fatal_error("invalid symbol probability");
    // Stores the sum before symbol k, its lower bound in units of 1/32768: 0.5, 0.25, 0.25 gives
    // 0, 16384, 24576.
    m->cumulative[k] = static_cast<uint32_t>(sum * 32768.0);
    sum += p;
  }
  if (m->lookup)
    build_lookup(m->cumulative, symbols, m->lookup, m->lookup_size, m->lookup_shift);
  if (sum < 0.9999 || sum > 1.0001)
    ac_fatal_error("invalid probabilities");
}

void ac_counted_symbol_model_init(AcCountedSymbolModel *m) {
  m->cumulative = m->counts = m->lookup = nullptr;
  m->count_total = m->refresh_period = m->symbols_to_refresh = 0;
  m->symbols = m->last = m->lookup_size = m->lookup_shift = 0;
}

void ac_counted_symbol_model_init_with_symbols(AcCountedSymbolModel *m, uint32_t symbols) {
  ac_counted_symbol_model_init(m);
  ac_counted_symbol_model_set_symbols(m, symbols);
}

void ac_counted_symbol_model_release(AcCountedSymbolModel *m) {
  std::free(m->cumulative);
  ac_counted_symbol_model_init(m);
}

void ac_counted_symbol_model_set_symbols(AcCountedSymbolModel *m, uint32_t symbols) {
  check_symbol_count(symbols);
  if (symbols != m->symbols) {
    m->symbols = symbols;
    m->last = symbols - 1;
    m->cumulative = realloc_symbol_storage(m->cumulative, symbols, 2, &m->lookup_size, &m->lookup_shift);
    m->counts = m->cumulative + symbols;
    m->lookup = m->lookup_size ? m->counts + symbols : nullptr;
  }
  ac_counted_symbol_model_reset(m);
}

void ac_counted_symbol_model_reset(AcCountedSymbolModel *m) {
  if (m->symbols == 0)
    return;
  m->count_total = 0;
  // The refresh below adds refresh_period to the zeroed total, so this makes the total match the
  // counts of 1. Four symbols get bounds 0, 8192, 16384, 24576. The real first period is set
  // afterwards, 131 for 256 symbols.
  m->refresh_period = m->symbols;
  for (uint32_t k = 0; k < m->symbols; ++k)
    m->counts[k] = 1;
  ac_counted_symbol_model_refresh(m, false);
  m->refresh_period = m->symbols_to_refresh = (m->symbols + 6) >> 1;
}

void ac_counted_symbol_model_refresh(AcCountedSymbolModel *m, bool from_encoder) {
  // refresh_period is the number of symbols counted since the last refresh, so the total stays
  // equal to the sum of counts.
  m->count_total += m->refresh_period;
  if (m->count_total > 32768) {
    m->count_total = 0;
    for (uint32_t k = 0; k < m->symbols; ++k) {
      // Rounding up keeps each count at 1 or more. With the total at most 32768, scale is at least
      // 1 << 16, so successive bounds differ and each symbol keeps a non-empty interval.
      m->counts[k] = (m->counts[k] + 1) >> 1;
      m->count_total += m->counts[k];
    }
  }
  uint32_t scale = 0x80000000u / m->count_total, sum = 0;
  for (uint32_t k = 0; k < m->symbols; ++k) {
    m->cumulative[k] = (scale * sum) >> 16;
    sum += m->counts[k];
  }
  // Only decoding reads the table, so the encoder skips the work. A model that has encoded must be
  // reset before it decodes, which rebuilds the table.
  if (!from_encoder && m->lookup)
    build_lookup(m->cumulative, m->symbols, m->lookup, m->lookup_size, m->lookup_shift);
  m->refresh_period = (m->refresh_period * 5) >> 2;
  uint32_t cap = 8 * m->symbols + 48;
  if (m->refresh_period > cap)
    m->refresh_period = cap;
  m->symbols_to_refresh = m->refresh_period;
}

} // namespace quelvo
