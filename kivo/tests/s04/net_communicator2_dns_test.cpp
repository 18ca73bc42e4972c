// communicator2's name resolution through its DNS client: dnsmasq on a free
// loopback port as the configured server, a silent and a stuck server in
// virtual time, the fallback over the system's servers for NAPTR and SRV,
// and a connect whose SYNs are dropped in a private network.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_c2_support.h"
#include "net_ll_support.h"
#include "net_namespace_support.h"
#include "platform/clock.h"
#include "platform/ip_helper.h"
#include "platform/message_window.h"
#include "test_peers.h"

namespace {

namespace net = kivo::network;
namespace dns = kivo::network::dns;
using c2_test::answers;
using c2_test::hosts_file;
using c2_test::question;
using state = net::socket_state;

struct c2dns_fixture {
  kivo::message_loop loop;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
};

net::address c2dns_loopback(int port, uint32_t ip = 0x7F000001) {
  net::address a;
  a.ipv4 = ip;
  a.port = uint16_t(port);
  return a;
}

// Starts dnsmasq with the records and waits until it answers.
std::unique_ptr<test_peers::dnsmasq_server> c2dns_start(std::vector<std::string> records) {
  records.push_back("--local=/test/");  // unknown names under .test: NXDOMAIN at once
  auto s = std::make_unique<test_peers::dnsmasq_server>(test_peers::free_loopback_port(), records);
  if (!s->running()) return nullptr;
  const std::string probe = "dig @127.0.0.1 -p " + std::to_string(s->port()) + " +time=1 +tries=1 +short A probe.test >/dev/null 2>&1";
  for (int i = 0; i < 50; ++i) {
    if (std::system(probe.c_str()) == 0) return s;
    usleep(20000);
  }
  return nullptr;
}

class c2dns_preprocessor final : public dns::preprocessor {
 public:
  kivo::auto_ptr<kivo::array<dns::a::record>> answer_a(kivo::string_ref name) override {
    if (std::string(name.data(), size_t(name.size())) != "c2-pre.test") return {};
    kivo::auto_ptr<kivo::array<dns::a::record>> out(new kivo::array<dns::a::record>);
    dns::a::record r;
    r.address = 0x0A090909;
    out->push_back(r);
    return out;
  }
};

class c2dns_observer final : public dns::query_observer {
 public:
  std::vector<std::pair<std::string, int32_t>> seen;
  void query_started(kivo::array_const_ref<char> name, int32_t type) override {
    seen.emplace_back(std::string(name.data(), size_t(name.size())), type);
  }
};

std::string c2dns_ipv4(uint32_t v) {
  net::address a;
  a.ipv4 = v;
  return a.ip_text().c_str();
}

TEST(Communicator2Dns, ConfiguredServersAnswerAfterTheHooksAndTheHostsFile) {
  if (!test_peers::tool_on_path("dnsmasq") || !test_peers::tool_on_path("dig"))
    GTEST_SKIP() << "dnsmasq or dig is not installed";
  hosts_file hosts("127.0.0.9 c2-hosts.test\n127.0.0.8 c2-pre.test\n");
  auto server = c2dns_start({"--host-record=c2-dns.test,192.0.2.21,2001:db8::21", "--host-record=c2-hosts.test,192.0.2.99",
                             "--host-record=c2-pre.test,192.0.2.77", "--srv-host=_sip._udp.c2.test,c2-dns.test,5060,10,60",
                             "--naptr-record=c2.test,10,50,S,SIP+D2U,,_sip._udp.c2.test"});
  ASSERT_TRUE(server) << "dnsmasq did not start";
  c2dns_fixture t;
  c2dns_observer observer;
  t.comm.set_dns_preprocessor(kivo::maybe_owned_ptr<dns::preprocessor>::make_owned(
      kivo::auto_ptr<dns::preprocessor>(new c2dns_preprocessor)));
  t.comm.set_dns_observer(kivo::maybe_owned_ptr<dns::query_observer>::make_borrowed(&observer));
  kivo::array<net::address> servers;
  servers.push_back(c2dns_loopback(server->port()));
  t.comm.set_dns_servers(servers);
  ASSERT_EQ(t.comm.dns_client().current_options().nameservers.size(), 1);
  EXPECT_EQ(t.comm.dns_client().current_options().nameservers[0].port, server->port());

  struct row {
    const char* what;
    int32_t type;
    const char* name;
    std::vector<std::string> expected;  // addresses or record lines; empty: no answer
  };
  const row rows[] = {
      {"A from the DNS client", 1, "c2-dns.test", {"192.0.2.21"}},
      {"AAAA from the DNS client", 28, "C2-DNS.test", {"2001:DB8:0:0:0:0:0:21"}},
      {"the hosts file before the DNS client", 1, "c2-hosts.test", {"127.0.0.9"}},
      {"the preprocessor before everything", 1, "c2-pre.test", {"10.9.9.9"}},
      {"SRV", 33, "_sip._udp.c2.test", {"10 60 5060 c2-dns.test"}},
      {"NAPTR", 35, "c2.test", {"10 50 SIP+D2U _sip._udp.c2.test"}},
      {"an unknown name", 1, "c2-none.test", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    answers got;
    kivo::handle2 h;
    switch (r.type) {
      case 1: h = t.comm.dns_query_a(question(r.name, 7), got.a()); break;
      case 28: h = t.comm.dns_query_aaaa(question(r.name, 7), got.aaaa()); break;
      case 33: h = t.comm.dns_query_srv(question(r.name, 7), got.of<dns::srv::record>()); break;
      default: h = t.comm.dns_query_naptr(question(r.name, 7), got.of<dns::naptr::record>()); break;
    }
    ASSERT_TRUE(bool(h));
    EXPECT_FALSE(got.done);  // never inside the query
    ASSERT_TRUE(ll_test::pump_until([&] { return got.done; }, 10000));
    platform::pump_run_for(20);
    EXPECT_EQ(got.calls, 1);
    ASSERT_TRUE(bool(got.request));
    EXPECT_EQ(got.request->context, 7);
    std::vector<std::string> seen = got.lines;
    for (uint32_t v : got.v4) seen.push_back(c2dns_ipv4(v));
    for (const std::string& v : got.v6) seen.push_back(v);
    EXPECT_EQ(seen, r.expected);
    ASSERT_FALSE(observer.seen.empty());
    EXPECT_EQ(observer.seen.back(), std::make_pair(std::string(r.name), r.type));
  }
  EXPECT_EQ(observer.seen.size(), std::size(rows));
  {
    SCOPED_TRACE("a dropped handle withdraws the DNS client's answer");
    answers got;
    kivo::handle2 h = t.comm.dns_query_a(question("c2-dropped.test"), got.a());
    h.reset();
    platform::pump_run_for(300);
    EXPECT_FALSE(got.done);
  }
}

TEST(Communicator2Dns, AnEmptyServerListReturnsAddressQueriesToTheSystemResolver) {
  if (!test_peers::tool_on_path("dnsmasq") || !test_peers::tool_on_path("dig"))
    GTEST_SKIP() << "dnsmasq or dig is not installed";
  auto server = c2dns_start({"--host-record=c2-sys.test,192.0.2.41"});
  ASSERT_TRUE(server) << "dnsmasq did not start";
  // The communicator keeps the (empty) hosts file it was made with; the
  // system resolver reads the one installed afterwards, which holds two
  // lines for the name (a hosts-file answer of the communicator's own would
  // hold only the first).
  hosts_file own("");
  c2dns_fixture t;
  hosts_file resolvers_view("127.0.0.2 c2-sys.test\n127.0.0.1 c2-sys.test\n");
  struct row {
    const char* what;
    bool servers;
    std::vector<std::string> expected;
  };
  const row rows[] = {
      {"configured: the DNS client", true, {"192.0.2.41"}},
      {"cleared again: the system resolver", false, {"127.0.0.2", "127.0.0.1"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kivo::array<net::address> servers;
    if (r.servers) servers.push_back(c2dns_loopback(server->port()));
    t.comm.set_dns_servers(servers);
    answers got;
    kivo::handle2 h = t.comm.dns_query_a(question("c2-sys.test"), got.a());
    ASSERT_TRUE(ll_test::pump_until([&] { return got.done; }, 10000));
    std::vector<std::string> seen;
    for (uint32_t v : got.v4) seen.push_back(c2dns_ipv4(v));
    EXPECT_EQ(seen, r.expected);
  }
}

TEST(Communicator2Dns, ConnectByNameMovesFromAClosedPortToTheNextAddress) {
  if (!test_peers::tool_on_path("dnsmasq") || !test_peers::tool_on_path("dig"))
    GTEST_SKIP() << "dnsmasq or dig is not installed";
  c2_test::listener l;  // on 127.0.0.1 only: 127.0.0.2 refuses
  auto server = c2dns_start({"--host-record=c2-two.test,127.0.0.2", "--host-record=c2-two.test,127.0.0.1"});
  ASSERT_TRUE(server) << "dnsmasq did not start";
  c2dns_fixture t;
  kivo::array<net::address> servers;
  servers.push_back(c2dns_loopback(server->port()));
  t.comm.set_dns_servers(servers);
  // dnsmasq rotates the two records; the refused address comes first in
  // about every second answer.
  bool refused_first_seen = false;
  for (int attempt = 0; attempt < 12 && !refused_first_seen; ++attempt) {
    SCOPED_TRACE(attempt);
    t.comm.dns_client().clear_cache();
    ll_test::log_recorder log;
    const int id = t.comm.create_socket(net::stream_socket_options{});
    net::address remote;
    remote.host = kivo::string("c2-two.test");
    remote.port = l.port;
    int notes = 0;
    ASSERT_TRUE(t.comm.connect(id, remote, kivo::callback<void(int)>([&](int) { ++notes; })));
    EXPECT_EQ(t.comm.socket_state(id), state::looking_up);
    ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 10000));
    platform::pump_run_for(50);
    EXPECT_EQ(notes, 1);
    ASSERT_EQ(t.comm.socket_state(id), state::connected);
    net::address local;
    ASSERT_TRUE(t.comm.local_address(id, local));
    const int tries = log.count({"Connecting socket."});
    refused_first_seen = log.count({"dns_a_complete", "127.0.0.2\n127.0.0.1"}) == 1;
    EXPECT_EQ(tries, refused_first_seen ? 2 : 1);
    EXPECT_TRUE(t.comm.close_socket(id));
  }
  EXPECT_TRUE(refused_first_seen);
}

TEST(Communicator2Dns, Nat64DetectorAndCommunicationSwitchWorkThroughTheDnsClient) {
  if (!test_peers::tool_on_path("dnsmasq") || !test_peers::tool_on_path("dig"))
    GTEST_SKIP() << "dnsmasq or dig is not installed";
  auto server = c2dns_start({"--host-record=ipv4only.arpa,2001:db8:64::c000:aa", "--host-record=c2-later.test,192.0.2.31"});
  ASSERT_TRUE(server) << "dnsmasq did not start";
  c2dns_fixture t;
  kivo::array<net::address> servers;
  servers.push_back(c2dns_loopback(server->port()));
  t.comm.set_dns_servers(servers);
  {
    SCOPED_TRACE("the communicator's NAT64 detector learns its rule through the communicator");
    net::nat64_detector& d = t.comm.nat64();
    d.start();
    EXPECT_EQ(d.state(), int32_t(net::nat64_state::detecting));
    ASSERT_TRUE(ll_test::pump_until([&] { return d.state() == int32_t(net::nat64_state::ready); }, 10000));
    kivo::string rule;
    d.rule().append_to(rule);
    EXPECT_EQ(std::string(rule.c_str()), "2001:DB8:64:0:0:0:0:0/96");
  }
  {
    SCOPED_TRACE("no traffic while communication is not desired; the query goes out once it is");
    t.comm.set_communication_desired(false);
    platform::pump_run_for(50);
    answers got;
    kivo::handle2 h = t.comm.dns_query_a(question("c2-later.test"), got.a());
    platform::pump_run_for(600);
    EXPECT_FALSE(got.done);
    t.comm.set_communication_desired(true);
    ASSERT_TRUE(ll_test::pump_until([&] { return got.done; }, 5000));
    ASSERT_EQ(got.v4.size(), 1u);
    EXPECT_EQ(c2dns_ipv4(got.v4[0]), "192.0.2.31");
  }
}

// A UDP server on 127.0.0.1 that never answers, or answers every question
// with a referral to a nameserver named inside the referred zone and no
// address for it: the client's lookup of that nameserver then waits on
// itself, and only the request's own time-out ends the query.
class c2dns_udp_server {
 public:
  explicit c2dns_udp_server(bool refer) : refer_(refer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~c2dns_udp_server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int questions() const { return questions_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got < 17) continue;
      ++questions_;
      if (!refer_) continue;
      // The question section: the name's labels, then type and class.
      size_t end = 12;
      while (end < size_t(got) && q[end] != 0) end += q[end] + 1;
      end += 5;
      if (end > size_t(got)) continue;
      std::vector<uint8_t> r(q, q + end);
      r[2] = 0x81;
      r[3] = 0x80;
      r[6] = r[7] = 0;  // no answers
      r[8] = 0, r[9] = 1;  // one authority record
      r[10] = r[11] = 0;
      const uint8_t ns[] = {4, 't', 'e', 's', 't', 0, 0, 2, 0, 1, 0, 0, 0, 60, 0, 12,
                            2, 'n', 's', 2, 'e', 'x', 4, 't', 'e', 's', 't', 0};
      r.insert(r.end(), std::begin(ns), std::end(ns));
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }

  bool refer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

TEST(Communicator2Dns, SilentAndStuckServersEndTheQueryInVirtualTime) {
  struct row {
    const char* what;
    bool refer;
    int64_t answered_after_ms;  // the empty answer arrives then, not before
  };
  const row rows[] = {
      {"a silent server: the transport gives up after 10 s", false, 10000},
      {"a stuck referral: the request's own 20 s time-out", true, 20000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    c2dns_udp_server server(r.refer);
    platform::scoped_virtual_time clock;
    c2dns_fixture t;
    kivo::array<net::address> servers;
    servers.push_back(c2dns_loopback(server.port()));
    t.comm.set_dns_servers(servers);
    answers got, dropped;
    kivo::handle2 h = t.comm.dns_query_a(question("www.ex.test"), got.a());
    kivo::handle2 d = t.comm.dns_query_a(question("other.ex.test"), dropped.a());
    // Let the real exchanges (the referral and the nameserver lookups) happen.
    ASSERT_TRUE(ll_test::pump_until([&] { return server.questions() >= (r.refer ? 4 : 2); }, 5000));
    platform::pump_run_for(100);
    int64_t now = 0;
    auto advance_to = [&](int64_t ms) {
      for (; now < ms; now += 100) {
        clock.time().advance_ms(100);
        platform::pump_pending();
        platform::pump_pending();
      }
      platform::pump_run_for(20);
    };
    advance_to(5000);
    d.reset();
    advance_to(r.answered_after_ms - 200);
    EXPECT_FALSE(got.done);
    advance_to(r.answered_after_ms + 200);
    ASSERT_TRUE(got.done);
    EXPECT_TRUE(got.empty);
    advance_to(30000);
    EXPECT_EQ(got.calls, 1);
    EXPECT_FALSE(dropped.done);
  }
}

TEST(Communicator2Dns, SrvWithoutServersAsksTheSystemsServersThenTheRoots) {
  if (!test_peers::tool_on_path("dnsmasq") || !test_peers::tool_on_path("dig"))
    GTEST_SKIP() << "dnsmasq or dig is not installed";
  // The "root" is dnsmasq, so that nothing leaves the machine; the system's
  // server is an address where nothing answers.
  auto root = c2dns_start({"--srv-host=_sip._tcp.c2.test,sip.c2.test,5061,1,2"});
  ASSERT_TRUE(root) << "dnsmasq did not start";
  net_namespace::temp_folder dir;
  ASSERT_FALSE(dir.path.empty());
  struct restore_resolv_conf {
    ~restore_resolv_conf() { platform::ip_helper::set_resolv_conf_path(std::string()); }
  } restore;
  struct row {
    const char* what;
    const char* resolv_conf;
    std::vector<std::string> client_servers;
  };
  const std::string root_text = "127.0.0.1:" + std::to_string(root->port());
  const row rows[] = {
      {"one system server, then the roots", "nameserver 127.0.0.3\n", {"127.0.0.3:53", root_text}},
      {"no system server: no roots are added", "", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::ofstream(dir.path + "/resolv.conf") << r.resolv_conf;
    platform::ip_helper::set_resolv_conf_path(dir.path + "/resolv.conf");
    c2dns_fixture t;
    kivo::array<net::address> roots;
    roots.push_back(c2dns_loopback(root->port()));
    t.comm.dns_client().set_root_hints(roots);
    answers got;
    kivo::handle2 h = t.comm.dns_query_srv(question("_sip._tcp.c2.test"), got.of<dns::srv::record>());
    std::vector<std::string> listed;
    for (const net::address& a : t.comm.dns_client().current_options().nameservers) {
      kivo::string s;
      a.append_to(s);
      listed.push_back(s.c_str());
    }
    EXPECT_EQ(listed, r.client_servers);
    ASSERT_TRUE(ll_test::pump_until([&] { return got.done; }, 10000));
    EXPECT_EQ(got.lines, std::vector<std::string>{"1 2 5061 sip.c2.test"});
  }
}

// A connect whose SYNs an nftables rule drops, in a private network: the
// TCP adapter's 15 s time-out ends it, in virtual time.
TEST(Communicator2DnsNamespace, SilentSynsTimeOutAfter15Seconds) {
  NET_NAMESPACE_TEST_PROLOGUE();
  if (!net_namespace::have("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  std::string out;
  ASSERT_EQ(net_namespace::shell("ip link set lo up", &out), 0) << out;
  c2_test::listener l;  // a listener, so that only the rule keeps the SYNs away
  ASSERT_EQ(net_namespace::shell("nft add table inet c2 && "
                                 "nft 'add chain inet c2 out { type filter hook output priority 0 ; }' && "
                                 "nft add rule inet c2 out tcp dport " + std::to_string(l.port) + " drop",
                                 &out),
            0)
      << out;
  platform::scoped_virtual_time clock;
  c2dns_fixture t;
  const int id = t.comm.create_socket(net::stream_socket_options{});
  int notes = 0;
  ASSERT_TRUE(t.comm.connect(id, c2dns_loopback(l.port), kivo::callback<void(int)>([&](int) { ++notes; })));
  platform::pump_run_for(200);
  EXPECT_EQ(t.comm.socket_state(id), state::connecting);
  for (int64_t ms = 0; ms < 14900; ms += 100) {
    clock.time().advance_ms(100);
    platform::pump_pending();
  }
  platform::pump_run_for(50);
  EXPECT_EQ(t.comm.socket_state(id), state::connecting);
  EXPECT_EQ(notes, 0);
  clock.time().advance_ms(100);
  ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 2000));
  platform::pump_run_for(50);
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(t.comm.socket_state(id), state::error);
  kivo::error_stack e;
  t.comm.errors(id, e);
  ASSERT_GE(e.size(), 1);
  EXPECT_EQ(e[0].code, net::socket_error::cannot_connect);
  EXPECT_EQ(e[0].note, kivo::string("Timed out."));
}

}  // namespace
