// fuzz-label: s06
// The DNS client and its transport fed nameserver datagrams over a stand-in
// socket, in virtual time. The first byte picks the record type asked and
// whether the client resolves from a configured nameserver or from the
// roots; the rest is a run of datagrams (two length bytes, then the bytes),
// each stamped with the id of the query last sent and, when its length's top
// bit is set, with that query's question too, so that answers get past the
// matching and reach the readers of answers, referrals and CNAME chains.
// Whatever comes, the client answers its request exactly once, by its
// time-out at the latest.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kivo/tests/s05/tls_loop_dispatcher.h"
#include "kivo/tests/s06/dns_fake_net.h"
#include "kivo_msg_loop.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_dns_record.h"
#include "kivo_net_dns_transport.h"
#include "kivo_net_low_latency_socket.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace dns = kivo::network::dns;
namespace ll = kivo::network::low_latency;

class stand_in_host : public dns::client::host {
 public:
  explicit stand_in_host(dns_test::fake_net& w) : w_(w) {}
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return dispatcher_; }
  bool is_communication_desired() override { return true; }
  void add_communication_listener(kivo::message::holder*) override {}
  void remove_communication_listener(kivo::message::holder*) override {}
  ll::datagram_socket create_datagram_socket(const kivo::network::datagram_socket_options&) override {
    return ll::datagram_socket(
        kivo::auto_ptr<ll::datagram_socket::abstract_concept>(new ll::datagram_socket::model<dns_test::fake_socket>(&w_)));
  }

 private:
  dns_test::fake_net& w_;
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher_{new tls_test::loop_dispatcher};
};

void settle() {
  for (int i = 0; i < 100000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

template <class R>
kivo::shared_ptr<dns::client::pending_request<R>> ask(dns::client& c, const char* name, int& answers) {
  kivo::auto_ptr<dns::request> r(new dns::request());
  r->name = kivo::stable_string(name);
  return c.query<R>(std::move(r), dns::client::completion<R>(
                                      [&answers](kivo::auto_ptr<dns::request>, kivo::auto_ptr<kivo::array<R>>) { ++answers; }));
}

// The end of the question of a query the client built.
size_t question_end(const std::vector<uint8_t>& q) {
  size_t p = 12;
  while (p < q.size() && q[p] != 0) p += 1 + q[p];
  return std::min(q.size(), p + 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  settle();
  platform::scoped_virtual_time clock;
  dns_test::fake_net w;
  int answers = 0;
  {
    kivo::message_loop loop;
    stand_in_host host(w);
    dns::client c(host);
    dns::client::options o;
    if (!(data[0] & 0x80)) {
      kivo::network::address ns;
      ns.ipv4 = 0xC0000235;  // 192.0.2.53
      ns.port = 53;
      o.nameservers.push_back(ns);
    }
    c.set_options(o);
    // The handles keep the requests; dropping one would cancel it.
    kivo::shared_ptr<dns::client::pending_request<dns::a::record>> a;
    kivo::shared_ptr<dns::client::pending_request<dns::aaaa::record>> aaaa;
    kivo::shared_ptr<dns::client::pending_request<dns::srv::record>> srv;
    kivo::shared_ptr<dns::client::pending_request<dns::naptr::record>> naptr;
    switch (data[0] % 4) {
      case 0: a = ask<dns::a::record>(c, "www.ex.test", answers); break;
      case 1: aaaa = ask<dns::aaaa::record>(c, "www.ex.test", answers); break;
      case 2: srv = ask<dns::srv::record>(c, "_sip._udp.ex.test", answers); break;
      default: naptr = ask<dns::naptr::record>(c, "ex.test", answers); break;
    }
    settle();
    size_t at = 1;
    while (at + 2 <= size) {
      const size_t length = size_t(data[at] & 0x7F) << 8 | data[at + 1];
      const bool stamp_question = (data[at] & 0x80) != 0;
      at += 2;
      std::vector<uint8_t> d(data + at, data + std::min(size, at + length));
      at += d.size();
      if (!w.sent.empty()) {
        const std::vector<uint8_t>& q = w.sent.back().data;
        if (d.size() >= 2) d[0] = q[0], d[1] = q[1];
        if (stamp_question && d.size() >= question_end(q)) std::copy(q.begin() + 12, q.begin() + long(question_end(q)), d.begin() + 12);
        w.inbound.push_back({std::move(d), w.sent.back().peer});
      }
      clock.time().advance_ms(100);
      settle();
    }
    // Every request ends by its time-out.
    for (int i = 0; i < 600 && answers == 0; ++i) {
      clock.time().advance_ms(100);
      settle();
    }
    if (answers != 1) std::abort();
  }
  settle();
  return 0;
}
