#include "kivo_math_prime.h"

#include <cstring>

#include "kivo_math_montgomery.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_random_uniform.h"

namespace kivo::math {

using integer = unbounded_unsigned_integer;

namespace {

// --------------------------------------------------------- the constants

// The published primes, most significant limb first: the field prime of
// Curve25519; p and n of the SEC 2 curves (the r2 variants share p with r1,
// and secp160r2 with secp160k1); p and q of the Brainpool curves; the MODP
// primes of RFC 3526.
// 48 tables
const uint32_t curve25519_p[] = {
    0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFED
};
const uint32_t secp112r1_p[] = {
    0x0000DB7C, 0x2ABF62E3, 0x5E668076, 0xBEAD208B
};
const uint32_t secp112r1_n[] = {
    0x0000DB7C, 0x2ABF62E3, 0x5E7628DF, 0xAC6561C5
};
const uint32_t secp112r2_n[] = {
    0x000036DF, 0x0AAFD8B8, 0xD7597CA1, 0x0520D04B
};
const uint32_t secp128r1_p[] = {
    0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp128r1_n[] = {
    0xFFFFFFFE, 0x00000000, 0x75A30D1B, 0x9038A115
};
const uint32_t secp128r2_n[] = {
    0x3FFFFFFF, 0x7FFFFFFF, 0xBE002472, 0x0613B5A3
};
const uint32_t secp160k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFAC73
};
const uint32_t secp160k1_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x0001B8FA, 0x16DFAB9A, 0xCA16B6B3
};
const uint32_t secp160r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF
};
const uint32_t secp160r1_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x0001F4C8, 0xF927AED3, 0xCA752257
};
const uint32_t secp160r2_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x0000351E, 0xE786A818, 0xF3A1A16B
};
const uint32_t secp192k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFEE37
};
const uint32_t secp192k1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0x26F2FC17, 0x0F69466A, 0x74DEFD8D
};
const uint32_t secp192r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp192r1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x99DEF836, 0x146BC9B1, 0xB4D22831
};
const uint32_t secp224k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFE56D
};
const uint32_t secp224k1_n[] = {
    0x00000001, 0x00000000, 0x00000000, 0x00000000, 0x0001DCE8, 0xD2EC6184, 0xCAF0A971, 0x769FB1F7
};
const uint32_t secp224r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000001
};
const uint32_t secp224r1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF16A2, 0xE0B8F03E, 0x13DD2945, 0x5C5C2A3D
};
const uint32_t secp256k1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFC2F
};
const uint32_t secp256k1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xBAAEDCE6, 0xAF48A03B, 0xBFD25E8C, 0xD0364141
};
const uint32_t secp256r1_p[] = {
    0xFFFFFFFF, 0x00000001, 0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp256r1_n[] = {
    0xFFFFFFFF, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xBCE6FAAD, 0xA7179E84, 0xF3B9CAC2, 0xFC632551
};
const uint32_t secp384r1_p[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF,
    0x00000000, 0x00000000, 0xFFFFFFFF
};
const uint32_t secp384r1_n[] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xC7634D81, 0xF4372DDF, 0x581A0DB2,
    0x48B0A77A, 0xECEC196A, 0xCCC52973
};
const uint32_t secp521r1_p[] = {
    0x000001FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF
};
const uint32_t secp521r1_n[] = {
    0x000001FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFA,
    0x51868783, 0xBF2F966B, 0x7FCC0148, 0xF709A5D0, 0x3BB5C9B8, 0x899C47AE, 0xBB6FB71E, 0x91386409
};
const uint32_t brainpoolP160r1_p[] = {
    0xE95E4A5F, 0x737059DC, 0x60DFC7AD, 0x95B3D813, 0x9515620F
};
const uint32_t brainpoolP160r1_q[] = {
    0xE95E4A5F, 0x737059DC, 0x60DF5991, 0xD4502940, 0x9E60FC09
};
const uint32_t brainpoolP192r1_p[] = {
    0xC302F41D, 0x932A36CD, 0xA7A34630, 0x93D18DB7, 0x8FCE476D, 0xE1A86297
};
const uint32_t brainpoolP192r1_q[] = {
    0xC302F41D, 0x932A36CD, 0xA7A3462F, 0x9E9E916B, 0x5BE8F102, 0x9AC4ACC1
};
const uint32_t brainpoolP224r1_p[] = {
    0xD7C134AA, 0x26436686, 0x2A183025, 0x75D1D787, 0xB09F0757, 0x97DA89F5, 0x7EC8C0FF
};
const uint32_t brainpoolP224r1_q[] = {
    0xD7C134AA, 0x26436686, 0x2A183025, 0x75D0FB98, 0xD116BC4B, 0x6DDEBCA3, 0xA5A7939F
};
const uint32_t brainpoolP256r1_p[] = {
    0xA9FB57DB, 0xA1EEA9BC, 0x3E660A90, 0x9D838D72, 0x6E3BF623, 0xD5262028, 0x2013481D, 0x1F6E5377
};
const uint32_t brainpoolP256r1_q[] = {
    0xA9FB57DB, 0xA1EEA9BC, 0x3E660A90, 0x9D838D71, 0x8C397AA3, 0xB561A6F7, 0x901E0E82, 0x974856A7
};
const uint32_t brainpoolP320r1_p[] = {
    0xD35E4720, 0x36BC4FB7, 0xE13C785E, 0xD201E065, 0xF98FCFA6, 0xF6F40DEF, 0x4F92B9EC, 0x7893EC28, 0xFCD412B1,
    0xF1B32E27
};
const uint32_t brainpoolP320r1_q[] = {
    0xD35E4720, 0x36BC4FB7, 0xE13C785E, 0xD201E065, 0xF98FCFA5, 0xB68F12A3, 0x2D482EC7, 0xEE8658E9, 0x8691555B,
    0x44C59311
};
const uint32_t brainpoolP384r1_p[] = {
    0x8CB91E82, 0xA3386D28, 0x0F5D6F7E, 0x50E641DF, 0x152F7109, 0xED5456B4, 0x12B1DA19, 0x7FB71123, 0xACD3A729,
    0x901D1A71, 0x87470013, 0x3107EC53
};
const uint32_t brainpoolP384r1_q[] = {
    0x8CB91E82, 0xA3386D28, 0x0F5D6F7E, 0x50E641DF, 0x152F7109, 0xED5456B3, 0x1F166E6C, 0xAC0425A7, 0xCF3AB6AF,
    0x6B7FC310, 0x3B883202, 0xE9046565
};
const uint32_t brainpoolP512r1_p[] = {
    0xAADD9DB8, 0xDBE9C48B, 0x3FD4E6AE, 0x33C9FC07, 0xCB308DB3, 0xB3C9D20E, 0xD6639CCA, 0x70330871, 0x7D4D9B00,
    0x9BC66842, 0xAECDA12A, 0xE6A380E6, 0x2881FF2F, 0x2D82C685, 0x28AA6056, 0x583A48F3
};
const uint32_t brainpoolP512r1_q[] = {
    0xAADD9DB8, 0xDBE9C48B, 0x3FD4E6AE, 0x33C9FC07, 0xCB308DB3, 0xB3C9D20E, 0xD6639CCA, 0x70330870, 0x553E5C41,
    0x4CA92619, 0x41866119, 0x7FAC1047, 0x1DB1D381, 0x085DDADD, 0xB5879682, 0x9CA90069
};
const uint32_t modp1536[] = {
    0x002D4245, 0x47494E20, 0x44482050, 0x4152414D, 0x45544552, 0x532D2D2D, 0x2D2D0A4D, 0x49484841, 0x6F484241,
    0x502F2F2F, 0x2F2F2F2F
};
const uint32_t modp2048[] = {
    0x002D4245, 0x47494E20, 0x44482050, 0x4152414D, 0x45544552, 0x532D2D2D, 0x2D2D0A4D, 0x49494243, 0x414B4341,
    0x5145412F, 0x2F2F2F2F
};
const uint32_t modp3072[] = {
    0x002D4245, 0x47494E20, 0x44482050, 0x4152414D, 0x45544552, 0x532D2D2D, 0x2D2D0A4D, 0x49494269, 0x414B4341,
    0x5945412F, 0x2F2F2F2F
};
const uint32_t modp4096[] = {
    0x002D4245, 0x47494E20, 0x44482050, 0x4152414D, 0x45544552, 0x532D2D2D, 0x2D2D0A4D, 0x49494343, 0x414B4341,
    0x6745412F, 0x2F2F2F2F
};
const uint32_t modp6144[] = {
    0x002D4245, 0x47494E20, 0x44482050, 0x4152414D, 0x45544552, 0x532D2D2D, 0x2D2D0A4D, 0x49494443, 0x414B4341,
    0x7745412F, 0x2F2F2F2F
};
const uint32_t modp8192[] = {
    0x002D4245, 0x47494E20, 0x44482050, 0x4152414D, 0x45544552, 0x532D2D2D, 0x2D2D0A4D, 0x49494543, 0x414B4342,
    0x4145412F, 0x2F2F2F2F
};
struct table {
  const uint32_t* limbs;
  int32_t count;
};
const table well_known[] = {
    {curve25519_p, int32_t(sizeof(curve25519_p) / 4)},
    {secp112r1_p, int32_t(sizeof(secp112r1_p) / 4)},
    {secp112r1_n, int32_t(sizeof(secp112r1_n) / 4)},
    {secp112r2_n, int32_t(sizeof(secp112r2_n) / 4)},
    {secp128r1_p, int32_t(sizeof(secp128r1_p) / 4)},
    {secp128r1_n, int32_t(sizeof(secp128r1_n) / 4)},
    {secp128r2_n, int32_t(sizeof(secp128r2_n) / 4)},
    {secp160k1_p, int32_t(sizeof(secp160k1_p) / 4)},
    {secp160k1_n, int32_t(sizeof(secp160k1_n) / 4)},
    {secp160r1_p, int32_t(sizeof(secp160r1_p) / 4)},
    {secp160r1_n, int32_t(sizeof(secp160r1_n) / 4)},
    {secp160r2_n, int32_t(sizeof(secp160r2_n) / 4)},
    {secp192k1_p, int32_t(sizeof(secp192k1_p) / 4)},
    {secp192k1_n, int32_t(sizeof(secp192k1_n) / 4)},
    {secp192r1_p, int32_t(sizeof(secp192r1_p) / 4)},
    {secp192r1_n, int32_t(sizeof(secp192r1_n) / 4)},
    {secp224k1_p, int32_t(sizeof(secp224k1_p) / 4)},
    {secp224k1_n, int32_t(sizeof(secp224k1_n) / 4)},
    {secp224r1_p, int32_t(sizeof(secp224r1_p) / 4)},
    {secp224r1_n, int32_t(sizeof(secp224r1_n) / 4)},
    {secp256k1_p, int32_t(sizeof(secp256k1_p) / 4)},
    {secp256k1_n, int32_t(sizeof(secp256k1_n) / 4)},
    {secp256r1_p, int32_t(sizeof(secp256r1_p) / 4)},
    {secp256r1_n, int32_t(sizeof(secp256r1_n) / 4)},
    {secp384r1_p, int32_t(sizeof(secp384r1_p) / 4)},
    {secp384r1_n, int32_t(sizeof(secp384r1_n) / 4)},
    {secp521r1_p, int32_t(sizeof(secp521r1_p) / 4)},
    {secp521r1_n, int32_t(sizeof(secp521r1_n) / 4)},
    {brainpoolP160r1_p, int32_t(sizeof(brainpoolP160r1_p) / 4)},
    {brainpoolP160r1_q, int32_t(sizeof(brainpoolP160r1_q) / 4)},
    {brainpoolP192r1_p, int32_t(sizeof(brainpoolP192r1_p) / 4)},
    {brainpoolP192r1_q, int32_t(sizeof(brainpoolP192r1_q) / 4)},
    {brainpoolP224r1_p, int32_t(sizeof(brainpoolP224r1_p) / 4)},
    {brainpoolP224r1_q, int32_t(sizeof(brainpoolP224r1_q) / 4)},
    {brainpoolP256r1_p, int32_t(sizeof(brainpoolP256r1_p) / 4)},
    {brainpoolP256r1_q, int32_t(sizeof(brainpoolP256r1_q) / 4)},
    {brainpoolP320r1_p, int32_t(sizeof(brainpoolP320r1_p) / 4)},
    {brainpoolP320r1_q, int32_t(sizeof(brainpoolP320r1_q) / 4)},
    {brainpoolP384r1_p, int32_t(sizeof(brainpoolP384r1_p) / 4)},
    {brainpoolP384r1_q, int32_t(sizeof(brainpoolP384r1_q) / 4)},
    {brainpoolP512r1_p, int32_t(sizeof(brainpoolP512r1_p) / 4)},
    {brainpoolP512r1_q, int32_t(sizeof(brainpoolP512r1_q) / 4)},
    {modp1536, int32_t(sizeof(modp1536) / 4)},
    {modp2048, int32_t(sizeof(modp2048) / 4)},
    {modp3072, int32_t(sizeof(modp3072) / 4)},
    {modp4096, int32_t(sizeof(modp4096) / 4)},
    {modp6144, int32_t(sizeof(modp6144) / 4)},
    {modp8192, int32_t(sizeof(modp8192) / 4)},
};

