// The push-registration transport: its framing as a table of byte
// sequences, then whole exchanges with the tunnel server in
// data/push_tunnel_server.py over TCP and TLS (digest challenge, delivery,
// refusal, loss, protocol errors, repetitions in virtual time, torn writes).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "../../../kivo/tests/s04/net_ll_support.h"
#include "../../../kivo/tests/s06/http_support.h"
#include "PelcorClientTransport.h"
#include "Sip_Shared.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_xml_parser.h"
#include "platform/clock.h"

namespace {

using kivo::string_ref;
using Transport = PelcorClientTransport;

string_ref text_of(const std::string& s) { return string_ref(s.data(), int32_t(s.size())); }

// ---- framing

TEST(PushTunnelFraming, HeaderBlocks) {
  struct row {
    const char* text;
    int32_t result;  // parseHeader's
  } const rows[] = {
      {"", 0},
      {"SIP-MESSAGE\r\nA: b\r\n", 0},
      {"\r\nA: b\r\n\r\n", -1},                   // empty first line
      {"SIP-MESSAGE\r\nno colon\r\n\r\n", -1},    // a line without ':'
      {"SIP-MESSAGE\r\nA:  \t\r\n\r\n", -1},      // an empty value
      {"SIP-MESSAGE\r\n : v\r\n\r\n", -1},        // an empty name
      {"TUNNEL-LOST\r\n\r\n", 15},
      {"X\r\n B :\tv1 \r\nB: v2\r\nA:x:y\r\n\r\nbody", 29},
  };
  for (const row& r : rows) {
    Transport::TunnelMessage m;
    m.firstLine = kivo::string("before");
    EXPECT_EQ(m.parseHeader(r.text), r.result) << r.text;
    if (r.result <= 0) EXPECT_EQ(m.firstLine.view(), "before");
  }
  Transport::TunnelMessage m;
  ASSERT_GT(m.parseHeader("X\r\n B :\tv1 \r\nB: v2\r\nA:x:y\r\n\r\n"), 0);
  EXPECT_EQ(m.firstLine.view(), "X");
  ASSERT_EQ(m.headers.size(), 2);
  EXPECT_EQ(m.headers.find(string_ref("B"))->view(), "v2");  // a repeated name replaces
  EXPECT_EQ(m.headers.find(string_ref("A"))->view(), "x:y");
}

TEST(PushTunnelFraming, BodiesContentLengthAndSplits) {
  struct row {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> bodies;  // complete messages in order
    int32_t last;                     // the result after the last read
  } const rows[] = {
      {"minus one", {"SIP-MESSAGE\r\nContent-Length: -1\r\n\r\n"}, {}, Transport::Input::InvalidContentLength},
      {"trailing letter", {"SIP-MESSAGE\r\nContent-Length: 12a\r\n\r\n"}, {}, Transport::Input::InvalidContentLength},
      {"eleven nines", {"SIP-MESSAGE\r\nContent-Length: 99999999999\r\n\r\n"}, {}, Transport::Input::InvalidContentLength},
      {"no length: what had arrived", {"NO-INCOMING-CALL\r\n\r\nreason", " later"}, {"reason"}, Transport::Input::Incomplete},
      {"two in one read", {"A\r\nContent-Length: 2\r\n\r\nxyB\r\nContent-Length: 1\r\n\r\nz"}, {"xy", "z"}, Transport::Input::Incomplete},
      {"split everywhere",
       {"S", "IP-MESSAGE\r", "\n", "Content-Length: 5\r\n\r", "\n", "ab", "c", "de"},
       {"abcde"},
       Transport::Input::Incomplete},
      {"bad header", {"\r\n\r\n"}, {}, Transport::Input::InvalidHeader},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Transport::Input in;
    Transport::TunnelMessage m;
    std::vector<std::string> bodies;
    Transport::Input::Result result = Transport::Input::Incomplete;
    for (const std::string& read : r.reads) {
      ASSERT_TRUE(in.append(text_of(read)));
      Transport::Input::Details d;
      while ((result = in.next(m, d)) == Transport::Input::Complete) bodies.emplace_back(m.body.view());
    }
    EXPECT_EQ(bodies, r.bodies);
    EXPECT_EQ(result, r.last);
  }
}

TEST(PushTunnelFraming, PendingInputIsCappedAtOneMebibyte) {
  Transport::Input in;
  const std::string head = "SIP-MESSAGE\r\nContent-Length: 2000000\r\n\r\n";
  ASSERT_TRUE(in.append(text_of(head)));
  Transport::TunnelMessage m;
  Transport::Input::Details d;
  EXPECT_EQ(in.next(m, d), Transport::Input::Incomplete);
  const std::string chunk(2048, 'x');
  while (in.pending() + 2048 <= Transport::maxPendingInput) ASSERT_TRUE(in.append(text_of(chunk)));
  ASSERT_TRUE(in.append(text_of(std::string(size_t(Transport::maxPendingInput - in.pending()), 'x'))));
  EXPECT_EQ(in.pending(), 1048576);
  EXPECT_FALSE(in.append("x"));
}

TEST(PushTunnelFraming, WrittenFramesAndChannelAddresses) {
  Transport::TunnelMessage m;
  m.firstLine = kivo::string("SIP-MESSAGE");
  m.headers.set(kivo::string("Version"), kivo::string("2.0"));
  m.headers.set(kivo::string("Selector"), kivo::string("acc-7"));
  m.body = kivo::string("\r\n");
  EXPECT_EQ(Transport::formatMessage(m).view(), "SIP-MESSAGE\r\nSelector: acc-7\r\nVersion: 2.0\r\nContent-Length: 2\r\n\r\n\r\n");

  kivo::xml::tree e;
  ASSERT_TRUE(kivo::xml::parse(e, R"(<Local Name="pc.example" OriginalName="orig" Ip="2001:db8::5" Port="5062"/>)"));
  kivo::network::address a = Transport::readChannelAddress(e);
  EXPECT_EQ(a.host.view(), "pc.example");
  EXPECT_EQ(a.server_name.view(), "orig");
  EXPECT_EQ(a.ipv4, 0u);
  EXPECT_FALSE(a.ipv6.is_unspecified());
  EXPECT_EQ(a.port, 5062);
  ASSERT_TRUE(kivo::xml::parse(e, R"(<Remote Ip="198.51.100.7" Port="70000"/>)"));
  a = Transport::readChannelAddress(e);
  EXPECT_EQ(a.ipv4, 0xC6336407u);
  EXPECT_EQ(a.port, 0);  // out of range: left at 0
}

// ---- against the tunnel server

const char* request_xml =
    R"(<Request method="OPTIONS"><Uri scheme="sip" user="alice" host="192.0.2.1"/>)"
    R"(<Headers><Call-ID>tunnel-1</Call-ID></Headers>)"
    R"(<RealChannelAddresses><Local Ip="203.0.113.9" Port="40000"/><Mapped Ip="203.0.113.9" Port="40000"/>)"
    R"(<Remote Ip="198.51.100.1" Port="5060"/></RealChannelAddresses></Request>)";

struct tunnel_server {
  std::string dir = http_test::temp_dir();
  uint16_t port = http_test::free_port();
  std::unique_ptr<http_test::child> process;
  bool running = false;

