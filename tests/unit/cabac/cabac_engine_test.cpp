#include "cabac/cabac_engine.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bitstream/vlc.h"
#include "cabac/cabac_contexts.h"
#include "cabac_reference_coder.h"

namespace quelvo {
namespace {

using testing_cabac::RefContext;
using testing_cabac::RefDecoder;
using testing_cabac::RefEncoder;

struct Coder {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16, 0xAA);
  BitstreamRecord bs{};
  CabacEncoderState st{};
  Coder() { cabac_encoder_begin(&st, buffer.data(), &bs); }
  std::vector<uint8_t> bytes() const { return {buffer.begin(), buffer.begin() + bs.byte_pos}; }
};

enum BinKind { kRegular, kBypass, kTerminate };
struct Bin {
  BinKind kind;
  int value;
  int context;
};

constexpr int kContexts = 8;

void start_contexts(RefContext *c) {
  for (int i = 0; i < kContexts; ++i)
    c[i] = {i < 4 ? 40 + 7 * i % 23 : i * 3, i < 4 ? 1 : i & 1};
}

// Random bins over 8 contexts with skewed and flat starting states. Now and then a stretch of bypass
// bins is chosen, by trying both values on the serial model, so that the outstanding bits pile up into
// chains longer than a 16-bit chunk; the random bins after it resolve the chain with or without a carry.
std::vector<Bin> random_bins(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::vector<Bin> bins;
  RefEncoder model;
  RefContext ctx[kContexts];
  start_contexts(ctx);
  while (static_cast<int>(bins.size()) < count) {
    const int mode = rng() % 12;
    if (mode == 0) {
      const int run = 20 + rng() % 40;
      for (int i = 0; i < run; ++i) {
        int v = rng() & 1;
        for (int b = 0; b < 2; ++b) {
          RefEncoder trial = model;
          trial.put_bypass(b);
          if (trial.outstanding() > model.outstanding())
            v = b;
        }
        model.put_bypass(v);
        bins.push_back({kBypass, v, 0});
      }
    } else if (mode == 1) {
      model.put_terminate(0);
      bins.push_back({kTerminate, 0, 0});
    } else if (mode <= 4) {
      const int v = rng() & 1;
      model.put_bypass(v);
      bins.push_back({kBypass, v, 0});
    } else {
      const int c = rng() % kContexts;
      // Contexts 0-3 code mostly their MPS (1), contexts 4-7 are near 50/50.
      const int v = c < 4 ? (rng() % 16 != 0) : static_cast<int>(rng() & 1);
      model.put_bin(v, ctx[c]);
      bins.push_back({kRegular, v, c});
    }
  }
  return bins;
}

TEST(CabacEngine, MatchesBitSerialCoderOverRandomBins) {
  int long_carries = 0, long_releases = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const std::vector<Bin> bins = random_bins(seed, 200 + seed * 7);
    Coder enc;
    RefEncoder ref;
    ContextVariable ctx[kContexts];
    RefContext rctx[kContexts];
    start_contexts(rctx);
    for (int i = 0; i < kContexts; ++i)
      ctx[i] = {0, static_cast<uint16_t>(rctx[i].state), static_cast<uint8_t>(rctx[i].mps)};
    for (const Bin &b : bins) {
      const int before = cabac_bits_so_far(&enc.st);
      const int ref_before = ref.shifts;
      switch (b.kind) {
      case kRegular:
        cabac_put_bin(&enc.st, b.value, &ctx[b.context]);
        ref.put_bin(b.value, rctx[b.context]);
        break;
      case kBypass:
        cabac_put_bypass_bin(&enc.st, b.value);
        ref.put_bypass(b.value);
        break;
      case kTerminate:
        cabac_put_terminate_bin(&enc.st, b.value);
        ref.put_terminate(b.value);
        break;
      }
      ASSERT_EQ(cabac_bits_so_far(&enc.st) - before, ref.shifts - ref_before) << "seed " << seed;
      ASSERT_EQ(cabac_bits_so_far(&enc.st), ref.shifts - 1) << "seed " << seed;
    }
    cabac_put_terminate_bin(&enc.st, 1);
    ref.put_terminate(1);
    const int zeros = cabac_encoder_finish(&enc.st);
    ref.finish();
    ASSERT_EQ(enc.bytes(), ref.bytes()) << "seed " << seed;
    EXPECT_EQ(enc.st.bits_left, 8);
    // The stop bit is the last 1 of the data; the alignment zeros follow it.
    const std::vector<uint8_t> out = enc.bytes();
    int trailing = 0;
    while (!((out.back() >> trailing) & 1))
      ++trailing;
    EXPECT_EQ(zeros, trailing) << "seed " << seed;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(ctx[i].pStateIdx, rctx[i].state);
      EXPECT_EQ(ctx[i].valMPS, rctx[i].mps);
    }
    long_carries += ref.long_carry;
    long_releases += ref.long_release;
  }
  // The streams must have exercised carries into, and releases of, chains longer than one chunk.
  EXPECT_GT(long_carries, 10);
  EXPECT_GT(long_releases, 10);
}

