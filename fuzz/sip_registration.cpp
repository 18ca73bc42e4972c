// fuzz-label: s10
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary responses to the registration's requests: the first byte picks
// the account's options (instance id, a stale binding saved by an earlier
// run, a stream route, un-registering midway, and with the top bit a group
// of three servers, whose pings and token REFERs are answered too); each
// further 0x00-separated message is completed with the Via, Call-ID, CSeq
// and From of the request its first byte picks and handed to the transaction
// layer. Refreshes, retries, pauses and their timers then run for an hour
// of virtual time.
#include <cstdint>
#include <string>
#include <vector>

#include "Sip_Registration.h"
#include "Sip_Shared.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_time.h"
#include "sip_ua_support.h"

using namespace sip_channel_test;

namespace {

// Records each REGISTER as the channel would write it, after the pre-send
// callbacks.
class pre_send_transport final : public layer::abstract_transport {
 public:
  explicit pre_send_transport(kivo::shared_ptr<kivo::message::dispatcher> r)
      : layer::abstract_transport(settings{}, "Fuzz"), route(r) {}
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  void do_send(kivo::auto_ptr<kivo::xml::tree> m) override {
    if (pre_send_callback) pre_send_callback(*m);
    kivo::string wire;
    layer::message::write_message(wire, *m, nullptr);
    if (sent.size() < 64) sent.push_back(std::move(m));
  }
  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::vector<kivo::auto_ptr<kivo::xml::tree>> sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  platform::scoped_virtual_time vt;
  auto* loop = new fake_dispatcher;
  loop->clock = &vt.time();
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  auto transport = kivo::make_shared<pre_send_transport>(route);
  layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> settings(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  settings->ProxyUserName = "alice";
  settings->ProxyPassword = "secret";
  kivo::xml::tree r(kivo::string_ref("Route"));
  r["Uri"].attributes.set("host", "192.0.2.10");
  r["Uri"].attributes.set("port", "5060");
  r["Uri"].attributes.set("transport", (data[0] & 4) ? "tcp" : "udp");
  settings->RouteSet.push_back(r);
  if (data[0] & 128) {
    settings->Optional.Capabilities.set(Sip::kServerGroupDeviceModelTag, "TRUE");
    for (const char* host : {"192.0.2.11", "192.0.2.12"}) {
      Sip::RouteList more;
      more.push_back(r);
      more[0]["Uri"].attributes.set("host", host);
      settings->Optional.Cisco.RedundantRouteSets.push_back(more);
    }
  }
  if (data[0] & 1) settings->Optional.Capabilities.set("sip.instance", "<urn:uuid:1>");
  settings->Optional.UseStaleViaWhenUnregisteringStaleContact = data[0] & 2;
  settings->Optional.UseRegisterResponseContact = data[0] & 16;
  if (data[0] & 8) {
    Sip::RegistrationRecord& saved = settings->Optional.RegistrationState;
    saved.Rinstance = "0A1B2C3D";
    saved.CallId = "saved";
    saved.SeqNo = "41";
    kivo::xml::tree& c = saved.RegisteredContacts.add("Contact");
    c["Uri"].attributes.set("scheme", "sip");
    c["Uri"].attributes.set("host", "192.0.2.1");
    c["Uri"].attributes.set("port", "5070");
    c["Uri"]["Params"].attributes.set("rinstance", "0A1B2C3D");
    std::string record = std::to_string(kivo::time::now_utc() / 1000000) + "+300";
    c["Params"].attributes.set("expires", kivo::string_ref(record.c_str()));
  }
  auto* shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport),
                                 std::move(settings), "Fuzz");
  shared->addReference();
  {
    Sip::RegistrationHandle handle;
    Sip::IRegistration::create(*shared, handle);
    handle.registration->doRegisterWithServer(Sip::IRegistration::Hint((data[0] >> 6) & 1));
    loop->run();
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    int n = 0;
    while (at <= input.size() && !transport->sent.empty()) {
      size_t end = input.find('\0', at);
      if (end == std::string::npos) end = input.size();
      std::string text = input.substr(at, end - at);
      at = end + 1;
      if (text.empty()) continue;
      const kivo::xml::tree& request = *transport->sent[uint8_t(text[0]) % transport->sent.size()];
      text.erase(0, 1);
      const size_t line = text.find("\r\n");
      if (line == std::string::npos) continue;
      const std::string completed =
          text.substr(0, line + 2) + "Via: SIP/2.0/UDP 192.0.2.1;branch=" +
          std::string(request["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view()) + "\r\n" +
          sip_ua_fuzz::header_text(request, "Call-ID") + sip_ua_fuzz::header_text(request, "CSeq") +
          sip_ua_fuzz::header_text(request, "From") + text.substr(line + 2);
      sip_ua_fuzz::deliver_messages(completed, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
        transport->response_callback(std::move(t));
      });
      loop->run();
      if (++n == 2 && (data[0] & 32)) handle.registration->doUnregisterFromServer();
    }
    loop->run_for(3600000);
    kivo::xml::tree dump(kivo::string_ref("Registration"));
    handle.registration->doToLoggingXml(dump);
    kivo::error_stack errors;
    handle.registration->doError(errors);
  }
  shared->releaseReference();
  return 0;
}
