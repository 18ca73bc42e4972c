// The media socket's own behaviour: state coupling to the backend, start
// with priming, path selection, the send path, the receive path's
// demultiplexing, the STUN queues, the tick and NAT64.
#include <gtest/gtest.h>

#include <cstring>

#include "RtpSettings.h"
#include "Rtp_UdpSocketStun.h"
#include "kivo_net_nat64_detector.h"
#include "rtp_udp_socket_support.h"

namespace {

using namespace s13;
using Rtp::Private::UdpSocket;
using Mode = Rtp::Settings::NatTraversalMode;

const address kLocal = v4("127.0.0.1", 40000);
const address kPeer = v4("127.0.0.2", 50000);
const address kServer = v4("127.0.0.9", 3478);

std::vector<uint8_t> bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

stun::message bindingRequest() {
  stun::message m;
  m.message_class = stun::request;
  m.method = stun::binding;
  m.transaction_id.generate();
  return m;
}

TEST(RtpUdpSocket, FollowsTheBackendIntoReady) {
  Harness h({kLocal});
  EXPECT_EQ(h.result, 0);
  EXPECT_EQ(h.socket->state(), UdpSocket::State::Ready);
  EXPECT_EQ(h.socket->component(), 1);
}

TEST(RtpUdpSocket, ComponentFollowsTheKind) {
  const struct {
    int32_t kind, component;
  } cases[] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {0, 1}};
  for (const auto& c : cases) {
    Harness h({kLocal}, c.kind);
    EXPECT_EQ(h.socket->component(), c.component) << c.kind;
  }
}

// The engine's bridge socket: a non-zero result destroys what the factory made.
TEST(RtpUdpSocket, BridgeFactoryFailureDestroysItsSocket) {
  struct Counted final : FakeBackend {
    explicit Counted(int* d) : destroyed(d) {}
    ~Counted() override { ++*destroyed; }
    int* destroyed;
  };
  const int results[] = {1, 2};
  for (int code : results) {
    platform::virtual_time clock;
    platform::install_time_source(&clock);
    {
      kivo::message_loop loop;
      int destroyed = 0;
      Rtp::Private::SharedContext context;
      context.useBridgeSocket = true;
      context.bridgeSocketFactory = Rtp::Bridge::UdpIo::UdpSocketFactory(
          [&](int32_t, void*, const Rtp::HintAddresses&, uint16_t, Rtp::Bridge::IIncomingUdpDataSink*, int* r) {
            *r = code;
            return kivo::auto_ptr<Rtp::Bridge::IUdpSocket>(new Counted(&destroyed));
          });
      RecordingSink sink;
      int result = 0;
      UdpSocket s(context, 1, Rtp::HintAddresses(), {}, 0, &sink, &result, "T");
      EXPECT_EQ(result, code);
      EXPECT_EQ(destroyed, 1);
      EXPECT_EQ(s.state(), UdpSocket::State::Error);
      EXPECT_EQ(s.backend(), nullptr);
      kivo::error_stack e;
      s.errors(e);
      EXPECT_FALSE(e.empty()) << "the owner can read why";
    }
    platform::install_time_source(nullptr);
  }
}

TEST(RtpUdpSocket, StartOutsideReadyEndsInError) {
  {
    Harness h({kLocal});
    h.socket->start(kLocal, kPeer);
    h.drain();
    EXPECT_EQ(h.socket->state(), UdpSocket::State::Started);
    h.socket->start(kLocal, kPeer);
    EXPECT_EQ(h.socket->state(), UdpSocket::State::Error) << "a second start";
    EXPECT_EQ(h.socket->backend(), nullptr) << "Error drops the backend";
  }
  {
    Harness h({kLocal});
    h.backend->state = Rtp::Bridge::IUdpSocket::State::Error;
    h.socket->backendStateChanged();
    EXPECT_EQ(h.socket->state(), UdpSocket::State::Error);
    h.socket->start(kLocal, kPeer);
    EXPECT_EQ(h.socket->state(), UdpSocket::State::Error) << "Error is final";
  }
}

