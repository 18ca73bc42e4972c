// The communicator's TLS streams against openssl s_server with a test PKI
// made at test time: certificate decisions, data both ways and the end of
// the stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../s03/cert_trust_test_support.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_ll_support.h"
#include "net_tls_peer_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
namespace pkc = kivo::public_key_cryptography;
using state = net::socket_state;

// `openssl s_server -www` on a free loopback port with the given chain.
struct tls_server {
  uint16_t port = ll_test::free_port(true);
  std::unique_ptr<ll_test::child_process> process;
  tls_server(cert_trust_test::test_pki& pki, const std::string& cert, const std::string& key, const std::string& chain,
             bool www = true) {
    std::string cmd = std::string("sleep 100000 | exec openssl s_server -quiet ") + (www ? "-www " : "") +
                      "-accept 127.0.0.1:" + std::to_string(port) +
                      " -cert " + pki.file(cert + ".pem") + " -key " + pki.file(key + ".key");
    if (!chain.empty()) cmd += " -cert_chain " + pki.file(chain + ".pem");
    cmd += " >/dev/null 2>&1";
    process = std::make_unique<ll_test::child_process>(cmd);
    tls_peer_test::wait_until_accepting(port);
  }
};

struct pki_fixture {
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  bool ready = false;
  net::communicator2::store_ptr store;
  pki_fixture() {
    const std::string leaf_ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:sip.example.test\n";
    ready = pki.ready() && pki.root("tls_ca", "tls_ca_key", "/CN=TLS Socket Test CA") &&
            pki.issue("tls_mid", "tls_mid_key", "/CN=TLS Socket Test Intermediate", "tls_ca", "tls_ca_key",
                      cert_trust_test::test_pki::default_ca_extensions) &&
            pki.issue("tls_leaf", "tls_leaf_key", "/CN=sip.example.test", "tls_mid", "tls_mid_key", leaf_ext) &&
            pki.root("tls_self", "tls_leaf_key", "/CN=sip.example.test", leaf_ext);
    if (ready) {
      const std::string ca = pki.pem("tls_ca");
      store = pkc::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size())));
    }
  }
};

net::address server_address(uint16_t port, const char* name) {
  net::address a = ll_test::loopback4(port);
  a.host = kivo::string(name);
  return a;
}

// A communicator trusting the test CA, with one TLS stream connected to
// "sip.example.test" on a loopback port (the caller checks the state).
struct trusting_client {
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
  explicit trusting_client(const pki_fixture& p) { comm.set_certificate_store(p.store); }
  int connect(uint16_t port) {
    net::stream_socket_options o;
    o.protocol = net::stream_protocol::tls;
    const int id = comm.create_socket(o);
    int notes = 0;
    if (!comm.connect(id, server_address(port, "sip.example.test"), kivo::callback<void(int)>([&](int) { ++notes; })))
      return id;
    ll_test::pump_until([&] { return notes > 0; }, 15000);
    return id;
  }
};

