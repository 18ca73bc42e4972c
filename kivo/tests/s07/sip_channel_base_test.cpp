// The channel base: queueing, dead-channel detection, alternatives and
// keep-alive ticks; the outgoing fix-up and the incoming annotation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_net_platform.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"
#include "sip_tree_text.h"

namespace sip = kivo::network::sip;
using namespace sip_channel_test;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;

// A channel whose wire is a list of texts.
class probe_channel final : public layer::transport2::channel {
 public:
  using channel::channel;
  bool do_send(tree& m) override {
    if (!accept) return false;
    wire.push_back(s(write_outgoing_message(tree(m), local)));
    return true;
  }
  void keep_alive(int, int) override { ++keep_alives; }
  void data_received() { outstanding_requests_ = 0; }
  void set_addresses(const kivo::network::address& l, const kivo::network::address& r) {
    local = l;
    local_address_ = l;
    remote_address_ = r;
  }

  bool accept = true;
  std::vector<std::string> wire;
  int keep_alives = 0;
  kivo::network::address local;
};

class SipChannelBase : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    vt.time().advance_ms(3600000);  // room for failure times in the past
    transport.reset(new layer::transport2(comm, registry, settings, "Test"));
    transport->request_callback = [this](kivo::auto_ptr<tree> t) { requests.push_back(std::move(t)); };
    transport->response_callback = [this](kivo::auto_ptr<tree> t) { responses.push_back(std::move(t)); };
    transport->pre_send_callback = [this](tree& t) { last_sent = t; };
  }

  kivo::auto_ptr<layer::destination> dest(const char* transport_text, std::vector<const char*> addresses) {
    kivo::auto_ptr<layer::destination> d(new layer::destination);
    d->info->transport = transport_text;
    for (const char* a : addresses) {
      layer::destination_entry e;
      e.address = addr(a);
      d->addresses.push_back(e);
    }
    return d;
  }
  std::unique_ptr<probe_channel> channel(const char* transport_text, std::vector<const char*> addresses = {"192.0.2.10:5060"}) {
    auto c = std::make_unique<probe_channel>(*transport, dest(transport_text, addresses));
    c->set_addresses(addr("192.0.2.1:5062"), addr(addresses.empty() ? "" : addresses[0]));
    return c;
  }

  platform::scoped_virtual_time vt;
  fake_communicator comm;
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::unique_ptr<layer::transport2> transport;
  std::vector<kivo::auto_ptr<tree>> requests, responses;
  tree last_sent;
};

const char kRegister[] =
    "REGISTER sip:example.org SIP/2.0\r\n"
    "To: <sip:a@example.org>\r\n"
    "From: <sip:a@example.org>;tag=1\r\n"
    "Call-ID: r1\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Max-Forwards: 10\r\n"
    "Contact: <sip:a@192.0.2.1>\r\n"
    "Via: SIP/2.0/UDP upper.example:7000;branch=z9hG4bKr1;rport=5060\r\n"
    "Content-Length: 0\r\n\r\n";

kivo::auto_ptr<tree> request(const char* method, int n) {
  std::string t = std::string(method) + " sip:b@example.org SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK" +
                  std::to_string(n) + "\r\nCall-ID: c" + std::to_string(n) + "\r\nCSeq: 1 " + method +
                  "\r\nContent-Length: 0\r\n\r\n";
  return parse_sip(t);
}

TEST_F(SipChannelBase, QueueIsFirstInFirstOutAndDropsEqualMessages) {
  auto c = channel("udp");
  c->accept = false;
  c->send(request("OPTIONS", 1));
  c->send(request("OPTIONS", 1));
  c->send(request("OPTIONS", 2));
  EXPECT_EQ(c->queue_size(), 2);
  c->accept = true;
  c->try_send();
  ASSERT_EQ(c->wire.size(), 2u);
  EXPECT_NE(c->wire[0].find("Call-ID: c1"), std::string::npos);
  EXPECT_NE(c->wire[1].find("Call-ID: c2"), std::string::npos);
  // The peer's sent-requests counter saw both.
  EXPECT_NE(registry.find(addr("192.0.2.10")), nullptr);
}

TEST_F(SipChannelBase, RoutingHeadersGoFirst) {
  auto c = channel("udp");
  c->send(parse_sip(kRegister));
  ASSERT_EQ(c->wire.size(), 1u);
  const std::string& w = c->wire[0];
  EXPECT_LT(w.find("Via:"), w.find("Contact:"));
  EXPECT_LT(w.find("Contact:"), w.find("To:"));
}

