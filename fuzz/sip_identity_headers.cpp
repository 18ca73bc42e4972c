// fuzz-label: s09
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary header lines, parsed into an INVITE, read by the identity
// readers: the remote party in every header order, the caller identities,
// the STIR verdict (from the signalling peer and from another source), the
// Reason.
#include <cstdint>
#include <string>

#include "SipAddress.h"
#include "Sip_Shared.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "sip_ua_fixture.h"

using namespace sip_channel_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  Sip::Settings::CallerIdList order;
  for (int i = 0; i < 4; ++i) order.push_back(int32_t((data[0] >> (2 * i)) & 3) + (i & 1 ? 2 : 0));
  sip_ua_context c(true, [&](Sip::Settings& s) {
    s.Optional.RemoteContactForIncomingCall = order;
    s.Optional.RemoteContactForOutgoingCall = order;
  });
  Sip::Shared* const shared = c.shared;
  shared->currentChannelAddresses.remote = kivo::network::address::from_string("192.0.2.10");
  shared->currentChannelAddresses.remote.port = 5060;
  const std::string text = "INVITE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKf\r\n" +
                           std::string(reinterpret_cast<const char*>(data + 1), size - 1) + "\r\n\r\n";
  sip_ua_fuzz::deliver_messages(text, "Request", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> m) {
    Sip::Address a;
    shared->getRemoteContactForIncomingCall(a, *m);
    shared->getRemoteContactForOutgoingCall(a, *m);
    Sip::CallerIds ids;
    shared->getRemoteIds(ids, *m, "sip", data[0] & 1);
    Sip::CallerVerification v;
    shared->getCallerVerification(v, *m);
    m->attributes.set("host", "127.0.0.3");
    shared->getCallerVerification(v, *m);
    Sip::Reason reason;
    reason.fromHeaders(*m);
  });
  return 0;
}