TEST(RtpUdpSocket, BackendStateTable) {
  using B = Rtp::Bridge::IUdpSocket::State;
  using S = UdpSocket::State;
  // (backend state, socket state reached before, expected)
  const struct {
    int32_t backend;
    bool started;
    int32_t expected;
  } cases[] = {
      {B::Ready, false, S::Error},  // Ready again while Ready
      {B::Started, false, S::Ready},
      {B::Started, true, S::Started},
      {B::Initializing, false, S::Error},
      {B::Error, true, S::Error},
      {7, false, S::Ready},  // unknown: unchanged
  };
  for (const auto& c : cases) {
    Harness h({kLocal});
    if (c.started) {
      h.socket->start(kLocal, kPeer);
      h.drain();
    }
    h.backend->state = c.backend;
    h.socket->backendStateChanged();
    EXPECT_EQ(h.socket->state(), c.expected) << c.backend << " " << c.started;
  }
}

TEST(RtpUdpSocket, StateChangesArePostedOnce) {
  Harness h({kLocal});
  h.socket->start(kLocal, kPeer);
  h.drain();
  EXPECT_EQ(h.stateChanges, 1);
  EXPECT_EQ(h.backend->starts, 1);
}

TEST(RtpUdpSocket, PrimingGoesToTheSignallingPeersIpOnlyWhenMediaGoesElsewhere) {
  const struct {
    address hint;
    int expected;
  } cases[] = {
      {v4("127.0.0.2", 5060), 0},  // the same IP as the media peer
      {v4("127.0.0.7", 5060), 3},
      {address(), 0},
  };
  for (const auto& c : cases) {
    Harness h({kLocal}, 1, c.hint);
    h.gather(Mode::Disabled);
    h.socket->start(kLocal, kPeer);
    h.drain();
    std::vector<FakeBackend::Write> w = h.backend->takeWrites();
    ASSERT_EQ(int(w.size()), c.expected);
    for (const auto& x : w) {
      EXPECT_EQ(x.remote.ipv4, c.hint.ipv4);
      EXPECT_EQ(x.remote.port, kPeer.port) << "the media port";
      EXPECT_EQ(std::string(x.data.begin(), x.data.end()), "Vantrel just in case priming packet.");
      EXPECT_EQ(x.local, kLocal);
    }
  }
}

TEST(RtpUdpSocket, UpdateWithAnUnknownLocalAddressChangesNothing) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Disabled);
  h.socket->start(kLocal, kPeer);
  h.backend->takeWrites();
  h.socket->update(v4("127.0.0.5", 1), v4("127.0.0.6", 2));
  address l, r;
  UdpSocket::Channel c;
  h.socket->selectedPath(l, r, c);
  EXPECT_EQ(l, kLocal);
  EXPECT_EQ(r, kPeer);
  EXPECT_EQ(log.count({"didn't\nmatch any entry in the internal table."}), 1);
}

TEST(RtpUdpSocket, MediaIsSentOnlyWhileStarted) {
  Harness h({kLocal});
  h.gather(Mode::Disabled);
  h.socket->sendData(reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(h.backend->writeCount(), 0u) << "not started";
  h.socket->start(kLocal, kPeer);
  h.backend->takeWrites();
  h.socket->sendData(reinterpret_cast<const uint8_t*>("media"), 5);
  std::vector<FakeBackend::Write> w = h.backend->takeWrites();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].remote, kPeer);
  EXPECT_EQ(w[0].local, kLocal);
  EXPECT_EQ(w[0].data, bytes("media"));
  h.backend->state = Rtp::Bridge::IUdpSocket::State::Ready;  // the backend reports otherwise
  h.socket->sendData(reinterpret_cast<const uint8_t*>("media"), 5);
  EXPECT_EQ(h.backend->writeCount(), 0u);
}

TEST(RtpUdpSocket, MediaReceivedBeforeStartIsDropped) {
  Harness h({kLocal});
  h.gather(Mode::Disabled);
  h.receive(kLocal, kPeer, bytes("\x80 early"));
  EXPECT_TRUE(h.sink.take().empty());
  h.socket->start(kLocal, kPeer);
  h.receive(kLocal, kPeer, bytes("\x80 late"));
  std::vector<RecordingSink::Datagram> got = h.sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].remote, kPeer);
  EXPECT_EQ(got[0].data, bytes("\x80 late"));
}

