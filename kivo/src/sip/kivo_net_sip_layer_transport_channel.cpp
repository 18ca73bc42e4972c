#include "kivo_net_sip_layer_transport_channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kivo_incident.h"
#include "kivo_location.h"
#include "kivo_net_platform.h"
#include "kivo_random_fortuna.h"
#include "kivo_str.h"
#include "kivo_time_uptime.h"

namespace kivo::network::sip::layer {

namespace {

constexpr const char* channel_prefix = "kivo::network::sip::layer::transport::channel::";
constexpr const char* udp_prefix = "kivo::network::sip::layer::transport::udp_channel2";

string address_text(const network::address& a) { return a.to_string(); }

string endpoint_text(const network::address& a) {
  string out;
  a.append_endpoint(out);
  return out;
}

string_ref text_of(const stable_string& s) { return s.ref(); }

bool has_ip(const network::address& a) noexcept { return a.ipv4 != 0 || !a.ipv6.is_unspecified(); }

// Ports equal and the same non-zero IPv4, or the first's non-zero IPv6 equal
// to the second's; host names play no part.
bool same_endpoint(const network::address& a, const network::address& b) noexcept {
  if (a.port != b.port) return false;
  if (a.ipv4 != 0 && a.ipv4 == b.ipv4) return true;
  return !a.ipv6.is_unspecified() && a.ipv6 == b.ipv6;
}

void count_peer(peer_registry& registry, const network::address& a, const xml::tree& m, bool sent) {
  peer_registry::peer& p = registry.find_or_create(a);
  const int64_t now = time::uptime_ms();
  p.last_activity = now;
  if (text_of(m.name) == "Request") {
    string_ref method = text_of(m.attributes["method"].value);
    (sent ? p.sent_requests : p.received_requests).count(now, method);
  }
}

void set_attr(xml::attributes& a, string_ref name, string_ref value) { a.set(name, value); }

}  // namespace

// ======================================================================
// channel base

transport2::channel::channel(transport2& transport, auto_ptr<destination> d)
    : transport_(&transport), destination_(static_cast<auto_ptr<destination>&&>(d)),
      source_(transport.source().route()) {
  remaining_alternatives_ = destination_->addresses.size() - 1;
  creation_ms_ = time::uptime_ms();

  // Fresh addresses first in resolution order, then the recently failed
  // ones, the longest ago first.
  array<destination_entry>& list = destination_->addresses;
  const failed_addresses& failed = transport.registry().failed;
  const int64_t now = creation_ms_;
  struct aged {
    destination_entry entry;
    int64_t age;
  };
  array<destination_entry> fresh;
  std::vector<aged> stale;
  for (const destination_entry& e : list) {
    int64_t elapsed = 0;
    if (failed.find(e.address, now, &elapsed))
      stale.push_back(aged{e, elapsed});
    else
      fresh.push_back(e);
  }
  if (!stale.empty()) {
    std::stable_sort(stale.begin(), stale.end(), [](const aged& a, const aged& b) { return a.age > b.age; });
    for (const aged& a : stale) fresh.push_back(a.entry);
    list.swap(fresh);
  }

  if (!list.empty()) add_destination(*destination_->info, make_identical_destination(list[0].address));
  lifetime_ms_ = int64_t(lifetime_seconds(*destination_)) * 1000;
  lifetime_start_ms_ = time::uptime_ms();

  log_name_ = transport.log_source_name();
  char id[24];
  std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  log_name_.append("SipTransportChannel[").append(id).append(']');
}

transport2::channel::~channel() {
  source_.cancel_all();
  queue_.clear();
  destination_.reset();
}

string transport2::channel::destination_text() const {
  string out;
  if (!destination_->addresses.empty())
    destination_->addresses[0].address.append_to(out);
  else
    out.append("(unspecified)");
  out.append(" [");
  identical_destinations_text(*destination_->info, out);
  out.append(']');
  return out;
}

void transport2::channel::send(auto_ptr<xml::tree> message) {
  xml::tree& headers = (*message)["Headers"];
  int32_t front = 0;
  for (string_ref name : {string_ref("Via-List"), string_ref("Route-List"), string_ref("Record-Route-List"),
                          string_ref("Contact-List")}) {
    const int32_t at = headers.find_index(name);
    if (at < 0) continue;
    headers.move_child(front, at);
    ++front;
  }
  for (const auto_ptr<xml::tree>& q : queue_)
    if (*q == *message) return;
  const bool was_empty = queue_.empty();
  queue_.insert(0, static_cast<auto_ptr<xml::tree>&&>(message));
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(channel_prefix).append("send\nMessage queued."));
    r.add_field("Destination", destination_text());
    r.add_field("Queue Size", queue_.size());
  }
  if (was_empty) try_send();
}

void transport2::channel::try_send() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(channel_prefix).append("try_send"));
    r.add_field("Destination", destination_text());
    r.add_field("Entry Message Queue Size", queue_.size());
  }
  while (!queue_.empty() && do_send(*queue_.back())) {
    auto_ptr<xml::tree> m = static_cast<auto_ptr<xml::tree>&&>(queue_.back());
    queue_.pop_back();
    ticks_since_send_ = 0;
    if (text_of(m->name) == "Request") {
      if (outstanding_requests_ < max_outstanding && text_of(m->attributes["method"].value) != "ACK") {
        if (outstanding_requests_ == 0) first_outstanding_offset_ms_ = time::uptime_ms() - creation_ms_;
        ++outstanding_requests_;
      }
      dead_channel_check();
    }
    if (!destination_->addresses.empty())
      count_peer(transport_->registry(), destination_->addresses[0].address, *m, true);
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(channel_prefix).append("try_send"));
    r.add_field("Destination", destination_text());
    r.add_field("Exit Message Queue Size", queue_.size());
  }
}

void transport2::channel::tick(int elapsed_periods, int interval_periods) {
  ticks_since_send_ += elapsed_periods;
  if (ticks_since_send_ >= interval_periods) {
    keep_alive(ticks_since_send_, interval_periods);
    ticks_since_send_ = 0;
  }
  dead_channel_check();
}

void transport2::channel::set_traffic_callback(callback<void(int, int)> cb) {
  traffic_callback_ = static_cast<callback<void(int, int)>&&>(cb);
  traffic_callback_changed();
}

