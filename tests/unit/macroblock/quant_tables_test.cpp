// The generated scan and dequantisation tables against the table file they were made from.
#include "macroblock/quant_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo {
namespace {

// Checks the scan orders and 8x8 dequantisation values against a text file read at run time.
// read_rows turns each line into a name with its integers, skipping blank lines and those that
// start with '#', and each test reads the file afresh. A file that cannot be opened yields an
// empty map, and a missing name makes rows.at throw.
std::map<std::string, std::vector<int>> read_rows() {
  std::map<std::string, std::vector<int>> rows;
  std::ifstream f(std::string(QUELVO_TEST_DATA_DIR) + "/scans_and_matrices.txt");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream is(line);
    std::string name;
    is >> name;
    int v;
    while (is >> v)
      rows[name].push_back(v);
  }
  return rows;
}

TEST(QuantTables, ScansArePermutationsAndMatchTheTableFile) {
  const auto rows = read_rows();
  // Stops here with a clear message, before rows.at would throw on the empty map.
  ASSERT_FALSE(rows.empty()) << "table file not found";
  struct Case {
    const char *name;
    const uint8_t (*scan)[2];
    int n;
  };
  const Case cases[] = {{"zigzag4x4_frame", zigzag_scan_4x4, 4},
                        {"field4x4", field_scan_4x4, 4},
                        {"zigzag8x8_frame", zigzag_scan_8x8, 8},
                        {"field8x8", field_scan_8x8, 8}};
  for (const Case &c : cases) {
    const std::vector<int> &raster = rows.at(c.name);
    ASSERT_EQ(raster.size(), size_t(c.n * c.n)) << c.name;
    std::vector<int> seen;
    for (int k = 0; k < c.n * c.n; ++k) {
      // A scan entry is (x, y) and the file holds raster indices: in a 4x4 block, (1, 2) is 2 x 4
      // + 1 = 9.
      EXPECT_EQ(c.scan[k][1] * c.n + c.scan[k][0], raster[size_t(k)]) << c.name << " " << k;
      seen.push_back(c.scan[k][1] * c.n + c.scan[k][0]);
    }
    // Once sorted, the indices equal 0, 1, 2 and so on only if each position occurs exactly once,
    // so a duplicate or a gap shows here.
    std::sort(seen.begin(), seen.end());
    for (int k = 0; k < c.n * c.n; ++k)
      EXPECT_EQ(seen[size_t(k)], k) << c.name;
  }
  // Spot checks against the standard: zig-zag 4x4 index 3 is (0,2), field 4x4 index 2 is (1,0).
  EXPECT_EQ(zigzag_scan_4x4[3][0], 0);
  EXPECT_EQ(zigzag_scan_4x4[3][1], 2);
  EXPECT_EQ(field_scan_4x4[2][0], 1);
  EXPECT_EQ(field_scan_4x4[2][1], 0);
}

TEST(QuantTables, Dequant8x8ValuesMatchTheTableFile) {
  const auto rows = read_rows();
  for (int m = 0; m < 6; ++m) {
    const std::vector<int> &v = rows.at("v8x8_" + std::to_string(m));
    // Must hold before the loop, which reads six values by index.
    ASSERT_EQ(v.size(), 6u);
    for (int c = 0; c < 6; ++c)
      EXPECT_EQ(dequant_coef_8x8_class[m][c], v[size_t(c)]);
  }
  EXPECT_EQ(dequant_coef_8x8_class[0][0], 20);
  EXPECT_EQ(dequant_coef_8x8_class[5][2], 58);
  // Position classes of the standard.
  EXPECT_EQ(dequant_class_8x8(4, 0), 0);
  EXPECT_EQ(dequant_class_8x8(3, 5), 1);
  EXPECT_EQ(dequant_class_8x8(6, 2), 2);
  EXPECT_EQ(dequant_class_8x8(4, 1), 3);
  EXPECT_EQ(dequant_class_8x8(0, 6), 4);
  EXPECT_EQ(dequant_class_8x8(1, 2), 5);
}

} // namespace
} // namespace quelvo
