// The client side of an event subscription over the account context and
// the real transaction layer: the SUBSCRIBE it builds, refreshes in virtual
// time, NOTIFYs answered and delivered, 423/481 handling, the un-SUBSCRIBE.
#include "Sip_Subscription.h"
#include "sip_presence_support.h"

using namespace sip_presence_test;

namespace {

const char* kContact = "Contact: <sip:bob@192.0.2.20:5060>\r\n";

class SubscriptionTest : public SipPresenceFixture {
 protected:
  kivo::auto_ptr<Sip::Subscription::Parameters> parameters(const char* event = "presence") {
    auto p = kivo::auto_ptr<Sip::Subscription::Parameters>(new Sip::Subscription::Parameters);
    p->target.user = kivo::stable_string("bob");
    p->target.host = kivo::stable_string("example.org");
    p->to = p->target;
    p->event = event;
    return p;
  }
  void start(kivo::auto_ptr<Sip::Subscription::Parameters> p = {}) {
    if (!shared) make();
    subscription.reset(new Sip::Subscription(*shared, p ? std::move(p) : parameters(),
                                             Sip::Subscription::TextNotifyCallback([this](kivo::string t, kivo::string b) {
                                               notifies.push_back(std::string(t.view()) + "|" + std::string(b.view()));
                                             })));
    states.arm = [this](kivo::auto_ptr<kivo::message> m) { subscription->notifyStateChanged(std::move(m)); };
    subscription->notifyStateChanged(states.make());
    run();
  }
  // The 2xx to the last SUBSCRIBE, with Contact.
  void accept(const std::string& extra = "Expires: 600\r\n") { respond("SUBSCRIBE", "200", "OK", kContact + extra); }
  int state() const { return subscription->state(); }

  kivo::auto_ptr<Sip::Subscription> subscription;
  std::vector<std::string> notifies;
  counter states;
};

}  // namespace

TEST_F(SubscriptionTest, PresenceSubscribeCarriesAcceptEventExpiresAndSupported) {
  auto p = parameters();
  p->accept.push_back(kivo::string("application/pidf+xml"));
  p->accept.push_back(kivo::string("multipart/related"));
  p->accept.push_back(kivo::string("application/rlmi+xml"));
  p->supported.push_back(kivo::string("eventlist"));
  start(std::move(p));
  ASSERT_EQ(distinct("SUBSCRIBE"), 1u);
  const tree& r = *last("SUBSCRIBE");
  EXPECT_EQ(attr(r, "uri"), "sip:bob@example.org");
  EXPECT_EQ(header(r, "Accept"), "application/pidf+xml, multipart/related, application/rlmi+xml");
  EXPECT_EQ(header(r, "Event"), "presence");
  EXPECT_EQ(header(r, "Expires"), "300");
  EXPECT_NE(header(r, "Supported").find("eventlist"), std::string::npos) << wire(r);
  EXPECT_NE(header(r, "To").find("sip:bob@example.org"), std::string::npos);
  EXPECT_EQ(state(), Sip::Subscription::Subscribing);
}

TEST_F(SubscriptionTest, RefreshFollowsTheGrantedExpiryInVirtualTime) {
  struct Case {
    const char* expires;  // header text, empty for none
    int64_t seconds;      // the expiry it counts as
  };
  for (const Case c : {Case{"600", 600}, Case{"0", 30}, Case{"", 300}, Case{"99999999999", 86400}}) {
    SCOPED_TRACE(c.expires);
    transport->sent.clear();
    start();
    accept(*c.expires ? std::string("Expires: ") + c.expires + "\r\n" : std::string());
    ASSERT_EQ(state(), Sip::Subscription::Subscribed);
    // The refresh comes 5 to 20 s before the expiry.
    run_for(c.seconds * 1000 - 20000 - 1);
    EXPECT_EQ(distinct("SUBSCRIBE"), 1u);
    run_for(15001 + 1);
    ASSERT_EQ(distinct("SUBSCRIBE"), 2u);
    EXPECT_EQ(state(), Sip::Subscription::Refreshing);
    const tree& refresh = *last("SUBSCRIBE");
    EXPECT_NE(header(refresh, "To").find("tag=peer-tag"), std::string::npos) << wire(refresh);
    accept();
    EXPECT_EQ(state(), Sip::Subscription::Subscribed);
    subscription.reset();
    run();
    respond("SUBSCRIBE", "200", "OK");  // the un-SUBSCRIBE
  }
}