void transport2::channel::dead_channel_check() {
  if (outstanding_requests_ < 2) return;
  const int64_t waited = time::uptime_ms() - creation_ms_ - first_outstanding_offset_ms_;
  if (waited < dead_channel_ms) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    string text(channel_prefix);
    text.append("dead_channel_check\nWe have got ");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", outstanding_requests_);
    text.append(buf).append(" outstanding requests but we\ndid not receive any packets in 40 seconds;\nreporting error (dead channel).");
    r.append_message(text);
  }
  error_stack e;
  e.push(error::transport_dead_channel, error::domain(), KIVO_HERE);
  post_error(static_cast<error_stack&&>(e));
}

void transport2::channel::post_error(error_stack errors) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(channel_prefix).append("post_error"));
    r.add_field("Destination", destination_text());
    r.add_field("Error", errors.to_string());
  }
  destination_->info->errors = static_cast<error_stack&&>(errors);
  transport2* t = transport_;
  channel* self = this;
  source_.post(make_fun_message(KIVO_HERE, [t, self] { t->channel_failed(self); }));
}

void transport2::channel::post_addresses() {
  if (!transport_->channel_addresses_callback) return;
  auto_ptr<abstract_transport::channel_addresses_info> info(
      new abstract_transport::channel_addresses_info(*destination_->info, local_address_, public_address_, remote_address_));
  callback<void(auto_ptr<abstract_transport::channel_addresses_info>)> cb = transport_->channel_addresses_callback;
  source_.post(make_fun_message(KIVO_HERE, [cb, info = static_cast<decltype(info)&&>(info)]() mutable {
    if (cb) cb(static_cast<auto_ptr<abstract_transport::channel_addresses_info>&&>(info));
  }));
}

void transport2::channel::add_identical_destination(const identical_destination& d) {
  if (add_destination(*destination_->info, d) && is_known(local_address_) && is_known(remote_address_))
    post_addresses();
}

void transport2::channel::add_identical_destinations(const array<identical_destination>& list) {
  bool added = false;
  for (const identical_destination& d : list) added = add_destination(*destination_->info, d) || added;
  if (added && is_known(local_address_) && is_known(remote_address_)) post_addresses();
}

void transport2::channel::record_current_address_failed() {
  if (destination_->addresses.empty()) return;
  transport_->registry().failed.remember(destination_->addresses[0].address, time::uptime_ms());
}

bool transport2::channel::fail_current_and_select_alternative_address() {
  network::address current;
  if (!destination_->addresses.empty()) current = destination_->addresses[0].address;
  record_current_address_failed();
  bool selected = false;
  if (remaining_alternatives_ > 0) {
    --remaining_alternatives_;
    array<destination_entry>& list = destination_->addresses;
    destination_entry first = list[0];
    list.erase(0);
    list.push_back(first);
    add_destination(*destination_->info, make_identical_destination(list[0].address));
    selected = true;
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(channel_prefix).append("fail_current_and_select_alternative_address"));
    r.add_field("Current Address", address_text(current));
    r.add_field("Alternative Address", selected ? address_text(destination_->addresses[0].address)
                                                : string("No more viable alternative addresses."));
  }
  return selected;
}

bool transport2::channel::has_ipv6_alternative() const {
  const array<destination_entry>& list = destination_->addresses;
  for (int32_t i = 1; i <= remaining_alternatives_ && i < list.size(); ++i)
    if (!list[i].address.ipv6.is_unspecified()) return true;
  return false;
}

network::address transport2::channel::adjust_desired_local_ip_address_if_necessary(network::address desired) {
  auto note = [&](const char* what) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(string(channel_prefix).append("adjust_desired_local_ip_address_if_necessary").append(what));
      r.add_field("Reason", "It is not compatible with the current remote address.");
      r.add_field("Desired Local Address", address_text(desired));
      r.add_field("Remote Address", address_text(remote_address_));
    }
  };
  if (remote_address_.ipv4 != 0 && !desired.ipv6.is_unspecified()) {
    note("\nIgnoring desired local IPv6 address.");
    desired.ipv6 = ipv6_address();
  }
  if (!remote_address_.ipv6.is_unspecified() && desired.ipv4 != 0) {
    note("\nIgnoring desired local IPv4 address.");
    desired.ipv4 = 0;
  }
  return desired;
}

void transport2::channel::clear_local_addresses() {
  public_address_.reset();
  local_address_.reset();
}

// ---- outgoing fix-up

string transport2::channel::write_outgoing_message(xml::tree message, const network::address& local) {
  const string local_host = sip_ip_text(local, true);
  string local_port;
  append_port_text(local_port, local.port);
  const string& transport = destination_->info->transport;

  xml::tree& headers = message["Headers"];
  const bool request = text_of(message.name) == "Request";
  if (request) {
    headers["Max-Forwards"].data = stable_string(string_ref("70"));
    xml::tree& via_list = headers["Via-List"];
    xml::tree& via = via_list["Via"];
    set_attr(via.attributes, "protocol", "SIP");
    set_attr(via.attributes, "version", "2.0");
    set_attr(via.attributes, "transport", via_transport(transport));
    if (via.attributes.find_index("host") == via.attributes.size()) set_attr(via.attributes, "host", local_host);
    if (via.attributes.find_index("port") == via.attributes.size()) set_attr(via.attributes, "port", local_port);
    set_attr(via["Params"].attributes, "rport", string_ref());
  }
  if (xml::tree* warnings = headers.find("Warning-List"))
    for (auto_ptr<xml::tree>& w : warnings->children)
      if (w->attributes.find_index("host") == w->attributes.size()) set_attr(w->attributes, "host", local_host);

  if (xml::tree* contacts = headers.find("Contact-List")) {
    const bool redirection = !request && text_of(message.attributes["code"].value).starts_with("3");
    if (!redirection) {
      for (auto_ptr<xml::tree>& c : contacts->children) {
        xml::tree& uri = (*c)["Uri"];
        if (uri.attributes.find_index("scheme") == uri.attributes.size())
          set_attr(uri.attributes, "scheme", str::equal_ignoring_case(transport, "tls") ? "sips" : "sip");
        string_ref scheme = text_of(uri.attributes["scheme"].value);
        if (scheme == "sip" || scheme == "sips") {
          if (uri.attributes.find_index("host") == uri.attributes.size()) set_attr(uri.attributes, "host", local_host);
          if (uri.attributes.find_index("port") == uri.attributes.size()) set_attr(uri.attributes, "port", local_port);
        }
        xml::tree& params = uri["Params"];
        if (message::parameter_index(params.attributes, "transport") == params.attributes.size() &&
            !str::equal_ignoring_case(transport, "udp"))
          set_attr(params.attributes, "transport", uri_transport(transport));
      }
    }
  }
  if (!transport_->user_agent.empty()) {
    xml::tree& ua = headers["User-Agent"];
    if (ua.data.empty()) ua.data = stable_string(transport_->user_agent.ref());
  }
  if (transport_->pre_send_callback) transport_->pre_send_callback(message);
  string out;
  message::write_message(out, message, &transport_->writer_options);
  return out;
}

