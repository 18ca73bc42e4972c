#include "kivo_argon2.h"

#include <cstring>

#include "kivo_bytes.h"
#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo::key_derivation_function {

namespace {

constexpr int32_t block_bytes = argon2::block_words * 8;

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// BLAKE2b's addition hardened with the product of the low halves.
inline uint64_t blamka(uint64_t a, uint64_t b) {
  return a + b + 2 * (static_cast<uint64_t>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b));
}

inline void mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = blamka(a, b);
  d = rotr(d ^ a, 32);
  c = blamka(c, d);
  b = rotr(b ^ c, 24);
  a = blamka(a, b);
  d = rotr(d ^ a, 16);
  c = blamka(c, d);
  b = rotr(b ^ c, 63);
}

void put_le32(hash::blake2b& h, uint32_t v) {
  uint8_t b[4];
  bytes::store_le(b, 0, v, 4);
  h.put(b);
}

// P on the rows and then the columns of a block.
void permute_block(uint64_t* b) {
  uint64_t* r[8];
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 8; ++i) r[i] = b + 16 * k + 2 * i;
    argon2::permute(r);
  }
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 8; ++i) r[i] = b + 2 * k + 16 * i;
    argon2::permute(r);
  }
}

// The derivation's memory: m' blocks, zeroed, wiped before release.
class block_memory {
 public:
  explicit block_memory(size_t blocks) : bytes_(blocks * block_bytes) {
    if (blocks > SIZE_MAX / block_bytes) raise_out_of_memory(KIVO_HERE);
    data_ = static_cast<uint64_t*>(hidden::allocate(bytes_));
    std::memset(data_, 0, bytes_);
  }
  ~block_memory() { hidden::wipe_and_free(data_, bytes_); }
  block_memory(const block_memory&) = delete;
  block_memory& operator=(const block_memory&) = delete;
  uint64_t* block(size_t index) const { return data_ + index * argon2::block_words; }

 private:
  size_t bytes_;
  uint64_t* data_;
};

}  // namespace

string_ref argon2::type_name(int32_t type) {
  switch (type) {
    case argon2d:
      return "Argon2d";
    case argon2i:
      return "Argon2i";
    default:
      return string_ref();
  }
}

void argon2::permute(uint64_t* const reg[8]) {
  // Register k holds words 2k and 2k + 1 of the 4 x 4 working matrix.
  uint64_t& v0 = reg[0][0];
  uint64_t& v1 = reg[0][1];
  uint64_t& v2 = reg[1][0];
  uint64_t& v3 = reg[1][1];
  uint64_t& v4 = reg[2][0];
  uint64_t& v5 = reg[2][1];
  uint64_t& v6 = reg[3][0];
  uint64_t& v7 = reg[3][1];
  uint64_t& v8 = reg[4][0];
  uint64_t& v9 = reg[4][1];
  uint64_t& v10 = reg[5][0];
  uint64_t& v11 = reg[5][1];
  uint64_t& v12 = reg[6][0];
  uint64_t& v13 = reg[6][1];
  uint64_t& v14 = reg[7][0];
  uint64_t& v15 = reg[7][1];
  mix(v0, v4, v8, v12);
  mix(v1, v5, v9, v13);
  mix(v2, v6, v10, v14);
  mix(v3, v7, v11, v15);
  mix(v0, v5, v10, v15);
  mix(v1, v6, v11, v12);
  mix(v2, v7, v8, v13);
  mix(v3, v4, v9, v14);
}

void argon2::fill_block(const uint64_t* prev, const uint64_t* ref, uint64_t* target) {
  uint64_t r[block_words];
  for (int i = 0; i < block_words; ++i) {
    r[i] = prev[i] ^ ref[i];
    target[i] ^= r[i];
  }
  permute_block(r);
  for (int i = 0; i < block_words; ++i) target[i] ^= r[i];
  wipe_block(r);
}

void argon2::fill_address_block(uint64_t* block) {
  uint64_t copy[block_words];
  for (int round = 0; round < 2; ++round) {
    std::memcpy(copy, block, sizeof copy);
    permute_block(block);
    for (int i = 0; i < block_words; ++i) block[i] ^= copy[i];
  }
  wipe_block(copy);
}

argon2::position argon2::reference_position(uint32_t pass, uint32_t slice, uint32_t lane, uint32_t i, uint32_t j1,
                                            uint32_t j2, uint32_t lanes, uint32_t segment_length) {
  const uint32_t ref_lane = (pass == 0 && slice == 0) ? lane : j2 % lanes;
  const bool same_lane = ref_lane == lane;
  // Blocks finished before this one that may be referenced.
  uint64_t area;
  if (pass == 0)
    area = same_lane ? uint64_t(slice) * segment_length + i - 1 : uint64_t(slice) * segment_length - (i == 0 ? 1 : 0);
  else
    area = same_lane ? 3ull * segment_length + i - 1 : 3ull * segment_length - (i == 0 ? 1 : 0);
  const uint64_t x = (uint64_t(j1) * j1) >> 32;
  const uint64_t y = (area * x) >> 32;
  const uint64_t z = area - 1 - y;
  const uint64_t lane_length = 4ull * segment_length;
  const uint64_t start = (pass == 0 || slice == 3) ? 0 : uint64_t(slice + 1) * segment_length;
  return {ref_lane, static_cast<uint32_t>((start + z) % lane_length)};
}

