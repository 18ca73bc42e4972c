// The low-latency TLS client socket over loopback TCP against openssl
// s_server and gnutls-serv with a test PKI made at test time: certificate
// decisions (store, verifier on any thread, the communicator's checks),
// data both ways, the peer's close, a killed peer, a reset, the handshake
// time-out in virtual time, client certificates and the socket's own edges.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../s03/cert_trust_test_support.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_low_latency_tls_client_socket.h"
#include "kivo_protocol_tls_client.h"
#include "net_ll_support.h"
#include "net_tls_peer_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {
namespace lltls_test {

namespace net = kivo::network;
namespace ll = kivo::network::low_latency;
namespace pkc = kivo::public_key_cryptography;
using sf = ll::stream_socket_flags;
using tls_socket = ll::tls::client_stream_socket;

struct pki {
  cert_trust_test::test_pki& files = cert_trust_test::test_pki::shared();
  bool ready = false;
  net::communicator2::store_ptr store;
  pki() {
    const std::string leaf_ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:sip.example.test\n";
    const std::string client_ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";
    ready = files.ready() && files.root("lltls_ca", "lltls_ca_key", "/CN=Low-latency TLS Test CA") &&
            files.issue("lltls_mid", "lltls_mid_key", "/CN=Low-latency TLS Test Intermediate", "lltls_ca",
                        "lltls_ca_key", cert_trust_test::test_pki::default_ca_extensions) &&
            files.issue("lltls_leaf", "lltls_leaf_key", "/CN=sip.example.test", "lltls_mid", "lltls_mid_key", leaf_ext) &&
            files.root("lltls_self", "lltls_leaf_key", "/CN=sip.example.test", leaf_ext) &&
            files.issue("lltls_client", "lltls_client_key", "/CN=Test Client", "lltls_ca", "lltls_ca_key", client_ext);
    if (ready) {
      const std::string ca = files.pem("lltls_ca");
      store = pkc::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size())));
    }
  }
  // The client certificate and its key as PEM blocks.
  kivo::shared_ptr<pkc::pem::binary_data> client_pem() const {
    const std::string text = files.pem("lltls_client") + cert_trust_test_read(files.file("lltls_client_key.key"));
    auto out = kivo::make_shared<pkc::pem::binary_data>();
    pkc::pem::reader::read(*out, kivo::array_const_ref<char>(text.data(), int32_t(text.size())));
    return out;
  }
  static std::string cert_trust_test_read(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char b[4096];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
      std::fclose(f);
    }
    return s;
  }
};

pki& shared_pki() {
  static pki p;
  return p;
}

// A TLS server on a free loopback port: openssl s_server (-rev answers each
// line reversed, -www a page and then its close) or gnutls-serv --echo.
struct server {
  enum kind_type { rev, www, verify_client, gnutls_echo };
  uint16_t port = ll_test::free_port(true);
  std::unique_ptr<ll_test::child_process> process;
  server(kind_type kind, const std::string& cert, const std::string& chain = "") {
    pki& p = shared_pki();
    std::string cmd;
    if (kind == gnutls_echo) {
      cmd = "exec gnutls-serv --echo --port " + std::to_string(port) + " --x509certfile " +
            p.files.file(cert + ".pem") + " --x509keyfile " + p.files.file("lltls_leaf_key.key");
    } else {
      cmd = "sleep 100000 | exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
            p.files.file(cert + ".pem") + " -key " + p.files.file("lltls_leaf_key.key");
      if (!chain.empty()) cmd += " -cert_chain " + p.files.file(chain + ".pem");
      if (kind == rev) cmd += " -rev";
      if (kind == www) cmd += " -www";
      if (kind == verify_client) cmd += " -rev -Verify 1 -CAfile " + p.files.file("lltls_ca.pem");
    }
    cmd += " >/dev/null 2>&1";
    process = std::make_unique<ll_test::child_process>(cmd);
    tls_peer_test::wait_until_accepting(port);
  }
};

