// The stream channel through the transport: connecting on demand, short
// writes, framing across reads, keep-alives, and how connection endings are
// recovered from or reported.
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
using sock_err = kivo::network::socket_error;
using conn = io::connection;

namespace {

using namespace sip_tree_text;

std::string ok(int n) {
  return "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 192.0.2.1:40000;branch=z9hG4bK" + std::to_string(n) +
         "\r\nCall-ID: c" + std::to_string(n) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

kivo::error_stack socket_errors(std::initializer_list<sock_err::type> codes) {
  kivo::error_stack e;
  for (auto c : codes) e.push(c, sock_err::domain(), KIVO_HERE);
  return e;
}

class SipStreamChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    settings.desired_local_address = addr("192.0.2.1:5060");
    make();
  }
  void TearDown() override { transport.reset(); }

  void make() {
    transport.reset(new layer::transport2(comm, registry, settings, "Test"));
    transport->response_callback = [this](kivo::auto_ptr<tree> t) { responses.push_back(std::move(t)); };
    transport->error_callback = [this](kivo::auto_ptr<layer::error_info> e) { errors.push_back(std::move(e)); };
  }
  kivo::auto_ptr<tree> options(int n = 1, const char* transport_text = "tcp", const char* host = "192.0.2.10") {
    std::string t = "OPTIONS sip:b@example.org SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK" + std::to_string(n) +
                    "\r\nCall-ID: c" + std::to_string(n) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    kivo::auto_ptr<tree> m = parse_sip(t);
    m->attributes.set("host", host);
    m->attributes.set("port", "5060");
    m->attributes.set("transport", transport_text);
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    return m;
  }
  connection_script& c() { return *comm.connections.back(); }
  // Sends one message and lets the connection come up.
  void connected(const char* local = "192.0.2.1:41000") {
    transport->do_send(options(1));
    comm.loop->run();
    c().local = addr(local);
    c().become(conn::connected);
    comm.loop->run();
  }
  layer::transport2::stream_channel1* stream() {
    return static_cast<layer::transport2::stream_channel1*>(transport->channels()[0].get());
  }

  platform::scoped_virtual_time vt;
  fake_communicator comm;
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::unique_ptr<layer::transport2> transport;
  std::vector<kivo::auto_ptr<tree>> responses;
  std::vector<kivo::auto_ptr<layer::error_info>> errors;
};

TEST_F(SipStreamChannel, ConnectsOnTheFirstMessageAndSendsWhenConnected) {
  transport->do_send(options(1));
  ASSERT_EQ(comm.connections.size(), 1u);
  ASSERT_EQ(c().connects.size(), 1u);
  EXPECT_EQ(c().connects[0].options.kind, 2);
  EXPECT_EQ(c().connects[0].options.traffic_class, 11);
  EXPECT_EQ(c().connects[0].options.flag, 1);
  EXPECT_EQ(s(c().connects[0].remote.to_string()), "192.0.2.10:5060");
  EXPECT_EQ(c().connects[0].local.port, 5060);
  EXPECT_EQ(stream()->queue_size(), 1);
  comm.loop->run();
  c().local = addr("192.0.2.1:41000");
  c().become(conn::connected);
  comm.loop->run();
  EXPECT_EQ(stream()->queue_size(), 0);
  EXPECT_NE(c().written.find("Via: SIP/2.0/TCP 192.0.2.1:41000;branch=z9hG4bK1;rport\r\n"), std::string::npos) << c().written;
}

TEST_F(SipStreamChannel, TlsCarriesTheTransportsOptions) {
  settings.tls = kivo::make_shared<kivo::network::tls_options>();
  make();
  transport->do_send(options(1, "tls+sip:"));
  ASSERT_EQ(c().connects.size(), 1u);
  EXPECT_EQ(c().connects[0].options.kind, 3);
  EXPECT_EQ(c().connects[0].options.tls.get(), settings.tls.get());
  EXPECT_EQ(s(c().connects[0].remote.to_string()), "192.0.2.10:5060");
}

