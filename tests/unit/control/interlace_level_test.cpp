// The level rule for interlaced coding: field and MBAFF coding are accepted at levels 2.1 to 4.1 and
// refused below and above, whichever of the two interlace keys asks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_helpers.h"
#include "configfile.h"

namespace quelvo::testing_config {
namespace {

class InterlaceLevel : public ConfigScratch {
protected:
  void SetUp() override {
    ConfigScratch::SetUp();
    write_source("in.yuv", 176, 144, 4);
    write("encoder.cfg", "InputFile = in.yuv\nIntraPeriod = 1\nIntraBottom = 1\nRDOptimization = 1\n");
  }
};
using InterlaceLevelDeathTest = InterlaceLevel;

const char *const kInterlaceKeys[] = {"PicInterlace=1", "PicInterlace=2", "MbInterlace=1"};

TEST_F(InterlaceLevel, AcceptedFromLevel21To41) {
  for (const char *interlace : kInterlaceKeys)
    for (int level : {21, 30, 41}) {
      SCOPED_TRACE(std::string(interlace) + " at level " + std::to_string(level));
      configure_quiet({interlace, "LevelIDC=" + std::to_string(level)});
      EXPECT_EQ(input->LevelIDC, level);
      EXPECT_NE(input->PicInterlace + input->MbInterlace, 0);
      close_files();
    }
}

TEST_F(InterlaceLevelDeathTest, RefusedBelow21AndAbove41) {
  for (const char *interlace : kInterlaceKeys)
    for (int level : {20, 42, 50}) {
      EXPECT_EXIT(configure_muted({"-p", interlace, "-p", "LevelIDC=" + std::to_string(level)}),
                  ::testing::ExitedWithCode(status_of(500)),
                  last_line_re("\nInterlace modes only supported for LevelIDC in the range of 21 and 41. "
                               "Please check your settings.\n"))
          << interlace << " at level " << level;
    }
}

} // namespace
} // namespace quelvo::testing_config
