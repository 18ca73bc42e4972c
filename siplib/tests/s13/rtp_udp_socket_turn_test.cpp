// TURN and the ICE transport of the media socket against a scripted relay in
// virtual time: long-term authentication, response checks, channels,
// permissions, relay framing in both directions, deallocation, and the ICE
// agent's packets with their retransmission, cancelling and time-outs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "RtpSettings.h"
#include "Rtp_UdpSocketStun.h"
#include "rtp_udp_socket_support.h"

namespace {

using namespace s13;
using Rtp::Private::UdpSocket;
using Mode = Rtp::Settings::NatTraversalMode;

const address kLocal = v4("127.0.0.1", 40000);
const address kLocal2 = v4("127.0.0.2", 40000);
const address kServer = v4("127.0.0.9", 3478);
const address kPeer = v4("127.0.0.30", 7000);
const std::string kUser = "u", kPassword = "p", kRealm = "r";

stun::message requestOf(const FakeBackend::Write& w) { return decodeOrFail(w.data); }

// The relay's Data indication carrying bytes from a peer.
std::vector<uint8_t> dataIndication(const address& peer, const std::vector<uint8_t>& bytes) {
  stun::message d;
  d.message_class = stun::indication;
  d.method = stun::data;
  d.transaction_id.generate();
  addAddress(d, stun::attribute::xor_peer_address, peer, true);
  Rtp::Private::UdpSocketStun::setBytes(d.attributes, stun::attribute::data,
                                        kivo::array_const_ref<uint8_t>(bytes.data(), int32_t(bytes.size())));
  return encodePlain(d);
}

// A long-term-authenticated answer of the relay.
std::vector<uint8_t> signedAnswer(stun::message& r) {
  kivo::array<uint8_t> out;
  EXPECT_TRUE(stun::encode_long_term(r, out, kivo::string_ref(kRealm.data(), int32_t(kRealm.size())),
                                     kivo::string_ref(kUser.data(), int32_t(kUser.size())),
                                     kivo::string_ref(kPassword.data(), int32_t(kPassword.size())), true));
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> challenge(const stun::message& request, int32_t code, const std::string& realm,
                               const std::string& nonce) {
  stun::message r = response(request, stun::error);
  addErrorCode(r, code, code == 401 ? "Unauthorized" : "Stale Nonce");
  if (!realm.empty()) addText(r, stun::attribute::realm, realm);
  addText(r, stun::attribute::nonce, nonce);
  return encodePlain(r);
}

// Gathers through a scripted relay: each Allocate is challenged once and
// then granted a relayed address; Binding requests learn the local address.
struct Relayed {
  explicit Relayed(std::vector<address> locals = {kLocal}, int32_t mode = Mode::TurnAlways, int32_t kind = 1)
      : h(locals, kind) {
    h.gather(mode, Harness::server(kServer, kUser, kPassword));
    relayed.resize(locals.size());
    for (int round = 0; round < 10 && !h.socket->gatheringFinished(); ++round) {
      for (const auto& x : h.ticks(1)) {
        stun::message m = requestOf(x);
        size_t i = 0;
        while (i < locals.size() && !(locals[i] == x.local)) ++i;
        if (m.method == stun::allocate && !hasAttribute(m, stun::attribute::message_integrity)) {
          h.receive(x.local, x.remote, challenge(m, 401, kRealm, "n1"));
        } else if (m.method == stun::allocate) {
          stun::message r = response(m, stun::success);
          relayed[i] = v4("127.0.0.9", uint16_t(50000 + i));
          addAddress(r, stun::attribute::xor_relayed_address, relayed[i], true);
          addAddress(r, stun::attribute::xor_mapped_address, x.local, true);
          h.receive(x.local, x.remote, signedAnswer(r));
        } else if (m.method == stun::binding) {
          stun::message r = response(m, stun::success);
          addAddress(r, stun::attribute::xor_mapped_address, x.local, true);
          h.receive(x.local, x.remote, encodePlain(r));
        }
      }
    }
    EXPECT_TRUE(h.socket->gatheringFinished());
    h.backend->takeWrites();
  }
  Harness h;
  std::vector<address> relayed;
};

TEST(RtpUdpSocketTurn, AllocateAuthenticatesAfterA401) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::TurnAlways, Harness::server(kServer, kUser, kPassword));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  stun::message first = requestOf(w[0]);
  EXPECT_FALSE(hasAttribute(first, stun::attribute::message_integrity)) << "no credentials before the challenge";
  h.receive(kLocal, kServer, challenge(first, 401, kRealm, "n1"));
  w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  stun::message second = requestOf(w[0]);
  EXPECT_NE(second.transaction_id, first.transaction_id);
  EXPECT_EQ(textAttribute(second, stun::attribute::username), kUser);
  EXPECT_EQ(textAttribute(second, stun::attribute::realm), kRealm);
  EXPECT_EQ(textAttribute(second, stun::attribute::nonce), "n1");
  EXPECT_TRUE(hasAttribute(second, stun::attribute::message_integrity));
  EXPECT_TRUE(hasAttribute(second, stun::attribute::fingerprint));
  kivo::array<uint8_t> ii;
  stun::message again;
  ASSERT_TRUE(stun::decode(again, ii, w[0].data.data(), int32_t(w[0].data.size())));
  EXPECT_EQ(stun::check_integrity(again, ii, "r", "u", "p"), stun::long_term_match);
  EXPECT_EQ(log.count({"Authenticating with the STUN/TURN server."}), 1);