  explicit tunnel_server(const std::string& scenario, const std::string& cert = "", const std::string& key = "",
                         const std::string& request = request_xml) {
    http_test::write_file(dir + "/request.xml", request);
    std::string args = std::to_string(port) + " " + dir + " " + scenario;
    if (!cert.empty()) {
      http_test::write_file(dir + "/cert.pem", cert);
      http_test::write_file(dir + "/key.pem", key);
      args += " " + dir + "/cert.pem " + dir + "/key.pem";
    }
    process = std::make_unique<http_test::child>("exec python3 " SOFTPHONE_TEST_DATA_DIR "/push_tunnel_server.py " + args);
    running = http_test::wait_for_port(port, 10000);
  }
  ~tunnel_server() { std::system(("rm -rf " + dir).c_str()); }

  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(http_test::read_file(dir + "/log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> frames(const std::string& type) const {
    std::vector<std::string> out;
    for (const std::string& line : log())
      if (line.rfind("FRAME " + type + " ", 0) == 0) out.push_back(line);
    return out;
  }
  // Connections that ended after reading something (port probes read nothing).
  size_t closed() const {
    size_t n = 0;
    for (const std::string& line : log()) n += line.rfind("CLOSED ", 0) == 0 && line != "CLOSED 0";
    return n;
  }
};

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Pumps this thread's messages until done() or the real-time limit. The
// conditions here often read the server's log, which posts nothing to the
// queue, so the pump looks again every few milliseconds.
bool wait_for(const std::function<bool()>& done, int64_t ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    http_test::pump_until(done, 5);
  }
  return true;
}

// A transport whose writes may be cut short: `cut` bytes of the next write
// reach the socket (all when negative), or the write fails when `fail_next`.
class test_transport : public Transport {
 public:
  using Transport::Transport;
  int32_t cut = -1;
  bool fail_next = false;

