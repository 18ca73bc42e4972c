// Publication with PUBLISH over the account context and the real
// transaction layer: initial, refresh, modify and removal requests, entity
// tags, 412 and 423, refresh timing in virtual time, transport failures.
#include "Sip_Publication.h"
#include "kivo_net_platform.h"
#include "sip_presence_support.h"

using namespace sip_presence_test;

namespace {

class PublicationTest : public SipPresenceFixture {
 protected:
  void start() {
    if (!shared) make();
    auto p = kivo::auto_ptr<Sip::Publication::Parameters>(new Sip::Publication::Parameters);
    p->address.user = kivo::stable_string("alice");
    p->address.host = kivo::stable_string("example.com");
    p->event = "presence";
    p->cseq = "1";
    publication.reset(new Sip::Publication(*shared, std::move(p)));
  }
  void ok(const std::string& etag = "e1", const std::string& expires = "600") {
    respond("PUBLISH", "200", "OK", "SIP-ETag: " + etag + "\r\n" + (expires.empty() ? "" : "Expires: " + expires + "\r\n"));
  }
  const tree& lastPublish() { return *last("PUBLISH"); }
  int state() const { return publication->state; }

  kivo::auto_ptr<Sip::Publication> publication;
};

}  // namespace

TEST_F(PublicationTest, InitialRefreshModifyRemove) {
  start();
  publication->publish("application/pidf+xml", "<a/>");
  run();
  ASSERT_EQ(distinct("PUBLISH"), 1u);
  const tree& initial = lastPublish();
  EXPECT_EQ(attr(initial, "uri"), "sip:alice@example.com");
  EXPECT_EQ(header(initial, "Event"), "presence");
  EXPECT_EQ(header(initial, "Expires"), "300");
  EXPECT_EQ(header(initial, "SIP-If-Match"), "");
  EXPECT_EQ(header(initial, "Contact"), "");
  EXPECT_EQ(header(initial, "Content-Type"), "application/pidf+xml");
  EXPECT_EQ(body(initial), "<a/>");
  EXPECT_EQ(header(initial, "CSeq"), "1 PUBLISH");
  ok("e1");
  EXPECT_EQ(state(), Sip::Publication::Published);
  EXPECT_EQ(std::string(publication->parameters().cseq.view()), "2");

  publication->publish();  // a refresh: same content
  run();
  const tree& refresh = lastPublish();
  EXPECT_EQ(header(refresh, "SIP-If-Match"), "e1");
  EXPECT_EQ(body(refresh), "");
  EXPECT_EQ(header(refresh, "Call-ID"), header(initial, "Call-ID"));
  ok("e2");

  publication->publish("application/pidf+xml", "<b/>");  // modify
  run();
  EXPECT_EQ(header(lastPublish(), "SIP-If-Match"), "e2");
  EXPECT_EQ(body(lastPublish()), "<b/>");
  ok("e3");

  publication->unpublish();
  run();
  EXPECT_EQ(state(), Sip::Publication::Unpublishing);
  EXPECT_EQ(header(lastPublish(), "Expires"), "0");
  EXPECT_EQ(header(lastPublish(), "SIP-If-Match"), "e3");
  EXPECT_EQ(body(lastPublish()), "");
  ok("e4");
  EXPECT_EQ(state(), Sip::Publication::NotPublished);
}

TEST_F(PublicationTest, BodiesChangedInFlightWaitForTheAnswer) {
  start();
  publication->publish("application/pidf+xml", "<a/>");
  publication->publish("application/pidf+xml", "<b/>");
  publication->publish("application/pidf+xml", "<c/>");
  run();
  EXPECT_EQ(distinct("PUBLISH"), 1u);
  ok("e1");
  // The 2xx of the initial one; the owner changed the content meanwhile:
  // the next goes out at once, in place of the published state.
  ASSERT_EQ(distinct("PUBLISH"), 2u);
  EXPECT_EQ(body(lastPublish()), "<c/>");
  EXPECT_EQ(state(), Sip::Publication::Publishing);
  ok("e2");
  EXPECT_EQ(state(), Sip::Publication::Published);
}

TEST_F(PublicationTest, UnpublishDuringTheInitialPublishRemovesAfterIts2xx) {
  start();
  publication->publish("application/pidf+xml", "<a/>");
  run();
  publication->unpublish();
  run();
  EXPECT_EQ(distinct("PUBLISH"), 1u);
  ok("e1");
  ASSERT_EQ(distinct("PUBLISH"), 2u);
  EXPECT_EQ(header(lastPublish(), "Expires"), "0");
  EXPECT_EQ(header(lastPublish(), "SIP-If-Match"), "e1");
  EXPECT_EQ(state(), Sip::Publication::Unpublishing);
}