net::address named(uint16_t port, const char* name) {
  net::address a = ll_test::loopback4(port);
  a.host = kivo::string(name);
  return a;
}

bool eventually(const std::function<bool()>& f, int64_t ms = 15000) {
  return ll_test::pump_until(f, ms);
}

std::string error_text(ll::stream_socket& s) {
  kivo::error_stack e;
  s.errors(e);
  const kivo::string t = e.to_string();
  return std::string(t.data(), size_t(t.size()));
}

// A TCP stream to the port wrapped in a TLS socket on group "lltls"; the
// owner's notifications are counted.
struct client {
  ll::platform::communicator comm;
  ll::stream_socket s;
  std::atomic<int> notes{0};
  uint32_t registered_flags = 0;
  client(const net::address& to, const tls_socket::options& o, const net::tls_options& tls = net::tls_options()) {
    net::stream_socket_options tcp;
    ll::stream_socket raw = comm.connect_stream(kivo::optional<net::address>(), to, tcp, kivo::string("lltls"));
    s = ll::stream_socket(kivo::auto_ptr<ll::stream_socket::abstract_concept>(
        new ll::stream_socket::model<tls_socket>(std::move(raw), tls, o)));
    registered_flags =
        s.set_flags_changed_callback(ll::flags_changed_callback([this](const ll::flags_changed_parameters&) { ++notes; }));
  }
  tls_socket& object() {
    return *static_cast<tls_socket*>(s.query_interface(tls_socket::interface_id));
  }
  // Writable (the handshake is done) or failed.
  bool settled() { return (s.flags() & (sf::write_would_block | sf::error)) != sf::write_would_block; }
  bool connected() { return eventually([&] { return settled(); }) && !(s.flags() & sf::error); }
  bool write_all(const std::string& data) {
    size_t done = 0;
    return eventually([&] {
      while (done < data.size()) {
        const ll::transfer_result r = s.write(kivo::array_const_ref<uint8_t>(
            reinterpret_cast<const uint8_t*>(data.data()) + done, int32_t(data.size() - done)));
        if (r.status != ll::stream_error::no_error) break;
        done += r.count;
      }
      return done == data.size() || (s.flags() & sf::error);
    }) && done == data.size();
  }
  // Reads until `want` bytes arrived, the stream finished or failed.
  std::string read_some(size_t want, int32_t* last_status = nullptr) {
    std::string got;
    int32_t status = -1;
    eventually([&] {
      uint8_t b[4096];
      for (;;) {
        const ll::transfer_result r = s.read(kivo::array_ref<uint8_t>(b, sizeof b));
        status = r.status;
        if (r.count) got.append(reinterpret_cast<char*>(b), r.count);
        if (r.status != ll::stream_error::no_error) break;
      }
      return got.size() >= want || status == ll::stream_error::finished || (s.flags() & sf::error);
    });
    if (last_status) *last_status = status;
    return got;
  }
};

tls_socket::options store_only() {
  tls_socket::options o;
  o.certificate_store = shared_pki().store;
  return o;
}


// An openssl s_server with the trusted chain for "sip.example.test" and a
// client trusting the test CA through its store.
struct trusted_session {
  server srv;
  client c;
  explicit trusted_session(server::kind_type kind)
      : srv(kind, "lltls_leaf", "lltls_mid"), c(named(srv.port, "sip.example.test"), store_only()) {}
};

