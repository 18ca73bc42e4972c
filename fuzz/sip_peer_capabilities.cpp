// fuzz-label: s11
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Answers to the OPTIONS queries of the peers' capabilities: three peers
// are queried (two at a time), and the pieces of drive_pieces()
// (sip_ua_fixture.h) answer them, with the Contact feature tags, Allow and
// Accept the answers carry. After each piece virtual time runs on, and the
// first byte's low bits query a peer again. Every peer ends in a state of
// the table, and the capabilities kept write as Contact parameters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Sip_PeerCapabilities.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "sip_ua_fixture.h"

namespace {

const char* const peers[] = {"sip:bob@example.org", "sip:carol@example.org", "tel:+15551234567"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  sip_ua_context c(true, via_proxy);
  {
    Sip::PeerCapabilities caps(*c.shared);
    for (const char* p : peers) caps.query(p);
    c.loop->run();
    drive_pieces(c, std::string(reinterpret_cast<const char*>(data), size), [&](uint8_t pick) {
      if ((pick & 3) < 3) caps.query(peers[pick & 3]);
      c.loop->run_for(1000);
    });
    c.loop->run_for(100000);
    kivo::array<kivo::string> changed;
    caps.takeChangedPeers(changed);
    for (const char* p : peers) {
      const int32_t st = caps.stateOf(p);
      if (st < Sip::PeerCapabilities::NoEntry || st > Sip::PeerCapabilities::Outdated) std::abort();
      kivo::xml::tree contact("Contact");
      caps.capabilitiesOf(p).write_params(contact);
    }
  }
  c.loop->run();
  return 0;
}
