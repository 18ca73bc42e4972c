#pragma once
// The DNS client's host for fuzz targets: its datagram sockets are the fake
// wire of the DNS tests, and nameserver answers come from the input. Kept
// in an anonymous namespace: every target of the one replay executable
// gets its own copy.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kivo/tests/s05/tls_loop_dispatcher.h"
#include "kivo/tests/s06/dns_fake_net.h"
#include "kivo_net_dns_client.h"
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

inline void settle() {
  for (int i = 0; i < 100000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

// The end of the question of a query the client built.
inline size_t question_end(const std::vector<uint8_t>& q) {
  size_t p = 12;
  while (p < q.size() && q[p] != 0) p += 1 + q[p];
  return std::min(q.size(), p + 5);
}

// Hands the run of datagrams in data[at..size) to the client, 100 virtual
// ms apart: two length bytes, then the bytes, each stamped with the id of
// the query last sent and, when its length's top bit is set, with that
// query's question too, so that answers get past the matching.
inline void feed_datagrams(dns_test::fake_net& w, platform::scoped_virtual_time& clock, const uint8_t* data,
                           size_t size, size_t at) {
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
}

}  // namespace
