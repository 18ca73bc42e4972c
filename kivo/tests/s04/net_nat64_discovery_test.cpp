// NAT64 prefix discovery end to end: the detector asks the DNS client for
// the AAAA records of the IPv4-only name, answered by dnsmasq on a free
// loopback port, and derives the translation rule from the answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../s06/dns_support.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_nat64_detector.h"
#include "net_ll_support.h"
#include "net_namespace_support.h"
#include "platform/message_window.h"
#include "test_peers.h"

namespace {

namespace net = kivo::network;

// Asks the DNS client for the detector's AAAA records (counting the queries
// when given a counter).
net::nat64_detector::query_function aaaa_through(net::dns::client& client, int* queries = nullptr) {
  return net::nat64_detector::query_function(
      [&client, queries](kivo::auto_ptr<net::dns::request> q, net::nat64_detector::completion done) -> kivo::handle2 {
        if (queries) ++*queries;
        return kivo::handle2(client.query<net::dns::aaaa::record>(
            std::move(q), net::dns::client::completion<net::dns::aaaa::record>(
                              [done](kivo::auto_ptr<net::dns::request> req,
                                     kivo::auto_ptr<kivo::array<net::dns::aaaa::record>> recs) {
                                done(std::move(req), std::move(recs));
                              })));
      });
}

// The client asks only the server on 127.0.0.1 at the port.
void ask_only(net::dns::client& client, int port) {
  net::dns::client::options o;
  net::address ns;
  ns.ipv4 = 0x7F000001;
  ns.port = uint16_t(port);
  o.nameservers.push_back(ns);
  client.set_options(o);
}

TEST(Nat64Discovery, RuleFromAnswersOfARealServer) {
  if (!ll_test::have_tool("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  const struct {
    const char* answer;
    const char* rule;
    uint32_t embedded;  // 0: no well-known address in the answer
  } rows[] = {
      {"64:ff9b::c000:aa", "64:FF9B:0:0:0:0:0:0/96", 0xC00000AA},
      {"2001:db8:c000:aa::", "2001:DB8:0:0:0:0:0:0/32", 0xC00000AA},
      {"2001:db8:1c0:0:ab::", "2001:DB8:100:0:0:0:0:0/40", 0xC00000AB},
      {"2001:db8:122:c000:0:aa00::", "2001:DB8:122:0:0:0:0:0/48", 0xC00000AA},
      {"2001:db8:122:34c0:0:aa::", "2001:DB8:122:3400:0:0:0:0/56", 0xC00000AA},
      {"2001:db8:122:344:c0:0:aa00:0", "2001:DB8:122:344:0:0:0:0/64", 0xC00000AA},
      {"64:ff9b::c000:a9", "64:FF9B:0:0:0:0:0:0/96", 0},  // 192.0.0.169 is not the well-known address
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    // Our dnsmasq answering with our record: another port when the one
    // chosen was taken meanwhile (by another test's server, say).
    int port = 0;
    std::unique_ptr<test_peers::dnsmasq_server> server;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
      port = ll_test::free_port(false);
      server = std::make_unique<test_peers::dnsmasq_server>(
          port, std::vector<std::string>{std::string("--host-record=ipv4only.arpa,") + r.answer});
      const std::string probe = "dig @127.0.0.1 -p " + std::to_string(port) +
                                " +time=1 +tries=1 +short AAAA ipv4only.arpa 2>/dev/null";
      bool answers = false;
      for (int i = 0; i < 100 && server->running() && !answers; ++i) {
        std::unique_ptr<FILE, int (*)(FILE*)> f(popen(probe.c_str(), "r"), pclose);
        char line[128] = {};
        answers = f && fgets(line, sizeof line, f.get()) && std::string(line).find(r.answer) == 0;
        if (!answers) ::usleep(20000);
      }
      if (!answers) server.reset();
    }
    ASSERT_TRUE(server) << "dnsmasq did not answer";
    kivo::message_loop loop;
    dns_test::real_host host;
    net::dns::client client(host);
    ask_only(client, port);

    int queries = 0;
    net::nat64_detector detector(aaaa_through(client, &queries));
    int notified = 0;
    kivo::shared_ptr<kivo::message::holder> subscription =
        detector.subscribe(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }));
    detector.start();
    detector.start();
    EXPECT_EQ(detector.state(), int32_t(net::nat64_state::detecting));
    EXPECT_EQ(queries, 1);
    ASSERT_TRUE(ll_test::pump_until([&] { return detector.state() == int32_t(net::nat64_state::ready); }, 30000))
        << detector.state();
    ll_test::pump_until([&] { return notified > 0; }, 1000);
    EXPECT_EQ(notified, 1);  // the detecting state was notified, then the subscription ended
    kivo::string text;
    detector.rule().append_to(text);
    EXPECT_EQ(std::string(text.data(), size_t(text.size())), r.rule);
    // Synthesizing the well-known address with the rule gives the answer back.
    if (r.embedded) {
      const net::ipv6_text back = net::ipv6_to_rfc5952_text(detector.rule().synthesize(r.embedded));
      EXPECT_EQ(std::string(back.data(), size_t(back.size())), r.answer);
    }
    detector.start();
    EXPECT_EQ(queries, 1);  // nothing more until a reset
    detector.reset();
    EXPECT_EQ(detector.state(), int32_t(net::nat64_state::default_state));
  }
}