  // The same realm again fails the stage.
  h.receive(kLocal, kServer, challenge(second, 401, kRealm, "n2"));
  h.ticks(1);
  EXPECT_EQ(log.count({"Failed to authenticate with the STUN/TURN server."}), 1);
  EXPECT_EQ(log.count({"Failed to allocate relayed address from the TURN server."}), 1);
  EXPECT_TRUE(h.socket->gatheringFinished());
}

TEST(RtpUdpSocketTurn, UnsignedAnswerToAnAuthenticatedAllocateIsIgnored) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::TurnAlways, Harness::server(kServer, kUser, kPassword));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  h.receive(kLocal, kServer, challenge(requestOf(w[0]), 401, kRealm, "n1"));
  w = h.ticks(1);
  stun::message r = response(requestOf(w[0]), stun::success);
  addAddress(r, stun::attribute::xor_relayed_address, v4("127.0.0.9", 50000), true);
  h.receive(kLocal, kServer, encodePlain(r));
  int sends = 1;
  for (int t = 0; t < 40 && !h.socket->gatheringFinished(); ++t) sends += int(h.ticks(1).size());
  EXPECT_EQ(log.count({"doesn't contain valid MAC; ignoring."}), 1);
  EXPECT_EQ(sends, 5) << "the Allocate ran to its time-out";
  EXPECT_TRUE(h.socket->entries()[0]->relayedAddress.is_unspecified());
}

TEST(RtpUdpSocketTurn, RequireResponseMacIgnoresAnUnsignedBindingAnswer) {
  Harness h({kLocal});
  kivo::auto_ptr<UdpSocket::Server> s = Harness::server(kServer, kUser, kPassword);
  s->requireResponseMAC = true;
  h.gather(Mode::Stun, std::move(s));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  stun::message request = requestOf(w[0]);
  EXPECT_EQ(textAttribute(request, stun::attribute::username), kUser);
  stun::message r = response(request, stun::success);
  addAddress(r, stun::attribute::xor_mapped_address, v4("127.0.0.20", 6000), true);
  h.receive(kLocal, kServer, encodePlain(r));
  h.ticks(1);
  EXPECT_TRUE(h.socket->entries()[0]->mappedAddress[0].is_unspecified());
  // Signed with the password and naming the user: accepted.
  addText(r, stun::attribute::username, kUser);
  kivo::array<uint8_t> out;
  ASSERT_TRUE(stun::encode_short_term(r, out, "p", true));
  h.receive(kLocal, kServer, std::vector<uint8_t>(out.begin(), out.end()));
  h.ticks(1);
  EXPECT_EQ(h.socket->entries()[0]->mappedAddress[0], v4("127.0.0.20", 6000));
}

TEST(RtpUdpSocketTurn, StaleNonceRepeatsTheRefresh) {
  Relayed r;
  std::vector<FakeBackend::Write> w = r.h.ticks(600);
  ASSERT_EQ(w.size(), 1u);
  stun::message refresh = requestOf(w[0]);
  ASSERT_EQ(refresh.method, stun::refresh);
  EXPECT_EQ(textAttribute(refresh, stun::attribute::nonce), "n1");
  r.h.receive(kLocal, kServer, challenge(refresh, 438, "", "n2"));
  w = r.h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  stun::message again = requestOf(w[0]);
  EXPECT_EQ(again.method, stun::refresh);
  EXPECT_EQ(textAttribute(again, stun::attribute::nonce), "n2");
}

