#pragma once
// Scripted low-latency sockets for the communicator tests: the test sets
// the flags, the bytes and the errors, and fires flags changes itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket.h"
#include "platform/winsock.h"

namespace c2_test {

namespace net = kivo::network;
namespace ll = kivo::network::low_latency;

// What a scripted low-latency socket does; the test keeps it.
struct fake_state {
  uint32_t flags = 0x03;
  uint32_t write_limit = 1u << 30;  // bytes taken per write
  int32_t write_status = 0;
  int32_t read_status = 2;
  std::deque<uint8_t> incoming;
  std::string written;
  bool finished_write = false;
  bool alive = true;
  int flags_posts = 0;
  bool finish_after_data = false;  // a read that empties the data also reports the end
  int32_t error_code = kivo::network::socket_error::connection_reset;  // what errors() reports
  kivo::network::address remote;
  ll::flags_changed_callback cb;
  // Reports a flags change the way a worker would.
  void set(uint32_t f) {
    flags = f;
    if (cb) cb(ll::flags_changed_parameters{});
  }
};

struct fake_stream {
  explicit fake_stream(std::shared_ptr<fake_state> s) : st(std::move(s)) {}
  ~fake_stream() { st->alive = false; }
  void* query_interface(const uint8_t (&)[16]) { return nullptr; }
  uint32_t flags() { return st->flags; }
  ll::transfer_result read(kivo::array_ref<uint8_t> b) {
    if (st->incoming.empty()) return {0, st->read_status};
    uint32_t n = 0;
    while (n < uint32_t(b.size()) && !st->incoming.empty()) {
      b[int32_t(n++)] = st->incoming.front();
      st->incoming.pop_front();
    }
    return {n, st->finish_after_data ? 3 : 0};
  }
  ll::transfer_result write(kivo::array_const_ref<uint8_t> d) {
    if (st->write_status != 0) return {0, st->write_status};
    uint32_t n = std::min<uint32_t>(uint32_t(d.size()), st->write_limit);
    st->written.append(reinterpret_cast<const char*>(d.data()), n);
    return {n, st->finish_after_data ? 3 : 0};
  }
  uint32_t finish_write() {
    st->finished_write = true;
    return st->flags;
  }
  uint32_t set_flags_changed_callback(ll::flags_changed_callback c) {
    st->cb = std::move(c);
    return st->flags;
  }
  void set_would_block(uint32_t) {}
  ll::endpoints_result endpoints() {
    ll::endpoints_result r;
    r.status = 0;
    r.local = net::address::from_string("127.0.0.1:5555");
    return r;
  }
  void errors(kivo::error_stack& out) {
    out.push(net::socket_error::code(net::socket_error::type(st->error_code)), KIVO_HERE, kivo::string("beneath"));
  }
  void set_errors(kivo::error_stack) {}
  void post_flags_changed() { ++st->flags_posts; }
  void construct_background_object(ll::background_object::holder&) {}
  void add_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  void remove_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  std::shared_ptr<fake_state> st;
};

class fake_comm final : public ll::communicator {
 public:
  bool refuse = false;
  uint32_t refuse_ipv4 = 0;  // refuses sockets toward this address only
  std::vector<std::shared_ptr<fake_state>> opened;
  std::vector<kivo::network::address> asked;
  ll::stream_socket connect_stream(const kivo::optional<net::address>&, const net::address& remote,
                                   const net::stream_socket_options& o, const kivo::string&) override {
    EXPECT_EQ(o.protocol, net::stream_protocol::tcp);
    EXPECT_FALSE(o.buffered);
    asked.push_back(remote);
    if (refuse || (refuse_ipv4 != 0 && remote.ipv4 == refuse_ipv4)) return ll::stream_socket();
    opened.push_back(std::make_shared<fake_state>());
    opened.back()->remote = remote;
    return ll::stream_socket(kivo::auto_ptr<ll::stream_socket::abstract_concept>(
        new ll::stream_socket::model<fake_stream>(opened.back())));
  }
  ll::stream_socket::listener listen_stream(const net::address&, const net::stream_socket_options&,
                                            const kivo::string&) override {
    return {};
  }
  ll::datagram_socket connect_datagram(const kivo::optional<net::address>&, const kivo::optional<net::address>&,
                                       const net::datagram_socket_options&, const kivo::string&) override {
    return {};
  }
  ll::datagram_socket listen_datagram(const net::address&, const net::datagram_socket_options&,
                                      const kivo::string&) override {
    return {};
  }
  void construct_background_object(ll::background_object::holder&, const kivo::string&) override {}
};

// A listening TCP socket on 127.0.0.1.
struct listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~listener() { ::close(fd); }
};