TEST(LowLatencyTlsSocket, ServerCertificateDecisions) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  ASSERT_TRUE(shared_pki().ready);
  kivo::message_loop loop;
  enum verifier_kind { none, yes_later_from_another_thread, no, dropped };
  struct row {
    const char* name;
    bool self_signed;
    bool with_store;
    verifier_kind verifier;
    const char* host;
    bool connects;
  };
  const row rows[] = {
      {"chain to a trusted CA", false, true, none, "sip.example.test", true},
      {"self-signed, the verifier accepts from another thread", true, false, yes_later_from_another_thread,
       "sip.example.test", true},
      {"self-signed against the store", true, true, none, "sip.example.test", false},
      {"no store and no verifier", false, false, none, "sip.example.test", false},
      {"wrong name", false, true, none, "other.example.test", false},
      {"the verifier refuses", false, true, no, "sip.example.test", false},
      {"the verifier drops the operation", false, true, dropped, "sip.example.test", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server srv(server::rev, r.self_signed ? "lltls_self" : "lltls_leaf", r.self_signed ? "" : "lltls_mid");
    tls_socket::options o;
    if (r.with_store) o.certificate_store = shared_pki().store;
    std::atomic<int> asked{0};
    std::atomic<bool> requested{true};
    std::atomic<int> chain_size{0};
    std::thread answerer;
    if (r.verifier != none)
      o.verify_certificate = kivo::callback<void(net::certificate_async_operation)>(
          [&, kind = r.verifier](net::certificate_async_operation op) {
            ++asked;
            requested = op->client_certificate_requested;
            chain_size = op->certificate_chain ? op->certificate_chain->size() : 0;
            if (kind == yes_later_from_another_thread) {
              answerer = std::thread([op = std::move(op)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                op.complete(true, nullptr);
              });
            } else if (kind == no) {
              op.complete(false, nullptr);
            }
          });
    client c(named(srv.port, r.host), o);
    EXPECT_EQ(c.connected(), r.connects) << error_text(c.s);
    if (answerer.joinable()) answerer.join();
    EXPECT_EQ(asked.load(), r.verifier == none ? 0 : 1);
    if (r.verifier != none) {
      EXPECT_FALSE(requested.load());
      EXPECT_EQ(chain_size.load(), r.self_signed ? 1 : 2);
    }
    if (!r.connects) {
      kivo::error_stack e;
      c.s.errors(e);
      ASSERT_GE(e.size(), 2);
      EXPECT_EQ(e[0].code, net::socket_error::bad_server_certificate);
      EXPECT_EQ(e[0].domain, &net::socket_error::domain());
      EXPECT_NE(error_text(c.s).find("Bad Certificate"), std::string::npos) << error_text(c.s);
      // The owner hears of the failure (the callback runs just after the
      // flags change), unless it had failed before the callback came.
      EXPECT_TRUE(eventually([&] { return c.notes.load() >= 1; }, 2000) || (c.registered_flags & sf::error));
      continue;
    }
    ASSERT_TRUE(c.write_all("hello low latency\n"));
    EXPECT_EQ(c.read_some(18), "ycnetal wol olleh\n");
    auto chain = c.object().peer_certificates();
    ASSERT_TRUE(bool(chain));
    EXPECT_EQ(chain->size(), r.self_signed ? 1 : 2);
    kivo::protocol::tls::security_parameters sp;
    EXPECT_TRUE(c.object().security_parameters(sp));
  }
}

// The communicator hands out the options of a TLS layer whose checks run on
// its own thread: its store, then its owner's decision.
TEST(LowLatencyTlsSocket, TheCommunicatorsChecksDecideOnItsThread) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  ASSERT_TRUE(shared_pki().ready);
  kivo::message_loop loop;
  struct row {
    const char* name;
    bool self_signed;
    int decision;  // -1 none, 0 no, 1 yes
    bool connects;
    bool decision_asked;
  };
  const row rows[] = {
      {"trusted chain", false, -1, true, false},
      {"self-signed, the user accepts", true, 1, true, true},
      {"self-signed, the user refuses", true, 0, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server srv(server::rev, r.self_signed ? "lltls_self" : "lltls_leaf", r.self_signed ? "" : "lltls_mid");
    net::communicator2 comm{kivo::shared_ptr<ll::communicator>(new ll::platform::communicator),
                            kivo::maybe_owned_ptr<net::interface_detector_base>()};
    comm.set_certificate_store(shared_pki().store);
    const uint32_t owner = kivo::thread::current_id();
    std::atomic<bool> asked{false}, on_owner_thread{false};
    if (r.decision >= 0)
      comm._certificate_decision = net::communicator2::certificate_decision(
          [&](const net::address&, const kivo::array<kivo::array_const_ref<uint8_t>>&) {
            asked = true;
            on_owner_thread = kivo::thread::current_id() == owner;
            return r.decision == 1;
          });
    net::stream_socket_options so;
    so.protocol = net::stream_protocol::tls;
    client c(named(srv.port, "sip.example.test"), comm.make_tls_client_socket_options(so));
    EXPECT_EQ(c.connected(), r.connects) << error_text(c.s);
    EXPECT_EQ(asked.load(), r.decision_asked);
    if (r.decision_asked) {
      EXPECT_TRUE(on_owner_thread.load());
    }
    if (r.connects) {
      ASSERT_TRUE(c.write_all("abc\n"));
      EXPECT_EQ(c.read_some(4), "cba\n");
    }
  }
}