TEST_F(PublicationTest, RefreshTimerFollowsTheGrantedExpiry) {
  struct Case {
    const char* expires;
    int64_t seconds;
  };
  for (const Case c : {Case{"600", 600}, Case{"3", 30}, Case{"100000", 86400}, Case{"", 300}}) {
    SCOPED_TRACE(c.expires);
    transport->sent.clear();
    start();
    publication->publish("application/pidf+xml", "<a/>");
    run();
    ok("e1", c.expires);
    EXPECT_EQ(publication->grantedExpires(), uint32_t(c.seconds));
    run_for(c.seconds * 1000 - 20000 - 1);
    EXPECT_EQ(distinct("PUBLISH"), 1u);
    run_for(15002);
    ASSERT_EQ(distinct("PUBLISH"), 2u);
    EXPECT_EQ(header(lastPublish(), "SIP-If-Match"), "e1");
    publication.reset();
    run();
  }
}

TEST_F(PublicationTest, PreconditionFailedStartsAFreshPublication) {
  start();
  publication->publish("application/pidf+xml", "<a/>");
  run();
  ok("e1");
  publication->publish();
  run();
  respond("PUBLISH", "412", "Conditional Request Failed");
  ASSERT_EQ(distinct("PUBLISH"), 3u);
  EXPECT_EQ(header(lastPublish(), "SIP-If-Match"), "");
  EXPECT_EQ(body(lastPublish()), "<a/>");
  ok("e9");
  EXPECT_EQ(state(), Sip::Publication::Published);
  EXPECT_EQ(std::string(publication->parameters().etag.view()), "e9");
}

TEST_F(PublicationTest, IntervalTooBriefAndFailures) {
  start();
  publication->publish("application/pidf+xml", "<a/>");
  run();
  respond("PUBLISH", "423", "Interval Too Brief", "Min-Expires: 600\r\n");
  ASSERT_EQ(distinct("PUBLISH"), 2u);
  EXPECT_EQ(header(lastPublish(), "Expires"), "600");
  respond("PUBLISH", "423", "Interval Too Brief");
  EXPECT_EQ(state(), Sip::Publication::Error);
  EXPECT_EQ(distinct("PUBLISH"), 2u);

  struct Case {
    const char* code;
    int state;
  };
  for (const Case c : {Case{"403", Sip::Publication::Unauthorized}, Case{"500", Sip::Publication::Error}}) {
    publication->reset();
    publication->publish("application/pidf+xml", "<a/>");
    run();
    respond("PUBLISH", c.code, "No");
    EXPECT_EQ(state(), c.state) << c.code;
  }
}

TEST_F(PublicationTest, OnlyTransportFailuresTowardsOurNextHopMoveTheState) {
  namespace sip_error = kivo::network::sip::error;
  using kivo::network::socket_error;
  settings->RouteSet.clear();
  settings->RouteSet.push_back(route("192.0.2.10", "5060", "tcp"));
  start();
  publication->publish("application/pidf+xml", "<a/>");
  run();
  ok("e1");
  // Another host's failure is not ours.
  fail_transport("192.0.2.77", "5060", "tcp", sip_error::transport_disconnected, sip_error::domain());
  EXPECT_EQ(state(), Sip::Publication::Published);
  EXPECT_EQ(distinct("PUBLISH"), 1u);
  // Ours: a fresh initial publication at once.
  fail_transport("192.0.2.10", "5060", "tcp", sip_error::transport_disconnected, sip_error::domain());
  ASSERT_EQ(distinct("PUBLISH"), 2u);
  EXPECT_EQ(header(*requests("PUBLISH").back(), "SIP-If-Match"), "");
  EXPECT_EQ(body(*requests("PUBLISH").back()), "<a/>");
  EXPECT_EQ(state(), Sip::Publication::Publishing);
  // A refused connection waits 2 s before the next attempt.
  fail_transport("192.0.2.10", "5060", "tcp", socket_error::cannot_connect, socket_error::domain());
  run_for(1990);
  EXPECT_EQ(distinct("PUBLISH"), 2u);
  run_for(20);
  EXPECT_EQ(distinct("PUBLISH"), 3u);
  // The third retry is the last.
  fail_transport("192.0.2.10", "5060", "tcp", sip_error::transport_disconnected, sip_error::domain());
  EXPECT_EQ(distinct("PUBLISH"), 4u);
  fail_transport("192.0.2.10", "5060", "tcp", sip_error::transport_disconnected, sip_error::domain());
  EXPECT_EQ(state(), Sip::Publication::Error);
  EXPECT_EQ(distinct("PUBLISH"), 4u);
}

TEST_F(PublicationTest, TransportFailuresThatAreNotRetriedEndInError) {
  namespace sip_error = kivo::network::sip::error;
  using kivo::network::socket_error;
  start();  // over udp
  fail_transport("192.0.2.10", "5060", "udp", sip_error::transport_disconnected, sip_error::domain());
  EXPECT_EQ(state(), Sip::Publication::Error);  // while NotPublished
  publication->reset();
  publication->publish("application/pidf+xml", "<a/>");
  run();
  fail_transport("192.0.2.10", "5060", "udp", socket_error::cannot_connect, socket_error::domain());
  EXPECT_EQ(state(), Sip::Publication::Error);
  run_for(5000);
  EXPECT_EQ(distinct("PUBLISH"), 1u);
}