// ---- incoming annotation

void transport2::channel::receive(const network::address* public_address, const network::address& local,
                                  network::address remote, auto_ptr<xml::tree> message) {
  xml::tree& m = *message;
  count_peer(transport_->registry(), remote, m, false);

  if (find_host_name(*destination_, remote)) set_attr(m.attributes, "host-name", remote.host);
  set_attr(m.attributes, "host", sip_ip_text(remote, true));
  string port;
  append_port_text(port, remote.port);
  set_attr(m.attributes, "port", port);
  set_attr(m.attributes, "transport", destination_->info->transport);

  if (add_destination(*destination_->info, make_identical_destination(remote)) && is_known(local_address_) &&
      is_known(remote_address_))
    post_addresses();
  add_identical_destinations_element(*destination_, m);
  set_attr(m.attributes, "localhost", sip_ip_text(local, true));
  string local_port;
  append_port_text(local_port, local.port);
  set_attr(m.attributes, "localport", local_port);

  xml::tree* headers = m.find("Headers");
  if (headers) {
    for (string_ref list_name : {string_ref("Contact-List"), string_ref("Route-List"), string_ref("Record-Route-List")}) {
      xml::tree* list = headers->find(list_name);
      if (!list) continue;
      for (auto_ptr<xml::tree>& entry : list->children) {
        xml::tree* uri = entry->find("Uri");
        if (!uri || uri->attributes.find_index("host") == uri->attributes.size()) continue;
        string_ref host = text_of(uri->attributes["host"].value);
        if (host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']') host = string_ref(host.begin() + 1, host.size() - 2);
        network::address ip;
        if (!network::address::parse_ipv4(host, ip.ipv4) && !network::address::parse_ip(host, ip.ipv6)) continue;
        if (find_host_name(*destination_, ip)) set_attr(uri->attributes, "host-name", ip.host);
      }
    }
  }

  const string received = sip_ip_text(remote, false);
  xml::tree* via = headers ? headers->find("Via-List", "Via") : nullptr;
  if (text_of(m.name) == "Request") {
    if (via) {
      xml::attributes& params = (*via)["Params"].attributes;
      if (message::parameter_index(params, "rport") != params.size()) {
        set_attr(params, "received", received);
        set_attr(params, "rport", text_of(m.attributes["port"].value));
      } else if (!(text_of(via->attributes["host"].value) == text_of(m.attributes["host"].value))) {
        set_attr(params, "received", received);
      }
    }
    callback<void(auto_ptr<xml::tree>)> cb = transport_->request_callback;
    transport_->source().post(make_fun_message(KIVO_HERE, [cb, t = static_cast<auto_ptr<xml::tree>&&>(message)]() mutable {
      if (cb) cb(static_cast<auto_ptr<xml::tree>&&>(t));
    }));
    return;
  }
  if (public_address && via) {
    xml::attributes& params = (*via)["Params"].attributes;
    if (message::parameter_value(*via, "received").empty() || message::parameter_value(*via, "rport").empty()) {
      set_attr(params, "received", sip_ip_text(*public_address, false));
      string p;
      append_port_text(p, public_address->port);
      set_attr(params, "rport", p);
    }
  }
  if (text_of(m.attributes["code"].value) == "503" && headers &&
      text_of((*headers)["CSeq"].attributes["method"].value) == "REGISTER") {
    record_current_address_failed();
    error_stack e;
    e.push(error::transport_disconnected, error::domain(), KIVO_HERE);
    post_error(static_cast<error_stack&&>(e));
    return;
  }
  callback<void(auto_ptr<xml::tree>)> cb = transport_->response_callback;
  transport_->source().post(make_fun_message(KIVO_HERE, [cb, t = static_cast<auto_ptr<xml::tree>&&>(message)]() mutable {
    if (cb) cb(static_cast<auto_ptr<xml::tree>&&>(t));
  }));
}


// ======================================================================
// UDP channel

namespace {

// The header of a UDP debug entry with its common fields.
string udp_location(string_ref operation) {
  string out(udp_prefix);
  if (!operation.empty()) out.append("::").append(operation);
  return out;
}

}  // namespace

transport2::udp_channel2::udp_channel2(transport2& transport, transport_io::communicator& c, auto_ptr<destination> d,
                                       const network::address& desired_local, bool enforce_local_port)
    : channel(transport, static_cast<auto_ptr<destination>&&>(d)),
      communicator_(&c),
      desired_local_port_(desired_local.port),
      enforce_local_port_(enforce_local_port),
      desired_local_(desired_local),
      ticker_source_(transport.source().route()) {
  if (!destination_->addresses.empty()) remote_address_ = destination_->addresses[0].address;
}

transport2::udp_channel2::~udp_channel2() {
  nat64_subscription_.reset();
  ticker_source_.cancel_all();
  stun_lookup_.reset();
  rounds_.clear();
  cache_.reset();
  while (parsed_.pop()) {
  }
  flags_subscription_.reset();
  socket_.reset();
}

string_ref transport2::udp_channel2::state_name(int32_t state) noexcept {
  switch (state) {
    case stopped: return "Stopped";
    case starting: return "Starting";
    case running: return "Running";
    case error: return "Error";
    default: return "!!!";
  }
}

void transport2::udp_channel2::add_socket_fields(kivo::incident::report& r) {
  r.add_field("Destination", destination_text());
  r.add_field("State", state_name(state_));
  if (!socket_) {
    r.add_field("Socket Flags", "-");
    r.add_field("Socket Error", "-");
    return;
  }
  const uint32_t flags = socket_->flags();
  string f;
  transport_io::datagram_socket::append_flags(f, flags);
  r.add_field("Socket Flags", f);
  if (flags & transport_io::datagram_socket::error_flag) {
    error_stack e;
    socket_->errors(e);
    r.add_field("Socket Error", e.to_string());
  } else {
    r.add_field("Socket Error", "-");
  }
}

