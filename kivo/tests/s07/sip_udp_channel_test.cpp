// The UDP channel through the transport: socket start and recovery, reads
// and the receive buffer, known peers, NAT64 synthesis, STUN discovery and
// keep-alives, and the reports that reach the transport's owner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "kivo_net_platform.h"
#include "kivo_net_stun.h"
#include "kivo_time_uptime.h"
#include "platform/message_window.h"
#include "sip_channel_support.h"
#include "sip_tree_text.h"

namespace sip = kivo::network::sip;
namespace stun = kivo::network::stun;
using namespace sip_channel_test;
using kivo::xml::tree;
using sock_err = kivo::network::socket_error;

namespace {

using namespace sip_tree_text;

const char kOk[] =
    "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bK1;rport=40000;received=127.0.0.1\r\n"
    "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";

class SipUdpChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    comm.route_local = addr("127.0.0.1");
  }
  void TearDown() override { transport.reset(); }

  void make() {
    transport.reset(new layer::transport2(comm, registry, settings, "Test"));
    transport->request_callback = [this](kivo::auto_ptr<tree> t) { requests.push_back(std::move(t)); };
    transport->response_callback = [this](kivo::auto_ptr<tree> t) { responses.push_back(std::move(t)); };
    transport->error_callback = [this](kivo::auto_ptr<layer::error_info> e) { errors.push_back(std::move(e)); };
    transport->channel_addresses_callback = [this](kivo::auto_ptr<layer::abstract_transport::channel_addresses_info> a) {
      addresses.push_back(std::move(a));
    };
  }

  kivo::auto_ptr<tree> options(const char* host, const char* port, int n = 1) {
    std::string t = "OPTIONS sip:b@example.org SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK" + std::to_string(n) +
                    "\r\nCall-ID: c" + std::to_string(n) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    kivo::auto_ptr<tree> m = parse_sip(t);
    m->attributes.set("host", host);
    m->attributes.set("port", port);
    m->attributes.set("transport", "udp");
    // The upper layers leave the Via address to the channel.
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    return m;
  }

  layer::transport2::udp_channel2* udp() {
    if (transport->channels().empty()) return nullptr;
    return static_cast<layer::transport2::udp_channel2*>(transport->channels()[0].get());
  }
  socket_script& sock() { return *comm.sockets.back(); }
  void deliver(const char* from, const std::string& payload) {
    sock().inbound.emplace_back(addr(from), payload);
    sock().flags &= ~io::datagram_socket::read_would_block;
    sock().notify();
    comm.loop->run();
  }
  std::string binding_answer(const uint8_t* id, const char* mapped, const char* changed = nullptr) {
    stun::message m;
    m.message_class = stun::success;
    std::memcpy(m.transaction_id.id(), id, 12);
    kivo::network::address a = addr(mapped);
    auto put16 = [&](uint16_t v) {
      m.attributes.push_back(uint8_t(v >> 8));
      m.attributes.push_back(uint8_t(v));
    };
    put16(stun::attribute::xor_mapped_address);
    put16(8);
    put16(1);
    put16(uint16_t(a.port ^ 0x2112));
    put16(uint16_t((a.ipv4 ^ stun::magic_cookie) >> 16));
    put16(uint16_t(a.ipv4 ^ stun::magic_cookie));
    if (changed) {
      kivo::network::address c = addr(changed);
      put16(stun::attribute::changed_address);
      put16(8);
      put16(1);
      put16(c.port);
      put16(uint16_t(c.ipv4 >> 16));
      put16(uint16_t(c.ipv4));
    }
    kivo::array<uint8_t> bytes;
    stun::encode_plain(m, bytes, true);
    return std::string(reinterpret_cast<const char*>(bytes.data()), size_t(bytes.size()));
  }
  // The STUN requests sent so far: destination text and transaction id.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bindings() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (auto& d : sock().sent) {
      stun::message m;
      kivo::array<uint8_t> input;
      if (!stun::decode(m, input, reinterpret_cast<const uint8_t*>(d.second.data()), int32_t(d.second.size())))
        continue;
      out.emplace_back(s(d.first.to_string()), std::vector<uint8_t>(m.transaction_id.id(), m.transaction_id.id() + 12));
    }
    return out;
  }
  int sip_sent() {
    int n = 0;
    for (auto& d : sock().sent)
      if (d.second.rfind("OPTIONS", 0) == 0) ++n;
    return n;
  }

  platform::scoped_virtual_time vt;
  fake_communicator comm;
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::unique_ptr<layer::transport2> transport;
  std::vector<kivo::auto_ptr<tree>> requests, responses;
  std::vector<kivo::auto_ptr<layer::error_info>> errors;
  std::vector<kivo::auto_ptr<layer::abstract_transport::channel_addresses_info>> addresses;
};

