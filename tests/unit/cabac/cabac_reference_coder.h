// Bit-serial models of the standard's arithmetic encoder and decoder, written independently of the
// encoder under test: the encoder keeps a 10-bit low register, outstanding bits and the suppressed
// first bit; the decoder reads the bits back one at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "cabac/cabac_contexts.h"
#include "cabac/cabac_tables.h"

namespace quelvo::testing_cabac {

struct RefContext {
  int state;
  int mps;
};

class RefEncoder {
public:
  // Holds one bit per element, in output order.
  std::vector<int> bits;
  int shifts = 0;       // renormalisation shifts so far
  int long_carry = 0;   // runs of 17 or more outstanding bits resolved by a carry
  int long_release = 0; // such runs resolved without a carry

  void put_bin(int bin, RefContext &c) {
    // The range lies between 256 and 510 before a bin, so bits 7 and 6 select one of four columns.
    // At 510 the column is 3; state 0 then has an LPS range of 240 and leaves 270 for the MPS.
    const int q = (range_ >> 6) & 3;
    const int r_lps = rangeTabLPS[c.state][q];
    range_ -= r_lps;
    if (bin != c.mps) {
      low_ += range_;
      range_ = r_lps;
      // Tested before the state moves, because a bin that merely brings the state down to 0 must
      // not flip the MPS.
      if (c.state == 0)
        c.mps = 1 - c.mps;
      c.state = transIdxLPS[c.state];
    } else {
      c.state = transIdxMPS[c.state];
    }
    renorm();
  }
  void put_bypass(int bin) {
    low_ <<= 1;
    if (bin)
      low_ += range_;
    ++shifts;
    // Low was doubled before the comparison, so the limits are twice the 512 and 256 of renorm().
    if (low_ >= 1024) {
      put_bit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      put_bit(0);
    } else {
      low_ -= 512;
      ++outstanding_;
    }
  }
  void put_terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      // A range of 2 makes renorm() shift 7 times, which pushes out the bits that finish() relies
      // on.
      range_ = 2;
    }
    renorm();
  }
  // Bits 9 and 8 of low, the stop bit and zeros up to the byte boundary.
  void finish() {
    put_bit((low_ >> 9) & 1);
    put_bit((low_ >> 8) & 1);
    bits.push_back(1);
    while (bits.size() % 8)
      bits.push_back(0);
  }
  int outstanding() const { return outstanding_; }
  // Needs a bit count that is a multiple of 8, as finish() leaves it: with 12 bits, out would have
  // one byte and the last four writes would miss it.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(bits.size() / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      out[i / 8] = static_cast<uint8_t>(out[i / 8] | (bits[i] << (7 - i % 8)));
    return out;
  }

private:
  uint32_t low_ = 0;
  uint32_t range_ = 510;
  int outstanding_ = 0;
  bool first_bit_ = true;

  void renorm() {
    while (range_ < 256) {
      ++shifts;
      if (low_ < 256) {
        put_bit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put_bit(1);
      } else {
        // Between 256 and 511 a later carry can still change the bit, so it is counted and left
        // for put_bit() to settle.
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void put_bit(int b) {
    // Must run before the loop below empties the count.
    if (outstanding_ >= 17)
      ++(b ? long_carry : long_release);
    if (first_bit_)
      first_bit_ = false;
    else
      bits.push_back(b);
    // Pending bits are the inverse of the deciding bit: with three pending, a 1 writes 1000 and a
    // 0 writes 0111.
    for (; outstanding_ > 0; --outstanding_)
      bits.push_back(1 - b);
  }
};

class RefDecoder {
public:
  RefDecoder(const uint8_t *data, size_t size) : data_(data), size_(size) {
    range_ = 510;
    offset_ = 0;
    for (int i = 0; i < 9; ++i)
      offset_ = (offset_ << 1) | read_bit();
  }
  int decode(ContextVariable &c) {
    const uint32_t r_lps = rangeTabLPS[c.pStateIdx][(range_ >> 6) & 3];
    range_ -= r_lps;
    int bin;
    // The MPS owns the lower part of the range. Both branches keep offset_ below range_, which the
    // next bin depends on.
    if (offset_ >= range_) {
      bin = 1 - c.valMPS;
      offset_ -= range_;
      range_ = r_lps;
      if (c.pStateIdx == 0)
        c.valMPS = static_cast<uint8_t>(1 - c.valMPS);
      c.pStateIdx = transIdxLPS[c.pStateIdx];
    } else {
      bin = c.valMPS;
      c.pStateIdx = transIdxMPS[c.pStateIdx];
    }
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | read_bit();
    }
    return bin;
  }
  int decode(RefContext &c) {
    ContextVariable v{0, static_cast<uint16_t>(c.state), static_cast<uint8_t>(c.mps)};
    const int bin = decode(v);
    c.state = v.pStateIdx;
    c.mps = v.valMPS;
    return bin;
  }
  int bypass() {
    offset_ = (offset_ << 1) | read_bit();
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }
  int terminate() {
    range_ -= 2;
    // Returns without renormalizing. After S shifts the decoder has read S + 9 bits, exactly where
    // the encoder's stop bit ends.
    if (offset_ >= range_)
      return 1;
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | read_bit();
    }
    return 0;
  }
  size_t bits_read() const { return pos_; }

private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t range_;
  uint32_t offset_;
  int read_bit() {
    const size_t byte = pos_ / 8;
    // Reads past the end give 0 but still advance pos_, so bits_read() can exceed the data.
    const int b = byte < size_ ? (data_[byte] >> (7 - pos_ % 8)) & 1 : 0;
    ++pos_;
    return b;
  }
};

} // namespace quelvo::testing_cabac
