// Offer/answer flows between two sessions with real stream networks on
// loopback: the first exchange with RTP both ways, hold and resume,
// provisional and final answers, repeated and failed offers, answers in the
// wrong state.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/message_window.h"
#include "rtp_session_net_support.h"
#include "rtp_session_support.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;
using D = kivo::sdp::direction;

struct Pair {
  explicit Pair(const Party::Configure& configure = {})
      : a(env, S::CallDirection::Outgoing, configure), b(env, S::CallDirection::Incoming, configure) {}
  NetEnvironment env;
  Party a;
  Party b;
};

bool bothStarted(Party& a, Party& b) {
  return pumpUntil([&] {
    return a.audioNetworkState() == Rtp::Private::Network::Started &&
           b.audioNetworkState() == Rtp::Private::Network::Started;
  });
}

// Sends packets from one party (and, when given, from the other too, as in
// a call where both talk) until the other's stream has seen `want`.
bool flows(Party& from, Party& to, size_t want, bool bothTalk = false) {
  const uint8_t payload[160] = {0x55};
  uint32_t timestamp = 1000;
  const size_t before = to.sink.count();
  for (int i = 0; i < 400; ++i) {
    from.audioNetwork()->sender().payloadSinkWrite(0, timestamp, payload, 160);
    if (bothTalk) to.audioNetwork()->sender().payloadSinkWrite(0, timestamp, payload, 160);
    timestamp += 160;
    if (pumpUntil([&] { return to.sink.count() >= before + want; }, i < 40 ? 5 : 50)) return true;
  }
  return false;
}

D audioDirection(const kivo::sdp::session_description& d) {
  for (const auto& m : d.media)
    if (m->line.media == "audio") return m->attributes.direction;
  return D::none;
}

class FirstExchange : public testing::TestWithParam<int32_t> {};

