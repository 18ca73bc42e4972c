// ZRTP key derivation end to end: two layers run an exchange and every key
// is compared with a python3 model of RFC 6189 section 4.5 (hashlib, hmac,
// and the cryptography package for the curve results), and with the other
// side's view of the same keys.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>

#include "Rtp_NetworkZrtpStatus.h"
#include "zrtp_support.h"

namespace rtp_zrtp_keys_test {

using namespace ZrtpTest;
using Rtp::Bridge::Zrtp::CacheEntry;
using Rtp::Bridge::Zrtp::MemoryCache;

// Arguments: hash bits, mode (dh, prsh, mult), cipher key bytes, responder
// Hello, Commit, DHPart1, DHPart2, ZIDi, ZIDr, then for dh the curve name,
// the initiator's secret, the responder's public value, and s1 s2 s3 ("-"
// when absent); for prsh and mult the preshared or session key.
const char* const model = R"PY(
import sys, hashlib, hmac
a = sys.argv[1:]
H = hashlib.sha256 if a[0] == '256' else hashlib.sha384
hl = int(a[0]) // 8
mode, kb = a[1], int(a[2])
rh, commit, dh1, dh2, zidi, zidr = [bytes.fromhex(x) if x != '-' else b'' for x in a[3:9]]
def kdf(ki, label, ctx, bits):
    return hmac.new(ki, b'\0\0\0\1' + label + b'\0' + ctx + bits.to_bytes(4, 'big'), H).digest()
total = H(rh + commit + dh1 + dh2).digest()
ctx = zidi + zidr + total
if mode == 'dh':
    d = int(a[10], 16)
    pv = bytes.fromhex(a[11]); L = len(pv) // 2
    if a[9].startswith('modp:'):
        p = int(a[9][5:], 16)
        dhr = pow(int.from_bytes(pv, 'big'), d, p).to_bytes(len(pv), 'big')
    else:
        from cryptography.hazmat.primitives.asymmetric import ec
        curve = {'ec25': ec.SECP256R1(), 'ec38': ec.SECP384R1(), 'ec52': ec.SECP521R1()}[a[9]]
        peer = ec.EllipticCurvePublicNumbers(int.from_bytes(pv[:L], 'big'), int.from_bytes(pv[L:], 'big'), curve).public_key()
        dhr = ec.derive_private_key(d, curve).exchange(ec.ECDH(), peer)
    ss = [bytes.fromhex(x) if x != '-' else b'' for x in a[12:15]]
    body = b'\0\0\0\1' + dhr + b'ZRTP-HMAC-KDF' + zidi + zidr + total
    for s in ss: body += len(s).to_bytes(4, 'big') + s
    s0 = H(body).digest()
elif mode == 'prsh':
    s0 = kdf(bytes.fromhex(a[9]), b'ZRTP PSK', ctx, hl * 8)
else:
    s0 = kdf(bytes.fromhex(a[9]), b'ZRTP MSK', ctx, hl * 8)
out = [total, s0, kdf(s0, b'ZRTP Session Key', ctx, hl * 8), kdf(s0, b'SAS', ctx, 256)[:32],
       kdf(s0, b'Initiator HMAC key', ctx, hl * 8), kdf(s0, b'Responder HMAC key', ctx, hl * 8),
       kdf(s0, b'Initiator ZRTP key', ctx, kb * 8)[:kb], kdf(s0, b'Responder ZRTP key', ctx, kb * 8)[:kb],
       kdf(s0, b'retained secret', ctx, 256)[:32],
       kdf(s0, b'Initiator SRTP master key', ctx, kb * 8)[:kb], kdf(s0, b'Initiator SRTP master salt', ctx, 112)[:14],
       kdf(s0, b'Responder SRTP master key', ctx, kb * 8)[:kb], kdf(s0, b'Responder SRTP master salt', ctx, 112)[:14]]
for o in out: print(o.hex())
)PY";