 protected:
  int32_t writeToSocket(int socket, kivo::array_const_ref<uint8_t> bytes) override {
    if (fail_next) {
      fail_next = false;
      return -1;
    }
    if (cut >= 0) {
      const int32_t n = cut;
      cut = -1;
      return Transport::writeToSocket(socket, bytes.first(n));
    }
    return Transport::writeToSocket(socket, bytes);
  }
};

// A transport on the test thread's loop that records its states, the
// messages it delivers and the channel addresses it reports; the owner's
// part calls wantIncomingCall when Initialized is reached.
struct harness {
  http_test::comm_fixture t;
  std::unique_ptr<test_transport> transport;
  std::vector<int32_t> states;
  std::vector<kivo::auto_ptr<kivo::xml::tree>> requests;
  std::vector<kivo::network::sip::layer::abstract_transport::channel_addresses> addresses;
  bool auto_want = true;

  void make(uint16_t port, int32_t security = 2, const char* host = "127.0.0.1") {
    kivo::network::address server;
    server.host = kivo::string(host);
    server.port = port;
    transport = std::make_unique<test_transport>(t.comm, kivo::network::sip::layer::abstract_transport::settings(),
                                                 security, server, "acc-7", "alice", "secret", "Test");
    transport->request_callback = kivo::callback<void(kivo::auto_ptr<kivo::xml::tree>)>(
        [this](kivo::auto_ptr<kivo::xml::tree> m) { requests.push_back(std::move(m)); });
    transport->channel_addresses_callback =
        kivo::callback<void(kivo::auto_ptr<Transport::channel_addresses_info>)>(
            [this](kivo::auto_ptr<Transport::channel_addresses_info> i) { addresses.push_back(i->addresses); });
    arm();
  }
  void arm() {
    transport->setStateNotification(kivo::make_fun_message(KIVO_HERE, [this] {
      states.push_back(transport->state());
      arm();
      if (auto_want && transport->state() == Transport::Initialized) transport->wantIncomingCall();
    }));
  }
  bool wait(const std::function<bool()>& done, int64_t ms = 15000) { return wait_for(done, ms); }
  bool wait_state(int32_t s) {
    return wait([&] { return transport->state() == s; }) ;
  }
};

TEST(PushTunnel, DigestChallengeThenDeliveryAndSendingThroughTheTunnel) {
  tunnel_server server("auth");
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  ll_test::log_recorder logs;
  harness h;
  h.make(server.port);
  ASSERT_TRUE(h.wait([&] { return h.requests.size() == 2 || h.transport->state() == Transport::Error; }))
      << Transport::stateName(h.transport->state()).view();
  EXPECT_EQ(h.transport->state(), Transport::Ready);
  EXPECT_EQ(h.states, (std::vector<int32_t>{Transport::Initialized, Transport::WantIncomingCall, Transport::Ready}));

  // The first request is challenged, the second carries a digest the server
  // accepts, with the headers in byte order and Content-Length last.
  const std::vector<std::string> wants = server.frames("WANT-INCOMING-CALL");
  ASSERT_EQ(wants.size(), 2u);
  EXPECT_EQ(field(wants[0], "headers"), "RequestId,Selector,Version,Content-Length");
  EXPECT_EQ(field(wants[0], "requestid"), "1");
  EXPECT_EQ(field(wants[0], "auth"), "none");
  EXPECT_EQ(field(wants[1], "headers"), "Authorization,RequestId,Selector,Version,Content-Length");
  EXPECT_EQ(field(wants[1], "requestid"), "2");
  EXPECT_EQ(field(wants[1], "auth"), "ok");
  // The log shows the request without its credentials.
  EXPECT_GE(logs.count({"PelcorClientTransport::writeWantIncomingCall", "Authorization: Digest ***"}), 1);
  EXPECT_EQ(logs.count({"PelcorClientTransport::writeWantIncomingCall", "response="}), 0);

  // One frame whole, one split at every byte: both delivered once, as
  // requests, with the tunnel's addresses on the root.
  for (const auto& r : h.requests) {
    EXPECT_EQ(r->name.view(), "Request");
    EXPECT_EQ(r->attributes["transport"].value.view(), "udp");
    EXPECT_EQ(r->attributes["port"].value.view(), std::to_string(server.port));
    EXPECT_EQ(r->attributes["localhost"].value.view(), "127.0.0.1");
    EXPECT_FALSE(r->attributes["localport"].value.empty());
  }
  // Over loopback the server's report of our addresses holds.
  ASSERT_TRUE(h.transport->usesReportedAddresses());
  ASSERT_FALSE(h.addresses.empty());
  EXPECT_EQ(h.addresses.back().local.ipv4, 0xCB007109u);

  // An outgoing request: Max-Forwards 70, a UDP Via with rport, every
  // Contact with transport=udp.
  kivo::auto_ptr<kivo::xml::tree> out(new kivo::xml::tree());
  ASSERT_TRUE(kivo::xml::parse(*out, R"(<Request method="MESSAGE" host="198.51.100.1" port="5060" transport="tls">)"
                                     R"(<Headers><Max-Forwards>10</Max-Forwards><Contact-List><Contact/>)"
                                     R"(<Contact><Uri scheme="sips" host="h" port="1"><Params transport="tls"/></Uri></Contact>)"
                                     R"(</Contact-List></Headers></Request>)"));
  h.transport->do_send(std::move(out));
  ASSERT_TRUE(h.wait([&] { return server.frames("SIP-MESSAGE").size() == 1; }));
  const std::string sent = server.frames("SIP-MESSAGE")[0];
  EXPECT_EQ(field(sent, "headers"), "Selector,Version,Content-Length");
  kivo::xml::tree body;
  ASSERT_TRUE(kivo::xml::parse(body, text_of(unhex(field(sent, "body")))));
  const kivo::xml::tree& headers = body["Headers"];
  EXPECT_EQ(headers["Max-Forwards"].data.view(), "70");
  const kivo::xml::tree& via = headers["Via-List"]["Via"];
  EXPECT_EQ(via.attributes["transport"].value.view(), "UDP");
  EXPECT_EQ(via.attributes["host"].value.view(), "127.0.0.1");
  EXPECT_NE(via["Params"].attributes.find_index("rport"), via["Params"].attributes.size());
  const kivo::xml::tree& contacts = headers["Contact-List"];
  ASSERT_EQ(contacts.child_count(), 2);
  EXPECT_EQ(contacts.child(0)["Uri"].attributes["host"].value.view(), "127.0.0.1");
  EXPECT_EQ(contacts.child(0)["Uri"]["Params"].attributes["transport"].value.view(), "udp");
  EXPECT_EQ(contacts.child(1)["Uri"].attributes["scheme"].value.view(), "sips");  // kept where present
  EXPECT_EQ(contacts.child(1)["Uri"]["Params"].attributes["transport"].value.view(), "udp");

  // Keep-alive while Ready: a ping, body CR LF.
  h.transport->wantIncomingCall();
  ASSERT_TRUE(h.wait([&] { return server.frames("SIP-MESSAGE").size() == 2; }));
  EXPECT_EQ(field(server.frames("SIP-MESSAGE")[1], "body"), "0d0a");
}

TEST(PushTunnel, ServerVerdictsAndProtocolErrorsCloseTheConnection) {
  struct row {
    const char* scenario;
    int32_t state;
  } const rows[] = {
      {"refuse", Transport::NoIncomingCall}, {"lost", Transport::TunnelLost}, {"oversize", Transport::Error},
      {"badlength", Transport::Error},       {"unknown", Transport::Error},   {"stale", Transport::Error},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scenario);
    tunnel_server server(r.scenario);
    if (!server.running) GTEST_SKIP() << "python3 is not available";
    harness h;
    h.make(server.port);
    ASSERT_TRUE(h.wait_state(r.state)) << Transport::stateName(h.transport->state()).view();
    EXPECT_EQ(h.transport->socketId(), -1);
    ASSERT_TRUE(h.wait([&] { return server.closed() == 1; })) << http_test::read_file(server.dir + "/log");
    if (r.state == Transport::NoIncomingCall) {
      EXPECT_EQ(h.transport->noIncomingCallReason().view(), "busy elsewhere");
      // Final: a network change does not reconnect.
      h.transport->do_network_parameters_changed();
      EXPECT_EQ(h.transport->state(), Transport::NoIncomingCall);
      EXPECT_EQ(h.transport->socketId(), -1);
    }
    if (r.state == Transport::Error) {
      // A reconnect from Error goes back to the state before it.
      const int32_t before = h.transport->previousState();
      h.auto_want = false;
      h.transport->do_network_parameters_changed();
      ASSERT_TRUE(h.wait_state(before));
    }
  }
}

