// fuzz-label: s09
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary responses to an account's own requests: a MESSAGE, a REGISTER
// and the global-contact OPTIONS are in progress; each input message (0x00
// separated) is completed with the Via, Call-ID and CSeq of the request its
// first byte picks, then handed to the transaction layer: challenges,
// filters, discovery answers and delivery.
#include <cstdint>
#include <string>
#include <vector>

#include "Sip_Shared.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "sip_ua_support.h"
#include "kivo_net_sip_layer_transaction.h"

using namespace sip_channel_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  platform::scoped_virtual_time vt;
  auto* loop = new fake_dispatcher;
  loop->clock = &vt.time();
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  auto transport = kivo::make_shared<sip_ua_fuzz::recording_transport>(route, true);
  layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> settings(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  settings->ProxyUserName = "alice";
  settings->ProxyPassword = "secret";
  settings->Optional.UseGlobalContact = data[0] & 1;
  settings->Optional.SendAuthenticationPreemptively = data[0] & 2;
  settings->Optional.RequiredRemoteServer = (data[0] & 4) ? "Srv%" : "";
  auto* shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport),
                                 std::move(settings), "Fuzz");
  shared->addReference();
  {
    std::vector<kivo::auto_ptr<Sip::Shared::ClientRequestId>> ids;
    uint32_t cseq = 1;
    for (const char* method : {"MESSAGE", "REGISTER"}) {
      kivo::auto_ptr<kivo::xml::tree> r = shared->newRequest(method);
      r->attributes.set("uri", "sip:bob@example.com");
      r->attributes.set("host", "192.0.2.10");
      r->attributes.set("transport", "udp");
      (*r)["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref(shared->newCallId()));
      ids.push_back(shared->writeClientRequest(std::move(r), [&cseq] { return cseq++; },
                                               [](kivo::auto_ptr<kivo::xml::tree>, kivo::auto_ptr<kivo::xml::tree>) {},
                                               [](Sip::Shared::ErrorStack) {}));
    }
    loop->run();
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    sip_ua_fuzz::for_each_response(input, *transport, [&](const std::string& completed) {
      sip_ua_fuzz::deliver_messages(completed, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
        transport->response_callback(std::move(t));
      });
      loop->run();
    });
    loop->run_for(64000);
  }
  shared->releaseReference();
  return 0;
}
