// Registration of phone-engine accounts with kamailio as registrar: digest
// authentication with MD5 and SHA-256 over UDP, TCP and TLS; the refresh
// before expiry in virtual time; a registrar that is stopped and started
// again without its bindings; and NAPTR and SRV records from dnsmasq that
// choose the transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_register_support.h"
#include "kivo_net_platform.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_time_uptime.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "sip_context_support.h"

using namespace e2e_register;
using siphone_rtp_test::Account;
using siphone_rtp_test::Phones;
using State = ::Sip::IRegistration::State;

namespace {

#define START_OR_SKIP(registrar, options)              \
  do {                                                 \
    const std::string why = (registrar).start(options); \
    if (!why.empty() && why[0] == '!') FAIL() << why;  \
    if (!why.empty()) GTEST_SKIP() << why;             \
  } while (0)

std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void trust(Phones& p, const std::string& pem) {
  p.network.set_certificate_store(
      kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(pem.data(), int32_t(pem.size()))));
}

// The registrar's line for the user ("REGISTERED alice proto=..."), or "".
std::string registeredLine(const Registrar& r, const std::string& user) {
  std::string last;
  for (const std::string& line : r.logged("REGISTERED " + user + " ")) last = line;
  return last;
}

// Each digest algorithm with each transport: the challenge names the
// algorithm, our answer uses it, and the registrar accepts the binding
// over the transport the account's route names.
TEST(RegistrationE2e, DigestMd5AndSha256OverUdpTcpAndTls) {
  struct Case {
    const char* algorithm;  // "" is the registrar's default, MD5
    const char* user;
    const char* transport;
  };
  const Case cases[] = {{"", "alice", "udp"},        {"", "bob", "tcp"},        {"", "carol", "tls"},
                        {"SHA-256", "alice", "udp"}, {"SHA-256", "bob", "tcp"}, {"SHA-256", "carol", "tls"}};
  for (const char* algorithm : {"", "SHA-256"}) {
    SCOPED_TRACE(*algorithm ? algorithm : "MD5");
    Registrar registrar("e2e_reg_digest");
    Registrar::Options o;
    o.algorithm = algorithm;
    o.tls = true;
    START_OR_SKIP(registrar, o);
    Phones p;
    trust(p, registrar.caPem());
    std::vector<Account*> accounts;
    for (const Case& c : cases) {
      if (std::string(c.algorithm) != algorithm) continue;
      const int port = std::string(c.transport) == "tls" ? registrar.tlsPort : registrar.port;
      accounts.push_back(&addAccount(p, c.user, port, c.transport));
      accounts.back()->agent->stack().registration()->doRegisterWithServer();
    }
    // The registrar logs each binding just after its answer.
    p.pump([&] {
      for (Account* a : accounts) {
        const State s = a->agent->stack().registration()->doState();
        if (s == State::Error) return true;
        if (s != State::Registered || registeredLine(registrar, a->user).empty()) return false;
      }
      return true;
    });
    for (const Case& c : cases) {
      if (std::string(c.algorithm) != algorithm) continue;
      SCOPED_TRACE(c.transport);
      Account& a = **std::find_if(accounts.begin(), accounts.end(), [&](Account* x) { return x->user == c.user; });
      ASSERT_EQ(a.agent->stack().registration()->doState(), State::Registered) << describe(a) << registrar.output();
      const std::string line = registeredLine(registrar, c.user);
      EXPECT_NE(line.find(std::string("proto=") + c.transport + " "), std::string::npos) << line;
      EXPECT_NE(line.find("Digest "), std::string::npos) << line;
      if (*c.algorithm) {
        EXPECT_NE(line.find("algorithm=SHA-256"), std::string::npos) << line;
        // A SHA-256 response is 64 hex digits.
        const size_t r = line.find("response=\"");
        ASSERT_NE(r, std::string::npos) << line;
        EXPECT_EQ(line.find('"', r + 10) - (r + 10), 64u) << line;
      } else {
        EXPECT_EQ(line.find("SHA-256"), std::string::npos) << line;
      }
      EXPECT_EQ(std::string(a.agent->stack().registration()->doLastResponseCodeAndPhrase().view()), "200 OK");
    }
  }
}

