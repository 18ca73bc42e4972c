#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kivo_asn1.h"
#include "kivo_math_prime.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_random_fortuna.h"
#include "kivo_random_uniform.h"
#include "pki_test_util.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace math_prime_test {

using kivo::math::unbounded_unsigned_integer;
namespace prime = kivo::math::prime;
namespace draw = kivo::math::random::integer;

namespace {

unbounded_unsigned_integer from_mpz(const mpz_t v) {
  size_t count = 0;
  std::vector<uint8_t> bytes((mpz_sizeinbase(v, 2) + 7) / 8 + 1);
  mpz_export(bytes.data(), &count, 1, 1, 1, 0, v);
  bytes.resize(count);
  unbounded_unsigned_integer out(int32_t(bytes.size() / 4 + 1));
  unbounded_unsigned_integer::from_bytes(out.limbs(), kivo::array_const_ref<uint8_t>(bytes.data(), int32_t(bytes.size())));
  return out;
}

unbounded_unsigned_integer from_decimal(const char* text) {
  mpz_t v;
  mpz_init_set_str(v, text, 10);
  unbounded_unsigned_integer out = from_mpz(v);
  mpz_clear(v);
  return out;
}

unbounded_unsigned_integer from_bytes(const std::vector<uint8_t>& b, int extra_limbs = 0) {
  unbounded_unsigned_integer out(int32_t(b.size() / 4 + 1 + extra_limbs));
  unbounded_unsigned_integer::from_bytes(out.limbs(), kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size())));
  return out;
}

// A byte source that counts its calls and bytes, drawing from a fixed stream.
struct counting_source {
  static inline int calls = 0;
  static inline int bytes = 0;
  static inline std::vector<uint8_t> script;  // served first, then 0x5A
  static void fill(kivo::array_ref<uint8_t> out) {
    ++calls;
    for (uint8_t& b : out) {
      b = bytes < int(script.size()) ? script[size_t(bytes)] : 0x5A;
      ++bytes;
    }
  }
  static void reset(std::vector<uint8_t> s = {}) {
    calls = bytes = 0;
    script = std::move(s);
  }
};

void fortuna(kivo::array_ref<uint8_t> out) { kivo::random::fortuna::generate(out); }

}  // namespace

TEST(MathPrime, SmallValuesAndCancellation) {
  const kivo::callback<bool()> stop([] { return true; });
  for (uint32_t v : {0u, 1u, 2u, 4u, 100u}) {
    unbounded_unsigned_integer x;
    x.assign_word(v);
    const auto r = prime::is_probable_prime(x, 10, stop);  // decided before any round polls
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_FALSE(*r) << v;
  }
  unbounded_unsigned_integer three;
  three.assign_word(3);
  EXPECT_TRUE(*prime::is_probable_prime(three, 0));
  EXPECT_TRUE(*prime::is_probable_prime(three, 5));
  for (uint32_t v : {3u, 9u, 65537u}) {
    unbounded_unsigned_integer x;
    x.assign_word(v);
    EXPECT_FALSE(prime::is_probable_prime(x, 1, stop).has_value()) << v;
  }
  struct row {
    int32_t bits, rounds;
  } rows[] = {{-5, 50}, {0, 50}, {159, 50}, {160, 34}, {161, 33}, {1024, 4}, {1853, 3}, {1854, 2}, {100000, 2}};
  for (const row& r : rows) EXPECT_EQ(prime::rounds_for_bits(r.bits), r.rounds) << r.bits;
  const auto primes = prime::small_primes(2048);
  ASSERT_EQ(primes.count(), 2048);
  EXPECT_EQ(primes[0], 2u);
  EXPECT_EQ(primes[1], 3u);
  EXPECT_EQ(primes[2047], 17863u);
  EXPECT_EQ(prime::small_primes(5000).count(), 2048);
}

TEST(MathPrime, AgreesWithGmpOnPseudoprimesAndRandomNumbers) {
  const char* hard[] = {
      // Carmichael numbers.
      "561", "1105", "1729", "2465", "2821", "6601", "8911", "41041", "825265", "321197185",
      "9999109081", "6414009720049", "1836678173148919441",
      "232250619601", "9746347772161",
      // Strong pseudoprimes to base 2, and to the first several prime bases.
      "2047", "3277", "4033", "4681", "8321", "25326001", "3215031751", "2152302898747", "3474749660383",
      "341550071728321", "3825123056546413051", "318665857834031151167461",
      "3317044064679887385961981",
      // Primes near them.
      "2147483647", "3825123056546413039", "170141183460469231731687303715884105727",
  };
  mpz_t v;
  mpz_init(v);
  for (const char* text : hard) {
    mpz_set_str(v, text, 10);
    const bool gmp = mpz_probab_prime_p(v, 40) != 0;
    EXPECT_EQ(*prime::is_probable_prime(from_decimal(text), 40), gmp) << text;
  }
  // Random odd numbers of several sizes, products of two primes, and primes.
  gmp_randstate_t state;
  gmp_randinit_default(state);
  gmp_randseed_ui(state, 20261217);
  mpz_t a, b;
  mpz_init(a);
  mpz_init(b);
  int primes_seen = 0;
  for (int bits : {64, 130, 256, 521, 1024}) {
    for (int i = 0; i < 12; ++i) {
      mpz_urandomb(v, state, mp_bitcnt_t(bits));
      mpz_setbit(v, 0);
      if (i % 3 == 1) {
        mpz_urandomb(a, state, mp_bitcnt_t(bits / 2));
        mpz_nextprime(a, a);
        mpz_urandomb(b, state, mp_bitcnt_t(bits / 2));
        mpz_nextprime(b, b);
        mpz_mul(v, a, b);
      } else if (i % 3 == 2) {
        mpz_nextprime(v, v);
      }
      const bool gmp = mpz_probab_prime_p(v, 30) != 0;
      primes_seen += gmp;
      EXPECT_EQ(*prime::is_probable_prime(from_mpz(v), prime::rounds_for_bits(bits)), gmp) << bits << " " << i;
    }
  }
  EXPECT_GE(primes_seen, 20);
  mpz_clear(a);
  mpz_clear(b);
  mpz_clear(v);
  gmp_randclear(state);
}