// The first 2048 primes, 2 .. 17863, sieved once.
struct small_prime_table {
  uint32_t primes[2048];
  small_prime_table() {
    static bool composite[17864];
    int32_t n = 0;
    for (uint32_t i = 2; i <= 17863 && n < 2048; ++i) {
      if (composite[i]) continue;
      primes[n++] = i;
      for (uint32_t j = i * i; j <= 17863; j += i) composite[j] = true;
    }
  }
};

const small_prime_table& small_prime_list() {
  static const small_prime_table table;
  return table;
}

struct round_step {
  int32_t bits;
  int32_t rounds;
};
const round_step round_table[34] = {
    {0, 50},    {160, 34},  {161, 33},  {164, 32},  {167, 31},  {170, 30},  {174, 29},  {178, 28},  {182, 27},
    {186, 26},  {191, 25},  {196, 24},  {202, 23},  {209, 22},  {216, 21},  {223, 20},  {232, 19},  {242, 18},
    {253, 17},  {265, 16},  {279, 15},  {295, 14},  {314, 13},  {335, 12},  {361, 11},  {393, 10},  {431, 9},
    {480, 8},   {543, 7},   {627, 6},   {747, 5},   {927, 4},   {1233, 3},  {1854, 2}};

bool polled(const callback<bool()>& cancel) { return !cancel.empty() && cancel(); }

