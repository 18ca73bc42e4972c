#pragma once
// The wire of the DNS tests: fake datagram sockets whose far end is a
// function of the test, and the datagrams they carried. Free of GoogleTest,
// so that fuzz targets drive the transport through the same stand-in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "kivo_net_address.h"
#include "kivo_net_low_latency_socket.h"

namespace dns_test {

namespace ll = kivo::network::low_latency;
using kivo::network::address;
using bytes = std::vector<uint8_t>;

struct datagram {
  bytes data;
  address peer;
  int64_t at_ms = 0;
};

// The wire as the fake sockets see it.
struct fake_net {
  std::vector<datagram> sent;
  std::vector<datagram> inbound;
  std::map<uint32_t, int32_t> write_status;  // by IPv4 address
  uint32_t flags = 3;
  int sockets_made = 0;
  int sockets_alive = 0;
  int64_t now_ms = 0;
  // A nameserver behind every address: its answer to a query (none: silence).
  std::function<bytes(const bytes& query, const address& to)> server;
};

struct fake_socket {
  fake_net* net;
  explicit fake_socket(fake_net* n) : net(n) { ++net->sockets_made, ++net->sockets_alive; }
  fake_socket(const fake_socket&) = delete;
  ~fake_socket() { --net->sockets_alive; }
  uint32_t flags() { return net->flags; }
  ll::transfer_result read(kivo::array_ref<uint8_t> b, address* from) {
    if (net->inbound.empty()) return {0, ll::receive_error::would_block};
    datagram d = net->inbound.front();
    net->inbound.erase(net->inbound.begin());
    // Cut to the buffer, as the system cuts a datagram that does not fit.
    const size_t n = std::min(d.data.size(), size_t(b.count()));
    std::copy(d.data.begin(), d.data.begin() + std::ptrdiff_t(n), b.data());
    if (from) *from = d.peer;
    return {uint32_t(n), 0};
  }
  ll::transfer_result write(kivo::array_const_ref<uint8_t> d, const address* to) {
    auto st = net->write_status.find(to->ipv4);
    if (st != net->write_status.end() && to->ipv4 != 0) return {0, st->second};
    net->sent.push_back({bytes(d.begin(), d.end()), *to, net->now_ms});
    if (net->server) {
      bytes answer = net->server(net->sent.back().data, *to);
      if (!answer.empty()) net->inbound.push_back({answer, *to, net->now_ms});
    }
    return {uint32_t(d.count()), 0};
  }
  uint32_t set_flags_changed_callback(ll::flags_changed_callback) { return net->flags; }
  void set_would_block(uint32_t) {}
  ll::endpoints_result endpoints() { return {}; }
  void errors(kivo::error_stack&) {}
  void set_errors(kivo::error_stack) {}
  void post_flags_changed() {}
  void construct_background_object(ll::background_object::holder&) {}
  void add_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  void remove_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
};

}  // namespace dns_test
