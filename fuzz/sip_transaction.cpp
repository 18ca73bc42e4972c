// fuzz-label: s07
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// Arbitrary SIP bytes through the message parser into the transaction layer
// over a recording transport: matching, the automatic 100 and 400, CANCEL,
// the owner's answers and the timers.
// Input: a control byte, then messages separated by the byte 0x00. Before
// each message its first byte, when it is below 0x20, is an action: bit 0
// answers the newest server transaction, bit 1 builds and starts a CANCEL of
// the first client transaction, bits 2-4 move time by that many seconds * 4.
#include <cstdint>
#include <string>

#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_exception.h"
#include "kivo_net_sip_layer_transaction.h"

using namespace sip_channel_test;

namespace msg = kivo::network::sip::layer::message;

namespace {

class recording_transport final : public layer::abstract_transport {
 public:
  explicit recording_transport(kivo::shared_ptr<kivo::message::dispatcher> r)
      : layer::abstract_transport(settings{}, "Fuzz"), route(r) {}
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  void do_send(kivo::auto_ptr<kivo::xml::tree> m) override {
    if (sent++ == 0)
      first_branch = std::string((*m)["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view());
    kivo::string wire;
    msg::write_message(wire, *m, nullptr);
  }
  kivo::shared_ptr<kivo::message::dispatcher> route;
  int sent = 0;
  std::string first_branch;
};

const char kInvite[] =
    "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h:5060;branch=z9hG4bKx\r\nTo: <sip:bob@example.com>\r\n"
    "From: <sip:a@example.org>;tag=1\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  platform::scoped_virtual_time vt;
  auto* loop = new fake_dispatcher;
  loop->clock = &vt.time();
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  auto transport = kivo::make_shared<recording_transport>(route);
  const char* transports[] = {"udp", "tcp", "tls", "UDP"};
  const char* transport_name = transports[data[0] & 3];
  {
    layer::transaction t(kivo::shared_ptr<layer::abstract_transport>(transport), nullptr, "Fuzz");
    unsigned long newest_server = 0;
    t.request_callback = [&](unsigned long id, kivo::auto_ptr<kivo::xml::tree>) {
      if (id) newest_server = id;
    };
    t.request_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
    t.response_callback = [](unsigned long, kivo::auto_ptr<kivo::xml::tree>) {};
    t.response_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
    t.outgoing_hook = [](kivo::xml::tree&) {};
    kivo::auto_ptr<kivo::xml::tree> invite = parse_sip(kInvite);
    invite->attributes.set("transport", transport_name);
    invite->attributes.set("host", "192.0.2.1");
    const uint32_t client = t.start_client_transaction(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(invite));
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    while (at <= input.size()) {
      size_t end = input.find('\0', at);
      if (end == std::string::npos) end = input.size();
      std::string text = input.substr(at, end - at);
      at = end + 1;
      if (!text.empty() && uint8_t(text[0]) < 0x20) {
        const uint8_t action = uint8_t(text[0]);
        text.erase(0, 1);
        if ((action & 1) && newest_server) {
          kivo::auto_ptr<kivo::xml::tree> r = parse_sip(
              "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP h\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
          try {
            t.send_server_response(uint32_t(newest_server), static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(r));
          } catch (const kivo::general_exception&) {
          }
        }
        if (action & 2) {
          kivo::auto_ptr<kivo::xml::tree> c = t.create_cancel(client);
          if (c) t.start_client_transaction(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(c));
        }
        loop->run_for(int64_t((action >> 2) & 7) * 4000);
      }
      // "z9hG4bKx" stands for the branch that our INVITE got.
      for (size_t c = text.find("z9hG4bKx"); c != std::string::npos; c = text.find("z9hG4bKx", c + 1))
        text.replace(c, 8, transport->first_branch);
      kivo::auto_ptr<kivo::xml::tree> m = parse_sip(text);
      if (!m) continue;
      m->attributes.set("transport", transport_name);
      m->attributes.set("host", "192.0.2.1");
      m->attributes.set("port", "5060");
      if (m->name == kivo::string_ref("Response"))
        transport->response_callback(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(m));
      else
        transport->request_callback(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(m));
      loop->run();
    }
    loop->run_for(70000);
  }
  return 0;
}