void transport2::udp_channel2::log_datagram(bool sent, const network::address& peer, array_const_ref<uint8_t> payload) {
  const string_ref bytes(reinterpret_cast<const char*>(payload.begin()), payload.size());
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(udp_location(string_ref()).append(sent ? "\nSent message." : "\nReceived message."));
    r.add_field("Destination", destination_text());
    r.add_field("State", state_name(state_));
    r.add_field("Local Address", address_text(local_address_));
    string remote = address_text(peer);
    remote.append(" [");
    identical_destinations_text(*destination_->info, remote);
    remote.append(']');
    r.add_field("Remote Address", remote);
    r.add_field("Message Size", payload.size());
    r.append_attachment(message::mask_secrets(bytes));
  }
  if (auto r = kivo::incident::report::request_only(KIVO_HERE, log_source_name(),
                                                    kivo::incident::code{sip::incident::message, &sip::incident::domain()});
      r.entry) {
    r.add_field("Correlation Id", log_source_name());
    r.add_field("Direction", sent ? "Outgoing" : "Incoming");
    r.add_field("Local Address", endpoint_text(local_address_));
    r.add_field("Remote Address", endpoint_text(peer));
    r.append_attachment(message::mask_secrets(bytes));
  }
}

bool transport2::udp_channel2::do_send(xml::tree& m) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(udp_location("do_send"));
    add_socket_fields(r);
  }
  if (state_ == stopped) {
    desired_local_.port = desired_local_port_;
    socket_start();
  }
  if (state_ == running && stun_ticks_ == discovery_done) {
    string next_hop(text_of(m.attributes["host"].value));
    // A bare IPv6 host would swallow the port as its last group.
    bool bare_ipv6 = !next_hop.starts_with("[");
    if (bare_ipv6) {
      int32_t colons = 0;
      for (char c : next_hop) colons += c == ':';
      bare_ipv6 = colons > 1;
    }
    if (bare_ipv6) next_hop.insert(0, 1, '[').append(']');
    next_hop.append(':').append(text_of(m.attributes["port"].value));
    network::address to = network::address::from_string(next_hop, 5060);
    if (!has_ip(to)) to = remote_address_;
    const string text = write_outgoing_message(xml::tree(m), local_address_);
    array_const_ref<uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    log_datagram(true, to, payload);
    socket_write(to, payload);
    return true;
  }
  return !(state_ == running || state_ == starting);
}

void transport2::udp_channel2::socket_start() {
  network::address local = adjust_desired_local_ip_address_if_necessary(desired_local_);
  if (!has_ip(local)) {
    const network::address found = communicator_->local_address_to(remote_address_);
    local.ipv4 = found.ipv4;
    local.ipv6 = found.ipv6;
  }
  transport_io::datagram_options options;
  options.traffic_class = 11;
  options.kind = 2;
  options.size = 8192;
  options.flag = 1;
  auto_ptr<transport_io::datagram_socket> socket = communicator_->listen_datagram(local, options);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(udp_location("socket_start").append(socket ? "\nStarting socket." : "\nFailed to start socket."));
    add_socket_fields(r);
    r.add_field("Desired Local Address", address_text(local));
  }
  if (!socket) return;
  auto_ptr<transport_io::subscription> sub =
      socket->subscribe(callback<void()>(this, &udp_channel2::socket_flags_changed));
  if (!sub) return;
  flags_subscription_.reset();
  socket_ = static_cast<auto_ptr<transport_io::datagram_socket>&&>(socket);
  flags_subscription_ = static_cast<auto_ptr<transport_io::subscription>&&>(sub);
  state_ = starting;
  if (!has_ip(local)) {
    error_stack e;
    e.push(socket_error::network_unreachable, socket_error::domain(), KIVO_HERE);
    handle_socket_error(e);
  }
}

void transport2::udp_channel2::socket_flags_changed() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(udp_location("socket_flags_changed"));
    r.add_field("Desired Local Address", address_text(desired_local_));
    r.add_field("Desired Local Port", int32_t(desired_local_port_));
    r.add_field("Enforce Local Port", enforce_local_port_ ? "Yes" : "No");
    add_socket_fields(r);
  }
  switch (state_) {
    case stopped:
    case error: return;
    case starting: socket_flags_changed_in_starting(); break;
    case running:
      try_send();
      socket_read();
      break;
  }
  if (!socket_) return;
  if (socket_->flags() & transport_io::datagram_socket::error_flag) {
    error_stack e;
    socket_->errors(e);
    handle_socket_error(e);
  } else {
    socket_->set_would_block(transport_io::datagram_socket::read_would_block);
  }
}

void transport2::udp_channel2::socket_flags_changed_in_starting() {
  if (!socket_) return;
  const uint32_t flags = socket_->flags();
  if (flags & (transport_io::datagram_socket::write_would_block | transport_io::datagram_socket::error_flag)) return;
  const transport_io::socket_endpoints ends = socket_->endpoints();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(udp_location("socket_flags_changed_in_starting").append("\nSocket endpoints."));
    add_socket_fields(r);
    r.add_field("Error Code", ends.status == transport_io::no_error ? "no_error" : "general");
    r.add_field("Local Address", address_text(ends.local));
    r.add_field("Remote Address", address_text(ends.remote));
  }
  network::address local;
  if (ends.status == transport_io::no_error) local = ends.local;

  if (!local.ipv6.is_unspecified() && remote_address_.ipv4 != 0 && has_ipv6_alternative()) {
    while (destination_->addresses[0].address.ipv6.is_unspecified() && fail_current_and_select_alternative_address()) {
    }
    stop_socket();
    remote_address_ = destination_->addresses[0].address;
    desired_local_.port = desired_local_port_;
    socket_start();
    return;
  }
  if (!has_ip(local) || local.port == 0) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(udp_location("socket_flags_changed_in_starting").append("\nFailed to obtain valid local address."));
      add_socket_fields(r);
    }
    error_stack e;
    e.push(socket_error::general, socket_error::domain(), KIVO_HERE, string("Failed to obtain valid local address."));
    state_ = error;
    post_error(static_cast<error_stack&&>(e));
    return;
  }
  if (local.ipv6.is_unspecified() || nat64_ready()) {
    local_address_ = local;
    state_ = running;
    post_addresses();
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(udp_location("socket_flags_changed_in_starting").append("\nSocket ready."));
      add_socket_fields(r);
      r.add_field("Local Address", address_text(local_address_));
    }
    start_discovery();
  }
}

