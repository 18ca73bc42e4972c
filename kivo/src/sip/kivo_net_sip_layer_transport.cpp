#include "kivo_net_sip_layer_transport.h"

#include <cstdio>

#include "kivo_incident.h"
#include "kivo_location.h"
#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_transport_channel.h"
#include "kivo_net_sip_layer_transport_resolution.h"
#include "kivo_str.h"
#include "kivo_ticker.h"
#include "kivo_time_uptime.h"

namespace kivo::network::sip::layer {

namespace transport_io {

string_ref io_status_name(int32_t status) noexcept {
  switch (status) {
    case no_error: return "no_error";
    case general: return "general";
    case would_block: return "would_block";
    case message_too_long: return "message_too_long";
    case network_unreachable: return "network_unreachable";
    case host_unreachable: return "host_unreachable";
    default: return "!!!";
  }
}

subscription::~subscription() = default;
connection::~connection() = default;

string_ref connection::state_name(int32_t state) noexcept {
  switch (state) {
    case not_connected: return "Not Connected";
    case connecting: return "Connecting";
    case connected: return "Connected";
    case disconnecting: return "Disconnecting";
    default: return "!!!";
  }
}

string_ref connection::reason_name(int32_t reason) noexcept {
  switch (reason) {
    case disconnected: return "Disconnected";
    case disconnected_by_peer: return "Disconnected by Peer";
    case error_reason: return "Error";
    default: return "!!!";
  }
}
datagram_socket::~datagram_socket() = default;
nat64_detector::~nat64_detector() = default;
communicator::~communicator() = default;

void datagram_socket::append_flags(string& out, uint32_t flags) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%08X", flags);
  out.append(head);
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{read_would_block, "read_would_block"},
               {write_would_block, "write_would_block"},
               {posted_flags_changed, "posted_flags_changed"},
               {error_flag, "error"}};
  for (const auto& n : names)
    if (flags & n.bit) out.append(' ').append(n.name);
}

}  // namespace transport_io

// ---- texts

string sip_ip_text(const network::address& a, bool bracket_ipv6) {
  string out;
  if (!a.ipv6.is_unspecified()) {
    if (bracket_ipv6) out.append('[');
    out.append(string_ref(ipv6_to_rfc5952_text(a.ipv6)));
    if (bracket_ipv6) out.append(']');
  } else if (a.ipv4 != 0) {
    out.append(string_ref(ipv4_to_text(a.ipv4)));
  }
  return out;
}

bool is_known(const network::address& a) noexcept {
  return !a.host.empty() || a.ipv4 != 0 || !a.ipv6.is_unspecified();
}

string_ref via_transport(string_ref t) noexcept {
  if (t == "tcp") return "TCP";
  if (t == "tls" || t == "tls+sip:") return "TLS";
  return "UDP";
}

string_ref uri_transport(string_ref t) noexcept {
  if (t == "tcp" || t == "tls") return "tcp";
  if (t == "tls+sip:") return "tls";
  return "udp";
}

bool is_tls_transport(string_ref t) noexcept { return t == "tls" || t == "tls+sip:"; }

// ---- abstract transport

abstract_transport::channel_addresses_info::channel_addresses_info(const error_info& info,
                                                                   const network::address& local,
                                                                   const network::address& mapped,
                                                                   const network::address& remote)
    : destinations(info.destinations), transport(info.transport), addresses{local, mapped, remote} {}

bool operator==(const abstract_transport::settings& a, const abstract_transport::settings& b) noexcept {
  if (!(a.desired_local_address == b.desired_local_address)) return false;
  if (bool(a.tls) != bool(b.tls)) return false;
  if (a.tls && !(*a.tls == *b.tls)) return false;
  return a.connect_without_domain == b.connect_without_domain &&
         a.enable_udp_messages_from_unknown_addresses == b.enable_udp_messages_from_unknown_addresses &&
         a.keep_alive_all_addresses == b.keep_alive_all_addresses && a.allow_ipv6 == b.allow_ipv6;
}

