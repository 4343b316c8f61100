// Rounding offsets and adaptive-rounding weights.
#include "macroblock/rounding.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configfile.h"
#include "control/configure.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

// Prepares the rounding offsets used in quantisation and selects the adaptive-rounding weights.
// Setup allocates the tables and fills base lists of 16-bit offsets from an offset file or from
// defaults. The build functions then pick the lists that fit the current slice type, scale them by
// QP into per-plane tables and point the cur_ tables at the plane being coded. Setup must come
// before a build, and a build must be repeated when the slice type or the base lists change. The
// order of the names fixes the list numbers used by the defaults and the builds.
const char *const offset_list_names_4x4[kOffsetListCount] = {
    "INTRA4X4_LUMA_INTRA",  "INTRA4X4_CHROMAU_INTRA",  "INTRA4X4_CHROMAV_INTRA",
    "INTRA4X4_LUMA_INTERP", "INTRA4X4_CHROMAU_INTERP", "INTRA4X4_CHROMAV_INTERP",
    "INTRA4X4_LUMA_INTERB", "INTRA4X4_CHROMAU_INTERB", "INTRA4X4_CHROMAV_INTERB",
    "INTER4X4_LUMA_INTERP", "INTER4X4_CHROMAU_INTERP", "INTER4X4_CHROMAV_INTERP",
    "INTER4X4_LUMA_INTERB", "INTER4X4_CHROMAU_INTERB", "INTER4X4_CHROMAV_INTERB"};
// Grouped by colour component, unlike the 4x4 names: 0 to 4 luma, 5 to 9 the first chroma
// component, 10 to 14 the second. default_intra_8x8 and build_level_offset_8x8 rest on this order
// and must change with it.
const char *const offset_list_names_8x8[kOffsetListCount] = {
    "INTRA8X8_LUMA_INTRA",     "INTRA8X8_LUMA_INTERP",    "INTRA8X8_LUMA_INTERB",
    "INTER8X8_LUMA_INTERP",    "INTER8X8_LUMA_INTERB",    "INTRA8X8_CHROMAU_INTRA",
    "INTRA8X8_CHROMAU_INTERP", "INTRA8X8_CHROMAU_INTERB", "INTER8X8_CHROMAU_INTERP",
    "INTER8X8_CHROMAU_INTERB", "INTRA8X8_CHROMAV_INTRA",  "INTRA8X8_CHROMAV_INTERP",
    "INTRA8X8_CHROMAV_INTERB", "INTER8X8_CHROMAV_INTERP", "INTER8X8_CHROMAV_INTERB"};

// Values as read from the offset file, one row for each name. Rows are copied whole into the base
// lists, so a list the file leaves out supplies what is here, zero at program start.
int16_t offset_input_4x4[kOffsetListCount][16];
int16_t offset_input_8x8[kOffsetListCount][64];
int offset_input_read_4x4[kOffsetListCount];
int offset_input_read_8x8[kOffsetListCount];
int rounding_qp_count = 0;
// Indexed [plane][intra][qp][row][column]. The pointers lead into store_4x4 and store_8x8, so they
// hold only until the tables are released or created again.
int (*round_offset_4x4[3][2])[4][4];
int (*round_offset_8x8[3][2])[8][8];
int (*cur_round_offset_4x4[2])[4][4];
int (*cur_round_offset_8x8[2])[8][8];
int adapt_rnd_weight = 0;
int adapt_rnd_weight_cr = 0;

