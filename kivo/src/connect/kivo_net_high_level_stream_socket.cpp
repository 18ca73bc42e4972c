#include "kivo_net_high_level_stream_socket.h"

#include <algorithm>

#include "kivo_fixed_array.h"
#include "kivo_format.h"
#include "kivo_handle.h"
#include "kivo_incident.h"
#include "kivo_location.h"
#include "kivo_memory.h"
#include "kivo_net_socks4_socket.h"
#include "kivo_net_low_latency_tls_client_socket.h"
#include "platform/clock.h"

namespace kivo::network::high_level {

namespace ll = low_latency;
using ll_flags = ll::stream_socket_flags;
using hlf = stream_socket_flags;

void stream_socket_flags::append_to(string& out, uint32_t v) {
  append_formatted(out, "0x%{08X}", v);
  // writing is listed before read_finished.
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{connecting, "connecting"},         {connected, "connected"},       {reading_at_least, "reading_at_least"},
               {reading_exact, "reading_exact"},   {reading_all, "reading_all"},   {writing, "writing"},
               {read_finished, "read_finished"},   {finishing_write, "finishing_write"},
               {write_finished, "write_finished"}, {error, "error"}};
  bool first = true;
  for (const auto& n : names) {
    if (!(v & n.bit)) continue;
    out.append(first ? ":" : ",");
    out.append(n.name);
    first = false;
  }
}

void stream_socket_flags::append_to(string& out) const { append_to(out, value); }

namespace {

string hl_flags_text(uint32_t v) {
  string s;
  hlf::append_to(s, v);
  return s;
}

string ll_flags_text(uint32_t v) {
  string s;
  ll_flags::append_to(s, v);
  return s;
}

string hl_address_text(const address& a) {
  string s;
  a.append_to(s);
  return s;
}

string hl_optional_address_text(const optional<address>& a) {
  if (!a) return string("nullptr");
  return hl_address_text(*a);
}

bool hl_has_ip(const address& a) { return a.ipv4 != 0 || !a.ipv6.is_unspecified(); }

bool hl_retryable(const error_stack& e) {
  return e.contains(socket_error::code(socket_error::bad_server_certificate)) ||
         e.contains(socket_error::code(socket_error::cannot_connect)) ||
         e.contains(socket_error::code(socket_error::host_unreachable)) ||
         e.contains(socket_error::code(socket_error::network_unreachable));
}


void hl_wipe(array<uint8_t>& a) {
  if (a.capacity() > 0) secure_wipe(a.data(), size_t(a.capacity()));
}

constexpr const char* hl_log_prefix = "kivo::network::high_level::stream_socket::";
// Reads ask the socket for at least this much: one system call per 64 KiB
// on a bulk transfer rather than one per 2 KiB.
constexpr int32_t min_read_chunk = 65536;
constexpr int64_t read_pass_budget_ms = 25;
// Once a read pass has what the owner asked for, it stops after this much so
// that the owner consumes it while it is still in the cache: on a fast
// stream an unbounded pass fills tens of megabytes (fresh storage, page
// faults, copies as it grows) before the owner sees a byte. The bytes left
// in the socket are read on the owner's next request.
constexpr int32_t read_pass_bytes = 1 << 20;
constexpr uint32_t socks4_reply_timeout_ms = 30000;
constexpr uint32_t reading_bits = hlf::reading_at_least | hlf::reading_exact | hlf::reading_all;

}  // namespace

namespace hidden {

struct connect_state {
  ll::stream_socket attempt;
  ll::simple_flags_changed::subscription attempt_subscription;
  ll::stream_socket first_failed;
  handle2 dns_request;
  handle2 retired_dns_request;  // a query whose completion may still be running
  auto_ptr<communicator2::a_records> a_records;
  auto_ptr<communicator2::aaaa_records> aaaa_records;
  bool resolving = false;
  bool aaaa_queried = false;
  bool constraint_unsatisfiable = false;
  array<uint8_t> socks4_request;
  int32_t socks4_send_position = 0;
  int32_t socks4_send_remaining = 0;
  fixed_array<uint8_t, socks4_socket::reply_size> socks4_reply;
  message::source socks4_timer;
  array<address> feasible_local_addresses;
  address desired_local_address;
  address target;
  address remote_address;
  stream_socket_options options;
  ll::tls::client_stream_socket::options tls_socket_options;
  string group_name;
  error_stack attempt_errors;

