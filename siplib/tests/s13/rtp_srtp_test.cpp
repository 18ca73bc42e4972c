// The SRTP transforms' own behaviour: key derivation vectors, rollover
// counters, replay windows, SRTCP indexes, malformed and forged packets.
#include <gtest/gtest.h>

#include <random>

#include "kivo_crypto_aes.h"
#include "kivo_exception.h"
#include "kivo_hash_hmac.h"
#include "srtp_support.h"

using namespace SrtpTest;
using Access = Rtp::Private::NetworkSrtpTestAccess;

namespace {

Bytes hex(const char* h) {
  Bytes out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(uint8_t(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return out;
}

kivo::array<uint8_t> hexArray(const char* h) { return toArray(hex(h)); }

// AES counter mode from iv, as a plain reference for checking derived keys.
Bytes aesCtr(const Bytes& key, Bytes iv, Bytes data) {
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(kivo::bytes_ref(key.data(), int32_t(key.size())));
  for (size_t at = 0; at < data.size(); at += 16) {
    uint8_t block[16];
    std::memcpy(block, iv.data(), 16);
    aes.encrypt_block(block);
    for (size_t i = 0; i < 16 && at + i < data.size(); ++i) data[at + i] ^= block[i];
    for (int i = 15; i >= 0 && ++iv[size_t(i)] == 0; --i) {
    }
  }
  return data;
}

}  // namespace

namespace {

// The SRTP packet of plain under the given session keys (ROC 0), built
// straight from the transform's definition.
Bytes expectedAesCmPacket(const Bytes& sessionKey, const Bytes& sessionSalt, const Bytes& authKey, const Bytes& plain,
                          int32_t tagLength) {
  Bytes iv = sessionSalt;
  iv.resize(16, 0);
  for (int i = 0; i < 4; ++i) iv[size_t(4 + i)] ^= plain[size_t(8 + i)];  // SSRC
  iv[12] ^= plain[2], iv[13] ^= plain[3];                                // index = SEQ
  Bytes out(plain.begin(), plain.begin() + 12);
  const Bytes cipher = aesCtr(sessionKey, iv, Bytes(plain.begin() + 12, plain.end()));
  out.insert(out.end(), cipher.begin(), cipher.end());
  kivo::hash::hmac_sha1 mac(kivo::bytes_ref(authKey.data(), int32_t(authKey.size())));
  const uint8_t roc[4] = {0, 0, 0, 0};
  const auto tag = mac.put(kivo::bytes_ref(out.data(), int32_t(out.size()))).put(kivo::bytes_ref(roc, 4)).finish();
  out.insert(out.end(), tag.bytes, tag.bytes + tagLength);
  return out;
}

// Session key derivation by the RFC's formula: AES-CM under the master key
// from (label at byte 7 XOR master salt) || 0000.
Bytes deriveInTest(const kivo::array<uint8_t>& masterKey, const kivo::array<uint8_t>& masterSalt, uint8_t label,
                   size_t length) {
  Bytes iv(masterSalt.begin(), masterSalt.end());
  iv.resize(16, 0);
  iv[7] ^= label;
  return aesCtr(Bytes(masterKey.begin(), masterKey.end()), iv, Bytes(length, 0));
}

}  // namespace

TEST(SrtpKeyDerivation, SessionKeysOfRfc3711AppendixB3DriveTheFirstPacket) {
  // Master key and salt of the RFC's key derivation test vectors, and the
  // session encryption key, salt and authentication key it derives.
  NetworkSrtp::Keys keys;
  keys.suite = 1;
  keys.localKey = hexArray("E1F97A0D3E018BE0D64FA32C06DE4139");
  keys.localSalt = hexArray("0EC675AD498AFEEBB6960B3AABE6");
  keys.remoteKey = keys.localKey;
  keys.remoteSalt = keys.localSalt;
  NetworkSrtp srtp(keys, false, "audio");
  const Bytes plain = rtpPacket(0x0102, 0x11223344, 40);
  EXPECT_EQ(protect(srtp, plain),
            expectedAesCmPacket(hex("C61E7A93744F39EE10734AFE3FF7A087"), hex("30CBBC08863D8C85D49DB34A9AE1"),
                                hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"), plain, 10));
}

TEST(SrtpKeyDerivation, LargerAesKeysDeriveWithTheirOwnKeyLength) {
  // AES-192 and AES-256 counter mode both derive and encrypt: a 24- or
  // 32-byte session key takes two keystream blocks.
  for (uint32_t suite = 3; suite <= 6; ++suite) {
    SCOPED_TRACE(suite);
    const NetworkSrtp::Keys keys = makeKeys(suite);
    NetworkSrtp srtp(keys, false, "audio");
    const Bytes plain = rtpPacket(77, 0xA1B2C3D4, 100);
    EXPECT_EQ(protect(srtp, plain),
              expectedAesCmPacket(deriveInTest(keys.localKey, keys.localSalt, 0, keys.localKey.size()),
                                  deriveInTest(keys.localKey, keys.localSalt, 2, 14),
                                  deriveInTest(keys.localKey, keys.localSalt, 1, 20), plain, srtpTagLength(suite)));
  }
}

TEST(SrtpKeyDerivation, ErrataSettingChangesOnlyTheAeadSuites) {
  for (uint32_t suite = 1; suite <= 8; ++suite) {
    SCOPED_TRACE(suite);
    NetworkSrtp a(makeKeys(suite), false, "audio");
    NetworkSrtp b(makeKeys(suite), true, "audio");
    const Bytes plain = rtpPacket(9, 99, 64);
    EXPECT_EQ(protect(a, plain) != protect(b, plain), isAead(suite));
    const Bytes rtcp = rtcpPacket(99, 40);
    EXPECT_EQ(protectRtcp(a, rtcp) != protectRtcp(b, rtcp), isAead(suite));
  }
}

TEST(SrtpKeyDerivation, TwoRecordsKeySrtcpApartFromSrtp) {
  for (uint32_t suite : {1u, 7u}) {
    SCOPED_TRACE(suite);
    const NetworkSrtp::Keys rtp = makeKeys(suite, 1), rtcp = makeKeys(suite, 9);
    NetworkSrtp one(rtp, false, "audio");
    NetworkSrtp two(rtp, rtcp, false, "audio");
    const Bytes plain = rtpPacket(1, 5, 50);
    EXPECT_EQ(protect(one, plain), protect(two, plain));
    const Bytes report = rtcpPacket(5, 40);
    const Bytes fromTwo = protectRtcp(two, report);
    EXPECT_NE(protectRtcp(one, report), fromTwo);

    NetworkSrtp peerTwo(mirrored(rtp), mirrored(rtcp), false, "audio");
    NetworkSrtp peerOne(mirrored(rtp), false, "audio");
    Bytes back;
    EXPECT_EQ(unprotectRtcp(peerTwo, fromTwo, &back), NetworkSrtp::Decrypted);
    EXPECT_EQ(back, report);
    EXPECT_EQ(unprotectRtcp(peerOne, fromTwo), NetworkSrtp::AuthenticationFailure);
  }
}

TEST(SrtpKeys, RecordsThatDoNotFitTheirSuiteAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(NetworkSrtp::Keys&);
  } cases[] = {
      {"suite 0", [](NetworkSrtp::Keys& k) { k.suite = 0; }},
      {"suite 9", [](NetworkSrtp::Keys& k) { k.suite = 9; }},
      {"short local key", [](NetworkSrtp::Keys& k) { k.localKey.resize(15); }},
      {"long remote salt", [](NetworkSrtp::Keys& k) { k.remoteSalt.resize(15); }},
      {"empty remote key", [](NetworkSrtp::Keys& k) { k.remoteKey.clear(); }},
  };
  for (const Case& c : cases) {
    NetworkSrtp::Keys k = makeKeys(1);
    c.spoil(k);
    EXPECT_THROW(NetworkSrtp(k, false, "audio"), kivo::general_exception) << c.what;
  }
  NetworkSrtp::Keys rtcp = makeKeys(3);
  EXPECT_THROW(NetworkSrtp(makeKeys(1), rtcp, false, "audio"), kivo::general_exception);
}

TEST(SrtpKeys, DigestFollowsEveryField) {
  uint8_t base[20], other[20];
  const NetworkSrtp::Keys k = makeKeys(1);
  k.digest(base);
  makeKeys(1).digest(other);
  EXPECT_EQ(0, std::memcmp(base, other, 20));
  void (*changes[])(NetworkSrtp::Keys&) = {
      [](NetworkSrtp::Keys& x) { x.suite = 2; },
      [](NetworkSrtp::Keys& x) { x.localKey.mut()[0] ^= 1; },
      [](NetworkSrtp::Keys& x) { x.localSalt.mut()[13] ^= 1; },
      [](NetworkSrtp::Keys& x) { x.remoteKey.mut()[5] ^= 1; },
      [](NetworkSrtp::Keys& x) { x.remoteSalt.mut()[0] ^= 1; },
      [](NetworkSrtp::Keys& x) { x.mki.push_back(0); },
      [](NetworkSrtp::Keys& x) { x.srtpLifetime -= 1; },
      [](NetworkSrtp::Keys& x) { x.srtcpLifetime -= 1; },
      [](NetworkSrtp::Keys& x) { x.keyDerivationRate = 1; },
      // Same bytes, other split between key and salt: lengths are hashed too.
      [](NetworkSrtp::Keys& x) {
        x.localSalt.insert(0, x.localKey[15]);
        x.localKey.pop_back();
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    NetworkSrtp::Keys c = makeKeys(1);
    changes[i](c);
    c.digest(other);
    EXPECT_NE(0, std::memcmp(base, other, 20)) << i;
  }
}

TEST(SrtpResults, DisplayNames) {
  const std::pair<int32_t, const char*> names[] = {
      {0, "Decrypted"}, {1, "Not SRTP Packet"}, {2, "Authentication Failure"}, {3, "Replay"}, {4, "!!!"}, {-1, "!!!"}};
  for (const auto& [value, name] : names) EXPECT_EQ(NetworkSrtp::resultName(value), kivo::string_ref(name)) << value;
  EXPECT_EQ(NetworkSrtp(makeKeys(1), false, "audio").name(), kivo::string_ref("audioSrtp"));
}

// Rollover counter estimates: the receiver's state, a packet the sender
// protected under a given rollover counter, and the state afterwards.
TEST(SrtpIndex, RolloverCounterEstimatesAndUpdates) {
  struct Case {
    const char* what;
    bool initialised;
    int64_t roc, highest;
    uint16_t seq;
    int64_t senderRoc;
    int64_t rocAfter, highestAfter;
  } cases[] = {
      {"first packet takes ROC 0", false, 0, 0, 1234, 0, 0, 1234},
      {"wrap 65535 -> 3 moves to ROC 1", true, 0, 65535, 3, 1, 1, 3},
      {"late packet from the previous ROC", true, 5, 10, 65535, 4, 5, 10},
      {"previous ROC of 0 is 2^32 - 1", true, 0, 10, 65535, 0xFFFFFFFF, 0, 10},
      {"older packet keeps s_l", true, 0, 100, 50, 0, 0, 100},
      {"newer packet in the upper half", true, 2, 40000, 40001, 2, 2, 40001},
      {"next ROC wraps at 2^32", true, 0xFFFFFFFF, 60000, 5, 0, 0, 5},
  };
  for (uint32_t suite : {1u, 7u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << " suite " << suite);
      const NetworkSrtp::Keys keys = makeKeys(suite);
      NetworkSrtp sender(keys, false, "audio");
      NetworkSrtp receiver(mirrored(keys), false, "audio");
      const uint32_t ssrc = 77;
      // The sender has just sent c.seq under c.senderRoc: its estimate for
      // the same number is then exactly that.
      Access::setOutbound(sender, ssrc, {c.senderRoc, c.seq, true});
      if (c.initialised) Access::setInbound(receiver, ssrc, {c.roc, c.highest, true});
      const Bytes plain = rtpPacket(c.seq, ssrc, 20);
      const Bytes packet = protect(sender, plain);

      // A forgery of the same packet changes nothing.
      Bytes forged = packet;
      forged.back() ^= 0x80;
      EXPECT_EQ(unprotect(receiver, forged), NetworkSrtp::AuthenticationFailure);
      Access::RtpState state;
      EXPECT_EQ(Access::inbound(receiver, ssrc, state), c.initialised);
      if (c.initialised) {
        EXPECT_EQ(state.roc, c.roc);
        EXPECT_EQ(state.highest, c.highest);
      }

      Bytes back;
      ASSERT_EQ(unprotect(receiver, packet, &back), NetworkSrtp::Decrypted);
      EXPECT_EQ(back, plain);
      ASSERT_TRUE(Access::inbound(receiver, ssrc, state));
      EXPECT_EQ(state.roc, c.rocAfter);
      EXPECT_EQ(state.highest, c.highestAfter);
      EXPECT_EQ(unprotect(receiver, packet), NetworkSrtp::Replay);
    }
  }
}

TEST(SrtpIndex, SenderRolloverFollowsItsOwnSequence) {
  // Our sender crossing the wrap twice, read by a receiver that saw every
  // packet; then one far behind is refused as a replay without cryptography.
  const NetworkSrtp::Keys keys = makeKeys(2);
  NetworkSrtp sender(keys, false, "audio");
  NetworkSrtp receiver(mirrored(keys), false, "audio");
  Access::setOutbound(sender, 1, {0, 65000, true});
  uint16_t seq = 65000;
  for (int i = 0; i < 70000; i += 100, seq = uint16_t(seq + 100))
    ASSERT_EQ(unprotect(receiver, protect(sender, rtpPacket(seq, 1, 10))), NetworkSrtp::Decrypted) << i;
  Access::RtpState state;
  ASSERT_TRUE(Access::inbound(receiver, 1, state));
  EXPECT_EQ(state.roc, 2);
  Bytes old = rtpPacket(uint16_t(seq - 300), 1, 10);
  old.resize(old.size() + 4);  // an arbitrary tag: only the window decides
  EXPECT_EQ(unprotect(receiver, old), NetworkSrtp::Replay);
}

TEST(SrtpReplay, WindowSlidesAsPacketsArrive) {
  struct Case {
    const char* what;
    std::vector<int64_t> accepted;
    int64_t base;
    std::vector<int64_t> rejected, allowed;
  } cases[] = {
      {"empty", {}, 0, {-1}, {0, 127, 128, 1000}},
      {"0 to 127 then 128 moves the base to 128", {}, 128, {0, 5, 127, 128}, {129, 255}},
      {"a gap keeps the base", {0, 1, 2, 200}, 73, {0, 1, 2, 72, 200}, {73, 100, 199, 201}},
      {"far jump clears everything", {0, 1, 10000}, 9873, {9872, 10000}, {9873, 9999, 10001}},
      {"an index below the base changes nothing", {300, 5}, 173, {5, 172, 300}, {173, 299}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkSrtp::ReplayWindow w;
    std::vector<int64_t> accepted = c.accepted;
    if (accepted.empty() && c.base == 128)
      for (int64_t i = 0; i <= 128; ++i) accepted.push_back(i);
    for (int64_t i : accepted) w.accept(i);
    EXPECT_EQ(w.base, c.base);
    for (int64_t i : c.rejected) EXPECT_TRUE(w.rejects(i)) << i;
    for (int64_t i : c.allowed) EXPECT_FALSE(w.rejects(i)) << i;
  }
}

TEST(SrtpReplay, RtpReplayAndFarBehindPacketsAreRefused) {
  for (uint32_t suite = 1; suite <= 8; ++suite) {
    SCOPED_TRACE(suite);
    const NetworkSrtp::Keys keys = makeKeys(suite);
    NetworkSrtp sender(keys, false, "audio");
    NetworkSrtp receiver(mirrored(keys), false, "audio");
    std::vector<Bytes> sent;
    for (uint16_t seq = 0; seq < 300; ++seq) sent.push_back(protect(sender, rtpPacket(seq, 3, 30)));
    for (uint16_t seq = 0; seq < 300; ++seq)
      if (seq != 150) ASSERT_EQ(unprotect(receiver, sent[seq]), NetworkSrtp::Decrypted) << seq;
    EXPECT_EQ(unprotect(receiver, sent[299]), NetworkSrtp::Replay);
    EXPECT_EQ(unprotect(receiver, sent[99]), NetworkSrtp::Replay);  // 200 behind
    // Never seen but older than the window.
    EXPECT_EQ(unprotect(receiver, sent[150]), NetworkSrtp::Replay);
    // The hole at 150 held the base at 150 until 278 pushed it out; 279 then
    // found 128 accepted indexes in a row and moved the base onto itself.
    EXPECT_EQ(Access::inboundWindow(receiver, 3)->base, 279);
  }
}

TEST(SrtpReplay, SrtcpChecksReplayAfterAuthentication) {
  for (uint32_t suite : {1u, 2u, 7u}) {
    SCOPED_TRACE(suite);
    const NetworkSrtp::Keys keys = makeKeys(suite);
    NetworkSrtp sender(keys, false, "audio");
    NetworkSrtp receiver(mirrored(keys), false, "audio");
    const Bytes first = protectRtcp(sender, rtcpPacket(8, 40));
    ASSERT_EQ(unprotectRtcp(receiver, first), NetworkSrtp::Decrypted);
    EXPECT_EQ(unprotectRtcp(receiver, first), NetworkSrtp::Replay);
    Bytes forged = first;
    forged[20] ^= 1;
    EXPECT_EQ(unprotectRtcp(receiver, forged), NetworkSrtp::AuthenticationFailure);
  }
}

TEST(SrtcpIndex, RunsFromZeroWrapsAt31BitsAndAlwaysSetsE) {
  for (uint32_t suite : {1u, 2u, 7u, 8u}) {
    SCOPED_TRACE(suite);
    const NetworkSrtp::Keys keys = makeKeys(suite);
    NetworkSrtp sender(keys, false, "audio");
    NetworkSrtp receiver(mirrored(keys), false, "audio");
    const int32_t trailer = isAead(suite) ? 4 : 14;  // AEAD: index word last; else index then 10-byte tag
    auto indexWord = [&](const Bytes& p) { return be32(p.data() + p.size() - size_t(trailer)); };
    const Bytes report = rtcpPacket(9, 36);
    for (uint32_t i = 0; i < 3; ++i) {
      const Bytes p = protectRtcp(sender, report);
      EXPECT_EQ(indexWord(p), 0x80000000u | i);
      Bytes back;
      ASSERT_EQ(unprotectRtcp(receiver, p, &back), NetworkSrtp::Decrypted);
      EXPECT_EQ(back, report);
    }
    Access::setNextSrtcpIndex(sender, 9, 0x7FFFFFFF);
    EXPECT_EQ(indexWord(protectRtcp(sender, report)), 0xFFFFFFFFu);
    EXPECT_EQ(indexWord(protectRtcp(sender, report)), 0x80000000u);
  }
}

TEST(SrtcpIndex, UnencryptedSrtcpIsAuthenticatedAndPassedOn) {
  // Built by hand: the SRTCP authentication key of the receiver's remote
  // master key (label 4), an index word with E clear, the 80-bit tag.
  const NetworkSrtp::Keys keys = makeKeys(1);
  NetworkSrtp receiver(keys, false, "audio");
  const Bytes authKey = deriveInTest(keys.remoteKey, keys.remoteSalt, 4, 20);
  const Bytes report = rtcpPacket(0xABCD, 44);
  Bytes packet = report;
  packet.insert(packet.end(), {0x00, 0x00, 0x00, 0x07});
  kivo::hash::hmac_sha1 mac(kivo::bytes_ref(authKey.data(), 20));
  const auto tag = mac.put(kivo::bytes_ref(packet.data(), int32_t(packet.size()))).finish();
  packet.insert(packet.end(), tag.bytes, tag.bytes + 10);
  Bytes back;
  ASSERT_EQ(unprotectRtcp(receiver, packet, &back), NetworkSrtp::Decrypted);
  EXPECT_EQ(back, report);
  packet[10] ^= 1;
  EXPECT_EQ(unprotectRtcp(receiver, packet), NetworkSrtp::AuthenticationFailure);
}

TEST(SrtpMalformed, PacketsTooShortForTheTrailer) {
  for (uint32_t suite = 1; suite <= 8; ++suite) {
    SCOPED_TRACE(suite);
    NetworkSrtp receiver(makeKeys(suite), false, "audio");
    const int32_t tag = srtpTagLength(suite);
    for (int32_t length = 0; length <= tag + 1; ++length) {
      Bytes p = rtpPacket(1, 2, length);
      EXPECT_EQ(unprotect(receiver, p), length <= tag ? NetworkSrtp::NotSrtpPacket : NetworkSrtp::AuthenticationFailure)
          << length;
    }
    const int32_t srtcpLimit = isAead(suite) ? 28 : tag == 4 ? 16 : 22;
    for (int32_t length = 8; length <= srtcpLimit + 1; ++length) {
      Bytes p = rtcpPacket(2, 8);
      p.resize(size_t(length), 0);
      EXPECT_EQ(unprotectRtcp(receiver, p),
                length <= srtcpLimit ? NetworkSrtp::NotSrtpPacket : NetworkSrtp::AuthenticationFailure)
          << length;
    }
    EXPECT_EQ(receiver.inboundRtpSources(), 0);
    EXPECT_EQ(receiver.inboundRtcpSources(), 0);
  }
}

TEST(SrtpMalformed, EveryTamperedByteFailsAuthenticationAndLeavesStateAlone) {
  for (uint32_t suite = 1; suite <= 8; ++suite) {
    SCOPED_TRACE(suite);
    const NetworkSrtp::Keys keys = makeKeys(suite);
    NetworkSrtp sender(keys, false, "audio");
    NetworkSrtp receiver(mirrored(keys), false, "audio");
    ASSERT_EQ(unprotect(receiver, protect(sender, rtpPacket(10, 4, 24))), NetworkSrtp::Decrypted);
    const Bytes good = protect(sender, rtpPacket(11, 4, 24));
    // The top bit: a flipped sequence number must not land on an accepted one.
    for (size_t at = 0; at < good.size(); ++at) {
      Bytes bad = good;
      bad[at] ^= 0x80;
      EXPECT_EQ(unprotect(receiver, bad), NetworkSrtp::AuthenticationFailure) << at;
    }
    Access::RtpState state;
    ASSERT_TRUE(Access::inbound(receiver, 4, state));
    EXPECT_EQ(state.highest, 10);
    EXPECT_EQ(receiver.inboundRtpSources(), 1);
    EXPECT_EQ(unprotect(receiver, good), NetworkSrtp::Decrypted);

    const Bytes report = protectRtcp(sender, rtcpPacket(4, 32));
    for (size_t at = 0; at < report.size(); ++at) {
      Bytes bad = report;
      bad[at] ^= 0x01;
      // A flipped E flag still fails: the index word is authenticated.
      EXPECT_EQ(unprotectRtcp(receiver, bad), NetworkSrtp::AuthenticationFailure) << at;
    }
    EXPECT_EQ(receiver.inboundRtcpSources(), 0);
    EXPECT_EQ(unprotectRtcp(receiver, report), NetworkSrtp::Decrypted);
  }
}

TEST(SrtpForgery, RandomSourcesNeitherGrowTablesNorSkewTheRealStream) {
  const NetworkSrtp::Keys keys = makeKeys(1);
  NetworkSrtp sender(keys, false, "audio");
  NetworkSrtp receiver(mirrored(keys), false, "audio");
  std::mt19937 random(7);
  const uint32_t realSsrc = 0x600DF00D;
  // The first thing the receiver sees of the real source is a forgery far
  // up the sequence space; the real stream then starts at 1.
  Bytes forged = rtpPacket(40000, realSsrc, 30);
  forged.resize(forged.size() + 10);
  EXPECT_EQ(unprotect(receiver, forged), NetworkSrtp::AuthenticationFailure);
  for (int i = 0; i < 100000; ++i) {
    Bytes p = rtpPacket(uint16_t(random()), uint32_t(random()), 20);
    for (size_t b = 12; b < p.size(); ++b) p[b] = uint8_t(random());
    ASSERT_NE(unprotect(receiver, p), NetworkSrtp::Decrypted);
    Bytes r = rtcpPacket(uint32_t(random()), 40);
    for (size_t b = 8; b < r.size(); ++b) r[b] = uint8_t(random());
    ASSERT_NE(unprotectRtcp(receiver, r), NetworkSrtp::Decrypted);
  }
  EXPECT_EQ(receiver.inboundRtpSources(), 0);
  EXPECT_EQ(receiver.inboundRtcpSources(), 0);
  for (uint16_t seq = 1; seq < 5; ++seq)
    EXPECT_EQ(unprotect(receiver, protect(sender, rtpPacket(seq, realSsrc, 30))), NetworkSrtp::Decrypted) << seq;
  EXPECT_EQ(receiver.inboundRtpSources(), 1);
}

TEST(SrtpLifetime, CountsPerSourceAndDirection) {
  NetworkSrtp::Keys keys = makeKeys(1);
  keys.srtpLifetime = 3;
  keys.srtcpLifetime = 2;
  NetworkSrtp s(keys, false, "audio");
  EXPECT_FALSE(s.keyLifetimeExceeded(1));
  for (uint16_t seq = 0; seq < 2; ++seq) protect(s, rtpPacket(seq, 1, 5));
  EXPECT_FALSE(s.keyLifetimeExceeded(1));
  protect(s, rtpPacket(2, 1, 5));
  EXPECT_TRUE(s.keyLifetimeExceeded(1));
  EXPECT_FALSE(s.keyLifetimeExceeded(2));
  protectRtcp(s, rtcpPacket(2, 28));
  EXPECT_FALSE(s.keyLifetimeExceeded(2));
  protectRtcp(s, rtcpPacket(2, 28));
  EXPECT_TRUE(s.keyLifetimeExceeded(2));
  EXPECT_TRUE(s.keyLifetimeExceeded(1));
}

TEST(SrtpMki, AppendedOnSendAndNotExpectedOnReceipt) {
  for (uint32_t suite : {1u, 7u}) {
    SCOPED_TRACE(suite);
    NetworkSrtp::Keys keys = makeKeys(suite);
    NetworkSrtp without(keys, false, "audio");
    keys.mki = {0xAA, 0xBB};
    NetworkSrtp with(keys, false, "audio");
    const Bytes plain = rtpPacket(5, 5, 40);
    const Bytes a = protect(without, plain), b = protect(with, plain);
    ASSERT_EQ(b.size(), a.size() + 2);
    // The MKI sits between the encrypted payload and the tag (AEAD: after the tag).
    const size_t tagAt = plain.size();
    if (isAead(suite)) {
      EXPECT_EQ(Bytes(b.begin(), b.end() - 2), a);
      EXPECT_EQ(b[b.size() - 2], 0xAA);
    } else {
      EXPECT_EQ(Bytes(b.begin(), b.begin() + tagAt), Bytes(a.begin(), a.begin() + tagAt));
      EXPECT_EQ(b[tagAt], 0xAA);
      EXPECT_EQ(Bytes(b.begin() + tagAt + 2, b.end()), Bytes(a.begin() + tagAt, a.end()));
    }
  }
}

TEST(SrtpKeyDerivationRate, KeysFollowTheIndexEvenWhenBoundaryPacketsAreLost) {
  for (uint32_t suite : {1u, 7u}) {
    SCOPED_TRACE(suite);
    NetworkSrtp::Keys keys = makeKeys(suite);
    NetworkSrtp plainRate(keys, false, "audio");
    keys.keyDerivationRate = 4;
    NetworkSrtp sender(keys, false, "audio");
    NetworkSrtp receiver(mirrored(keys), false, "audio");
    std::vector<Bytes> sent;
    for (uint16_t seq = 0; seq < 40; ++seq) {
      const Bytes plain = rtpPacket(seq, 6, 16);
      sent.push_back(protect(sender, plain));
      // r = 0 for the first four indexes: the same session keys as rate 0.
      EXPECT_EQ(sent.back() == protect(plainRate, plain), seq < 4) << seq;
    }
    // Packets at multiples of the rate lost, and one reordered pair.
    std::swap(sent[21], sent[22]);
    for (uint16_t i = 0; i < 40; ++i) {
      if (i % 4 == 0 && i > 0) continue;
      // A forged packet under the next r puts the keys back as they were.
      Bytes forged = sent[std::min<size_t>(i + 4u, 39u)];
      forged.back() ^= 1;
      EXPECT_EQ(unprotect(receiver, forged), NetworkSrtp::AuthenticationFailure);
      EXPECT_EQ(unprotect(receiver, sent[i]), NetworkSrtp::Decrypted) << i;
    }
    Bytes report = protectRtcp(sender, rtcpPacket(6, 40));
    EXPECT_EQ(unprotectRtcp(receiver, report), NetworkSrtp::Decrypted);
  }
}