TEST(MathPrime, SieveSteps) {
  // 17863 itself is refused (a table prime divides it) and passed over.
  unbounded_unsigned_integer x;
  x.assign_word(17863, 64);
  ASSERT_TRUE(*prime::next_sieved_candidate(x.limbs()));
  EXPECT_GT(x.limbs()[x.count() - 1], 17863u);
  // Random candidates: the result is odd, passes the sieve, and is the first
  // value at or after the start that does.
  std::mt19937 engine(7);
  const auto primes = prime::small_primes(2048);
  auto passes = [&](const unbounded_unsigned_integer& c) {
    for (int32_t j = 1; j < primes.count(); ++j) {
      const uint32_t r = unbounded_unsigned_integer::remainder_word(c.limbs(), primes[j]);
      if (r <= 1) return false;
    }
    return true;
  };
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> bytes(40);
    for (auto& b : bytes) b = uint8_t(engine());
    bytes[0] |= 0x80;
    unbounded_unsigned_integer start = from_bytes(bytes, 1), c(start);
    ASSERT_TRUE(*prime::next_sieved_candidate(c.limbs()));
    EXPECT_EQ(c.limbs()[c.count() - 1] & 1, 1u);
    EXPECT_TRUE(passes(c));
    // Every odd value between the start (made odd) and the result fails the sieve.
    unbounded_unsigned_integer probe(start);
    if ((probe.limbs()[probe.count() - 1] & 1) == 0) unbounded_unsigned_integer::add_word(probe.limbs(), 1);
    int guard = 0;
    while (unbounded_unsigned_integer::compare(probe.limbs(), c.limbs()) < 0 && ++guard < 100000) {
      EXPECT_FALSE(passes(probe));
      unbounded_unsigned_integer::add_word(probe.limbs(), 2);
    }
    if (passes(start) && (bytes.back() & 1)) {
      EXPECT_EQ(unbounded_unsigned_integer::compare(start.limbs(), c.limbs()), 0);
    }
  }
  // An even candidate that passes once made odd only gains one.
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bytes(32);
    for (auto& b : bytes) b = uint8_t(engine());
    bytes.back() &= 0xFE;
    unbounded_unsigned_integer c = from_bytes(bytes);
    unbounded_unsigned_integer odd(c);
    unbounded_unsigned_integer::add_word(odd.limbs(), 1);
    if (!passes(odd)) continue;
    ASSERT_TRUE(*prime::next_sieved_candidate(c.limbs()));
    EXPECT_EQ(unbounded_unsigned_integer::compare(c.limbs(), odd.limbs()), 0);
    break;
  }
  // Cancelled at the first rejection: empty result.
  unbounded_unsigned_integer y;
  y.assign_word(17863, 64);
  EXPECT_FALSE(prime::next_sieved_candidate(y.limbs(), kivo::callback<bool()>([] { return true; })).has_value());
}

