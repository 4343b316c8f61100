// The chroma QP of a macroblock (and the one the deblocking filter derives) against the standard's
// table of QPc as a function of qPi, for every qPi the bit depths allow, through both chroma offsets.
#include <gtest/gtest.h>

#include <algorithm>

#include "macroblock/macroblock.h"
#include "mb_test_env.h"
#include "picture/loopFilter.h"

namespace quelvo {
namespace test {
namespace {

// QPc for qPi = 30 .. 51; below 30 QPc equals qPi.
constexpr int kStandardQpcFrom30[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                        36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

int standard_qpc(int qpi) { return qpi < 30 ? qpi : kStandardQpcFrom30[qpi - 30]; }

TEST(ChromaQpTable, EveryQpiThroughBothOffsetsAndTheDeblockingDerivation) {
  for (int bd_offset_c : {0, 12, 24}) // 8, 10 and 12 bits
    for (int offset : {-12, 0, 5, 12})
      for (int qp = -bd_offset_c; qp <= 51; ++qp) {
        const int qpi = std::clamp(qp + offset, -bd_offset_c, 51);
        MbTestEnv env(1, 1);
        img->QpBdOffsetC = bd_offset_c;
        img->chroma_qp_offset[0] = offset;
        img->chroma_qp_offset[1] = -offset;
        MacroblockRecord *mb = env.mb(0);
        mb->mb_qp = qp;
        derive_chroma_qp(mb);
        EXPECT_EQ(mb->chroma_qp[0], standard_qpc(qpi)) << "Cb, QP " << qp << " offset " << offset;
        EXPECT_EQ(mb->chroma_qp[1], standard_qpc(std::clamp(qp - offset, -bd_offset_c, 51)))
            << "Cr, QP " << qp << " offset " << -offset;
        EXPECT_EQ(chroma_qp_of_luma_qp(qp, offset, bd_offset_c), standard_qpc(qpi))
            << "deblocking, QP " << qp << " offset " << offset;
      }
}

} // namespace
} // namespace test
} // namespace quelvo
