// The phone-engine user agent: its incoming queue (growth, notices, the
// bound), Replaces within the receiving account only, and how it weighs
// and passes on network changes; and the calls' hint addresses.
#include "MsrpCore.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "siphone_support.h"

using namespace siphone_test;
using Basic = Siphone::Private::BasicCall;
using SipCall = Siphone::Call<Siphone::Sip>;
using kivo::network::change_policy;

namespace {

std::string str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

class SiphoneAgentTest : public SiphoneFixture {
 protected:
  void SetUp() override { make_agent(); }
  // The Replaces value that names the dialog of our outgoing call.
  std::string replaces_of_last_invite() const {
    const tree* invite = last("INVITE");
    return std::string((*invite)["Headers"]["Call-ID"].data.view()) + ";to-tag=" + our_tag + ";from-tag=peer-tag";
  }
};

TEST(SiphoneRing, GrowsByOneSlotAndKeepsArrivalOrder) {
  struct row {
    int pops_before;  // taken before the ring is filled again
    int pushes;
  };
  const row rows[] = {{0, 4}, {1, 4}, {2, 5}, {0, 1}, {3, 9}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.pops_before);
    Siphone::Ring<int> ring;
    std::vector<int> expected;
    int next = 0;
    // Fill three, take some (so the oldest is not at slot 0), then push.
    for (int i = 0; i < 3; ++i) ring.push(next++);
    for (int i = 0; i < r.pops_before; ++i) EXPECT_EQ(ring.pop(), i);
    for (int i = r.pops_before; i < 3; ++i) expected.push_back(i);
    for (int i = 0; i < r.pushes; ++i) {
      expected.push_back(next);
      ring.push(next++);
    }
    EXPECT_EQ(ring.count(), int32_t(expected.size()));
    EXPECT_EQ(ring.capacity(), std::max<int32_t>(3, int32_t(expected.size())));
    ASSERT_NE(ring.peek(), nullptr);
    EXPECT_EQ(*ring.peek(), expected.front());
    for (int v : expected) EXPECT_EQ(ring.pop(), v);
    EXPECT_EQ(ring.count(), 0);
    EXPECT_EQ(ring.peek(), nullptr);
  }
}

TEST_F(SiphoneAgentTest, IncomingCallsAreQueuedInOrderWithOneNoticeUntilArmedAgain) {
  call_notices.arm = nullptr;  // the consumer does not re-install by itself
  for (int i = 0; i < 3; ++i) {
    peer_call_id = "call-q-" + std::to_string(i);
    receive_invite(sdp_text(6000 + 2 * i));
  }
  run();
  EXPECT_EQ(call_notices.count, 1);
  EXPECT_EQ(agent->queuedCallCount(), 3);
  ASSERT_NE(agent->peekIncomingCall(), nullptr);
  EXPECT_EQ(agent->peekIncomingCall()->callNumber(), 1u);
  // Installing again while calls wait posts at once; installing twice
  // before it runs keeps one.
  agent->notifyIncomingCall(call_notices.make());
  agent->notifyIncomingCall(call_notices.make());
  run();
  EXPECT_EQ(call_notices.count, 2);
  for (uint32_t n = 1; n <= 3; ++n) {
    auto call = agent->nextIncomingCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->callNumber(), n);
    EXPECT_EQ(call->state(), Basic::IncomingActive);
  }
  EXPECT_FALSE(agent->nextIncomingCall());
  EXPECT_EQ(agent->peekIncomingCall(), nullptr);
}

TEST_F(SiphoneAgentTest, UntakenCallsAreBoundedAndTheNextInviteGetsBusyHere) {
  for (int i = 0; i < Siphone::UserAgent<Siphone::Sip>::maxQueuedCalls; ++i) {
    peer_call_id = "call-cap-" + std::to_string(i);
    receive_invite(sdp_text(6000));
  }
  run();
  ASSERT_EQ(agent->queuedCallCount(), 64);
  const int32_t sessions = factory->created;
  const size_t busy_before = transport->sent.size();
  peer_call_id = "call-cap-64";
  receive_invite(sdp_text(6000));
  run();
  EXPECT_EQ(agent->queuedCallCount(), 64);
  EXPECT_EQ(factory->created, sessions) << "refused before any media session exists";
  const tree* busy = response("486");
  ASSERT_NE(busy, nullptr);
  EXPECT_GT(transport->sent.size(), busy_before);
  EXPECT_EQ(attr(*busy, "phrase"), "Busy Here");
  EXPECT_EQ(header_line(*busy, "Call-ID"), "Call-ID: call-cap-64");
  // Taking one makes room again.
  auto first = agent->nextIncomingCall();
  peer_call_id = "call-cap-65";
  receive_invite(sdp_text(6000));
  run();
  EXPECT_EQ(agent->queuedCallCount(), 64);
  EXPECT_EQ(factory->created, sessions + 1);
}