namespace {
void append_identity(string& out, const void* p) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  out.append('[').append(buf).append(']');
}
}  // namespace

abstract_transport::abstract_transport(const settings& s, string_ref name)
    : writer_options(s.writer_options),
      user_agent(s.user_agent),
      stun_server(s.stun_server),
      ignore_symmetric_nat(s.ignore_symmetric_nat) {
  log_source_name_.append(name).append("SipTransport");
  append_identity(log_source_name_, this);
}

abstract_transport::~abstract_transport() = default;
auto_ptr<xml::tree> abstract_transport::hand_back(auto_ptr<xml::tree> object) { return object; }
void abstract_transport::set_traffic_callback(callback<void(int, int)>) {}
void abstract_transport::enable_keep_alive(bool, uint32_t) {}
void abstract_transport::do_network_parameters_changed() {}

// ---- peer registry

peer_registry::peer& peer_registry::find_or_create(const network::address& a) {
  if (a.ipv6.is_unspecified()) return ipv4_[a.ipv4];
  return ipv6_[a.ipv6];
}

const peer_registry::peer* peer_registry::find(const network::address& a) const {
  if (a.ipv6.is_unspecified()) {
    auto it = ipv4_.find(a.ipv4);
    return it == ipv4_.end() ? nullptr : &it->second;
  }
  auto it = ipv6_.find(a.ipv6);
  return it == ipv6_.end() ? nullptr : &it->second;
}

void peer_registry::purge(int64_t now_ms) {
  for (auto it = ipv4_.begin(); it != ipv4_.end();)
    it = now_ms - it->second.last_activity > peer_lifetime_ms ? ipv4_.erase(it) : std::next(it);
  for (auto it = ipv6_.begin(); it != ipv6_.end();)
    it = now_ms - it->second.last_activity > peer_lifetime_ms ? ipv6_.erase(it) : std::next(it);
}

// ---- destination records

namespace transport2_records {

message_with_info::message_with_info(const location& at, callback<void(auto_ptr<error_info>)> cb)
    : kivo::message(at), on_error(static_cast<callback<void(auto_ptr<error_info>)>&&>(cb)) {}

void message_with_info::handle() {
  if (on_error) on_error(static_cast<auto_ptr<error_info>&&>(info));
}

destination::destination() : info(new error_info) {}

destination::~destination() {
  error_message.reset();
  info.reset();
}

}  // namespace transport2_records

int32_t lifetime_seconds(const destination& d) {
  if (d.addresses.empty()) return 86400;
  int32_t smallest = d.addresses[0].ttl;
  for (const destination_entry& e : d.addresses)
    if (e.ttl < smallest) smallest = e.ttl;
  if (smallest < 600) return 600;
  if (smallest > 86400) return 86400;
  return smallest;
}

bool find_host_name(const destination& d, network::address& address) {
  for (const destination_entry& e : d.addresses) {
    if (e.address.host.empty()) continue;
    if ((e.address.ipv4 != 0 && e.address.ipv4 == address.ipv4) ||
        (!e.address.ipv6.is_unspecified() && e.address.ipv6 == address.ipv6)) {
      address.host = e.address.host;
      return true;
    }
  }
  return false;
}

identical_destination make_identical_destination(const network::address& a) {
  identical_destination d;
  if (!a.ipv6.is_unspecified() || a.ipv4 != 0)
    d.host = sip_ip_text(a, false);
  else
    d.host = a.host;
  append_port_text(d.port, a.port);
  return d;
}

bool add_destination(error_info& info, const identical_destination& d) {
  for (const identical_destination& e : info.destinations)
    if (e == d) return false;
  info.destinations.push_back(d);
  return true;
}

void identical_destinations_text(const error_info& info, string& out) {
  bool first = true;
  for (const identical_destination& d : info.destinations) {
    if (!first) out.append("; ");
    first = false;
    if (!d.host_name.empty()) out.append(d.host_name).append('/');
    out.append(d.host);
    if (!d.port.empty()) out.append(':').append(d.port);
  }
}

