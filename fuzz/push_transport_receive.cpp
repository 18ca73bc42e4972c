// fuzz-label: s09
// link: siplib
// The push-registration transport's receive path against a tunnel server
// whose bytes come from the input, over scripted connections in virtual
// time: complete-message detection across reads, the server's digest
// challenge answered, SIP messages carried inside the XML bodies handed up,
// reported channel addresses, errors and reconnection. The first byte
// picks whether incoming calls are asked for once the tunnel is up (bit 0)
// and whether a request is sent through it once ready (bit 1); the rest is the records of
// scripted_connections.h, which the server sends as soon as it has heard
// from us. Whatever comes, what goes up is a SIP request or response tree
// and the transport stays in a state of its table.
#include <cstdint>
#include <cstdlib>

#include "PelcorClientTransport.h"
#include "kivo_net_sip_layer_message.h"
#include "scripted_connections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t opt = data[0];
  script s = read_records(data, size, 1);

  run_scripted([&](platform::scoped_virtual_time& clock, scripted_comm& fake, net::communicator2& comm) {
    kivo::network::sip::layer::abstract_transport::settings settings;
    PelcorClientTransport t(comm, settings, 2, net::address::from_string("127.0.0.1:8080"), "fuzz-selector", "alice",
                            "secret", "Fuzz");
    auto check = [](kivo::auto_ptr<kivo::xml::tree> m) {
      if (!m || (m->name != kivo::string_ref("Request") && m->name != kivo::string_ref("Response"))) std::abort();
    };
    t.request_callback = check;
    t.response_callback = check;
    t.error_callback = [](kivo::auto_ptr<kivo::network::sip::layer::abstract_transport::error_info>) {};
    bool wanted = false, sent = false;
    // The server answers whenever it likes once we have spoken.
    run_limits limits;
    limits.server_talks_freely = true;
    run_records(clock, fake, s, limits, [&] {
      // Incoming calls are asked for once the tunnel is up.
      if ((opt & 1) && !wanted && t.state() == PelcorClientTransport::Initialized) {
        wanted = true;
        t.wantIncomingCall();
        settle();
      }
      if ((opt & 2) && !sent && t.state() == PelcorClientTransport::Ready) {
        sent = true;
        namespace message = kivo::network::sip::layer::message;
        message::received_queue queue;
        message::parser parser(message::framing::datagram);
        parser.feed(queue, "OPTIONS sip:bob@example.org SIP/2.0\r\nVia: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKp\r\n"
                           "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.org>\r\nCall-ID: p\r\n"
                           "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        if (kivo::auto_ptr<message::received_message> m = queue.pop()) t.do_send(std::move(m->tree));
        settle();
      }
      return false;
    });
    if (t.state() < PelcorClientTransport::Initializing || t.state() > PelcorClientTransport::Error) std::abort();
    t.fail();
    settle();
  });
  return 0;
}
