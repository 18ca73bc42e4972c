// link: OpenSSL::SSL OpenSSL::Crypto
// Bulk receive through the low-latency TLS socket: an in-process OpenSSL
// server sends 100 MB of AES-128-GCM application data over loopback TCP;
// our socket decrypts it on its group's worker and the owner thread reads
// it out, against an OpenSSL client reading the same stream with SSL_read
// on a blocking socket. The handshake is outside the timed part: each
// client asks for the data with one byte once it is connected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_low_latency_tls_client_socket.h"
#include "openssl_masked_rerun.h"

namespace {

namespace ll = kivo::network::low_latency;
constexpr size_t total_bytes = 100u << 20;

struct credentials {
  std::filesystem::path dir;
  bool ready = false;
  credentials() {
    dir = std::filesystem::temp_directory_path() / ("bench_ll_tls_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ready = system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "k.pem").string() + " -out " +
                    (dir / "c.pem").string() + " -days 2 -subj /CN=localhost >/dev/null 2>&1")
                       .c_str()) == 0;
  }
  ~credentials() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

credentials& the_credentials() {
  static credentials c;
  return c;
}

// One connection: accept, handshake, wait for the client's byte, send
// everything, close_notify.
struct server {
  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::thread thread;
  server() {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(ctx, "P-256");
    SSL_CTX_use_certificate_file(ctx, (the_credentials().dir / "c.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (the_credentials().dir / "k.pem").c_str(), SSL_FILETYPE_PEM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      const int s = ::accept(listen_fd, nullptr, nullptr);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, s);
      char go = 0;
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, &go, 1) == 1) {
        std::vector<char> chunk(1 << 16, 'x');
        size_t sent = 0;
        while (sent < total_bytes) {
          const int k = SSL_write(ssl, chunk.data(), int(std::min(chunk.size(), total_bytes - sent)));
          if (k <= 0) break;
          sent += size_t(k);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(s);
    });
  }
  ~server() {
    thread.join();
    ::close(listen_fd);
    SSL_CTX_free(ctx);
  }
};

void ll_tls_ours(benchmark::State& state) {
  if (!the_credentials().ready) {
    state.SkipWithError("openssl req failed");
    return;
  }
  ll::platform::communicator comm;
  for (auto _ : state) {
    state.PauseTiming();
    server srv;
    kivo::network::address remote;
    remote.ipv4 = 0x7F000001;
    remote.port = srv.port;
    ll::stream_socket raw = comm.connect_stream(kivo::optional<kivo::network::address>(), remote,
                                                kivo::network::stream_socket_options(), kivo::string("bench"));
    ll::tls::client_stream_socket::options o;
    o.verify_certificate = kivo::callback<void(kivo::network::certificate_async_operation)>(
        [](kivo::network::certificate_async_operation op) { op.complete(true, nullptr); });
    ll::stream_socket s(kivo::auto_ptr<ll::stream_socket::abstract_concept>(
        new ll::stream_socket::model<ll::tls::client_stream_socket>(std::move(raw), kivo::network::tls_options(), o)));
    std::mutex m;
    std::condition_variable cv;
    bool changed = false;
    s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
      std::lock_guard<std::mutex> g(m);
      changed = true;
      cv.notify_one();
    }));
    auto wait_change = [&] {
      std::unique_lock<std::mutex> g(m);
      cv.wait_for(g, std::chrono::milliseconds(50), [&] { return changed; });
      changed = false;
    };
    using sf = ll::stream_socket_flags;
    while ((s.flags() & (sf::write_would_block | sf::error)) == sf::write_would_block) wait_change();
    state.ResumeTiming();
    const uint8_t go = 'g';
    s.write(kivo::array_const_ref<uint8_t>(&go, 1));
    std::vector<uint8_t> buffer(1 << 16);
    size_t got = 0;
    for (;;) {
      const ll::transfer_result r = s.read(kivo::array_ref<uint8_t>(buffer.data(), int32_t(buffer.size())));
      got += r.count;
      if (r.status == ll::stream_error::finished || (s.flags() & sf::error)) break;
      if (r.status == ll::stream_error::would_block) wait_change();
    }
    state.PauseTiming();
    if (got != total_bytes) state.SkipWithError("short transfer");
    s.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes));
}

void ll_tls_openssl(benchmark::State& state) {
  if (!the_credentials().ready) {
    state.SkipWithError("openssl req failed");
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  for (auto _ : state) {
    state.PauseTiming();
    server srv;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(srv.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    state.ResumeTiming();
    const char go = 'g';
    SSL_write(ssl, &go, 1);
    std::vector<char> buffer(1 << 16);
    size_t got = 0;
    for (;;) {
      const int n = SSL_read(ssl, buffer.data(), int(buffer.size()));
      if (n <= 0) break;
      got += size_t(n);
    }
    state.PauseTiming();
    if (got != total_bytes) state.SkipWithError("short transfer");
    SSL_free(ssl);
    ::close(fd);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes));
  SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_openssl_masked_too(argc, argv, [](bool) {
    benchmark::RegisterBenchmark("ll_tls_receive_100mb/ours", ll_tls_ours)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ll_tls_receive_100mb/openssl", ll_tls_openssl)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  });
}
