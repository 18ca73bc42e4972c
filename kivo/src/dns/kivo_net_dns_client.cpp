#include "kivo_net_dns_client.h"

#include <map>
#include <string>
#include <vector>

#include "kivo_format.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_net_dns_transport.h"
#include "kivo_random_uniform.h"
#include "platform/clock.h"

namespace kivo::network::dns {

namespace {

constexpr uint32_t request_timeout_ms = 20000;
constexpr int64_t negative_ttl_ms = 30000;
constexpr int64_t unknown_ttl_ms = 120000;
constexpr int64_t localhost_ttl_ms = 604800000;
constexpr size_t max_cached_names = 4096;
constexpr int32_t max_cname_restarts = 16;
constexpr int32_t max_referrals = 32;
// The IPv4-only name of RFC 7050, asked to detect NAT64 prefixes: its AAAA
// answer must always be fresh.
constexpr const char* ipv4_only_name = "ipv4only.arpa";

using transaction = client::transport::transaction;

string_ref view(const stable_string& s) { return string_ref(s.data(), s.length()); }

std::string fold(string_ref s) {
  std::string out(s.data(), static_cast<size_t>(s.count()));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

template <class R>
constexpr int type_code();
template <> constexpr int type_code<a::record>() { return type_a; }
template <> constexpr int type_code<aaaa::record>() { return type_aaaa; }
template <> constexpr int type_code<mx::record>() { return type_mx; }
template <> constexpr int type_code<naptr::record>() { return type_naptr; }
template <> constexpr int type_code<srv::record>() { return type_srv; }

// The zone encloses the name: equal, the root, or a parent domain of it.
bool encloses(string_ref zone, string_ref name) {
  if (zone.count() == 0) return true;
  if (names_equal(zone, name)) return true;
  if (name.count() <= zone.count()) return false;
  const int32_t cut = name.count() - zone.count();
  return name[cut - 1] == '.' && names_equal(string_ref(name.data() + cut, zone.count()), zone);
}

struct root_server {
  const char* host;
  const char* ipv4;
  const char* ipv6;
};

// The public root servers.
constexpr root_server public_roots[13] = {
    {"a.root-servers.net", "198.41.0.4", "2001:503:ba3e::2:30"},
    {"b.root-servers.net", "170.247.170.2", "2801:1b8:10::b"},
    {"c.root-servers.net", "192.33.4.12", "2001:500:2::c"},
    {"d.root-servers.net", "199.7.91.13", "2001:500:2d::d"},
    {"e.root-servers.net", "192.203.230.10", "2001:500:a8::e"},
    {"f.root-servers.net", "192.5.5.241", "2001:500:2f::f"},
    {"g.root-servers.net", "192.112.36.4", "2001:500:12::d0d"},
    {"h.root-servers.net", "198.97.190.53", "2001:500:1::53"},
    {"i.root-servers.net", "192.36.148.17", "2001:7fe::53"},
    {"j.root-servers.net", "192.58.128.30", "2001:503:c27::2:30"},
    {"k.root-servers.net", "193.0.14.129", "2001:7fd::1"},
    {"l.root-servers.net", "199.7.83.42", "2001:500:9f::42"},
    {"m.root-servers.net", "202.12.27.33", "2001:dc3::35"},
};

array<address> public_root_hints() {
  array<address> out;
  for (const root_server& r : public_roots) {
    address a;
    a.host = r.host;
    address::parse_ipv4(r.ipv4, a.ipv4);
    address::parse_ip(r.ipv6, a.ipv6);
    a.port = 53;
    out.push_back(a);
  }
  return out;
}

template <class R>
struct type_state {
  struct entry {
    int64_t ttl_ms = -1;
    optional<int64_t> received;
    shared_ptr<array<R>> result;
    uint64_t made = 0;  // order of creation, for eviction
  };
  std::map<std::string, entry> cache;
  std::vector<client::pending_request<R>*> requests;  // in order of arrival
  std::map<std::string, int32_t> pending;            // name -> transaction id
};

}  // namespace

struct client::impl {
  client* self;
  client::host& services;
  auto_ptr<client::transport2> transport;
  type_state<a::record> a_state;
  type_state<aaaa::record> aaaa_state;
  type_state<srv::record> srv_state;
  type_state<mx::record> mx_state;
  type_state<naptr::record> naptr_state;
  std::vector<auto_ptr<transaction>> on_hold;
  random::uniform::generator* generator;
  client::options opts;
  int32_t next_id = 0;
  array<address> root_hints = public_root_hints();
  uint64_t cache_counter = 0;