TEST(MathPrime, WellKnownPrimes) {
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  pki_test::scratch_dir dir;
  // The MODP groups as openssl knows them: SEQUENCE { INTEGER p, INTEGER g }.
  for (int bits : {1536, 2048, 3072, 4096, 6144, 8192}) {
    const std::string file = "modp" + std::to_string(bits) + ".pem";
    ASSERT_TRUE(dir.run("openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_" + std::to_string(bits) +
                        " -out " + file))
        << dir.log();
    // DH parameters come out as PEM whatever the requested form.
    const std::string text = dir.read_text(file);
    kivo::public_key_cryptography::pem::binary_data blocks;
    kivo::public_key_cryptography::pem::reader::read(blocks, pki_test::text_view(text));
    ASSERT_EQ(blocks.size(), 1);
    const std::vector<uint8_t> der(blocks[0].data.begin(), blocks[0].data.end());
    kivo::asn1::bytes_view in = pki_test::view(der), seq, p;
    ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, seq, in));
    ASSERT_TRUE(kivo::asn1::read_expected_element(2, p, seq));
    std::vector<uint8_t> value(p.begin(), p.end());
    EXPECT_TRUE(prime::is_well_known_prime(from_bytes(value, 3).limbs())) << bits;
    if (bits == 2048) {
      unbounded_unsigned_integer plus2 = from_bytes(value);
      plus2.add(uint32_t(2));
      EXPECT_FALSE(prime::is_well_known_prime(plus2.limbs()));
    }
  }
  // Field primes and orders of named curves.
  for (const char* curve : {"prime256v1", "secp384r1", "secp521r1", "secp160k1", "brainpoolP512r1", "secp112r2"}) {
    const std::string file = std::string(curve) + ".der";
    ASSERT_TRUE(dir.run(std::string("openssl ecparam -name ") + curve + " -param_enc explicit -outform DER -out " + file));
    const auto der = dir.read(file);
    kivo::asn1::bytes_view in = pki_test::view(der), seq, version, field, field_seq, p, curve_seq, base, order;
    ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, seq, in));
    ASSERT_TRUE(kivo::asn1::read_expected_element(2, version, seq));
    ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, field_seq, seq));
    kivo::array<uint32_t> arcs;
    ASSERT_TRUE(kivo::asn1::read_object_identifier(arcs, field_seq));
    ASSERT_TRUE(kivo::asn1::read_expected_element(2, p, field_seq));
    ASSERT_TRUE(kivo::asn1::read_expected_element(0x20000010, curve_seq, seq));
    ASSERT_TRUE(kivo::asn1::read_expected_element(4, base, seq));
    ASSERT_TRUE(kivo::asn1::read_expected_element(2, order, seq));
    EXPECT_TRUE(prime::is_well_known_prime(from_bytes(std::vector<uint8_t>(p.begin(), p.end())).limbs())) << curve;
    EXPECT_TRUE(prime::is_well_known_prime(from_bytes(std::vector<uint8_t>(order.begin(), order.end())).limbs())) << curve;
  }
  // 2^255 - 19.
  std::vector<uint8_t> c25519(32, 0xFF);
  c25519[0] = 0x7F;
  c25519[31] = 0xED;
  EXPECT_TRUE(prime::is_well_known_prime(from_bytes(c25519).limbs()));
  c25519[31] = 0xEB;
  EXPECT_FALSE(prime::is_well_known_prime(from_bytes(c25519).limbs()));
}

TEST(MathRandomInteger, ByteUseAndRange) {
  struct row {
    std::vector<uint8_t> bound;
    int calls, bytes;
  } rows[] = {{{}, 0, 0}, {{0xFF}, 1, 1}, {{0xFF, 0xFF, 0xFF, 0xFF}, 1, 4}};
  for (const row& r : rows) {
    counting_source::reset();
    unbounded_unsigned_integer out;
    draw::draw_in_place(counting_source::fill, out, from_bytes(r.bound));
    EXPECT_EQ(counting_source::calls, r.calls) << r.bound.size();
    EXPECT_EQ(counting_source::bytes, r.bytes) << r.bound.size();
  }
  // Bound 256: two bytes per attempt; only X = 65535 is rejected.
  counting_source::reset({0xFF, 0xFF, 0x00, 0x00});
  unbounded_unsigned_integer out;
  draw::draw_in_place(counting_source::fill, out, from_bytes({0x01, 0x00}));
  EXPECT_EQ(counting_source::calls, 2);
  EXPECT_EQ(counting_source::bytes, 4);
  EXPECT_TRUE(out.is_zero());
  // An output with more limbs than needed keeps its storage; the bound is not changed.
  unbounded_unsigned_integer big(12);
  const uint32_t* storage = big.limbs().data();
  unbounded_unsigned_integer bound = from_bytes({0x12, 0x34});
  draw::draw_in_place(fortuna, big, bound);
  EXPECT_EQ(big.limbs().data(), storage);
  EXPECT_EQ(big.count(), 12);
  EXPECT_EQ(bound.limbs()[bound.count() - 1], 0x1234u);
  // The 521-bit order of secp521r1 (66 bytes): results spread over the range.
  // A 521-bit bound of 66 bytes, like the order of secp521r1.
  std::vector<uint8_t> order(66, 0xFF);
  order[0] = 0x01;
  order[65] = 0x17;
  const unbounded_unsigned_integer n = from_bytes(order);
  int top_set = 0, below_half = 0;
  kivo::random::uniform::generator generator;
  for (int i = 0; i < 400; ++i) {
    unbounded_unsigned_integer x;
    if (i % 2)
      draw::draw_in_place(fortuna, x, n);
    else
      draw::draw_in_place(generator, x, n);
    ASSERT_LE(unbounded_unsigned_integer::compare(x.limbs(), n.limbs()), 0);
    const int32_t bits = unbounded_unsigned_integer::bit_length(x.limbs());
    top_set += bits == 521;
    below_half += bits < 520;
  }
  EXPECT_GT(top_set, 120);
  EXPECT_GT(below_half, 40);
}

}  // namespace math_prime_test
