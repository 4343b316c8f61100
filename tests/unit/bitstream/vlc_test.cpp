// Bit writer, Exp-Golomb codes and element writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/parset.h"
#include "bitstream/vlc.h"
#include "control/report.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "picture/slice.h"
#include "test_support.h"

namespace quelvo {
namespace {

// A stream over its own buffer, read back as a string of '0' and '1'.
struct TestStream {
  std::vector<uint8_t> buffer;
  BitstreamRecord bs;
  DataPartitionRecord dp;
  // dp points at this object's bs, and bs at its buffer, so a copy would still write into the
  // original. The tests therefore create each stream in place.
  explicit TestStream(int size = 64) : buffer(static_cast<size_t>(size)) {
    init_bitstream(&bs, buffer.data(), size);
    dp.bitstream = &bs;
  }
  std::string bits() const {
    std::string s;
    for (int i = 0; i < bs.byte_pos; ++i)
      for (int b = 7; b >= 0; --b)
        s += ((buffer[static_cast<size_t>(i)] >> b) & 1) ? '1' : '0';
    // Bits that do not yet fill a byte exist only in pending_byte, so the buffer alone would miss
    // the end of a code.
    for (int b = 7 - bs.bits_to_go; b >= 0; --b)
      s += ((bs.pending_byte >> b) & 1) ? '1' : '0';
    return s;
  }
};

// Exp-Golomb code of v written the textbook way: M zeros, then v + 1 in binary.
std::string reference_ue(uint64_t v) {
  std::string bin;
  // The binary digits of v + 1 are built from the lowest up, each inserted in front. For v = 7, n
  // = 8 gives 1000, and three zeros in front make 0001000. The 64-bit type keeps v + 1 from
  // wrapping at the top of the 32-bit range.
  for (uint64_t n = v + 1; n; n >>= 1)
    bin.insert(bin.begin(), (n & 1) ? '1' : '0');
  return std::string(bin.size() - 1, '0') + bin;
}

TEST(ExpGolomb, UnsignedValueToBits) {
  const std::vector<uint32_t> values = {
      0,        1,           2,          3, 6, 7, 8, 254, 255, 65534, 65535, (1u << 31) - 2, (1u << 31) - 1,
      1u << 31, 4294967293u, 4294967294u};
  for (uint32_t v : values) {
    TestStream s(32);
    int len = put_ue_header_u32("test", v, &s.bs);
    EXPECT_EQ(s.bits(), reference_ue(v)) << v;
    EXPECT_EQ(len, static_cast<int>(reference_ue(v).size())) << v;
    // The int version is compared only while v + 1 still fits an int; 0x7FFFFFFE + 1 is the
    // largest such value.
    if (v <= 0x7FFFFFFEu) {
      TestStream t(32);
      EXPECT_EQ(put_ue_header("test", static_cast<int>(v), &t.bs), len) << v;
      EXPECT_EQ(t.bits(), s.bits()) << v;
    }
  }
  EXPECT_EQ(reference_ue(4294967294u).size(), 63u); // the longest code: 31 zeros, 32 bits
}

TEST(ExpGolomb, SignedValueToBits) {
  const struct {
    int v;
    const char *bits;
  } cases[] = {{0, "1"},
               {1, "010"},
               {-1, "011"},
               {2, "00100"},
               {-2, "00101"},
               {3, "00110"},
               {-8, "0001000"
                    "1"}};
  for (const auto &c : cases) {
    TestStream s;
    int len = put_se_header("test", c.v, &s.bs);
    // se(v) is ue of 2v - 1 (v > 0) or -2v.
    uint32_t code = c.v > 0 ? 2u * static_cast<uint32_t>(c.v) - 1 : static_cast<uint32_t>(-2 * c.v);
    EXPECT_EQ(s.bits(), reference_ue(code)) << c.v;
    EXPECT_EQ(len, static_cast<int>(s.bits().size()));
  }
  // The large values show that doubling does not overflow: -1073741823 becomes code 2147483646,
  // still within the range of a positive int.
  for (int v : {1 << 20, -(1 << 20), 1073741823, -1073741823}) {
    TestStream s;
    put_se_header("test", v, &s.bs);
    uint32_t code = v > 0 ? 2u * static_cast<uint32_t>(v) - 1 : 2u * static_cast<uint32_t>(-v);
    EXPECT_EQ(s.bits(), reference_ue(code)) << v;
  }
}

TEST(ExpGolomb, MappingsGiveLengthAndInfo) {
  int len, info;
  map_ue_code(7, 0, &len, &info);
  EXPECT_EQ(len, 7);
  // info holds the bits after the leading 1. 7 + 1 = 1000 leaves 000, so 0, with length 3 + 1 + 3
  // = 7; -1 is code 2, and 2 + 1 = 11 leaves 1.
  EXPECT_EQ(info, 0);
  map_ue_code(0, 0, &len, &info);
  EXPECT_EQ(len, 1);
  map_se_code(-1, 0, &len, &info);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(info, 1);
}

TEST(ExpGolomb, NegativeUeCodeNumberEndsTheRun) {
  int len, info;
  EXPECT_EXIT(map_ue_code(-1, 0, &len, &info), testing::ExitedWithCode(500 & 255),
              "ue\\(v\\) code number -1 is negative");
}

TEST(ExpGolomb, CodeOfThirtyTwoZeroPrefixFails) {
  int len;
  uint64_t pattern;
  // 4294967295 + 1 is 2^32, which has 33 binary digits and would need 32 zeros in front, one more
  // than the assertion admits.
  EXPECT_DEATH(exp_golomb_code(4294967295u, &len, &pattern), "suffix_len<32");
}

TEST(BitWriter, EightSingleBitsStoreOneByte) {
  TestStream s;
  for (int i = 0; i < 8; ++i)
    put_u1_header("bit", i & 1, &s.bs);
  // The eighth bit stores the byte at once and resets the pending state, so a full byte never
  // waits in pending_byte. The bits 0 1 0 1 0 1 0 1 make 0x55.
  EXPECT_EQ(s.bs.byte_pos, 1);
  EXPECT_EQ(s.bs.bits_to_go, 8);
  EXPECT_EQ(s.bs.pending_byte, 0);
  EXPECT_EQ(s.buffer[0], 0x55);
}

TEST(BitWriter, FixedLengthWritesLowBits) {
  TestStream s;
  EXPECT_EQ(put_un_header(4, "n", 0xFA, &s.bs), 4);
  // After the 4 bits above, this value straddles byte boundaries, and its top bit makes the int
  // negative. Neither may change the written bits.
  EXPECT_EQ(put_un_header(32, "n", static_cast<int>(0x80000001u), &s.bs), 32);
  EXPECT_EQ(s.bits(), "1010"
                      "10000000000000000000000000000001");
}

TEST(BitWriter, NeverWritesPastItsCapacity) {
  std::vector<uint8_t> buffer(4, 0xEE);
  BitstreamRecord bs;
  init_bitstream(&bs, buffer.data(), 2);
  put_un_header(16, "n", 0xFFFF, &bs);
  EXPECT_EXIT(put_un_header(8, "n", 0, &bs), testing::ExitedWithCode(500 & 255), "buffer of 2 bytes is full");
  // The vector is larger than the announced capacity, so byte 2 acts as a guard. The refused write
  // runs in the child process, so this checks the 16 bits that filled the two bytes exactly.
  EXPECT_EQ(buffer[2], 0xEE);
}

TEST(BitWriter, PadByteWithOnesCountsStuffing) {
  test::reset_bitstream_state();
  img->slice_type = B_SLICE;
  TestStream s;
  put_un_header(3, "n", 5, &s.bs);
  pad_byte_with_ones(&s.bs);
  EXPECT_EQ(s.bs.byte_pos, 1);
  EXPECT_EQ(s.bs.bits_to_go, 8);
  // 101 followed by five ones is 1011 1111, or 0xBF, and those five bits are counted under the
  // current slice type.
  EXPECT_EQ(s.buffer[0], 0xBF);
  EXPECT_EQ(statistics->bits_stuffing[B_SLICE], 5);
  pad_byte_with_ones(&s.bs); // aligned: nothing
  EXPECT_EQ(s.bs.byte_pos, 1);
  EXPECT_EQ(statistics->bits_stuffing[B_SLICE], 5);
}

TEST(ElementWriters, BitsAndDataFlags) {
  struct Case {
    const char *name;
    ElementWriter writer;
    int kind;
    int value;
    const char *bits;
    int has_data;
  } cases[] = {
      {"ue", put_ue_element, SE_MBTYPE, 7, "0001000", 1},
      {"ue header kind", put_ue_element, SE_HEADER, 1, "010", 0},
      {"se", put_se_element, SE_MVD, -1, "011", 1},
      {"flag", put_flag_bit, SE_MBTYPE, 3, "1", 0},
      {"inverted flag", put_inverted_flag_bit, SE_REFFRAME, 1, "0", 0},
      {"inverted flag zero", put_inverted_flag_bit, SE_REFFRAME, 0, "1", 0},
      {"nothing", put_nothing, SE_REFFRAME, 5, "", 0},
      {"intra mode predicted", put_intra_pred_mode_element, SE_INTRAPREDMODE, -1, "1", 1},
      {"intra mode 5", put_intra_pred_mode_element, SE_INTRAPREDMODE, 5, "0101", 1},
      {"intra mode 0", put_intra_pred_mode_element, SE_INTRAPREDMODE, 0, "0000", 1},
  };
  for (const auto &c : cases) {
    TestStream s;
    SyntaxElementRecord se{};
    se.element_kind = c.kind;
    se.first_value = c.value;
    c.writer(&se, &s.dp);
    EXPECT_EQ(s.bits(), c.bits) << c.name;
    EXPECT_EQ(se.bit_length, static_cast<int>(strlen(c.bits))) << c.name;
    // has_data depends on both writer and kind: the same ue writer sets it for SE_MBTYPE but not
    // for SE_HEADER, and the flag writers leave it at 0. An intra mode is a single 1 when
    // predicted, otherwise a 0 and three mode bits, so 5 gives 0101.
    EXPECT_EQ(s.bs.has_data, c.has_data) << c.name;
  }
}

// coded_block_pattern by codeNum as the standard's table lists it (the data file), for both columns.
std::vector<int> cbp_table_row(const char *name) {
  // The first word of a line names the row and the numbers follow. A missing file or row yields an
  // empty vector, which the size check in the caller then reports.
  std::ifstream in(std::string(QUELVO_TEST_DATA_DIR) + "/scans_and_matrices.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == name) {
      std::vector<int> v;
      int x;
      while (words >> x)
        v.push_back(x);
      return v;
    }
  }
  return {};
}

TEST(CodedBlockPattern, MapsThroughTheStandardTable) {
  const struct {
    int chroma_format;
    const char *intra;
    const char *inter;
  } formats[] = {{1, "ChromaArrayType1or2_Intra", "ChromaArrayType1or2_Inter"},
                 {2, "ChromaArrayType1or2_Intra", "ChromaArrayType1or2_Inter"},
                 {0, "ChromaArrayType0or3_Intra", "ChromaArrayType0or3_Inter"},
                 {3, "ChromaArrayType0or3_Intra", "ChromaArrayType0or3_Inter"}};
  SeqParameterSetRecord sps{};
  SeqParameterSetRecord *saved = active_sps;
  // put_cbp_element() is not given the chroma format, so the test supplies it through active_sps.
  // The record is local, hence the saved pointer is put back at the end.
  active_sps = &sps;
  for (const auto &f : formats) {
    sps.chroma_format_idc = f.chroma_format;
    for (int intra = 0; intra < 2; ++intra) {
      std::vector<int> table = cbp_table_row(intra ? f.intra : f.inter);
      // 48 is 16 luma patterns times 3 chroma states; without a chroma part only the 16 remain.
      ASSERT_EQ(table.size(), f.chroma_format == 1 || f.chroma_format == 2 ? 48u : 16u);
      std::vector<bool> seen(table.size());
      // The table runs from code number to pattern, while the writer needs the opposite direction.
      // Writing table[code] must therefore produce ue(code), which is unique only if no pattern
      // occurs twice.
      for (size_t code = 0; code < table.size(); ++code) {
        int cbp = table[code];
        ASSERT_LT(static_cast<size_t>(cbp), table.size());
        EXPECT_FALSE(seen[static_cast<size_t>(cbp)]) << "not a permutation";
        seen[static_cast<size_t>(cbp)] = true;
        TestStream s;
        MacroblockRecord mb{};
        mb.mb_type = intra ? I4MB : P16x16;
        SyntaxElementRecord se{};
        se.element_kind = SE_CBP;
        se.first_value = cbp;
        put_cbp_element(&mb, &se, &s.dp);
        EXPECT_EQ(s.bits(), reference_ue(code)) << f.chroma_format << " cbp " << cbp;
        EXPECT_EQ(s.bs.has_data, 1);
      }
    }
  }
  // Intra 8x8 and SI use the intra column; 47 intra in 4:2:0 is code 0.
  sps.chroma_format_idc = 1;
  for (int mode : {I8MB, SI4MB, I4MB}) {
    TestStream s;
    MacroblockRecord mb{};
    mb.mb_type = mode;
    SyntaxElementRecord se{};
    se.first_value = 47;
    put_cbp_element(&mb, &se, &s.dp);
    EXPECT_EQ(s.bits(), "1") << mode;
  }
  active_sps = saved;
}

TEST(MappedElement, WritesThroughItsMapping) {
  TestStream s;
  SyntaxElementRecord se{};
  se.first_value = 4;
  se.map_routine = map_ue_code;
  // The element's own mapping supplies length 5 and info 1 for the value 4, which gives 00101.
  EXPECT_EQ(put_mapped_element(&se, &s.bs), 5);
  EXPECT_EQ(s.bits(), "00101");
  EXPECT_EQ(s.bs.has_data, 0);
}

TEST(LevelRunEstimators, Lengths) {
  const struct {
    void (*map)(int, int, int *, int *);
    int level, run, len;
  } cases[] = {
      // (level, run) -> n -> length 2 floor(log2 n) + 1
      {map_levrun_chroma_dc2x2, 0, 0, 1},  // level 0
      {map_levrun_chroma_dc2x2, 1, 0, 3},  // n = 2
      {map_levrun_chroma_dc2x2, -2, 0, 5}, // n = 4
      {map_levrun_chroma_dc2x2, 1, 1, 5},  // n = 6
      {map_levrun_chroma_dc2x2, 3, 0, 7},  // above the maximum: n = 8
      {map_levrun_chroma_dc2x2, 1, 2, 7},  // n = 8 + 4
      {map_levrun_intra4x4, 1, 0, 3},      // n = 2
      {map_levrun_intra4x4, 4, 0, 9},      // n = 30
      {map_levrun_intra4x4, 5, 0, 11},     // n = 32
      {map_levrun_intra4x4, 1, 15, 11},    // n = 32 + 30
      {map_levrun_intra4x4, 2, 2, 9},      // n = 20
  };
  for (const auto &c : cases) {
    int len = 0, info = 0;
    // Only the length is compared. For level 2 and run 2, n = 20 lies between 16 and 32, so the
    // length is 2 * 4 + 1 = 9. The sign has no influence on it, as the level -2 case shows.
    c.map(c.level, c.run, &len, &info);
    EXPECT_EQ(len, c.len) << c.level << " " << c.run;
  }
}

TEST(PartitionMaps, RouteKindsToPartitions) {
  for (int kind = 0; kind < SE_MAX_ELEMENTS; ++kind) {
    EXPECT_EQ(partition_map_single[kind], 0);
    // The ranges are numeric values of the element kinds, so reordering that enumeration must go
    // together with the map. Kinds outside 7 to 14 stay in partition 0.
    int expected = (kind >= 7 && kind <= 10) ? 1 : (kind >= 11 && kind <= 14) ? 2 : 0;
    EXPECT_EQ(partition_map_dp[kind], expected) << kind;
  }
}

} // namespace
} // namespace quelvo