TEST_F(SipChannelBase, DeadChannelNeedsTwoRequestsAnd41Seconds) {
  auto c = channel("udp");
  auto dead = [&] { return c->dest().info->errors.contains(sip::error::domain(), sip::error::transport_dead_channel); };
  c->send(request("OPTIONS", 1));
  vt.time().advance_ms(100000);
  c->tick(1, 100);
  EXPECT_FALSE(dead()) << "a single unanswered request is never dead";

  c->data_received();
  c->send(request("OPTIONS", 2));   // opens the window
  vt.time().advance_ms(30000);
  c->send(request("ACK", 3));       // not outstanding, but checks
  EXPECT_EQ(c->outstanding_requests(), 1u);
  c->send(request("OPTIONS", 4));
  vt.time().advance_ms(10999);
  c->tick(1, 100);
  EXPECT_FALSE(dead());
  vt.time().advance_ms(1);
  c->tick(1, 100);
  EXPECT_TRUE(dead());
}

TEST_F(SipChannelBase, ReceptionClosesTheOutstandingWindow) {
  auto c = channel("udp");
  c->send(request("OPTIONS", 1));
  vt.time().advance_ms(40000);
  c->data_received();
  c->send(request("OPTIONS", 2));
  vt.time().advance_ms(2000);
  c->send(request("OPTIONS", 3));
  c->tick(1, 100);
  EXPECT_TRUE(c->dest().info->errors.empty());
}

TEST_F(SipChannelBase, RecentlyFailedAddressesGoLastLeastRecentFirst) {
  const int64_t now = kivo::time::uptime_ms();
  registry.failed.remember(addr("192.0.2.1:5060"), now - 11 * 60000);
  registry.failed.remember(addr("192.0.2.2:5060"), now - 2 * 60000);
  registry.failed.remember(addr("192.0.2.3:5060"), now - 5 * 60000);
  auto c = channel("udp", {"192.0.2.1:5060", "192.0.2.2:5060", "192.0.2.3:5060"});
  const auto& a = c->dest().addresses;
  ASSERT_EQ(a.size(), 3);
  EXPECT_EQ(s(a[0].address.to_string()), "192.0.2.1:5060");
  EXPECT_EQ(s(a[1].address.to_string()), "192.0.2.3:5060");
  EXPECT_EQ(s(a[2].address.to_string()), "192.0.2.2:5060");
  EXPECT_EQ(s(layer::identical_destinations_text(*c->dest().info)), "192.0.2.1:5060");
}

TEST_F(SipChannelBase, AlternativesRotateUntilNoneIsLeft) {
  auto single = channel("udp", {"192.0.2.9:5060"});
  EXPECT_EQ(single->remaining_alternatives(), 0);
  EXPECT_FALSE(single->fail_current_and_select_alternative_address());
  EXPECT_TRUE(registry.failed.find(addr("192.0.2.9:5060"), kivo::time::uptime_ms()));

  auto c = channel("udp", {"192.0.2.1:5060", "[2001:db8::2]:5060", "192.0.2.3:5060"});
  EXPECT_TRUE(c->has_ipv6_alternative());
  EXPECT_TRUE(c->fail_current_and_select_alternative_address());
  EXPECT_EQ(s(c->dest().addresses[0].address.to_string()), "[2001:DB8:0:0:0:0:0:2]:5060");
  EXPECT_FALSE(c->has_ipv6_alternative());
  EXPECT_TRUE(c->fail_current_and_select_alternative_address());
  EXPECT_FALSE(c->fail_current_and_select_alternative_address());
  EXPECT_EQ(s(layer::identical_destinations_text(*c->dest().info)), "192.0.2.1:5060; 2001:db8::2:5060; 192.0.2.3:5060");
}

TEST_F(SipChannelBase, KeepAliveAfterAWholeIdleInterval) {
  auto c = channel("udp");
  c->tick(1, 2);
  EXPECT_EQ(c->keep_alives, 0);
  c->tick(1, 2);
  EXPECT_EQ(c->keep_alives, 1);
  c->tick(1, 2);
  c->send(request("OPTIONS", 1));  // traffic restarts the count
  c->tick(1, 2);
  EXPECT_EQ(c->keep_alives, 1);
  c->tick(1, 2);
  EXPECT_EQ(c->keep_alives, 2);
}

TEST_F(SipChannelBase, DesiredLocalAddressFollowsRemoteFamily) {
  auto c = channel("udp", {"192.0.2.10:5060"});
  kivo::network::address desired = addr("[2001:db8::7]:5070");
  desired.ipv4 = 0x0A000001;
  kivo::network::address got = c->adjust_desired_local_ip_address_if_necessary(desired);
  EXPECT_TRUE(got.ipv6.is_unspecified());
  EXPECT_EQ(got.ipv4, 0x0A000001u);
  EXPECT_EQ(got.port, 5070);
}

// ---- outgoing fix-up