namespace {

// 1 when all QPs share one set of base lists, otherwise one set for each QP.
int set_count = 0;
std::vector<int16_t> lists_4x4; // [set][list][16]
std::vector<int16_t> lists_8x8; // [set][list][64]
std::vector<int> store_4x4;     // [plane][intra][qp][16]
std::vector<int> store_8x8;     // [plane][intra][qp][64]

// Intra lists of I slices round by one third of the step, every other list by one sixth.
constexpr int16_t kDefaultIntraOffset = 682, kDefaultOffset = 342;
bool default_intra_4x4(int list) { return list <= 2; }
bool default_intra_8x8(int list) { return list == 0 || list == 5 || list == 10; }

// Splits an offset file into tokens: blanks, tabs and commas separate, a line end ends a token and a
// quoted string, '#' starts a comment, a carriage return is skipped; at most 1000 tokens.
std::vector<std::string> tokenise(const char *text) {
  constexpr size_t kMaxTokens = 1000;
  std::vector<std::string> tokens;
  std::string cur;
  bool in_token = false, quoted = false;
  auto finish = [&] {
    // in_token decides, not the length of cur, so an empty pair of quotes still yields a token.
    // Tokens past the limit are discarded without a message.
    if (in_token && tokens.size() < kMaxTokens)
      tokens.push_back(cur);
    cur.clear();
    in_token = false;
  };
  for (const char *p = text; *p; ++p) {
    const char ch = *p;
    if (ch == '\r')
      continue;
    if (ch == '\n') {
      quoted = false;
      finish();
    } else if (quoted) {
      if (ch == '"') {
        quoted = false;
        finish();
      } else {
        // Inside quotes blanks, commas and '#' are plain characters.
        cur += ch;
      }
    } else if (ch == '#') {
      finish();
      // Looks one character ahead and stops in front of the line end or the final null, so that
      // the outer loop still sees it.
      while (p[1] && p[1] != '\n')
        ++p;
    } else if (ch == '"') {
      finish();
      quoted = true;
      in_token = true;
    } else if (ch == ' ' || ch == '\t' || ch == ',') {
      finish();
    } else {
      // '=' is no separator and needs blanks around it: "A = 1,2" gives the four tokens A, =, 1
      // and 2, while "A=1" stays a single token.
      cur += ch;
      in_token = true;
    }
  }
  finish();
  return tokens;
}

bool parse_int(const std::string &s, long *v) {
  // strtol leaves its end pointer on the null for an empty string, which would pass the test
  // below, so that case is refused first. Overflow shows in errno and trailing characters in *end:
  // 12 passes, 12a does not.
  if (s.empty())
    return false;
  char *end = nullptr;
  errno = 0;
  *v = std::strtol(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

int family_of_slice(int slice_type) { // 0 I, 1 P, 2 B
  if (slice_type == I_SLICE || slice_type == SI_SLICE)
    return 0;
  if (slice_type == B_SLICE)
    return 2;
  // SP slices share the lists and weights of P slices.
  return 1;
}

} // namespace

int rounding_set_of_qp(int qp) { return set_count == 1 ? 0 : qp; }
// The pointer leads into the flat store and is valid until the tables are created again or
// released.
int16_t *offset_lists_4x4(int set, int list) {
  return &lists_4x4[(size_t(set) * kOffsetListCount + size_t(list)) * 16];
}
int16_t *offset_lists_8x8(int set, int list) {
  return &lists_8x8[(size_t(set) * kOffsetListCount + size_t(list)) * 64];
}

void create_rounding_offset_tables() {
  // One QP range serves luma and chroma, so the larger depth counts. Each extra bit adds 6 QPs: 8
  // bits give 52 and 10 bits give 64.
  const int depth = input->BitDepthLuma > input->BitDepthChroma ? input->BitDepthLuma : input->BitDepthChroma;
  rounding_qp_count = 6 * depth + 4;
  set_count = input->AdaptRoundingFixed ? 1 : rounding_qp_count;
  const size_t qps = size_t(rounding_qp_count);
  lists_4x4.assign(size_t(set_count) * kOffsetListCount * 16, 0);
  lists_8x8.assign(size_t(set_count) * kOffsetListCount * 64, 0);
  store_4x4.assign(6 * qps * 16, 0);
  store_8x8.assign(6 * qps * 64, 0);
  for (int p = 0; p < 3; ++p)
    for (int intra = 0; intra < 2; ++intra) {
      // Taken after the assign calls, which may move the storage. With 52 QPs, plane 1 intra has k
      // = 3 * 52 = 156 and starts at element 2496 of store_4x4.
      const size_t k = size_t(p * 2 + intra) * qps;
      round_offset_4x4[p][intra] = reinterpret_cast<int(*)[4][4]>(&store_4x4[k * 16]);
      round_offset_8x8[p][intra] = reinterpret_cast<int(*)[8][8]>(&store_8x8[k * 64]);
    }
  for (int intra = 0; intra < 2; ++intra) {
    cur_round_offset_4x4[intra] = round_offset_4x4[0][intra];
    cur_round_offset_8x8[intra] = round_offset_8x8[0][intra];
  }
}

void release_rounding_offset_tables() {
  // Swapping with an empty vector gives the memory back, which clear() need not do; the pointers
  // into it are then nulled so that none dangles.
  std::vector<int16_t>().swap(lists_4x4);
  std::vector<int16_t>().swap(lists_8x8);
  std::vector<int>().swap(store_4x4);
  std::vector<int>().swap(store_8x8);
  for (int p = 0; p < 3; ++p)
    for (int intra = 0; intra < 2; ++intra) {
      round_offset_4x4[p][intra] = nullptr;
      round_offset_8x8[p][intra] = nullptr;
    }
  cur_round_offset_4x4[0] = cur_round_offset_4x4[1] = nullptr;
  cur_round_offset_8x8[0] = cur_round_offset_8x8[1] = nullptr;
  set_count = rounding_qp_count = 0;
}

// Takes items made of a name, '=' and 16 or 64 values. A list named twice keeps the later values.
void read_offset_items(const char *text) {
  const std::vector<std::string> tokens = tokenise(text);
  size_t t = 0;
  while (t < tokens.size()) {
    const std::string &name = tokens[t];
    int list = -1;
    bool is8x8 = false;
    for (int i = 0; i < kOffsetListCount && list < 0; ++i) {
      if (name == offset_list_names_4x4[i])
        list = i;
      else if (name == offset_list_names_8x8[i])
        list = i, is8x8 = true;
    }
    if (list < 0) {
      std::snprintf(message_buf, kMessageBufSize,
                    " Parsing error in config file: Parameter Name '%s' not recognized.", name.c_str());
      // The code below relies on this call not returning, since a list of -1 would index in front
      // of the arrays.
      exit_with_error(message_buf, 300);
    }
    if (t + 1 >= tokens.size() || tokens[t + 1] != "=") {
      std::snprintf(message_buf, kMessageBufSize,
                    " Parsing error in config file: '=' expected as the second token in each item.");
      exit_with_error(message_buf, 300);
    }
    t += 2;
    const int count = is8x8 ? 64 : 16;
    int16_t *dst = is8x8 ? offset_input_8x8[list] : offset_input_4x4[list];
    // The name fixes the count. A list that is too short runs into the next name and fails as
    // non-numeric; one that is too long leaves a number where a name is expected and fails there.
    for (int k = 0; k < count; ++k, ++t) {
      const std::string found = t < tokens.size() ? tokens[t] : std::string();
      long v = 0;
      if (!parse_int(found, &v)) {
        std::snprintf(message_buf, kMessageBufSize,
                      " Parsing error: Expected numerical value for Parameter of %s, found '%s'.",
                      name.c_str(), found.c_str());
        exit_with_error(message_buf, 300);
      }
      // Offsets are stored in 16 bits and scaled up to the quantiser's precision: refuse what would not
      // stay a fraction of the quantisation step.
      if (v < 0 || v > kOffsetMaxValue) {
        std::snprintf(message_buf, kMessageBufSize, " Parsing error: Value %ld of %s out of range (0 to %d).",
                      v, name.c_str(), kOffsetMaxValue);
        exit_with_error(message_buf, 300);
      }
      dst[k] = int16_t(v);
    }
    (is8x8 ? offset_input_read_8x8 : offset_input_read_4x4)[list] = 1;
    std::printf(".");
  }
}

void load_rounding_offset_lists() {
  // Every set receives the same values, so QPs with sets of their own start out alike.
  for (int s = 0; s < set_count; ++s)
    for (int l = 0; l < kOffsetListCount; ++l) {
      int16_t *d4 = offset_lists_4x4(s, l), *d8 = offset_lists_8x8(s, l);
      if (input->OffsetMatrixPresentFlag) {
        std::memcpy(d4, offset_input_4x4[l], sizeof(int16_t) * 16);
        std::memcpy(d8, offset_input_8x8[l], sizeof(int16_t) * 64);
      } else {
        for (int k = 0; k < 16; ++k)
          d4[k] = default_intra_4x4(l) ? kDefaultIntraOffset : kDefaultOffset;
        for (int k = 0; k < 64; ++k)
          d8[k] = default_intra_8x8(l) ? kDefaultIntraOffset : kDefaultOffset;
      }
    }
}

void setup_rounding_offsets() {
  // Creation comes first because it sizes the lists filled at the end. The file is read in
  // between, as a failed read clears OffsetMatrixPresentFlag and so makes the fill take the
  // defaults.
  create_rounding_offset_tables();
  if (input->OffsetMatrixPresentFlag) {
    std::printf("Parsing Quantization Offset Matrix file %s ", input->QOffsetMatrixFile);
    // The configuration reader's file rules (size limit, messages) apply to the offset file too.
    std::unique_ptr<char[]> text = GetConfigFileContent(input->QOffsetMatrixFile);
    if (text) {
      read_offset_items(text.get());
    } else {
      std::printf("\nError: %s\nProceeding with default values for all matrices.", message_buf);
      input->OffsetMatrixPresentFlag = 0;
    }
    std::printf("\n");
  }
  load_rounding_offset_lists();
}

namespace {

void set_weights(int family) {
  const int ref = img->nal_reference_idc != 0 ? 1 : 0;
  static const int kKeyColumn[3] = {2, 0, 1}; // I, P, B columns of the weight keys
  adapt_rnd_weight = input->AdaptRndWFactor[ref][kKeyColumn[family]];
  adapt_rnd_weight_cr = input->AdaptRndCrWFactor[ref][kKeyColumn[family]];
}

void select_current_plane() {
  // Only separately coded colour planes move the cur_ tables; joint coding and any other plane id
  // stay on plane 0.
  const int p = (input->SeparateColourPlane && (img->colour_plane_id == 1 || img->colour_plane_id == 2))
                    ? img->colour_plane_id
                    : 0;
  for (int intra = 0; intra < 2; ++intra) {
    cur_round_offset_4x4[intra] = round_offset_4x4[p][intra];
    cur_round_offset_8x8[intra] = round_offset_8x8[p][intra];
  }
}

} // namespace

void build_level_offset_4x4() {
  const int family = family_of_slice(img->slice_type);
  set_weights(family);
  // [family][intra 1, inter 0][plane] list indices; -1: the table is not used by the family.
  static const int kLists[3][2][3] = {
      {{-1, -1, -1}, {0, 1, 2}}, {{9, 10, 11}, {3, 4, 5}}, {{12, 13, 14}, {6, 7, 8}}};
  for (int q = 0; q < rounding_qp_count; ++q) {
    // The shift grows by one every 6 QPs. At q 28 it is 4 + 4 = 8, so the default 342 becomes 342
    // * 256 = 87552.
    const int s = rounding_set_of_qp(q), shift = q / 6 + 4;
    for (int intra = 0; intra < 2; ++intra)
      for (int p = 0; p < 3; ++p) {
        const int l = kLists[family][intra][p];
        if (l < 0)
          continue;
        const int16_t *src = offset_lists_4x4(s, l);
        int(*dst)[4] = round_offset_4x4[p][intra][q];
        // The lists run row by row: k = 6 lands in row 1, column 2.
        for (int k = 0; k < 16; ++k)
          dst[k / 4][k % 4] = int(src[k]) << shift;
      }
  }
  select_current_plane();
}

void build_level_offset_8x8() {
  const int family = family_of_slice(img->slice_type);
  set_weights(family);
  // Same layout as the 4x4 table, but in the 8x8 name order: the chroma lists are the luma number
  // plus 5 and plus 10.
  static const int kLists[3][2][3] = {
      {{-1, -1, -1}, {0, 5, 10}}, {{3, 8, 13}, {1, 6, 11}}, {{4, 9, 14}, {2, 7, 12}}};
  for (int q = 0; q < rounding_qp_count; ++q) {
    // At q 28 the shift is 4 + 5 = 9, so 342 becomes 175104, twice the 4x4 value.
    const int s = rounding_set_of_qp(q), shift = q / 6 + 5; // the 8x8 quantiser shifts one bit more: same fraction of the step
    for (int intra = 0; intra < 2; ++intra)
      for (int p = 0; p < 3; ++p) {
        const int l = kLists[family][intra][p];
        if (l < 0)
          continue;
        const int16_t *src = offset_lists_8x8(s, l);
        int(*dst)[8] = round_offset_8x8[p][intra][q];
        for (int k = 0; k < 64; ++k)
          dst[k / 8][k % 8] = int(src[k]) << shift;
      }
  }
  // Repeated here so that either build function alone leaves both block sizes on the right plane.
  select_current_plane();
}

} // namespace quelvo
