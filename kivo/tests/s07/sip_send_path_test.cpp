// The transport's send path over scripted sockets and a scripted DNS, in
// virtual time: which channel a message leaves on, NAT64 rewriting, joining
// pending resolutions, the DNS re-check that a REGISTER starts, and the
// states that send or resolve nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_net_platform.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"

namespace sip = kivo::network::sip;
using namespace sip_channel_test;
using kivo::xml::tree;

namespace {

std::string sp_text(kivo::string_ref r) { return std::string(r.data(), size_t(r.length())); }
std::string sp_attr(const tree& t, const char* n) { return sp_text(t.attributes[kivo::string_ref(n)].value.ref()); }

class SipSendPath : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    comm.route_local = addr("192.0.2.100");
    comm.resolver = &dns;
  }
  void TearDown() override { transport.reset(); }

  void make() {
    transport.reset(new layer::transport2(comm, registry, settings, "Test"));
    transport->error_callback = [this](kivo::auto_ptr<layer::error_info> e) { errors.push_back(std::move(e)); };
    transport->pre_send_callback = [this](tree& m) { hosts.push_back(sp_attr(m, "host")); };
  }

  // A request as the transaction layer hands it over.
  kivo::auto_ptr<tree> request(const char* method, const char* host, const char* port, int n = 1,
                               const char* transport_text = "udp") {
    const std::string t = std::string(method) + " sip:b@example.org SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK" +
                          std::to_string(n) + "\r\nCall-ID: c" + std::to_string(n) + "\r\nCSeq: 1 " + method +
                          "\r\nContent-Length: 0\r\n\r\n";
    kivo::auto_ptr<tree> m = parse_sip(t);
    m->attributes.set("host", host);
    if (port) m->attributes.set("port", port);
    m->attributes.set("transport", transport_text);
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    return m;
  }
  void send(const char* method, const char* host, const char* port, int n = 1) {
    transport->do_send(request(method, host, port, n));
    comm.loop->run();
  }

  // "<socket index> <destination> <method or code>" per datagram sent.
  std::vector<std::string> wire() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < comm.sockets.size(); ++i)
      for (const auto& d : comm.sockets[i]->sent)
        out.push_back(std::to_string(i) + " " + sp_text(layer::sip_ip_text(d.first, true)) + ":" +
                      std::to_string(d.first.port) + " " +
                      d.second.substr(0, d.second.find(' ')));
    return out;
  }

  static layer::srv_answer_record srv(const char* target, uint16_t port, uint16_t priority, uint32_t ipv4 = 0) {
    layer::srv_answer_record r;
    r.target = target;
    r.port = port;
    r.priority = priority;
    r.ttl_ms = 30000;
    if (ipv4) {
      kivo::network::dns::a::record a;
      a.address = ipv4;
      a.ttl_ms = 30000;
      r.ipv4.push_back(a);
    }
    return r;
  }
  void answer_srv(const std::string& name, std::vector<layer::srv_answer_record> records) {
    kivo::auto_ptr<kivo::array<layer::srv_answer_record>> list(new kivo::array<layer::srv_answer_record>);
    for (auto& r : records) list->push_back(r);
    dns.open("SRV", name).srv(std::move(list));
    comm.loop->run();
  }
  void answer_a(const std::string& name, std::vector<uint32_t> addresses) {
    kivo::auto_ptr<kivo::array<scripted_dns::a_record>> list;
    if (!addresses.empty()) list.reset(new kivo::array<scripted_dns::a_record>);
    for (uint32_t a : addresses) {
      scripted_dns::a_record r;
      r.address = a;
      r.ttl_ms = 30000;
      list->push_back(r);
    }
    dns.open("A", name).a(std::move(list));
    comm.loop->run();
  }

  platform::scoped_virtual_time vt;
  fake_communicator comm;
  scripted_dns dns;
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::unique_ptr<layer::transport2> transport;
  std::vector<kivo::auto_ptr<layer::error_info>> errors;
  std::vector<std::string> hosts;
};

