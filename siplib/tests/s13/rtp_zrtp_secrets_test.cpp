// ZRTP shared secrets and the end of an exchange: retained-secret matching
// on both roles, cache expiry and mismatch, preshared-key variants, PBX
// enrolment, the nonce-reuse guard, the security record and the SAS texts.
#include <gtest/gtest.h>

#include <cstring>

#include "Rtp_NetworkZrtpStatus.h"
#include "Rtp_Session.h"
#include "zrtp_support.h"

namespace rtp_zrtp_secrets_test {

using namespace ZrtpTest;
using Rtp::Bridge::Zrtp::CacheEntry;
using Rtp::Bridge::Zrtp::MemoryCache;
using Rtp::Private::NetworkSrtp;

struct Capture : NetworkZrtp::IKeySink {
  int32_t calls = 0;
  Result result;
  std::unique_ptr<NetworkSrtp::Keys> keys;
  void installZrtpKeys(const Result& r, std::unique_ptr<NetworkSrtp::Keys> k) override {
    ++calls;
    result = r;
    keys = std::move(k);
  }
};

struct World {
  MemoryCache cacheI, cacheR;
  Rtp::ZrtpTotalHashes totalsI, totalsR;
  Party initiator{cacheI, totalsI, 1};
  Party responder{cacheR, totalsR, 2};
  const uint8_t* zidI() { return initiator.layer->ourHello().zid; }
  const uint8_t* zidR() { return responder.layer->ourHello().zid; }
};

CacheEntry entryWith(uint32_t flags, uint8_t rs1, uint8_t rs2, int32_t expires = 0x7FFFFFFF) {
  CacheEntry e;
  e.flags = flags;
  e.expiresUnixTimestamp = expires;
  std::memset(e.rs1, rs1, 32);
  std::memset(e.rs2, rs2, 32);
  std::memset(e.aux, 0xA0, 32);
  std::memset(e.pbx, 0xB0, 32);
  return e;
}

TEST(ZrtpSecrets, RetainedSecretsMatchAcrossRolesAndGenerations) {
  const struct {
    const char* name;
    uint32_t flagsI, flagsR;
    uint8_t rs1I, rs2I, rs1R, rs2R;
    int32_t rs1StateI, rs2StateI, rs1StateR, rs2StateR;
    bool mismatchI, mismatchR;
  } cases[] = {
      // The responder's rs1 is the initiator's rs2 (the initiator has moved on).
      {"responder behind", 0x03, 0x01, 0x11, 0x22, 0x22, 0x00, 1, 0, 0, 2, false, false},
      {"both current", 0x01, 0x01, 0x33, 0x00, 0x33, 0x00, 0, 2, 0, 2, false, false},
      {"no entries", 0x00, 0x00, 0, 0, 0, 0, 2, 2, 2, 2, false, false},
      // One side lost its cache: the other one reports a mismatch.
      {"lost cache", 0x01, 0x00, 0x44, 0x00, 0, 0, 1, 2, 2, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.flagsI) w.cacheI.putEntry(entryWith(c.flagsI, c.rs1I, c.rs2I), w.zidR(), false);
    if (c.flagsR) w.cacheR.putEntry(entryWith(c.flagsR, c.rs1R, c.rs2R), w.zidI(), false);
    const Outcome o = exchange(w.initiator, w.responder, Agreement{});
    ASSERT_EQ(o.initiator, 0);
    ASSERT_EQ(o.responder, 0);
    NetworkZrtp& I = *w.initiator.layer;
    NetworkZrtp& R = *w.responder.layer;
    EXPECT_EQ(I.secretState(0), c.rs1StateI);
    EXPECT_EQ(I.secretState(1), c.rs2StateI);
    EXPECT_EQ(R.secretState(0), c.rs1StateR);
    EXPECT_EQ(R.secretState(1), c.rs2StateR);
    EXPECT_EQ(I.cacheMismatch(), c.mismatchI);
    EXPECT_EQ(R.cacheMismatch(), c.mismatchR);
    // s1 agrees on both sides exactly when both found it: the keys agree
    // whenever neither side reports a mismatch.
    if (!c.mismatchI && !c.mismatchR) {
      EXPECT_EQ(hex(I.s0()), hex(R.s0()));
      EXPECT_EQ(hex(I.srtpKeys()->localKey), hex(R.srtpKeys()->remoteKey));
    }
  }
}

TEST(ZrtpSecrets, ExpiredEntriesLoseTheirRetainedSecrets) {
  World w;
  w.initiator.now = w.responder.now = 2000;
  w.cacheI.putEntry(entryWith(0x03, 0x55, 0x66, 1999), w.zidR(), false);
  w.cacheR.putEntry(entryWith(0x03, 0x55, 0x66, 1999), w.zidI(), false);
  ASSERT_EQ(exchange(w.initiator, w.responder, Agreement{}).initiator, 0);
  EXPECT_EQ(w.initiator.layer->secretState(0), NetworkZrtp::NotAvailable);
  EXPECT_FALSE(w.initiator.layer->cacheMismatch());
  // The new rs1 starts afresh: no rs2 from the expired entry.
  EXPECT_EQ(w.initiator.layer->cacheEntry().flags & 0x03u, 0x01u);
}

TEST(ZrtpSecrets, MismatchStoresTheEntryPendingAndKeepsTheOldOne) {
  World w;
  w.cacheI.putEntry(entryWith(0x01, 0x44, 0x00), w.zidR(), false);
  ASSERT_EQ(exchange(w.initiator, w.responder, Agreement{}).initiator, 0);
  ASSERT_TRUE(w.initiator.layer->cacheMismatch());
  Capture sink;
  ASSERT_TRUE(w.initiator.layer->finishKeyExchange(true, sink));
  CacheEntry stored;
  ASSERT_TRUE(w.cacheI.getEntry(stored, w.zidR()));
  EXPECT_EQ(stored.rs1[0], 0x44);  // still the old secret
  w.cacheI.commitEntry(w.zidR());
  ASSERT_TRUE(w.cacheI.getEntry(stored, w.zidR()));
  EXPECT_EQ(0, std::memcmp(stored.rs1, w.initiator.layer->cacheEntry().rs1, 32));
  EXPECT_TRUE(sink.result.cacheMismatch);
}

TEST(ZrtpSecrets, PresharedKeyVariantsFollowTheFlags) {
  World w;
  // Aux valid and PBX present but not trusted: four variants are tried.
  w.cacheR.putEntry(entryWith(0x01 | 0x04 | 0x08, 0x77, 0x00), w.zidI(), false);
  w.responder.layer->loadPeerSecrets(w.zidI());
  NetworkZrtp& R = *w.responder.layer;
  R.exchange.hash = NetworkZrtp::S256;
  const NetworkZrtp::Secrets& s = R.secrets();
  const struct {
    bool aux, pbx, compatibility, found;
  } cases[] = {{false, false, false, true}, {true, false, false, true}, {false, false, true, true},
               {true, false, true, true},   {false, true, false, false}, {true, true, true, false}};
  for (const auto& c : cases) {
    kivo::array<uint8_t> key, found;
    NetworkZrtp::presharedKey(key, NetworkZrtp::S256, s, c.aux, c.pbx, c.compatibility);
    uint8_t id[8];
    NetworkZrtp::presharedKeyId(id, NetworkZrtp::S256, key.ref(), c.compatibility);
    EXPECT_EQ(R.findPresharedKey(found, id), c.found) << c.aux << c.pbx << c.compatibility;
    if (c.found) {
      EXPECT_EQ(hex(found), hex(key));
    }
  }
  // The two variants differ in both the key and its id.
  kivo::array<uint8_t> standard, compatible;
  NetworkZrtp::presharedKey(standard, NetworkZrtp::S256, s, false, false, false);
  NetworkZrtp::presharedKey(compatible, NetworkZrtp::S256, s, false, false, true);
  EXPECT_NE(hex(standard), hex(compatible));
  // The standard key as python computes it: SHA-256 over lengths and rs1.
  const auto lines = python(
      "import sys,hashlib\nrs1=bytes.fromhex(sys.argv[1])\n"
      "print(hashlib.sha256((32).to_bytes(4,'big')+rs1+bytes(8)).hexdigest())\n"
      "print(hashlib.sha256((32).to_bytes(4,'little')+rs1+bytes(8)).hexdigest())\n",
      {hex(kivo::bytes_ref(s.rs1, 32))});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(hex(standard), lines[0]);
  EXPECT_EQ(hex(compatible), lines[1]);
}

TEST(ZrtpSecrets, FinishSavesExpiryFlagsAndEnrolsAPbxSecret) {
  const struct {
    uint32_t interval;
    bool v, e;
    int32_t expires;
  } cases[] = {{0, false, false, 1700000000}, {3600, true, false, 1700003600}, {0xFFFFFFFF, false, true, 0x7FFFFFFF}};
  for (const auto& c : cases) {
    World w;
    ASSERT_EQ(exchange(w.initiator, w.responder, Agreement{}).initiator, 0);
    NetworkZrtp& I = *w.initiator.layer;
    I.exchange.peerCacheExpiration = c.interval;
    I.exchange.peerV = c.v;
    I.exchange.peerE = c.e;
    Capture sink;
    ASSERT_TRUE(I.finishKeyExchange(true, sink));
    CacheEntry stored;
    ASSERT_TRUE(w.cacheI.getEntry(stored, w.zidR()));
    EXPECT_EQ(stored.expiresUnixTimestamp, c.expires);
    EXPECT_EQ((stored.flags & 0x40) != 0, c.v);
    EXPECT_EQ((stored.flags & 0x08) != 0, c.e);
    EXPECT_EQ(stored.flags & 0x10, 0u);
    if (c.e) {
      kivo::array<uint8_t> zids, expected;
      zids.append(kivo::bytes_ref(w.zidI(), 12));
      zids.append(kivo::bytes_ref(w.zidR(), 12));
      NetworkZrtp::kdf(expected, NetworkZrtp::S256, I.sessionKey().ref(), "Trusted MiTM key", zids.ref(), 256);
      EXPECT_EQ(hex(kivo::bytes_ref(stored.pbx, 32)), hex(expected.ref().first(32)));
    }
  }
}

TEST(ZrtpSecrets, FinishFillsTheSecurityRecordAndHandsOverTheKeys) {
  World w;
  const Agreement a{NetworkZrtp::S256, NetworkZrtp::AES1, NetworkZrtp::HS80, NetworkZrtp::EC25, NetworkZrtp::B256};
  ASSERT_EQ(exchange(w.initiator, w.responder, a).initiator, 0);
  NetworkZrtp& I = *w.initiator.layer;
  I.exchange.peerMitm = true;
  I.exchange.peerV = true;
  Capture sink;
  ASSERT_TRUE(I.finishKeyExchange(true, sink));
  ASSERT_EQ(sink.calls, 1);
  ASSERT_TRUE(sink.keys);
  EXPECT_EQ(sink.keys->suite, 1u);
  EXPECT_EQ(I.srtpKeys(), nullptr);  // given up

  Rtp::Session::SecurityStatus status;
  status.active = true;
  status.confirmInfo.text = "stale";
  Rtp::Private::writeZrtpSecurityStatus(status, sink.result);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.state, 2);
  EXPECT_EQ(status.keyExchange, 2);
  EXPECT_EQ(std::string(status.cipherSuite.name.data(), size_t(status.cipherSuite.name.size())),
            "AES_CM_128_HMAC_SHA1_80, ZRTP EC25");
  EXPECT_FALSE(status.confirmInfo.valid);
  EXPECT_TRUE(status.confirmInfo.text.empty());
  EXPECT_TRUE(status.confirmInfoFromMitm.valid);
  EXPECT_TRUE(status.confirmInfoFromMitm.verified);
  kivo::string sas;
  NetworkZrtp::renderSas(sas, NetworkZrtp::B256, I.sasValue());
  EXPECT_EQ(status.confirmInfoFromMitm.text, sas);
  EXPECT_EQ(0, std::memcmp(status.remoteZid, w.zidR(), 12));
  EXPECT_TRUE(status.mitm);

