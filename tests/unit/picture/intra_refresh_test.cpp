#include "picture/intra_refresh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "configfile.h"
#include "control/memalloc.h"
#include "global.h"

namespace quelvo {
namespace {

TEST(RandomGenerator, SharedSequence) {
  random_seed(1);
  // x = x * 214013 + 2531011 mod 2^32, draw (x >> 16) & 32767.
  uint32_t x = 1;
  for (int i = 0; i < 1000; ++i) {
    x = x * 214013u + 2531011u;
    ASSERT_EQ(random_draw(), static_cast<int>((x >> 16) & 32767));
  }
  random_seed(1);
  EXPECT_EQ(random_draw(), 41);
}

// The forced-intra list of each pass, for a picture of w x h macroblocks.
std::vector<std::vector<int>> refresh_lists(int w, int h, int count, int passes) {
  RandomIntraInit(w, h, count);
  std::vector<std::vector<int>> lists;
  for (int p = 0; p < passes; ++p) {
    advance_intra_refresh();
    std::vector<int> l;
    for (int a = 0; a < w * h; ++a)
      if (is_refresh_intra_mb(a))
        l.push_back(a);
    lists.push_back(l);
  }
  release_intra_refresh();
  return lists;
}

TEST(RandomIntraRefresh, PatternIsAPermutationWalkedInSteps) {
  // 99 macroblocks, 9 forced per pass: passes 0 .. 10 walk pattern positions 9 .. 107 (mod 99), so
  // every macroblock is forced exactly once, and pass 11 repeats pass 0.
  const int w = 11, h = 9, c = 9;
  auto lists = refresh_lists(w, h, c, 12);
  EXPECT_EQ(lists, refresh_lists(w, h, c, 12)); // the same in every run
  std::multiset<int> seen;
  for (int p = 0; p < 11; ++p) {
    EXPECT_EQ(static_cast<int>(lists[p].size()), c);
    seen.insert(lists[p].begin(), lists[p].end());
  }
  EXPECT_EQ(seen.size(), 99u);
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 99u);
  EXPECT_EQ(lists[11], lists[0]);
  for (const auto &l : refresh_lists(w, h, 0, 3))
    EXPECT_TRUE(l.empty());
}

TEST(RandomIntraRefresh, LargePictureFillsUnreachableSlotsInOrder) {
  // 256 x 160 macroblocks: draws reach only slots below 32768; the pattern is still a permutation
  // whose first 32768 positions are drawn and whose last positions fill slots 32768 .. n - 1 in order.
  const int w = 256, h = 160, n = w * h;
  RandomIntraInit(w, h, n);
  advance_intra_refresh(); // pass 0 lists pattern positions n .. 2n - 1, that is every slot in order
  for (int a = 0; a < n; ++a)
    ASSERT_TRUE(is_refresh_intra_mb(a)) << a;
  release_intra_refresh();
  random_seed(1);
  std::vector<int> slot_of_draw;
  std::vector<bool> used(32768, false);
  while (slot_of_draw.size() < 32768) {
    int r = random_draw();
    if (!used[r]) {
      used[r] = true;
      slot_of_draw.push_back(r);
    }
  }
  // The refresh list of a count-1 walk shows the pattern entry by entry: pass p lists slot (1 + p) mod n.
  // Slots are read where they are cheap to check: the first draws' slots and both ends of the tail.
  std::vector<bool> wanted(n, false);
  for (int i = 0; i < 40; ++i)
    wanted[slot_of_draw[i]] = true;
  for (int s = 32768; s < 32768 + 40; ++s)
    wanted[s] = wanted[n - 1 - (s - 32768)] = true;
  RandomIntraInit(w, h, 1);
  std::vector<int> pattern(n, -1);
  for (int p = 0; p < n; ++p) {
    advance_intra_refresh();
    if (!wanted[(1 + p) % n])
      continue;
    for (int a = 0; a < n; ++a)
      if (is_refresh_intra_mb(a)) {
        pattern[(1 + p) % n] = a;
        break;
      }
  }
  release_intra_refresh();
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(pattern[slot_of_draw[i]], i) << i;
  for (int s = 0; s < n; ++s)
    if (wanted[s] && s >= 32768) {
      EXPECT_EQ(pattern[s], s) << s;
    }
}

class SpFiles : public testing::Test {
protected:
  void SetUp() override {
    saved_img_ = img;
    saved_input_ = *input;
    img = &state_;
    *input = ConfigParams{};
    state_.luma_width = 16;
    state_.luma_height = 16;
    state_.chroma_width = 8;
    state_.chroma_height = 8;
    state_.luma_sample_count = 256;
    get_mem2Dint(&sp_level_map, 16, 16);
    get_mem3Dint(&sp_level_map_uv, 2, 8, 8);
    dir_ = testing::TempDir();
  }
  void TearDown() override {
    free_mem2Dint(sp_level_map);
    free_mem3Dint(sp_level_map_uv, 2);
    sp_level_map = nullptr;
    sp_level_map_uv = nullptr;
    sp_output_count = 0;
    img = saved_img_;
    *input = saved_input_;
  }
  void fill(int base) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        sp_level_map[y][x] = base + y * 16 + x;
    for (int uv = 0; uv < 2; ++uv)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          sp_level_map_uv[uv][y][x] = -(base + uv * 64 + y * 8 + x);
  }
  PictureCodingState state_{};
  PictureCodingState *saved_img_ = nullptr;
  ConfigParams saved_input_{};
  std::string dir_;
};

