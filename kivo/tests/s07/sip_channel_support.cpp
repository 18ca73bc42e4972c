#include "sip_channel_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_time_uptime.h"

namespace sip_channel_test {

namespace msg = kivo::network::sip::layer::message;

// ---- dispatcher

uint32_t fake_dispatcher::post(kivo::auto_ptr<kivo::message>& m, uint32_t delay_ms, int32_t mode, const void* target,
                               const void* key) {
  const uint32_t id = next_id_++;
  const int64_t now = kivo::time::uptime_ms();
  entries_.push_back(entry{id, static_cast<kivo::auto_ptr<kivo::message>&&>(m),
                           mode == kivo::mode_immediate ? now : now + delay_ms,
                           mode == kivo::mode_repeating ? delay_ms : 0u, target, key});
  return id;
}

int32_t fake_dispatcher::cancel_timer(uint32_t id) {
  const size_t before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.id == id; }),
                 entries_.end());
  if (id == delivering_) delivering_cancelled_ = true;
  return int32_t(before - entries_.size());
}

void fake_dispatcher::cancel_all(const void* target) {
  // Deleting a message may destroy sources that cancel again: collect first.
  std::vector<kivo::auto_ptr<kivo::message>> dropped;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->target == target) {
      dropped.push_back(static_cast<kivo::auto_ptr<kivo::message>&&>(it->m));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (delivering_ != 0 && delivering_target_ == target) delivering_cancelled_ = true;
}

void fake_dispatcher::cancel_key(const void* key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.key == key; }),
                 entries_.end());
}

void fake_dispatcher::cancel_target_key(const void* target, const void* key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const entry& e) { return e.target == target && e.key == key; }),
                 entries_.end());
}

bool fake_dispatcher::deliver_one(int64_t now) {
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->due <= now && (best == entries_.end() || it->due < best->due || (it->due == best->due && it->id < best->id)))
      best = it;
  if (best == entries_.end()) return false;
  entry e = static_cast<entry&&>(*best);
  entries_.erase(best);
  delivering_ = e.id;
  delivering_target_ = e.target;
  delivering_cancelled_ = false;
  e.m->handle();
  delivering_ = 0;
  if (e.period != 0 && !delivering_cancelled_) {
    e.due += e.period;
    entries_.push_back(static_cast<entry&&>(e));
  }
  return true;
}

void fake_dispatcher::run() {
  for (int i = 0; i < 100000 && deliver_one(kivo::time::uptime_ms()); ++i) {
  }
}

void fake_dispatcher::run_for(int64_t ms) {
  const int64_t end = kivo::time::uptime_ms() + ms;
  for (;;) {
    run();
    int64_t next = end;
    for (const entry& e : entries_) next = std::min(next, e.due);
    const int64_t now = kivo::time::uptime_ms();
    if (next > now) clock->advance_ms(next - now);
    if (next >= end) {
      run();
      return;
    }
  }
}

// ---- subscriptions

namespace {

class listener_subscription final : public io::subscription {
 public:
  listener_subscription(std::vector<std::function<void()>>& list, std::function<void()> f) : list_(list) {
    list_.push_back(std::move(f));
    index_ = list_.size() - 1;
  }
  ~listener_subscription() override { list_[index_] = nullptr; }

 private:
  std::vector<std::function<void()>>& list_;
  size_t index_;
};

// Posts the callback through its own source, so dropping the subscription
// withdraws notifications not delivered yet.
struct posting_target {
  posting_target(kivo::shared_ptr<kivo::message::dispatcher> route, kivo::callback<void()> cb)
      : source(std::move(route)), on(std::move(cb)) {}
  void post() {
    kivo::callback<void()> copy = on;
    source.post(kivo::make_fun_message(KIVO_HERE, [copy]() mutable { copy(); }));
  }
  kivo::message::source source;
  kivo::callback<void()> on;
};

class posting_subscription final : public io::subscription {
 public:
  posting_subscription(std::vector<std::function<void()>>& list, kivo::shared_ptr<kivo::message::dispatcher> route,
                       kivo::callback<void()> cb)
      : target_(new posting_target(std::move(route), std::move(cb))),
        inner_(list, [t = target_.get()] { t->post(); }) {}

