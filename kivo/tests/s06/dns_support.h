#pragma once
// Helpers of the DNS tests: a writer of DNS messages (also broken ones) and a
// stand-in of the communicator with fake datagram sockets whose far end is a
// function of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_dns_transport.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "dns_fake_net.h"

namespace dns_test {

namespace dns = kivo::network::dns;
namespace ll = kivo::network::low_latency;
using kivo::network::address;
using bytes = std::vector<uint8_t>;

// Writes DNS messages byte by byte, so that tests can also write broken ones.
struct writer {
  bytes b;
  writer& u8(int v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
  writer& u16(int v) { return u8(v >> 8).u8(v); }
  writer& u32(uint32_t v) { return u16(static_cast<int>(v >> 16)).u16(static_cast<int>(v & 0xFFFF)); }
  writer& header(int qd, int an, int ns, int ar, int flags = 0x8180, int id = 0x1234) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Labels of a dotted name, closed by a zero byte ("" is the root).
  writer& name(const std::string& n) {
    size_t s = 0;
    while (!n.empty() && s <= n.size()) {
      size_t e = n.find('.', s);
      if (e == std::string::npos) e = n.size();
      u8(static_cast<int>(e - s));
      for (size_t i = s; i < e; ++i) u8(n[i]);
      s = e + 1;
    }
    return u8(0);
  }
  writer& ptr(int offset) { return u8(0xC0 | offset >> 8).u8(offset & 0xFF); }
  writer& question(const std::string& n, int type) { return name(n).u16(type).u16(1); }
  writer& rr(const std::string& n, int type, uint32_t ttl, const bytes& rdata) {
    name(n).u16(type).u16(1).u32(ttl).u16(static_cast<int>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return *this;
  }
  int size() const { return static_cast<int>(b.size()); }
};

inline bytes wire_name(const std::string& n) { return writer().name(n).b; }
inline bytes ipv4(int a, int b, int c, int d) { return {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}; }
inline bytes srv_rdata(int priority, int weight, int port, const std::string& target) {
  writer w;
  w.u16(priority).u16(weight).u16(port).name(target);
  return w.b;
}
inline bytes naptr_rdata(int order, int pref, const std::string& flags, const std::string& services, const std::string& regexp,
                  const std::string& replacement) {
  writer w;
  w.u16(order).u16(pref);
  for (const std::string* s : {&flags, &services, &regexp}) {
    w.u8(static_cast<int>(s->size()));
    for (char c : *s) w.u8(c);
  }
  w.name(replacement);
  return w.b;
}



class loop_dispatcher : public kivo::message::dispatcher {
 public:
  uint32_t post(kivo::auto_ptr<kivo::message>& m, uint32_t delay_ms, int32_t mode, const void* target,
                const void* key) override {
    return kivo::message_loop::post(m, delay_ms, mode, target, key);
  }
  int32_t cancel_timer(uint32_t id) override { return kivo::message_loop::cancel_timer(id); }
  void cancel_all(const void* target) override { kivo::message_loop::cancel_all(target); }
  void cancel_key(const void* key) override { kivo::message_loop::cancel_key(key); }
  void cancel_target_key(const void* t, const void* k) override { kivo::message_loop::cancel_target_key(t, k); }
  kivo::shared_ptr<multi_thread_context> get_multi_thread_context() override {
    return kivo::message_loop::get_multi_thread_context();
  }
};

// The communicator's side, as the transport sees it.
class fake_host : public dns::client::host {
 public:
  explicit fake_host(fake_net& n) : net_(n) {}
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return dispatcher_; }
  bool is_communication_desired() override { return desired; }
  void add_communication_listener(kivo::message::holder* l) override { listener = l; }
  void remove_communication_listener(kivo::message::holder* l) override {
    if (listener == l) listener = nullptr;
  }
  ll::datagram_socket create_datagram_socket(const kivo::network::datagram_socket_options& o) override {
    EXPECT_EQ(o.protocol, kivo::network::datagram_protocol::udp);
    return ll::datagram_socket(kivo::auto_ptr<ll::datagram_socket::abstract_concept>(new ll::datagram_socket::model<fake_socket>(&net_)));
  }
  void set_desired(bool d) {
    desired = d;
    if (listener) listener->post();
  }

  bool desired = true;
  kivo::message::holder* listener = nullptr;

 private:
  fake_net& net_;
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher_ = kivo::make_shared<loop_dispatcher>();
};

// The communicator's side over the system's datagram sockets (for tests
// against real servers).
class real_host : public dns::client::host {
 public:
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return dispatcher_; }
  bool is_communication_desired() override { return true; }
  void add_communication_listener(kivo::message::holder*) override {}
  void remove_communication_listener(kivo::message::holder*) override {}
  kivo::network::low_latency::datagram_socket create_datagram_socket(const kivo::network::datagram_socket_options& o) override {
    // An unconnected socket: bound to the unspecified address (dual stack).
    return comm_.listen_datagram(kivo::network::address(), o, kivo::string("dns"));
  }

 private:
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher_ = kivo::make_shared<loop_dispatcher>();
  kivo::network::low_latency::platform::communicator comm_;
};

// Client options naming one nameserver, on 127.0.0.1:port.
inline dns::client::options loopback_nameserver(int port) {
  dns::client::options o;
  address ns;
  ns.ipv4 = 0x7F000001;
  ns.port = uint16_t(port);
  o.nameservers.push_back(ns);
  return o;
}

inline address v4(uint32_t ip, uint16_t port = 53) {
  address a;
  a.ipv4 = ip;
  a.port = port;
  return a;
}

}  // namespace dns_test