TEST(PushTunnel, UnansweredWantIncomingCallRepeatsThenFailsInVirtualTime) {
  tunnel_server server("silent");
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  platform::scoped_virtual_time clock;
  harness h;
  h.make(server.port);
  // Writes at 0, 320, 960, 2240, 4800 and 9920 ms; the call at 20160 ms fails.
  const int64_t writes[] = {0, 320, 960, 2240, 4800, 9920};
  int64_t now = 0;
  for (size_t i = 0; i < 6; ++i) {
    if (writes[i] > now) {
      clock.time().advance_ms(writes[i] - 1 - now);
      ASSERT_TRUE(ll_test::drain_queue());
      EXPECT_EQ(server.frames("WANT-INCOMING-CALL").size(), i) << "early write before " << writes[i];
      clock.time().advance_ms(1);
      now = writes[i];
    }
    ASSERT_TRUE(h.wait([&] { return server.frames("WANT-INCOMING-CALL").size() == i + 1; })) << writes[i];
  }
  for (const std::string& w : server.frames("WANT-INCOMING-CALL")) EXPECT_EQ(field(w, "requestid"), "1");
  EXPECT_EQ(h.transport->state(), Transport::WantIncomingCall);
  clock.time().advance_ms(20159 - now);
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(h.transport->state(), Transport::WantIncomingCall);
  clock.time().advance_ms(1);
  ASSERT_TRUE(h.wait_state(Transport::Error));
  EXPECT_EQ(server.frames("WANT-INCOMING-CALL").size(), 6u);
}