 private:
  std::unique_ptr<posting_target> target_;
  listener_subscription inner_;
};

class fake_socket final : public io::datagram_socket {
 public:
  fake_socket(std::shared_ptr<socket_script> s, kivo::shared_ptr<kivo::message::dispatcher> route)
      : s_(std::move(s)), route_(std::move(route)) {}
  ~fake_socket() override {
    s_->alive = false;
    s_->notify = nullptr;
  }
  uint32_t flags() override { return s_->flags; }
  io::transfer read(kivo::array_ref<uint8_t> buffer, kivo::network::address& sender) override {
    if (s_->inbound.empty()) return io::transfer{0, io::would_block};
    auto d = std::move(s_->inbound.front());
    s_->inbound.pop_front();
    sender = d.first;
    const int32_t n = std::min<int32_t>(buffer.size(), int32_t(d.second.size()));
    std::memcpy(buffer.begin(), d.second.data(), size_t(n));
    return io::transfer{n, int32_t(d.second.size()) > buffer.size() ? io::message_too_long : io::no_error};
  }
  io::transfer write(kivo::array_const_ref<uint8_t> payload, const kivo::network::address& to) override {
    if (s_->write_status != io::no_error) return io::transfer{0, s_->write_status};
    int32_t n = payload.size();
    if (s_->write_limit >= 0) n = std::min(n, s_->write_limit);
    s_->sent.emplace_back(to, std::string(reinterpret_cast<const char*>(payload.begin()), size_t(n)));
    return io::transfer{n, io::no_error};
  }
  void set_would_block(uint32_t bits) override { s_->flags |= bits; }
  io::socket_endpoints endpoints() override { return s_->ends; }
  void errors(kivo::error_stack& out) override { out = s_->errors; }
  void post_flags_changed() override {
    ++s_->flag_posts;
    if (s_->notify) s_->notify();
  }
  kivo::auto_ptr<io::subscription> subscribe(kivo::callback<void()> cb) override {
    auto* sub = new posting_subscription(listeners_, route_, std::move(cb));
    s_->notify = [this] {
      for (auto& l : listeners_)
        if (l) l();
    };
    s_->notify();  // a fresh socket is writable
    return kivo::auto_ptr<io::subscription>(sub);
  }

