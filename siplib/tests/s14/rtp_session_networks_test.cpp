// The session's networks: the feasible interfaces, relay-server names
// resolved through dnsmasq, a change of network parameters while our offer
// is out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kivo_convert.h"
#include "platform/message_window.h"
#include "rtp_session_net_support.h"
#include "rtp_session_support.h"
#include "test_peers.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;
using kivo::network::address;

address v4(const char* text, uint16_t port = 0) {
  address a;
  kivo::network::address::parse_ipv4(kivo::string_ref(text), a.ipv4);
  a.port = port;
  return a;
}

std::string names(const kivo::array<kivo::network::interface_description>& list) {
  std::string out;
  for (const auto& i : list) out += std::string(i.name.data(), size_t(i.name.size())) + " ";
  return out;
}

TEST(SessionNetworks, FeasibleInterfaces) {
  using F = kivo::network::interface_description;
  struct Case {
    const char* signallingLocal;  // empty: none
    const char* expected;
    int32_t frontPrefix;
    uint32_t frontFlags;
  };
  const Case cases[] = {
      // The provider's order; the loopback-flagged and the down entry go.
      {"", "eth0 wwan0 ", 24, kivo::network::interface_flag_up},
      // The signalling address is on the second interface: it moves first.
      {"10.1.0.7", "wwan0 eth0 ", 24, kivo::network::interface_flag_up},
      // No interface has it: a "Signaling" entry /32 at the front.
      {"172.16.9.9", "Signaling eth0 wwan0 ", 32, kivo::network::interface_flag_up},
      {"127.0.0.9", "Signaling eth0 wwan0 ", 32,
       kivo::network::interface_flag_up | kivo::network::interface_flag_loopback},
  };
  for (const Case& c : cases) {
    NetEnvironment env;
    env.detector.snapshot.clear();
    F eth = upInterface("eth0", "192.168.1.20");
    eth.prefix_length = 24;
    F lo = upInterface("lo", "127.0.0.1");
    lo.flags |= kivo::network::interface_flag_loopback;
    F down = upInterface("eth1", "192.168.2.20");
    down.flags = 0;
    F cell = upInterface("wwan0", "10.1.0.7", 4);
    cell.prefix_length = 24;
    for (const F& f : {eth, lo, down, cell}) env.detector.snapshot.push_back(f);
    Party a(env, S::CallDirection::Outgoing);
    kivo::array<address> hints;
    hints.push_back(*c.signallingLocal ? v4(c.signallingLocal, 5060) : address());
    hints.push_back(v4("203.0.113.5", 5060));
    a.s().setSignallingHintAddresses(hints);
    const auto list = a.s().selectNetworkInterfaces();
    EXPECT_EQ(names(list), c.expected) << c.signallingLocal;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].prefix_length, c.frontPrefix) << c.signallingLocal;
    EXPECT_EQ(list[0].flags, c.frontFlags) << c.signallingLocal;
    if (std::string(c.expected).rfind("Signaling", 0) == 0) EXPECT_EQ(list[0].address.port, 0);
  }
}

TEST(SessionNetworks, CustomRatingReordersAndShortens) {
  NetEnvironment env;
  env.detector.snapshot.push_back(upInterface("wwan0", "10.1.0.7", 4));
  Party a(env, S::CallDirection::Outgoing);
  a.context->customInterfaceRating = Rtp::MediaContext::InterfaceRating(
      [](kivo::array<kivo::network::interface_description>& list) { list.erase(0); });
  EXPECT_EQ(names(a.s().selectNetworkInterfaces()), "wwan0 ");
}

// dnsmasq answers for names under .test; unknown names get NXDOMAIN. A
// port chosen free may be taken by another test's server before ours binds
// it: ours is the one that knows probe.test by an address made of its port,
// else another port is tried.
std::unique_ptr<test_peers::dnsmasq_server> startDns(std::vector<std::string> records) {
  records.push_back("--local=/test/");
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = test_peers::free_loopback_port();
    const std::string mark = "10." + std::to_string(port >> 8) + "." + std::to_string(port & 255) + ".1";
    std::vector<std::string> all = records;
    all.push_back("--host-record=probe.test," + mark);
    auto s = std::make_unique<test_peers::dnsmasq_server>(port, all);
    if (!s->running()) continue;
    const std::string probe =
        "dig @127.0.0.1 -p " + std::to_string(port) + " +time=1 +tries=1 +short A probe.test 2>/dev/null";
    for (int i = 0; i < 50; ++i) {
      std::unique_ptr<FILE, int (*)(FILE*)> f(popen(probe.c_str(), "r"), pclose);
      char line[128] = {};
      if (f && fgets(line, sizeof line, f.get()) && std::string(line) == mark + "\n") return s;
      usleep(50000);
    }
  }
  return nullptr;
}