// Without the test CA among its trusted roots the account refuses the
// registrar's certificate: no REGISTER is answered and the registration
// fails with the certificate error.
TEST(RegistrationE2e, TlsToARegistrarWithAnUntrustedCertificateFails) {
  Registrar registrar("e2e_reg_untrusted");
  Registrar::Options o;
  o.tls = true;
  START_OR_SKIP(registrar, o);
  Phones p;
  trust(p, "");
  Account& carol = addAccount(p, "carol", registrar.tlsPort, "tls");
  EXPECT_FALSE(registers(p, carol, 30000)) << describe(carol);
  EXPECT_EQ(carol.agent->stack().registration()->doState(), State::Error) << describe(carol);
  kivo::error_stack e;
  carol.agent->stack().registration()->doError(e);
  EXPECT_TRUE(e.contains(kivo::network::socket_error::domain(), kivo::network::socket_error::bad_server_certificate))
      << describe(carol);
  EXPECT_TRUE(registrar.logged("REGISTERED").empty()) << registrar.output();
}

// Phones in virtual time that follows the wall clock while the loop runs,
// so that retransmissions keep their pace, and that the test moves ahead
// to the moments that matter.
class RegistrationE2eTimed : public ::testing::Test {
 protected:
  // The calendar to the wall clock's date, so that certificates made a
  // moment ago are valid.
  void calendarToNow() {
    vt.time().set_realtime_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  }
  bool pump(const std::function<bool()>& done, int limitMs = 20000) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    auto last = started;
    for (;;) {
      if (done()) return true;
      platform::pump_run_until(done, 10);
      const auto now = clock::now();
      const int64_t moved = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (moved > 0) {
        vt.time().advance_ms(moved);
        last += std::chrono::milliseconds(moved);
      }
      if (now - started > std::chrono::milliseconds(limitMs)) return done();
    }
  }
  // Registers and notes each REGISTER as it leaves, at its virtual time.
  bool registers(Account& a) {
    auto listener = std::make_unique<::Sip::Shared::Listener>(a.agent->stack().shared());
    const std::string user = a.user;
    listener->onRegisterPreSend = [this, user](kivo::xml::tree& r) {
      sent.push_back({user, kivo::time::uptime_ms(), kivo::xml::tree(r)});
    };
    listeners.push_back(std::move(listener));
    ::Sip::IRegistration& r = *a.agent->stack().registration();
    r.doRegisterWithServer();
    return pump([&] { return r.doState() == State::Registered || r.doState() == State::Error; }) &&
           r.doState() == State::Registered;
  }
  size_t sentBy(const std::string& user) const {
    return size_t(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.user == user; }));
  }
  static State state(Account& a) { return a.agent->stack().registration()->doState(); }

  struct Sent {
    std::string user;
    int64_t at;
    kivo::xml::tree request;
  };
  platform::scoped_virtual_time vt;
  Phones p;
  std::vector<std::unique_ptr<::Sip::Shared::Listener>> listeners;
  std::vector<Sent> sent;
  void TearDown() override { listeners.clear(); }
};