// Bulk data both ways through gnutls-serv's echo, then our close: the
// server's close_notify and end finish the read side, and the write side
// finishes once our close_notify is out.
TEST(LowLatencyTlsSocket, EchoBothWaysAndAnOrderlyCloseWithGnutls) {
  if (!ll_test::have_tool("gnutls-serv")) GTEST_SKIP() << "the gnutls-serv tool is missing";
  ASSERT_TRUE(shared_pki().ready);
  kivo::message_loop loop;
  server srv(server::gnutls_echo, "lltls_self");
  tls_socket::options o;
  o.verify_certificate = kivo::callback<void(net::certificate_async_operation)>(
      [](net::certificate_async_operation op) { op.complete(true, nullptr); });
  client c(named(srv.port, "sip.example.test"), o);
  ASSERT_TRUE(c.connected()) << error_text(c.s);
  std::string data;
  // The echo server answers line by line.
  for (int i = 0; i < 300000; ++i) data.push_back(i % 100 == 99 ? '\n' : char('a' + (i * 7) % 26));
  std::string echoed;
  size_t sent = 0;
  ASSERT_TRUE(eventually([&] {
    while (sent < data.size()) {
      const ll::transfer_result r = c.s.write(kivo::array_const_ref<uint8_t>(
          reinterpret_cast<const uint8_t*>(data.data()) + sent, int32_t(std::min<size_t>(data.size() - sent, 5000))));
      if (r.status != ll::stream_error::no_error) break;
      sent += r.count;
    }
    uint8_t b[8192];
    for (;;) {
      const ll::transfer_result r = c.s.read(kivo::array_ref<uint8_t>(b, sizeof b));
      if (r.count) echoed.append(reinterpret_cast<char*>(b), r.count);
      if (r.status != ll::stream_error::no_error) break;
    }
    return echoed.size() >= data.size() || (c.s.flags() & sf::error);
  }, 30000)) << error_text(c.s) << " sent " << sent << " echoed " << echoed.size() << " flags " << c.s.flags();
  EXPECT_TRUE(echoed == data) << echoed.size();
  const uint32_t f = c.s.finish_write();
  EXPECT_TRUE(f & sf::finishing_write);
  EXPECT_EQ(c.s.finish_write(), c.s.flags()) << "a second finish changes nothing";
  EXPECT_EQ(c.s.write(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)).status,
            ll::stream_error::finished);
  int32_t last = -1;
  EXPECT_EQ(c.read_some(1, &last), "");
  EXPECT_EQ(last, ll::stream_error::finished) << error_text(c.s);
  EXPECT_TRUE(eventually([&] { return (c.s.flags() & sf::write_finished) != 0; })) << error_text(c.s);
  EXPECT_FALSE(c.s.flags() & sf::error) << error_text(c.s);
}

