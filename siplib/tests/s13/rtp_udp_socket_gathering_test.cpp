// Address gathering and STUN in the media socket, against a scripted server
// in virtual time (ticks driven by the test).
#include <gtest/gtest.h>

#include "RtpSettings.h"
#include "kivo_net_nat64_detector.h"
#include "rtp_udp_socket_support.h"

namespace {

using namespace s13;
using Rtp::Private::UdpSocket;
using Mode = Rtp::Settings::NatTraversalMode;
using Stage = UdpSocket::Entry::Stage;
namespace ice = kivo::network::ice;

const address kLocal = v4("127.0.0.1", 40000);
const address kServer = v4("127.0.0.9", 3478);
const address kChanged = v4("127.0.0.10", 3479);
const address kMapped = v4("127.0.0.20", 61000);
const address kMapped2 = v4("127.0.0.20", 61002);

stun::message requestOf(const FakeBackend::Write& w) { return decodeOrFail(w.data); }

// Answers a Binding request with the mapped address (and CHANGED-ADDRESS).
void answerBinding(Harness& h, const FakeBackend::Write& w, const address& mapped, const address* changed = nullptr,
                   const address* from = nullptr) {
  stun::message r = response(requestOf(w), stun::success);
  addAddress(r, stun::attribute::xor_mapped_address, mapped, true);
  if (changed) addAddress(r, stun::attribute::changed_address, *changed, false);
  h.receive(w.local, from ? *from : w.remote, encodePlain(r));
}

int countCandidates(UdpSocket& s, ice::candidate_type type) {
  ice::candidate_list list;
  s.collectCandidates(list);
  int n = 0;
  for (const auto& c : list)
    if (c->type == type) ++n;
  return n;
}

TEST(RtpUdpSocketGathering, DisabledFinishesAtOnceWithHostCandidatesOnly) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Disabled, Harness::server(kServer));
  EXPECT_TRUE(h.socket->gatheringFinished());
  EXPECT_EQ(h.gatheredPosts, 1);
  EXPECT_TRUE(h.ticks(40).empty()) << "no request at all";
  ice::candidate_list list;
  h.socket->collectCandidates(list);
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0]->type, ice::candidate_type::host);
  EXPECT_EQ(list[0]->priority, (126u << 24) + (0xFFFFu << 8) + 255u);
  EXPECT_EQ(list[0]->peer_reflexive_priority, (100u << 24) + (0xFFFFu << 8) + 255u);
  EXPECT_EQ(log.count({"Finished the address gathering process."}), 1);
}

TEST(RtpUdpSocketGathering, StunBehindAFullConeNat) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Stun, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].remote, kServer);
  EXPECT_EQ(requestOf(w[0]).method, stun::binding);
  answerBinding(h, w[0], kMapped);
  EXPECT_TRUE(h.ticks(1).empty());
  EXPECT_TRUE(h.socket->gatheringFinished());
  EXPECT_EQ(log.count({"Got mapped address.", "Detected NAT=Yes"}), 1);
  EXPECT_EQ(countCandidates(*h.socket, ice::candidate_type::server_reflexive), 1);
  // The NAT keepalive: a Binding every 60 s.
  EXPECT_TRUE(h.ticks(598).empty());
  w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(requestOf(w[0]).method, stun::binding);
}

TEST(RtpUdpSocketGathering, ServerThatNeverAnswers) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Stun, Harness::server(kServer));
  std::vector<int> sentAt;
  for (int t = 1; t <= 31; ++t)
    if (!h.ticks(1).empty()) sentAt.push_back(t);
  EXPECT_EQ(sentAt, (std::vector<int>{1, 3, 7, 15, 23}));
  EXPECT_EQ(log.count({"STUN request timed out."}), 1);
  EXPECT_EQ(log.count({"Failed to obtain mapped address from the STUN/TURN server."}), 1);
  EXPECT_TRUE(h.socket->gatheringFinished());
}