 private:
  std::shared_ptr<socket_script> s_;
  kivo::shared_ptr<kivo::message::dispatcher> route_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace

// ---- connections

namespace {

class fake_connection final : public io::connection {
 public:
  fake_connection(std::shared_ptr<connection_script> s, kivo::shared_ptr<kivo::message::dispatcher> route,
                  fake_communicator* owner)
      : s_(std::move(s)), source_(std::move(route)), owner_(owner) {
    s_->post = [this](kivo::callback<void()>& cb) {
      if (!cb) return;
      kivo::callback<void()> once = std::move(cb);
      cb.reset();
      source_.post(kivo::make_fun_message(KIVO_HERE, [once]() mutable { once(); }));
    };
  }
  ~fake_connection() override { s_->post = [](kivo::callback<void()>&) {}; }
  void connect(const kivo::network::address& local, const kivo::network::address& remote,
               const io::stream_options& options) override {
    s_->connects.push_back({local, remote, options});
    s_->become(connecting);
    if (owner_->on_connect) owner_->on_connect(*s_);
  }
  void close() override {
    ++s_->closes;
    source_.cancel_all();
    s_->state = not_connected;
    s_->reason = disconnected;
    s_->errors.clear();
    s_->state_cb.reset();
    s_->read_cb.reset();
    s_->write_cb.reset();
  }
  int32_t state() override { return s_->state; }
  int32_t reason() override { return s_->reason; }
  void errors(kivo::error_stack& out) override { out = s_->errors; }
  kivo::network::address local_endpoint() override { return s_->local; }
  int32_t read(kivo::array_ref<uint8_t> buffer) override {
    if (s_->state != connected || s_->inbound.empty()) return 0;
    std::string& front = s_->inbound.front();
    const int32_t n = std::min<int32_t>(buffer.size(), int32_t(front.size()));
    std::memcpy(buffer.begin(), front.data(), size_t(n));
    front.erase(0, size_t(n));
    if (front.empty()) s_->inbound.pop_front();
    return n;
  }
  int32_t write(kivo::string_ref bytes) override {
    if (s_->state != connected) return 0;
    int32_t n = bytes.size();
    if (s_->write_limit >= 0) {
      n = std::min(n, s_->write_budget);
      s_->write_budget -= n;
    }
    s_->written.append(bytes.data(), size_t(n));
    return n;
  }
  void on_state_changed(kivo::callback<void()> cb) override { s_->state_cb = std::move(cb); }
  void withdraw_state_notification() override { s_->state_cb.reset(); }
  void on_can_read(kivo::callback<void()> cb) override {
    s_->read_cb = std::move(cb);
    if (!s_->inbound.empty()) s_->post(s_->read_cb);
  }
  void notify_can_write(kivo::callback<void()> cb) override { s_->write_cb = std::move(cb); }
  void set_traffic_callback(kivo::callback<void(int, int)> cb) override { s_->traffic = std::move(cb); }

 private:
  std::shared_ptr<connection_script> s_;
  kivo::message::source source_;
  fake_communicator* owner_;
};

}  // namespace

void connection_script::become(int32_t s, int32_t r, kivo::error_stack e) {
  state = s;
  reason = r;
  errors = std::move(e);
  if (post) post(state_cb);
}

void connection_script::arrive(std::vector<std::string> pieces) {
  for (auto& p : pieces) inbound.push_back(std::move(p));
  if (post) post(read_cb);
}

kivo::auto_ptr<io::connection> fake_communicator::create_connection() {
  auto s = std::make_shared<connection_script>();
  connections.push_back(s);
  return kivo::auto_ptr<io::connection>(new fake_connection(s, route, this));
}

namespace {
class query_handle final : public io::subscription {
 public:
  explicit query_handle(kivo::shared_ptr<kivo::message::dispatcher> route) : source(std::move(route)) {}
  kivo::message::source source;
};
}  // namespace

kivo::auto_ptr<io::subscription> fake_communicator::query_dns(
    kivo::string_ref name, int32_t type, kivo::callback<void(kivo::array<kivo::network::address>)> done) {
  const std::string key = std::string(name.data(), size_t(name.size())) + "/" + std::to_string(type);
  dns_queries.push_back(key);
  kivo::array<kivo::network::address> answers;
  auto it = dns.find(key);
  if (it != dns.end())
    for (const auto& a : it->second) answers.push_back(a);
  auto* h = new query_handle(route);
  h->source.post(kivo::make_fun_message(KIVO_HERE, [done, answers]() mutable { done(std::move(answers)); }));
  return kivo::auto_ptr<io::subscription>(h);
}

// ---- NAT64

kivo::network::ipv6_address fake_nat64::synthesize(uint32_t ipv4) {
  kivo::network::ipv6_address a;
  a.groups[0] = 0x64;
  a.groups[1] = 0xff9b;
  a.groups[6] = uint16_t(ipv4 >> 16);
  a.groups[7] = uint16_t(ipv4);
  return a;
}

kivo::auto_ptr<io::subscription> fake_nat64::subscribe(kivo::callback<void()> on_change) {
  return kivo::auto_ptr<io::subscription>(new posting_subscription(listeners, route, std::move(on_change)));
}

void fake_nat64::become(int32_t s) {
  state_ = s;
  auto copy = listeners;
  for (auto& l : copy)
    if (l) l();
}

// ---- communicator

fake_communicator::fake_communicator() {
  loop = new fake_dispatcher;
  route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
  nat.route = route;
}

kivo::auto_ptr<io::datagram_socket> fake_communicator::listen_datagram(const kivo::network::address& local,
                                                                       const io::datagram_options& options) {
  auto s = std::make_shared<socket_script>();
  s->bound = local;
  s->options = options;
  s->ends.status = io::no_error;
  s->ends.local = local;
  if (s->ends.local.port == 0) s->ends.local.port = uint16_t(port_counter++);
  sockets.push_back(s);
  if (prepare) prepare(*s);
  if (refuse_sockets > 0) {
    --refuse_sockets;
    return {};
  }
  return kivo::auto_ptr<io::datagram_socket>(new fake_socket(s, route));
}

kivo::auto_ptr<io::subscription> fake_communicator::subscribe_desired(kivo::callback<void()> on_change) {
  return kivo::auto_ptr<io::subscription>(new posting_subscription(desired_listeners, route, std::move(on_change)));
}

void fake_communicator::set_desired(bool d) {
  desired = d;
  auto copy = desired_listeners;
  for (auto& l : copy)
    if (l) l();
}

// ---- helpers

kivo::auto_ptr<kivo::xml::tree> parse_sip(const std::string& text) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  p.feed(q, kivo::string_ref(text.data(), int32_t(text.size())));
  kivo::auto_ptr<msg::received_message> m = q.pop();
  if (!m) return {};
  return static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(m->tree);
}

kivo::network::address addr(const char* text) { return kivo::network::address::from_string(text); }

std::string payload_text(const std::pair<kivo::network::address, std::string>& d) { return d.second; }

}  // namespace sip_channel_test