string identical_destinations_text(const error_info& info) {
  string out;
  identical_destinations_text(info, out);
  return out;
}

void add_identical_destinations_element(const destination& d, xml::tree& message) {
  xml::tree& list = message["IdenticalDestinations"];
  for (const identical_destination& i : d.info->destinations) {
    xml::tree& node = list.add(string_ref("Destination"));
    node.attributes.append(stable_string(string_ref("host-name")), stable_string(i.host_name.ref()));
    node.attributes.append(stable_string(string_ref("host")), stable_string(i.host.ref()));
    node.attributes.append(stable_string(string_ref("port")), stable_string(i.port.ref()));
  }
}

bool matches_target(const error_info& info, const identical_destination& target, string_ref transport) {
  if (!(info.transport.ref() == transport)) return false;
  for (int32_t i = info.destinations.size(); i-- > 0;) {
    const identical_destination& d = info.destinations[i];
    if (d.port == target.port && (d.host == target.host || d.host_name == target.host)) return true;
  }
  return false;
}

void post_error_message(destination& d, kivo::message::source& source, auto_ptr<error_info> info) {
  if (!d.error_message) return;
  d.error_message->info = static_cast<auto_ptr<error_info>&&>(info);
  source.post(auto_ptr<kivo::message>(d.error_message.release()));
}

void register_destination_addresses(peer_registry& registry, const destination& d, int64_t now_ms) {
  for (const destination_entry& e : d.addresses) {
    peer_registry::peer& p = registry.find_or_create(e.address);
    p.last_activity = now_ms;
    p.known = 1;
  }
  registry.purge(now_ms);
}

namespace {

// A dotted-quad IPv4 text; `parse_ipv4` alone also takes the shorter and
// octal forms, which a host text here never means.
bool send_path_ipv4(string_ref text, uint32_t& ipv4) {
  int32_t dots = 0;
  for (char c : text) dots += c == '.';
  return dots == 3 && network::address::parse_ipv4(text, ipv4);
}

string send_path_lower(string_ref text) {
  string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool send_path_queue_holds(const array<auto_ptr<xml::tree>>& queue, const xml::tree& message) {
  for (const auto& m : queue)
    if (*m == message) return true;
  return false;
}

// Resolves nothing: every query "cannot be started".
class send_path_no_resolution final : public resolution_dns {
 public:
  handle2 query_srv(string_ref, callback<void(auto_ptr<array<srv_answer_record>>)>) override { return {}; }
  handle2 query_a(string_ref, callback<void(auto_ptr<array<dns::a::record>>)>) override { return {}; }
  handle2 query_aaaa(string_ref, callback<void(auto_ptr<array<dns::aaaa::record>>)>) override { return {}; }
};

resolution_dns& send_path_no_dns() {
  static send_path_no_resolution none;
  return none;
}

}  // namespace

// ---- transport2

transport2::transport2(transport_io::communicator& c, peer_registry& registry, const settings& s, string_ref name)
    : abstract_transport(s, name),
      communicator_(c),
      registry_(registry),
      settings_(s),
      ticker_use_(ticker::acquire()),
      source_(c.dispatcher()) {
  resolution_dns* dns = communicator_.resolution();
  resolver_.reset(new destination_resolver(dns ? *dns : send_path_no_dns(), source_, settings_.allow_ipv6 != 0,
                                           log_source_name_,
                                           callback<void(auto_ptr<resolution_lookup>)>(this, &transport2::dns_finished)));
  arm_desired_notice();
}

transport2::~transport2() {
  source_.cancel_all();
  resolver_.reset();
  traffic_callback_.reset();
  keep_alive_subscription_ = handle2();
  // Held from construction so that switching keep-alive off and on again
  // does not stop and remake the thread's ticker.
  ticker::release(ticker_use_);
  channels_.clear();
  desired_notice_.reset();
}

shared_ptr<kivo::message::dispatcher> transport2::dispatcher() { return communicator_.dispatcher(); }

void transport2::arm_desired_notice() {
  desired_notice_ = communicator_.subscribe_desired(callback<void()>(this, &transport2::communication_desired_changed));
}

namespace transport_io {
resolution_dns* communicator::resolution() { return nullptr; }
}  // namespace transport_io

transport2::channel* transport2::find_channel(const identical_destination& target, string_ref transport) const {
  for (const auto& c : channels_)
    if (matches_target(*c->dest().info, target, transport)) return c.get();
  return nullptr;
}

void transport2::log_destination(string_ref text, const xml::tree& message, string_ref transport) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name_); r.entry) {
    r.append_message("kivo::network::sip::layer::transport::do_send");
    r.append_message(text);
    const xml::attributes& a = message.attributes;
    r.add_field("Host Name", a["host-name"].value.ref());
    r.add_field("Host", a["host"].value.ref());
    r.add_field("Port", a["port"].value.ref());
    r.add_field("Transport", transport);
  }
}

