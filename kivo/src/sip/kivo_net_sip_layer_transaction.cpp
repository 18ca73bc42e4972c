#include "kivo_net_sip_layer_transaction.h"

#include <cstdio>
#include <utility>

#include "kivo_exception.h"
#include "kivo_incident.h"
#include "kivo_net_address.h"
#include "kivo_net_platform.h"
#include "kivo_random_fortuna.h"
#include "kivo_str.h"
#include "kivo_time_uptime.h"

namespace kivo::network::sip::layer {

using message::create_ack;
using message::create_trying;
using str::equal_ignoring_case;

namespace {

// Transaction timer values (milliseconds).
constexpr uint32_t first_retransmit_ms = 2000;
constexpr uint32_t max_retransmit_ms = 4000;
constexpr uint32_t transaction_timeout_ms = 32000;
constexpr uint32_t invite_completed_wait_ms = 40000;
constexpr uint32_t non_invite_completed_wait_ms = 5000;
constexpr uint32_t invite_confirmed_wait_ms = 5000;

const char* const branch_cookie = "z9hG4bK";

string_ref attr(const xml::tree& node, string_ref name) noexcept { return node.attributes[name].value.ref(); }

bool has_attr(const xml::tree& node, string_ref name) noexcept {
  return node.attributes.find_index(name) < node.attributes.size();
}

void remove_attr(xml::tree& node, string_ref name) {
  const int32_t at = node.attributes.find_index(name);
  if (at < node.attributes.size()) node.attributes.remove(at);
}

const xml::tree& top_via(const xml::tree& message) noexcept { return message["Headers"]["Via-List"]["Via"]; }

string_ref branch_of(const xml::tree& message) noexcept { return message::parameter_value(top_via(message), "branch"); }

string_ref tag_of(const xml::tree& message, string_ref header) noexcept {
  return message::parameter_value(message["Headers"][header], "tag");
}

// To, From, CSeq, Call-ID and a Via: without them a message cannot be
// matched to a transaction or answered.
bool has_mandatory_headers(const xml::tree& message) noexcept {
  const xml::tree* headers = message.find("Headers");
  if (!headers) return false;
  const xml::tree* vias = headers->find("Via-List");
  return headers->find("To") && headers->find("From") && headers->find("CSeq") && headers->find("Call-ID") && vias &&
         vias->find("Via");
}

// The SIP-Version of a start line ("SIP" in any case, then "/2.0").
bool is_sip_2_0(const xml::tree& message) noexcept { return equal_ignoring_case(attr(message, "version"), "SIP/2.0"); }

void log_dropped(const string& log_name, const char* what, const xml::tree& message) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name); r.entry) {
    r.append_message("kivo::network::sip::layer::transaction::");
    r.append_message(what);
    r.add_field("Version", attr(message, "version"));
    r.add_field("Call-ID", message["Headers"]["Call-ID"].data.ref());
  }
}

// Only lower-case "udp" retransmits and waits: any other text counts as a
// reliable transport.
bool unreliable(const xml::tree& message) noexcept { return attr(message, "transport") == string_ref("udp"); }

char response_class(const xml::tree& response) noexcept {
  const string_ref code = attr(response, "code");
  return code.length() > 0 ? code[0] : '\0';
}

void set_branch(xml::tree& request, string_ref branch) {
  xml::tree& via_list = request["Headers"]["Via-List"];
  xml::tree& via = via_list["Via"];
  via["Params"].attributes.set("branch", branch);
}

string lower(string_ref text) {
  string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Host part of "host", "host:port", "[v6]" or "[v6]:port" is an IP address
// with some non-zero part.
bool host_is_ip(string_ref host_text) {
  const network::address a = network::address::from_string(host_text);
  if (a.ipv4 != 0) return true;
  return !a.ipv6.is_unspecified();
}


bool is_sips(const xml::tree& request) {
  const string_ref uri = attr(request, "uri");
  return uri.length() >= 5 && equal_ignoring_case(uri.first(5), "sips:");
}

// The first "tls" choice at or after `from`, or -1.
int32_t next_tls_choice(const array<transaction::transport_choice>& choices, int32_t from) {
  for (int32_t i = from; i < choices.size(); ++i)
    if (choices[i].transport == string_ref("tls")) return i;
  return -1;
}

}  // namespace

struct transaction::client_transaction {
  client_handler handler = nullptr;
  uint32_t id = 0;
  xml::tree request;
  xml::tree ack;
  response_callback_type response_callback;
  auto_ptr<error_message::msg> error;
  uint32_t retransmit_interval = 0;
  kivo::message::source retransmit_source;
  kivo::message::source timeout_source;
  naptr_entry* cache_entry = nullptr;

  explicit client_transaction(const shared_ptr<kivo::message::dispatcher>& route)
      : retransmit_source(route), timeout_source(route) {}
};

// A server state: what a matched request and a response from the owner do.
struct transaction::server_state {
  void (transaction::*handle_request)(int32_t, auto_ptr<xml::tree>);
  void (transaction::*handle_response)(int32_t, auto_ptr<xml::tree>);

  static const server_state invite_proceeding;
  static const server_state invite_accepted;
  static const server_state invite_completed;
  static const server_state invite_confirmed;
  static const server_state trying;
  static const server_state proceeding;
  static const server_state completed;
};

