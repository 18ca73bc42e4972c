// The ZRTP protocol engine in virtual time: two engines through a wire the
// test drives (every mode, retained secrets, contention, lost and repeated
// packets), and one engine against a scripted peer (retransmission
// schedules, time-outs, errors, Hello checks and negotiation, SAS relay).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Rtp_NetworkZrtpCache.h"
#include "kivo_crypto_aes.h"
#include "kivo_memory.h"
#include "rtp_zrtp_engine_support.h"
#include "zrtp_support.h"

namespace rtp_zrtp_engine_test {

using namespace ZrtpEngineTest;
using Rtp::Bridge::Zrtp::CacheEntry;
using Rtp::Bridge::Zrtp::MemoryCache;

std::string sasOf(Endpoint& e) { return std::string(e.stream.status.confirmInfo.text.c_str()); }

// Each side's SRTP keys are the other side's remote keys.
void expectCrossedKeys(Endpoint& a, Endpoint& b) {
  ASSERT_TRUE(a.stream.keys && b.stream.keys);
  const auto& ka = *a.stream.keys;
  const auto& kb = *b.stream.keys;
  EXPECT_EQ(ka.suite, kb.suite);
  EXPECT_NE(ka.suite, 0u);
  EXPECT_TRUE(ka.localKey == kb.remoteKey);
  EXPECT_TRUE(ka.localSalt == kb.remoteSalt);
  EXPECT_TRUE(ka.remoteKey == kb.localKey);
  EXPECT_FALSE(ka.localKey == ka.remoteKey);
}

// ---------------------------------------------------------- two engines

struct ModeCase {
  const char* setting;
  int32_t keyAgreement;
};

TEST(RtpZrtpEngine, TwoEnginesAgreeInEveryDhModeAndAgainOnRetainedSecrets) {
  const ModeCase cases[] = {{"DH_P3072", NetworkZrtp::DH3k},
                            {"DH_P2048", NetworkZrtp::DH2k},
                            {"ECDH_P256", NetworkZrtp::EC25},
                            {"ECDH_P384", NetworkZrtp::EC38},
                            {"ECDH_P521", NetworkZrtp::EC52}};
  uint32_t seed = 10;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.setting);
    Clock clock;
    MemoryCache cacheA, cacheB;
    for (int call = 0; call < 2; ++call) {
      Endpoint a(cacheA, settingsWith({c.setting}), ++seed), b(cacheB, settingsWith({c.setting}), ++seed);
      Pair pair(clock, a, b);
      ASSERT_TRUE(pair.run());
      // One initiator and one responder.
      EXPECT_EQ(int(a.state()) + int(b.state()), int(State::Confirmed1) + int(State::Confirmed2));
      EXPECT_EQ(a.engine->exchange.keyAgreement, c.keyAgreement);
      EXPECT_EQ(b.engine->exchange.keyAgreement, c.keyAgreement);
      EXPECT_FALSE(sasOf(a).empty());
      EXPECT_EQ(sasOf(a), sasOf(b));
      expectCrossedKeys(a, b);
      EXPECT_EQ(a.stream.status.state, Rtp::Session::SecurityStatus::Encrypted);
      EXPECT_EQ(a.stream.status.keyExchange, Rtp::KeyExchange::Zrtp);
      // rs1: none to compare at the first call, matched at the second.
      const int32_t expected = call == 0 ? NetworkZrtp::NotAvailable : NetworkZrtp::Matched;
      EXPECT_EQ(a.stream.status.secretStates[0], expected);
      EXPECT_EQ(b.stream.status.secretStates[0], expected);
      EXPECT_FALSE(a.stream.status.mismatch);
      // Nothing is left to repeat once both are confirmed.
      EXPECT_EQ(a.engine->retransmissionCount(), 0);
      EXPECT_EQ(b.engine->retransmissionCount(), 0);
    }
  }
}

void markSasVerified(MemoryCache& cache, const NetworkZrtp& peer) {
  CacheEntry e;
  ASSERT_TRUE(cache.getEntry(e, peer.ourHello().zid));
  e.flags |= CacheEntry::SasVerified;
  cache.putEntry(e, peer.ourHello().zid, false);
}

TEST(RtpZrtpEngine, PresharedOnceRs1AndSasVerifiedAreCached) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  const auto settings = settingsWith({"ECDH_P256"}, true);
  std::string firstSas;
  for (int call = 0; call < 2; ++call) {
    Endpoint a(cacheA, settings, 100 + call), b(cacheB, settings, 200 + call);
    Pair pair(clock, a, b);
    ASSERT_TRUE(pair.run());
    const int32_t expected = call == 0 ? NetworkZrtp::EC25 : NetworkZrtp::Prsh;
    EXPECT_EQ(a.engine->exchange.keyAgreement, expected);
    EXPECT_EQ(sasOf(a), sasOf(b));
    expectCrossedKeys(a, b);
    if (call == 0) {
      // Both users compared the SAS.
      markSasVerified(cacheA, *b.engine);
      markSasVerified(cacheB, *a.engine);
    } else {
      // A Preshared run has no DHParts on the wire.
      for (const auto& [from, p] : pair.wire) {
        EXPECT_NE(typeOf(p), Type::DhPart1);
        EXPECT_NE(typeOf(p), Type::DhPart2);
      }
    }
  }
}

