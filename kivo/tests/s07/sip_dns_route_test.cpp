// Routing through the system's own DNS client against dnsmasq as the only
// nameserver: NAPTR choosing the transports, SRV then A then AAAA for a
// destination, the alternative SRV name for TLS, and the DNS re-check that
// notices changed records. Messages go over plain loopback sockets to a UDP
// socket of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_dns.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_time_uptime.h"
#include "platform/message_window.h"
#include "s06/dns_support.h"
#include "sip_channel_support.h"
#include "test_peers.h"

namespace sip = kivo::network::sip;
using namespace sip_channel_test;
using kivo::xml::tree;

namespace {

std::string route_text(kivo::string_ref r) { return std::string(r.data(), size_t(r.length())); }

// A UDP socket of the test on 127.0.0.1 that collects what arrives.
class route_uas {
 public:
  route_uas() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~route_uas() { close(fd_); }
  int port() const { return port_; }
  // Everything received so far, first lines only.
  const std::vector<std::string>& received() {
    char buf[8192];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string m(buf, size_t(n));
      messages_.push_back(m.substr(0, m.find("\r\n")));
    }
    return messages_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> messages_;
};

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The query lines of dnsmasq's log ("SRV _sip._udp.ex.test", "A ex.test").
std::vector<std::string> logged_queries(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const size_t q = line.find("query[");
    if (q == std::string::npos) continue;
    const size_t close = line.find(']', q);
    const size_t from = line.find(" from ", close);
    out.push_back(line.substr(q + 6, close - q - 6) + " " + line.substr(close + 2, from - close - 2));
  }
  return out;
}

class SipDnsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_peers::tool_on_path("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
    while (platform::pending_window_messages() > 0) platform::pump_pending();
    log_ = (std::filesystem::temp_directory_path() / ("sip_dns_route_" + std::to_string(getpid()) + ".log")).string();
    dns_port_ = test_peers::free_loopback_port();
    client_ = std::make_unique<kivo::network::dns::client>(host_);
    kivo::network::dns::client::options o;
    kivo::network::address ns;
    ns.ipv4 = 0x7F000001;
    ns.port = uint16_t(dns_port_);
    o.nameservers.push_back(ns);
    client_->set_options(o);
    queries_ = std::make_unique<layer::dns_client_queries>(*client_);
    comm.resolver = queries_.get();
    settings.allow_ipv6 = 1;
  }
  void TearDown() override {
    layer_.reset();
    transport.reset();
    queries_.reset();
    client_.reset();
    server_.reset();
    std::filesystem::remove(log_);
  }

  void serve(const std::vector<std::string>& records) {
    server_.reset();
    server_ = std::make_unique<test_peers::dnsmasq_server>(dns_port_, records, log_);
    ASSERT_TRUE(server_->running());
    // Ready once it has logged its start (it binds its port before that).
    for (int i = 0; i < 250 && read_file(log_).find("started") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> queries() { return logged_queries(log_); }
  void make_transport() {
    transport = kivo::make_shared<layer::transport2>(comm, registry, settings, "Route");
    transport->error_callback = [this](kivo::auto_ptr<layer::error_info> e) { errors.push_back(std::move(e)); };
  }
  kivo::auto_ptr<tree> request(const char* method, const char* host, const char* transport_text, int n = 1) {
    const std::string t = std::string(method) + " sip:b@" + host + " SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKroute" +
                          std::to_string(n) + "\r\nFrom: <sip:a@127.0.0.1>;tag=r" + std::to_string(n) +
                          "\r\nTo: <sip:b@" + host + ">\r\nCall-ID: route" + std::to_string(n) + "\r\nCSeq: " +
                          std::to_string(n) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    kivo::auto_ptr<tree> m = parse_sip(t);
    m->attributes.set("host", host);
    m->attributes.set("port", "");
    m->attributes.set("transport", transport_text);
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    return m;
  }
  // Runs our loop, the DNS client's loop and the sockets until done.
  template <class Done>
  bool pump(Done done, int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      comm.loop->run();
      platform::pump_run_for(1);
      if (done()) return true;
      comm.poll_socket(2);
    }
    return done();
  }

  kivo::message_loop loop_;
  dns_test::real_host host_;
  std::unique_ptr<kivo::network::dns::client> client_;
  std::unique_ptr<layer::dns_client_queries> queries_;
  std::unique_ptr<test_peers::dnsmasq_server> server_;
  std::string log_;
  int dns_port_ = 0;

  loopback_communicator comm;
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  kivo::shared_ptr<layer::transport2> transport;
  std::unique_ptr<layer::transaction> layer_;
  std::vector<kivo::auto_ptr<layer::error_info>> errors;
  route_uas uas;
};