namespace {
using server_states = transaction::server_state;
}  // namespace

struct transaction::server_transaction {
  const server_state* state = nullptr;
  uint32_t id = 0;
  xml::tree request;
  xml::tree last_response;
  auto_ptr<error_message::msg> error;
  uint32_t retransmit_interval = 0;
  kivo::message::source retransmit_source;
  kivo::message::source timeout_source;

  explicit server_transaction(const shared_ptr<kivo::message::dispatcher>& route)
      : retransmit_source(route), timeout_source(route) {}
};

// ---- error message

transaction::error_message::msg::msg(const location& at, error_callback_type cb, uint32_t id_)
    : kivo::message(at), on_error(std::move(cb)), id(id_) {}

void transaction::error_message::msg::handle() { on_error(id, errors); }

naptr_lookup::~naptr_lookup() = default;

// ---- construction

transaction::transaction(shared_ptr<abstract_transport> transport, naptr_lookup* dns, string_ref owner_log_name)
    : transport_(std::move(transport)), dns_(dns), source_(transport_->dispatcher()) {
  char id[32];
  std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  log_name_ = owner_log_name;
  log_name_ += "SipTransaction[";
  log_name_ += id;
  log_name_ += "]";
  install();
}

transaction::transaction(transport_io::communicator& c, peer_registry& registry,
                         const abstract_transport::settings& s, naptr_lookup* dns, string_ref owner_log_name)
    : transaction(shared_ptr<abstract_transport>(make_shared<transport2>(c, registry, s, owner_log_name)), dns,
                  owner_log_name) {}

void transaction::install() {
  abstract_transport& t = *transport_;
  t.response_callback = callback<void(auto_ptr<xml::tree>)>(
      [this](auto_ptr<xml::tree> m) { response_received(std::move(m)); });
  t.request_callback = callback<void(auto_ptr<xml::tree>)>(
      [this](auto_ptr<xml::tree> m) { request_received(std::move(m)); });
  t.error_callback = callback<void(auto_ptr<abstract_transport::error_info>)>(
      [this](auto_ptr<abstract_transport::error_info> e) { transport_error(std::move(e)); });
  t.pre_send_callback = callback<void(xml::tree&)>([this](xml::tree& m) { message_pre_send(m); });
  t.channel_addresses_callback = callback<void(auto_ptr<abstract_transport::channel_addresses_info>)>(
      [this](auto_ptr<abstract_transport::channel_addresses_info> i) { channel_addresses_changed(std::move(i)); });
  error_stack timeout;
  timeout.push(error::transaction_timed_out, error::domain(), KIVO_HERE);
  timeout_error_ = make_shared<const error_stack>(std::move(timeout));
}

transaction::~transaction() {
  for (int32_t i = clients_.size() - 1; i >= 0; --i) CtransTerminate(i);
  for (int32_t i = servers_.size() - 1; i >= 0; --i) StransTerminate(i);
  source_.cancel_all();
  // The transport may outlive the layer (the owner holds a copy): it must
  // not call back into it.
  transport_->response_callback = {};
  transport_->request_callback = {};
  transport_->error_callback = {};
  transport_->pre_send_callback = {};
  transport_->channel_addresses_callback = {};
}

// ---- shared helpers

void transaction::log_handler(string_ref what, const xml::tree& request, uint32_t id) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
    r.append_message(what);
    r.add_field("Method", attr(request, "method"));
    r.add_field("Id", int32_t(id));
  }
}

void transaction::send(auto_ptr<xml::tree> message) { transport_->do_send(std::move(message)); }

void transaction::send_copy(const xml::tree& message) { send(auto_ptr<xml::tree>(new xml::tree(message))); }

void transaction::post_response(const response_callback_type& cb, uint32_t id, auto_ptr<xml::tree> response) {
  source_.post(make_fun_message(KIVO_HERE, [cb, id, r = std::move(response)]() mutable {
    cb(id, std::move(r));
  }));
}

void transaction::post_request(uint32_t id, auto_ptr<xml::tree> request) {
  source_.post(make_fun_message(KIVO_HERE, [cb = request_callback, id, r = std::move(request)]() mutable {
    cb(id, std::move(r));
  }));
}

void transaction::post_transaction_error(auto_ptr<error_message::msg>& slot, shared_ptr<const error_stack> errors) {
  if (!slot) return;
  slot->errors = std::move(errors);
  source_.post(auto_ptr<kivo::message>(slot.release()));
}

int32_t transaction::find_client(uint32_t id) const noexcept {
  for (int32_t i = 0; i < clients_.size(); ++i)
    if (clients_[i]->id == id) return i;
  return -1;
}

int32_t transaction::find_server(uint32_t id) const noexcept {
  for (int32_t i = 0; i < servers_.size(); ++i)
    if (servers_[i]->id == id) return i;
  return -1;
}

string transaction::new_branch() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char drawn[23 - 7];
  random::fortuna::fill_from_alphabet(array_ref<char>(drawn, int32_t(sizeof drawn)),
                                      array_const_ref<char>(alphabet, int32_t(sizeof alphabet) - 1));
  string out(branch_cookie);
  out.append(string_ref(drawn, int32_t(sizeof drawn)));
  return out;
}