TEST(SessionNetworks, RelayServerNamesAreResolvedFirst) {
  auto dns = startDns({"--host-record=turn-a.test,198.51.100.7", "--host-record=turn-both.test,198.51.100.8,2001:db8::8"});
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  struct Case {
    std::vector<std::string> hosts;
    // Per remaining entry: "host ipv4 ipv6-set".
    std::vector<std::string> expected;
    int32_t mode;
  };
  using M = Rtp::Settings::NatTraversalMode;
  const Case cases[] = {
      {{"turn-a.test"}, {"turn-a.test 198.51.100.7 no"}, M::Turn},
      {{"turn-both.test"}, {"turn-both.test 198.51.100.8 yes"}, M::Turn},
      {{"turn-a.test", "missing.test", "turn-both.test"},
       {"turn-a.test 198.51.100.7 no", "turn-both.test 198.51.100.8 yes"},
       M::Turn},
      {{"missing.test"}, {}, M::Disabled},
      {{""}, {}, M::Disabled},
  };
  for (const Case& c : cases) {
    NetEnvironment env;
    kivo::array<address> servers;
    servers.push_back(v4("127.0.0.1", uint16_t(dns->port())));
    env.communicator->set_dns_servers(servers);
    Party a(env, S::CallDirection::Outgoing, [&](Rtp::Settings& s) {
      s.NatTraversal.Mode = M::Turn;
      for (const std::string& h : c.hosts) {
        Rtp::Settings::TurnServer t;
        t.Address.host = kivo::string(h.c_str());
        t.Address.port = 3478;
        s.NatTraversal.TurnServers.push_back(t);
      }
    });
    // No sockets: resolution ends in the wait for a network.
    a.context->sockets = nullptr;
    a.s().prepareOurOffer();
    ASSERT_TRUE(pumpUntil([&] { return a.s().noNetwork(); }, 30000)) << c.hosts.size();
    std::vector<std::string> got;
    for (const auto& t : a.s().natTraversal().TurnServers)
      got.push_back(std::string(t.Address.host.data(), size_t(t.Address.host.size())) + " " +
                    std::string(kivo::network::ipv4_to_text(t.Address.ipv4).ref().data(),
                              size_t(kivo::network::ipv4_to_text(t.Address.ipv4).ref().size())) + " " +
                    (t.Address.ipv6.is_unspecified() ? "no" : "yes"));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(a.s().natTraversal().Mode, c.mode);
  }
}

TEST(SessionNetworks, NetworkChangeWhileOurOfferIsOutWaitsForTheAnswer) {
  NetEnvironment env;
  Party a(env, S::CallDirection::Outgoing);
  Party b(env, S::CallDirection::Incoming);
  a.s().prepareOurOffer();
  ASSERT_TRUE(pumpUntil([&] { return a.s().state() == S::OurOfferChanged; }));
  Rtp::Private::Network* first = a.audioNetwork();
  a.s().networkParametersChanged();
  platform::pump_pending();
  EXPECT_EQ(a.s().state(), S::OurOfferChanged);
  EXPECT_EQ(a.audioNetwork(), first);
  EXPECT_EQ(a.audioNetworkState(), Rtp::Private::Network::Ready);

  const auto offer = a.s().ourDescription();
  b.s().processTheirOfferAndConclude(*offer, true);
  ASSERT_TRUE(pumpUntil([&] { return b.s().state() == S::OurAnswerReady; }));
  const auto answer = b.s().takeOurAnswer();
  ASSERT_TRUE(answer);
  a.s().processTheirFinalAnswer(*offer, *answer);
  // The recorded change now rebuilds the networks and makes a new offer.
  EXPECT_EQ(a.s().state(), S::PreparingOurOffer);
  // The answer started the old network; the new one is still gathering.
  EXPECT_EQ(a.audioNetworkState(), Rtp::Private::Network::Initializing);
  ASSERT_TRUE(pumpUntil([&] { return a.s().state() == S::OurOfferChanged; }));
  EXPECT_EQ(a.s().ourDescription()->media[0]->line.port,
            kivo::convert::int_to_text(a.s().audio.network->defaultLocalRtpAddress().port));
}

}  // namespace
}  // namespace rtp_session_test