// The server sends its page and its close_notify, and closes the stream
// once ours has arrived: the rest of the data, then one finished read, and
// finished reads after it; the write side finishes too.
TEST(LowLatencyTlsSocket, ThePeersCloseEndsTheReadSideAfterItsData) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  ASSERT_TRUE(shared_pki().ready);
  kivo::message_loop loop;
  trusted_session t(server::www);
  client& c = t.c;
  ASSERT_TRUE(c.connected()) << error_text(c.s);
  uint8_t b[16];
  const ll::transfer_result nothing = c.s.read(kivo::array_ref<uint8_t>(b, sizeof b));
  EXPECT_EQ(nothing.status, ll::stream_error::would_block);
  EXPECT_TRUE(c.s.flags() & sf::read_would_block);
  ASSERT_TRUE(c.write_all("GET / HTTP/1.0\r\n\r\n"));
  std::string page;
  ASSERT_TRUE(eventually([&] {
    page += c.read_some(1, nullptr);
    return page.find("</HTML>") != std::string::npos || (c.s.flags() & sf::error);
  })) << error_text(c.s);
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 100);
  EXPECT_FALSE(c.s.flags() & sf::read_finished) << "the stream ends only with the transport";
  c.s.finish_write();
  int32_t last = -1;
  EXPECT_EQ(c.read_some(size_t(1) << 30, &last).find_first_not_of("\r\n"), std::string::npos);
  EXPECT_EQ(last, ll::stream_error::finished) << error_text(c.s);
  EXPECT_TRUE(c.s.flags() & sf::read_finished);
  EXPECT_EQ(c.s.read(kivo::array_ref<uint8_t>(b, sizeof b)).status, ll::stream_error::finished);
  EXPECT_TRUE(eventually([&] { return (c.s.flags() & sf::write_finished) != 0; })) << error_text(c.s);
  EXPECT_FALSE(c.s.flags() & sf::error) << error_text(c.s);
}

// Bytes decrypted while the read buffer still held earlier ones wait in the
// client; emptying the buffer must bring them up even though the network
// has nothing new to report.
TEST(LowLatencyTlsSocket, BytesDecryptedBehindAFullReadBufferAreNotLeftBehind) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  ASSERT_TRUE(shared_pki().ready);
  kivo::message_loop loop;
  trusted_session t(server::rev);
  client& c = t.c;
  ASSERT_TRUE(c.connected()) << error_text(c.s);
  ASSERT_TRUE(c.write_all("ab\n"));
  ASSERT_TRUE(eventually([&] { return !(c.s.flags() & sf::read_would_block); }));
  ASSERT_TRUE(c.write_all("cd\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the second answer arrives unread
  uint8_t b[64];
  const ll::transfer_result first = c.s.read(kivo::array_ref<uint8_t>(b, sizeof b));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), first.count), "ba\n");
  EXPECT_EQ(c.read_some(3), "dc\n") << error_text(c.s);
}

TEST(LowLatencyTlsSocket, AKilledServerOrAResetFailsTheStream) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  ASSERT_TRUE(shared_pki().ready);
  kivo::message_loop loop;
  {
    SCOPED_TRACE("killed mid-stream");
    auto srv = std::make_unique<server>(server::rev, "lltls_leaf", "lltls_mid");
    client c(named(srv->port, "sip.example.test"), store_only());
    ASSERT_TRUE(c.connected()) << error_text(c.s);
    ASSERT_TRUE(c.write_all("ping\n"));
    EXPECT_EQ(c.read_some(5), "gnip\n");
    srv.reset();
    c.read_some(size_t(1) << 30);
    EXPECT_TRUE(c.s.flags() & sf::error);
    EXPECT_NE(error_text(c.s).find("Incoming data finished without close notify alert."), std::string::npos)
        << error_text(c.s);
  }
  {
    SCOPED_TRACE("reset during the handshake");
    tls_peer_test::silent_listener listener;
    ASSERT_NE(listener.port, 0);
    client c(named(listener.port, "sip.example.test"), store_only());
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    uint8_t hello[5];
    ASSERT_EQ(::recv(peer, hello, sizeof hello, MSG_WAITALL), 5);
    EXPECT_EQ(hello[0], 22) << "a handshake record";
    linger l{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(peer);
    EXPECT_TRUE(eventually([&] { return (c.s.flags() & sf::error) != 0; }));
    kivo::error_stack e;
    c.s.errors(e);
    EXPECT_TRUE(e.contains(net::socket_error::code(net::socket_error::connection_reset))) << error_text(c.s);
  }
}

