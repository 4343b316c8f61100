// An independent CAVLC residual block reader built from the code tables given as bit strings, used to
// read back what the encoder's writers produced.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mb_test_env.h"

namespace quelvo {
namespace test {

struct CavlcTextTables {
  // coeff_token table name -> code -> (TotalCoeff, TrailingOnes)
  std::map<std::string, std::map<std::string, std::pair<int, int>>> coeff_token;
  // total_zeros table name -> tzVlcIndex -> code -> total_zeros
  std::map<std::string, std::map<int, std::map<std::string, int>>> total_zeros;
  // zerosLeft (7 for > 6) -> code -> run_before
  std::map<int, std::map<std::string, int>> run_before;
  std::vector<std::string> rows; // every data row, for the completeness checks
  bool loaded = false;

  static const CavlcTextTables &get() {
    static CavlcTextTables t = load();
    return t;
  }

private:
  static CavlcTextTables load() {
    CavlcTextTables t;
    std::ifstream in(std::string(QUELVO_TEST_DATA_DIR) + "/cavlc_tables.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      std::istringstream ss(line);
      std::string name;
      ss >> name;
      t.rows.push_back(line);
      if (name == "coeff_token") {
        std::string table, code;
        int tc, t1;
        ss >> table >> tc >> t1 >> code;
        t.coeff_token[table][code] = {tc, t1};
      } else if (name == "run_before") {
        int zl, run;
        std::string code;
        ss >> zl >> run >> code;
        t.run_before[zl][code] = run;
      } else {
        int idx, tz;
        std::string code;
        ss >> idx >> tz >> code;
        t.total_zeros[name][idx][code] = tz;
      }
    }
    t.loaded = !t.rows.empty();
    return t;
  }
};

// Reads one prefix code of the map; returns false when no code matches within 32 bits.
template <typename V> bool read_code(BitReader &r, const std::map<std::string, V> &codes, V *out) {
  std::string s;
  while (s.size() < 32 && !r.at_end()) {
    s += static_cast<char>('0' + r.bit());
    auto it = codes.find(s);
    if (it != codes.end()) {
      *out = it->second;
      return true;
    }
  }
  return false;
}

// Reads residual_block_cavlc(); nC -1 and -2 select the chroma DC tables. Returns the coefficients in
// scan order (max_coeff entries), or an empty vector when the bits do not parse.
inline std::vector<int> read_cavlc_block(BitReader &r, int nC, int max_coeff) {
  const CavlcTextTables &t = CavlcTextTables::get();
  const char *table = nC == -1   ? "nCm1"
                      : nC == -2 ? "nCm2"
                      : nC < 2   ? "nC0_1"
                      : nC < 4   ? "nC2_3"
                      : nC < 8   ? "nC4_7"
                                 : "nC8";
  std::pair<int, int> token;
  if (!read_code(r, t.coeff_token.at(table), &token))
    return {};
  const int tc = token.first, t1 = token.second;
  std::vector<int> coeffs(max_coeff, 0);
  if (tc == 0)
    return coeffs;
  std::vector<int> level(tc), run(tc, 0);
  int suffix_length = (tc > 10 && t1 < 3) ? 1 : 0;
  for (int i = 0; i < tc; ++i) {
    if (i < t1) {
      level[i] = r.bit() ? -1 : 1;
      continue;
    }
    int prefix = 0;
    while (r.bit() == 0) {
      ++prefix;
      if (prefix > 40)
        return {};
    }
    int level_code = (prefix < 15 ? prefix : 15) << suffix_length;
    int suffix_size = suffix_length;
    if (prefix == 14 && suffix_length == 0)
      suffix_size = 4;
    if (prefix >= 15)
      suffix_size = prefix - 3;
    if (suffix_size > 0)
      level_code += r.bits(suffix_size);
    if (prefix >= 15 && suffix_length == 0)
      level_code += 15;
    if (prefix >= 16)
      level_code += (1 << (prefix - 3)) - 4096;
    if (i == t1 && t1 < 3)
      level_code += 2;
    level[i] = (level_code % 2 == 0) ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
    if (suffix_length == 0)
      suffix_length = 1;
    const int a = level[i] < 0 ? -level[i] : level[i];
    if (a > (3 << (suffix_length - 1)) && suffix_length < 6)
      ++suffix_length;
  }
  int zeros_left = 0;
  if (tc < max_coeff) {
    const char *tz_table = max_coeff == 4   ? "total_zeros_2x2"
                           : max_coeff == 8 ? "total_zeros_2x4"
                                            : "total_zeros_4x4";
    if (!read_code(r, t.total_zeros.at(tz_table).at(tc), &zeros_left))
      return {};
  }
  for (int i = 0; i < tc - 1; ++i) {
    if (zeros_left > 0) {
      if (!read_code(r, t.run_before.at(zeros_left < 7 ? zeros_left : 7), &run[i]))
        return {};
    }
    zeros_left -= run[i];
  }
  run[tc - 1] = zeros_left;
  int pos = -1;
  for (int i = tc - 1; i >= 0; --i) {
    pos += run[i] + 1;
    if (pos >= max_coeff)
      return {};
    coeffs[pos] = level[i];
  }
  return coeffs;
}

} // namespace test
} // namespace quelvo
