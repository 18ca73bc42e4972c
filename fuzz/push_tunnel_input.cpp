// fuzz-label: s09
// link: siplib
// Bytes from the push-registration server in reads of sizes the input
// chooses: the framing, the bodies read as SIP message trees and their
// reported channel addresses, and each complete message written back.
#include <cstdint>

#include "PelcorClientTransport.h"
#include "kivo_xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t split = data[0];
  const kivo::string_ref text(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
  PelcorClientTransport::Input input;
  PelcorClientTransport::TunnelMessage current;
  int32_t at = 0;
  while (at < text.length()) {
    // Read sizes from 1 to 256 bytes, varied by the first byte.
    const int32_t n = 1 + int32_t((split * 31u + uint32_t(at)) % 256u);
    const kivo::string_ref read = text.sub(at, n < text.length() - at ? n : text.length() - at);
    at += read.length();
    if (!input.append(read)) return 0;
    PelcorClientTransport::Input::Details details;
    for (;;) {
      const PelcorClientTransport::Input::Result r = input.next(current, details);
      if (r == PelcorClientTransport::Input::InvalidHeader || r == PelcorClientTransport::Input::InvalidContentLength)
        return 0;
      if (r != PelcorClientTransport::Input::Complete) break;
      // A complete message written out frames the same body again.
      PelcorClientTransport::Input again;
      PelcorClientTransport::TunnelMessage copy;
      again.append(PelcorClientTransport::formatMessage(current).ref());
      if (again.next(copy, details) != PelcorClientTransport::Input::Complete || !(copy.body == current.body))
        __builtin_trap();
      kivo::xml::tree tree;
      if (kivo::xml::parse(tree, current.body.ref()))
        if (const kivo::xml::tree* real = tree.find("RealChannelAddresses"))
          for (const char* name : {"Local", "Mapped", "Remote"})
            (void)PelcorClientTransport::readChannelAddress((*real)[name]);
    }
  }
  return 0;
}
