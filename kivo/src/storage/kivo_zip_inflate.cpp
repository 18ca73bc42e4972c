// The DEFLATE decoder of the ZIP reader (RFC 1951, raw stream).
#include <cstring>

#include "kivo_hash_crc32.h"
#include "kivo_memory.h"
#include "kivo_zip_reader.h"

namespace kivo::file_archive::zip::hidden {

namespace {

constexpr int max_bits = 15;
constexpr int fast_bits = 10;
constexpr int32_t window_size = 32768;

const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a table for codes of up to fast_bits bits
// (indexed by the next bits, least significant first) and the canonical
// counts and symbols for the longer ones.
struct huffman {
  uint16_t fast[1 << fast_bits];  // (symbol << 4) | length; 0 = not in the table
  uint16_t count[max_bits + 1];
  uint16_t symbol[320];

  bool build(const uint8_t* lengths, int n) {
    std::memset(count, 0, sizeof(count));
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    if (count[0] == n) return false;  // no codes at all
    int left = 1;
    for (int len = 1; len <= max_bits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;  // over-subscribed
    }
    uint16_t offsets[max_bits + 2];
    offsets[1] = 0;
    for (int len = 1; len < max_bits; ++len) offsets[len + 1] = uint16_t(offsets[len] + count[len]);
    for (int i = 0; i < n; ++i)
      if (lengths[i]) symbol[offsets[lengths[i]]++] = uint16_t(i);
    std::memset(fast, 0, sizeof(fast));
    uint32_t next_code[max_bits + 1];
    next_code[0] = 0;
    uint32_t code = 0;
    for (int len = 1; len <= max_bits; ++len) {
      code = len == 1 ? 0 : (code + count[len - 1]) << 1;
      next_code[len] = code;
    }
    for (int i = 0; i < n; ++i) {
      const int len = lengths[i];
      if (len == 0) continue;
      const uint32_t c = next_code[len]++;
      if (len > fast_bits) continue;
      uint32_t reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
      for (uint32_t k = reversed; k < (1u << fast_bits); k += 1u << len) fast[k] = uint16_t((i << 4) | len);
    }
    return true;
  }
};

class decoder {
 public:
  decoder(array_const_ref<uint8_t> input, serializer& sink, int64_t limit)
      : p_(input.data()), end_(input.data() + input.count()), sink_(sink), limit_(limit) {}
  ~decoder() { secure_wipe(window_, sizeof(window_)); }

  bool run(uint32_t& crc_out) {
    bool last = false;
    while (!last) {
      uint32_t header;
      if (!get(3, header)) return false;
      last = header & 1;
      const uint32_t type = header >> 1;
      bool ok;
      if (type == 0) ok = stored();
      else if (type == 1) ok = fixed();
      else if (type == 2) ok = dynamic();
      else ok = false;
      if (!ok) return false;
    }
    if (!flush()) return false;
    crc_out = crc_.finish();
    return true;
  }