  impl(client* c, client::host& h)
      : self(c), services(h), transport(new client::transport2(h)), generator(&random::uniform::generator::acquire_thread_instance()) {}

  template <class R>
  type_state<R>& state_of();

  template <class R>
  void answer(pending_request<R>& p, const shared_ptr<array<R>>& result, int64_t delay) {
    auto_ptr<request> r = std::move(p.req);
    auto_ptr<array<R>> copy;
    if (result) copy = auto_ptr<array<R>>(new array<R>(*result));
    auto_ptr<kivo::message> m = make_fun_message(KIVO_HERE, [cb = std::move(p.callback), r = std::move(r), copy = std::move(copy)]() mutable {
      cb(std::move(r), std::move(copy));
    });
    if (delay <= 0)
      p.source.post(std::move(m));
    else
      p.source.post_delayed(std::move(m), static_cast<uint32_t>(delay));
  }

  template <class R>
  void remove_request(pending_request<R>* p) {
    auto& list = state_of<R>().requests;
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == p) {
        list.erase(list.begin() + static_cast<long>(i));
        return;
      }
  }

  template <class R>
  void on_timeout(pending_request<R>* p) {
    if (!p->req || !p->owner) return;
    remove_request(p);
    p->owner = nullptr;
    answer<R>(*p, nullptr, 0);
  }

  template <class R>
  typename type_state<R>::entry& cache_entry(const std::string& key) {
    auto& cache = state_of<R>().cache;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    if (cache.size() >= max_cached_names) {
      // Expired entries leave first, then the oldest.
      auto victim = cache.end();
      for (auto i = cache.begin(); i != cache.end(); ++i) {
        if (lifetime_expired(i->second.ttl_ms, i->second.received)) {
          victim = i;
          break;
        }
        if (victim == cache.end() || i->second.made < victim->second.made) victim = i;
      }
      cache.erase(victim);
    }
    auto& e = cache[key];
    e.made = ++cache_counter;
    return e;
  }

