#include "kivo_net_sip_layer_transport_resolution.h"

#include <algorithm>
#include <utility>

#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_net_platform.h"
#include "kivo_time_uptime.h"

namespace kivo::network::sip::layer {

namespace {

constexpr int32_t default_ttl_seconds = 86400;

using lookup = destination_resolver::lookup;

bool unresolved(const destination_entry& e) noexcept { return e.address.ipv4 == 0 && e.address.ipv6.is_unspecified(); }

string lower_host(string_ref text) {
  string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

auto_ptr<lookup> take(array<auto_ptr<lookup>>& from, lookup* l) {
  for (int32_t i = 0; i < from.size(); ++i)
    if (from[i].get() == l) {
      auto_ptr<lookup> out = std::move(from[i]);
      from.erase(i);
      return out;
    }
  return {};
}

bool has_name(const array<auto_ptr<lookup>>& in, string_ref name) {
  for (const auto& l : in)
    if (l->name.ref() == name) return true;
  return false;
}

// The last unresolved entry before `limit`, or -1.
int32_t last_unresolved(const destination& d, int32_t limit) {
  for (int32_t i = std::min(limit, d.addresses.size()) - 1; i >= 0; --i)
    if (unresolved(d.addresses[i])) return i;
  return -1;
}

// Holds the source of a posted "skipped" answer: releasing it withdraws it.
struct posted_answer {
  explicit posted_answer(shared_ptr<kivo::message::dispatcher> route) : source(std::move(route)) {}
  kivo::message::source source;
};

}  // namespace

resolution_dns::~resolution_dns() = default;

destination_resolver::destination_resolver(resolution_dns& dns, kivo::message::source& source, bool allow_ipv6,
                                           string_ref log_name, callback<void(auto_ptr<lookup>)> finished)
    : dns_(dns), source_(source), allow_ipv6_(allow_ipv6), log_name_(log_name), finished_(std::move(finished)) {}

destination_resolver::~destination_resolver() { clear(); }

void destination_resolver::clear() {
  srv_.clear();
  a_.clear();
  aaaa_.clear();
}

void destination_resolver::log(string_ref text) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) r.append_message(text);
}

string destination_resolver::srv_name(string_ref host, string_ref transport, const xml::tree& message) {
  const string_ref given = message.attributes["dns-srv-name"].value.ref();
  if (!given.empty()) return string(given);
  string out;
  if (transport == string_ref("tls")) {
    out = "_sips._tcp";
  } else {
    out = "_sip._";
    out += transport == string_ref("tls+sip:") ? string_ref("tls") : transport;
  }
  out += ".";
  out += host;
  return out;
}

auto_ptr<destination> destination_resolver::make_destination(const identical_destination& triple,
                                                             const network::address& a, string_ref transport,
                                                             callback<void(auto_ptr<error_info>)> on_error) {
  auto_ptr<destination> d(new destination);
  destination_entry e;
  e.address = a;
  e.address.host = lower_host(a.host);
  e.ttl = default_ttl_seconds;
  d->addresses.push_back(e);
  d->info->destinations.push_back(triple);
  d->info->transport = transport;
  d->error_message.reset(new transport2_records::message_with_info(KIVO_HERE, std::move(on_error)));
  return d;
}

int32_t destination_resolver::remaining_seconds(int64_t ttl_ms, const optional<int64_t>& received, int64_t now_ms) {
  if (ttl_ms < 0) return default_ttl_seconds;
  const int64_t elapsed = received.has_value() ? now_ms - *received : 0;
  return int32_t(std::max<int64_t>(0, ttl_ms - elapsed) / 1000);
}

bool destination_resolver::start_srv_query(lookup& l, string_ref name) {
  lookup* raw = &l;
  l.query = dns_.query_srv(name, callback<void(auto_ptr<array<srv_answer_record>>)>(
                                     [this, raw](auto_ptr<array<srv_answer_record>> records) {
                                       srv_done(raw, std::move(records));
                                     }));
  return bool(l.query);
}