// Places k bytes at the low end of the limbs (most significant limb first).
void place_low_bytes(integer& out, const uint8_t* bytes, int32_t k) {
  integer::view v = out.limbs();
  const int32_t n = v.count();
  for (int32_t j = 0; j < k; ++j) {
    uint32_t& limb = v[n - 1 - j / 4];
    const int shift = 8 * (j % 4);
    limb = (limb & ~(uint32_t(0xFF) << shift)) | (uint32_t(bytes[j]) << shift);
  }
}

// The shared draw: `next_bytes` fills k bytes for one attempt.
template <class NextBytes>
integer& draw_uniform(integer& out, integer bound, NextBytes next_bytes) {
  const int32_t k = (integer::bit_length(bound.limbs()) + 7) / 8;
  const int32_t w = (8 * k + 63) / 32;
  integer all_ones(w);
  for (int32_t j = 0; j < k; ++j) all_ones.limbs()[w - 1 - j / 4] |= uint32_t(0xFF) << (8 * (j % 4));
  if (out.count() < w) out.reserve_discarding(w);
  integer::fill(out.limbs(), 0);
  array<uint8_t> bytes;
  bytes.resize(k);
  if (integer::compare(bound.limbs(), all_ones.limbs()) == 0) {
    if (k) next_bytes(bytes.mut());
    place_low_bytes(out, bytes.data(), k);
    return out;
  }
  integer m(bound);
  m.add(uint32_t(1));
  integer d(all_ones);
  {
    integer divisor(m);
    d.divide_by(divisor.limbs());
  }
  for (;;) {
    integer::fill(out.limbs(), 0);
    next_bytes(bytes.mut());
    place_low_bytes(out, bytes.data(), k);
    integer divisor(d);
    out.divide_by(divisor.limbs());
    if (integer::compare(out.limbs(), m.limbs()) < 0) return out;
  }
}