TEST_F(SipUdpChannel, MainRoadSendsAndDeliversTheAnswer) {
  settings.desired_local_address = addr("127.0.0.1");
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  ASSERT_NE(udp(), nullptr);
  ASSERT_EQ(comm.sockets.size(), 1u);
  EXPECT_EQ(sock().options.traffic_class, 11);
  EXPECT_EQ(sock().options.kind, 2);
  EXPECT_EQ(sock().options.size, 8192u);
  EXPECT_EQ(sock().options.flag, 1);
  EXPECT_EQ(udp()->socket_state(), layer::transport2::udp_channel2::starting);
  EXPECT_TRUE(sock().sent.empty());

  comm.loop->run();
  EXPECT_EQ(udp()->socket_state(), layer::transport2::udp_channel2::running);
  ASSERT_EQ(sock().sent.size(), 1u);
  EXPECT_EQ(s(sock().sent[0].first.to_string()), "127.0.0.1:5070");
  const std::string& wire = sock().sent[0].second;
  EXPECT_NE(wire.find("Via: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bK1;rport\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("Max-Forwards: 70\r\n"), std::string::npos);
  EXPECT_TRUE(sock().flags & io::datagram_socket::read_would_block) << "read notification re-armed";
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(s(addresses[0]->addresses.local.to_string()), "127.0.0.1:40000");

  deliver("127.0.0.1:5070", kOk);
  ASSERT_EQ(responses.size(), 1u);
  const tree& r = *responses[0];
  EXPECT_EQ(attr(r, "host"), "127.0.0.1");
  EXPECT_EQ(attr(r, "port"), "5070");
  EXPECT_EQ(attr(r, "transport"), "udp");
  EXPECT_EQ(attr(r, "localport"), "40000");
  EXPECT_EQ(udp()->outstanding_requests(), 0u);
}

TEST_F(SipUdpChannel, DatagramsFromUnknownAddressesAreIgnored) {
  const struct {
    const char* from;
    bool open_to_all;
    bool taken;
  } cases[] = {
      {"127.0.0.3:5070", false, false},
      {"127.0.0.1:9999", false, true},  // the port plays no part
      {"127.0.0.3:5070", true, true},
  };
  for (const auto& c : cases) {
    responses.clear();
    settings.enable_udp_messages_from_unknown_addresses = c.open_to_all;
    make();
    transport->do_send(options("127.0.0.1", "5070"));
    comm.loop->run();
    deliver(c.from, kOk);
    EXPECT_EQ(responses.size(), c.taken ? 1u : 0u) << c.from << " " << c.open_to_all;
  }
}

TEST_F(SipUdpChannel, ReadBufferGrowsAndIllFormedDatagramsAreDropped) {
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  EXPECT_EQ(udp()->receive_buffer_size(), 2048);

  // Exactly the buffer: processed, and the buffer grows by half.
  std::string big = std::string(kOk).substr(0, std::strlen(kOk) - 4);
  big.replace(big.find("Content-Length: 0"), 17, "X-Pad: " + std::string(2048 - big.size() - 4 + 10, 'a'));
  big.resize(2048 - 4);
  big += "\r\n\r\n";
  ASSERT_EQ(big.size(), 2048u);
  deliver("127.0.0.1:5070", big);
  EXPECT_EQ(udp()->receive_buffer_size(), 3072);
  EXPECT_EQ(responses.size(), 1u);

  // Longer than the buffer: lost, and the buffer grows again.
  deliver("127.0.0.1:5070", std::string(kOk) + std::string(4000, 'x'));
  EXPECT_EQ(udp()->receive_buffer_size(), 4608);
  EXPECT_EQ(responses.size(), 1u);

  // CR LF keep-alives and garbage yield nothing; two messages give the first.
  deliver("127.0.0.1:5070", "\r\n\r\n");
  deliver("127.0.0.1:5070", "garbage\r\n\r\n");
  EXPECT_EQ(responses.size(), 1u);
  std::string second = kOk;
  second.replace(second.find("c1"), 2, "c2");
  deliver("127.0.0.1:5070", std::string(kOk) + second);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(s((*responses[1])["Headers"]["Call-ID"].data.ref()), "c1");

  // A retransmission is delivered again from the cached parse.
  deliver("127.0.0.1:5070", kOk);
  deliver("127.0.0.1:5070", kOk);
  EXPECT_EQ(responses.size(), 4u);
}

TEST_F(SipUdpChannel, FailedSocketCreationDropsTheMessageAndRetriesLater) {
  make();
  comm.refuse_sockets = 1;
  transport->do_send(options("127.0.0.1", "5070", 1));
  ASSERT_NE(udp(), nullptr);
  EXPECT_EQ(udp()->socket_state(), layer::transport2::udp_channel2::stopped);
  EXPECT_EQ(udp()->queue_size(), 0);
  transport->do_send(options("127.0.0.1", "5070", 2));
  comm.loop->run();
  ASSERT_EQ(comm.sockets.size(), 2u);
  ASSERT_EQ(sock().sent.size(), 1u);
  EXPECT_NE(sock().sent[0].second.find("Call-ID: c2"), std::string::npos);
}

TEST_F(SipUdpChannel, BusyPortFallsBackToASystemPort) {
  settings.desired_local_address = addr("127.0.0.1:5060");
  make();
  comm.prepare = [](socket_script& s) {
    if (s.bound.port == 5060) {
      s.flags = io::datagram_socket::error_flag;
      s.errors.push(sock_err::address_in_use, sock_err::domain(), KIVO_HERE);
    }
  };
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  ASSERT_EQ(comm.sockets.size(), 2u);
  EXPECT_EQ(comm.sockets[0]->bound.port, 5060);
  EXPECT_EQ(comm.sockets[1]->bound.port, 0);
  EXPECT_EQ(udp()->socket_state(), layer::transport2::udp_channel2::running);
  EXPECT_EQ(sock().sent.size(), 1u);
}

TEST_F(SipUdpChannel, UnrecoverableSocketErrorReachesTheOwner) {
  make();
  comm.prepare = [](socket_script& s) {
    s.flags = io::datagram_socket::error_flag;
    s.errors.push(sock_err::host_unreachable, sock_err::domain(), KIVO_HERE);
  };
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->errors.contains(sock_err::domain(), sock_err::host_unreachable));
  EXPECT_EQ(s(layer::identical_destinations_text(*errors[0])), "127.0.0.1:5070");
  EXPECT_TRUE(transport->channels().empty());
  EXPECT_TRUE(registry.failed.find(addr("127.0.0.1:5070"), kivo::time::uptime_ms()));
}

TEST_F(SipUdpChannel, WriteFailurePostsAFlagsChange) {
  make();
  transport->do_send(options("127.0.0.1", "5070", 1));
  comm.loop->run();
  sock().write_status = io::host_unreachable;
  const int before = sock().flag_posts;
  transport->do_send(options("127.0.0.1", "5070", 2));
  EXPECT_EQ(sock().flag_posts, before + 1);
  sock().write_status = io::would_block;
  transport->do_send(options("127.0.0.1", "5070", 3));
  EXPECT_EQ(sock().flag_posts, before + 1) << "would_block is not a failure";
}

TEST_F(SipUdpChannel, Ipv6OnlyNetworkWaitsForNat64AndSynthesises) {
  settings.allow_ipv6 = 1;
  make();
  comm.prepare = [](socket_script& s) { s.ends.local = addr("[2001:db8::100]:40000"); };
  transport->do_send(options("192.0.2.10", "5060"));
  comm.loop->run();
  EXPECT_EQ(udp()->socket_state(), layer::transport2::udp_channel2::starting);
  EXPECT_EQ(comm.nat.starts, 1);
  EXPECT_TRUE(sock().sent.empty());

  comm.nat.become(io::nat64_detector::ready);
  comm.loop->run();
  EXPECT_EQ(udp()->socket_state(), layer::transport2::udp_channel2::running);
  ASSERT_EQ(sock().sent.size(), 1u);
  EXPECT_EQ(s(kivo::string_ref(kivo::network::ipv6_to_rfc5952_text(sock().sent[0].first.ipv6))), "64:ff9b::c000:20a");
  EXPECT_EQ(sock().sent[0].first.ipv4, 0u);
}

TEST_F(SipUdpChannel, CommunicationNotDesiredDropsEverything) {
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  transport->enable_keep_alive(true, 7000);
  EXPECT_EQ(transport->keep_alive_ticks(), 3);
  comm.set_desired(false);
  comm.loop->run();
  EXPECT_TRUE(transport->channels().empty());
  EXPECT_EQ(transport->keep_alive_interval(), 0u);
  EXPECT_EQ(comm.nat.resets, 1);
  EXPECT_TRUE(errors.empty());
  comm.set_desired(true);
  comm.loop->run();
  EXPECT_EQ(transport->keep_alive_interval(), 0u);
}

TEST_F(SipUdpChannel, KeepAliveIntervalInTicks) {
  make();
  const struct {
    bool on;
    uint32_t ms;
    int32_t ticks;
  } cases[] = {{true, 1, 1}, {true, 6000, 2}, {true, 7000, 3}, {true, 7000, 3}, {false, 7000, 0}};
  for (const auto& c : cases) {
    transport->enable_keep_alive(c.on, c.ms);
    EXPECT_EQ(transport->keep_alive_ticks(), c.ticks) << c.ms;
  }
}

// ---- STUN

TEST_F(SipUdpChannel, DiscoveryHoldsSipUntilTheFifthTick) {
  settings.stun_server = addr("127.0.0.2:3478");
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  auto b = bindings();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].first, "127.0.0.1:5070");
  EXPECT_EQ(b[1].first, "127.0.0.2:3478");
  EXPECT_EQ(sip_sent(), 0);
  comm.loop->run_for(600);
  EXPECT_EQ(bindings().size(), 8u) << "requests at 0, 200, 400 and 600 ms";
  EXPECT_EQ(sip_sent(), 0);
  comm.loop->run_for(200);
  EXPECT_EQ(sip_sent(), 1) << "released at 800 ms";
  EXPECT_EQ(udp()->discovery_ticks(), 5);
  comm.loop->run_for(1000);
  EXPECT_EQ(bindings().size(), 8u) << "the discovery ticker stopped";
  // Each round has its own transaction id.
  EXPECT_NE(bindings()[0].second, bindings()[2].second);
  EXPECT_EQ(bindings()[0].second, bindings()[1].second);
}