  void log(const char* where, const char* text, string_ref name, int type) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message(where);
      r.append_message(text);
      r.add_field("Query Name", name);
      r.add_field("Query Type", type_name(type));
    }
  }

  static void add_context(incident::report& r, int64_t context) {
    string hex;
    append_formatted(hex, "%{X}", uint64_t(context));
    r.add_field("Context", string_ref(hex));
  }

  // The entries of registering a request name its context too.
  void log_add(const char* text, const request& req, int type, string_ref result_text = string_ref()) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::add");
      r.append_message(text);
      r.add_field("Query Name", view(req.name));
      r.add_field("Query Type", type_name(type));
      add_context(r, req.context);
      if (result_text.count() > 0) r.add_field("Result", result_text);
    }
  }

  void log_cname(const char* text, string_ref name, string_ref cname) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::process_cname");
      r.append_message(text);
      r.add_field("Query Name", name);
      r.add_field("Cname", cname);
    }
  }

  template <class R>
  void add(pending_request<R>& p) {
    type_state<R>& st = state_of<R>();
    st.requests.push_back(&p);
    const string_ref name = view(p.req->name);
    const std::string key = fold(name);
    constexpr int type = type_code<R>();
    if constexpr (type == type_a || type == type_aaaa) {
      if (key == "localhost") {
        auto result = make_shared<array<R>>();
        R rec;
        rec.ttl_ms = localhost_ttl_ms;
        rec.received = platform::performance_counter();
        if constexpr (type == type_a)
          rec.address = 0x7F000001;
        else
          rec.address.groups[7] = 1;
        result->push_back(rec);
        answer<R>(p, result, 0);
        return;
      }
    }
    auto cached = st.cache.find(key);
    if (cached != st.cache.end() && cached->second.ttl_ms >= 0 &&
        !lifetime_expired(cached->second.ttl_ms, cached->second.received) &&
        !(type == type_aaaa && key == ipv4_only_name)) {
      if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
        r.append_message("kivo::network::dns::client::add\nUsing cached response.");
        r.add_field("Query Name", name);
        r.add_field("Query Type", type_name(type));
        add_context(r, p.req->context);
        r.add_field("Expires In", format("%{} seconds", lifetime_remaining_seconds(cached->second.ttl_ms, cached->second.received)));
      }
      answer<R>(p, cached->second.result, 0);
      return;
    }
    if (st.pending.count(key)) {
      log_add("\nA query for the same name is already in progress.", *p.req, type);
      return;
    }
    auto_ptr<transaction> t(new transaction());
    t->name = p.req->name;
    t->type = type;
    const result built = dns::build_query(t->query, name, type, opts.dnssec_ok != 0);
    if (built != success) {
      log_add("\nFailed to create DNS query packet.", *p.req, type, result_name(built));
      answer<R>(p, nullptr, 0);
      return;
    }
    t->id = next_id++;
    set_nameservers(*t);
    st.pending[key] = t->id;
    log("kivo::network::dns::client::add", "\nSubmitting transaction.", name, type);
    submit(std::move(t));
  }

  void set_nameservers(transaction& t) {
    t.nameservers.clear();
    if (!opts.nameservers.empty()) {
      t.nameservers = opts.nameservers;
      return;
    }
    const int32_t n = root_hints.count();
    if (n == 0) return;
    const int32_t first = static_cast<int32_t>(static_cast<uint32_t>(t.id) % static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; ++i) t.nameservers.push_back(root_hints[(first + i) % n]);
  }

  void submit(auto_ptr<transaction> t) {
    transport->start(std::move(t), client::transport::completion([this](auto_ptr<transaction> done) {
      transaction_complete(std::move(done));
    }));
  }

  void transaction_complete(auto_ptr<transaction> t) {
    auto_ptr<message> m;
    if (t->result == success) {
      m = message::parse(t->response.ref());
      if (!m) t->result = invalid_answer;
    }
    if (m && m->truncated) {
      if (auto r = incident::report::warning(KIVO_HERE); r.entry) {
        r.append_message("kivo::network::dns::client::transaction_complete\nTruncated answer used as it is.");
        r.add_field("Query Name", view(t->name));
        r.add_field("Query Type", type_name(t->type));
      }
    }
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::transaction_complete");
      r.add_field("Query Name", view(t->name));
      r.add_field("Query Type", type_name(t->type));
      string responder;
      t->responder.append_to(responder);
      r.add_field("Responding Nameserver", responder);
      r.add_field("Result", result_name(t->result));
      if (m) {
        auto yes_no = [](bool b) { return b ? "Yes" : "No"; };
        r.add_field("Id", m->id);
        r.add_field("Type", m->is_query ? "Query" : "Answer");
        r.add_field("Opcode", m->opcode);
        r.add_field("Is Authoritative Answer", yes_no(m->authoritative));
        r.add_field("Is Truncated", yes_no(m->truncated));
        r.add_field("Is Recursion Desired", yes_no(m->recursion_desired));
        r.add_field("Is Recursion Available", yes_no(m->recursion_available));
        r.add_field("Response Code", m->response_code);
        r.add_field("Query Count", m->questions.count());
        r.add_field("Answer Count", m->answers.count());
        r.add_field("Authority Count", m->authority.count());
        r.add_field("Additional Count", m->additional.count());
      }
    }
    bool again = false;
    if (t->result == success && is_nameserver_error(*t, *m)) {
      again = true;
    } else if (t->result == timeout && !t->nameserver_names.empty()) {
      again = true;
    } else if (t->result == success && recurse(*t, *m)) {
      again = true;
    } else {
      bool over = true;
      switch (t->type) {
        case type_a: over = complete<a::record>(*t, m.get()); break;
        case type_aaaa: over = complete<aaaa::record>(*t, m.get()); break;
        case type_mx: over = complete<mx::record>(*t, m.get()); break;
        case type_srv: over = complete<srv::record>(*t, m.get()); break;
        case type_naptr: over = complete<naptr::record>(*t, m.get()); break;
        default: break;
      }
      again = !over;
    }
    if (again) send_again(std::move(t));
  }

  void send_again(auto_ptr<transaction> t) {
    if (t->result == timeout) {
      t->nameservers.clear();
      t->result = success;
    }
    if (!t->nameservers.empty()) {
      log("kivo::network::dns::client::transaction_complete", "\nResubmitting modified transaction.", view(t->name), t->type);
      submit(std::move(t));
      return;
    }
    if (t->nameserver_names.empty()) {
      // Nothing left to ask.
      t->response.clear();
      t->result = timeout;
      transaction_complete(std::move(t));
      return;
    }
    const string ns_name = t->nameserver_names[0];
    const int64_t context = static_cast<int64_t>(reinterpret_cast<intptr_t>(t.get()));
    auto_ptr<request> ra(new request()), raaaa(new request());
    ra->name = raaaa->name = stable_string(ns_name.ref());
    ra->context = raaaa->context = context;
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::transaction_complete\nPutting transaction on hold while resolving a nameserver's name.");
      r.add_field("Query Name", view(t->name));
      r.add_field("Query Type", type_name(t->type));
      r.add_field("Nameserver Name", ns_name);
    }
    t->nameserver_names.erase(0);
    transaction* held = t.get();
    on_hold.push_back(std::move(t));
    held->a_lookup = handle2(self->query<a::record>(std::move(ra), completion<a::record>([this](auto_ptr<request> r, auto_ptr<array<a::record>> recs) {
      nameserver_complete(std::move(r), std::move(recs));
    })));
    held->aaaa_lookup = handle2(self->query<aaaa::record>(std::move(raaaa), completion<aaaa::record>([this](auto_ptr<request> r, auto_ptr<array<aaaa::record>> recs) {
      nameserver_complete(std::move(r), std::move(recs));
    })));
  }

  template <class R>
  void nameserver_complete(auto_ptr<request> r, auto_ptr<array<R>> recs) {
    size_t pos = 0;
    while (pos < on_hold.size() && reinterpret_cast<intptr_t>(on_hold[pos].get()) != static_cast<intptr_t>(r->context)) ++pos;
    if (pos == on_hold.size()) return;
    transaction& t = *on_hold[pos];
    if (recs) {
      for (int32_t j = 0; j < recs->count(); ++j) {
        if (t.nameservers.count() <= j) {
          address a;
          a.host = string(view(r->name));
          a.port = 53;
          t.nameservers.push_back(a);
        }
        if constexpr (type_code<R>() == type_a)
          t.nameservers[j].ipv4 = (*recs)[j].address;
        else
          t.nameservers[j].ipv6 = (*recs)[j].address;
      }
    }
    // Releasing the lookup's handle cancels nothing more: its answer is here.
    if constexpr (type_code<R>() == type_a)
      t.a_lookup.reset();
    else
      t.aaaa_lookup.reset();
    nameserver_query_complete(pos);
  }

  void nameserver_query_complete(size_t pos) {
    transaction& held = *on_hold[pos];
    if (held.a_lookup || held.aaaa_lookup) return;
    auto_ptr<transaction> t = std::move(on_hold[pos]);
    on_hold.erase(on_hold.begin() + static_cast<long>(pos));
    array<address> kept;
    for (address a : t->nameservers) {
      if (a.ipv4 != 0 && std::binary_search(t->answered_ipv4.begin(), t->answered_ipv4.end(), a.ipv4)) a.ipv4 = 0;
      if (!a.ipv6.is_unspecified())
        for (const ipv6_address& v : t->answered_ipv6)
          if (v == a.ipv6) a.ipv6 = ipv6_address();
      if (a.ipv4 != 0 || !a.ipv6.is_unspecified()) kept.push_back(a);
    }
    t->nameservers = kept;
    if (!t->nameservers.empty()) {
      log("kivo::network::dns::client::nameserver_query_complete", "\nResubmitting modified transaction.", view(t->name), t->type);
      submit(std::move(t));
    } else {
      t->result = timeout;
      transaction_complete(std::move(t));
    }
  }

  bool is_nameserver_error(transaction& t, const message& m) {
    if (m.response_code == 0) return false;
    const int32_t before = t.nameservers.count();
    array<address> kept;
    for (const address& a : t.nameservers) {
      const bool same = (a.ipv4 != 0 && a.ipv4 == t.responder.ipv4) || (!a.ipv6.is_unspecified() && a.ipv6 == t.responder.ipv6);
      if (!same) kept.push_back(a);
    }
    t.nameservers = kept;
    const bool alternatives = kept.count() < before && (!t.nameservers.empty() || !t.nameserver_names.empty());
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::is_nameserver_error\nNameserver reported error condition.");
      r.add_field("Alternative Nameservers Available", alternatives ? "Yes" : "No");
    }
    return alternatives;
  }

  bool recurse(transaction& t, const message& m) {
    if (!m.answers.empty() || m.authority.empty()) return false;
    const string_ref qname = view(t.name);
    // NS records count only for a zone that encloses the query name, and
    // glue only for nameserver names inside that zone: anything else is a
    // server speaking for names it was not asked about.
    struct ns_name {
      string name;
      bool glue_allowed;
    };
    std::vector<ns_name> names;
    for (const resource_record& rr : m.authority) {
      if (rr.klass != 1 || rr.type != type_ns || !encloses(rr.name, qname)) continue;
      string n;
      int p = rr.rdata_offset;
      if (!read_name(m.raw.ref(), p, n)) continue;
      const bool in_zone = encloses(rr.name, n);
      names.push_back({std::move(n), in_zone});
    }
    if (names.empty()) return false;
    if (t.referrals >= max_referrals) {
      log("kivo::network::dns::client::recurse", "\nReferral limit reached.", qname, t.type);
      return false;
    }
    ++t.referrals;
    array<address> list;
    for (const resource_record& rr : m.additional) {
      if (rr.type != type_a && rr.type != type_aaaa) continue;
      bool owner_is_ns = false;
      for (const ns_name& n : names) owner_is_ns |= n.glue_allowed && names_equal(n.name, rr.name);
      if (!owner_is_ns) continue;
      address found;
      if (rr.type == type_a) {
        if (rr.rdata.count() != 4) continue;
        const uint8_t* d = rr.rdata.data();
        found.ipv4 = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
        if (std::binary_search(t.answered_ipv4.begin(), t.answered_ipv4.end(), found.ipv4)) continue;
      } else {
        if (rr.rdata.count() != 16) continue;
        for (int i = 0; i < 8; ++i) found.ipv6.groups[i] = uint16_t(rr.rdata[2 * i] << 8 | rr.rdata[2 * i + 1]);
        bool answered = false;
        for (const ipv6_address& v : t.answered_ipv6) answered |= v == found.ipv6;
        if (answered) continue;
      }
      if (found.ipv4 == 0 && found.ipv6.is_unspecified()) {
        if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
          r.append_message("kivo::network::dns::client::recurse\nThe additional section of the answer contains invalid address for a nameserver.");
          r.add_field("Name", rr.name);
          r.add_field("Type", type_name(rr.type));
          string data;
          append_hex(data, rr.rdata, false);
          r.add_field("Data", string_ref(data));
        }
        continue;
      }
      address* existing = nullptr;
      for (address& a : list)
        if (names_equal(a.host, rr.name)) existing = &a;
      if (existing) {
        if (rr.type == type_a && existing->ipv4 == 0) existing->ipv4 = found.ipv4;
        if (rr.type == type_aaaa && existing->ipv6.is_unspecified()) existing->ipv6 = found.ipv6;
      } else {
        found.host = rr.name;
        found.port = 53;
        list.push_back(found);
      }
    }
    t.nameservers = list;
    t.nameserver_names.clear();
    for (const ns_name& n : names) {
      bool has_entry = false;
      for (const address& a : list) has_entry |= names_equal(a.host, n.name);
      if (!has_entry) t.nameserver_names.push_back(n.name);
    }
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::recurse\nRecursing.");
      r.add_field("Query Name", qname);
      r.add_field("Query Type", type_name(t.type));
      string text;
      for (const address& a : list) {
        if (!text.empty()) text.append('\n');
        a.append_to(text);
      }
      for (const string& n : t.nameserver_names) {
        if (!text.empty()) text.append('\n');
        text.append(n);
      }
      r.add_field("Nameservers", text);
    }
    return !t.nameservers.empty() || !t.nameserver_names.empty();
  }

  // 0: finish; 1: re-aimed at the target and to be sent again; 2: the names
  // now wait for another transaction.
  int process_cname(std::map<std::string, int32_t>& pending, transaction& t, string_ref target) {
    if (target.count() == 0) return 0;
    const std::string key = fold(target);
    auto found = pending.find(key);
    if (found != pending.end() && found->second != t.id) {
      const int32_t other = found->second;
      for (auto& e : pending)
        if (e.second == t.id) e.second = other;
      log_cname("\nQuery name maps to a cname for which a transaction is already in progress.", view(t.name), target);
      return 2;
    }
    if (found != pending.end() || t.cname_restarts >= max_cname_restarts) {
      log_cname("\nCNAME loop detected.", view(t.name), target);
      return 0;
    }
    log_cname("\nQuery name maps to a CNAME.", view(t.name), target);
    t.name = stable_string(target);
    t.result = dns::build_query(t.query, target, t.type, opts.dnssec_ok != 0);
    if (t.result != success) return 0;
    ++t.cname_restarts;
    pending[key] = t.id;
    set_nameservers(t);
    t.nameserver_names.clear();
    t.answered_ipv4.clear();
    t.answered_ipv6.clear();
    return 1;
  }

  template <class R>
  bool complete(transaction& t, const message* m) {
    if (t.result != success || !m) {
      finish_transaction<R>(t, nullptr);
      return true;
    }
    array<string> chain;
    array<R> records = extract_records<R>(*m, view(t.name), chain);
    const string target = chain.count() > 1 ? chain.back() : string();
    if constexpr (type_code<R>() != type_mx) {
      if (!records.empty()) {
        finish_transaction<R>(t, make_shared<array<R>>(std::move(records)));
        return true;
      }
      switch (process_cname(state_of<R>().pending, t, target)) {
        case 1: return false;
        case 2: return true;
        default: finish_transaction<R>(t, nullptr); return true;
      }
    } else {
      switch (process_cname(state_of<R>().pending, t, target)) {
        case 1: return false;
        case 2: return true;
        default: break;
      }
      if (records.empty()) {
        mx::record self;
        self.exchange = string(view(t.name));
        records.push_back(self);
      }
      finish_transaction<R>(t, make_shared<array<R>>(std::move(records)));
      return true;
    }
  }

  template <class R>
  void finish_transaction(transaction& t, shared_ptr<array<R>> result) {
    type_state<R>& st = state_of<R>();
    int64_t delay = -1;
    int32_t count = 0;
    string finished_names;
    const int64_t now = platform::performance_counter();
    for (auto& [key, id] : st.pending) {
      if (id != t.id) continue;
      if (!finished_names.empty()) finished_names.append('\n');
      finished_names.append(string_ref(key.data(), int32_t(key.size())));
      auto& e = cache_entry<R>(key);
      if (result) {
        e.ttl_ms = result->empty() ? -1 : (*result)[0].ttl_ms;
        e.received = result->empty() ? optional<int64_t>() : (*result)[0].received;
        e.result = result;
        if (e.ttl_ms < 0) {
          e.ttl_ms = unknown_ttl_ms;
          e.received = now;
        }
      } else if (e.ttl_ms < 0 || lifetime_expired(e.ttl_ms, e.received)) {
        e.ttl_ms = negative_ttl_ms;
        e.received = now;
      }
      for (pending_request<R>* p : st.requests) {
        if (!p->req || fold(view(p->req->name)) != key) continue;
        ++count;
        delay = delay < 0 ? 0 : delay + 30 + generator->draw(40);
        answer<R>(*p, e.result, delay);
      }
    }
    for (auto it = st.pending.begin(); it != st.pending.end();)
      it = it->second == t.id ? st.pending.erase(it) : std::next(it);
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::finish_transaction\nTransaction finished.");
      r.add_field("Query Type", type_name(t.type));
      r.add_field("Result", result_name(t.result));
      r.add_field("Response", dump(result.get()));
      r.add_field("Finished Names", finished_names);
      r.add_field("Finished Request Count", count);
      r.add_field("Max Delay", format("%{} ms", delay < 0 ? 0 : delay));
    }
  }

  template <class R>
  void answer_all_null(int64_t& delay) {
    for (pending_request<R>* p : state_of<R>().requests) {
      if (p->req) {
        delay = delay < 0 ? 0 : delay + 30 + generator->draw(40);
        answer<R>(*p, nullptr, delay);
      }
      p->owner = nullptr;
    }
    state_of<R>().requests.clear();
  }
};