TEST(RtpUdpSocket, PeerBindingRequestsAreRateLimited) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Disabled);
  h.socket->start(kLocal, kPeer);
  h.advanceMs(100);
  h.receive(kLocal, kPeer, encodePlain(bindingRequest()));
  h.advanceMs(50);
  h.receive(kLocal, kPeer, encodePlain(bindingRequest()));
  uint32_t bindings = 0, others = 0;
  h.socket->dropCounts(bindings, others);
  EXPECT_EQ(bindings, 1u);
  h.socket->tick(1);
  EXPECT_EQ(log.count({"Reporting missed incoming STUN packets.", "Total Count=1", "Binding Request Count=1"}), 1);
  h.advanceMs(70);
  h.receive(kLocal, kPeer, encodePlain(bindingRequest()));
  h.socket->dropCounts(bindings, others);
  EXPECT_EQ(bindings, 0u) << "70 ms later one is accepted again";
}

TEST(RtpUdpSocket, FullPoolDropsStunAndCountsIt) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Disabled);
  // Indications are queued without a rate limit: sixteen fill the pool.
  for (int i = 0; i < 17; ++i) {
    stun::message m = bindingRequest();
    m.message_class = stun::indication;
    h.receive(kLocal, kPeer, encodePlain(m));
  }
  uint32_t bindings = 0, others = 0;
  h.socket->dropCounts(bindings, others);
  EXPECT_EQ(bindings, 0u);
  EXPECT_EQ(others, 1u);
  h.socket->tick(1);
  EXPECT_EQ(log.count({"Reporting missed incoming STUN packets.", "Total Count=1", "Binding Request Count=0"}), 1);
}

TEST(RtpUdpSocket, ExtraLateTick) {
  const struct {
    int elapsed;
    int logged;
  } cases[] = {{9, 0}, {10, 1}, {25, 1}};
  for (const auto& c : cases) {
    LogCapture log;
    Harness h({kLocal});
    h.gather(Mode::Disabled);
    h.socket->tick(c.elapsed);
    EXPECT_EQ(log.count({"Extra late tick!"}), c.logged) << c.elapsed;
  }
}

// On an IPv6-only local address IPv4 peers are reached through NAT64, with
// the prefix the detector learnt (RFC 6052, section 2.4: 192.0.2.33).
TEST(RtpUdpSocket, Nat64SynthesisFollowsTheDetectedPrefix) {
  const struct {
    const char* prefix;
    int32_t length;
    const char* expected;
  } cases[] = {
      {"2001:db8::", 32, "2001:db8:c000:221::"},
      {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
      {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
      {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
      {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
      {"2001:db8:122:344::", 96, "2001:db8:122:344::c000:221"},
  };
  const address local = v6("2001:db8:ffff::1", 40000);
  const address peer = v4("192.0.2.33", 50000);
  for (const auto& c : cases) {
    Harness h({local});
    kivo::network::nat64_detector detector{kivo::network::nat64_detector::query_function()};
    h.context.nat64 = &detector;
    h.gather(Mode::Disabled);
    h.drain();
    EXPECT_TRUE(h.socket->gatheringFinished()) << "detection without a resolver is ready at once";
    h.socket->start(local, peer);
    h.backend->takeWrites();
    h.socket->sendData(reinterpret_cast<const uint8_t*>("a"), 1);
    std::vector<FakeBackend::Write> w = h.backend->takeWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].remote.ipv6, v6("64:ff9b::c000:221", 0).ipv6) << "the well-known prefix first";
    EXPECT_EQ(w[0].remote.ipv4, 0u);

    // The detector learns another prefix from the answer for the IPv4-only name.
    kivo::network::nat64_prefix rule;
    kivo::network::ipv6_address p = v6(c.prefix, 0).ipv6;
    for (int i = 0; i < 8; ++i) rule.groups[i] = p.groups[i];
    rule.length = c.length;
    kivo::auto_ptr<kivo::network::nat64_detector::records> answers(new kivo::network::nat64_detector::records);
    kivo::network::dns::aaaa::record rec;
    rec.address = rule.synthesize(0xC00000AA);
    answers->push_back(rec);
    detector.set_state(1);  // detecting again
    h.drain();
    detector.dns_done(kivo::auto_ptr<kivo::network::dns::request>(new kivo::network::dns::request), std::move(answers));
    h.drain();
    ASSERT_EQ(detector.state(), 2);
    ASSERT_EQ(detector.rule().length, c.length) << c.prefix;
    h.socket->sendData(reinterpret_cast<const uint8_t*>("a"), 1);
    w = h.backend->takeWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].remote.ipv6, v6(c.expected, 0).ipv6) << c.prefix << "/" << c.length;
    EXPECT_EQ(w[0].remote.port, peer.port);
  }
}

}  // namespace