// Plain RTP and SDES-SRTP (the keys reach both networks with the answer).
TEST_P(FirstExchange, CarriesRtpBothWays) {
  const int32_t sdes = GetParam();
  Pair p([sdes](Rtp::Settings& s) {
    s.Srtp.Incoming.Sdes.Mode = sdes;
    s.Srtp.Outgoing.Sdes.Mode = sdes;
  });
  ASSERT_TRUE(exchange(p.a, p.b));
  ASSERT_TRUE(bothStarted(p.a, p.b));

  // Each side's description names the address its network gathered.
  const auto offer = p.a.s().ourDescription();
  // With SDES the secure line comes first, the plain one after it.
  ASSERT_EQ(offer->media.size(), sdes ? 2 : 1);
  const kivo::network::address aRtp = p.a.s().audio.network->defaultLocalRtpAddress();
  EXPECT_EQ(aRtp.ipv4, 0x7F000001u);
  EXPECT_EQ(std::string(offer->media[0]->line.port.data(), size_t(offer->media[0]->line.port.size())),
            std::to_string(aRtp.port));
  ASSERT_TRUE(p.b.s().audio.info);
  EXPECT_EQ(p.b.s().audio.info->rtpAddress.port, aRtp.port);
  ASSERT_TRUE(p.a.s().audio.info);
  EXPECT_EQ(p.a.s().audio.info->rtpAddress.port, p.b.s().audio.network->defaultLocalRtpAddress().port);

  ASSERT_TRUE(flows(p.a, p.b, 15));
  ASSERT_TRUE(flows(p.b, p.a, 15));
  const int32_t chosen = p.a.s().audio.info->chosenPayloadType;
  for (int32_t pt : p.b.sink.payloadTypes()) EXPECT_EQ(pt, chosen);
  for (uint32_t ssrc : p.b.sink.ssrcs()) EXPECT_EQ(ssrc, p.a.s().audioRecord.ssrc);
  EXPECT_EQ(p.a.s().theirHoldState(), S::HoldState::Active);
  EXPECT_EQ(p.b.s().theirHoldState(), S::HoldState::Active);
  const std::string protocol(offer->media[0]->line.protocol.data(), size_t(offer->media[0]->line.protocol.size()));
  for (Party* party : {&p.a, &p.b}) {
    kivo::critical_section_lock lock(party->s().audioRecord.lock);
    if (sdes != Rtp::Settings::SecurityMode::Disabled) {
      EXPECT_EQ(protocol, "RTP/SAVP");
      EXPECT_EQ(party->s().audioRecord.security.keyExchange, Rtp::KeyExchange::Sdes);
      EXPECT_EQ(party->s().audioRecord.security.state, S::SecurityStatus::Encrypted);
    } else {
      EXPECT_EQ(protocol, "RTP/AVP");
      EXPECT_FALSE(party->s().audioRecord.srtp);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(SessionOfferAnswer, FirstExchange,
                         testing::Values(Rtp::Settings::SecurityMode::Disabled, Rtp::Settings::SecurityMode::BestEffort));

TEST(SessionOfferAnswer, HoldAndResumeRenegotiateDirections) {
  Pair p;
  ASSERT_TRUE(exchange(p.a, p.b));
  const int32_t firstVersion = std::stoi(std::string(p.a.s().ourDescription()->origin.session_version.data()));
  struct Step {
    int32_t hold;
    D offered;
    D answered;
    int32_t bSeesA;
  };
  const Step steps[] = {
      {S::HoldState::Held, D::sendonly, D::recvonly, S::HoldState::Held},
      {S::HoldState::Active, D::sendrecv, D::sendrecv, S::HoldState::Active},
  };
  for (const Step& step : steps) {
    p.a.s().setHoldState(step.hold);
    // The change becomes an offer at once (no transaction is open).
    ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
    const auto offer = p.a.s().ourDescription();
    EXPECT_EQ(audioDirection(*offer), step.offered);
    p.b.s().processTheirOffer(*offer);
    ASSERT_TRUE(pumpUntil([&] { return p.b.s().state() == S::OurAnswerReady; }));
    const auto answer = p.b.s().takeOurAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(audioDirection(*answer), step.answered);
    p.a.s().processTheirFinalAnswer(*offer, *answer);
    EXPECT_EQ(p.a.s().state(), S::NotInTransaction);
    ASSERT_TRUE(pumpUntil([&] { return p.b.s().theirHoldState() == step.bSeesA; }));
  }
  // Offers and answers share one counter: two more offers of A.
  EXPECT_EQ(std::stoi(std::string(p.a.s().ourDescription()->origin.session_version.data())), firstVersion + 2);
  ASSERT_TRUE(flows(p.a, p.b, 5));
}

TEST(SessionOfferAnswer, ProvisionalAnswerKeepsTheOfferOpenUntilTheFinalOne) {
  Pair p;
  const auto offer = offerUntilAnswerReady(p.a, p.b, false);
  ASSERT_TRUE(offer);
  // Not concluded yet: the answer is a copy and the transaction stays.
  const auto early = p.b.s().takeOurAnswer();
  ASSERT_TRUE(early);
  EXPECT_EQ(p.b.s().state(), S::OurAnswerReady);

  p.a.s().processTheirAnswer(*offer, *early, false, false);
  EXPECT_EQ(p.a.s().state(), S::OurOfferChanged);
  EXPECT_FALSE(p.a.s().audio.earlySessionConcluded);
  p.a.s().processTheirAnswer(*offer, *early, true, true);
  EXPECT_EQ(p.a.s().state(), S::NotInTransaction);
  EXPECT_TRUE(p.a.s().audio.earlySessionConcluded);

  p.b.s().concludeEarlySession(true);
  const auto final = p.b.s().takeOurAnswer();
  ASSERT_TRUE(final);
  EXPECT_EQ(p.b.s().state(), S::NotInTransaction);
  ASSERT_TRUE(bothStarted(p.a, p.b));
}

TEST(SessionOfferAnswer, OperationsInTheWrongStateFailOrWait) {
  Pair p;
  ASSERT_TRUE(exchange(p.a, p.b));
  const auto offer = p.a.s().ourDescription();

  // An offer that arrives again in NotInTransaction is answered anew, with
  // a higher version. Our description keeps the version from before the
  // first answer, which had the next one.
  const std::string before(p.b.s().ourDescription()->origin.session_version.data());
  p.b.s().processTheirOffer(*offer);
  ASSERT_TRUE(pumpUntil([&] { return p.b.s().state() == S::OurAnswerReady; }));
  const auto again = p.b.s().takeOurAnswer();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::stoi(std::string(again->origin.session_version.data())), std::stoi(before) + 2);

  // An answer arriving twice: the session fails with "Unexpected state.".
  p.a.s().processTheirAnswer(*offer, *again, true, true);
  EXPECT_EQ(p.a.s().state(), S::Error);
  ASSERT_FALSE(p.a.s().errors().empty());
  EXPECT_EQ(std::string(p.a.s().errors().top().note.data(), size_t(p.a.s().errors().top().note.size())),
            "Unexpected state.");

  // prepareOurOffer does nothing in Error; ourOfferFailed leaves it and
  // runs no pending change: the hold waits for the next request.
  p.a.s().prepareOurOffer();
  EXPECT_EQ(p.a.s().state(), S::Error);
  p.a.s().setHoldState(S::HoldState::Held);
  EXPECT_EQ(p.a.s().state(), S::Error);
  p.a.s().ourOfferFailed(*offer);
  EXPECT_EQ(p.a.s().state(), S::NotInTransaction);
  EXPECT_EQ(p.a.s().ourHoldState(), S::HoldState::Active);
  p.a.s().forceOurOffer();
  ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
  EXPECT_EQ(p.a.s().ourHoldState(), S::HoldState::Held);
  EXPECT_EQ(audioDirection(*p.a.s().ourDescription()), D::sendonly);
}

TEST(SessionOfferAnswer, RepeatedOfferWhileAnsweringIsIgnored) {
  Pair p;
  const auto offer = offerUntilAnswerReady(p.a, p.b, false);
  ASSERT_TRUE(offer);
  const std::string version(p.b.s().takeOurAnswer()->origin.session_version.data());
  p.b.s().processTheirOffer(*offer);
  EXPECT_EQ(p.b.s().state(), S::OurAnswerReady);
  platform::pump_pending();
  EXPECT_EQ(std::string(p.b.s().takeOurAnswer()->origin.session_version.data()), version);
}

TEST(SessionOfferAnswer, ForceOfferDuringAnExchangeFollowsItsEnd) {
  Pair p;
  p.a.s().prepareOurOffer();
  ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
  p.a.s().forceOurOffer();
  EXPECT_EQ(p.a.s().state(), S::OurOfferChanged);
  // Already offering: the offer is the one made above.
  const auto offer = offerUntilAnswerReady(p.a, p.b, true);
  ASSERT_TRUE(offer);
  const auto answer = p.b.s().takeOurAnswer();
  p.a.s().processTheirFinalAnswer(*offer, *answer);
  // The pending force makes the next offer right away.
  EXPECT_EQ(p.a.s().state(), S::PreparingOurOffer);
  ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
}

TEST(SessionOfferAnswer, NothingAcceptableGivesANullAnswer) {
  Pair p;
  p.a.s().prepareOurOffer();
  ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
  auto offer = p.a.s().ourDescription();
  offer->media[0]->line.protocol = "RTP/XYZ";
  p.b.s().processTheirOfferAndConclude(*offer, true);
  ASSERT_TRUE(pumpUntil([&] { return p.b.s().state() == S::OurAnswerReady; }));
  EXPECT_FALSE(p.b.s().takeOurAnswer());
  EXPECT_EQ(p.b.s().state(), S::NotInTransaction);
}

// No media sockets: no network can be made. The session retries every
// 500 ms and fails with "NoNetwork" after the configured wait.
TEST(SessionNetworks, NoNetworkAfterTheWait) {
  platform::scoped_virtual_time clock;
  SessionLog log;
  NetEnvironment env;
  Party a(env, S::CallDirection::Outgoing, [](Rtp::Settings& s) { s.MaxTimeToWaitForWorkingNetworkInMilliSeconds = 3000; });
  a.context->sockets = nullptr;
  a.s().prepareOurOffer();
  platform::pump_pending();
  EXPECT_EQ(a.s().state(), S::PreparingOurOffer);
  EXPECT_TRUE(a.s().noNetwork());
  for (int ms = 0; ms < 2900; ms += 100) {
    clock.time().advance_ms(100);
    platform::pump_pending();
  }
  EXPECT_EQ(a.s().state(), S::PreparingOurOffer);
  clock.time().advance_ms(100);
  platform::pump_pending();
  ASSERT_EQ(a.s().state(), S::Error);
  EXPECT_TRUE(a.s().errors().contains(kivo::error_code{S::Error_::NoNetwork, &S::Error_::domain()}));
  int retries = 0;
  log.settle();
  for (const auto& e : log.entries)
    if (e->message.starts_with(kivo::string_ref("Rtp::Session::networkParametersChanged"))) ++retries;
  // The first run and one every 500 ms.
  EXPECT_GE(retries, 6);
  EXPECT_LE(retries, 7);
}

}  // namespace
}  // namespace rtp_session_test