TEST(CabacEngine, RandomBinsDecodeBack) {
  for (unsigned seed = 1; seed <= 100; ++seed) {
    const std::vector<Bin> bins = random_bins(seed * 31, 500);
    Coder enc;
    ContextVariable ctx[8], dctx[8];
    for (int i = 0; i < 8; ++i)
      ctx[i] = dctx[i] = {0, static_cast<uint16_t>(i * 8), static_cast<uint8_t>(i & 1)};
    for (const Bin &b : bins) {
      if (b.kind == kRegular)
        cabac_put_bin(&enc.st, b.value, &ctx[b.context]);
      else if (b.kind == kBypass)
        cabac_put_bypass_bin(&enc.st, b.value);
      else
        cabac_put_terminate_bin(&enc.st, b.value);
    }
    cabac_put_terminate_bin(&enc.st, 1);
    const int zeros = cabac_encoder_finish(&enc.st);
    const std::vector<uint8_t> out = enc.bytes();
    RefDecoder dec(out.data(), out.size());
    for (const Bin &b : bins) {
      const int v = b.kind == kRegular  ? dec.decode(dctx[b.context])
                    : b.kind == kBypass ? dec.bypass()
                                        : dec.terminate();
      ASSERT_EQ(v, b.value) << "seed " << seed;
    }
    EXPECT_EQ(dec.terminate(), 1);
    // The decoder stops right after the stop bit; only the alignment zeros follow (where I_PCM samples
    // or the next NAL unit start).
    EXPECT_EQ(dec.bits_read() + static_cast<size_t>(zeros), 8 * out.size()) << "seed " << seed;
  }
}

TEST(CabacEngine, FlushRightAfterBeginWritesOneByte) {
  Coder enc;
  EXPECT_EQ(cabac_bits_so_far(&enc.st), -1);
  EXPECT_EQ(cabac_encoder_finish(&enc.st), 6);
  ASSERT_EQ(enc.bs.byte_pos, 1);
  EXPECT_EQ(enc.buffer[0], 0x40);
}

TEST(CabacEngine, CarryIntoHeldBackChunks) {
  // Bypass 1 bins keep the output at all ones (held back as 0xFFFF chunks); a final LPS on a skewed
  // context then either carries into them or releases them, and both must match the serial coder.
  for (int lps_at = 0; lps_at < 2; ++lps_at) {
    for (int run = 30; run < 80; ++run) {
      Coder enc;
      RefEncoder ref;
      ContextVariable c{0, 62, 0};
      RefContext rc{62, 0};
      for (int i = 0; i < run; ++i) {
        cabac_put_bypass_bin(&enc.st, 1);
        ref.put_bypass(1);
      }
      cabac_put_bin(&enc.st, 1 - lps_at, &c);
      ref.put_bin(1 - lps_at, rc);
      cabac_put_terminate_bin(&enc.st, 1);
      ref.put_terminate(1);
      cabac_encoder_finish(&enc.st);
      ref.finish();
      ASSERT_EQ(enc.bytes(), ref.bytes()) << "run " << run;
    }
  }
}

// Groups of bypass bins written at once give the bytes, bit counts and bin counts of the same bins one by
// one: groups of every length up to 32 at every position of the chunk being built, runs of ones that hold
// chunks back, and regular bins in between (on skewed contexts, so that carries reach the held chunks).
TEST(CabacEngine, BypassGroupsMatchSingleBypassBins) {
  int long_chains = 0;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    Coder grouped, single;
    RefEncoder ref;
    ContextVariable gctx{0, 60, 0}, sctx{0, 60, 0};
    RefContext rctx{60, 0};
    for (int step = 0; step < 120; ++step) {
      if (rng() % 3 == 0) {
        const int v = rng() % 8 == 0;
        cabac_put_bin(&grouped.st, v, &gctx);
        cabac_put_bin(&single.st, v, &sctx);
        ref.put_bin(v, rctx);
        continue;
      }
      const int n = 1 + int(rng() % 32);
      const uint32_t value = rng() % 4 == 0 ? 0xFFFFFFFFu : uint32_t(rng());
      {
        CabacBinCoder coder(&grouped.st);
        coder.bypass_bits(value, n);
      }
      for (int i = n - 1; i >= 0; --i) {
        cabac_put_bypass_bin(&single.st, (value >> i) & 1);
        ref.put_bypass((value >> i) & 1);
      }
      ASSERT_EQ(cabac_bits_so_far(&grouped.st), cabac_bits_so_far(&single.st)) << "seed " << seed;
      ASSERT_EQ(grouped.st.bin_count, single.st.bin_count) << "seed " << seed;
    }
    for (Coder *c : {&grouped, &single}) {
      cabac_put_terminate_bin(&c->st, 1);
      cabac_encoder_finish(&c->st);
    }
    ref.put_terminate(1);
    ref.finish();
    ASSERT_EQ(grouped.bytes(), single.bytes()) << "seed " << seed;
    ASSERT_EQ(grouped.bytes(), ref.bytes()) << "seed " << seed;
    long_chains += ref.long_carry + ref.long_release;
  }
  EXPECT_GT(long_chains, 0); // outstanding runs longer than a chunk were crossed
}

TEST(CabacEngine, BinCountersAddUpPerPicture) {
  cabac_bin_counter_reset();
  int total = 0;
  for (int n : {0, 7, 8, 9, 1000}) {
    Coder enc;
    for (int i = 0; i < n; ++i)
      cabac_put_bypass_bin(&enc.st, i & 1);
    cabac_put_terminate_bin(&enc.st, 1);
    cabac_encoder_finish(&enc.st);
    total += n + 1;
  }
  EXPECT_EQ(cabac_bin_counter_get(), total);
  cabac_bin_counter_reset();
  EXPECT_EQ(cabac_bin_counter_get(), 0);
}

TEST(CabacEngine, UsageCountFollowsIncrement) {
  Coder enc;
  ContextVariable c{0, 10, 1};
  context_usage_increment = 0;
  cabac_put_bin(&enc.st, 1, &c);
  EXPECT_EQ(c.usage_count, 0);
  context_usage_increment = 1;
  cabac_put_bin(&enc.st, 0, &c);
  cabac_put_bin(&enc.st, 1, &c);
  context_usage_increment = 0;
  EXPECT_EQ(c.usage_count, 2);
}

} // namespace
} // namespace quelvo
