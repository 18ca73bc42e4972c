// The RSA private operation (blinded, reduced without division by the
// secret primes, recombined in fixed width, checked before release) against
// GMP on keys of several shapes, and the fault check: a key whose CRT
// numbers are damaged gives no signature, where the bare operation would
// hand out a value that factors the modulus.
#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kivo_public_key_cryptography_rsa.h"

namespace rsa_private_operation_test {

namespace {

namespace rsa = kivo::public_key_cryptography::rsa;
using bytes = std::vector<uint8_t>;

struct number {
  number() { mpz_init(v); }
  ~number() { mpz_clear(v); }
  number(const number&) = delete;
  number& operator=(const number&) = delete;
  bytes to_bytes(size_t size) const {
    bytes out(size, 0);
    size_t count = 0;
    bytes tmp((mpz_sizeinbase(v, 2) + 7) / 8 + 1);
    mpz_export(tmp.data(), &count, 1, 1, 1, 0, v);
    for (size_t i = 0; i < count && i < size; ++i) out[size - 1 - i] = tmp[count - 1 - i];
    return out;
  }
  bytes to_bytes() const { return to_bytes((mpz_sizeinbase(v, 2) + 7) / 8); }
  void from(const bytes& b) { mpz_import(v, b.size(), 1, 1, 1, 0, b.data()); }
  mpz_t v;
};

kivo::array_const_ref<uint8_t> view(const bytes& b) {
  return kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size()));
}

void random_prime(number& out, gmp_randstate_t state, int bits) {
  mpz_urandomb(out.v, state, bits);
  mpz_setbit(out.v, bits - 1);
  mpz_setbit(out.v, bits - 2);
  mpz_nextprime(out.v, out.v);
}

// A two-prime key with e = 65537 from primes of the given sizes.
struct gmp_key {
  gmp_key(gmp_randstate_t state, int p_bits, int q_bits) {
    number phi, t;
    mpz_set_ui(e.v, 65537);
    for (;;) {
      random_prime(p, state, p_bits);
      random_prime(q, state, q_bits);
      mpz_sub_ui(t.v, p.v, 1);
      mpz_sub_ui(phi.v, q.v, 1);
      mpz_mul(phi.v, phi.v, t.v);
      if (mpz_cmp(p.v, q.v) != 0 && mpz_invert(d.v, e.v, phi.v) != 0) break;
    }
    mpz_mul(n.v, p.v, q.v);
    number dp, dq, qinv;
    mpz_sub_ui(t.v, p.v, 1);
    mpz_mod(dp.v, d.v, t.v);
    mpz_sub_ui(t.v, q.v, 1);
    mpz_mod(dq.v, d.v, t.v);
    mpz_invert(qinv.v, q.v, p.v);
    size = (mpz_sizeinbase(n.v, 2) + 7) / 8;
    crt[0] = dp.to_bytes();
    crt[1] = dq.to_bytes();
    crt[2] = qinv.to_bytes();
    make(key);
  }
  // The key; without its public exponent, or with one CRT number damaged
  // (0 dp, 1 dq, 2 the coefficient).
  void make(rsa::private_key& out, bool with_exponent = true, int damaged = -1) const {
    bytes numbers[3] = {crt[0], crt[1], crt[2]};
    if (damaged >= 0) numbers[damaged].back() ^= 2;
    out.modulus = view(n.to_bytes());
    out.public_exponent = with_exponent ? view(e.to_bytes()) : kivo::array_const_ref<uint8_t>();
    out.private_exponent.assign(view(d.to_bytes()));
    out.prime1.assign(view(p.to_bytes()));
    out.prime2.assign(view(q.to_bytes()));
    out.exponent1.assign(view(numbers[0]));
    out.exponent2.assign(view(numbers[1]));
    out.coefficient.assign(view(numbers[2]));
  }
  number p, q, n, e, d;
  bytes crt[3];
  size_t size = 0;
  rsa::private_key key;
};