TEST(RtpUdpSocketTurn, ChannelsForNewPeersCountUpAndWrap) {
  Relayed r;
  r.h.socket->start(r.relayed[0], kPeer);
  address l, to;
  UdpSocket::Channel first, second;
  r.h.socket->selectedPath(l, to, first);
  EXPECT_GE(first.number, 0x4000u);
  EXPECT_LE(first.number, 0x7FFFu);
  EXPECT_EQ(to, kServer) << "media goes to the relay";
  r.h.socket->update(r.relayed[0], v4("127.0.0.31", 7000));
  r.h.socket->selectedPath(l, to, second);
  EXPECT_EQ(second.number, first.number == 0x7FFF ? 0x4000u : first.number + 1);
  r.h.socket->update(r.relayed[0], kPeer);
  r.h.socket->selectedPath(l, to, second);
  EXPECT_EQ(second.number, first.number) << "a known peer keeps its channel";

  // A Refresh at the next tick, then the ChannelBind on its success.
  std::vector<FakeBackend::Write> w = r.h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  stun::message refresh = requestOf(w[0]);
  ASSERT_EQ(refresh.method, stun::refresh);
  stun::message ok = response(refresh, stun::success);
  addAddress(ok, stun::attribute::xor_mapped_address, kLocal, true);
  r.h.receive(kLocal, kServer, signedAnswer(ok));
  w = r.h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  stun::message bind = requestOf(w[0]);
  EXPECT_EQ(bind.method, stun::channel_bind);

  // Media through the channel: ChannelData framing without padding.
  r.h.backend->takeWrites();
  r.h.socket->sendData(reinterpret_cast<const uint8_t*>("abcde"), 5);
  w = r.h.backend->takeWrites();
  ASSERT_EQ(w.size(), 1u);
  ASSERT_EQ(w[0].data.size(), 9u);
  EXPECT_EQ((w[0].data[0] << 8) | w[0].data[1], int(first.number));
  EXPECT_EQ((w[0].data[2] << 8) | w[0].data[3], 5);
  EXPECT_EQ(w[0].remote, kServer);
}

TEST(RtpUdpSocketTurn, RelayFramingIsUnwrappedOnlyFromTheRelay) {
  Relayed r;
  r.h.socket->start(r.relayed[0], kPeer);
  address l, to;
  UdpSocket::Channel c;
  r.h.socket->selectedPath(l, to, c);
  auto channelData = [&](uint16_t length, const char* payload) {
    std::vector<uint8_t> d = {uint8_t(c.number >> 8), uint8_t(c.number), uint8_t(length >> 8), uint8_t(length)};
    d.insert(d.end(), payload, payload + std::strlen(payload));
    return d;
  };
  const address stranger = v4("127.0.0.3", 3478);
  const struct {
    address from;
    std::vector<uint8_t> data;
    address sender;
    size_t size;
  } cases[] = {
      {kServer, channelData(4, "\x80rtp"), kPeer, 4},      // unwrapped, the peer is the sender
      {kServer, channelData(9, "\x80rtp"), kServer, 8},    // a length that does not fit: as it is
      {stranger, channelData(4, "\x80rtp"), stranger, 8},  // not from the relay: media from its sender
  };
  for (const auto& x : cases) {
    r.h.receive(kLocal, x.from, x.data);
    std::vector<RecordingSink::Datagram> got = r.h.sink.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote, x.sender);
    EXPECT_EQ(got[0].data.size(), x.size);
  }
}

TEST(RtpUdpSocketTurn, DataIndicationsWithMediaAreUnwrappedWithoutChannels) {
  Relayed r;
  r.h.socket->start(kLocal, kPeer);  // a direct path: no channel
  const std::vector<uint8_t> d = dataIndication(kPeer, {0x80, 'm', 'e', 'd', 'i', 'a'});
  r.h.receive(kLocal, kServer, d);
  std::vector<RecordingSink::Datagram> got = r.h.sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].remote, kPeer);
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "\x80media");
  r.h.receive(kLocal, v4("127.0.0.3", 3478), d);
  got = r.h.sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, d) << "from anyone else it stays as it came";
}

