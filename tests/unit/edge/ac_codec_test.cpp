/*
 * Checks the arithmetic codec by coding known data and reading it back, and by comparing its
 * internal state with numbers worked out by hand. Most round trips describe their data as a list
 * of operations, which one helper encodes into a codec's buffer and then decodes from the same
 * buffer with newly built models. Other tests drive the codec directly to pin the stored code
 * format, the buffer rules and the model counts. A codec is either idle, encoding or decoding, and
 * each begin call must be matched by its end before the next begin. The death tests run misuse and
 * damaged input in a child process and expect exit status 1 with a given message.
 */
#include "edge/ac_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

namespace quelvo {
namespace {

// One operation of a recorded sequence: kind selects the model, value the coded datum.
enum OpKind { kFair, kRaw, kFixedBit, kCountedBit, kFixedSymbol, kCountedSymbol };
// For the two symbol kinds the value must be below the symbol count given to the models; for raw
// bits it must fit in the stated width. The width is read for kRaw alone and is 0 elsewhere.
struct Op {
  OpKind kind;
  uint32_t value;
  unsigned bits; // raw bit count
};

// One model of each kind, built to a known starting state. The encoder and the decoder each need
// their own instance, because the counted models change with each datum they code.
struct Models {
  AcFixedBitModel fixed_bit;
  AcCountedBitModel counted_bit;
  AcFixedSymbolModel fixed_symbol;
  AcCountedSymbolModel counted_symbol;
  // Without probabilities the fixed symbol model gets a null table, which the lookup test below
  // also uses for its plain models. A given table must hold one entry per symbol and sum to 1, or
  // the model setup ends the process.
  explicit Models(uint32_t symbols, const std::vector<double> *probabilities = nullptr) {
    ac_fixed_bit_model_init(&fixed_bit);
    ac_fixed_bit_model_set(&fixed_bit, 0.93);
    ac_counted_bit_model_init(&counted_bit);
    ac_fixed_symbol_model_init(&fixed_symbol);
    ac_fixed_symbol_model_set(&fixed_symbol, symbols, probabilities ? probabilities->data() : nullptr);
    ac_counted_symbol_model_init_with_symbols(&counted_symbol, symbols);
  }
  // The two symbol models have to be released here, since their tables belong to the models; the
  // bit models need no such call.
  ~Models() {
    ac_fixed_symbol_model_release(&fixed_symbol);
    ac_counted_symbol_model_release(&counted_symbol);
  }
};

// Encodes the operations, then decodes them with fresh models and compares.
uint32_t round_trip(const std::vector<Op> &ops, uint32_t symbols,
                    const std::vector<double> *probs = nullptr) {
  AcCodec enc;
  // One megabyte is far more than these tests need: the raw width test, for example, codes 200 x
  // 300 bits, which is 7500 bytes.
  ac_codec_init_with_buffer(&enc, 1u << 20, nullptr);
  {
    Models m(symbols, probs);
    ac_codec_begin_encode(&enc);
    for (const Op &op : ops) {
      switch (op.kind) {
      case kFair:
        ac_codec_put_fair_bit(&enc, op.value);
        break;
      case kRaw:
        ac_codec_put_raw_bits(&enc, op.value, op.bits);
        break;
      case kFixedBit:
        ac_codec_put_fixed_bit(&enc, op.value, &m.fixed_bit);
        break;
      case kCountedBit:
        ac_codec_put_counted_bit(&enc, op.value, &m.counted_bit);
        break;
      case kFixedSymbol:
        ac_codec_put_fixed_symbol(&enc, op.value, &m.fixed_symbol);
        break;
      case kCountedSymbol:
        ac_codec_put_counted_symbol(&enc, op.value, &m.counted_symbol);
        break;
      }
    }
  }
  // The encoder must be ended before decoding starts on the same codec, because beginning to
  // decode while encoding is a fatal error.
  uint32_t bytes = ac_codec_end_encode(&enc);
  {
    // Starting from the encoder's initial state lets the counted models pass through the same
    // adaptations at the same operations. Reusing the encoder's adapted models would put the
    // decoder out of step from the first counted datum.
    Models m(symbols, probs);
    ac_codec_begin_decode(&enc);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op &op = ops[i];
      uint32_t got = 0;
      switch (op.kind) {
      case kFair:
        got = ac_codec_get_fair_bit(&enc);
        break;
      case kRaw:
        got = ac_codec_get_raw_bits(&enc, op.bits);
        break;
      case kFixedBit:
        got = ac_codec_get_fixed_bit(&enc, &m.fixed_bit);
        break;
      case kCountedBit:
        got = ac_codec_get_counted_bit(&enc, &m.counted_bit);
        break;
      case kFixedSymbol:
        got = ac_codec_get_fixed_symbol(&enc, &m.fixed_symbol);
        break;
      case kCountedSymbol:
        got = ac_codec_get_counted_symbol(&enc, &m.counted_symbol);
        break;
      }
      // One wrong datum leaves the decoder out of step, so later differences would say nothing new
      // and the loop ends. The failure is recorded without returning, so the codec is still closed
      // and released; a fatal assertion would not compile in a function that returns a value.
      if (got != op.value) {
        ADD_FAILURE() << "operation " << i << " kind " << op.kind << ": coded " << op.value << ", decoded "
                      << got;
        break;
      }
    }
    ac_codec_end_decode(&enc);
  }
  ac_codec_release(&enc);
  return bytes;
}

// Skewed symbol draws: mostly small symbols, sometimes the last one.
uint32_t skewed_symbol(std::mt19937 &rng, uint32_t symbols) {
  // Of 100 draws, 0 to 69 give symbol 0, 70 to 79 the last symbol, and 80 to 99 any symbol evenly.
  // With two symbols that makes about 80 percent zeros and 20 percent ones.
  uint32_t r = rng() % 100;
  if (r < 70)
    return 0;
  if (r < 80)
    return symbols - 1;
  return rng() % symbols;
}

TEST(AcCodec, RoundTripsEveryModelKind) {
  struct Case {
    OpKind kind;
    uint32_t symbols;
    bool skewed;
  };
  // Bit kinds still state 2 symbols because the symbol models are built for each case and refuse
  // fewer. The counts 16 and 17 lie on either side of the point where a fixed model starts to use
  // a lookup table, and 2048 is the largest count accepted.
  const Case cases[] = {
      {kFair, 2, false},          {kFixedBit, 2, true},        {kCountedBit, 2, true},
      {kCountedBit, 2, false},    {kFixedSymbol, 2, false},    {kFixedSymbol, 16, false},
      {kFixedSymbol, 17, false},  {kFixedSymbol, 2048, false}, {kCountedSymbol, 2, true},
      {kCountedSymbol, 16, true}, {kCountedSymbol, 17, true},  {kCountedSymbol, 2048, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " symbols " << c.symbols);
    std::mt19937 rng(c.kind * 131 + c.symbols);
    std::vector<Op> ops;
    // 20000 data take a counted bit model past its limit of 8192 observations more than once, so
    // the halving of its counts is part of the round trip.
    for (int i = 0; i < 20000; ++i) {
      uint32_t v;
      if (c.kind == kFixedSymbol || c.kind == kCountedSymbol)
        v = c.skewed ? skewed_symbol(rng, c.symbols) : rng() % c.symbols;
      else
        v = c.skewed ? (rng() % 16 == 0) : (rng() & 1);
      ops.push_back({c.kind, v, 0});
    }
    round_trip(ops, c.symbols);
  }
}

TEST(AcCodec, RawBitsOfEveryWidth) {
  std::mt19937 rng(7);
  std::vector<Op> ops;
  for (int round = 0; round < 200; ++round)
    for (unsigned n = 1; n <= 24; ++n) {
      uint32_t mask = (1u << n) - 1;
      // The rounds cycle through all ones, all zeros and random bits, so each width meets both
      // ends of its range. For n = 3 the mask is 7, giving 7, then 0, then a value from 0 to 7.
      uint32_t v = round % 3 == 0 ? mask : (round % 3 == 1 ? 0 : rng() & mask);
      ops.push_back({kRaw, v, n});
    }
  round_trip(ops, 2);
}

TEST(AcCodec, MixedModelsWithNonUniformFixedSymbols) {
  std::vector<double> probs(17, 0.01);
  // The first symbol takes what the other sixteen leave, 1 - 0.16 = 0.84, so that the table sums
  // to 1 as the model demands.
  probs[0] = 1.0 - 0.01 * 16;
  std::mt19937 rng(3);
  std::vector<Op> ops;
  for (int i = 0; i < 30000; ++i) {
    // The six kinds are numbered 0 to 5 in OpKind, so a kind added there needs this range and the
    // switches in the helper extended. Mixing kinds makes each one start from whatever coder state
    // the previous kind left.
    OpKind k = static_cast<OpKind>(rng() % 6);
    uint32_t v = 0;
    unsigned bits = 0;
    switch (k) {
    case kRaw:
      bits = 1 + rng() % 24;
      v = rng() & ((1u << bits) - 1);
      break;
    case kFixedSymbol:
      v = (rng() % 10) ? 0 : rng() % 17;
      break;
    case kCountedSymbol:
      v = skewed_symbol(rng, 17);
      break;
    default:
      v = (rng() % 8) == 0;
      break;
    }
    ops.push_back({k, v, bits});
  }
  round_trip(ops, 17, &probs);
}

// Long runs of the most probable symbol keep low just below a byte boundary, so carries travel
// back over 0xFF bytes.
TEST(AcCodec, CarryPropagatesOverFFBytes) {
  AcCodec enc;
  ac_codec_init_with_buffer(&enc, 4096, nullptr);
  ac_codec_begin_encode(&enc);
  // Drive low to 0xFFFFFF.. then add: raw bits of all ones fill the interval's top.
  for (int i = 0; i < 40; ++i)
    ac_codec_put_raw_bits(&enc, (1u << 8) - 1, 8);
  ac_codec_put_raw_bits(&enc, 1, 1);
  uint32_t bytes = ac_codec_end_encode(&enc);
  ac_codec_begin_decode(&enc);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(ac_codec_get_raw_bits(&enc, 8), 255u) << i;
  EXPECT_EQ(ac_codec_get_raw_bits(&enc, 1), 1u);
  ac_codec_end_decode(&enc);
  // 40 x 8 + 1 = 321 bits of evenly distributed data cannot fit in 40 bytes.
  EXPECT_GT(bytes, 40u);
  ac_codec_release(&enc);

  std::vector<Op> ops;
  std::mt19937 rng(11);
  // A 1 comes about once in 200 draws, while the model gives 0 a probability of 0.93, so long runs
  // of zeros are broken by roughly 250 ones.
  for (int i = 0; i < 50000; ++i)
    ops.push_back({kFixedBit, rng() % 200 == 0 ? 1u : 0u, 0});
  round_trip(ops, 2);
}

TEST(AcCodec, EmptyCodeAndSaveLoad) {
  AcCodec c;
  ac_codec_init_with_buffer(&c, 1024, nullptr);
  ac_codec_begin_encode(&c);
  EXPECT_EQ(ac_codec_end_encode(&c), 1u);
  EXPECT_EQ(c.buffer[0], 0x01);

  FILE *f = std::tmpfile();
  ac_codec_begin_encode(&c);
  // Saving ends the encoder itself, which is why no end call comes first and a new encode may
  // begin afterwards. The two bytes are the count, 1, and the single code byte of an empty code.
  EXPECT_EQ(ac_codec_save_code(&c, f), 2u);
  std::rewind(f);
  EXPECT_EQ(std::getc(f), 0x01);
  EXPECT_EQ(std::getc(f), 0x01);
  std::fclose(f);

  // A code of 200 bytes carries the count bytes 0xC8 0x01.
  f = std::tmpfile();
  ac_codec_begin_encode(&c);
  std::mt19937 rng(5);
  std::vector<uint32_t> values;
  while (true) {
    uint32_t v = rng() & 0xFF;
    values.push_back(v);
    ac_codec_put_raw_bits(&c, v, 8);
    // Stops with 199 bytes written out; ending the encoder adds one more, as it does for the empty
    // code, which makes 200.
    if (c.code_position - c.buffer == 199)
      break;
  }
  uint32_t saved = ac_codec_save_code(&c, f);
  // The count is stored seven bits at a time, lowest first, with the top bit set while more
  // follow. 200 = 1 x 128 + 72, so the bytes are 72 + 0x80 = 0xC8 and then 0x01; with 200 code
  // bytes that makes 202.
  EXPECT_EQ(saved, 202u);
  std::rewind(f);
  EXPECT_EQ(std::getc(f), 0xC8);
  EXPECT_EQ(std::getc(f), 0x01);
  std::rewind(f);
  AcCodec d;
  ac_codec_init_with_buffer(&d, 1024, nullptr);
  // Loading also starts the decoder, so values can be read at once and only the end call is
  // needed. A second codec is used so that the data can come from nowhere but the file.
  ac_codec_load_code(&d, f);
  for (uint32_t v : values)
    ASSERT_EQ(ac_codec_get_raw_bits(&d, 8), v);
  ac_codec_end_decode(&d);
  std::fclose(f);
  ac_codec_release(&d);
  ac_codec_release(&c);
}

TEST(AcCodec, BufferAttachRules) {
  AcCodec c;
  ac_codec_init_empty(&c);
  // 16 bytes and 1 << 24 bytes are the smallest and largest capacities accepted; the death tests
  // below try one byte less and one byte more.
  ac_codec_attach_buffer(&c, 16, nullptr);
  EXPECT_EQ(c.capacity, 16u);
  ac_codec_attach_buffer(&c, 1u << 24, nullptr);
  EXPECT_EQ(c.capacity, 1u << 24);
  // A smaller capacity keeps the larger owned buffer.
  uint8_t *owned = c.owned_buffer;
  ac_codec_attach_buffer(&c, 100, nullptr);
  EXPECT_EQ(c.capacity, 1u << 24);
  EXPECT_EQ(c.owned_buffer, owned);
  // A caller's buffer replaces the owned one.
  std::vector<uint8_t> mine(64);
  ac_codec_attach_buffer(&c, 64, mine.data());
  EXPECT_EQ(c.buffer, mine.data());
  EXPECT_EQ(c.owned_buffer, nullptr);
  EXPECT_EQ(c.capacity, 64u);
  // Back from a caller's buffer: an owned buffer is always allocated, even for a smaller size.
  ac_codec_attach_buffer(&c, 32, nullptr);
  // The capacity before this call was 64, but that memory is the caller's, so the rule that keeps
  // a larger buffer must not apply.
  ASSERT_NE(c.owned_buffer, nullptr);
  EXPECT_EQ(c.buffer, c.owned_buffer);
  EXPECT_EQ(c.capacity, 32u);
  ac_codec_release(&c);
}

TEST(AcCodec, ModelStates) {
  AcCountedBitModel b;
  ac_counted_bit_model_init(&b);
  AcCodec c;
  ac_codec_init_with_buffer(&c, 64, nullptr);
  ac_codec_begin_encode(&c);
  for (int i = 0; i < 4; ++i)
    ac_codec_put_counted_bit(&c, 0, &b);
  // The model starts with one zero in a total of two, and the fourth bit triggers a refresh: 1 + 4
  // = 5 zeros in 2 + 4 = 6. The probability of a zero is 5 x 8192 / 6, cut to 6826, and the next
  // refresh comes after 5 bits instead of 4.
  EXPECT_EQ(b.zero_count, 5u);
  EXPECT_EQ(b.bit_total, 6u);
  EXPECT_EQ(b.zero_probability, 6826u);
  EXPECT_EQ(b.refresh_period, 5u);
  ac_codec_end_encode(&c);
  ac_codec_release(&c);

  // Halving above 8192 observations; when it makes the counts equal the total is raised by one,
  // so a 1 keeps a probability.
  AcCountedBitModel h{64, 64, 0, 8160, 8160};
  ac_counted_bit_model_refresh(&h); // total 8224 -> 4112, zeros 8160 -> 4080
  EXPECT_EQ(h.zero_count, 4080u);
  EXPECT_EQ(h.bit_total, 4112u);
  AcCountedBitModel e{64, 64, 0, 8193, 8129};
  // The refresh first adds its period to the total, 8129 + 64 = 8193, which is just over the
  // limit. Halving rounds up, so both counts become 4097 and the total has to be raised to leave
  // room for a 1.
  ac_counted_bit_model_refresh(&e); // total 8193 -> 4097, zeros 8193 -> 4097 -> equal -> 4098
  EXPECT_EQ(e.zero_count, 4097u);
  EXPECT_EQ(e.bit_total, 4098u);
  // 8192 would mean a certain zero, leaving no part of the interval to code a 1.
  EXPECT_LT(e.zero_probability, 8192u);

  AcCountedSymbolModel s;
  ac_counted_symbol_model_init_with_symbols(&s, 3);
  // Each symbol starts with a count of 1, so the boundaries are thirds of 32768, rounded down:
  // 10922 and 21845.
  EXPECT_EQ(s.cumulative[0], 0u);
  EXPECT_EQ(s.cumulative[1], 10922u);
  EXPECT_EQ(s.cumulative[2], 21845u);
  EXPECT_EQ(s.count_total, 3u);
  EXPECT_EQ(s.refresh_period, 4u);
  ac_counted_symbol_model_release(&s);

  struct LookupRow {
    uint32_t symbols, size, shift;
  };
  // Size and shift go together, since the size is 32768 >> shift. The size is the smallest power
  // of two that is at least a quarter of the symbol count: 32 symbols need 8, while 33 need 16. At
  // 16 symbols there is no table.
  for (LookupRow r :
       {LookupRow{16, 0, 0}, {17, 8, 12}, {32, 8, 12}, {33, 16, 11}, {64, 16, 11}, {2048, 512, 6}}) {
    AcFixedSymbolModel f;
    ac_fixed_symbol_model_init(&f);
    ac_fixed_symbol_model_set(&f, r.symbols, nullptr);
    EXPECT_EQ(f.lookup_size, r.size) << r.symbols;
    EXPECT_EQ(f.lookup_shift, r.shift) << r.symbols;
    EXPECT_EQ(f.lookup != nullptr, r.size != 0) << r.symbols;
    if (f.lookup) {
      // Entry i + 1: the largest symbol whose cumulative value, shifted, is at most i.
      for (uint32_t i = 0; i <= f.lookup_size; ++i) {
        uint32_t want = 0;
        for (uint32_t s2 = 0; s2 < r.symbols; ++s2)
          if ((f.cumulative[s2] >> f.lookup_shift) <= i)
            want = s2;
        EXPECT_EQ(f.lookup[i + 1], want) << r.symbols << " entry " << i + 1;
      }
    }
    ac_fixed_symbol_model_release(&f);
  }

  AcFixedBitModel fb;
  // 0.0001 and 0.9999 are the outermost probabilities accepted, and the call returns for both. The
  // same limits hold for each entry of a symbol table below.
  ac_fixed_bit_model_set(&fb, 0.0001);
  ac_fixed_bit_model_set(&fb, 0.9999);
  EXPECT_EQ(fb.zero_probability, static_cast<uint32_t>(0.9999 * 8192));
  AcFixedSymbolModel fs;
  ac_fixed_symbol_model_init(&fs);
  const double edge[2] = {0.0001, 0.9999};
  ac_fixed_symbol_model_set(&fs, 2, edge);
  ac_fixed_symbol_model_release(&fs);
}

// Each case breaks one rule and must end the process. The case is passed as a lambda, which keeps
// commas in its braces from being taken as separators of the EXPECT_EXIT macro's arguments.
TEST(AcCodecDeathTest, FatalErrorsEndWithStatusOne) {
  const auto expect_fatal = [](auto fn, const char *message) {
    EXPECT_EXIT(fn(), testing::ExitedWithCode(1), std::string("Arithmetic coding error: ") + message);
  };
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_with_buffer(&c, 15, nullptr);
      },
      "invalid codec buffer size");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_with_buffer(&c, (1u << 24) + 1, nullptr);
      },
      "invalid codec buffer size");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_with_buffer(&c, 64, nullptr);
        ac_codec_begin_encode(&c);
        // The same size is asked for again, so it is the encoding state and not the capacity that
        // is refused.
        ac_codec_attach_buffer(&c, 64, nullptr);
      },
      "cannot set buffer while encoding or decoding");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_with_buffer(&c, 64, nullptr);
        ac_codec_begin_encode(&c);
        ac_codec_begin_encode(&c);
      },
      "cannot start encoder");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_with_buffer(&c, 64, nullptr);
        ac_codec_begin_encode(&c);
        ac_codec_begin_decode(&c);
      },
      "cannot start decoder");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_empty(&c);
        ac_codec_begin_encode(&c);
      },
      "no code buffer set");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_empty(&c);
        ac_codec_begin_decode(&c);
      },
      "no code buffer set");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_with_buffer(&c, 64, nullptr);
        ac_codec_end_encode(&c);
      },
      "invalid to stop encoder");
  expect_fatal(
      [] {
        AcCodec c;
        ac_codec_init_with_buffer(&c, 64, nullptr);
        ac_codec_end_decode(&c);
      },
      "invalid to stop decoder");
  expect_fatal(
      [] {
        AcFixedBitModel m;
        ac_fixed_bit_model_set(&m, 0.99995);
      },
      "invalid bit probability");
  expect_fatal(
      [] {
        AcFixedSymbolModel m;
        ac_fixed_symbol_model_init(&m);
        ac_fixed_symbol_model_set(&m, 1, nullptr);
      },
      "invalid number of data symbols");
  expect_fatal(
      [] {
        AcCountedSymbolModel m;
        ac_counted_symbol_model_init_with_symbols(&m, 2049);
      },
      "invalid number of data symbols");
  expect_fatal(
      [] {
        AcFixedSymbolModel m;
        ac_fixed_symbol_model_init(&m);
        // These entries sum to 1 but lie just outside the limits of 0.0001 and 0.9999, so the
        // check on single entries is the one that fires. The next case is the reverse: valid
        // entries with a sum of 1.1.
        const double p[2] = {0.00005, 0.99995};
        ac_fixed_symbol_model_set(&m, 2, p);
      },
      "invalid symbol probability");
  expect_fatal(
      [] {
        AcFixedSymbolModel m;
        ac_fixed_symbol_model_init(&m);
        const double p[2] = {0.5, 0.6};
        ac_fixed_symbol_model_set(&m, 2, p);
      },
      "invalid probabilities");
  // Writing past the stated capacity fails at once, not only when the encoder ends.
  expect_fatal(
      [] {
        std::vector<uint8_t> buf(16);
        AcCodec c;
        ac_codec_init_with_buffer(&c, 16, buf.data());
        ac_codec_begin_encode(&c);
        // The encoder is never ended here, so the failure has to come from one of the 17
        // single-byte writes into 16 bytes.
        for (int i = 0; i < 17; ++i)
          ac_codec_put_raw_bits(&c, 0xAB, 8);
      },
      "code buffer overflow");
  expect_fatal(
      [] {
        // A stream opened for reading refuses writes, so saving fails even for an empty code.
        FILE *f = std::fopen("/dev/null", "r");
        AcCodec c;
        ac_codec_init_with_buffer(&c, 64, nullptr);
        ac_codec_begin_encode(&c);
        ac_codec_save_code(&c, f);
      },
      "cannot write compressed data to file");
}

