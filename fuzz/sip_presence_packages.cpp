// fuzz-label: s11
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// The presence packages of an account with two contacts, driven by a peer:
// the first byte picks the package (bit 0: peer-to-peer, else publishing)
// and whether bob may watch (bit 1); the rest is pieces for drive_pieces()
// (sip_ua_fixture.h): answers to our SUBSCRIBEs and PUBLISHes, NOTIFYs in
// their dialogs, and requests from any peer (SUBSCRIBE in the peer-to-peer
// package). After each piece virtual time runs on, and with bit 6 of its
// first byte the own presence changes.
#include <cstdint>
#include <string>

#include "Presence.h"
#include "Sip_PresencePackage.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_mime_type.h"
#include "sip_ua_fixture.h"

namespace {

void body(Presence& store, const char* type, const char* text) {
  kivo::mime::content_type t;
  t.parse(type);
  store.processBody("acc", t, kivo::string_ref(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  sip_ua_context c(true, via_proxy);
  {
    Presence store("fuzz", c.route);
    kivo::auto_ptr<Sip::PresencePackage> package;
    if (data[0] & 1) package.reset(new Sip::P2PPresencePackage(*c.shared));
    else package.reset(new Sip::PublishPresencePackage(*c.shared));
    package->setPresence(&store);
    c.loop->run();
    store.setTupleStatus("acc", 0, "sip:alice@example.com");
    body(store, "application/resource-lists+xml",
         "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"l\">"
         "<entry uri=\"sip:bob@example.org\"/><entry uri=\"sip:carol@example.org\"/></list></resource-lists>");
    if (data[0] & 2)
      body(store, "application/auth-policy+xml",
           "<cp:ruleset xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" "
           "xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\"><cp:rule id=\"r\"><cp:conditions><cp:identity>"
           "<cp:one id=\"sip:bob@example.org\"/></cp:identity></cp:conditions><cp:actions>"
           "<pr:sub-handling>allow</pr:sub-handling></cp:actions></cp:rule></cp:ruleset>");
    c.loop->run_for(1000);
    drive_pieces(c, std::string(reinterpret_cast<const char*>(data + 1), size - 1), [&](uint8_t pick) {
      if (pick & 0x40) {
        store.ownPresenceChanged();
        c.loop->run();
      }
      c.loop->run_for(400);
    });
    c.loop->run_for(100000);
    store.setTupleStatus("acc", 1, "sip:alice@example.com");
    c.loop->run();
    package.reset();
    c.loop->run();
  }
  c.loop->run();
  return 0;
}