TEST(RtpUdpSocketTurn, RebuildingTheTableReleasesEveryAllocationTwice) {
  Relayed r({kLocal, kLocal2}, Mode::IceWithTurn);
  r.h.socket->start(kLocal, kPeer);
  r.h.backend->takeWrites();
  r.h.socket->resetAndGatherCandidates(Mode::Disabled, {}, {});
  int lifetimeZero = 0;
  for (const auto& w : r.h.backend->takeWrites()) {
    stun::message m = requestOf(w);
    if (m.method == stun::refresh && hasAttribute(m, stun::attribute::lifetime)) {
      ++lifetimeZero;
      EXPECT_EQ(w.remote, kServer);
    }
  }
  EXPECT_EQ(lifetimeZero, 4);
}

// ---- ICE transport

kivo::auto_ptr<UdpSocket::IcePacket> icePacket(const address& local, const address& remote, int32_t cls) {
  kivo::auto_ptr<UdpSocket::IcePacket> p(new UdpSocket::IcePacket);
  p->localAddress = local;
  p->remoteAddress = remote;
  p->message.message_class = stun::message_class(cls);
  p->message.method = stun::binding;
  p->message.transaction_id.generate();
  kivo::array<uint8_t> out;
  stun::encode_short_term(p->message, out, "0123456789ABCDEF012345", true);
  p->encoded = out;
  return p;
}

struct IceAgent {
  explicit IceAgent(UdpSocket& s) : socket(s) { arm(); }
  void arm() {
    socket.iceSetPacketMessage(kivo::make_fun_message(KIVO_HERE, [this] {
      ++notices;
      UdpSocket::IcePacketQueue q;
      socket.iceTakePackets(q);
      for (auto& p : q) packets.push_back(std::move(p));
      arm();
    }));
  }
  UdpSocket& socket;
  int notices = 0;
  std::vector<kivo::auto_ptr<UdpSocket::IcePacket>> packets;
};

TEST(RtpUdpSocketIce, UnansweredRequestTimesOutAndComesBack) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::IceWithStun);
  h.socket->start(kLocal, kPeer);
  IceAgent agent(*h.socket);
  h.socket->iceWritePacket(icePacket(kLocal, kPeer, stun::request));
  std::vector<int> sentAt;
  for (int t = 1; t <= 31; ++t)
    if (!h.ticks(1).empty()) sentAt.push_back(t);
  EXPECT_EQ(sentAt, (std::vector<int>{1, 3, 7, 15, 23}));
  ASSERT_EQ(agent.packets.size(), 1u);
  EXPECT_TRUE(agent.packets[0]->timedOut);
  EXPECT_EQ(log.count({"ICE request timed out."}), 1);
}

TEST(RtpUdpSocketIce, ResponsesGoOutOnce) {
  Harness h({kLocal});
  h.gather(Mode::IceWithStun);
  h.socket->start(kLocal, kPeer);
  h.socket->iceWritePacket(icePacket(kLocal, kPeer, stun::success));
  int sends = 0;
  for (int t = 0; t < 40; ++t) sends += int(h.ticks(1).size());
  EXPECT_EQ(sends, 1);
}

TEST(RtpUdpSocketIce, BadStateOrUnknownAddressReturnsRequestsAtOnce) {
  Harness h({kLocal});
  h.gather(Mode::IceWithStun);
  IceAgent agent(*h.socket);
  h.socket->iceWritePacket(icePacket(v4("127.0.0.77", 1), kPeer, stun::request));
  h.socket->iceWritePacket(icePacket(v4("127.0.0.77", 1), kPeer, stun::success));  // dropped
  h.drain();
  ASSERT_EQ(agent.packets.size(), 1u);
  EXPECT_TRUE(agent.packets[0]->timedOut);
}