void transport2::udp_channel2::socket_read() {
  const int64_t began = time::uptime_ms();
  for (;;) {
    buffer_.resize(buffer_size_);
    network::address sender;
    transport_io::transfer t;
    if (socket_) t = socket_->read(buffer_.mut(), sender);
    if ((t.bytes >= buffer_size_ || t.status == transport_io::message_too_long) && buffer_size_ < max_buffer)
      buffer_size_ = std::min(max_buffer, buffer_size_ + std::max(1, buffer_size_ / 2));
    if (traffic_callback_) traffic_callback_(0, t.bytes);
    buffer_.resize(std::max(0, std::min(t.bytes, buffer_.size())));
    if (t.status != transport_io::no_error || !has_ip(sender)) {
      if (t.status != transport_io::would_block) {
        if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
          r.append_message(udp_location("socket_read").append("\nSocket read failed."));
          add_socket_fields(r);
          r.add_field("Error Code", transport_io::io_status_name(t.status));
          r.add_field("Read Size", t.bytes);
          r.add_field("Remote Address", address_text(sender));
        }
      }
      return;
    }
    outstanding_requests_ = 0;
    log_datagram(false, sender, buffer_.ref());
    stun::message probe;
    array<uint8_t> integrity_input;
    if (stun::decode(probe, integrity_input, buffer_.data(), buffer_.size()))
      receive_stun(sender, buffer_.ref());
    else
      receive_sip(sender, buffer_);
    if (!socket_ || time::uptime_ms() - began >= read_burst_ms) return;
  }
}

void transport2::udp_channel2::receive_sip(const network::address& sender, array<uint8_t>& payload) {
  const string_ref text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!transport_->config().enable_udp_messages_from_unknown_addresses) {
    const peer_registry::peer* p = transport_->registry().find(sender);
    if (!p || !p->known) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
        r.append_message(udp_location("receive_sip").append("\nIgnoring message from an unknown address."));
        add_socket_fields(r);
        r.add_field("Reason", "Remote address not in the set of known addresses.");
        r.add_field("Remote Address", address_text(sender));
        r.append_attachment(message::mask_secrets(text));
      }
      return;
    }
  }
  if (!(cache_valid_ && sender == cache_sender_ && payload == cache_payload_)) {
    cache_sender_ = sender;
    cache_valid_ = true;
    while (parsed_.pop()) {
    }
    parser_.reset();
    parser_.feed(parsed_, text);
    cache_ = parsed_.pop();
    // The read buffer is resized before every read: the cache can take it.
    cache_payload_.swap(payload);
  }
  if (cache_ && cache_->tree) {
    auto_ptr<xml::tree> copy(new xml::tree(*cache_->tree));
    receive(is_known(public_address_) ? &public_address_ : nullptr, local_address_, sender,
            static_cast<auto_ptr<xml::tree>&&>(copy));
    return;
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(udp_location("receive_sip").append("\nIgnoring ill-formed message."));
    add_socket_fields(r);
    // Lines must end in CR LF; a sender that ends them in LF alone is told
    // apart, as that is the usual fault of hand-made messages.
    const int32_t lf = text.find('\n');
    if (lf != npos && (lf == 0 || text[lf - 1] != '\r'))
      r.add_field("Reason", "Line ends in a bare LF.");
    r.add_field("Remote Address", address_text(sender));
  }
}

bool transport2::udp_channel2::socket_write(network::address to, array_const_ref<uint8_t> payload) {
  if (to.ipv4 != 0 && !local_address_.ipv6.is_unspecified()) {
    transport_io::nat64_detector& nat = communicator_->nat64();
    const uint32_t ipv4 = to.ipv4;
    to.ipv6 = nat.synthesize(ipv4);
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(udp_location("socket_write").append("\nSynthesizing IPv6 embedded-IPv4 address."));
      add_socket_fields(r);
      r.add_field("NAT64 Detector State", nat.state());
      r.add_field("NAT64 Translation Rule", nat.translation_rule());
      r.add_field("IPv4 Address", string_ref(ipv4_to_text(ipv4)));
      r.add_field("IPv6 Embedded-IPv4 Address", string_ref(ipv6_to_text(to.ipv6)));
    }
    to.ipv4 = 0;
  }
  transport_io::transfer t;
  if (socket_) t = socket_->write(payload, to);
  if (traffic_callback_) traffic_callback_(t.bytes, 0);
  if (t.status != transport_io::no_error || t.bytes < payload.size()) {
    if (t.status != transport_io::would_block) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
        r.append_message(udp_location("socket_write").append("\nSocket write failed."));
        add_socket_fields(r);
        r.add_field("Error Code", transport_io::io_status_name(t.status));
        r.add_field("Message Size", payload.size());
        r.add_field("Written Size", t.bytes);
      }
      if (socket_) socket_->post_flags_changed();
    }
    return false;
  }
  return true;
}

void transport2::udp_channel2::handle_socket_error(const error_stack& errors) {
  const error_domain& sock = socket_error::domain();
  if (state_ == starting) {
    if (!enforce_local_port_ && desired_local_.port != 0 &&
        (errors.contains(sock, socket_error::address_in_use) || errors.contains(sock, socket_error::address_not_available))) {
      stop_socket();
      desired_local_.port = 0;
      socket_start();
      return;
    }
    if (transport_->config().allow_ipv6 && errors.contains(sock, socket_error::network_unreachable) &&
        remote_address_.ipv4 != 0 && !has_ipv6_alternative()) {
      if (nat64_ready()) {
        stop_socket();
        desired_local_.port = desired_local_port_;
        remote_address_.ipv6 = communicator_->nat64().synthesize(remote_address_.ipv4);
        remote_address_.ipv4 = 0;
        socket_start();
      }
      return;
    }
    if ((errors.contains(sock, socket_error::network_unreachable) || errors.contains(sock, socket_error::host_unreachable)) &&
        fail_current_and_select_alternative_address()) {
      stop_socket();
      desired_local_.port = desired_local_port_;
      remote_address_ = destination_->addresses[0].address;
      socket_start();
      return;
    }
  }
  state_ = error;
  post_error(errors);
}

bool transport2::udp_channel2::nat64_ready() {
  transport_io::nat64_detector& d = communicator_->nat64();
  if (d.state() == transport_io::nat64_detector::default_state) d.start();
  if (d.state() == transport_io::nat64_detector::ready) {
    nat64_subscription_.reset();
    return true;
  }
  if (!nat64_subscription_)
    nat64_subscription_ = d.subscribe(callback<void()>(this, &udp_channel2::nat64_detector_state_changed));
  return false;
}

