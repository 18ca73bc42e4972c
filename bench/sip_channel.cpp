// link: ref::osip2
// A burst of 200 NOTIFY datagrams of 4 KB over loopback UDP into the SIP UDP
// channel on the real networking core (the low-latency socket's worker
// wakes the channel, which reads, parses, annotates and posts to the owner),
// against recvfrom plus
// libosip2's osip_message_parse of the same datagrams, in the same run. The
// sending side is outside the timed part for both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_net_sip_layer_transport_channel.h"
#include "kivo_net_sip_layer_transport_network.h"
#include "platform/message_window.h"

namespace layer = kivo::network::sip::layer;
namespace io = kivo::network::sip::layer::transport_io;

namespace {

constexpr int kBurst = 200;

int udp_socket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// The low-latency layer keeps its descriptors to itself; the reference's
// socket gets an 8 MB receive buffer, so the channel's socket (found by its
// port) gets the same, or the burst would overflow the default one.
void widen_receive_buffer(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    const uint16_t bound = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (bound != port) continue;
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return;
  }
}

std::vector<std::string> notifies() {
  std::vector<std::string> out;
  for (int i = 0; i < kBurst; ++i) {
    std::string body =
        "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
        std::to_string(i) + "\" state=\"full\" entity=\"sip:alice@example.com\">\n";
    int d = 0;
    while (body.size() < 3600)
      body += "<dialog id=\"d" + std::to_string(d++) +
              "\" direction=\"initiator\"><state>confirmed</state><local><identity>sip:alice@example.com</identity>"
              "</local></dialog>\n";
    body += "</dialog-info>\n";
    std::string m = "NOTIFY sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" +
                    std::to_string(i) +
                    ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>;tag=b1\r\n"
                    "Call-ID: n1@example.com\r\nCSeq: " + std::to_string(i + 1) +
                    " NOTIFY\r\nEvent: dialog\r\nSubscription-State: active;expires=3600\r\n"
                    "Contact: <sip:alice@127.0.0.1:5070>\r\nContent-Type: application/dialog-info+xml\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    out.push_back(m);
  }
  return out;
}

void send_burst(int from, uint16_t to_port, const std::vector<std::string>& burst) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to_port);
  a.sin_addr.s_addr = htonl(0x7F000001);
  for (const std::string& d : burst) sendto(from, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void drain(int fd) {
  char buf[9000];
  while (recv(fd, buf, sizeof buf, 0) >= 0) {
  }
}

void BM_ours(benchmark::State& state) {
  const std::vector<std::string> burst = notifies();
  uint16_t sport = 0;
  const int sfd = udp_socket(&sport);
  kivo::message_loop loop;
  kivo::network::communicator2 network(
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>());
  io::network_communicator comm(network);
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  settings.desired_local_address.ipv4 = 0x7F000001;
  int delivered = 0;
  {
    layer::transport2 transport(comm, registry, settings, "Bench");
    transport.request_callback = [&](kivo::auto_ptr<kivo::xml::tree>) { ++delivered; };
    transport.response_callback = [&](kivo::auto_ptr<kivo::xml::tree>) {};
    kivo::auto_ptr<kivo::xml::tree> m(new kivo::xml::tree("Request"));
    m->attributes.set("method", "OPTIONS");
    m->attributes.set("uri", "sip:b@127.0.0.1");
    m->attributes.set("version", "SIP/2.0");
    m->attributes.set("host", "127.0.0.1");
    m->attributes.set("port", std::to_string(sport).c_str());
    transport.do_send(std::move(m));
    auto* udp = static_cast<layer::transport2::udp_channel2*>(transport.channels()[0].get());
    platform::pump_run_until([&] { return udp->socket_state() == layer::transport2::udp_channel2::running; }, 2000);
    const uint16_t rport = udp->local_address().port;
    widen_receive_buffer(rport);
    platform::pump_run_for(20);
    drain(sfd);
    // The receive buffer starts at 2 KB and grows on the first long
    // datagrams, which are lost: warm it up outside the timed part.
    send_burst(sfd, rport, {burst[0], burst[1], burst[2]});
    platform::pump_run_for(50);
    for (auto _ : state) {
      state.PauseTiming();
      send_burst(sfd, rport, burst);
      delivered = 0;
      state.ResumeTiming();
      if (!platform::pump_run_until([&] { return delivered >= kBurst; }, 2000)) {
        state.SkipWithError(("datagrams lost: " + std::to_string(delivered)).c_str());
        break;
      }
    }
  }
  close(sfd);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
}

void BM_osip(benchmark::State& state) {
  static bool once = [] {
    parser_init();
    return true;
  }();
  (void)once;
  const std::vector<std::string> burst = notifies();
  uint16_t rport = 0, sport = 0;
  const int rfd = udp_socket(&rport), sfd = udp_socket(&sport);
  std::vector<char> buf(8192);
  for (auto _ : state) {
    state.PauseTiming();
    send_burst(sfd, rport, burst);
    state.ResumeTiming();
    // The same bound as ours: a datagram lost ends the row instead of
    // waiting for it forever.
    int got = 0;
    bool lost = false, refused = false;
    while (got < kBurst) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(rfd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        pollfd p{rfd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
          lost = true;
          break;
        }
        continue;
      }
      osip_message_t* m = nullptr;
      osip_message_init(&m);
      refused = osip_message_parse(m, buf.data(), size_t(n)) != 0;
      benchmark::DoNotOptimize(m);
      osip_message_free(m);
      if (refused) break;
      ++got;
    }
    if (lost || refused) {
      state.SkipWithError(((lost ? "datagrams lost: " : "datagram refused after ") + std::to_string(got)).c_str());
      break;
    }
  }
  close(rfd);
  close(sfd);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
}

}  // namespace

BENCHMARK(BM_ours)->Name("notify_burst/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_osip)->Name("notify_burst/osip")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
