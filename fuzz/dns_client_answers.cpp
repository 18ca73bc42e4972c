// fuzz-label: s06
// The DNS client and its transport fed nameserver datagrams over a stand-in
// socket, in virtual time. The first byte picks the record type asked and
// whether the client resolves from a configured nameserver or from the
// roots; the rest is a run of datagrams (two length bytes, then the bytes),
// each stamped with the id of the query last sent and, when its length's top
// bit is set, with that query's question too, so that answers get past the
// matching and reach the readers of answers, referrals and CNAME chains.
// Whatever comes, the client answers its request exactly once, by its
// time-out at the latest.
#include <cstdint>
#include <cstdlib>

#include "dns_stand_in.h"
#include "kivo_msg_loop.h"
#include "kivo_net_dns_record.h"
#include "kivo_net_dns_transport.h"

namespace {

template <class R>
kivo::shared_ptr<dns::client::pending_request<R>> ask(dns::client& c, const char* name, int& answers) {
  kivo::auto_ptr<dns::request> r(new dns::request());
  r->name = kivo::stable_string(name);
  return c.query<R>(std::move(r), dns::client::completion<R>(
                                      [&answers](kivo::auto_ptr<dns::request>, kivo::auto_ptr<kivo::array<R>>) { ++answers; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  settle();
  platform::scoped_virtual_time clock;
  dns_test::fake_net w;
  int answers = 0;
  {
    kivo::message_loop loop;
    stand_in_host host(w);
    dns::client c(host);
    dns::client::options o;
    if (!(data[0] & 0x80)) {
      kivo::network::address ns;
      ns.ipv4 = 0xC0000235;  // 192.0.2.53
      ns.port = 53;
      o.nameservers.push_back(ns);
    }
    c.set_options(o);
    // The handles keep the requests; dropping one would cancel it.
    kivo::shared_ptr<dns::client::pending_request<dns::a::record>> a;
    kivo::shared_ptr<dns::client::pending_request<dns::aaaa::record>> aaaa;
    kivo::shared_ptr<dns::client::pending_request<dns::srv::record>> srv;
    kivo::shared_ptr<dns::client::pending_request<dns::naptr::record>> naptr;
    switch (data[0] % 4) {
      case 0: a = ask<dns::a::record>(c, "www.ex.test", answers); break;
      case 1: aaaa = ask<dns::aaaa::record>(c, "www.ex.test", answers); break;
      case 2: srv = ask<dns::srv::record>(c, "_sip._udp.ex.test", answers); break;
      default: naptr = ask<dns::naptr::record>(c, "ex.test", answers); break;
    }
    settle();
    feed_datagrams(w, clock, data, size, 1);
    // Every request ends by its time-out.
    for (int i = 0; i < 600 && answers == 0; ++i) {
      clock.time().advance_ms(100);
      settle();
    }
    if (answers != 1) std::abort();
  }
  settle();
  return 0;
}