TEST(RtpZrtpEngine, APresharedKeyThePeerCannotMatchFallsBackToDiffieHellman) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  const auto settings = settingsWith({"ECDH_P256"}, true);
  {
    Endpoint a(cacheA, settings, 110), b(cacheB, settings, 210);
    Pair pair(clock, a, b);
    ASSERT_TRUE(pair.run());
    markSasVerified(cacheA, *b.engine);
    markSasVerified(cacheB, *a.engine);
    // B's retained secret no longer matches A's, though both still vouch for it.
    CacheEntry e;
    ASSERT_TRUE(cacheB.getEntry(e, a.engine->ourHello().zid));
    e.rs1[0] ^= 0xFF;
    cacheB.putEntry(e, a.engine->ourHello().zid, false);
  }
  Endpoint a(cacheA, settings, 111), b(cacheB, settings, 211);
  Pair pair(clock, a, b);
  ASSERT_TRUE(pair.run());
  // Both opened with a Preshared Commit; the responder found no key and
  // went on with a DH Commit, which beat the Preshared one.
  std::vector<int32_t> commits;
  for (const auto& [from, p] : pair.wire) {
    if (typeOf(p) != Type::Commit) continue;
    NetworkZrtp::CommitBody body;
    const Bytes m = messageOf(p);
    ASSERT_TRUE(NetworkZrtp::parseCommit(kivo::bytes_ref(m.data(), int32_t(m.size())), body));
    if (commits.empty() || commits.back() != body.keyAgreement) commits.push_back(body.keyAgreement);
  }
  ASSERT_GE(commits.size(), 2u);
  EXPECT_EQ(commits.front(), NetworkZrtp::Prsh);
  EXPECT_EQ(commits.back(), NetworkZrtp::EC25);
  EXPECT_EQ(a.engine->exchange.keyAgreement, NetworkZrtp::EC25);
  EXPECT_EQ(b.engine->exchange.keyAgreement, NetworkZrtp::EC25);
  EXPECT_EQ(sasOf(a), sasOf(b));
  expectCrossedKeys(a, b);
}

TEST(RtpZrtpEngine, ASasRelayFromAPeerWithoutTheMitmFlagOnlyGetsItsAck) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  Endpoint a(cacheA, settingsWith({"ECDH_P256"}), 91), b(cacheB, settingsWith({"ECDH_P256"}), 92);
  Pair pair(clock, a, b);
  ASSERT_TRUE(pair.run());
  const auto before = a.stream.status;
  const State state = a.state();
  Bytes relay(76, 0);
  relay[0] = 0x50;
  relay[1] = 0x5A;
  relay[3] = 19;
  std::memcpy(relay.data() + 4, "SASrelay", 8);
  a.stream.take();
  a.deliver(frame(relay));
  clock.tick();
  EXPECT_EQ(typesOf(a.stream.take()), std::vector<Type>{Type::SasRelayAck});
  EXPECT_EQ(a.state(), state);
  EXPECT_TRUE(a.stream.status == before);
}

// A SASrelay as an intermediary sends it: flags and rendering encrypted
// under the sender's ZRTP key, the MAC keyed by its MAC key.
Bytes sasRelay(const NetworkZrtp& sender, uint8_t flags, const char rendering[4], const uint8_t hash[32]) {
  Bytes plain(40, 0);
  plain[3] = flags;
  std::memcpy(plain.data() + 4, rendering, 4);
  std::memcpy(plain.data() + 8, hash, 32);
  const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(sender.zrtpKey().ref());
  uint8_t feedback[16];
  std::memcpy(feedback, iv, 16);
  for (size_t at = 0; at < plain.size(); at += 16) {
    aes.encrypt_block(feedback);
    for (size_t i = 0; i < 16 && at + i < plain.size(); ++i) feedback[i] = plain[at + i] ^= feedback[i];
  }
  auto mac = NetworkZrtp::makeHmac(sender.exchange.hash, sender.macKey().ref());
  mac->put(kivo::bytes_ref(plain.data(), int32_t(plain.size())));
  kivo::array<uint8_t> digest;
  mac->finish(digest);
  Bytes m = {0x50, 0x5A, 0, 19, 'S', 'A', 'S', 'r', 'e', 'l', 'a', 'y'};
  m.insert(m.end(), digest.begin(), digest.begin() + 8);
  m.insert(m.end(), iv, iv + 16);
  m.insert(m.end(), plain.begin(), plain.end());
  return m;
}