TEST_F(SipChannelBase, RequestFixUp) {
  settings.user_agent = "Kivo/1";
  transport.reset(new layer::transport2(comm, registry, settings, "Test"));
  transport->pre_send_callback = [this](tree& t) { last_sent = t; };
  auto c = channel("udp");
  c->send(parse_sip(kRegister));
  const tree& h = last_sent["Headers"];
  EXPECT_EQ(s(h["Max-Forwards"].data.ref()), "70");
  const tree& via = h["Via-List"].child(0);
  EXPECT_EQ(attr(via, "host"), "upper.example");  // set by the upper layer: stays
  EXPECT_EQ(attr(via, "port"), "7000");
  EXPECT_EQ(attr(via, "transport"), "UDP");
  EXPECT_TRUE(has_attr(via["Params"], "rport"));
  EXPECT_EQ(attr(via["Params"], "rport"), "");
  EXPECT_EQ(s(h["User-Agent"].data.ref()), "Kivo/1");
  EXPECT_FALSE(has_attr(h["Contact-List"].child(0)["Uri"]["Params"], "transport"));
  EXPECT_NE(c->wire[0].find(";rport\r\n"), std::string::npos) << c->wire[0];
}

TEST_F(SipChannelBase, ViaAndContactTakeTheLocalAddressWhenMissing) {
  auto c = channel("tcp");
  c->set_addresses(addr("[2001:db8::5]:5062"), addr("192.0.2.10:5060"));
  kivo::auto_ptr<tree> m = request("OPTIONS", 1);
  (*m)["Headers"]["Via-List"].child(0).attributes.remove((*m)["Headers"]["Via-List"].child(0).attributes.find_index("host"));
  tree& contact = (*m)["Headers"]["Contact-List"].add("Contact");
  contact.add("Uri");
  c->send(std::move(m));
  const tree& h = last_sent["Headers"];
  EXPECT_EQ(attr(h["Via-List"].child(0), "host"), "[2001:db8::5]");
  EXPECT_EQ(attr(h["Via-List"].child(0), "port"), "5062");
  EXPECT_EQ(attr(h["Via-List"].child(0), "transport"), "TCP");
  const tree& uri = h["Contact-List"].child(0)["Uri"];
  EXPECT_EQ(attr(uri, "scheme"), "sip");
  EXPECT_EQ(attr(uri, "host"), "[2001:db8::5]");
  EXPECT_EQ(attr(uri["Params"], "transport"), "tcp");
}

TEST_F(SipChannelBase, ContactTransportByDestinationAndResponseCode) {
  const struct {
    const char* transport;
    const char* code;
    const char* contact;
    const char* scheme;
    const char* uri_transport;  // nullptr: no parameter
    bool host_set;
  } cases[] = {
      {"tcp", "200", "<sip:a@192.0.2.1>", "sip", "tcp", false},
      {"tcp", "302", "<sip:a@192.0.2.1>", "sip", nullptr, false},
      {"tls", "200", "<sips:a@192.0.2.1>", "sips", "tcp", false},
      {"tls+sip:", "200", "<sip:a@192.0.2.1>", "sip", "tls", false},
      {"udp", "200", "<sip:a@192.0.2.1>", "sip", nullptr, false},
      {"tcp", "200", "<tel:+15551234>", "tel", "tcp", false},
  };
  for (const auto& c : cases) {
    auto ch = channel(c.transport);
    std::string text = std::string("SIP/2.0 ") + c.code + " X\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: x\r\n"
                       "CSeq: 1 INVITE\r\nContact: " + c.contact + "\r\nContent-Length: 0\r\n\r\n";
    kivo::auto_ptr<tree> m = parse_sip(text);
    ASSERT_TRUE(m) << text;
    ch->send(std::move(m));
    const tree& uri = last_sent["Headers"]["Contact-List"].child(0)["Uri"];
    EXPECT_EQ(attr(uri, "scheme"), c.scheme) << c.transport << " " << c.code;
    if (c.uri_transport) {
      EXPECT_EQ(attr(uri["Params"], "transport"), c.uri_transport) << c.transport << " " << c.code << " " << c.contact;
    } else {
      EXPECT_FALSE(has_attr(uri["Params"], "transport")) << c.transport << " " << c.code;
    }
    if (s(kivo::string_ref(c.scheme)) == "tel") {
      EXPECT_FALSE(has_attr(uri, "host"));
      EXPECT_FALSE(has_attr(uri, "port"));
    }
  }
}

// ---- incoming annotation

