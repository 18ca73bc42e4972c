#include "kivo_net_sip_layer_transport_network.h"

#include "kivo_location.h"
#include "kivo_net_connection2.h"
#include "kivo_net_low_latency_socket.h"

namespace kivo::network::sip::layer::transport_io {

namespace {

// Ends a registration by dropping whatever keeps it.
template <class T>
class held_subscription final : public subscription {
 public:
  explicit held_subscription(T&& held) : held_(static_cast<T&&>(held)) {}

 private:
  T held_;
};

template <class T>
auto_ptr<subscription> hold(T&& held) {
  return auto_ptr<subscription>(new held_subscription<T>(static_cast<T&&>(held)));
}

// A low-latency datagram socket; its worker's flag changes come back as
// messages on the subscriber's loop.
class network_datagram_socket final : public datagram_socket {
 public:
  network_datagram_socket(low_latency::datagram_socket s, shared_ptr<kivo::message::dispatcher> route)
      : socket_(static_cast<low_latency::datagram_socket&&>(s)), route_(static_cast<shared_ptr<kivo::message::dispatcher>&&>(route)) {}

  uint32_t flags() override { return socket_.flags(); }
  transfer read(array_ref<uint8_t> buffer, network::address& sender) override {
    const low_latency::transfer_result r = socket_.read(buffer, &sender);
    return transfer{int32_t(r.count), r.status};
  }
  transfer write(array_const_ref<uint8_t> payload, const network::address& destination) override {
    const low_latency::transfer_result r = socket_.write(payload, &destination);
    return transfer{int32_t(r.count), r.status};
  }
  void set_would_block(uint32_t bits) override { socket_.set_would_block(bits); }
  socket_endpoints endpoints() override {
    const low_latency::endpoints_result r = socket_.endpoints();
    socket_endpoints e;
    e.status = r.status;
    if (r.local) e.local = *r.local;
    if (r.remote) e.remote = *r.remote;
    return e;
  }
  void errors(error_stack& out) override { socket_.errors(out); }
  void post_flags_changed() override { socket_.post_flags_changed(); }
  auto_ptr<subscription> subscribe(callback<void()> on_flags_changed) override {
    low_latency::simple_flags_changed::subscription s =
        low_latency::simple_flags_changed::notify_flags_changed(socket_, route_, static_cast<callback<void()>&&>(on_flags_changed));
    if (!s) return {};
    return hold(static_cast<low_latency::simple_flags_changed::subscription&&>(s));
  }

 private:
  low_latency::datagram_socket socket_;
  shared_ptr<kivo::message::dispatcher> route_;
};

// A stream connection over connection2. Its notifications are one-shot
// messages; a notification asked for again, or withdrawn, makes the one
// already on its way a no-op.
class network_connection final : public connection {
 public:
  explicit network_connection(communicator2& c) : connection_(c, 0) {}

  void connect(const network::address& local, const network::address& remote, const stream_options& options) override {
    stream_socket_options o;
    o.traffic_class = uint32_t(options.traffic_class);
    o.protocol = options.kind == 3 ? stream_protocol::tls : stream_protocol::tcp;
    o.tls_options = options.tls;
    connection_.connect(local, remote, o);
  }
  void close() override {
    ++state_generation_;
    ++read_generation_;
    ++write_generation_;
    connection_.close();
  }
  int32_t state() override { return connection_.current_state(); }
  int32_t reason() override { return connection_.current_reason(); }
  void errors(error_stack& out) override { connection_.errors(out); }
  network::address local_endpoint() override {
    network::address a;
    connection_.local_address(a);
    return a;
  }
  int32_t read(array_ref<uint8_t> buffer) override { return connection_.read(buffer); }
  int32_t write(string_ref bytes) override {
    return connection_.write(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  void on_state_changed(callback<void()> cb) override {
    connection_.set_state_callback(once(state_generation_, static_cast<callback<void()>&&>(cb)));
  }
  void withdraw_state_notification() override { ++state_generation_; }
  void on_can_read(callback<void()> cb) override {
    connection_.notify_can_read(once(read_generation_, static_cast<callback<void()>&&>(cb)));
  }
  void notify_can_write(callback<void()> cb) override {
    connection_.notify_can_write(once(write_generation_, static_cast<callback<void()>&&>(cb)));
  }
  void set_traffic_callback(callback<void(int, int)> cb) override {
    connection_.set_callback(static_cast<callback<void(int, int)>&&>(cb));
  }

 private:
  callback<void(int)> once(uint32_t& generation, callback<void()> cb) {
    const uint32_t mine = ++generation;
    uint32_t* current = &generation;
    return callback<void(int)>([current, mine, cb](int) mutable {
      if (*current != mine) return;
      ++*current;
      cb();
    });
  }

  // Before the connection: its messages name these counters.
  uint32_t state_generation_ = 0;
  uint32_t read_generation_ = 0;
  uint32_t write_generation_ = 0;
  connection2 connection_;
};

}  // namespace

class network_communicator::nat64_adapter final : public nat64_detector {
 public:
  nat64_adapter(network::nat64_detector& d, shared_ptr<kivo::message::dispatcher> route)
      : detector_(&d), route_(static_cast<shared_ptr<kivo::message::dispatcher>&&>(route)) {}
  int32_t state() override { return detector_->state(); }
  void start() override { detector_->start(); }
  void reset() override { detector_->reset(); }
  string translation_rule() override {
    string text;
    detector_->rule().append_to(text);
    return text;
  }
  ipv6_address synthesize(uint32_t ipv4) override { return detector_->rule().synthesize(ipv4); }
  auto_ptr<subscription> subscribe(callback<void()> on_change) override {
    shared_ptr<kivo::message::holder> h = detector_->subscribe(
        make_fun_message(KIVO_HERE, [cb = static_cast<callback<void()>&&>(on_change)]() mutable { cb(); }), route_);
    return hold(static_cast<shared_ptr<kivo::message::holder>&&>(h));
  }