namespace rtp_session_test {
namespace {

// The peer's answer names a port where nothing listens. With
// UseIncomingMediaAddressForOutgoingMedia our media follows the peer's
// media to where it really comes from on the next tick; without it our
// media keeps going to the described port.
TEST(SessionNetworks, IncomingMediaAddressRedirectsOurMediaOnTheNextTick) {
  for (const bool useIncoming : {true, false}) {
    Pair p([useIncoming](Rtp::Settings& s) { s.NatTraversal.UseIncomingMediaAddressForOutgoingMedia = useIncoming; });
    const auto offer = offerUntilAnswerReady(p.a, p.b, true);
    ASSERT_TRUE(offer);
    auto answer = p.b.s().takeOurAnswer();
    ASSERT_TRUE(answer);
    answer->media[0]->line.port = "9";
    p.a.s().processTheirFinalAnswer(*offer, *answer);
    ASSERT_TRUE(bothStarted(p.a, p.b));
    ASSERT_TRUE(flows(p.b, p.a, 15));
    if (useIncoming) {
      // B keeps talking: an update of A's network restarts its check of
      // where B's media comes from.
      EXPECT_TRUE(flows(p.a, p.b, 5, true));
    } else {
      const uint8_t payload[160] = {};
      for (int i = 0; i < 30; ++i) p.a.audioNetwork()->sender().payloadSinkWrite(0, 160u * uint32_t(i), payload, 160);
      EXPECT_FALSE(pumpUntil([&] { return p.b.sink.count() > 0; }, 600));
    }
  }
}

}  // namespace
}  // namespace rtp_session_test