void destination_resolver::start(auto_ptr<lookup> l, bool explicit_port) {
  if (explicit_port) {
    a_step(std::move(l));
    return;
  }
  string text("kivo::network::sip::layer::transport::do_send");
  if (start_srv_query(*l, l->name)) {
    text += "\nQuerying DNS SRV record for '";
    text += l->name;
    text += "'.";
    log(text);
    srv_.push_back(std::move(l));
    return;
  }
  text += "\nCannot initiate DNS SRV query for '";
  text += l->name;
  text += "'.";
  log(text);
  a_step(std::move(l));
}

destination_resolver::lookup* destination_resolver::find_address_lookup(const identical_destination& triple,
                                                                        string_ref transport) {
  for (auto* list : {&a_, &aaaa_})
    for (auto& l : *list)
      if (matches_target(*l->dest->info, triple, transport)) return l.get();
  return nullptr;
}

destination_resolver::lookup* destination_resolver::find_srv_lookup(string_ref name) {
  for (auto& l : srv_)
    if (l->name.ref() == name) return l.get();
  return nullptr;
}

void destination_resolver::srv_done(lookup* raw, auto_ptr<array<srv_answer_record>> records) {
  auto_ptr<lookup> l = take(srv_, raw);
  if (!l) return;
  l->query.reset();
  destination& d = *l->dest;
  const string queried = l->srv_retried && l->name.length() >= 10
                             ? string("_sips._tcp.") + string(l->name.ref().skip(10))
                             : l->name;
  string text("kivo::network::sip::layer::transport::dns_srv_done");
  if (records && !records->empty()) {
    const int64_t now = time::uptime_ms();
    const string domain = d.addresses[0].address.host;
    text += "\nDNS SRV query provided the following host:port pairs:";
    array<destination_entry> entries;
    for (srv_answer_record& r : *records) {
      text += "\n";
      text += r.target;
      text += ":";
      append_formatted(text, "%{}", int32_t(r.port));
      for (const auto& a4 : r.ipv4) {
        network::address a;
        a.ipv4 = a4.address;
        text += "\n  IPv4: ";
        text += sip_ip_text(a, false);
      }
      for (const auto& a6 : r.ipv6) {
        network::address a;
        a.ipv6 = a6.address;
        text += "\n  IPv6: ";
        text += sip_ip_text(a, false);
      }
      if (!allow_ipv6_) r.ipv6.clear();
      destination_entry e;
      e.address.host = lower_host(r.target);
      e.address.port = r.port;
      e.address.server_name = domain;
      e.priority = r.priority;
      e.weight = r.weight;
      e.ttl = remaining_seconds(r.ttl_ms, r.received, now);
      if (r.ipv4.empty() && r.ipv6.empty()) {
        entries.push_back(e);
        continue;
      }
      for (const auto& a4 : r.ipv4) {
        destination_entry c = e;
        c.address.ipv4 = a4.address;
        c.ttl = std::min(e.ttl, remaining_seconds(a4.ttl_ms, a4.received, now));
        entries.push_back(c);
      }
      for (const auto& a6 : r.ipv6) {
        destination_entry c = e;
        c.address.ipv6 = a6.address;
        c.ttl = std::min(e.ttl, remaining_seconds(a6.ttl_ms, a6.received, now));
        entries.push_back(c);
      }
    }
    if (!allow_ipv6_) {
      array<destination_entry> kept;
      for (const destination_entry& e : entries)
        if (e.address.ipv6.is_unspecified()) kept.push_back(e);
      entries = std::move(kept);
    }
    d.addresses = std::move(entries);
    log(text);
  } else {
    const string_ref q = queried;
    const destination_entry& first = d.addresses[0];
    text += "\nDNS SRV record for '";
    text += q;
    text += "' is unusable or not available.";
    if (!l->srv_retried && q.length() >= 10 && q.first(10) == string_ref("_sip._tls.")) {
      string alternative("_sips._tcp.");
      alternative += q.skip(10);
      text += "\nTrying alternative name: '";
      text += alternative;
      text += "'.";
      l->srv_retried = true;
      if (start_srv_query(*l, alternative)) {
        text += "\nQuerying DNS SRV record for '";
        text += alternative;
        text += "'.";
        log(text);
        srv_.push_back(std::move(l));
        return;
      }
      text += "\nCannot initiate DNS SRV query for '";
      text += alternative;
      text += "'.";
    }
    text += "\nUsing default address '";
    text += first.address.host;
    text += ":";
    append_formatted(text, "%{}", int32_t(first.address.port));
    text += "'.";
    log(text);
  }
  a_step(std::move(l));
}