TEST(RtpUdpSocketIce, QueueAndNotification) {
  Harness h({kLocal});
  h.gather(Mode::IceWithStun);
  h.socket->start(kLocal, kPeer);
  // Before the agent asks, peer checks are dropped.
  h.advanceMs(100);
  h.receive(kLocal, kPeer, encodePlain(icePacket(kLocal, kPeer, stun::request)->message));
  h.ticks(1);
  UdpSocket::IcePacketQueue q;
  h.socket->iceTakePackets(q);
  EXPECT_TRUE(q.empty());
  // Two waiting packets: the message is posted at once and both move in order.
  h.socket->iceSetPacketMessage(kivo::make_fun_message(KIVO_HERE, [] {}));
  stun::message a = icePacket(kLocal, kPeer, stun::request)->message;
  stun::message b = icePacket(kLocal, kPeer, stun::request)->message;
  h.advanceMs(100);
  h.receive(kLocal, kPeer, encodePlain(a));
  h.advanceMs(100);
  h.receive(kLocal, kPeer, encodePlain(b));
  h.socket->tick(1);
  int notices = 0;
  h.socket->iceSetPacketMessage(kivo::make_fun_message(KIVO_HERE, [&] { ++notices; }));
  h.drain();
  EXPECT_EQ(notices, 1);
  h.socket->iceTakePackets(q);
  ASSERT_EQ(q.size(), 2);
  EXPECT_EQ(q[0]->message.transaction_id, a.transaction_id);
  EXPECT_EQ(q[1]->message.transaction_id, b.transaction_id);
  EXPECT_EQ(q[0]->component, 1);
  EXPECT_EQ(q[0]->localAddress, kLocal);
}