namespace rtp_session_test {
namespace {

// A stream network that fails after the exchange is rebuilt (and our offer
// made again); only a failed key exchange that the settings require ends
// the session.
TEST(SessionNetworks, FailedNetworkAfterTheExchange) {
  NetEnvironment env;
  Party a(env, S::CallDirection::Outgoing);
  Party b(env, S::CallDirection::Incoming);
  ASSERT_TRUE(exchange(a, b));
  ASSERT_TRUE(pumpUntil([&] { return a.audioNetworkState() == Rtp::Private::Network::Started; }));
  a.audioNetwork()->fail("Test failure.", KIVO_HERE);
  ASSERT_TRUE(pumpUntil([&] { return a.s().state() == S::OurOfferChanged; }));
  EXPECT_EQ(a.audioNetworkState(), Rtp::Private::Network::Ready);
  EXPECT_TRUE(a.s().errors().empty());
}

TEST(SessionNetworks, OnlyRequiredKeyExchangeFailuresEndTheSession) {
  using M = Rtp::Settings::SecurityMode;
  struct Case {
    int32_t dtlsMode;
    int32_t zrtpMode;
    bool dtlsFailed;
    bool zrtpFailed;
    bool ends;
  };
  const Case cases[] = {
      {M::Required, M::Disabled, true, false, true},  {M::BestEffort, M::Disabled, true, false, false},
      {M::Disabled, M::Required, false, true, true},  {M::Required, M::Disabled, false, true, false},
      {M::Required, M::Required, false, false, false},
  };
  for (const Case& c : cases) {
    NetEnvironment env;
    Party a(env, S::CallDirection::Outgoing, [&](Rtp::Settings& s) {
      s.Srtp.Outgoing.Dtls.Mode = c.dtlsMode;
      s.Srtp.Outgoing.Zrtp.Mode = c.zrtpMode;
    });
    a.context->sockets = nullptr;
    kivo::error_stack errors;
    errors.push(kivo::error_code{kivo::generic_error::subcomponent_failure, &kivo::generic_error::domain()}, KIVO_HERE,
                kivo::string("Layer failure."));
    a.s().reportNetworkError(errors, c.dtlsFailed, c.zrtpFailed);
    EXPECT_EQ(a.s().state() == S::Error, c.ends) << c.dtlsMode << c.zrtpMode << c.dtlsFailed << c.zrtpFailed;
    if (c.ends) {
      ASSERT_EQ(a.s().errors().size(), 1);
      EXPECT_EQ(std::string(a.s().errors().top().note.data(), size_t(a.s().errors().top().note.size())),
                "Layer failure.");
    }
  }
}

}  // namespace
}  // namespace rtp_session_test

namespace rtp_session_test {
namespace {

// The text-message transport counts as a network: a ready one lets our
// offer be finished without any stream network, one still initializing is
// waited for, a failed one is dropped.
TEST(SessionNetworks, TextMessageTransportCountsAsANetwork) {
  struct Case {
    int32_t msrpState;
    S::State state;
    bool noNetwork;
    bool kept;
  };
  using M = Rtp::Private::IMsrpSession;
  const Case cases[] = {
      {M::Ready, S::OurOfferChanged, false, true},
      {M::Initializing, S::PreparingOurOffer, true, true},
      {M::Error, S::PreparingOurOffer, true, false},
  };
  for (const Case& c : cases) {
    NetEnvironment env;
    Party a(env, S::CallDirection::Outgoing);
    a.context->sockets = nullptr;
    a.s().prepareOurOffer();
    platform::pump_pending();
    ASSERT_TRUE(a.s().noNetwork());
    // The transport appears while the session waits for a network.
    auto* msrp = new FakeMsrpSession;
    msrp->state_ = c.msrpState;
    a.s().text.session.reset(msrp);
    a.s().someNetworkChanged();
    EXPECT_EQ(a.s().state(), c.state) << c.msrpState;
    EXPECT_EQ(a.s().noNetwork(), c.noNetwork) << c.msrpState;
    EXPECT_EQ(bool(a.s().text.session), c.kept) << c.msrpState;
  }
}

}  // namespace
}  // namespace rtp_session_test
