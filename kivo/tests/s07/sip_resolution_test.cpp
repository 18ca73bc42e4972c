// Destination resolution through SRV, A and AAAA over a scripted DNS, in
// virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_transport_resolution.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"

namespace {

using sip_channel_test::scripted_dns;

namespace layer = kivo::network::sip::layer;
using kivo::auto_ptr;
using kivo::array;
using kivo::network::dns::a::record;
namespace aaaa = kivo::network::dns::aaaa;

class SipDestinationResolution : public ::testing::Test {
 protected:
  SipDestinationResolution() {
    loop = new sip_channel_test::fake_dispatcher;
    loop->clock = &vt.time();
    route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
    source = std::make_unique<kivo::message::source>(route);
  }
  void make(bool allow_ipv6 = true) {
    resolver = std::make_unique<layer::destination_resolver>(
        dns, *source, allow_ipv6, "Test",
        [this](auto_ptr<layer::destination_resolver::lookup> l) { finished.push_back(std::move(l)); });
  }
  void begin(const char* host, uint16_t port, const char* transport, bool explicit_port,
             const char* srv_override = nullptr) {
    kivo::xml::tree message("Request");
    if (srv_override) message.attributes.set("dns-srv-name", srv_override);
    kivo::network::address a;
    a.host = host;
    a.port = port;
    auto l = auto_ptr<layer::destination_resolver::lookup>(new layer::destination_resolver::lookup);
    l->dest = layer::destination_resolver::make_destination({"", host, explicit_port ? std::to_string(port).c_str() : ""},
                                                            a, transport, [this](auto_ptr<layer::error_info> e) {
                                                              errors.push_back(std::move(e));
                                                            });
    l->name = explicit_port ? kivo::string(host) : layer::destination_resolver::srv_name(host, transport, message);
    resolver->start(std::move(l), explicit_port);
  }
  template <class R, class F>
  void answer(F& cb, std::vector<R> records, bool absent = false) {
    auto list = absent ? auto_ptr<array<R>>() : auto_ptr<array<R>>(new array<R>);
    for (auto& r : records) list->push_back(r);
    cb(std::move(list));
    loop->run();
  }
  static record v4(uint32_t a, int64_t ttl_ms = 3600000) {
    record r;
    r.address = a;
    r.ttl_ms = ttl_ms;
    return r;
  }
  static aaaa::record v6(uint16_t last) {
    aaaa::record r;
    r.address.groups[0] = 0x2001;
    r.address.groups[1] = 0xdb8;
    r.address.groups[7] = last;
    r.ttl_ms = 3600000;
    return r;
  }
  std::vector<std::string> entries(size_t i = 0) {
    std::vector<std::string> out;
    for (auto& e : finished.at(i)->dest->addresses)
      out.push_back(std::string(layer::sip_ip_text(e.address, false).view()) + " " + std::to_string(e.address.port) + " " +
                    std::string(e.address.host.view()));
    return out;
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::unique_ptr<kivo::message::source> source;
  scripted_dns dns;
  std::unique_ptr<layer::destination_resolver> resolver;
  std::vector<auto_ptr<layer::destination_resolver::lookup>> finished;
  std::vector<auto_ptr<layer::error_info>> errors;
};

}  // namespace

TEST(SipDestinationSrvName, ByTransport) {
  kivo::xml::tree plain("Request"), named("Request");
  named.attributes.set("dns-srv-name", "_sip._udp.naptr.example");
  struct row {
    const char* transport;
    const char* name;
  } rows[] = {{"udp", "_sip._udp.h.example"},
              {"tcp", "_sip._tcp.h.example"},
              {"tls", "_sips._tcp.h.example"},
              {"tls+sip:", "_sip._tls.h.example"}};
  for (const row& r : rows)
    EXPECT_EQ(std::string(layer::destination_resolver::srv_name("h.example", r.transport, plain).view()), r.name);
  EXPECT_EQ(std::string(layer::destination_resolver::srv_name("h.example", "tcp", named).view()),
            "_sip._udp.naptr.example");
}

TEST(SipDestinationSrvName, RemainingLifetime) {
  EXPECT_EQ(layer::destination_resolver::remaining_seconds(-1, {}, 0), 86400);
  EXPECT_EQ(layer::destination_resolver::remaining_seconds(30500, {}, 0), 30);
  EXPECT_EQ(layer::destination_resolver::remaining_seconds(30500, kivo::optional<int64_t>(1000), 11000), 20);
  EXPECT_EQ(layer::destination_resolver::remaining_seconds(30500, kivo::optional<int64_t>(0), 90000), 0);
}

TEST_F(SipDestinationResolution, TlsForSipFallsBackToSipsThenToThePlaceholder) {
  make();
  begin("h.example", 5061, "tls+sip:", false);
  answer(dns.open("SRV", "_sip._tls.h.example").srv, std::vector<layer::srv_answer_record>{}, true);
  answer(dns.open("SRV", "_sips._tcp.h.example").srv, std::vector<layer::srv_answer_record>{}, true);
  answer(dns.open("A", "h.example").a, std::vector<record>{v4(0xC0000201)});
  answer(dns.open("AAAA", "h.example").v6, std::vector<aaaa::record>{}, true);
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"SRV _sip._tls.h.example", "SRV _sips._tcp.h.example",
                                                   "A h.example", "AAAA h.example"}));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"192.0.2.1 5061 h.example"}));
  // The retry is once per lookup.
  begin("k.example", 5061, "tls", false);
  answer(dns.open("SRV", "_sips._tcp.k.example").srv, std::vector<layer::srv_answer_record>{}, true);
  EXPECT_EQ(dns.asked().back(), "A k.example");
}

