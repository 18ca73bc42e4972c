#include "kivo_net_sip_layer_dns.h"

#include <utility>

#include "kivo_net_communicator2.h"
#include "kivo_time_uptime.h"

namespace kivo::network::sip::layer {

namespace {

// The client stamps records with a performance-counter reading; the SIP
// layers count lifetimes in uptime milliseconds.
optional<int64_t> sip_dns_uptime_of(const optional<int64_t>& received) {
  if (!received.has_value()) return {};
  return time::uptime_ms() - dns::lifetime_elapsed_ms(received);
}

dns::a::record sip_dns_convert(const dns::a::record& r) {
  dns::a::record out = r;
  out.received = sip_dns_uptime_of(r.received);
  return out;
}

dns::aaaa::record sip_dns_convert(const dns::aaaa::record& r) {
  dns::aaaa::record out = r;
  out.received = sip_dns_uptime_of(r.received);
  return out;
}

srv_answer_record sip_dns_convert(const dns::srv::record& r) {
  srv_answer_record out;
  out.ttl_ms = r.ttl_ms;
  out.received = sip_dns_uptime_of(r.received);
  out.priority = r.priority;
  out.weight = r.weight;
  out.target = r.target;
  out.port = r.port;
  for (const dns::a::record& a : r.ipv4) out.ipv4.push_back(sip_dns_convert(a));
  for (const dns::aaaa::record& a : r.ipv6) out.ipv6.push_back(sip_dns_convert(a));
  return out;
}

naptr_record sip_dns_convert(const dns::naptr::record& r) {
  naptr_record out;
  out.protocol = r.protocol;
  out.resolution_services = r.resolution_services;
  out.regexp = r.regexp;
  out.replacement = r.replacement;
  return out;
}

// One query of record type R, asked through `ask` (request, completion),
// whose answer reaches `done` as records of type Out (none when there are
// none).
template <class R, class Out, class Ask>
handle2 sip_dns_ask_through(Ask&& ask, string_ref name, callback<void(auto_ptr<array<Out>>)> done) {
  auto_ptr<dns::request> request(new dns::request);
  request->name = stable_string(name);
  return ask(std::move(request), [done = std::move(done)](auto_ptr<dns::request>, auto_ptr<array<R>> records) mutable {
    auto_ptr<array<Out>> out;
    if (records) {
      out.reset(new array<Out>);
      for (const R& r : *records) out->push_back(sip_dns_convert(r));
    }
    done(std::move(out));
  });
}

template <class R, class Out>
handle2 sip_dns_ask(dns::client& client, string_ref name, callback<void(auto_ptr<array<Out>>)> done) {
  return sip_dns_ask_through<R, Out>(
      [&client](auto_ptr<dns::request> request, auto convert) {
        return handle2(client.query<R>(std::move(request), dns::client::completion<R>(std::move(convert))));
      },
      name, std::move(done));
}

// Through one of the communicator's four queries, e.g. &communicator2::dns_query_a.
template <class R, class Out>
handle2 sip_dns_ask(communicator2& c, handle2 (communicator2::*query)(auto_ptr<dns::request>, communicator2::completion<R>),
                    string_ref name, callback<void(auto_ptr<array<Out>>)> done) {
  return sip_dns_ask_through<R, Out>(
      [&c, query](auto_ptr<dns::request> request, auto convert) {
        return (c.*query)(std::move(request), communicator2::completion<R>(std::move(convert)));
      },
      name, std::move(done));
}

}  // namespace

handle2 dns_client_queries::query_srv(string_ref name, callback<void(auto_ptr<array<srv_answer_record>>)> done) {
  return sip_dns_ask<dns::srv::record>(client_, name, std::move(done));
}

handle2 dns_client_queries::query_a(string_ref name, callback<void(auto_ptr<array<dns::a::record>>)> done) {
  return sip_dns_ask<dns::a::record>(client_, name, std::move(done));
}

handle2 dns_client_queries::query_aaaa(string_ref name, callback<void(auto_ptr<array<dns::aaaa::record>>)> done) {
  return sip_dns_ask<dns::aaaa::record>(client_, name, std::move(done));
}

handle2 dns_client_queries::query_naptr(string_ref name, callback<void(auto_ptr<array<naptr_record>>)> done) {
  return sip_dns_ask<dns::naptr::record>(client_, name, std::move(done));
}

handle2 communicator_dns_queries::query_srv(string_ref name,
                                            callback<void(auto_ptr<array<srv_answer_record>>)> done) {
  return sip_dns_ask<dns::srv::record>(communicator_, &communicator2::dns_query_srv, name, std::move(done));
}

handle2 communicator_dns_queries::query_a(string_ref name, callback<void(auto_ptr<array<dns::a::record>>)> done) {
  return sip_dns_ask<dns::a::record>(communicator_, &communicator2::dns_query_a, name, std::move(done));
}

handle2 communicator_dns_queries::query_aaaa(string_ref name,
                                             callback<void(auto_ptr<array<dns::aaaa::record>>)> done) {
  return sip_dns_ask<dns::aaaa::record>(communicator_, &communicator2::dns_query_aaaa, name, std::move(done));
}

handle2 communicator_dns_queries::query_naptr(string_ref name, callback<void(auto_ptr<array<naptr_record>>)> done) {
  return sip_dns_ask<dns::naptr::record>(communicator_, &communicator2::dns_query_naptr, name, std::move(done));
}

}  // namespace kivo::network::sip::layer