  ~connect_state() {
    attempt_subscription.reset();
    attempt.reset();
    first_failed.reset();
  }
  bool socks4_granted() const {
    return !socks4_request.empty() && socks4_send_remaining == 0 && socks4_reply.size() == socks4_socket::reply_size &&
           socks4_reply[0] == 0 && socks4_reply[1] == 90;
  }
  bool socks4_exchange_incomplete() const {
    return socks4_send_remaining > 0 || socks4_reply.size() < socks4_socket::reply_size;
  }
};

class stream_socket {
 public:
  stream_socket(communicator2& comm, const optional<address>& local, const optional<address>& remote,
                const stream_socket_options& options, string group, string_ref log_domain);
  ~stream_socket();
  stream_socket(const stream_socket&) = delete;
  stream_socket& operator=(const stream_socket&) = delete;

  void attach(stream_endpoint& e) {
    incoming = &e.input;
    e.output = &outgoing;
  }
  void read_at_least(int32_t n);
  void errors_of(error_stack& out) const {
    out.append(errors);
    if (socket) socket.errors(out);
  }
  ll::endpoints_result endpoints() const { return socket ? socket.endpoints() : ll::endpoints_result(); }

  byte_pipe* incoming = nullptr;
  byte_pipe outgoing;
  ll::stream_socket socket;
  ll::simple_flags_changed::subscription socket_subscription;
  uint32_t flags = 0;
  message::holder notification;
  error_stack errors;
  int32_t read_remaining = 0;
  array<uint8_t> pending_write;
  communicator2::stream_socket_registry* registry;
  string log_domain;
  auto_ptr<connect_state> cs;