TEST_F(SipDnsRoute, SrvThenAddressesLeadToTheTarget) {
  const std::string port = std::to_string(uas.port());
  serve({"--srv-host=_sip._udp.ex.test,sip1.ex.test," + port + ",10,0",
         "--srv-host=_sip._udp.ex.test,sip2.ex.test," + port + ",20,0",
         "--host-record=sip1.ex.test,127.0.0.1,2001:db8::11", "--host-record=sip2.ex.test,127.0.0.2",
         "--local-ttl=700"});
  make_transport();
  transport->do_send(request("OPTIONS", "ex.test", "udp"));
  ASSERT_TRUE(pump([&] { return !uas.received().empty(); })) << "nothing reached the target";
  EXPECT_EQ(uas.received()[0], "OPTIONS sip:b@ex.test SIP/2.0");
  ASSERT_EQ(transport->channels().size(), 1);
  // Both targets in priority order, each with its IPv4 before its IPv6.
  std::vector<std::string> entries;
  for (const auto& e : transport->channels()[0]->dest().addresses)
    entries.push_back(route_text(layer::sip_ip_text(e.address, false)) + " " + route_text(e.address.host));
  EXPECT_EQ(entries, (std::vector<std::string>{"127.0.0.1 sip1.ex.test", "2001:db8::11 sip1.ex.test",
                                               "127.0.0.2 sip2.ex.test"}));
  // The channel lives as long as the answers' TTL (counted from their receipt).
  EXPECT_GE(transport->channels()[0]->lifetime_ms(), 690000);
  EXPECT_LE(transport->channels()[0]->lifetime_ms(), 700000);
  // The SRV query came first; addresses the answer did not carry followed,
  // A before AAAA for each name.
  const std::vector<std::string> asked = queries();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], "SRV _sip._udp.ex.test");
  for (const char* name : {"sip1.ex.test", "sip2.ex.test"}) {
    const auto a = std::find(asked.begin(), asked.end(), std::string("A ") + name);
    const auto aaaa = std::find(asked.begin(), asked.end(), std::string("AAAA ") + name);
    if (a != asked.end() && aaaa != asked.end()) {
      EXPECT_LT(a - asked.begin(), aaaa - asked.begin()) << name;
    }
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(SipDnsRoute, TlsForSipTriesTheSipsNameThenTheHostItself) {
  serve({"--host-record=ex.test,127.0.0.1"});
  make_transport();
  transport->do_send(request("OPTIONS", "ex.test", "tls+sip:"));
  // Nobody listens on 5061: the channel ends and reports.
  ASSERT_TRUE(pump([&] { return !errors.empty(); }));
  const std::vector<std::string> asked = queries();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "SRV _sip._tls.ex.test");
  EXPECT_EQ(asked[1], "SRV _sips._tcp.ex.test");
  EXPECT_EQ(asked[2], "A ex.test");
  ASSERT_EQ(errors[0]->destinations.size(), 2);
  EXPECT_EQ(route_text(errors[0]->destinations[1].port.ref()), "5061");
}