void transport2::do_send(auto_ptr<xml::tree> message) {
  if (!message) return;
  xml::attributes& root = message->attributes;
  const xml::attributes& read = root;  // reads without adding
  // Reading these three adds them (empty) when missing.
  root["host"];
  root["port"];
  string transport(root["transport"].value.ref());
  if (transport.empty() || transport == string_ref("auto")) transport.assign("udp");

  if (!communicator_.communication_desired()) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name_); r.entry) {
      r.append_message("kivo::network::sip::layer::transport::do_send\nNot sending SIP message.");
      r.add_field("Reason", "Network communication is not desired right now.");
      r.add_field("Host Name", read["host-name"].value.ref());
      r.add_field("Host", read["host"].value.ref());
      r.add_field("Port", read["port"].value.ref());
      r.add_field("Transport", string_ref(transport));
    }
    return;
  }
  log_destination(string_ref(), *message, transport);

  identical_destination triple;
  triple.host_name = string(read["host-name"].value.ref());
  triple.host = string(read["host"].value.ref());
  triple.port = string(read["port"].value.ref());
  channel* found = find_channel(triple, transport);

  if (!found) {
    string_ref h = triple.host.ref();
    if (h.length() >= 2 && h.starts_with("[") && h.ends_with("]")) h = h.skip(1).first(h.length() - 2);
    uint32_t ipv4 = 0;
    bool translated = false;
    bool usable = send_path_ipv4(h, ipv4);
    if (!usable) {
      network::ipv6_address v6;
      if (network::address::parse_ip(h, v6) && v6.extract_nat64_well_known(ipv4)) usable = translated = true;
    }
    if (usable) {
      transport_io::nat64_detector& nat = communicator_.nat64();
      if (nat.state() == transport_io::nat64_detector::ready) {
        triple.host = string(string_ref(ipv6_to_rfc5952_text(nat.synthesize(ipv4))));
        root.set("host", string_ref(triple.host));
        log_destination("\nTrying IPv4 to IPv6 translation.", *message, transport);
        found = find_channel(triple, transport);
      }
      if (!found) {
        triple.host = string(string_ref(ipv4_to_text(ipv4)));
        root.set("host", string_ref(triple.host));
        if (translated) {
          log_destination("\nReversed IPv4 to IPv6 translation.", *message, transport);
          found = find_channel(triple, transport);
        }
      }
    }
  }

  const bool recheck_due = [&] {
    if (!found || found->recheck()) return false;
    if (!(message->name == string_ref("Request")) || !(read["method"].value.ref() == string_ref("REGISTER")))
      return false;
    const int64_t lifetime = found->lifetime_ms();
    if (lifetime < 0) return false;
    return lifetime == 0 || lifetime < time::uptime_ms() - found->lifetime_start_ms();
  }();
  if (found && !recheck_due) {
    found->send(std::move(message));
    return;
  }

  uint16_t explicit_port = 0;
  const bool has_port = parse_port(triple.port.ref(), explicit_port) && !triple.port.empty();
  const uint16_t port = has_port ? explicit_port : uint16_t(is_tls_transport(transport) ? 5061 : 5060);
  network::address target = network::address::from_string(triple.host.ref(), port);
  if (has_port && explicit_port == 0) target.port = 0;
  if (target.host.empty()) target.host = triple.host_name;
  target.host = send_path_lower(target.host.ref());

  if (target.ipv4 != 0 || !target.ipv6.is_unspecified()) {
    if (recheck_due) {
      // IP destinations are not re-resolved.
      found->send(std::move(message));
      return;
    }
    channel* c = find_channel(make_identical_destination(target), transport);
    if (c) {
      c->add_identical_destination(triple);
    } else {
      c = create_channel(destination_resolver::make_destination(triple, target, transport, error_callback));
    }
    c->send(std::move(message));
    return;
  }

  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name_); r.entry) {
    r.append_message("kivo::network::sip::layer::transport::do_send");
    r.append_message(recheck_due ? "\nGoing to check for changes in DNS records." : "\nNo matching channel found.");
  }
  // Joins a pending resolution: the re-check sends at once, anything else
  // waits in its queue (an equal message waiting already is enough).
  auto join = [&](resolution_lookup& l, string_ref what) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name_); r.entry) {
      r.append_message("kivo::network::sip::layer::transport::do_send");
      r.append_message(what);
      r.append_message(string_ref(l.name));
      r.append_message("'.");
    }
    add_destination(*l.dest->info, triple);
    if (recheck_due) {
      found->set_recheck(true);
      found->send(std::move(message));
    } else if (!send_path_queue_holds(l.queue, *message)) {
      l.queue.insert(0, std::move(message));
    }
  };
  if (resolution_lookup* pending = resolver_->find_address_lookup(triple, transport)) {
    join(*pending, "\nStill querying DNS A or AAAA record for '");
    return;
  }
  string srv;
  if (!has_port) {
    srv = destination_resolver::srv_name(target.host.ref(), transport, *message);
    if (resolution_lookup* pending = resolver_->find_srv_lookup(srv)) {
      join(*pending, "\nStill querying DNS SRV record for '");
      return;
    }
  }
  auto_ptr<resolution_lookup> l(new resolution_lookup);
  l->name = has_port ? target.host : srv;
  l->dest = destination_resolver::make_destination(triple, target, transport, error_callback);
  if (recheck_due)
    found->set_recheck(true);
  else
    l->queue.insert(0, std::move(message));
  resolver_->start(std::move(l), has_port);
  if (recheck_due) found->send(std::move(message));
}