TEST(Communicator2Tls, CertificateDecisionsAndAPageThroughTheStream) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  pki_fixture p;
  ASSERT_TRUE(p.ready);
  struct row {
    const char* name;
    bool self_signed;
    bool with_store;
    int decision;  // -1 none, 0 no, 1 yes
    const char* host;
    bool connects;
    bool decision_asked;
  };
  const row rows[] = {
      {"chain to a trusted CA", false, true, 0, "sip.example.test", true, false},
      {"self-signed, the user accepts", true, true, 1, "sip.example.test", true, true},
      {"self-signed, no decision callback", true, true, -1, "sip.example.test", false, false},
      {"no store and no callback", false, false, -1, "sip.example.test", false, false},
      {"wrong name", false, true, -1, "other.example.test", false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tls_server server(p.pki, r.self_signed ? "tls_self" : "tls_leaf", "tls_leaf_key", r.self_signed ? "" : "tls_mid");
    kivo::message_loop loop;
    net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                            kivo::maybe_owned_ptr<net::interface_detector_base>()};
    if (r.with_store) comm.set_certificate_store(p.store);
    bool asked = false;
    if (r.decision >= 0)
      comm._certificate_decision = net::communicator2::certificate_decision(
          [&](const net::address&, const kivo::array<kivo::array_const_ref<uint8_t>>&) {
            asked = true;
            return r.decision == 1;
          });
    net::stream_socket_options o;
    o.protocol = net::stream_protocol::tls;
    const int id = comm.create_socket(o);
    ASSERT_GE(id, 0);
    int notes = 0;
    ASSERT_TRUE(comm.connect(id, server_address(server.port, r.host), kivo::callback<void(int)>([&](int) { ++notes; })));
    ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 15000));
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(asked, r.decision_asked);
    kivo::error_stack e;
    comm.errors(id, e);
    if (!r.connects) {
      EXPECT_EQ(comm.socket_state(id), state::error);
      ASSERT_GE(e.size(), 1);
      EXPECT_EQ(e[0].code, net::socket_error::bad_server_certificate) << e.to_string().c_str();
      EXPECT_EQ(e[0].domain, &net::socket_error::domain());
      continue;
    }
    ASSERT_EQ(comm.socket_state(id), state::connected) << e.to_string().c_str();
    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(comm.write(id, kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(get), int32_t(sizeof get - 1))),
              int(sizeof get - 1));
    std::string page;
    bool readable = false;
    comm.notify_can_read(id, kivo::callback<void(int)>([&](int) { readable = true; }));
    ll_test::pump_until([&] {
      if (readable) {
        readable = false;
        uint8_t b[4096];
        int n;
        while ((n = comm.read(id, kivo::array_ref<uint8_t>(b, 4096))) > 0) page.append(reinterpret_cast<char*>(b), size_t(n));
        if (comm.socket_state(id) == state::connected)
          comm.notify_can_read(id, kivo::callback<void(int)>([&](int) { readable = true; }));
      }
      return comm.socket_state(id) != state::connected;
    }, 15000);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
    EXPECT_EQ(comm.socket_state(id), state::disconnected);
  }
}

TEST(Communicator2Tls, AKilledServerEndsTheStreamInOrderAndIsLogged) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  pki_fixture p;
  ASSERT_TRUE(p.ready);
  auto server = std::make_unique<tls_server>(p.pki, "tls_leaf", "tls_leaf_key", "tls_mid", false);
  ll_test::log_recorder log;
  kivo::message_loop loop;
  trusting_client c(p);
  net::communicator2& comm = c.comm;
  const int id = c.connect(server->port);
  ASSERT_EQ(comm.socket_state(id), state::connected);
  comm.notify_can_read(id, kivo::callback<void(int)>([](int) {}));
  server.reset();  // killed mid-stream: the peer's end arrives without close_notify
  ASSERT_TRUE(ll_test::pump_until([&] {
    uint8_t b[64];
    comm.read(id, kivo::array_ref<uint8_t>(b, 64));
    return comm.socket_state(id) != state::connected;
  }, 10000));
  EXPECT_EQ(comm.socket_state(id), state::disconnected);
  EXPECT_EQ(log.count({"Incoming data finished without close notify alert."}), 1);
}

// 16 MB written in slices whenever the stream is writable all go out
// encrypted while the server reads; the stream stays connected.
TEST(Communicator2Tls, BulkWritesFlowWhileTheServerReads) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  pki_fixture p;
  ASSERT_TRUE(p.ready);
  tls_server server(p.pki, "tls_leaf", "tls_leaf_key", "tls_mid", false);
  kivo::message_loop loop;
  trusting_client c(p);
  net::communicator2& comm = c.comm;
  const int id = c.connect(server.port);
  ASSERT_EQ(comm.socket_state(id), state::connected);
  const std::string chunk(4096, 'q');
  size_t written = 0;
  const size_t total = 16u << 20;
  bool writable = true;
  ll_test::pump_until([&] {
    if (writable) {
      writable = false;
      int n;
      while (written < total &&
             (n = comm.write(id, kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()),
                                                                int32_t(std::min(chunk.size(), total - written))))) > 0)
        written += size_t(n);
      if (written < total && comm.socket_state(id) == state::connected)
        comm.notify_can_write(id, kivo::callback<void(int)>([&](int) { writable = true; }));
    }
    return written >= total || comm.socket_state(id) != state::connected;
  }, 30000);
  kivo::error_stack e;
  comm.errors(id, e);
  EXPECT_EQ(comm.socket_state(id), state::connected) << e.to_string().c_str();
  EXPECT_EQ(written, total);
}