TEST(RtpZrtpEngine, ASasRelayFromAnIntermediaryChangesTheRenderingAndFlagsOnce) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  Endpoint a(cacheA, settingsWith({"ECDH_P256"}), 93), pbx(cacheB, settingsWith({"ECDH_P256"}), 94);
  // The intermediary says so in its Hello.
  const_cast<NetworkZrtp::HelloBody&>(pbx.engine->ourHello()).mitm = true;
  Pair pair(clock, a, pbx);
  ASSERT_TRUE(pair.run());
  ASSERT_EQ(a.engine->exchange.sas, NetworkZrtp::B256);
  const std::string before = sasOf(a);
  const uint32_t value = a.engine->sasValue();
  kivo::string expected;
  NetworkZrtp::renderSas(expected, NetworkZrtp::B32, value);
  uint8_t hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = uint8_t(i + 1);
  a.deliver(frame(sasRelay(*pbx.engine, 0x04 | 0x01, "B32 ", hash)));
  // No trusted PBX secret is cached: the SAS value stays, shown in the
  // relayed rendering, with the relayed V and D flags.
  EXPECT_EQ(a.stream.status.confirmInfo.text, expected);
  EXPECT_NE(sasOf(a), before);
  EXPECT_TRUE(a.stream.status.confirmInfo.verified);
  EXPECT_TRUE(a.stream.status.confirmInfo.disclosed);
  // A second relay changes nothing; both got their RelayAck.
  a.deliver(frame(sasRelay(*pbx.engine, 0, "B256", hash)));
  EXPECT_EQ(a.stream.status.confirmInfo.text, expected);
  EXPECT_TRUE(a.stream.status.confirmInfo.verified);
  clock.tick();
  const auto sent = typesOf(a.stream.take());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Type::SasRelayAck), 2);
}

TEST(RtpZrtpEngine, VideoStreamWaitsForTheAudioStreamAndAgreesInMultistream) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  Rtp::ZrtpMultistream sessionA{kivo::shared_ptr<kivo::message::dispatcher>()};
  Rtp::ZrtpMultistream sessionB{kivo::shared_ptr<kivo::message::dispatcher>()};
  const auto settings = settingsWith({"ECDH_P256"});
  Endpoint audioA(cacheA, settings, 1, true, &sessionA), audioB(cacheB, settings, 2, true, &sessionB);
  Endpoint videoA(cacheA, settings, 3, false, &sessionA), videoB(cacheB, settings, 4, false, &sessionB);
  videoA.engine->reset().start(false);
  videoB.engine->reset().start(false);
  EXPECT_EQ(videoA.state(), State::WaitingForSessionSharedInfo);
  Pair video(clock, videoA, videoB);
  clock.tick(3);
  video.step();
  EXPECT_TRUE(video.wire.empty());  // nothing is sent while waiting

  Pair audio(clock, audioA, audioB);
  ASSERT_TRUE(audio.run());
  EXPECT_TRUE(sessionA.complete());
  for (int i = 0; i < 200 && !(confirmed(videoA.state()) && confirmed(videoB.state())); ++i) {
    clock.tick();
    video.step();
  }
  ASSERT_TRUE(confirmed(videoA.state()) && confirmed(videoB.state()));
  EXPECT_EQ(videoA.engine->exchange.keyAgreement, NetworkZrtp::Mult);
  expectCrossedKeys(videoA, videoB);
  // The video stream's keys are its own, and it shows no SAS.
  EXPECT_FALSE(videoA.stream.keys->localKey == audioA.stream.keys->localKey);
  EXPECT_FALSE(videoA.stream.status.confirmInfo.valid);
}

TEST(RtpZrtpEngine, BothDhCommitsAtOnceTheGreaterHviStaysInitiator) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  Endpoint a(cacheA, settingsWith({"ECDH_P256"}), 7), b(cacheB, settingsWith({"ECDH_P256"}), 8);
  Pair pair(clock, a, b);
  ASSERT_TRUE(pair.run());
  Bytes commits[2];
  for (const auto& [from, p] : pair.wire)
    if (typeOf(p) == Type::Commit && commits[from].empty()) commits[from] = messageOf(p);
  ASSERT_FALSE(commits[0].empty());
  ASSERT_FALSE(commits[1].empty());
  // hvi: the 32 bytes before the MAC.
  const int cmp = std::memcmp(commits[0].data() + 76, commits[1].data() + 76, 32);
  EXPECT_EQ(a.state(), cmp > 0 ? State::Confirmed1 : State::Confirmed2);
  EXPECT_EQ(b.state(), cmp > 0 ? State::Confirmed2 : State::Confirmed1);
  // The responder withdrew its Commit: it never repeated it.
  const int responder = cmp > 0 ? 1 : 0;
  int repeats = 0;
  for (const auto& [from, p] : pair.wire) repeats += from == responder && typeOf(p) == Type::Commit;
  EXPECT_LE(repeats, 1);
}