void transport2::udp_channel2::nat64_detector_state_changed() {
  transport_io::nat64_detector& d = communicator_->nat64();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(udp_location("nat64_detector_state_changed"));
    add_socket_fields(r);
    r.add_field("NAT64 Detector State", d.state());
  }
  if (d.state() == transport_io::nat64_detector::default_state) d.start();
  if (d.state() == transport_io::nat64_detector::ready) {
    nat64_subscription_.reset();
    socket_flags_changed();
  } else {
    nat64_subscription_ = d.subscribe(callback<void()>(this, &udp_channel2::nat64_detector_state_changed));
  }
}

void transport2::udp_channel2::stop_socket() {
  ticker_source_.cancel_all();
  stun_lookup_.reset();
  clear_local_addresses();
  flags_subscription_.reset();
  socket_.reset();
  state_ = stopped;
}

// ---- STUN

void transport2::udp_channel2::start_discovery() {
  stun_server_ = transport_->stun_server;
  skip_changed_test_ = transport_->ignore_symmetric_nat;
  stun_changed_.reset();
  server_in_use_.reset();
  rounds_.clear();
  stun_ticks_ = 0;
  ticker_source_.cancel_all();
  stun_lookup_.reset();
  if (has_ip(stun_server_)) {
    start_ticker();
    return;
  }
  if (stun_server_.host.empty()) {
    stun_ticks_ = discovery_done;
    try_send();
    return;
  }
  stun_lookup_ = communicator_->query_dns(stun_server_.host, transport_io::communicator::dns_a,
                                          callback<void(array<network::address>)>(this, &udp_channel2::stun_a_done));
  // Without a lookup the discovery goes on with the peer alone.
  if (!stun_lookup_) start_ticker();
}

void transport2::udp_channel2::stun_a_done(array<network::address> answers) {
  stun_lookup_.reset();
  if (!answers.empty()) {
    stun_server_.ipv4 = answers[0].ipv4;
    start_ticker();
    return;
  }
  stun_lookup_ = communicator_->query_dns(stun_server_.host, transport_io::communicator::dns_aaaa,
                                          callback<void(array<network::address>)>(this, &udp_channel2::stun_aaaa_done));
  if (!stun_lookup_) start_ticker();
}

void transport2::udp_channel2::stun_aaaa_done(array<network::address> answers) {
  stun_lookup_.reset();
  if (!answers.empty()) stun_server_.ipv6 = answers[0].ipv6;
  start_ticker();
}

void transport2::udp_channel2::start_ticker() {
  keep_alive(0, 0);
  if (stun_ticks_ >= discovery_done) return;
  udp_channel2* self = this;
  ticker_source_.post_repeating(make_fun_message(KIVO_HERE, [self] { self->keep_alive(0, 0); }), discovery_period_ms);
}

void transport2::udp_channel2::send_binding(const network::address& to, stun_round& round) {
  stun::message request;
  request.message_class = stun::request;
  request.method = stun::binding;
  std::memcpy(request.transaction_id.id(), round.id, 12);
  array<uint8_t> bytes;
  stun::encode_plain(request, bytes, true);
  round.targets.push_back(to);
  socket_write(to, bytes.ref());
}

void transport2::udp_channel2::keep_alive(int, int) {
  if (state_ != running || stun_lookup_) return;
  if (stun_ticks_ < discovery_done) {
    ++stun_ticks_;
    const bool broken = !socket_ || (socket_->flags() & transport_io::datagram_socket::error_flag);
    if (broken || stun_ticks_ == discovery_done || same_endpoint(server_in_use_, remote_address_)) {
      stun_ticks_ = discovery_done;
      ticker_source_.cancel_all();
      if (!broken) try_send();
      return;
    }
  }
  // Every round has its own transaction id, so an answer can be matched to
  // the round, and to the addresses that round asked.
  stun_round round;
  random::fortuna::generate(array_ref<uint8_t>(round.id, 12));
  send_binding(remote_address_, round);
  if (transport_->config().keep_alive_all_addresses)
    for (const destination_entry& e : destination_->addresses)
      if (!(e.address == remote_address_)) send_binding(e.address, round);
  if (is_known(stun_server_) && (!is_known(public_address_) || !same_endpoint(server_in_use_, remote_address_))) {
    if (is_known(public_address_) && is_known(stun_changed_))
      send_binding(stun_changed_, round);
    else
      send_binding(stun_server_, round);
  }
  rounds_.push_back(static_cast<stun_round&&>(round));
  if (rounds_.size() > stun_rounds_kept) rounds_.erase(0);
}

void transport2::udp_channel2::receive_stun(const network::address& s, array_const_ref<uint8_t> payload) {
  stun::message m;
  array<uint8_t> integrity_input;
  if (!stun::decode(m, integrity_input, payload.begin(), payload.size())) return;
  if (m.message_class != stun::success || m.method != stun::binding || !m.transaction_id.has_magic_cookie()) return;
  bool asked = false;
  for (const stun_round& round : rounds_) {
    if (std::memcmp(round.id, m.transaction_id.id(), 12) != 0) continue;
    for (const network::address& t : round.targets)
      if (same_endpoint(t, s)) asked = true;
  }
  if (!asked) return;

  network::address mapped;
  const array_const_ref<uint8_t> area = m.attributes.ref();
  auto present = [&](const stun::attribute_position& at) { return at.offset < area.size(); };
  auto read_address = [&](const stun::attribute_position& at, network::address& out) {
    return stun::get_address(area, at.value_offset(), at.length, out);
  };
  stun::attribute_position at = stun::find_attribute(area, stun::attribute::xor_mapped_address);
  if (!present(at)) at = stun::find_attribute(area, stun::attribute::xor_mapped_address_obsolete);
  if (present(at)) {
    if (!read_address(at, mapped)) return;
    stun::xor_address(mapped, m.transaction_id);
  } else if (present(at = stun::find_attribute(area, stun::attribute::mapped_address))) {
    if (!read_address(at, mapped)) return;
  } else {
    return;
  }

  const bool public_empty = public_address_.host.empty() && public_address_.port == 0 && !has_ip(public_address_);
  if (public_empty || (!same_endpoint(s, server_in_use_) && same_endpoint(s, remote_address_))) {
    public_address_ = mapped;
    server_in_use_ = s;
    network::address changed;
    bool test = false;
    if (same_endpoint(stun_server_, s) && !skip_changed_test_ && present(at = stun::find_attribute(area, stun::attribute::changed_address)) &&
        read_address(at, changed) && changed.ipv4 != 0 && changed.port != 0 &&
        (changed.ipv4 != stun_server_.ipv4 || changed.port != stun_server_.port)) {
      stun_changed_ = changed;
      test = true;
    }
    if (!test) post_addresses();
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(udp_location("receive_stun").append("\nGot mapped address."));
      add_socket_fields(r);
      r.add_field("Mapped Address", address_text(mapped));
      r.add_field("STUN Server Address", address_text(server_in_use_));
    }
    return;
  }
  if (same_endpoint(server_in_use_, stun_server_) && is_known(stun_changed_) && same_endpoint(s, stun_changed_)) {
    if (same_endpoint(mapped, public_address_)) {
      stun_changed_.reset();
      post_addresses();
      return;
    }
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(udp_location("receive_stun").append("\nSymmetric NAT detected."));
      add_socket_fields(r);
      r.add_field("STUN Server Address", address_text(stun_server_));
      r.add_field("Mapped Address", address_text(public_address_));
      r.add_field("STUN Server Changed Address", address_text(stun_changed_));
      r.add_field("Mapped Address", address_text(mapped));
    }
    stun_server_.reset();
    stun_changed_.reset();
    public_address_.reset();
    return;
  }
  if (same_endpoint(s, server_in_use_) && !same_endpoint(mapped, public_address_)) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(udp_location("receive_stun").append("\nDetected change in mapped address."));
      add_socket_fields(r);
      r.add_field("Old Mapped Address", address_text(public_address_));
      r.add_field("New Mapped Address", address_text(mapped));
      r.add_field("STUN Server Address", address_text(server_in_use_));
    }
    error_stack e;
    e.push(error::transport_disconnected, error::domain(), KIVO_HERE, string("Detected change in mapped address."));
    post_error(static_cast<error_stack&&>(e));
  }
}