// An answer counts only from the address the request went to.
TEST(RtpUdpSocketGathering, AnswersFromElsewhereTeachNothing) {
  Harness h({kLocal});
  h.gather(Mode::Stun, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  const address stranger = v4("127.0.0.3", 3478);
  answerBinding(h, w[0], kMapped, nullptr, &stranger);
  h.ticks(1);
  EXPECT_TRUE(h.socket->entries()[0]->mappedAddress[0].is_unspecified());
  EXPECT_FALSE(h.socket->gatheringFinished());
  answerBinding(h, w[0], kMapped);  // the server's own answer still counts
  h.ticks(1);
  EXPECT_EQ(h.socket->entries()[0]->mappedAddress[0], kMapped);
}

// Forged answers cannot starve the pool: the server's answer completes gathering.
TEST(RtpUdpSocketGathering, ForgedResponsesAreDroppedBeforeTheQueue) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Stun, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  for (int i = 0; i < 1000; ++i) {
    stun::message forged;
    forged.message_class = stun::success;
    forged.transaction_id.generate();
    addAddress(forged, stun::attribute::xor_mapped_address, v4("6.6.6.6", 666), true);
    h.receive(kLocal, kServer, encodePlain(forged));
  }
  answerBinding(h, w[0], kMapped);
  h.ticks(1);
  EXPECT_EQ(h.socket->entries()[0]->mappedAddress[0], kMapped);
  EXPECT_TRUE(h.socket->gatheringFinished());
  EXPECT_EQ(log.count({"Reporting missed incoming STUN packets.", "Total Count=1000"}), 1);
}

// A server that answers before the tick is over is not taken for a forger,
// also for a request that the tick itself made (the keepalive).
TEST(RtpUdpSocketGathering, AnAnswerArrivingDuringTheSendCounts) {
  Harness h({kLocal});
  h.gather(Mode::Stun, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  answerBinding(h, w[0], kMapped);
  h.ticks(1);
  h.backend->onWrite = [&](const FakeBackend::Write& x) { answerBinding(h, x, kMapped2); };
  EXPECT_EQ(h.ticks(599).size(), 1u);
  h.backend->onWrite = nullptr;
  h.ticks(1);
  EXPECT_EQ(h.socket->entries()[0]->mappedAddress[0], kMapped2);
  EXPECT_TRUE(h.ticks(10).empty()) << "answered: no retransmission";
}

TEST(RtpUdpSocketGathering, TurnBehindASymmetricNat) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Turn, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  answerBinding(h, w[0], kMapped, &kChanged);
  w = h.ticks(1);  // the answer is processed and the next request goes out
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].remote, kChanged);
  answerBinding(h, w[0], kMapped2, nullptr, &kChanged);
  w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(log.count({"Detected Symmetric NAT=Yes"}), 1);
  stun::message allocate = requestOf(w[0]);
  EXPECT_EQ(allocate.method, stun::allocate);
  stun::message r = response(allocate, stun::success);
  addAddress(r, stun::attribute::xor_relayed_address, v4("127.0.0.9", 50000), true);
  addAddress(r, stun::attribute::xor_mapped_address, kMapped2, true);
  h.receive(kLocal, kServer, encodePlain(r));
  h.ticks(1);
  EXPECT_TRUE(h.socket->gatheringFinished());
  EXPECT_EQ(countCandidates(*h.socket, ice::candidate_type::server_reflexive), 0);
  EXPECT_EQ(countCandidates(*h.socket, ice::candidate_type::relayed), 1);
  w = h.ticks(600);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(requestOf(w[0]).method, stun::refresh) << "no Binding keepalive behind a symmetric NAT";
}