// A server that accepts and never answers: the client's own 15 s handshake
// limit, counted in virtual time on the worker.
TEST(LowLatencyTlsSocket, ASilentServerTimesTheHandshakeOutAfterFifteenSeconds) {
  platform::scoped_virtual_time vt;
  kivo::message_loop loop;
  tls_peer_test::silent_listener listener;
  ASSERT_NE(listener.port, 0);
  {
    client c(named(listener.port, "sip.example.test"), store_only());
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    uint8_t hello[5];
    ASSERT_EQ(::recv(peer, hello, sizeof hello, MSG_WAITALL), 5);
    vt.time().advance_ms(14999);
    ll_test::pump_until([] { return false; }, 200);
    EXPECT_FALSE(c.s.flags() & sf::error) << error_text(c.s);
    vt.time().advance_ms(1);
    // Generous: the worker may get little of a loaded machine.
    EXPECT_TRUE(eventually([&] { return (c.s.flags() & sf::error) != 0; }, 30000));
    kivo::error_stack e;
    c.s.errors(e);
    EXPECT_TRUE(e.contains(kivo::error_code{5, &kivo::generic_error::domain()})) << error_text(c.s);
    ::close(peer);
  }
}

TEST(LowLatencyTlsSocket, ClientCertificatesFromTheOptionsOrTheVerifier) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  ASSERT_TRUE(shared_pki().ready);
  kivo::message_loop loop;
  ll_test::log_recorder log;
  enum source { options_certificate, verifier_offers, verifier_offers_garbage_then_options, store_client_set, nothing };
  struct row {
    const char* name;
    source from;
    bool connects;
  };
  const row rows[] = {
      {"the options' certificate", options_certificate, true},
      {"offered by the verifier", verifier_offers, true},
      {"unusable offer falls back to the options", verifier_offers_garbage_then_options, true},
      {"the store's client set, by server name", store_client_set, true},
      {"none at all", nothing, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server srv(server::verify_client, "lltls_leaf", "lltls_mid");
    tls_socket::options o;
    o.certificate_store = shared_pki().store;
    auto own = kivo::make_shared<kivo::protocol::tls::private_certificate>(shared_pki().client_pem());
    ASSERT_TRUE(own->is_usable());
    if (r.from == options_certificate || r.from == verifier_offers_garbage_then_options) o.client_certificate = own;
    if (r.from == store_client_set) {
      // A store of its own: the test CA trusted, the client certificate in
      // the client set for a list of names that includes the server's.
      const std::string ca = shared_pki().files.pem("lltls_ca");
      o.certificate_store = pkc::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size())));
      const auto der = shared_pki().files.der("lltls_client");
      const std::string key = pki::cert_trust_test_read(shared_pki().files.file("lltls_client_key.key"));
      kivo::critical_section_lock held(o.certificate_store->section());
      pkc::certificate_store& store = o.certificate_store->value();
      pkc::certificate_set* clients = store.get_or_create_set(pkc::certificate_store::set_name(2));
      ASSERT_TRUE(clients->add_der(kivo::array_const_ref<uint8_t>(der.data(), int32_t(der.size()))));
      pkc::certificate_store::entry* e = clients->entry_at(0);
      e->attributes.push_back(kivo::string_pair("ServerName", "other.example.test, Sip.Example.Test"));
      e->attributes.push_back(kivo::string_pair("PrivateKey", kivo::string_ref(key.data(), int32_t(key.size()))));
    }
    std::atomic<bool> requested{false};
    if (r.from == verifier_offers || r.from == verifier_offers_garbage_then_options) {
      kivo::shared_ptr<const pkc::pem::binary_data> offer;
      if (r.from == verifier_offers) {
        offer = shared_pki().client_pem();
      } else {
        auto junk = kivo::make_shared<pkc::pem::binary_data>();
        pkc::pem::block b;
        b.label = kivo::string("CERTIFICATE");
        b.data.push_back(0x30);
        junk->push_back(std::move(b));
        offer = junk;
      }
      o.verify_certificate = kivo::callback<void(net::certificate_async_operation)>(
          [&requested, offer](net::certificate_async_operation op) {
            requested = op->client_certificate_requested;
            op.complete(true, offer);
          });
    }
    client c(named(srv.port, "sip.example.test"), o);
    // The server checks the client's certificate after our Finished; its
    // verdict shows in the first exchange.
    const bool settled = c.connected();
    bool echoed = false;
    if (settled && c.write_all("cert\n")) echoed = c.read_some(5) == "trec\n";
    EXPECT_EQ(echoed, r.connects) << error_text(c.s);
    if (o.verify_certificate) {
      EXPECT_TRUE(requested.load());
    }
    if (!r.connects) {
      EXPECT_EQ(log.count({"A TLS server did ask for a client certificate, but no appropriate one was found.",
                           "TLS Server Name=sip.example.test"}),
                1);
    }
  }
}