void transport2::dns_finished(auto_ptr<resolution_lookup> l) {
  destination& d = *l->dest;
  const string transport = d.info->transport;
  const int64_t now = time::uptime_ms();
  channel* in_use = d.info->destinations.empty() ? nullptr : find_channel(d.info->destinations[0], transport);
  if (in_use && in_use->recheck()) {
    in_use->set_recheck(false);
    in_use->restart_lifetime(int64_t(lifetime_seconds(d)) * 1000, now);
    bool kept = in_use->dest().addresses.empty();
    if (!kept) {
      const network::address& current = in_use->dest().addresses[0].address;
      for (const destination_entry& e : d.addresses)
        if (e.address.port == current.port && same_ip(e.address, current)) kept = true;
    }
    if (!kept) {
      auto_ptr<channel> gone;
      for (int32_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].get() == in_use) {
          gone = std::move(channels_[i]);
          channels_.erase(i);
          break;
        }
      in_use = nullptr;
      destination& old = gone->dest();
      old.info->errors.push(error::transport_disconnected, error::domain(), KIVO_HERE,
                            string("Detected major change in DNS records."));
      post_error_message(old, source_, std::move(old.info));
    }
  }
  if (in_use) {
    register_destination_addresses(registry_, d, now);
  } else {
    for (const destination_entry& e : d.addresses) {
      in_use = find_channel(make_identical_destination(e.address), transport);
      if (in_use) break;
    }
    if (in_use) {
      register_destination_addresses(registry_, d, now);
      in_use->add_identical_destinations(d.info->destinations);
    } else {
      in_use = create_channel(std::move(l->dest));
    }
  }
  for (int32_t i = l->queue.size(); i-- > 0;) in_use->send(std::move(l->queue[i]));
}

