// Packets of a second ZRTP implementation: two libbzrtp contexts run a key
// agreement against each other; every packet they exchange passes our
// packet check and our message readers.
#include <gtest/gtest.h>

#include <bzrtp/bzrtp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "zrtp_support.h"

namespace rtp_zrtp_bzrtp_test {

using namespace ZrtpTest;
using Type = NetworkZrtp::MessageType;

struct Harness {
  struct End {
    Harness* harness = nullptr;
    int index = 0;
    bzrtpContext_t* context = nullptr;
    uint32_t ssrc = 0;
    bool secure = false;
    std::string sas;
  };
  End ends[2];
  std::deque<std::pair<int, Bytes>> queue;  // (destination, packet)
  std::vector<Bytes> captured;

  static int send(void* clientData, const uint8_t* packet, uint16_t length) {
    End* e = static_cast<End*>(clientData);
    Bytes bytes(packet, packet + length);
    e->harness->captured.push_back(bytes);
    e->harness->queue.emplace_back(1 - e->index, bytes);
    return 0;
  }
  static int secrets(void*, const bzrtpSrtpSecrets_t*, uint8_t) { return 0; }
  static int started(void* clientData, const bzrtpSrtpSecrets_t* s, int32_t) {
    End* e = static_cast<End*>(clientData);
    e->secure = true;
    if (s->sas) e->sas = s->sas;
    return 0;
  }

  // Key agreements offered by both ends; none: the library's defaults.
  explicit Harness(std::vector<uint8_t> keyAgreements = {}) {
    for (int i = 0; i < 2; ++i) {
      End& e = ends[i];
      e.harness = this;
      e.index = i;
      e.ssrc = 0x1000u + uint32_t(i);
      e.context = bzrtp_createBzrtpContext();
      bzrtpCallbacks_t cbs{};
      cbs.bzrtp_sendData = send;
      cbs.bzrtp_srtpSecretsAvailable = secrets;
      cbs.bzrtp_startSrtpSession = started;
      bzrtp_setCallbacks(e.context, &cbs);
      if (!keyAgreements.empty())
        bzrtp_setSupportedCryptoTypes(e.context, ZRTP_KEYAGREEMENT_TYPE, keyAgreements.data(),
                                      uint8_t(keyAgreements.size()));
      bzrtp_initBzrtpContext(e.context, e.ssrc);
      bzrtp_setClientData(e.context, e.ssrc, &e);
    }
  }
  ~Harness() {
    for (End& e : ends) bzrtp_destroyBzrtpContext(e.context, e.ssrc);
  }

  // Runs both engines in virtual time until both are secure.
  bool run() {
    for (End& e : ends) bzrtp_startChannelEngine(e.context, e.ssrc);
    uint64_t now = 1000;
    for (int step = 0; step < 2000 && !(ends[0].secure && ends[1].secure); ++step) {
      while (!queue.empty()) {
        auto [to, bytes] = queue.front();
        queue.pop_front();
        bzrtp_processMessage(ends[to].context, ends[to].ssrc, bytes.data(), uint16_t(bytes.size()));
      }
      now += 50;
      for (End& e : ends) bzrtp_iterate(e.context, e.ssrc, now);
    }
    return ends[0].secure && ends[1].secure;
  }
};

// The message of a captured packet, which must pass the packet check.
kivo::bytes_ref messageOf(const Bytes& p, Type& type, uint32_t* ssrc = nullptr) {
  uint16_t sequence = 0;
  uint32_t source = 0;
  kivo::bytes_ref message;
  EXPECT_EQ(NetworkZrtp::checkPacket(kivo::bytes_ref(p.data(), int32_t(p.size())), sequence, source, message),
            NetworkZrtp::PacketCheck::Accepted);
  EXPECT_TRUE(NetworkZrtp::checkMessage(message, type));
  if (ssrc) *ssrc = source;
  return message;
}

// The library offers Curve25519 and Curve448 by default, which are outside
// our tables: its Hello still parses, with those two left out, so the two
// ends can agree on what both have. Restricted to the finite field groups
// and the NIST curves, every packet parses.
TEST(ZrtpBzrtp, CodesOutsideOurTablesAreLeftOutOfTheHello) {
  Harness h;
  ASSERT_TRUE(h.run());
  int32_t hellos = 0;
  for (const Bytes& p : h.captured) {
    Type type = Type::ClearAck;
    const kivo::bytes_ref message = messageOf(p, type);
    if (type != Type::Hello) continue;
    ++hellos;
    NetworkZrtp::HelloBody body;
    ASSERT_TRUE(NetworkZrtp::parseHello(message, body));
    const int32_t claimed = (message[79] >> 4) & 0xF;  // the key agreement count in the flags word
    EXPECT_GT(body.lists[3].count, 0);
    EXPECT_LT(body.lists[3].count, claimed);
  }
  EXPECT_GT(hellos, 0);
}

TEST(ZrtpBzrtp, EveryPacketOfASecondImplementationParses) {
  Harness h({ZRTP_KEYAGREEMENT_EC25, ZRTP_KEYAGREEMENT_DH3k});
  ASSERT_TRUE(h.run());
  if (const char* dir = std::getenv("ZRTP_CAPTURE_DIR")) {
    // Writes the packets out as fuzz corpus seeds.
    for (size_t i = 0; i < h.captured.size(); ++i) {
      const std::string path = std::string(dir) + "/bzrtp_" + std::to_string(i);
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(h.captured[i].data(), 1, h.captured[i].size(), f);
        std::fclose(f);
      }
    }
  }
  EXPECT_EQ(h.ends[0].sas, h.ends[1].sas);
  ASSERT_FALSE(h.captured.empty());
  int32_t keyAgreement = 0;
  std::vector<int32_t> seen(16, 0);
  for (const Bytes& p : h.captured) {
    Type type = Type::ClearAck;
    uint32_t ssrc = 0;
    const kivo::bytes_ref message = messageOf(p, type, &ssrc);
    EXPECT_TRUE(ssrc == 0x1000u || ssrc == 0x1001u);
    ++seen[size_t(type)];
    switch (type) {
      case Type::Hello: {
        NetworkZrtp::HelloBody body;
        EXPECT_TRUE(NetworkZrtp::parseHello(message, body));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(body.version), 4), "1.10");
        break;
      }
      case Type::Commit: {
        NetworkZrtp::CommitBody body;
        ASSERT_TRUE(NetworkZrtp::parseCommit(message, body));
        keyAgreement = body.keyAgreement;
        break;
      }
      case Type::DhPart1:
      case Type::DhPart2: {
        NetworkZrtp::DhPartBody body;
        EXPECT_EQ(NetworkZrtp::parseDhPart(message, keyAgreement, body), 0);
        break;
      }
      case Type::Confirm1:
      case Type::Confirm2:
        EXPECT_GE(message.size(), 76);
        break;
      default:
        break;
    }
  }
  for (Type t : {Type::Hello, Type::HelloAck, Type::Commit, Type::DhPart1, Type::DhPart2, Type::Confirm1,
                 Type::Confirm2, Type::Conf2Ack})
    EXPECT_GT(seen[size_t(t)], 0) << NetworkZrtp::messageTypeName(t);
}

}  // namespace rtp_zrtp_bzrtp_test