namespace rtp_session_test {
namespace {

std::string wmsOf(const kivo::sdp::session_description& d) {
  std::string out;
  for (const auto& g : d.attributes.msid_semantics)
    for (const auto& id : g.ids) out += std::string(g.semantics.view()) + " " + std::string(id.data(), size_t(id.size()));
  return out;
}

TEST(SessionOfferAnswer, WmsIdentityIsNewInEveryOfferAndAnswer) {
  for (const bool wms : {true, false}) {
    Pair p([wms](Rtp::Settings& s) { s.EnableWmsSemantic = wms; });
    const auto offer = offerUntilAnswerReady(p.a, p.b, true);
    ASSERT_TRUE(offer);
    const auto answer = p.b.s().takeOurAnswer();
    ASSERT_TRUE(answer);
    p.a.s().processTheirFinalAnswer(*offer, *answer);
    p.a.s().forceOurOffer();
    ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
    const auto second = p.a.s().ourDescription();
    const std::string texts[3] = {wmsOf(*offer), wmsOf(*answer), wmsOf(*second)};
    for (const std::string& t : texts) EXPECT_EQ(t.size(), wms ? 4u + 36u : 0u) << t;
    if (wms) {
      EXPECT_NE(texts[0], texts[1]);
      EXPECT_NE(texts[0], texts[2]);
      EXPECT_EQ(texts[0].substr(0, 4), "WMS ");
      EXPECT_EQ(texts[0][4 + 14], '4');  // version 4
    }
  }
}

}  // namespace
}  // namespace rtp_session_test