TEST(AcCodecDeathTest, TruncatedAndOversizedSavedCodes) {
  struct Row {
    std::vector<uint8_t> bytes;
    const char *message;
  };
  // A set top bit announces another count byte. 0x85 therefore ends too early, 0x05 promises five
  // code bytes where two follow, and five 0x80 bytes lead to a sixth count byte, which is refused
  // whatever the value.
  const Row rows[] = {
      {{}, "cannot read code from file"},                             // no count at all
      {{0x85}, "cannot read code from file"},                         // count cut short
      {{0x05, 1, 2}, "cannot read code from file"},                   // fewer code bytes than the count
      {{0x41}, "code buffer overflow"},                               // 65 > capacity 64
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "code buffer overflow"}, // a sixth count byte
  };
  for (const Row &r : rows) {
    EXPECT_EXIT(
        {
          FILE *f = std::tmpfile();
          if (!r.bytes.empty())
            std::fwrite(r.bytes.data(), 1, r.bytes.size(), f);
          std::rewind(f);
          AcCodec c;
          ac_codec_init_with_buffer(&c, 64, nullptr);
          ac_codec_load_code(&c, f);
        },
        testing::ExitedWithCode(1), r.message);
  }
}

// The decoder never reads past the stated capacity: a code that fills the buffer exactly decodes.
TEST(AcCodec, DecoderStopsAtCapacity) {
  // The memory is twice the capacity stated to the codec, and the bytes behind the first 16 hold
  // 0xEE, a value the codec did not write.
  std::vector<uint8_t> buf(32, 0xEE);
  AcCodec c;
  ac_codec_init_with_buffer(&c, 16, buf.data());
  ac_codec_begin_encode(&c);
  std::vector<uint32_t> vals;
  for (int i = 0; i < 13; ++i) {
    // The product is taken before the mask, so i = 7 gives 259 & 0xFF = 3. Thirteen such bytes
    // leave three of the 16 for what ending the encoder adds.
    vals.push_back(static_cast<uint32_t>(i * 37 & 0xFF));
    ac_codec_put_raw_bits(&c, vals.back(), 8);
  }
  uint32_t n = ac_codec_end_encode(&c);
  EXPECT_LE(n, 16u);
  ac_codec_begin_decode(&c);
  for (uint32_t v : vals)
    EXPECT_EQ(ac_codec_get_raw_bits(&c, 8), v);
  ac_codec_end_decode(&c);
}

} // namespace
} // namespace quelvo