  // Without an SRTP suite nothing is handed over.
  World w2;
  ASSERT_EQ(exchange(w2.initiator, w2.responder, Agreement{NetworkZrtp::S256, NetworkZrtp::TwoFS1, NetworkZrtp::HS80}).initiator, 0);
  Capture none;
  EXPECT_FALSE(w2.initiator.layer->finishKeyExchange(true, none));
  EXPECT_EQ(none.calls, 0);
}

TEST(ZrtpSecrets, ATotalHashSeenBeforeInTheContextIsANonceReuse) {
  World w;
  ASSERT_EQ(exchange(w.initiator, w.responder, Agreement{}).responder, 0);
  EXPECT_EQ(w.totalsR.size(), 1);
  // The same messages again.
  Outcome again;
  w.initiator.layer->calculateKeysAndUpdateCacheEntry(again.initiator, true);
  w.responder.layer->calculateKeysAndUpdateCacheEntry(again.responder, false);
  EXPECT_EQ(again.initiator, NetworkZrtp::NonceReuse);
  EXPECT_EQ(again.responder, NetworkZrtp::NonceReuse);
  EXPECT_EQ(w.totalsR.size(), 1);
  // Another session of the same context sees the same list.
  Party other(w.cacheR, w.totalsR, 2);
  other.layer->exchange = w.responder.layer->exchange;
  int32_t result = -1;
  other.layer->calculateKeysAndUpdateCacheEntry(result, false);
  EXPECT_EQ(result, NetworkZrtp::NonceReuse);
  EXPECT_TRUE(other.layer->s0().empty());
}