TEST_F(SipUdpChannel, MappedAddressOnlyFromWhomWeAskedWithAFreshId) {
  settings.stun_server = addr("127.0.0.2:3478");
  settings.ignore_symmetric_nat = 1;
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  const std::vector<uint8_t> first_id = bindings()[0].second;

  // Forged: the right id, but from an address that was not asked.
  deliver("127.0.0.3:3478", binding_answer(first_id.data(), "203.0.113.9:1111"));
  EXPECT_FALSE(layer::is_known(udp()->public_address()));

  // Six more rounds: the first id is no longer among the last five.
  comm.loop->run_for(800);
  for (int i = 0; i < 6; ++i) transport->channels()[0]->tick(1, 1);
  deliver("127.0.0.2:3478", binding_answer(first_id.data(), "203.0.113.9:1111"));
  EXPECT_FALSE(layer::is_known(udp()->public_address())) << "a replayed old id changes nothing";

  const std::vector<uint8_t> last_id = bindings().back().second;
  addresses.clear();
  deliver("127.0.0.2:3478", binding_answer(last_id.data(), "203.0.113.7:40001"));
  EXPECT_EQ(s(udp()->public_address().to_string()), "203.0.113.7:40001");
  comm.loop->run();
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(s(addresses[0]->addresses.mapped.to_string()), "203.0.113.7:40001");

  // The same server later reports another mapping: the channel fails.
  transport->channels()[0]->tick(1, 1);
  deliver("127.0.0.2:3478", binding_answer(bindings().back().second.data(), "203.0.113.7:40002"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->errors.contains(sip::error::domain(), sip::error::transport_disconnected));
  EXPECT_TRUE(transport->channels().empty());
}

TEST_F(SipUdpChannel, AnswerFromThePeerEndsDiscoveryEarly) {
  settings.stun_server = addr("127.0.0.2:3478");
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  deliver("127.0.0.1:5070", binding_answer(bindings()[0].second.data(), "203.0.113.7:40001"));
  EXPECT_EQ(s(udp()->stun_server_in_use().to_string()), "127.0.0.1:5070");
  EXPECT_EQ(sip_sent(), 0);
  comm.loop->run_for(200);
  EXPECT_EQ(sip_sent(), 1);
}

TEST_F(SipUdpChannel, ChangedAddressTestFindsSymmetricNat) {
  const struct {
    const char* second_mapping;
    bool symmetric;
  } cases[] = {{"203.0.113.7:40001", false}, {"203.0.113.7:40099", true}};
  for (const auto& c : cases) {
    settings.stun_server = addr("127.0.0.2:3478");
    make();
    transport->do_send(options("127.0.0.1", "5070"));
    comm.loop->run();
    deliver("127.0.0.2:3478", binding_answer(bindings()[1].second.data(), "203.0.113.7:40001", "127.0.0.4:3479"));
    EXPECT_EQ(s(udp()->stun_changed_address().to_string()), "127.0.0.4:3479");
    comm.loop->run_for(200);
    ASSERT_EQ(bindings().back().first, "127.0.0.4:3479") << "the next tick asks the changed address";
    deliver("127.0.0.4:3479", binding_answer(bindings().back().second.data(), c.second_mapping));
    EXPECT_FALSE(layer::is_known(udp()->stun_changed_address()));
    EXPECT_EQ(layer::is_known(udp()->public_address()), !c.symmetric) << c.second_mapping;
    EXPECT_EQ(layer::is_known(udp()->stun_server()), !c.symmetric);
  }
}

TEST_F(SipUdpChannel, StunServerByNameIsLookedUpFirst) {
  const struct {
    bool a, aaaa;
    const char* asked;  // where the server's request goes
    std::vector<std::string> queries;
  } cases[] = {
      {true, false, "127.0.0.2:3478", {"stun.example/1"}},
      {false, true, "[2001:DB8:0:0:0:0:0:2]:3478", {"stun.example/1", "stun.example/28"}},
      {false, false, "stun.example:3478", {"stun.example/1", "stun.example/28"}},
  };
  for (const auto& c : cases) {
    comm.dns.clear();
    comm.dns_queries.clear();
    if (c.a) comm.dns["stun.example/1"] = {addr("127.0.0.2")};
    if (c.aaaa) comm.dns["stun.example/28"] = {addr("[2001:db8::2]")};
    settings.stun_server = addr("stun.example:3478");
    make();
    transport->do_send(options("127.0.0.1", "5070"));
    comm.loop->run();
    EXPECT_EQ(comm.dns_queries, c.queries);
    auto b = bindings();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].first, "127.0.0.1:5070");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NE(b[1].first.find(c.asked), std::string::npos) << b[1].first;
    EXPECT_EQ(sip_sent(), 0) << "discovery runs its rounds";
  }
}

