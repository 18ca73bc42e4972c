// link: OpenSSL::SSL OpenSSL::Crypto
// The TLS client against one `openssl s_server` on loopback, paired with an
// OpenSSL client in the same run: full handshakes (ECDHE-RSA on P-256 with
// an RSA-2048 certificate) and bulk AES-128-GCM application data to the
// server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"
#include "openssl_masked_rerun.h"
#include "platform/message_window.h"

namespace {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
using engine = tls::handshake_engine;

constexpr int64_t bulk_bytes = 100LL * 1024 * 1024;

struct server {
  int port = 0;
  pid_t pid = -1;
  int stdin_fd = -1;
  std::filesystem::path dir;

  server() {
    dir = std::filesystem::temp_directory_path() / ("bench_tls_client_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string k = (dir / "k.pem").string(), c = (dir / "c.pem").string();
    if (system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + k + " -out " + c +
                " -days 2 -subj /CN=localhost >/dev/null 2>&1").c_str()) != 0)
      return;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    port = ntohs(a.sin_port);
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-quiet", "-tls1_2",
                                  "-cert", c, "-key", k, "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "P-256"};
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe(in) != 0) return;
    stdin_fd = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    for (int i = 0; i < 100; ++i) {
      const int t = connect_socket();
      if (t >= 0) {
        close(t);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~server() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (stdin_fd >= 0) close(stdin_fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  int connect_socket() const {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
};

server& the_server() {
  static server s;
  return s;
}

// Our client2 on one connection, pumped by this thread.
struct our_connection {
  int sock;
  tls::background_key_exchange runner;
  tls::client_pipe app_out, net_out;
  tls::client2 client{hs::transport_tls, kivo::shared_ptr<kivo::message::dispatcher>(), &runner};
  // errno of the first send that failed (0: none failed); the records not
  // sent then stay in net_out.
  int send_error = 0;
  int64_t bytes_sent = 0;

  explicit our_connection(int s) : sock(s) {
    net_out.changed = [this] {
      while (send_error == 0 && !net_out.data.empty()) {
        hs::bytes b = net_out.data.take_front();
        const uint8_t* p = b.data();
        int32_t left = b.size();
        while (left > 0) {
          const ssize_t n = send(sock, p, static_cast<size_t>(left), MSG_NOSIGNAL);
          if (n <= 0) {
            send_error = n < 0 ? errno : EPIPE;
            return;
          }
          bytes_sent += n;
          p += n;
          left -= static_cast<int32_t>(n);
        }
      }
    };
    client.connect_pipes(&app_out, &net_out);
  }
  void pump_until(engine::state_type leave) {
    // Wakes for the socket and for this thread's message queue alike, as an
    // owner's loop does: the key exchange's completion is a posted message.
    while (client.engine().state() == leave) {
      platform::pump_pending();
      pollfd p[2] = {{sock, POLLIN, 0}, {platform::message_queue_fd(), POLLIN, 0}};
      if (poll(p, 2, 1) > 0 && (p[0].revents & POLLIN)) {
        uint8_t buf[65536];
        const ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) return;
        client.engine().network_input().data.push_back(hs::bytes(hs::byte_view(buf, static_cast<int32_t>(n))));
        client.engine().network_input().changed();
      }
    }
  }
  bool handshake() {
    tls::client2_options o;
    o.cipher_suites.push_back(tls::cipher_suite{0xC0, 0x2F});
    o.elliptic_curves.push_back(tls::named_curve::secp256r1);
    client.start(o);
    pump_until(engine::waiting_for_server_hello_done);
    if (client.engine().state() != engine::received_server_hello_done) return false;
    client.engine().continue_handshake();
    pump_until(engine::connecting);
    return client.engine().state() == engine::connected;
  }
};

void handshake_ours(benchmark::State& st) {
  kivo::message_loop loop;
  for (auto _ : st) {
    const int s = the_server().connect_socket();
    our_connection c(s);
    if (!c.handshake()) st.SkipWithError("handshake failed");
    close(s);
  }
}

SSL_CTX* openssl_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256");
  SSL_CTX_set1_groups_list(ctx, "P-256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

void handshake_openssl(benchmark::State& st) {
  SSL_CTX* ctx = openssl_context();
  for (auto _ : st) {
    const int s = the_server().connect_socket();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_connect(ssl) != 1) st.SkipWithError("handshake failed");
    SSL_free(ssl);
    close(s);
  }
  SSL_CTX_free(ctx);
}

void bulk_ours(benchmark::State& st) {
  kivo::message_loop loop;
  const hs::bytes chunk = [] {
    hs::bytes b;
    b.resize(16384, 0x61);
    return b;
  }();
  for (auto _ : st) {
    st.PauseTiming();
    const int s = the_server().connect_socket();
    auto c = std::make_unique<our_connection>(s);
    if (!c->handshake()) {
      st.SkipWithError("handshake failed");
      close(s);
      break;
    }
    const int64_t before = c->bytes_sent;
    st.ResumeTiming();
    for (int64_t sent = 0; sent < bulk_bytes && c->send_error == 0; sent += chunk.size()) {
      c->client.engine().application_input().data.push_back(hs::bytes(chunk));
      c->client.engine().application_input().changed();
    }
    st.PauseTiming();
    // Every byte must have left as records (at least the plaintext, plus
    // record overhead), or the row measured less than it claims.
    const int64_t wire = c->bytes_sent - before;
    const int error = c->send_error;
    const bool pending = !c->net_out.data.empty() || !c->client.engine().application_input().data.empty();
    c.reset();
    close(s);
    if (error != 0 || pending || wire < bulk_bytes) {
      st.SkipWithError(("send failed: " + std::string(error ? std::strerror(error) : "records left unsent") + " after " +
                        std::to_string(wire) + " bytes")
                           .c_str());
      break;
    }
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * bulk_bytes);
}

void bulk_openssl(benchmark::State& st) {
  SSL_CTX* ctx = openssl_context();
  std::vector<uint8_t> chunk(16384, 0x61);
  for (auto _ : st) {
    st.PauseTiming();
    const int s = the_server().connect_socket();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_connect(ssl) != 1) {
      st.SkipWithError("handshake failed");
      SSL_free(ssl);
      close(s);
      break;
    }
    st.ResumeTiming();
    for (int64_t sent = 0; sent < bulk_bytes; sent += static_cast<int64_t>(chunk.size()))
      if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) {
        st.SkipWithError("write failed");
        break;
      }
    st.PauseTiming();
    SSL_free(ssl);
    close(s);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * bulk_bytes);
  SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_openssl_masked_too(argc, argv, [](bool) {
    benchmark::RegisterBenchmark("handshake/ours", handshake_ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("handshake/openssl", handshake_openssl)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("bulk/ours", bulk_ours)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("bulk/openssl", bulk_openssl)->Unit(benchmark::kMillisecond)->Iterations(3);
  });
}