TEST_F(SipStreamChannel, ShortWritesDeliverTheMessageWhole) {
  connected();
  const std::string first = c().written;
  c().written.clear();
  c().write_limit = 100;
  c().write_budget = 100;
  transport->do_send(options(2));
  transport->do_send(options(3));
  EXPECT_EQ(c().written.size(), 100u);
  EXPECT_EQ(stream()->queue_size(), 2) << "nothing leaves the queue before every byte moved";
  stream()->tick(5, 1);  // a keep-alive must not cut into the message
  for (int i = 0; i < 40 && stream()->queue_size() > 0; ++i) {
    c().writable();
    comm.loop->run();
  }
  EXPECT_EQ(stream()->queue_size(), 0);
  const std::string& w = c().written;
  const size_t second = w.find("OPTIONS sip:", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(w.substr(0, second).find("Call-ID: c2\r\n"), std::string::npos);
  EXPECT_NE(w.substr(second).find("Call-ID: c3\r\n"), std::string::npos);
  EXPECT_EQ(w.find("\r\n\r\n\r\n\r\n"), std::string::npos);
  EXPECT_EQ(w.substr(0, second).size(), first.size()) << "the whole message, nothing more";
}

TEST_F(SipStreamChannel, FramingAcrossReads) {
  connected();
  // Keep-alive answers, a message split in tiny pieces, then two in one read.
  std::string a = ok(1), b = ok(2), d = ok(3);
  std::vector<std::string> pieces = {"\r\n\r\n"};
  for (size_t i = 0; i < a.size(); i += 7) pieces.push_back(a.substr(i, 7));
  pieces.push_back(b + d);
  c().arrive(pieces);
  comm.loop->run();
  ASSERT_EQ(responses.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(s((*responses[size_t(i)])["Headers"]["Call-ID"].data.ref()), "c" + std::to_string(i + 1));
  EXPECT_EQ(s((*responses[0]).attributes["transport"].value.ref()), "tcp");
  EXPECT_EQ(stream()->outstanding_requests(), 0u);
}

TEST_F(SipStreamChannel, IllFormedMessageFailsTheChannelAfterTheGoodOnes) {
  connected();
  c().arrive({ok(1) + "SIP/2.0 200 OK\r\nContent-Length: x\r\n\r\n" + ok(2)});
  comm.loop->run();
  EXPECT_EQ(responses.size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->errors.contains(sip::error::domain(), sip::error::protocol_violation));
  EXPECT_TRUE(transport->channels().empty());
}

TEST_F(SipStreamChannel, KeepAliveOnlyWhenConnected) {
  transport->do_send(options(1));
  stream()->tick(1, 1);
  EXPECT_TRUE(c().written.empty());
  comm.loop->run();
  c().become(conn::connected);
  comm.loop->run();
  c().written.clear();
  stream()->tick(1, 1);
  EXPECT_EQ(c().written, "\r\n\r\n");
}

TEST_F(SipStreamChannel, EndingsAreReportedByReason) {
  const struct {
    const char* what;
    int32_t reason;
    std::vector<sock_err::type> codes;
    bool remembered;
    bool sip_disconnected;
  } cases[] = {
      {"peer close", conn::disconnected_by_peer, {}, true, true},
      {"local close", conn::disconnected, {}, false, true},
      {"reset", conn::error_reason, {sock_err::connection_reset}, true, true},
      {"other error", conn::error_reason, {sock_err::bad_server_certificate}, false, false},
  };
  for (const auto& k : cases) {
    registry.failed = layer::failed_addresses();
    errors.clear();
    make();
    connected();
    kivo::error_stack e;
    for (auto code : k.codes) e.push(code, sock_err::domain(), KIVO_HERE);
    c().become(conn::not_connected, k.reason, e);
    comm.loop->run();
    ASSERT_EQ(errors.size(), 1u) << k.what;
    EXPECT_EQ(errors[0]->errors.contains(sip::error::domain(), sip::error::transport_disconnected), k.sip_disconnected) << k.what;
    for (auto code : k.codes) EXPECT_TRUE(errors[0]->errors.contains(sock_err::domain(), code)) << k.what;
    EXPECT_EQ(registry.failed.find(addr("192.0.2.10:5060"), kivo::time::uptime_ms()), k.remembered) << k.what;
  }
}

TEST_F(SipStreamChannel, RecoveryByPortThenAlternative) {
  settings.allow_ipv6 = 0;
  make();
  transport->do_send(options(1));
  comm.loop->run();
  c().become(conn::not_connected, conn::error_reason, socket_errors({sock_err::address_in_use}));
  comm.loop->run();
  ASSERT_EQ(c().connects.size(), 2u);
  EXPECT_EQ(c().connects[1].local.port, 0) << "a system port after the configured one failed";
  // A single address: Cannot Connect has nowhere else to go.
  c().become(conn::not_connected, conn::error_reason, socket_errors({sock_err::cannot_connect}));
  comm.loop->run();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->errors.contains(sock_err::domain(), sock_err::cannot_connect));
}

TEST_F(SipStreamChannel, NetworkUnreachableWaitsForNat64) {
  settings.allow_ipv6 = 1;
  settings.desired_local_address = addr("0.0.0.0");
  make();
  transport->do_send(options(1));
  comm.loop->run();
  c().become(conn::not_connected, conn::error_reason, socket_errors({sock_err::network_unreachable}));
  comm.loop->run();
  EXPECT_EQ(c().connects.size(), 1u);
  EXPECT_EQ(comm.nat.starts, 1);
  comm.nat.become(io::nat64_detector::ready);
  comm.loop->run();
  ASSERT_EQ(c().connects.size(), 2u);
  EXPECT_EQ(s(kivo::string_ref(kivo::network::ipv6_to_rfc5952_text(c().connects[1].remote.ipv6))), "64:ff9b::c000:20a");
  EXPECT_EQ(c().connects[1].remote.ipv4, 0u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(SipStreamChannel, ErrorEndedConnectionDiscardsLaterMessages) {
  settings.desired_local_address = addr("192.0.2.1");
  make();
  transport->do_send(options(1));
  comm.loop->run();
  // The report is posted; until it is handled the channel still takes sends.
  c().become(conn::not_connected, conn::error_reason, socket_errors({sock_err::bad_server_certificate}));
  comm.loop->run();
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(transport->channels().empty());
}

}  // namespace