TEST(RtpZrtpEngine, LostPacketsAreRepeatedAndRepeatsAreAnsweredAgain) {
  // Drop the first copy of each type from each side; the exchange still ends.
  Clock clock;
  MemoryCache cacheA, cacheB;
  Endpoint a(cacheA, settingsWith({"ECDH_P256"}), 21), b(cacheB, settingsWith({"ECDH_P256"}), 22);
  Pair pair(clock, a, b);
  std::vector<std::pair<int, Type>> dropped;
  pair.filter = [&](int from, Bytes& p) {
    const auto key = std::make_pair(from, typeOf(p));
    for (const auto& d : dropped)
      if (d == key) return true;
    dropped.push_back(key);
    return false;
  };
  ASSERT_TRUE(pair.run(2000));
  EXPECT_EQ(sasOf(a), sasOf(b));
  expectCrossedKeys(a, b);
  // The responder's DHPart1 and Confirm1 (never repeated by themselves) went
  // out again, in answer to the repeated Commit and DHPart2.
  const int responder = a.state() == State::Confirmed2 ? 0 : 1;
  int dhPart1 = 0, confirm1 = 0;
  for (const auto& [from, p] : pair.wire) {
    dhPart1 += from == responder && typeOf(p) == Type::DhPart1;
    confirm1 += from == responder && typeOf(p) == Type::Confirm1;
  }
  EXPECT_GE(dhPart1, 1);
  EXPECT_GE(confirm1, 1);
}

TEST(RtpZrtpEngine, DecryptedMediaCompletesTheInitiatorLikeConf2Ack) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  Endpoint a(cacheA, settingsWith({"ECDH_P256"}), 31), b(cacheB, settingsWith({"ECDH_P256"}), 32);
  Pair pair(clock, a, b);
  pair.filter = [](int, Bytes& p) { return typeOf(p) != Type::Conf2Ack; };
  EXPECT_FALSE(pair.run(100));
  Endpoint& initiator = a.state() == State::WaitingForConf2Ack ? a : b;
  Endpoint& responder = &initiator == &a ? b : a;
  ASSERT_EQ(initiator.state(), State::WaitingForConf2Ack);
  EXPECT_EQ(responder.state(), State::Confirmed2);
  // In any other state a decrypted packet changes nothing.
  responder.engine->mediaPacketDecrypted();
  EXPECT_EQ(responder.state(), State::Confirmed2);
  initiator.engine->mediaPacketDecrypted();
  EXPECT_EQ(initiator.state(), State::Confirmed1);
  EXPECT_EQ(initiator.stream.installs, 1);
  EXPECT_EQ(initiator.engine->retransmissionCount(), 0);
  expectCrossedKeys(a, b);
}

TEST(RtpZrtpEngine, AResetDuringTheDhComputationDropsItsResult) {
  Clock clock;
  MemoryCache cacheA, cacheB;
  const auto settings = settingsWith({"ECDH_P256"});
  Endpoint b(cacheB, settings, 42);
  // A's random source is read while the DH values are made with the lock
  // released: a reset from there is a reset racing the computation.
  NetworkZrtp* engineA = nullptr;
  bool resetDone = false, armed = false;
  NetworkZrtp::Dependencies d;
  d.cache = &cacheA;
  Rtp::ZrtpTotalHashes totals;
  d.totalHashes = &totals;
  auto base = ZrtpTest::seededRandom(41);
  d.random = [&](kivo::array_ref<uint8_t> out) {
    base(out);
    if (armed && !resetDone) {
      resetDone = true;
      engineA->reset();
    }
  };
  Endpoint a(cacheA, settings, 41);
  a.engine = std::make_unique<NetworkZrtp>(settings, true, std::move(d));
  a.engine->attach(a.stream);
  engineA = a.engine.get();
  a.engine->reset().start(false);
  b.engine->reset().start(false);
  Pair pair(clock, a, b);
  for (int i = 0; i < 50 && !resetDone; ++i) {
    // Only there is the next random read the unlocked one (elsewhere it is
    // read with the lock held, where a reset would wait for itself).
    armed = a.state() == State::WaitingForHelloAckOrCommit;
    clock.tick();
    pair.step();
  }
  ASSERT_TRUE(resetDone);
  EXPECT_EQ(a.state(), State::Inactive);
  EXPECT_EQ(a.engine->retransmissionCount(), 0);
  clock.tick(3);
  EXPECT_TRUE(a.stream.take().empty());  // no Commit went out
}

// ------------------------------------------------------- a scripted peer