TEST(PushTunnel, PingBurstsEndAfterSixWritesAndResumeAfterAReconnect) {
  tunnel_server server("options");
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  platform::scoped_virtual_time clock;
  harness h;
  h.make(server.port);
  ASSERT_TRUE(h.wait_state(Transport::Ready));
  auto pings = [&] { return server.frames("SIP-MESSAGE").size(); };
  h.transport->wantIncomingCall();
  ASSERT_TRUE(h.wait([&] { return pings() == 1; }));
  // The same schedule as the requests; silence ends the burst, not the tunnel.
  for (int64_t step : {320, 640, 1280, 2560, 5120}) {
    const size_t before = pings();
    clock.time().advance_ms(step);
    ASSERT_TRUE(h.wait([&] { return pings() == before + 1; })) << step;
  }
  clock.time().advance_ms(30000);
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(pings(), 6u);
  EXPECT_EQ(h.transport->state(), Transport::Ready);

  // A network change while Ready: a new connection, then a ping on it.
  h.transport->do_network_parameters_changed();
  ASSERT_TRUE(h.wait([&] { return pings() == 7; }));
  EXPECT_EQ(h.transport->state(), Transport::Ready);
  EXPECT_EQ(server.closed(), 1u);
}

TEST(PushTunnel, ATornWriteStartsAFreshConnection) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed write" : "10 bytes of the frame");
    tunnel_server server("silent");
    if (!server.running) GTEST_SKIP() << "python3 is not available";
    harness h;
    h.make(server.port);
    if (fail)
      h.transport->fail_next = true;
    else
      h.transport->cut = 10;
    // The torn connection is dropped and the request goes out whole on the
    // next one, with the same request id.
    ASSERT_TRUE(h.wait([&] { return server.frames("WANT-INCOMING-CALL").size() == 1 && server.closed() == (fail ? 0 : 1); }));
    EXPECT_EQ(field(server.frames("WANT-INCOMING-CALL")[0], "requestid"), "1");
    EXPECT_EQ(h.transport->state(), Transport::WantIncomingCall);
  }
}