template <> type_state<a::record>& client::impl::state_of<a::record>() { return a_state; }
template <> type_state<aaaa::record>& client::impl::state_of<aaaa::record>() { return aaaa_state; }
template <> type_state<srv::record>& client::impl::state_of<srv::record>() { return srv_state; }
template <> type_state<mx::record>& client::impl::state_of<mx::record>() { return mx_state; }
template <> type_state<naptr::record>& client::impl::state_of<naptr::record>() { return naptr_state; }

template <class R>
client::pending_request<R>::~pending_request() {
  if (owner) owner->remove_request(this);
}

template <class R>
shared_ptr<client::pending_request<R>> client::query(auto_ptr<request> r, completion<R> cb) {
  auto p = make_shared<pending_request<R>>(impl_, std::move(r), std::move(cb), impl_->transport->dispatcher());
  impl_->add<R>(*p);
  impl_->transport->poll();
  pending_request<R>* raw = p.get();
  impl* owner = impl_;
  p->source.post_delayed(make_fun_message(KIVO_HERE, [owner, raw] { owner->on_timeout<R>(raw); }), request_timeout_ms);
  return p;
}

template class client::pending_request<a::record>;
template class client::pending_request<aaaa::record>;
template class client::pending_request<srv::record>;
template class client::pending_request<naptr::record>;
template class client::pending_request<mx::record>;
template shared_ptr<client::pending_request<a::record>> client::query<a::record>(auto_ptr<request>, completion<a::record>);
template shared_ptr<client::pending_request<aaaa::record>> client::query<aaaa::record>(auto_ptr<request>, completion<aaaa::record>);
template shared_ptr<client::pending_request<srv::record>> client::query<srv::record>(auto_ptr<request>, completion<srv::record>);
template shared_ptr<client::pending_request<naptr::record>> client::query<naptr::record>(auto_ptr<request>, completion<naptr::record>);