// A peer that is not an engine: its Hello is built here.
struct ScriptedPeer {
  NetworkZrtp::HelloBody hello;
  uint8_t h[4][32] = {};
  ScriptedPeer() {
    for (int i = 0; i < 32; ++i) h[0][i] = uint8_t(0xA0 + i);
    NetworkZrtp::hashChain(h[0], h[1], h[2], h[3]);
    std::memcpy(hello.h3, h[3], 32);
    std::memset(hello.zid, 0x5A, 12);
    std::memcpy(hello.clientId, "scripted peer   ", 16);
    auto& l = hello.lists;
    l[0].add(NetworkZrtp::S256);
    l[1].add(NetworkZrtp::AES1);
    l[1].add(NetworkZrtp::AES3);
    l[2].add(NetworkZrtp::HS32);
    l[3].add(NetworkZrtp::EC25);
    l[4].add(NetworkZrtp::B32);
  }
  Bytes helloMessage() const {
    kivo::array<uint8_t> m;
    auto mac = NetworkZrtp::makeHmac(NetworkZrtp::S256, kivo::bytes_ref(h[2], 32));
    NetworkZrtp::writeHello(m, hello, *mac);
    return Bytes(m.begin(), m.end());
  }
  static Bytes ack(Type type) {
    kivo::array<uint8_t> m;
    NetworkZrtp::writeAck(m, type);
    return frame(Bytes(m.begin(), m.end()));
  }
  static Bytes error(uint32_t code) {
    kivo::array<uint8_t> m;
    NetworkZrtp::writeError(m, code);
    return frame(Bytes(m.begin(), m.end()));
  }
};

struct Single {
  explicit Single(const Rtp::Settings::Srtp_::Zrtp_& settings = settingsWith({"ECDH_P256", "DH_P3072"}))
      : e(cache, settings, 77) {}
  Clock clock;
  MemoryCache cache;
  Endpoint e;
  // Ticks (from 1) at which packets of a type went out, up to limit ticks.
  std::vector<int> sendTicks(Type type, int limit, State stopAt = State::Error) {
    std::vector<int> at;
    for (int t = 1; t <= limit; ++t) {
      clock.tick();
      for (const Bytes& p : e.stream.take())
        if (typeOf(p) == type) at.push_back(t);
      if (e.state() == stopAt) break;
    }
    return at;
  }
};

std::vector<int> gaps(const std::vector<int>& ticks) {
  std::vector<int> g;
  for (size_t i = 1; i < ticks.size(); ++i) g.push_back(ticks[i] - ticks[i - 1]);
  return g;
}

TEST(RtpZrtpEngine, AnUnansweredHelloIsSent2NTimesThenTimesOutWithoutAnErrorPacket) {
  for (int n : {10, 3}) {
    auto settings = settingsWith({"ECDH_P256"});
    settings.MaxPacketRetransmissionCount = n;
    Single s(settings);
    s.e.engine->reset().start(false);
    std::vector<Type> all;
    const auto ticks = s.sendTicks(Type::Hello, 200);
    ASSERT_EQ(int(ticks.size()), 2 * n);
    // 50, 100, then 200 ms between sends (2, 3, then 5 ticks apart).
    const auto g = gaps(ticks);
    for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], i == 0 ? 2 : i == 1 ? 3 : 5) << i;
    EXPECT_EQ(s.e.state(), State::Error);
    kivo::error_stack errors;
    s.e.engine->copyErrors(errors);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].code, NetworkZrtp::ProtocolTimeoutError);
    EXPECT_EQ(errors[0].domain, &NetworkZrtp::errorDomain());
    EXPECT_EQ(std::string(errors[0].note.c_str()), "No response to ZRTP Hello packet.");
    s.clock.tick(40);
    EXPECT_TRUE(s.e.stream.take().empty());  // no Error packet
  }
}

// Each datagram, a repeat included, carries a sequence number above the
// one before it and a CRC that fits: a peer that drops packets not newer
// than the last it took must still take our repeated Hello after the
// HelloACK that left before it.
TEST(RtpZrtpEngine, EverySentPacketIsNumberedAboveTheOneBefore) {
  Single s;
  ScriptedPeer peer;
  s.e.engine->reset().start(false);
  s.e.deliver(frame(peer.helloMessage()));  // answered before our first Hello left
  std::vector<Bytes> sent;
  auto tick = [&](int n) {
    s.clock.tick(n);
    for (Bytes& p : s.e.stream.take()) sent.push_back(std::move(p));
  };
  tick(12);
  s.e.deliver(ScriptedPeer::ack(Type::HelloAck));
  tick(30);
  const std::vector<Type> types = typesOf(sent);
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(types[0], Type::HelloAck);
  EXPECT_GE(std::count(types.begin(), types.end(), Type::Hello), 3);
  EXPECT_GE(std::count(types.begin(), types.end(), Type::Commit), 2);
  for (size_t i = 0; i < sent.size(); ++i) {
    uint16_t sequence = 0;
    uint32_t ssrc = 0;
    kivo::bytes_ref message;
    ASSERT_EQ(NetworkZrtp::checkPacket(kivo::bytes_ref(sent[i].data(), int32_t(sent[i].size())), sequence, ssrc, message),
              NetworkZrtp::PacketCheck::Accepted)
        << i;
    if (i == 0) continue;
    const uint16_t before = uint16_t(sent[i - 1][2] << 8 | sent[i - 1][3]);
    const uint16_t step = uint16_t(sequence - before);
    EXPECT_TRUE(step >= 1 && step < 0x8000) << i << ": " << before << " then " << sequence;
  }
}