TEST_F(SubscriptionTest, NotifyIsAnsweredDeliveredAndTerminatedIgnoringCase) {
  start();
  accept();
  const int before = states.count;
  receive_in_dialog("NOTIFY", 1, "Event: presence\r\nSubscription-State: active;expires=600\r\nContent-Type: application/pidf+xml\r\n",
                    "<presence/>");
  EXPECT_EQ(answer_code(1, "NOTIFY"), "200");
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_EQ(notifies[0], "application/pidf+xml|<presence/>");
  EXPECT_EQ(state(), Sip::Subscription::Subscribed);
  receive_in_dialog("NOTIFY", 2, "Event: presence\r\nSubscription-State: TERMINATED;reason=noresource\r\nContent-Type: application/pidf+xml\r\n",
                    "<last/>");
  EXPECT_EQ(answer_code(2, "NOTIFY"), "200");
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_EQ(notifies[1], "application/pidf+xml|<last/>");
  EXPECT_EQ(state(), Sip::Subscription::Terminated);
  EXPECT_GT(states.count, before);
  // No dialog is left, so nothing more goes out, not even at the end.
  const size_t sent = distinct("SUBSCRIBE");
  subscription.reset();
  run();
  EXPECT_EQ(distinct("SUBSCRIBE"), sent);
}

TEST_F(SubscriptionTest, OtherRequestsInTheDialogGet501) {
  start();
  accept();
  for (const char* method : {"MESSAGE", "INFO"}) {
    receive_in_dialog(method, 5, "Content-Type: text/plain\r\n", "x");
    EXPECT_EQ(answer_code(5, method), "501") << method;
  }
  EXPECT_EQ(state(), Sip::Subscription::Subscribed);
}

TEST_F(SubscriptionTest, ResetAndDestructionSendOneUnsubscribeWithoutBodyResetSilentlyNone) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    transport->sent.clear();
    start();
    Sip::ContentType type;
    type.type = "application/simple-filter+xml";
    subscription->setBody(type, "<filter/>");
    run();
    accept();
    // The body set before the 2xx goes out with the first refresh at once.
    ASSERT_EQ(distinct("SUBSCRIBE"), 2u);
    EXPECT_EQ(body(*last("SUBSCRIBE")), "<filter/>");
    accept();
    const size_t before = distinct("SUBSCRIBE");
    if (variant == 0) subscription->reset();
    if (variant == 1) subscription.reset();
    if (variant == 2) subscription->resetSilently();
    run();
    if (variant == 2) {
      EXPECT_EQ(distinct("SUBSCRIBE"), before);
    } else {
      ASSERT_EQ(distinct("SUBSCRIBE"), before + 1);
      EXPECT_EQ(header(*last("SUBSCRIBE"), "Expires"), "0");
      EXPECT_EQ(body(*last("SUBSCRIBE")), "");
    }
    subscription.reset();
    run();
  }
}

TEST_F(SubscriptionTest, A481ToARefreshStartsOverWithoutUnsubscribe) {
  start();
  accept();
  subscription->subscribe();  // refresh now
  run();
  ASSERT_EQ(distinct("SUBSCRIBE"), 2u);
  const std::string firstCallId = header(*sent("SUBSCRIBE")[0], "Call-ID");
  respond("SUBSCRIBE", "481", "Subscription Does Not Exist");
  ASSERT_EQ(distinct("SUBSCRIBE"), 3u);
  const tree& fresh = *last("SUBSCRIBE");
  EXPECT_NE(header(fresh, "Call-ID"), firstCallId);
  EXPECT_EQ(header(fresh, "To").find("tag="), std::string::npos);
  EXPECT_EQ(state(), Sip::Subscription::Subscribing);
  accept();
  EXPECT_EQ(state(), Sip::Subscription::Subscribed);
  for (const tree* s : sent("SUBSCRIBE")) EXPECT_NE(header(*s, "Expires"), "0");
}

