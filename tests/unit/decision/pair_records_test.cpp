// MBAFF pair records: each macroblock of a pair is written with its own bi-predictive variant and refined
// vectors, although the bottom macroblock's search refills the shared refined sets before the top one is
// written.
#include <gtest/gtest.h>

#include "decision/rd_work.h"
#include "macroblock/macroblock.h"
#include "../motion/motion_fixture.h"

namespace quelvo {
namespace {

using PairRecords = test::MotionTest;

// Fills list l of refined set `variant` for the current macroblock with vectors derived from seed.
void fill_refined(int variant, int seed) {
  short ******set = variant == 1 ? img->bipred_mvs_a : img->bipred_mvs_b;
  for (int l = 0; l < 2; ++l)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        set[j][i][l][0][1][0] = short(seed + 4 * j + i + 16 * l);
        set[j][i][l][0][1][1] = short(-seed - j);
      }
}

TEST_F(PairRecords, EachMacroblockOfThePairKeepsItsRefinedVectors) {
  struct Case {
    int top_variant, bottom_variant;
  };
  // Same set in both (the bottom overwrites the top's vectors), different sets, and a plain top after a
  // refined bottom (the top must not take the bottom's variant).
  const Case cases[] = {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {0, 1}, {1, 0}};
  for (const Case &k : cases) {
    RdMbRecord top{}, bottom{};
    const int top_addr = 0, bottom_addr = test::kMbs; // the pair: one column, two rows
    set_mb(top_addr);
    mb()->mb_type = 1;
    mb()->bipred_me_mode = int16_t(k.top_variant);
    fill_refined(1, 100);
    fill_refined(2, 200);
    keep_bipred_motion(&top, mb());
    set_mb(bottom_addr);
    mb()->mb_type = 1;
    mb()->bipred_me_mode = int16_t(k.bottom_variant);
    fill_refined(1, 300);
    fill_refined(2, 400);
    keep_bipred_motion(&bottom, mb());

    // The pair is written: top first, then bottom, each from its record.
    const int seeds[2][3] = {{0, 100, 200}, {0, 300, 400}};
    const RdMbRecord *records[2] = {&top, &bottom};
    const int variants[2] = {k.top_variant, k.bottom_variant};
    for (int m = 0; m < 2; ++m) {
      set_mb(m == 0 ? top_addr : bottom_addr);
      mb()->bipred_me_mode = 7; // whatever the last trial left
      restore_bipred_motion(records[m], mb());
      ASSERT_EQ(mb()->bipred_me_mode, variants[m]) << k.top_variant << "/" << k.bottom_variant;
      if (variants[m] == 0)
        continue;
      short ******set = variants[m] == 1 ? img->bipred_mvs_a : img->bipred_mvs_b;
      const int seed = seeds[m][variants[m]];
      for (int l = 0; l < 2; ++l)
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) {
            const short want[2] = {short(seed + 4 * j + i + 16 * l), short(-seed - j)};
            const short *pic = enc_cur_picture->block_mv[l][img->blk4_y + j][img->blk4_x + i];
            for (int c = 0; c < 2; ++c) {
              ASSERT_EQ(set[j][i][l][0][1][c], want[c]) << "macroblock " << m << " list " << l;
              ASSERT_EQ(pic[c], want[c]) << "picture vector, macroblock " << m << " list " << l;
            }
          }
    }
  }
}

} // namespace
} // namespace quelvo