// A plaintext greeting, then TLS after "STARTTLS" (python3's ssl module as
// the server), then "ping" answered with "pong" over TLS.
const char* starttls_server_py = R"(
import socket, ssl, sys
port, cert, key, chain = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
open(cert + '.full', 'w').write(open(cert).read() + open(chain).read())
ctx.load_cert_chain(cert + '.full', key)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', port))
srv.listen(4)
while True:
    conn, _ = srv.accept()
    try:
        conn.sendall(b'hello\n')
        line = b''
        while not line.endswith(b'\n'):
            more = conn.recv(1)
            if not more:
                raise EOFError()
            line += more
        if line != b'STARTTLS\n':
            raise EOFError()
        tls = ctx.wrap_socket(conn, server_side=True)
        data = b''
        while len(data) < 4:
            data += tls.recv(4 - len(data))
        tls.sendall(b'pong' if data == b'ping' else b'what')
        tls.unwrap().close()
    except Exception as e:
        sys.stderr.write(repr(e) + '\n')
        sys.stderr.flush()
        conn.close()
)";

TEST(Communicator2Tls, StartTlsAfterAPlaintextGreeting) {
  if (!ll_test::have_tool("python3")) GTEST_SKIP() << "python3 is missing";
  pki_fixture p;
  ASSERT_TRUE(p.ready);
  const std::string script = p.pki.file("starttls_server.py");
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(starttls_server_py, f);
    fclose(f);
  }
  const uint16_t port = ll_test::free_port(true);
  ll_test::child_process server("exec python3 " + script + " " + std::to_string(port) + " " + p.pki.file("tls_leaf.pem") +
                                " " + p.pki.file("tls_leaf_key.key") + " " + p.pki.file("tls_mid.pem") +
                                " >/dev/null 2>" + p.pki.file("starttls_server.log"));
  tls_peer_test::wait_until_accepting(port);

  kivo::message_loop loop;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
  comm.set_certificate_store(p.store);
  net::stream_socket_options o;
  o.protocol = net::stream_protocol::sasl;
  const int id = comm.create_socket(o);
  ASSERT_GE(id, 0);
  EXPECT_FALSE(comm.start_sasl_handshake(id, kivo::callback<void(int)>()));  // not connected yet
  int notes = 0;
  ASSERT_TRUE(comm.connect(id, server_address(port, "sip.example.test"), kivo::callback<void(int)>([&](int) { ++notes; })));
  ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 10000));
  ASSERT_EQ(comm.socket_state(id), state::connected);

  auto read_some = [&](size_t want) {
    std::string got;
    ll_test::pump_until([&] {
      uint8_t b[256];
      const int n = comm.read(id, kivo::array_ref<uint8_t>(b, 256));
      if (n > 0) got.append(reinterpret_cast<char*>(b), size_t(n));
      return got.size() >= want || comm.socket_state(id) != state::connected;
    }, 10000);
    return got;
  };
  comm.notify_can_read(id, kivo::callback<void(int)>([](int) {}));
  EXPECT_EQ(read_some(6), "hello\n");
  const char cmd[] = "STARTTLS\n";
  ASSERT_EQ(comm.write(id, kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(cmd), 9)), 9);
  notes = 0;
  ASSERT_TRUE(comm.start_sasl_handshake(id, kivo::callback<void(int)>([&](int) { ++notes; })));
  EXPECT_EQ(comm.socket_state(id), state::connecting);
  ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 15000));
  kivo::error_stack e;
  comm.errors(id, e);
  ASSERT_EQ(comm.socket_state(id), state::connected) << e.to_string().c_str() << p.pki.dir().read_text("starttls_server.log");
  ASSERT_EQ(comm.write(id, kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4)), 4);
  comm.notify_can_read(id, kivo::callback<void(int)>([](int) {}));
  EXPECT_EQ(read_some(4), "pong");
}

// A SOCKS4 proxy that grants every request and relays to the TLS server.
const char* relaying_proxy_py = R"(
import socket, sys, threading
lp, tp = int(sys.argv[1]), int(sys.argv[2])
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', lp)); l.listen(4)
def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError: pass
    try: b.shutdown(socket.SHUT_WR)
    except OSError: pass
while True:
    c, _ = l.accept(); req = b''
    while req.count(b'\0') < 2:
        d = c.recv(256)
        if not d: break
        req += d
    u = socket.create_connection(('127.0.0.1', tp))
    c.sendall(b'\0\x5a' + b'\0' * 6)
    threading.Thread(target=pump, args=(c, u), daemon=True).start()
    threading.Thread(target=pump, args=(u, c), daemon=True).start()
)";