TEST_F(SipDnsRoute, NaptrChoosesTcpThenUdp) {
  const std::string port = std::to_string(uas.port());
  const std::string closed = std::to_string(test_peers::free_loopback_port(SOCK_STREAM));
  serve({"--naptr-record=ex.test,20,50,S,SIP+D2U,,_sip._udp.ex.test",
         "--naptr-record=ex.test,10,50,S,SIP+D2T,,_sip._tcp.ex.test",
         "--srv-host=_sip._tcp.ex.test,sip1.ex.test," + closed + ",10,0",
         "--srv-host=_sip._udp.ex.test,sip1.ex.test," + port + ",10,0", "--host-record=sip1.ex.test,127.0.0.1"});
  make_transport();
  layer_ = std::make_unique<layer::transaction>(kivo::shared_ptr<layer::abstract_transport>(transport),
                                                queries_.get(), "Route");
  int answers = 0;
  layer_->request_callback = [](unsigned long, kivo::auto_ptr<tree>) {};
  layer_->request_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
  layer_->response_callback = [&](unsigned long, kivo::auto_ptr<tree>) { ++answers; };
  layer_->response_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
  layer_->outgoing_hook = [](tree&) {};
  kivo::auto_ptr<tree> r = request("OPTIONS", "ex.test", "");
  layer_->start_client_transaction(std::move(r));
  // The TCP choice cannot connect; the transaction moves on to UDP.
  ASSERT_TRUE(pump([&] { return !uas.received().empty(); }, 8000)) << "nothing reached the UDP target";
  ASSERT_EQ(layer_->naptr_cache().size(), 1);
  const auto& choices = layer_->naptr_cache()[0]->choices;
  ASSERT_EQ(choices.size(), 2);
  EXPECT_EQ(route_text(choices[0].transport.ref()), "tcp");
  EXPECT_EQ(route_text(choices[0].srv_name.ref()), "_sip._tcp.ex.test");
  EXPECT_EQ(route_text(choices[1].transport.ref()), "udp");
  const std::vector<std::string> asked = queries();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "NAPTR ex.test");
  EXPECT_EQ(asked[1], "SRV _sip._tcp.ex.test");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "SRV _sip._udp.ex.test"), asked.end());
  EXPECT_EQ(answers, 0);
}

TEST_F(SipDnsRoute, RegisterAfterTheRecordsChangedReportsAMajorChange) {
  const std::string port = std::to_string(uas.port());
  serve({"--srv-host=_sip._udp.reg.test,r1.reg.test," + port + ",10,0", "--host-record=r1.reg.test,127.0.0.1"});
  make_transport();
  transport->do_send(request("REGISTER", "reg.test", "udp", 1));
  ASSERT_TRUE(pump([&] { return uas.received().size() == 1; }));
  ASSERT_EQ(transport->channels().size(), 1);
  EXPECT_EQ(transport->channels()[0]->lifetime_ms(), 600000) << "a TTL of 0 is raised to 600 s";

  serve({"--srv-host=_sip._udp.reg.test,r2.reg.test," + port + ",10,0", "--host-record=r2.reg.test,127.0.0.3"});
  // Its DNS answers are over: the next REGISTER still leaves at once and
  // starts a re-check.
  transport->channels()[0]->restart_lifetime(0, kivo::time::uptime_ms());
  transport->do_send(request("REGISTER", "reg.test", "udp", 2));
  ASSERT_TRUE(pump([&] { return !errors.empty(); }));
  EXPECT_EQ(uas.received().size(), 2u);
  EXPECT_EQ(route_text(errors[0]->errors.top().note.ref()), "Detected major change in DNS records.");
  EXPECT_EQ(errors[0]->errors.top().code, sip::error::transport_disconnected);
  ASSERT_EQ(transport->channels().size(), 1);
  EXPECT_EQ(route_text(layer::sip_ip_text(transport->channels()[0]->dest().addresses[0].address, false)), "127.0.0.3");
}

}  // namespace
