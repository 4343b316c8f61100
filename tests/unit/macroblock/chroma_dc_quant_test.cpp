// The chroma DC quantiser against the standard's scaling: a flat chroma residual, which the transforms
// carry in the DC coefficients alone, comes back from the standard's reconstruction of the chosen levels
// close to itself. A quantiser whose shift is one bit off doubles or halves the levels, and the
// reconstruction lands near twice or half the residual. The QPs keep the quantiser step well below the
// residual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "macroblock/quant.h"
#include "macroblock/transform.h"
#include "mb_fixture.h"

namespace quelvo {
namespace {

using test::MbFixture;

TEST(ChromaDcQuant, FlatResidualComesBackWithinAQuarter) {
  const struct {
    int format; // 1 4:2:0, 2 4:2:2
    int depth;
    int max_qp; // chroma QP without the bit-depth offset
  } formats[] = {{1, 8, 30}, {2, 8, 30}, {2, 10, 24}};
  for (const auto &k : formats)
    for (int qp = 0; qp <= k.max_qp; qp += 3)
      for (int residual : {48, -40}) {
        MbFixture f;
        f.set_bit_depth(k.depth);
        img->MbWidthC = 8;
        img->MbHeightC = k.format == 1 ? 8 : 16;
        img->num_chroma_blk8x8 = k.format == 1 ? 2 : 4;
        f.mb.mb_type = I16MB;
        f.mb.chroma_qp[0] = qp;
        const int pred = 128 << (k.depth - 8);
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i) {
            img->mb_pred[1][j][i] = imgpel(pred);
            f.src(1)[j][i] = imgpel(pred + residual);
            img->mb_residual[1][j][i] = residual;
          }
        tq_chroma(&f.mb, 0, 0);
        int worst = 0;
        for (int j = 0; j < img->MbHeightC; ++j)
          for (int i = 0; i < 8; ++i)
            worst = std::max(worst, std::abs(int(f.pic(1)[j][i]) - (pred + residual)));
        EXPECT_LE(worst, std::abs(residual) / 4)
            << "format " << k.format << " depth " << k.depth << " QP " << qp << " residual " << residual;
      }
}

} // namespace
} // namespace quelvo