// Through a proxy, the server name sent and checked is the target's, never
// the proxy's: a proxy whose own name is on the certificate must not make
// the certificate pass for another target.
TEST(Communicator2Tls, ThroughASocks4ProxyTheTargetsNameIsChecked) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  if (!ll_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  pki_fixture p;
  ASSERT_TRUE(p.ready);
  tls_server server(p.pki, "tls_leaf", "tls_leaf_key", "tls_mid");
  const std::string script = p.pki.file("socks4_relay.py");
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(relaying_proxy_py, f);
    fclose(f);
  }
  const uint16_t proxy_port = ll_test::free_port(true);
  ll_test::child_process proxy("exec python3 " + script + " " + std::to_string(proxy_port) + " " +
                               std::to_string(server.port) + " >/dev/null 2>&1");
  tls_peer_test::wait_until_accepting(proxy_port);
  struct row {
    const char* target;
    bool connects;
  } rows[] = {{"sip.example.test", true}, {"other.example.test", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    kivo::message_loop loop;
    trusting_client c(p);
    c.comm._socks4_enabled = true;
    c.comm._socks4_proxy = server_address(proxy_port, "sip.example.test");
    net::stream_socket_options o;
    o.protocol = net::stream_protocol::tls;
    const int id = c.comm.create_socket(o);
    ASSERT_GE(id, 0);
    int notes = 0;
    net::address target;
    target.host = kivo::string(r.target);
    target.port = 5061;  // the proxy relays whatever port is asked for
    ASSERT_TRUE(c.comm.connect(id, target, kivo::callback<void(int)>([&](int) { ++notes; })));
    ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 15000));
    kivo::error_stack e;
    c.comm.errors(id, e);
    if (r.connects) {
      EXPECT_EQ(c.comm.socket_state(id), state::connected) << e.to_string().c_str();
    } else {
      EXPECT_EQ(c.comm.socket_state(id), state::error);
      ASSERT_GE(e.size(), 1);
      EXPECT_EQ(e[0].code, net::socket_error::bad_server_certificate) << e.to_string().c_str();
    }
  }
}

}  // namespace

namespace tls2_client_cert_test {

std::string read_file(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    std::fclose(f);
  }
  return s;
}

// A server that insists on a client certificate from the test CA and
// answers each line reversed: the stream's certificate from its options is
// presented and signed for, and without one the server refuses.
TEST(Communicator2Tls, TheOptionsClientCertificateIsPresentedWhenAsked) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  pki_fixture p;
  ASSERT_TRUE(p.ready);
  ASSERT_TRUE(p.pki.issue("tls_client", "tls_client_key", "/CN=Test Client", "tls_ca", "tls_ca_key",
                          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=clientAuth\nsubjectKeyIdentifier=hash\n"));
  const std::string text = p.pki.pem("tls_client") + read_file(p.pki.file("tls_client_key.key"));
  auto pem = kivo::make_shared<pkc::pem::binary_data>();
  pkc::pem::reader::read(*pem, kivo::array_const_ref<char>(text.data(), int32_t(text.size())));
  for (const bool with_certificate : {true, false}) {
    SCOPED_TRACE(with_certificate ? "with a certificate" : "without one");
    const uint16_t port = ll_test::free_port(true);
    ll_test::child_process server("sleep 100000 | exec openssl s_server -quiet -rev -accept 127.0.0.1:" +
                                  std::to_string(port) + " -cert " + p.pki.file("tls_leaf.pem") + " -key " +
                                  p.pki.file("tls_leaf_key.key") + " -cert_chain " + p.pki.file("tls_mid.pem") +
                                  " -Verify 1 -CAfile " + p.pki.file("tls_ca.pem") + " >/dev/null 2>&1");
    tls_peer_test::wait_until_accepting(port);
    kivo::message_loop loop;
    trusting_client c(p);
    net::stream_socket_options o;
    o.protocol = net::stream_protocol::tls;
    if (with_certificate) o.client_certificate = pem;
    const int id = c.comm.create_socket(o);
    int notes = 0;
    ASSERT_TRUE(c.comm.connect(id, server_address(port, "sip.example.test"),
                               kivo::callback<void(int)>([&](int) { ++notes; })));
    ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 15000));
    std::string got;
    if (c.comm.socket_state(id) == state::connected) {
      c.comm.write(id, kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("abc\n"), 4));
      ll_test::pump_until([&] {
        uint8_t b[64];
        const int n = c.comm.read(id, kivo::array_ref<uint8_t>(b, 64));
        if (n > 0) got.append(reinterpret_cast<char*>(b), size_t(n));
        return got.size() >= 4 || c.comm.socket_state(id) != state::connected;
      }, 15000);
    }
    kivo::error_stack e;
    c.comm.errors(id, e);
    EXPECT_EQ(got == "cba\n", with_certificate) << e.to_string().c_str();
  }
}