 private:
  communicator2& comm() const { return *registry->owner; }
  incident::report log(const kivo::location& at, const char* operation);
  void post_if_changed(uint32_t old) {
    if (flags != old) notification.post();
  }
  void record_failure(const error_code& code, const kivo::location& at, string text);
  void connect_socket();
  bool attempt_step();
  void close_attempt();
  void advance();
  void connect_socket_without_constraint_check();
  void wrap_tls();
  void subscribe_attempt();
  handle2 query_a(const string& host);
  handle2 query_aaaa(const string& host);
  void dns_a_done(auto_ptr<dns::request> request, auto_ptr<communicator2::a_records> records);
  void dns_aaaa_done(auto_ptr<dns::request> request, auto_ptr<communicator2::aaaa_records> records);
  void on_socket_flags_changed();
  void socket_flags_changed_connecting();
  bool socket_flags_changed_connecting_socks4_done(uint32_t f);
  void socks4_timed_out();
  void socket_flags_changed_connected();
  void read_available(uint32_t current);
  void on_outgoing_changed();
};

incident::report stream_socket::log(const kivo::location& at, const char* operation) {
  incident::report r = incident::report::debug(at, log_domain);
  if (r.entry) {
    r.append_message(hl_log_prefix);
    r.append_message(operation);
  }
  return r;
}

void stream_socket::record_failure(const error_code& code, const kivo::location& at, string text) {
  if (flags & hlf::error) return;
  errors.push(code, at, std::move(text));
  flags |= hlf::error;
  notification.post();
}

stream_socket::stream_socket(communicator2& c, const optional<address>& local, const optional<address>& remote,
                             const stream_socket_options& options, string group, string_ref domain)
    : notification(c.dispatcher()), registry(&c._stream_socket_registry), cs(new connect_state) {
  registry->sockets.push_back(this);
  log_domain.append(domain);
  log_domain.append("HlStreamSocket[");
  append_formatted(log_domain, "%{X}", uint64_t(reinterpret_cast<uintptr_t>(this)));
  log_domain.append("]");
  outgoing.changed = callback<void()>(this, &stream_socket::on_outgoing_changed);
  connect_state& s = *cs;

  if (options.protocol != stream_protocol::tcp && options.protocol != stream_protocol::tls) {
    if (auto r = log(KIVO_HERE, "stream_socket"); r.entry) {
      r.append_message("\nUnsupported socket protocol.");
      r.add_field("Socket Protocol", stream_protocol::name(options.protocol));
    }
    string text;
    append_formatted(text, "Unsupported socket protocol: %{}.", stream_protocol::name(options.protocol));
    record_failure(socket_error::code(socket_error::general), KIVO_HERE, std::move(text));
    return;
  }
  if (local) s.desired_local_address = *local;
  if (!remote) {
    if (auto r = log(KIVO_HERE, "stream_socket"); r.entry) {
      r.append_message("\nUnsupported network address variant.");
      r.add_field("Remote Address", "nullptr");
    }
    record_failure(socket_error::code(socket_error::general), KIVO_HERE,
                   string("Unsupported remote network address variant: nullptr."));
    return;
  }
  s.target = *remote;
  s.remote_address = *remote;
  s.options = options;

  if (c._socks4_enabled && !options.no_proxy) {
    const address& a = s.remote_address;
    if (!a.host.empty() || a.ipv4 != 0 || a.ipv6.is_unspecified()) {
      s.target = c._socks4_proxy;
      s.socks4_request = socks4_socket::build_request(a, c._socks4_user_id.ref());
    } else {
      const string text = hl_address_text(a);
      if (auto r = log(KIVO_HERE, "stream_socket"); r.entry) {
        r.append_message("\nCannot connect to IPv6 address via SOCKS4 proxy.");
        r.add_field("Remote Address", text.ref());
      }
      string e;
      append_formatted(e, "Cannot connect to IPv6 address via SOCKS4 proxy: %{}.", text.ref());
      record_failure(socket_error::code(socket_error::cannot_connect), KIVO_HERE, std::move(e));
      return;
    }
  }
  if (options.protocol == stream_protocol::tls) {
    s.tls_socket_options = c.make_tls_client_socket_options(options);
    // The server name and the name checked come from the address the caller
    // asked for, never from the endpoint (which may be the proxy's).
    s.tls_socket_options.remote_address = s.remote_address;
  }
  s.group_name = std::move(group);

  const uint32_t old = flags;
  flags |= hlf::connecting;
  post_if_changed(old);

  if (!hl_has_ip(s.target)) {
    s.resolving = true;
    s.dns_request = query_a(s.target.host);
    if (s.dns_request) {
      if (auto r = log(KIVO_HERE, "stream_socket"); r.entry) {
        r.append_message("\nQuerying DNS A record.");
        r.add_field("Host Name", s.target.host.ref());
      }
    } else {
      if (auto r = log(KIVO_HERE, "stream_socket"); r.entry) {
        r.append_message("\nFailed to initiate DNS A query.");
        r.add_field("Host Name", s.target.host.ref());
      }
      string e;
      append_formatted(e, "Failed to initiate DNS A query: %{}.", s.target.host.ref());
      record_failure(socket_error::code(socket_error::general), KIVO_HERE, std::move(e));
    }
    return;
  }
  connect_socket();
}

stream_socket::~stream_socket() {
  array<stream_socket*>& list = registry->sockets;
  for (int32_t i = 0; i < list.size(); ++i)
    if (list[i] == this) {
      list.erase(i);
      break;
    }
  cs.reset();
  socket_subscription.reset();
  socket.reset();
  notification.reset();
  hl_wipe(pending_write);
  hl_wipe(outgoing.data);
}

handle2 stream_socket::query_a(const string& host) {
  auto_ptr<dns::request> q(new dns::request);
  q->name = stable_string(host.ref());
  communicator2::a_completion done(this, &stream_socket::dns_a_done);
  if (registry->query_a) return registry->query_a(std::move(q), std::move(done));
  return comm().dns_query_a(std::move(q), std::move(done));
}

handle2 stream_socket::query_aaaa(const string& host) {
  auto_ptr<dns::request> q(new dns::request);
  q->name = stable_string(host.ref());
  communicator2::aaaa_completion done(this, &stream_socket::dns_aaaa_done);
  if (registry->query_aaaa) return registry->query_aaaa(std::move(q), std::move(done));
  return comm().dns_query_aaaa(std::move(q), std::move(done));
}

void stream_socket::connect_socket() {
  connect_state& s = *cs;
  s.socks4_timer.cancel_all();
  if (attempt_step()) return;
  if (s.first_failed) {
    s.attempt_subscription.reset();
    s.attempt = std::move(s.first_failed);
  }
  // Nothing is left to try: the failed attempt needs no more notifications.
  s.attempt_subscription.reset();
  if (auto r = log(KIVO_HERE, "connect_socket"); r.entry) r.append_message("\nAll connection attempts failed.");
  record_failure(socket_error::code(socket_error::cannot_connect), KIVO_HERE, string("All connection attempts failed."));
}

bool stream_socket::attempt_step() {
  connect_state& s = *cs;
  for (;;) {
    if (!s.attempt && hl_has_ip(s.target)) {
      s.feasible_local_addresses.clear();
      bool ok;
      communicator2& c = comm();
      if (c._interface_constraint.empty()) {
        s.feasible_local_addresses.push_back(s.desired_local_address);
        ok = true;
      } else {
        ok = c._interface_detector && c._interface_constraint.apply(s.feasible_local_addresses, s.desired_local_address,
                                                                    s.target, *c._interface_detector);
      }
      s.constraint_unsatisfiable = !ok || s.feasible_local_addresses.empty();
      if (!s.constraint_unsatisfiable) {
        connect_socket_without_constraint_check();
        return bool(s.attempt);
      }
    }
    if (s.attempt) {
      s.attempt_errors.clear();
      s.attempt.errors(s.attempt_errors);
      if (s.attempt_errors.size() > 0)
        if (auto r = log(KIVO_HERE, "connect_socket"); r.entry)
          for (int32_t i = 0; i < s.attempt_errors.size(); ++i) r.add_field("Socket Error", s.attempt_errors[i].to_string().ref());
    }
    const bool retry = s.constraint_unsatisfiable || hl_retryable(s.attempt_errors);
    const bool granted = s.socks4_granted();
    if (!retry) {
      if (hl_has_ip(s.target)) return false;
      // The A answer gave no address: on to the IPv6 fallback.
    } else if (granted) {
      // No other address is tried once the proxy has granted a connection.
      return false;
    } else if (s.feasible_local_addresses.size() > 1) {
      close_attempt();
      s.feasible_local_addresses.erase(0);
      connect_socket_without_constraint_check();
      return bool(s.attempt);
    } else if (s.resolving && s.a_records && !s.a_records->empty()) {
      s.a_records->erase(0);
      if (!s.a_records->empty()) {
        advance();
        continue;
      }
    } else if (s.aaaa_queried && s.aaaa_records && !s.aaaa_records->empty()) {
      s.aaaa_records->erase(0);
      if (!s.aaaa_records->empty()) {
        advance();
        continue;
      }
    }
    // IPv6 fallback: once, after every IPv4 address.
    if (!granted && s.resolving && (!s.a_records || s.a_records->empty()) && !s.aaaa_queried) {
      close_attempt();
      s.aaaa_queried = true;
      s.retired_dns_request = std::move(s.dns_request);
      s.dns_request = query_aaaa(s.target.host);
      if (s.dns_request) {
        if (auto r = log(KIVO_HERE, "connect_socket"); r.entry) {
          r.append_message("\nQuerying DNS AAAA record.");
          r.add_field("Host Name", s.target.host.ref());
        }
        s.constraint_unsatisfiable = false;
        return true;
      }
      if (auto r = log(KIVO_HERE, "connect_socket"); r.entry) {
        r.append_message("\nFailed to initiate DNS AAAA query.");
        r.add_field("Host Name", s.target.host.ref());
      }
      string e;
      append_formatted(e, "Failed to initiate DNS AAAA query: %{}.", s.target.host.ref());
      record_failure(socket_error::code(socket_error::general), KIVO_HERE, std::move(e));
      return false;
    }
    return false;
  }
}

void stream_socket::close_attempt() {
  connect_state& s = *cs;
  s.attempt_subscription.reset();
  if (!s.attempt) return;
  if (!s.first_failed)
    s.first_failed = std::move(s.attempt);
  else
    s.attempt.reset();
}

void stream_socket::advance() {
  connect_state& s = *cs;
  close_attempt();
  if (s.resolving && s.a_records && !s.a_records->empty())
    s.target.ipv4 = (*s.a_records)[0].address;
  else if (s.aaaa_records && !s.aaaa_records->empty())
    s.target.ipv6 = (*s.aaaa_records)[0].address;
  s.constraint_unsatisfiable = false;
  s.attempt_errors.clear();
}

void stream_socket::connect_socket_without_constraint_check() {
  connect_state& s = *cs;
  const address& local = s.feasible_local_addresses[0];
  if (auto r = log(KIVO_HERE, "connect_socket_without_constraint_check"); r.entry) {
    r.append_message("\nConnecting...");
    r.add_field("Desired Local Address", hl_address_text(s.desired_local_address).ref());
    r.add_field("Feasible Local Address", hl_address_text(local).ref());
    r.add_field("Remote Address", hl_address_text(s.remote_address).ref());
    if (!s.socks4_request.empty()) r.add_field("Socks4 Address", hl_address_text(s.target).ref());
  }
  // A new attempt sends the whole SOCKS4 request again.
  s.socks4_send_position = 0;
  s.socks4_send_remaining = s.socks4_request.size();
  s.socks4_reply.clear();
  s.socks4_timer.cancel_all();
  s.attempt_errors.clear();

  stream_socket_options o;
  o.traffic_class = s.options.traffic_class;
  o.protocol = stream_protocol::tcp;
  optional<address> from;
  if (!local.is_unspecified()) from = local;
  communicator2& c = comm();
  s.attempt = c._low_latency ? c._low_latency->connect_stream(from, s.target, o, s.group_name) : ll::stream_socket();
  if (!s.attempt) {
    if (auto r = log(KIVO_HERE, "connect_socket_without_constraint_check"); r.entry)
      r.append_message("\nFailed to create socket.");
    record_failure(error_code{generic_error::subcomponent_failure, &generic_error::domain()}, KIVO_HERE,
                   string("Failed to create socket."));
    return;
  }
  if (s.options.protocol == stream_protocol::tls && s.socks4_request.empty()) wrap_tls();
  subscribe_attempt();
}

void stream_socket::wrap_tls() {
  connect_state& s = *cs;
  communicator2& c = comm();
  const tls_options& o = s.options.tls_options ? *s.options.tls_options : c.current_settings().tls_options;
  s.attempt = ll::stream_socket(auto_ptr<ll::stream_socket::abstract_concept>(
      new ll::stream_socket::model<ll::tls::client_stream_socket>(std::move(s.attempt), o, s.tls_socket_options)));
}

void stream_socket::subscribe_attempt() {
  connect_state& s = *cs;
  s.attempt_subscription = ll::simple_flags_changed::notify_flags_changed(
      s.attempt, comm().dispatcher(), callback<void()>(this, &stream_socket::on_socket_flags_changed));
}

namespace {
template <class Records>
string hl_address_lines(const Records* records) {
  string out;
  if (!records) return string("-");
  for (int32_t i = 0; i < records->size(); ++i) {
    if (i) out.append("\n");
    address x;
    if constexpr (sizeof((*records)[i].address) == sizeof(uint32_t))
      x.ipv4 = (*records)[i].address;
    else
      x.ipv6 = (*records)[i].address;
    out.append(x.ip_text().ref());
  }
  return out;
}
}  // namespace

void stream_socket::dns_a_done(auto_ptr<dns::request> request, auto_ptr<communicator2::a_records> records) {
  if (!cs) return;
  connect_state& s = *cs;
  if (auto r = log(KIVO_HERE, "dns_a_done"); r.entry) {
    r.add_field("Host Name", request ? request->name.ref() : string_ref());
    r.add_field("IPv4 Addresses", hl_address_lines(records.get()).ref());
  }
  s.retired_dns_request = std::move(s.dns_request);
  s.a_records = std::move(records);
  if (s.a_records && !s.a_records->empty()) s.target.ipv4 = (*s.a_records)[0].address;
  connect_socket();
}

void stream_socket::dns_aaaa_done(auto_ptr<dns::request> request, auto_ptr<communicator2::aaaa_records> records) {
  if (!cs) return;
  connect_state& s = *cs;
  if (auto r = log(KIVO_HERE, "dns_aaaa_done"); r.entry) {
    r.add_field("Host Name", request ? request->name.ref() : string_ref());
    r.add_field("IPv6 Addresses", hl_address_lines(records.get()).ref());
  }
  s.retired_dns_request = std::move(s.dns_request);
  s.aaaa_records = std::move(records);
  s.target.ipv4 = 0;
  if (s.aaaa_records && !s.aaaa_records->empty()) s.target.ipv6 = (*s.aaaa_records)[0].address;
  connect_socket();
}

void stream_socket::on_socket_flags_changed() {
  if (cs) {
    socket_flags_changed_connecting();
    if (cs) return;
  }
  socket_flags_changed_connected();
}

void stream_socket::socket_flags_changed_connecting() {
  connect_state& s = *cs;
  const uint32_t f = s.attempt ? s.attempt.flags() : ll_flags::error;
  const bool proxy = !s.socks4_request.empty();
  if (auto r = log(KIVO_HERE, "socket_flags_changed_connecting"); r.entry) {
    r.add_field("Socket Flags", hl_flags_text(flags).ref());
    r.add_field("Internal Socket Flags", ll_flags_text(f).ref());
    if ((f & ll_flags::error) && s.attempt) {
      error_stack e;
      s.attempt.errors(e);
      r.add_field("Internal Socket Error", e.to_string().ref());
    }
    r.add_field("Remote Address", hl_address_text(s.remote_address).ref());
    if (proxy) r.add_field("Socks4 Address", hl_address_text(s.target).ref());
  }
  if (f & ll_flags::error) {
    connect_socket();
    return;
  }
  if (proxy && s.socks4_exchange_incomplete()) {
    if (!socket_flags_changed_connecting_socks4_done(f)) return;
    if (!(s.socks4_reply[0] == 0 && s.socks4_reply[1] == 90)) {
      error_stack e;
      e.push(socket_error::code(socket_error::cannot_connect), KIVO_HERE,
             string("SOCKS4: The proxy failed to connect to the remote host."));
      s.attempt.set_errors(std::move(e));
      return;
    }
    if (s.options.protocol == stream_protocol::tls) {
      s.attempt_subscription.reset();
      wrap_tls();
      subscribe_attempt();
      return;
    }
  } else if (f & ll_flags::write_would_block) {
    return;
  }

  socket = std::move(s.attempt);
  socket_subscription = std::move(s.attempt_subscription);
  if (auto r = log(KIVO_HERE, "socket_flags_changed_connecting"); r.entry) {
    r.append_message("\nConnected.");
    const ll::endpoints_result e = socket.endpoints();
    string local = hl_optional_address_text(e.local);
    local.append("; ");
    local.append(hl_address_text(s.desired_local_address).ref());
    r.add_field("Local Address", local.ref());
    string remote = hl_optional_address_text(e.remote);
    remote.append("; ");
    remote.append(hl_address_text(s.target).ref());
    if (proxy) {
      r.add_field("Remote Address", hl_address_text(s.remote_address).ref());
      r.add_field("Socks4 Address", remote.ref());
    } else {
      r.add_field("Remote Address", remote.ref());
    }
  }
  cs.reset();
  const uint32_t old = flags;
  flags = (flags & ~hlf::connecting) | hlf::connected;
  post_if_changed(old);
}

bool stream_socket::socket_flags_changed_connecting_socks4_done(uint32_t f) {
  connect_state& s = *cs;
  if (s.socks4_send_position == 0 && (f & ll_flags::write_would_block)) return false;
  if (s.socks4_send_remaining > 0) {
    const ll::transfer_result w = s.attempt.write(
        array_const_ref<uint8_t>(s.socks4_request.data() + s.socks4_send_position, s.socks4_send_remaining));
    const int32_t n = std::min<int32_t>(int32_t(w.count), s.socks4_send_remaining);
    s.socks4_send_position += n;
    s.socks4_send_remaining -= n;
    if (s.socks4_send_remaining > 0) {
      s.attempt.set_would_block(ll_flags::write_would_block);
      if (s.attempt.flags() & ll_flags::error) s.attempt.post_flags_changed();
      return false;
    }
    s.socks4_timer.post_delayed(
        make_fun_message(KIVO_HERE, callback<void()>(this, &stream_socket::socks4_timed_out)), socks4_reply_timeout_ms);
  }
  // Exactly the reply: what follows it belongs to the stream's user.
  const int32_t have = s.socks4_reply.size();
  s.socks4_reply.resize(socks4_socket::reply_size);
  const ll::transfer_result r =
      s.attempt.read(array_ref<uint8_t>(s.socks4_reply.data() + have, socks4_socket::reply_size - have));
  s.socks4_reply.resize(have + std::min<int32_t>(int32_t(r.count), socks4_socket::reply_size - have));
  if (s.socks4_reply.size() == socks4_socket::reply_size) {
    s.socks4_timer.cancel_all();
    if (s.attempt.flags() & ll_flags::error) {
      s.attempt.post_flags_changed();
      return false;
    }
    return true;
  }
  s.attempt.set_would_block(ll_flags::read_would_block);
  const uint32_t g = s.attempt.flags();
  if (g & ll_flags::error) {
    s.attempt.post_flags_changed();
    return false;
  }
  if ((g & ll_flags::read_finished) || r.status == ll::stream_error::finished) {
    error_stack e;
    e.push(socket_error::code(socket_error::cannot_connect), KIVO_HERE, string("SOCKS4: Premature end of stream."));
    s.attempt.set_errors(std::move(e));
  }
  return false;
}

void stream_socket::socks4_timed_out() {
  if (!cs || !cs->attempt) return;
  error_stack e;
  e.push(socket_error::code(socket_error::cannot_connect), KIVO_HERE,
         string("SOCKS4: The proxy didn't respond in a timely manner."));
  cs->attempt.set_errors(std::move(e));
}

void stream_socket::socket_flags_changed_connected() {
  if ((flags & hlf::error) || !socket) return;
  uint32_t f = socket.flags();
  if (auto r = log(KIVO_HERE, "socket_flags_changed_connected"); r.entry) {
    r.add_field("Socket Flags", hl_flags_text(flags).ref());
    r.add_field("Internal Socket Flags", ll_flags_text(f).ref());
  }
  const uint32_t old = flags;
  uint32_t next = flags;
  const bool was_reading = (next & reading_bits) != 0;
  if (next & hlf::writing) {
    if (!pending_write.empty()) {
      const ll::transfer_result w = socket.write(pending_write.ref());
      const int32_t n = std::min<int32_t>(int32_t(w.count), pending_write.size());
      consume_front(pending_write, n);
    }
    if (pending_write.empty()) {
      next &= ~hlf::writing;
      if (next & hlf::finishing_write) socket.finish_write();
    }
  }
  if (next & reading_bits) {
    read_available(next);
    if (read_remaining == 0 && !(next & hlf::reading_all)) next &= ~reading_bits;
  }
  f = socket.flags();
  if ((next & hlf::finishing_write) && (f & ll_flags::write_finished)) {
    next &= ~hlf::finishing_write;
    next |= hlf::write_finished;
  }
  bool tell = false;
  if (was_reading) {
    if (f & ll_flags::read_finished) {
      next &= ~reading_bits;
      next |= hlf::read_finished;
      if (incoming) incoming->finished = true;
    }
    if (read_remaining == 0) {
      tell = true;
      if (next & hlf::reading_all) read_remaining = 1;
    }
  }
  flags = next;
  post_if_changed(old);
  if (f & ll_flags::error) {
    record_failure(error_code{generic_error::subcomponent_failure, &generic_error::domain()}, KIVO_HERE, string());
  } else {
    uint32_t wait = 0;
    if (flags & reading_bits) wait |= ll_flags::read_would_block;
    if (flags & hlf::writing) wait |= ll_flags::write_would_block;
    if (wait) socket.set_would_block(wait);
  }
  // Last: the user may destroy the socket from its callback.
  if (tell && incoming && incoming->changed) incoming->changed();
}

void stream_socket::read_available(uint32_t current) {
  if (!incoming) return;
  const int64_t start = platform::monotonic_ms();
  const bool exact = (current & hlf::reading_exact) != 0;
  array<uint8_t>& data = incoming->data;
  int32_t passed = 0;
  for (;;) {
    const int32_t chunk = exact ? read_remaining : std::max(read_remaining, min_read_chunk);
    if (chunk <= 0) return;
    const int32_t before = data.size();
    const ll::transfer_result r = socket.read(array_ref<uint8_t>(extend_for_read(data, chunk), chunk));
    const int32_t n = std::min<int32_t>(int32_t(r.count), chunk);
    data.resize(before + n);
    read_remaining = std::max(0, read_remaining - n);
    if (n == 0) return;
    if (exact && read_remaining == 0) return;
    passed += n;
    if (read_remaining == 0 && passed >= read_pass_bytes) return;
    if (platform::monotonic_ms() - start >= read_pass_budget_ms) return;
  }
}

void stream_socket::on_outgoing_changed() {
  if (flags & (hlf::finishing_write | hlf::write_finished | hlf::error)) return;
  if (outgoing.data.empty() && !outgoing.finished) return;
  array<uint8_t>& in = outgoing.data;
  if (pending_write.empty()) {
    pending_write.swap(in);
  } else if (pending_write.capacity() - pending_write.size() < in.size() && pending_write.capacity() < in.capacity()) {
    array<uint8_t> merged;
    merged.reserve(pending_write.size() + in.size());
    merged.append(pending_write.ref());
    merged.append(in.ref());
    hl_wipe(pending_write);
    pending_write.swap(merged);
    in.clear();
  } else {
    pending_write.append(in.ref());
    in.clear();
  }
  const uint32_t old = flags;
  flags |= hlf::writing;
  if (outgoing.finished) flags |= hlf::finishing_write;
  post_if_changed(old);
  if ((flags & hlf::connected) && socket) socket.post_flags_changed();
}

void stream_socket::read_at_least(int32_t n) {
  if (!incoming || n <= 0 || (flags & hlf::read_finished)) return;
  read_remaining = n;
  const uint32_t old = flags;
  flags = (flags | hlf::reading_at_least) & ~(hlf::reading_exact | hlf::reading_all);
  post_if_changed(old);
  if ((flags & hlf::connected) && socket) socket.post_flags_changed();
}

}  // namespace hidden

