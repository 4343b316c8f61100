// Coding-state snapshots: a save, any number of trial writes and a restore leave the bit writer, the
// arithmetic coder, the slice's contexts and the macroblock's counters exactly as they were.
#include <random>

#include "decision_fixture.h"

namespace quelvo {
namespace {

class CodingStateTest : public DecisionFixture {
protected:
  // A random trial write: bins on random contexts of both sets, raw bits, counters and flags.
  void scribble(std::mt19937 &rng, MacroblockRecord *mb) {
    ContextVariable *mot = reinterpret_cast<ContextVariable *>(motion_);
    ContextVariable *tex = reinterpret_cast<ContextVariable *>(texture_);
    const int bins = input->SymbolMode == 1 ? int(rng() % 300) : 0; // CAVLC slices code no bins
    for (int i = 0; i < bins; ++i) {
      ContextVariable *c =
          (rng() & 1) ? &mot[rng() % kMotionContextCount] : &tex[rng() % kTextureContextCount];
      cabac_put_bin(&part_.encoder_state, int(rng() & 1), c);
    }
    if (input->SymbolMode == 0) {
      SyntaxElementRecord se{};
      se.bit_length = 1 + int(rng() % 20);
      se.code_info = int(rng() & ((1u << se.bit_length) - 1));
      put_bits_msb_first(&se, &stream_);
    }
    for (int &b : mb->bit_counts)
      b += int(rng() % 50);
    mb->mvd[rng() & 1][rng() & 3][rng() & 3][rng() & 1] = int(rng() % 100) - 50;
    mb->coded_block_flags[rng() % 3] ^= uint64_t(rng());
    mb->coded_block_flags_444[rng() % 3] ^= uint64_t(rng());
  }

  struct Copy {
    BitstreamRecord bs;
    CabacEncoderState enc;
    std::vector<uint8_t> mot, tex;
    MacroblockRecord mb;
  };
  Copy take(const MacroblockRecord *mb) {
    Copy c{stream_, part_.encoder_state, {}, {}, *mb};
    const ContextVariable *mot = reinterpret_cast<const ContextVariable *>(motion_);
    const ContextVariable *tex = reinterpret_cast<const ContextVariable *>(texture_);
    for (int i = 0; i < kMotionContextCount; ++i)
      c.mot.push_back(uint8_t(mot[i].pStateIdx * 2 + mot[i].valMPS));
    for (int i = 0; i < kTextureContextCount; ++i)
      c.tex.push_back(uint8_t(tex[i].pStateIdx * 2 + tex[i].valMPS));
    return c;
  }
  void expect_same(const Copy &a, const Copy &b, bool with_444) {
    EXPECT_EQ(0, std::memcmp(&a.bs, &b.bs, sizeof a.bs));
    EXPECT_EQ(0, std::memcmp(&a.enc, &b.enc, sizeof a.enc));
    EXPECT_EQ(a.mot, b.mot);
    EXPECT_EQ(a.tex, b.tex);
    EXPECT_EQ(0, std::memcmp(a.mb.bit_counts, b.mb.bit_counts, sizeof a.mb.bit_counts));
    EXPECT_EQ(0, std::memcmp(a.mb.mvd, b.mb.mvd, sizeof a.mb.mvd));
    EXPECT_EQ(0, std::memcmp(a.mb.coded_block_flags, b.mb.coded_block_flags, sizeof a.mb.coded_block_flags));
    if (with_444) {
      EXPECT_EQ(0, std::memcmp(a.mb.coded_block_flags_444, b.mb.coded_block_flags_444,
                               sizeof a.mb.coded_block_flags_444));
    }
  }