// ---- client transactions

void transaction::post_client_timer(kivo::message::source& s, uint32_t id, uint32_t delay_ms,
                                    void (transaction::*op)(int32_t)) {
  s.post_delayed(make_fun_message(KIVO_HERE, [this, id, op]() { client_timer(id, op); }), delay_ms);
}

void transaction::client_timer(uint32_t id, void (transaction::*op)(int32_t)) {
  const int32_t i = find_client(id);
  if (i >= 0) (this->*op)(i);
}

void transaction::send_request(int32_t index, auto_ptr<xml::tree> request) {
  client_transaction& c = *clients_[index];
  if (unreliable(*request)) {
    c.retransmit_interval = first_retransmit_ms;
    post_client_timer(c.retransmit_source, c.id, first_retransmit_ms,
                      c.handler == &transaction::CtransInviteCalling ? &transaction::CtransInviteRetransmit
                                                                     : &transaction::CtransRetransmit);
  }
  if (!attr(*request, "transport").empty()) {
    const uint32_t id = c.id;
    kivo::message::source& timeout = c.timeout_source;
    send(std::move(request));
    // The send goes to the transport synchronously; the record is still ours.
    post_client_timer(timeout, id, transaction_timeout_ms, &transaction::CtransTimeout);
  }
}

void transaction::CtransInviteRetransmit(int32_t index) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransInviteRetransmit", c.request, c.id);
  send_copy(c.request);
  c.retransmit_interval *= 2;
  post_client_timer(c.retransmit_source, c.id, c.retransmit_interval, &transaction::CtransInviteRetransmit);
}

void transaction::CtransRetransmit(int32_t index) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransRetransmit", c.request, c.id);
  send_copy(c.request);
  if (c.handler == &transaction::CtransTrying)
    c.retransmit_interval = std::min(c.retransmit_interval * 2, max_retransmit_ms);
  else
    c.retransmit_interval = max_retransmit_ms;
  post_client_timer(c.retransmit_source, c.id, c.retransmit_interval, &transaction::CtransRetransmit);
}

// A final non-2xx answer to INVITE: acknowledge it, report it, and wait for
// retransmissions over UDP.
void transaction::complete_invite(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  c.handler = &transaction::CtransInviteCompleted;
  auto_ptr<xml::tree> ack = create_ack(c.request, *response);
  c.ack = std::move(*ack);
  outgoing_hook(c.ack);
  send_copy(c.ack);
  post_response(c.response_callback, c.id, std::move(response));
  if (unreliable(c.request)) {
    c.retransmit_source.cancel_all();
    post_client_timer(c.timeout_source, c.id, invite_completed_wait_ms, &transaction::CtransTerminate);
  } else {
    CtransTerminate(index);
  }
}

void transaction::CtransInviteCalling(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransInviteCalling", c.request, c.id);
  c.timeout_source.cancel_all();
  switch (response_class(*response)) {
    case '1':
      c.handler = &transaction::CtransInviteProceeding;
      c.retransmit_source.cancel_all();
      post_response(c.response_callback, c.id, std::move(response));
      break;
    case '2':
      c.handler = &transaction::CtransInviteAccepted;
      c.retransmit_source.cancel_all();
      post_response(c.response_callback, c.id, std::move(response));
      post_client_timer(c.timeout_source, c.id, transaction_timeout_ms, &transaction::CtransTimeout);
      break;
    default:
      complete_invite(index, std::move(response));
  }
}

void transaction::CtransInviteProceeding(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransInviteProceeding", c.request, c.id);
  switch (response_class(*response)) {
    case '1':
      post_response(c.response_callback, c.id, std::move(response));
      break;
    case '2':
      c.handler = &transaction::CtransInviteAccepted;
      post_response(c.response_callback, c.id, std::move(response));
      post_client_timer(c.timeout_source, c.id, transaction_timeout_ms, &transaction::CtransTimeout);
      break;
    default:
      complete_invite(index, std::move(response));
  }
}

void transaction::CtransInviteAccepted(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransInviteAccepted", c.request, c.id);
  if (response_class(*response) == '2') post_response(c.response_callback, c.id, std::move(response));
}

void transaction::CtransInviteCompleted(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransInviteCompleted", c.request, c.id);
  const char k = response_class(*response);
  if (k != '1' && k != '2') send_copy(c.ack);
}

void transaction::complete_non_invite(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  if (response_class(*response) == '1') {
    c.handler = &transaction::CtransProceeding;
    post_response(c.response_callback, c.id, std::move(response));
    return;
  }
  c.handler = &transaction::CtransCompleted;
  c.timeout_source.cancel_all();
  c.retransmit_source.cancel_all();
  post_response(c.response_callback, c.id, std::move(response));
  if (unreliable(c.request))
    post_client_timer(c.timeout_source, c.id, non_invite_completed_wait_ms, &transaction::CtransTerminate);
  else
    CtransTerminate(index);
}

void transaction::CtransTrying(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransTrying", c.request, c.id);
  complete_non_invite(index, std::move(response));
}

void transaction::CtransProceeding(int32_t index, auto_ptr<xml::tree> response) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransProceeding", c.request, c.id);
  complete_non_invite(index, std::move(response));
}

