// ZRTP's Diffie-Hellman: the MODP groups against OpenSSL's BN_mod_exp on the
// RFC 3526 primes, the curves against RFC 5903's test values and python3's
// cryptography package, and the checks of received public values.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>

#include "zrtp_support.h"

namespace rtp_zrtp_dh_test {

using namespace ZrtpTest;

// A source that hands out fixed bytes (the secret a test wants).
NetworkZrtp::RandomSource fixed(const Bytes& bytes) {
  return [bytes](kivo::array_ref<uint8_t> out) {
    for (int32_t i = 0; i < out.size(); ++i) out[i] = i < int32_t(bytes.size()) ? bytes[size_t(i)] : 0;
  };
}

Bytes bnBytes(const BIGNUM* n, int32_t length) {
  Bytes b(static_cast<size_t>(length), 0);
  BN_bn2binpad(n, b.data(), length);
  return b;
}

struct Group {
  int32_t keyAgreement;
  int32_t bytes;
  BIGNUM* (*prime)(BIGNUM*);
};
const Group groups[] = {{NetworkZrtp::DH2k, 256, BN_get_rfc3526_prime_2048},
                        {NetworkZrtp::DH3k, 384, BN_get_rfc3526_prime_3072}};

TEST(ZrtpDh, ModpKeyPairsAndResultsMatchOpenSsl) {
  BN_CTX* ctx = BN_CTX_new();
  for (const Group& g : groups) {
    for (const int32_t cipher : {NetworkZrtp::AES1, NetworkZrtp::AES3}) {
      SCOPED_TRACE(g.bytes * 8 + cipher);
      kivo::array<uint8_t> ourSecret, ourPublic, peerSecret, peerPublic, result;
      ASSERT_TRUE(NetworkZrtp::generateKeyPair(ourSecret, ourPublic, g.keyAgreement, cipher, seededRandom(7)));
      ASSERT_TRUE(NetworkZrtp::generateKeyPair(peerSecret, peerPublic, g.keyAgreement, cipher, seededRandom(8)));
      EXPECT_EQ(ourSecret.size(), NetworkZrtp::secretLength(g.keyAgreement, cipher));
      ASSERT_EQ(ourPublic.size(), g.bytes);

      BIGNUM* p = g.prime(nullptr);
      BIGNUM* two = BN_new();
      BN_set_word(two, 2);
      BIGNUM* x = BN_bin2bn(ourSecret.data(), ourSecret.size(), nullptr);
      BIGNUM* y = BN_bin2bn(peerSecret.data(), peerSecret.size(), nullptr);
      BIGNUM* gx = BN_new();
      BN_mod_exp(gx, two, x, p, ctx);
      EXPECT_EQ(hex(ourPublic), hex(bnBytes(gx, g.bytes)));
      BIGNUM* gy = BN_bin2bn(peerPublic.data(), peerPublic.size(), nullptr);
      BIGNUM* shared = BN_new();
      BN_mod_exp(shared, gy, x, p, ctx);
      ASSERT_TRUE(NetworkZrtp::computeDhResult(result, ourSecret.ref(), peerPublic.ref(), g.keyAgreement));
      EXPECT_EQ(hex(result), hex(bnBytes(shared, g.bytes)));
      // And the other way round: the same result.
      kivo::array<uint8_t> back;
      ASSERT_TRUE(NetworkZrtp::computeDhResult(back, peerSecret.ref(), ourPublic.ref(), g.keyAgreement));
      EXPECT_EQ(hex(back), hex(result));
      for (BIGNUM* n : {p, two, x, y, gx, gy, shared}) BN_free(n);
    }
  }
  BN_CTX_free(ctx);
}

TEST(ZrtpDh, ModpPublicValuesOutsideTwoToPMinusTwoAreRefused) {
  for (const Group& g : groups) {
    BIGNUM* p = g.prime(nullptr);
    auto offset = [&](long delta) {
      BIGNUM* v = BN_dup(p);
      if (delta < 0) BN_sub_word(v, static_cast<BN_ULONG>(-delta));
      Bytes b = bnBytes(v, g.bytes);
      BN_free(v);
      return b;
    };
    Bytes one(size_t(g.bytes), 0), two(size_t(g.bytes), 0);
    one.back() = 1;
    two.back() = 2;
    const struct {
      Bytes value;
      bool accepted;
    } cases[] = {{one, false}, {two, true}, {offset(-2), true}, {offset(-1), false}, {offset(0), false},
                 {Bytes(size_t(g.bytes), 0), false}, {Bytes(size_t(g.bytes - 1), 7), false}};
    kivo::array<uint8_t> secret, pub;
    ASSERT_TRUE(NetworkZrtp::generateKeyPair(secret, pub, g.keyAgreement, NetworkZrtp::AES1, seededRandom(3)));
    int32_t i = 0;
    for (const auto& c : cases) {
      kivo::array<uint8_t> result;
      EXPECT_EQ(NetworkZrtp::computeDhResult(result, secret.ref(), toArray(c.value).ref(), g.keyAgreement), c.accepted)
          << g.bytes << " case " << i++;
    }
    BN_free(p);
  }
}

// RFC 5903 section 8: the initiator's secret i and its public point, the
// responder's point and the shared x coordinate.
struct Rfc5903 {
  int32_t keyAgreement;
  const char* curve;
  const char* i;
  const char* gi;  // x then y
  const char* gr;
  const char* girx;
};
const Rfc5903 vectors[] = {
    {NetworkZrtp::EC25, "ec25", "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
     "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
     "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3",
     "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
     "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab",
     "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
};

TEST(ZrtpDh, CurvesMatchRfc5903) {
  for (const Rfc5903& v : vectors) {
    SCOPED_TRACE(v.curve);
    // generateKeyPair draws r and uses d = r + 1: hand it i - 1.
    Bytes r = fromHex(v.i);
    for (size_t k = r.size(); k-- > 0;)
      if (r[k]-- != 0) break;
    kivo::array<uint8_t> secret, pub, result;
    ASSERT_TRUE(NetworkZrtp::generateKeyPair(secret, pub, v.keyAgreement, NetworkZrtp::AES1, fixed(r)));
    EXPECT_EQ(hex(secret), v.i);
    EXPECT_EQ(hex(pub), v.gi);
    ASSERT_TRUE(NetworkZrtp::computeDhResult(result, secret.ref(), toArray(fromHex(v.gr)).ref(), v.keyAgreement));
    EXPECT_EQ(hex(result), v.girx);
  }
}

TEST(ZrtpDh, CurvesMatchPythonCryptography) {
  const char* script = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
curve = {'3': ec.SECP256R1(), '4': ec.SECP384R1(), '5': ec.SECP521R1()}[sys.argv[1]]
d = int(sys.argv[2], 16); pv = bytes.fromhex(sys.argv[3]); L = len(pv) // 2
k = ec.derive_private_key(d, curve)
n = k.public_key().public_numbers()
print(n.x.to_bytes(L, 'big').hex() + n.y.to_bytes(L, 'big').hex())
peer = ec.EllipticCurvePublicNumbers(int.from_bytes(pv[:L], 'big'), int.from_bytes(pv[L:], 'big'), curve).public_key()
print(k.exchange(ec.ECDH(), peer).hex())
)PY";
  for (const int32_t ka : {NetworkZrtp::EC25, NetworkZrtp::EC38, NetworkZrtp::EC52}) {
    SCOPED_TRACE(ka);
    kivo::array<uint8_t> ours, ourPublic, peers, peerPublic, result;
    ASSERT_TRUE(NetworkZrtp::generateKeyPair(ours, ourPublic, ka, NetworkZrtp::AES1, seededRandom(uint32_t(ka))));
    ASSERT_TRUE(NetworkZrtp::generateKeyPair(peers, peerPublic, ka, NetworkZrtp::AES1, seededRandom(uint32_t(ka + 9))));
    EXPECT_EQ(ourPublic.size(), NetworkZrtp::publicValueLength(ka));
    ASSERT_TRUE(NetworkZrtp::computeDhResult(result, ours.ref(), peerPublic.ref(), ka));
    EXPECT_EQ(result.size(), NetworkZrtp::dhResultLength(ka));
    const auto lines = python(script, {std::to_string(ka), hex(ours), hex(peerPublic)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(hex(ourPublic), lines[0]);
    EXPECT_EQ(hex(result), lines[1]);
  }
}

TEST(ZrtpDh, CurvePointsOffTheCurveOrOutsideTheFieldAreRefused) {
  for (const int32_t ka : {NetworkZrtp::EC25, NetworkZrtp::EC38, NetworkZrtp::EC52}) {
    SCOPED_TRACE(ka);
    kivo::array<uint8_t> secret, pub, peer, peerPublic, result;
    ASSERT_TRUE(NetworkZrtp::generateKeyPair(secret, pub, ka, NetworkZrtp::AES1, seededRandom(1)));
    ASSERT_TRUE(NetworkZrtp::generateKeyPair(peer, peerPublic, ka, NetworkZrtp::AES1, seededRandom(2)));
    const int32_t L = peerPublic.size() / 2;
    Bytes yPlusOne(peerPublic.begin(), peerPublic.end());
    for (size_t k = yPlusOne.size(); k-- > size_t(L);)
      if (++yPlusOne[k] != 0) break;
    Bytes xIsP(peerPublic.begin(), peerPublic.end());
    // p of the three curves: all ones at the top for P-521; for the others
    // x = p is built from the curve prime's known leading and trailing bytes
    // by taking the maximal coordinate instead (also at least p).
    std::memset(xIsP.data(), 0xFF, size_t(L));
    if (ka == NetworkZrtp::EC52) xIsP[0] = 0x01;
    const Bytes shortValue(peerPublic.begin(), peerPublic.end() - 1);
    for (const Bytes& bad : {yPlusOne, xIsP, shortValue, Bytes(peerPublic.size(), 0)})
      EXPECT_FALSE(NetworkZrtp::computeDhResult(result, secret.ref(), toArray(bad).ref(), ka));
    EXPECT_TRUE(NetworkZrtp::computeDhResult(result, secret.ref(), peerPublic.ref(), ka));
  }
}

TEST(ZrtpDh, NonDhModesHaveNoKeyPair) {
  kivo::array<uint8_t> secret, pub, result;
  for (const int32_t ka : {int32_t(NetworkZrtp::Prsh), int32_t(NetworkZrtp::Mult), 0, 9}) {
    EXPECT_FALSE(NetworkZrtp::generateKeyPair(secret, pub, ka, NetworkZrtp::AES1, seededRandom(1)));
    EXPECT_FALSE(NetworkZrtp::computeDhResult(result, secret.ref(), pub.ref(), ka));
  }
}

}  // namespace rtp_zrtp_dh_test
