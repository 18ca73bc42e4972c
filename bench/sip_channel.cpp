// link: ref::osip2
// A burst of 200 NOTIFY datagrams of 4 KB over loopback UDP into the SIP UDP
// channel (read, parse, annotate, post to the owner), against recvfrom plus
// libosip2's osip_message_parse of the same datagrams, in the same run. The
// sending side is outside the timed part for both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_net_sip_layer_transport_channel.h"

namespace layer = kivo::network::sip::layer;
namespace io = kivo::network::sip::layer::transport_io;

namespace {

constexpr int kBurst = 200;

// Runs posted messages when asked; timers are not needed here.
class bench_dispatcher final : public kivo::message::dispatcher {
 public:
  uint32_t post(kivo::auto_ptr<kivo::message>& m, uint32_t, int32_t mode, const void* target, const void*) override {
    if (mode != kivo::mode_immediate) {
      m.reset();
      return 0;
    }
    queue.push_back({static_cast<kivo::auto_ptr<kivo::message>&&>(m), target});
    return 1;
  }
  int32_t cancel_timer(uint32_t) override { return 0; }
  void cancel_all(const void* target) override {
    for (auto& e : queue)
      if (e.target == target) e.m.reset();
  }
  void cancel_key(const void*) override {}
  void cancel_target_key(const void*, const void*) override {}
  kivo::shared_ptr<multi_thread_context> get_multi_thread_context() override { return {}; }
  void run() {
    while (!queue.empty()) {
      entry e = static_cast<entry&&>(queue.front());
      queue.pop_front();
      if (e.m) e.m->handle();
    }
  }
  struct entry {
    kivo::auto_ptr<kivo::message> m;
    const void* target;
  };
  std::deque<entry> queue;
};

class loopback_socket;

class no_subscription final : public io::subscription {};

// The channel's socket on a real non-blocking UDP socket.
class loopback_socket final : public io::datagram_socket {
 public:
  loopback_socket(int fd, bench_dispatcher* d) : fd_(fd), loop_(d) {}
  uint32_t flags() override { return flags_; }
  io::transfer read(kivo::array_ref<uint8_t> buffer, kivo::network::address& sender) override {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer.begin(), size_t(buffer.size()), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return io::transfer{0, io::would_block};
    sender.reset();
    sender.ipv4 = ntohl(from.sin_addr.s_addr);
    sender.port = ntohs(from.sin_port);
    if (n > buffer.size()) return io::transfer{buffer.size(), io::message_too_long};
    return io::transfer{int32_t(n), io::no_error};
  }
  io::transfer write(kivo::array_const_ref<uint8_t> payload, const kivo::network::address& to) override {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = htonl(to.ipv4);
    const ssize_t n = sendto(fd_, payload.begin(), size_t(payload.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n < 0 ? io::transfer{0, io::general} : io::transfer{int32_t(n), io::no_error};
  }
  void set_would_block(uint32_t bits) override { flags_ |= bits; }
  io::socket_endpoints endpoints() override {
    io::socket_endpoints e;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    e.local.ipv4 = ntohl(a.sin_addr.s_addr);
    e.local.port = ntohs(a.sin_port);
    e.status = io::no_error;
    return e;
  }
  void errors(kivo::error_stack&) override {}
  void post_flags_changed() override { notify(); }
  kivo::auto_ptr<io::subscription> subscribe(kivo::callback<void()> cb) override {
    on_ = cb;
    notify();
    return kivo::auto_ptr<io::subscription>(new no_subscription);
  }
  void notify() {
    flags_ &= ~uint32_t(read_would_block);
    kivo::callback<void()> cb = on_;
    auto_post(kivo::make_fun_message(KIVO_HERE, [cb]() mutable { cb(); }));
  }

 private:
  void auto_post(kivo::auto_ptr<kivo::message> m) { loop_->post(m, 0, kivo::mode_immediate, this, nullptr); }
  int fd_;
  bench_dispatcher* loop_;
  uint32_t flags_ = 0;
  kivo::callback<void()> on_;
};

class bench_nat64 final : public io::nat64_detector {
 public:
  int32_t state() override { return ready; }
  void start() override {}
  void reset() override {}
  kivo::string translation_rule() override { return kivo::string("64:ff9b::/96"); }
  kivo::network::ipv6_address synthesize(uint32_t) override { return {}; }
  kivo::auto_ptr<io::subscription> subscribe(kivo::callback<void()>) override {
    return kivo::auto_ptr<io::subscription>(new no_subscription);
  }
};

class bench_communicator final : public io::communicator {
 public:
  explicit bench_communicator(int fd) : fd_(fd) {
    loop = new bench_dispatcher;
    route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
  }
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  bool communication_desired() override { return true; }
  io::nat64_detector& nat64() override { return nat_; }
  kivo::network::address local_address_to(const kivo::network::address&) override {
    kivo::network::address a;
    a.ipv4 = 0x7F000001;
    return a;
  }
  kivo::auto_ptr<io::datagram_socket> listen_datagram(const kivo::network::address&, const io::datagram_options&) override {
    socket = new loopback_socket(fd_, loop);
    return kivo::auto_ptr<io::datagram_socket>(socket);
  }
  kivo::auto_ptr<io::subscription> subscribe_desired(kivo::callback<void()>) override {
    return kivo::auto_ptr<io::subscription>(new no_subscription);
  }
  kivo::auto_ptr<io::connection> create_connection() override { return {}; }
  kivo::auto_ptr<io::subscription> query_dns(kivo::string_ref, int32_t,
                                             kivo::callback<void(kivo::array<kivo::network::address>)>) override {
    return {};
  }

  bench_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  loopback_socket* socket = nullptr;

 private:
  int fd_;
  bench_nat64 nat_;
};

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
  uint16_t rport = 0, sport = 0;
  const int rfd = udp_socket(&rport), sfd = udp_socket(&sport);
  bench_communicator comm(rfd);
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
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
    comm.loop->run();
    drain(sfd);
    // The receive buffer starts at 2 KB and grows on the first long
    // datagrams, which are lost: warm it up outside the timed part.
    send_burst(sfd, rport, {burst[0], burst[1], burst[2]});
    for (int i = 0; i < 10; ++i) {
      comm.socket->notify();
      comm.loop->run();
    }
    for (auto _ : state) {
      state.PauseTiming();
      send_burst(sfd, rport, burst);
      delivered = 0;
      state.ResumeTiming();
      for (int spins = 0; delivered < kBurst; ++spins) {
        comm.socket->notify();
        comm.loop->run();
        if (spins == 1000) {
          state.SkipWithError(("datagrams lost: " + std::to_string(delivered)).c_str());
          break;
        }
      }
    }
  }
  close(rfd);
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
    int got = 0;
    while (got < kBurst) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(rfd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      osip_message_t* m = nullptr;
      osip_message_init(&m);
      osip_message_parse(m, buf.data(), size_t(n));
      benchmark::DoNotOptimize(m);
      osip_message_free(m);
      ++got;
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
