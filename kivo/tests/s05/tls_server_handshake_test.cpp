// The server handshake: the choice rules (rank sums, certificates by host
// name, suites, SRTP profiles) over crafted ClientHellos, the alert of each
// failing client flight, and complete handshakes against our own client in
// memory and against `openssl s_client` and `gnutls-cli` over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"
#include "kivo_protocol_tls_server2.h"
#include "tls_loop_dispatcher.h"
#include "tls_loop_support.h"

extern char** environ;

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_server_handshake_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
namespace srv = kivo::protocol::tls::server2;
namespace pkc = kivo::public_key_cryptography;

namespace server_hs_test {

using vec = std::vector<uint8_t>;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Certificates made once per process by the openssl tool, as files and as
// loaded private certificates.
struct credentials {
  std::filesystem::path dir;
  bool ok = false;
  std::map<std::string, kivo::shared_ptr<tls::private_certificate>> loaded;

  credentials() {
    dir = std::filesystem::temp_directory_path() / ("tls_server_hs_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    if (!have("openssl")) return;
    ok = make("rsa", "rsa:2048", "server-rsa") && make("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "server-ec") &&
         make("a", "ec -pkeyopt ec_paramgen_curve:P-256", "sni-a") &&
         make("wild", "ec -pkeyopt ec_paramgen_curve:P-256", "sni-wild") &&
         make("client", "ec -pkeyopt ec_paramgen_curve:P-256", "client-ec") &&
         make("client384", "ec -pkeyopt ec_paramgen_curve:P-384", "client-p384") &&
         make("client1024", "rsa:1024", "client-rsa1024") && make("clientrsa", "rsa:2048", "client-rsa");
  }
  ~credentials() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool make(const std::string& name, const std::string& key, const std::string& cn) {
    const std::string k = path(name, "key"), c = path(name, "cert");
    const std::string cmd = "openssl req -x509 -newkey " + key + " -nodes -keyout " + k + " -out " + c +
                            " -days 2 -subj /CN=" + cn + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    const std::string text = read_file(c) + read_file(k);
    kivo::shared_ptr<pkc::pem::binary_data> pem(new pkc::pem::binary_data);
    pkc::pem::reader::read(*pem, kivo::array_const_ref<char>(text.data(), static_cast<int32_t>(text.size())));
    loaded[name] = kivo::make_shared<tls::private_certificate>(pem);
    return loaded[name]->is_usable();
  }
  std::string path(const std::string& name, const char* what) const { return (dir / (name + "." + what + ".pem")).string(); }
  kivo::shared_ptr<tls::private_certificate> operator[](const std::string& name) { return loaded[name]; }
};

credentials& creds() {
  static credentials c;
  return c;
}

tls::cipher_suite suite(uint16_t v) { return tls::cipher_suite::from_value(v); }

// The server with its steps open to the tests.
class open_server : public srv::server {
 public:
  using srv::server::server;
  using srv::server::handshake;
  using srv::server::handshake_client_finished;
  using srv::server::handshake_client_key_exchange_flight;
};

srv::options server_options(int32_t mode) {
  srv::options o;
  o.min_version = mode == hs::transport_dtls ? tls::tls_1_1 : tls::tls_1_0;
  o.max_version = tls::tls_1_2;
  for (uint16_t s : {0xC02B, 0xC02F, 0xC030, 0xC023, 0x009E, 0x0067, 0x002F, 0x0035, 0x003C, 0x009C, 0x009D})
    o.cipher_suites.push_back(suite(s));
  o.elliptic_curves.push_back(23);
  o.elliptic_curves.push_back(24);
  o.certificates[kivo::string("*")] = creds()["rsa"];
  o.min_dh_modulus_size_in_bits = 2048;
  o.min_rsa_modulus_size_in_bits = 2048;
  o.handshake_timeout = 15000;
  return o;
}

class TlsServerHandshake : public tls_test::loop_fixture {
 protected:
  void SetUp() override {
    tls_test::loop_fixture::SetUp();
    if (!creds().ok) GTEST_SKIP() << "openssl tool not found to make certificates";
  }
  void TearDown() override {
    client.reset();
    server.reset();
    tls_test::loop_fixture::TearDown();
  }

  void make_server(int32_t mode, const srv::options& o) {
    mode_ = mode;
    server = std::make_unique<open_server>(mode, route);
    server->plaintext_out = &plain_out;
    server->network_out = &net_out;
    plain_out.clear();
    net_out.clear();
    plain_out.set_ended(false);
    net_out.set_ended(false);
    server->start(o);
    ASSERT_EQ(server->state(), srv::server::waiting_for_client_hello);
  }
  // Runs the loop, with real time for background work, until done() or 10 s.
  void wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      settle();
      if (done()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A ClientHello record from the client (TLS framing, or DTLS epoch 0).
  void send_client_hello(const hs::client_hello& hello) {
    hs::bytes m;
    const int32_t at = hs::begin_message(m, tls::hs_client_hello);
    hello.write(m);
    hs::end_message(m, at);
    vec r;
    if (mode_ == hs::transport_dtls) {
      const uint32_t n = uint32_t(m.size() - 4);
      vec frag = {m[0], m[1], m[2], m[3], 0, 0, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
      frag.insert(frag.end(), m.begin() + 4, m.end());
      r = {tls::ct_handshake, 254, 255, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(frag.size() >> 8), uint8_t(frag.size())};
      r.insert(r.end(), frag.begin(), frag.end());
    } else {
      r = {tls::ct_handshake, 3, 1, uint8_t(m.size() >> 8), uint8_t(m.size())};
      r.insert(r.end(), m.begin(), m.end());
    }
    server->network_in.push(hs::bytes(hs::byte_view(r.data(), int32_t(r.size()))));
    server->network_in.signal();
    wait_for([&] { return server->state() != srv::server::waiting_for_client_hello; });
  }
  static hs::client_hello base_hello(int32_t mode = hs::transport_tls) {
    hs::client_hello h;
    h.transport_kind = mode;
    h.client_version = tls::tls_1_2;
    for (int i = 0; i < 32; ++i) h.random[i] = uint8_t(i);
    for (uint16_t s : {0xC02B, 0xC02F, 0x009E, 0x002F}) h.cipher_suites.push_back(suite(s));
    h.compression_methods.push_back(0);
    h.extensions.supported_groups.push_back(23);
    for (auto p : tls::supported_signature_algorithms()) h.extensions.signature_algorithms.push_back(p);
    return h;
  }
  // The handshake messages the server sent in TLS mode (plaintext epoch 0).
  std::vector<vec> sent_messages() {
    vec stream, records;
    while (!net_out.empty()) {
      hs::bytes b = net_out.take();
      records.insert(records.end(), b.begin(), b.end());
    }
    for (size_t at = 0; at + 5 <= records.size();) {
      const size_t n = (size_t(records[at + 3]) << 8) | records[at + 4];
      if (records[at] == tls::ct_handshake)
        stream.insert(stream.end(), records.begin() + at + 5, records.begin() + at + 5 + n);
      else
        alerts.push_back(vec(records.begin() + at + 5, records.begin() + at + 5 + n));
      at += 5 + n;
    }
    std::vector<vec> out;
    for (size_t at = 0; at + 4 <= stream.size();) {
      const size_t n = (size_t(stream[at + 1]) << 16) | (size_t(stream[at + 2]) << 8) | stream[at + 3];
      out.push_back(vec(stream.begin() + at, stream.begin() + at + 4 + n));
      at += 4 + n;
    }
    return out;
  }
  static hs::byte_view body_of(const vec& m) { return hs::byte_view(m.data() + 4, int32_t(m.size() - 4)); }
  std::string server_errors() const {
    if (!server) return "";
    const kivo::string t = server->errors().to_string();
    return std::string(t.data(), t.size());
  }
  std::string top_note() const {
    const auto& n = server->errors().top().note;
    return std::string(n.data(), n.size());
  }

  int32_t mode_ = 0;
  tls::record::byte_queue plain_out, net_out;
  std::unique_ptr<open_server> server;
  std::vector<vec> alerts;

  // ---- our own client in memory ----
  // Both sides' background work (key pairs, key exchanges, signatures) runs
  // on this thread's loop: once the loop has settled and no bytes moved,
  // nothing else is under way, however slowly the machine runs.
  kivo::shared_ptr<kivo::message::dispatcher> route{new tls_test::loop_dispatcher};
  tls::background_key_exchange runner{route};
  std::unique_ptr<tls::client2> client;
  tls::client_pipe client_app_out, client_net_out;
  // How often run_pair moved virtual time on (DTLS retransmission timers).
  int virtual_seconds = 0;

  // Carries bytes both ways until both sides are connected or one failed;
  // DTLS retransmissions are driven by virtual time when nothing moves (and
  // only then: advancing it while background work still ran would run the
  // server into its handshake time-out).
  void run_pair(kivo::shared_ptr<tls::private_certificate> client_certificate) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      settle();
      bool moved = false;
      while (!client_net_out.data.empty()) {
        server->network_in.push(client_net_out.data.take_front());
        moved = true;
      }
      if (moved) server->network_in.signal();
      bool back = false;
      while (!net_out.empty()) {
        client->engine().network_input().data.push_back(net_out.take());
        back = true;
      }
      if (back) client->engine().network_input().changed();
      moved |= back;
      if (client->engine().state() == tls::handshake_engine::received_server_hello_done) {
        if (client_certificate && client->engine().set_client_certificate_allowed())
          client->engine().set_client_certificate(client_certificate);
        client->engine().continue_handshake();
        moved = true;
      }
      if (server->state() == srv::server::received_client_finished) {
        server->finish_handshake();
        moved = true;
      }
      const int32_t cs = client->engine().state();
      if ((cs == 5 && server->state() == srv::server::connected) || cs == 7 || server->state() == srv::server::error) {
        settle();
        return;
      }
      if (moved) continue;
      if (mode_ == hs::transport_dtls) {
        advance(1000);
        ++virtual_seconds;
      }
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void start_client(int32_t mode, const tls::client2_options& o) {
    client_app_out = tls::client_pipe();
    client_net_out = tls::client_pipe();
    client = std::make_unique<tls::client2>(mode, route, &runner);
    client->connect_pipes(&client_app_out, &client_net_out);
    client->start(o);
  }
  std::string client_errors() const {
    kivo::error_stack all;
    client->engine().get_errors(all);
    const kivo::string t = all.to_string();
    return std::string(t.data(), t.size()) + " / server: " +
           std::string(server->errors().to_string().data(), server->errors().to_string().size());
  }
};

// ---------------------------------------------------------------------------

TEST(TlsServerSelectCommon, RankSums) {
  struct row {
    std::vector<uint16_t> ours, theirs;
    int32_t chosen;
  } rows[] = {
      {{1, 2, 3}, {3, 2, 1}, 0},     // tie 2 : 2, ours wins
      {{1, 2, 3}, {2, 1}, 0},        // tie 1 : 1
      {{1, 2, 3, 4}, {4, 2}, 1},     // 2 scores 2, 4 scores 3
      {{1, 2, 3, 4}, {4, 3}, 2},     // 3 scores 3, 4 scores 3: ours
      {{1, 2, 3}, {3, 9, 8, 2}, 2},  // 2 scores 4, theirs 3 scores 2
      {{1, 2}, {7, 8}, 2},
      {{}, {1}, 0},
      {{1}, {}, 1},
  };
  for (const row& r : rows) {
    EXPECT_EQ(srv::select_common(kivo::array_const_ref<uint16_t>(r.ours.data(), int32_t(r.ours.size())),
                                 kivo::array_const_ref<uint16_t>(r.theirs.data(), int32_t(r.theirs.size()))),
              r.chosen);
  }
}

// What the server answers to ClientHellos: version, suite, extensions, the
// certificate by host name, the CertificateRequest, and the failures with
// their alerts.
TEST_F(TlsServerHandshake, ClientHelloNegotiation) {
  struct row {
    const char* name;
    std::function<void(srv::options&)> server;
    std::function<void(hs::client_hello&)> client;
    int alert;           // -1: a first flight is expected
    const char* note;    // for failures
    uint16_t suite;      // chosen suite
    tls::protocol_version version;
    const char* cert;    // the certificate sent, by credential name
  };
  auto sni = [](const char* name) {
    return [name](hs::client_hello& h) {
      hs::server_name& s = h.extensions.server_names.emplace_back();
      s.name.assign(hs::byte_view(reinterpret_cast<const uint8_t*>(name), int32_t(strlen(name))));
    };
  };
  auto by_name = [](bool star) {
    return [star](srv::options& o) {
      o.certificates.clear();
      o.certificates[kivo::string("a.example.test")] = creds()["a"];
      o.certificates[kivo::string("*.example.test")] = creds()["wild"];
      if (star) o.certificates[kivo::string("*")] = creds()["ec"];
    };
  };
  auto none_s = [](srv::options&) {};
  auto none_c = [](hs::client_hello&) {};
  const row rows[] = {
      {"suite of the rank sums", none_s, none_c, -1, "", 0xC02F, tls::tls_1_2, "rsa"},
      {"server limited to 1.1", [](srv::options& o) { o.max_version = tls::tls_1_1; }, none_c, -1, "", 0xC02F,
       tls::tls_1_1, "rsa"},
      {"client below the minimum", [](srv::options& o) { o.min_version = tls::tls_1_1; },
       [](hs::client_hello& h) { h.client_version = tls::tls_1_0; }, 70, "", 0, {}, ""},
      {"no null compression", none_s, [](hs::client_hello& h) { h.compression_methods[0] = 1; }, 40, "", 0, {}, ""},
      {"no curves: ECDHE removed", none_s,
       [](hs::client_hello& h) {
         h.extensions.supported_groups.clear();
         h.cipher_suites.clear();
         h.cipher_suites.push_back(suite(0xC02B));
         h.cipher_suites.push_back(suite(0xC02F));
       },
       40, "No common cipher suite.", 0, {}, ""},
      {"ECDSA certificate, RSA suites only",
       [](srv::options& o) {
         o.certificates[kivo::string("*")] = creds()["ec"];
         o.cipher_suites.clear();
         o.cipher_suites.push_back(suite(0xC02F));
         o.cipher_suites.push_back(suite(0x002F));
       },
       none_c, 40, "No common cipher suite.", 0, {}, ""},
      {"ECDSA certificate picks ECDHE_ECDSA", [](srv::options& o) { o.certificates[kivo::string("*")] = creds()["ec"]; },
       none_c, -1, "", 0xC02B, tls::tls_1_2, "ec"},
      {"profiles configured, client without use_srtp",
       [](srv::options& o) { o.srtp_profiles.push_back(suite(0x0001)); }, none_c, 40, "No common SRTP profiles.", 0, {},
       ""},
      {"no common profile", [](srv::options& o) { o.srtp_profiles.push_back(suite(0x0001)); },
       [](hs::client_hello& h) { h.extensions.srtp_profiles.push_back(0x0007); }, 40, "No common SRTP profiles.", 0, {},
       ""},
      {"DHE group too small for the minimum",
       [](srv::options& o) {
         o.min_dh_modulus_size_in_bits = 5000;
         o.cipher_suites.clear();
         o.cipher_suites.push_back(suite(0x009E));
       },
       none_c, 40, "", 0, {}, ""},
      {"no signature pair the certificate can make",
       [](srv::options& o) {
         o.cipher_suites.clear();
         o.cipher_suites.push_back(suite(0xC02F));
       },
       [](hs::client_hello& h) {
         h.extensions.signature_algorithms.clear();
         h.extensions.signature_algorithms.push_back({tls::hash_sha256, tls::sig_ecdsa});
       },
       40, "", 0, {}, ""},
      {"SNI exact, other case", by_name(true), sni("A.Example.TEST"), -1, "", 0xC02B, tls::tls_1_2, "a"},
      {"SNI by wildcard", by_name(true), sni("b.example.test"), -1, "", 0xC02B, tls::tls_1_2, "wild"},
      {"SNI unknown: the \"*\" entry", by_name(true), sni("other.test"), -1, "", 0xC02B, tls::tls_1_2, "ec"},
      {"no SNI, no \"*\": first usable in map order", by_name(false), none_c, -1, "", 0xC02B, tls::tls_1_2, "wild"},
      {"renegotiation_info naming an earlier connection", none_s,
       [](hs::client_hello& h) { h.extensions.other_extensions.push_back(hs::raw_extension{0xFF01, hs::bytes{3, 1, 2, 3}}); },
       40, "Renegotiation information in an initial handshake.", 0, {}, ""},
      {"an extension twice", none_s,
       [](hs::client_hello& h) {
         h.extensions.other_extensions.push_back(hs::raw_extension{0x1234, hs::bytes()});
         h.extensions.other_extensions.push_back(hs::raw_extension{0x1234, hs::bytes()});
       },
       50, "", 0, {}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    srv::options o = server_options(hs::transport_tls);
    r.server(o);
    make_server(hs::transport_tls, o);
    if (HasFatalFailure()) return;
    hs::client_hello h = base_hello();
    r.client(h);
    send_client_hello(h);
    wait_for([&] { return !net_out.empty() || server->state() == srv::server::error; });
    alerts.clear();
    const std::vector<vec> messages = sent_messages();
    if (r.alert >= 0) {
      EXPECT_EQ(server->state(), srv::server::error);
      ASSERT_EQ(server->errors().size(), 1);
      EXPECT_EQ(server->errors().top().code, r.alert);
      if (*r.note) {
        EXPECT_EQ(top_note(), r.note);
      }
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0], (vec{2, uint8_t(r.alert)}));
      continue;
    }
    ASSERT_EQ(server->state(), srv::server::waiting_for_client_finished) << top_note();
    ASSERT_GE(messages.size(), 3u);
    hs::server_hello sh;
    ASSERT_EQ(messages[0][0], tls::hs_server_hello);
    ASSERT_TRUE(sh.read(body_of(messages[0])));
    EXPECT_EQ(sh.suite.value(), r.suite);
    EXPECT_EQ(sh.server_version, r.version);
    EXPECT_EQ(sh.session_id_count, 0);
    const bool ecdhe = r.suite >> 8 == 0xC0;
    EXPECT_EQ(sh.extensions.ec_point_formats.size(), ecdhe ? 2 : 0);
    EXPECT_TRUE(sh.extensions.other_extensions.empty());
    hs::certificate_list certs;
    hs::byte_view cert_body = body_of(messages[1]);
    ASSERT_TRUE(certs.read(cert_body));
    ASSERT_EQ(certs.certificates.size(), 1);
    EXPECT_TRUE(certs.certificates[0] == creds()[r.cert]->chain[0]);
    EXPECT_EQ(messages.back(), (vec{tls::hs_server_hello_done, 0, 0, 0}));
  }
}

// A ClientHello announced at 16 MB: the server refuses it with a fatal
// decode_error as soon as it reads the length, not at the handshake time-out.
TEST_F(TlsServerHandshake, AnOversizedClientHelloFailsAtOnce) {
  make_server(hs::transport_tls, server_options(hs::transport_tls));
  if (HasFatalFailure()) return;
  const vec r = {tls::ct_handshake, 3, 1, 0, 4, tls::hs_client_hello, 0xFF, 0xFF, 0xFF};
  server->network_in.push(hs::bytes(hs::byte_view(r.data(), int32_t(r.size()))));
  server->network_in.signal();
  wait_for([&] { return server->state() != srv::server::waiting_for_client_hello; });
  EXPECT_EQ(server->state(), srv::server::error);
  ASSERT_EQ(server->errors().size(), 1);
  EXPECT_EQ(server->errors().top().code, tls::alert_description::decode_error);
  sent_messages();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (vec{2, tls::alert_description::decode_error}));
}

// The extensions and messages that follow from options: use_srtp with one
// profile and no MKI, the ServerKeyExchange pair without signature_algorithms,
// and the CertificateRequest.
TEST_F(TlsServerHandshake, FirstFlightContents) {
  srv::options o = server_options(hs::transport_tls);
  o.certificates[kivo::string("*")] = creds()["ec"];
  o.srtp_profiles.push_back(suite(0x0007));
  o.srtp_profiles.push_back(suite(0x0001));
  o.request_client_certificate = true;
  const uint8_t dn[] = {0x30, 0x00};
  o.certificate_authorities.push_back(hs::bytes(hs::byte_view(dn, 2)));
  make_server(hs::transport_tls, o);
  hs::client_hello h = base_hello();
  h.extensions.signature_algorithms.clear();
  h.extensions.srtp_profiles.push_back(0x0001);
  h.extensions.srtp_profiles.push_back(0x0007);
  h.extensions.srtp_mki.push_back(9);
  h.cipher_suites.push_back(suite(0x00FF));  // secure renegotiation signalled
  send_client_hello(h);
  wait_for([&] { return !net_out.empty() || server->state() == srv::server::error; });
  const std::vector<vec> m = sent_messages();
  ASSERT_EQ(m.size(), 5u) << (server->errors().empty() ? "" : top_note());
  hs::server_hello sh;
  ASSERT_TRUE(sh.read(body_of(m[0])));
  ASSERT_EQ(sh.extensions.srtp_profiles.size(), 1);
  EXPECT_EQ(sh.extensions.srtp_profiles[0], 0x0007);  // tie: ours
  EXPECT_TRUE(sh.extensions.srtp_mki.empty());
  ASSERT_EQ(sh.extensions.other_extensions.size(), 1);
  EXPECT_EQ(sh.extensions.other_extensions[0].type, 0xFF01);
  EXPECT_EQ(sh.extensions.other_extensions[0].body.size(), 1);
  ASSERT_EQ(m[2][0], tls::hs_server_key_exchange);
  hs::server_key_exchange ske;
  ASSERT_TRUE(ske.read_ecdhe(body_of(m[2]), tls::tls_1_2));
  EXPECT_EQ(ske.ecdh.parameters.named_curve, 23);
  EXPECT_EQ(ske.ecdh.point[0], 4);
  EXPECT_EQ(ske.signature.algorithm, (tls::signature_and_hash_algorithm{tls::hash_sha1, tls::sig_ecdsa}));
  // The signature verifies with the certificate's key over both randoms and
  // the parameters.
  tls::public_key key;
  ASSERT_TRUE(key.assign_from_certificate(creds()["ec"]->certificate));
  uint8_t randoms[64];
  for (int i = 0; i < 32; ++i) randoms[i] = uint8_t(i);
  std::memcpy(randoms + 32, sh.random, 32);
  const hs::byte_view pieces[] = {hs::byte_view(randoms, 64), ske.params_bytes.ref()};
  EXPECT_TRUE(key.verify(ske.signature, tls::byte_views(pieces, 2)));
  hs::certificate_request cr;
  cr.version = tls::tls_1_2;
  ASSERT_EQ(m[3][0], tls::hs_certificate_request);
  ASSERT_TRUE(cr.read(body_of(m[3])));
  EXPECT_EQ(cr.certificate_types.size(), 2);
  EXPECT_EQ(cr.certificate_types[0], 64);
  ASSERT_EQ(cr.supported_signature_algorithms.size(), 10);
  EXPECT_EQ(cr.supported_signature_algorithms[0], (tls::signature_and_hash_algorithm{tls::hash_sha512, tls::sig_ecdsa}));
  ASSERT_EQ(cr.certificate_authorities.size(), 1);
}

// The client's flights after the first server flight, each failure with its
// alert: presence rules, framing, certificate checks and Finished.
TEST_F(TlsServerHandshake, ClientFlightFailures) {
  auto message = [](uint8_t type, const vec& body) {
    hs::message m;
    m.content_type = tls::ct_handshake;
    vec p = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    p.insert(p.end(), body.begin(), body.end());
    m.payload.assign(hs::byte_view(p.data(), int32_t(p.size())));
    return m;
  };
  auto ccs = [] {
    hs::message m;
    m.content_type = tls::ct_change_cipher_spec;
    m.payload.push_back(1);
    return m;
  };
  auto certificate = [&](const std::vector<std::string>& names) {
    hs::certificate_list l;
    for (const auto& n : names) l.certificates.push_back(creds()[n]->chain[0]);
    hs::bytes b;
    l.write(b);
    return message(tls::hs_certificate, vec(b.begin(), b.end()));
  };
  vec encrypted(258, 7);
  encrypted[0] = 1;
  encrypted[1] = 0;
  const hs::message cke = message(tls::hs_client_key_exchange, encrypted);
  struct row {
    const char* name;
    bool request;
    std::vector<hs::message> flight;
    bool finished;  // the flight goes to the Finished step
    int alert;
  };
  const row rows[] = {
      {"no ChangeCipherSpec", false, {cke}, false, 10},
      {"message after ChangeCipherSpec", false, {cke, ccs(), cke}, false, 10},
      {"ClientKeyExchange missing", false, {ccs()}, false, 10},
      {"ClientKeyExchange framing", false, {message(16, {0, 5, 1}), ccs()}, false, 50},
      {"Certificate not requested", false, {certificate({"client"}), cke, ccs()}, false, 10},
      {"Certificate requested, absent", true, {cke, ccs()}, false, 10},
      {"empty certificate list", true, {certificate({}), cke, ccs()}, false, 42},
      {"unreadable certificate", true, {message(11, {0, 0, 5, 0, 0, 2, 0x30, 0}), cke, ccs()}, false, 42},
      {"certificate framing", true, {message(11, {0, 0, 9, 0, 0, 2}), cke, ccs()}, false, 50},
      {"1024-bit RSA below the minimum", true, {certificate({"client1024"}), cke, ccs()}, false, 71},
      {"curve not allowed", true, {certificate({"client384"}), cke, ccs()}, false, 42},
      {"CertificateVerify absent", true, {certificate({"client"}), cke, ccs()}, false, 10},
      {"CertificateVerify framing", true, {certificate({"client"}), cke, message(15, {4, 3, 0}), ccs()}, false, 50},
      {"Finished of 11 bytes", false, {message(20, vec(11, 0))}, true, 50},
      {"Finished of 13 bytes", false, {message(20, vec(13, 0))}, true, 50},
      {"Finished with a wrong value", false, {message(20, vec(12, 0))}, true, 50},
      {"Finished not alone", false, {message(20, vec(12, 0)), message(20, vec(12, 0))}, true, 80},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    srv::options o = server_options(hs::transport_tls);
    o.cipher_suites.clear();
    o.cipher_suites.push_back(suite(0x002F));
    o.elliptic_curves.clear();
    o.elliptic_curves.push_back(23);
    o.request_client_certificate = r.request;
    make_server(hs::transport_tls, o);
    if (HasFatalFailure()) return;
    send_client_hello(base_hello());
    ASSERT_EQ(server->state(), srv::server::waiting_for_client_finished);
    hs::flight f;
    for (const hs::message& m : r.flight) f.push_back(m);
    const tls::alert a = r.finished ? server->handshake_client_finished(f) : server->handshake_client_key_exchange_flight(f);
    const int expected = r.alert;
    EXPECT_EQ(a.description, expected);
    EXPECT_EQ(server->state(), srv::server::error);
    ASSERT_EQ(server->errors().size(), 1);
    EXPECT_EQ(server->errors().top().code, expected);
  }
}

// Complete handshakes with our own client: every key exchange, TLS and
// DTLS, with and without a client certificate; both sides agree on the
// keying material and data flows both ways.
TEST_F(TlsServerHandshake, OwnClientCompletes) {
  struct row {
    const char* name;
    int32_t mode;
    uint16_t suite;
    const char* server_cert;
    const char* client_cert;  // "" none requested
    tls::protocol_version server_max;
    bool srtp;
  } rows[] = {
      {"ECDHE-ECDSA TLS", 0, 0xC02B, "ec", "", tls::tls_1_2, false},
      {"ECDHE-RSA TLS with client certificate", 0, 0xC030, "rsa", "client", tls::tls_1_2, false},
      {"DHE-RSA TLS", 0, 0x009E, "rsa", "", tls::tls_1_2, false},
      // The premaster secret carries the offered 1.2, the connection is 1.1.
      {"RSA TLS down to 1.1", 0, 0x002F, "rsa", "clientrsa", tls::tls_1_1, false},
      {"ECDHE-ECDSA DTLS-SRTP with client certificate", 1, 0xC02B, "ec", "client", tls::tls_1_2, true},
      {"RSA DTLS 1.0", 1, 0x002F, "rsa", "", tls::tls_1_1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    srv::options o = server_options(r.mode);
    o.max_version = r.server_max;
    o.certificates[kivo::string("*")] = creds()[r.server_cert];
    o.request_client_certificate = *r.client_cert != 0;
    if (r.srtp) {
      o.srtp_profiles.push_back(suite(0x0007));
      o.srtp_profiles.push_back(suite(0x0001));
    }
    make_server(r.mode, o);
    if (HasFatalFailure()) return;
    tls::client2_options c;
    c.min_version = r.mode ? tls::tls_1_1 : tls::tls_1_0;
    c.max_version = tls::tls_1_2;
    c.cipher_suites.push_back(suite(r.suite));
    c.elliptic_curves.push_back(tls::named_curve::secp256r1);
    if (r.srtp) c.srtp_protection_profiles.push_back(0x0001);
    start_client(r.mode, c);
    virtual_seconds = 0;
    run_pair(*r.client_cert ? creds()[r.client_cert] : kivo::shared_ptr<tls::private_certificate>());
    ASSERT_EQ(server->state(), srv::server::connected) << client_errors();
    ASSERT_EQ(client->engine().state(), 5) << client_errors();
    // The client's Finished comes while the server's key exchange still runs;
    // it is read once the keys exist, so no retransmission timer is needed.
    EXPECT_EQ(virtual_seconds, 0);
    EXPECT_EQ(server->parameters().key_exchange, tls::cipher_suite_info::lookup(suite(r.suite), tls::tls_1_2).key_exchange);
    // Both exporters give the same keying material.
    hs::keying_material_exporter ours, theirs;
    server->keying_material_exporter(ours);
    theirs.set(client->engine().parameters());
    uint8_t a[60], b[60];
    const kivo::array_ref<uint8_t> oa[] = {kivo::array_ref<uint8_t>(a, 60)}, ob[] = {kivo::array_ref<uint8_t>(b, 60)};
    const std::string label = "EXTRACTOR-dtls_srtp";
    const hs::byte_view l(reinterpret_cast<const uint8_t*>(label.data()), int32_t(label.size()));
    ours.export_keying_material(kivo::array_const_ref<kivo::array_ref<uint8_t>>(oa, 1), l);
    theirs.export_keying_material(kivo::array_const_ref<kivo::array_ref<uint8_t>>(ob, 1), l);
    EXPECT_EQ(vec(a, a + 60), vec(b, b + 60));
    // Data both ways.
    const uint8_t ping[] = {'p', 'i', 'n', 'g'}, pong[] = {'p', 'o', 'n', 'g'};
    client->engine().application_input().data.push_back(hs::bytes(hs::byte_view(ping, 4)));
    client->engine().application_input().changed();
    server->plaintext_in.push(hs::bytes(hs::byte_view(pong, 4)));
    server->plaintext_in.signal();
    for (int i = 0; i < 20; ++i) {
      while (!client_net_out.data.empty()) server->network_in.push(client_net_out.data.take_front());
      server->network_in.signal();
      while (!net_out.empty()) client->engine().network_input().data.push_back(net_out.take());
      client->engine().network_input().changed();
      settle();
    }
    ASSERT_EQ(plain_out.size(), 1);
    EXPECT_EQ(vec(plain_out[0].begin(), plain_out[0].end()), vec(ping, ping + 4));
    ASSERT_EQ(client_app_out.data.size(), 1);
    EXPECT_EQ(vec(client_app_out.data[0].begin(), client_app_out.data[0].end()), vec(pong, pong + 4));
    client.reset();
    server.reset();
  }
}

// A route that keeps the background work until the test releases it, so
// that the completions can be made to arrive in either order.
class held_route final : public tls_test::loop_dispatcher {
 public:
  struct job {
    kivo::auto_ptr<kivo::message> work, completion;
  };
  std::vector<job> held;
  void post_work(kivo::auto_ptr<kivo::message> work, kivo::auto_ptr<kivo::message> completion) override {
    held.push_back({std::move(work), std::move(completion)});
  }
  // Runs held job i and posts its completion.
  void release(size_t i) {
    job j = std::move(held[i]);
    held.erase(held.begin() + long(i));
    j.work->handle();
    post(j.completion, 0, kivo::mode_immediate, nullptr, nullptr);
  }
};

// The client's CertificateVerify and key exchange run at once; whichever
// finishes first, the signature check is taken first, and a bad signature
// ends the handshake even when the key exchange is already done.
TEST_F(TlsServerHandshake, VerifyAndKeyExchangeInEitherOrder) {
  for (bool key_exchange_first : {true, false}) {
    SCOPED_TRACE(key_exchange_first ? "key exchange done first" : "verify done first");
    auto* route = new held_route;
    kivo::shared_ptr<kivo::message::dispatcher> keep(route);
    srv::options o = server_options(hs::transport_tls);
    o.request_client_certificate = true;
    mode_ = hs::transport_tls;
    server = std::make_unique<open_server>(hs::transport_tls, keep);
    server->plaintext_out = &plain_out;
    server->network_out = &net_out;
    server->start(o);
    tls::client2_options c;
    c.min_version = tls::tls_1_2;
    c.max_version = tls::tls_1_2;
    c.cipher_suites.push_back(suite(0x002F));  // RSA: no ephemeral-key job
    start_client(hs::transport_tls, c);
    // Until both jobs of the client's key-exchange flight are held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (route->held.size() < 2 && std::chrono::steady_clock::now() < until) {
      settle();
      while (!client_net_out.data.empty()) server->network_in.push(client_net_out.data.take_front());
      server->network_in.signal();
      while (!net_out.empty()) client->engine().network_input().data.push_back(net_out.take());
      client->engine().network_input().changed();
      if (client->engine().state() == tls::handshake_engine::received_server_hello_done) {
        client->engine().set_client_certificate(creds()["client"]);
        client->engine().continue_handshake();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(route->held.size(), 2u) << client_errors();
    // Held in launch order: key exchange, then certificate verify.
    if (key_exchange_first) {
      route->release(0);
      settle();
      EXPECT_EQ(server->state(), srv::server::waiting_for_client_finished);
      route->release(0);
    } else {
      route->release(1);
      settle();
      EXPECT_EQ(server->state(), srv::server::waiting_for_client_finished);
      route->release(0);
    }
    run_pair(creds()["client"]);
    EXPECT_EQ(server->state(), srv::server::connected) << client_errors();
    EXPECT_EQ(client->engine().state(), 5);
    client.reset();
    server.reset();
  }
}

// Our client without a certificate against a server that requires one:
// bad_certificate.
TEST_F(TlsServerHandshake, RequiredClientCertificateMissing) {
  srv::options o = server_options(hs::transport_tls);
  o.request_client_certificate = true;
  make_server(hs::transport_tls, o);
  tls::client2_options c;
  c.min_version = tls::tls_1_2;
  c.max_version = tls::tls_1_2;
  c.cipher_suites.push_back(suite(0xC02F));
  c.elliptic_curves.push_back(tls::named_curve::secp256r1);
  start_client(hs::transport_tls, c);
  run_pair({});
  EXPECT_EQ(server->state(), srv::server::error);
  ASSERT_EQ(server->errors().size(), 1);
  EXPECT_EQ(server->errors().top().code, tls::alert_description::bad_certificate);
}

// ---------------------------------------------------------------------------
// Real peers over loopback: the test is the server, the tool the client.

// A client program with a pipe on its standard input and its output in a
// file; killed at the end.
class peer_process {
 public:
  peer_process(std::vector<std::string> args, const std::string& output) : output_(output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe(in) != 0) return;
    stdin_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
  }
  ~peer_process() {
    close_input();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void write_input(const std::string& s) const {
    if (stdin_ >= 0) (void)!write(stdin_, s.data(), s.size());
  }
  void close_input() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  std::string output() const { return read_file(output_); }
  bool running() const { return pid_ > 0; }

 private:
  std::string output_;
  int stdin_ = -1;
  pid_t pid_ = -1;
};

class TlsServerPeers : public TlsServerHandshake {
 protected:
  void TearDown() override {
    if (sock_ >= 0) close(sock_);
    if (listen_ >= 0) close(listen_);
    TlsServerHandshake::TearDown();
  }
  // Listens on a free loopback port (TCP, or UDP for DTLS).
  int listen_on(int32_t mode) {
    const int type = mode == hs::transport_dtls ? SOCK_DGRAM : SOCK_STREAM;
    listen_ = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    if (type == SOCK_STREAM) listen(listen_, 1);
    return ntohs(a.sin_port);
  }
  // Accepts (TCP) or takes the first datagram and connects to its sender.
  bool accept_peer(int32_t mode) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    if (mode == hs::transport_tls) {
      sock_ = accept(listen_, nullptr, nullptr);
      return sock_ >= 0;
    }
    sockaddr_in from{};
    socklen_t n = sizeof from;
    uint8_t buf[65536];
    const ssize_t got = recvfrom(listen_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got <= 0) return false;
    connect(listen_, reinterpret_cast<sockaddr*>(&from), n);
    sock_ = listen_;
    listen_ = -1;
    server->network_in.push(hs::bytes(hs::byte_view(buf, int32_t(got))));
    server->network_in.signal();
    return true;
  }
  // Moves bytes between the socket and the server until done() or 15 s;
  // finishes the handshake when the client's Finished arrived.
  void pump(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done() && std::chrono::steady_clock::now() < until) {
      settle();
      while (!net_out.empty()) {
        hs::bytes b = net_out.take();
        (void)!send(sock_, b.data(), size_t(b.size()), MSG_NOSIGNAL);
      }
      if (server->state() == srv::server::received_client_finished) {
        // What the owner sees before it decides.
        srtp_chosen = server->server_hello()->extensions.srtp_profiles.empty()
                          ? 0
                          : server->server_hello()->extensions.srtp_profiles[0];
        client_chain = server->client_certificate_chain()->size();
        server->finish_handshake();
      }
      pollfd p{sock_, POLLIN, 0};
      if (poll(&p, 1, 2) > 0) {
        uint8_t buf[65536];
        const ssize_t n = recv(sock_, buf, sizeof buf, 0);
        if (n > 0) {
          server->network_in.push(hs::bytes(hs::byte_view(buf, int32_t(n))));
        } else if (mode_ == hs::transport_tls) {
          server->network_in.set_ended(true);
        }
        server->network_in.signal();
        if (n <= 0 && mode_ == hs::transport_tls) {
          settle();
          return;
        }
      }
    }
    settle();
  }
  std::string received() {
    std::string s;
    for (int32_t i = 0; i < plain_out.size(); ++i) s.append(reinterpret_cast<const char*>(plain_out[i].data()), plain_out[i].size());
    return s;
  }
  // A handshake with the peer, "ping" from it and "pong" back; returns the
  // peer's output.
  std::string converse(int32_t mode, const srv::options& o, std::vector<std::string> args) {
    make_server(mode, o);
    const int port = listen_on(mode);
    for (std::string& a : args)
      if (a.find("{port}") != std::string::npos) a.replace(a.find("{port}"), 6, std::to_string(port));
    peer_process peer(args, creds().path("peer", "out"));
    peer.write_input("ping\n");
    if (!accept_peer(mode)) return "no connection: " + peer.output();
    pump([&] { return server->state() >= srv::server::disconnected || received().find("ping") != std::string::npos; });
    if (server->state() == srv::server::connected) {
      const uint8_t pong[] = {'p', 'o', 'n', 'g', '\n'};
      server->plaintext_in.push(hs::bytes(hs::byte_view(pong, 5)));
      server->plaintext_in.signal();
      pump([&] { return peer.output().find("pong") != std::string::npos || server->state() >= srv::server::disconnected; });
    }
    return peer.output();
  }
  int sock_ = -1;
  int listen_ = -1;
  uint16_t srtp_chosen = 0;
  int32_t client_chain = -1;
};

TEST_F(TlsServerPeers, OpenSslClientSuitesAndVersions) {
  struct row {
    const char* name;
    const char* cert;
    std::vector<std::string> args;
    int32_t kx;
  } rows[] = {
      {"ECDHE-ECDSA GCM", "ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, tls::kx_ecdhe_ecdsa},
      {"ECDHE-ECDSA CBC-SHA384", "ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, tls::kx_ecdhe_ecdsa},
      {"ECDHE-RSA GCM-SHA384", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, tls::kx_ecdhe_rsa},
      {"ECDHE-RSA CBC-SHA", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, tls::kx_ecdhe_rsa},
      {"DHE-RSA CBC-SHA256", "rsa", {"-tls1_2", "-cipher", "DHE-RSA-AES128-SHA256"}, tls::kx_dhe_rsa},
      {"DHE-RSA GCM", "rsa", {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"}, tls::kx_dhe_rsa},
      {"RSA CBC-SHA", "rsa", {"-tls1_2", "-cipher", "AES128-SHA"}, tls::kx_rsa},
      {"RSA CBC-SHA256", "rsa", {"-tls1_2", "-cipher", "AES256-SHA256"}, tls::kx_rsa},
      {"RSA GCM-SHA384", "rsa", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, tls::kx_rsa},
      {"RSA+SHA1 signatures", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-sigalgs", "RSA+SHA1"},
       tls::kx_ecdhe_rsa},
      {"TLS 1.0", "rsa", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, tls::kx_ecdhe_rsa},
      {"TLS 1.1", "rsa", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, tls::kx_ecdhe_rsa},
  };
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    srv::options o = server_options(hs::transport_tls);
    o.cipher_suites.clear();
    for (uint16_t s : {0xC02B, 0xC02C, 0xC024, 0xC030, 0xC02F, 0xC013, 0xC009, 0x0067, 0x009F, 0x0033, 0x009D, 0x003D,
                       0x002F})
      o.cipher_suites.push_back(suite(s));
    o.certificates[kivo::string("*")] = creds()[r.cert];
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:{port}", "-ign_eof"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const std::string out = converse(hs::transport_tls, o, args);
    EXPECT_EQ(server->state(), srv::server::connected) << out << server_errors();
    EXPECT_EQ(received(), "ping\n");
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    EXPECT_EQ(server->parameters().key_exchange, r.kx);
    server.reset();
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
}

// DTLS-SRTP as the media layer uses it: a required client certificate, the
// profile chosen from the client's list, and keying material that equals
// the peer's.
TEST_F(TlsServerPeers, OpenSslDtlsSrtp) {
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  struct row {
    const char* name;
    std::vector<std::string> args;
    bool srtp;
  } rows[] = {
      {"DTLS 1.2 with SRTP",
       {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", "-keymatexport", "EXTRACTOR-dtls_srtp",
        "-keymatexportlen", "60"},
       true},
      {"DTLS 1.0", {"-dtls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    srv::options o = server_options(hs::transport_dtls);
    o.certificates[kivo::string("*")] = creds()["ec"];
    o.cipher_suites.push_back(suite(0xC009));  // DTLS 1.0 has no SHA-256 suites
    o.request_client_certificate = true;
    if (r.srtp) {
      o.srtp_profiles.push_back(suite(0x0007));
      o.srtp_profiles.push_back(suite(0x0001));
    }
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:{port}", "-ign_eof", "-cert",
                                  creds().path("client", "cert"), "-key", creds().path("client", "key")};
    args.insert(args.end(), r.args.begin(), r.args.end());
    srtp_chosen = 0;
    client_chain = -1;
    const std::string out = converse(hs::transport_dtls, o, args);
    ASSERT_EQ(server->state(), srv::server::connected) << out << server_errors();
    EXPECT_EQ(received(), "ping\n");
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    EXPECT_EQ(client_chain, 1);
    if (r.srtp) {
      EXPECT_EQ(srtp_chosen, 0x0007);  // tie of rank sums: ours
      const size_t at = out.find("Keying material: ");
      ASSERT_NE(at, std::string::npos) << out;
      const std::string hex = out.substr(at + 17, 120);
      hs::keying_material_exporter ours;
      server->keying_material_exporter(ours);
      uint8_t mine[60];
      const kivo::array_ref<uint8_t> outs[] = {kivo::array_ref<uint8_t>(mine, 60)};
      const std::string label = "EXTRACTOR-dtls_srtp";
      ours.export_keying_material(kivo::array_const_ref<kivo::array_ref<uint8_t>>(outs, 1),
                                  hs::byte_view(reinterpret_cast<const uint8_t*>(label.data()), int32_t(label.size())));
      std::string mine_hex;
      char b[3];
      for (uint8_t v : mine) {
        snprintf(b, sizeof b, "%02X", v);
        mine_hex += b;
      }
      EXPECT_EQ(hex, mine_hex);
    }
    server.reset();
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
}

// The certificate by server name, and a required certificate the client
// does not have.
TEST_F(TlsServerPeers, OpenSslServerNameAndMissingCertificate) {
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  struct row {
    const char* servername;  // null: none sent
    bool require;
    const char* subject;     // null: the handshake fails with bad_certificate
  } rows[] = {
      {"a.example.test", false, "CN = sni-a"},
      {"x.example.test", false, "CN = sni-wild"},
      {"other.test", false, "CN = server-ec"},
      {nullptr, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.servername ? r.servername : "no name");
    srv::options o = server_options(hs::transport_tls);
    o.certificates.clear();
    o.certificates[kivo::string("a.example.test")] = creds()["a"];
    o.certificates[kivo::string("*.example.test")] = creds()["wild"];
    o.certificates[kivo::string("*")] = creds()["ec"];
    o.request_client_certificate = r.require;
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:{port}", "-ign_eof", "-tls1_2"};
    if (r.servername) {
      args.push_back("-servername");
      args.push_back(r.servername);
    }
    const std::string out = converse(hs::transport_tls, o, args);
    if (r.subject) {
      EXPECT_EQ(server->state(), srv::server::connected) << out << server_errors();
      EXPECT_NE(out.find(std::string("subject=") + r.subject), std::string::npos) << out;
    } else {
      EXPECT_EQ(server->state(), srv::server::error);
      ASSERT_EQ(server->errors().size(), 1);
      EXPECT_EQ(server->errors().top().code, tls::alert_description::bad_certificate);
    }
    server.reset();
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
}

// gnutls-cli as a second peer; the only one here that still offers RC4 and
// 3DES.
TEST_F(TlsServerPeers, GnuTlsClient) {
  if (!have("gnutls-cli")) GTEST_SKIP() << "gnutls-cli is not installed";
  struct row {
    const char* name;
    int32_t mode;
    const char* priority;
    uint16_t server_suite;
    int32_t bulk;
  } rows[] = {
      {"RC4 over TLS 1.0", 0, "NORMAL:+ARCFOUR-128:+VERS-TLS1.0:+RSA:-VERS-TLS1.2:-VERS-TLS1.1:-VERS-TLS1.3", 0x0005,
       tls::bulk_rc4_128},
      {"3DES over TLS 1.0", 0, "NORMAL:+3DES-CBC:+VERS-TLS1.0:+RSA:-VERS-TLS1.2:-VERS-TLS1.1:-VERS-TLS1.3", 0x000A,
       tls::bulk_tdes_ede_cbc},
      {"ECDHE-RSA GCM over TLS 1.2", 0, "NORMAL:-VERS-TLS1.3", 0xC02F, tls::bulk_aes_128_gcm},
      {"DTLS 1.2", 1, "NORMAL:-VERS-TLS-ALL:+VERS-DTLS1.2", 0xC02F, tls::bulk_aes_128_gcm},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    srv::options o = server_options(r.mode);
    o.cipher_suites.clear();
    o.cipher_suites.push_back(suite(r.server_suite));
    std::vector<std::string> args{"gnutls-cli", "--insecure", "--port={port}", "--priority", r.priority, "127.0.0.1"};
    if (r.mode == hs::transport_dtls) args.insert(args.begin() + 1, "--udp");
    const std::string out = converse(r.mode, o, args);
    EXPECT_EQ(server->state(), srv::server::connected) << out << server_errors();
    EXPECT_EQ(received(), "ping\n");
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    EXPECT_EQ(server->parameters().bulk_cipher, r.bulk);
    server.reset();
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
}

}  // namespace server_hs_test

}  // namespace tls_server_handshake_test