void destination_resolver::a_step(auto_ptr<lookup> l) {
  const int32_t at = last_unresolved(*l->dest, l->dest->addresses.size());
  if (at < 0) {
    finish(std::move(l));
    return;
  }
  l->name = l->dest->addresses[at].address.host;
  const bool waiting = has_name(a_, l->name);
  lookup* raw = l.get();
  a_.push_back(std::move(l));
  string text("kivo::network::sip::layer::transport::dns_a");
  if (waiting) {
    text += "\nStill querying DNS A record for '";
    text += raw->name;
    text += "'.";
    log(text);
    return;
  }
  raw->query = dns_.query_a(raw->name, callback<void(auto_ptr<array<dns::a::record>>)>(
                                           [this, raw](auto_ptr<array<dns::a::record>> records) {
                                             a_done(raw, std::move(records));
                                           }));
  text += raw->query ? "\nQuerying DNS A record for '" : "\nCannot initiate DNS A query for '";
  text += raw->name;
  text += "'.";
  log(text);
  if (!raw->query) aaaa_step(take(a_, raw));
}

void destination_resolver::a_done(lookup* raw, auto_ptr<array<dns::a::record>> records) {
  const string name = raw->name;
  string text("kivo::network::sip::layer::transport::dns_a_done\nDNS A query finished.");
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
    string list;
    if (!records) list = "-";
    else
      for (const auto& rec : *records) {
        network::address a;
        a.ipv4 = rec.address;
        if (!list.empty()) list += "\n";
        list += sip_ip_text(a, false);
      }
    r.append_message(text);
    r.add_field("Name", string_ref(name));
    r.add_field("IPv4", string_ref(list));
  }
  array<auto_ptr<lookup>> served;
  if (auto_ptr<lookup> first = take(a_, raw)) served.push_back(std::move(first));
  for (int32_t i = 0; i < a_.size();) {
    if (a_[i]->name == name) {
      served.push_back(std::move(a_[i]));
      a_.erase(i);
    } else {
      ++i;
    }
  }
  const int64_t now = time::uptime_ms();
  for (auto& l : served) {
    l->query.reset();
    if (records && !records->empty()) {
      array<destination_entry>& entries = l->dest->addresses;
      for (int32_t i = entries.size() - 1; i >= 0; --i) {
        if (!unresolved(entries[i]) || entries[i].address.host != name) continue;
        const destination_entry base = entries[i];
        int32_t ttl = base.ttl;
        for (int32_t k = 0; k < records->size(); ++k) {
          const dns::a::record& rec = (*records)[k];
          destination_entry c = base;
          c.address.ipv4 = rec.address;
          ttl = std::min(ttl, remaining_seconds(rec.ttl_ms, rec.received, now));
          c.ttl = ttl;
          entries.insert(i + k, c);
        }
      }
    }
  }
  for (auto& l : served) aaaa_step(std::move(l));
}