// The refresh leaves 5 to 20 s before the granted time runs out, in the
// same dialog (Call-ID, next CSeq), and the registrar accepts it.
TEST_F(RegistrationE2eTimed, TheRefreshComesBeforeExpiry) {
  Registrar registrar("e2e_reg_refresh");
  START_OR_SKIP(registrar, Registrar::Options());
  Account& alice = addAccount(p, "alice", registrar.port, "udp");
  ASSERT_TRUE(registers(alice)) << describe(alice) << registrar.output();
  // What is left of the granted 300 s tells when the answer came.
  const uint32_t granted = alice.agent->stack().registration()->doActualExpires();
  EXPECT_GT(granted, 290000u);
  EXPECT_LE(granted, 300000u);
  const int64_t registeredAt = kivo::time::uptime_ms() - (300000 - int64_t(granted));
  const size_t before = sentBy("alice");
  // The registrar logs the binding just after its answer.
  ASSERT_TRUE(pump([&] { return registrar.logged("REGISTERED alice ").size() == 1; })) << registrar.output();
  auto advanceTo = [&](int64_t sinceRegistered) {
    vt.time().advance_ms(std::max<int64_t>(0, registeredAt + sinceRegistered - kivo::time::uptime_ms()));
  };

  advanceTo(300000 - 20000 - 500);
  platform::pump_run_until([] { return false; }, 200);  // virtual time stands still
  EXPECT_EQ(sentBy("alice"), before) << "refreshed too early";
  advanceTo(300000 - 5000 + 100);
  ASSERT_TRUE(pump([&] { return sentBy("alice") > before && registrar.logged("REGISTERED alice ").size() == 2; }))
      << describe(alice) << registrar.output();
  ASSERT_TRUE(pump([&] { return state(alice) == State::Registered; })) << describe(alice);
  const Sent& refresh = sent[before];
  EXPECT_GE(refresh.at - registeredAt, 300000 - 20000);
  EXPECT_LE(refresh.at - registeredAt, 300000 - 5000 + 100);
  const kivo::xml::tree& first = sent[before - 1].request;
  EXPECT_EQ(sip_context_test::header_line(refresh.request, "Call-ID"), sip_context_test::header_line(first, "Call-ID"));
  EXPECT_GT(std::stoul(std::string(refresh.request["Headers"]["CSeq"].data.view())),
            std::stoul(std::string(first["Headers"]["CSeq"].data.view())));
  EXPECT_NE(registrar.logged("REGISTERED alice ").back().find("expires=300"), std::string::npos);
}

// The registrar stops and comes back without its bindings: the TCP account
// sees its connection close and registers again at once; the UDP account
// learns nothing until its refresh, which the new registrar challenges
// afresh and accepts. Both end Registered with the new registrar.
TEST_F(RegistrationE2eTimed, AfterTheRegistrarRestartsTheAccountsAreRegisteredAgain) {
  Registrar registrar("e2e_reg_restart");
  START_OR_SKIP(registrar, Registrar::Options());
  Account& alice = addAccount(p, "alice", registrar.port, "udp");
  Account& bob = addAccount(p, "bob", registrar.port, "tcp");
  ASSERT_TRUE(registers(alice)) << describe(alice) << registrar.output();
  ASSERT_TRUE(registers(bob)) << describe(bob) << registrar.output();

  const std::string why = registrar.restart();
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(pump([&] { return state(bob) == State::Registered && !registeredLine(registrar, "bob").empty(); }))
      << describe(bob) << registrar.output();
  EXPECT_NE(registeredLine(registrar, "bob").find("proto=tcp "), std::string::npos);
  EXPECT_TRUE(registeredLine(registrar, "alice").empty());
  EXPECT_EQ(state(alice), State::Registered) << "nothing told the UDP account";

  // Just past the latest refresh time: 5 s before the binding would end.
  const uint32_t left = alice.agent->stack().registration()->doActualExpires();
  vt.time().advance_ms(std::max<int64_t>(0, int64_t(left) - 4900));
  ASSERT_TRUE(pump([&] { return !registeredLine(registrar, "alice").empty(); })) << describe(alice) << registrar.output();
  ASSERT_TRUE(pump([&] { return state(alice) == State::Registered; })) << describe(alice);
  EXPECT_EQ(state(bob), State::Registered) << describe(bob);
}