// A real NAT64 in a private network: tayga translates 2001:db8:64::/96 to
// IPv4, dnsmasq answers the IPv4-only name with the prefix, and the rule
// the detector derives from that answer makes an IPv6 address that
// reaches an IPv4-only server through the translator.
TEST(Nat64DiscoveryNamespace, TheDerivedRuleReachesAnIpv4ServerThroughTayga) {
  NET_NAMESPACE_TEST_PROLOGUE();
  for (const char* tool : {"ip", "tayga", "dnsmasq"})
    if (!net_namespace::have(tool)) GTEST_SKIP() << tool << " is not installed";
  net_namespace::temp_folder dir;
  const std::string conf = dir.path + "/tayga.conf";
  std::string out;
  ASSERT_EQ(net_namespace::shell("printf 'tun-device nat64\nipv4-addr 192.168.255.1\nprefix 2001:db8:64::/96\n"
                                 "ipv6-addr 2001:db8:1::2\ndynamic-pool 192.168.255.0/24\ndata-dir " +
                                     dir.path + "\n' > " + conf +
                                     " && ip link set lo up && ip link add n0 type veth peer name n1 && "
                                     "ip addr add 10.90.0.1/24 dev n0 && ip addr add 2001:db8:1::1/64 dev n0 nodad && "
                                     "ip link set n0 up && ip link set n1 up && tayga --config " +
                                     conf + " --mktun && ip link set nat64 up && "
                                     "ip route add 192.168.255.0/24 dev nat64 && ip route add 2001:db8:64::/96 dev nat64 && "
                                     "tayga --config " + conf + " --pidfile " + dir.path + "/tayga.pid",
                                 &out),
            0)
      << out;
  struct stop_tayga {
    std::string pidfile;
    ~stop_tayga() { net_namespace::shell("kill $(cat " + pidfile + ")"); }
  } stop{dir.path + "/tayga.pid"};

  const int port = ll_test::free_port(false);
  test_peers::dnsmasq_server server(port, {"--host-record=ipv4only.arpa,2001:db8:64::c000:aa"});
  ASSERT_TRUE(server.running());
  kivo::message_loop loop;
  dns_test::real_host host;
  net::dns::client client(host);
  ask_only(client, port);
  net::nat64_detector detector(aaaa_through(client));
  // dnsmasq may not answer its first query at once: ask again until it does.
  for (int attempt = 0; attempt < 20 && detector.state() != int32_t(net::nat64_state::ready); ++attempt) {
    detector.reset();
    detector.start();
    ll_test::pump_until([&] { return detector.state() != int32_t(net::nat64_state::detecting); }, 5000);
  }
  ASSERT_EQ(detector.state(), int32_t(net::nat64_state::ready));

  // An IPv4-only server, reached by the synthesized IPv6 address.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x0A5A0001);  // 10.90.0.1
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t n = sizeof v4;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&v4), &n);
  const net::ipv6_address synthesized = detector.rule().synthesize(0x0A5A0001);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  for (int i = 0; i < 8; ++i) {
    v6.sin6_addr.s6_addr[2 * i] = uint8_t(synthesized.groups[i] >> 8);
    v6.sin6_addr.s6_addr[2 * i + 1] = uint8_t(synthesized.groups[i]);
  }
  const net::ipv6_text text = net::ipv6_to_rfc5952_text(synthesized);
  EXPECT_EQ(std::string(text.data(), size_t(text.size())), "2001:db8:64::a5a:1");
  const int client_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0) << "through the translator";
  pollfd pf{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  sockaddr_in peer{};
  n = sizeof peer;
  const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &n);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr) >> 8, 0xC0A8FFu) << "from the translator's IPv4 pool";
  for (int fd : {accepted, client_fd, listener}) ::close(fd);
}

}  // namespace