void transaction::CtransCompleted(int32_t index, auto_ptr<xml::tree>) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransCompleted", c.request, c.id);
}

void transaction::CtransTimeout(int32_t index) {
  client_transaction& c = *clients_[index];
  log_handler("kivo::network::sip::transaction::CtransTimeout", c.request, c.id);
  if (unreliable(c.request) && try_next_choice(index)) return;
  if (c.handler != &transaction::CtransInviteAccepted) post_transaction_error(c.error, timeout_error_);
  CtransTerminate(index);
}

bool transaction::try_next_choice(int32_t index) {
  client_transaction& c = *clients_[index];
  if (c.handler != &transaction::CtransInviteCalling && c.handler != &transaction::CtransTrying) return false;
  naptr_entry* e = c.cache_entry;
  if (!e || e->choices.empty()) return false;
  if (is_sips(c.request)) {
    // Only a later "tls" choice than the one in use; the shared index is
    // left to the sip: requests.
    const string_ref srv = attr(c.request, "dns-srv-name");
    int32_t used = -1;
    for (int32_t i = 0; i < e->choices.size() && used < 0; ++i)
      if (e->choices[i].transport == string_ref("tls") && e->choices[i].srv_name.ref() == srv) used = i;
    if (used < 0) return false;
    const int32_t next = next_tls_choice(e->choices, used + 1);
    if (next < 0) return false;
    c.request.attributes.set("dns-srv-name", e->choices[next].srv_name.ref());
    c.retransmit_source.cancel_all();
    c.timeout_source.cancel_all();
    send_request(index, auto_ptr<xml::tree>(new xml::tree(c.request)));
    return true;
  }
  if (attr(c.request, "transport") == e->choices[e->index].transport.ref()) {
    if (e->index + 1 >= e->choices.size()) return false;
    ++e->index;
  }
  apply_choice(*e, c.request);
  c.retransmit_source.cancel_all();
  c.timeout_source.cancel_all();
  send_request(index, auto_ptr<xml::tree>(new xml::tree(c.request)));
  return true;
}

void transaction::CtransTerminate(int32_t index) {
  log_handler("kivo::network::sip::transaction::CtransTerminate", clients_[index]->request, clients_[index]->id);
  auto_ptr<client_transaction> gone = std::move(clients_[index]);
  clients_.erase(index);
}

// ---- starting client transactions


// A sips: target goes over TLS only: it takes the entry's first "tls" choice
// from the current one on, or plain "tls" when the entry has none.
void transaction::apply_choice(const naptr_entry& entry, xml::tree& request) {
  int32_t pick = entry.index;
  if (is_sips(request)) {
    pick = next_tls_choice(entry.choices, entry.index);
    if (pick < 0) {
      request.attributes.set("transport", "tls");
      remove_attr(request, "dns-srv-name");
      return;
    }
  }
  const transport_choice& choice = entry.choices[pick];
  request.attributes.set("transport", choice.transport.ref());
  if (!choice.srv_name.empty()) {
    request.attributes.set("dns-srv-name", choice.srv_name.ref());
  } else {
    remove_attr(request, "dns-srv-name");
  }
}

void transaction::best_effort_choices(naptr_entry& entry, string_ref uri) {
  entry.choices.clear();
  if (uri.length() >= 5 && equal_ignoring_case(uri.first(5), "sips:")) {
    entry.choices.push_back(transport_choice{"tls", string()});
  } else {
    entry.choices.push_back(transport_choice{"udp", string()});
    entry.choices.push_back(transport_choice{"tcp", string()});
    entry.choices.push_back(transport_choice{"tls+sip:", string()});
  }
}

uint32_t transaction::start_client_transaction(auto_ptr<xml::tree> request) {
  return start_client_transaction(std::move(request), response_callback, response_error_callback);
}