TEST_F(SpFiles, DumpTruncatesThenAppendsAndLoadSeeksByRecord) {
  std::string out = dir_ + "/sp_levels.bin";
  {
    FILE *f = std::fopen(out.c_str(), "wb");
    std::fputs("stale content", f);
    std::fclose(f);
  }
  std::snprintf(input->SP_output_name, kConfigStringSize, "%s", out.c_str());
  fill(1000);
  dump_sp_levels();
  fill(5000);
  dump_sp_levels();
  FILE *f = std::fopen(out.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), 2 * 4 * (256 + 128));
  std::fclose(f);

  // Loading reads record sp_output_count, at 4 x count x (3 x samples / 2) bytes.
  std::snprintf(input->SP2_input_name2, kConfigStringSize, "%s", out.c_str());
  sp_output_count = 1;
  fill(0);
  load_sp_levels();
  EXPECT_EQ(sp_output_count, 2);
  EXPECT_EQ(sp_level_map[0][0], 5000);
  EXPECT_EQ(sp_level_map[15][15], 5255);
  EXPECT_EQ(sp_level_map_uv[1][7][7], -(5000 + 64 + 63));
}

TEST_F(SpFiles, FailuresEndWithMinusOne) {
  std::snprintf(input->SP2_input_name2, kConfigStringSize, "%s", (dir_ + "/missing.bin").c_str());
  EXPECT_EXIT(load_sp_levels(), testing::ExitedWithCode(255), "");
  std::string shortfile = dir_ + "/short.bin";
  FILE *f = std::fopen(shortfile.c_str(), "wb");
  std::fputs("abc", f);
  std::fclose(f);
  std::snprintf(input->SP2_input_name2, kConfigStringSize, "%s", shortfile.c_str());
  EXPECT_EXIT(load_sp_levels(), testing::ExitedWithCode(255), "");
  std::snprintf(input->SP_output_name, kConfigStringSize, "%s", "/nonexistent-dir/x.bin");
  EXPECT_EXIT(dump_sp_levels(), testing::ExitedWithCode(255), "");
}

} // namespace
} // namespace quelvo

namespace quelvo {
namespace {

// Above 32768 macroblocks a draw cannot reach every slot: the walk still covers each macroblock once.
TEST(RandomIntraRefresh, LargePicturesGetACompletePattern) {
  const int w = 256, h = 144, n = w * h;  // 36864 macroblocks
  const int c = n / 8;
  auto lists = refresh_lists(w, h, c, 8);
  std::set<int> seen;
  for (const auto &l : lists)
    seen.insert(l.begin(), l.end());
  EXPECT_EQ(static_cast<int>(seen.size()), n);
}

}  // namespace
}  // namespace quelvo