TEST_F(SipSendPath, NothingHappensWhileCommunicationIsNotDesired) {
  make();
  comm.desired = false;
  send("OPTIONS", "192.0.2.5", "5060");
  send("OPTIONS", "sip.example", "");
  EXPECT_TRUE(comm.sockets.empty());
  EXPECT_TRUE(dns.queries.empty());
  EXPECT_TRUE(transport->channels().empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(SipSendPath, IpDestinationsShareChannelsWhateverTheirSpelling) {
  make();
  send("OPTIONS", "[2001:db8::5]", "5060", 1);
  send("OPTIONS", "2001:db8::5", "5060", 2);
  send("OPTIONS", "192.0.2.5", "5060", 3);
  send("OPTIONS", "192.0.2.5", "5062", 4);
  // A port text that is not a number is no port: the default port for an
  // address, SRV for a host name.
  send("OPTIONS", "192.0.2.5", "50x", 5);
  send("OPTIONS", "h.example", "50x", 6);
  EXPECT_EQ(wire(), (std::vector<std::string>{"0 [2001:db8::5]:5060 OPTIONS", "0 [2001:db8::5]:5060 OPTIONS",
                                              "1 192.0.2.5:5060 OPTIONS",
                                              "1 192.0.2.5:5060 OPTIONS", "2 192.0.2.5:5062 OPTIONS"}));
  EXPECT_EQ(transport->channels().size(), 3);
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"SRV _sip._udp.h.example"}));
}

TEST_F(SipSendPath, Nat64RewritesTowardsAChannelThatUsesTheSynthesizedAddress) {
  const struct {
    const char* what;
    int32_t detector;
    const char* host;
    const char* port;
    const char* sent_host;  // the host the message left with
    int channels;           // after sending
  } cases[] = {
      {"ready, synthesized channel", io::nat64_detector::ready, "192.0.2.5", "5060", "64:ff9b::c000:205", 1},
      {"ready, ports compared as texts", io::nat64_detector::ready, "192.0.2.5", "", "192.0.2.5", 2},
      {"not ready", io::nat64_detector::detecting, "192.0.2.5", "5060", "192.0.2.5", 2},
      {"translated address given back", io::nat64_detector::detecting, "64:ff9b::c000:206", "5060", "192.0.2.6", 2},
      {"bracketed translated address", io::nat64_detector::ready, "[64:ff9b::c000:205]", "5060", "64:ff9b::c000:205",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport.reset();
    hosts.clear();
    make();
    comm.nat.state_ = io::nat64_detector::detecting;
    send("OPTIONS", "192.0.2.9", "5060", 1);
    ASSERT_EQ(transport->channels().size(), 1);
    transport->channels()[0]->add_identical_destination({"", "64:ff9b::c000:205", "5060"});
    comm.nat.state_ = c.detector;
    send("OPTIONS", c.host, c.port, 2);
    EXPECT_EQ(transport->channels().size(), c.channels);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[1], c.sent_host);
  }
}

TEST_F(SipSendPath, HostNamesWaitForTheirResolutionAndLeaveInOrder) {
  make();
  send("OPTIONS", "sip.example", "", 1);
  send("OPTIONS", "sip.example", "", 1);  // equal to the queued one: dropped
  send("INFO", "sip.example", "", 2);
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"SRV _sip._udp.sip.example"}));
  EXPECT_TRUE(wire().empty());
  answer_srv("_sip._udp.sip.example", {srv("a.sip.example", 5070, 10, 0xC0000215)});
  EXPECT_EQ(wire(), (std::vector<std::string>{"0 192.0.2.21:5070 OPTIONS", "0 192.0.2.21:5070 INFO"}));

  // An explicit port skips SRV; a second message joins the pending A query.
  send("OPTIONS", "B.sip.example", "5080", 3);
  send("INFO", "b.sip.example", "5080", 4);
  answer_a("b.sip.example", {0xC0000216});
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"SRV _sip._udp.sip.example", "A b.sip.example"}));
  EXPECT_EQ(wire().size(), 4u);
  EXPECT_EQ(wire()[2], "1 192.0.2.22:5080 OPTIONS");
  EXPECT_EQ(wire()[3], "1 192.0.2.22:5080 INFO");

  // A later message for either name finds the channel without DNS.
  send("OPTIONS", "sip.example", "", 5);
  send("OPTIONS", "b.sip.example", "5080", 6);
  EXPECT_EQ(dns.queries.size(), 2u);
  EXPECT_EQ(wire().size(), 6u);

  // Another name whose answer points at an existing channel re-uses it.
  send("OPTIONS", "alias.example", "", 7);
  answer_srv("_sip._udp.alias.example", {srv("a.sip.example", 5070, 10, 0xC0000215)});
  EXPECT_EQ(transport->channels().size(), 2);
  EXPECT_EQ(comm.sockets[0]->sent.size(), 4u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(SipSendPath, UnresolvableNamesReachTheOwnerAsHostNameNotFound) {
  comm.resolver = nullptr;  // no resolver: nothing can be queried
  make();
  send("OPTIONS", "nowhere.example", "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->errors.contains(kivo::network::socket_error::domain(),
                                         kivo::network::socket_error::host_name_not_found));
  ASSERT_EQ(errors[0]->destinations.size(), 1);
  EXPECT_EQ(sp_text(errors[0]->destinations[0].host.ref()), "nowhere.example");
  EXPECT_TRUE(wire().empty());
}