client::client(host& services) : impl_(new impl(this, services)) {}

client::~client() {
  int64_t delay = -1;
  impl_->answer_all_null<a::record>(delay);
  impl_->answer_all_null<aaaa::record>(delay);
  impl_->answer_all_null<srv::record>(delay);
  impl_->answer_all_null<mx::record>(delay);
  impl_->answer_all_null<naptr::record>(delay);
  impl_->opts = options();
  impl_->on_hold.clear();
  impl_->transport.reset();
  random::uniform::generator::release_thread_instance();
  delete impl_;
}

void client::clear_cache() {
  impl_->a_state.cache.clear();
  impl_->aaaa_state.cache.clear();
  impl_->srv_state.cache.clear();
  impl_->mx_state.cache.clear();
  impl_->naptr_state.cache.clear();
}

void client::set_options(const options& o) {
  impl_->opts = o;
  ensure_valid_options();
}

void client::ensure_valid_options() {
  array<address> kept;
  string removed;
  for (const address& a : impl_->opts.nameservers) {
    if (a.ipv4 == 0 && a.ipv6.is_unspecified()) {
      removed.append('\n');
      a.append_to(removed);
    } else {
      kept.push_back(a);
    }
  }
  impl_->opts.nameservers = kept;
  if (!removed.empty()) {
    if (auto r = incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::ensure_valid_options\nRemoved the following invalid nameserver entries without an IP address:");
      r.append_message(removed);
    }
  }
}

const client::options& client::current_options() const { return impl_->opts; }

void client::set_root_hints(array<address> hints) { impl_->root_hints = std::move(hints); }

const array<address>& client::root_hints() const { return impl_->root_hints; }

result client::build_query(array<uint8_t>& packet, string_ref name, int type) const {
  return dns::build_query(packet, name, type, impl_->opts.dnssec_ok != 0);
}

client::transport& client::get_transport() { return *impl_->transport; }

}  // namespace kivo::network::dns
