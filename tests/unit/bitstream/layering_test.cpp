// Layers point one way: the bit writer and headers below the picture road and the decisions, the
// macroblock layer below the decisions. A lower layer that includes a higher one's header fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct LayerRule {
  const char *layer;                  // directory under src/
  std::vector<std::string> forbidden; // include prefixes it must not use
};

TEST(Layering, LowerLayersIncludeNoHigherLayer) {
  const LayerRule rules[] = {
      {"bitstream", {"picture/", "decision/"}},
      {"macroblock", {"decision/"}},
  };
  for (const auto &rule : rules) {
    const std::filesystem::path dir = std::filesystem::path(QUELVO_SOURCE_DIR) / "src" / rule.layer;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      ++files;
      std::ifstream in(entry.path());
      int line_no = 0;
      for (std::string line; std::getline(in, line);) {
        ++line_no;
        if (line.rfind("#include \"", 0) != 0)
          continue;
        for (const auto &prefix : rule.forbidden)
          EXPECT_NE(line.compare(10, prefix.size(), prefix), 0)
              << entry.path().filename().string() << ":" << line_no << ": " << line;
      }
    }
    EXPECT_GT(files, 0) << rule.layer;
  }
}

} // namespace