void destination_resolver::aaaa_step(auto_ptr<lookup> l) {
  int32_t limit = l->dest->addresses.size();
  for (;;) {
    const int32_t at = last_unresolved(*l->dest, limit);
    if (at < 0) {
      finish(std::move(l));
      return;
    }
    l->name = l->dest->addresses[at].address.host;
    const bool waiting = has_name(aaaa_, l->name);
    lookup* raw = l.get();
    aaaa_.push_back(std::move(l));
    string text("kivo::network::sip::layer::transport::dns_aaaa");
    if (waiting) {
      text += "\nStill querying DNS AAAA record for '";
      text += raw->name;
      text += "'.";
      log(text);
      return;
    }
    if (allow_ipv6_) {
      raw->query = dns_.query_aaaa(raw->name, callback<void(auto_ptr<array<dns::aaaa::record>>)>(
                                                  [this, raw](auto_ptr<array<dns::aaaa::record>> records) {
                                                    aaaa_done(raw, std::move(records));
                                                  }));
      text += raw->query ? "\nQuerying DNS AAAA record for '" : "\nCannot initiate DNS AAAA query for '";
    } else {
      // Answered at once with no records, through the loop like a real answer.
      shared_ptr<posted_answer> p = make_shared<posted_answer>(source_.route());
      p->source.post(make_fun_message(KIVO_HERE, [this, raw]() { aaaa_done(raw, {}); }));
      raw->query = handle2(std::move(p));
      text += "\nSkipping DNS AAAA query for '";
    }
    text += raw->name;
    text += "'.";
    log(text);
    if (raw->query) return;
    l = take(aaaa_, raw);
    l->dest->addresses.erase(at);
    limit = at;
  }
}

void destination_resolver::aaaa_done(lookup* raw, auto_ptr<array<dns::aaaa::record>> records) {
  const string name = raw->name;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, log_name_); r.entry) {
    string list;
    if (!records) list = "-";
    else
      for (const auto& rec : *records) {
        network::address a;
        a.ipv6 = rec.address;
        if (!list.empty()) list += "\n";
        list += sip_ip_text(a, false);
      }
    r.append_message("kivo::network::sip::layer::transport::dns_aaaa_done\nDNS AAAA query finished.");
    r.add_field("Name", string_ref(name));
    r.add_field("IPv6", string_ref(list));
  }
  array<auto_ptr<lookup>> served;
  if (auto_ptr<lookup> first = take(aaaa_, raw)) served.push_back(std::move(first));
  for (int32_t i = 0; i < aaaa_.size();) {
    if (aaaa_[i]->name == name) {
      served.push_back(std::move(aaaa_[i]));
      aaaa_.erase(i);
    } else {
      ++i;
    }
  }
  const int64_t now = time::uptime_ms();
  const bool some = records && !records->empty();
  for (auto& l : served) {
    // The posted "skipped" answer is running now: its source must not be
    // released from inside it.
    handle2 running = std::move(l->query);
    array<destination_entry>& entries = l->dest->addresses;
    for (int32_t i = entries.size() - 1; i >= 0; --i) {
      if (!unresolved(entries[i]) || entries[i].address.host != name) continue;
      if (!some) {
        entries.erase(i);
        continue;
      }
      const destination_entry base = entries[i];
      int32_t ttl = base.ttl;
      for (int32_t k = 0; k < records->size(); ++k) {
        const dns::aaaa::record& rec = (*records)[k];
        ttl = std::min(ttl, remaining_seconds(rec.ttl_ms, rec.received, now));
        if (k == 0) {
          entries[i].address.ipv6 = rec.address;
          entries[i].ttl = ttl;
        } else {
          destination_entry c = base;
          c.address.ipv6 = rec.address;
          c.ttl = ttl;
          entries.insert(i + k, c);
        }
      }
    }
    if (!allow_ipv6_) {
      // Keep the source alive until the message that runs this returns.
      source_.post(make_fun_message(KIVO_HERE, [h = std::move(running)]() {}));
    }
  }
  for (auto& l : served) a_step(std::move(l));
}

void destination_resolver::finish(auto_ptr<lookup> l) {
  destination& d = *l->dest;
  if (!d.addresses.empty()) {
    finished_(std::move(l));
    return;
  }
  string text(
      "kivo::network::sip::layer::transport::dns_finished\nCould not obtain any usable IP address for the following "
      "destination(s):\n");
  identical_destinations_text(*d.info, text);
  log(text);
  d.info->errors.push(network::socket_error::host_name_not_found, network::socket_error::domain(), KIVO_HERE,
                      string(l->name));
  post_error_message(d, source_, std::move(d.info));
}

}  // namespace kivo::network::sip::layer