 private:
  network::nat64_detector* detector_;
  shared_ptr<kivo::message::dispatcher> route_;
};

namespace {

// One registration for the communication-desired switch.
class desired_subscription final : public subscription {
 public:
  desired_subscription(communicator2& c, callback<void()> cb) : observer_(c) {
    observer_.communication_desired_changed.set(
        make_fun_message(KIVO_HERE, [cb = static_cast<callback<void()>&&>(cb)]() mutable { cb(); }));
  }

 private:
  communicator2::observer observer_;
};

}  // namespace

network_communicator::network_communicator(communicator2& c, maybe_owned_ptr<network::nat64_detector> nat64)
    : communicator_(&c),
      detector_(static_cast<maybe_owned_ptr<network::nat64_detector>&&>(nat64)),
      resolution_(c) {
  // The communicator's own detector: one discovery shared with its other users.
  if (!detector_) detector_ = maybe_owned_ptr<network::nat64_detector>::make_borrowed(&c.nat64());
  nat64_.reset(new nat64_adapter(*detector_, communicator_->dispatcher()));
}

network_communicator::~network_communicator() = default;

shared_ptr<kivo::message::dispatcher> network_communicator::dispatcher() { return communicator_->dispatcher(); }

resolution_dns* network_communicator::resolution() { return &resolution_; }

bool network_communicator::communication_desired() { return communicator_->communication_desired(); }

nat64_detector& network_communicator::nat64() { return *nat64_; }

auto_ptr<subscription> network_communicator::subscribe_desired(callback<void()> on_change) {
  return auto_ptr<subscription>(new desired_subscription(*communicator_, static_cast<callback<void()>&&>(on_change)));
}

network::address network_communicator::local_address_to(const network::address& remote) {
  network::address out;
  if (interface_detector_base* d = communicator_->detector()) {
    const network::address found = d->do_get_local_address(remote);
    out.ipv4 = found.ipv4;
    out.ipv6 = found.ipv6;
  }
  return out;
}

auto_ptr<datagram_socket> network_communicator::listen_datagram(const network::address& local,
                                                                const datagram_options& options) {
  const shared_ptr<low_latency::communicator>& ll = communicator_->low_latency_communicator();
  if (!ll) return {};
  datagram_socket_options o;
  o.traffic_class = uint32_t(options.traffic_class);
  o.protocol = datagram_protocol::udp;
  low_latency::datagram_socket s = ll->listen_datagram(local, o, string());
  if (!s) return {};
  return auto_ptr<datagram_socket>(
      new network_datagram_socket(static_cast<low_latency::datagram_socket&&>(s), communicator_->dispatcher()));
}

auto_ptr<connection> network_communicator::create_connection() {
  return auto_ptr<connection>(new network_connection(*communicator_));
}

namespace {

// The completion of a DNS query: the records' addresses, set into empty
// addresses by `set`, handed to `done`.
template <class Records, class Set>
auto addresses_to(callback<void(array<network::address>)> done, Set set) {
  return [done, set](auto_ptr<dns::request>, auto_ptr<Records> records) mutable {
    array<network::address> out;
    if (records)
      for (const auto& r : *records) {
        network::address a;
        set(a, r);
        out.push_back(static_cast<network::address&&>(a));
      }
    done(static_cast<array<network::address>&&>(out));
  };
}

}  // namespace

auto_ptr<subscription> network_communicator::query_dns(string_ref name, int32_t type,
                                                       callback<void(array<network::address>)> done) {
  auto_ptr<dns::request> request(new dns::request);
  request->name = stable_string(name);
  handle2 pending =
      type == dns_aaaa
          ? communicator_->dns_query_aaaa(
                static_cast<auto_ptr<dns::request>&&>(request),
                communicator2::aaaa_completion(addresses_to<communicator2::aaaa_records>(
                    done, [](network::address& a, const dns::aaaa::record& r) { a.ipv6 = r.address; })))
          : communicator_->dns_query_a(static_cast<auto_ptr<dns::request>&&>(request),
                                       communicator2::a_completion(addresses_to<communicator2::a_records>(
                                           done, [](network::address& a, const dns::a::record& r) { a.ipv4 = r.address; })));
  if (!pending) return {};
  return hold(static_cast<handle2&&>(pending));
}

}  // namespace kivo::network::sip::layer::transport_io