namespace {
int32_t stream_kind(string_ref transport) {
  if (transport == "tcp") return 2;
  if (is_tls_transport(transport)) return 3;
  return 0;
}
}  // namespace

transport2::channel* transport2::create_channel(auto_ptr<destination> d) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name_); r.entry)
    r.append_message("kivo::network::sip::layer::transport::create_channel\nInitiating a new channel.");
  register_destination_addresses(registry_, *d, time::uptime_ms());
  auto_ptr<channel> c;
  const string transport_text = d->info->transport;
  if (transport_text == string_ref("udp"))
    c.reset(new udp_channel2(*this, communicator_, static_cast<auto_ptr<destination>&&>(d),
                             settings_.desired_local_address, false));
  else
    c.reset(new stream_channel1(*this, communicator_, static_cast<auto_ptr<destination>&&>(d), stream_kind(transport_text),
                                settings_.desired_local_address, false));
  channel* raw = c.get();
  channels_.push_back(static_cast<auto_ptr<channel>&&>(c));
  raw->set_traffic_callback(traffic_callback_);
  return raw;
}

void transport2::set_traffic_callback(callback<void(int, int)> cb) {
  traffic_callback_ = cb;
  for (int32_t i = channels_.size(); i-- > 0;) channels_[i]->set_traffic_callback(traffic_callback_);
}

void transport2::enable_keep_alive(bool on, uint32_t interval_ms) {
  const uint32_t interval = on ? interval_ms : 0;
  if (interval == keep_alive_interval_) return;
  keep_alive_interval_ = interval;
  keep_alive_subscription_ = handle2();
  keep_alive_ticks_ = 0;
  if (interval == 0) return;
  keep_alive_ticks_ = int32_t((uint64_t(interval) + keep_alive_period_ms - 1) / keep_alive_period_ms);
  if (keep_alive_ticks_ < 1) keep_alive_ticks_ = 1;
  keep_alive_subscription_ =
      ticker::subscribe(KIVO_HERE, callback<void(int)>(this, &transport2::tick_channels), keep_alive_period_ms);
}

void transport2::tick_channels(int elapsed_periods) {
  for (int32_t i = channels_.size(); i-- > 0;) channels_[i]->tick(elapsed_periods, keep_alive_ticks_);
}

void transport2::do_network_parameters_changed() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name_); r.entry)
    r.append_message("kivo::network::sip::layer::transport::do_network_parameters_changed");
  communicator_.nat64().reset();
  resolver_->clear();
  channels_.clear();
}

void transport2::communication_desired_changed() {
  const bool desired = communicator_.communication_desired();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name_); r.entry) {
    r.append_message("kivo::network::sip::layer::transport::communication_desired_changed");
    r.add_field("Is Communication Desired", desired ? "Yes" : "No");
  }
  arm_desired_notice();
  if (desired) return;
  communicator_.nat64().reset();
  resolver_->clear();
  channels_.clear();
  enable_keep_alive(false, 0);
}

void transport2::channel_failed(channel* c) {
  int32_t index = -1;
  for (int32_t i = 0; i < channels_.size(); ++i)
    if (channels_[i].get() == c) index = i;
  if (index < 0) return;
  auto_ptr<channel> owned = static_cast<auto_ptr<channel>&&>(channels_[index]);
  channels_.erase(index);
  const error_stack& errors = owned->dest().info->errors;
  if (!owned->dest().addresses.empty() &&
      (errors.contains(error::domain(), error::transport_dead_channel) ||
       errors.contains(socket_error::domain(), socket_error::host_unreachable) ||
       errors.contains(socket_error::domain(), socket_error::network_unreachable)))
    registry_.failed.remember(owned->dest().addresses[0].address, time::uptime_ms());
  destination& d = owned->dest();
  post_error_message(d, source_, static_cast<auto_ptr<error_info>&&>(d.info));
}

}  // namespace kivo::network::sip::layer