// A hosts file in the temporary folder, installed as the system's for the
// fixture's lifetime.
struct hosts_file {
  std::filesystem::path path;
  explicit hosts_file(const std::string& text) {
    path = std::filesystem::temp_directory_path() /
           ("c2_hosts_" + std::to_string(::getpid()) + "_" + std::to_string(++counter()));
    write(text);
    platform::winsock::set_hosts_file_path(path.string());
  }
  void write(const std::string& text) const { std::ofstream(path) << text; }
  ~hosts_file() {
    platform::winsock::set_hosts_file_path(std::string());
    std::filesystem::remove(path);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// What one query's completion received: addresses, or one line per SRV or
// NAPTR record ("priority weight port target", "order preference services
// replacement").
struct answers {
  bool done = false;
  int calls = 0;
  kivo::auto_ptr<kivo::network::dns::request> request;
  std::vector<uint32_t> v4;
  std::vector<std::string> v6;
  std::vector<std::string> lines;
  std::vector<int64_t> ttl;
  bool empty = false;

  template <class R>
  void take(kivo::auto_ptr<kivo::network::dns::request> q, kivo::auto_ptr<kivo::array<R>> r) {
    done = true;
    ++calls;
    request = std::move(q);
    empty = !r;
    if (!r) return;
    for (const R& x : *r) {
      ttl.push_back(x.ttl_ms);
      if constexpr (std::is_same_v<R, kivo::network::dns::a::record>) {
        v4.push_back(x.address);
      } else if constexpr (std::is_same_v<R, kivo::network::dns::aaaa::record>) {
        net::address a;
        a.ipv6 = x.address;
        v6.push_back(std::string(a.ip_text().c_str()));
      } else if constexpr (std::is_same_v<R, kivo::network::dns::srv::record>) {
        lines.push_back(std::to_string(x.priority) + " " + std::to_string(x.weight) + " " + std::to_string(x.port) +
                        " " + x.target.c_str());
      } else {
        std::string services = x.protocol.c_str();
        for (const kivo::string& s : x.resolution_services) services += std::string("+") + s.c_str();
        lines.push_back(std::to_string(x.order) + " " + std::to_string(x.preference) + " " + services + " " +
                        x.replacement.c_str());
      }
    }
  }
  template <class R>
  net::communicator2::completion<R> of() {
    return net::communicator2::completion<R>(
        [this](kivo::auto_ptr<kivo::network::dns::request> q, kivo::auto_ptr<kivo::array<R>> r) {
          take<R>(std::move(q), std::move(r));
        });
  }
  net::communicator2::a_completion a() { return of<kivo::network::dns::a::record>(); }
  net::communicator2::aaaa_completion aaaa() { return of<kivo::network::dns::aaaa::record>(); }
};

inline kivo::auto_ptr<kivo::network::dns::request> question(const char* name, int32_t user = 0) {
  kivo::auto_ptr<kivo::network::dns::request> q(new kivo::network::dns::request);
  q->name = kivo::stable_string(kivo::string_ref(name));
  q->context = user;
  return q;
}

}  // namespace c2_test