uint32_t transaction::start_client_transaction(auto_ptr<xml::tree> request, response_callback_type on_response,
                                               error_callback_type on_error) {
  if (on_response.empty() || on_error.empty())
    throw general_exception("sip::layer::transaction::start_client_transaction: Missing callback");
  const bool cancel = attr(*request, "method") == string_ref("CANCEL");
  if (!cancel) set_branch(*request, new_branch());
  outgoing_hook(*request);

  auto_ptr<client_transaction> c(new client_transaction(source_.route()));
  c->id = next_client_id_;
  c->request = *request;
  c->response_callback = std::move(on_response);
  c->error.reset(new error_message::msg(KIVO_HERE, std::move(on_error), c->id));
  c->handler = attr(*request, "method") == string_ref("INVITE") ? &transaction::CtransInviteCalling
                                                                : &transaction::CtransTrying;

  const string_ref transport = attr(*request, "transport");
  if (transport.length() == 4 && equal_ignoring_case(transport, "auto")) request->attributes.set("transport", "");
  if (attr(*request, "transport").empty()) {
    const string_ref host = attr(*request, "host");
    if (host_is_ip(host)) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
        r.append_message(
            "kivo::network::sip::transaction::start_client_transaction\nUnspecified transport and host is an IP "
            "address.\nSkipping DNS NAPTR query and using default transport UDP.");
        r.add_field("Method", attr(*request, "method"));
        r.add_field("Host", host);
      }
      request->attributes.set("transport", "udp");
      c->request.attributes.set("transport", "udp");
    } else {
      const string name = lower(network::address::from_string(host).host_or_ip_text(host));
      naptr_entry* entry = nullptr;
      for (auto& e : naptr_cache_)
        if (e->host == name) entry = e.get();
      if (!entry) {
        auto_ptr<naptr_entry> fresh(new naptr_entry);
        fresh->host = name;
        naptr_entry* raw = fresh.get();
        if (dns_)
          fresh->pending = dns_->query_naptr(name, callback<void(auto_ptr<array<naptr_record>>)>(
                                                       [this, raw](auto_ptr<array<naptr_record>> records) {
                                                         naptr_done(raw, std::move(records));
                                                       }));
        fresh->waiting = bool(fresh->pending);
        if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
          r.append_message("kivo::network::sip::transaction::start_client_transaction");
          r.append_message(fresh->waiting ? "\nQuerying DNS NAPTR record for '" : "\nCannot initiate DNS SRV query for '");
          r.append_message(string_ref(name));
          r.append_message(fresh->waiting ? "'." : "'. Using best effort transport(s).");
          r.add_field("Method", attr(*request, "method"));
        }
        if (!fresh->waiting) best_effort_choices(*fresh, attr(*request, "uri"));
        naptr_cache_.push_back(std::move(fresh));
        entry = raw;
      }
      c->cache_entry = entry;
      if (!entry->waiting) {
        // An answer that came with nothing usable while no one waited.
        if (entry->choices.empty()) best_effort_choices(*entry, attr(*request, "uri"));
        apply_choice(*entry, c->request);
        apply_choice(*entry, *request);
      }
    }
  }

  const uint32_t id = c->id;
  const string method(attr(*request, "method"));
  clients_.push_back(std::move(c));
  client_activity_.count(time::uptime_ms(), method);
  try {
    send_request(clients_.size() - 1, std::move(request));
  } catch (...) {
    const int32_t i = find_client(id);
    if (i >= 0) CtransTerminate(i);
    throw;
  }
  ++next_client_id_;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
    r.append_message("kivo::network::sip::transaction::start_client_transaction");
    r.add_field("Method", string_ref(method));
    r.add_field("Id", int32_t(id));
  }
  return id;
}

void transaction::naptr_done(naptr_entry* entry, auto_ptr<array<naptr_record>> records) {
  entry->pending.reset();
  entry->waiting = false;
  if (records && !records->empty()) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
      r.append_message("kivo::network::sip::layer::transaction::DnsNaptrDone\nDNS NAPTR query provided the following records:");
      for (const naptr_record& rec : *records) {
        r.append_message("\n");
        r.append_message(string_ref(rec.protocol));
        for (const string& s : rec.resolution_services) {
          r.append_message("+");
          r.append_message(string_ref(s));
        }
        r.append_message(": ");
        r.append_message(string_ref(rec.replacement));
      }
    }
    for (const naptr_record& rec : *records) {
      if (!rec.regexp.empty()) continue;
      bool d2u = false, d2t = false;
      for (const string& s : rec.resolution_services) {
        d2u = d2u || equal_ignoring_case(s, "D2U");
        d2t = d2t || equal_ignoring_case(s, "D2T");
      }
      if (equal_ignoring_case(rec.protocol, "SIP")) {
        if (d2u)
          entry->choices.push_back(transport_choice{"udp", rec.replacement});
        else if (d2t)
          entry->choices.push_back(transport_choice{"tcp", rec.replacement});
      } else if (equal_ignoring_case(rec.protocol, "SIPS") && d2t) {
        entry->choices.push_back(transport_choice{"tls", rec.replacement});
      }
    }
  }
  // Sending may end a transaction (a raising transport): walk by id.
  array<uint32_t> waiting;
  for (const auto& c : clients_)
    if (c->cache_entry == entry) waiting.push_back(c->id);
  for (uint32_t id : waiting) {
    const int32_t i = find_client(id);
    if (i < 0) continue;
    client_transaction& c = *clients_[i];
    if (entry->choices.empty()) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
        r.append_message("kivo::network::sip::layer::transaction::DnsNaptrDone\nDNS NAPTR record for '");
        r.append_message(string_ref(entry->host));
        r.append_message("' is unusable or not available.\nUsing best effort transport(s).");
      }
      best_effort_choices(*entry, attr(c.request, "uri"));
    }
    apply_choice(*entry, c.request);
    send_request(i, auto_ptr<xml::tree>(new xml::tree(c.request)));
  }
}

// ---- server transactions

const transaction::server_state transaction::server_state::invite_proceeding{
    &transaction::invite_proceeding_request, &transaction::invite_proceeding_response};
const transaction::server_state transaction::server_state::invite_accepted{
    &transaction::invite_accepted_request, &transaction::invite_accepted_response};
const transaction::server_state transaction::server_state::invite_completed{
    &transaction::invite_completed_request, &transaction::unexpected_response};
const transaction::server_state transaction::server_state::invite_confirmed{&transaction::drop_request,
                                                                           &transaction::unexpected_response};
const transaction::server_state transaction::server_state::trying{&transaction::drop_request,
                                                                 &transaction::non_invite_response};
