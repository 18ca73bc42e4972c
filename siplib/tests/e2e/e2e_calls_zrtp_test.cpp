// ZRTP through kamailio: between two of our own accounts, and with
// linphone-cli (another ZRTP implementation); both ends of each call show
// the same SAS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkZrtpLayer.h"
#include "e2e_calls_support.h"

namespace e2e_calls_test {
namespace {

void requireZrtp(Rtp::Settings& s) {
  s.Srtp.Outgoing.Zrtp.Mode = Rtp::Settings::SecurityMode::Required;
  s.Srtp.Incoming.Zrtp.Mode = Rtp::Settings::SecurityMode::Required;
}

// The call's audio keyed by ZRTP, with its SAS; "" until then.
std::string zrtpSas(const SipCall& call) {
  const S::SecurityStatus s = call->securityStatus().first;
  if (s.state != S::SecurityStatus::Encrypted || s.keyExchange != Rtp::KeyExchange::Zrtp || !s.confirmInfo.valid)
    return "";
  return std::string(s.confirmInfo.text.c_str());
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Another installation in the same process: an engine of its own (and so
// a media context of its own) whose ZRTP keeps its own cache, and so its
// own ZID; with one ZID both ends would rightly refuse the exchange.
struct OtherInstallation {
  OtherInstallation() {
    layers.dtls = &Rtp::Private::NetworkDtls::create;
    layers.zrtp = Rtp::Private::NetworkZrtpLayer::factory(&cache);
    phones.engine.shared().mediaContext().securityLayers = &layers;
  }
  Rtp::Bridge::Zrtp::MemoryCache cache;
  Rtp::Private::NetworkSecurityLayers layers;
  Phones phones;
};

TEST_F(CallsTest, ZrtpBetweenTwoOfOurAccountsShowsOneSas) {
  OtherInstallation other;
  Account& bob = other.phones.addAccount("bob", proxy->port);
  bob.agent->stack().registration()->doRegisterWithServer();
  ASSERT_TRUE(p->pump([&] { return bob.agent->stack().registration()->doState() == ::Sip::IRegistration::Registered; },
                      20000))
      << proxy->output();
  requireZrtp(media());
  requireZrtp(bob.agent->settings().rtp);
  SipCall caller = dial("sip:bob@example.com");
  ASSERT_TRUE(p->pump([&] { return bob.agent->queuedCallCount() > 0 || Basic::isFinal(caller->state()); }))
      << proxy->output();
  ASSERT_GT(bob.agent->queuedCallCount(), 0) << Basic::stateText(caller->state()).data();
  SipCall callee = bob.agent->nextIncomingCall();
  callee->acceptIncoming(0, S::Media::Audio, kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(established(caller));
  ASSERT_TRUE(p->pump([&] { return callee->state() == Basic::Established; }));
  ASSERT_TRUE(p->pump([&] { return !zrtpSas(caller).empty() && !zrtpSas(callee).empty(); }))
      << Basic::stateText(caller->state()).data() << " " << caller->error().to_string().c_str() << " / "
      << Basic::stateText(callee->state()).data() << " " << callee->error().to_string().c_str();
  EXPECT_EQ(zrtpSas(caller), zrtpSas(callee));
  caller.reset();
  ASSERT_TRUE(p->pump([&] { return Basic::isFinal(callee->state()); }));
}

// linphone-cli answers by itself and runs its ZRTP engine headless. Its
// Hello often reaches us before our first Hello leaves, so our HelloACK
// goes out first; it then drops any packet numbered below one it took, and
// takes our repeated Hello only because each repeat is numbered anew.
TEST_F(CallsTest, ZrtpWithLinphoneShowsOneSas) {
  if (!test_peers::tool_on_path("linphonec")) GTEST_SKIP() << "linphone-cli is not installed";
  requireZrtp(media());
  Linphone dave(dir.path, proxy->port, "dave");
  auto both = [&] { return "\n--- linphonec\n" + dave.output() + "\n--- kamailio\n" + proxy->output(); };
  ASSERT_TRUE(p->pump([&] { return dave.registered(); }, 30000)) << both();
  SipCall call = dial("sip:dave@example.com");
  ASSERT_TRUE(established(call)) << Basic::stateText(call->state()).data() << both();
  ASSERT_TRUE(p->pump([&] { return !zrtpSas(call).empty() && !dave.sas().empty(); }))
      << "ours: " << zrtpSas(call) << " (" << call->securityStatus().first.state << ", "
      << Basic::stateText(call->state()).data() << " " << call->error().to_string().c_str() << "), theirs: " << dave.sas()
      << both();
  EXPECT_EQ(lower(zrtpSas(call)), lower(dave.sas())) << both();
  call.reset();
  ASSERT_TRUE(p->pump([&] { return dave.gotBye(); })) << both();
}

}  // namespace
}  // namespace e2e_calls_test