TEST_F(SipChannelBase, IncomingRequestGetsPeerAttributesAndReceived) {
  const struct {
    const char* via;
    const char* remote;
    const char* root_host;
    const char* received;  // nullptr: not set
    const char* rport;
  } cases[] = {
      {"SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1;rport", "192.0.2.10:5070", "192.0.2.10", "192.0.2.10", "5070"},
      {"SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1", "192.0.2.10:5070", "192.0.2.10", nullptr, nullptr},
      {"SIP/2.0/UDP host.example;branch=z9hG4bK1", "192.0.2.10:5060", "192.0.2.10", "192.0.2.10", nullptr},
      {"SIP/2.0/UDP [2001:db8::1];branch=z9hG4bK1;rport", "[2001:db8::1]:5060", "[2001:db8::1]", "2001:db8::1", "5060"},
  };
  for (const auto& c : cases) {
    requests.clear();
    auto ch = channel("udp");
    std::string text = std::string("OPTIONS sip:me@192.0.2.1 SIP/2.0\r\nVia: ") + c.via +
                       "\r\nCall-ID: i\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    ch->receive(nullptr, addr("192.0.2.1:5062"), addr(c.remote), parse_sip(text));
    EXPECT_TRUE(requests.empty()) << "posted, not called";
    comm.loop->run();
    ASSERT_EQ(requests.size(), 1u) << c.via;
    const tree& m = *requests[0];
    EXPECT_EQ(attr(m, "host"), c.root_host);
    EXPECT_EQ(attr(m, "transport"), "udp");
    EXPECT_EQ(attr(m, "localhost"), "192.0.2.1");
    EXPECT_EQ(attr(m, "localport"), "5062");
    EXPECT_NE(m.find("IdenticalDestinations"), nullptr);
    const tree& params = m["Headers"]["Via-List"].child(0)["Params"];
    if (c.received) {
      EXPECT_EQ(attr(params, "received"), c.received) << c.via;
    } else {
      EXPECT_FALSE(has_attr(params, "received")) << c.via;
    }
    if (c.rport) {
      EXPECT_EQ(attr(params, "rport"), c.rport) << c.via;
    }
  }
}

TEST_F(SipChannelBase, HostNamesOfKnownAddressesAreAnnotated) {
  kivo::auto_ptr<layer::destination> d = dest("udp", {"192.0.2.10:5060"});
  d->addresses[0].address.host = "proxy.example";
  probe_channel c(*transport, std::move(d));
  std::string text =
      "OPTIONS sip:me@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\n"
      "Record-Route: <sip:192.0.2.10;lr>, <sip:[2001:db8::9];lr>\r\nCall-ID: i\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  c.receive(nullptr, addr("192.0.2.1:5062"), addr("192.0.2.10:5060"), parse_sip(text));
  comm.loop->run();
  ASSERT_EQ(requests.size(), 1u);
  const tree& m = *requests[0];
  EXPECT_EQ(attr(m, "host-name"), "proxy.example");
  const tree& rr = m["Headers"]["Record-Route-List"];
  ASSERT_EQ(rr.child_count(), 2);
  EXPECT_EQ(attr(rr.child(0)["Uri"], "host-name"), "proxy.example");
  EXPECT_FALSE(has_attr(rr.child(1)["Uri"], "host-name"));
}

TEST_F(SipChannelBase, ResponsesTakeThePublicAddressAnd503ToRegisterFails) {
  const struct {
    const char* code;
    const char* method;
    bool delivered;
  } cases[] = {{"200", "REGISTER", true}, {"503", "INVITE", true}, {"503", "REGISTER", false}};
  for (const auto& c : cases) {
    responses.clear();
    auto ch = channel("udp");
    std::string text = std::string("SIP/2.0 ") + c.code + " X\r\nVia: SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bK1;rport\r\n"
                       "Call-ID: r\r\nCSeq: 1 " + c.method + "\r\nContent-Length: 0\r\n\r\n";
    kivo::network::address pub = addr("203.0.113.5:40000");
    ch->receive(&pub, addr("192.0.2.1:5062"), addr("192.0.2.10:5060"), parse_sip(text));
    comm.loop->run();
    EXPECT_EQ(responses.size(), c.delivered ? 1u : 0u) << c.code << " " << c.method;
    const bool failed = ch->dest().info->errors.contains(sip::error::domain(), sip::error::transport_disconnected);
    EXPECT_EQ(failed, !c.delivered);
    if (!c.delivered) {
      EXPECT_TRUE(registry.failed.find(addr("192.0.2.10:5060"), kivo::time::uptime_ms()));
      continue;
    }
    const tree& params = (*responses[0])["Headers"]["Via-List"].child(0)["Params"];
    EXPECT_EQ(attr(params, "received"), "203.0.113.5");
    EXPECT_EQ(attr(params, "rport"), "40000");
  }
}

TEST_F(SipChannelBase, AnIncomingMessageOutlivesItsChannel) {
  auto c = channel("udp");
  c->receive(nullptr, addr("192.0.2.1:5062"), addr("192.0.2.10:5060"), request("OPTIONS", 1));
  c.reset();
  comm.loop->run();
  EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