bytes private_operation(const rsa::private_key& key, bytes block) {
  rsa::private_operation(kivo::array_ref<uint8_t>(block.data(), int32_t(block.size())), key);
  return block;
}

}  // namespace

TEST(RsaPrivateOperation, AgreesWithGmpOnKeysOfEveryShape) {
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, 151);
  std::mt19937 rng(151);
  // Balanced with p > q (generated keys), p < q, primes in different limb
  // widths both ways (the division stays for those), and a key whose
  // primes are one limb.
  const struct {
    int p_bits, q_bits;
  } shapes[] = {{512, 512}, {520, 500}, {500, 520}, {384, 640}, {640, 384}, {64, 64}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.p_bits);
    SCOPED_TRACE(shape.q_bits);
    gmp_key k(state, shape.p_bits, shape.q_bits);
    number c, expected, n_minus_1;
    mpz_sub_ui(n_minus_1.v, k.n.v, 1);
    std::vector<bytes> inputs = {bytes(k.size, 0), bytes(k.size, 0), n_minus_1.to_bytes(k.size)};
    inputs[1].back() = 1;
    for (int i = 0; i < 4; ++i) {
      bytes b(k.size);
      for (auto& x : b) x = uint8_t(rng());
      b[0] &= 0x3F;
      inputs.push_back(b);
    }
    // An input above the modulus: the result is that of its residue.
    inputs.push_back(bytes(k.size, 0xFF));
    for (const bytes& in : inputs) {
      c.from(in);
      mpz_powm(expected.v, c.v, k.d.v, k.n.v);
      EXPECT_EQ(private_operation(k.key, in), expected.to_bytes(k.size));
    }
    // Without its public half the key still serves (unblinded).
    rsa::private_key bare;
    k.make(bare, false);
    c.from(inputs[3]);
    mpz_powm(expected.v, c.v, k.d.v, k.n.v);
    EXPECT_EQ(private_operation(bare, inputs[3]), expected.to_bytes(k.size));
  }
  gmp_randclear(state);
}

TEST(RsaPrivateOperation, DamagedCrtNumbersGiveNoSignature) {
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, 152);
  gmp_key k(state, 512, 512);
  bytes digest(32, 0x5A);
  const kivo::array<uint8_t> good = rsa::sign_digest(k.key, view(digest), kivo::hash::algorithm::sha256);
  ASSERT_EQ(size_t(good.size()), k.size);
  // One damaged number at a time: dp (a fault in the half modulo p), dq,
  // and the coefficient.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    rsa::private_key damaged;
    k.make(damaged, true, which);
    EXPECT_EQ(rsa::sign_digest(damaged, view(digest), kivo::hash::algorithm::sha256).size(), 0);
    // The private operation leaves its input as it was.
    bytes block(k.size, 0x11);
    block[0] = 0;
    EXPECT_EQ(private_operation(damaged, block), block);
    // What the check holds back: the bare operation's result s gives
    // gcd(s^e - m, N) = one of the primes.
    bytes s = block;
    bytes p = k.p.to_bytes(), q = k.q.to_bytes();
    auto secret = [](const kivo::protected_bytes& b) {
      kivo::protected_bytes::access open(b);
      return bytes(open.bytes().begin(), open.bytes().end());
    };
    const bytes dp = secret(damaged.exponent1), dq = secret(damaged.exponent2), qinv = secret(damaged.coefficient);
    rsa::private_operation_crt(kivo::array_ref<uint8_t>(s.data(), int32_t(s.size())), view(p), view(q), view(dp),
                               view(dq), view(qinv));
    number sv, m, g;
    sv.from(s);
    m.from(block);
    mpz_powm(sv.v, sv.v, k.e.v, k.n.v);
    mpz_sub(sv.v, sv.v, m.v);
    mpz_gcd(g.v, sv.v, k.n.v);
    EXPECT_TRUE(mpz_cmp(g.v, k.p.v) == 0 || mpz_cmp(g.v, k.q.v) == 0);
  }
  gmp_randclear(state);
}

}  // namespace rsa_private_operation_test