TEST_F(SubscriptionTest, IntervalTooBriefRetriesWithMinExpiresOrFails) {
  struct Case {
    const char* minExpires;
    bool retried;
  };
  for (const Case c : {Case{"Min-Expires: 600\r\n", true}, Case{"", false}, Case{"Min-Expires: 300\r\n", false}}) {
    SCOPED_TRACE(c.minExpires);
    transport->sent.clear();
    start();
    respond("SUBSCRIBE", "423", "Interval Too Brief", c.minExpires);
    if (c.retried) {
      ASSERT_EQ(distinct("SUBSCRIBE"), 2u);
      EXPECT_EQ(header(*last("SUBSCRIBE"), "Expires"), "600");
      EXPECT_EQ(state(), Sip::Subscription::Subscribing);
    } else {
      EXPECT_EQ(distinct("SUBSCRIBE"), 1u);
      EXPECT_EQ(state(), Sip::Subscription::Error);
      EXPECT_FALSE(subscription->error().to_string().empty());
    }
    subscription.reset();
  }
}

TEST_F(SubscriptionTest, RejectionAndNetworkChangeWhileSubscribingEndInError) {
  start();
  respond("SUBSCRIBE", "403", "Forbidden");
  EXPECT_EQ(state(), Sip::Subscription::Error);
  EXPECT_EQ(std::string(subscription->lastResponseCode().view()), "403");
  subscription->subscribe();
  run();
  EXPECT_EQ(distinct("SUBSCRIBE"), 1u);  // nothing leaves Error but a reset

  start();
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(state(), Sip::Subscription::Error);
}

TEST_F(SubscriptionTest, NetworkChangeWhileSubscribedRefreshesAtOnce) {
  start();
  accept();
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(distinct("SUBSCRIBE"), 2u);
  EXPECT_EQ(state(), Sip::Subscription::Refreshing);
}

namespace {

// Records what a subscription asks of its refresh scheduler.
struct RecordingScheduler final : Sip::RefreshScheduler {
  std::vector<uint32_t>* asked;
  explicit RecordingScheduler(std::vector<uint32_t>* a) : asked(a) {}
  kivo::shared_ptr<Ticket> schedule(uint32_t ms) override {
    asked->push_back(ms);
    return kivo::shared_ptr<Ticket>(new Ticket);
  }
};

struct RecordingFactory final : Sip::RefreshSchedulerFactory {
  std::vector<uint32_t> asked;
  kivo::auto_ptr<Sip::RefreshScheduler> create(Sip::Subscription&) override {
    return kivo::auto_ptr<Sip::RefreshScheduler>(new RecordingScheduler(&asked));
  }
  kivo::auto_ptr<Sip::RefreshScheduler> create(Sip::RegistrationHandle&) override { return {}; }
};

}  // namespace

TEST_F(SubscriptionTest, ARefreshSchedulerDecidesWhenToSubscribe) {
  make();
  RecordingFactory factory;
  subscription.reset(new Sip::Subscription(*shared, parameters(),
                                           Sip::Subscription::TextNotifyCallback([](kivo::string, kivo::string) {}),
                                           &factory));
  run();
  EXPECT_EQ(state(), Sip::Subscription::NotSubscribed);
  EXPECT_EQ(distinct("SUBSCRIBE"), 0u);
  EXPECT_EQ(factory.asked, std::vector<uint32_t>{0});
  subscription->subscribe();
  run();
  EXPECT_EQ(distinct("SUBSCRIBE"), 1u);
  accept("Expires: 600\r\n");
  EXPECT_EQ(state(), Sip::Subscription::Subscribed);
  EXPECT_EQ(factory.asked, (std::vector<uint32_t>{0, 600000}));
  run_for(700000);  // no timer of its own
  EXPECT_EQ(distinct("SUBSCRIBE"), 1u);
  // Under a scheduler a network change is an error even when stable.
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(state(), Sip::Subscription::Error);
}