TEST_F(SipUdpChannel, DeadChannelReachesTheOwnerOnce) {
  make();
  transport->do_send(options("127.0.0.1", "5070", 1));
  comm.loop->run();
  vt.time().advance_ms(30000);
  transport->do_send(options("127.0.0.1", "5070", 2));
  vt.time().advance_ms(11000);
  transport->tick_channels(1);
  transport->tick_channels(1);  // reported again before the first report is handled
  comm.loop->run();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->errors.contains(sip::error::domain(), sip::error::transport_dead_channel));
  EXPECT_TRUE(transport->channels().empty());
  EXPECT_TRUE(registry.failed.find(addr("127.0.0.1:5070"), kivo::time::uptime_ms()));
}

// The IPv4 sample response of RFC 5769 (SOFTWARE, XOR-MAPPED-ADDRESS
// 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT), under the id of a round
// the channel sent.
TEST_F(SipUdpChannel, Rfc5769SampleResponseThroughReceiveStun) {
  const uint8_t sample[] = {
      0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
      0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
      0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
      0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
      0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
  };
  settings.stun_server = addr("127.0.0.2:3478");
  settings.ignore_symmetric_nat = 1;
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  std::string as_sent(reinterpret_cast<const char*>(sample), sizeof sample);
  deliver("127.0.0.2:3478", as_sent);
  EXPECT_FALSE(layer::is_known(udp()->public_address())) << "the sample's own id was never asked";
  std::memcpy(&as_sent[8], bindings()[1].second.data(), 12);
  deliver("127.0.0.2:3478", as_sent);
  EXPECT_EQ(s(udp()->public_address().to_string()), "192.0.2.1:32853");
}

}  // namespace

TEST_F(SipUdpChannel, BareLineFeedDatagramIsDroppedWithADebugEntry) {
  kivo::message_loop ui;
  struct channel_log : kivo::incident::consumer {
    channel_log()
        : kivo::incident::consumer(kivo::string("udp-bare-lf"),
                                   kivo::make_shared<const kivo::incident::filter>([](const kivo::incident::filter_input& in) {
                                     return in.origin.starts_with("kivo_net_sip_layer_transport_channel") ? 2u : 0u;
                                   })) {}
    void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
      const kivo::stable_string* reason = e->find_field("Reason");
      if (reason) reasons.push_back(std::string(reason->view()));
    }
    std::vector<std::string> reasons;
  } log;
  make();
  transport->do_send(options("127.0.0.1", "5070"));
  comm.loop->run();
  std::string bare = kOk;
  for (size_t at = bare.find("\r\n"); at != std::string::npos; at = bare.find("\r\n", at)) bare.erase(at, 1);
  deliver("127.0.0.1:5070", bare);
  EXPECT_TRUE(responses.empty());
  platform::pump_run_until([&] { return !log.reasons.empty(); }, 10000);
  EXPECT_EQ(log.reasons, std::vector<std::string>{"Line ends in a bare LF."});
}