TEST_F(SiphoneAgentTest, AReplacingInviteTakesOverTheEstablishedCallOfItsAccount) {
  auto call = connected();
  ASSERT_EQ(call->state(), Basic::Established);
  const std::string replaces = replaces_of_last_invite();
  const int32_t notices = call_notices.count;
  notice_counter party;
  call->notifyRemotePartyChanged(party.make());
  peer_call_id = "call-replacing";
  peer_tag = "carol-tag";
  receive_invite(sdp_text(6010), "Replaces: " + replaces + "\r\n");
  run();
  EXPECT_EQ(agent->queuedCallCount(), 0) << "the replacing INVITE is not queued";
  EXPECT_EQ(call_notices.count, notices);
  EXPECT_EQ(call->state(), Basic::Established) << "answered without user action";
  EXPECT_EQ(answer_code(1, "INVITE"), "200");
  ASSERT_FALSE(call->error().empty());
  EXPECT_EQ(str(call->error()[0].note), "Replaced by another call.");
  EXPECT_NE(last("BYE"), nullptr) << "the replaced dialog ends once the new one is up";
  EXPECT_EQ(call->callNumber(), 1u) << "the new session keeps the call's number";
  const int32_t* totals = call->statisticsTotals();
  EXPECT_EQ(totals[0] + totals[1] + totals[2] + totals[3], 10) << "the first session's statistics are kept";
  EXPECT_EQ(party.count, 1);
  EXPECT_EQ(str(call->remoteParty().host), "example.org") << "the replacing caller";
}

TEST_F(SiphoneAgentTest, AReplacingInviteOnAnotherAccountIsAnOrdinaryCall) {
  auto call = connected();
  const std::string replaces = replaces_of_last_invite();
  // Account B on a transport of its own, in the same engine.
  auto other_transport = kivo::make_shared<sip_transaction_test::fake_transport>(route_);
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
  s->sip.UserName = "bob";
  s->sip.Domain = "example.com";
  s->sip.RouteSet.push_back(route("192.0.2.10", "5060"));
  auto other = Siphone::UserAgent<Siphone::Sip>::create(
      *engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(other_transport), std::move(s), "B");
  const std::string invite =
      "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKother\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:carol@example.org>;tag=carol-tag\r\nTo: <sip:bob@example.com>\r\n"
      "Call-ID: call-on-b\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@192.0.2.20:5060>\r\nReplaces: " + replaces +
      "\r\nContent-Type: application/sdp\r\n";
  const std::string body = sdp_text(6020);
  other_transport->request_callback(sip_transaction_test::parse(
      invite + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, "udp", "192.0.2.20", "5060"));
  run();
  EXPECT_EQ(other->queuedCallCount(), 1);
  EXPECT_EQ(call->state(), Basic::Established);
  EXPECT_TRUE(call->error().empty()) << "account A's call is untouched";
  auto queued = other->nextIncomingCall();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->state(), Basic::IncomingActive);
}

TEST_F(SiphoneAgentTest, AReplacesValueThatMatchesNothingIsQueued) {
  auto call = connected();
  peer_call_id = "call-stray";
  receive_invite(sdp_text(6010), "Replaces: nothing-here;to-tag=a;from-tag=b\r\n");
  run();
  EXPECT_EQ(agent->queuedCallCount(), 1);
  EXPECT_TRUE(call->error().empty());
}