TEST(RtpZrtpEngine, AnUnansweredCommitIsSentNTimesThenTimesOut) {
  Single s;
  ScriptedPeer peer;
  s.e.engine->reset().start(false);
  s.clock.tick();
  s.e.deliver(frame(peer.helloMessage()));
  s.e.deliver(ScriptedPeer::ack(Type::HelloAck));
  EXPECT_EQ(s.e.state(), State::WaitingForCommitOrDhPart1);
  const auto ticks = s.sendTicks(Type::Commit, 400);
  ASSERT_EQ(ticks.size(), 10u);
  EXPECT_EQ(gaps(ticks), (std::vector<int>{4, 7, 13, 25, 25, 25, 25, 25, 25}));
  EXPECT_EQ(s.e.state(), State::Error);
  kivo::error_stack errors;
  s.e.engine->copyErrors(errors);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(std::string(errors[0].note.c_str()), "No resonse to ZRTP Commit packet.");
}

TEST(RtpZrtpEngine, ProtocolTimeoutRunsOnlyOnceTrafficWasSeen) {
  auto settings = settingsWith({"ECDH_P256"});
  settings.ProtocolTimeoutInSeconds = 2;
  settings.MaxPacketRetransmissionCount = 1000;  // the Hello does not time out first
  {
    Single s(settings);
    s.e.engine->reset().start(false);
    s.clock.tick(100);
    EXPECT_EQ(s.e.state(), State::WaitingForHelloOrHelloAck);  // nothing received: no time-out
  }
  Single s(settings);
  s.e.engine->reset().start(false);
  s.clock.tick(5);
  const Bytes rtp = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9};
  s.e.deliver(rtp);  // media from the peer: the countdown runs
  s.e.stream.take();
  std::vector<Bytes> errorsSent;
  int t = 0;
  for (; t < 100 && s.e.state() != State::Error; ++t) s.clock.tick();
  EXPECT_EQ(t, 40);  // 2 s
  s.clock.tick();
  for (const Bytes& p : s.e.stream.take())
    if (typeOf(p) == Type::Error) errorsSent.push_back(messageOf(p));
  ASSERT_EQ(errorsSent.size(), 1u);
  EXPECT_EQ(errorsSent[0][15], 0xB0);
}

