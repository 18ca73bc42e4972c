#include "kivo_net_system_dns.h"

#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/dial_up.h"
#include "platform/ip_helper.h"
#include "platform/winsock.h"

namespace kivo::network::system::dns {
namespace {

// The name without the brackets of a bracketed literal ("[2001:db8::1]").
string_ref literal_text(const stable_string& name) {
  string_ref text = name.ref();
  if (text.count() >= 2 && text[0] == '[' && text[text.count() - 1] == ']') text = text.sub(1, text.count() - 2);
  return text;
}

ipv6_address groups_of(const in6_addr& a) {
  ipv6_address out;
  for (int i = 0; i < 8; ++i) out.groups[i] = uint16_t((a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1]);
  return out;
}

void deliver(auto_ptr<request> r, auto_ptr<response> answer) {
  if (r->a_query) {
    auto_ptr<a_records> records = answer ? std::move(answer->a) : auto_ptr<a_records>();
    if (r->a_done) r->a_done(std::move(r->a_query), std::move(records));
  } else if (r->aaaa_query) {
    auto_ptr<aaaa_records> records = answer ? std::move(answer->aaaa) : auto_ptr<aaaa_records>();
    if (r->aaaa_done) r->aaaa_done(std::move(r->aaaa_query), std::move(records));
  }
  // Whatever was not handed on is destroyed here; arrays wipe their storage.
}

}  // namespace

resolver::resolver() : server_(server::worker_factory([] { return auto_ptr<server::worker_base>(new worker()); })) {}

query_handle resolver::query_a(auto_ptr<network::dns::request> question, a_completion done) {
  auto_ptr<request> r(new request());
  r->a_query = std::move(question);
  r->a_done = std::move(done);
  return server_.submit(std::move(r), server::completion(&deliver));
}

query_handle resolver::query_aaaa(auto_ptr<network::dns::request> question, aaaa_completion done) {
  auto_ptr<request> r(new request());
  r->aaaa_query = std::move(question);
  r->aaaa_done = std::move(done);
  return server_.submit(std::move(r), server::completion(&deliver));
}

void resolver::worker::process(server::node* n) {
  request& r = *n->request;
  const bool want_a = bool(r.a_query);
  network::dns::request* question = want_a ? r.a_query.get() : r.aaaa_query.get();
  if (question != nullptr) {
    // A literal address of the asked family is its own answer.
    // A literal address of the asked family is its own answer, read by the
    // same grammars as every other address text of the system.
    const string_ref literal = literal_text(question->name);
    if (want_a) {
      uint32_t v4 = 0;
      if (address::parse_ipv4(literal, v4)) {
        n->response.reset(new response());
        if (v4 != 0) {
          n->response->a.reset(new a_records());
          network::dns::a::record rec;
          rec.address = v4;
          n->response->a->push_back(rec);
        }
        server->complete(n);
        return;
      }
    } else {
      ipv6_address v6;
      if (address::parse_ip(literal, v6)) {
        n->response.reset(new response());
        if (!v6.is_unspecified()) {
          n->response->aaaa.reset(new aaaa_records());
          network::dns::aaaa::record rec;
          rec.address = v6;
          n->response->aaaa->push_back(rec);
        }
        server->complete(n);
        return;
      }
    }
    std::vector<sockaddr_storage> found;
    const std::string name(question->name.view());
    int result = platform::winsock::get_addr_info(name, want_a ? AF_INET : AF_INET6, found);
    if (result == 0 && !server->is_withdrawn(n->id)) {
      n->response.reset(new response());
      for (const sockaddr_storage& s : found) {
        if (s.ss_family == AF_INET) {
          if (!n->response->a) n->response->a.reset(new a_records());
          uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(&s)->sin_addr.s_addr);
          if (v != 0) {
            network::dns::a::record rec;
            rec.address = v;
            n->response->a->push_back(rec);
          }
        } else if (s.ss_family == AF_INET6) {
          if (!n->response->aaaa) n->response->aaaa.reset(new aaaa_records());
          ipv6_address groups = groups_of(reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr);
          if (!groups.is_unspecified()) {
            network::dns::aaaa::record rec;
            rec.address = groups;
            n->response->aaaa->push_back(rec);
          }
        }
      }
    }
  }
  server->complete(n);
}

}  // namespace kivo::network::system::dns