TEST_F(SiphoneAgentTest, ANetworkChangeIsIgnoredByPolicyAndRoute) {
  // The channel runs from 192.0.2.1 to 192.0.2.10.
  auto iface = [](const char* address, bool up) {
    kivo::network::interface_description d;
    d.name = kivo::string("eth");
    d.address = ip(address);
    d.flags = up ? uint32_t(kivo::network::interface_flag_up) : 0u;
    return d;
  };
  struct row {
    const char* name;
    change_policy policy;
    std::vector<kivo::network::interface_description> interfaces;
    const char* route;
    bool ignore;
  };
  const row rows[] = {
      {"always", change_policy::always, {iface("192.0.2.1", true)}, "192.0.2.1", false},
      {"needed, address still up", change_policy::if_needed, {iface("192.0.2.9", true), iface("192.0.2.1", true)}, "192.0.2.9", true},
      {"needed, interface down", change_policy::if_needed, {iface("192.0.2.1", false)}, "192.0.2.1", false},
      {"needed, address gone", change_policy::if_needed, {iface("192.0.2.9", true)}, "192.0.2.9", false},
      {"needed, no interfaces", change_policy::if_needed, {}, "192.0.2.1", false},
      {"different, same route", change_policy::if_different, {iface("192.0.2.1", true)}, "192.0.2.1", true},
      {"different, moved route", change_policy::if_different, {iface("192.0.2.1", true)}, "192.0.2.9", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kivo::array<kivo::network::interface_description> list;
    for (const auto& d : r.interfaces) list.push_back(d);
    detector.local = ip(r.route);
    EXPECT_EQ(agent->canIgnoreNetworkChange(list, r.policy), r.ignore);
  }
}

TEST_F(SiphoneAgentTest, CallsOfTheAccountHearOfEveryChange) {
  auto call = connected();
  const int32_t hints = media().hintCount;
  kivo::array<kivo::network::interface_description> list;
  kivo::network::interface_description d;
  d.address = ip("192.0.2.1");
  d.flags = kivo::network::interface_flag_up;
  list.push_back(d);
  agent->networkParametersChanged(list, change_policy::if_needed);  // ignorable for the stack
  run();
  EXPECT_EQ(media().networkChanges, 1);
  EXPECT_EQ(media().hintCount, hints + 1) << "the hint addresses are asked again first";
}

TEST_F(SiphoneAgentTest, HintAddressesReachTheSessionBeforeTheOffer) {
  auto call = dial();
  EXPECT_GE(media().hintCount, 1);
  EXPECT_EQ(media().hints.local.ipv4, ip("192.0.2.1").ipv4);
  EXPECT_EQ(media().hints.remote.ipv4, ip("192.0.2.10").ipv4);
  EXPECT_EQ(call->signallingChannel().local.port, 5060);
}

TEST_F(SiphoneAgentTest, ABurstOfChangesGivesOneRequeryAndOneReport) {
  auto call = connected();
  const int32_t hints = media().hintCount;
  for (int i = 0; i < 3; ++i) call->networkParametersChanged();
  run();
  EXPECT_EQ(media().hintCount, hints + 1);
  EXPECT_EQ(media().networkChanges, 1);
  call->networkParametersChanged();
  run();
  EXPECT_EQ(media().networkChanges, 2) << "armed again after the burst";
}

TEST_F(SiphoneAgentTest, TheEnginesFilterDecidesWhetherTheSessionHears) {
  for (const bool verdict : {false, true}) {
    SCOPED_TRACE(verdict);
    auto call = connected();
    std::vector<uint32_t> seen;
    call->mNetworkChangeFilter = [&seen, verdict](const Siphone::SignallingChannel& c) {
      seen.push_back(c.local.ipv4);
      return verdict;
    };
    call->networkParametersChanged();
    run();
    EXPECT_EQ(media().networkChanges, verdict ? 1 : 0);
    EXPECT_EQ(seen, std::vector<uint32_t>{ip("192.0.2.1").ipv4});
    call.reset();
    run();
  }
}

TEST_F(SiphoneAgentTest, AChangeDuringSetUpRunsTheSetUpOnceWithoutAReport) {
  auto call = agent->newCall(agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<kivo::xml::tree>());
  call->networkParametersChanged();
  call->networkParametersChanged();
  run();
  EXPECT_EQ(sent("INVITE").size(), 1u);
  EXPECT_EQ(media().offersStarted, 1);
  EXPECT_EQ(media().networkChanges, 0);
}

TEST_F(SiphoneAgentTest, AChangeOnACallWithoutSessionIsNotReported) {
  auto call = connected();
  call->terminate(Basic::ReasonLogicError);
  const int32_t live = int32_t(factory->live.size());
  call->networkParametersChanged();
  run();
  EXPECT_EQ(int32_t(factory->live.size()), live);
  EXPECT_EQ(call->session(), nullptr);
}

TEST_F(SiphoneAgentTest, TerminatingDuringAQueryRunsNoCompletion) {
  // The channel is unknown again: the query waits for the transport.
  shared->networkParametersChanged();
  run();
  auto call = agent->newCall(agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<kivo::xml::tree>());
  run();
  EXPECT_EQ(media().offersStarted, 0) << "the offer waits for the hint addresses";
  call->terminate(Basic::ReasonLogicError);
  report_channel("192.0.2.1", "192.0.2.10");
  run_for(31000);
  EXPECT_EQ(last("INVITE"), nullptr);
}

TEST_F(SiphoneAgentTest, CallsAreNumberedAndListedAcrossAccounts) {
  Siphone::Private::Shared& s = engine->shared();
  auto a = dial();
  auto b = ring(sdp_text(6000));
  ASSERT_TRUE(b);
  EXPECT_EQ(a->callNumber(), 1u);
  EXPECT_EQ(b->callNumber(), 2u);
  EXPECT_EQ(s.activeCallCount(), 2);
  a.reset();
  EXPECT_EQ(s.activeCallCount(), 1) << "a destroyed call leaves the list at once";
  EXPECT_EQ(s.sipCalls()[0], b.get());
}

TEST_F(SiphoneAgentTest, JoinedCallsShareOneGroupAndTheirMediaGroup) {
  auto a = connected();
  auto b = dial();
  peer_call_id = "call-third";
  auto c = ring(sdp_text(6000));
  FakeMediaSession* ma = factory->live[0];
  FakeMediaSession* mb = factory->live[1];
  FakeMediaSession* mc = factory->live[2];
  b->join(*a);
  ASSERT_TRUE(a->callGroup());
  EXPECT_EQ(a->callGroup().get(), b->callGroup().get());
  ASSERT_EQ(a->callGroup()->members.size(), 2);
  EXPECT_EQ(a->callGroup()->members[0], a.get());
  EXPECT_EQ(a->callGroup()->members[1], b.get());
  EXPECT_EQ(mb->group, ma);
  EXPECT_TRUE(mb->groupActive);
  c->join(*b);
  EXPECT_EQ(a->callGroup()->members.size(), 3);
  EXPECT_EQ(mc->group, mb) << "joins the newest member that has a session";
  c->leaveCallGroup();
  EXPECT_EQ(c->callGroup().get(), nullptr);
  EXPECT_EQ(mc->group, nullptr);
  // Two members: when one leaves, the other leaves too.
  kivo::shared_ptr<Siphone::CallGroup> g = a->callGroup();
  a->leaveCallGroup();
  EXPECT_EQ(b->callGroup().get(), nullptr);
  EXPECT_EQ(g->members.size(), 0);
}

namespace {
class FakeCodec final : public Rtp::Bridge::ICommonCodecInfo {
 public:
  FakeCodec(const char* encoding, const char* payload) {
    encodingName = encoding;
    payloadNumber = payload;
    clockRate = 90000;
  }
};
}  // namespace

TEST(SiphoneEngine, FindsCodecsByTheirExactName) {
  sip_channel_test::fake_dispatcher* loop = new sip_channel_test::fake_dispatcher;
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  FakeDetector detector;
  kivo::network::communicator2 network(
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector), route);
  kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> video(new Rtp::MediaContext::VideoCodecInfos);
  video->emplace_back(new FakeCodec("VP8/90000", "107"));
  video->emplace_back(new FakeCodec("H264/90000", "109"));
  Siphone::Engine engine(network, {}, std::move(video), kivo::auto_ptr<Siphone::MediaFactory>(new FakeMediaFactory(route)));
  ASSERT_EQ(engine.videoCodecs().size(), 2);
  for (const char* name : {"107", "109"}) {
    const Siphone::Engine::Codec* c = engine.findVideoCodec(kivo::string_ref(name));
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(str(c->PayloadNumber), name);
  }
  for (const char* name : {"10", "1", "1090", "108", ""}) EXPECT_EQ(engine.findVideoCodec(kivo::string_ref(name)), nullptr) << name;
  EXPECT_EQ(engine.findAudioCodec(kivo::string_ref("107")), nullptr);
}

}  // namespace