TEST(RtpZrtpEngine, HelloVersionsTable) {
  const struct {
    const char* version;
    bool accepted;
    int32_t error;  // 0: ignored or accepted
  } cases[] = {{"2.00", false, 0}, {"1.20", false, 0}, {"1.00", false, 0x30},
               {"1.10", true, 0},  {"1.1x", true, 0},  {"1x10", false, 0x10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Single s;
    ScriptedPeer peer;
    std::memcpy(peer.hello.version, c.version, 4);
    s.e.engine->reset().start(false);
    s.clock.tick();
    s.e.stream.take();
    s.e.deliver(frame(peer.helloMessage()));
    s.clock.tick();
    const auto sent = typesOf(s.e.stream.take());
    // The HelloAck goes out whatever the Hello's fate.
    EXPECT_NE(std::find(sent.begin(), sent.end(), Type::HelloAck), sent.end());
    if (c.accepted) {
      EXPECT_EQ(s.e.state(), State::WaitingForHelloAckOrCommit);
    } else if (c.error == 0) {
      EXPECT_EQ(s.e.state(), State::WaitingForHelloOrHelloAck);
    } else {
      EXPECT_EQ(s.e.state(), State::Error);
      EXPECT_NE(std::find(sent.begin(), sent.end(), Type::Error), sent.end());
      kivo::error_stack errors;
      s.e.engine->copyErrors(errors);
      ASSERT_EQ(errors.size(), 1);
      EXPECT_EQ(errors[0].code, c.error);
      // The Hello is no longer repeated; the Error is.
      EXPECT_EQ(s.e.engine->retransmissionCount(), 1);
    }
  }
}

struct NegotiationCase {
  std::vector<std::string> ours;
  std::vector<int32_t> theirs;
  std::vector<int32_t> theirHashes;
  int32_t expected;  // key agreement, or the error code when failing
  bool fails;
};

TEST(RtpZrtpEngine, NegotiationTable) {
  using Z = NetworkZrtp;
  const NegotiationCase cases[] = {
      {{"DH_P3072", "DH_P2048"}, {Z::DH2k, Z::DH3k}, {Z::S256}, Z::DH2k, false},
      {{"ECDH_P256", "DH_P3072"}, {Z::DH3k, Z::EC25}, {Z::S256}, Z::EC25, false},
      {{"DH_P3072"}, {Z::DH2k, Z::DH3k}, {Z::S256}, Z::DH3k, false},
      {{"ECDH_P384"}, {Z::EC38}, {Z::S256}, 0x51, true},
      {{"ECDH_P384"}, {Z::EC38}, {Z::S384}, Z::EC38, false},
      {{"ECDH_P521"}, {Z::EC25}, {Z::S256}, 0x53, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Single s(settingsWith(c.ours));
    ScriptedPeer peer;
    auto& l = peer.hello.lists;
    l[3] = Z::AlgorithmList();
    for (int32_t v : c.theirs) l[3].add(v);
    l[0] = Z::AlgorithmList();
    for (int32_t v : c.theirHashes) l[0].add(v);
    s.e.engine->reset().start(false);
    s.e.deliver(frame(peer.helloMessage()));
    if (c.fails) {
      ASSERT_EQ(s.e.state(), State::Error);
      kivo::error_stack errors;
      s.e.engine->copyErrors(errors);
      ASSERT_EQ(errors.size(), 1);
      EXPECT_EQ(errors[0].code, c.expected);
    } else {
      ASSERT_EQ(s.e.state(), State::WaitingForHelloAckOrCommit);
      EXPECT_EQ(s.e.engine->exchange.keyAgreement, c.expected);
      // The strong curves take a 384-bit hash.
      if (c.expected == Z::EC38) {
        EXPECT_EQ(s.e.engine->exchange.hash, Z::S384);
      }
    }
  }
}

TEST(RtpZrtpEngine, PresharedFirstChoicesWithoutAVerifiedCacheFallBackToTheSecondValues) {
  using Z = NetworkZrtp;
  // Prsh first on both sides, no cache entry: the DH modes behind decide.
  Single s(settingsWith({"DH_P3072", "ECDH_P256"}, true));
  ScriptedPeer peer;
  auto& l = peer.hello.lists[3];
  l = Z::AlgorithmList();
  l.add(Z::Prsh);
  l.add(Z::EC25);
  s.e.engine->reset().start(false);
  s.e.deliver(frame(peer.helloMessage()));
  ASSERT_EQ(s.e.state(), State::WaitingForHelloAckOrCommit);
  EXPECT_EQ(s.e.engine->exchange.keyAgreement, Z::EC25);  // EC25 ranks before DH3k
}

TEST(RtpZrtpEngine, PeerErrorsTable) {
  const struct {
    size_t length;
    uint32_t code;
    bool confirmedFirst;
    int32_t recorded;  // -1: no state change
  } cases[] = {{16, 0x61, false, 0x61},
               {16, 0x1234, false, 0x20},
               {20, 0x61, false, -1},
               {16, 0x61, true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Clock clock;
    MemoryCache cacheA, cacheB;
    Endpoint a(cacheA, settingsWith({"ECDH_P256"}), 51), b(cacheB, settingsWith({"ECDH_P256"}), 52);
    Pair pair(clock, a, b);
    if (c.confirmedFirst) {
      ASSERT_TRUE(pair.run());
    } else {
      a.engine->reset().start(false);
    }
    const State before = a.state();
    const auto keysBefore = a.stream.keys ? a.stream.keys->localKey : kivo::array<uint8_t>();
    Bytes error = messageOf(ScriptedPeer::error(c.code));
    if (c.length == 20) {
      error.resize(20, 0);
      error[3] = 5;
    }
    a.stream.take();
    a.deliver(frame(error));
    clock.tick();
    const auto sent = typesOf(a.stream.take());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), Type::ErrorAck), 1);
    if (c.recorded < 0) {
      EXPECT_EQ(a.state(), before);
      if (c.confirmedFirst) {
        ASSERT_TRUE(a.stream.keys);
        EXPECT_TRUE(a.stream.keys->localKey == keysBefore);
        EXPECT_EQ(a.stream.status.state, Rtp::Session::SecurityStatus::Encrypted);
      }
    } else {
      EXPECT_EQ(a.state(), State::Error);
      kivo::error_stack errors;
      a.engine->copyErrors(errors);
      ASSERT_EQ(errors.size(), 1);
      EXPECT_EQ(errors[0].code, c.recorded);
      EXPECT_EQ(std::string(errors[0].note.c_str()), "Received Error packet from the peer.");
    }
  }
}