// ---- plain loopback sockets

namespace sip_channel_test {

namespace {
class loopback_no_subscription final : public io::subscription {};
}  // namespace

posix_udp::posix_udp(int fd, kivo::shared_ptr<kivo::message::dispatcher> route,
                     std::shared_ptr<std::vector<posix_udp*>> live)
    : fd_(fd), source_(std::move(route)), live_(std::move(live)) {
  live_->push_back(this);
}

posix_udp::~posix_udp() {
  live_->erase(std::remove(live_->begin(), live_->end(), this), live_->end());
  ::close(fd_);
}

io::transfer posix_udp::read(kivo::array_ref<uint8_t> buffer, kivo::network::address& sender) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      recvfrom(fd_, buffer.begin(), size_t(buffer.size()), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return io::transfer{0, io::would_block};
  sender.reset();
  sender.ipv4 = ntohl(from.sin_addr.s_addr);
  sender.port = ntohs(from.sin_port);
  if (n > buffer.size()) return io::transfer{buffer.size(), io::message_too_long};
  return io::transfer{int32_t(n), io::no_error};
}

io::transfer posix_udp::write(kivo::array_const_ref<uint8_t> payload, const kivo::network::address& to) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  a.sin_addr.s_addr = htonl(to.ipv4);
  const ssize_t n =
      sendto(fd_, payload.begin(), size_t(payload.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return n < 0 ? io::transfer{0, io::general} : io::transfer{int32_t(n), io::no_error};
}

io::socket_endpoints posix_udp::endpoints() {
  io::socket_endpoints e;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  e.local.ipv4 = ntohl(a.sin_addr.s_addr);
  e.local.port = ntohs(a.sin_port);
  e.status = io::no_error;
  return e;
}

kivo::auto_ptr<io::subscription> posix_udp::subscribe(kivo::callback<void()> cb) {
  on_ = cb;
  notify();
  return kivo::auto_ptr<io::subscription>(new loopback_no_subscription);
}

void posix_udp::notify() {
  flags_ &= ~uint32_t(read_would_block);
  kivo::callback<void()> cb = on_;
  source_.post(kivo::make_fun_message(KIVO_HERE, [cb]() mutable { cb(); }));
}

posix_tcp::posix_tcp(kivo::shared_ptr<kivo::message::dispatcher> route) : source_(std::move(route)) {}

posix_tcp::~posix_tcp() { close(); }

void posix_tcp::connect(const kivo::network::address& local, const kivo::network::address& remote,
                        const io::stream_options&) {
  if (fd_ >= 0) ::close(fd_);
  errors_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in l{};
  l.sin_family = AF_INET;
  l.sin_port = htons(local.port);
  l.sin_addr.s_addr = htonl(local.ipv4);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l);
  sockaddr_in r{};
  r.sin_family = AF_INET;
  r.sin_port = htons(remote.port);
  r.sin_addr.s_addr = htonl(remote.ipv4);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&r), sizeof r) != 0) {
    state_ = not_connected;
    reason_ = error_reason;
    errors_.push(kivo::network::socket_error::cannot_connect, kivo::network::socket_error::domain(), KIVO_HERE);
  } else {
    state_ = connected;
  }
  post(state_cb_);
}