TEST(RtpUdpSocketGathering, TurnAlwaysAllocatesOnly) {
  Harness h({kLocal});
  h.gather(Mode::TurnAlways, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  ASSERT_EQ(w.size(), 1u);
  stun::message m = requestOf(w[0]);
  EXPECT_EQ(m.method, stun::allocate);
  EXPECT_TRUE(hasAttribute(m, stun::attribute::requested_transport));
  EXPECT_TRUE(hasAttribute(m, stun::attribute::fingerprint));
}

TEST(RtpUdpSocketGathering, FamilyMismatchAndLocalAddressCount) {
  const struct {
    std::vector<address> locals;
    int32_t mode;
    int entries;
    bool requests;
  } cases[] = {
      {{v6("2001:db8::1", 40000)}, Mode::Stun, 1, false},  // IPv4-only server
      {{kLocal, v4("127.0.0.2", 40000)}, Mode::Stun, 1, true},
      {{kLocal, v4("127.0.0.2", 40000)}, Mode::IceWithStun, 2, true},
      {{kLocal, v4("127.0.0.2", 40000)}, Mode::IceWithTurn, 2, true},
  };
  for (const auto& c : cases) {
    Harness h(c.locals);
    kivo::network::nat64_detector detector{kivo::network::nat64_detector::query_function()};
    h.context.nat64 = &detector;
    h.gather(c.mode, Harness::server(kServer));
    EXPECT_EQ(h.socket->entries().size(), c.entries) << c.mode;
    EXPECT_EQ(!h.ticks(1).empty(), c.requests) << c.mode;
    if (!c.requests) EXPECT_TRUE(h.socket->gatheringFinished());
  }
}

TEST(RtpUdpSocketGathering, NoUsableLocalAddressIsAnError) {
  LogCapture log;
  Harness h({});
  h.gather(Mode::Stun, Harness::server(kServer));
  EXPECT_EQ(h.socket->state(), UdpSocket::State::Error);
  EXPECT_EQ(log.count({"Failed to obtain any usable local address."}), 1);
}

TEST(RtpUdpSocketGathering, UnknownModeIsAnError) {
  Harness h({kLocal});
  h.gather(17, Harness::server(kServer));
  EXPECT_EQ(h.socket->state(), UdpSocket::State::Error);
}

TEST(RtpUdpSocketGathering, KeepaliveLearnsANewMappedAddress) {
  LogCapture log;
  Harness h({kLocal});
  h.gather(Mode::Stun, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  answerBinding(h, w[0], kMapped);
  h.ticks(1);
  EXPECT_EQ(h.gatheredPosts, 1);
  w = h.ticks(599);
  ASSERT_EQ(w.size(), 1u);
  answerBinding(h, w[0], kMapped2);
  h.ticks(1);
  EXPECT_EQ(h.socket->entries()[0]->mappedAddress[0], kMapped2);
  EXPECT_EQ(h.gatheredPosts, 2) << "the owner hears of the change";
  EXPECT_EQ(log.count({"The mapped address has changed."}), 1);
}

TEST(RtpUdpSocketGathering, SymmetricNatSubstitution) {
  const struct {
    const char* local;
    bool substituted;
  } cases[] = {{"192.168.1.5", false}, {"10.1.1.1", false}, {"100.64.0.9", false}, {"203.0.113.5", true}};
  for (const auto& c : cases) {
    const address local = v4(c.local, 40000);
    Harness h({local});
    kivo::auto_ptr<UdpSocket::Server> s = Harness::server(kServer);
    s->symmetricNat.substituteIPv4 = v4("198.51.100.7", 0).ipv4;
    h.gather(Mode::Stun, std::move(s));
    std::vector<FakeBackend::Write> w = h.ticks(1);
    answerBinding(h, w[0], kMapped, &kChanged);
    w = h.ticks(1);
    ASSERT_EQ(w.size(), 1u);
    answerBinding(h, w[0], kMapped2, nullptr, &kChanged);
    h.ticks(1);
    ASSERT_TRUE(h.socket->gatheringFinished());
    ice::candidate_list list;
    h.socket->collectCandidates(list);
    ASSERT_GE(list.size(), 1);
    EXPECT_EQ(list[0]->address.ipv4 == v4("198.51.100.7", 0).ipv4, c.substituted) << c.local;
  }
}

TEST(RtpUdpSocketGathering, CellularFlagAndStatus) {
  Harness h({kLocal});
  h.backend->locals[0].cellular = 1;
  h.gather(Mode::Stun, Harness::server(kServer));
  std::vector<FakeBackend::Write> w = h.ticks(1);
  answerBinding(h, w[0], kMapped);
  h.ticks(1);
  int32_t flag = 0;
  EXPECT_TRUE(h.socket->findCellularFlag(flag, kMapped));
  EXPECT_EQ(flag, 1);
  flag = 0;
  EXPECT_TRUE(h.socket->findCellularFlag(flag, v4("127.0.0.1", 9)));  // same IP, other port
  EXPECT_EQ(flag, 1);
  h.socket->start(kLocal, v4("127.0.0.2", 5000));
  UdpSocket::NatTraversalStatus s = h.socket->natTraversalStatus();
  EXPECT_EQ(s.cellular, 1);
  EXPECT_TRUE(s.natDetected);
  EXPECT_FALSE(s.relayed);
  EXPECT_EQ(s.localAddress, kLocal);
}

}  // namespace
