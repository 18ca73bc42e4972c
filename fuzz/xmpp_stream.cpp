// fuzz-label: s15
// link: siplib
// Server bytes through the stanza reader in reads of sizes the input
// chooses; every queued stanza is taken (renamed) as the login would.
#include <cstdint>

#include "XmppStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t split = data[0];
  const kivo::string_ref text(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
  Xmpp::Stream stream(nullptr, kivo::shared_ptr<kivo::message::dispatcher>(), "fuzz");
  int32_t at = 0;
  while (at < text.length()) {
    const int32_t n = 1 + int32_t((split * 31u + uint32_t(at)) % 512u);
    const kivo::string_ref read = text.sub(at, n < text.length() - at ? n : text.length() - at);
    at += read.length();
    const bool more = stream.feed(read);
    while (stream.queued() > 0) {
      kivo::xml::tree stanza;
      stream.read(stanza);
    }
    if (!more) break;
  }
  return 0;
}
