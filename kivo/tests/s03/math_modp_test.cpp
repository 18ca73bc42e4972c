// Finite-field Diffie-Hellman: group choice by size, the key record's form,
// fixed-size modular powers against GMP, and shared secrets against
// python3-cryptography in the RFC 3526 groups.
#include <gtest/gtest.h>

#include <random>

#include "ec_dh_test_support.h"
#include "kivo_math_modp.h"
#include "kivo_protocol_tls_ephemeral_private_key.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace math_modp_test {

namespace {

using ec_dh_test::bytes;
using ec_dh_test::mpz;
using uui = kivo::math::unbounded_unsigned_integer;
using key_record = kivo::protocol::tls::server2::ephemeral_private_key;
namespace modp = kivo::math::modp;

std::vector<uint32_t> random_limbs(std::mt19937& rng, size_t n) {
  std::vector<uint32_t> v(n);
  for (auto& w : v) w = rng();
  return v;
}

bytes buffer_bytes(const kivo::fixed_buffer& b) { return bytes(b.data, b.data + b.size); }

bytes private_exponent(key_record& key) {
  kivo::protected_memory_scope open(key.private_guard, key.private_exponent.ref());
  return buffer_bytes(key.private_exponent);
}

// The group's prime as GMP and as bytes.
template <class G>
mpz prime_of() {
  const uui::view p = G::prime();
  return mpz(std::vector<uint32_t>(p.data(), p.data() + p.count()));
}

template <class G>
void check_power_against_gmp(uint32_t seed) {
  std::mt19937 rng(seed);
  const mpz p = prime_of<G>();
  typename G::element prime;
  G::load_prime(prime);
  // Exponents of ZRTP's 17 limbs, of one limb, with leading zero limbs, and
  // of the prime's full size; bases below and above the prime.
  for (size_t e_limbs : {size_t(17), size_t(1), size_t(20), size_t(G::prime_limbs)}) {
    std::vector<uint32_t> e = random_limbs(rng, e_limbs);
    if (e_limbs == 20) e[0] = e[1] = e[2] = 0;
    for (int above : {0, 1}) {
      std::vector<uint32_t> b = random_limbs(rng, G::element_limbs);
      if (!above) b[0] = 0;
      else b[0] = 1 + (rng() & 0xFF);
      typename G::element base;
      std::copy(b.begin(), b.end(), base.limbs);
      G::power(prime, base, uui::view(e.data(), int32_t(e.size())));
      mpz expected;
      mpz_powm(expected.v, mpz(b).v, mpz(e).v, p.v);
      EXPECT_EQ(std::vector<uint32_t>(base.limbs, base.limbs + G::element_limbs), expected.limbs(G::element_limbs))
          << G::prime_bits << " bits, exponent limbs " << e_limbs << ", base above prime " << above;
    }
  }
  // Small exponents around the window boundaries of four bits.
  for (uint32_t small : {1u, 2u, 3u, 15u, 16u, 17u, 255u, 256u, 0x80000000u}) {
    std::vector<uint32_t> b = random_limbs(rng, G::element_limbs);
    b[0] = 0;
    typename G::element base;
    std::copy(b.begin(), b.end(), base.limbs);
    G::power(prime, base, uui::view(&small, 1));
    mpz expected;
    mpz_powm_ui(expected.v, mpz(b).v, small, p.v);
    EXPECT_EQ(std::vector<uint32_t>(base.limbs, base.limbs + G::element_limbs), expected.limbs(G::element_limbs))
        << G::prime_bits << " bits, exponent " << small;
  }
  // x^0 = 1; p^e = 0; 1^e = 1.
  typename G::element base;
  std::vector<uint32_t> e = random_limbs(rng, 17);
  uint32_t zero = 0;
  std::vector<uint32_t> one(G::element_limbs, 0);
  one.back() = 1;
  base = prime;
  G::power(prime, base, uui::view(&zero, 1));
  EXPECT_EQ(std::vector<uint32_t>(base.limbs, base.limbs + G::element_limbs), one);
  base = prime;
  G::power(prime, base, uui::view(e.data(), 17));
  EXPECT_EQ(uui::bit_length(base.ref()), 0);
}

TEST(ModpGroup, PowerMatchesGmpInEveryGroup) {
  check_power_against_gmp<modp::group1536>(1);
  check_power_against_gmp<modp::group2048>(2);
  check_power_against_gmp<modp::group3072>(3);
  check_power_against_gmp<modp::group4096>(4);
}

TEST(ModpGroup, PrimesAreTheRfc3526Ones) {
  // p = 2^n - 2^(n-64) - 1 + 2^64 * (floor(2^(n-130) pi) + k): the top and
  // bottom 64 bits are ones, and GMP finds each prime prime.
  struct row {
    uui::view p;
    int bits;
  } rows[] = {{modp::group1536::prime(), 1536},
              {modp::group2048::prime(), 2048},
              {modp::group3072::prime(), 3072},
              {modp::group4096::prime(), 4096}};
  for (const auto& r : rows) {
    mpz p(std::vector<uint32_t>(r.p.data(), r.p.data() + r.p.count()));
    EXPECT_EQ(int(mpz_sizeinbase(p.v, 2)), r.bits);
    EXPECT_EQ(r.p[0], 0xFFFFFFFFu);
    EXPECT_EQ(r.p[r.p.count() - 1], 0xFFFFFFFFu);
    EXPECT_GT(mpz_probab_prime_p(p.v, 10), 0) << r.bits;
    // A safe prime: (p - 1) / 2 is prime too.
    mpz q;
    mpz_sub_ui(q.v, p.v, 1);
    mpz_fdiv_q_2exp(q.v, q.v, 1);
    EXPECT_GT(mpz_probab_prime_p(q.v, 5), 0) << r.bits;
  }
}

TEST(ModpGroup, KeyPairPicksTheSmallestGroupThatIsLargeEnough) {
  struct row {
    int32_t requested;
    int32_t code;
    int32_t prime_bytes;
  } rows[] = {{0, 0, 192},    {1024, 0, 192}, {1536, 0, 192}, {1537, 0, 256}, {2048, 0, 256},
              {2049, 0, 384}, {3072, 0, 384}, {3073, 0, 512}, {4096, 0, 512}, {4097, 4, 0}};
  for (const auto& r : rows) {
    key_record key;
    ASSERT_EQ(modp::generate_key_pair(key, r.requested), r.code) << r.requested;
    EXPECT_EQ(key.p.size, r.prime_bytes) << r.requested;
    if (r.code != 0) {
      EXPECT_EQ(key.g.size, 0);
      EXPECT_EQ(key.ys.size, 0);
      EXPECT_EQ(key.private_exponent.size, 0);
      continue;
    }
    EXPECT_EQ(key.p.data[0], 0xFF);
    ASSERT_EQ(key.g.size, 1);
    EXPECT_EQ(key.g.data[0], 2);
    ASSERT_GT(key.ys.size, 0);
    EXPECT_NE(key.ys.data[0], 0) << "Ys carries no leading zero byte";
    EXPECT_LE(key.ys.size, key.p.size);
    // Ys = 2^x mod p with 2 <= Ys <= p - 2; x is at most 512 bits.
    const bytes x = private_exponent(key);
    ASSERT_GT(x.size(), 0u);
    EXPECT_LE(x.size(), 64u);
    EXPECT_NE(x[0], 0);
    mpz p(buffer_bytes(key.p)), ys(buffer_bytes(key.ys)), expected, two;
    mpz_set_ui(two.v, 2);
    mpz_powm(expected.v, two.v, mpz(x).v, p.v);
    EXPECT_EQ(mpz_cmp(expected.v, ys.v), 0) << r.requested;
    mpz pm1;
    mpz_sub_ui(pm1.v, p.v, 1);
    EXPECT_GT(mpz_cmp_ui(ys.v, 1), 0);
    EXPECT_LT(mpz_cmp(ys.v, pm1.v), 0);
  }
}

TEST(ModpGroup, RefusedRequestLeavesTheRecordAsItWas) {
  key_record key;
  ASSERT_EQ(modp::generate_key_pair(key, 2048), 0);
  const bytes p = buffer_bytes(key.p), ys = buffer_bytes(key.ys), x = private_exponent(key);
  EXPECT_EQ(modp::generate_key_pair(key, 4097), 4);
  EXPECT_FALSE(modp::group2048::generate_key_pair(key, 2049));
  EXPECT_EQ(buffer_bytes(key.p), p);
  EXPECT_EQ(buffer_bytes(key.ys), ys);
  EXPECT_EQ(private_exponent(key), x);
  // A second key pair replaces the first.
  ASSERT_EQ(modp::generate_key_pair(key, 1536), 0);
  EXPECT_EQ(key.p.size, 192);
  EXPECT_NE(private_exponent(key), x);
}

TEST(ModpGroup, PrivateExponentIsEncipheredWhileIdle) {
  key_record key;
  ASSERT_EQ(modp::generate_key_pair(key, 2048), 0);
  const bytes idle = buffer_bytes(key.private_exponent);
  const bytes plain = private_exponent(key);
  EXPECT_NE(idle, plain);
  EXPECT_NE(buffer_bytes(key.private_exponent), plain) << "protected again after use";
  EXPECT_EQ(private_exponent(key), plain);
}

TEST(ModpGroup, ReceivedPublicValuesOutside2ToPMinus2AreRefused) {
  const uui::view p = modp::group2048::prime();
  mpz pm(std::vector<uint32_t>(p.data(), p.data() + p.count()));
  struct row {
    long delta;  // from p, or absolute when from_p is false
    bool from_p;
    bool ok;
  } rows[] = {{0, false, false}, {1, false, false}, {2, false, true},  {-2, true, true},
              {-1, true, false}, {0, true, false},  {1, true, false}};
  for (const auto& r : rows) {
    mpz v;
    if (r.from_p) {
      mpz_set(v.v, pm.v);
      if (r.delta < 0) mpz_sub_ui(v.v, v.v, static_cast<unsigned long>(-r.delta));
      else mpz_add_ui(v.v, v.v, static_cast<unsigned long>(r.delta));
    } else {
      mpz_set_ui(v.v, static_cast<unsigned long>(r.delta));
    }
    std::vector<uint32_t> limbs = v.limbs(66);
    EXPECT_EQ(modp::group2048::is_public_value(uui::view(limbs.data(), 66)), r.ok)
        << (r.from_p ? "p + " : "") << r.delta;
  }
}

TEST(ModpFixedInteger, DivisionWithTheTopLimbInUseMatchesGmp) {
  // A 97-limb product whose top limb is set goes through the widened
  // buffer; one with a zero top limb runs in place. Both against GMP.
  std::mt19937 rng(97);
  for (int top_used : {1, 0}) {
    for (int divisor_limbs : {1, 2, 48, 49}) {
      std::vector<uint32_t> x = random_limbs(rng, 97), d = random_limbs(rng, 97);
      if (!top_used) x[0] = 0;
      std::fill(d.begin(), d.end() - divisor_limbs, 0);
      if (d[97 - divisor_limbs] == 0) d[97 - divisor_limbs] = 1;
      mpz q, rem;
      mpz_fdiv_qr(q.v, rem.v, mpz(x).v, mpz(d).v);
      kivo::math::fixed_unsigned_integer<97> fx;
      std::copy(x.begin(), x.end(), fx.limbs);
      fx.divide_by(uui::view(d.data(), 97));
      EXPECT_EQ(std::vector<uint32_t>(fx.limbs, fx.limbs + 97), q.limbs(97)) << top_used << " " << divisor_limbs;
      EXPECT_EQ(d, rem.limbs(97)) << top_used << " " << divisor_limbs;
    }
  }
  kivo::math::fixed_unsigned_integer<65> c;
  std::fill(c.limbs, c.limbs + 65, 0xABCDu);
  c.clear();
  EXPECT_EQ(uui::bit_length(c.ref()), 0);
}

// python3-cryptography draws its own key in each group; its public value
// and ours give the same shared secret on both sides.
TEST(ModpGroup, SharedSecretsAgreeWithPythonCryptography) {
  if (!ec_dh_test::have_python_cryptography()) GTEST_SKIP() << "python3 with the cryptography package is missing";
  ec_dh_test::temp_folder dir;
  struct run_group {
    int bits;
    int32_t request;
  } groups[] = {{1536, 1536}, {2048, 2048}, {3072, 3072}, {4096, 4096}};
  for (const auto& g : groups) {
    key_record key;
    ASSERT_EQ(modp::generate_key_pair(key, g.request), 0);
    const bytes x = private_exponent(key);
    dir.write_text("dh.py",
                   "import sys\n"
                   "from cryptography.hazmat.primitives.asymmetric import dh\n"
                   "p = int(sys.argv[1], 16); ys = int(sys.argv[2], 16)\n"
                   "params = dh.DHParameterNumbers(p, 2).parameters()\n"
                   "k = params.generate_private_key()\n"
                   "peer = dh.DHPublicNumbers(ys, params.parameter_numbers()).public_key()\n"
                   "print(format(k.public_key().public_numbers().y, 'x'))\n"
                   "print(k.exchange(peer).hex())\n");
    const auto r = ec_dh_test::run("python3 " + dir.file("dh.py") + " " + crypto_test::to_hex(buffer_bytes(key.p)) +
                                   " " + crypto_test::to_hex(buffer_bytes(key.ys)));
    ASSERT_EQ(r.code, 0) << g.bits;
    const auto out = ec_dh_test::lines(r.output);
    ASSERT_EQ(out.size(), 2u);
    mpz peer;
    mpz_set_str(peer.v, out[0].c_str(), 16);
    // Our side: peer ^ x mod p with the group's power, x as ZRTP passes it
    // (a 17-limb view).
    std::vector<uint32_t> peer_limbs = peer.limbs(size_t(g.bits / 32 + 1));
    std::vector<uint32_t> x_limbs = mpz(x).limbs(17);
    std::vector<uint32_t> secret;
    auto compute = [&](auto group_tag) {
      using G = decltype(group_tag);
      typename G::element prime, base;
      G::load_prime(prime);
      std::copy(peer_limbs.begin(), peer_limbs.end(), base.limbs);
      ASSERT_TRUE(G::is_public_value(base.ref()));
      G::power(prime, base, uui::view(x_limbs.data(), 17));
      secret.assign(base.limbs, base.limbs + G::element_limbs);
    };
    switch (g.bits) {
      case 1536: compute(modp::group1536()); break;
      case 2048: compute(modp::group2048()); break;
      case 3072: compute(modp::group3072()); break;
      default: compute(modp::group4096()); break;
    }
    // The exchanged secret is the shared value left-padded to p's length.
    EXPECT_EQ(crypto_test::to_hex(mpz(secret).to_bytes(size_t(g.bits / 8))), out[1]) << g.bits;
  }
}

}  // namespace

}  // namespace math_modp_test