const transaction::server_state transaction::server_state::proceeding{&transaction::resend_request,
                                                                     &transaction::non_invite_response};
const transaction::server_state transaction::server_state::completed{&transaction::resend_request,
                                                                    &transaction::unexpected_response};

void transaction::post_server_timer(kivo::message::source& s, uint32_t id, uint32_t delay_ms,
                                    void (transaction::*op)(int32_t)) {
  s.post_delayed(make_fun_message(KIVO_HERE, [this, id, op]() { server_timer(id, op); }), delay_ms);
}

void transaction::server_timer(uint32_t id, void (transaction::*op)(int32_t)) {
  const int32_t i = find_server(id);
  if (i >= 0) (this->*op)(i);
}

void transaction::invite_proceeding_request(int32_t index, auto_ptr<xml::tree> request) {
  if (attr(*request, "method") == string_ref("ACK"))
    post_request(0, std::move(request));
  else
    send_copy(servers_[index]->last_response);
}

void transaction::invite_accepted_request(int32_t, auto_ptr<xml::tree> request) {
  if (attr(*request, "method") == string_ref("ACK")) post_request(0, std::move(request));
}

void transaction::invite_completed_request(int32_t index, auto_ptr<xml::tree> request) {
  server_transaction& s = *servers_[index];
  if (attr(*request, "method") != string_ref("ACK")) {
    send_copy(s.last_response);
    return;
  }
  s.state = &server_states::invite_confirmed;
  s.retransmit_source.cancel_all();
  s.timeout_source.cancel_all();
  if (unreliable(s.request))
    post_server_timer(s.timeout_source, s.id, invite_confirmed_wait_ms, &transaction::StransTerminate);
  else
    StransTerminate(index);
}

void transaction::resend_request(int32_t index, auto_ptr<xml::tree>) { send_copy(servers_[index]->last_response); }

void transaction::drop_request(int32_t, auto_ptr<xml::tree>) {}

void transaction::unexpected_response(int32_t, auto_ptr<xml::tree>) {
  throw general_exception("sip::transaction: Unexpected call to send_server_response");
}

void transaction::invite_proceeding_response(int32_t index, auto_ptr<xml::tree> response) {
  server_transaction& s = *servers_[index];
  const char k = response_class(*response);
  if (k == '1') {
    s.last_response = *response;
    send(std::move(response));
    return;
  }
  if (k == '2') {
    send(std::move(response));
    s.state = &server_states::invite_accepted;
    post_server_timer(s.timeout_source, s.id, transaction_timeout_ms, &transaction::StransTimeout);
    return;
  }
  s.last_response = *response;
  send(std::move(response));
  s.state = &server_states::invite_completed;
  if (unreliable(s.request)) {
    s.retransmit_interval = first_retransmit_ms;
    post_server_timer(s.retransmit_source, s.id, first_retransmit_ms, &transaction::StransRetransmit);
  }
  post_server_timer(s.timeout_source, s.id, transaction_timeout_ms, &transaction::StransTimeout);
}

void transaction::invite_accepted_response(int32_t, auto_ptr<xml::tree> response) { send(std::move(response)); }

void transaction::non_invite_response(int32_t index, auto_ptr<xml::tree> response) {
  server_transaction& s = *servers_[index];
  s.last_response = *response;
  const bool provisional = response_class(*response) == '1';
  send(std::move(response));
  if (provisional) {
    s.state = &server_states::proceeding;
    return;
  }
  s.state = &server_states::completed;
  if (unreliable(s.request))
    post_server_timer(s.timeout_source, s.id, transaction_timeout_ms, &transaction::StransTerminate);
  else
    StransTerminate(index);
}

void transaction::StransRetransmit(int32_t index) {
  server_transaction& s = *servers_[index];
  send_copy(s.last_response);
  s.retransmit_interval = std::min(s.retransmit_interval * 2, max_retransmit_ms);
  post_server_timer(s.retransmit_source, s.id, s.retransmit_interval, &transaction::StransRetransmit);
}

void transaction::StransTimeout(int32_t index) {
  server_transaction& s = *servers_[index];
  if (s.state != &server_states::invite_accepted) post_transaction_error(s.error, timeout_error_);
  StransTerminate(index);
}

void transaction::StransTerminate(int32_t index) {
  log_handler("kivo::network::sip::transaction::StransTerminate", servers_[index]->request, servers_[index]->id);
  auto_ptr<server_transaction> gone = std::move(servers_[index]);
  servers_.erase(index);
}