TEST(RtpZrtpEngine, AnErrorMovesEvenAnInactiveEngineButGetsNoAckThere) {
  Single s;
  s.e.deliver(ScriptedPeer::error(0x10));
  EXPECT_EQ(s.e.state(), State::Error);
  EXPECT_EQ(s.e.engine->sendQueueSize(), 0);
  // Only a reset leaves Error; it empties the error stack and both queues.
  s.e.engine->reset();
  kivo::error_stack errors;
  s.e.engine->copyErrors(errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(s.e.state(), State::Inactive);
}

TEST(RtpZrtpEngine, OurErrorIsRepeatedUntilItsAck) {
  Single s;
  ScriptedPeer peer;
  std::memcpy(peer.hello.version, "1.00", 4);
  s.e.engine->reset().start(false);
  s.e.deliver(frame(peer.helloMessage()));
  ASSERT_EQ(s.e.state(), State::Error);
  auto ticks = s.sendTicks(Type::Error, 10, State::Inactive);
  EXPECT_EQ(ticks.size(), 2u);  // at ticks 1 and 5
  s.e.deliver(ScriptedPeer::ack(Type::ErrorAck));
  EXPECT_EQ(s.e.engine->retransmissionCount(), 0);
  EXPECT_TRUE(s.sendTicks(Type::Error, 100, State::Inactive).empty());
}

TEST(RtpZrtpEngine, MalformedPacketsAreDroppedSilently) {
  Single s;
  s.e.engine->reset().start(false);
  s.clock.tick();
  s.e.stream.take();
  ScriptedPeer peer;
  Bytes good = frame(peer.helloMessage());
  Bytes badCrc = good;
  badCrc.back() ^= 1;
  Bytes badLength = messageOf(good);
  badLength[3] ^= 1;  // length field no longer the byte count
  Bytes badType = messageOf(good);
  badType[4] = 'X';
  for (const Bytes& p : {badCrc, frame(badLength), frame(badType)}) {
    EXPECT_TRUE(s.e.engine->processIncomingPacket(p.data(), uint32_t(p.size())));
  }
  const Bytes rtp = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9};
  EXPECT_FALSE(s.e.engine->processIncomingPacket(rtp.data(), uint32_t(rtp.size())));
  s.clock.tick();
  for (const Bytes& p : s.e.stream.take()) EXPECT_EQ(typeOf(p), Type::Hello);
  EXPECT_EQ(s.e.state(), State::WaitingForHelloOrHelloAck);
}

TEST(RtpZrtpEngine, PingIsAnsweredWithPingAck) {
  Single s;
  s.e.engine->reset().start(false);
  s.clock.tick();
  s.e.stream.take();
  Bytes ping = {0x50, 0x5A, 0, 6, 'P', 'i', 'n', 'g', ' ', ' ', ' ', ' ', '1', '.', '1', '0', 1, 2, 3, 4, 5, 6, 7, 8};
  s.e.deliver(frame(ping, 9, 0xCAFEBABE));
  s.clock.tick();
  const auto sent = s.e.stream.take();
  std::vector<Bytes> acks;
  for (const Bytes& p : sent)
    if (typeOf(p) == Type::PingAck) acks.push_back(messageOf(p));
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_EQ(acks[0].size(), 36u);
  EXPECT_EQ(Bytes(acks[0].begin() + 24, acks[0].begin() + 32), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(acks[0].begin() + 32, acks[0].end()), Bytes({0xCA, 0xFE, 0xBA, 0xBE}));
}

TEST(RtpZrtpEngine, AuthTagsEveryEndpointSupportsAreAddedToThePeersList) {
  for (bool freeswitch : {false, true}) {
    auto settings = settingsWith({"ECDH_P256"});
    settings.FreeswitchCompatibility = freeswitch;
    // Only HS32 of ours: the peer offering SK32 alone still meets us on HS32.
    settings.Authentications.clear();
    kivo::choice& c = settings.Authentications.emplace_back();
    c.name = "HMAC_SHA1_32";
    c.enabled = true;
    Single s(settings);
    ScriptedPeer peer;
    peer.hello.lists[2] = NetworkZrtp::AlgorithmList();
    peer.hello.lists[2].add(NetworkZrtp::SK32);
    s.e.engine->reset().start(false);
    s.e.deliver(frame(peer.helloMessage()));
    ASSERT_EQ(s.e.state(), State::WaitingForHelloAckOrCommit);
    EXPECT_EQ(s.e.engine->exchange.authTag, NetworkZrtp::HS32);
  }
}

TEST(RtpZrtpEngine, WatcherIsPostedOnceAtTheNextStateChange) {
  Single s;
  int calls = 0;
  s.e.engine->reset().start(false);
  s.e.engine->watchState(State::WaitingForHelloOrHelloAck,
                         kivo::make_fun_message(KIVO_HERE, [&] { ++calls; }));
  s.clock.tick(3);
  EXPECT_EQ(calls, 0);
  s.e.deliver(ScriptedPeer::ack(Type::HelloAck));
  EXPECT_EQ(s.e.state(), State::WaitingForHello);
  s.clock.tick(3);
  EXPECT_EQ(calls, 1);  // one-shot
  // Installed while the state already differs: posted at once.
  s.e.engine->watchState(State::WaitingForHelloOrHelloAck, kivo::make_fun_message(KIVO_HERE, [&] { ++calls; }));
  s.clock.drain();
  EXPECT_EQ(calls, 2);
  // A reset drops an installed callback.
  s.e.engine->watchState(State::WaitingForHello, kivo::make_fun_message(KIVO_HERE, [&] { ++calls; }));
  s.e.engine->reset().start(false);
  s.clock.tick(3);
  EXPECT_EQ(calls, 2);
}

}  // namespace rtp_zrtp_engine_test