// ======================================================================
// stream channel

namespace {
constexpr const char* stream_prefix = "kivo::network::sip::layer::transport::stream_channel1::";
using conn = transport_io::connection;
}  // namespace

transport2::stream_channel1::stream_channel1(transport2& transport, transport_io::communicator& c,
                                             auto_ptr<destination> d, int32_t kind,
                                             const network::address& desired_local, bool enforce_local_port)
    : channel(transport, static_cast<auto_ptr<destination>&&>(d)),
      communicator_(&c),
      kind_(kind),
      desired_local_port_(desired_local.port),
      enforce_local_port_(enforce_local_port),
      desired_local_(desired_local),
      connection_(c.create_connection()) {
  if (!destination_->addresses.empty()) remote_address_ = destination_->addresses[0].address;
  connection_->on_state_changed(callback<void()>(this, &stream_channel1::conn_state_changed));
}

transport2::stream_channel1::~stream_channel1() {
  nat64_subscription_.reset();
  while (parsed_.pop()) {
  }
  connection_->close();
  connection_.reset();
}

string transport2::stream_channel1::remote_text() const {
  string out = address_text(remote_address_);
  out.append(" [");
  identical_destinations_text(*destination_->info, out);
  out.append(']');
  return out;
}

void transport2::stream_channel1::connect() {
  transport_io::stream_options options;
  options.traffic_class = 11;
  options.kind = kind_;
  if (kind_ == 3) options.tls = transport_->config().tls;
  options.flag = 1;
  if (transport_->config().connect_without_domain) remote_address_.server_name.clear();
  const network::address local = adjust_desired_local_ip_address_if_necessary(desired_local_);
  connection_->connect(local, remote_address_, options);
}

void transport2::stream_channel1::reset_connection() {
  clear_local_addresses();
  pending_.clear();
  connection_->close();
  connection_->set_traffic_callback(traffic_callback_);
  connection_->on_state_changed(callback<void()>(this, &stream_channel1::conn_state_changed));
}

bool transport2::stream_channel1::write_pending() {
  while (!pending_.empty()) {
    const int32_t moved = connection_->write(pending_);
    if (moved <= 0) break;
    pending_.erase(0, moved);
  }
  if (pending_.empty()) return true;
  stream_channel1* self = this;
  connection_->notify_can_write(callback<void()>([self] { self->try_send(); }));
  return false;
}

bool transport2::stream_channel1::do_send(xml::tree& m) {
  const int32_t state = connection_->state();
  const int32_t reason = connection_->reason();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(stream_prefix).append("do_send"));
    r.add_field("Destination", destination_text());
    r.add_field("Connection state", conn::state_name(state));
    r.add_field("Not Connected Reason", state == conn::not_connected ? conn::reason_name(reason) : string_ref("-"));
    if (state == conn::not_connected && reason == conn::error_reason) {
      error_stack e;
      connection_->errors(e);
      r.add_field("Error", e.to_string());
    } else {
      r.add_field("Error", "-");
    }
  }
  if (state == conn::not_connected) {
    if (reason == conn::error_reason) return true;
    parser_.reset();
    reset_connection();
    connect();
    return false;
  }
  if (state != conn::connected) return false;
  // A message is done with only when the connection took every byte; the
  // rest waits for the connection to become writable again.
  if (!pending_.empty()) return write_pending();
  const string text = write_outgoing_message(xml::tree(m), local_address_);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(stream_prefix).append("do_send\nSending message."));
    r.add_field("Local Address", address_text(local_address_));
    r.add_field("Remote Address", remote_text());
    r.add_field("Message Size", text.size());
    r.append_attachment(message::mask_secrets(text));
  }
  if (auto r = kivo::incident::report::request_only(KIVO_HERE, log_source_name(),
                                                    kivo::incident::code{sip::incident::message, &sip::incident::domain()});
      r.entry) {
    r.add_field("Correlation Id", log_source_name());
    r.add_field("Direction", "Outgoing");
    r.add_field("Local Address", endpoint_text(local_address_));
    r.add_field("Remote Address", endpoint_text(remote_address_));
    r.append_attachment(message::mask_secrets(text));
  }
  pending_ = text;
  return write_pending();
}

