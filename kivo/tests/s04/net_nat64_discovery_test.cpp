// NAT64 prefix discovery end to end: the detector asks the DNS client for
// the AAAA records of the IPv4-only name, answered by dnsmasq on a free
// loopback port, and derives the translation rule from the answer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "../s06/dns_support.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_nat64_detector.h"
#include "net_ll_support.h"
#include "platform/message_window.h"

extern char** environ;

namespace {

namespace net = kivo::network;

// dnsmasq answering only the IPv4-only name with one AAAA record.
class nat64_dnsmasq {
 public:
  nat64_dnsmasq(int port, const std::string& aaaa) {
    std::vector<std::string> args = {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                     "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--pid-file=", "--host-record=ipv4only.arpa," + aaaa};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "dnsmasq", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~nat64_dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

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
    nat64_dnsmasq server(port, r.answer);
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
