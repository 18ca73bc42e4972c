// fuzz-label: s11
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary responses and in-dialog NOTIFYs into a presence subscription
// and a publication: the pieces of drive_pieces() (sip_ua_fixture.h).
// Virtual time then runs on.
#include <cstdint>
#include <string>

#include "Sip_Publication.h"
#include "Sip_Subscription.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "sip_ua_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  sip_ua_context c(true, via_proxy);
  {
    auto p = kivo::auto_ptr<Sip::Subscription::Parameters>(new Sip::Subscription::Parameters);
    p->target.user = kivo::stable_string("bob");
    p->target.host = kivo::stable_string("example.org");
    p->to = p->target;
    p->event = "presence";
    Sip::Subscription subscription(*c.shared, std::move(p),
                                   Sip::Subscription::TextNotifyCallback([](kivo::string, kivo::string) {}));
    auto q = kivo::auto_ptr<Sip::Publication::Parameters>(new Sip::Publication::Parameters);
    q->address.user = kivo::stable_string("alice");
    q->address.host = kivo::stable_string("example.com");
    q->event = "presence";
    q->cseq = (data[0] & 1) ? "7" : "x";
    Sip::Publication publication(*c.shared, std::move(q));
    publication.publish("application/pidf+xml", "<presence/>");
    c.loop->run();
    drive_pieces(c, std::string(reinterpret_cast<const char*>(data + 1), size - 1), [&](uint8_t) {
      if (data[0] & 2) publication.publish("application/pidf+xml", "<changed/>");
      if (data[0] & 4) subscription.subscribe();
      c.loop->run();
    });
    c.loop->run_for(100000);
    if (data[0] & 8) publication.unpublish();
    c.loop->run();
  }
  c.loop->run();
  return 0;
}
