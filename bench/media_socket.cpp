// link: siplib ref::nice
// The media socket's hot paths against their floors, in the same run:
// - media_rx: 64 RTP datagrams from a plain socket through the low-latency
//   backend's worker and the media socket's receive path into a null sink,
//   against a minimal epoll + recvmsg loop on one socket (the kernel floor);
//   time per datagram.
// - stun_demux: telling STUN from media for one datagram (a Binding request
//   and an RTP packet alternately), against libnice's
//   stun_message_validate_buffer_length on the same bytes.
// - turn_send: one 172-byte media datagram sent through a TURN channel
//   (ChannelData framing, NAT64 check, backend lookup, sendto) against a
//   plain sendto of the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stun/stunmessage.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "RtpSettings.h"
#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocketStun.h"
#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_random_uniform.h"

namespace {

using kivo::network::address;
namespace stun = kivo::network::stun;
using Rtp::Private::UdpSocket;

constexpr int kBatch = 64;

address loopback(uint16_t port) {
  address a;
  a.ipv4 = 0x7F000001;
  a.port = port;
  return a;
}

int boundSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  const int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

sockaddr_in to(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

struct NullSink final : Rtp::Bridge::IIncomingUdpDataSink {
  void incomingUdpDataSinkWrite(const address&, const address&, const uint8_t*, uint32_t) override {
    count.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int64_t> count{0};
};

kivo::array<kivo::network::interface_description> loopbackInterface() {
  kivo::array<kivo::network::interface_description> itf;
  kivo::network::interface_description d;
  d.name = "lo";
  d.address = loopback(0);
  itf.push_back(d);
  return itf;
}

uint8_t rtp[172] = {0x80, 0x00, 0x12, 0x34};

void media_rx_ours(benchmark::State& state) {
  kivo::message_loop loop;
  kivo::network::low_latency::platform::communicator sockets;
  Rtp::Private::SharedContext context;
  context.lowLatency = &sockets;
  NullSink sink;
  int result = 0;
  UdpSocket socket(context, 1, Rtp::HintAddresses(), loopbackInterface(), 0, &sink, &result, "B");
  socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::Disabled, {}, {});
  uint16_t peerPort = 0;
  const int peer = boundSocket(peerPort);
  const address local = socket.entries()[0]->localAddress;
  socket.start(local, loopback(peerPort));
  const sockaddr_in dest = to(local.port);
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      ::sendto(peer, rtp, sizeof rtp, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    expected += kBatch;
    while (sink.count.load(std::memory_order_acquire) < expected) {
      // A datagram lost to a full buffer would stall the loop: resend.
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::close(peer);
}

void media_rx_epoll(benchmark::State& state) {
  uint16_t port = 0, peerPort = 0;
  const int fd = boundSocket(port);
  const int peer = boundSocket(peerPort);
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  const sockaddr_in dest = to(port);
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    uint8_t buffer[2048];
    epoll_event out[8];
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(ep, out, 8, 50);
      for (int i = 0; i < n; ++i) {
        for (;;) {
          sockaddr_in from{};
          iovec iov{buffer, sizeof buffer};
          msghdr m{};
          m.msg_name = &from;
          m.msg_namelen = sizeof from;
          m.msg_iov = &iov;
          m.msg_iovlen = 1;
          if (::recvmsg(fd, &m, MSG_DONTWAIT) < 0) break;
          received.fetch_add(1, std::memory_order_release);
        }
      }
    }
  });
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      ::sendto(peer, rtp, sizeof rtp, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    expected += kBatch;
    while (received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  stop = true;
  worker.join();
  ::close(ep);
  ::close(fd);
  ::close(peer);
}

std::vector<std::vector<uint8_t>> demuxInputs() {
  stun::message m;
  m.method = stun::binding;
  m.transaction_id.generate();
  Rtp::Private::UdpSocketStun::setText(m.attributes, stun::attribute::username, "abcdefgh:ijklmnopqrstuvw");
  kivo::array<uint8_t> out;
  stun::encode_short_term(m, out, "0123456789ABCDEF012345", true);
  return {std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(rtp, rtp + sizeof rtp)};
}

void stun_demux_ours(benchmark::State& state) {
  const auto inputs = demuxInputs();
  size_t i = 0;
  for (auto _ : state) {
    const auto& d = inputs[i++ & 1];
    Rtp::Private::UdpSocketStun::StunView v;
    benchmark::DoNotOptimize(Rtp::Private::UdpSocketStun::viewStun(d.data(), uint32_t(d.size()), v));
  }
}

void stun_demux_libnice(benchmark::State& state) {
  const auto inputs = demuxInputs();
  size_t i = 0;
  for (auto _ : state) {
    const auto& d = inputs[i++ & 1];
    benchmark::DoNotOptimize(stun_message_validate_buffer_length(d.data(), d.size(), true));
  }
}

// A socket whose media goes through a TURN channel; the "server" is a plain
// socket that the setup answers once and that then just absorbs.
void turn_send_ours(benchmark::State& state) {
  kivo::message_loop loop;
  kivo::network::low_latency::platform::communicator sockets;
  kivo::random::uniform::generator random;
  Rtp::Private::SharedContext context;
  context.lowLatency = &sockets;
  context.random = &random;
  NullSink sink;
  int result = 0;
  UdpSocket socket(context, 1, Rtp::HintAddresses(), loopbackInterface(), 0, &sink, &result, "B");
  uint16_t serverPort = 0;
  const int server = boundSocket(serverPort);
  kivo::auto_ptr<UdpSocket::Server> record(new UdpSocket::Server);
  record->address = loopback(serverPort);
  socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::TurnAlways, std::move(record), {});
  socket.tick(1);
  uint8_t buffer[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
  stun::message allocate, ok;
  kivo::array<uint8_t> ii;
  if (n <= 0 || !stun::decode(allocate, ii, buffer, int32_t(n))) {
    state.SkipWithError("no Allocate");
    return;
  }
  ok.message_class = stun::success;
  ok.method = stun::allocate;
  ok.transaction_id = allocate.transaction_id;
  Rtp::Private::UdpSocketStun::setXorAddress(ok, stun::attribute::xor_relayed_address, loopback(50000));
  kivo::array<uint8_t> wire;
  stun::encode_plain(ok, wire, true);
  ::sendto(server, wire.data(), size_t(wire.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
  for (int i = 0; i < 200 && !socket.gatheringFinished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    socket.tick(1);
  }
  if (!socket.gatheringFinished()) {
    state.SkipWithError("no relayed address");
    return;
  }
  socket.start(loopback(50000), loopback(7000));
  for (auto _ : state) socket.sendData(rtp, sizeof rtp);
  ::close(server);
}

void turn_send_sendto(benchmark::State& state) {
  uint16_t port = 0, serverPort = 0;
  const int fd = boundSocket(port);
  const int server = boundSocket(serverPort);
  const sockaddr_in dest = to(serverPort);
  for (auto _ : state) ::sendto(fd, rtp, sizeof rtp, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  ::close(fd);
  ::close(server);
}

}  // namespace

BENCHMARK(media_rx_ours)->Name("media_rx/ours")->UseRealTime();
BENCHMARK(media_rx_epoll)->Name("media_rx/epoll_recvmsg")->UseRealTime();
BENCHMARK(stun_demux_ours)->Name("stun_demux/ours");
BENCHMARK(stun_demux_libnice)->Name("stun_demux/libnice");
BENCHMARK(turn_send_ours)->Name("turn_send/ours")->UseRealTime();
BENCHMARK(turn_send_sendto)->Name("turn_send/sendto")->UseRealTime();

SOFTPHONE_BENCH_MAIN();