namespace rtp_session_test {
namespace {

// The direction of our answer line and their hold state by the direction
// their offer gives, with us active and held; a hold address without a
// direction counts as sendonly.
TEST(SessionOfferAnswer, AnswerDirectionFollowsTheirOffer) {
  struct Case {
    D theirs;
    bool holdAddress;
    int32_t ourHold;
    D answer;
    int32_t theirHold;
  };
  using H = S::HoldState;
  const Case cases[] = {
      {D::inactive, false, H::Active, D::inactive, H::Held},  {D::sendonly, false, H::Active, D::recvonly, H::Held},
      {D::recvonly, false, H::Active, D::sendonly, H::Active}, {D::sendrecv, false, H::Active, D::sendrecv, H::Active},
      {D::inactive, false, H::Held, D::inactive, H::Held},    {D::sendonly, false, H::Held, D::inactive, H::Held},
      {D::recvonly, false, H::Held, D::inactive, H::Active},  {D::sendrecv, false, H::Held, D::sendonly, H::Active},
      {D::none, true, H::Active, D::recvonly, H::Held},       {D::none, false, H::Active, D::sendrecv, H::Active},
  };
  for (const Case& c : cases) {
    Pair p;
    p.b.s().setHoldState(c.ourHold);
    p.a.s().prepareOurOffer();
    ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
    auto offer = p.a.s().ourDescription();
    offer->media[0]->attributes.direction = c.theirs;
    if (c.holdAddress) {
      offer->connection.reset();
      offer->media[0]->connections.clear();
      kivo::sdp::connection& hold = *offer->media[0]->connections.emplace_back(new kivo::sdp::connection);
      hold.network_type = "IN";
      hold.address_type = "IP4";
      hold.address = "0.0.0.0";
    }
    p.b.s().processTheirOfferAndConclude(*offer, true);
    ASSERT_TRUE(pumpUntil([&] { return p.b.s().state() == S::OurAnswerReady; }));
    const auto answer = p.b.s().takeOurAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(audioDirection(*answer), c.answer) << int(c.theirs) << " " << c.ourHold;
    ASSERT_TRUE(pumpUntil([&] { return p.b.s().audio.info != nullptr; }));
    EXPECT_EQ(p.b.s().audio.info->theirHoldState, c.theirHold) << int(c.theirs) << " " << c.ourHold;
    EXPECT_EQ(p.b.s().theirHoldState(), c.theirHold);
  }
}

}  // namespace
}  // namespace rtp_session_test

namespace rtp_session_test {
namespace {

// An answer with nothing acceptable ends the transaction and leaves the
// session usable; nothing is applied.
TEST(SessionOfferAnswer, AnswerWithNothingAcceptableEndsTheTransaction) {
  Pair p;
  const auto offer = offerUntilAnswerReady(p.a, p.b, true);
  ASSERT_TRUE(offer);
  auto answer = p.b.s().takeOurAnswer();
  ASSERT_TRUE(answer);
  const std::string before = sdpText(*p.a.s().ourDescription());
  answer->media[0]->line.protocol = "RTP/XYZ";
  p.a.s().processTheirFinalAnswer(*offer, *answer);
  EXPECT_EQ(p.a.s().state(), S::NotInTransaction);
  EXPECT_TRUE(p.a.s().errors().empty());
  EXPECT_FALSE(p.a.s().audio.info);
  EXPECT_EQ(sdpText(*p.a.s().ourDescription()), before);
  EXPECT_EQ(p.a.audioNetworkState(), Rtp::Private::Network::Ready);
  // A later offer goes through.
  p.a.s().forceOurOffer();
  ASSERT_TRUE(pumpUntil([&] { return p.a.s().state() == S::OurOfferChanged; }));
}

}  // namespace
}  // namespace rtp_session_test