TEST(LowLatencyTlsSocket, SocketsThatCannotStart) {
  kivo::message_loop loop;
  {
    SCOPED_TRACE("no socket beneath");
    ll::stream_socket s(kivo::auto_ptr<ll::stream_socket::abstract_concept>(
        new ll::stream_socket::model<tls_socket>(ll::stream_socket(), net::tls_options(), tls_socket::options())));
    EXPECT_EQ(s.flags(), sf::read_would_block | sf::write_would_block | sf::error);
    EXPECT_NE(error_text(s).find("Usage of null stream socket object."), std::string::npos);
    EXPECT_EQ(s.endpoints().status, ll::endpoints_error::general);
    uint8_t other[16] = {1};
    EXPECT_EQ(s.query_interface(other), nullptr);
    EXPECT_NE(s.query_interface(tls_socket::interface_id), nullptr);
  }
  {
    SCOPED_TRACE("a failed socket beneath");
    ll::platform::communicator comm;
    ll::stream_socket raw = comm.connect_stream(kivo::optional<net::address>(),
                                                ll_test::loopback4(ll_test::free_port(true)), net::stream_socket_options(),
                                                kivo::string("lltls"));
    raw.set_flags_changed_callback(ll::flags_changed_callback([](const ll::flags_changed_parameters&) {}));
    ASSERT_TRUE(eventually([&] { return (raw.flags() & sf::error) != 0; }));
    ll_test::log_recorder log;
    ll::stream_socket s(kivo::auto_ptr<ll::stream_socket::abstract_concept>(
        new ll::stream_socket::model<tls_socket>(std::move(raw), net::tls_options(), store_only())));
    EXPECT_TRUE(s.flags() & sf::error);
    EXPECT_NE(error_text(s).find("Cannot Connect"), std::string::npos) << error_text(s);
    EXPECT_EQ(log.count({"tls_state_changed"}), 0) << "the handshake never starts";
  }
  {
    SCOPED_TRACE("no cipher suite resolves");
    tls_peer_test::silent_listener listener;
    net::tls_options tls;
    for (net::tls_options::entry& e : tls.cipher_suites) e.name = kivo::string("NO_SUCH_SUITE");
    client c(ll_test::loopback4(listener.port), store_only(), tls);
    EXPECT_TRUE(eventually([&] { return (c.s.flags() & sf::error) != 0; }));
    EXPECT_NE(error_text(c.s).find("No cipher suites specified"), std::string::npos) << error_text(c.s);
  }
}

}  // namespace lltls_test
}  // namespace