uint32_t firstWord(const std::string& h);

struct World {
  MemoryCache cacheI, cacheR;
  // Each end has its own RTP context: within one, the second side of the
  // same exchange would be a reused nonce.
  Rtp::ZrtpTotalHashes totalsI, totalsR;
  Party initiator{cacheI, totalsI, 1};
  Party responder{cacheR, totalsR, 2};
};

std::vector<std::string> modelFor(World& w, const Agreement& a, const std::string& s1 = "-") {
  NetworkZrtp& I = *w.initiator.layer;
  NetworkZrtp& R = *w.responder.layer;
  const std::string mode = NetworkZrtp::isDhMode(a.keyAgreement) ? "dh" : a.keyAgreement == NetworkZrtp::Prsh ? "prsh" : "mult";
  std::vector<std::string> args = {a.hash == NetworkZrtp::S256 ? "256" : "384", mode,
                                   std::to_string(NetworkZrtp::cipherKeyLength(a.cipher)), hex(R.exchange.ourHello),
                                   hex(I.exchange.ourCommit)};
  if (mode == "dh") {
    args.push_back(hex(R.exchange.ourDhPart));
    args.push_back(hex(I.exchange.ourDhPart));
  } else {
    args.push_back("-");
    args.push_back("-");
  }
  args.push_back(hex(kivo::bytes_ref(I.ourHello().zid, 12)));
  args.push_back(hex(kivo::bytes_ref(R.ourHello().zid, 12)));
  if (mode == "dh") {
    const int32_t pvLength = NetworkZrtp::publicValueLength(a.keyAgreement);
    const kivo::array<uint8_t>& dh1 = R.exchange.ourDhPart;
    if (a.keyAgreement == NetworkZrtp::DH3k || a.keyAgreement == NetworkZrtp::DH2k) {
      // The prime as OpenSSL has it (RFC 3526), python does the power.
      BIGNUM* p = a.keyAgreement == NetworkZrtp::DH3k ? BN_get_rfc3526_prime_3072(nullptr) : BN_get_rfc3526_prime_2048(nullptr);
      char* text = BN_bn2hex(p);
      args.push_back(std::string("modp:") + text);
      OPENSSL_free(text);
      BN_free(p);
    } else {
      args.push_back(a.keyAgreement == NetworkZrtp::EC25 ? "ec25" : a.keyAgreement == NetworkZrtp::EC38 ? "ec38" : "ec52");
    }
    args.push_back(hex(I.exchange.ourDhSecret));
    args.push_back(hex(dh1.ref().sub(76, pvLength)));
    args.insert(args.end(), {s1, "-", "-"});
  } else if (mode == "prsh") {
    args.push_back(hex(R.exchange.presharedKey.empty() ? I.exchange.presharedKey : R.exchange.presharedKey));
  } else {
    args.push_back(hex(I.exchange.multistreamKey));
  }
  return python(model, args);
}