namespace {

class SiphoneAgentMessages : public SiphoneFixture {
 protected:
  void SetUp() override {
    settings->Optional.Allow.Message = true;
    make_agent();
  }
  void deliver(int n) {
    const std::string body = "hi " + std::to_string(n);
    receive("MESSAGE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKm" +
                std::to_string(n) +
                "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=bob-tag\r\nTo: <sip:alice@example.com>\r\n"
                "Call-ID: msg-" + std::to_string(n) + "\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n",
            body);
  }
};

TEST_F(SiphoneAgentMessages, IncomingMessagesAreTakenOrAnsweredWithTheEnginesCode) {
  EXPECT_FALSE(agent->nextIncomingTextMessage());
  EXPECT_EQ(agent->peekIncomingTextMessage(), nullptr);
  const size_t before = transport->sent.size();
  agent->respondToIncomingTextMessage("480", "Temporarily Unavailable", Sip::Warning());
  EXPECT_EQ(transport->sent.size(), before) << "nothing queued, nothing answered";
  notice_counter notices;
  agent->notifyIncomingTextMessage(notices.make());
  deliver(1);
  deliver(2);
  EXPECT_EQ(notices.count, 1);
  ASSERT_NE(agent->peekIncomingTextMessage(), nullptr);
  agent->respondToIncomingTextMessage("480", "Temporarily Unavailable", Sip::Warning(kivo::string_ref("Away.")));
  const tree* refused = response("480");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(header_line(*refused, "Call-ID"), "Call-ID: msg-1");
  EXPECT_NE(header_line(*refused, "Warning").find("Away."), std::string::npos);
  EXPECT_TRUE(agent->nextIncomingTextMessage());
  const tree* ok = response("200");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(header_line(*ok, "Call-ID"), "Call-ID: msg-2");
  EXPECT_FALSE(agent->nextIncomingTextMessage());
}

TEST_F(SiphoneAgentMessages, AddressesAlwaysParseAndTheClientTransactionsAreCounted) {
  for (const char* text : {"sip:bob@example.com", "<sips:bob@example.com>", "tel:+15551234", "not an address"}) {
    auto a = agent->parseAddress(kivo::string_ref(text));
    EXPECT_TRUE(a) << text;
  }
  EXPECT_EQ(agent->unfinishedClientTransactionCount(), 0);
  auto call = dial();
  EXPECT_EQ(agent->unfinishedClientTransactionCount(), 1) << "the INVITE";
  respond("INVITE", "486", "Busy Here");
  run_for(40000);
  EXPECT_EQ(agent->unfinishedClientTransactionCount(), 0);
}

}  // namespace

