// The second-generation client over a loopback TCP connection to
// `openssl s_server`: the real record layer, handshake transport and
// certificate reading carry the handshake up to the server's
// ServerHelloDone, and the server's certificate decides the outcome.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../keyless_relay.h"
#include "../s02/loop_support.h"
#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"

extern char** environ;

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_client_openssl_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
using engine = tls::handshake_engine;

namespace {

bool have_openssl() { return system("command -v openssl >/dev/null 2>&1") == 0; }

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

int free_port(int type = SOCK_STREAM) {
  const int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// An `openssl s_server` on a free loopback port, stopped at the end.
class openssl_server {
 public:
  openssl_server(const std::vector<std::string>& extra, bool datagram = false)
      : openssl_server(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-quiet"}, extra, datagram) {}
  // Any server program; "{port}" in an argument becomes the chosen port.
  openssl_server(std::vector<std::string> args, const std::vector<std::string>& extra, bool datagram)
      : port_(free_port(datagram ? SOCK_DGRAM : SOCK_STREAM)), datagram_(datagram) {
    args.insert(args.end(), extra.begin(), extra.end());
    for (std::string& a : args) {
      const size_t at = a.find("{port}");
      if (at != std::string::npos) a.replace(at, 6, std::to_string(port_));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Standard input stays open (a pipe) so that s_server does not end its
    // connections with close_notify when it reads the end of its input.
    int in[2] = {-1, -1};
    if (pipe(in) != 0) in[0] = in[1] = -1;
    stdin_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in[0] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_addclose(&fa, in[1]);
    }
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) close(in[0]);
  }
  ~openssl_server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  // Writes a command line to the server's standard input.
  void command(const char* line) const {
    if (stdin_ >= 0) (void)!write(stdin_, line, strlen(line));
  }
  int port() const { return port_; }
  // A connected socket, or -1 when the server does not listen within 5 s
  // (a datagram server within 30 s of starting).
  int connect_socket() const { return connect_socket(port_); }
  int connect_socket(int port) const {
    // A datagram sent before the server has bound its port is refused and
    // ends the handshake: wait until the port is taken.
    if (datagram_ && !udp_port_bound()) return -1;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      const int s = socket(AF_INET, datagram_ ? SOCK_DGRAM : SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
      close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  // True once something has bound the UDP port on loopback (our own bind of
  // it fails then), waiting up to 30 s of real time for the server.
  bool udp_port_bound() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0) {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
      close(s);
      if (taken) return true;
      if (std::chrono::steady_clock::now() >= until || waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  int port_;
  bool datagram_;
  int stdin_ = -1;
  pid_t pid_ = -1;
};

class TlsClientOpenSsl : public loop_test::loop_fixture {
 protected:
  void SetUp() override {
    loop_test::loop_fixture::SetUp();
    if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("tls_client_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    client_.reset();
    close_socket();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    loop_test::loop_fixture::TearDown();
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // A self-signed RSA certificate of the given modulus size.
  void make_rsa_certificate(int bits) {
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + path("k.pem") + " -out " +
                  path("c.pem") + " -days 2 -subj /CN=localhost"),
              0);
  }
  void make_ec_certificate(const char* curve) {
    ASSERT_EQ(run(std::string("openssl ecparam -name ") + curve + " -genkey -noout -out " + path("k.pem")), 0);
    ASSERT_EQ(run("openssl req -x509 -key " + path("k.pem") + " -out " + path("c.pem") + " -days 2 -subj /CN=localhost"), 0);
  }

  // Runs client2 against the server until the state leaves the first
  // handshake phase (or 10 s pass); the connection stays open in sock_.
  void handshake(openssl_server& server, tls::client2_options options, int32_t kind = hs::transport_tls) {
    handshake_on(server.connect_socket(), std::move(options), kind);
  }
  void handshake_on(int connected_socket, tls::client2_options options, int32_t kind = hs::transport_tls) {
    close_socket();
    sock_ = connected_socket;
    ASSERT_GE(sock_, 0) << "s_server did not start";
    app_out_ = tls::client_pipe();
    net_out_ = tls::client_pipe();
    net_out_.changed = [this] {
      while (!net_out_.data.empty()) {
        hs::bytes b = net_out_.data.take_front();
        if (!b.empty() && b[0] == tls::ct_alert) ++alert_records_sent_;
        ASSERT_EQ(send(sock_, b.data(), static_cast<size_t>(b.size()), MSG_NOSIGNAL), b.size());
      }
    };
    client_ = std::make_unique<tls::client2>(kind, kivo::shared_ptr<kivo::message::dispatcher>(), &runner_);
    client_->connect_pipes(&app_out_, &net_out_);
    client_->start(options);
    pump([this] { return client_->engine().state() != engine::waiting_for_server_hello_done; });
  }
  // Moves network bytes into the client and runs the loop until done() or
  // 10 s pass.
  void pump(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      settle();
      pollfd p{sock_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        uint8_t buf[65536];
        const ssize_t n = recv(sock_, buf, sizeof buf, 0);
        if (n > 0) client_->engine().network_input().data.push_back(hs::bytes(hs::byte_view(buf, static_cast<int32_t>(n))));
        if (n <= 0) client_->engine().network_input().finished = true;
        client_->engine().network_input().changed();
        if (n <= 0) break;
      }
    }
    settle();
  }
  void close_socket() {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
  std::string received_text() const {
    std::string text;
    for (int32_t i = 0; i < app_out_.data.size(); ++i) text.append(reinterpret_cast<const char*>(app_out_.data[i].data()), app_out_.data[i].size());
    return text;
  }
  std::string errors_text() const {
    kivo::error_stack all;
    client_->engine().get_errors(all);
    const kivo::string t = all.to_string();
    return std::string(t.data(), t.size());
  }

  static tls::client2_options options_for(tls::cipher_suite suite) {
    tls::client2_options o;
    o.min_version = tls::tls_1_0;
    o.max_version = tls::tls_1_2;
    o.cipher_suites.push_back(suite);
    o.elliptic_curves.push_back(tls::named_curve::secp256r1);
    o.elliptic_curves.push_back(tls::named_curve::secp384r1);
    return o;
  }

  std::filesystem::path dir_;
  tls::background_key_exchange runner_;
  int sock_ = -1;
  int alert_records_sent_ = 0;
  tls::client_pipe app_out_, net_out_;
  std::unique_ptr<tls::client2> client_;
};

}  // namespace

TEST_F(TlsClientOpenSsl, ServerFlightsOfOpenSsl) {
  struct row {
    const char* what;
    int rsa_bits;          // 0: EC certificate on `curve`
    const char* curve;
    tls::cipher_suite suite;
    std::vector<std::string> server_args;
    int32_t state;         // client2 numbering
    int32_t alert;         // expected error code, -1 none
  };
  const row rows[] = {
      {"ECDHE-RSA, TLS 1.2", 2048, "", {0xC0, 0x30}, {"-tls1_2"}, engine::received_server_hello_done, -1},
      {"DHE-RSA, TLS 1.2", 2048, "", {0x00, 0x9E}, {"-tls1_2"}, engine::received_server_hello_done, -1},
      {"RSA, TLS 1.1", 2048, "", {0x00, 0x2F}, {"-tls1_1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, engine::received_server_hello_done, -1},
      {"RSA, TLS 1.0", 2048, "", {0x00, 0x2F}, {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, engine::received_server_hello_done, -1},
      {"ECDHE-ECDSA on P-384", 0, "secp384r1", {0xC0, 0x23}, {"-tls1_2"}, engine::received_server_hello_done, -1},
      // The server finds no certificate for the offered curves and says so.
      {"server's handshake_failure alert", 0, "secp521r1", {0xC0, 0x23}, {"-tls1_2"}, 7, 40},
      {"1023-bit RSA modulus", 1023, "", {0x00, 0x2F}, {"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}, 7, 71},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.rsa_bits)
      make_rsa_certificate(r.rsa_bits);
    else
      make_ec_certificate(r.curve);
    std::vector<std::string> args{"-cert", path("c.pem"), "-key", path("k.pem")};
    args.insert(args.end(), r.server_args.begin(), r.server_args.end());
    openssl_server server(args);
    handshake(server, options_for(r.suite));
    if (HasFatalFailure()) return;
    kivo::error_stack all;
    client_->engine().get_errors(all);
    EXPECT_EQ(client_->engine().state(), r.state) << std::string(all.to_string().data(), all.to_string().size());
    if (r.alert < 0) {
      EXPECT_TRUE(client_->engine().errors().empty());
      ASSERT_NE(client_->engine().server_certificates(), nullptr);
      EXPECT_EQ(client_->engine().server_certificates()->size(), 1);
      ASSERT_NE(client_->engine().server_hello(), nullptr);
      EXPECT_EQ(client_->engine().server_hello()->suite, r.suite);
    } else {
      ASSERT_EQ(client_->engine().errors().size(), 1);
      EXPECT_EQ(client_->engine().errors()[0].code, r.alert);
    }
    client_.reset();
  }
}

TEST_F(TlsClientOpenSsl, CertificateRequestOfVerify) {
  make_rsa_certificate(2048);
  openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2", "-Verify", "1", "-sigalgs", "RSA+SHA512"});
  handshake(server, options_for({0xC0, 0x2F}));
  ASSERT_EQ(client_->engine().state(), engine::received_server_hello_done);
  const hs::certificate_request* cr = client_->engine().certificate_request();
  ASSERT_NE(cr, nullptr);
  ASSERT_EQ(cr->supported_signature_algorithms.size(), 1);
  EXPECT_EQ(cr->supported_signature_algorithms[0], (tls::signature_and_hash_algorithm{tls::hash_sha512, tls::sig_rsa}));
}

// A DTLS server in -listen mode answers the first ClientHello with a
// HelloVerifyRequest; the second ClientHello carries the cookie and the
// handshake goes on through the real DTLS transport.
TEST_F(TlsClientOpenSsl, DtlsCookieExchange) {
  make_rsa_certificate(2048);
  openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-dtls1_2", "-listen"}, true);
  tls::client2_options o = options_for({0xC0, 0x2F});
  o.min_version = tls::tls_1_1;
  handshake(server, o, hs::transport_dtls);
  kivo::error_stack all;
  client_->engine().get_errors(all);
  ASSERT_EQ(client_->engine().state(), engine::received_server_hello_done) << std::string(all.to_string().data(), all.to_string().size());
  EXPECT_EQ(client_->engine().server_hello()->server_version, tls::tls_1_2);
  EXPECT_FALSE(client_->engine().sent_client_hello()->cookie.empty());
}

// The first generation over the same loopback connection: posted
// hand-overs in both directions, then the owner rejects the server's
// certificate; the fatal bad_certificate alert drains to the network and
// the client ends in error.
TEST_F(TlsClientOpenSsl, FirstGenerationRejectsTheCertificate) {
  make_rsa_certificate(2048);
  openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2"});
  const int s = server.connect_socket();
  ASSERT_GE(s, 0) << "s_server did not start";
  tls::client c(hs::transport_tls, kivo::shared_ptr<kivo::message::dispatcher>());
  size_t sent_bytes = 0;
  c.engine().set_output_notifications([] {}, [&] {
    auto& out = c.engine().network_output_ring();
    while (!out.empty()) {
      hs::bytes b = out.take_front();
      sent_bytes += static_cast<size_t>(b.size());
      ASSERT_EQ(send(s, b.data(), static_cast<size_t>(b.size()), MSG_NOSIGNAL), b.size());
    }
  });
  c.start(options_for({0xC0, 0x2F}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c.engine().state() == engine::waiting_for_server_hello_done && std::chrono::steady_clock::now() < until) {
    settle();
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      uint8_t buf[16384];
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      c.engine().network_input().data.push_back(hs::bytes(hs::byte_view(buf, static_cast<int32_t>(n))));
      EXPECT_TRUE(c.is_processing_input());
      c.engine().post_network_input();
    }
  }
  ASSERT_EQ(c.engine().state(), engine::received_server_hello_done);
  EXPECT_FALSE(c.is_processing_input());
  EXPECT_GT(sent_bytes, 0u);
  const size_t hello_bytes = sent_bytes;
  c.engine().raise_alert(tls::alert::fatal(tls::alert_description::bad_certificate), KIVO_HERE, "rejected");
  EXPECT_EQ(c.engine().state(), engine::disconnecting);
  settle();
  EXPECT_EQ(c.engine().state(), engine::error);
  EXPECT_EQ(sent_bytes, hello_bytes + 7) << "one plaintext alert record";
  ASSERT_EQ(c.engine().errors().size(), 1);
  EXPECT_EQ(c.engine().errors()[0].code, tls::alert_description::bad_certificate);
  close(s);
}

// GnuTLS's server as the second peer: versions and the RSA and ECDHE key
// exchanges up to ServerHelloDone.
TEST_F(TlsClientOpenSsl, GnuTlsServerFlights) {
  if (system("command -v gnutls-serv >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnutls-serv is not installed";
  make_rsa_certificate(2048);
  struct row {
    const char* priority;
    tls::cipher_suite suite;
    tls::protocol_version version;
  };
  const row rows[] = {
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2", {0xC0, 0x2F}, tls::tls_1_2},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2:+RSA", {0x00, 0x2F}, tls::tls_1_2},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0", {0xC0, 0x13}, tls::tls_1_1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.priority);
    openssl_server server({"gnutls-serv", "--port={port}", "--x509certfile=" + path("c.pem"), "--x509keyfile=" + path("k.pem"),
                           std::string("--priority=") + r.priority},
                          {}, false);
    handshake(server, options_for(r.suite));
    if (HasFatalFailure()) return;
    kivo::error_stack all;
    client_->engine().get_errors(all);
    ASSERT_EQ(client_->engine().state(), engine::received_server_hello_done) << std::string(all.to_string().data(), all.to_string().size());
    EXPECT_EQ(client_->engine().server_hello()->server_version, r.version);
    EXPECT_EQ(client_->engine().server_hello()->suite, r.suite);
    client_.reset();
  }
}

// The ClientHello as an independent dissector reads it: the record the
// client writes is wrapped into a one-packet capture and decoded by tshark.
TEST_F(TlsClientOpenSsl, ClientHelloAsTsharkReadsIt) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  tls::client_pipe app_out, net_out;
  tls::client2 c(hs::transport_tls, kivo::shared_ptr<kivo::message::dispatcher>());
  c.connect_pipes(&app_out, &net_out);
  tls::client2_options o = options_for({0xC0, 0x2F});
  tls::server_name name;
  name.name = hs::bytes(hs::byte_view(reinterpret_cast<const uint8_t*>("example.org"), 11));
  o.server_names.push_back(name);
  o.srtp_protection_profiles.push_back(1);
  o.application_protocols.push_back(kivo::string("h2"));
  c.start(o);
  ASSERT_EQ(net_out.data.size(), 1);
  const hs::bytes& record = net_out.data[0];

  std::vector<uint8_t> pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  const uint32_t frame = 14 + 20 + 20 + static_cast<uint32_t>(record.size());
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) pcap.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le32(1700000000);
  le32(0);
  le32(frame);
  le32(frame);
  const uint32_t ip_length = frame - 14;
  const uint8_t headers[] = {
      0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00,                                        // Ethernet
      0x45, 0, uint8_t(ip_length >> 8), uint8_t(ip_length), 0, 0, 0x40, 0, 64, 6, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,  // IPv4
      0x9C, 0x40, 0x01, 0xBB, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0,  // TCP to 443
  };
  pcap.insert(pcap.end(), std::begin(headers), std::end(headers));
  pcap.insert(pcap.end(), record.begin(), record.end());
  const std::string file = path("hello.pcap");
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(pcap.data(), 1, pcap.size(), f);
  fclose(f);
  FILE* p = popen(("tshark -r " + file + " -V -d tcp.port==443,tls 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char line[4096];
  while (fgets(line, sizeof line, p)) text += line;
  pclose(p);
  for (const char* expected : {"Handshake Type: Client Hello (1)", "Session ID Length: 0", "Compression Methods Length: 1",
                               "Compression Method: null (0)", "Type: server_name (0)", "Server Name: example.org",
                               "Type: supported_groups (10)", "Type: ec_point_formats (11)",
                               "EC point format: uncompressed (0)", "EC point format: ansiX962_compressed_prime (1)",
                               "Type: signature_algorithms (13)", "Signature Hash Algorithms (10 algorithms)",
                               "Type: use_srtp (14)", "Type: application_layer_protocol_negotiation (16)", "ALPN Next Protocol: h2"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(text.find("Type: renegotiation_info"), std::string::npos);
  EXPECT_EQ(text.find("Type: extended_master_secret"), std::string::npos);
  EXPECT_EQ(text.find("Type: session_ticket"), std::string::npos);
}

// Whole handshakes and a GET against `s_server -www`: both key exchanges the
// client computes, over the versions and suites the server speaks.
TEST_F(TlsClientOpenSsl, FullHandshakeAndGet) {
  struct row {
    const char* what;
    int rsa_bits;  // 0: EC certificate on `curve`
    const char* curve;
    tls::cipher_suite suite;
    std::vector<std::string> server_args;
    std::vector<tls::named_curve> more_curves{};  // offered after P-256 and P-384
  };
  const row rows[] = {
      {"ECDHE-RSA-AES256-GCM-SHA384 TLS 1.2", 2048, "", {0xC0, 0x30}, {"-tls1_2"}},
      {"AES128-SHA TLS 1.2", 2048, "", {0x00, 0x2F}, {"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}},
      {"AES128-SHA TLS 1.1", 2048, "", {0x00, 0x2F}, {"-tls1_1", "-cipher", "AES128-SHA:@SECLEVEL=0"}},
      {"AES128-SHA TLS 1.0", 2048, "", {0x00, 0x2F}, {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}},
      {"ECDHE-RSA-AES128-SHA TLS 1.0", 2048, "", {0xC0, 0x13}, {"-tls1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}},
      {"ECDHE-ECDSA-AES128-SHA256 P-256", 0, "prime256v1", {0xC0, 0x23}, {"-tls1_2"}},
      {"ECDHE-ECDSA-AES128-SHA256 P-384", 0, "secp384r1", {0xC0, 0x23}, {"-tls1_2"}},
      {"DHE-RSA-AES128-GCM-SHA256 TLS 1.2", 2048, "", {0x00, 0x9E}, {"-tls1_2"}},
      {"DHE-RSA-AES128-SHA TLS 1.0", 2048, "", {0x00, 0x33}, {"-tls1", "-cipher", "DHE-RSA-AES128-SHA:@SECLEVEL=0"}},
      {"ECDHE-ECDSA-AES128-SHA TLS 1.1", 0, "prime256v1", {0xC0, 0x09}, {"-tls1_1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"}},
      // Brainpool curves: the server allows only the one named, so the
      // ephemeral key (and the certificate's key) must be on it.
      {"ECDHE-ECDSA-AES128-SHA256 brainpoolP256r1", 0, "brainpoolP256r1", {0xC0, 0x23},
       {"-tls1_2", "-curves", "brainpoolP256r1"}, {tls::named_curve::brainpoolP256r1}},
      {"ECDHE-RSA-AES256-GCM-SHA384 brainpoolP384r1", 2048, "", {0xC0, 0x30},
       {"-tls1_2", "-curves", "brainpoolP384r1"}, {tls::named_curve::brainpoolP384r1}},
      {"ECDHE-RSA-AES128-SHA TLS 1.0 brainpoolP512r1", 2048, "", {0xC0, 0x13},
       {"-tls1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", "-curves", "brainpoolP512r1"},
       {tls::named_curve::brainpoolP512r1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.rsa_bits)
      make_rsa_certificate(r.rsa_bits);
    else
      make_ec_certificate(r.curve);
    std::vector<std::string> args{"-cert", path("c.pem"), "-key", path("k.pem"), "-www"};
    args.insert(args.end(), r.server_args.begin(), r.server_args.end());
    openssl_server server(args);
    tls::client2_options options = options_for(r.suite);
    for (tls::named_curve c : r.more_curves) options.elliptic_curves.push_back(c);
    handshake(server, options);
    if (HasFatalFailure()) return;
    ASSERT_EQ(client_->engine().state(), engine::received_server_hello_done) << errors_text();
    client_->engine().continue_handshake();
    pump([this] { return client_->engine().state() != engine::connecting; });
    ASSERT_EQ(client_->engine().state(), engine::connected) << errors_text();
    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    client_->engine().application_input().data.push_back(hs::bytes(hs::byte_view(reinterpret_cast<const uint8_t*>(get), sizeof get - 1)));
    client_->engine().application_input().changed();
    pump([this] { return received_text().find("</HTML>") != std::string::npos || client_->engine().state() != engine::connected; });
    EXPECT_EQ(received_text().rfind("HTTP/1.0 200 ok", 0), 0u) << received_text().substr(0, 200) << errors_text();
    client_.reset();
  }
}

// After connected: a server that goes away without close_notify ends the
// second generation with decode_error; a DTLS 1.2 handshake completes over
// UDP through the cookie exchange; a server that asks for a certificate
// gets an empty list and completes.
TEST_F(TlsClientOpenSsl, EndingsAndDatagramHandshake) {
  make_rsa_certificate(2048);
  {
    auto server = std::make_unique<openssl_server>(std::vector<std::string>{"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2"});
    handshake(*server, options_for({0xC0, 0x2F}));
    client_->engine().continue_handshake();
    pump([this] { return client_->engine().state() != engine::connecting; });
    ASSERT_EQ(client_->engine().state(), engine::connected) << errors_text();
    server.reset();  // killed: the connection ends without close_notify
    pump([this] { return client_->engine().state() != engine::connected; });
    EXPECT_EQ(client_->engine().state(), 7);
    ASSERT_FALSE(client_->engine().errors().empty());
    EXPECT_EQ(client_->engine().errors()[0].code, tls::alert_description::decode_error);
    EXPECT_EQ(kivo::string(client_->engine().errors()[0].note), "Incoming data finished without close notify alert.");
  }
  {
    openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2", "-verify", "1"});
    handshake(server, options_for({0xC0, 0x2F}));
    ASSERT_NE(client_->engine().certificate_request(), nullptr);
    client_->engine().continue_handshake();
    pump([this] { return client_->engine().state() != engine::connecting; });
    EXPECT_EQ(client_->engine().state(), engine::connected) << errors_text();
  }
  {
    openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-dtls1_2", "-listen"}, true);
    tls::client2_options o = options_for({0xC0, 0x2F});
    o.min_version = tls::tls_1_1;
    handshake(server, o, hs::transport_dtls);
    ASSERT_EQ(client_->engine().state(), engine::received_server_hello_done) << errors_text();
    client_->engine().continue_handshake();
    pump([this] { return client_->engine().state() != engine::connecting; });
    EXPECT_EQ(client_->engine().state(), engine::connected) << errors_text();
  }
}

// A server that requires a client certificate: the client sends its chain
// and a CertificateVerify signed with the pair the server asks for, and the
// handshake completes.
TEST_F(TlsClientOpenSsl, ClientCertificateAndCertificateVerify) {
  make_rsa_certificate(2048);
  ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("ck.pem") + " -out " + path("cc.pem") +
                " -days 2 -subj /CN=client"),
            0);
  std::string pem_text;
  for (const char* name : {"cc.pem", "ck.pem"}) {
    FILE* f = fopen(path(name).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for (int ch; (ch = fgetc(f)) != EOF;) pem_text.push_back(static_cast<char>(ch));
    fclose(f);
  }
  kivo::shared_ptr<kivo::public_key_cryptography::pem::binary_data> pem(new kivo::public_key_cryptography::pem::binary_data);
  kivo::public_key_cryptography::pem::reader::read(*pem, kivo::array_const_ref<char>(pem_text.data(), static_cast<int32_t>(pem_text.size())));
  auto certificate = kivo::make_shared<tls::private_certificate>(pem);
  ASSERT_TRUE(certificate->is_usable());

  for (const char* sigalgs : {"RSA+SHA512", "RSA+SHA256"}) {
    SCOPED_TRACE(sigalgs);
    openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2", "-Verify", "1", "-sigalgs", sigalgs});
    handshake(server, options_for({0xC0, 0x2F}));
    if (HasFatalFailure()) return;
    ASSERT_NE(client_->engine().certificate_request(), nullptr);
    client_->engine().set_client_certificate(certificate);
    client_->engine().continue_handshake();
    pump([this] { return client_->engine().state() != engine::connecting; });
    EXPECT_EQ(client_->engine().state(), engine::connected) << errors_text();
    client_.reset();
  }
}

// A client destroyed while its key exchange runs on the pool: the work's
// answer reaches nobody (under the sanitizers a late delivery would show).
TEST_F(TlsClientOpenSsl, ClosedWhileTheKeyExchangeRuns) {
  make_rsa_certificate(2048);
  openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2"});
  for (int i = 0; i < 3; ++i) {
    handshake(server, options_for({0xC0, 0x2F}));
    if (HasFatalFailure()) return;
    ASSERT_EQ(client_->engine().state(), engine::received_server_hello_done) << errors_text();
    if (i == 1) client_->engine().continue_handshake();
    client_.reset();
    close_socket();
    for (int k = 0; k < 20; ++k) {
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// The server's HelloRequest (s_server's "r" command) is answered with one
// warning no_renegotiation alert record and the client stays connected;
// OpenSSL's server itself then gives up with a fatal handshake_failure,
// which the client records as received (the connection cannot be kept
// against this peer).
TEST_F(TlsClientOpenSsl, HelloRequestIsRefused) {
  make_rsa_certificate(2048);
  openssl_server server(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:{port}"},
                        {"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2"}, false);
  handshake(server, options_for({0xC0, 0x2F}));
  if (HasFatalFailure()) return;
  client_->engine().continue_handshake();
  pump([this] { return client_->engine().state() != engine::connecting; });
  ASSERT_EQ(client_->engine().state(), engine::connected) << errors_text();
  EXPECT_EQ(alert_records_sent_, 0);
  server.command("r\n");
  pump([this] { return alert_records_sent_ > 0 || client_->engine().state() != engine::connected; });
  EXPECT_EQ(alert_records_sent_, 1);
  pump([this] { return client_->engine().state() != engine::connected; });
  ASSERT_EQ(client_->engine().errors().size(), 1) << errors_text();
  EXPECT_EQ(client_->engine().errors()[0].code, tls::alert_description::handshake_failure);
  EXPECT_EQ(alert_records_sent_, 1) << "no alert is sent back for the server's";
}

// A relay without the server's key puts one plaintext application-data
// record in front of the genuine server's first flight. Both client
// generations end the connection with a fatal unexpected_message and hand
// none of the forged bytes over; the same relay forwarding only what the
// server sent lets the connection through.
TEST_F(TlsClientOpenSsl, ApplicationDataBeforeTheServerFinishedIsRefused) {
  if (!test_peers::tool_on_path("python3")) GTEST_SKIP() << "python3 is not installed";
  make_rsa_certificate(2048);
  openssl_server server({"-cert", path("c.pem"), "-key", path("k.pem"), "-tls1_2", "-rev"});
  const int probe = server.connect_socket();
  ASSERT_GE(probe, 0) << "s_server did not start";
  close(probe);
  const std::string forged = keyless_relay_test::plaintext_record(tls::ct_application_data, "FORGED\n");
  for (const bool inject : {false, true}) {
    SCOPED_TRACE(inject ? "forged record" : "plain relay");
    keyless_relay_test::keyless_relay relay(server.port(), inject ? forged : std::string());
    ASSERT_NE(relay.port(), 0) << "the relay did not start";

    // Second generation: a whole exchange with the line-reversing server.
    handshake_on(server.connect_socket(relay.port()), options_for({0xC0, 0x2F}));
    if (HasFatalFailure()) return;
    if (client_->engine().state() == engine::received_server_hello_done) {
      client_->engine().continue_handshake();
      pump([this] { return client_->engine().state() != engine::connecting; });
    }
    if (inject) {
      EXPECT_EQ(client_->engine().state(), 7) << "error, in the second generation's numbering";
      ASSERT_FALSE(client_->engine().errors().empty());
      EXPECT_EQ(client_->engine().errors()[0].code, tls::alert_description::unexpected_message);
      EXPECT_EQ(received_text(), "");
    } else {
      ASSERT_EQ(client_->engine().state(), engine::connected) << errors_text();
      const char line[] = "relayed\n";
      client_->engine().application_input().data.push_back(hs::bytes(hs::byte_view(reinterpret_cast<const uint8_t*>(line), sizeof line - 1)));
      client_->engine().application_input().changed();
      pump([this] { return received_text().find('\n') != std::string::npos || client_->engine().state() != engine::connected; });
      EXPECT_EQ(received_text(), "deyaler\n");
    }
    client_.reset();
    close_socket();

    // First generation: up to the server's ServerHelloDone.
    const int s = server.connect_socket(relay.port());
    ASSERT_GE(s, 0);
    tls::client c(hs::transport_tls, kivo::shared_ptr<kivo::message::dispatcher>());
    c.engine().set_output_notifications([] {}, [&] {
      auto& out = c.engine().network_output_ring();
      while (!out.empty()) {
        hs::bytes b = out.take_front();
        (void)!send(s, b.data(), static_cast<size_t>(b.size()), MSG_NOSIGNAL);
      }
    });
    c.start(options_for({0xC0, 0x2F}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.engine().state() == engine::waiting_for_server_hello_done && std::chrono::steady_clock::now() < until) {
      settle();
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        uint8_t buf[16384];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        c.engine().network_input().data.push_back(hs::bytes(hs::byte_view(buf, static_cast<int32_t>(n))));
        c.engine().post_network_input();
      }
    }
    settle();
    if (inject) {
      EXPECT_GE(c.engine().state(), engine::disconnecting);
      ASSERT_FALSE(c.engine().errors().empty());
      EXPECT_EQ(c.engine().errors()[0].code, tls::alert_description::unexpected_message);
      EXPECT_TRUE(c.engine().application_output_ring().empty());
    } else {
      EXPECT_EQ(c.engine().state(), engine::received_server_hello_done);
    }
    close(s);
  }
}

}  // namespace tls_client_openssl_test