void expectModel(World& w, const Agreement& a, const std::vector<std::string>& m, bool dh) {
  NetworkZrtp& I = *w.initiator.layer;
  NetworkZrtp& R = *w.responder.layer;
  ASSERT_EQ(m.size(), 13u) << "python3 model failed";
  EXPECT_EQ(hex(I.totalHash()), m[0]);
  EXPECT_EQ(hex(I.s0()), m[1]);
  EXPECT_EQ(hex(R.s0()), m[1]);
  const bool mult = a.keyAgreement == NetworkZrtp::Mult;
  if (!mult) {
    EXPECT_EQ(hex(I.sessionKey()), m[2]);
    EXPECT_EQ(hex(I.sasHash()), m[3]);
    EXPECT_EQ(I.sasValue(), firstWord(m[3]));
  }
  EXPECT_EQ(hex(I.macKey()), m[4]);
  EXPECT_EQ(hex(R.peerMacKey()), m[4]);
  EXPECT_EQ(hex(R.macKey()), m[5]);
  EXPECT_EQ(hex(I.zrtpKey()), m[6]);
  EXPECT_EQ(hex(R.zrtpKey()), m[7]);
  EXPECT_EQ(hex(I.peerZrtpKey()), m[7]);
  if (dh) {
    EXPECT_EQ(hex(kivo::bytes_ref(I.cacheEntry().rs1, 32)), m[8]);
    EXPECT_EQ(hex(kivo::bytes_ref(R.cacheEntry().rs1, 32)), m[8]);
  }
  ASSERT_TRUE(I.srtpKeys() && R.srtpKeys());
  EXPECT_EQ(hex(I.srtpKeys()->localKey), m[9]);
  EXPECT_EQ(hex(I.srtpKeys()->localSalt), m[10]);
  EXPECT_EQ(hex(I.srtpKeys()->remoteKey), m[11]);
  EXPECT_EQ(hex(I.srtpKeys()->remoteSalt), m[12]);
  EXPECT_EQ(hex(R.srtpKeys()->localKey), m[11]);
  EXPECT_EQ(hex(R.srtpKeys()->remoteSalt), m[10]);
}