// RFC 5769, 2.1: the sample request reaches the agent with the bytes its
// MESSAGE-INTEGRITY covers.
TEST(RtpUdpSocketIce, Rfc5769SampleRequestReachesTheAgentVerifiable) {
  const uint8_t sample[] = {
      0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
      0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
      0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
      0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
      0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
      0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
  Harness h({kLocal});
  h.gather(Mode::IceWithStun);
  IceAgent agent(*h.socket);
  h.advanceMs(100);
  h.receive(kLocal, kPeer, std::vector<uint8_t>(sample, sample + sizeof sample));
  h.ticks(1);
  ASSERT_EQ(agent.packets.size(), 1u);
  const UdpSocket::IcePacket& p = *agent.packets[0];
  EXPECT_EQ(textAttribute(p.message, stun::attribute::username), "evtj:h6vY");
  EXPECT_EQ(stun::check_short_term_integrity(p.message, p.integrityInput, "VOkJxbRl1RmTxUk/WvJxBt"),
            stun::short_term_match);
}

// RFC 5769, 2.2 and 2.3: the sample responses end the retransmission of the
// request with their id and reach the agent verifiable.
TEST(RtpUdpSocketIce, Rfc5769SampleResponsesAnswerTheirRequest) {
  const struct {
    const char* hex;
    address mapped;
  } cases[] = {
      {"0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200008"
       "0001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96",
       v4("192.0.2.1", 32853)},
      {"010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200014"
       "0002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275"
       "bfe3ed4180280004c8fb0b4c",
       v6("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    for (const char* p = c.hex; p[0] && p[1]; p += 2) bytes.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    Harness h({kLocal});
    h.gather(Mode::IceWithStun);
    h.socket->start(kLocal, kPeer);
    IceAgent agent(*h.socket);
    kivo::auto_ptr<UdpSocket::IcePacket> request = icePacket(kLocal, kPeer, stun::request);
    std::memcpy(request->message.transaction_id.bytes, bytes.data() + 4, 16);
    h.socket->iceWritePacket(std::move(request));
    EXPECT_EQ(h.ticks(1).size(), 1u);
    h.receive(kLocal, kPeer, bytes);
    h.ticks(1);
    ASSERT_EQ(agent.packets.size(), 1u);
    const UdpSocket::IcePacket& p = *agent.packets[0];
    EXPECT_FALSE(p.timedOut);
    EXPECT_EQ(stun::check_short_term_integrity(p.message, p.integrityInput, "VOkJxbRl1RmTxUk/WvJxBt"),
              stun::short_term_match);
    address mapped;
    ASSERT_TRUE(Rtp::Private::UdpSocketStun::findAddress(p.message, stun::attribute::xor_mapped_address, true, mapped));
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_TRUE(h.ticks(30).empty()) << "answered: no retransmission";
  }
}

TEST(RtpUdpSocketIce, CancelFindsTheRequestOnlyWhereItIsPending) {
  LogCapture log;
  Harness rtp({kLocal}, 1);
  Harness rtcp({v4("127.0.0.1", 40001)}, 2);
  rtp.gather(Mode::IceWithStun);
  rtcp.gather(Mode::IceWithStun);
  kivo::auto_ptr<UdpSocket::IcePacket> p = icePacket(v4("127.0.0.1", 40001), kPeer, stun::request);
  uint8_t id[16];
  std::memcpy(id, p->message.transaction_id.bytes, 16);
  rtcp.socket->iceWritePacket(std::move(p));
  rtp.socket->iceCancelRequest(id);
  EXPECT_EQ(log.count({"Packet transmission cancelled."}), 0);
  rtcp.socket->iceCancelRequest(id);
  EXPECT_EQ(log.count({"Packet transmission cancelled."}), 1);
  int sends = 0;
  for (int t = 0; t < 40; ++t) sends += int(rtcp.ticks(1).size());
  EXPECT_EQ(sends, 0);
}

TEST(RtpUdpSocketIce, RelayedChecksUsePermissionsAndSendIndications) {
  Relayed r({kLocal}, Mode::IceWithTurn);
  IceAgent agent(*r.h.socket);
  r.h.backend->takeWrites();
  kivo::auto_ptr<UdpSocket::IcePacket> first = icePacket(r.relayed[0], kPeer, stun::request);
  const stun::transaction_id firstId = first->message.transaction_id;
  r.h.socket->iceWritePacket(std::move(first));
  address otherPort = kPeer;
  otherPort.port = 7001;
  r.h.socket->iceWritePacket(icePacket(r.relayed[0], otherPort, stun::request));
  std::set<std::string> permissionIds;
  std::map<uint16_t, int> firstSendAt;  // by the peer's port
  int firstPermissionAt = 0;
  for (int t = 1; t <= 5; ++t) {
    for (const auto& w : r.h.ticks(1)) {
      stun::message m = requestOf(w);
      EXPECT_EQ(w.remote, kServer);
      if (m.method == stun::create_permission) {
        permissionIds.insert(std::string(reinterpret_cast<const char*>(m.transaction_id.bytes), 16));
        if (firstPermissionAt == 0) firstPermissionAt = t;
      }
      address peer;
      if (m.method == stun::send && Rtp::Private::UdpSocketStun::findAddress(m, stun::attribute::xor_peer_address, true, peer))
        firstSendAt.emplace(peer.port, t);
    }
  }
  EXPECT_EQ(permissionIds.size(), 1u) << "one permission for one peer IP";
  EXPECT_EQ(firstPermissionAt, 1) << "the permission goes first";
  EXPECT_EQ(firstSendAt[7001], 1) << "the second Send goes out after 1 tick";
  EXPECT_EQ(firstSendAt[7000], 5) << "the first after 5, behind the new permission";

  // The peer's answer inside a Data indication ends the retransmission.
  stun::message answer;
  answer.message_class = stun::success;
  answer.method = stun::binding;
  answer.transaction_id = firstId;
  r.h.receive(kLocal, kServer, dataIndication(kPeer, encodePlain(answer)));
  r.h.ticks(1);
  ASSERT_EQ(agent.packets.size(), 1u);
  EXPECT_FALSE(agent.packets[0]->timedOut);
  EXPECT_EQ(agent.packets[0]->localAddress, r.relayed[0]);
  EXPECT_EQ(agent.packets[0]->remoteAddress, kPeer);
  EXPECT_EQ(r.h.socket->entries()[0]->iceTransmissions.size(), 1) << "only the other request is left";
}

TEST(RtpUdpSocketIce, RequestOnAClearedRelayedAddressComesBack) {
  LogCapture log;
  Relayed r({kLocal}, Mode::IceWithTurn);
  IceAgent agent(*r.h.socket);
  std::vector<FakeBackend::Write> w = r.h.ticks(600);
  stun::message refresh;
  for (const auto& x : w)
    if (requestOf(x).method == stun::refresh) refresh = requestOf(x);
  ASSERT_EQ(refresh.method, stun::refresh);
  stun::message fail = response(refresh, stun::error);
  addErrorCode(fail, 437, "Allocation Mismatch");
  r.h.receive(kLocal, kServer, encodePlain(fail));
  r.h.ticks(1);
  EXPECT_EQ(log.count({"The TURN Refresh request failed."}), 1);
  r.h.socket->iceWritePacket(icePacket(r.relayed[0], kPeer, stun::request));
  r.h.drain();
  ASSERT_EQ(agent.packets.size(), 1u);
  EXPECT_TRUE(agent.packets[0]->timedOut);
}

}  // namespace