TEST(PushTunnel, TlsNeedsATrustedServerCertificate) {
  if (!http_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  const std::string leaf_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:localhost\n";
  ASSERT_TRUE(pki.ready() && pki.root("tunnel_ca", "tunnel_ca_key", "/CN=Tunnel Test CA") &&
              pki.issue("tunnel_leaf", "tunnel_leaf_key", "/CN=localhost", "tunnel_ca", "tunnel_ca_key", leaf_ext));
  tunnel_server server("refuse", pki.pem("tunnel_leaf"), http_test::read_file(pki.file("tunnel_leaf_key.key")));
  if (!server.running) GTEST_SKIP() << "python3 is not available";
  {
    harness h;
    const std::string ca = pki.pem("tunnel_ca");
    h.t.comm.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
    h.make(server.port, 3, "localhost");
    ASSERT_TRUE(h.wait_state(Transport::NoIncomingCall)) << Transport::stateName(h.transport->state()).view();
    EXPECT_EQ(h.transport->noIncomingCallReason().view(), "busy elsewhere");
  }
  {
    // Without the CA the chain check fails: the tunnel never opens.
    harness h;
    h.make(server.port, 3, "localhost");
    const int first = h.transport->socketId();
    // The refused handshake fails the connect, which is retried on a new
    // socket after 1500 ms.
    ASSERT_TRUE(h.wait([&] { return h.transport->socketId() != first; }));
    EXPECT_EQ(h.transport->state(), Transport::Initializing);
    for (int32_t s : h.states) EXPECT_EQ(s, Transport::Initializing);
    EXPECT_EQ(server.frames("WANT-INCOMING-CALL").size(), 1u);
  }
}

TEST(PushTunnel, AnAccountContextAnswersThroughTheTunnel) {
  // The server's OPTIONS, as the message layer parses it off the wire.
  namespace msg = kivo::network::sip::layer::message;
  msg::parser parser(msg::framing::datagram);
  msg::received_queue queue;
  ASSERT_TRUE(parser.feed(queue, "OPTIONS sip:alice@example.com SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKtunnel1\r\n"
                                 "Max-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=bob-tag\r\n"
                                 "To: <sip:alice@example.com>\r\nCall-ID: tunnel-options-1\r\n"
                                 "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
  kivo::auto_ptr<msg::received_message> options = queue.pop();
  ASSERT_TRUE(options && options->tree);
  tunnel_server server("options", "", "", std::string(kivo::xml::tree::to_string(*options->tree).view()));
  if (!server.running) GTEST_SKIP() << "python3 is not available";

  http_test::comm_fixture t;
  kivo::network::address address;
  address.host = kivo::string("127.0.0.1");
  address.port = server.port;
  Transport* transport = new Transport(t.comm, kivo::network::sip::layer::abstract_transport::settings(), 2, address,
                                       "acc-7", "alice", "secret", "Test");
  kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> owned(transport);
  std::function<void()> arm = [&] {
    transport->setStateNotification(kivo::make_fun_message(KIVO_HERE, [&] {
      arm();
      if (transport->state() == Transport::Initialized) transport->wantIncomingCall();
    }));
  };
  arm();
  kivo::network::sip::layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> settings(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  Sip::Shared* shared = new Sip::Shared(&t.comm, &registry, owned, std::move(settings), "Test");
  shared->addReference();

  // The context's own answer to the OPTIONS leaves through the tunnel.
  ASSERT_TRUE(wait_for([&] { return server.frames("SIP-MESSAGE").size() == 1; }))
      << Transport::stateName(transport->state()).view();
  kivo::xml::tree answer;
  ASSERT_TRUE(kivo::xml::parse(answer, text_of(unhex(field(server.frames("SIP-MESSAGE")[0], "body")))));
  EXPECT_EQ(answer.name.view(), "Response");
  EXPECT_EQ(answer["Headers"]["Call-ID"].data.view(), "tunnel-options-1");
  EXPECT_FALSE(answer.attributes["code"].value.empty());
  transport->cancelStateNotification();
  shared->releaseReference();
}

}  // namespace