TEST_F(SipSendPath, RegisterOnAnExpiredChannelStartsOneRecheck) {
  const struct {
    int64_t lifetime_ms;
    int64_t elapsed_ms;
    bool due;
  } cases[] = {{-1, 30000, false}, {0, 0, true}, {1000, 999, false}, {1000, 1000, false}, {1000, 1001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lifetime_ms) + " after " + std::to_string(c.elapsed_ms));
    transport.reset();
    dns.queries.clear();
    make();
    send("REGISTER", "reg.example", "", 1);
    answer_srv("_sip._udp.reg.example", {srv("r1.reg.example", 5070, 10, 0xC0000215)});
    ASSERT_EQ(transport->channels().size(), 1);
    layer::transport2::channel& ch = *transport->channels()[0];
    EXPECT_EQ(ch.lifetime_ms(), 600000) << "a 30 s TTL is raised to 600 s";
    ch.restart_lifetime(c.lifetime_ms, kivo::time::uptime_ms());
    comm.loop->run_for(c.elapsed_ms);
    send("OPTIONS", "reg.example", "", 2);  // never a re-check
    send("REGISTER", "reg.example", "", 3);
    send("REGISTER", "reg.example", "", 4);  // while the re-check runs: none more
    EXPECT_EQ(dns.queries.size(), c.due ? 2u : 1u);
    EXPECT_EQ(ch.recheck(), c.due);
    EXPECT_EQ(comm.sockets.back()->sent.size(), 4u) << "the channel keeps sending";
  }
}

TEST_F(SipSendPath, RecheckKeepsTheChannelOrReportsAMajorChange) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    transport.reset();
    dns.queries.clear();
    errors.clear();
    make();
    send("REGISTER", "reg.example", "", 1);
    answer_srv("_sip._udp.reg.example", {srv("r1.reg.example", 5070, 10, 0xC0000215)});
    layer::transport2::channel* ch = transport->channels()[0].get();
    ch->restart_lifetime(0, kivo::time::uptime_ms());
    send("REGISTER", "reg.example", "", 2);
    ASSERT_TRUE(ch->recheck());
    comm.loop->run_for(5000);
    answer_srv("_sip._udp.reg.example",
               {srv("r2.reg.example", 5070, 10, changed ? 0xC0000216 : 0xC0000215)});
    ASSERT_EQ(transport->channels().size(), 1);
    if (!changed) {
      EXPECT_EQ(transport->channels()[0].get(), ch);
      EXPECT_FALSE(ch->recheck());
      EXPECT_EQ(ch->lifetime_ms(), 600000);
      EXPECT_EQ(ch->lifetime_start_ms(), kivo::time::uptime_ms());
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_FALSE(errors[0]->errors.empty());
    EXPECT_EQ(errors[0]->errors.top().code, sip::error::transport_disconnected);
    EXPECT_EQ(sp_text(errors[0]->errors.top().note.ref()), "Detected major change in DNS records.");
    EXPECT_EQ(sp_text(errors[0]->destinations[0].host.ref()), "reg.example");
    // A new channel serves the new address at once.
    send("REGISTER", "reg.example", "", 3);
    ASSERT_FALSE(comm.sockets.back()->sent.empty());
    EXPECT_EQ(sp_text(layer::sip_ip_text(comm.sockets.back()->sent.back().first, false)), "192.0.2.22");
  }
}

TEST_F(SipSendPath, NetworkChangeDropsChannelsAndPendingResolutions) {
  make();
  send("OPTIONS", "192.0.2.5", "5060", 1);
  send("OPTIONS", "sip.example", "", 2);
  comm.nat.state_ = io::nat64_detector::ready;
  transport->do_network_parameters_changed();
  EXPECT_EQ(comm.nat.state_, io::nat64_detector::default_state);
  EXPECT_TRUE(transport->channels().empty());
  EXPECT_EQ(transport->resolver().pending(), 0);
  EXPECT_EQ(dns.cancelled(), 1);
  send("OPTIONS", "192.0.2.5", "5060", 3);
  send("OPTIONS", "sip.example", "", 4);
  EXPECT_EQ(wire(), (std::vector<std::string>{"0 192.0.2.5:5060 OPTIONS", "1 192.0.2.5:5060 OPTIONS"}));
  EXPECT_EQ(dns.queries.size(), 2u);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
