// fuzz-label: s10
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// A saved registration record as the account settings hand it back: the
// 0x00-separated input gives the instance value, the Call-ID, the CSeq text,
// a Contact header whose values become the registered contacts, and one
// expiry record per contact. The registration loads it, sends its first
// REGISTER (or the un-REGISTER of a stale binding), takes a 200 and is
// dumped and reset with the same record.
#include <cstdint>
#include <string>
#include <vector>

#include "Sip_Registration.h"
#include "Sip_Shared.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_ua_support.h"

using namespace sip_channel_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  std::vector<std::string> parts;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    parts.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  parts.resize(std::max<size_t>(parts.size(), 4));
  Sip::RegistrationRecord record;
  record.Rinstance = kivo::string(kivo::string_ref(parts[0].data(), int32_t(parts[0].size())));
  record.CallId = kivo::string(kivo::string_ref(parts[1].data(), int32_t(parts[1].size())));
  record.SeqNo = kivo::string(kivo::string_ref(parts[2].data(), int32_t(parts[2].size())));
  const std::string contacts = "SIP/2.0 200 OK\r\nContact: " + parts[3] + "\r\nContent-Length: 0\r\n\r\n";
  sip_ua_fuzz::deliver_messages(contacts, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
    if (const kivo::xml::tree* list = (*t)["Headers"].find("Contact-List")) {
      for (int32_t i = 0; i < list->child_count(); ++i) {
        kivo::xml::tree& c = record.RegisteredContacts.add(list->child(i));
        if (size_t(4 + i) < parts.size())
          c["Params"].attributes.set("expires", kivo::string_ref(parts[4 + i].data(), int32_t(parts[4 + i].size())));
      }
    }
  });

  platform::scoped_virtual_time vt;
  auto* loop = new fake_dispatcher;
  loop->clock = &vt.time();
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  auto transport = kivo::make_shared<sip_ua_fuzz::recording_transport>(route, true);
  layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> settings(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  kivo::xml::tree r(kivo::string_ref("Route"));
  r["Uri"].attributes.set("host", "192.0.2.10");
  r["Uri"].attributes.set("port", "5060");
  r["Uri"].attributes.set("transport", "udp");
  settings->RouteSet.push_back(r);
  if (data[0] & 1) settings->Optional.Capabilities.set("sip.instance", "<urn:uuid:1>");
  settings->Optional.UseStaleViaWhenUnregisteringStaleContact = data[0] & 2;
  settings->Optional.RegistrationState = record;
  auto* shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport),
                                 std::move(settings), "Fuzz");
  shared->addReference();
  {
    Sip::RegistrationHandle handle;
    Sip::IRegistration::create(*shared, handle);
    Sip::IRegistration& reg = *handle.registration;
    reg.doRegisterWithServer();
    loop->run();
    if (!transport->sent.empty()) {
      const kivo::xml::tree& request = *transport->sent.back();
      const std::string answer =
          "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=" +
          std::string(request["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view()) + "\r\n" +
          sip_ua_fuzz::header_text(request, "Call-ID") + sip_ua_fuzz::header_text(request, "CSeq") +
          sip_ua_fuzz::header_text(request, "From") + "To: <sip:alice@example.com>;tag=r\r\nContact: " + parts[3] +
          "\r\nContent-Length: 0\r\n\r\n";
      sip_ua_fuzz::deliver_messages(answer, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
        transport->response_callback(std::move(t));
      });
      loop->run();
    }
    kivo::xml::tree dump(kivo::string_ref("Registration"));
    reg.doToLoggingXml(dump);
    reg.doReset(record);
    reg.doRegisterWithServer();
    loop->run_for(64000);
  }
  shared->releaseReference();
  return 0;
}