auto_ptr<xml::tree> transaction::make_bad_request_response(string_ref phrase, const xml::tree& request) {
  auto_ptr<xml::tree> r(new xml::tree("Response"));
  r->attributes.set("version", "SIP/2.0");
  r->attributes.set("code", "400");
  r->attributes.set("phrase", phrase);
  for (string_ref a : {string_ref("host"), string_ref("port"), string_ref("transport")})
    if (has_attr(request, a)) r->attributes.set(a, attr(request, a));
  const string_ref transport = attr(request, "transport");
  const string_ref scheme = equal_ignoring_case(transport, "tls") ? "sips" : "sip";
  const xml::tree& in = request["Headers"];
  xml::tree& headers = r->add("Headers");
  auto fill_party = [&](string_ref name) {
    if (const xml::tree* h = in.find(name)) {
      headers.add(*h);
      return;
    }
    xml::tree& p = headers.add(name);
    p.attributes.set("display-name", "This field was missing");
    xml::tree& uri = p.add("Uri");
    uri.attributes.set("scheme", scheme);
    uri.attributes.set("user", "missing");
    uri.attributes.set("host", "missing");
  };
  fill_party("From");
  if (const xml::tree* h = in.find("Call-ID"))
    headers.add(*h);
  else
    headers.add("Call-ID", "ThisFieldWasMissing");
  if (const xml::tree* h = in.find("CSeq")) {
    headers.add(*h);
  } else {
    xml::tree& cseq = headers.add("CSeq", "999999999");
    cseq.attributes.set("method", attr(request, "method"));
  }
  const xml::tree* vias = in.find("Via-List");
  if (vias && vias->find("Via")) {
    headers.add(*vias);
  } else {
    xml::tree& via = headers.add("Via-List").add("Via");
    via.attributes.set("protocol", "SIP");
    via.attributes.set("version", "2.0");
    via.attributes.set("transport", transport == string_ref("tcp")                                    ? "TCP"
                                    : transport == string_ref("tls") || transport == string_ref("tls+sip:") ? "TLS"
                                                                                                            : "UDP");
    via.attributes.set("host", "missing");
    via.attributes.set("port", "5060");
    via.add("Params").attributes.set("this-field-was", "missing");
  }
  fill_party("To");
  return r;
}

// ---- the layer's entry points

uint32_t transaction::client_transaction_count() const noexcept { return uint32_t(clients_.size()); }
uint32_t transaction::server_transaction_count() const noexcept { return uint32_t(servers_.size()); }

void transaction::request_received(auto_ptr<xml::tree> request) {
  const xml::tree& headers = (*request)["Headers"];
  const bool complete = has_mandatory_headers(*request);
  const string_ref method = attr(*request, "method");
  if (!is_sip_2_0(*request)) {
    if (method == string_ref("ACK")) {
      log_dropped(log_name_, "request_received\nDropping an ACK of another SIP version.", *request);
      return;
    }
    auto_ptr<xml::tree> r = complete ? message::create_response("505", "Version Not Supported", *request)
                                     : make_bad_request_response("Version Not Supported", *request);
    r->attributes.set("code", "505");
    r->attributes.set("version", "SIP/2.0");
    send(std::move(r));
    return;
  }
  if (!complete) {
    // Never answer an ACK: it has no response.
    if (method == string_ref("ACK")) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry)
        r.append_message(
            "kivo::network::sip::layer::transaction::request_received\nDropping an ACK without its mandatory headers.");
      return;
    }
    send(make_bad_request_response("Bad Request", *request));
    return;
  }
  const string_ref branch = branch_of(*request);
  const xml::tree& via = top_via(*request);
  int32_t match = -1;
  if (branch.length() >= 7 && branch.first(7) == string_ref(branch_cookie)) {
    for (int32_t i = 0; i < servers_.size() && match < 0; ++i) {
      const xml::tree& stored = servers_[i]->request;
      const xml::tree& svia = top_via(stored);
      const string_ref smethod = attr(stored, "method");
      if (branch_of(stored) == branch && attr(svia, "host") == attr(via, "host") &&
          attr(svia, "port") == attr(via, "port") &&
          (smethod == method || (method == string_ref("ACK") && smethod == string_ref("INVITE"))))
        match = i;
    }
  } else {
    const bool ack = method == string_ref("ACK");
    for (int32_t i = 0; i < servers_.size() && match < 0; ++i) {
      const server_transaction& s = *servers_[i];
      const xml::tree& stored = s.request;
      const xml::tree& sh = stored["Headers"];
      if (attr(stored, "uri") != attr(*request, "uri")) continue;
      if (ack ? tag_of(s.last_response, "To") != tag_of(*request, "To")
              : tag_of(stored, "To") != tag_of(*request, "To"))
        continue;
      if (tag_of(stored, "From") != tag_of(*request, "From")) continue;
      if (!(sh["Call-ID"] == headers["Call-ID"])) continue;
      if (ack ? sh["CSeq"].data.ref() != headers["CSeq"].data.ref() : !(sh["CSeq"] == headers["CSeq"])) continue;
      if (!(top_via(stored) == via)) continue;
      match = i;
    }
  }
  if (match >= 0) {
    server_transaction& s = *servers_[match];
    (this->*(s.state->handle_request))(match, std::move(request));
    return;
  }
  if (method == string_ref("ACK")) {
    post_request(0, std::move(request));
    return;
  }
  auto_ptr<server_transaction> s(new server_transaction(source_.route()));
  s->id = next_server_id_;
  s->request = *request;
  s->error.reset(new error_message::msg(KIVO_HERE, request_error_callback, s->id));
  const bool invite = method == string_ref("INVITE");
  s->state = invite ? &server_states::invite_proceeding : &server_states::trying;
  server_transaction* raw = s.get();
  servers_.push_back(std::move(s));
  server_activity_.count(time::uptime_ms(), method);
  if (invite) {
    auto_ptr<xml::tree> trying = create_trying(*request);
    raw->last_response = *trying;
    outgoing_hook(raw->last_response);
    send_copy(raw->last_response);
  }
  const uint32_t id = next_server_id_++;
  post_request(id, std::move(request));
}

