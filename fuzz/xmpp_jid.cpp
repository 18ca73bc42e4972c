// fuzz-label: s15
// link: siplib
// Any text as a JID: parsing never fails and the written form parses back
// to the same three parts.
#include <cstdint>
#include <cstdlib>

#include "XmppCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  Xmpp::Jid jid;
  jid.parse(text);
  // Only a text whose parts hold no separators can round-trip.
  for (char c : jid.node.view())
    if (c == '@' || c == '/' || c == ':') return 0;
  for (char c : jid.domain.view())
    if (c == '@' || c == '/' || c == ':') return 0;
  if (jid.node.empty() && jid.domain.empty()) return 0;
  Xmpp::Jid again;
  again.parse(jid.toString(jid.resource));
  if (!(again.node == jid.node) || !(again.domain == jid.domain) || !(again.resource == jid.resource)) abort();
  return 0;
}
