#include "kivo_crypto_aes.h"

#include <array>
#include <cstring>

#include "kivo_bytes.h"
#include "kivo_cpu_features.h"
#include "kivo_crypto_hw.h"
#include "kivo_exception.h"
#include "kivo_memory.h"

// Slot order: an encryption object keeps FIPS round key r in slot Nr - r; a
// decryption object keeps round key r of the equivalent inverse cipher in
// slot r. Both block operations therefore walk the slots from Nr down to 0.

namespace kivo {

using kivo::hidden::load_be32;
using kivo::hidden::rotr32;
using kivo::hidden::store_be32;

namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr uint8_t gf_multiply(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

struct aes_tables {
  uint8_t sbox[256];
  uint8_t inverse_sbox[256];
  uint32_t encrypt[256];  // 02·S(x), S(x), S(x), 03·S(x) from the top byte down
  uint32_t decrypt[256];  // 0E·S⁻¹(x), 09·S⁻¹(x), 0D·S⁻¹(x), 0B·S⁻¹(x)
};

constexpr aes_tables make_tables() {
  aes_tables t{};
  // Powers and logarithms of the generator 3 give the multiplicative inverses.
  uint8_t power[255] = {}, logarithm[256] = {};
  uint8_t p = 1;
  for (int e = 0; e < 255; ++e) {
    power[e] = p;
    logarithm[p] = uint8_t(e);
    p = uint8_t(p ^ xtime(p));  // p * 3
  }
  for (int x = 0; x < 256; ++x) {
    uint8_t inverse = x == 0 ? 0 : power[(255 - logarithm[x]) % 255];
    uint8_t s = inverse;
    for (int k = 1; k <= 4; ++k) s ^= uint8_t((inverse << k) | (inverse >> (8 - k)));
    s ^= 0x63;
    t.sbox[x] = s;
    t.inverse_sbox[s] = uint8_t(x);
  }
  for (int x = 0; x < 256; ++x) {
    uint8_t s = t.sbox[x], i = t.inverse_sbox[x];
    t.encrypt[x] = uint32_t(gf_multiply(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gf_multiply(s, 3);
    t.decrypt[x] = uint32_t(gf_multiply(i, 14)) << 24 | uint32_t(gf_multiply(i, 9)) << 16 |
                   uint32_t(gf_multiply(i, 13)) << 8 | gf_multiply(i, 11);
  }
  return t;
}

constexpr aes_tables tables = make_tables();
constexpr const uint8_t* S = tables.sbox;
constexpr const uint8_t* SI = tables.inverse_sbox;
constexpr const uint32_t* TE = tables.encrypt;
constexpr const uint32_t* TD = tables.decrypt;

constexpr uint32_t round_constants[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                          0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

inline uint32_t sub_word(uint32_t w) {
  return uint32_t(S[w >> 24]) << 24 | uint32_t(S[(w >> 16) & 0xFF]) << 16 | uint32_t(S[(w >> 8) & 0xFF]) << 8 |
         S[w & 0xFF];
}

// TD(S(x)) is the InvMixColumns column of x.
inline uint32_t inverse_mix_column(uint32_t w) {
  return TD[S[w >> 24]] ^ rotr32(TD[S[(w >> 16) & 0xFF]], 8) ^ rotr32(TD[S[(w >> 8) & 0xFF]], 16) ^
         rotr32(TD[S[w & 0xFF]], 24);
}


}  // namespace

aes_optimized2::aes_optimized2() noexcept : round_keys_{}, rounds_(0), key_words_(0) {}

aes_optimized2::~aes_optimized2() { kivo::secure_wipe(this, sizeof(*this)); }

void aes_optimized2::expand_key(array_const_ref<uint8_t> key) {
  const int32_t length = key.count();
  if (length != 16 && length != 24 && length != 32) raise_general("AES key must be 16, 24 or 32 bytes", KIVO_HERE);
  key_words_ = length / 4;
  rounds_ = key_words_ + 6;
  kivo::secure_wipe(round_keys_, sizeof(round_keys_));
  const int nk = key_words_, total = 4 * (rounds_ + 1);
  uint32_t* w = round_keys_;
  for (int i = 0; i < nk; ++i) w[i] = load_be32(key.data() + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0)
      t = sub_word((t << 8) | (t >> 24)) ^ round_constants[i / nk - 1];
    else if (nk == 8 && i % nk == 4)
      t = sub_word(t);
    w[i] = w[i - nk] ^ t;
  }
}

void aes_optimized2::set_encryption_key(array_const_ref<uint8_t> key) {
  expand_key(key);
  for (int s = 0; s < rounds_ - s; ++s)
    for (int k = 0; k < 4; ++k) {
      uint32_t t = round_keys_[4 * s + k];
      round_keys_[4 * s + k] = round_keys_[4 * (rounds_ - s) + k];
      round_keys_[4 * (rounds_ - s) + k] = t;
    }
}

void aes_optimized2::set_decryption_key(array_const_ref<uint8_t> key) {
  expand_key(key);
  for (int i = 4; i < 4 * rounds_; ++i) round_keys_[i] = inverse_mix_column(round_keys_[i]);
}

namespace {

// N independent blocks in either direction, side by side round by round: the
// table look-ups of one block fill the waits of the others (counter mode has
// no chaining between blocks). Row k of new column c comes from column c + k
// (encryption, ShiftRows) or c - k (decryption, InvShiftRows); the table of
// row k is the row-0 table rotated right by 8k bits. Two rounds per pass so
// that the state never needs copying back.
template <bool Encrypt, int N>
inline void crypt_blocks(const uint32_t* round_keys, int32_t rounds, uint8_t* blocks) noexcept {
  constexpr const uint32_t* T = Encrypt ? TE : TD;
  constexpr const uint8_t* box = Encrypt ? S : SI;
  constexpr int r1 = Encrypt ? 1 : 3, r3 = Encrypt ? 3 : 1;
  auto column = [](const uint32_t* s, int c, uint32_t k) {
    return T[s[c] >> 24] ^ rotr32(T[(s[(c + r1) & 3] >> 16) & 0xFF], 8) ^
           rotr32(T[(s[(c + 2) & 3] >> 8) & 0xFF], 16) ^ rotr32(T[s[(c + r3) & 3] & 0xFF], 24) ^ k;
  };
  auto last_column = [](const uint32_t* s, int c, uint32_t k) {
    return (uint32_t(box[s[c] >> 24]) << 24 | uint32_t(box[(s[(c + r1) & 3] >> 16) & 0xFF]) << 16 |
            uint32_t(box[(s[(c + 2) & 3] >> 8) & 0xFF]) << 8 | uint32_t(box[s[(c + r3) & 3] & 0xFF])) ^
           k;
  };
  if (rounds < 10) {
    // Never keyed, or already wiped: there is no schedule to run. Blank the
    // blocks rather than read outside the schedule or hand back plaintext.
    std::memset(blocks, 0, 16 * N);
    return;
  }
  const uint32_t* k = round_keys + 4 * rounds;
  uint32_t s[N][4], t[N][4];
  for (int b = 0; b < N; ++b)
    for (int c = 0; c < 4; ++c) s[b][c] = load_be32(blocks + 16 * b + 4 * c) ^ k[c];
  for (int r = rounds >> 1;;) {
    k -= 4;
    for (int b = 0; b < N; ++b)
      for (int c = 0; c < 4; ++c) t[b][c] = column(s[b], c, k[c]);
    k -= 4;
    if (--r == 0) break;
    for (int b = 0; b < N; ++b)
      for (int c = 0; c < 4; ++c) s[b][c] = column(t[b], c, k[c]);
  }
  for (int b = 0; b < N; ++b)
    for (int c = 0; c < 4; ++c) store_be32(blocks + 16 * b + 4 * c, last_column(t[b], c, k[c]));
}

template <bool Encrypt>
inline void crypt_block(const uint32_t* round_keys, int32_t rounds, uint8_t* block) noexcept {
  crypt_blocks<Encrypt, 1>(round_keys, rounds, block);
}

inline void copy_block(array_ref<uint8_t> output, array_const_ref<uint8_t> input) noexcept {
  if (output.data() != input.data())
    std::memmove(output.data(), input.data(), size_t(output.count() < 16 ? output.count() : 16));
}

// The hardware path needs a schedule; an unkeyed or wiped object goes to the
// portable code, which blanks the blocks.
inline bool use_aes_instructions(int32_t rounds) noexcept { return rounds >= 10 && cpu::usable(cpu::aes | cpu::sse41); }
}  // namespace

void aes_optimized2::encrypt_block(uint8_t* block) const noexcept {
  if (use_aes_instructions(rounds_)) return kivo::hidden::hw::aes_encrypt_blocks(round_keys_, rounds_, block, 1);
  crypt_block<true>(round_keys_, rounds_, block);
}

void aes_optimized2::decrypt_block(uint8_t* block) const noexcept {
  if (use_aes_instructions(rounds_)) return kivo::hidden::hw::aes_decrypt_blocks(round_keys_, rounds_, block, 1);
  crypt_block<false>(round_keys_, rounds_, block);
}

void aes_optimized2::encrypt_blocks(uint8_t* blocks, int32_t count) const noexcept {
  if (count > 0 && use_aes_instructions(rounds_))
    return kivo::hidden::hw::aes_encrypt_blocks(round_keys_, rounds_, blocks, size_t(count));
  for (; count >= 2; count -= 2, blocks += 32) crypt_blocks<true, 2>(round_keys_, rounds_, blocks);
  if (count > 0) crypt_block<true>(round_keys_, rounds_, blocks);
}

void aes_optimized2::decrypt_blocks(uint8_t* blocks, int32_t count) const noexcept {
  if (count > 0 && use_aes_instructions(rounds_))
    return kivo::hidden::hw::aes_decrypt_blocks(round_keys_, rounds_, blocks, size_t(count));
  for (; count >= 2; count -= 2, blocks += 32) crypt_blocks<false, 2>(round_keys_, rounds_, blocks);
  if (count > 0) crypt_block<false>(round_keys_, rounds_, blocks);
}

void aes_optimized2::counter_mode_xor(uint8_t* counter, uint8_t* data, size_t n) const noexcept {
  if (use_aes_instructions(rounds_)) {
    // The hardware loop steps the last counter word only; it runs up to the
    // word's wrap, and the carry into the upper 96 bits is made here.
    while (n > 0) {
      const uint64_t low = (uint64_t(counter[12]) << 24) | (uint64_t(counter[13]) << 16) | (uint64_t(counter[14]) << 8) | counter[15];
      const uint64_t room = ((uint64_t(1) << 32) - low) * 16;
      const size_t span = n < room ? n : size_t(room);
      kivo::hidden::hw::aes_ctr32_xor(round_keys_, rounds_, counter, false, data, span);
      data += span;
      n -= span;
      if (span == room)
        for (int k = 11; k >= 0; --k)
          if (++counter[k] != 0) break;
    }
    return;
  }
  constexpr int32_t batch = 8;
  uint8_t stream[16 * batch];
  while (n > 0) {
    const int32_t blocks = n >= 16 * batch ? batch : int32_t((n + 15) / 16);
    for (int32_t b = 0; b < blocks; ++b) {
      std::memcpy(stream + 16 * b, counter, 16);
      for (int k = 15; k >= 0; --k)
        if (++counter[k] != 0) break;
    }
    encrypt_blocks(stream, blocks);
    const size_t take = n < size_t(16 * blocks) ? n : size_t(16 * blocks);
    size_t i = 0;
    for (; i + 16 <= take; i += 16) {
      uint64_t d[2], k[2];
      std::memcpy(d, data + i, 16);
      std::memcpy(k, stream + i, 16);
      d[0] ^= k[0];
      d[1] ^= k[1];
      std::memcpy(data + i, d, 16);
    }
    for (; i < take; ++i) data[i] ^= stream[i];
    data += take;
    n -= take;
  }
  secure_wipe(stream, sizeof(stream));
}

void aes_optimized2::encrypt(array_ref<uint8_t> output, array_const_ref<uint8_t> input) const noexcept {
  copy_block(output, input);
  encrypt_block(output.data());
}

void aes_optimized2::decrypt(array_ref<uint8_t> output, array_const_ref<uint8_t> input) const noexcept {
  copy_block(output, input);
  decrypt_block(output.data());
}

}  // namespace kivo