void argon2::xor_words(array_ref<uint64_t> a, array_const_ref<uint64_t> b) {
  if (a.size() != b.size()) return;
  for (int32_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
}

void argon2::wipe_block(uint64_t* block) { secure_wipe(block, block_bytes); }

// ---- H' -------------------------------------------------------------------

argon2::variable_length_hash::variable_length_hash(int32_t total_length)
    : computer_(total_length < 64 ? total_length : 64, bytes_ref()), total_length_(total_length) {
  arm(total_length);
}

void argon2::variable_length_hash::arm(int32_t total_length) {
  total_length_ = total_length;
  computer_ = hash::blake2b(total_length < 64 ? total_length : 64, bytes_ref());
  put_le32(computer_, static_cast<uint32_t>(total_length));
}

argon2::variable_length_hash& argon2::variable_length_hash::put(bytes_ref data) {
  computer_.put(data);
  return *this;
}

void argon2::variable_length_hash::finish(array_ref<uint8_t> output) {
  const int32_t t = total_length_;
  uint8_t* out = output.data();
  uint8_t v[64];
  computer_.finish_into(v);
  if (t <= 64) {
    std::memcpy(out, v, static_cast<size_t>(t));
  } else {
    std::memcpy(out, v, 32);
    int32_t at = 32, rest = t - 32;
    while (rest > 64) {
      hash::blake2b h(64, bytes_ref());
      h.put(v);
      h.finish_into(v);
      std::memcpy(out + at, v, 32);
      at += 32;
      rest -= 32;
    }
    hash::blake2b last(rest, bytes_ref());
    last.put(v);
    last.finish_into(out + at);
  }
  secure_wipe(v, sizeof v);
  arm(t);
}

// ---- derivation -----------------------------------------------------------

array_ref<uint8_t> argon2::derive(array_ref<uint8_t> output, bytes_ref password, bytes_ref salt, bytes_ref secret,
                                  bytes_ref associated_data) {
  const int32_t t_len = output.size();
  // A segment needs two blocks at least, or the reference area of its first
  // positions is empty.
  if (lanes < 1 || passes < 1 || t_len < 4 || (type != argon2d && type != argon2i) ||
      int64_t(memory_size) < 8 * int64_t(lanes)) {
    if (t_len > 0) std::memset(output.data(), 0, static_cast<size_t>(t_len));
    return array_ref<uint8_t>(output.data(), 0);
  }
  if (type == argon2i) wipe_block(address_block);

  const uint32_t p = static_cast<uint32_t>(lanes);
  const uint32_t segment = static_cast<uint32_t>(memory_size) / (4 * p);
  const uint32_t lane_length = 4 * segment;
  const uint64_t total_blocks = uint64_t(p) * lane_length;
  block_memory memory(static_cast<size_t>(total_blocks));
  auto block_at = [&](uint32_t lane, uint32_t index) { return memory.block(size_t(lane) * lane_length + index); };

  // H0
  uint8_t h0[72];
  {
    hash::blake2b h(64, bytes_ref());
    for (int32_t v : {lanes, t_len, memory_size, passes, version, type}) put_le32(h, static_cast<uint32_t>(v));
    for (bytes_ref part : {password, salt, secret, associated_data}) {
      put_le32(h, static_cast<uint32_t>(part.size()));
      h.put(part);
    }
    h.finish_into(h0);
  }

  // The first two blocks of every lane.
  {
    variable_length_hash hp(block_bytes);
    uint8_t bytes[block_bytes];
    for (uint32_t l = 0; l < p; ++l) {
      for (uint32_t j = 0; j < 2; ++j) {
        bytes::store_le(h0, 64, j, 4);
        bytes::store_le(h0, 68, l, 4);
        hp.put(bytes_ref(h0, 72));
        hp.finish(array_ref<uint8_t>(bytes, block_bytes));
        std::memcpy(block_at(l, j), bytes, block_bytes);  // little-endian words on a little-endian host
      }
    }
    secure_wipe(bytes, sizeof bytes);
  }
  secure_wipe(h0, sizeof h0);

  for (uint32_t r = 0; r < static_cast<uint32_t>(passes); ++r) {
    for (uint32_t s = 0; s < 4; ++s) {
      for (uint32_t l = 0; l < p; ++l) {
        const uint32_t first = (r == 0 && s == 0) ? 2 : 0;
        for (uint32_t i = first; i < segment; ++i) {
          const uint32_t c = s * segment + i;
          const uint64_t* prev = block_at(l, c == 0 ? lane_length - 1 : c - 1);
          uint64_t pseudo_random;
          if (type == argon2d) {
            pseudo_random = prev[0];
          } else {
            if (i % 128 == 0 || i == first) {
              const uint64_t input[7] = {r, l, s, total_blocks, uint64_t(passes), uint64_t(type), uint64_t(i / 128 + 1)};
              wipe_block(address_block);
              std::memcpy(address_block, input, sizeof input);
              fill_address_block(address_block);
            }
            pseudo_random = address_block[i % 128];
          }
          const position ref = reference_position(r, s, l, i, static_cast<uint32_t>(pseudo_random),
                                                  static_cast<uint32_t>(pseudo_random >> 32), p, segment);
          fill_block(prev, block_at(ref.lane, ref.index), block_at(l, c));
        }
      }
    }
  }

  // C: the last blocks of all lanes XOR-ed into that of the last lane.
  uint64_t* final_block = block_at(p - 1, lane_length - 1);
  for (uint32_t l = p - 1; l-- > 0;)
    xor_words(array_ref<uint64_t>(final_block, block_words), array_const_ref<uint64_t>(block_at(l, lane_length - 1), block_words));
  {
    variable_length_hash hp(t_len);
    hp.put(bytes_ref(reinterpret_cast<const uint8_t*>(final_block), block_bytes));
    hp.finish(output);
  }
  return array_ref<uint8_t>(output.data(), t_len);
}

}  // namespace kivo::key_derivation_function