void posix_tcp::close() {
  source_.cancel_all();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = not_connected;
  reason_ = disconnected;
  errors_.clear();
  state_cb_.reset();
  read_cb_.reset();
}

kivo::network::address posix_tcp::local_endpoint() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  kivo::network::address out;
  out.ipv4 = ntohl(a.sin_addr.s_addr);
  out.port = ntohs(a.sin_port);
  return out;
}

int32_t posix_tcp::read(kivo::array_ref<uint8_t> buffer) {
  if (state_ != connected) return 0;
  const ssize_t n = recv(fd_, buffer.begin(), size_t(buffer.size()), MSG_DONTWAIT);
  if (n > 0) return int32_t(n);
  if (n == 0) {
    state_ = not_connected;
    reason_ = disconnected_by_peer;
    post(state_cb_);
  }
  return 0;
}

int32_t posix_tcp::write(kivo::string_ref bytes) {
  if (state_ != connected) return 0;
  const ssize_t n = send(fd_, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? int32_t(n) : 0;
}

void posix_tcp::poll_once(int ms) {
  if (fd_ < 0 || !read_cb_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) > 0) post(read_cb_);
}

void posix_tcp::post(kivo::callback<void()>& cb) {
  if (!cb) return;
  kivo::callback<void()> once = std::move(cb);
  cb.reset();
  source_.post(kivo::make_fun_message(KIVO_HERE, [once]() mutable { once(); }));
}

loopback_communicator::loopback_communicator() {
  loop = new fake_dispatcher;
  route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
}

kivo::network::address loopback_communicator::local_address_to(const kivo::network::address&) {
  return addr("127.0.0.1");
}

kivo::auto_ptr<io::datagram_socket> loopback_communicator::listen_datagram(const kivo::network::address& local,
                                                                           const io::datagram_options&) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(local.port);
  a.sin_addr.s_addr = htonl(local.ipv4);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  socket = new posix_udp(fd, route, live_sockets);
  return kivo::auto_ptr<io::datagram_socket>(socket);
}

kivo::auto_ptr<io::subscription> loopback_communicator::subscribe_desired(kivo::callback<void()>) {
  return kivo::auto_ptr<io::subscription>(new loopback_no_subscription);
}

kivo::auto_ptr<io::connection> loopback_communicator::create_connection() {
  tcp = new posix_tcp(route);
  return kivo::auto_ptr<io::connection>(tcp);
}

bool loopback_communicator::poll_socket(int ms) {
  if (live_sockets->empty()) return false;
  std::vector<pollfd> fds;
  for (posix_udp* u : *live_sockets) fds.push_back(pollfd{u->fd(), POLLIN, 0});
  if (poll(fds.data(), fds.size(), ms) <= 0) return false;
  const std::vector<posix_udp*> sockets = *live_sockets;
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents) sockets[i]->notify();
  return true;
}

}  // namespace sip_channel_test