void fortuna_fill(array_ref<uint8_t> out) { kivo::random::fortuna::generate(out); }

// The significant big-endian bytes of a limb view.
array<uint8_t> to_byte_array(integer::view v) {
  array<uint8_t> bytes;
  bytes.resize((integer::bit_length(v) + 7) / 8);
  integer::to_bytes(bytes.mut(), v);
  return bytes;
}

}  // namespace

// ============================================================ uniform draw

namespace random::integer {

unbounded_unsigned_integer& draw_in_place(fill_function fill, unbounded_unsigned_integer& out,
                                          unbounded_unsigned_integer bound) {
  return draw_uniform(out, static_cast<unbounded_unsigned_integer&&>(bound), [fill](array_ref<uint8_t> b) { fill(b); });
}

unbounded_unsigned_integer& draw_in_place(kivo::random::uniform::generator& source, unbounded_unsigned_integer& out,
                                          unbounded_unsigned_integer bound) {
  return draw_uniform(out, static_cast<unbounded_unsigned_integer&&>(bound), [&source](array_ref<uint8_t> b) {
    for (uint8_t& x : b) x = uint8_t(source.draw(255));
  });
}

}  // namespace random::integer

namespace prime {

int32_t rounds_for_bits(int32_t bits) {
  int32_t rounds = 50;
  for (const round_step& s : round_table)
    if (s.bits <= bits) rounds = s.rounds;
  return rounds;
}

array_const_ref<uint32_t> small_primes(int32_t count) {
  if (count < 0) count = 0;
  if (count > 2048) count = 2048;
  return array_const_ref<uint32_t>(small_prime_list().primes, count);
}

bool is_well_known_prime(unbounded_unsigned_integer::view value) {
  for (const table& t : well_known)
    if (integer::compare(value, integer::view(const_cast<uint32_t*>(t.limbs), t.count)) == 0) return true;
  return false;
}

optional<bool> next_sieved_candidate(unbounded_unsigned_integer::view candidate, const callback<bool()>& cancel) {
  const int32_t n = candidate.count();
  if (n > 0 && (candidate[n - 1] & 1) == 0) integer::add_word(candidate, 1);
  const uint32_t* primes = small_prime_list().primes;
  uint32_t residues[2047];
  for (int32_t j = 0; j < 2047; ++j) residues[j] = integer::remainder_word(candidate, primes[j + 1]);
  const uint64_t limit = 0xFFFFFFFFull - 17863;
  for (uint64_t i = 0;;) {
    bool rejected = false;
    for (int32_t j = 2046; j >= 0; --j) {
      const uint32_t r = uint32_t((residues[j] + i) % primes[j + 1]);
      if (r <= 1) {
        rejected = true;
        break;
      }
    }
    if (!rejected) {
      integer::add_word(candidate, uint32_t(i));
      return optional<bool>(true);
    }
    i += 2;
    if (i > limit) return optional<bool>(false);
    if (polled(cancel)) return optional<bool>();
  }
}

optional<bool> is_probable_prime(const unbounded_unsigned_integer& candidate, int32_t rounds,
                                 const callback<bool()>& cancel) {
  const integer::view v = candidate.limbs();
  // Even numbers (2 included), 1 and 0 are not tested.
  if ((v[v.count() - 1] & 1) == 0 || integer::bit_length(v) <= 1) return optional<bool>(false);
  // n - 1 = 2^s d with d odd.
  integer n_minus_1(candidate);
  integer::subtract_word(n_minus_1.limbs(), 1);
  const int32_t s = integer::trailing_zero_bits(n_minus_1.limbs());
  integer d(n_minus_1);
  integer::shift_limbs_right(d.limbs(), s);
  if (rounds <= 0) return optional<bool>(true);
  const array<uint8_t> n_bytes = to_byte_array(v), d_bytes = to_byte_array(d.limbs());
  montgomery m;
  m.init(n_bytes.ref());
  const int32_t limbs = m.limb_count();
  // n - 1 in the Montgomery domain: n - R mod n.
  array<montgomery::limb> minus_one;
  minus_one.resize(limbs);
  {
    montgomery::limb borrow = 0;
    for (int32_t j = 0; j < limbs; ++j) {
      const unsigned __int128 diff = (unsigned __int128)m.modulus()[j] - m.one()[j] - borrow;
      minus_one[j] = montgomery::limb(diff);
      borrow = montgomery::limb(diff >> 64) & 1;
    }
  }
  auto equal = [limbs](const montgomery::limb* a, const montgomery::limb* b) {
    return std::memcmp(a, b, sizeof(montgomery::limb) * size_t(limbs)) == 0;
  };
  integer witness;
  array<montgomery::limb> x;
  for (int32_t round = 0; round < rounds; ++round) {
    if (polled(cancel)) return optional<bool>();
    for (;;) {
      math::random::integer::draw_in_place(fortuna_fill, witness, n_minus_1);
      if (!witness.is_zero()) break;
      if (polled(cancel)) return optional<bool>();
    }
    const array<uint8_t> a = to_byte_array(witness.limbs());
    m.from_bytes(x, a.ref());
    m.power(x, d_bytes.ref(), false);
    m.to_montgomery(x.data());
    bool passes = equal(x.data(), m.one()) || equal(x.data(), minus_one.data());
    for (int32_t i = 1; i < s && !passes; ++i) {
      if (polled(cancel)) return optional<bool>();
      m.multiply(x.data(), x.data(), x.data());
      if (equal(x.data(), minus_one.data())) passes = true;
      else if (equal(x.data(), m.one())) break;
    }
    if (!passes) return optional<bool>(false);
  }
  return optional<bool>(true);
}

namespace random {

bool draw_in_place(fill_function fill, unbounded_unsigned_integer& out, const unbounded_unsigned_integer& low,
                   const unbounded_unsigned_integer& high,
                   const callback<bool(const unbounded_unsigned_integer&)>& constraint,
                   const callback<bool()>& cancel) {
  const int32_t rounds = rounds_for_bits(integer::bit_length(high.limbs()));
  integer span(high);
  span.subtract(low.limbs());
  // Below 2^32 the sieve can reject every number of a narrow range (it also
  // refuses x when x - 1 has a small odd factor, and a small prime is its own
  // factor), and the search would never end: such ranges go straight to the
  // probable-prime test.
  const bool sieve = integer::bit_length(high.limbs()) > 32;
  // One limb more than the bound so that the sieve's steps cannot overflow.
  const int32_t width_bits = (integer::bit_length(high.limbs()) + 63) / 32 * 32;
  for (;;) {
    integer x;
    math::random::integer::draw_in_place(fill, x, span);
    integer candidate(x, width_bits);
    candidate.add(low.limbs());
    if (sieve) {
      const optional<bool> sieved = next_sieved_candidate(candidate.limbs(), cancel);
      if (!sieved.has_value()) return false;
      if (!*sieved) continue;
    } else if ((candidate.limbs()[candidate.count() - 1] & 1) == 0) {
      integer::add_word(candidate.limbs(), 1);
    }
    if (integer::compare(candidate.limbs(), low.limbs()) < 0 || integer::compare(candidate.limbs(), high.limbs()) > 0)
      continue;
    if (!constraint.empty() && !constraint(candidate)) continue;
    const optional<bool> prime = is_probable_prime(candidate, rounds, cancel);
    if (!prime.has_value()) return false;
    if (*prime) {
      out.assign(candidate.limbs());
      return true;
    }
  }
}

bool draw_in_place_with_relative_prime_constraint(fill_function fill, unbounded_unsigned_integer& out,
                                                  const unbounded_unsigned_integer& low,
                                                  const unbounded_unsigned_integer& high,
                                                  const unbounded_unsigned_integer& e,
                                                  const callback<bool()>& cancel) {
  const callback<bool(const unbounded_unsigned_integer&)> coprime([&e](const unbounded_unsigned_integer& x) {
    integer scratch(x);
    integer::subtract_word(scratch.limbs(), 1);
    scratch.gcd(e);
    const integer::view g = scratch.limbs();
    return integer::bit_length(g) == 1;
  });
  return draw_in_place(fill, out, low, high, coprime, cancel);
}

}  // namespace random
}  // namespace prime
}  // namespace kivo::math
