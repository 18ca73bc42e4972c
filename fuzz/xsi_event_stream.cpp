// fuzz-label: s12
// link: siplib
// The XSI event stream parser on hostile bytes cut into pieces at points
// the input chooses: it refuses or queues whole documents, never crashes,
// and a queued document always has a name.
#include <cstdint>
#include <cstdlib>

#include "Broadsoft_Xsi_EventChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  // The first byte chooses the piece length (1 to 256).
  const int32_t piece = int32_t(data[0]) + 1;
  const kivo::string_ref stream(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
  Broadsoft::Xsi::Hidden::EventChannel::BodyParser parser(nullptr);
  for (int32_t at = 0; at < stream.count() && !parser.failed(); at += piece)
    parser.feed(stream.sub(at, stream.count() - at < piece ? stream.count() - at : piece));
  for (const auto& d : parser.documents())
    if (d->name.empty()) std::abort();
  if (!parser.failed() && parser.depth() < 1) std::abort();
  return 0;
}