namespace {

// A relay list without relays fails every connection attempt at once, and
// each maintenance run's reconnection fails again: the runs come after
// delays of 0, 10, 20, ... s, at most 60 s.
TEST_F(SiphoneFixture, FailedRelayConnectionsAreRetriedAfterGrowingDelays) {
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
  s->sip = *settings;
  s->msrp.reset(new Msrp::Core::RelaySettings);
  s->msrp->EnableConnectionSharing = true;
  agent = Siphone::UserAgent<Siphone::Sip>::create(
      *engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport), std::move(s), "");
  Msrp::Core::UserAgent* msrp = agent->core().msrp();
  ASSERT_NE(msrp, nullptr);
  EXPECT_EQ(agent->msrpRetryDelay(), 0);
  const int64_t t0 = now();
  kivo::auto_ptr<Msrp::Core::Session> session = msrp->createSession();
  run();
  // Each run raises the next delay by 10 s: the times of the runs show.
  std::vector<int64_t> runs;
  int32_t delay = 0;
  for (int second = 0; second <= 400; ++second) {
    if (agent->msrpRetryDelay() != delay) {
      delay = agent->msrpRetryDelay();
      runs.push_back(now() - t0);
    }
    run_for(1000);
  }
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 10000, 30000, 60000, 100000, 150000}));
  EXPECT_EQ(agent->msrpRetryDelay(), 60000);
  EXPECT_EQ(msrp->state(), Msrp::Core::Shared::Error);
  session.reset();
  run();
}

}  // namespace

namespace {

TEST_F(SiphoneAgentTest, ASecondQueryCancelsTheFirstAndOneCompletionRuns) {
  auto call = connected();
  // The channel is unknown again: queries wait for the transport.
  shared->networkParametersChanged();
  run();
  const int32_t hints = media().hintCount;
  notice_counter first, second;
  call->updateSignallingChannelAddresses(KIVO_HERE, first.make());
  call->updateSignallingChannelAddresses(KIVO_HERE, second.make());
  run();
  EXPECT_EQ(media().hintCount, hints) << "nothing known yet";
  report_channel("192.0.2.5", "192.0.2.10");
  EXPECT_EQ(media().hintCount, hints + 1) << "one result";
  EXPECT_EQ(first.count, 0) << "replaced before it ran";
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(call->signallingChannel().local.ipv4, ip("192.0.2.5").ipv4);
  EXPECT_EQ(media().networkChanges, 0);
}

}  // namespace
