// fuzz-label: s07
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// NAPTR, SRV, A and AAAA answers from a nameserver turned into the places a
// SIP request goes, in virtual time: a request for sip:ex.test (sips: with
// bit 0 of the first byte) waits for the NAPTR choice of transport and SRV
// name, and its destination is then resolved through SRV to addresses (IPv6
// allowed with bit 1). The rest of the input is the datagrams of
// dns_stand_in.h. Both steps end exactly once (the second with addresses
// or with its error), by their time-outs at the latest, and every address
// of a destination has an IP and a port.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns_stand_in.h"
#include "kivo_msg_loop.h"
#include "kivo_net_sip_layer_dns.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_net_sip_layer_transport_resolution.h"
#include "sip_ua_support.h"

namespace {

namespace layer = kivo::network::sip::layer;

kivo::auto_ptr<kivo::xml::tree> request_for(const char* scheme) {
  const std::string text = std::string("OPTIONS ") + scheme +
                           ":ex.test SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKx\r\n"
                           "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:ex.test>\r\nCall-ID: c\r\n"
                           "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  kivo::auto_ptr<kivo::xml::tree> out;
  sip_ua_fuzz::deliver_messages(text, "Request", "192.0.2.1", [&](kivo::auto_ptr<kivo::xml::tree> t) { out = std::move(t); });
  if (!out) std::abort();
  out->attributes.set("host", "ex.test");
  out->attributes.set("port", "");
  out->attributes.set("transport", "");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t opt = data[0];
  settle();
  platform::scoped_virtual_time clock;
  dns_test::fake_net w;
  {
    kivo::message_loop loop;
    stand_in_host host(w);
    dns::client client(host);
    dns::client::options o;
    kivo::network::address ns;
    ns.ipv4 = 0xC0000235;  // 192.0.2.53
    ns.port = 53;
    o.nameservers.push_back(ns);
    client.set_options(o);
    layer::dns_client_queries queries(client);
    auto transport = kivo::make_shared<sip_ua_fuzz::recording_transport>(host.dispatcher(), true);
    {
      layer::transaction t(kivo::shared_ptr<layer::abstract_transport>(transport), &queries, "Fuzz");
      t.request_callback = [](unsigned long, kivo::auto_ptr<kivo::xml::tree>) {};
      t.request_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
      t.response_callback = [](unsigned long, kivo::auto_ptr<kivo::xml::tree>) {};
      t.response_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
      t.outgoing_hook = [](kivo::xml::tree&) {};
      t.start_client_transaction(request_for(opt & 1 ? "sips" : "sip"));
      settle();

      // The datagrams go to whichever query is in flight: the NAPTR query
      // first, then the destination's SRV, A and AAAA queries.
      kivo::message::source source(host.dispatcher());
      int finished = 0;
      layer::destination_resolver resolver(queries, source, (opt & 2) != 0, "Fuzz",
                                           [&](kivo::auto_ptr<layer::destination_resolver::lookup> l) {
                                             ++finished;
                                             if (!l->dest) std::abort();
                                             for (const auto& e : l->dest->addresses)
                                               if (e.address.port == 0 || layer::sip_ip_text(e.address, false).empty())
                                                 std::abort();
                                           });
      bool started = false;
      auto start_resolving = [&] {
        if (started || transport->sent.empty()) return;
        started = true;
        const kivo::xml::tree& sent = *transport->sent.front();
        const kivo::string_ref chosen = sent.attributes["transport"].value.ref();
        kivo::network::address a;
        a.host = "ex.test";
        a.port = chosen == kivo::string_ref("tls") ? 5061 : 5060;
        kivo::auto_ptr<layer::destination_resolver::lookup> l(new layer::destination_resolver::lookup);
        l->dest = layer::destination_resolver::make_destination({"", "ex.test", ""}, a, chosen,
                                                                [&](kivo::auto_ptr<layer::error_info>) { ++finished; });
        l->name = layer::destination_resolver::srv_name("ex.test", chosen, sent);
        resolver.start(std::move(l), false);
        settle();
      };
      size_t at = 1;
      while (at + 2 <= size) {
        const size_t length = size_t(data[at] & 0x7F) << 8 | data[at + 1];
        const size_t end = std::min(size, at + 2 + length);
        feed_datagrams(w, clock, data, end, at);
        at = end;
        start_resolving();
      }
      for (int i = 0; i < 3000 && !(started && finished && resolver.pending() == 0); ++i) {
        clock.time().advance_ms(100);
        settle();
        start_resolving();
      }
      if (!started || finished != 1) std::abort();
    }
    settle();
  }
  settle();
  return 0;
}
