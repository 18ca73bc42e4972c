// NAT64 prefix discovery end to end: the detector asks the DNS client for
// the AAAA records of the IPv4-only name, answered by dnsmasq on a free
// loopback port, and derives the translation rule from the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../s06/dns_support.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_nat64_detector.h"
#include "net_ll_support.h"
#include "platform/message_window.h"
#include "test_peers.h"

namespace {

namespace net = kivo::network;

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
    const int port = ll_test::free_port(false);
    test_peers::dnsmasq_server server(port, {std::string("--host-record=ipv4only.arpa,") + r.answer});
    ASSERT_TRUE(server.running());
    kivo::message_loop loop;
    dns_test::real_host host;
    net::dns::client client(host);
    net::dns::client::options o;
    net::address ns;
    ns.ipv4 = 0x7F000001;
    ns.port = uint16_t(port);
    o.nameservers.push_back(ns);
    client.set_options(o);
    // dnsmasq needs a moment before it answers.
    ::usleep(100000);

    int queries = 0;
    net::nat64_detector detector(net::nat64_detector::query_function(
        [&](kivo::auto_ptr<net::dns::request> q, net::nat64_detector::completion done) -> kivo::handle2 {
          ++queries;
          return kivo::handle2(client.query<net::dns::aaaa::record>(
              std::move(q), net::dns::client::completion<net::dns::aaaa::record>(
                                [done](kivo::auto_ptr<net::dns::request> req,
                                       kivo::auto_ptr<kivo::array<net::dns::aaaa::record>> recs) {
                                  done(std::move(req), std::move(recs));
                                })));
        }));
    int notified = 0;
    kivo::shared_ptr<kivo::message::holder> subscription =
        detector.subscribe(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }));
    detector.start();
    detector.start();
    EXPECT_EQ(detector.state(), int32_t(net::nat64_state::detecting));
    EXPECT_EQ(queries, 1);
    ASSERT_TRUE(ll_test::pump_until([&] { return detector.state() == int32_t(net::nat64_state::ready); }, 10000));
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

}  // namespace