// The transport ends in the middle of the handshake: the stream fails with
// "Cannot Connect" at once, and the client's handshake limit, withdrawn with
// it, adds nothing 15 s later.
TEST(Communicator2Tls, AStreamThatFailedMidHandshakeLeavesNoTimeOutBehind) {
  platform::scoped_virtual_time vt;
  kivo::message_loop loop;
  tls_peer_test::silent_listener listener;
  ASSERT_NE(listener.port, 0);
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
  net::stream_socket_options o;
  o.protocol = net::stream_protocol::tls;
  const int id = comm.create_socket(o);
  ASSERT_TRUE(comm.connect(id, server_address(listener.port, "sip.example.test"), kivo::callback<void(int)>([](int) {})));
  int peer = -1;
  ASSERT_TRUE(ll_test::pump_until([&] { return (peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 5000));
  uint8_t hello[5];
  ASSERT_TRUE(ll_test::pump_until([&] { return ::recv(peer, hello, sizeof hello, MSG_PEEK) == 5; }, 5000));
  ::close(peer);
  ASSERT_TRUE(ll_test::pump_until([&] { return comm.socket_state(id) == state::error; }, 5000));
  kivo::error_stack before;
  comm.errors(id, before);
  EXPECT_TRUE(before.contains(net::socket_error::code(net::socket_error::cannot_connect))) << before.to_string().c_str();
  vt.time().advance_ms(15000);
  ll_test::pump_until([] { return false; }, 300);
  kivo::error_stack after;
  comm.errors(id, after);
  EXPECT_EQ(after.size(), before.size()) << after.to_string().c_str();
  const kivo::string text = after.to_string();
  EXPECT_EQ(std::string(text.data(), size_t(text.size())).find("timed out"), std::string::npos) << text.c_str();
  comm.close_socket(id);
}

}  // namespace tls2_client_cert_test

namespace tls_stream_end_test {

namespace net = kivo::network;
using state = net::socket_state;

// A server that answers the ClientHello with the start of its flight and
// then closes in order: the stream fails as soon as the client has taken
// those bytes (the end reaches the client behind them), without waiting for
// the handshake time-out: virtual time stands still here.
TEST(Communicator2Tls, AServerClosingAfterPartOfItsFlightFailsAtOnce) {
  platform::scoped_virtual_time vt;
  kivo::message_loop loop;
  tls_peer_test::silent_listener listener;
  ASSERT_NE(listener.port, 0);
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
  net::stream_socket_options o;
  o.protocol = net::stream_protocol::tls;
  const int id = comm.create_socket(o);
  ASSERT_TRUE(comm.connect(id, server_address(listener.port, "sip.example.test"), kivo::callback<void(int)>([](int) {})));
  int peer = -1;
  ASSERT_TRUE(ll_test::pump_until([&] { return (peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 5000));
  // The whole ClientHello is read, so that closing sends an orderly end.
  std::string hello;
  ASSERT_TRUE(ll_test::pump_until([&] {
    char b[4096];
    const ssize_t n = ::recv(peer, b, sizeof b, 0);
    if (n > 0) hello.append(b, size_t(n));
    return hello.size() >= 5 && hello.size() >= 5 + ((size_t(uint8_t(hello[3])) << 8) | uint8_t(hello[4]));
  }, 5000));
  // One handshake record holding the first bytes of a 70-byte ServerHello.
  const uint8_t partial[] = {22, 3, 3, 0, 8, 2, 0, 0, 70, 3, 3, 0, 0};
  ASSERT_EQ(::send(peer, partial, sizeof partial, MSG_NOSIGNAL), ssize_t(sizeof partial));
  ::close(peer);
  ASSERT_TRUE(ll_test::pump_until([&] { return comm.socket_state(id) == state::error; }, 10000));
  kivo::error_stack errors;
  comm.errors(id, errors);
  EXPECT_TRUE(errors.contains(net::socket_error::code(net::socket_error::cannot_connect))) << errors.to_string().c_str();
  comm.close_socket(id);
}

}  // namespace tls_stream_end_test