TEST(ZrtpSecrets, ABadPeerPublicValueDerivesNothingButKeepsTheHash) {
  World w;
  exchange(w.initiator, w.responder, Agreement{}, false);
  NetworkZrtp& R = *w.responder.layer;
  R.exchange.peerDhPart[100] ^= 1;  // inside the public value's y
  int32_t result = -1;
  R.calculateKeysAndUpdateCacheEntry(result, false);
  EXPECT_EQ(result, NetworkZrtp::BadPublicValue);
  EXPECT_TRUE(R.s0().empty());
  EXPECT_EQ(R.srtpKeys(), nullptr);
  EXPECT_EQ(w.totalsR.size(), 1);
}

TEST(ZrtpSas, RenderingsOfBothTypes) {
  const struct {
    int32_t type;
    uint32_t value;
    const char* text;
  } cases[] = {
      {NetworkZrtp::B32, 0x00000000, "yyyy"},
      {NetworkZrtp::B32, 0x00000FFF, "yyyy"},  // only the top 20 bits count
      {NetworkZrtp::B32, 0x08000000, "byyy"},
      {NetworkZrtp::B32, 0xFFFFF000, "9999"},
      {NetworkZrtp::B32, 0x08421000, "bbbb"},
      {NetworkZrtp::B256, 0x00000000, "aardvark adroitness"},
      {NetworkZrtp::B256, 0xFFFF1234, "Zulu Yucatan"},
      {NetworkZrtp::B256, 0x0102FFFF, "absurd aftermath"},
      {NetworkZrtp::B256, 0xE8C70000, "trauma retraction"},
      {7, 0x12345678, ""},
  };
  for (const auto& c : cases) {
    kivo::string out;
    NetworkZrtp::renderSas(out, c.type, c.value);
    EXPECT_EQ(std::string(out.data(), size_t(out.size())), c.text) << std::hex << c.value;
  }
}

}  // namespace rtp_zrtp_secrets_test
