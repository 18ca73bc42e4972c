// link: kivo
// Low-latency sockets against the kernel floor: a 64-byte UDP ping-pong
// between two socket groups (each a worker thread waiting on its sockets'
// network events) against a minimal ping-pong of two threads on epoll; the
// round trip (mean as the benchmark time, p50 as a counter) and packets per
// second with 32 datagrams in flight. Last, 1000 idle sockets in one group:
// wakes per second and CPU time while idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "kivo_net_low_latency_socket_platform.h"

namespace {

namespace ll = kivo::network::low_latency;
namespace llp = kivo::network::low_latency::platform;
using kivo::network::address;

constexpr int payload = 64;
constexpr int window = 32;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

address loopback(uint16_t port) {
  address a;
  a.ipv4 = 0x7F000001;
  a.port = port;
  return a;
}

double p50(std::vector<int64_t>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return double(v[v.size() / 2]);
}

// --- ours: two groups ----------------------------------------------------------

struct ours_pair {
  llp::communicator comm;
  ll::datagram_socket server, client;
  std::atomic<int64_t> pongs{0};
  std::atomic<int64_t> to_send{0};  // window mode: pings the client may still send
  bool windowed = false;
  uint8_t ping[payload] = {};

  ours_pair() {
    kivo::network::datagram_socket_options o;
    server = comm.listen_datagram(loopback(0), o, kivo::string("server"));
    uint16_t port = server.endpoints().local->port;
    client = comm.connect_datagram(kivo::optional<address>(loopback(0)), kivo::optional<address>(loopback(port)), o,
                                   kivo::string("client"));
    server.set_flags_changed_callback(ll::flags_changed_callback([this](const ll::flags_changed_parameters&) {
      uint8_t buf[256];
      address from;
      for (;;) {
        ll::transfer_result r = server.read(kivo::array_ref<uint8_t>(buf, 256), &from);
        if (r.status != ll::receive_error::no_error) break;
        server.write(kivo::array_const_ref<uint8_t>(buf, int32_t(r.count)), &from);
      }
    }));
    client.set_flags_changed_callback(ll::flags_changed_callback([this](const ll::flags_changed_parameters&) {
      uint8_t buf[256];
      for (;;) {
        ll::transfer_result r = client.read(kivo::array_ref<uint8_t>(buf, 256));
        if (r.status != ll::receive_error::no_error) break;
        pongs.fetch_add(1, std::memory_order_release);
        if (windowed && to_send.fetch_sub(1) > 0) send();
      }
    }));
  }
  void send() { client.write(kivo::array_const_ref<uint8_t>(ping, payload)); }
};

// --- the floor: two threads on epoll -----------------------------------------

struct epoll_pair {
  int server = -1, client = -1;
  int server_ep = -1, client_ep = -1;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pongs{0};
  std::atomic<int64_t> to_send{0};
  bool windowed = false;
  std::thread server_thread, client_thread;
  uint8_t ping[payload] = {};

  static int udp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  }
  static sockaddr_in name(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  static int watch(int s) {
    int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    return ep;
  }

  epoll_pair() {
    server = udp();
    client = udp();
    sockaddr_in sa = name(server);
    ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    server_ep = watch(server);
    client_ep = watch(client);
    server_thread = std::thread([this] {
      epoll_event ev;
      uint8_t buf[256];
      while (!stop.load(std::memory_order_relaxed)) {
        if (::epoll_wait(server_ep, &ev, 1, 100) <= 0) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          ::sendto(server, buf, size_t(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
    client_thread = std::thread([this] {
      epoll_event ev;
      uint8_t buf[256];
      while (!stop.load(std::memory_order_relaxed)) {
        if (::epoll_wait(client_ep, &ev, 1, 100) <= 0) continue;
        while (::recv(client, buf, sizeof buf, 0) > 0) {
          pongs.fetch_add(1, std::memory_order_release);
          if (windowed && to_send.fetch_sub(1) > 0) send();
        }
      }
    });
  }
  ~epoll_pair() {
    stop = true;
    server_thread.join();
    client_thread.join();
    for (int fd : {server, client, server_ep, client_ep}) ::close(fd);
  }
  void send() { ::send(client, ping, payload, MSG_NOSIGNAL); }
};

template <class Pair>
void round_trip(benchmark::State& state) {
  Pair p;
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    int64_t before = p.pongs.load(std::memory_order_acquire);
    int64_t t0 = now_ns();
    p.send();
    while (p.pongs.load(std::memory_order_acquire) == before) {
    }
    int64_t dt = now_ns() - t0;
    samples.push_back(dt);
    state.SetIterationTime(double(dt) * 1e-9);
  }
  state.counters["p50_us"] = p50(samples) / 1000.0;
}

template <class Pair>
void packets_per_second(benchmark::State& state) {
  Pair p;
  p.windowed = true;
  constexpr int64_t batch = 20000;
  for (auto _ : state) {
    int64_t before = p.pongs.load(std::memory_order_acquire);
    p.to_send.store(batch - window);
    for (int i = 0; i < window; ++i) p.send();
    while (p.pongs.load(std::memory_order_acquire) < before + batch) {
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void rtt_ours(benchmark::State& s) { round_trip<ours_pair>(s); }
void rtt_epoll(benchmark::State& s) { round_trip<epoll_pair>(s); }
void pps_ours(benchmark::State& s) { packets_per_second<ours_pair>(s); }
void pps_epoll(benchmark::State& s) { packets_per_second<epoll_pair>(s); }

BENCHMARK(rtt_ours)->Name("udp_round_trip/ours")->UseManualTime()->MinTime(2.0);
BENCHMARK(rtt_epoll)->Name("udp_round_trip/epoll")->UseManualTime()->MinTime(2.0);
BENCHMARK(pps_ours)->Name("udp_window32_batch20000/ours")->UseRealTime()->MinTime(2.0);
BENCHMARK(pps_epoll)->Name("udp_window32_batch20000/epoll")->UseRealTime()->MinTime(2.0);

// 1000 idle sockets: the group should wake once a second and cost nothing
// per socket meanwhile.
void idle_sockets(benchmark::State& state) {
  llp::communicator comm;
  kivo::network::datagram_socket_options o;
  std::vector<ll::datagram_socket> sockets;
  for (int i = 0; i < 1000; ++i) {
    sockets.push_back(comm.listen_datagram(loopback(0), o, kivo::string("idle")));
    sockets.back().set_flags_changed_callback(ll::flags_changed_callback([](const ll::flags_changed_parameters&) {}));
  }
  auto group = comm.group(kivo::string("idle"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // registered, settled
  double wakes_per_s = 0, cpu_ms_per_s = 0;
  for (auto _ : state) {
    uint64_t p0 = group.get()->passes();
    timespec c0, c1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    wakes_per_s = double(group.get()->passes() - p0) / 5.0;
    cpu_ms_per_s = ((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6) / 5.0;
  }
  state.counters["wakes_per_s"] = wakes_per_s;
  state.counters["cpu_ms_per_s"] = cpu_ms_per_s;
}
BENCHMARK(idle_sockets)->Name("idle_1000_sockets/ours")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

SOFTPHONE_BENCH_MAIN()