void transaction::response_received(auto_ptr<xml::tree> response) {
  if (!is_sip_2_0(*response)) {
    log_dropped(log_name_, "response_received\nDropping a response of another SIP version.", *response);
    return;
  }
  if (!has_mandatory_headers(*response)) {
    log_dropped(log_name_, "response_received\nDropping a response without its mandatory headers.", *response);
    return;
  }
  const string_ref branch = branch_of(*response);
  const string_ref method = attr((*response)["Headers"]["CSeq"], "method");
  for (int32_t i = 0; i < clients_.size(); ++i) {
    const xml::tree& stored = clients_[i]->request;
    if (branch_of(stored) == branch && attr(stored["Headers"]["CSeq"], "method") == method) {
      (this->*(clients_[i]->handler))(i, std::move(response));
      return;
    }
  }
}

void transaction::transport_error(auto_ptr<abstract_transport::error_info> info) {
  auto concerns = [&](const xml::tree& stored) {
    if (attr(stored, "transport") != info->transport.ref()) return false;
    const string_ref host = attr(stored, "host");
    const string_ref port = attr(stored, "port");
    for (const identical_destination& d : info->destinations)
      if ((host == d.host_name.ref() || host == d.host.ref()) && port == d.port.ref()) return true;
    return false;
  };
  shared_ptr<const error_stack> shared;
  auto stack = [&]() {
    if (!shared) shared = make_shared<const error_stack>(info->errors);
    return shared;
  };
  bool server_concerned = false;
  bool delivered = false;
  bool failover = false;
  for (int32_t i = servers_.size() - 1; i >= 0; --i) {
    if (!concerns(servers_[i]->request)) continue;
    server_concerned = true;
    delivered = true;
    post_transaction_error(servers_[i]->error, stack());
  }
  const bool may_fail_over = !server_concerned &&
                             (info->errors.contains(error::domain(), error::transport_dead_channel) ||
                              info->errors.contains(socket_error::domain(), socket_error::cannot_connect));
  for (int32_t i = clients_.size() - 1; i >= 0; --i) {
    if (i >= clients_.size() || !concerns(clients_[i]->request)) continue;
    if (may_fail_over && try_next_choice(i)) {
      failover = true;
      continue;
    }
    delivered = true;
    post_transaction_error(clients_[i]->error, stack());
    CtransTerminate(i);
  }
  if (transport_error_callback.empty() || (failover && !delivered)) return;
  source_.post(make_fun_message(KIVO_HERE, [cb = transport_error_callback, e = std::move(info)]() mutable {
    cb(std::move(e));
  }));
}

void transaction::message_pre_send(xml::tree& message) {
  if (!pre_send_callback.empty()) pre_send_callback(message);
}

void transaction::channel_addresses_changed(auto_ptr<abstract_transport::channel_addresses_info> info) {
  if (channel_addresses_callback.empty()) return;
  source_.post(make_fun_message(KIVO_HERE, [cb = channel_addresses_callback, e = std::move(info)]() mutable {
    cb(std::move(e));
  }));
}

void transaction::send_server_response(uint32_t id, auto_ptr<xml::tree> response) {
  const int32_t i = find_server(id);
  if (i < 0) return;
  outgoing_hook(*response);
  (this->*(servers_[i]->state->handle_response))(i, std::move(response));
}

void transaction::send_message(auto_ptr<xml::tree> message) {
  if (message->name == string_ref("Request") && attr(*message, "method") != string_ref("CANCEL"))
    set_branch(*message, new_branch());
  outgoing_hook(*message);
  send(std::move(message));
}

auto_ptr<xml::tree> transaction::create_cancel(uint32_t id) {
  const int32_t i = find_client(id);
  if (i < 0) return {};
  const xml::tree& stored = clients_[i]->request;
  auto_ptr<xml::tree> c(new xml::tree("Request"));
  c->attributes.set("method", "CANCEL");
  for (string_ref a : {string_ref("host"), string_ref("port"), string_ref("transport"), string_ref("uri")})
    if (has_attr(stored, a)) c->attributes.set(a, attr(stored, a));
  const xml::tree& sh = stored["Headers"];
  xml::tree& headers = c->add("Headers");
  for (string_ref h : {string_ref("Call-ID"), string_ref("To"), string_ref("From"), string_ref("CSeq")})
    if (const xml::tree* n = sh.find(h)) headers.add(*n);
  if (xml::tree* cseq = headers.find("CSeq")) cseq->attributes.set("method", "CANCEL");
  if (const xml::tree* v = sh.find("Via-List")) headers.add(*v);
  if (const xml::tree* r = sh.find("Route-List")) headers.add(*r);
  return c;
}

void transaction::stop_client_transaction(uint32_t id) {
  const int32_t i = find_client(id);
  if (i >= 0) CtransTerminate(i);
}

void transaction::stop_server_transaction(uint32_t id) {
  const int32_t i = find_server(id);
  if (i >= 0) StransTerminate(i);
}

}  // namespace kivo::network::sip::layer
