// link: OpenSSL::SSL OpenSSL::Crypto
// Bulk receive through the high-level stream socket: 100 MB sent by a writer
// thread over loopback, plain TCP and TLS (AES-128-GCM), read into the
// socket's input pipe (read_at_least, consume, re-arm) on the message loop.
// References in the same run: a blocking recv() loop and an OpenSSL client
// (SSL_read loop). A third pair lets input.data grow without
// consuming it, against recv() appending 2048-byte reads to a std::vector,
// to show what growing the pipe costs next to the copy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_high_level_stream_socket.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "openssl_masked_rerun.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
namespace hl = kivo::network::high_level;

constexpr size_t bulk_bytes = 100u << 20;

// A certificate and key for the TLS writer, made once.
struct credentials {
  std::filesystem::path dir;
  std::string cert, key;
  bool ok = false;
  credentials() {
    dir = std::filesystem::temp_directory_path() / ("bench_hl_stream_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    key = (dir / "k.pem").string();
    cert = (dir / "c.pem").string();
    ok = system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                 " -days 2 -subj /CN=localhost >/dev/null 2>&1")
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

// Accepts one connection and writes `total` bytes to it (through OpenSSL
// when tls), then closes.
struct writer {
  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::thread thread;
  writer(size_t total, bool tls) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    thread = std::thread([this, total, tls]() mutable {
      const int s = ::accept(listen_fd, nullptr, nullptr);
      std::vector<char> chunk(1 << 16, 'x');
      SSL_CTX* ctx = nullptr;
      SSL* ssl = nullptr;
      if (tls) {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256");
        SSL_CTX_set1_groups_list(ctx, "P-256");
        SSL_CTX_use_certificate_file(ctx, the_credentials().cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, the_credentials().key.c_str(), SSL_FILETYPE_PEM);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        if (SSL_accept(ssl) != 1) total = 0;
      }
      size_t sent = 0;
      while (sent < total) {
        const int want = int(std::min(chunk.size(), total - sent));
        const ssize_t k = tls ? SSL_write(ssl, chunk.data(), want) : ::send(s, chunk.data(), size_t(want), MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += size_t(k);
      }
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
      }
      ::close(s);
    });
  }
  ~writer() {
    thread.join();
    ::close(listen_fd);
  }
};

struct hl_reader {
  kivo::message_loop loop;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
  hl_reader() {
    comm._certificate_decision = net::communicator2::certificate_decision(
        [](const net::address&, const kivo::array<kivo::array_const_ref<uint8_t>>&) { return true; });
  }
  uint32_t last_flags = 0;
  std::string last_errors;
  // Reads until the writer closes; consume=false keeps every byte in the pipe.
  size_t run(uint16_t port, bool tls, bool consume) {
    net::address remote;
    remote.ipv4 = 0x7F000001;
    remote.port = port;
    remote.host = kivo::string("localhost");
    net::stream_socket_options o;
    o.protocol = tls ? net::stream_protocol::tls : net::stream_protocol::tcp;
    hl::stream_socket s = comm.connect_stream(kivo::optional<net::address>(remote), o, kivo::string("bench"), "Bench.");
    hl::stream_endpoint ep;
    s.attach(ep);
    size_t got = 0;
    ep.input.changed = kivo::callback<void()>([&] {
      if (consume) {
        got += size_t(ep.input.data.size());
        ep.input.data.clear();
      }
      s.read_at_least(1);
    });
    s.read_at_least(1);
    platform::pump_run_until([&] { return s.flags().has(hl::stream_socket_flags::read_finished | hl::stream_socket_flags::error); },
                             120000);
    if (!consume) got = size_t(ep.input.data.size());
    else got += size_t(ep.input.data.size());
    last_flags = s.flags().value;
    kivo::error_stack e;
    s.errors(e);
    last_errors = std::string(e.to_string().data(), size_t(e.to_string().size()));
    return got;
  }
};

void tcp_ours(benchmark::State& state) {
  hl_reader r;
  for (auto _ : state) {
    writer w(bulk_bytes, false);
    if (r.run(w.port, false, true) != bulk_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bulk_bytes));
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void tcp_blocking(benchmark::State& state) {
  for (auto _ : state) {
    writer w(bulk_bytes, false);
    const int fd = connect_loopback(w.port);
    std::vector<char> buffer(1 << 16);
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    ::close(fd);
    if (got != bulk_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bulk_bytes));
}

void tls_ours(benchmark::State& state) {
  if (!the_credentials().ok) return state.SkipWithError("no certificate (openssl tool missing)");
  hl_reader r;
  for (auto _ : state) {
    writer w(bulk_bytes, true);
    if (r.run(w.port, true, true) != bulk_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bulk_bytes));
}

void tls_openssl(benchmark::State& state) {
  if (!the_credentials().ok) return state.SkipWithError("no certificate (openssl tool missing)");
  for (auto _ : state) {
    writer w(bulk_bytes, true);
    const int fd = connect_loopback(w.port);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    size_t got = 0;
    if (SSL_connect(ssl) == 1) {
      std::vector<char> buffer(1 << 16);
      for (;;) {
        const int n = SSL_read(ssl, buffer.data(), int(buffer.size()));
        if (n <= 0) break;
        got += size_t(n);
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    if (got != bulk_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bulk_bytes));
}

void growth_ours(benchmark::State& state) {
  const size_t growth_bytes = size_t(state.range(0)) << 20;
  hl_reader r;
  for (auto _ : state) {
    writer w(growth_bytes, false);
    const size_t got = r.run(w.port, false, false);
    if (got != growth_bytes) {
      const std::string why = "short transfer: " + std::to_string(got) + " bytes, flags " + std::to_string(r.last_flags) + " " + r.last_errors;
      state.SkipWithError(why.c_str());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(growth_bytes));
}

void growth_vector(benchmark::State& state) {
  const size_t growth_bytes = size_t(state.range(0)) << 20;
  for (auto _ : state) {
    writer w(growth_bytes, false);
    const int fd = connect_loopback(w.port);
    std::vector<char> all;
    for (;;) {
      const size_t at = all.size();
      all.resize(at + 2048);
      const ssize_t n = ::recv(fd, all.data() + at, 2048, 0);
      all.resize(at + size_t(n > 0 ? n : 0));
      if (n <= 0) break;
    }
    ::close(fd);
    if (all.size() != growth_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(growth_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_openssl_masked_too(argc, argv, [](bool masked) {
    if (!masked) {
      benchmark::RegisterBenchmark("tcp_100mb/ours", tcp_ours)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark("tcp_100mb/blocking_recv", tcp_blocking)
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      // In MiB. The pipe's storage doubles when short, so filling it is
      // linear in the size (64 MiB included).
      benchmark::RegisterBenchmark("grow/ours", growth_ours)->Arg(1)->Arg(2)->Arg(4)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark("grow/recv_vector", growth_vector)
          ->Arg(1)->Arg(2)->Arg(4)->Arg(64)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark("tls_100mb/ours", tls_ours)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("tls_100mb/openssl", tls_openssl)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
  });
}
