// fuzz-label: s09
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary requests from the network into an account's SIP context over
// the real transaction layer and a recording transport: filters, dialogs,
// handlers, postponed early requests and the context's own answers.
// Input: a control byte (settings), then messages separated by 0x00. A
// message whose first byte is below 0x20 first runs an action: bit 0 lets
// the owner of the newest dialog read and answer its queue, bit 1 closes the
// oldest dialog, bits 2-4 move time by that many seconds * 4.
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
  sip_ua_context c(false, [&](Sip::Settings& s) {
    s.Optional.EnableToHeaderMismatch = data[0] & 1;
    s.Optional.RequiredRemoteUserAgent = (data[0] & 2) ? "Phone%" : "";
    s.Optional.HonorAllowHeader = data[0] & 4;
  });
  Sip::Shared* const shared = c.shared;
  {
    std::vector<kivo::auto_ptr<Sip::Dialog>> dialogs;
    auto keep = [&dialogs](kivo::auto_ptr<Sip::Dialog> d, uint32_t, kivo::auto_ptr<kivo::xml::tree>) {
      dialogs.push_back(std::move(d));
    };
    auto invite = shared->registerDialogRequestHandler("INVITE", keep);
    auto subscribe = shared->registerSubscribeRequestHandler("presence", keep);
    auto message = shared->registerServerRequestHandler("MESSAGE", [shared](uint32_t id, kivo::auto_ptr<kivo::xml::tree> r) {
      shared->writeServerResponse(id, shared->createServerResponse("200", "OK", *r));
    });
    auto body = shared->registerBodyCallback("application/dtmf-relay", [](kivo::auto_ptr<kivo::xml::tree>, kivo::string) {});
    auto header = shared->registerHeaderCallback("Call-Info-List", [](kivo::auto_ptr<kivo::xml::tree>) {});
    auto creation = kivo::auto_ptr<Sip::Shared::DialogCreationInfo>(new Sip::Shared::DialogCreationInfo);
    creation->callId = "early";
    creation->request = shared->newRequest("INVITE");
    shared->pendingDialogCreations[1000] = std::move(creation);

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
        if ((action & 1) && !dialogs.empty()) {
          Sip::Dialog& d = *dialogs.back();
          while (!d.serverRequests.empty()) {
            Sip::Shared::ServerRequest r = d.readServerRequest();
            d.writeServerResponse(r.id, shared->createServerResponse("200", "OK", *r.request));
          }
        }
        if ((action & 2) && !dialogs.empty()) dialogs.erase(dialogs.begin());
        c.loop->run_for(int64_t((action >> 2) & 7) * 4000);
      }
      sip_ua_fuzz::deliver_messages(text, "Request", "192.0.2.20", [&](kivo::auto_ptr<kivo::xml::tree> t) {
        c.transport->request_callback(std::move(t));
      });
      c.loop->run();
    }
    c.loop->run_for(64000);
  }
  return 0;
}