TEST(ZrtpKeys, DhModesMatchThePythonModel) {
  const struct {
    Agreement a;
    uint32_t suite;
  } cases[] = {
      {{NetworkZrtp::S256, NetworkZrtp::AES1, NetworkZrtp::HS80, NetworkZrtp::EC25, NetworkZrtp::B32}, 1},
      {{NetworkZrtp::S256, NetworkZrtp::AES1, NetworkZrtp::HS32, NetworkZrtp::EC25, NetworkZrtp::B256}, 2},
      {{NetworkZrtp::S384, NetworkZrtp::AES3, NetworkZrtp::HS80, NetworkZrtp::EC38, NetworkZrtp::B32}, 5},
      {{NetworkZrtp::S384, NetworkZrtp::AES3, NetworkZrtp::HS32, NetworkZrtp::EC52, NetworkZrtp::B32}, 6},
      {{NetworkZrtp::S256, NetworkZrtp::AES2, NetworkZrtp::HS80, NetworkZrtp::EC38, NetworkZrtp::B32}, 3},
      {{NetworkZrtp::S256, NetworkZrtp::AES1, NetworkZrtp::HS80, NetworkZrtp::DH3k, NetworkZrtp::B32}, 1},
      {{NetworkZrtp::S384, NetworkZrtp::AES3, NetworkZrtp::HS32, NetworkZrtp::DH2k, NetworkZrtp::B256}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    World w;
    const Outcome o = exchange(w.initiator, w.responder, c.a);
    ASSERT_EQ(o.initiator, 0);
    ASSERT_EQ(o.responder, 0);
    expectModel(w, c.a, modelFor(w, c.a), true);
    const int32_t keyBytes = NetworkZrtp::cipherKeyLength(c.a.cipher);
    const int32_t hashBytes = NetworkZrtp::hashLength(c.a.hash);
    EXPECT_EQ(w.initiator.layer->srtpKeys()->suite, c.suite);
    EXPECT_EQ(w.initiator.layer->srtpKeys()->localKey.size(), keyBytes);
    EXPECT_EQ(w.initiator.layer->srtpKeys()->localSalt.size(), 14);
    EXPECT_EQ(w.initiator.layer->macKey().size(), hashBytes);
    EXPECT_EQ(w.initiator.layer->sessionKey().size(), hashBytes);
    EXPECT_EQ(w.initiator.layer->sasHash().size(), 32);
    EXPECT_EQ(w.initiator.layer->cacheEntry().flags & 0x03u, 0x01u);  // first contact: a new rs1, no rs2
  }
}

TEST(ZrtpKeys, PresharedAndMultistreamMatchThePythonModel) {
  for (const int32_t hash : {NetworkZrtp::S256, NetworkZrtp::S384}) {
    SCOPED_TRACE(hash);
    // Prsh needs a retained secret: a DH exchange first, then Prsh with it.
    World w;
    ASSERT_EQ(exchange(w.initiator, w.responder, Agreement{hash, NetworkZrtp::AES1, NetworkZrtp::HS80}).initiator, 0);
    struct Sink : NetworkZrtp::IKeySink {
      void installZrtpKeys(const Result&, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys>) override {}
    } sink;
    w.initiator.layer->exchange.peerCacheExpiration = 3600;
    w.responder.layer->exchange.peerCacheExpiration = 3600;
    ASSERT_TRUE(w.initiator.layer->finishKeyExchange(true, sink));
    ASSERT_TRUE(w.responder.layer->finishKeyExchange(false, sink));
    for (Party* p : {&w.initiator, &w.responder}) p->layer->resetExchange();

    const Agreement prsh{hash, NetworkZrtp::AES3, NetworkZrtp::HS32, NetworkZrtp::Prsh, NetworkZrtp::B32};
    const Outcome o = exchange(w.initiator, w.responder, prsh);
    ASSERT_EQ(o.initiator, 0);
    ASSERT_EQ(o.responder, 0);
    EXPECT_EQ(w.initiator.layer->srtpKeys()->suite, 6u);
    // The model needs the key; the layers erased theirs after use, so it
    // is made again from the same secrets.
    kivo::array<uint8_t> key;
    NetworkZrtp::presharedKey(key, hash, w.initiator.layer->secrets(), false, false, false);
    w.initiator.layer->exchange.presharedKey = key;
    expectModel(w, prsh, modelFor(w, prsh), false);
    EXPECT_TRUE(w.responder.layer->exchange.presharedKey.empty());

    for (Party* p : {&w.initiator, &w.responder}) p->layer->resetExchange();
    const Agreement mult{hash, NetworkZrtp::AES1, NetworkZrtp::HS80, NetworkZrtp::Mult, NetworkZrtp::B32};
    ASSERT_EQ(exchange(w.initiator, w.responder, mult).initiator, 0);
    expectModel(w, mult, modelFor(w, mult), false);
    EXPECT_EQ(w.initiator.layer->sasValue(), 0u);
  }
}

TEST(ZrtpKeys, SecondContactUsesTheRetainedSecretAndRotatesIt) {
  World w;
  const Agreement a;
  ASSERT_EQ(exchange(w.initiator, w.responder, a).initiator, 0);
  struct Sink : NetworkZrtp::IKeySink {
    void installZrtpKeys(const Result&, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys>) override {}
  } sink;
  ASSERT_TRUE(w.initiator.layer->finishKeyExchange(true, sink));
  ASSERT_TRUE(w.responder.layer->finishKeyExchange(false, sink));
  const std::string firstRs1 = hex(kivo::bytes_ref(w.initiator.layer->cacheEntry().rs1, 32));
  for (Party* p : {&w.initiator, &w.responder}) p->layer->resetExchange();

  ASSERT_EQ(exchange(w.initiator, w.responder, a).initiator, 0);
  EXPECT_EQ(w.initiator.layer->secretState(0), NetworkZrtp::Matched);
  EXPECT_EQ(w.responder.layer->secretState(0), NetworkZrtp::Matched);
  EXPECT_FALSE(w.initiator.layer->cacheMismatch());
  expectModel(w, a, modelFor(w, a, firstRs1), true);
  // The old rs1 became rs2.
  EXPECT_EQ(hex(kivo::bytes_ref(w.initiator.layer->cacheEntry().rs2, 32)), firstRs1);
  EXPECT_EQ(w.initiator.layer->cacheEntry().flags & 0x03u, 0x03u);
}

uint32_t firstWord(const std::string& h) {
  const Bytes b = fromHex(h.substr(0, 8));
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace rtp_zrtp_keys_test