  // After restoring, the bytes a continuation writes are the ones it writes without the trial.
  std::vector<uint8_t> finish_stream() {
    if (input->SymbolMode == 1)
      cabac_encoder_finish(&part_.encoder_state);
    return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + stream_.byte_pos);
  }
};

TEST_F(CodingStateTest, RandomTrialWritesAreUndoneExactly) {
  for (int symbol_mode : {1, 0}) {
    release();
    build(2, 2, symbol_mode, 8, symbol_mode == 1 ? 3 : 1);
    std::mt19937 rng(1234 + symbol_mode);
    MacroblockRecord *mb = start_mb(0);
    CodingState *cs = init_coding_state();
    for (int round = 0; round < 60; ++round) {
      scribble(rng, mb); // state before the snapshot differs every round
      const Copy before = take(mb);
      save_coding_state(mb, cs);
      const int trials = 1 + int(rng() % 4);
      for (int t = 0; t < trials; ++t)
        scribble(rng, mb);
      restore_coding_state(mb, cs);
      SCOPED_TRACE(::testing::Message() << "SymbolMode " << symbol_mode << " round " << round);
      expect_same(before, take(mb), img->chroma_format_idc == 3);
    }
    free_coding_state(cs);
  }
}

// Several snapshots saved and restored in any order, nested or not, restored again from the same save,
// with trial bins on contexts outside the slice's sets and trial chains longer than the undo log: every
// restore gives exactly the state of its save, leaves other contexts alone and keeps usage counts.
TEST_F(CodingStateTest, NestedRepeatedAndOutOfOrderRestoresGiveTheirSaves) {
  std::mt19937 rng(4321);
  MacroblockRecord *mb = start_mb(0);
  CodingState *cs[3] = {init_coding_state(), init_coding_state(), init_coding_state()};
  std::vector<ContextVariable> foreign(16);
  auto usage = [&] {
    std::vector<int> u;
    for (int i = 0; i < kMotionContextCount; ++i)
      u.push_back(reinterpret_cast<const ContextVariable *>(motion_)[i].usage_count);
    for (int i = 0; i < kTextureContextCount; ++i)
      u.push_back(reinterpret_cast<const ContextVariable *>(texture_)[i].usage_count);
    return u;
  };
  // Usage counts of a coded past, which no trial may move.
  context_usage_increment = 1;
  for (int i = 0; i < 20; ++i)
    scribble(rng, mb);
  context_usage_increment = 0;
  const std::vector<int> usage_before = usage();
  std::vector<Copy> saved(3);
  bool live[3] = {false, false, false};
  int long_chains = 0, foreign_bins = 0;
  for (int op = 0; op < 400; ++op) {
    const int k = int(rng() % 3);
    const unsigned what = rng() % 8;
    if (what < 3 || !live[k]) {
      saved[size_t(k)] = take(mb);
      save_coding_state(mb, cs[k]);
      live[k] = true;
    } else if (what < 6) {
      const std::vector<ContextVariable> foreign_before = foreign;
      restore_coding_state(mb, cs[k]);
      SCOPED_TRACE(::testing::Message() << "op " << op << " snapshot " << k);
      expect_same(saved[size_t(k)], take(mb), img->chroma_format_idc == 3);
      for (size_t i = 0; i < foreign.size(); ++i) {
        EXPECT_EQ(foreign_before[i].pStateIdx, foreign[i].pStateIdx);
        EXPECT_EQ(foreign_before[i].valMPS, foreign[i].valMPS);
      }
    } else if (what == 6) {
      scribble(rng, mb);
      if (rng() % 4 == 0) {
        cabac_put_bin(&part_.encoder_state, int(rng() & 1), &foreign[rng() % foreign.size()]);
        ++foreign_bins;
      }
    } else if (rng() % 16 == 0) {
      // A chain longer than the whole undo log.
      ContextVariable *tex = reinterpret_cast<ContextVariable *>(texture_);
      for (int i = 0; i < 70000; ++i)
        cabac_put_bin(&part_.encoder_state, int(rng() & 1), &tex[rng() % kTextureContextCount]);
      ++long_chains;
    } else {
      scribble(rng, mb);
    }
  }
  EXPECT_EQ(usage_before, usage());
  EXPECT_GT(long_chains, 0);
  EXPECT_GT(foreign_bins, 0);
  for (CodingState *c : cs)
    free_coding_state(c);
}

// An inner snapshot restored after its outer one was restored and new trial bins refilled the log past
// the inner save's position.
TEST_F(CodingStateTest, InnerSnapshotRestoredAfterItsOuterOneAndALongerTrial) {
  std::mt19937 rng(77);
  MacroblockRecord *mb = start_mb(0);
  CodingState *outer = init_coding_state();
  CodingState *inner = init_coding_state();
  ContextVariable *tex = reinterpret_cast<ContextVariable *>(texture_);
  auto bins = [&](int n) {
    for (int i = 0; i < n; ++i)
      cabac_put_bin(&part_.encoder_state, int(rng() & 1), &tex[rng() % kTextureContextCount]);
  };
  save_coding_state(mb, outer);
  bins(50);
  const Copy at_inner = take(mb);
  save_coding_state(mb, inner);
  bins(50);
  restore_coding_state(mb, outer);
  bins(500);
  restore_coding_state(mb, inner);
  expect_same(at_inner, take(mb), false);
  bins(20);
  restore_coding_state(mb, inner); // again from the same save
  expect_same(at_inner, take(mb), false);
  free_coding_state(inner);
  free_coding_state(outer);
}

// Saves above a restore's position kept as the contexts their dropped entries touched: restored after
// new bins (the 8x8-partition pattern: winner saved, next trial from the block start, winner restored),
// caught again after their own restore, written out when a restore drops their base position too, and
// with bins on contexts outside the slice's sets in between.
TEST_F(CodingStateTest, SavesAboveARestoreComeBackAfterNewBins) {
  std::mt19937 rng(2024);
  MacroblockRecord *mb = start_mb(0);
  CodingState *a = init_coding_state(), *b = init_coding_state(), *c = init_coding_state();
  ContextVariable *tex = reinterpret_cast<ContextVariable *>(texture_);
  ContextVariable *mot = reinterpret_cast<ContextVariable *>(motion_);
  std::vector<ContextVariable> foreign(4);
  auto bins = [&](int n) {
    for (int i = 0; i < n; ++i)
      cabac_put_bin(&part_.encoder_state, int(rng() & 1),
                    (i & 3) == 0 ? &mot[rng() % kMotionContextCount] : &tex[rng() % 40]);
  };
  // The block-trial pattern, four blocks with three trials each.
  for (int block = 0; block < 4; ++block) {
    bins(30);
    const Copy start = take(mb);
    save_coding_state(mb, a);
    Copy winner{};
    for (int trial = 0; trial < 3; ++trial) {
      bins(40 + 30 * trial);
      if (trial != 1) {
        winner = take(mb);
        save_coding_state(mb, b);
      }
      if (block == 2 && trial == 1)
        cabac_put_bin(&part_.encoder_state, 1, &foreign[0]);
      restore_coding_state(mb, a);
      SCOPED_TRACE(::testing::Message() << "block " << block << " trial " << trial);
      expect_same(start, take(mb), false);
    }
    restore_coding_state(mb, b);
    expect_same(winner, take(mb), false);
    bins(10);
    restore_coding_state(mb, b); // again, now from the log
    expect_same(winner, take(mb), false);
  }
  // Three nested saves; restores to b, then below it to a, then back up to c and b.
  save_coding_state(mb, a);
  const Copy at_a = take(mb);
  bins(60);
  save_coding_state(mb, b);
  const Copy at_b = take(mb);
  bins(60);
  save_coding_state(mb, c);
  const Copy at_c = take(mb);
  bins(60);
  restore_coding_state(mb, b);
  expect_same(at_b, take(mb), false);
  bins(25);
  restore_coding_state(mb, a);
  expect_same(at_a, take(mb), false);
  bins(80);
  restore_coding_state(mb, c);
  expect_same(at_c, take(mb), false);
  restore_coding_state(mb, b);
  expect_same(at_b, take(mb), false);
  restore_coding_state(mb, a);
  expect_same(at_a, take(mb), false);
  EXPECT_EQ(foreign[0].valMPS, 1); // coded once (an LPS at state 0 flips it), never undone
  free_coding_state(c);
  free_coding_state(b);
  free_coding_state(a);
}

TEST_F(CodingStateTest, ContinuationAfterRestoreWritesTheSameBytes) {
  std::mt19937 rng(99);
  MacroblockRecord *mb = start_mb(0);
  CodingState *cs = init_coding_state();
  for (int i = 0; i < 40; ++i)
    scribble(rng, mb);
  const std::vector<uint8_t> saved_buffer = buffer_;
  const BitstreamRecord saved_stream = stream_;
  const CabacEncoderState saved_enc = part_.encoder_state;
  std::vector<ContextVariable> saved_ctx(reinterpret_cast<ContextVariable *>(texture_),
                                         reinterpret_cast<ContextVariable *>(texture_) +
                                             kTextureContextCount);
  // Path 1: snapshot, trial, restore, then the real write.
  save_coding_state(mb, cs);
  for (int i = 0; i < 5; ++i)
    scribble(rng, mb);
  restore_coding_state(mb, cs);
  std::mt19937 real(7);
  for (int i = 0; i < 200; ++i)
    cabac_put_bin(&part_.encoder_state, int(real() & 1),
                  &reinterpret_cast<ContextVariable *>(texture_)[real() % kTextureContextCount]);
  const std::vector<uint8_t> with_trial = finish_stream();
  // Path 2: the real write alone from the same start.
  buffer_ = saved_buffer;
  stream_ = saved_stream;
  part_.encoder_state = saved_enc;
  std::copy(saved_ctx.begin(), saved_ctx.end(), reinterpret_cast<ContextVariable *>(texture_));
  real.seed(7);
  for (int i = 0; i < 200; ++i)
    cabac_put_bin(&part_.encoder_state, int(real() & 1),
                  &reinterpret_cast<ContextVariable *>(texture_)[real() % kTextureContextCount]);
  EXPECT_EQ(with_trial, finish_stream());
  free_coding_state(cs);
}

TEST_F(CodingStateTest, NothingIsSavedOrRestoredWithoutRdOptimization) {
  input->RDOptimization = 0;
  MacroblockRecord *mb = start_mb(0);
  CodingState *cs = init_coding_state();
  save_coding_state(mb, cs);
  mb->bit_counts[0] = 77;
  cabac_put_bin(&part_.encoder_state, 1, &texture_->cbp_contexts[0][0]);
  const Copy after = take(mb);
  restore_coding_state(mb, cs);
  expect_same(after, take(mb), false);
  free_coding_state(cs);
}

TEST_F(CodingStateTest, IdrPicturesCoverOnlyTheFirstPartition) {
  release();
  input->PartitionMode = 1;
  build(2, 2, 0, 8);
  input->PartitionMode = 1;
  DataPartitionRecord parts[3];
  BitstreamRecord streams[3];
  std::vector<uint8_t> bufs[3];
  for (int i = 0; i < 3; ++i) {
    bufs[i].assign(256, 0);
    init_bitstream(&streams[i], bufs[i].data(), 256);
    parts[i] = DataPartitionRecord{};
    parts[i].bitstream = &streams[i];
  }
  slice_.partArr = parts;
  CodingState *cs = init_coding_state();
  EXPECT_EQ(3, cs->partition_count);
  MacroblockRecord *mb = start_mb(0);
  for (int idr : {1, 0}) {
    picture_.idr_flag = idr;
    for (auto &s : streams)
      init_bitstream(&s, s.streamBuffer, 256);
    save_coding_state(mb, cs);
    for (auto &s : streams)
      s.byte_pos = 9;
    restore_coding_state(mb, cs);
    EXPECT_EQ(0, streams[0].byte_pos);
    EXPECT_EQ(idr ? 9 : 0, streams[1].byte_pos);
    EXPECT_EQ(idr ? 9 : 0, streams[2].byte_pos);
  }
  free_coding_state(cs);
  slice_.partArr = &part_;
}

TEST(ContextPacking, EveryStateAndSymbolSurvivesTheRoundTripAndUsageCountsStay) {
  std::mt19937 rng(3);
  for (int count = 1; count <= 41; ++count) {
    std::vector<ContextVariable> in(static_cast<size_t>(count)), out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      in[size_t(i)].pStateIdx = uint16_t(rng() % 63);
      in[size_t(i)].valMPS = uint8_t(rng() & 1);
      in[size_t(i)].usage_count = int(rng() % 1000);
      out[size_t(i)].usage_count = -7 - i;
      out[size_t(i)].pStateIdx = 62;
      out[size_t(i)].valMPS = 1;
    }
    std::vector<uint8_t> packed(static_cast<size_t>(count));
    pack_contexts(in.data(), count, packed.data());
    unpack_contexts(packed.data(), count, out.data());
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(in[size_t(i)].pStateIdx, out[size_t(i)].pStateIdx) << count << " " << i;
      EXPECT_EQ(in[size_t(i)].valMPS, out[size_t(i)].valMPS) << count << " " << i;
      EXPECT_EQ(-7 - i, out[size_t(i)].usage_count) << count << " " << i;
    }
  }
}

} // namespace
} // namespace quelvo