TEST_F(SipDestinationResolution, SrvTargetsWithAndWithoutAdditionalAddresses) {
  make();
  begin("example.com", 5060, "udp", false);
  layer::srv_answer_record first, second;
  first.target = "One.Example.com";
  first.port = 5070;
  first.ttl_ms = 600000;
  first.ipv4.push_back(v4(0xC0000201, 300000));
  first.ipv4.push_back(v4(0xC0000202));
  first.ipv6.push_back(v6(1));
  second.target = "two.example.com";
  second.port = 5080;
  answer(dns.open("SRV", "_sip._udp.example.com").srv, std::vector<layer::srv_answer_record>{first, second});
  answer(dns.open("A", "two.example.com").a, std::vector<record>{v4(0xC0000203), v4(0xC0000204)});
  answer(dns.open("AAAA", "two.example.com").v6, std::vector<aaaa::record>{v6(3), v6(4)});
  EXPECT_EQ(dns.asked().size(), 3u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "192.0.2.1 5070 one.example.com", "192.0.2.2 5070 one.example.com",
                           "2001:db8::1 5070 one.example.com", "192.0.2.3 5080 two.example.com",
                           "192.0.2.4 5080 two.example.com", "2001:db8::3 5080 two.example.com",
                           "2001:db8::4 5080 two.example.com"}));
  const auto& a = finished[0]->dest->addresses;
  EXPECT_EQ(a[0].ttl, 300);
  EXPECT_EQ(a[1].ttl, 600);
  EXPECT_EQ(std::string(a[0].address.server_name.view()), "example.com");
}

TEST_F(SipDestinationResolution, WithoutIpv6NoAaaaQueryAndNoIpv6Entries) {
  make(false);
  begin("example.com", 5060, "udp", false);
  layer::srv_answer_record r;
  r.target = "one.example.com";
  r.port = 5060;
  r.ipv6.push_back(v6(9));
  layer::srv_answer_record s = r;
  s.target = "two.example.com";
  s.ipv6.clear();
  answer(dns.open("SRV", "_sip._udp.example.com").srv, std::vector<layer::srv_answer_record>{r, s});
  answer(dns.open("A", "two.example.com").a, std::vector<record>{v4(0xC0000209)});
  loop->run();
  answer(dns.open("A", "one.example.com").a, std::vector<record>{}, true);
  loop->run();
  for (auto& q : dns.queries) EXPECT_NE(q.type, "AAAA");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"192.0.2.9 5060 two.example.com"}));
}

TEST_F(SipDestinationResolution, OneQueryPerNameServesEveryWaitingLookup) {
  make();
  begin("h.example", 5060, "udp", true);
  begin("h.example", 5060, "tcp", true);
  answer(dns.open("A", "h.example").a, std::vector<record>{v4(0xC0000201)});
  answer(dns.open("AAAA", "h.example").v6, std::vector<aaaa::record>{v6(1)});
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"A h.example", "AAAA h.example"}));
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(entries(1), entries(0));
  EXPECT_EQ(resolver->pending(), 0);
}

TEST_F(SipDestinationResolution, NoAddressReportsHostNameNotFound) {
  make();
  dns.refuse_type_a = 1;
  begin("gone.example", 5060, "udp", true);
  answer(dns.open("AAAA", "gone.example").v6, std::vector<aaaa::record>{}, true);
  EXPECT_TRUE(finished.empty());
  ASSERT_EQ(errors.size(), 1u);
  const kivo::error_stack& e = errors[0]->errors;
  ASSERT_EQ(e.size(), 1);
  EXPECT_TRUE(e.contains(kivo::network::socket_error::domain(), kivo::network::socket_error::host_name_not_found));
  EXPECT_EQ(std::string(e[0].note.view()), "gone.example");
}

TEST_F(SipDestinationResolution, ClearDropsPendingLookupsUnreported) {
  make();
  begin("h.example", 5060, "udp", false);
  EXPECT_EQ(resolver->pending(), 1);
  resolver->clear();
  EXPECT_EQ(resolver->pending(), 0);
  loop->run();
  EXPECT_TRUE(errors.empty());
}