 private:
  // Past the end of the data up to two zero bytes are served, so that a
  // final code may end within the last bits; more fails.
  void fill() {
    while (count_ <= 56) {
      uint64_t b;
      if (p_ < end_) b = *p_++;
      else if (overrun_ < 2) {
        b = 0;
        ++overrun_;
      } else {
        return;
      }
      bits_ |= b << count_;
      count_ += 8;
    }
  }
  bool get(int n, uint32_t& v) {
    if (count_ < n) fill();
    if (count_ < n) return false;
    v = uint32_t(bits_ & ((uint64_t(1) << n) - 1));
    bits_ >>= n;
    count_ -= n;
    return true;
  }
  bool decode(const huffman& h, int& symbol) {
    if (count_ < max_bits) fill();
    const uint16_t e = h.fast[bits_ & ((1u << fast_bits) - 1)];
    if (e != 0 && (e & 15) <= count_) {
      bits_ >>= (e & 15);
      count_ -= (e & 15);
      symbol = e >> 4;
      return true;
    }
    // Longer codes, one bit at a time in canonical order.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= max_bits && len <= count_; ++len) {
      code |= int((bits_ >> (len - 1)) & 1);
      const int n = h.count[len];
      if (code - n < first) {
        bits_ >>= len;
        count_ -= len;
        symbol = h.symbol[index + (code - first)];
        return true;
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return false;  // an undefined code of an incomplete set, or no data
  }

  bool put(uint8_t b) {
    if (total_ >= limit_) return false;
    window_[position_++] = b;
    ++total_;
    if (position_ == window_size) return flush();
    return true;
  }
  bool flush() {
    if (position_ == flushed_) return true;
    const array_const_ref<uint8_t> part(window_ + flushed_, position_ - flushed_);
    crc_.put(part);
    if (sink_.write(part) != part.count()) return false;
    flushed_ = position_;
    if (position_ == window_size) position_ = flushed_ = 0;
    return true;
  }

  bool stored() {
    const int drop = count_ % 8;
    bits_ >>= drop;
    count_ -= drop;
    uint32_t len, nlen;
    if (!get(16, len) || !get(16, nlen)) return false;
    // Bytes still in the bit buffer first; served zero bytes are not data.
    const int64_t available = (end_ - p_) + count_ / 8 - overrun_;
    if (int64_t(len) > available) return false;
    while (len > 0 && count_ >= 8) {
      if (!put(uint8_t(bits_))) return false;
      bits_ >>= 8;
      count_ -= 8;
      --len;
    }
    while (len > 0) {
      if (!put(*p_++)) return false;
      --len;
    }
    return true;
  }

  bool codes(const huffman& lit, const huffman& dist) {
    for (;;) {
      int symbol;
      if (!decode(lit, symbol)) return false;
      if (symbol < 256) {
        if (!put(uint8_t(symbol))) return false;
        continue;
      }
      if (symbol == 256) return true;
      symbol -= 257;
      if (symbol >= 29) return false;
      uint32_t extra;
      if (!get(length_extra[symbol], extra)) return false;
      const int length = length_base[symbol] + int(extra);
      int d;
      if (!decode(dist, d) || d >= 30) return false;
      if (!get(distance_extra[d], extra)) return false;
      const int distance = distance_base[d] + int(extra);
      // The window starts zero-filled: reaching before the first byte copies zeros.
      for (int i = 0; i < length; ++i)
        if (!put(window_[(position_ - distance) & (window_size - 1)])) return false;
    }
  }

  bool fixed() {
    static const struct tables {
      huffman lit, dist;
      tables() {
        uint8_t l[288];
        int i = 0;
        for (; i < 144; ++i) l[i] = 8;
        for (; i < 256; ++i) l[i] = 9;
        for (; i < 280; ++i) l[i] = 7;
        for (; i < 288; ++i) l[i] = 8;
        lit.build(l, 288);
        uint8_t d[30];
        for (auto& x : d) x = 5;
        dist.build(d, 30);
      }
    } fixed_tables;
    return codes(fixed_tables.lit, fixed_tables.dist);
  }

  bool dynamic() {
    uint32_t hlit, hdist, hclen;
    if (!get(5, hlit) || !get(5, hdist) || !get(4, hclen)) return false;
    const int nlen = int(hlit) + 257, ndist = int(hdist) + 1, ncode = int(hclen) + 4;
    if (nlen > 286 || ndist > 30) return false;
    uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) {
      uint32_t v;
      if (!get(3, v)) return false;
      lengths[code_length_order[i]] = uint8_t(v);
    }
    huffman code_code;
    if (!code_code.build(lengths, 19)) return false;
    std::memset(lengths, 0, sizeof(lengths));
    int index = 0;
    while (index < nlen + ndist) {
      int symbol;
      if (!decode(code_code, symbol)) return false;
      if (symbol < 16) {
        lengths[index++] = uint8_t(symbol);
        continue;
      }
      uint8_t value = 0;
      uint32_t repeat;
      if (symbol == 16) {
        if (index > 0) value = lengths[index - 1];
        if (!get(2, repeat)) return false;
        repeat += 3;
      } else if (symbol == 17) {
        if (!get(3, repeat)) return false;
        repeat += 3;
      } else {
        if (!get(7, repeat)) return false;
        repeat += 11;
      }
      if (index + int(repeat) > nlen + ndist) return false;
      while (repeat--) lengths[index++] = value;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    huffman lit, dist;
    if (!lit.build(lengths, nlen) || !dist.build(lengths + nlen, ndist)) return false;
    return codes(lit, dist);
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  int count_ = 0;
  int overrun_ = 0;
  serializer& sink_;
  int64_t limit_;
  int64_t total_ = 0;
  uint8_t window_[window_size] = {};
  int32_t position_ = 0;
  int32_t flushed_ = 0;
  hash::crc32 crc_;
};

}  // namespace

bool inflate(array_const_ref<uint8_t> input, serializer& sink, int64_t limit, uint32_t& crc) {
  auto* d = new decoder(input, sink, limit);  // 32 KiB window: not on the stack
  const bool ok = d->run(crc);
  delete d;
  return ok;
}

}  // namespace kivo::file_archive::zip::hidden
