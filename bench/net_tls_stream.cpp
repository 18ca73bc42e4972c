// link: kivo
// Bulk receive through the communicator's stream stack: 100 MB sent by a
// kernel-side writer thread over loopback TCP, read by connection2 on its
// message loop (readiness notification, read until empty, re-arm), against
// a plain blocking recv() loop on the same kind of connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "kivo_net_connection2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"

namespace {

constexpr size_t total_bytes = 100u << 20;

struct sender {
  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::thread thread;
  sender() {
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
      std::vector<char> chunk(1 << 16, 'x');
      size_t sent = 0;
      while (sent < total_bytes) {
        const ssize_t k = ::send(s, chunk.data(), std::min(chunk.size(), total_bytes - sent), MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += size_t(k);
      }
      ::close(s);
    });
  }
  ~sender() {
    thread.join();
    ::close(listen_fd);
  }
};

void tcp_ours(benchmark::State& state) {
  kivo::message_loop loop;
  kivo::network::communicator2 comm{
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>()};
  for (auto _ : state) {
    sender s;
    kivo::network::connection2 c(comm, 1);
    kivo::network::address remote;
    remote.ipv4 = 0x7F000001;
    remote.port = s.port;
    size_t got = 0;
    std::vector<uint8_t> buffer(1 << 16);
    kivo::callback<void(int)> on_read;
    on_read = kivo::callback<void(int)>([&](int) {
      int n;
      while ((n = c.read(kivo::array_ref<uint8_t>(buffer.data(), int32_t(buffer.size())))) > 0) got += size_t(n);
      if (c.current_state() == kivo::network::connection2::state::connected) c.notify_can_read(on_read);
    });
    c.notify_can_read(on_read);
    c.connect(kivo::network::address(), remote, kivo::network::stream_socket_options{});
    platform::pump_run_until([&] { return c.current_state() == kivo::network::connection2::state::not_connected && got > 0; },
                             60000);
    if (got != total_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes));
}

void tcp_blocking(benchmark::State& state) {
  for (auto _ : state) {
    sender s;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buffer(1 << 16);
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    ::close(fd);
    if (got != total_bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total_bytes));
}

BENCHMARK(tcp_ours)->Name("tcp_100mb/ours")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tcp_blocking)->Name("tcp_100mb/blocking_recv")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

SOFTPHONE_BENCH_MAIN()
