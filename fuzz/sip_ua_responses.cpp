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
#include "sip_ua_fixture.h"
#include "kivo_net_sip_layer_transaction.h"

using namespace sip_channel_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  sip_ua_context c(true, [&](Sip::Settings& s) {
    s.ProxyUserName = "alice";
    s.ProxyPassword = "secret";
    s.Optional.UseGlobalContact = data[0] & 1;
    s.Optional.SendAuthenticationPreemptively = data[0] & 2;
    s.Optional.RequiredRemoteServer = (data[0] & 4) ? "Srv%" : "";
  });
  Sip::Shared* const shared = c.shared;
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
    c.loop->run();
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    sip_ua_fuzz::for_each_response(input, *c.transport, [&](const std::string& completed) {
      sip_ua_fuzz::deliver_messages(completed, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
        c.transport->response_callback(std::move(t));
      });
      c.loop->run();
    });
    c.loop->run_for(64000);
  }
  return 0;
}