// dnsmasq is the only nameserver: the NAPTR records of the account's
// domain rank the transports, SRV records name the registrar's port and
// an A record its address; the account registers over the first ranked.
TEST_F(RegistrationE2eTimed, NaptrAndSrvRecordsChooseTheTransport) {
  if (!test_peers::tool_on_path("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  Registrar registrar("e2e_reg_dns");
  Registrar::Options o;
  o.tls = true;
  START_OR_SKIP(registrar, o);
  trust(p, registrar.caPem());
  calendarToNow();
  const std::string port = std::to_string(registrar.port);
  const std::string tlsPort = std::to_string(registrar.tlsPort);
  const int dnsPort = test_peers::free_loopback_port();
  test_peers::dnsmasq_server dns(
      dnsPort, {"--naptr-record=u.example.com,10,50,S,SIP+D2U,,_sip._udp.u.example.com",
                "--naptr-record=u.example.com,20,50,S,SIP+D2T,,_sip._tcp.u.example.com",
                "--naptr-record=t.example.com,10,50,S,SIP+D2T,,_sip._tcp.t.example.com",
                "--naptr-record=t.example.com,20,50,S,SIP+D2U,,_sip._udp.t.example.com",
                "--srv-host=_sip._udp.u.example.com,sip1.example.com," + port + ",10,10",
                "--srv-host=_sip._tcp.u.example.com,sip1.example.com," + port + ",10,10",
                "--srv-host=_sip._udp.t.example.com,sip1.example.com," + port + ",10,10",
                "--srv-host=_sip._tcp.t.example.com,sip1.example.com," + port + ",10,10",
                // The registrar's certificate names sip.example.test.
                "--naptr-record=sip.example.test,10,50,S,SIPS+D2T,,_sips._tcp.sip.example.test",
                "--naptr-record=sip.example.test,20,50,S,SIP+D2U,,_sip._udp.sip.example.test",
                "--srv-host=_sips._tcp.sip.example.test,sip1.example.com," + tlsPort + ",10,10",
                "--srv-host=_sip._udp.sip.example.test,sip1.example.com," + port + ",10,10",
                "--host-record=sip1.example.com,127.0.0.1", "--local=/example.com/", "--local=/example.test/"},
      (registrar.dir / "dns.log").string());
  ASSERT_TRUE(dns.running());
  ASSERT_TRUE(test_peers::wait_udp_bound(dnsPort, 10000));
  kivo::array<kivo::network::address> servers;
  kivo::network::address ns;
  ns.ipv4 = 0x7F000001;
  ns.port = uint16_t(dnsPort);
  servers.push_back(ns);
  p.network.set_dns_servers(servers);
  struct Case {
    const char* user;
    const char* domain;
    const char* proto;
    const char* service;
  };
  for (const Case& c : {Case{"alice", "u.example.com", "udp", "_sip._udp."}, Case{"bob", "t.example.com", "tcp", "_sip._tcp."},
                        Case{"carol", "sip.example.test", "tls", "_sips._tcp."}}) {
    SCOPED_TRACE(c.domain);
    Account& a = p.addAccount(c.user, registrar.port, kPassword, nullptr, [&](Siphone::UserAgent<Siphone::Sip>::Settings& s) {
      s.sip.Domain = c.domain;
      s.sip.RouteSet.clear();
      s.sip.RouteSet.push_back(sip_context_test::route(c.domain, "", "", true));
    });
    ASSERT_TRUE(registers(a)) << describe(a) << registrar.output() << readFile(registrar.dir / "dns.log");
    ASSERT_TRUE(pump([&] { return !registeredLine(registrar, c.user).empty(); })) << registrar.output();
    const std::string queries = readFile(registrar.dir / "dns.log");
    EXPECT_NE(queries.find(std::string("query[NAPTR] ") + c.domain), std::string::npos) << queries;
    EXPECT_NE(queries.find(std::string("query[SRV] ") + c.service + c.domain), std::string::npos) << queries;
    EXPECT_NE(registeredLine(registrar, c.user).find(std::string("proto=") + c.proto + " "), std::string::npos)
        << registeredLine(registrar, c.user);
  }
}

}  // namespace
