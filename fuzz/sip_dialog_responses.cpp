// fuzz-label: s09
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary responses to a pending dialog-forming INVITE (and to what it
// leads to: PRACK, CANCEL, ACK, BYE). The first byte picks the options
// (early-session updates, the legacy ACK, cancelling after the first
// message, releasing the dialogs it delivers); each input message (0x00
// separated) is completed with the Via, Call-ID, CSeq and From of the
// request its first byte picks. The dialogs' close notifications hear how
// their BYEs end.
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
  const bool cancel = data[0] & 4;
  const bool keep_dialogs = !(data[0] & 8);
  sip_ua_context c(true, [&](Sip::Settings& s) {
    s.ProxyUserName = "alice";
    s.ProxyPassword = "secret";
    s.Optional.EnableEarlySessionUpdates = data[0] & 1;
    s.Optional.EnableIncorrectLegacy2xxAckBehavior = data[0] & 2;
  });
  Sip::Shared* const shared = c.shared;
  {
    std::vector<kivo::auto_ptr<Sip::Dialog>> dialogs;
    // Every dialog it is given is watched to its end: the outcome of the
    // closing request is delivered here.
    using Note = Sip::Shared::DialogInfo::CloseNotification;
    kivo::shared_ptr<Note> note(new Note{[](kivo::auto_ptr<kivo::xml::tree>, kivo::auto_ptr<kivo::xml::tree>) {},
                                         [](Sip::Shared::ErrorStack) {}, kivo::message::source(shared->dispatcher())});
    kivo::auto_ptr<kivo::xml::tree> r = shared->newRequest("INVITE");
    r->attributes.set("uri", "sip:bob@example.com");
    r->attributes.set("host", "192.0.2.10");
    r->attributes.set("transport", "udp");
    (*r)["Headers"]["To"]["Uri"].attributes.set("host", "example.com");
    auto handle = shared->createDialog(
        std::move(r), shared->newRequest("BYE"),
        [&](kivo::auto_ptr<Sip::Dialog> d, kivo::auto_ptr<kivo::xml::tree>, kivo::auto_ptr<kivo::xml::tree>) {
          if (d) shared->findDialog(*d)->closeNotification = note;
          if (d && keep_dialogs) dialogs.push_back(std::move(d));
        },
        [](Sip::Shared::ErrorStack) {});
    c.loop->run();
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    sip_ua_fuzz::for_each_response(input, *c.transport, [&](const std::string& completed) {
      sip_ua_fuzz::deliver_messages(completed, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
        c.transport->response_callback(std::move(t));
      });
      c.loop->run();
      if (cancel) handle.reset();
    });
    c.loop->run_for(64000);
    handle.reset();
    dialogs.clear();
    c.loop->run();
  }
  return 0;
}