// ---- the handle

stream_socket::stream_socket() noexcept = default;
stream_socket::stream_socket(hidden::stream_socket* impl) noexcept : impl_(impl) {}
stream_socket::stream_socket(stream_socket&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
stream_socket& stream_socket::operator=(stream_socket&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}
stream_socket::~stream_socket() { delete impl_; }

void stream_socket::attach(stream_endpoint& endpoint) {
  if (impl_) impl_->attach(endpoint);
}

void stream_socket::read_at_least(int32_t n) {
  if (impl_) impl_->read_at_least(n);
}

stream_socket_flags stream_socket::flags() const {
  stream_socket_flags f;
  f.value = impl_ ? impl_->flags : stream_socket_flags::error;
  return f;
}

void stream_socket::errors(error_stack& out) const {
  if (!impl_) {
    out.push(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE,
             string("Accessing null kivo::network::high_level::stream_socket object."));
    return;
  }
  impl_->errors_of(out);
}

low_latency::endpoints_result stream_socket::endpoints() const {
  return impl_ ? impl_->endpoints() : low_latency::endpoints_result();
}

void stream_socket::set_flags_changed_message(auto_ptr<message> m) {
  if (impl_) impl_->notification.set(std::move(m));
}

void stream_socket::reset_flags_changed_message() {
  if (impl_) impl_->notification.reset();
}

}  // namespace kivo::network::high_level

namespace kivo::network {

high_level::stream_socket communicator2::connect_stream(const optional<address>& local, const optional<address>& remote,
                                                        const stream_socket_options& options, string group,
                                                        string_ref log_domain) {
  return high_level::stream_socket(
      new high_level::hidden::stream_socket(*this, local, remote, options, std::move(group), log_domain));
}

high_level::stream_socket communicator2::connect_stream(const optional<address>& remote,
                                                        const stream_socket_options& options, string group,
                                                        string_ref log_domain) {
  return connect_stream(optional<address>(), remote, options, std::move(group), log_domain);
}

}  // namespace kivo::network