void transport2::stream_channel1::conn_state_changed() {
  connection_->on_state_changed(callback<void()>(this, &stream_channel1::conn_state_changed));
  const int32_t state = connection_->state();
  auto note = [&](const char* name, const char* extra_name = nullptr, string_ref extra = string_ref(),
                  const char* error_name = nullptr, string_ref error_text = string_ref()) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
      r.append_message(string(stream_prefix).append("conn_state_changed"));
      r.add_field("Destination", destination_text());
      r.add_field(name, remote_text());
      if (extra_name) r.add_field(extra_name, extra);
      if (error_name) r.add_field(error_name, error_text);
    }
  };
  if (state == conn::connecting) {
    note("Connecting To");
    return;
  }
  if (state == conn::disconnecting) {
    note("Disconnecting From");
    return;
  }
  if (state == conn::connected) {
    note("Connected To");
    const network::address local = connection_->local_endpoint();
    if (!local.ipv6.is_unspecified() && remote_address_.ipv4 != 0 && has_ipv6_alternative()) {
      while (destination_->addresses[0].address.ipv6.is_unspecified() && fail_current_and_select_alternative_address()) {
      }
      desired_local_.port = desired_local_port_;
      remote_address_ = destination_->addresses[0].address;
      reset_connection();
      connect();
      return;
    }
    local_address_ = local;
    post_addresses();
    connection_->on_can_read(callback<void()>(this, &stream_channel1::conn_can_read));
    try_send();
    return;
  }

  const int32_t reason = connection_->reason();
  error_stack errors;
  if (reason == conn::error_reason) connection_->errors(errors);
  note("Not Connected To", "Reason", conn::reason_name(reason), "Error", errors.empty() ? string("-") : errors.to_string());
  const error_domain& sock = socket_error::domain();
  const bool failed = reason == conn::error_reason;
  if (!enforce_local_port_ && desired_local_.port != 0 && failed &&
      (errors.contains(sock, socket_error::address_in_use) || errors.contains(sock, socket_error::address_not_available) ||
       errors.contains(sock, socket_error::cannot_connect))) {
    desired_local_.port = 0;
    reset_connection();
    connect();
    return;
  }
  if (transport_->config().allow_ipv6 && failed && errors.contains(sock, socket_error::network_unreachable) &&
      remote_address_.ipv4 != 0 && !has_ipv6_alternative()) {
    if (nat64_ready()) {
      desired_local_.port = desired_local_port_;
      remote_address_.ipv6 = communicator_->nat64().synthesize(remote_address_.ipv4);
      remote_address_.ipv4 = 0;
      reset_connection();
      connect();
    }
    return;
  }
  if (failed &&
      (errors.contains(sock, socket_error::cannot_connect) || errors.contains(sock, socket_error::network_unreachable) ||
       errors.contains(sock, socket_error::host_unreachable)) &&
      fail_current_and_select_alternative_address()) {
    desired_local_.port = desired_local_port_;
    remote_address_ = destination_->addresses[0].address;
    reset_connection();
    connect();
    return;
  }
  desired_local_.port = desired_local_port_;
  if (!failed) {
    if (reason == conn::disconnected_by_peer) record_current_address_failed();
    error_stack e;
    e.push(error::transport_disconnected, error::domain(), KIVO_HERE);
    post_error(static_cast<error_stack&&>(e));
    return;
  }
  if (errors.contains(sock, socket_error::connection_reset)) {
    record_current_address_failed();
    errors.push(error::transport_disconnected, error::domain(), KIVO_HERE);
  }
  post_error(static_cast<error_stack&&>(errors));
}

void transport2::stream_channel1::conn_can_read() {
  uint8_t chunk[read_chunk];
  for (;;) {
    const int32_t n = connection_->read(array_ref<uint8_t>(chunk, read_chunk));
    if (n <= 0) break;
    outstanding_requests_ = 0;
    parser_.feed(parsed_, string_ref(reinterpret_cast<const char*>(chunk), n));
    bool ill_formed = false;
    while (auto_ptr<message::received_message> m = parsed_.pop()) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
        string text;
        for (const string& line : m->lines) text.append(line).append("\r\n");
        text.append("\r\n").append(m->body);
        r.append_message(string(stream_prefix).append("conn_can_read\nReceived message."));
        r.add_field("Local Address", address_text(local_address_));
        r.add_field("Remote Address", remote_text());
        r.add_field("Message Size", text.size());
        r.append_attachment(message::mask_secrets(text));
        if (auto t = kivo::incident::report::request_only(
                KIVO_HERE, log_source_name(), kivo::incident::code{sip::incident::message, &sip::incident::domain()});
            t.entry) {
          t.add_field("Correlation Id", log_source_name());
          t.add_field("Direction", "Incoming");
          t.add_field("Local Address", endpoint_text(local_address_));
          t.add_field("Remote Address", endpoint_text(remote_address_));
          t.append_attachment(message::mask_secrets(text));
        }
      }
      if (m->tree) {
        receive(nullptr, local_address_, remote_address_, static_cast<auto_ptr<xml::tree>&&>(m->tree));
        continue;
      }
      if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry)
        r.append_message(string(stream_prefix).append("conn_can_read\nReceived ill-formed message; disconnecting."));
      ill_formed = true;
    }
    if (ill_formed) {
      post_error(parser_.errors());
      return;
    }
  }
  connection_->on_can_read(callback<void()>(this, &stream_channel1::conn_can_read));
}

void transport2::stream_channel1::keep_alive(int, int) {
  // Never between the parts of a message the connection took only in part.
  if (connection_->state() == conn::connected && pending_.empty()) connection_->write("\r\n\r\n");
}

void transport2::stream_channel1::traffic_callback_changed() { connection_->set_traffic_callback(traffic_callback_); }

bool transport2::stream_channel1::nat64_ready() {
  transport_io::nat64_detector& d = communicator_->nat64();
  if (d.state() == transport_io::nat64_detector::default_state) d.start();
  if (d.state() == transport_io::nat64_detector::ready) {
    nat64_subscription_.reset();
    return true;
  }
  connection_->withdraw_state_notification();
  if (!nat64_subscription_)
    nat64_subscription_ = d.subscribe(callback<void()>(this, &stream_channel1::nat64_detector_state_changed));
  return false;
}

void transport2::stream_channel1::nat64_detector_state_changed() {
  transport_io::nat64_detector& d = communicator_->nat64();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_source_name()); r.entry) {
    r.append_message(string(stream_prefix).append("nat64_detector_state_changed"));
    r.add_field("NAT64 Detector State", d.state());
  }
  if (d.state() == transport_io::nat64_detector::default_state) d.start();
  if (d.state() == transport_io::nat64_detector::ready) {
    nat64_subscription_.reset();
    conn_state_changed();
  } else {
    nat64_subscription_ = d.subscribe(callback<void()>(this, &stream_channel1::nat64_detector_state_changed));
  }
}

}  // namespace kivo::network::sip::layer
